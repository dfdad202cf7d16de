// The port settings menus the function keys open while the game runs: F1
// the "Game settings" overview, F2 the display menu, F5 the cheat-status
// notice, F8 the controller menu, F9 the diagnostics notice. Each is a
// chain of message boxes that blocks the emulation thread until answered
// (the event loop pauses the freeze watchdog around it); choices go into
// tolvane_port and are saved at once, some also exported or applied to the
// players at once, the rest taking effect at the next launch.
#pragma once

#include <SDL.h>

extern "C" {

// One information box parented to the window, with the buttons in order;
// the index of the button pressed, -1 when the box was closed (or cannot
// be shown: headless runs show none).
int tolvane_dialog(const char* title, const char* message, const char* const* buttons, int count);
// A box titled "Fenwarrow" with the message and the single button "OK".
void tolvane_notice(const char* message);
// Saves tolvane_port; on success, with show, the notice that most choices
// apply at the next launch; on failure always the save-failure notice.
// true when saved.
bool tolvane_saved(bool show);

// The box of function key key (SDLK_F1, F2, F5, F8 or F9; others: none).
void tolvane_settings_menu(SDL_Keycode key);
void tolvane_display_menu(void);
void tolvane_controller_menu(void);

}  // extern "C"
