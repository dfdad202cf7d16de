// Host input until it is built: no device is opened and no host action is
// bound, so there is nothing to load, close or release.
#include "frontend/input/host_input.h"

extern "C" {
void host_keymap_load(const char*) {}
void close_controller(void) {}
void psx_local_mouse_clear(void) {}
}
