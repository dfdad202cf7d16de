// The road of one overlay, end to end: a program on a disc of its own loads
// overlay code by CD DMA and calls it in a loop. With the overlay cache on,
// the first run captures the code and the toolchain beside the program
// publishes a library of it into the cache; a second run on the same cache
// runs it natively from the start and prints what the first printed. The
// program is the product's start-up in a test-only executable that ends
// the run once native code ran and prints the loader's counters.
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include <filesystem>
#include <fstream>
#include <map>
#include <regex>
#include <string>
#include <system_error>

#include "tests/support/run_program.h"
#include "tests/support/scratch_dir.h"

namespace fs = std::filesystem;

namespace {

struct RoadRun {
    kv_test::ProgramResult r;
    std::string tty;       // the program's line
    uint64_t native = 0;   // native overlay dispatches
};

class OverlayRoad : public ::testing::Test {
protected:
    kv_test::ScratchDir dir{"ovlroad_", KV_TEST_SCRATCH};
    void SetUp() override
    {
        fs::create_directories(dir / "bios");
        fs::create_directories(dir / "work");
        std::error_code ec;
        fs::create_hard_link(KV_OVL_FIXTURE, dir / "kestravin-run", ec);
        if (ec)
            fs::copy_file(KV_OVL_FIXTURE, dir / "kestravin-run");
        fs::copy_file(KV_RUN_BIOS, dir / "bios" / "openbios.bin");
        fs::create_directory_symlink(KV_RUN_TOOLCHAIN, dir / "overlay_toolchain");
        write_game("OVLCAP");
    }
    void write_game(const std::string& id)
    {
        std::ofstream(dir / "game.toml") << "[game]\nname = \"ovl_load\"\nid = \"" << id
                                         << "\"\nexe = \"" PSX_GUEST_BIN "/ovl_load.exe\"\n[recompiler]\n"
                                            "seeds = \"s\"\n[runtime]\noverlay_cache = true\n";
    }
    RoadRun run(const std::string& stop_frame = "", const std::string& disc = PSX_GUEST_BIN "/ovl_load.cue")
    {
        const std::map<std::string, std::string> env = {
            {"HOME", dir.path().string()}, {"PSX_HEADLESS", ""}, {"PSX_OVERLAY_CAPTURES", ""},
            {"PSX_OVERLAY_CAPTURE_ROOT", ""}, {"PSX_OVERLAY_AUTOCOMPILE_CMD", ""},
            {"PSX_OVERLAY_AUTOCOMPILE_OFF", ""}, {"PSX_OVERLAY_BACKEND", ""}, {"PSX_OVERLAY_NATIVE_OFF", ""},
            {"DISPLAY", ""}, {"SDL_AUDIODRIVER", "dummy"}, {"OVL_FIXTURE_STOP_FRAME", stop_frame}};
        RoadRun out;
        out.r = kv_test::run_program({(dir / "kestravin-run").string(), "--headless", "--game",
                                      (dir / "game.toml").string(), "--disc", disc},
                                     env, dir / "work");
        std::smatch m;
        const std::string both = out.r.out + out.r.err;
        if (std::regex_search(both, m, std::regex("ovl_load: read [^\n]*")))
            out.tty = m.str();
        if (std::regex_search(out.r.out, m, std::regex("ovl-fixture: native_dispatches=([0-9]+)")))
            out.native = std::stoull(m[1]);
        return out;
    }
};

TEST_F(OverlayRoad, TheFirstRunCapturesAndPublishesTheSecondRunsItNativelyWithTheSameOutput)
{
    const RoadRun first = run();
    ASSERT_NE(first.r.out.find("kestravin: overlay autocompile enabled (gcc)"), std::string::npos)
        << first.r.out << first.r.err;
    EXPECT_EQ(first.tty.rfind("ovl_load: read 32, sum ", 0), 0u) << first.r.out << first.r.err;

    // The capture holds the routine where the program loaded it.
    std::ifstream f(dir / "overlay_captures.json");
    ASSERT_TRUE(f) << first.r.out << first.r.err;
    const nlohmann::json captures = nlohmann::json::parse(f);
    bool routine = false;
    for (const auto& rec : captures)
        routine = routine || (rec["load_addr"] == "0x80100000" && !rec["executed_pcs"].empty());
    EXPECT_TRUE(routine) << captures.dump(1);
    // The toolchain published its library into the title's cache.
    bool published = false;
    std::error_code ec;
    for (auto it = fs::recursive_directory_iterator(dir / "cache" / "OVLCAP", ec);
         it != fs::recursive_directory_iterator(); it.increment(ec))
        published = published || (it->path().extension() == ".so" &&
                                  it->path().filename().string().rfind("00100000_", 0) == 0);
    ASSERT_TRUE(published) << first.r.out << first.r.err;

    const RoadRun second = run();
    EXPECT_GT(second.native, 0u) << second.r.out << second.r.err;
    EXPECT_EQ(second.tty, first.tty);
}

// A game id that would lead the capture and cache paths out of their
// folders is refused: the set-up fails, the launch goes on and the code
// stays interpreted.
TEST_F(OverlayRoad, AGameIdOutsideItsFolderLeavesThePipelineOffAndTheGameRunning)
{
    write_game("../x");
    const RoadRun r = run("300");
    EXPECT_NE(r.r.err.find("kestravin: overlay cache init failed: overlay cache game id is not one directory name\n"),
              std::string::npos)
        << r.r.err;
    EXPECT_EQ(r.tty.rfind("ovl_load: read 32, sum ", 0), 0u) << r.r.out << r.r.err;
    EXPECT_NE(r.r.out.find("ovl-fixture: native_dispatches=0 dlls=0\n"), std::string::npos) << r.r.out;
    EXPECT_FALSE(fs::exists(dir / "overlay_captures.json"));
    EXPECT_FALSE(fs::exists(dir / "x"));
    EXPECT_FALSE(fs::exists(dir / "cache"));
}

// The capture writers run from the set-up on: a launch that ends before the
// game (no disc) without the shutdown steps still ends with its status.
TEST_F(OverlayRoad, ALaunchThatEndsBeforeTheGameEndsWithItsStatusWhileTheWritersWait)
{
    const RoadRun r = run("", (dir / "missing.cue").string());
    EXPECT_NE(r.r.out.find("kestravin: additive overlay capture store = "), std::string::npos) << r.r.out;
    EXPECT_EQ(r.r.term_signal, 0) << r.r.err;
    EXPECT_EQ(r.r.status, 1) << r.r.err;
}

}  // namespace
