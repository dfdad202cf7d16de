// The port settings menus answered through the dialog seam: each box the
// menus show is recorded (title, message, buttons) and answered from the
// test's script, -1 (closed) once the script runs out. The settings file
// lives in a scratch folder; gamepads are SDL's virtual joysticks, and the
// capture's clock is the test's (SDL's ticks and sleep are doubles, each
// sleep letting the test act). The fullscreen switch is a double too.
#include <gtest/gtest.h>

#include <SDL.h>

#include <cstdlib>
#include <deque>
#include <functional>
#include <string>
#include <vector>

#include "frontend/display.h"
#include "frontend/input/host_devices.h"
#include "frontend/input/host_input.h"
#include "frontend/port_menus.h"
#include "frontend/port_settings.h"
#include "frontend/present_layout.h"
#include "frontend/presentation.h"
#include "tests/support/input_devices.h"
#include "tests/support/scratch_dir.h"
#include "tests/support/virtual_pad.h"

using kv_test::VirtualPad;

namespace fake {
// One dialog as the menu asked for it. The strings are copies, so they can be checked after the
// menu has returned and its own buffers are gone.
struct Box {
    std::string title, message;
    std::vector<std::string> buttons;
};
std::vector<Box> boxes;
// Button indexes, taken from the front, one for each box shown.
std::deque<int> answers;
// Moves only when the code under test sleeps or SetUp resets it, so a timeout costs no real
// waiting.
uint32_t now = 5000;
// Completed sleeps. at_sleep gets the count before it is raised, so an action at n == 5 happens
// during the sixth sleep, and a loop that ends right after it leaves 6 here.
int sleeps = 0;
std::function<void(int)> at_sleep;
int fullscreen_result = 0;
std::vector<int> fullscreen_calls;
}  // namespace fake

extern "C" {
// Replaces the real dialog through the linker's symbol wrapping, so no box appears and the menus
// never block.
int __wrap_tolvane_dialog(const char* title, const char* message, const char* const* buttons, int count)
{
    fake::Box b{title, message, {}};
    for (int i = 0; i < count; i++)
        b.buttons.push_back(buttons[i]);
    // Recorded before the script is consulted, so a box that gets the closing -1 still shows up in
    // the list.
    fake::boxes.push_back(b);
    if (fake::answers.empty())
        return -1;
    const int a = fake::answers.front();
    fake::answers.pop_front();
    return a;
}
uint32_t __wrap_SDL_GetTicks(void) { return fake::now; }
void __wrap_SDL_Delay(uint32_t ms)
{
    // The clock moves before the hook runs, so whatever the test does there happens at the time
    // the sleeper wakes up to.
    fake::now += ms;
    if (fake::at_sleep)
        fake::at_sleep(fake::sleeps);
    fake::sleeps++;
}
int __wrap_psx_window_fullscreen_set(SDL_Window*, int mode)
{
    fake::fullscreen_calls.push_back(mode);
    // A failure also sets SDL's error text, because the menu's notice is expected to quote it.
    if (fake::fullscreen_result != 0)
        SDL_SetError("no such mode");
    return fake::fullscreen_result;
}
}

namespace {

constexpr const char* k_saved =
    "Saved. Resolution, refresh rate and filtering apply next time you launch this game.\nYour current game will "
    "keep running.";
constexpr const char* k_no_binding =
    "No binding saved. The capture was cancelled, timed out, or the controller disconnected.";

// Each test gets a fresh script, clock, settings and environment. Several tests call SetUp() again
// in mid-body to start another case, so it has to undo everything a previous case may have left.
class PortMenus : public ::testing::Test {
protected:
    static void SetUpTestSuite() { ASSERT_TRUE(kv_test::host_input_up()); }
    void SetUp() override
    {
        kv_test::reset_players();
        // remove_all accepts a missing path as well as a directory, which the failed-save test
        // puts in place of the .tmp file. The files go before the load, so the settings start out
        // empty.
        for (const char* f : {"tolvane-port.ini", "tolvane-port.ini.bak", "tolvane-port.ini.tmp"})
            std::filesystem::remove_all(dir / f);
        tolvane_port.load(dir / "tolvane-port.ini");
        fake::boxes.clear();
        fake::answers.clear();
        fake::now = 5000;
        fake::sleeps = 0;
        fake::at_sleep = nullptr;
        fake::fullscreen_result = 0;
        fake::fullscreen_calls.clear();
        g_fullscreen = 0;
        // The display choices write some of these into the process environment, where they would
        // otherwise carry over into the next case.
        for (const char* v : {"PS1_TOLVANE_FILL_SCREEN", "PS1_TOLVANE_OUTPUT_ASPECT", "PSX_INTERNAL_RESOLUTION",
                              "PS1_TOLVANE_WINDOW_WIDTH", "PS1_TOLVANE_WINDOW_HEIGHT"})
            unsetenv(v);
        // Pumping first brings waiting device and input events into the queue, so that the flush
        // drops them too.
        SDL_PumpEvents();
        SDL_FlushEvents(SDL_FIRSTEVENT, SDL_LASTEVENT);
    }
    void TearDown() override { close_controller(); }
    static void answer(std::initializer_list<int> ids) { fake::answers.assign(ids.begin(), ids.end()); }
    // The boxes in the order shown. Notices share one title, so they are told apart by their
    // message instead.
    static std::vector<std::string> titles()
    {
        std::vector<std::string> t;
        for (const fake::Box& b : fake::boxes)
            t.push_back(b.title == "Fenwarrow" ? "notice: " + b.message : b.title);
        return t;
    }
    std::string saved_file() const { return kv_test::read_text(dir / "tolvane-port.ini"); }
    kv_test::ScratchDir dir{"kv_port_menus_"};
};

TEST_F(PortMenus, TheKeysOpenTheirBoxesAndClosingTheOverviewDoesNothing)
{
    // With no answers scripted the first box gets -1, so exactly one box may appear.
    tolvane_settings_menu(SDLK_F1);
    ASSERT_EQ(fake::boxes.size(), 1u);
    EXPECT_EQ(fake::boxes[0].title, "Game settings");
    EXPECT_EQ(fake::boxes[0].buttons, (std::vector<std::string>{"Display", "Controllers", "Diagnostics", "Close"}));
    EXPECT_TRUE(tolvane_port.values.empty());

    SetUp();
    // 2 is the index of "Diagnostics" and 0 dismisses the notice. The overview does not come back
    // afterwards, hence two titles.
    answer({2, 0});
    tolvane_settings_menu(SDLK_F1);
    EXPECT_EQ(titles(), (std::vector<std::string>{"Game settings",
                                                  "notice: Settings file:\n" + (dir / "tolvane-port.ini").string()}));
    SetUp();
    tolvane_settings_menu(SDLK_F5);
    EXPECT_EQ(titles(), std::vector<std::string>{
                            "notice: Cheats are not implemented in this build.\nThis menu does not apply cheat codes."});
    EXPECT_EQ(fake::boxes[0].buttons, std::vector<std::string>{"OK"});
    SetUp();
    tolvane_settings_menu(SDLK_F9);
    ASSERT_EQ(fake::boxes.size(), 1u);
    // rfind with position 0 matches only at the start, so this is a prefix check; the text after
    // the scale is left open.
    EXPECT_EQ(fake::boxes[0].message.rfind("Native port diagnostics\nWindow: 0 x 0\nRenderer: Software fallback\n"
                                           "Internal scale: ",
                                           0),
              0u)
        << fake::boxes[0].message;
    EXPECT_NE(fake::boxes[0].message.find("\nSettings: " + (dir / "tolvane-port.ini").string() + "\nSDL: "),
              std::string::npos);
    SetUp();
    tolvane_settings_menu(SDLK_F3);
    EXPECT_TRUE(fake::boxes.empty());
}

TEST_F(PortMenus, DisplayChoicesWriteTheirKeysAndSaySoAsTheyShould)
{
    // The first answer picks a line of the main box, the next ones its choice, and the final 5 is
    // Back. In {0, 2, 0, 5} that is resolution, third entry, OK on the saved notice, Back. Rows
    // without a notice have no 0 for it.
    const struct {
        std::vector<int> answers;  // after the main box's choice, ending with Back
        std::vector<std::pair<std::string, std::string>> keys;
        bool saved_notice;
    } cases[] = {
        {{0, 2, 0, 5}, {{"resolution", "1440p"}, {"width", "3440"}, {"height", "1440"}, {"aspect", "21:9"}}, true},
        {{0, 3, 0, 5}, {{"resolution", "4k"}, {"width", "3840"}, {"height", "2160"}, {"aspect", "16:9"}}, true},
        {{3, 2, 0, 5}, {{"refresh", "120"}, {"fullscreen", "2"}}, true},
        {{3, 0, 0, 5}, {{"refresh", "0"}}, true},
        {{2, 1, 5}, {{"fill", "0"}, {"aspect", "native"}}, false},
        {{2, 0, 5}, {{"fill", "1"}}, false},
        {{4, 0, 2, 0, 5}, {{"aa", "fxaa_hq"}}, true},
        {{4, 2, 2, 0, 5}, {{"vsync", "-1"}}, true},
        {{4, 4, 1, 0, 5}, {{"bloom", "0.1"}}, true},
        {{0, 4, 5}, {}, false},   // Cancel
        {{4, 5, 5}, {}, false},   // Back from the quality list
        {{2, -1, 5}, {}, false},  // closed
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(testing::Message() << "answers from " << c.answers[0] << ", " << c.answers[1]);
        SetUp();
        fake::answers.assign(c.answers.begin(), c.answers.end());
        tolvane_settings_menu(SDLK_F2);
        // An answer left over would mean that a box expected by the script never appeared.
        EXPECT_TRUE(fake::answers.empty());
        // Together with the lookups below, the size check rules out extra keys being written.
        EXPECT_EQ(tolvane_port.values.size(), c.keys.size());
        for (const auto& [k, v] : c.keys)
            EXPECT_EQ(tolvane_port.get(k, "<absent>"), v) << k;
        bool notice = false;
        for (const fake::Box& b : fake::boxes)
            notice = notice || (b.title == "Fenwarrow" && b.message == k_saved);
        EXPECT_EQ(notice, c.saved_notice);
        if (!c.keys.empty()) {
            EXPECT_NE(saved_file().find(c.keys[0].first + "=" + c.keys[0].second + "\n"), std::string::npos);
        }
        // The refresh rate waits for the next launch: no switch now.
        EXPECT_TRUE(fake::fullscreen_calls.empty());
    }
}

TEST_F(PortMenus, TheFitChoiceReachesTheNextFrameAndTheResolutionTheEnvironment)
{
    // Resolution, 1440p, OK on the notice, then fill, its second entry, Back. The resolution sets
    // the aspect to 21:9 first, and the later fill choice must replace it with native.
    answer({0, 2, 0, 2, 1, 5});
    tolvane_display_menu();
    EXPECT_EQ(std::string(std::getenv("PSX_INTERNAL_RESOLUTION")), "1440p");
    EXPECT_EQ(std::string(std::getenv("PS1_TOLVANE_FILL_SCREEN")), "0");
    EXPECT_EQ(std::string(std::getenv("PS1_TOLVANE_OUTPUT_ASPECT")), "native");
    // The main box tells the fill state as it is now.
    EXPECT_EQ(fake::boxes.back().message.rfind("Fill Screen: Off\n", 0), 0u);
    // The next present lays a 4:3 picture out with bars in a 16:9 window.
    SDL_Rect dst;
    // The height limits the picture: 1080 * 4 / 3 = 1440 wide, which leaves (1920 - 1440) / 2 =
    // 240 for the bar on each side.
    present_layout_output(1920, 1080, false, 240, 4, 3, std::getenv("PS1_TOLVANE_FILL_SCREEN"),
                          std::getenv("PS1_TOLVANE_OUTPUT_ASPECT"), &dst);
    EXPECT_EQ(dst.w, 1440);
    EXPECT_EQ(dst.x, 240);
}

TEST_F(PortMenus, TheScreenModeSwitchesAtOnceAndAFailureChangesNothing)
{
    // No 0 between the choice and Back: a mode that takes effect at once shows no notice.
    answer({1, 2, 5});
    tolvane_display_menu();
    EXPECT_EQ(fake::fullscreen_calls, std::vector<int>{2});
    EXPECT_EQ(g_fullscreen, 2);
    EXPECT_EQ(tolvane_port.get("fullscreen", ""), "2");

    SetUp();
    // The refused switch must come before anything is stored, since neither g_fullscreen nor the
    // settings may change. The extra 0 in the script dismisses the error notice.
    fake::fullscreen_result = -1;
    answer({1, 1, 0, 5});
    tolvane_display_menu();
    EXPECT_EQ(titles(), (std::vector<std::string>{"Display settings", "Screen mode", "notice: no such mode",
                                                  "Display settings"}));
    EXPECT_EQ(g_fullscreen, 0);
    EXPECT_TRUE(tolvane_port.values.empty());
}

TEST_F(PortMenus, ControllerChoicesApplyToThePlayersAndBackLeavesTheWholeMenu)
{
    VirtualPad pad("Menu Test Pad");
    ASSERT_TRUE(pad.attached());
    char guid[33];
    SDL_JoystickGetGUIDString(SDL_JoystickGetGUID(SDL_JoystickFromInstanceID(pad.instance())), guid, sizeof guid);
    testing::internal::CaptureStdout();
    // Player 1: the listed pad, digital, 15 %; then Back leaves it all.
    answer({0, 0, 3, 2, 1, 3, 2, 4});
    tolvane_settings_menu(SDLK_F8);
    testing::internal::GetCapturedStdout();
    EXPECT_TRUE(fake::answers.empty());
    EXPECT_EQ(tolvane_port.get("player0.kind", ""), "2");
    EXPECT_EQ(tolvane_port.get("player0.guid", ""), guid);
    EXPECT_EQ(tolvane_port.get("player0.mode", ""), "2");
    // 15 % of the axis range 32767 is 4915.05, stored as 4915.
    EXPECT_EQ(tolvane_port.get("player0.deadzone", ""), "4915");
    EXPECT_NE(g_players[0].pad, nullptr);
    EXPECT_EQ(g_players[0].mode, 2);
    EXPECT_EQ(g_players[0].deadzone, 4915);
    ASSERT_GE(fake::boxes.size(), 3u);
    EXPECT_EQ(fake::boxes[2].buttons,
              (std::vector<std::string>{"Automatic controller", "Keyboard", "None", "1: Menu Test Pad", "Cancel"}));
    // The last player box shows what was chosen.
    EXPECT_EQ(fake::boxes.back().title, "Player 1");
    // The percentage is worked back from the stored value and cut to a whole number: 4915 * 100 /
    // 32767 is just under 15, so it reads 14.
    EXPECT_EQ(fake::boxes.back().message, "Device: Menu Test Pad\nMode: Digital\nDeadzone: 14%");
    EXPECT_EQ(fake::boxes.back().buttons,
              (std::vector<std::string>{"Choose device", "Map buttons", "Pad mode", "Deadzone", "Back"}));
}

TEST_F(PortMenus, AKeyboardPlayerCannotMapButtonsAndThePagesTurn)
{
    // A keyboard player has no gamepad to capture from, so choosing a button must give the notice
    // and return to the list.
    g_players[1].kind = k_player_keyboard;
    // Player 2, Map buttons, "up", OK, next page, "l1", OK, Back, Back.
    answer({1, 1, 0, 0, 6, 2, 0, 7, 4});
    tolvane_controller_menu();
    EXPECT_EQ(titles(), (std::vector<std::string>{"Controllers", "Player 2", "Map buttons",
                                                  "notice: Select a connected controller first.", "Map buttons",
                                                  "Map buttons", "notice: Select a connected controller first.",
                                                  "Map buttons", "Player 2"}));
    EXPECT_EQ(fake::boxes[1].message, "Device: Keyboard\nMode: Analog\nDeadzone: 10%");
    EXPECT_EQ(fake::boxes[2].buttons,
              (std::vector<std::string>{"up", "down", "left", "right", "cross", "circle", "Next page", "Back"}));
    // Box 5 is the first one after "Next page" (index 6), so its buttons start with the second
    // page.
    EXPECT_EQ(fake::boxes[5].buttons[0], "square");
    EXPECT_TRUE(tolvane_port.values.empty());
}

// Adds a virtual pad that belongs to player 1. Its SetUp is virtual, so a test that calls SetUp()
// between cases gets a new pad as well.
class Capture : public PortMenus {
protected:
    void SetUp() override
    {
        PortMenus::SetUp();
        // On a repeated SetUp the assignment destroys the previous case's pad, so the player is
        // set up and the devices refreshed only after it.
        pad = std::make_unique<VirtualPad>("Capture Pad");
        ASSERT_TRUE(pad->attached());
        kv_test::gamepad_player(0);
        kv_test::refresh_devices();
        ASSERT_NE(g_players[0].pad, nullptr);
    }
    // Map buttons for player 1, "cross", Begin; the boxes after it are
    // closed.
    void run_capture()
    {
        // Player 1, "Map buttons", "cross" at index 4, then Begin. Once these are used up, -1
        // closes whatever box follows, so the menu unwinds by itself.
        answer({0, 1, 4, 0});
        testing::internal::CaptureStdout();
        tolvane_controller_menu();
        testing::internal::GetCapturedStdout();
    }
    // Bindings are stored by the pad's GUID and not by player number.
    std::string key() const { return std::string("map.") + g_players[0].guid + ".cross"; }
    std::unique_ptr<VirtualPad> pad;
};

TEST_F(Capture, AButtonHeldAtBeginBindsNothingUntilReleasedAndTheNextPressIsBound)
{
    pad->button(SDL_CONTROLLER_BUTTON_A, true);
    // A is still down from before Begin and is let go in the 21st sleep; Y goes down in the 23rd
    // (n == 22). The capture must see it on its next pass without sleeping again, hence 23 sleeps
    // and "y" rather than "a".
    fake::at_sleep = [&](int n) {
        if (n == 20)
            pad->button(SDL_CONTROLLER_BUTTON_A, false);
        if (n == 22)
            pad->button(SDL_CONTROLLER_BUTTON_Y, true);
    };
    run_capture();
    EXPECT_EQ(tolvane_port.get(key(), "<absent>"), "y");
    EXPECT_EQ(fake::sleeps, 23);
    EXPECT_NE(saved_file().find(key() + "=y\n"), std::string::npos);
    // Applied at once: the pad's cross is now Y.
    EXPECT_EQ(controller_maps_by_guid.count(g_players[0].guid), 1u);
}

TEST_F(Capture, AnAxisPastItsThresholdIsBoundWithItsDirection)
{
    fake::at_sleep = [&](int n) {
        if (n == 1)
            pad->axis(SDL_CONTROLLER_AXIS_RIGHTY, -18000);  // not past it
        if (n == 3)
            pad->axis(SDL_CONTROLLER_AXIS_RIGHTY, -18001);
    };
    run_capture();
    // The sign after the axis name is the direction of the push, here negative.
    EXPECT_EQ(tolvane_port.get(key(), "<absent>"), "righty-");
}

TEST_F(Capture, TimeoutEscapeQuitAndDisconnectSaveNothingAndSaySo)
{
    // Each row gives an event and the number of sleeps after which the capture must have ended. An
    // action at n == 5 falls in the sixth sleep and has to be noticed straight after it, so those
    // rows expect 6.
    const struct {
        const char* what;
        std::function<void(int)> act;
        int sleeps;
    } cases[] = {
        {"timeout", nullptr, 1500},
        {"escape",
         [](int n) {
             if (n == 5) {
                 SDL_Event e{};
                 e.type = SDL_KEYDOWN;
                 e.key.keysym.sym = SDLK_ESCAPE;
                 SDL_PushEvent(&e);
             }
         },
         6},
        {"quit",
         [](int n) {
             if (n == 5) {
                 SDL_Event e{};
                 e.type = SDL_QUIT;
                 SDL_PushEvent(&e);
             }
         },
         6},
        {"unplugged", [this](int n) { if (n == 5) pad->detach(); }, 6},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        SetUp();
        // Has to follow SetUp(), which clears the hook. The timeout row assigns an empty function,
        // which the sleep double skips.
        fake::at_sleep = c.act;
        run_capture();
        EXPECT_EQ(fake::sleeps, c.sleeps);
        EXPECT_TRUE(tolvane_port.values.empty());
        bool said = false;
        for (const fake::Box& b : fake::boxes)
            said = said || b.message == k_no_binding;
        EXPECT_TRUE(said);
        // A quit is left for the event loop to end the run with.
        SDL_Event e;
        SDL_PumpEvents();
        // Peeking leaves the event queued. Only the quit row may find one, which the flush below
        // then removes so that it cannot end the next case's capture.
        EXPECT_EQ(SDL_PeepEvents(&e, 1, SDL_PEEKEVENT, SDL_QUIT, SDL_QUIT), std::string(c.what) == "quit" ? 1 : 0);
        SDL_FlushEvents(SDL_FIRSTEVENT, SDL_LASTEVENT);
    }
}

TEST_F(PortMenus, ASaveThatFailsShowsTheSaveFailureNoticeAndKeepsTheOldFile)
{
    kv_test::write_file(dir / "tolvane-port.ini", {'f', 'i', 'l', 'l', '=', '1', '\n'});
    tolvane_port.load(dir / "tolvane-port.ini");
    // A directory under the temporary file's name makes the save fail even when the tests run with
    // rights to write anywhere.
    std::filesystem::create_directories(dir / "tolvane-port.ini.tmp");
    // Refresh rate, its second entry (60), 0 for the failure notice, Back.
    answer({3, 1, 0, 5});
    tolvane_display_menu();
    EXPECT_EQ(titles(), (std::vector<std::string>{
                            "Display settings", "Refresh rate",
                            "notice: Could not save settings. Check that this game folder is writable.",
                            "Display settings"}));
    // The file still has its earlier content, without the refresh key, although the value in
    // memory has moved on.
    EXPECT_EQ(saved_file(), "fill=1\n");
    // The choice stays in memory for a later save.
    EXPECT_EQ(tolvane_port.get("refresh", ""), "60");
}

}  // namespace
