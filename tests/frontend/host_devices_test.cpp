// Host gamepads on SDL's virtual joysticks: the stick conversion, buttons
// from a map with its ignore mask and digital alias, digitally driven
// sticks, the device refresh's choice of pad (order, GUID, preferred
// instance, hot-plug), wheels, the SIO ports it configures, rumble stopped
// at a close, one frame's local capture, and the port settings' players.
#include <gtest/gtest.h>

#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "frontend/input/host_devices.h"
#include "frontend/input/host_input.h"
#include "frontend/input/port_players.h"
#include "frontend/port_settings.h"
#include "runtime/sio/sio.h"
#include "tests/support/input_devices.h"
#include "tests/support/virtual_pad.h"

using kv_test::VirtualPad;

namespace {

constexpr uint16_t k_cross = 0x4000, k_circle = 0x2000, k_left = 0x0080, k_up = 0x0010, k_l2 = 0x0100;

HostPadState state_with(uint32_t buttons, std::initializer_list<std::pair<uint32_t, int16_t>> axes = {})
{
    HostPadState s;
    s.buttons = buttons;
    for (const auto& [a, v] : axes)
        s.axes[a] = v;
    return s;
}

// The default maps, loaded once as start-up loads them (from a missing file).
const ControllerMap& default_map()
{
    static const ControllerMap map = [] {
        kv_test::load_default_input_maps();
        return controller_map;
    }();
    return map;
}

void reset_players()
{
    close_controller();
    for (PlayerInput& p : g_players)
        p = PlayerInput{};
}

class Devices : public ::testing::Test {
protected:
    static void SetUpTestSuite()
    {
        ASSERT_TRUE(kv_test::GamepadSubsystem::up()) << SDL_GetError();
        controller_map = default_map();
    }
    void SetUp() override
    {
        reset_players();
        controller_deadzone = 3277;
        controller_anti_deadzone = 0;
        sio_init();
        tolvane_port.values.clear();
    }
    void TearDown() override { reset_players(); }
    static std::string refresh() { return kv_test::refresh_devices(); }
    static void gamepad(int player, int mode = 1) { kv_test::gamepad_player(player, mode); }
    static std::string guid_of(const VirtualPad& pad)
    {
        char text[33];
        SDL_JoystickGetGUIDString(SDL_JoystickGetGUID(SDL_JoystickFromInstanceID(pad.instance())), text, sizeof text);
        return text;
    }
};

}  // namespace

TEST(StickConversion, TheStickIsRadialFromTheDeadZoneEdgeToFullDeflection)
{
    const struct {
        int32_t x, y, deadzone, anti;
        uint8_t ox, oy;
    } cases[] = {
        {1000, 1000, 3277, 0, 0x80, 0x80},    // below the dead zone
        {3278, 0, 3277, 0, 0x80, 0x80},       // just past it: the anti-dead zone, 0
        {3000, 2000, 3277, 0, 0x81, 0x80},    // each axis below it, the radius past it
        {32767, 0, 3277, 0, 0xFF, 0x80},      // full deflection
        {-32768, 0, 3277, 0, 0x00, 0x80},
        {0, -32768, 3277, 0, 0x80, 0x00},
        {-23170, 23170, 3277, 0, 0x25, 0xDA},  // the direction is kept
        {16384, 0, -5, 0, 0xC0, 0x80},         // a negative dead zone is none
        {4000, 0, 3277, 8000, 0xA1, 0x80},     // the edge maps to the anti-dead zone
        {20000, 0, 3277, 40000, 0xFF, 0x80},   // which is clamped to 32767
        {0, 0, 0, 0, 0x80, 0x80},
        {32767, 32767, 32767, 0, 0x80, 0x80},  // a dead zone of the whole range
    };
    for (const auto& c : cases) {
        uint8_t x = 0, y = 0;
        psx_stick_to_dualshock(c.x, c.y, c.deadzone, c.anti, &x, &y);
        EXPECT_EQ(x, c.ox) << c.x << "," << c.y << " dz " << c.deadzone << " anti " << c.anti;
        EXPECT_EQ(y, c.oy) << c.x << "," << c.y << " dz " << c.deadzone << " anti " << c.anti;
    }
}

TEST(PadButtons, AMapPressesItsInputsAsTheModeAndTheIgnoreMaskSay)
{
    ControllerMap map = default_map();
    apply_sources_to_map(map, "cross", "a, b");
    apply_sources_to_map(map, "circle", "misc1");
    apply_sources_to_map(map, "triangle", "leftx+");
    const uint32_t a = 1u << 0, b = 1u << 1;
    const struct {
        const char* what;
        HostPadState state;
        bool analog;
        int32_t deadzone;
        uint32_t ignore;
        uint16_t want;
    } cases[] = {
        {"a", state_with(a), true, 0, 0, uint16_t(0xFFFF & ~k_cross)},
        {"a ignored", state_with(a), true, 0, a, 0xFFFF},
        {"a ignored, b not", state_with(a | b), true, 0, a, uint16_t(0xFFFF & ~k_cross)},
        {"misc1", state_with(1u << 15), true, 0, 0, uint16_t(0xFFFF & ~k_circle)},
        // SDL3's buttons this host lacks are never down.
        {"button 25", state_with(1u << 25), true, 0, 0, 0xFFFF},
        // Analog: the sticks press nothing, the triggers still do.
        {"stick left, analog", state_with(0, {{k_axis_left_x, -20000}}), true, 0, 0, 0xFFFF},
        {"trigger, analog", state_with(0, {{k_axis_left_trigger, 20000}}), true, 0, 0, uint16_t(0xFFFF & ~k_l2)},
        // Digital: the left stick's half-axes clear their d-pad alias too.
        {"stick left, digital", state_with(0, {{k_axis_left_x, -20000}}), false, 0, 0, uint16_t(0xFFFF & ~k_left)},
        {"stick right, digital", state_with(0, {{k_axis_left_x, 20000}}), false, 0, 0, uint16_t(0xFFFF & 0xEFDF)},
        // The threshold is strict; the player's dead zone replaces the common one.
        {"at the threshold", state_with(0, {{k_axis_left_y, -3277}}), false, 0, 0, 0xFFFF},
        {"past it", state_with(0, {{k_axis_left_y, -3278}}), false, 0, 0, uint16_t(0xFFFF & ~k_up)},
        {"own dead zone", state_with(0, {{k_axis_left_y, -3278}}), false, 5000, 0, 0xFFFF},
    };
    for (const auto& c : cases)
        EXPECT_EQ(pad_buttons_from_state(map, c.state, c.analog, c.deadzone, c.ignore), c.want) << c.what;
    EXPECT_EQ(controller_pad_buttons(map, nullptr, true, 0, 0), 0xFFFF);
}

TEST(PadSticks, AStickMappedToAnythingButItsOwnAxesIsDrivenDigitally)
{
    ControllerMap map = default_map();
    uint8_t out[4];
    pad_sticks_from_state(map, state_with(0, {{k_axis_left_x, 32767}, {k_axis_right_y, -32768}}), 0, out);
    EXPECT_EQ(out[0], 0xFF);
    EXPECT_EQ(out[1], 0x80);
    EXPECT_EQ(out[2], 0x80);
    EXPECT_EQ(out[3], 0x00);

    apply_sources_to_map(map, "ls_up", "a");
    pad_sticks_from_state(map, state_with(1u << 0), 0, out);
    EXPECT_EQ(out[0], 0x80);
    EXPECT_EQ(out[1], 0x00);
    // The stick itself no longer moves Y up, but its other halves still
    // drive it past the threshold, right over left and down over up.
    pad_sticks_from_state(map, state_with(0, {{k_axis_left_y, -32768}, {k_axis_left_x, 12000}}), 0, out);
    EXPECT_EQ(out[0], 0xFF);
    EXPECT_EQ(out[1], 0x80);
    pad_sticks_from_state(map, state_with(1u << 0, {{k_axis_left_y, 4000}}), 0, out);
    EXPECT_EQ(out[1], 0xFF);
    EXPECT_EQ(out[2], 0x80);  // the right stick still reads raw
}

TEST(Wheels, TheNameTellsAWheelInAnyCase)
{
    const struct {
        const char* name;
        bool wheel;
    } cases[] = {{"Logitech G29 Driving Force Racing Wheel", true},
                 {"THRUSTMASTER T300RS", true},
                 {"Moza R5 Base", true},
                 {"Xbox Wireless Controller", false},
                 {"", false},
                 {nullptr, false}};
    for (const auto& c : cases)
        EXPECT_EQ(psx_controller_name_is_wheel(c.name), c.wheel) << (c.name ? c.name : "(null)");
}

TEST_F(Devices, TwoPlayersTakeTwoPadsInOrderAndAPadPluggedBackIsFoundByItsGuid)
{
    auto first = std::make_unique<VirtualPad>("Test Pad One");
    VirtualPad second("Test Pad Two");
    ASSERT_TRUE(first->attached() && second.attached());
    const std::string first_guid = guid_of(*first);
    gamepad(0);
    gamepad(1);
    const std::string log = refresh();
    EXPECT_NE(log.find("kestravin runtime: opened controller for slot 1 (instance " +
                       std::to_string(first->instance()) + "): Test Pad One\n"),
              std::string::npos)
        << log;
    EXPECT_NE(log.find("opened controller for slot 2 (instance " + std::to_string(second.instance()) + ")"),
              std::string::npos);
    EXPECT_EQ(g_players[0].instance_id, first->instance());
    EXPECT_EQ(g_players[1].instance_id, second.instance());
    // An empty GUID takes any pad and becomes that pad's.
    EXPECT_EQ(std::string(g_players[0].guid), first_guid);
    EXPECT_EQ(sio_get_pad_connected(0), 1);
    EXPECT_EQ(sio_get_pad_analog(0), SIO_PAD_ANALOG);

    // Pulled out: player 1 has no pad while the other is player 2's.
    first.reset();
    refresh();
    EXPECT_EQ(g_players[0].pad, nullptr);
    EXPECT_EQ(g_players[0].instance_id, -1);
    EXPECT_EQ(g_players[1].instance_id, second.instance());
    // Another pad comes first in the list, yet the one plugged back in (a
    // new instance) is player 1's by its GUID.
    VirtualPad other("Test Pad Three");
    VirtualPad back("Test Pad One");
    ASSERT_NE(back.instance(), g_players[0].preferred_instance_id);
    refresh();
    EXPECT_EQ(g_players[0].instance_id, back.instance());
    EXPECT_EQ(g_players[1].instance_id, second.instance());
}

TEST_F(Devices, ARefreshKeepsABoundPadAndPlayersOfOneGuidTakeTheNextFreeOne)
{
    VirtualPad a("Same Pad"), b("Same Pad"), c("Same Pad");
    const std::string guid = guid_of(a);
    ASSERT_EQ(guid, guid_of(c));
    for (int i = 0; i < 2; i++) {
        gamepad(i);
        std::snprintf(g_players[i].guid, sizeof g_players[i].guid, "%s", guid.c_str());
    }
    refresh();
    EXPECT_EQ(g_players[0].instance_id, a.instance());
    EXPECT_EQ(g_players[1].instance_id, b.instance());
    SDL_GameController* const held = g_players[0].pad;
    refresh();
    EXPECT_EQ(g_players[0].pad, held);  // still bound: not closed and opened again

    // Closed (the preferred instance stays), the players get their own
    // pads back even where the list's order would give them the other's.
    std::swap(g_players[0].preferred_instance_id, g_players[1].preferred_instance_id);
    close_controller();
    refresh();
    EXPECT_EQ(g_players[0].instance_id, b.instance());
    EXPECT_EQ(g_players[1].instance_id, a.instance());
}

TEST_F(Devices, AWheelIsAJogConPortAndOtherKindsGetThePortsTheirModesSay)
{
    VirtualPad wheel("Logitech G29 Driving Force Racing Wheel");
    gamepad(0, 2);
    g_players[1].kind = k_player_keyboard;
    g_players[1].mode = 2;
    const std::string log = refresh();
    EXPECT_NE(log.find("kestravin runtime: steering wheel detected for slot 1; using JogCon SIO input\n"),
              std::string::npos);
    EXPECT_EQ(g_players[0].wheel, 1);
    EXPECT_EQ(sio_get_pad_analog(0), SIO_PAD_JOGCON);
    EXPECT_EQ(sio_get_pad_connected(0), 1);
    // A keyboard player opens nothing; its port is there, digital.
    EXPECT_EQ(g_players[1].pad, nullptr);
    EXPECT_EQ(sio_get_pad_analog(1), SIO_PAD_DIGITAL);
    EXPECT_EQ(sio_get_pad_connected(1), 1);
    // A player without a device unplugs its port.
    g_players[1].kind = k_player_none;
    refresh();
    EXPECT_EQ(sio_get_pad_connected(1), 0);
}

TEST_F(Devices, APadIsClosedWithItsMotorStopped)
{
    VirtualPad pad("Rumble Pad");
    gamepad(0);
    refresh();
    ASSERT_NE(g_players[0].pad, nullptr);
    // Motors still: nothing is sent.
    close_controller();
    EXPECT_TRUE(pad.rumbles.empty());
    // The motors the guest asked for, as the per-frame rumble step runs them.
    const auto run_motors = [&](uint16_t low, uint16_t high) {
        SDL_GameControllerRumble(g_players[0].pad, low, high, 0);
        g_players[0].last_small = uint8_t(high >> 8);
        g_players[0].last_large = uint8_t(low >> 8);
    };
    using Rumble = std::pair<uint16_t, uint16_t>;
    refresh();
    run_motors(1000, 2000);
    close_controller();
    EXPECT_EQ(pad.rumbles, (std::vector<Rumble>{{1000, 2000}, {0, 0}}));
    EXPECT_EQ(g_players[0].last_small, 0);
    EXPECT_EQ(g_players[0].last_large, 0);
    // A player that stops being a gamepad player loses its pad the same way.
    refresh();
    run_motors(51200, 0);
    g_players[0].kind = k_player_keyboard;
    refresh();
    EXPECT_EQ(g_players[0].pad, nullptr);
    EXPECT_EQ(pad.rumbles, (std::vector<Rumble>{{1000, 2000}, {0, 0}, {51200, 0}, {0, 0}}));
}

TEST_F(Devices, OneFrameOfAPadPlayerInAnalogAndInDigitalMode)
{
    VirtualPad pad("Frame Pad");
    gamepad(0);
    refresh();
    pad.button(SDL_CONTROLLER_BUTTON_A, true);
    pad.axis(SDL_CONTROLLER_AXIS_LEFTX, -32768);
    PsxNetPad frame;
    ASSERT_EQ(capture_pad_slot_view(0, &frame, false, false), 1);
    EXPECT_EQ(frame.buttons, 0xFFFF & ~k_cross);
    EXPECT_EQ(frame.axes[0], 0x00);
    EXPECT_EQ(frame.axes[1], 0x80);
    EXPECT_EQ(frame.pad_type, SIO_PAD_ANALOG);
    uint8_t own[4];
    pad_sticks_for(0, 1, own);
    EXPECT_EQ(std::memcmp(own, frame.axes, 4), 0);
    uint8_t mod[4];
    EXPECT_EQ(psx_mod_read_local_pad_sticks(0, mod), 1);
    EXPECT_EQ(mod[0], 0x00);
    EXPECT_EQ(psx_mod_read_local_pad_sticks(1, mod), 0);  // player 2 has no device
    EXPECT_EQ(mod[0], 0x80);

    g_players[0].mode = 2;
    ASSERT_EQ(capture_pad_slot_view(0, &frame, false, false), 1);
    EXPECT_EQ(frame.buttons, 0xFFFF & ~k_cross & ~k_left);
    EXPECT_EQ(frame.axes[0], 0x80);
    EXPECT_EQ(frame.pad_type, SIO_PAD_DIGITAL);

    // The frame's step puts it on the player's port.
    sample_pad_into_sio();
    EXPECT_EQ(sio_get_pad_buttons_slot(0), 0xFFFF & ~k_cross & ~k_left);
}

TEST_F(Devices, ThePortSettingsPlayersOverrideStartUpsAndRebindThePads)
{
    VirtualPad pad("Settings Pad");
    g_players[1].kind = k_player_keyboard;
    g_players[1].deadzone = 3277;
    tolvane_port.values = {
        {"player0.kind", "7"},   {"player0.guid", guid_of(pad)}, {"player0.mode", "3"},
        {"player0.deadzone", "-1"}, {"player1.deadzone", "5000"},  {"player1.mode", "2"},
        {"map.abc.cross", "b"},  {"map.abc", "a"},                {"map." + guid_of(pad) + ".circle", "y"},
    };
    ::testing::internal::CaptureStdout();
    tolvane_apply_players();
    ::testing::internal::GetCapturedStdout();
    EXPECT_EQ(g_players[0].kind, k_player_gamepad);
    EXPECT_EQ(g_players[0].mode, 1);
    EXPECT_EQ(g_players[0].deadzone, 0);
    EXPECT_EQ(g_players[0].instance_id, pad.instance());
    // An empty kind leaves the second player's device alone.
    EXPECT_EQ(g_players[1].kind, k_player_keyboard);
    EXPECT_EQ(g_players[1].deadzone, 5000);
    EXPECT_EQ(g_players[1].mode, 2);
    EXPECT_EQ(sio_get_pad_analog(1), SIO_PAD_DIGITAL);
    // A map key names a GUID's map, made from the default where it is new;
    // a key without its second dot is ignored.
    ASSERT_EQ(controller_maps_by_guid.count("abc"), 1u);
    EXPECT_EQ(controller_maps_by_guid.at("abc")[4].sources, (std::vector<ControllerSource>{{k_source_button, 1}}));
    EXPECT_EQ(controller_maps_by_guid.at("abc")[5].sources, controller_map[5].sources);
    EXPECT_EQ(controller_map_for(g_players[0])[5].sources, (std::vector<ControllerSource>{{k_source_button, 3}}));
    controller_maps_by_guid.clear();
}
