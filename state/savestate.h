// The savestate slot manager: slot files per game, BIOS and disc, their
// thumbnails, and the save and load requests served from the interrupt
// check.
#pragma once

#include <cstddef>
#include <cstdint>

#include "runtime/core/psx_cpu.h"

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
// 1 when a save or load of slot was queued; a refusal prints
// "savestate: <reason>" and goes to the front end's refusal hook. The
// protocol forms skip the netplay gate; the blob form queues a copy of a
// whole image in memory, loaded instead of a slot file.
int savestate_request_save(int slot);
int savestate_request_load(int slot);
int savestate_request_save_protocol(int slot);
int savestate_request_load_protocol(int slot);
int savestate_request_load_blob_protocol(const uint8_t* data, size_t size);
// Savestates switched off for the running title; switching on cancels and
// fails what was queued.
void savestate_set_title_blocked(int on);
int savestate_title_blocked(void);
// Serves the queued requests at the interrupt check, hint the address it
// resumes at (0: unknown). A save waits up to 2 s for an address a load can
// resume at; a load that succeeds resumes the scheduler there and does not
// return, one that fails leaves the machine as it was.
void savestate_poll(CPUState* cpu, uint32_t hint);
int savestate_pending(void);
// "\"generation\":N,\"pending\":0|1,\"last_ok\":0|1,\"last_op\":\"load|save\",
// \"last_slot\":N" without braces, for the debug server: 1 when it fitted.
int savestate_status_json(char* buffer, size_t size);
// Results a reader takes: the flag, cleared.
int savestate_take_load_completed(void);
int savestate_take_load_failed(void);
int savestate_take_save_failed(void);
// The resume address of the last good save, 0 after a failed one.
uint32_t savestate_last_save_pc(void);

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

int savestate_configured(void);
const char* savestate_dir(void);
const char* savestate_root_dir(void);
const char* savestate_bios_token(void);
uint32_t savestate_openbios_wordsum(void);
void savestate_get_integrity(uint32_t* checksum, uint32_t* entry_pc);

// The savestate menu (savestate_menu.cpp). set_state clamps the slot to
// 0..11 and returns it; a change of either, or a slot that changed, makes
// the picture stale, and the next request redraws it once.
int psx_savestate_menu_set_state(int open, int slot);
void psx_savestate_menu_note_slots_changed(void);
// 1 while the menu is open: the host keeps presenting.
int psx_savestate_menu_needs_present(void);
// The menu's 640 x 480 image (0xAARRGGBB, row 0 at the top) and 1 while
// the menu is open; closed: null, 0 x 0 and 0. Null outputs are skipped.
int psx_savestate_menu_overlay_image(const uint32_t** pixels, int* width, int* height);
// A menu's texture-filter choice: 0..3 as it is, anything else 0.
int psx_texture_filter_from_ui(int value);

}  // extern "C"
