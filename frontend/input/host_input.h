// Host input: the player's gamepads, keyboard and mouse, the host key map
// ([KeyMap] of config.ini) and the local mouse policy, as start-up, the
// per-frame work and shutdown use them.
#pragma once

extern "C" {

// ---- host key map ---------------------------------------------------------------
// Loads the map from path; null loads the defaults.
void host_keymap_load(const char* path);

// ---- devices ------------------------------------------------------------------------
// Closes the opened gamepads.
void close_controller(void);
// Releases a captured mouse and restores the cursor.
void psx_local_mouse_clear(void);

}  // extern "C"
