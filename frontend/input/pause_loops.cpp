// The pause loops of the save-state menu and the rewind view. The per-frame
// work enters them while their view is open; the guest stands still until
// they return, so each pass keeps the window alive (events, a present of
// the held frame with the overlays) and sleeps, and the freeze watchdog is
// paused for the whole visit. The rewind view never opens in this build;
// its loop is here for the host side's sake.
#include <cstdio>

#include <SDL.h>

#include "frontend/display.h"
#include "frontend/freeze_watchdog.h"
#include "frontend/input/host_devices.h"
#include "frontend/input/host_input.h"
#include "frontend/input/menu_state.h"
#include "frontend/presentation.h"
#include "frontend/startup.h"
#include "runtime/core/psx_timing.h"
#include "state/netplay.h"
#include "state/savestate.h"

namespace {

// With this sleep after every present, a menu pass comes round at most about 125 times a second,
// often enough to catch a short press on the pad.
constexpr uint32_t k_pass_ms = 8;
constexpr uint32_t k_step_ms = 160;
// SDL stick axes run from -32768 to 32767, so a push counts from a little under half way.
constexpr int16_t k_stick_push = 16000;

// The pad's memory between passes: the buttons' previous states for their
// rising edges, the direction held and when it last stepped.
bool s_prev_load = false, s_prev_save = false, s_prev_cancel = false, s_prev_toggle = false;
// -1 for left or up, +1 for right or down, 0 for neither; menu_pad compares it with the new
// direction to tell a fresh push from a held one.
int s_held_direction = 0;
uint32_t s_last_step_ms = 0;

// SDL's button number is the bit's position in the pad's button word.
bool button(const HostPadState& s, SDL_GameControllerButton b) { return (s.buttons >> b) & 1u; }

// The selection becomes what the call returns, which need not be the slot asked for.
void select_slot(int slot)
{
    savestate_menu_slot = psx_savestate_menu_set_state(savestate_menu_open, slot);
}

// The slot count is added before the remainder because C++ would give -1 for slot 0 stepped back;
// this way it wraps to PSX_SAVESTATE_SLOTS - 1.
void step_slot(int direction)
{
    select_slot((savestate_menu_slot + direction + PSX_SAVESTATE_SLOTS) % PSX_SAVESTATE_SLOTS);
}

// Both pause loops call this before their first pass and must end with leave_pause, or the
// watchdog stays paused and blending suspended.
void enter_pause()
{
    psx_local_mouse_begin(sdl_window, false);
    psx_local_mouse_reset();
    freeze_heartbeat_set_paused(1);
    present_suspend_blending(1);
}

// The input guard makes pad capture give a neutral pad, which keeps the press that closed the view
// from counting as play once the guest runs again.
void leave_pause()
{
    present_suspend_blending(0);
    freeze_heartbeat_set_paused(0);
    psx_local_mouse_reset();
    savestate_input_guard_start();
}

// What a pause loop does with every event first: the local mouse sees it
// (its answer does not matter here), a window close ends the run (netplay
// or not), and any pad that comes or goes re-binds both players.
void pause_event(const SDL_Event& e)
{
    psx_local_mouse_event(&e);
    if (e.type == SDL_QUIT || (e.type == SDL_WINDOWEVENT && e.window.event == SDL_WINDOWEVENT_CLOSE))
        host_window_closed();
    if (e.type == SDL_CONTROLLERDEVICEADDED) {
        refresh_player_devices();
    } else if (e.type == SDL_CONTROLLERDEVICEREMOVED) {
        close_controller();
        refresh_player_devices();
    }
}

// The number row maps to slots in keyboard order: 1 to 9 give 0 to 8, then 0, minus and equals
// give 9, 10 and 11. The tests run in order, so a menu hotkey bound to one of these keys picks a
// slot and does not close the menu.
void menu_key(const SDL_KeyboardEvent& k)
{
    const SDL_Keycode key = k.keysym.sym;
    // The key that opened the menu is ignored until menu_events sees its release, since its own
    // press would otherwise close the menu again.
    if (k.repeat || (savestate_menu_open_key != 0 && key == savestate_menu_open_key))
        return;
    if (key >= SDLK_1 && key <= SDLK_9)
        select_slot(key - SDLK_1);
    else if (key == SDLK_0)
        select_slot(9);
    else if (key == SDLK_MINUS)
        select_slot(10);
    else if (key == SDLK_EQUALS)
        select_slot(11);
    else if (host_keymap_match_event(HOST_KEY_SAVE_STATE_MENU, key, k.keysym.scancode, k.keysym.mod) ||
             key == SDLK_ESCAPE || key == SDLK_BACKSPACE)
        savestate_menu_close();
    else if (key == SDLK_LEFT || key == SDLK_UP)
        step_slot(-1);
    else if (key == SDLK_RIGHT || key == SDLK_DOWN)
        step_slot(+1);
    else if (key == SDLK_RETURN || key == SDLK_SPACE)
        savestate_menu_submit((k.keysym.mod & KMOD_SHIFT) != 0);
    else if (key == SDLK_l)
        savestate_menu_submit(false);
    else if (key == SDLK_s)
        savestate_menu_submit(true);
}

// The open flag is tested anew for each event, so once one key closes the menu, later presses in
// the same queue do nothing here.
void menu_events()
{
    SDL_Event e;
    while (SDL_PollEvent(&e)) {
        pause_event(e);
        if (e.type == SDL_KEYUP && e.key.keysym.sym == savestate_menu_open_key)
            savestate_menu_open_key = 0;
        else if (e.type == SDL_KEYDOWN && savestate_menu_open)
            menu_key(e.key);
    }
}

// SDL events are not used for the pad: its state is polled, and presses are found by comparing it
// with the pass before. Only the first player's pad steers the menu.
void menu_pad(uint32_t now)
{
    HostPadState s;
    host_pad_read(g_players[0].pad, &s);
    const int16_t x = s.axes[SDL_CONTROLLER_AXIS_LEFTX];
    int direction = 0;
    if (button(s, SDL_CONTROLLER_BUTTON_DPAD_LEFT) || button(s, SDL_CONTROLLER_BUTTON_DPAD_UP) || x < -k_stick_push)
        direction = -1;
    // Tested second, so right or down wins when opposite directions are held together.
    if (button(s, SDL_CONTROLLER_BUTTON_DPAD_RIGHT) || button(s, SDL_CONTROLLER_BUTTON_DPAD_DOWN) || x > k_stick_push)
        direction = +1;
    const bool load = button(s, SDL_CONTROLLER_BUTTON_A);
    const bool save = button(s, SDL_CONTROLLER_BUTTON_X);
    bool cancel = button(s, SDL_CONTROLLER_BUTTON_B);
    // The hotkey that opened the menu closes it only once it has been let go.
    const bool toggle = hotkey_shortcut_down(HOTKEY_SAVE_STATE_MENU, g_hotkey_pad_save_state_menu);
    // If the hotkey is still down from opening, its release merely clears the flag; closing takes
    // a new press, seen as down now and up in the pass before.
    if (savestate_menu_ignore_toggle_release) {
        if (!toggle)
            savestate_menu_ignore_toggle_release = false;
    } else if (toggle && !s_prev_toggle) {
        cancel = true;
    }
    s_prev_toggle = toggle;

    // Acting on the rising edge makes a button held over many passes submit once.
    const bool load_edge = load && !s_prev_load, save_edge = save && !s_prev_save;
    const bool cancel_edge = cancel && !s_prev_cancel;
    // Stored before anything is submitted, so the early return below cannot leave old states
    // behind. When edges fall in the same pass, load goes before save and save before cancel.
    s_prev_load = load;
    s_prev_save = save;
    s_prev_cancel = cancel;
    if (load_edge)
        savestate_menu_submit(false);
    else if (save_edge)
        savestate_menu_submit(true);
    else if (cancel_edge)
        savestate_menu_close();
    // A submit or close may just have ended the menu; stepping on would move the slot after it was
    // settled.
    if (!savestate_menu_open)
        return;

    // A changed direction steps at once, even straight from left to right; an unchanged one
    // repeats every k_step_ms. The signed difference survives the tick counter's wrap: from
    // 0xFFFFFFF0 to 0x00000090 is 160 ms, so it steps.
    if (direction != s_held_direction) {
        s_held_direction = direction;
        if (direction != 0) {
            step_slot(direction);
            s_last_step_ms = now;
        }
    } else if (direction != 0 && int32_t(now - s_last_step_ms) >= int32_t(k_step_ms)) {
        step_slot(direction);
        s_last_step_ms = now;
    }
}

// Without a keyboard table every key counts as up, and the pad can still navigate.
bool key_held(const uint8_t* keys, SDL_Scancode k) { return keys && keys[k]; }

// Only the toggle hotkey is taken from events; the navigation keys are read as held states in
// rewind_poll_nav.
void rewind_events()
{
    SDL_Event e;
    while (SDL_PollEvent(&e)) {
        pause_event(e);
        if (e.type == SDL_KEYDOWN && !e.key.repeat &&
            host_keymap_match_event(HOST_KEY_REWIND, e.key.keysym.sym, e.key.keysym.scancode, e.key.keysym.mod))
            psx_rewind_toggle();
    }
}

}  // namespace

extern "C" {

// A refusal leaves the menu open so that another slot can be tried; an accepted request closes it
// and records the slot.
void savestate_menu_submit(bool save)
{
    const int slot = savestate_menu_slot;
    if (savestate_title_blocked()) {
        host_osd_push("Save states are unavailable in this game mode", 1800);
        return;
    }
    int accepted = 0;
    if (!save) {
        if (!savestate_slot_exists(slot)) {
            // Slots count from 0 inside and from 1 on screen, so slot 0 reads "Slot 1 is empty".
            char text[32];
            std::snprintf(text, sizeof text, "Slot %d is empty", slot + 1);
            host_osd_push(text, 1200);
            return;
        }
        // Done for a load alone, and before the request is made, so it holds even if the request
        // is then turned down.
        psx_local_mouse_reset();
        savestate_input_guard_start();
    }
    // In netplay only the host's request goes out; for a guest accepted stays 0 and the menu
    // remains open.
    if (psx_netplay_active()) {
        if (psx_netplay_is_host())
            accepted = save ? psx_netplay_request_save(slot) : psx_netplay_request_load(slot);
        else
            host_osd_push("Save states are host-only in netplay", 1500);
    } else {
        accepted = save ? savestate_request_save(slot) : savestate_request_load(slot);
    }
    if (accepted) {
        savestate_menu_open = false;
        psx_savestate_menu_set_state(0, slot);
    }
}

void savestate_menu_host_pause_loop(void)
{
    enter_pause();
    while (savestate_menu_open) {
        menu_events();
        if (savestate_menu_open)
            menu_pad(SDL_GetTicks());
        // Either the events or the pad may have closed the menu; leaving here skips one more
        // present and sleep.
        if (!savestate_menu_open)
            break;
        rewind_pause_present();
        // Pausing the freeze watchdog does not cover this one, so each pass reports to it.
        starvation_watchdog_heartbeat();
        SDL_Delay(k_pass_ms);
    }
    leave_pause();
}

// Hands over levels, not edges, with the time of the poll; left and right may both be set.
void rewind_poll_nav(uint32_t now_ms)
{
    const uint8_t* keys = present_keyboard_state();
    HostPadState s;
    host_pad_read(g_players[0].pad, &s);
    const int16_t x = s.axes[SDL_CONTROLLER_AXIS_LEFTX];
    const int left = key_held(keys, SDL_SCANCODE_LEFT) || button(s, SDL_CONTROLLER_BUTTON_DPAD_LEFT) || x < -k_stick_push;
    const int right =
        key_held(keys, SDL_SCANCODE_RIGHT) || button(s, SDL_CONTROLLER_BUTTON_DPAD_RIGHT) || x > k_stick_push;
    const int accept =
        key_held(keys, SDL_SCANCODE_RETURN) || key_held(keys, SDL_SCANCODE_SPACE) || button(s, SDL_CONTROLLER_BUTTON_A);
    const int cancel = key_held(keys, SDL_SCANCODE_ESCAPE) || key_held(keys, SDL_SCANCODE_BACKSPACE) ||
                       button(s, SDL_CONTROLLER_BUTTON_B) || button(s, SDL_CONTROLLER_BUTTON_BACK) ||
                       button(s, SDL_CONTROLLER_BUTTON_RIGHTSTICK);
    psx_rewind_nav_held(left, right, accept, cancel, now_ms);
}

void rewind_host_pause_loop(void)
{
    enter_pause();
    while (psx_rewind_is_open()) {
        // A headless run has no window to serve, so it skips events and presents and sleeps just 1
        // ms, but still polls the navigation.
        if (g_headless) {
            rewind_poll_nav(SDL_GetTicks());
            starvation_watchdog_heartbeat();
            SDL_Delay(1);
            continue;
        }
        rewind_events();
        rewind_poll_nav(SDL_GetTicks());
        rewind_pause_present();
        starvation_watchdog_heartbeat();
        SDL_Delay(k_pass_ms);
    }
    leave_pause();
}

void rewind_pause_present(void)
{
    // The rewind view is brought up to date first, so that the present after it shows this pass's
    // state.
    psx_rewind_present_tick(SDL_GetTicks());
    present_held_frame();
}

}  // extern "C"
