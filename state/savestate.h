// The savestate slot manager: slot files per game, BIOS and disc, their
// thumbnails, and what start-up uses. Load and save requests are not served
// in this build: every request is refused with its reason.
#pragma once

#include <cstddef>
#include <cstdint>

extern "C" {

// Savestate slot numbers are 0..11.
#define PSX_SAVESTATE_SLOTS 12
// Thumbnails: "PSTH", width, height, then ARGB pixels row by row.
#define PSX_SAVESTATE_THUMB_W 128
#define PSX_SAVESTATE_THUMB_H 96

// The disc part of slot file names: "_disc<index>" for index 1 or more (the
// 1-based disc of a multi-disc roster), nothing for 0.
void savestate_set_disc_scope(int index);
const char* savestate_disc_scope(void);
// Slots live in <root>/<bios_name> (an empty name: in root; an empty root:
// in the working folder); game_token is the entry PC every save writes and
// every load expects, with bios_checksum. The first configuration of a root
// moves its slot files from before BIOS folders into the folder of the BIOS
// that saved them (openbios_word_sum: the built-in one's) and leaves a note
// that it did.
void savestate_configure(const char* root, uint32_t bios_checksum, uint32_t game_token, const char* bios_name,
                         uint32_t openbios_word_sum);
// 1 when a load of slot was queued; a refusal prints "savestate: <reason>".
int savestate_request_load(int slot);
// The same for a save.
int savestate_request_save(int slot);
// Non-zero while the running title blocks save states; never here.
int savestate_title_blocked(void);

// "<dir>/state_<ENTRY>[<disc scope>]_slotNN.pst": 1 when it fitted; else 0
// (a bad slot, before configuration) with the buffer emptied.
int savestate_slot_path(int slot, char* buffer, size_t size);
// 1 when the slot file is there and not empty (with its modification time
// in seconds since the epoch).
int savestate_slot_exists(int slot);
int savestate_slot_mtime(int slot, int64_t* mtime);
// The slot file whole into a malloc'd buffer the caller frees: 1 for files
// of 1 byte to an image's 64 MiB cap, else 0 with null and 0.
int savestate_read_slot(int slot, uint8_t** data, size_t* length);
// A ready image into the slot file, through a temporary renamed over it.
int savestate_write_slot(int slot, const uint8_t* data, size_t length);
// 1 when the slot's header suits this run; else the reasons: "not_configured",
// "missing", or the header's own.
int savestate_slot_compatible(int slot, char* reason, size_t reason_size);
// The displayed picture at thumbnail size into the slot's ".thumb" file;
// and back (only a 128 x 96 request, from a whole file).
int savestate_capture_thumb(int slot);
int savestate_read_thumb(int slot, uint32_t* pixels, int width, int height);

const char* savestate_dir(void);
const char* savestate_root_dir(void);
const char* savestate_bios_token(void);
uint32_t savestate_openbios_wordsum(void);
void savestate_get_integrity(uint32_t* checksum, uint32_t* entry_pc);

// The savestate menu's 640 x 480 image (32-bit pixels, bytes B, G, R, A)
// and non-zero while the menu is open; the menu never opens here, so the
// image is null and 0 x 0 and the answer 0. Null outputs are skipped.
int psx_savestate_menu_overlay_image(const uint32_t** pixels, int* width, int* height);
// The menu's open flag and selected slot (clamped to 0..11), as host input
// drives them; returns the slot kept.
int psx_savestate_menu_set_state(int open, int slot);
// 1 while the menu is open.
int psx_savestate_menu_needs_present(void);

}  // extern "C"
