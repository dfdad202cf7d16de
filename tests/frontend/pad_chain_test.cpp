// The pad resolution chain on SDL's virtual gamepads, with the keyboard's
// state handed in by the test: a gamepad player's bound keys press too, a
// mod's controller source stands in for the device (the device still
// pressing), a transform's answers are packed for the port (a negCon's
// too, without the mouse fold), the save-state guard hides everything but
// the type, a presentation policy chooses the mode, the device refresh
// takes a mod's initial mode and type, and the masher's word reaches pad 1.
#include <gtest/gtest.h>

#include <SDL.h>

#include <array>
#include <cstring>
#include <string>

#include "frontend/input/host_devices.h"
#include "frontend/input/host_input.h"
#include "frontend/input/keybinds.h"
#include "frontend/input/menu_state.h"
#include "frontend/input/pad_chain.h"
#include "frontend/mod_host.h"
#include "runtime/sio/sio.h"
#include "tests/support/input_devices.h"
#include "tests/support/virtual_pad.h"

using kv_test::VirtualPad;

namespace {

uint8_t s_keys[PSX_KEYBINDS_KEYS];
bool s_keyboard = false;

}  // namespace

extern "C" const uint8_t* __wrap_present_keyboard_state(void) { return s_keyboard ? s_keys : nullptr; }

namespace {

constexpr uint16_t k_cross = 0x4000, k_circle = 0x2000, k_triangle = 0x1000, k_right = 0x0020, k_up = 0x0010;
constexpr uint16_t released(uint16_t pressed) { return uint16_t(0xFFFF & ~pressed); }

// The test plugin: a source, a transform and a presentation policy, each
// answering what the test sets and keeping what it was given.
struct Plugin {
    static inline PSXModControllerState state{};
    static inline int source_calls = 0;
    static int source(PSXModControllerState* s)
    {
        source_calls++;
        *s = state;
        return 1;
    }
    static inline PSXModPadOutput output{};
    static inline PSXModPadFrame frame{};
    static inline PSXModPadOutput preset{};
    static int transform(const PSXModPadFrame* f, PSXModPadOutput* out)
    {
        frame = *f;
        preset = *out;
        *out = output;
        return 1;
    }
    static inline int32_t mode = 1;
    static inline PSXModControllerPolicyQuery query{};
    static int32_t policy(const void* q, uint64_t size)
    {
        if (size == sizeof query)
            std::memcpy(&query, q, sizeof query);
        return mode;
    }
};

class PadChain : public ::testing::Test {
protected:
    static void SetUpTestSuite()
    {
        ASSERT_TRUE(kv_test::GamepadSubsystem::up()) << SDL_GetError();
        kv_test::load_default_input_maps();
    }
    void SetUp() override
    {
        for (PlayerInput& p : g_players)
            p = PlayerInput{};
        for (int p = 1; p <= 2; p++)
            psx_keybinds_reset_player(p);
        std::memset(s_keys, 0, sizeof s_keys);
        s_keyboard = true;
        sio_init();
        g_offline_pad_count = 2;
        Plugin::source_calls = 0;
        mod_controller_source_begin_frame();
    }
    void TearDown() override
    {
        close_controller();
        for (uint32_t p = 0; p < 2; p++) {
            psx_mod_set_controller_source(p, nullptr);
            psx_mod_set_pad_transform(p, nullptr);
            g_mod_controller_policy[p] = {nullptr, 1, 0};
            g_mod_controller_mode_override[p] = -1;
        }
        frame();  // the release frames
        g_savestate_input_guard_min_until = g_savestate_input_guard_max_until = 0;
        s_keyboard = false;
    }
    static void frame()
    {
        mod_controller_source_begin_frame();
        sample_pad_into_sio();
    }
    static PsxNetPad resolve(int player)
    {
        PsxNetPad pad{};
        EXPECT_EQ(pad_ext_resolve(pad_ext_frame_hooks(player), player, &pad), 1);
        return pad;
    }
    static void refresh() { kv_test::refresh_devices(); }
    static void gamepad(int player, int mode = 1) { kv_test::gamepad_player(player, mode); }
    static std::array<uint8_t, 4> sticks(int port)
    {
        std::array<uint8_t, 4> s;
        sio_get_pad_sticks(port, s.data());
        return s;
    }
    static void guard_on()
    {
        g_savestate_input_guard_min_until = SDL_GetTicks() + 60000;
        g_savestate_input_guard_max_until = SDL_GetTicks() + 120000;
    }
    using Axes = std::array<uint8_t, 4>;
    static Axes axes(const PsxNetPad& p) { return {p.axes[0], p.axes[1], p.axes[2], p.axes[3]}; }
    static constexpr Axes k_centred = {0x80, 0x80, 0x80, 0x80};
};

TEST_F(PadChain, AGamepadPlayersKeyboardBindingsPressButtonsAsWell)
{
    VirtualPad pad("Chain Pad");
    gamepad(0);
    g_players[1].kind = k_player_keyboard;
    g_players[1].mode = 2;
    refresh();
    psx_keybinds_set_button(2, 5, SDL_SCANCODE_O);  // player 2's circle
    pad.button(SDL_CONTROLLER_BUTTON_A, true);
    s_keys[SDL_SCANCODE_S] = 1;  // player 1's circle
    frame();
    EXPECT_EQ(sio_get_pad_buttons_slot(0), released(k_cross | k_circle));
    EXPECT_EQ(sio_get_pad_buttons_slot(1), 0xFFFF);
    // The keyboard player's own key, and its stick keys on an analog pad.
    s_keys[SDL_SCANCODE_O] = 1;
    s_keys[SDL_SCANCODE_RIGHT] = 1;
    frame();
    EXPECT_EQ(sio_get_pad_buttons_slot(1), released(k_circle | k_right));
    EXPECT_EQ(sticks(1), (Axes{0x80, 0x80, 0x80, 0x80})) << "a digital keyboard player's sticks stay centred";
    g_players[1].mode = 1;
    frame();
    EXPECT_EQ(sticks(1), (Axes{0xFF, 0x80, 0x80, 0x80}));
    // The gamepad player's keyboard steers its analog sticks too.
    EXPECT_EQ(sticks(0)[0], 0xFF);
}

TEST_F(PadChain, WithOneLocalPlayerPortTwoKeepsWhatTheSioHad)
{
    g_players[0].kind = g_players[1].kind = k_player_keyboard;
    g_offline_pad_count = 1;
    sio_set_pad_state_slot(1, 0x1234);
    s_keys[SDL_SCANCODE_X] = 1;
    frame();
    EXPECT_EQ(sio_get_pad_buttons_slot(0), released(k_cross));
    EXPECT_EQ(sio_get_pad_buttons_slot(1), 0x1234);
    // Nor does a player without a device change its port.
    g_offline_pad_count = 2;
    g_players[1].kind = k_player_none;
    frame();
    EXPECT_EQ(sio_get_pad_buttons_slot(1), 0x1234);
}

TEST_F(PadChain, ASourceStandsInForTheDeviceOncePerVblankAndItsRemovalReleasesEverything)
{
    VirtualPad pad("Source Pad");
    gamepad(0);
    refresh();
    pad.button(SDL_CONTROLLER_BUTTON_A, true);
    ASSERT_EQ(psx_mod_set_controller_source(0, Plugin::source), 1);
    Plugin::state = {28, released(k_triangle), 10, 20, 30, 40, 1};
    frame();
    sample_pad_into_sio();  // the late re-sample of the same vblank
    EXPECT_EQ(Plugin::source_calls, 1);
    EXPECT_EQ(sio_get_pad_buttons_slot(0), released(k_triangle | k_cross)) << "the pad still presses";
    EXPECT_EQ(sticks(0), (Axes{10, 20, 30, 40}));
    EXPECT_EQ(resolve(0).pad_type, SIO_PAD_ANALOG);

    // A digital answer, or a mod's digital override, presents a digital pad.
    Plugin::state.analog = 0;
    mod_controller_source_begin_frame();
    PsxNetPad p = resolve(0);
    EXPECT_EQ(p.pad_type, SIO_PAD_DIGITAL);
    EXPECT_EQ(axes(p), k_centred);
    Plugin::state.analog = 1;
    g_mod_controller_mode_override[0] = 2;
    mod_controller_source_begin_frame();
    EXPECT_EQ(resolve(0).pad_type, SIO_PAD_DIGITAL);
    g_mod_controller_mode_override[0] = -1;

    // Removed: one frame with nothing pressed on a port set up afresh,
    // then the device again.
    psx_mod_set_controller_source(0, nullptr);
    sio_set_pad_connected(0, 0);
    frame();
    EXPECT_EQ(sio_get_pad_buttons_slot(0), 0xFFFF);
    EXPECT_EQ(sticks(0), k_centred);
    EXPECT_EQ(sio_get_pad_connected(0), 1);
    frame();
    EXPECT_EQ(sio_get_pad_buttons_slot(0), released(k_cross));
    EXPECT_EQ(Plugin::source_calls, 3);
}

namespace fold {
int resets = 0, folds = 0;
void reset() { resets++; }
void fold(int, int, uint16_t, uint8_t* x, uint8_t* y)
{
    folds++;
    *x = *y = 0x11;
}
}  // namespace fold

TEST_F(PadChain, ANegconAnswerIsPackedForThePortAndTheMouseIsNotFoldedIntoIt)
{
    g_players[0].kind = k_player_keyboard;
    const PSXModPadTransform record = {24, 0xA, 1, 0, Plugin::transform};
    ASSERT_EQ(psx_mod_set_pad_transform(0, &record), 1);
    Plugin::output = {40, released(k_cross), SIO_PAD_NEGCON, {0x61, 1, 2, 3}, {0x22, 0x33, 0x44}};
    PadExtHooks hooks = *pad_ext_frame_hooks(0);
    hooks.mouse_reset = fold::reset;
    hooks.mouse_fold = fold::fold;
    PsxNetPad pad{};
    mod_controller_source_begin_frame();
    ASSERT_EQ(pad_ext_resolve(&hooks, 0, &pad), 1);
    EXPECT_EQ(pad.buttons, released(k_cross));
    EXPECT_EQ(pad.pad_type, SIO_PAD_NEGCON);
    EXPECT_EQ(axes(pad), (Axes{0x61, 0x44, 0x22, 0x33}));
    EXPECT_EQ(fold::resets, 1);
    EXPECT_EQ(fold::folds, 0);
    // On the port: the twist on the left stick, the three analog bytes.
    psx_pad_apply_to_sio(0, &pad);
    EXPECT_EQ(sticks(0), (Axes{0x61, 0x80, 0x80, 0x80}));
    uint8_t negcon[3];
    sio_get_pad_negcon(0, negcon);
    EXPECT_EQ(negcon[0], 0x22);
    EXPECT_EQ(negcon[1], 0x33);
    EXPECT_EQ(negcon[2], 0x44);

    // An analog answer takes its axes, and the mouse may drive its right stick.
    Plugin::output = {40, 0xFFFF, SIO_PAD_ANALOG, {1, 2, 3, 4}, {9, 9, 9}};
    ASSERT_EQ(pad_ext_resolve(&hooks, 0, &pad), 1);
    EXPECT_EQ(axes(pad), (Axes{1, 2, 0x11, 0x11}));
    EXPECT_EQ(fold::folds, 1);
    // Player 2's pad has no mouse.
    g_players[1].kind = k_player_keyboard;
    ASSERT_EQ(pad_ext_resolve(&hooks, 1, &pad), 1);
    EXPECT_EQ(fold::resets + fold::folds, 2);
}

TEST_F(PadChain, AfterATransformIsRemovedTheGuestSeesOneNeutralFrameThenThePadItself)
{
    g_players[0].kind = k_player_keyboard;
    g_players[0].mode = 1;
    const PSXModPadTransform record = {24, 0x2, 1, 0, Plugin::transform};
    psx_mod_set_pad_transform(0, &record);
    Plugin::output = {40, released(k_triangle), SIO_PAD_ANALOG, {1, 2, 3, 4}, {0, 0, 0}};
    s_keys[SDL_SCANCODE_X] = 1;
    frame();
    EXPECT_EQ(sio_get_pad_buttons_slot(0), released(k_triangle));
    EXPECT_EQ(Plugin::preset.buttons, released(k_cross)) << "the transform is handed the pad";
    psx_mod_set_pad_transform(0, nullptr);
    frame();
    EXPECT_EQ(sio_get_pad_buttons_slot(0), 0xFFFF);
    EXPECT_EQ(sticks(0), k_centred);
    frame();
    EXPECT_EQ(sio_get_pad_buttons_slot(0), released(k_cross));
}

TEST_F(PadChain, ATransformOfADigitalPadSeesTheRealSticksAndTheTriggers)
{
    VirtualPad pad("Trigger Pad");
    gamepad(0, 2);
    refresh();
    pad.axis(SDL_CONTROLLER_AXIS_LEFTX, 32767);
    pad.axis(SDL_CONTROLLER_AXIS_TRIGGERLEFT, 32767);
    const PSXModPadTransform record = {24, 0x1, 0, 0, Plugin::transform};
    psx_mod_set_pad_transform(0, &record);
    Plugin::output = {40, 0xFFFF, SIO_PAD_DIGITAL, {0, 0, 0, 0}, {0, 0, 0}};
    mod_controller_source_begin_frame();
    resolve(0);
    // The digital pad's stick is its d-pad; the frame has the stick itself.
    EXPECT_EQ(Plugin::preset.buttons & k_right, 0u);
    EXPECT_EQ(Plugin::frame.buttons & k_right, k_right);
    EXPECT_EQ(Plugin::frame.lx, 0xFFu);
    EXPECT_EQ(Plugin::frame.type, uint32_t(SIO_PAD_DIGITAL));
    EXPECT_EQ(Plugin::frame.flags, 7u);
    EXPECT_EQ(Plugin::frame.left_trigger, 255u);
    EXPECT_EQ(Plugin::frame.right_trigger, 0u);
    // A keyboard player has no gamepad to tell of.
    g_players[1].kind = k_player_keyboard;
    psx_mod_set_pad_transform(1, &record);
    resolve(1);
    EXPECT_EQ(Plugin::frame.player, 1u);
    EXPECT_EQ(Plugin::frame.flags, 0u);
}

TEST_F(PadChain, UnderTheSaveStateGuardTheGuestSeesNothingPressedAndCentredSticksWithTheTypeKept)
{
    VirtualPad pad("Guard Pad");
    gamepad(0);
    refresh();
    pad.button(SDL_CONTROLLER_BUTTON_A, true);
    pad.axis(SDL_CONTROLLER_AXIS_LEFTX, -32768);
    pad.axis(SDL_CONTROLLER_AXIS_TRIGGERLEFT, 32767);
    guard_on();

    // The device alone.
    mod_controller_source_begin_frame();
    PsxNetPad p = resolve(0);
    EXPECT_EQ(p.buttons, 0xFFFF);
    EXPECT_EQ(axes(p), k_centred);
    EXPECT_EQ(p.pad_type, SIO_PAD_ANALOG);
    // A source still runs; nothing of it shows.
    psx_mod_set_controller_source(0, Plugin::source);
    Plugin::state = {28, released(k_triangle), 10, 20, 30, 40, 1};
    frame();
    EXPECT_EQ(Plugin::source_calls, 1);
    EXPECT_EQ(sio_get_pad_buttons_slot(0), 0xFFFF);
    EXPECT_EQ(sticks(0), k_centred);
    EXPECT_EQ(resolve(0).pad_type, SIO_PAD_ANALOG);
    // A transform still runs, without the triggers; of its answer only the
    // type shows.
    const PSXModPadTransform record = {24, 0xB, 1, 0, Plugin::transform};
    psx_mod_set_pad_transform(0, &record);
    Plugin::output = {40, released(k_circle), SIO_PAD_NEGCON, {1, 2, 3, 4}, {5, 6, 7}};
    frame();
    EXPECT_EQ(Plugin::frame.flags, 7u);
    EXPECT_EQ(Plugin::frame.left_trigger, 0u);
    EXPECT_EQ(sio_get_pad_buttons_slot(0), 0xFFFF);
    p = resolve(0);
    EXPECT_EQ(p.pad_type, SIO_PAD_NEGCON);
    EXPECT_EQ(axes(p), (Axes{0x80, 0, 0, 0}));
    psx_mod_set_pad_transform(0, nullptr);
    frame();

    // Once it ends (nothing held past its first 90 ms), the pads come back.
    g_savestate_input_guard_min_until = SDL_GetTicks() - 1;
    pad.button(SDL_CONTROLLER_BUTTON_A, false);
    pad.axis(SDL_CONTROLLER_AXIS_TRIGGERLEFT, -32768);
    EXPECT_FALSE(savestate_input_guard_active());
    EXPECT_EQ(g_savestate_input_guard_max_until, 0u);
    frame();
    EXPECT_EQ(sio_get_pad_buttons_slot(0), released(k_triangle));
    EXPECT_EQ(sticks(0), (Axes{10, 20, 30, 40}));
}

TEST_F(PadChain, APresentationPolicyChoosesTheModeAndAnInvalidAnswerKeepsThePlayersOwn)
{
    VirtualPad pad("Policy Pad");
    gamepad(0);
    refresh();
    ASSERT_EQ(psx_mod_set_controller_presentation_policy(0, Plugin::policy, 2, 1), 1);
    pad.axis(SDL_CONTROLLER_AXIS_LEFTX, -32768);
    pad.button(SDL_CONTROLLER_BUTTON_DPAD_UP, true);
    Plugin::mode = 2;
    PsxNetPad p = resolve(0);
    EXPECT_EQ(p.pad_type, SIO_PAD_DIGITAL);
    EXPECT_EQ(axes(p), k_centred);
    EXPECT_EQ(p.buttons & k_up, 0u);
    const PSXModControllerPolicyQuery& q = Plugin::query;
    EXPECT_EQ(q.struct_size, 48u);
    EXPECT_EQ(q.port, 1u);
    EXPECT_EQ(q.player, 0u);
    EXPECT_EQ(q.mode, 1u);
    EXPECT_EQ(q.default_mode, 1u);
    EXPECT_EQ(q.stick_active, 1u);
    EXPECT_EQ(q.dpad_active, 1u);
    EXPECT_EQ(q.lx, 0u) << "the sticks as sampled";

    // 601 invalid answers: the player's mode, reported at the first and the 601st.
    Plugin::mode = 0;
    ::testing::internal::CaptureStderr();
    for (int i = 0; i < 601; i++)
        p = resolve(0);
    const std::string line = "kestravin: mod controller policy returned invalid mode 0 (player 1)\n";
    EXPECT_EQ(::testing::internal::GetCapturedStderr(), line + line);
    EXPECT_EQ(p.pad_type, SIO_PAD_ANALOG);

    // The refused registrations.
    ::testing::internal::CaptureStderr();
    EXPECT_EQ(psx_mod_set_controller_presentation_policy(0, Plugin::policy, 3, 0), 0);
    EXPECT_EQ(psx_mod_set_controller_presentation_policy(2, Plugin::policy, 1, 0), 0);
    EXPECT_EQ(psx_mod_set_controller_presentation_policy(0, nullptr, 1, 0), 0);
    EXPECT_EQ(psx_mod_set_controller_mode_override(0, 0), 0);
    EXPECT_EQ(::testing::internal::GetCapturedStderr(),
              "kestravin: mod rejected controller-presentation policy (player 0, initial mode 3)\n"
              "kestravin: mod rejected controller-presentation policy (player 2, initial mode 1)\n"
              "kestravin: mod rejected controller-presentation policy (player 0, initial mode 1)\n"
              "kestravin: mod rejected controller-mode override (player 0, mode 0)\n");
}

TEST_F(PadChain, TheDeviceRefreshTakesAModsInitialModeAndTransformType)
{
    VirtualPad pad("Refresh Pad");
    gamepad(0);
    gamepad(1);
    VirtualPad second("Refresh Pad");
    psx_mod_set_controller_presentation_policy(0, Plugin::policy, 2, 1);
    const PSXModPadTransform record = {24, 0x9, 3, 0, Plugin::transform};
    psx_mod_set_pad_transform(1, &record);
    refresh();
    EXPECT_EQ(sio_get_pad_analog(0), SIO_PAD_DIGITAL) << "the policy's initial mode";
    EXPECT_EQ(sio_get_pad_analog(1), SIO_PAD_NEGCON) << "whatever the player's mode";
}

TEST_F(PadChain, TheMashersWordReachesPadOneWithAnAnalogPadsStickFollowingItsDpad)
{
    const struct {
        int32_t mode;
        uint16_t word;
        Axes sticks;
    } cases[] = {
        {1, released(k_right | k_up), {0xFF, 0x00, 0x80, 0x80}},
        {1, released(0x0080 | 0x0040 | k_right), {0xFF, 0xFF, 0x80, 0x80}},  // right and down win
        {1, 0xFFFF, {0x80, 0x80, 0x80, 0x80}},
        {2, released(k_right), {0x80, 0x80, 0x80, 0x80}},
    };
    g_players[0].kind = k_player_keyboard;
    for (const auto& c : cases) {
        g_players[0].mode = c.mode;
        apply_input_override_to_sio(c.word);
        EXPECT_EQ(sio_get_pad_buttons_slot(0), c.word);
        EXPECT_EQ(sticks(0), c.sticks) << c.mode << " " << std::hex << c.word;
    }
}

}  // namespace
