// A guest program polling the controller port sees the pad the host's
// device refresh configured: an analog or a digital pad, a wheel as a
// JogCon that answers the configuration commands even for a digital
// player, and nothing for a player without a device; the button a virtual
// gamepad holds reaches the poll through the frame's sample.
#include <gtest/gtest.h>

#include <vector>

#include "frontend/input/host_devices.h"
#include "frontend/input/host_input.h"
#include "runtime/sio/sio.h"
#include "tests/guest/sio_script.h"
#include "tests/support/input_devices.h"
#include "tests/support/virtual_pad.h"

using sioscript::Record;
using sioscript::Script;

namespace {

class GuestPadDevices : public sioscript::Fixture {
protected:
    // The default maps, as start-up loads them.
    static void SetUpTestSuite()
    {
        ASSERT_TRUE(kv_test::GamepadSubsystem::up()) << SDL_GetError();
        kv_test::load_default_input_maps();
    }
    void TearDown() override
    {
        close_controller();
        for (PlayerInput& p : g_players)
            p = PlayerInput{};
    }
};

INSTANTIATE_TEST_SUITE_P(Compilers, GuestPadDevices, ::testing::Values("gcc", "tcc"),
                         [](const auto& info) { return std::string(info.param); });

TEST_P(GuestPadDevices, APollSeesTheTypeAndConnectionTheRefreshConfigured)
{
    const struct {
        const char* what;
        const char* pad;  // null: no device
        int32_t mode;
        uint8_t id;         // 0: the port does not answer
        size_t poll_bytes;  // bytes the poll exchanged
        bool configurable;
    } cases[] = {
        {"analog pad", "Guest Pad", 1, 0x73, 9, true},
        {"digital pad", "Guest Pad", 2, 0x41, 5, false},
        {"wheel, digital player", "Logitech G29 Driving Force Racing Wheel", 2, 0xE3, 9, true},
        {"no device", nullptr, 1, 0, 1, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        sio_init();
        kv_test::VirtualPad pad(c.pad ? c.pad : "Unbound Pad");
        g_players[0] = PlayerInput{};
        g_players[0].kind = c.pad ? k_player_gamepad : k_player_none;
        g_players[0].mode = c.mode;
        kv_test::refresh_devices();
        pad.button(SDL_CONTROLLER_BUTTON_A, true);
        sample_pad_into_sio();

        run(Script()
                .exchange(0, {0x01, 0x42, 0, 0, 0, 0, 0, 0, 0})
                .exchange(0, {0x01, 0x43, 0x00, 0x01, 0x00}));  // enter configuration
        const std::vector<Record> log = records();
        ASSERT_EQ(log.size(), 2u);
        ASSERT_EQ(log[0].rx.size(), c.poll_bytes);
        if (!c.id) {
            EXPECT_EQ(log[0].acked, (Bytes{0}));
            continue;
        }
        EXPECT_EQ(log[0].rx[1], c.id);
        EXPECT_EQ(log[0].rx[4], 0xBF) << "cross held";
        EXPECT_EQ(log[1].acked[1], c.configurable ? 1 : 0);
        close_controller();
    }
}

}  // namespace
