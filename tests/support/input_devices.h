// Host input as the input tests set it up: the default gamepad maps loaded
// as start-up loads them (from a missing input.ini), gamepad players, and
// the device refresh with the lines it prints kept from the test's output.
#pragma once

#include <gtest/gtest.h>

#include <string>

#include "frontend/input/host_devices.h"
#include "frontend/input/host_input.h"
#include "tests/support/scratch_dir.h"
#include "tests/support/virtual_pad.h"

namespace kv_test {

inline void load_default_input_maps()
{
    ScratchDir dir{"kv_input_"};
    ::testing::internal::CaptureStdout();
    load_input_config_file(dir.path() / "input.ini");
    ::testing::internal::GetCapturedStdout();
}

// SDL's gamepads and its dummy video (whose event queue the host's event
// loop drains), with the default maps loaded; once per test program.
inline ::testing::AssertionResult host_input_up()
{
    static const bool ok = [] {
        if (!GamepadSubsystem::up() || SDL_InitSubSystem(SDL_INIT_VIDEO) != 0)
            return false;
        load_default_input_maps();
        return true;
    }();
    return ok ? ::testing::AssertionSuccess() : ::testing::AssertionFailure() << SDL_GetError();
}

// Both players closed and back to their defaults.
inline void reset_players()
{
    close_controller();
    for (PlayerInput& p : g_players)
        p = PlayerInput{};
}

inline void gamepad_player(int player, int32_t mode = 1)
{
    g_players[player].kind = k_player_gamepad;
    g_players[player].mode = mode;
}

// Refreshes the players' devices; returns what the refresh printed.
inline std::string refresh_devices()
{
    ::testing::internal::CaptureStdout();
    refresh_player_devices();
    return ::testing::internal::GetCapturedStdout();
}

}  // namespace kv_test
