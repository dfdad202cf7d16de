// Host input until the rest of it is built: no host action is bound, and
// the event loop offers each event to the local mouse policy, ends the run
// when the window is closed and re-binds the players' gamepads when one is
// plugged in or pulled out.
#include "frontend/input/host_input.h"

#include <cstdlib>

#include <SDL.h>

#include "frontend/crash_report.h"
#include "frontend/input/host_devices.h"
#include "frontend/startup.h"

namespace {

// A pad that went away re-binds both players only when it was one of theirs.
void gamepad_removed(SDL_JoystickID id)
{
    if (id != g_players[0].instance_id && id != g_players[1].instance_id)
        return;
    close_controller();
    refresh_player_devices();
}

}  // namespace

extern "C" {
int32_t g_hotkey_pad_rewind = 1272;
int32_t g_hotkey_pad_save_state_menu = 2040;
int32_t g_hotkey_pad_fast_forward = 1528;
int32_t g_hotkey_pad_fast_forward_toggle = 0;
uint32_t g_p1_claimed_buttons = 0;

void host_keymap_load(const char*) {}
int host_keymap_down(int, const uint8_t*, int) { return 0; }
int hotkey_shortcut_held(int) { return 0; }
// Nothing draws on-screen messages yet.
void host_osd_push(const char*, int) {}
bool drain_host_events(void)
{
    if (!SDL_WasInit(SDL_INIT_VIDEO))
        return true;
    SDL_Event e;
    while (SDL_PollEvent(&e)) {
        if (psx_local_mouse_event(&e))
            continue;
        const bool closed = e.type == SDL_QUIT ||
                            (e.type == SDL_WINDOWEVENT && e.window.event == SDL_WINDOWEVENT_CLOSE);
        if (closed) {
            // The exit handlers save the options and flush the cards.
            psx_crash_trace_set_exit_origin("sdl_window_close");
            shutdown_runtime();
            std::exit(0);
        }
        if (e.type == SDL_CONTROLLERDEVICEADDED)
            refresh_player_devices();
        else if (e.type == SDL_CONTROLLERDEVICEREMOVED)
            gamepad_removed(e.cdevice.which);
    }
    return true;
}
}
