// The host event loop, the pad hotkeys and the save-state menu's pause loop
// on SDL's dummy video driver: key presses are pushed into SDL's queue,
// gamepads are SDL's virtual joysticks, and the clock is the test's (SDL's
// tick counter and its sleep are doubles: each sleep of the pause loop
// moves the clock on and lets the test act at that pass). The settings
// boxes, the savestate service, the netplay state, the window-close end
// and the present of the held frame are doubles too, so that what the
// loop asks of them is seen.
#include <gtest/gtest.h>

#include <SDL.h>

#include <cstdlib>
#include <functional>
#include <set>
#include <string>
#include <vector>

#include "frontend/input/host_devices.h"
#include "frontend/input/host_input.h"
#include "frontend/input/host_volume.h"
#include "frontend/input/menu_state.h"
#include "frontend/mod_host.h"
#include "frontend/pacing.h"
#include "frontend/presentation.h"
#include "frontend/savestate_hooks.h"
#include "render/gl/gl_renderer.h"
#include "runtime/sio/sio.h"
#include "state/savestate.h"
#include "tests/support/input_devices.h"
#include "tests/support/virtual_pad.h"

using kv_test::VirtualPad;

namespace fake {
uint32_t now = 100000;
int pass = 0;
std::function<void(int)> at_pass;  // runs at every sleep of a pause loop
std::vector<int> menus;            // settings keys shown
std::vector<std::string> notices;
std::vector<std::string> messages;
std::vector<int> paused;           // the watchdog's pause switch, in order
std::vector<std::string> requests; // "save 3", "load 0"
std::set<int> slots;               // slots that hold a state
int accept = 0;
int held_presents = 0;
int reinserts = 0;
int netplay = 0;
std::vector<std::string> exits;  // the window-close end and netplay's soft exit
std::vector<int> blending;       // temporal blending's suspension while a settings box is shown

int blending_suspended()
{
    int suspended = -1;
    gl_renderer_interpolation_diag(nullptr, &suspended, nullptr, nullptr, nullptr, nullptr);
    return suspended;
}

struct Exit {};
}  // namespace fake

extern "C" {
uint32_t __wrap_SDL_GetTicks(void) { return fake::now; }
void __wrap_SDL_Delay(uint32_t ms)
{
    fake::now += ms;
    if (fake::at_pass)
        fake::at_pass(fake::pass);
    // A loop the test does not end is ended here.
    if (++fake::pass > 5000)
        savestate_menu_open = false;
}
void __wrap_tolvane_settings_menu(SDL_Keycode key)
{
    fake::menus.push_back(key);
    fake::blending.push_back(fake::blending_suspended());
}
void __wrap_tolvane_notice(const char* text) { fake::notices.push_back(text); }
void __wrap_host_osd_push(const char* text, int ms) { fake::messages.push_back(std::string(text) + " " + std::to_string(ms)); }
int __real_freeze_heartbeat_set_paused(int flag);
int __wrap_freeze_heartbeat_set_paused(int flag)
{
    fake::paused.push_back(flag);
    return __real_freeze_heartbeat_set_paused(flag);
}
int __wrap_savestate_request_save(int slot)
{
    fake::requests.push_back("save " + std::to_string(slot));
    return fake::accept;
}
int __wrap_savestate_request_load(int slot)
{
    fake::requests.push_back("load " + std::to_string(slot));
    return fake::accept;
}
int __wrap_savestate_slot_exists(int slot) { return fake::slots.count(slot) ? 1 : 0; }
void __wrap_present_held_frame(void) { fake::held_presents++; }
void __wrap_debug_force_cd_reinsert(void) { fake::reinserts++; }
int __wrap_psx_netplay_active(void) { return fake::netplay; }
void __wrap_host_window_closed(void)
{
    fake::exits.push_back("window");
    throw fake::Exit{};
}
void __wrap_netplay_soft_exit(const char* reason)
{
    fake::exits.push_back(reason);
    throw fake::Exit{};
}
}

namespace {

void push_key(SDL_Keycode key, Uint16 mods = 0, bool repeat = false, bool down = true)
{
    SDL_Event e{};
    e.type = down ? SDL_KEYDOWN : SDL_KEYUP;
    e.key.state = down ? SDL_PRESSED : SDL_RELEASED;
    e.key.repeat = repeat ? 1 : 0;
    e.key.keysym.sym = key;
    e.key.keysym.scancode = SDL_GetScancodeFromKey(key);
    e.key.keysym.mod = mods;
    SDL_PushEvent(&e);
}

void push_quit()
{
    SDL_Event e{};
    e.type = SDL_QUIT;
    EXPECT_EQ(SDL_PushEvent(&e), 1) << SDL_GetError();
}

class HostEvents : public ::testing::Test {
protected:
    static void SetUpTestSuite() { ASSERT_TRUE(kv_test::host_input_up()); }
    void SetUp() override
    {
        kv_test::reset_players();
        sio_init();
        host_keymap_load(nullptr);
        host_volume_set(50);
        fake::now = 100000;
        fake::pass = 0;
        fake::at_pass = nullptr;
        fake::menus.clear();
        fake::notices.clear();
        fake::messages.clear();
        fake::paused.clear();
        fake::requests.clear();
        fake::slots.clear();
        fake::accept = 0;
        fake::held_presents = 0;
        fake::reinserts = 0;
        fake::netplay = 0;
        fake::exits.clear();
        fake::blending.clear();
        savestate_menu_open = false;
        savestate_menu_slot = 0;
        savestate_menu_open_key = 0;
        savestate_menu_ignore_toggle_release = false;
        g_savestate_input_guard_min_until = g_savestate_input_guard_max_until = 0;
        g_manual_turbo_latched = 0;
        g_direct_shortcut_allowed = 0;
        flush();
    }
    void TearDown() override
    {
        close_controller();
        flush();
    }
    static void flush()
    {
        SDL_PumpEvents();
        SDL_FlushEvents(SDL_FIRSTEVENT, SDL_LASTEVENT);
    }
    // Drains what was pushed; false when it ended the process (a double).
    static bool drain()
    {
        try {
            EXPECT_TRUE(drain_host_events());
            return true;
        } catch (const fake::Exit&) {
            ended();
            return false;
        }
    }
    // The process would have ended in the middle of SDL's poll: what is
    // left of it (SDL's end-of-poll marker too) is dropped.
    static void ended() { flush(); }
    // A gamepad for player 1, bound.
    static void bind_pad(VirtualPad& pad)
    {
        ASSERT_TRUE(pad.attached()) << SDL_GetError();
        kv_test::gamepad_player(0);
        kv_test::refresh_devices();
        ASSERT_NE(g_players[0].pad, nullptr);
        flush();
    }
    // Latches fast forward with a two-button chord at speed; exits 0 when
    // the messages were on's and then the off one.
    void latch_child(const char* speed, const char* on)
    {
        setenv("PSX_FAST_FORWARD_SPEED", speed, 1);
        SetUp();
        VirtualPad pad("Latch Pad");
        bind_pad(pad);
        g_hotkey_pad_fast_forward_toggle = 1000 + (1 << SDL_CONTROLLER_BUTTON_Y) + (1 << SDL_CONTROLLER_BUTTON_X);
        for (bool held : {true, true, false, true}) {
            pad.button(SDL_CONTROLLER_BUTTON_X, held);
            pad.button(SDL_CONTROLLER_BUTTON_Y, held);
            host_hotkeys_step();
        }
        const bool ok = fake::messages == std::vector<std::string>{on, "Fast forward: off 900"} &&
                        g_manual_turbo_latched == 0;
        for (const std::string& m : fake::messages)
            std::fprintf(stderr, "%s\n", m.c_str());
        std::_Exit(ok ? 0 : 1);
    }
    // Opens the menu with its key and runs the pause loop, the script acting
    // at each pass; false when the loop ended the process (a double).
    static bool run_menu(std::function<void(int)> script)
    {
        push_key(SDLK_F7);
        EXPECT_TRUE(drain());
        EXPECT_TRUE(savestate_menu_open);
        fake::at_pass = std::move(script);
        fake::pass = 0;
        try {
            host_hotkeys_step();
        } catch (const fake::Exit&) {
            fake::at_pass = nullptr;
            ended();
            return false;
        }
        fake::at_pass = nullptr;
        EXPECT_FALSE(savestate_menu_open);
        return true;
    }
};

// ---- the event loop ---------------------------------------------------------------------

TEST_F(HostEvents, TheSettingsKeysOpenTheirBoxesBeforeAnyKeyActionWithTheWatchdogPaused)
{
    const struct {
        SDL_Keycode key;
        Uint16 mods;
        bool repeat;
        bool menu;
    } cases[] = {
        {SDLK_F1, 0, false, true},           {SDLK_F2, KMOD_LSHIFT, false, true}, {SDLK_F5, KMOD_CAPS, false, true},
        {SDLK_F8, 0, false, true},           {SDLK_F9, 0, false, true},           {SDLK_F9, KMOD_LCTRL, false, false},
        {SDLK_F9, KMOD_RALT, false, false},  {SDLK_F9, KMOD_LGUI, false, false},  {SDLK_F9, 0, true, false},
        {SDLK_F3, 0, false, false},          {SDLK_F4, 0, false, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(testing::Message() << SDL_GetKeyName(c.key) << " mods " << c.mods << " repeat " << c.repeat);
        SetUp();
        push_key(c.key, c.mods, c.repeat);
        ASSERT_TRUE(drain());
        EXPECT_EQ(fake::menus, c.menu ? std::vector<int>{c.key} : std::vector<int>{});
        // F9 is also the fast-forward toggle's default key: the box wins.
        // (The key map ignores GUI: with it, F9 is the toggle's key.)
        EXPECT_EQ(g_manual_turbo_latched, c.mods == KMOD_LGUI ? 1 : 0);
        EXPECT_EQ(fake::paused, c.menu ? (std::vector<int>{1, 0}) : std::vector<int>());
        // The press that closed the box is kept from the guest a while.
        EXPECT_EQ(g_savestate_input_guard_min_until, c.menu ? fake::now + 90 : 0u);
        EXPECT_EQ(g_savestate_input_guard_max_until, c.menu ? fake::now + 700 : 0u);
    }
    // During netplay the boxes are refused with a notice.
    SetUp();
    fake::netplay = 1;
    push_key(SDLK_F2);
    ASSERT_TRUE(drain());
    EXPECT_TRUE(fake::menus.empty());
    EXPECT_EQ(fake::notices, std::vector<std::string>{"Settings cannot be changed during netplay."});
}

TEST_F(HostEvents, KeyActionsActInTheirOrderAndRepeatsOnlyForTheVolumeAndTheReinsert)
{
    const struct {
        SDL_Keycode key;
        Uint16 mods;
        bool repeat;
        const char* message;  // "" for none
        int volume;           // after, from 50
        int reinserts;
    } cases[] = {
        {SDLK_m, KMOD_LCTRL, false, "Capture mark needs a debug-tools build 2000", 50, 0},
        {SDLK_m, 0, false, "", 50, 0},
        {SDLK_f, 0, false, "FPS readout on 1500", 50, 0},
        {SDLK_f, 0, true, "", 50, 0},
        {SDLK_F6, 0, false, "Scanlines on 1200", 50, 0},
        {SDLK_RETURN, KMOD_RALT, false, "Fullscreen change failed 1500", 50, 0},  // no window
        {SDLK_RETURN, 0, false, "", 50, 0},
        {SDLK_KP_PLUS, 0, false, "", 55, 0},
        {SDLK_KP_PLUS, 0, true, "", 55, 0},
        {SDLK_KP_MINUS, 0, true, "", 45, 0},
        {SDLK_c, KMOD_RCTRL, false, "CD reinsert 1500", 50, 1},
        {SDLK_c, KMOD_LCTRL | KMOD_LSHIFT, true, "CD reinsert 1500", 50, 1},
        {SDLK_c, 0, false, "", 50, 0},
        {SDLK_ESCAPE, 0, false, "", 50, 0},  // offline Escape is an ordinary key
        {SDLK_F7, 0, true, "", 50, 0},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(testing::Message() << SDL_GetKeyName(c.key) << " mods " << c.mods << " repeat " << c.repeat);
        SetUp();
        s_fps_telemetry_enabled = 0;
        psx_video_set_scanlines(0, 0.5f);
        testing::internal::CaptureStdout();
        push_key(c.key, c.mods, c.repeat);
        ASSERT_TRUE(drain());
        const std::string out = testing::internal::GetCapturedStdout();
        EXPECT_EQ(fake::messages, *c.message ? std::vector<std::string>{c.message} : std::vector<std::string>{});
        EXPECT_EQ(host_volume_get(), c.volume);
        EXPECT_EQ(fake::reinserts, c.reinserts);
        EXPECT_EQ(out, c.reinserts ? "[DEBUG] Forzando reinserci\xC3\xB3n de CD...\n" : "");
        EXPECT_FALSE(savestate_menu_open);
    }
    // The toggles come back.
    SetUp();
    s_fps_telemetry_enabled = 0;
    psx_video_set_scanlines(0, 0.25f);
    for (SDL_Keycode k : {SDLK_f, SDLK_F6, SDLK_f, SDLK_F6})
        push_key(k);
    ASSERT_TRUE(drain());
    EXPECT_EQ(fake::messages, (std::vector<std::string>{"FPS readout on 1500", "Scanlines on 1200",
                                                        "FPS readout off 1500", "Scanlines off 1200"}));
    float strength = 0;
    EXPECT_EQ(psx_video_get_scanlines(&strength), 0);
    EXPECT_FLOAT_EQ(strength, 0.25f);
}

TEST_F(HostEvents, TheVolumeKeysStopAtTheEnds)
{
    const struct {
        int from;
        SDL_Keycode key;
        int want;
    } cases[] = {
        {100, SDLK_KP_PLUS, 100}, {98, SDLK_KP_PLUS, 100}, {95, SDLK_KP_PLUS, 100}, {0, SDLK_KP_MINUS, 0},
        {3, SDLK_KP_MINUS, 0},    {0, SDLK_KP_PLUS, 5},    {100, SDLK_KP_MINUS, 95},
    };
    for (const auto& c : cases) {
        host_volume_set(c.from);
        push_key(c.key);
        ASSERT_TRUE(drain());
        EXPECT_EQ(host_volume_get(), c.want) << c.from << " " << SDL_GetKeyName(c.key);
    }
}

TEST_F(HostEvents, EscapeAndTheWindowCloseEndNetplayThroughItsSoftExit)
{
    fake::netplay = 1;
    push_key(SDLK_ESCAPE);
    EXPECT_FALSE(drain());
    push_quit();
    EXPECT_FALSE(drain());
    fake::netplay = 0;
    push_quit();
    EXPECT_FALSE(drain());
    EXPECT_EQ(fake::exits, (std::vector<std::string>{"netplay_escape", "sdl_window_close", "window"}));
}

TEST_F(HostEvents, PluggingAndPullingGamepadsRebindsThePlayers)
{
    kv_test::gamepad_player(0);
    kv_test::gamepad_player(1);
    auto first = std::make_unique<VirtualPad>("Hot Pad One");
    testing::internal::CaptureStdout();
    ASSERT_TRUE(drain());
    ASSERT_NE(g_players[0].pad, nullptr);
    EXPECT_EQ(g_players[1].pad, nullptr);
    VirtualPad second("Hot Pad Two");
    ASSERT_TRUE(drain());
    ASSERT_NE(g_players[1].pad, nullptr);
    EXPECT_EQ(g_players[0].instance_id, first->instance());
    EXPECT_EQ(g_players[1].instance_id, second.instance());
    // A pad nobody plays with comes and goes without a re-bind.
    {
        VirtualPad third("Hot Pad Three");
        ASSERT_TRUE(drain());
    }
    ASSERT_TRUE(drain());
    EXPECT_EQ(g_players[1].instance_id, second.instance());
    // Player 1's pad goes: it is bound to nobody, the other one still is.
    const SDL_JoystickID gone = first->instance();
    first.reset();
    ASSERT_TRUE(drain());
    testing::internal::GetCapturedStdout();
    for (const PlayerInput& p : g_players)
        EXPECT_TRUE(p.pad == nullptr || p.instance_id != gone);
    EXPECT_TRUE((g_players[0].pad && g_players[0].instance_id == second.instance()) ||
                (g_players[1].pad && g_players[1].instance_id == second.instance()));
}

// ---- the pad hotkeys --------------------------------------------------------------------

TEST_F(HostEvents, PadHotkeyCodesNeedBackUnlessAChordOrADirectShortcut)
{
    VirtualPad pad("Hotkey Pad");
    bind_pad(pad);
    constexpr uint32_t A = 1u << SDL_CONTROLLER_BUTTON_A, B = 1u << SDL_CONTROLLER_BUTTON_B,
                       BACK = 1u << SDL_CONTROLLER_BUTTON_BACK, R1 = 1u << SDL_CONTROLLER_BUTTON_RIGHTSHOULDER;
    const struct {
        int index;
        int32_t code;
        uint32_t held;
        int16_t left_x;
        uint32_t direct;
        bool want;
    } cases[] = {
        {1, 0, A | BACK, 0, 0, false},
        {1, 1, A | BACK, 0, 0, true},      // Back + button 0
        {1, 1, A, 0, 0, false},
        {1, 5, BACK, 0, 0, true},          // button 4 is Back itself
        {1, 26, BACK, 0, 0, false},        // button 25: no such button here
        {1, 50, A | BACK, 0, 0, false},
        {1, 101, BACK, 16001, 0, true},
        {1, 101, BACK, 16000, 0, false},
        {1, 101, 0, 32767, 0, false},
        {1, 100, BACK, -16001, 0, true},
        {1, 100, BACK, 16001, 0, false},
        {1, 1001, A, 0, 0, false},
        {1, 1001, A | BACK, 0, 0, true},
        {1, 1001, A, 0, 1u << 1, true},    // direct for the save-state menu
        {2, 1001, A, 0, 1u << 1, false},   // not for fast forward
        {0, 1001, A, 0, 1u << 0, false},   // rewind is off: never direct
        {1, 1003, A | B, 0, 0, true},
        {1, 1003, A, 0, 0, false},
        {1, 1000, A | B | BACK, 0, 0, false},
        {1, 1000 + (1 << 26), A | BACK, 0, 0, false},
        {1, 2040, BACK | R1, 0, 0, true},  // the menu's default chord
        {2, 1528, BACK | R1, 0, 0, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(testing::Message() << "index " << c.index << " code " << c.code << " held " << c.held);
        for (int b = 0; b < SDL_CONTROLLER_BUTTON_MAX; b++)
            pad.button(SDL_GameControllerButton(b), (c.held >> b) & 1u);
        pad.axis(SDL_CONTROLLER_AXIS_LEFTX, c.left_x);
        g_direct_shortcut_allowed = c.direct;
        EXPECT_EQ(hotkey_shortcut_down(c.index, c.code), c.want);
    }
    close_controller();
    EXPECT_FALSE(hotkey_shortcut_down(1, 1001));
}

TEST_F(HostEvents, TheLatchHotkeyFlipsFastForwardOnItsRisingEdgeWithItsSpeedInTheMessage)
{
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    const struct {
        const char* speed;
        const char* on;
    } cases[] = {
        {"17", "Fast forward: 4x (locked) 900"},
        {"1", "Fast forward: 4x (locked) 900"},
        {"8", "Fast forward: 8x (locked) 900"},
        {"max", "Fast forward: max (locked) 900"},
    };
    // The speed is read once per process: each case runs in a child.
    for (const auto& c : cases)
        EXPECT_EXIT(latch_child(c.speed, c.on), ::testing::ExitedWithCode(0), "") << c.speed;
}

// ---- the input guard --------------------------------------------------------------------

TEST_F(HostEvents, TheGuardKeepsAHeldConfirmFromTheGuestFor90MsThenUntilReleasedAtMost700)
{
    VirtualPad pad("Guard Pad");
    bind_pad(pad);
    constexpr uint16_t k_cross_down = 0xBFFF;
    const struct {
        uint32_t after_ms;
        bool held;
        bool guard;
    } cases[] = {
        {0, false, true},   {89, false, true},  // the first 90 ms, held or not
        {90, true, true},   {400, true, true},  {699, true, true},
        {700, true, false},                      // never past 700 ms
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.after_ms);
        fake::now = 0xFFFFFF00u;  // the 32-bit wrap falls inside the guard
        savestate_input_guard_start();
        fake::now += c.after_ms;
        pad.button(SDL_CONTROLLER_BUTTON_A, c.held);
        EXPECT_EQ(savestate_input_guard_active(), c.guard);
        sample_pad_into_sio();
        EXPECT_EQ(sio_get_pad_buttons_slot(0), c.guard || !c.held ? 0xFFFF : k_cross_down);
        g_savestate_input_guard_min_until = g_savestate_input_guard_max_until = 0;
    }
    // Released after the first 90 ms: the guard ends at once and stays ended.
    fake::now = 5000;
    savestate_input_guard_start();
    fake::now += 100;
    pad.button(SDL_CONTROLLER_BUTTON_A, false);
    EXPECT_FALSE(savestate_input_guard_active());
    EXPECT_EQ(g_savestate_input_guard_max_until, 0u);
    pad.button(SDL_CONTROLLER_BUTTON_A, true);
    EXPECT_FALSE(savestate_input_guard_active());
    // A limit that would wrap onto 0 (no guard) still guards.
    fake::now = 0u - 700u;
    savestate_input_guard_start();
    EXPECT_TRUE(savestate_input_guard_active());
}

// ---- the save-state menu -----------------------------------------------------------------

TEST_F(HostEvents, TheOpeningKeySelectsAndClosesNothingUntilItIsReleased)
{
    std::vector<int> slots;
    ASSERT_TRUE(run_menu([&](int pass) {
        slots.push_back(savestate_menu_slot);
        switch (pass) {
        case 0: push_key(SDLK_F7); break;               // still held: a second press is ignored
        case 1: push_key(SDLK_3); break;                // other keys act meanwhile
        case 2: push_key(SDLK_F7, 0, false, false); break;
        case 3: push_key(SDLK_RIGHT); break;
        case 4: push_key(SDLK_F7); break;               // released and pressed again: closes
        }
    }));
    EXPECT_EQ(slots, (std::vector<int>{0, 0, 2, 2, 3}));
    EXPECT_EQ(fake::messages, std::vector<std::string>{"Save states closed 800"});
    // Paused for the whole visit, presenting every pass, then the guard.
    EXPECT_EQ(fake::paused, (std::vector<int>{1, 0}));
    EXPECT_EQ(fake::held_presents, 5);
    EXPECT_EQ(g_savestate_input_guard_max_until, fake::now + 700);
}

// The guest stands still behind the menu and the settings boxes: on the
// OpenGL path temporal blending is suspended for the visit and resumed
// after it (the renderer has no context here, so only its switch is seen).
TEST_F(HostEvents, TheMenuAndTheSettingsBoxesSuspendTemporalBlendingWhileOpenOnTheOpenGLPath)
{
    const uint8_t gl = g_gl_active;
    for (const uint8_t active : {uint8_t(1), uint8_t(0)}) {
        SCOPED_TRACE(active ? "OpenGL" : "software");
        SetUp();
        g_gl_active = active;
        std::vector<int> during;
        ASSERT_TRUE(run_menu([&](int pass) {
            during.push_back(fake::blending_suspended());
            if (pass == 1)
                push_key(SDLK_ESCAPE);
        }));
        EXPECT_EQ(during, (std::vector<int>{active, active}));
        EXPECT_EQ(fake::blending_suspended(), 0);

        push_key(SDLK_F1);
        ASSERT_TRUE(drain());
        EXPECT_EQ(fake::blending, std::vector<int>{active});
        EXPECT_EQ(fake::blending_suspended(), 0);
    }
    g_gl_active = gl;
}

TEST_F(HostEvents, MenuKeysSelectStepWrapAndClose)
{
    const struct {
        std::vector<SDL_Keycode> keys;
        int slot;
        bool open;
    } cases[] = {
        {{SDLK_1}, 0, true},         {{SDLK_9}, 8, true},           {{SDLK_0}, 9, true},
        {{SDLK_MINUS}, 10, true},    {{SDLK_EQUALS}, 11, true},     {{SDLK_EQUALS, SDLK_DOWN}, 0, true},
        {{SDLK_1, SDLK_LEFT}, 11, true}, {{SDLK_5, SDLK_UP, SDLK_UP}, 2, true}, {{SDLK_q}, 0, true},
        {{SDLK_ESCAPE}, 0, false},   {{SDLK_BACKSPACE}, 0, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(testing::Message() << SDL_GetKeyName(c.keys[0]) << " x" << c.keys.size());
        SetUp();
        bool open_after = false;
        int slot_after = -1;
        ASSERT_TRUE(run_menu([&](int pass) {
            if (pass == 0) {
                for (SDL_Keycode k : c.keys)
                    push_key(k);
            } else if (pass == 1) {
                open_after = savestate_menu_open;
                slot_after = savestate_menu_slot;
                push_key(SDLK_ESCAPE);
            }
        }));
        if (c.open) {
            EXPECT_TRUE(open_after);
            EXPECT_EQ(slot_after, c.slot);
        } else {
            EXPECT_EQ(fake::pass, 1);
        }
    }
}

TEST_F(HostEvents, ReturnWithShiftSavesReturnAloneLoadsAndAnAcceptedRequestCloses)
{
    const struct {
        SDL_Keycode key;
        Uint16 mods;
        int slot;
        bool exists;
        int accept;
        const char* request;  // "" none
        const char* message;  // "" none
        bool closes;
    } cases[] = {
        {SDLK_RETURN, KMOD_LSHIFT, 4, false, 1, "save 4", "", true},
        {SDLK_SPACE, KMOD_RSHIFT, 4, false, 0, "save 4", "", false},
        {SDLK_s, 0, 0, false, 1, "save 0", "", true},
        {SDLK_RETURN, 0, 2, false, 1, "", "Slot 3 is empty 1200", false},
        {SDLK_RETURN, 0, 2, true, 1, "load 2", "", true},
        {SDLK_l, 0, 11, true, 0, "load 11", "", false},
        {SDLK_SPACE, 0, 11, false, 1, "", "Slot 12 is empty 1200", false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(testing::Message() << SDL_GetKeyName(c.key) << " mods " << c.mods << " slot " << c.slot);
        SetUp();
        savestate_menu_slot = c.slot;
        if (c.exists)
            fake::slots.insert(c.slot);
        fake::accept = c.accept;
        bool open_after = false;
        uint32_t guard = 0;
        ASSERT_TRUE(run_menu([&](int pass) {
            if (pass == 0) {
                push_key(c.key, c.mods);
            } else if (pass == 1) {
                open_after = savestate_menu_open;
                guard = g_savestate_input_guard_max_until;
                push_key(SDLK_ESCAPE);
            } else {
                savestate_menu_open = false;
            }
        }));
        EXPECT_EQ(fake::requests, *c.request ? std::vector<std::string>{c.request} : std::vector<std::string>{});
        const std::vector<std::string> closing = {"Save states closed 800"};
        std::vector<std::string> want;
        if (*c.message)
            want.push_back(c.message);
        if (!c.closes)
            want.push_back(closing[0]);
        EXPECT_EQ(fake::messages, want);
        EXPECT_EQ(open_after, !c.closes);
        // A load that goes ahead keeps its confirming press from the guest.
        if (std::string(c.request).rfind("load", 0) == 0 && !c.closes) {
            EXPECT_NE(guard, 0u);
        }
    }
}

TEST_F(HostEvents, HoldingTheDpadStepsAtOnceThenEvery160MsAndWraps)
{
    VirtualPad pad("Menu Pad");
    bind_pad(pad);
    savestate_menu_slot = 10;
    std::vector<int> steps;  // the passes at which the slot changed
    std::vector<int> slots;
    int last = 10;
    ASSERT_TRUE(run_menu([&](int pass) {
        if (pass == 0)
            pad.button(SDL_CONTROLLER_BUTTON_DPAD_RIGHT, true);
        if (savestate_menu_slot != last) {
            steps.push_back(pass);
            slots.push_back(savestate_menu_slot);
            last = savestate_menu_slot;
        }
        if (pass == 70) {
            pad.button(SDL_CONTROLLER_BUTTON_DPAD_RIGHT, false);
            pad.button(SDL_CONTROLLER_BUTTON_B, true);  // cancel
        }
    }));
    // Pressed during pass 0; each pass is 8 ms: steps at passes 1, 21, 41, 61.
    EXPECT_EQ(steps, (std::vector<int>{1, 21, 41, 61}));
    EXPECT_EQ(slots, (std::vector<int>{11, 0, 1, 2}));
    EXPECT_EQ(fake::messages, std::vector<std::string>{"Save states closed 800"});
}

TEST_F(HostEvents, PadButtonsActOnTheirRisingEdgeAndTheOpeningHotkeyOnlyOnceReleased)
{
    VirtualPad pad("Menu Pad");
    bind_pad(pad);
    fake::slots = {0};
    // Opened by its pad hotkey (Back + R1): held on, it must not cancel.
    pad.button(SDL_CONTROLLER_BUTTON_BACK, true);
    pad.button(SDL_CONTROLLER_BUTTON_RIGHTSHOULDER, true);
    fake::at_pass = [&](int pass) {
        switch (pass) {
        case 0: pad.button(SDL_CONTROLLER_BUTTON_A, true); break;  // load: refused, stays open
        case 3: pad.button(SDL_CONTROLLER_BUTTON_A, false); break;
        case 4: pad.button(SDL_CONTROLLER_BUTTON_X, true); break;  // save: refused
        case 6:
            pad.button(SDL_CONTROLLER_BUTTON_BACK, false);
            pad.button(SDL_CONTROLLER_BUTTON_RIGHTSHOULDER, false);
            break;
        case 8:
            pad.button(SDL_CONTROLLER_BUTTON_BACK, true);
            pad.button(SDL_CONTROLLER_BUTTON_RIGHTSHOULDER, true);
            break;
        }
    };
    host_hotkeys_step();
    fake::at_pass = nullptr;
    EXPECT_FALSE(savestate_menu_open);
    EXPECT_EQ(fake::requests, (std::vector<std::string>{"load 0", "save 0"}));
    EXPECT_EQ(fake::pass, 9);
    EXPECT_EQ(fake::messages, std::vector<std::string>{"Save states closed 800"});
}

TEST_F(HostEvents, TheWindowCloseEndsTheRunFromInsideTheMenuEvenDuringNetplay)
{
    fake::netplay = 1;
    EXPECT_FALSE(run_menu([](int pass) {
        if (pass == 2)
            push_quit();
    }));
    EXPECT_EQ(fake::exits, std::vector<std::string>{"window"});
    EXPECT_EQ(fake::pass, 3);
    EXPECT_EQ(fake::paused, std::vector<int>{1});
}

// ---- what the savestate service tells the front end ----------------------------------

TEST_F(HostEvents, SavestateResultsAndRefusalsShowTheirMessageAndAGoodLoadKeepsHeldKeysFromTheGame)
{
    const struct {
        int operation, slot, ok;
        const char* message;
        bool guard;
    } cases[] = {
        {0, 0, 1, "Saved slot 1 2000", false},
        {0, 11, 0, "Save failed slot 12 2000", false},
        {1, 4, 1, "Loaded slot 5 2000", true},
        {1, 4, 0, "Load failed slot 5 2000", false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.message);
        SetUp();
        psx_frontend_on_savestate_notify(c.operation, c.slot, c.ok);
        EXPECT_EQ(fake::messages, std::vector<std::string>{c.message});
        EXPECT_EQ(g_savestate_input_guard_min_until, c.guard ? fake::now + 90 : 0u);
        EXPECT_EQ(g_savestate_input_guard_max_until, c.guard ? fake::now + 700 : 0u);
    }
    SetUp();
    psx_frontend_on_savestate_refused(1, 3, "Save states are not available yet");
    EXPECT_EQ(fake::messages, std::vector<std::string>{"Save states are not available yet 3000"});
}

}  // namespace
