// What start-up uses of the savestate slot manager. Savestates are not in
// this build: configuring only records where the slots would live, and
// every load or save request is refused with its reason.
#pragma once

#include <cstdint>

extern "C" {

// Savestate slot numbers are 0..11.
#define PSX_SAVESTATE_SLOTS 12

// The disc part of slot file names: "_disc<index>" for index 1 or more (the
// 1-based disc of a multi-disc roster), nothing for 0.
void savestate_set_disc_scope(int index);
const char* savestate_disc_scope(void);
// Slots would live in <root>/<bios_name>.
void savestate_configure(const char* root, uint32_t bios_checksum, uint32_t game_token, const char* bios_name,
                         uint32_t openbios_word_sum);
// 1 when a load of slot was queued; a refusal prints "savestate: <reason>".
int savestate_request_load(int slot);

// The savestate menu's 640 x 480 image (32-bit pixels, bytes B, G, R, A)
// and non-zero while the menu is open; the menu never opens here, so the
// image is null and 0 x 0 and the answer 0. Null outputs are skipped.
int psx_savestate_menu_overlay_image(const uint32_t** pixels, int* width, int* height);

}  // extern "C"
