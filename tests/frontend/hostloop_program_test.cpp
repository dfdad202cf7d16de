// A window close ends the built program in the way the last-run report and
// a launcher see it: status 0 and the exit origin "sdl_window_close", from
// the game and from inside the save-state menu's pause loop alike, and with
// the OpenGL renderer's render thread running. The test-only program (the
// demo in a window, closed at its 60th vblank) runs as a child on the
// virtual display this test runs on.
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>

#include "tests/support/run_program.h"
#include "tests/support/scratch_dir.h"

namespace fs = std::filesystem;

TEST(HostLoopProgram, AWindowCloseEndsTheRunWithStatus0FromTheGameAndFromTheMenu)
{
    ASSERT_NE(std::getenv("DISPLAY"), nullptr) << "run under xvfb-run";
    const struct {
        const char* mode;
        const char* line;  // in the output; "" none
        const char* render_thread;
    } cases[] = {
        {"close_game", "", "0"},
        {"close_menu", "hostloop_fixture: window closed at pass 3 of the menu\n", "0"},
        // A running render thread is stopped before the exit handlers run.
        {"close_game_gl", "kestravin: render thread on", "1"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(std::string(c.mode) + " render thread " + c.render_thread);
        kv_test::ScratchDir dir("hostloop_", KV_TEST_SCRATCH);
        fs::create_directories(dir / "work");
        const kv_test::ProgramResult r =
            kv_test::run_program({KV_HOSTLOOP_FIXTURE, c.mode, (dir / "state").string()},
                                 {{"PSX_HEADLESS", ""},
                                  {"PSX_EXIT_HALT", ""},
                                  {"SDL_AUDIODRIVER", "dummy"},
                                  {"PSX_RENDER_THREAD", c.render_thread}},
                                 dir / "work");
        EXPECT_EQ(r.status, 0) << r.out << r.err;
        EXPECT_NE((r.out + r.err).find(c.line), std::string::npos) << r.out << r.err;
        std::ifstream f(dir / "state" / "psx_last_run_report.json");
        std::stringstream text;
        text << f.rdbuf();
        const nlohmann::json report = nlohmann::json::parse(text.str(), nullptr, false);
        ASSERT_TRUE(report.is_object()) << text.str();
        EXPECT_EQ(report["exit_origin"], "sdl_window_close");
        EXPECT_EQ(report["reason"], "atexit");
        // The close came at the 60th vblank, and nothing ran after it.
        EXPECT_EQ(report["frame"], 61);
    }
}
