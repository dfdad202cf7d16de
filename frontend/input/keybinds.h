// Keyboard bindings: the keyboard and the mouse buttons driving a console
// pad. Each of five keyboard players maps the 24 pad inputs (16 buttons and
// the eight stick directions) to a main and an optional second control,
// kept in keybinds.ini beside input.ini. Host input asks every frame for a
// player's button word and stick bytes; the local mouse policy suppresses
// the controls it consumed until they are seen released.
//
// Emulation thread only.
#pragma once

#include <cstdint>
#include <string_view>

extern "C" {

// ---- control codes ----------------------------------------------------------------
// 0 unbound; 1..511 an SDL scancode; 513..517 mouse buttons 1..5 (left,
// middle, right, side 1, side 2). Stored in keybinds.ini by name.
#define PSX_KEYBINDS_PLAYERS   5
#define PSX_KEYBINDS_INPUTS    24
#define PSX_KEYBINDS_KEYS      512 /* bytes of a keyboard state */
#define PSX_KEYBINDS_MOUSE1    513
#define PSX_KEYBINDS_CONTROLS  518 /* codes 0..517 */

typedef int32_t PsxKeybindRow[PSX_KEYBINDS_INPUTS];

// ---- load and save ----------------------------------------------------------------
// Derives the file's path from path (a folder, or a file beside which it
// lies), then loads it, or writes the current bindings where it cannot be
// read.
void psx_keybinds_init(const char* path);
// Writes the file (keybinds.ini in the working folder before any init).
void psx_keybinds_save(void);

// ---- per frame (keys: a 512-byte keyboard state, may be null) -------------------
// Active-low button word of player 1..5; 0xFFFF for a bad player or no state.
uint16_t psx_keybinds_pad_word(const uint8_t* keys, int player);
// Overrides the stick bytes (left X, left Y, right X, right Y) of held
// directions: 0 for left and up, then 255 for right and down.
void psx_keybinds_sticks(const uint8_t* keys, int player, uint8_t sticks[4]);
// 1 while any d-pad input of the player is held.
int psx_keybinds_dpad_active(const uint8_t* keys, int player);
// keys with player 1's suppressed scancodes cleared; zeros without keys.
void psx_keybinds_host_keys(const uint8_t* keys, uint8_t out[PSX_KEYBINDS_KEYS]);

// ---- suppression (codes 1..517; anything else is ignored and reads 0) ---------------
void psx_keybinds_suppress_control(int player, int code);
void psx_keybinds_release_control(int player, int code);
int psx_keybinds_control_suppressed(int player, int code);

// ---- bindings (players 1..5, inputs 0..23) -------------------------------------
PsxKeybindRow* psx_keybinds_get(void);
int32_t psx_keybinds_get_button(int player, int index);
int32_t psx_keybinds_get_button_alt(int player, int index);
// A code set here is first taken off the player's other bindings.
void psx_keybinds_set_button(int player, int index, int32_t code);
void psx_keybinds_set_button_alt(int player, int index, int32_t code);
// Main bindings back to the defaults, second ones unbound.
void psx_keybinds_reset_player(int player);
int psx_keybinds_button_count(void);
const char* psx_keybinds_button_name(int index);
const char* psx_keybinds_button_label(int index);

}  // extern "C"

// ---- testing ------------------------------------------------------------------------
// Reads a keybinds file's text into the bindings as they stand (the
// loader's step; also the fuzz target's entry).
void psx_keybinds_parse(std::string_view text);
// The path init derived.
const char* psx_keybinds_path(void);
// The header comment the file starts with.
extern const char* const k_keybinds_header;
