// Derived discs: a real delta made by xdelta3 against a raw image decodes
// once into the cache under the plan's fingerprint and is used again only
// while its SHA-256 holds; every failure refuses the plan with its text and
// leaves neither a temporary nor a cached image. Decoders that misbehave are
// small scripts named by KESTRAVIN_XDELTA3.
#include <gtest/gtest.h>

#include <cstdlib>

#include "mods/mod_runtime.h"
#include "mods/mod_runtime_state.h"
#include "platform/process.h"
#include "runtime/cdrom/cdrom.h"
#include "tests/mods/mod_test_files.h"
#include "tests/support/run_program.h"
#include "tests/support/scratch_dir.h"

using namespace KestravinV4;
using namespace kv_test;
namespace fs = std::filesystem;
using Bytes = std::vector<uint8_t>;

namespace {

// Gives the digest as hex text, 32 bytes as 64 characters, which is the form the plan's checksums
// take.
std::string sha(const Bytes& b)
{
    uint8_t digest[32];
    psx_sha256_compute(b.data(), b.size(), digest);
    return hex_bytes(Bytes(digest, digest + 32));
}

// The file needs its execute permission because the decoder is started as a program of its own;
// the first line hands it to the system shell.
void write_script(const fs::path& path, const std::string& body)
{
    write_text(path, "#!/bin/sh\n" + body);
    fs::permissions(path, fs::perms::owner_all);
}

// Files in the cache folder other than the cached image.
std::vector<std::string> leftovers(const fs::path& cache, const std::string& keep)
{
    std::vector<std::string> names;
    // With an error code the iterator over a missing folder is simply at its end, so a cache that
    // was not created counts as having no leftovers. An empty keep matches no file name, and then
    // every entry is listed.
    std::error_code ec;
    for (const fs::directory_entry& e : fs::directory_iterator(cache, ec))
        if (e.path().filename() != keep)
            names.push_back(e.path().filename().string());
    return names;
}

// Sets up a stock image behind a cue sheet, a changed copy of it and a real delta between the two,
// then initializes the runtime on an empty mods folder. Tests make a plan with plan_with_disc(),
// alter it or the files around it, and pass it to install(), which returns the verdict, the error
// text and the printed lines.
class DerivedDisc : public ::testing::Test {
protected:
    void SetUp() override
    {
        unsetenv("KESTRAVIN_XDELTA3");
        stock = read_file(fs::path(KV_MOD_DONORS) / "tree.bin");
        // The edit below reaches into sector 19, so the stock image must hold more than 20 whole
        // sectors of 2352 bytes.
        ASSERT_GT(stock.size(), 20u * 2352);
        write_file(dir / "disc dir/tree.bin", stock);
        write_text(cue, "FILE \"tree.bin\" BINARY\n  TRACK 01 MODE2/2352\n    INDEX 01 00:00:00\n");
        derived = stock;
        // Changes 64 bytes from offset 24 of sector 19, where the user data of a MODE2 sector
        // starts. The XOR value runs from 0x5A to 0x99 and is never 0, so each of these bytes
        // really differs from the stock image.
        for (size_t i = 0; i < 64; i++)
            derived[19 * 2352 + 24 + i] ^= uint8_t(0x5A + i);
        derived.insert(derived.end(), 2352, 0x33);  // one sector longer
        write_file(dir / "target.bin", derived);
        const ProgramResult made = run_program({KV_XDELTA3, "-e", "-f", "-s", (dir / "disc dir/tree.bin").string(),
                                                (dir / "target.bin").string(), patch.string()});
        ASSERT_EQ(made.status, 0) << made.err;
        std::string error;
        ASSERT_TRUE(mod_runtime_initialize(dir / "mods", "GAME-1", 0x80010000, dir / "none.exe", &error)) << error;
        // The disc is given as its cue sheet, so the runtime has to find the raw image through the
        // FILE line. The space in the folder name also tests that paths reach the decoder whole.
        state().disc_path = cue;
    }
    // The environment belongs to the whole process, and this runs even when a failed assertion
    // ends a test early.
    void TearDown() override { unsetenv("KESTRAVIN_XDELTA3"); }

    // Describes the one derived disc by the patch's checksum and the size and checksum of the
    // result. The fingerprint becomes the cached file's name, so the default "feed" has to match
    // the cached path below.
    ModResolution plan_with_disc(const std::string& fingerprint = "feed") const
    {
        ModResolution plan;
        plan.ok = true;
        plan.fingerprint = fingerprint;
        plan.derived_discs.push_back({"vcdiff", patch, sha(read_file(patch)), int64_t(derived.size()), sha(derived),
                                      "legacy"});
        return plan;
    }
    struct Outcome {
        bool ok = false;
        std::string error, out;
    };
    Outcome install(const ModResolution& plan)
    {
        Outcome o;
        testing::internal::CaptureStdout();
        o.ok = install_plan(plan, false, false, &o.error);
        o.out = testing::internal::GetCapturedStdout();
        return o;
    }

    ScratchDir dir{"mod_derived_", KV_TEST_OUT};
    // Members are initialized in the order they are declared, so dir has to stay above the paths
    // built from it, and cache above cached.
    const fs::path cue = dir / "disc dir/tree.cue";
    const fs::path patch = dir / "p.vcdiff";
    const fs::path cache = dir / "mods/cache";
    const fs::path cached = cache / "feed.bin";
    Bytes stock, derived;
};

TEST_F(DerivedDisc, BuiltOnceVerifiedAndRebuiltWhenTheCachedImageNoLongerHolds)
{
    Outcome first = install(plan_with_disc());
    ASSERT_TRUE(first.ok) << first.error;
    EXPECT_EQ(first.out, "kestravin: building derived disc for legacy...\nkestravin: cached derived disc " +
                             cached.string() + "\n");
    EXPECT_EQ(read_file(cached), derived);
    EXPECT_EQ(mod_runtime_effective_disc_path(), cached);
    EXPECT_EQ(leftovers(cache, "feed.bin"), std::vector<std::string>{});

    // Used again as it is: the decoder is not even asked.
    setenv("KESTRAVIN_XDELTA3", (dir / "none").c_str(), 1);
    // The variable now names a file that does not exist, which makes a build fail, so success here
    // means that the cached image was taken without a decoder.
    Outcome again = install(plan_with_disc());
    ASSERT_TRUE(again.ok) << again.error;
    EXPECT_EQ(again.out, "");
    EXPECT_EQ(mod_runtime_effective_disc_path(), cached);
    unsetenv("KESTRAVIN_XDELTA3");

    // Changed in place at its size, or cut short: built again.
    for (const bool truncate : {false, true}) {
        Bytes bad = derived;
        // One flipped bit at the start of sector 20 leaves the size as it was, so the checksum
        // alone can tell; the second pass also drops the last byte.
        bad[20 * 2352] ^= 1;
        if (truncate)
            bad.pop_back();
        write_file(cached, bad);
        Outcome rebuilt = install(plan_with_disc());
        ASSERT_TRUE(rebuilt.ok) << rebuilt.error;
        EXPECT_NE(rebuilt.out.find("kestravin: building derived disc for legacy...\n"), std::string::npos);
        EXPECT_EQ(read_file(cached), derived);
    }

    // A name the rename cannot replace is moved out of the way first.
    fs::remove(cached);
    // On POSIX a file cannot be renamed onto a directory, so even an empty folder in the image's
    // place is enough to force this path.
    fs::create_directory(cached);
    Outcome over_folder = install(plan_with_disc());
    ASSERT_TRUE(over_folder.ok) << over_folder.error;
    EXPECT_EQ(read_file(cached), derived);
}

TEST_F(DerivedDisc, EveryFailureRefusesThePlanAndLeavesNoImage)
{
    const fs::path script = dir / "decoder";
    // The shell first turns $# into the number of arguments, while the backslash keeps the dollar
    // sign before the brace for eval. With the seven arguments the decoder gets, eval sees
    // out=${7}, the output path.
    const std::string out_arg = "eval out=\\${$#}; ";  // the decoder's last argument
    ModResolution wrong_patch = plan_with_disc();
    wrong_patch.derived_discs[0].patch_sha256 = std::string(64, 'a');
    // Each case gets one check further than the one before: the patch's checksum, the decoder's
    // exit code, the output's size and the output's checksum. The zero-filled output has exactly
    // the right size, so that only its checksum can refuse it.
    const struct {
        const char* name;
        std::string decoder;  // a script body; empty: the real decoder
        ModResolution plan;
        std::string error;
        bool decoder_ran;
    } cases[] = {
        {"patch checksum", "", wrong_patch, "legacy: derived-disc patch checksum failed", false},
        {"exit 3", out_arg + "echo partial > \"$out\"; exit 3", plan_with_disc(),
         "trusted xdelta3 decoder failed with exit code 3", true},
        {"short output", out_arg + "printf x > \"$out\"", plan_with_disc(),
         "legacy: derived disc has the wrong output size", true},
        {"wrong output", out_arg + "head -c " + std::to_string(derived.size()) + " /dev/zero > \"$out\"",
         plan_with_disc(), "legacy: derived disc checksum failed", true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // A marker in the current plan: it has to survive the failed install, which shows that a
        // refused plan does not replace the one in force.
        state().plan.fingerprint = "before";
        if (!c.decoder.empty()) {
            write_script(script, c.decoder);
            setenv("KESTRAVIN_XDELTA3", script.c_str(), 1);
        } else {
            // Removes the script left by an earlier case, so that an empty body really means the
            // real decoder.
            unsetenv("KESTRAVIN_XDELTA3");
        }
        const Outcome o = install(c.plan);
        EXPECT_FALSE(o.ok);
        EXPECT_EQ(o.error, c.error);
        EXPECT_EQ(state().plan.fingerprint, "before");
        // The building line is printed after the patch has passed its checksum, so its presence
        // has to agree with decoder_ran.
        EXPECT_EQ(o.out.find("building derived disc") != std::string::npos, c.decoder_ran) << o.out;
        EXPECT_FALSE(fs::exists(cached));
        EXPECT_EQ(leftovers(cache, ""), std::vector<std::string>{});
    }

    // Before any decoder runs: one that is missing or cannot start, a cue
    // sheet naming no file, a cache folder that cannot be made.
    setenv("KESTRAVIN_XDELTA3", (dir / "none").c_str(), 1);
    EXPECT_EQ(install(plan_with_disc()).error,
              "this mod needs the trusted xdelta3 decoder, but it is missing: " + (dir / "none").string());
    // This file exists but has no execute permission, so it passes the check for a missing decoder
    // and fails when it is started, with the system's own reason in the error.
    write_text(dir / "not_executable", "#!/bin/sh\n");
    setenv("KESTRAVIN_XDELTA3", (dir / "not_executable").c_str(), 1);
    EXPECT_EQ(install(plan_with_disc()).error, "cannot start trusted xdelta3 decoder (Permission denied)");
    unsetenv("KESTRAVIN_XDELTA3");
    write_text(cue, "TRACK 01 MODE2/2352\n");
    EXPECT_EQ(install(plan_with_disc()).error, "disc CUE has no source file: " + cue.string());
    // A plain file takes the cache folder's name, so the folder cannot be created. The system's
    // reason follows the fixed text, so the check below compares only the beginning.
    fs::remove_all(cache);
    write_text(cache, "a file");
    EXPECT_EQ(install(plan_with_disc()).error.rfind("cannot create derived-disc cache: ", 0), 0u);
}

// Arguments reach the decoder one by one, blanks and quotes as they are.
TEST_F(DerivedDisc, TheDecoderGetsItsArgumentsAsAVector)
{
    const fs::path script = dir / "args";
    // The script writes each argument in brackets, so one that was split, joined or expanded on
    // the way would show in the text.
    write_script(script, "for a in \"$@\"; do printf '[%s]' \"$a\"; done > \"" + (dir / "args.txt").string() +
                             "\"; exit 0");
    std::string error;
    // A shell in between would run $(p), end the command at the semicolon and drop the quotes;
    // started directly, the decoder gets all three texts unchanged.
    EXPECT_TRUE(run_xdelta_decode(script, "/a b/\"s\".bin", "$(p)", "; o", &error)) << error;
    const Bytes text = read_file(dir / "args.txt");
    // The output path comes last, which the scripts of the failure test rely on to find it.
    EXPECT_EQ(std::string(text.begin(), text.end()), "[-f][-n][-d][-s][/a b/\"s\".bin][$(p)][; o]");
}

TEST(DerivedDiscDecoder, TheVariableThenBesideTheModsThenOnThePath)
{
    ScratchDir dir{"mod_decoder_", KV_TEST_OUT};
    // Saved because the test replaces PATH for one lookup and has to put it back for whatever runs
    // later in this process.
    const std::string path = std::getenv("PATH") ? std::getenv("PATH") : "";
    const fs::path beside = dir / "xdelta3";
    // An empty variable counts as unset, so the lookup goes on. Nothing lies beside the mods
    // folder yet, and the decoder therefore comes from PATH.
    setenv("KESTRAVIN_XDELTA3", "", 1);
    const fs::path found = xdelta3_decoder_path(dir / "mods");
    EXPECT_EQ(found, fs::path(host_program_on_path("xdelta3")));
    // Compares the files themselves and not their names, so a link or another spelling of the path
    // still passes.
    EXPECT_TRUE(fs::equivalent(found, KV_XDELTA3)) << found;
    setenv("PATH", (dir / "bin").c_str(), 1);
    EXPECT_EQ(xdelta3_decoder_path(dir / "mods"), beside) << "none anywhere: the one beside, to be reported";
    setenv("PATH", path.c_str(), 1);
    // An empty file without execute permission is enough here: the lookup goes by its presence and
    // prefers it to the decoder on PATH.
    write_text(beside, "");
    EXPECT_EQ(xdelta3_decoder_path(dir / "mods"), beside);
    // The variable wins over the file that now exists beside the mods, and its path is returned as
    // given.
    setenv("KESTRAVIN_XDELTA3", "/opt/x/xdelta3", 1);
    EXPECT_EQ(xdelta3_decoder_path(dir / "mods"), fs::path("/opt/x/xdelta3"));
    unsetenv("KESTRAVIN_XDELTA3");
}

TEST(DerivedDiscQuoting, WindowsArgumentsAreQuotedOnlyWhenTheyMustBe)
{
    const struct {
        const wchar_t* in;
        const wchar_t* out;
    } cases[] = {
        {L"", L""},
        {L"C:\\games\\disc.bin", L"C:\\games\\disc.bin"},
        {L"C:\\dir\\", L"C:\\dir\\"},
        {L"C:\\my games\\disc.bin", L"\"C:\\my games\\disc.bin\""},
        {L"C:\\my games\\", L"\"C:\\my games\\\\\""},
        {L"a\tb", L"\"a\tb\""},
        {L"a\nb", L"\"a\nb\""},
        {L"a\vb", L"\"a\vb\""},
        {L"say \"hi\"", L"\"say \\\"hi\\\"\""},
        {L"a\\\"b", L"\"a\\\\\\\"b\""},
        {L"x \\\\y", L"\"x \\\\y\""},
        {L"x \\\\", L"\"x \\\\\\\\\""},
    };
    for (const auto& c : cases)
        EXPECT_EQ(quote_windows_argument(c.in), c.out) << testing::PrintToString(std::wstring(c.in));
}

}  // namespace
