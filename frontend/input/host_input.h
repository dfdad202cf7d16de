// Host input: the player's gamepads, keyboard and mouse, the host key map
// ([KeyMap] of config.ini), the pad resolution chain and the local mouse
// policy, as start-up, the per-frame work and shutdown use them; the event
// loop with its hotkeys, and the pause loops of the save-state menu and the
// rewind view.
#pragma once

#include <cstdint>

#include "frontend/input/host_keymap.h"
#include "frontend/input/host_osd.h"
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

// Hotkey indexes.
enum { HOTKEY_REWIND = 0, HOTKEY_SAVE_STATE_MENU = 1, HOTKEY_FAST_FORWARD = 2, HOTKEY_FAST_FORWARD_TOGGLE = 3 };
// Whether the pad hotkey index with gamepad code code is held on player
// 1's pad. Codes 1..26: Back (button 4) with button code - 1; 100..111:
// Back with axis (code - 100) / 2 past 16000, odd codes positive; 1000 + m:
// every button of mask m, where a single button also needs Back unless
// the hotkey may act directly.
bool hotkey_shortcut_down(int index, int32_t code);

// ---- the toggles -------------------------------------------------------------------
// Fast forward latched on or off; the first latch reads its speed.
void fast_forward_toggle_flip(void);
// The FPS readout on or off (first state from PSX_FPS_TELEMETRY).
void fps_telemetry_toggle(void);
// The readout's state (-1 not read yet) and the counters the title
// readout keeps, cleared by the toggle.
extern int32_t s_fps_telemetry_enabled;
extern char s_fps_base_title[256];
extern uint64_t s_fps_last_time;
extern uint64_t s_fps_last_frame;

// ---- per frame -----------------------------------------------------------------------
// Handles every queued host event (window close ends the process with
// status 0; it does not return); true when the queue is empty.
// (The pads are sampled by sample_pad_into_sio, pad_chain.h.)
bool drain_host_events(void);
// After the events: the pad hotkeys' toggles on their rising edges, then
// the pause loop of an open save-state menu or rewind view.
void host_hotkeys_step(void);

// ---- the pause loops -------------------------------------------------------------------
// Both run while their view is open, with the guest standing still and the
// freeze watchdog paused, keeping the window alive and presenting the last
// frame with the overlays; on leaving they start the input guard.
void savestate_menu_host_pause_loop(void);
// Saves (save) or loads the selected slot; an accepted request closes the
// menu.
void savestate_menu_submit(bool save);
void rewind_host_pause_loop(void);
void rewind_poll_nav(uint32_t now_ms);
// Shows the last frame again with the menu and rewind overlays.
void rewind_pause_present(void);

// ---- devices ------------------------------------------------------------------------
// Closes both players' gamepads (stopping a running motor first); their
// GUID, kind, mode and preferred instance stay.
void close_controller(void);

}  // extern "C"
