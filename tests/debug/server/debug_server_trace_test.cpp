// The interpreter's logs and their files, the function-entry trace, the
// unrunnable-dispatch and BIOS-call logs, the card, SIO-interrupt and
// event-block traces and the core's rings, through real TCP clients with a
// guest program running. Fixtures are put in place on the emulation thread.
#include <gtest/gtest.h>

#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>

#include "debug/debug_hooks.h"
#include "runtime/core/psx_dirty_dispatch.h"
#include "runtime/core/psx_fntrace.h"
#include "runtime/core/psx_memory.h"
#include "tests/debug/server/debug_server_harness.h"

using debug_test::Harness;
using debug_test::request;

namespace {

// Adds the line feed that ends a request. The reply comes back with its own closing line feeds,
// which the expectations below spell out.
std::string ask(const Harness& h, const std::string& json) { return request(h.port(), json + "\n"); }

// Reads the decimal number that follows the first "key": at or after from. The quotes are part of
// the search, so "total" does not match inside a longer key that ends in total. A missing key
// gives ~0ull rather than 0, so it cannot pass for a real count of zero.
unsigned long long number_after(const std::string& reply, const std::string& key, size_t from = 0)
{
    const size_t at = reply.find("\"" + key + "\":", from);
    // The 3 skips the two quotes and the colon: "total": is 5 + 3 = 8 characters, and the digits
    // start right after it.
    return at == std::string::npos ? ~0ull : std::strtoull(reply.c_str() + at + key.size() + 3, nullptr, 10);
}

// Counts records in a reply when given a record's opening key, such as {"seq":. The search moves
// on by one character, so overlapping matches would count too.
size_t occurrences(const std::string& text, const std::string& what)
{
    size_t n = 0;
    for (size_t at = text.find(what); at != std::string::npos; at = text.find(what, at + 1))
        n++;
    return n;
}

// A file that cannot be opened reads as an empty string, which still differs from the "[]\n"
// expected of an empty log.
std::string file_text(const std::string& path)
{
    std::ifstream f(path);
    std::stringstream s;
    s << f.rdbuf();
    return s.str();
}

// GoogleTest builds a new fixture, and with it a new Harness, for each test. The logs and rings
// the tests fill are globals outside it, so a test that overwrites them restores or clears them
// before it ends.
class DebugServerTrace : public ::testing::Test {
protected:
    Harness h;
};

// Each log holds its latest record: listed when it passes the filter (the
// instruction log's changed_only asks for a changed s0), written to a file
// inside the debug folder with the file's own key order.
TEST_F(DebugServerTrace, DirtyLogsListAndDumpFiles)
{
    const DirtyBlockLogRecord block_saved = g_dirty_ram_block_log;
    const DirtyInsnLogRecord insn_saved = g_dirty_ram_insn_log;
    const uint64_t block_seq = g_dirty_ram_block_log_seq, insn_seq = g_dirty_ram_insn_log_seq;
    // The expectations up to hold(false) count on the fixtures staying as placed, while commands
    // must still be answered.
    h.hold(true);
    h.on_emulation([] {
        // The initialisers run seq, target, ra, a0 to a3 (1 to 4), t0 to t2 (5 to 7), sp, frame.
        // The file keeps that order, but the listing puts sp before t0.
        g_dirty_ram_block_log = {4, 0x80100000u, 0x80010008u, 1, 2, 3, 4, 5, 6, 7, 0x801FFF00u, 9};
        // The counter is one past the record's own number: seq 4 with a counter of 5. Replies give
        // it as the total, while available stays 1 because only the latest record is kept.
        g_dirty_ram_block_log_seq = 5;
        g_dirty_ram_insn_log = {};
        g_dirty_ram_insn_log.pc = 0x80100010u;
        // Equal values before and after make this an instruction that left s0 alone, which
        // changed_only must drop.
        g_dirty_ram_insn_log.before_s0 = g_dirty_ram_insn_log.after_s0 = 0x1234u;
        g_dirty_ram_insn_log_seq = 1;
    });
    // The part that the listing and the dump file share; they differ only in the order of the
    // fields after a3.
    const std::string block = "{\"seq\":4,\"target\":\"0x80100000\",\"ra\":\"0x80010008\",\"a0\":\"0x00000001\","
                              "\"a1\":\"0x00000002\",\"a2\":\"0x00000003\",\"a3\":\"0x00000004\",";
    EXPECT_EQ(ask(h, "{\"cmd\":\"dirty_block_log\",\"id\":1,\"target_lo\":\"80100000\",\"target_hi\":\"80100004\"}"),
              "{\"id\":1,\"ok\":true,\"total\":5,\"available\":1,\"target_lo\":\"0x80100000\",\"target_hi\":\"0x80100004\","
              "\"entries\":[" + block +
                  "\"sp\":\"0x801FFF00\",\"t0\":\"0x00000005\",\"t1\":\"0x00000006\",\"t2\":\"0x00000007\",\"frame\":9}],"
                  "\"emitted\":1}\n\n");
    // The lower bound is now one word above the record's target, so nothing is listed, yet
    // available still says 1: it counts what the log holds, not what passes the filter. The upper
    // bound left out becomes 0xFFFFFFFF.
    EXPECT_NE(ask(h, "{\"cmd\":\"dirty_block_log\",\"id\":2,\"target_lo\":\"80100004\"}")
                  .find("\"available\":1,\"target_lo\":\"0x80100004\",\"target_hi\":\"0xFFFFFFFF\",\"entries\":[],\"emitted\":0}"),
              std::string::npos);
    const std::string unchanged = ask(h, "{\"cmd\":\"dirty_insn_log\",\"id\":3,\"changed_only\":1}");
    EXPECT_NE(unchanged.find("\"total\":1,\"available\":1,\"pc_lo\":\"0x00000000\",\"pc_hi\":\"0xFFFFFFFF\","
                             "\"changed_only\":1,\"entries\":[],\"emitted\":0}"),
              std::string::npos)
        << unchanged;
    EXPECT_NE(ask(h, "{\"cmd\":\"dirty_insn_log\",\"id\":3}").find("\"task_submode\":\"0x00000000\",\"frame\":0,"
                                                                  "\"transferred\":0}],\"emitted\":1}"),
              std::string::npos);

    // Clears what an earlier run may have left, so the text read back is this run's and the dump
    // has to create the folder itself.
    std::filesystem::remove_all("debug/dbg_dirty");
    EXPECT_EQ(ask(h, "{\"cmd\":\"dirty_block_dump_file\",\"id\":4,\"path\":\"dbg_dirty/block.json\"}"),
              "{\"id\":4,\"ok\":true,\"file\":\"debug/dbg_dirty/block.json\",\"entries\":1}\n\n");
    EXPECT_EQ(file_text("debug/dbg_dirty/block.json"),
              "[" + block +
                  "\"t0\":\"0x00000005\",\"t1\":\"0x00000006\",\"t2\":\"0x00000007\",\"sp\":\"0x801FFF00\",\"frame\":9}]\n");
    // A zero counter means an empty log, even though the record still has its pc from above; the
    // dump must go by the counter and write an empty array.
    h.on_emulation([] { g_dirty_ram_insn_log_seq = 0; });
    EXPECT_EQ(ask(h, "{\"cmd\":\"dirty_insn_dump_file\",\"id\":5,\"path\":\"dbg_dirty/insn.json\"}"),
              "{\"id\":5,\"ok\":true,\"file\":\"debug/dbg_dirty/insn.json\",\"entries\":0}\n\n");
    EXPECT_EQ(file_text("debug/dbg_dirty/insn.json"), "[]\n");
    // A folder in the way cannot be opened; a path out of the folder is refused.
    EXPECT_EQ(ask(h, "{\"cmd\":\"dirty_insn_dump_file\",\"id\":6,\"path\":\"dbg_dirty\"}"),
              "{\"id\":6,\"ok\":false,\"error\":\"open failed\"}\n\n");
    const std::string refused = ask(h, "{\"cmd\":\"dirty_block_dump_file\",\"id\":7,\"path\":\"../escape.json\"}");
    EXPECT_EQ(refused.rfind("{\"id\":7,\"ok\":false,\"error\":\"output path must stay inside", 0), 0u) << refused;
    // From inside debug, ../escape.json would land in the working directory, so that is where to
    // look for it.
    EXPECT_FALSE(std::filesystem::exists("escape.json"));
    std::filesystem::remove_all("debug/dbg_dirty");

    // Runs before the hold ends, so the program resumes with its own logs. The checks above are
    // EXPECT, not ASSERT, so a failed one still gets here.
    h.on_emulation([&] {
        g_dirty_ram_block_log = block_saved;
        g_dirty_ram_insn_log = insn_saved;
        g_dirty_ram_block_log_seq = block_seq;
        g_dirty_ram_insn_log_seq = insn_seq;
    });
    h.hold(false);
}

// Newest first without a window; with one, oldest first between the
// bounds, a start above the end lowered to it and an end past the total
// cut to it; the target filter and the count pick among them.
TEST_F(DebugServerTrace, FunctionTraceDumpWindows)
{
    h.hold(true);
    h.on_emulation([] {
        fntrace_arm_clear();
        fntrace_clear();
        // Writes the ring directly, with each record's number equal to its index. Even records
        // target 0x80010000 and odd ones 0x80020000, so a filter on the target can tell them
        // apart.
        for (uint32_t i = 0; i < 20; i++)
            g_fntrace_ring[i] = {i, i % 2 ? 0x80020000u : 0x80010000u, 0x80010008u, i, 0, 0, 0, 0, 0x801FFF00u};
        g_fntrace_seq = 20;
    });
    // The end bound is exclusive: 15 to 999 becomes 15 to 20 and lists 15 through 19, five
    // records, while an end of 4 lists 0 through 3. A start of 10 with an end of 5 becomes 5 to 5,
    // which is empty. The last case has no window, so it runs newest first over the odd records
    // and stops after 19, 17 and 15.
    struct Case {
        const char* args;
        const char* head;
        const char* first;
        size_t entries;
    } cases[] = {
        {"", "\"total\":20,\"available\":20,\"seq_lo\":0,\"seq_hi\":0,", "{\"seq\":19,", 20},
        {",\"seq_lo\":10,\"seq_hi\":5", "\"seq_lo\":5,\"seq_hi\":5,", nullptr, 0},
        {",\"seq_lo\":\"15\",\"seq_hi\":999", "\"seq_lo\":15,\"seq_hi\":20,", "{\"seq\":15,", 5},
        {",\"seq_hi\":4", "\"seq_lo\":0,\"seq_hi\":4,", "{\"seq\":0,", 4},
        {",\"target_lo\":\"80020000\",\"count\":3", "\"seq_hi\":0,\"target_lo\":\"0x80020000\",", "{\"seq\":19,", 3},
    };
    for (const Case& c : cases) {
        const std::string reply = ask(h, std::string("{\"cmd\":\"fntrace_dump\",\"id\":2") + c.args + "}");
        EXPECT_NE(reply.find(c.head), std::string::npos) << c.args << reply;
        // A null first marks the case that lists nothing.
        if (c.first) {
            EXPECT_NE(reply.find("\"entries\":[" + std::string(c.first)), std::string::npos) << c.args << reply;
        }
        EXPECT_EQ(occurrences(reply, "{\"seq\":"), c.entries) << c.args << reply;
        EXPECT_NE(reply.find("\"emitted\":" + std::to_string(c.entries) + "}\n\n"), std::string::npos) << reply;
    }
    h.on_emulation([] { fntrace_clear(); });
    h.hold(false);
}

// The summary ranks addresses by count and counts the ring afresh, so a
// second one gives the same; a tail lists the newest records oldest first.
TEST_F(DebugServerTrace, UnknownDispatchSummaryIsStable)
{
    h.hold(true);
    h.on_emulation([] {
        // The fourth argument is a0, so the three records for one address carry 0, 1 and 2 and can
        // be told apart in the tail. The log is not cleared first, so the exact counts of 3 and 1
        // need addresses that nothing else has put in the ring.
        for (int i = 0; i < 3; i++)
            psx_unknown_dispatch_record(0x801FE000u, 0x001FE000u, 0x80010008u, i, 0);
        psx_unknown_dispatch_record(0x801FE100u, 0x001FE100u, 0x80010008u, 7, 0);
    });
    const std::string first = ask(h, "{\"cmd\":\"unknown_dispatch_log\",\"id\":1}");
    EXPECT_NE(first.find("{\"phys\":\"0x001FE000\",\"count\":3}"), std::string::npos) << first;
    EXPECT_NE(first.find("{\"phys\":\"0x001FE100\",\"count\":1}"), std::string::npos) << first;
    EXPECT_LT(first.find("0x001FE000"), first.find("0x001FE100"));
    EXPECT_EQ(first.substr(first.size() - 4), "]}\n\n");
    // Uses the same id as the first request, so the two replies can be compared byte for byte.
    EXPECT_EQ(ask(h, "{\"cmd\":\"unknown_dispatch_log\",\"id\":1}"), first);
    const std::string tail = ask(h, "{\"cmd\":\"unknown_dispatch_log\",\"id\":2,\"tail\":2}");
    EXPECT_NE(tail.find(",\"tail\":2,\"entries\":[{\"seq\":"), std::string::npos) << tail;
    EXPECT_NE(tail.find("\"a0\":\"0x00000002\",\"a1\":\"0x00000000\",\"frame\":"), std::string::npos) << tail;
    // The newest two records are the third call for the first address, with a0 of 2, and then the
    // single one with 7.
    EXPECT_LT(tail.find("\"a0\":\"0x00000002\""), tail.find("\"a0\":\"0x00000007\"")) << tail;
    h.hold(false);
}

// The call log by tail and by count table, both filtered by index and
// table.
TEST_F(DebugServerTrace, BiosCallDumpFilters)
{
    h.hold(true);
    h.on_emulation([] {
        psx_bioscall_record(0xA0u, 0x3F, 0x80001000u, 1, 2, 3, 4, 0x80010008u);
        psx_bioscall_record(0xB0u, 0x3F, 0x80002000u, 1, 2, 3, 4, 0x80010008u);
        psx_bioscall_record(0xA0u, 0x40, 0x80003000u, 1, 2, 3, 4, 0x80010008u);
    });
    // Index 63 is 0x3F, which the first two calls share across both tables. The third, 0x40, is
    // filtered out, so two entries remain while the reply still gives the tail of 3 that was asked
    // for.
    const std::string tail = ask(h, "{\"cmd\":\"bioscall_dump\",\"id\":1,\"tail\":3,\"index\":63}");
    EXPECT_NE(tail.find(",\"tail\":3,\"entries\":[{\"seq\":"), std::string::npos) << tail;
    EXPECT_EQ(occurrences(tail, "{\"seq\":"), 2u) << tail;
    EXPECT_EQ(tail.find("\"index\":64"), std::string::npos) << tail;
    const std::string counts = ask(h, "{\"cmd\":\"bioscall_dump\",\"id\":2,\"table\":\"0xA0\"}");
    // The match stops before the count's value, since the log is not cleared first and earlier
    // calls could raise it.
    EXPECT_NE(counts.find("{\"table\":\"0x000000A0\",\"index\":63,\"count\":"), std::string::npos) << counts;
    EXPECT_NE(counts.find("{\"table\":\"0x000000A0\",\"index\":64,\"count\":"), std::string::npos) << counts;
    EXPECT_EQ(counts.find("0x000000B0"), std::string::npos) << counts;
    EXPECT_EQ(counts.substr(counts.size() - 4), "]}\n\n");
    h.hold(false);
    const std::string bios = ask(h, "{\"cmd\":\"bios_info\",\"id\":3}");
    EXPECT_EQ(bios.rfind("{\"id\":3,\"ok\":true,\"image_id\":\"", 0), 0u) << bios;
    EXPECT_NE(bios.find(",\"match\":"), std::string::npos) << bios;
}

}  // namespace

namespace {

// Takes an offset into RAM, not a guest address such as 0x80000120, and does no bounds check. It
// copies in the host's byte order and bypasses the bus functions.
void put_word(uint32_t addr, uint32_t v) { std::memcpy(g_psx_ram + addr, &v, 4); }
uint32_t word_at(uint32_t addr)
{
    uint32_t v = 0;
    std::memcpy(&v, g_psx_ram + addr, 4);
    return v;
}

// The kernel's event table as RAM holds it: how many blocks the byte size
// at 0x124 lists.
TEST_F(DebugServerTrace, EventBlockSnapshotFollowsTheTableSize)
{
    h.hold(true);
    CPUState* const cpu = h.cpu();
    CPUState* const was = debug_cpu_ptr;
    h.on_emulation([] { debug_cpu_ptr = nullptr; });
    EXPECT_EQ(ask(h, "{\"cmd\":\"evcb_snapshot\",\"id\":1}"), "{\"id\":1,\"ok\":false,\"error\":\"no cpu ptr\"}\n");
    uint32_t saved[3] = {};
    h.on_emulation([&] {
        saved[0] = word_at(0x120);
        saved[1] = word_at(0x124);
        saved[2] = word_at(0x1E0000 + 28);
        // The pointer is a guest address, 0x801E0000, and the same table lies at offset 0x1E0000
        // in RAM. Blocks are 28 bytes long, so the word at 0x1E0000 + 28 opens block 1.
        put_word(0x120, 0x801E0000u);
        put_word(0x1E0000 + 28, 0xF0000009u);  // block 1's class
        debug_cpu_ptr = cpu;
    });
    // The entry count is the byte size divided by 28, rounded down: 56 gives 2, 28 gives 1, and 20
    // is less than one block and gives 0.
    struct Case {
        uint32_t size;
        const char* counts;
        size_t entries;
    } cases[] = {{56, "\"evcb_total_bytes\":56,\"entry_count\":2,", 2},
                 {28, "\"evcb_total_bytes\":28,\"entry_count\":1,", 1},
                 {20, "\"evcb_total_bytes\":20,\"entry_count\":0,", 0}};
    for (const Case& c : cases) {
        h.on_emulation([&] { put_word(0x124, c.size); });
        const std::string reply = ask(h, "{\"cmd\":\"evcb_snapshot\",\"id\":2}");
        // The seq is 2^64 - 1, all 64 bits set, in each of these snapshots taken on request.
        EXPECT_EQ(reply.rfind("{\"id\":2,\"ok\":true,\"snapshot\":\n{\"seq\":18446744073709551615,", 0), 0u) << reply;
        EXPECT_NE(reply.find(c.counts), std::string::npos) << reply;
        EXPECT_EQ(occurrences(reply, "{\"i\":"), c.entries) << reply;
        // The marker sits in block 1, so it may appear only when two blocks are listed; seeing it
        // at size 28 would mean a read past the table's end.
        EXPECT_EQ(reply.find("0xF0000009") != std::string::npos, c.entries == 2) << reply;
        EXPECT_EQ(reply.substr(reply.size() - 6), "]}\n}\n\n") << reply;
    }
    h.on_emulation([&] {
        put_word(0x120, saved[0]);
        put_word(0x124, saved[1]);
        put_word(0x1E0000 + 28, saved[2]);
        debug_cpu_ptr = was;
    });
    h.hold(false);
}

// Argument edges of the card, SIO-interrupt, mask and timing listings.
TEST_F(DebugServerTrace, CardAndSioListingsClampTheirWindows)
{
    struct Case {
        const char* request;
        const char* expect;
    } cases[] = {
        {"{\"cmd\":\"sio_irq_window\",\"id\":1}", "{\"id\":1,\"ok\":false,\"error\":\"missing byte_seq\"}\n"},
        {"{\"cmd\":\"card_handoff\",\"id\":2,\"count\":-5}", ",\"count\":0,\"entries\":[]}\n\n"},
        {"{\"cmd\":\"card_txn_dump\",\"id\":3,\"slot\":1}", ",\"slot_filter\":1,"},
        {"{\"cmd\":\"card_trace_dump\",\"id\":4,\"count\":99999,\"addr_hi\":\"10\"}",
         "{\"id\":4,\"ok\":true,\"total\":0,\"count\":65536,\"filtered\":1,\"entries\":[]}\n\n"},
        {"{\"cmd\":\"evcb_walk_dump\",\"id\":5}",
         "{\"id\":5,\"ok\":true,\"total\":0,\"entry_count\":0,\"exit_count\":0,\"shown\":0,\"snapshots\":[]}\n\n"},
        {"{\"cmd\":\"evcb_walk_stats\",\"id\":6}", ",\"ring_cap\":4096,\"max_entries\":32}\n\n"},
        {"{\"cmd\":\"card_read_summary\",\"id\":7}", ",\"cap\":32,\"entries\":["},
        {"{\"cmd\":\"card_data_writes\",\"id\":8,\"count\":0}", "{\"id\":8,\"ok\":true,\"total_seq\":"},
    };
    // The second ask is part of the failure message and runs only when the check fails, so the
    // reply it prints is a fresh one.
    for (const Case& c : cases)
        EXPECT_NE(ask(h, c.request).find(c.expect), std::string::npos) << c.request << ask(h, c.request);
    // No slot-1 transaction in a run without cards: nothing listed.
    EXPECT_NE(ask(h, "{\"cmd\":\"card_txn_dump\",\"id\":3,\"slot\":1}").find("],\"emitted\":0}\n\n"), std::string::npos);
    const std::string timing = ask(h, "{\"cmd\":\"cdrom_timing_dump\",\"id\":9,\"tail\":0}");
    EXPECT_LE(occurrences(timing, "{\"seq\":"), 1u) << timing;
    const std::string mask = ask(h, "{\"cmd\":\"imask_trace\",\"id\":10,\"count\":3}");
    EXPECT_LE(occurrences(mask, "{\"old\":"), 3u) << mask;
    // Both figures come from one reply, so the running program cannot make them differ. A missing
    // count reads as ~0ull and fails as well.
    EXPECT_EQ(occurrences(mask, "{\"old\":"), number_after(mask, "count")) << mask;
}

}  // namespace

namespace {

// The word-store ring holds the newest 32 stores; the per-source counters
// list all twelve sources in order; frame bounds past every delivery list
// nothing while the total still counts; the dispatch ring never gives more
// than it holds.
TEST_F(DebugServerTrace, CoreRingsListTheirNewestEntries)
{
    h.hold(true);
    uint64_t stores = 0;
    h.on_emulation([&] {
        const uint32_t saved = word_at(PSX_D44_WATCH_OFFSET);
        // These go through the bus because the ring records bus stores, which put_word would
        // bypass. The 40 values run from 0x1000 to 0x1027, and putting the saved word back is a
        // 41st store that the ring records too.
        for (uint32_t i = 0; i < 40; i++)
            psx_write_word(0x80079D44u, 0x1000u + i);
        psx_write_word(0x80079D44u, saved);
        // Read in the same step as the stores, after the restore, so it is one past the newest
        // record. Had it started at 0 it would now be 41, and the 32 records kept would be 9
        // through 40, the first being 41 - 32.
        stores = g_d44_seq;
    });
    const std::string d44 = ask(h, "{\"cmd\":\"d44_ring\",\"id\":1}");
    EXPECT_EQ(occurrences(d44, "{\"seq\":"), 32u) << d44;
    EXPECT_NE(d44.find("\"entries\":[{\"seq\":" + std::to_string(stores - 32) + ","), std::string::npos) << d44;
    EXPECT_NE(d44.find("\"old\":\"0x00001027\""), std::string::npos) << d44;  // the 40th store, then the restore
    // From here on the program runs again, so the checks use upper limits or compare numbers that
    // may only have grown.
    h.hold(false);

    const std::string sources = ask(h, "{\"cmd\":\"irq_exc_stats\",\"id\":2}");
    size_t at = 0;
    for (const char* s : {"vblank", "gpu", "cdrom", "dma", "tmr0", "tmr1", "tmr2", "sio0", "sio1", "spu", "lightpen", "sw"}) {
        // Each search starts at the previous match, so finding all the names also proves their
        // order.
        const size_t next = sources.find("\"" + std::string(s) + "\":{\"n\":", at);
        ASSERT_NE(next, std::string::npos) << s << sources;
        at = next;
    }
    // 4000000000 is above the largest signed 32-bit number but still fits an unsigned one, so the
    // bound must be read as unsigned.
    const std::string none = ask(h, "{\"cmd\":\"irqctx_ring\",\"id\":3,\"frame_lo\":4000000000}");
    EXPECT_NE(none.find("\"entries\":[],\"emitted\":0}"), std::string::npos) << none;
    // The total was asked for after the statistics, and deliveries made in between can only raise
    // it.
    EXPECT_GE(number_after(none, "total"), number_after(sources, "deliveries")) << none;

    const std::string tail = ask(h, "{\"cmd\":\"disp_ring\",\"id\":4,\"count\":1000}");
    const unsigned long long total = number_after(tail, "total");
    // Asking for 1000 gives at most the 128 records the ring holds, or fewer if fewer were ever
    // recorded.
    EXPECT_EQ(occurrences(tail, "{\"seq\":"), total < 128 ? total : 128u) << tail;
    const std::string holds = ask(h, "{\"cmd\":\"dma_hold_ring\",\"id\":5,\"count\":2}");
    EXPECT_LE(number_after(holds, "emitted"), 2u) << holds;
    EXPECT_NE(ask(h, "{\"cmd\":\"dma_hold_stats\",\"id\":6}").find(",\"exc_host_us\":"), std::string::npos);
    const std::string sp = ask(h, "{\"cmd\":\"sp_ring\",\"id\":7,\"count\":0}");
    EXPECT_LE(occurrences(sp, "{\"seq\":"), 1u) << sp;
}

}  // namespace
