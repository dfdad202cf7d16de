// The host event loop and its hotkeys: window close, gamepad hot-plug, the
// function keys of the settings menus, the key actions of the host key map
// and the pad hotkeys, with the two toggles they own (fast forward latched,
// the FPS readout).
//
// A key press is tested in a fixed order: the settings keys first (so F9
// opens diagnostics even where the key map binds it), then Escape's
// netplay exit, then the key actions in their order, the first match
// acting. Key repeats act only for the volume and the debug reinsert.
#include "frontend/input/host_input.h"

#include <bit>
#include <cstdio>
#include <cstdlib>

#include <SDL.h>

#include "frontend/display.h"
#include "frontend/freeze_watchdog.h"
#include "frontend/input/host_devices.h"
#include "frontend/input/host_volume.h"
#include "frontend/input/menu_state.h"
#include "frontend/mod_host.h"
#include "frontend/netplay_glue.h"
#include "frontend/pacing.h"
#include "frontend/port_menus.h"
#include "frontend/presentation.h"
#include "frontend/startup.h"
#include "runtime/cdrom/cdrom_ports.h"
#include "state/netplay.h"
#include "state/savestate.h"

extern "C" {
// Pad hotkey codes, decoded by hotkey_shortcut_down: above 1000 the rest is a button mask. 1272
// gives 272, bits 4 and 8; 2040 gives 1040, bits 4 and 10; 1528 gives 528, bits 4 and 9. Bit 4 is
// Back, and 0 means no hotkey.
int32_t g_hotkey_pad_rewind = 1272;
int32_t g_hotkey_pad_save_state_menu = 2040;
int32_t g_hotkey_pad_fast_forward = 1528;
int32_t g_hotkey_pad_fast_forward_toggle = 0;
uint32_t g_p1_claimed_buttons = 0;

// -1 means undecided: the first fps_telemetry_toggle takes the starting state from the
// environment. After that it is 0 or 1.
int32_t s_fps_telemetry_enabled = -1;
char s_fps_base_title[256] = "";
uint64_t s_fps_last_time = 0;
uint64_t s_fps_last_frame = 0;
}

namespace {

// Ctrl, Alt or GUI held: not a plain press.
constexpr Uint16 k_mods_not_plain = KMOD_CTRL | KMOD_ALT | KMOD_GUI;
// A bit number in HostPadState::buttons, not a mask.
constexpr int k_back_button = 4;
constexpr int k_pad_buttons = 26;
// Roughly half of an axis's 32767 range, so a resting or lightly touched stick does not trigger a
// hotkey.
constexpr int16_t k_axis_push = 16000;

// A pad that went away re-binds both players only when it was one of theirs.
void gamepad_removed(SDL_JoystickID id)
{
    if (id != g_players[0].instance_id && id != g_players[1].instance_id)
        return;
    // Both pads are closed before either is chosen again, so neither player's open handle blocks
    // the other's choice in the refresh.
    close_controller();
    refresh_player_devices();
}

bool settings_key(SDL_Keycode key)
{
    return key == SDLK_F1 || key == SDLK_F2 || key == SDLK_F5 || key == SDLK_F8 || key == SDLK_F9;
}

void settings_menu(SDL_Keycode key)
{
    // The menu or notice holds up this thread, so the heartbeat and blending are suspended around
    // it and restored in reverse order. A return added between the two pairs would leave them
    // suspended.
    freeze_heartbeat_set_paused(1);
    present_suspend_blending(1);
    if (psx_netplay_active())
        tolvane_notice("Settings cannot be changed during netplay.");
    else
        tolvane_settings_menu(key);
    present_suspend_blending(0);
    freeze_heartbeat_set_paused(0);
    // Under netplay only a notice was shown, so the mouse state and the input guard are left
    // alone.
    if (psx_netplay_active())
        return;
    psx_local_mouse_reset();
    savestate_input_guard_start();
}

void save_state_menu_key(SDL_Keycode key)
{
    psx_local_mouse_reset();
    // The rewind view and the save state menu exclude each other; the key does nothing while
    // rewind is open.
    if (psx_rewind_is_open())
        return;
    if (savestate_menu_open)
        savestate_menu_close();
    else
        savestate_menu_show(key);
}

void debug_reinsert()
{
    // The escapes are the UTF-8 bytes of an accented o. The flush puts the line out before the
    // reinsert begins.
    std::printf("[DEBUG] Forzando reinserci\xC3\xB3n de CD...\n");
    std::fflush(stdout);
    debug_force_cd_reinsert();
    host_osd_push("CD reinsert", 1500);
}

void scanlines_toggle()
{
    float strength = 0.5f;
    // The current strength is fetched along with the flag and handed back below, so toggling
    // changes only on and off.
    const int on = !psx_video_get_scanlines(&strength);
    psx_video_set_scanlines(on, strength);
    char text[32];
    std::snprintf(text, sizeof text, "Scanlines %s", on ? "on" : "off");
    host_osd_push(text, 1200);
}

void fullscreen_toggle()
{
    const bool leaving = s_window_fullscreen.mode != 0;
    // Entering uses the configured mode when there is one, else mode 1: g_fullscreen 2 gives 2,
    // while 0 gives 1. Leaving gives 0.
    const int target = leaving ? 0 : g_fullscreen > 0 ? g_fullscreen : 1;
    if (psx_window_fullscreen_set(sdl_window, target) != 0)
        host_osd_push("Fullscreen change failed", 1500);
    else
        host_osd_push(leaving ? "Windowed" : "Fullscreen", 1500);
}

void key_down(const SDL_KeyboardEvent& k)
{
    const SDL_Keycode key = k.keysym.sym;
    const int32_t scancode = k.keysym.scancode;
    const Uint16 mods = k.keysym.mod;
    const bool repeat = k.repeat != 0;
    // Shift is not among the excluded modifiers, so Shift+F5 still opens the settings, while
    // Ctrl+F5 goes on to the key map.
    if (!repeat && !(mods & k_mods_not_plain) && settings_key(key)) {
        settings_menu(key);
        return;
    }
    // There is no return here: if the exit call comes back, Escape is still offered to the key
    // actions below.
    if (key == SDLK_ESCAPE && psx_netplay_active())
        netplay_soft_exit("netplay_escape");
    const bool ctrl_c = key == SDLK_c && (mods & KMOD_CTRL);
    const auto is = [&](int action) { return host_keymap_match_event(action, key, scancode, mods) != 0; };
    // Settles repeats before the main chain, so a held key cannot flip a toggle over and over.
    if (repeat) {
        if (ctrl_c)
            debug_reinsert();
        else if (is(HOST_KEY_VOLUME_UP))
            host_volume_adjust(+5);
        else if (is(HOST_KEY_VOLUME_DOWN))
            host_volume_adjust(-5);
        return;
    }
    // One chain, so a key bound to two actions performs only the earlier one. Ctrl+C sits third: a
    // rewind or save state binding on the same keys wins over it on the first press.
    if (is(HOST_KEY_REWIND)) {
        psx_local_mouse_reset();
        psx_rewind_toggle();
    } else if (is(HOST_KEY_SAVE_STATE_MENU)) {
        save_state_menu_key(key);
    } else if (ctrl_c) {
        debug_reinsert();
    } else if (is(HOST_KEY_TURBO_TOGGLE)) {
        fast_forward_toggle_flip();
    } else if (is(HOST_KEY_CAPTURE_MARK)) {
        host_osd_push("Capture mark needs a debug-tools build", 2000);
    } else if (is(HOST_KEY_DISPLAY_PERF)) {
        fps_telemetry_toggle();
    } else if (is(HOST_KEY_SCANLINES)) {
        scanlines_toggle();
    } else if (is(HOST_KEY_VOLUME_UP)) {
        host_volume_adjust(+5);
    } else if (is(HOST_KEY_VOLUME_DOWN)) {
        host_volume_adjust(-5);
    } else if (is(HOST_KEY_FULLSCREEN)) {
        fullscreen_toggle();
    }
}

// The pad hotkeys' previous states, for their rising edges.
bool s_menu_hotkey_was = false, s_rewind_hotkey_was = false, s_latch_hotkey_was = false;

bool rising(bool now, bool& was)
{
    // Stores the new state on every call, so a held button reports once: 0, 1, 1, 0, 1 yields
    // edges at the second and last samples. It must be called on every step, or was goes stale.
    const bool edge = now && !was;
    was = now;
    return edge;
}

}  // namespace

extern "C" {

bool hotkey_shortcut_down(int index, int32_t code)
{
    // Only the first player's pad drives hotkeys; without one, or with code 0, they are all up.
    SDL_GameController* pad = g_players[0].pad;
    if (code == 0 || !pad)
        return false;
    // Rewind is off in this build, so its hotkey never acts without Back.
    const bool direct = index != HOTKEY_REWIND && index >= 0 && index < 32 && ((g_direct_shortcut_allowed >> index) & 1u);
    HostPadState state;
    host_pad_read(pad, &state);
    const bool back = (state.buttons >> k_back_button) & 1u;
    // The short codes need Back held as well. 1 to 26 name button code - 1, so 1 is bit 0.
    if (code < 1000) {
        if (!back)
            return false;
        if (code >= 1 && code <= k_pad_buttons)
            return (state.buttons >> (code - 1)) & 1u;
        // Two codes per axis, even for negative and odd for positive: 100 is axis 0 pushed
        // negative, 103 is axis 1 pushed positive, 111 is axis 5 positive.
        if (code >= 100 && code <= 111) {
            const int16_t v = state.axes[(code - 100) / 2];
            return (code & 1) ? v > k_axis_push : v < -k_axis_push;
        }
        return false;
    }
    // An empty mask would satisfy the final comparison with no button held, so it is turned away
    // here.
    if (code == 1000)
        return false;
    const uint32_t mask = static_cast<uint32_t>(code - 1000);
    // Rejects masks with a bit beyond the 26 known buttons.
    if (mask >> k_pad_buttons)
        return false;
    // A lone button needs Back unless the hotkey is allowed directly. A chord of two or more is
    // not asked for Back separately; it needs just the buttons in its mask.
    if (std::popcount(mask) == 1 && !direct && !back)
        return false;
    // All of the mask must be down; extra buttons held at the same time do not spoil the chord.
    return (state.buttons & mask) == mask;
}

void fast_forward_toggle_flip(void)
{
    g_manual_turbo_latched = !g_manual_turbo_latched;
    if (!g_manual_turbo_latched) {
        host_osd_push("Fast forward: off", 900);
        return;
    }
    // A negative multiplier is shown as "max", as there is no factor to print.
    const int speed = manual_fast_forward_multiplier();
    char text[40];
    if (speed < 0)
        std::snprintf(text, sizeof text, "Fast forward: max (locked)");
    else
        std::snprintf(text, sizeof text, "Fast forward: %dx (locked)", speed);
    host_osd_push(text, 900);
}

void fps_telemetry_toggle(void)
{
    // Settled before the flip below, so the first toggle reverses what the environment chose:
    // unset goes 0 to 1, "1" goes 1 to 0.
    if (s_fps_telemetry_enabled < 0) {
        const char* v = std::getenv("PSX_FPS_TELEMETRY");
        s_fps_telemetry_enabled = v && *v && *v != '0';
    }
    s_fps_telemetry_enabled = !s_fps_telemetry_enabled;
    // Both marks are zeroed on every toggle, so no time or frame from before it is carried over.
    s_fps_last_time = 0;
    s_fps_last_frame = 0;
    if (!s_fps_telemetry_enabled) {
        // The saved title is put back before it is cleared. An empty one means there is nothing to
        // restore.
        if (sdl_window && s_fps_base_title[0])
            SDL_SetWindowTitle(sdl_window, s_fps_base_title);
        host_osd_set_status("");
        s_fps_base_title[0] = '\0';
        host_osd_push("FPS readout off", 1500);
    } else {
        s_fps_base_title[0] = '\0';
        host_osd_push("FPS readout on", 1500);
    }
}

bool drain_host_events(void)
{
    // Without SDL's video subsystem there are no events to drain, and that too is reported as
    // true.
    if (!SDL_WasInit(SDL_INIT_VIDEO))
        return true;
    SDL_Event e;
    while (SDL_PollEvent(&e)) {
        // The local mouse gets first refusal; an event it takes is not seen by the window, pad or
        // key handling below.
        if (psx_local_mouse_event(&e))
            continue;
        const bool closed = e.type == SDL_QUIT ||
                            (e.type == SDL_WINDOWEVENT && e.window.event == SDL_WINDOWEVENT_CLOSE);
        if (closed) {
            if (psx_netplay_active())
                netplay_soft_exit("sdl_window_close");
            host_window_closed();
        }
        // For an added device SDL gives a device index, for a removed one an instance id. Only the
        // latter is passed on, to be compared with the players' ids.
        if (e.type == SDL_CONTROLLERDEVICEADDED)
            refresh_player_devices();
        else if (e.type == SDL_CONTROLLERDEVICEREMOVED)
            gamepad_removed(e.cdevice.which);
        else if (e.type == SDL_KEYDOWN)
            key_down(e.key);
    }
    return true;
}

void host_hotkeys_step(void)
{
    const bool menu = hotkey_shortcut_down(HOTKEY_SAVE_STATE_MENU, g_hotkey_pad_save_state_menu);
    // rising comes first in the condition so that its state is updated even while rewind is open.
    // The other way round, a button held through the rewind view would count as a fresh press when
    // it closed.
    if (rising(menu, s_menu_hotkey_was) && !psx_rewind_is_open()) {
        psx_local_mouse_reset();
        if (!psx_rewind_is_open()) {
            if (savestate_menu_open)
                savestate_menu_close();
            else
                savestate_menu_show(0);
        }
    }
    const bool rewind = hotkey_shortcut_down(HOTKEY_REWIND, g_hotkey_pad_rewind);
    if (rising(rewind, s_rewind_hotkey_was) && !psx_rewind_is_open()) {
        psx_local_mouse_reset();
        psx_rewind_toggle();
    }
    // Unlike the two above, this one is not held back by an open rewind view.
    const bool latch = hotkey_shortcut_down(HOTKEY_FAST_FORWARD_TOGGLE, g_hotkey_pad_fast_forward_toggle);
    if (rising(latch, s_latch_hotkey_was))
        fast_forward_toggle_flip();

    psx_rewind_note_frame();
    psx_rewind_present_tick(SDL_GetTicks());
    // Placed after the hotkeys, so a menu opened by this step's press is entered at once. Rewind
    // is queried afresh once the menu loop has returned.
    if (savestate_menu_open)
        savestate_menu_host_pause_loop();
    if (psx_rewind_is_open())
        rewind_host_pause_loop();
}

}  // extern "C"
