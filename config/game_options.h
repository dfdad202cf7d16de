// Persistent game options: a few of the game's own option values in guest
// RAM (1 or 2 bytes each), named by the title's game_options.toml, that one
// run hands to the next through a small text file, the options file. Start-up
// arms at most 32 of them and loads the file's saved values; the guest store
// that initialises an option asks psx_game_option_store for the value to
// store; the values guest RAM holds are written back at process exit.
//
// The options file (one entry a line; a line feed ends each):
//   # Persistent game options ...       a comment, skipped when read
//   format_version=1                    a file of version 2 or more is never read
//   NAME=VALUE                          one per option in table order, VALUE unsigned decimal
// A line is read as NAME, the first '=', then VALUE as C's strtol reads it
// in base 0 (so 0x10 is 16 and 010 is 8), held to 32 bits; a line longer
// than 255 characters arrives in pieces, each read as a line of its own.
//
// No locks: configure runs at start before the guest, the store on the
// emulation thread, the save at exit after the guest stopped, the JSON on
// the debug server's thread, which only reads.
#pragma once

#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

/* Options armed at once; those beyond are dropped. */
#define GAME_OPTIONS_MAX 32

/* Arms persistence for count options (path null or count below 1 disarms):
 * their guest addresses, sizes (2, or else 1), names (cut to 31 characters;
 * null names "f") and bounds (mins and maxs may be null: no bound), and
 * loads the saved values the options file at path (cut to 1023 characters)
 * holds within their bounds. A missing file holds none. */
void game_options_configure(const char* path, const uint32_t* addrs, const uint8_t* sizes, const char* const* names,
                            const int32_t* mins, const int32_t* maxs, int32_t count);

/* The value the guest's initial store of the option at addr (any segment)
 * is to store: its saved value when the options file gave one, else value. */
uint32_t psx_game_option_store(uint32_t addr, uint32_t value);

/* Rewrites the options file from guest RAM; silent on failure. Nothing is
 * written while disarmed, while every value is 0 and no saved value was
 * loaded, or when the file was refused for its format_version (a newer
 * program's file is kept). The file is replaced whole. Registered to run at
 * exit, before the memory cards are flushed. */
void game_options_save_now(void);

/* The options' state as one JSON object (counts, the path, each option's
 * address, size, bounds, saved and current value), names and path escaped.
 * Writes as much as fits in cap bytes with a terminating NUL and returns the
 * length the whole text needs, which may exceed cap. */
int game_options_debug_json(char* buf, int cap);

#ifdef __cplusplus
}  /* extern "C" */
#endif
