// The port settings menus: the boxes are not in this build yet, so every
// key and notice shows nothing.
#include "frontend/port_menus.h"

extern "C" {
void tolvane_settings_menu(SDL_Keycode) {}
void tolvane_notice(const char*) {}
}
