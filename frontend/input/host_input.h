// Host input: the player's gamepads, keyboard and mouse, the host key map
// ([KeyMap] of config.ini), the pad resolution chain and the local mouse
// policy, as start-up, the per-frame work and shutdown use them.
#pragma once

#include <cstdint>

#include "frontend/input/local_mouse.h"
#include "frontend/input/pad_chain.h"

extern "C" {

// ---- pad hotkeys -----------------------------------------------------------------
// Gamepad codes of the four pad hotkeys: a button number 1..26, a code
// 100..111, or 1000 plus a bit mask of buttons (a chord); 0 disables. Set
// from settings.toml and game.toml's direct shortcut at start.
extern int32_t g_hotkey_pad_rewind;               // default 1272
extern int32_t g_hotkey_pad_save_state_menu;      // default 2040
extern int32_t g_hotkey_pad_fast_forward;         // default 1528
extern int32_t g_hotkey_pad_fast_forward_toggle;  // default 0
// Player 1's gamepad buttons (bit n for SDL button n) the direct pad
// hotkeys claim, kept from the guest while they are held.
extern uint32_t g_p1_claimed_buttons;

// ---- host key map ---------------------------------------------------------------
// Loads the map from path; null loads the defaults.
void host_keymap_load(const char* path);

// 1 while host action `action` is held (1 = fast-forward) by the keys of
// keys (an SDL keyboard state, may be null) with the modifiers mods.
int host_keymap_down(int action, const uint8_t* keys, int mods);
// 1 while the pad hotkey of kind is held (2 = fast-forward).
int hotkey_shortcut_held(int kind);

// An on-screen message for ms milliseconds.
void host_osd_push(const char* text, int ms);

// ---- per frame -----------------------------------------------------------------------
// Handles the host's pending events; false ends the frame without presenting.
// (The pads are sampled by sample_pad_into_sio, pad_chain.h.)
bool drain_host_events(void);

// ---- devices ------------------------------------------------------------------------
// Closes both players' gamepads (stopping a running motor first); their
// GUID, kind, mode and preferred instance stay.
void close_controller(void);

}  // extern "C"
