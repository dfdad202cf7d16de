// Host input until it is built: no device is opened and no host action is
// bound, so there is nothing to load, close or release. The event loop only
// ends the run when the window is closed.
#include "frontend/input/host_input.h"

#include <cstdlib>

#include <SDL.h>

#include "frontend/startup.h"
#include "runtime/sio/sio.h"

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
        const bool closed = e.type == SDL_QUIT ||
                            (e.type == SDL_WINDOWEVENT && e.window.event == SDL_WINDOWEVENT_CLOSE);
        if (closed) {
            // The exit handlers save the options and flush the cards.
            shutdown_runtime();
            std::exit(0);
        }
    }
    return true;
}
// No device is opened: both pads stay released.
void sample_pad_into_sio(void)
{
    sio_set_pad_state_slot(0, 0xFFFF);
    sio_set_pad_state_slot(1, 0xFFFF);
}
void env_pad_hold_apply(void) {}
void close_controller(void) {}
void psx_local_mouse_clear(void) {}
}
