// The overlay pipeline's set-up: where the capture file lives (environment,
// environment files, the fallback), the default command line and its shell
// quoting, and what a refused game id or capture path leaves switched off.
#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>

#include "overlay/autocompile.h"
#include "overlay/overlay_capture.h"
#include "overlay/overlay_capture_setup.h"
#include "overlay/overlay_internal.h"
#include "overlay/overlay_loader.h"
#include "runtime/core/psx_translated.h"
#include "tests/support/scratch_dir.h"

namespace fs = std::filesystem;
using namespace kv_overlay;

namespace {

// Drives the path resolver, the shell quoting, the command builder and the whole set-up call with
// real directories, real environment variables and a real shell. The fixture's tests work on
// process-wide state: these variables, HOME, the capture store and the loader. SetUp and TearDown
// therefore both clear it, so neither the developer's shell nor an earlier test can decide a
// result. The path tests go through resolve(), while the later fixture tests call
// prepare_overlay_cache and then read back its printed lines and the status calls.
const char* const k_vars[] = {"PSX_OVERLAY_CAPTURES", "PSX_OVERLAY_CAPTURE_ROOT", "PSX_OVERLAY_AUTOCOMPILE_CMD",
                              "PSX_OVERLAY_AUTOCOMPILE_OFF", "PSX_OVERLAY_AUTOCOMPILE_CWD"};

class OverlaySetup : public ::testing::Test {
protected:
    kv_test::ScratchDir dir{"ovsetup_", KV_TEST_SCRATCH};
    fs::path project, exe;
    // HOME as SetUp found it, kept so that TearDown can put it back.
    std::string home;
    void SetUp() override
    {
        for (const char* v : k_vars)
            ::unsetenv(v);
        if (const char* h = std::getenv("HOME"))
            home = h;
        // The executable three levels below the home directory, the project
        // beside it.
        ::setenv("HOME", dir.path().c_str(), 1);
        project = dir / "proj";
        // A directory, not a binary. The two levels above it inside the scratch directory give the
        // tests parents in which to place environment files.
        exe = dir / "inst" / "bin" / "x64";
        fs::create_directories(project);
        fs::create_directories(exe);
        capture_store_reset();
        loader_reset();
    }
    void TearDown() override
    {
        // Tests leave variables set when they end, so clearing them here keeps them from reaching
        // tests outside this fixture.
        for (const char* v : k_vars)
            ::unsetenv(v);
        ::setenv("HOME", home.c_str(), 1);
        capture_store_reset();
        loader_reset();
    }
    void write(const fs::path& p, const std::string& text)
    {
        // The parents are made first, so a test may name a directory that does not exist yet. The
        // temporary stream closes at the end of its statement, so the text is on disk before the
        // next resolve(). A second write to the same path replaces the old text.
        fs::create_directories(p.parent_path());
        std::ofstream(p) << text;
    }
    fs::path resolve(const std::string& game = "G") { return resolve_overlay_capture_path(project, exe, game); }
};

TEST_F(OverlaySetup, TheEnvironmentComesFirstThenTheFirstEnvironmentFileThenTheExecutablesDirectory)
{
    EXPECT_EQ(resolve(), exe / "overlay_captures.json");

    ::setenv("PSX_OVERLAY_CAPTURES", "caps/c.json", 1);
    // A relative value is joined to the project directory, while the absolute one below is taken
    // as it stands.
    EXPECT_EQ(resolve(), project / "caps/c.json");
    ::setenv("PSX_OVERLAY_CAPTURES", "/abs/c.json", 1);
    EXPECT_EQ(resolve(), fs::path("/abs/c.json"));
    ::unsetenv("PSX_OVERLAY_CAPTURES");
    ::setenv("PSX_OVERLAY_CAPTURE_ROOT", "D", 1);
    // The root variable names only a directory: the game id and the file name are appended, so D
    // becomes D/G/overlay_captures.json.
    EXPECT_EQ(resolve("G"), project / "D" / "G" / "overlay_captures.json");
    ::unsetenv("PSX_OVERLAY_CAPTURE_ROOT");

    // A file in a parent of the executable's directory resolves against
    // that parent; one that cannot be read (a directory) is passed over.
    fs::create_directories(project / ".kestravin.env");
    // This file can be read but sets neither capture variable, so the search has to go on past it.
    write(project / ".env", "# nothing of ours\nOTHER=1\n");
    // The blanks around the name, the equals sign and the value are dropped, and so is the
    // matching pair of quotes, which leaves q/c.json.
    write(dir / "inst" / "bin" / ".kestravin.env", "  PSX_OVERLAY_CAPTURES = \"q/c.json\"  \n");
    EXPECT_EQ(resolve(), dir / "inst" / "bin" / "q/c.json");
    // Quotes of two kinds are kept; later lines win.
    write(exe / ".kestravin.env", "PSX_OVERLAY_CAPTURES='a\"\nno equals sign\nPSX_OVERLAY_CAPTURES=\"b'\n");
    // The line without an equals sign is skipped and the last assignment wins. Its value opens
    // with one kind of quote and ends with the other, so both stay. The file beside the executable
    // also beats the one in inst/bin, which still exists.
    EXPECT_EQ(resolve(), exe / "\"b'");
    // This overwrites the file, so the capture path set in it a moment ago is gone and the root
    // variable decides.
    write(exe / ".kestravin.env", "PSX_OVERLAY_CAPTURE_ROOT='r'\n");
    EXPECT_EQ(resolve("G"), exe / "r" / "G" / "overlay_captures.json");
    // The project's own file is read before any of them.
    write(project / ".env", "PSX_OVERLAY_CAPTURES=p.json\n");
    EXPECT_EQ(resolve(), project / "p.json");
}

TEST_F(OverlaySetup, EnvironmentFilesAboveTheHomeDirectoryAreNotRead)
{
    // The home directory is the executable's parent: a file planted above it
    // does not redirect the captures.
    ::setenv("HOME", (dir / "inst" / "bin").c_str(), 1);
    write(dir / "inst" / ".kestravin.env", "PSX_OVERLAY_CAPTURES=/tmp/planted.json\n");
    write(dir / ".kestravin.env", "PSX_OVERLAY_CAPTURES=/tmp/planted.json\n");
    // Both files above the home directory are passed over, which leaves the fallback beside the
    // executable.
    EXPECT_EQ(resolve(), exe / "overlay_captures.json");
    write(dir / "inst" / "bin" / ".kestravin.env", "PSX_OVERLAY_CAPTURES=home.json\n");
    // The home directory itself still belongs to the search; only what lies above it is cut off.
    EXPECT_EQ(resolve(), dir / "inst" / "bin" / "home.json");
}

TEST(OverlaySetupQuoting, EveryPathReachesTheShellAsOneWordUnchanged)
{
    const std::string cases[] = {"plain", "with space", "it's", "a\"b", "$(echo pwned)", "`id`", "x'\\''y",
                                 "$HOME;ls", ""};
    for (const std::string& text : cases) {
        SCOPED_TRACE(text);
        // printf repeats its format for each extra argument, so a split word would show: "with
        // space" would come back as "withspace". The %s also keeps backslashes and percent signs
        // in the text from being interpreted.
        const std::string cmd = "printf '%s' " + quote_path_argument(text);
        std::FILE* p = ::popen(cmd.c_str(), "r");
        ASSERT_NE(p, nullptr);
        std::string out;
        char buf[256];
        for (size_t n; (n = std::fread(buf, 1, sizeof buf, p)) > 0;)
            out.append(buf, n);
        // A status of 0 shows that the shell could parse the line and that printf succeeded.
        EXPECT_EQ(::pclose(p), 0);
        EXPECT_EQ(out, text);
    }
    // A single quote cannot stand inside single quotes, so the quoted part is closed, an escaped
    // quote is added and a new quoted part is opened.
    EXPECT_EQ(quote_path_argument("it's"), "'it'\\''s'");
}

TEST(OverlaySetupCommand, TheDefaultCommandLinesForGccAndTcc)
{
    const fs::path t = "/opt/k/overlay_toolchain", e = "/opt/k";
    // The mode is a global that changes the command line, so it is saved here and restored at the
    // end for the tests that follow.
    const uint32_t cps = g_psx_cps_mode;
    g_psx_cps_mode = 0;
    // The tools, the include directory and the project root come from the toolchain directory, but
    // the cache comes from the executable's directory.
    EXPECT_EQ(build_autocompile_command("gcc", t, e, "/c/o's.json", "/p/game.toml", "/usr/bin/gcc"),
              "'/opt/k/overlay_toolchain/python/python3' '/opt/k/overlay_toolchain/compile_overlays.py' "
              "--captures '/c/o'\\''s.json' --game-toml '/p/game.toml' "
              "--recompiler '/opt/k/overlay_toolchain/kestravin-game' "
              "--runtime-include '/opt/k/overlay_toolchain/include' --project-root '/opt/k/overlay_toolchain' "
              "--out-dir '/opt/k/cache' --compiler gcc --gcc '/usr/bin/gcc'");
    // An empty game file name becomes game.toml, and the gcc path is ignored for tcc.
    const std::string tcc = build_autocompile_command("tcc", t, e, "/c.json", "", "/usr/bin/gcc");
    EXPECT_NE(tcc.find(" --game-toml 'game.toml' "), std::string::npos) << tcc;
    // Taking everything from --compiler to the end also proves that nothing follows the expected
    // options.
    EXPECT_EQ(tcc.substr(tcc.find(" --compiler")),
              " --compiler tcc --tcc '/opt/k/overlay_toolchain/tcc/tcc'");
    const std::string from_path = build_autocompile_command("gcc", t, e, "/c.json", "", "");
    // Without a gcc path the --gcc option is left out altogether.
    EXPECT_EQ(from_path.substr(from_path.find(" --compiler")), " --compiler gcc");
    // Continuation-style translated code asks the toolchain for the same.
    g_psx_cps_mode = 1;
    const std::string cps_line = build_autocompile_command("gcc", t, e, "/c.json", "", "");
    EXPECT_NE(cps_line.find(" --out-dir '/opt/k/cache' --cps --compiler gcc"), std::string::npos) << cps_line;
    g_psx_cps_mode = cps;
}

TEST_F(OverlaySetup, AGameIdThatIsNotOneDirectoryNameLeavesThePipelineOff)
{
    // The length of 3 keeps the embedded zero byte; built from the bare literal, the string would
    // end at "a" and be an ordinary name.
    for (const std::string& id : {std::string(".."), std::string("."), std::string("a/b"), std::string("a\0b", 3),
                                   std::string()}) {
        OverlaySetupInputs in;
        in.exe_dir = exe;
        in.project_root = project;
        in.game_id = id;
        EXPECT_THROW(prepare_overlay_cache(in), std::runtime_error);
        // Starts at 1, so the 0 expected below has to come from the status call.
        int active = 1;
        overlay_loader_get_status(&active, nullptr, nullptr, nullptr, 0, nullptr, 0, nullptr, 0, nullptr, nullptr,
                                  nullptr);
        EXPECT_EQ(active, 0);
    }
    EXPECT_FALSE(fs::exists(exe / "overlay_captures.json"));
}

TEST_F(OverlaySetup, ACapturePathOverTheLimitFallsBackAndOneWithoutAnyFallbackStopsTheSetUp)
{
    OverlaySetupInputs in;
    in.exe_dir = exe;
    in.project_root = project;
    in.game_id = "G";
    // Four names of 200 characters make a path of over 800, while each name stays within the usual
    // 255-character limit, so the directories can really be created further down.
    const std::string deep = (dir / std::string(200, 'd') / std::string(200, 'e') / std::string(200, 'f') /
                              std::string(200, 'g')).string();
    ::setenv("PSX_OVERLAY_CAPTURE_ROOT", deep.c_str(), 1);
    testing::internal::CaptureStdout();
    testing::internal::CaptureStderr();
    prepare_overlay_cache(in);
    const std::string out = testing::internal::GetCapturedStdout();
    EXPECT_NE(testing::internal::GetCapturedStderr().find("kestravin: overlay capture path is too long ("),
              std::string::npos);
    EXPECT_NE(out.find("kestravin: additive overlay capture store = " + (exe / "overlay_captures.json").string() +
                       " (+ .d history)\n"),
              std::string::npos)
        << out;
    int active = 0;
    overlay_loader_get_status(&active, nullptr, nullptr, nullptr, 0, nullptr, 0, nullptr, 0, nullptr, nullptr, nullptr);
    EXPECT_EQ(active, 1);

    // The first set-up left the loader active; without this reset the final check could not tell a
    // refused set-up from a leftover one.
    loader_reset();
    capture_store_reset();
    // Now the fallback beside the executable is as long as the path from the environment, so no
    // usable path remains.
    in.exe_dir = deep;
    fs::create_directories(in.exe_dir);
    try {
        prepare_overlay_cache(in);
        // Reached only if the set-up returns normally, which would otherwise pass unnoticed.
        ADD_FAILURE() << "no error";
    } catch (const std::runtime_error& e) {
        EXPECT_STREQ(e.what(), "overlay capture path exceeds runtime limit");
    }
    overlay_loader_get_status(&active, nullptr, nullptr, nullptr, 0, nullptr, 0, nullptr, 0, nullptr, nullptr, nullptr);
    EXPECT_EQ(active, 0);
}

TEST_F(OverlaySetup, TheBundledToolchainConfiguresAutocompileUnlessTheEnvironmentSwitchesItOff)
{
    // An installation folder whose name the shell would otherwise split or run.
    exe = dir / "it's $(x) \"here\"";
    const fs::path toolchain = exe / "overlay_toolchain";
    write(toolchain / "python" / "python3", "");
    fs::permissions(toolchain / "python" / "python3", fs::perms::owner_all);
    write(toolchain / "kestravin-game", "");
    fs::create_directories(toolchain / "include");
    OverlaySetupInputs in;
    in.exe_dir = exe;
    in.project_root = project;
    in.game_id = "G";
    in.native_block = {0x80100000u};
    ::setenv("PSX_OVERLAY_AUTOCOMPILE_OFF", "0", 1);
    testing::internal::CaptureStdout();
    // The switch-off variable is set to "0" here and autocompile is still configured, so being set
    // is not enough; "1" and "yes" below do switch it off.
    prepare_overlay_cache(in);
    const std::string out = testing::internal::GetCapturedStdout();
    EXPECT_NE(out.find("kestravin: overlay native blocklist seeded with 1 entry\n"), std::string::npos) << out;
    EXPECT_NE(out.find("kestravin: gcc tier using bundled toolchain (" + (exe / "overlay_toolchain").string()),
              std::string::npos)
        << out;
    EXPECT_NE(out.find("kestravin: overlay autocompile enabled (gcc); cache=" + (exe / "cache").string() +
                       "; captures=" + (exe / "overlay_captures.json").string() + "\n"),
              std::string::npos)
        << out;
    // The configuration check reads the quoted paths as the shell will.
    EXPECT_NE(out.find("kestravin: overlay autocompile interpreter: " + (toolchain / "python" / "python3").string() +
                       "\n"),
              std::string::npos)
        << out;
    EXPECT_EQ(out.find("does not exist"), std::string::npos) << out;
    EXPECT_EQ(autocompile_configured(), 1);
    int enabled = 0;
    overlay_autocapture_get_status(&enabled, nullptr, nullptr);
    EXPECT_EQ(enabled, 1);

    for (const char* off : {"1", "yes"}) {
        capture_store_reset();
        ::setenv("PSX_OVERLAY_AUTOCOMPILE_OFF", off, 1);
        // Two entries replace the single one, so the message must count 2, not 3, and use the
        // plural.
        in.native_block = {1, 2};
        testing::internal::CaptureStdout();
        prepare_overlay_cache(in);
        const std::string again = testing::internal::GetCapturedStdout();
        EXPECT_NE(again.find("kestravin: overlay native blocklist seeded with 2 entries\n"), std::string::npos);
        EXPECT_NE(again.find("kestravin: overlay autocompile disabled by environment\n"), std::string::npos);
        // On the first pass enabled still holds the 1 read above, so a 0 shows that automatic
        // capture is off as well.
        overlay_autocapture_get_status(&enabled, nullptr, nullptr);
        EXPECT_EQ(enabled, 0);
    }
}

}  // namespace
