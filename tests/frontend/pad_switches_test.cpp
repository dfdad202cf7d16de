// The pad chain's environment switches, which are read once: the
// development any-device mode ("PSX_DEV_INPUT"), where every gamepad drives
// player 1, and the pads held by "PSX_HOLD_PADS". This program switches both
// on for itself before anything reads them.
#include <gtest/gtest.h>

#include <cstdlib>
#include <string>

#include "frontend/input/host_devices.h"
#include "frontend/input/host_input.h"
#include "runtime/sio/sio.h"
#include "tests/support/input_devices.h"
#include "tests/support/virtual_pad.h"

namespace {

// This lambda runs while the program's globals are initialised, before any test body. The padded,
// mixed-case " On " still has to count as on, which DevInput asserts.
const bool s_switched = [] {
    setenv("PSX_DEV_INPUT", " On ", 1);
    setenv("PSX_HOLD_PADS", "bfff", 1);
    return true;
}();

// Button words are active low, so a press clears its bit: 0xFFFF & ~0x4000 = 0xBFFF, the same word
// as the "bfff" held above.
constexpr uint16_t k_cross = 0x4000;

TEST(DevInput, EitherOfTwoGamepadsPressesPlayerOnesCrossAndMovesItsSticks)
{
    ASSERT_TRUE(s_switched && kv_test::GamepadSubsystem::up()) << SDL_GetError();
    kv_test::load_default_input_maps();
    kv_test::VirtualPad own("Own Pad"), other("Other Pad");
    kv_test::gamepad_player(0);
    kv_test::refresh_devices();
    ASSERT_TRUE(dev_any_input_enabled());
    ASSERT_EQ(g_players[0].instance_id, own.instance());

    // Only the first pad is assigned to player 1. Each release must restore 0xFFFF, so the second
    // pad's press is seen on its own.
    for (kv_test::VirtualPad* pad : {&own, &other}) {
        pad->button(SDL_CONTROLLER_BUTTON_A, true);
        sample_pad_into_sio();
        EXPECT_EQ(sio_get_pad_buttons_slot(0), 0xFFFF & ~k_cross);
        pad->button(SDL_CONTROLLER_BUTTON_A, false);
        sample_pad_into_sio();
        EXPECT_EQ(sio_get_pad_buttons_slot(0), 0xFFFF);
    }
    other.axis(SDL_CONTROLLER_AXIS_RIGHTY, 32767);
    sample_pad_into_sio();
    uint8_t sticks[4];
    sio_get_pad_sticks(0, sticks);
    EXPECT_EQ(sticks[3], 0xFF);
    EXPECT_EQ(sticks[2], 0x80);
    close_controller();
}

TEST(HeldPads, ASingleWordHoldsPadOneAndLeavesPadTwoAlone)
{
    ASSERT_TRUE(s_switched);
    sio_init();
    // Starting from 0x0000 shows that the hold replaces the whole word: merging by AND would leave
    // 0x0000 instead of 0xBFFF.
    sio_set_pad_state_slot(0, 0x0000);
    sio_set_pad_state_slot(1, 0x1234);
    ::testing::internal::CaptureStdout();
    // Applied twice on purpose: the captured output must hold the message once.
    env_pad_hold_apply();
    env_pad_hold_apply();
    EXPECT_EQ(::testing::internal::GetCapturedStdout(), "kestravin: PSX_HOLD_PADS 1 port(s)\n");
    EXPECT_EQ(sio_get_pad_buttons_slot(0), 0xBFFF);
    EXPECT_EQ(sio_get_pad_buttons_slot(1), 0x1234);
    EXPECT_EQ(sio_get_pad_connected(1), 0);
}

}  // namespace
