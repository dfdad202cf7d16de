// The launch's disc and BIOS helpers: validation messages, the order of
// the disc sources, the pick seam, the roster's stem matching, BIOS names
// found under similar names, and the remembered-path files.
#include <gtest/gtest.h>

#include <cstdlib>
#include <fstream>
#include <sstream>
#include <vector>

#include "config/config.h"
#include "frontend/launch_media.h"
#include "frontend/runtime_paths.h"
#include "frontend/startup.h"
#include "tests/support/scratch_dir.h"

namespace fs = std::filesystem;

namespace {

fs::path fixture(const char* name) { return fs::path(KV_CDROM_FIXTURES) / name; }

// The helpers under test read process-wide globals, so SetUp puts each of them back before a test;
// otherwise one test's picks or serials would change the answers of the next.
class LaunchMedia : public ::testing::Test {
protected:
    void SetUp() override
    {
        // Headless mode sends the messages to stderr, where the tests capture and compare them,
        // and makes pick_runtime_file refuse instead of prompting.
        g_headless = 1;
        g_pick_runtime_file_hook = nullptr;
        // An entry left here would take the place of the expected ID passed to
        // validate_disc_for_launch and could hide a warning.
        g_disc_serials.clear();
        s_picker_game_name = "T";
    }
    // The hook is a plain global pointer, so it is dropped here as well and scripted_pick does not
    // stay installed after the test that set it.
    void TearDown() override { g_pick_runtime_file_hook = nullptr; }
};

TEST_F(LaunchMedia, DiscValidationRefusesWhatCannotBeOpenedAndWarnsOfTheWrongGame)
{
    const std::string cue = fixture("game.cue").string();
    ::testing::internal::CaptureStderr();
    // The expected ID is given in lower case and still matches; the warning below prints it in
    // upper case, so sces-99999 appears as SCES-99999.
    EXPECT_TRUE(validate_disc_for_launch(cue, "slus-00001"));
    EXPECT_EQ(::testing::internal::GetCapturedStderr(), "") << "its own serial: no warning";

    ::testing::internal::CaptureStderr();
    // A wrong serial still returns true: the player is warned and the launch goes on. False is
    // kept for images that cannot be opened, as with the CHD below.
    EXPECT_TRUE(validate_disc_for_launch(cue, "sces-99999"));
    EXPECT_EQ(::testing::internal::GetCapturedStderr(),
              "Disc Image Warning: The disc header is readable, but it does not contain the expected game ID "
              "SCES-99999 in the early disc metadata.\n\nThis may be the wrong game or a corrupt image. The runtime "
              "will try to run it anyway.\n");

    // A per-disc serial of game.toml is found by the disc's stem.
    g_disc_serials["GAME"] = "SLUS-00001";
    ::testing::internal::CaptureStderr();
    // The argument is the wrong ID again, so the silence shows that the per-disc serial took
    // precedence over it. The key GAME matches game.cue without regard to case.
    EXPECT_TRUE(validate_disc_for_launch(cue, "SCES-99999"));
    EXPECT_EQ(::testing::internal::GetCapturedStderr(), "");

    kv_test::ScratchDir dir;
    // An ISO9660 volume descriptor lies in sector 16, at byte 32768 of a 2048-byte-sector image. A
    // file of 4096 bytes ends before it, so no CD001 can be found, yet the disc is still accepted
    // with a warning.
    kv_test::write_file(dir / "tiny.iso", std::vector<uint8_t>(4096, 0));
    ::testing::internal::CaptureStderr();
    EXPECT_TRUE(validate_disc_for_launch((dir / "tiny.iso").string(), ""));
    EXPECT_NE(::testing::internal::GetCapturedStderr().find(
                  "Disc Image Warning: No ISO9660 CD001 header was found at the standard PS1 disc locations.\n\n"),
              std::string::npos);

    // Sixty-four bytes of value 1 hold no CHD signature, so decoding fails at the header and the
    // disc is refused.
    kv_test::write_file(dir / "bad.chd", std::vector<uint8_t>(64, 1));
    ::testing::internal::CaptureStderr();
    EXPECT_FALSE(validate_disc_for_launch((dir / "bad.chd").string(), ""));
    EXPECT_EQ(::testing::internal::GetCapturedStderr(),
              "Disc Image Not Found: Could not open or decode the CHD disc image.\n\nSelected path:\n" +
                  (dir / "bad.chd").string() + "\n");
}

// Picks handed out by the test hook, in order; then the player cancels.
std::vector<std::string> s_picks;
// Counts picks handed out, not calls: a cancelled call returns before the increment. One pick
// followed by a cancel therefore leaves 1.
int s_pick_calls = 0;
bool scripted_pick(const char*, std::string* out)
{
    if (size_t(s_pick_calls) >= s_picks.size())
        return false;
    *out = s_picks[size_t(s_pick_calls++)];
    return true;
}

TEST_F(LaunchMedia, DiscSourcesAreTriedInOrder)
{
    kv_test::ScratchDir dir;
    const std::string broken = (dir / "broken.cue").string();
    // The sheet itself exists and parses, but the track file it names does not, so this disc
    // passes an existence check and fails when opened.
    std::ofstream(broken) << "FILE \"gone.bin\" BINARY\n  TRACK 01 MODE2/2352\n    INDEX 01 00:00:00\n";
    g_pick_runtime_file_hook = scripted_pick;
    s_pick_calls = 0;
    s_picks = {broken};

    // A configured disc that exists but cannot be opened is refused; the pick
    // that cannot be opened either asks again; cancelling chooses nothing.
    DiscSources src;
    src.current = broken;
    ::testing::internal::CaptureStderr();
    // Traced: the configured sheet is refused (first message), the scripted pick returns the same
    // sheet and is refused (second message), then the next call finds the list used up and
    // cancels, which gives the empty path.
    EXPECT_EQ(choose_disc_for_launch(src), "");
    const std::string err = ::testing::internal::GetCapturedStderr();
    EXPECT_EQ(s_pick_calls, 1);
    size_t refusals = 0;
    // Each search starts one character past the last hit, so both messages are counted and the
    // loop ends at npos.
    for (size_t at = err.find("Disc Image Not Found"); at != std::string::npos;
         at = err.find("Disc Image Not Found", at + 1))
        refusals++;
    EXPECT_EQ(refusals, 2u) << err;

    // A configured disc that does not exist is passed over without a word; a
    // .bin is replaced by its cue sheet.
    s_pick_calls = 0;
    // With no picks the hook cancels at once, so the empty result below comes from passing over
    // the missing disc and then choosing nothing.
    s_picks = {};
    src.current = (dir / "missing.cue").string();
    ::testing::internal::CaptureStderr();
    EXPECT_EQ(choose_disc_for_launch(src), "");
    EXPECT_EQ(::testing::internal::GetCapturedStderr(), "");
    src.current = fixture("game.bin").string();
    EXPECT_EQ(choose_disc_for_launch(src), fixture("game.cue").string());

    // --disc stands alone, good or bad.
    const std::string cli = (dir / "missing.cue").string();
    // DiscSources holds a pointer here, so the string has to outlive the call. src.current still
    // names the good game.bin; the empty result shows that a bad command-line disc does not fall
    // back to it.
    src.cli_disc = &cli;
    ::testing::internal::CaptureStderr();
    EXPECT_EQ(choose_disc_for_launch(src), "");
    EXPECT_NE(::testing::internal::GetCapturedStderr().find("Disc Image Not Found"), std::string::npos);
    EXPECT_EQ(s_pick_calls, 0);
}

TEST_F(LaunchMedia, WithoutADialogAPickComesOnlyFromTheEnvironment)
{
    // A value inherited from the shell running the tests would answer the first pick, so it is
    // removed before the refusal is checked.
    unsetenv("KESTRAVIN_PICK_BIOS");
    std::string out = "kept";
    ::testing::internal::CaptureStderr();
    EXPECT_FALSE(pick_runtime_file("Pick one", "", &out, "--bios"));
    EXPECT_EQ(::testing::internal::GetCapturedStderr(),
              "kestravin: headless — cannot prompt for 'Pick one'.\n  Supply it on the command line:  --bios <path>   "
              "(or set it in game.toml).\n");
    EXPECT_EQ(out, "kept");

    // The value is a list with one path per line. The empty line is skipped, spaces inside a path
    // are kept, and each successful call takes the next entry.
    setenv("KESTRAVIN_PICK_BIOS", "/a/one.bin\n\n/b/two words.bin", 1);
    EXPECT_TRUE(pick_runtime_file("Pick one", "", &out, "--bios"));
    EXPECT_EQ(out, "/a/one.bin");
    EXPECT_TRUE(pick_runtime_file("Pick one", "", &out, "--bios"));
    EXPECT_EQ(out, "/b/two words.bin");
    ::testing::internal::CaptureStderr();
    // The list does not start over: after two picks the third call is refused like the one with no
    // variable set.
    EXPECT_FALSE(pick_runtime_file("Pick one", "", &out, "--bios"));
    ::testing::internal::GetCapturedStderr();
    unsetenv("KESTRAVIN_PICK_BIOS");
}

TEST_F(LaunchMedia, RosterEntriesMatchByStemInAnyCase)
{
    const std::vector<fs::path> roster = {"/a/Game (Disc 1).cue", "/a/Game (Disc 2).cue", "/a/Game (Disc 3).cue"};
    // The index counts from 0, so Disc 3 gives 2. Folder and extension play no part, which lets a
    // .chd elsewhere match a .cue entry.
    EXPECT_EQ(roster_index_for_disc(roster, "/b/GAME (DISC 3).chd"), 2);
    EXPECT_EQ(roster_index_for_disc(roster, "/a/Other.cue"), -1);
    EXPECT_EQ(roster_index_for_disc(roster, ""), -1);
    // The selection counts from 1, unlike the index above: 3 means roster[2]. The current path is
    // replaced because its stem is that of Disc 1.
    EXPECT_EQ(resolve_selected_disc(roster, 3, "/a/Game (Disc 1).cue"), roster[2]);
    // The current disc already has the stem of the third entry, so the player's own path is kept
    // rather than the roster's.
    EXPECT_EQ(resolve_selected_disc(roster, 3, "/mine/game (disc 3).bin"), "/mine/game (disc 3).bin");
    EXPECT_EQ(resolve_selected_disc(roster, 4, "/x.cue"), "/x.cue") << "out of range: the current disc";
    EXPECT_EQ(resolve_selected_disc({roster[0]}, 1, "/x.cue"), "/x.cue") << "a roster of one selects nothing";
}

TEST_F(LaunchMedia, BiosImagesAreFoundUnderSimilarNames)
{
    using KestravinV4::bios_model_token;
    // Without a hyphen the whole stem is the token, in upper case; with one it is the part after
    // the hyphen. A name ending in a hyphen gives an empty token, which matches nothing, not even
    // itself.
    EXPECT_EQ(bios_model_token("/x/scph1001.bin"), "SCPH1001");
    EXPECT_EQ(bios_model_token("/x/SCPH-1001.BIN"), "1001");
    EXPECT_EQ(bios_model_token("/x/odd-.bin"), "");
    EXPECT_TRUE(KestravinV4::bios_name_matches("/x/psx-1001.ROM", "1001"));
    EXPECT_FALSE(KestravinV4::bios_name_matches("/x/psx-1001.img", "1001"));
    EXPECT_FALSE(KestravinV4::bios_name_matches("/x/odd-.bin", ""));

    kv_test::ScratchDir dir;
    // One byte is enough, since the lookup is expected to go by file name and not by contents.
    kv_test::write_file(dir / "bios" / "scph-1001.rom", {1});
    kv_test::write_file(dir / "dumps" / "PSX-1001.BIN", {1});
    // SCPH1001 against 1001: not the same model token.
    EXPECT_EQ(KestravinV4::resolve_bios_rom(dir / "bios" / "SCPH1001.BIN"), dir / "bios" / "SCPH1001.BIN");
    EXPECT_EQ(KestravinV4::resolve_bios_rom(dir / "dumps" / "SCPH-1001.bin"), dir / "dumps" / "PSX-1001.BIN");
    // Beside the named file, then in its folder's "bios" folder.
    EXPECT_EQ(KestravinV4::resolve_bios_rom(dir / "SCPH-1001.bin"), dir / "bios" / "scph-1001.rom");
    EXPECT_EQ(resolve_bios_path((dir / "dumps" / "SCPH-1001.bin").c_str(), nullptr), dir / "dumps" / "PSX-1001.BIN");
    // When no similar name is found the requested path comes back unchanged, even though no such
    // file exists; an empty request stays empty.
    EXPECT_EQ(resolve_bios_path((dir / "none.bin").c_str(), nullptr), dir / "none.bin");
    EXPECT_TRUE(resolve_bios_path("", nullptr).empty());
}

TEST(RememberedPaths, FirstLineAnchoredOnTheExecutablesFolder)
{
    // A private file name: other tests run beside this program at once.
    const std::string name = "kv_test_" + std::to_string(::getpid()) + ".cfg";
    const fs::path exe_dir = exe_dir_from_argv(nullptr);
    const fs::path file = sidecar_cfg_path(nullptr, name.c_str());
    EXPECT_EQ(file, exe_dir / name);

    // The temporary stream closes at the end of the statement, so the text is on disk before it is
    // read back. The carriage return must go too, or it would become part of the file name.
    std::ofstream(file, std::ios::binary) << "discs/My Game.cue\r\nsecond.cue\n";
    EXPECT_EQ(read_cached_path(nullptr, name.c_str()), exe_dir / "discs" / "My Game.cue");
    std::ofstream(file, std::ios::binary) << "\r\nsecond.cue\n";
    EXPECT_TRUE(read_cached_path(nullptr, name.c_str()).empty()) << "an empty first line remembers nothing";

    // Reads the file afresh on each call, so both writes below are checked against what is on
    // disk.
    auto written = [&] {
        std::stringstream s;
        s << std::ifstream(file, std::ios::binary).rdbuf();
        return s.str();
    };
    // A path below the executable's folder is stored relative to it, with forward slashes, and
    // read_cached_path anchors it there again. One outside that folder is stored in full.
    write_cached_path(nullptr, name.c_str(), exe_dir / "discs" / "A.cue");
    EXPECT_EQ(written(), "discs/A.cue\n");
    write_cached_path(nullptr, name.c_str(), "/elsewhere/B.cue");
    EXPECT_EQ(written(), "/elsewhere/B.cue\n");
    fs::remove(file);
    EXPECT_TRUE(read_cached_path(nullptr, name.c_str()).empty());
}

TEST(RememberedPaths, RelativeToFolderOnlyBelowIt)
{
    using KestravinV4::relative_to_folder;
    kv_test::ScratchDir dir;
    EXPECT_EQ(relative_to_folder(dir / "a" / "b.cue", dir.path()), fs::path("a/b.cue"));
    EXPECT_EQ(relative_to_folder(dir.path(), dir.path()), fs::path("."));
    EXPECT_EQ(relative_to_folder("/elsewhere/b.cue", dir.path()), fs::path("/elsewhere/b.cue"));
    EXPECT_EQ(relative_to_folder("rel/b.cue", dir.path()), fs::path("rel/b.cue"));
    // A sibling folder could be written as ../sibling/x, but a path that would have to climb out
    // is returned as it was given.
    EXPECT_EQ(relative_to_folder(dir.path().parent_path() / "sibling" / "x", dir.path()),
              dir.path().parent_path() / "sibling" / "x");
    EXPECT_EQ(relative_to_folder("", dir.path()), fs::path(""));
}

}  // namespace
