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

// The guard's window in SDL's millisecond ticks (truncated to 32 bits): it
// holds until min, then while anything is still held, and never past max.
// max 0: no guard runs. A menu action opens it for 90 ms, at most 700.
extern uint32_t g_savestate_input_guard_min_until;
extern uint32_t g_savestate_input_guard_max_until;
// true while the guard holds; ends it once it has run out.
bool savestate_input_guard_active(void);

}  // extern "C"
