// The autocompile process with shell commands standing in for the
// toolchain: publications committed one per poll, how the output is judged,
// the back-off and the one warning, the command-length limit, the child's
// environment block, and shutdown ending the child's whole group. The
// monotonic clock is the host's plus an offset the tests move to pass a
// back-off. The state is the process's, so each test stands alone in the
// process ctest gives it.
#include <gtest/gtest.h>

#include <signal.h>

#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <regex>
#include <string>
#include <thread>
#include <vector>

#include "overlay/autocompile.h"
#include "overlay/overlay_cache.h"
#include "overlay/overlay_internal.h"
#include "overlay/overlay_loader.h"
#include "tests/support/scratch_dir.h"
#include "tests/support/process_gone.h"

namespace fs = std::filesystem;
using namespace kv_overlay;

namespace {
// Nanoseconds the wrapped clock adds to the host's time. Only pass_backoff changes it, and it only
// adds, so the clock the code under test reads never runs backwards.
uint64_t s_clock_offset_ns = 0;
}

extern "C" {
uint64_t __real__ZN11KestravinV418host_clock_mono_nsEv();
// The linker's --wrap option sends calls of KestravinV4::host_clock_mono_ns here and leaves the
// host's own function under the __real_ name. Both names hold the already mangled symbol, so they
// need extern "C"; C++ linkage would mangle them a second time and the linker would not match
// them.
uint64_t __wrap__ZN11KestravinV418host_clock_mono_nsEv()
{
    return __real__ZN11KestravinV418host_clock_mono_nsEv() + s_clock_offset_ns;
}
}

namespace {

// Moves the clock by 600 s in one step. The longest wait the tests expect is 300000 ms, which is
// 300 s, so one call ends it without sleeping.
void pass_backoff() { s_clock_offset_ns += 600ull * 1000000000ull; }

std::string status()
{
    char buf[4096];
    autocompile_status_json(buf, sizeof buf);
    return buf;
}

// A number field of the status.
long long field(const std::string& name)
{
    // The key is searched with both quotes and its colon, so "fails" cannot match inside
    // "consecutive_fails". The value starts name.size() + 3 characters after the match: 4 + 3 = 7
    // for "runs".
    const std::string s = status();
    const size_t at = s.find("\"" + name + "\":");
    // A missing key gives -999, so it does not pass for a count of zero.
    if (at == std::string::npos)
        return -999;
    return std::atoll(s.c_str() + at + name.size() + 3);
}

bool idle() { return status().find("\"state\":\"idle\"") != std::string::npos; }

// Polls, as the VBlank work does, until the run is reaped.
void poll_to_idle()
{
    // At most 2000 polls with 2 ms sleeps, about 4 s, so a child that does not end fails the test
    // instead of hanging it.
    for (int k = 0; k < 2000 && autocompile_busy(); k++) {
        autocompile_poll_main();
        std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
    // A fatal assertion in a helper leaves the helper alone; the calling test goes on after it.
    ASSERT_TRUE(idle()) << status();
}

// One whole run of command; whether it counted as a failure.
bool run_fails(const std::string& command)
{
    autocompile_configure(command.c_str(), "");
    // Read before the run and compared after it, so the answer is about this run, whatever earlier
    // ones added to the count.
    const long long fails = field("fails");
    EXPECT_EQ(autocompile_request(), 1) << command;
    poll_to_idle();
    // A failed run starts a back-off in which requests return 0. Passing it here lets the next run
    // start at once.
    pass_backoff();
    return field("fails") != fails;
}

TEST(Autocompile, AFreshStatusIsAllZeros)
{
    // The whole text is compared, so a status field that is added, renamed or moved has to be
    // changed here too.
    EXPECT_EQ(status(),
              "{\"degraded\":0,\"degraded_reason\":\"\",\"configured\":0,\"state\":\"idle\",\"runs\":0,\"fails\":0,"
              "\"rescans\":0,\"last_exit\":0,\"consecutive_fails\":0,\"retry_ms\":0,\"shard_ok\":0,\"shard_fail\":0,"
              "\"shard_skipped\":0,\"shard_fail_total\":0,\"shard_result_seen\":0,\"publish_ready\":0,"
              "\"publish_ready_highwater\":0,\"publish_preparing\":0,\"publish_prepare_count\":0,"
              "\"publish_prepare_fail\":0,\"publish_prepare_retry\":0,\"publish_prepare_giveup\":0,"
              "\"publish_prepare_total_us\":0,\"publish_prepare_max_us\":0,\"publish_prepare_last_us\":0,"
              "\"output_tail\":\"\"}");
    EXPECT_EQ(autocompile_degraded_reason(), nullptr);
    // Without a command a request starts nothing and returns 0, and polling or shutting down must
    // still be possible.
    EXPECT_EQ(autocompile_request(), 0);
    autocompile_poll_main();
    autocompile_shutdown();
    // A provider is returned even with nothing configured; its configured() answer, not a null
    // pointer, says so.
    const CodeProvider* p = code_provider_active();
    EXPECT_STREQ(p->name, "gcc");
    EXPECT_EQ(p->configured(), 0);
    EXPECT_EQ(p->busy(), 0);
}

TEST(Autocompile, TwoPublicationsAreCommittedByTwoPollsThenTheRunIsIdle)
{
    kv_test::ScratchDir dir{"ac_", KV_TEST_SCRATCH};
    loader_reset();
    // The gc1234abcd part of the directory name spells the 0x1234ABCD given to overlay_loader_init
    // below, so the two have to change together.
    const fs::path tier = dir / "cache" / "game" / "gcc" / "linux-x64" / "cg18_0bea7895_gc1234abcd_f2";
    fs::create_directories(tier);
    // The scan runs while the directory is still empty, so the libraries copied afterwards can
    // become known through the publication lines alone.
    ASSERT_EQ(overlay_loader_init((dir / "cache").c_str(), "game", 0x1234ABCDu), 1);
    // Built after the scan, as the toolchain does while the game runs.
    std::string paths[2];
    // A stem is the region and the CRC field of a library's name. In its manifest the F line gives
    // a function's address and CRC, the R line a range's start and its length in hex, here 16
    // bytes.
    const char* stems[2] = {"00020000_00000001", "00030000_00000002"};
    const char* manifests[2] = {"F 80020000 0\nR 80020000 10\n", "F 80030000 0\nR 80030000 10\n"};
    for (int k = 0; k < 2; k++) {
        paths[k] = (tier / (std::string(stems[k]) + ".so")).string();
        fs::copy_file(fs::path(KV_OVERLAY_FIXTURES) / "good.so", paths[k]);
        kv_test::write_file(tier / (std::string(stems[k]) + ".ranges"),
                            std::vector<uint8_t>(manifests[k], manifests[k] + std::strlen(manifests[k])));
    }
    // The shell prints what the toolchain would: one line for each published library, then the
    // result line whose ok=2 the status must repeat.
    autocompile_configure(("echo 'PSX_SHARD_PUBLISHED " + paths[0] + "'; echo 'PSX_SHARD_PUBLISHED " + paths[1] +
                           "'; echo 'PSX_SHARD_RESULT ok=2 failed=0 skipped=0'")
                              .c_str(),
                          "");
    // Nothing is loaded yet, so both commits counted below come from the polls.
    ASSERT_EQ(g_cand_count, 0);
    ASSERT_EQ(autocompile_request(), 1);
    EXPECT_EQ(autocompile_request(), 0);   // one run at a time
    EXPECT_EQ(autocompile_busy(), 1);

    std::vector<int> commits_per_poll;
    for (int k = 0; k < 2000 && autocompile_busy(); k++) {
        const int before = g_cand_count;
        autocompile_poll_main();
        // Polls that commit nothing are left out, so the list holds one number for each poll that
        // did. Two libraries committed by the same poll would give {2} instead of {1, 1}.
        if (g_cand_count != before)
            commits_per_poll.push_back(g_cand_count - before);
        if (autocompile_busy()) {
            EXPECT_EQ(autocompile_request(), 0);   // nor while done but not reaped
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
    EXPECT_EQ(commits_per_poll, (std::vector<int>{1, 1}));
    EXPECT_TRUE(idle()) << status();
    EXPECT_EQ(field("runs"), 1);
    EXPECT_EQ(field("fails"), 0);
    EXPECT_EQ(field("shard_ok"), 2);
    EXPECT_EQ(field("shard_result_seen"), 1);
    EXPECT_EQ(field("publish_prepare_count"), 2);
    EXPECT_EQ(field("last_exit"), 0);
    EXPECT_EQ(field("rescans"), 3);   // each commit, and the reaping
    loader_reset();
}

// Runs each command to its end and checks whether it counted as a failure. A run passes with exit
// status 0 and a complete, well-formed result line without failed shards; a malformed result line
// does not count, and a later good one can still make the run pass.
TEST(Autocompile, OutputIsJudgedLineByLine)
{
    // Joined to several of the commands below, so that the added part alone decides: with "exit 3"
    // after it the run fails although its result line is good.
    const std::string ok = "echo 'PSX_SHARD_RESULT ok=1 failed=0 skipped=0'";
    struct {
        const char* what;
        std::string command;
        bool fails;
    } cases[] = {
        {"a plain result line", ok, false},
        {"further name=digits tokens", "printf 'PSX_SHARD_RESULT ok=1 failed=0 skipped=2 t_ms=15\\tparts=3 \\r\\n'",
         false},
        {"a token that is not all digits", "echo 'PSX_SHARD_RESULT ok=1 failed=0 skipped=0 t=1x'", true},
        {"a token without a value", "echo 'PSX_SHARD_RESULT ok=1 failed=0 skipped=0 t='", true},
        {"a negative count", "echo 'PSX_SHARD_RESULT ok=-1 failed=0 skipped=0'", true},
        {"a count past 32 bits", "echo 'PSX_SHARD_RESULT ok=4294967296 failed=0 skipped=0'", true},
        {"a failed count", "echo 'PSX_SHARD_RESULT ok=1 failed=1 skipped=0'", true},
        {"a non-zero exit", ok + "; exit 3", true},
        {"no output at all", "true", true},
        {"no result line", "echo compiling", true},
        {"a last line without its end", "printf 'PSX_SHARD_RESULT ok=1 failed=0 skipped=0'", true},
        {"an overlong line before the result", "head -c 2000 /dev/zero | tr '\\0' x; echo; " + ok, true},
        {"a published path of 768 characters", "echo PSX_SHARD_PUBLISHED /$(head -c 767 /dev/zero | tr '\\0' p); " + ok,
         true},
        {"a published path outside the cache", "echo 'PSX_SHARD_PUBLISHED /etc/passwd'; " + ok, true},
        {"an empty published path is just output", "echo 'PSX_SHARD_PUBLISHED '; " + ok, false},
        {"a later well-formed line", "echo 'PSX_SHARD_RESULT ok=1 failed=0 skipped=0 t=x'; " + ok, false},
    };
    // The table's order has no effect on the outcome, because run_fails compares the failure count
    // around its own run and passes the back-off after it.
    for (const auto& c : cases)
        EXPECT_EQ(run_fails(c.command), c.fails) << c.what;
    // The failed count of a run adds to the process's total.
    EXPECT_EQ(field("shard_fail_total"), 1);
}

// The wait after n failures in a row is 1000 ms doubled n - 1 times and capped at 300000 ms: the
// ninth gives 256000, and the tenth would give 512000 but stays at 300000. The warning comes with
// the third failure and not again in the eight after it.
TEST(Autocompile, ThreeFailuresWarnOnceAndTheWaitDoubles)
{
    autocompile_configure("sh -c 'exit 1'", "");
    const long long waits[] = {1000, 2000, 4000, 8000, 16000, 32000, 64000, 128000, 256000, 300000, 300000};
    for (int k = 0; k < 11; k++) {
        // Capturing starts before the request, so a warning is seen whether starting, polling or
        // reaping the run prints it.
        testing::internal::CaptureStdout();
        ASSERT_EQ(autocompile_request(), 1) << k;
        poll_to_idle();
        const std::string out = testing::internal::GetCapturedStdout();
        EXPECT_EQ(field("consecutive_fails"), k + 1);
        EXPECT_LE(field("retry_ms"), waits[k]) << k;
        // The offset stands still while a run is reaped and its status read, but the host's clock
        // goes on. The remaining wait may therefore be up to 200 ms shorter than the full one.
        EXPECT_GT(field("retry_ms"), waits[k] - 200) << k;
        EXPECT_EQ(autocompile_request(), 0);   // before the deadline
        if (k == 2) {
            EXPECT_NE(out.find("kestravin: WARNING: overlay autocompile has failed 3 consecutive runs (last exit 1).\n"),
                      std::string::npos)
                << out;
            // The command prints nothing, so the warning shows its placeholder in place of
            // compiler output.
            EXPECT_NE(out.find("  Last compiler output:\n    (no output captured)\n"), std::string::npos) << out;
            ASSERT_NE(autocompile_degraded_reason(), nullptr);
            // rfind with position 0 tests for a prefix; the advice after the semicolon is left
            // open.
            EXPECT_EQ(std::string(autocompile_degraded_reason()).rfind("overlay autocompile failed 3 consecutive runs "
                                                                       "(last exit 1);",
                                                                       0),
                      0u);
            EXPECT_EQ(field("degraded"), 1);
        } else {
            EXPECT_EQ(out.find("WARNING"), std::string::npos) << k << out;
        }
        // Without this the next request would return 0, as the one before the deadline does.
        pass_backoff();
    }
    // A success clears the back-off but not the reason.
    autocompile_configure("echo 'PSX_SHARD_RESULT ok=0 failed=0 skipped=0'", "");
    // A result line with all counts at zero is a success: a run that had nothing to build is no
    // failure.
    ASSERT_EQ(autocompile_request(), 1);
    poll_to_idle();
    EXPECT_EQ(field("consecutive_fails"), 0);
    EXPECT_EQ(field("retry_ms"), 0);
    EXPECT_NE(autocompile_degraded_reason(), nullptr);
}

TEST(Autocompile, TheFirstDegradedReasonStays)
{
    kv_test::ScratchDir dir{"ac_", KV_TEST_SCRATCH};
    testing::internal::CaptureStdout();
    // Two things are wrong with this command, the interpreter and the --recompiler path. Both are
    // reported on stdout, but only the first becomes the degraded reason.
    autocompile_configure("/no/such/interpreter script.py --recompiler missing/kestravin-game", dir.path().c_str());
    const std::string out = testing::internal::GetCapturedStdout();
    EXPECT_NE(out.find("kestravin: overlay autocompile interpreter '/no/such/interpreter' does not resolve on PATH"),
              std::string::npos)
        << out;
    // A relative --recompiler path is taken from the directory given as the second argument of
    // autocompile_configure.
    const std::string resolved = (dir / "missing/kestravin-game").string();
    EXPECT_NE(out.find("kestravin: WARNING: overlay autocompile --recompiler \"missing/kestravin-game\" does not exist "
                       "(resolved to \"" + resolved + "\")."),
              std::string::npos)
        << out;
    const std::string first = "overlay autocompile interpreter \"/no/such/interpreter\" does not resolve on PATH;";
    ASSERT_NE(autocompile_degraded_reason(), nullptr);
    EXPECT_EQ(std::string(autocompile_degraded_reason()).rfind(first, 0), 0u);
    EXPECT_EQ(autocompile_configured(), 1);   // it still runs, and fails
    // Three failures in a row would set a reason of their own, as the test above shows. Here one
    // is already set, and it must stay.
    for (int k = 0; k < 3; k++) {
        testing::internal::CaptureStdout();
        ASSERT_EQ(autocompile_request(), 1);
        poll_to_idle();
        const std::string warned = testing::internal::GetCapturedStdout();
        if (k == 2) {
            // 127 is the shell's exit status for a command it cannot find, so the command did
            // reach a shell.
            EXPECT_NE(warned.find("(last exit 127)"), std::string::npos) << warned;
        }
        pass_backoff();
    }
    EXPECT_EQ(std::string(autocompile_degraded_reason()).rfind(first, 0), 0u);

    // A program found on PATH is named.
    testing::internal::CaptureStdout();
    // The check ends at the slash because sh lies in different directories on different hosts.
    autocompile_configure("sh -c true", "");
    EXPECT_NE(testing::internal::GetCapturedStdout().find("kestravin: overlay autocompile interpreter: /"),
              std::string::npos);
}

TEST(Autocompile, ACommandOfTheLimitIsRefusedAndOneShorterIsNot)
{
    // "true #" is 6 characters, so the padding brings the command to 8192. The padding is a shell
    // comment and would not change what the command does.
    const std::string too_long = "true #" + std::string(8192 - 6, 'x');
    ASSERT_EQ(too_long.size(), 8192u);
    // This refusal goes to stderr, unlike the interpreter messages and the failure warning, which
    // are captured from stdout.
    testing::internal::CaptureStderr();
    autocompile_configure(too_long.c_str(), "");
    EXPECT_EQ(testing::internal::GetCapturedStderr(),
              "kestravin: overlay autocompile command is 8192 chars, over the 8191-char limit; autocompile DISABLED. "
              "Shorten the command (an @file for long --force-interior lists) instead of relying on truncation.\n");
    EXPECT_EQ(autocompile_configured(), 0);
    EXPECT_EQ(autocompile_request(), 0);
    EXPECT_EQ(field("configured"), 0);

    const std::string head = "echo 'PSX_SHARD_RESULT ok=0 failed=0 skipped=0' #";
    // One character below the refused length. The run must succeed, which shows that the long
    // command arrives in a form the shell can run.
    const std::string longest = head + std::string(8191 - head.size(), 'x');
    ASSERT_EQ(longest.size(), 8191u);
    autocompile_configure(longest.c_str(), "");
    EXPECT_EQ(autocompile_configured(), 1);
    ASSERT_EQ(autocompile_request(), 1);
    poll_to_idle();
    EXPECT_EQ(field("fails"), 0);
}

TEST(Autocompile, TheChildGetsItsOwnEnvironmentAndDirectory)
{
    kv_test::ScratchDir dir{"ac_", KV_TEST_SCRATCH};
    autocompile_set_cache_paths("/cache/dir", "/captures.json");
    // The variables are expanded by the child's shell, so the line it prints shows the environment
    // and the directory it was really given.
    autocompile_configure("echo \"[$PSX_OVERLAY_CACHE_DIR|$PSX_OVERLAY_CAPTURES|$PSX_OVERLAY_LIVE_AUTOCOMPILE|"
                          "$PSX_OVERLAY_FLAVOR|$PSX_OVERLAY_ARCH_ABI|$(pwd)]\"",
                          dir.path().c_str());
    ASSERT_EQ(autocompile_request(), 1);
    poll_to_idle();
    // pwd in the child gives the directory with its links resolved, so the expected text uses the
    // canonical path.
    const std::string expect = "[/cache/dir|/captures.json|1|2|linux-x64|" + fs::canonical(dir.path()).string() + "]";
    // The newline echo prints is escaped in the JSON, so a backslash and an n are searched for.
    EXPECT_NE(status().find("\"output_tail\":\"" + expect + "\\n\""), std::string::npos) << status();
    // None of it was set in this process, where other threads read the environment.
    EXPECT_EQ(std::getenv("PSX_OVERLAY_ARCH_ABI"), nullptr);
    EXPECT_EQ(std::getenv("PSX_OVERLAY_LIVE_AUTOCOMPILE"), nullptr);
    // The command prints no result line, so its run counted as failed and the next request would
    // be refused without this.
    pass_backoff();

    // Without cache paths neither variable is passed.
    autocompile_set_cache_paths(nullptr, "");
    // The form ${NAME-unset} gives "unset" for a missing variable but nothing for an empty one, so
    // passing an empty value would fail the check. A null and an empty path both have to leave the
    // variable out.
    autocompile_configure("echo \"[${PSX_OVERLAY_CACHE_DIR-unset}|${PSX_OVERLAY_CAPTURES-unset}]\"", "");
    ASSERT_EQ(autocompile_request(), 1);
    poll_to_idle();
    EXPECT_NE(status().find("\"output_tail\":\"[unset|unset]\\n\""), std::string::npos) << status();
}

TEST(Autocompile, ShutdownDuringARunEndsTheChildAndEverythingItStarted)
{
    // The shell starts a sleep in the background, prints its own process id and that of the sleep,
    // then waits in a second sleep. Both ids are alive for about a minute unless something ends
    // them.
    autocompile_configure("sleep 60 & echo \"$$ $!\"; sleep 60", "");
    ASSERT_EQ(autocompile_request(), 1);
    std::smatch m;
    // The match keeps iterators into this string, so it has to outlive m and stay unchanged once
    // the search has succeeded.
    std::string s;
    const std::regex pids("\"output_tail\":\"([0-9]+) ([0-9]+)\\\\n\"");
    // No poll is made here, so the output has to reach the status while the child is still
    // running. The wait is bounded at 500 steps of 10 ms, about 5 s.
    for (int k = 0; k < 500 && !std::regex_search(s = status(), m, pids); k++)
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    // The whole match and its two groups; a search that failed leaves m empty.
    ASSERT_EQ(m.size(), 3u) << s;
    const int child = std::stoi(m[1]), grandchild = std::stoi(m[2]);
    EXPECT_EQ(autocompile_busy(), 1);
    autocompile_shutdown();
    EXPECT_EQ(autocompile_busy(), 0);
    EXPECT_TRUE(kv_test::process_gone(child));
    EXPECT_TRUE(kv_test::process_gone(grandchild));
}

TEST(Autocompile, TheToolchainIsACompilerOnPath)
{
    kv_test::ScratchDir dir{"ac_", KV_TEST_SCRATCH};
    fs::create_directories(dir / "bin");
    kv_test::write_file(dir / "bin" / "clang", std::vector<uint8_t>{'#'});
    const char* saved = std::getenv("PATH");
    // Copied at once, because setenv may invalidate the pointer getenv returned.
    const std::string keep = saved ? saved : "";
    // Before the directory that counts come two empty entries, one that does not exist and one of
    // 501 characters. The lookup must get past each of them to find clang.
    const std::string path = "::/no/such/dir:/" + std::string(500, 'l') + ":" + (dir / "bin").string();
    setenv("PATH", path.c_str(), 1);
    EXPECT_EQ(autocompile_toolchain_available(), 1);
    // The answer stays 1 with no compiler on PATH because the first lookup is kept, so this test
    // needs a process that has not asked before.
    setenv("PATH", "/no/such/dir", 1);
    EXPECT_EQ(autocompile_toolchain_available(), 1);   // looked up once
    setenv("PATH", keep.c_str(), 1);
}

}  // namespace
