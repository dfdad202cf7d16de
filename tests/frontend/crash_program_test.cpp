// The crash handlers, the fatal halt and the freeze watchdog in the built
// program: the test-only crash fixture (the demo, headless, with one deed
// done at its 60th vblank) runs as a child, and the files it leaves in its
// state directory are read back as JSON.
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include <atomic>
#include <csignal>
#include <filesystem>
#include <fstream>
#include <random>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "tests/support/run_program.h"

namespace fs = std::filesystem;
using nlohmann::json;

namespace {

std::string read_file(const fs::path& p)
{
    std::ifstream f(p, std::ios::binary);
    std::stringstream s;
    s << f.rdbuf();
    return s.str();
}

class CrashProgram : public ::testing::Test {
protected:
    void SetUp() override
    {
        std::random_device rd;
        dir = fs::path(KV_TEST_SCRATCH) / ("crash_" + std::to_string(rd()) + std::to_string(rd()));
        fs::create_directories(dir / "work");
    }
    void TearDown() override
    {
        std::error_code ec;
        fs::remove_all(dir, ec);
    }
    kv_test::ProgramResult run(const std::string& mode)
    {
        return kv_test::run_program({KV_CRASH_FIXTURE, mode, state().string()},
                                    {{"PSX_HEADLESS", ""}, {"PSX_EXIT_HALT", ""}, {"DISPLAY", ""}}, dir / "work");
    }
    fs::path state() const { return dir / "state"; }
    json report() const { return json::parse(read_file(state() / "psx_last_run_report.json")); }
    // The freeze dumps left, parsed.
    std::vector<json> dumps() const
    {
        std::vector<json> v;
        for (const auto& e : fs::directory_iterator(state()))
            if (e.path().filename().string().rfind("psx_freeze_dump_psx-runtime_", 0) == 0)
                v.push_back(json::parse(read_file(e.path())));
        return v;
    }
    static size_t count_kind(const std::vector<json>& dumps, const std::string& name)
    {
        size_t n = 0;
        for (const json& d : dumps)
            n += d["wedge_kind_name"] == name;
        return n;
    }

    fs::path dir;
};

// The report and the fatal dump of a crash: the "seh" member only for a
// fault, and the process ends by the signal itself (no exit status).
TEST_F(CrashProgram, ACrashSignalWritesTheReportAndTheFatalDumpAndEndsByTheSignal)
{
    const struct {
        const char* mode;
        int signal;
        const char* reason;
    } cases[] = {
        {"null_write", SIGSEGV, "seh"},
        {"abort", SIGABRT, "signal_6"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.mode);
        fs::remove_all(state());
        const kv_test::ProgramResult r = run(c.mode);
        EXPECT_EQ(r.status, -1) << r.out << r.err;
        EXPECT_EQ(r.term_signal, c.signal) << r.err;
        const json rep = report();
        EXPECT_EQ(rep["reason"], c.reason);
        EXPECT_EQ(rep["exit_origin"], "unknown");
        EXPECT_GE(rep["frame"].get<uint64_t>(), 60u);
        EXPECT_TRUE(rep["cpu"].is_object());
        EXPECT_EQ(rep["ram_peeks"]["scratchpad"]["len"], 1024);
        // The whole report, past the checkpoint: the host stack was scanned
        // and found the fixture's calls.
        ASSERT_TRUE(rep["native_stack"].is_object());
        EXPECT_GT(rep["native_stack"]["total_frames"].get<uint64_t>(), 0u);
        EXPECT_TRUE(rep.contains("dirty_block_tail"));
        if (c.signal == SIGSEGV) {
            ASSERT_TRUE(rep.contains("seh"));
            const json& seh = rep["seh"];
            EXPECT_EQ(seh["access"], "write");
            EXPECT_EQ(seh["fault_addr"], "0x0");
            EXPECT_EQ(seh["code"], "0x0000000B");
            const std::string module = seh["module"];
            EXPECT_EQ(fs::path(module).filename(), "crash_fixture") << module;
            EXPECT_FALSE(seh["stack_scan"].empty());
        } else {
            EXPECT_FALSE(rep.contains("seh"));
        }
        const std::vector<json> d = dumps();
        ASSERT_EQ(d.size(), 1u);
        EXPECT_EQ(d[0]["wedge_kind"], 4);
        EXPECT_EQ(d[0]["wedge_kind_name"], "fatal");
        EXPECT_TRUE(d[0]["main_stack"].empty());
        EXPECT_TRUE(d[0]["main_stack_samples"].empty());
    }
}

// A fatal stop: status 1, its reason escaped (a quote gets its backslash, a
// line end is left out), "(fatal)" for none; the exit handler that follows
// does not write over it.
TEST_F(CrashProgram, AFatalStopWritesItsReasonEscapedAndExitsWithOne)
{
    const struct {
        const char* mode;
        const char* raw;     // as the file holds it
        const char* reason;  // as JSON reads it
    } cases[] = {
        {"fatal_quote", "\"reason\": \"bad \\\"gate\\\"at the second line\",", "bad \"gate\"at the second line"},
        {"fatal_null", "\"reason\": \"(fatal)\",", "(fatal)"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.mode);
        fs::remove_all(state());
        const kv_test::ProgramResult r = run(c.mode);
        EXPECT_EQ(r.status, 1) << r.out << r.err;
        const std::string text = read_file(state() / "psx_last_run_report.json");
        EXPECT_NE(text.find(c.raw), std::string::npos) << text.substr(0, 200);
        const json rep = json::parse(text);
        EXPECT_EQ(rep["reason"], c.reason);
        EXPECT_FALSE(rep.contains("seh"));
        EXPECT_EQ(count_kind(dumps(), "fatal"), 1u);
    }
}

// The emulation thread kept in host code for three seconds: one hard-freeze
// dump, with the thread's host stack taken while it was held (the
// fixture's own frames named); the same hold inside a pause: none. The
// heartbeat file parses whenever it is read.
TEST_F(CrashProgram, AHeldEmulationThreadGivesOneHardFreezeDumpButNotWhilePaused)
{
    for (const bool paused : {false, true}) {
        SCOPED_TRACE(paused ? "paused" : "running");
        fs::remove_all(state());
        std::atomic<bool> done{false};
        kv_test::ProgramResult r;
        std::thread child([&] {
            r = run(paused ? "hold_paused" : "hold");
            done = true;
        });
        size_t reads = 0, unparsed = 0;
        while (!done) {
            const std::string text = read_file(state() / "psx_freeze_heartbeat.json");
            if (!text.empty()) {
                reads++;
                if (!json::accept(text))
                    unparsed++;
            }
            std::this_thread::sleep_for(std::chrono::milliseconds(3));
        }
        child.join();
        ASSERT_EQ(r.status, 0) << r.out << r.err;
        EXPECT_GT(reads, 100u);
        EXPECT_EQ(unparsed, 0u);
        const json beat = json::parse(read_file(state() / "psx_freeze_heartbeat.json"));
        EXPECT_EQ(beat["backend"], "psx-runtime");
        EXPECT_TRUE(beat["fatal"].is_null());
        EXPECT_LE(beat["ring"].size(), 64u);
        EXPECT_EQ(report()["reason"], "atexit");

        const std::vector<json> d = dumps();
        if (paused) {
            EXPECT_EQ(count_kind(d, "hard_freeze"), 0u);
            continue;
        }
        ASSERT_EQ(count_kind(d, "hard_freeze"), 1u);
        for (const json& dump : d) {
            if (dump["wedge_kind_name"] != "hard_freeze")
                continue;
            EXPECT_EQ(dump["wedge_kind"], 1);
            EXPECT_GE(dump["heartbeat_ring"].size(), 20u);
            const json& stack = dump["main_stack"];
            ASSERT_FALSE(stack.empty());
            bool named = false;
            for (size_t i = 0; i < stack.size(); i++) {
                EXPECT_EQ(stack[i]["depth"], i);
                const std::string symbol = stack[i].value("symbol", "");
                named = named || symbol.find("after_vblank") != std::string::npos ||
                        symbol.find("hold") != std::string::npos;
            }
            EXPECT_TRUE(named) << stack.dump();
            EXPECT_TRUE(dump["main_stack_samples"].empty());
        }
    }
}

}  // namespace
