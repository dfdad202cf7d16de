// The crash handlers, the fatal halt and the freeze watchdog in the built
// program: the test-only crash fixture (the demo, headless, with one deed
// done at its 60th vblank) runs as a child, and the files it leaves in its
// state directory are read back as JSON.
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include <algorithm>
#include <atomic>
#include <cstdlib>
#include <ctime>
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

// The members of each file, in their order: the formats tools read.
const std::vector<std::string> k_report_members = {
    "reason", "exit_origin", "autocompile_degraded", "autocompile_degraded_reason", "build", "timestamp", "frame",
    "dispatch_depth", "last_func_addr", "last_store_pc", "interp_unsupported", "seh", "cpu", "ram_peeks",
    "overlay_loader", "recursion_func", "recent_fn", "reentry_interp_8001A954", "dispatch_8001A954",
    "dispatch_80046264", "native_stack", "dispatch_tail", "unknown_dispatch_tail", "segment_misses",
    "dirty_block_tail"};
const std::vector<std::string> k_dump_members = {
    "backend", "wall_clock_epoch", "frame_count", "psx_cycle_count", "current_func", "last_store_pc", "total_checks",
    "dispatch_count", "in_exception", "exception_entries", "exception_reentry_blocks", "sio_stat", "sio_ctrl",
    "sio_card_active", "i_stat", "i_mask", "mc_max_state", "tx_writes", "dirty_ram_blocks", "dirty_ram_insns",
    "dirty_pump_max_gap_insns", "dirty_pump_count", "tcp_send_stall_ms", "tcp_clients_dropped", "bail_first",
    "bail_resolved", "bail_flattened", "bail_anomaly", "present_slow_count", "present_vsync_disabled", "wedge_kind",
    "wedge_kind_name", "caps", "heartbeat_ring", "wtrace_all", "wtrace", "frame_history", "sio_pc_trace",
    "thread_trace", "restore_trace", "fn_entry", "dirty_block", "main_stack", "main_stack_samples", "cpu",
    "scratchpad", "ram_peeks"};
const std::vector<std::string> k_heartbeat_members = {
    "backend", "wall_clock_epoch", "frame_count", "psx_cycle_count", "current_func", "last_store_pc", "total_checks",
    "dispatch_count", "in_exception", "post_exception_cooldown", "exception_entries", "exception_reentry_blocks",
    "sio_irq_pending", "sio_irq_countdown", "sio_stat", "sio_ctrl", "sio_card_active", "i_stat", "i_mask",
    "mc_max_state", "tx_writes", "dirty_ram_blocks", "dirty_ram_insns", "dirty_pump_max_gap_insns",
    "dirty_pump_count", "t1_count", "t1_target", "t1_mode", "t1_clock_src", "t1_irq_on_target", "t1_irq_fired",
    "bail_top_site_ra", "bail_top_wild_pc", "bail_top_site_sp", "bail_top_guest_sp", "bail_top_count",
    "bail_unique_keys", "bail_first_site_ra", "bail_first_wild_pc", "bail_first_frame", "bail_first_in_exc",
    "ra_tw_latched", "ra_tw_site", "ra_tw_pc", "ra_tw_prev_ra", "ra_tw_frame", "ra_tw_in_exc", "ra_tw_sp",
    "vblank_raise_count", "vblank_deliver_count", "vblank_ack_count", "irq_deliver_count", "tcp_send_stall_ms",
    "tcp_clients_dropped", "bail_first", "bail_resolved", "bail_flattened", "bail_anomaly", "automatic_freeze_dumps",
    "failed_freeze_dumps", "suppressed_freeze_events", "automatic_freeze_dump_limit", "fatal", "ring", "cpu",
    "scratchpad", "ram_peeks"};

// The members of the object text holds, in its order.
std::vector<std::string> members(const std::string& text)
{
    std::vector<std::string> v;
    const nlohmann::ordered_json object = nlohmann::ordered_json::parse(text);
    for (const auto& item : object.items())
        v.push_back(item.key());
    return v;
}
// want without the members left out.
std::vector<std::string> without(std::vector<std::string> want, const std::string& left_out)
{
    std::erase(want, left_out);
    return want;
}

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
    // The freeze dumps left, as written and parsed.
    std::vector<std::string> dump_texts() const
    {
        std::vector<std::string> v;
        for (const auto& e : fs::directory_iterator(state()))
            if (e.path().filename().string().rfind("psx_freeze_dump_psx-runtime_", 0) == 0)
                v.push_back(read_file(e.path()));
        return v;
    }
    std::vector<json> dumps() const
    {
        std::vector<json> v;
        for (const std::string& text : dump_texts())
            v.push_back(json::parse(text));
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
        EXPECT_EQ(members(read_file(state() / "psx_last_run_report.json")),
                  c.signal == SIGSEGV ? k_report_members : without(k_report_members, "seh"));
        EXPECT_EQ(rep["reason"], c.reason);
        EXPECT_EQ(rep["exit_origin"], "unknown");
        // The time in UTC, as the C library would give it.
        std::tm tm{};
        const std::string stamp = rep["timestamp"];
        ASSERT_NE(strptime(stamp.c_str(), "%Y-%m-%dT%H:%M:%SZ", &tm), nullptr) << stamp;
        EXPECT_LE(std::llabs(static_cast<long long>(timegm(&tm) - std::time(nullptr))), 60) << stamp;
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
        EXPECT_EQ(members(dump_texts()[0]), k_dump_members);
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
        const char* reason;  // as JSON reads it (null: 191 of the 400 characters)
    } cases[] = {
        {"fatal_quote", "\"reason\": \"bad \\\"gate\\\"at the second line\",", "bad \"gate\"at the second line"},
        {"fatal_null", "\"reason\": \"(fatal)\",", "(fatal)"},
        // Cut at 382 bytes, a character boundary.
        {"fatal_long", "\"reason\": \"\xC3\xA9\xC3\xA9", nullptr},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.mode);
        fs::remove_all(state());
        const kv_test::ProgramResult r = run(c.mode);
        EXPECT_EQ(r.status, 1) << r.out << r.err;
        const std::string text = read_file(state() / "psx_last_run_report.json");
        EXPECT_NE(text.find(c.raw), std::string::npos) << text.substr(0, 200);
        const json rep = json::parse(text);
        if (c.reason) {
            EXPECT_EQ(rep["reason"], c.reason);
        } else {
            std::string want;
            for (int i = 0; i < 191; i++)
                want += "\xC3\xA9";
            EXPECT_EQ(rep["reason"], want);
        }
        EXPECT_FALSE(rep.contains("seh"));
        EXPECT_EQ(count_kind(dumps(), "fatal"), 1u);
    }
}

// A dispatch nothing can run stops the run; the report's tail lists it after
// the one survived before it, oldest first, with the registers it came with,
// and the report holds the segment misses and the block log of the run.
TEST_F(CrashProgram, AnUnknownDispatchStopIsInTheReportsTail)
{
    const kv_test::ProgramResult r = run("unknown_dispatch");
    EXPECT_EQ(r.status, 1) << r.out << r.err;
    EXPECT_EQ(read_file(state() / "psx_crash.txt").rfind("FAIL-FAST unknown dispatch: addr=0x801FFF00", 0), 0u);
    const json rep = report();
    EXPECT_EQ(rep["reason"], "fail_fast_unknown_dispatch");
    const json& tail = rep["unknown_dispatch_tail"];
    EXPECT_EQ(tail["total"], 2);
    ASSERT_EQ(tail["count"], 2);
    const json& first = tail["entries"][0];
    EXPECT_EQ(first["seq"], 0);
    EXPECT_EQ(first["addr"], "0x80123450");
    EXPECT_EQ(first["phys"], "0x00123450");
    EXPECT_EQ(first["ra"], "0x80010010");
    EXPECT_EQ(first["a0"], "0x00000001");
    EXPECT_EQ(first["a1"], "0x00000002");
    const json& stop = tail["entries"][1];
    EXPECT_EQ(stop["seq"], 1);
    EXPECT_EQ(stop["addr"], "0x801FFF00");
    EXPECT_EQ(stop["phys"], "0x001FFF00");
    EXPECT_GE(stop["frame"].get<uint64_t>(), 59u);

    // The core's segment misses, most frequent first, and the block log's
    // newest record.
    EXPECT_EQ(rep["segment_misses"],
              json::parse(R"({"total": 3, "unique": 2, "top": [
                  {"pc": "0x00012340", "home": "0x80012340", "count": 2, "kind": "game"},
                  {"pc": "0xA0000500", "home": "0xBFC00500", "count": 1, "kind": "bios"}]})"));
    const json& block = rep["dirty_block_tail"];
    ASSERT_EQ(block["count"], 1) << block;
    EXPECT_EQ(block["entries"][0]["seq"].get<uint64_t>() + 1, block["total"].get<uint64_t>());
    EXPECT_EQ(block["entries"][0]["target"], "0x80100000");
    EXPECT_EQ(block["entries"][0]["ra"], "0x80010008");
    EXPECT_EQ(block["entries"][0]["a1"], "0x00000002");
    EXPECT_EQ(block["entries"][0]["frame"], 9);
}

// The emulation thread kept in host code for three seconds or more (until
// the dump is there on a loaded machine): one hard-freeze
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
        bool ring_grew = false, ring_emptied = false;
        while (!done) {
            const std::string text = read_file(state() / "psx_freeze_heartbeat.json");
            if (!text.empty()) {
                reads++;
                const json beat = json::parse(text, nullptr, false);
                if (beat.is_discarded())
                    unparsed++;
                else if (!beat["ring"].empty())
                    ring_grew = true;
                else if (ring_grew && !done)
                    ring_emptied = true;
            }
            std::this_thread::sleep_for(std::chrono::milliseconds(3));
        }
        child.join();
        ASSERT_EQ(r.status, 0) << r.out << r.err;
        EXPECT_GT(reads, 100u);
        EXPECT_EQ(unparsed, 0u);
        const std::string beat_text = read_file(state() / "psx_freeze_heartbeat.json");
        EXPECT_EQ(members(beat_text), k_heartbeat_members);
        const json beat = json::parse(beat_text);
        EXPECT_EQ(beat["backend"], "psx-runtime");
        EXPECT_TRUE(beat["fatal"].is_null());
        // The ring starts anew when a pause begins.
        EXPECT_TRUE(ring_grew);
        if (paused) {
            EXPECT_TRUE(ring_emptied);
        }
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
