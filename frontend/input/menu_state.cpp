// The save-state menu's open flag and the post-menu input guard (see
// menu_state.h).
#include "frontend/input/menu_state.h"

#include <SDL.h>

#include "frontend/input/host_devices.h"
#include "frontend/input/keybinds.h"
#include "frontend/input/host_osd.h"
#include "frontend/presentation.h"
#include "state/savestate.h"

namespace {

// Keys that confirm in the menus: Return, keypad Enter, Space, L.
constexpr SDL_Scancode k_confirm_keys[] = {SDL_SCANCODE_RETURN, SDL_SCANCODE_KP_ENTER, SDL_SCANCODE_SPACE,
                                           SDL_SCANCODE_L};

// Ticks compare by their signed difference, so the guard survives the
// 32-bit wrap.
int32_t since(uint32_t now, uint32_t then) { return int32_t(now - then); }

bool anything_held()
{
    const uint8_t* keys = present_keyboard_state();
    if (keys) {
        for (SDL_Scancode k : k_confirm_keys)
            if (keys[k])
                return true;
    }
    // Keyboard player 1's bound keys and mouse buttons, sticks included.
    uint8_t sticks[4] = {0x80, 0x80, 0x80, 0x80};
    psx_keybinds_sticks(keys, 1, sticks);
    if (psx_keybinds_pad_word(keys, 1) != 0xFFFF || sticks[0] != 0x80 || sticks[1] != 0x80 || sticks[2] != 0x80 ||
        sticks[3] != 0x80)
        return true;
    for (int i = 0; i < SDL_NumJoysticks(); i++) {
        HostPadState state;
        host_pad_read(dev_gamepad_handle(i), &state);
        if (state.buttons)
            return true;
    }
    return false;
}

}  // namespace

extern "C" {

bool savestate_menu_open = false;
int32_t savestate_menu_slot = 0;
int32_t savestate_menu_open_key = 0;
bool savestate_menu_ignore_toggle_release = false;
uint32_t g_savestate_input_guard_min_until = 0;
uint32_t g_savestate_input_guard_max_until = 0;

void savestate_menu_show(int32_t open_key)
{
    savestate_menu_open = true;
    savestate_menu_ignore_toggle_release = true;
    savestate_menu_open_key = open_key;
    psx_savestate_menu_set_state(1, savestate_menu_slot);
}

void savestate_menu_close(void)
{
    savestate_menu_open = false;
    psx_savestate_menu_set_state(0, savestate_menu_slot);
    host_osd_push("Save states closed", 800);
}

void savestate_input_guard_start(void)
{
    const uint32_t now = SDL_GetTicks();
    g_savestate_input_guard_min_until = now + 90;
    // max 0 means "no guard": a limit that wraps onto 0 moves a tick on.
    g_savestate_input_guard_max_until = now + 700 ? now + 700 : 1;
}

bool savestate_input_guard_active(void)
{
    if (g_savestate_input_guard_max_until == 0)
        return false;
    const uint32_t now = SDL_GetTicks();
    if (since(now, g_savestate_input_guard_max_until) >= 0) {
        g_savestate_input_guard_min_until = g_savestate_input_guard_max_until = 0;
        return false;
    }
    if (since(now, g_savestate_input_guard_min_until) < 0)
        return true;
    if (anything_held())
        return true;
    g_savestate_input_guard_min_until = g_savestate_input_guard_max_until = 0;
    return false;
}
}
