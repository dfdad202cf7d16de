// The host key map: ten host actions bound to keys with modifiers, read from
// the [KeyMap] section of config.ini (the file is never written here). The
// event loop matches key presses against it, the per-frame work polls the
// hold-to-fast-forward action, and the save-state menu labels its key.
//
// config.ini's [KeyMap] lines read "Action = binding, binding, ...": at most
// four bindings, each any run of "Shift+", "Ctrl+" and "Alt+" before one of
// SDL's key names; "None" or "(unbound)" leaves the action without a key.
// Actions the file does not name keep their defaults.
//
// Emulation thread only.
#pragma once

#include <cstddef>
#include <cstdint>

extern "C" {

enum HostKeyAction {
    HOST_KEY_FULLSCREEN = 0,      // Alt+Return, Ctrl+F
    HOST_KEY_TURBO = 1,           // Tab: fast-forward while held
    HOST_KEY_VOLUME_UP = 2,       // Keypad +
    HOST_KEY_VOLUME_DOWN = 3,     // Keypad -
    HOST_KEY_DISPLAY_PERF = 4,    // F
    HOST_KEY_REWIND = 5,          // none
    HOST_KEY_SAVE_STATE_MENU = 6, // F7
    HOST_KEY_SCANLINES = 7,       // F6
    HOST_KEY_TURBO_TOGGLE = 8,    // F9
    HOST_KEY_CAPTURE_MARK = 9,    // Ctrl+M
    HOST_KEY_ACTIONS = 10,
};

// Clears every action, reads path's [KeyMap] when path is not null and
// opens, then gives each action without a binding (and not explicitly
// unbound) its default; Rewind has none.
void host_keymap_load(const char* path);

// 1 when a binding of action matches a key press: the key code, or the
// scancode when it is 1 or more, with the same set of Shift, Ctrl and Alt
// (either side's key counts; other modifiers are ignored).
int host_keymap_match_event(int action, int32_t key, int32_t scancode, int32_t mods);
// The same on the key code alone.
int host_keymap_match(int action, int32_t key, int32_t mods);
// 1 while a binding's key is held in keys (an SDL keyboard state of 512
// entries, may be null) with the same modifiers as mods.
int host_keymap_down(int action, const uint8_t* keys, int32_t mods);
// The label of the action's first binding ("Ctrl+Shift+UP"), cut to size;
// empty without one, except SaveStateMenu, which shows "F7" unless it is
// explicitly unbound. Returns buffer (a static empty text for a null
// buffer or size 0).
const char* host_keymap_label(int action, char* buffer, size_t size);

}  // extern "C"
