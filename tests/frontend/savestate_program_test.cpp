// Savestate slots at the level of the built program on the default title. A
// save is asked for at a vblank of a headless run (by a test-only copy of
// the program: a headless run has no keys) or through the menu's keys in a
// window on a virtual display; a second run loads it through PSX_LOAD_SLOT,
// and its game goes on as the first run's did after the save: the same TTY
// lines, the same guest cycle count at the end and the same last picture.
// A slot file cut in half fails to load, and that run goes on as one that
// never asked.
#include <gtest/gtest.h>

#include <X11/Xlib.h>
#include <X11/Xutil.h>
#include <X11/keysym.h>

#include <chrono>
#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <regex>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "tests/frontend/installation.h"
#include "tests/support/run_program.h"

namespace fs = std::filesystem;
using kv_test::lines_of;
using kv_test::ProgramResult;

namespace {

const std::map<std::string, std::string> k_clean_env = {
    {"PSX_HEADLESS", ""}, {"PSX_LOAD_SLOT", ""}, {"PS1_TOLVANE_FILL_SCREEN", ""}, {"PSX_FNTRACE_ALL", ""},
    {"PSX_EXIT_HALT", ""}, {"PSX_NETPLAY", ""}, {"SDL_AUDIODRIVER", "dummy"},
};

const std::regex k_saved("savestate: SAVED slot 0 @ pc=0x([0-9A-F]{8}) -> ([^\n]*)\n");
const std::regex k_summary("kestravin: run summary: frames=[0-9]+ guest_cycles=([0-9]+) "
                           "host_time=[0-9.]+s frame_hash=([0-9a-f]{16})");

// The guest's TTY lines after the first line that starts with mark (all of
// them for an empty mark; none when no line does).
std::vector<std::string> tty_after(const std::string& err, const std::string& mark)
{
    std::vector<std::string> tty;
    bool seen = mark.empty();
    for (const std::string& l : lines_of(err)) {
        if (!seen)
            seen = l.rfind(mark, 0) == 0;
        else if (l.rfind("tty: ", 0) == 0)
            tty.push_back(l);
    }
    return tty;
}

// "guest_cycles frame_hash" of the summary line; empty without one.
std::string summary_of(const std::string& out)
{
    std::smatch m;
    for (const std::string& l : lines_of(out))
        if (std::regex_match(l, m, k_summary))
            return m[1].str() + " " + m[2].str();
    return "";
}

std::vector<uint8_t> bytes_of(const fs::path& p)
{
    std::ifstream in(p, std::ios::binary);
    return std::vector<uint8_t>(std::istreambuf_iterator<char>(in), {});
}

// The one window of the display (the virtual display holds the program's
// window alone); 0 when there is none yet.
Window program_window(Display* d)
{
    Window root = DefaultRootWindow(d), parent = 0, found = 0;
    Window* children = nullptr;
    unsigned n = 0;
    if (XQueryTree(d, root, &root, &parent, &children, &n)) {
        for (unsigned i = 0; i < n; i++) {
            XWindowAttributes a;
            if (XGetWindowAttributes(d, children[i], &a) && a.map_state == IsViewable && a.c_class == InputOutput)
                found = children[i];
        }
        XFree(children);
    }
    return found;
}

// A key pressed and let go in the program's window.
bool press_in_window(Display* d, KeySym key)
{
    const Window w = program_window(d);
    if (!w)
        return false;
    XKeyEvent e{};
    e.display = d;
    e.window = w;
    e.root = DefaultRootWindow(d);
    e.subwindow = None;
    e.time = CurrentTime;
    e.same_screen = True;
    e.keycode = XKeysymToKeycode(d, key);
    for (int type : {KeyPress, KeyRelease}) {
        e.type = type;
        XSendEvent(d, w, True, type == KeyPress ? KeyPressMask : KeyReleaseMask, reinterpret_cast<XEvent*>(&e));
    }
    XSync(d, False);
    return true;
}

// Waits up to 10 s for the menu's title bar over the top of the window.
bool menu_shown(Display* d)
{
    for (int i = 0; i < 200; i++) {
        const Window w = program_window(d);
        if (XImage* img = w ? XGetImage(d, w, 4, 4, 1, 1, AllPlanes, ZPixmap) : nullptr) {
            const unsigned long px = XGetPixel(img, 0, 0) & 0xFFFFFFu;
            XDestroyImage(img);
            if (px == 0x171B25u)
                return true;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    return false;
}

class SlotRun : public kv_test::InstallationTest {
protected:
    fs::path cards() const { return dir / "cards"; }

    ProgramResult program(std::vector<std::string> args, std::map<std::string, std::string> env = {},
                          const kv_test::SignalPlan& plan = {})
    {
        args.insert(args.begin(), {(dir / "kestravin-run").string(), "--game", KV_RUN_GAME, "--memcard-dir",
                                   cards().string()});
        for (const auto& kv : k_clean_env)
            env.emplace(kv);
        return kv_test::run_program(args, env, dir / "work", plan);
    }
    ProgramResult headless(std::map<std::string, std::string> env = {})
    {
        env["DISPLAY"] = "";
        return program({"--headless"}, env);
    }
    // The test-only program's headless run with a save asked for at vblank
    // 300, its SAVED line and files checked.
    ProgramResult headless_save(std::string* pc, fs::path* slot)
    {
        std::map<std::string, std::string> env = k_clean_env;
        env["DISPLAY"] = "";
        ProgramResult r = kv_test::run_program({KV_SAVESTATE_FIXTURE, "300", cards().string()}, env, dir / "work");
        EXPECT_EQ(r.status, 0) << r.err;
        check_saved(r, pc, slot);
        return r;
    }

    // The SAVED line's resume address and slot file, with the file name's
    // rule and its thumbnail checked.
    void check_saved(const ProgramResult& r, std::string* pc, fs::path* slot)
    {
        std::smatch m;
        ASSERT_TRUE(std::regex_search(r.err, m, k_saved)) << r.err;
        *pc = m[1];
        *slot = m[2].str();
        EXPECT_EQ(slot->parent_path(), cards() / "openbios");
        EXPECT_TRUE(std::regex_match(slot->filename().string(), std::regex("state_[0-9A-F]{8}_slot00\\.pst")))
            << *slot;
        EXPECT_GT(fs::file_size(*slot), 0u);
        const std::vector<uint8_t> thumb = bytes_of(slot->string() + ".thumb");
        ASSERT_EQ(thumb.size(), 12u + 128u * 96u * 4u);
        EXPECT_EQ(std::string(thumb.begin(), thumb.begin() + 4), "PSTH");
        size_t lit = 0;
        for (size_t i = 12; i < thumb.size(); i += 4)
            lit += (thumb[i] | thumb[i + 1] | thumb[i + 2]) != 0;
        EXPECT_GT(lit, 128u * 96u / 8) << "the demo's scene, not a black frame";
    }

    // The second run loaded the save and its game went on as the first's
    // after the save.
    void check_loaded(const ProgramResult& first, const std::string& pc, const ProgramResult& second)
    {
        EXPECT_EQ(second.status, 0) << second.err;
        EXPECT_NE(second.out.find("kestravin: PSX_LOAD_SLOT=0 staged\n"), std::string::npos) << second.out;
        const std::string loaded = "savestate: LOADED slot 0 -> resuming pc=0x" + pc + " (";
        EXPECT_NE(second.err.find(loaded), std::string::npos) << second.err;
        const std::vector<std::string> after_save = tty_after(first.err, "savestate: SAVED slot 0 ");
        ASSERT_GE(after_save.size(), 2u) << first.err;
        EXPECT_EQ(after_save.back(), "tty: demo: end after 600 frames");
        EXPECT_EQ(tty_after(second.err, "savestate: LOADED slot 0 "), after_save);
        EXPECT_NE(summary_of(first.out), "");
        EXPECT_EQ(summary_of(second.out), summary_of(first.out)) << "the cycle count and the last picture";
    }
};

TEST_F(SlotRun, AHeadlessSaveLoadsInASecondRunThatGoesOnAsTheFirstDidAfterIt)
{
    std::string pc;
    fs::path slot;
    const ProgramResult first = headless_save(&pc, &slot);
    if (HasFailure())
        return;
    check_loaded(first, pc, headless({{"PSX_LOAD_SLOT", "0"}}));
}

TEST_F(SlotRun, ASlotFileCutInHalfFailsToLoadAndTheRunGoesOnAsOneThatNeverAsked)
{
    std::string pc;
    fs::path slot;
    headless_save(&pc, &slot);
    if (HasFailure())
        return;
    fs::resize_file(slot, fs::file_size(slot) / 2);

    const ProgramResult cut = headless({{"PSX_LOAD_SLOT", "0"}});
    const ProgramResult plain = headless();
    ASSERT_EQ(cut.status, 0) << cut.err;
    EXPECT_NE(cut.out.find("kestravin: PSX_LOAD_SLOT=0 staged\n"), std::string::npos) << cut.out;
    EXPECT_NE(cut.err.find("savestate: LOAD FAILED slot 0 " + slot.string() + "\n"), std::string::npos) << cut.err;
    EXPECT_EQ(cut.err.find("savestate: LOADED"), std::string::npos);
    ASSERT_EQ(plain.status, 0) << plain.err;
    EXPECT_EQ(tty_after(cut.err, ""), tty_after(plain.err, ""));
    EXPECT_NE(summary_of(plain.out), "");
    EXPECT_EQ(summary_of(cut.out), summary_of(plain.out)) << "the cycle count and the last picture";
}

// In a window: the menu's key opens the menu, S saves the selected slot 0;
// a second windowed run loads it.
TEST_F(SlotRun, ASaveThroughTheMenusKeysInAWindowLoadsInASecondWindowedRun)
{
    const char* display = std::getenv("DISPLAY");
    if (!display || !*display)
        GTEST_SKIP() << "no display";
    kv_test::SignalPlan keys;
    bool pressed = false;
    keys.on_output = [&](const std::string&, const std::string& err) {
        if (pressed || err.find("tty: demo: frame 180,") == std::string::npos)
            return;
        pressed = true;
        Display* d = XOpenDisplay(nullptr);
        ASSERT_NE(d, nullptr);
        EXPECT_TRUE(press_in_window(d, XK_F7));
        EXPECT_TRUE(menu_shown(d)) << "the menu's picture in the window";
        EXPECT_TRUE(press_in_window(d, XK_s));
        XCloseDisplay(d);
    };
    const ProgramResult first = program({}, {}, keys);
    ASSERT_EQ(first.status, 0) << first.err;
    ASSERT_TRUE(pressed) << first.err;
    std::string pc;
    fs::path slot;
    check_saved(first, &pc, &slot);
    if (HasFatalFailure())
        return;
    check_loaded(first, pc, program({}, {{"PSX_LOAD_SLOT", "0"}}));
}

}  // namespace
