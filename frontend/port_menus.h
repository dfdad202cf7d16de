// The port settings menus the function keys open while the game runs: F1
// the "Game settings" overview, F2 the display menu, F5 the cheat-status
// notice, F8 the controller menu, F9 the diagnostics notice. Each box
// blocks the emulation thread until it is answered; the event loop pauses
// the freeze watchdog around it.
#pragma once

#include <SDL.h>

extern "C" {

// The box of function key key (SDLK_F1, F2, F5, F8 or F9; others: none).
void tolvane_settings_menu(SDL_Keycode key);
// A box with the message and the single button "OK".
void tolvane_notice(const char* message);

}  // extern "C"
