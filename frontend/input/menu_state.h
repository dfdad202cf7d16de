// What host input knows of the in-game menus: whether the save-state menu
// is open (the menu itself runs in its pause loop), and the input guard
// that follows a menu action, which keeps the press that closed a menu or
// confirmed a load from reaching the guest.
//
// Emulation thread only.
#pragma once

#include <cstdint>

extern "C" {

extern bool savestate_menu_open;
extern int32_t savestate_menu_slot;  // 0..11
// The key code that opened the menu, until it is released (0 then).
extern int32_t savestate_menu_open_key;
// The pad hotkey that opened the menu is still to be released.
extern bool savestate_menu_ignore_toggle_release;

// Opens the menu on the selected slot; open_key is the key that opened
// it (0 for the pad hotkey, whose release is awaited instead).
void savestate_menu_show(int32_t open_key);
// Closes it, saying so.
void savestate_menu_close(void);

// The guard's window in SDL's millisecond ticks (truncated to 32 bits): it
// holds until min, then while anything is still held, and never past max.
// max 0: no guard runs. A menu action opens it for 90 ms, at most 700.
extern uint32_t g_savestate_input_guard_min_until;
extern uint32_t g_savestate_input_guard_max_until;
// true while the guard holds; ends it once it has run out.
bool savestate_input_guard_active(void);
// Opens the guard from now: 90 ms, at most 700.
void savestate_input_guard_start(void);

}  // extern "C"
