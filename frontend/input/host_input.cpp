// Host input until the rest of it is built: no host action is bound, and
// the event loop offers each event to the local mouse policy, ends the run
// when the window is closed and re-binds the players' gamepads when one is
// plugged in or pulled out. Each local player's own device drives its port
// directly; the pad resolution chain comes in sample_pad_into_sio.
#include "frontend/input/host_input.h"

#include <cstdlib>

#include <SDL.h>

#include "frontend/input/host_devices.h"
#include "frontend/presentation.h"
#include "frontend/startup.h"
#include "runtime/sio/sio.h"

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
void sample_pad_into_sio(void)
{
    const uint8_t* keys = present_keyboard_state();
    for (int port = 0; port < 2; port++) {
        // A port without a device keeps what the SIO last had.
        if (g_players[port].kind == k_player_none)
            continue;
        uint16_t buttons;
        uint8_t sticks[4];
        local_pad_sample(port, keys, &buttons, sticks);
        sio_set_pad_state_slot(port, buttons);
        sio_set_pad_sticks(port, sticks[0], sticks[1], sticks[2], sticks[3]);
    }
}
void env_pad_hold_apply(void) {}
}
