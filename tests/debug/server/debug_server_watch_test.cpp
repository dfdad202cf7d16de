// The watchpoint table, the write-trace and MMIO read-trace ranges and the
// trace buffers' dumps, statistics and resets, through real TCP clients
// with a guest program running.
#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <regex>
#include <string>
#include <thread>
#include <vector>

#include "debug/debug_hooks.h"
#include "debug/debug_server_state.h"
#include "runtime/core/psx_bios_hle.h"
#include "runtime/core/psx_dirty_dispatch.h"
#include "runtime/core/psx_dirty_ram.h"
#include "runtime/core/psx_dirty_ram_diag.h"
#include "runtime/core/psx_fntrace.h"
#include "runtime/core/psx_memory.h"
#include "tests/debug/server/debug_server_harness.h"

using debug_test::Harness;
using debug_test::request;
namespace dbg = KestravinV4::dbg;

namespace {

// Adds the line feed that ends a request, so callers pass bare JSON. The reply comes back with its
// own line feeds, which is why the expected strings below spell them out.
std::string ask(const Harness& h, const std::string& json) { return request(h.port(), json + "\n"); }

// Builds the whole text of a successful reply for an exact comparison. The extra members are
// pasted straight after true, so a non-empty rest must bring its own leading comma; ok(3) alone
// gives {"id":3,"ok":true} and a line feed.
std::string ok(int id, const std::string& rest = "")
{
    return "{\"id\":" + std::to_string(id) + ",\"ok\":true" + rest + "}\n";
}

// The failing counterpart of ok(). The text goes in unescaped, so it suits only messages without
// quotes or backslashes.
std::string error(int id, const char* text)
{
    return "{\"id\":" + std::to_string(id) + ",\"ok\":false,\"error\":\"" + text + "\"}\n";
}

// googletest constructs the fixture anew for each test, so each one talks to its own Harness.
// Tables that are plain globals outlive it, so tests that plant entries in the dirty-RAM globals
// put them back at the end.
class DebugServerWatch : public ::testing::Test {
protected:
    Harness h;
};

// Slots are taken lowest first, the same address may fill several, an
// unwatch frees the lowest holding it, and a full table is refused.
TEST_F(DebugServerWatch, WatchpointsFillAndFreeTheLowestSlot)
{
    // Addresses are read as hexadecimal with or without the 0x prefix, and the reply spells them
    // out in eight upper-case digits.
    EXPECT_EQ(ask(h, "{\"cmd\":\"watch\",\"id\":1,\"addr\":\"80010000\"}"), ok(1, ",\"slot\":0,\"addr\":\"0x80010000\""));
    EXPECT_EQ(ask(h, "{\"cmd\":\"watch\",\"id\":2,\"addr\":\"0x80010000\"}"), ok(2, ",\"slot\":1,\"addr\":\"0x80010000\""));
    // One unwatch frees one slot only: slot 0 goes, while slot 1 keeps watching the same address,
    // as the two checks on the table itself show.
    EXPECT_EQ(ask(h, "{\"cmd\":\"unwatch\",\"id\":3,\"addr\":\"80010000\"}"), ok(3));
    EXPECT_FALSE(dbg::g_watchpoints[0].active);
    EXPECT_TRUE(dbg::g_watchpoints[1].active);
    // The freed slot is taken again before the higher ones.
    EXPECT_EQ(ask(h, "{\"cmd\":\"watch\",\"id\":4,\"addr\":\"1F800000\"}"), ok(4, ",\"slot\":0,\"addr\":\"0x1F800000\""));
    // Slots 0 and 1 are taken, so these six requests fill 2 to 7 and bring the table to its limit
    // of 8. ASSERT stops at the first wrong slot, since the refusal below needs a full table.
    for (int slot = 2; slot < 8; slot++)
        ASSERT_EQ(ask(h, "{\"cmd\":\"watch\",\"id\":5,\"addr\":\"10\"}"),
                  ok(5, ",\"slot\":" + std::to_string(slot) + ",\"addr\":\"0x00000010\""));
    EXPECT_EQ(ask(h, "{\"cmd\":\"watch\",\"id\":6,\"addr\":\"20\"}"), error(6, "all watchpoint slots full (max 8)"));
    EXPECT_EQ(ask(h, "{\"cmd\":\"unwatch\",\"id\":7,\"addr\":\"20\"}"), error(7, "watchpoint not found"));
    // The table is still full here, yet watch reports the missing address and not the full table:
    // the argument is checked first.
    for (const char* cmd : {"watch", "unwatch"})
        EXPECT_EQ(ask(h, std::string("{\"cmd\":\"") + cmd + "\",\"id\":8}"), error(8, "missing addr")) << cmd;
}

// The boot table, its listing, a whole replacement and the MMIO read
// table beside it.
TEST_F(DebugServerWatch, RangeTablesListReplaceAndRefuse)
{
    // Only the count and the start of the first entry are written out; the bounds of the last
    // entry come from the live table, so the test does not repeat the boot addresses.
    const std::string listed = ask(h, "{\"cmd\":\"wtrace_ranges\",\"id\":1}");
    EXPECT_EQ(listed.rfind("{\"id\":1,\"ok\":true,\"count\":22,\"ranges\":[{\"slot\":0,\"lo\":\"0x", 0), 0u) << listed;
    // With both bounds at eight digits the text is 50 characters and its terminator, within the 64
    // bytes. It includes the closing brackets, so a match also proves that slot 21 ends the list.
    char last[64];
    std::snprintf(last, sizeof last, "{\"slot\":21,\"lo\":\"0x%08X\",\"hi\":\"0x%08X\"}]}\n", dbg::g_ranges.wtrace[21].lo,
                  dbg::g_ranges.wtrace[21].hi);
    EXPECT_NE(listed.find(last), std::string::npos) << listed;

    // wtrace_range replaces the table instead of adding to it, so 22 ranges become one. The bounds
    // keep their low 29 bits: 0x80020000 is stored as 0x00020000.
    EXPECT_EQ(ask(h, "{\"cmd\":\"wtrace_range\",\"id\":2,\"lo\":\"80020000\",\"hi\":\"80020100\"}"),
              ok(2, ",\"lo\":\"0x00020000\",\"hi\":\"0x00020100\""));
    EXPECT_EQ(ask(h, "{\"cmd\":\"wtrace_ranges\",\"id\":3}"),
              ok(3, ",\"count\":1,\"ranges\":[{\"slot\":0,\"lo\":\"0x00020000\",\"hi\":\"0x00020100\"}]"));
    // Equal bounds once masked leave nothing armed.
    EXPECT_EQ(ask(h, "{\"cmd\":\"wtrace_range\",\"id\":4,\"lo\":\"80020000\",\"hi\":\"00020000\"}"),
              ok(4, ",\"lo\":\"0x00020000\",\"hi\":\"0x00020000\""));
    EXPECT_EQ(ask(h, "{\"cmd\":\"wtrace_ranges\",\"id\":5}"), ok(5, ",\"count\":0,\"ranges\":[]"));
    // A request without an id is answered with id 0. The range takes slot 0 because the empty
    // range above left the table with no entries.
    EXPECT_EQ(ask(h, "{\"cmd\":\"wtrace_add\",\"lo\":\"0\",\"hi\":\"4\"}").rfind("{\"id\":0,\"ok\":true,\"slot\":0,", 0), 0u);
    EXPECT_EQ(ask(h, "{\"cmd\":\"wtrace_disarm_all\",\"id\":6}"), ok(6));
    EXPECT_EQ(dbg::g_ranges.wtrace_count, 0);

    // Listed in several appends, one line each.
    EXPECT_EQ(ask(h, "{\"cmd\":\"rtrace_ranges\",\"id\":7}"),
              "{\"id\":7,\"ok\":true,\"count\":2,\"ranges\":[\n{\"slot\":0,\"lo\":\"0x1F801800\",\"hi\":\"0x1F801804\"}\n,\n"
              "{\"slot\":1,\"lo\":\"0x1F801070\",\"hi\":\"0x1F801078\"}\n]}\n");
    // Two ranges are armed at the start, so six more fill slots 2 to 7. The same range is accepted
    // each time, with no check for duplicates, and 0xBF801100 is masked to 0x1F801100.
    for (int slot = 2; slot < 8; slot++)
        ASSERT_EQ(ask(h, "{\"cmd\":\"rtrace_arm\",\"id\":8,\"lo\":\"BF801100\",\"hi\":\"1F801110\"}"),
                  ok(8, ",\"slot\":" + std::to_string(slot) + ",\"lo\":\"0x1F801100\",\"hi\":\"0x1F801110\""));
    EXPECT_EQ(ask(h, "{\"cmd\":\"rtrace_arm\",\"id\":9,\"lo\":\"0\",\"hi\":\"4\"}"), error(9, "max ranges reached"));
    // The refused arm left the count at 8, and arming alone recorded no reads, so both sequence
    // numbers stay 0.
    EXPECT_EQ(ask(h, "{\"cmd\":\"rtrace_stats\",\"id\":10}"),
              ok(10, ",\"total\":0,\"capacity\":262144,\"oldest_seq\":0,\"newest_seq\":0,\"ranges\":8"));
}

// The argument errors of the range commands.
TEST_F(DebugServerWatch, RangeArgumentErrors)
{
    // Each case leaves out one bound, so the message must name the one that is missing.
    struct Case {
        const char* request;
        const char* error;
    } cases[] = {
        {"{\"cmd\":\"wtrace_range\",\"id\":1,\"hi\":\"10\"}", "missing lo"},
        {"{\"cmd\":\"wtrace_range\",\"id\":1,\"lo\":\"10\"}", "missing hi"},
        {"{\"cmd\":\"rtrace_arm\",\"id\":1,\"hi\":\"10\"}", "missing lo"},
        {"{\"cmd\":\"rtrace_arm\",\"id\":1,\"lo\":\"10\"}", "missing hi"},
    };
    for (const Case& c : cases)
        EXPECT_EQ(ask(h, c.request), error(1, c.error)) << c.request;
    // A refused request leaves both tables as the start made them: 22 write ranges and 2 MMIO read
    // ranges.
    EXPECT_EQ(dbg::g_ranges.wtrace_count, 22);
    EXPECT_EQ(dbg::g_ranges.mmio_read_count, 2);
}

// Every dump answers its empty list, filters or not; the statistics give
// the buffers' capacities; the resets answer ok and keep the ranges.
TEST_F(DebugServerWatch, DumpsStatisticsAndResets)
{
    // The common answer of those dumps that echo no filter and add no field of their own.
    const std::string empty = ",\"total\":0,\"available\":0,\"entries\":[],\"emitted\":0";
    // The replies are whole strings and hold only while nothing has been recorded, which is what
    // the zero totals assert. Counts of 0, -4 or 9999999 are accepted like any other and still
    // give an empty list.
    struct Case {
        const char* request;
        std::string reply;
    } cases[] = {
        {"{\"cmd\":\"wtrace_dump\",\"id\":1}",
         ok(1, ",\"total\":0,\"available\":0,\"pc_lo\":\"0x00000000\",\"pc_hi\":\"0xFFFFFFFF\",\"entries\":[],\"emitted\":0")},
        {"{\"cmd\":\"wtrace_dump\",\"id\":1,\"pc_lo\":\"80010000\",\"pc_hi\":\"80020000\",\"count\":99999}",
         ok(1, ",\"total\":0,\"available\":0,\"pc_lo\":\"0x80010000\",\"pc_hi\":\"0x80020000\",\"entries\":[],\"emitted\":0")},
        {"{\"cmd\":\"wtrace_boot_dump\",\"id\":1,\"count\":0}", ok(1, ",\"total\":0,\"stored\":0,\"entries\":[],\"emitted\":0")},
        {"{\"cmd\":\"wtrace_boot_summary\",\"id\":1}",
         ok(1, ",\"total\":0,\"stored\":0,\"distinct\":0,\"overflow\":false,\"entries\":[]")},
        {"{\"cmd\":\"wtrace_all_dump\",\"id\":1}", ok(1, empty)},
        {"{\"cmd\":\"wtrace_trans_dump\",\"id\":1,\"seq_lo\":5}", ok(1, empty)},
        {"{\"cmd\":\"mmio_dump\",\"id\":1,\"count\":-4}", ok(1, empty)},
        {"{\"cmd\":\"rtrace_dump\",\"id\":1}", ok(1, empty)},
        {"{\"cmd\":\"gp1_dump\",\"id\":1,\"count\":9999999}", ok(1, empty)},
        {"{\"cmd\":\"call_focus_dump\",\"id\":1,\"func\":\"80010000\"}",
         ok(1, ",\"total\":0,\"available\":0,\"oldest\":0,\"seq_lo\":0,\"seq_hi\":0,\"entries\":[],\"emitted\":0")},
        {"{\"cmd\":\"wtrace_stats\",\"id\":1}",
         ok(1, ",\"total\":0,\"capacity\":262144,\"oldest_seq\":0,\"newest_seq\":0,\"ranges\":22")},
        {"{\"cmd\":\"wtrace_boot_stats\",\"id\":1}",
         ok(1, ",\"total\":0,\"stored\":0,\"capacity\":262144,\"newest_seq\":0,\"ranges\":1,\"full\":false,"
               "\"env_ranges\":0,\"env_error\":\"\"")},
        {"{\"cmd\":\"wtrace_all_stats\",\"id\":1}", ok(1, ",\"total\":0,\"capacity\":4194304,\"oldest_seq\":0,\"newest_seq\":0")},
        {"{\"cmd\":\"wtrace_trans_stats\",\"id\":1}",
         ok(1, ",\"total\":0,\"capacity\":1048576,\"oldest_seq\":0,\"newest_seq\":0,\"ranges\":1,\"env_ranges\":0,"
               "\"env_error\":\"\"")},
        {"{\"cmd\":\"call_focus_stats\",\"id\":1}",
         ok(1, ",\"total\":0,\"capacity\":1048576,\"oldest_seq\":0,\"newest_seq\":0")},
    };
    for (const Case& c : cases)
        EXPECT_EQ(ask(h, c.request), c.reply) << c.request;
    // These commands answer a bare ok with no figures, so one expected reply serves all six.
    for (const char* name : {"wtrace_boot_reset", "wtrace_all_reset", "wtrace_trans_reset", "call_focus_reset",
                             "mmio_clear", "rtrace_clear"})
        EXPECT_EQ(ask(h, std::string("{\"cmd\":\"") + name + "\",\"id\":2}"), ok(2)) << name;
    EXPECT_EQ(dbg::g_ranges.wtrace_count, 22);
    EXPECT_EQ(dbg::g_ranges.mmio_read_count, 2);
}

// A refused PSX_WTRACE_BOOT_RANGES arms nothing extra and its reason shows
// in the boot and transition statistics; an accepted one counts its ranges.
TEST(DebugServerWatchEnv, BootRangesFromTheEnvironment)
{
    // The ranges field counts one built-in range besides those from the environment: a refused
    // value leaves 0 + 1 = 1, and the accepted pair gives 2 + 1 = 3.
    struct Case {
        const char* value;
        int env_ranges, ranges;
        bool refused;
    } cases[] = {{"zz", 0, 1, true}, {"100-200, 80000300-80000400", 2, 3, false}};
    for (const Case& c : cases) {
        // The variable has to be set before the Harness is constructed. That is why this is a
        // plain TEST: the fixture would have built its own before the body ran.
        setenv("PSX_WTRACE_BOOT_RANGES", c.value, 1);
        {
            // The inner block ends this harness before the variable is removed and before the next
            // case starts another.
            Harness h;
            const std::string boot = ask(h, "{\"cmd\":\"wtrace_boot_stats\",\"id\":1}");
            const std::string trans = ask(h, "{\"cmd\":\"wtrace_trans_stats\",\"id\":1}");
            for (const std::string& reply : {boot, trans}) {
                // The trailing comma keeps a count of 1 from matching 10 or any longer number that
                // begins with 1.
                EXPECT_NE(reply.find(",\"ranges\":" + std::to_string(c.ranges) + ","), std::string::npos) << reply;
                EXPECT_NE(reply.find(",\"env_ranges\":" + std::to_string(c.env_ranges) + ","), std::string::npos)
                    << reply;
                // The empty reason must be absent for the refused value and present for the
                // accepted one; comparing the two booleans covers both cases in one line.
                EXPECT_EQ(reply.find("\"env_error\":\"\"") == std::string::npos, c.refused) << reply;
            }
        }
        unsetenv("PSX_WTRACE_BOOT_RANGES");
    }
}

}  // namespace

namespace {

// The per-PC statistics skip their first matches, and only the slots in
// the pc range (low 29 bits) match: three fixture slots high in the table.
TEST_F(DebugServerWatch, DirtyRamStatsSkipsWithinThePcRange)
{
    // The last four slots get the addresses 0x001FF000, 04, 08 and 0C with 10, 11, 12 and 0
    // dispatches, so three of them can match and each hit count names its slot.
    const uint32_t base = PSX_DIRTY_PC_SLOTS - 4;
    for (uint32_t i = 0; i < 4; i++) {
        g_dirty_ram_pc_table[base + i] = {};
        g_dirty_ram_pc_table[base + i].addr = 0x001FF000u + 4 * i;
        g_dirty_ram_pc_table[base + i].dispatches = i == 3 ? 0 : 10 + i;  // an unhit slot never matches
    }
    // The first member is pasted into the request after the id, so it starts with a comma. With
    // three matches, a skip of 5 is reported as 3 and lists nothing; a skip of 1 lists two,
    // starting at 0x001FF004 with 11 hits. The last case matches only 0x001FF004, because the
    // upper bound 1FF008 is exclusive.
    struct Case {
        const char* args;
        const char* counts;
        const char* first;
    } cases[] = {
        {",\"lo\":\"801FF000\",\"hi\":\"801FF100\",\"skip\":5",
         "\"per_pc_matching\":3,\"per_pc_skipped\":3,\"per_pc_emitted\":0", "\"per_pc\":[],"},
        {",\"lo\":\"801FF000\",\"hi\":\"801FF100\",\"skip\":1",
         "\"per_pc_matching\":3,\"per_pc_skipped\":1,\"per_pc_emitted\":2", "\"per_pc\":[{\"pc\":\"0x001FF004\",\"hits\":11,"},
        {",\"lo\":\"1FF004\",\"hi\":\"1FF008\"", "\"per_pc_matching\":1,\"per_pc_skipped\":0,\"per_pc_emitted\":1",
         "\"per_pc\":[{\"pc\":\"0x001FF004\","},
    };
    for (const Case& c : cases) {
        const std::string reply = ask(h, std::string("{\"cmd\":\"dirty_ram_stats\",\"id\":3") + c.args + "}");
        EXPECT_EQ(reply.rfind("{\"id\":3,\"ok\":true,\"blocks_run\":", 0), 0u) << reply;
        EXPECT_NE(reply.find(c.counts), std::string::npos) << c.args << reply;
        EXPECT_NE(reply.find(c.first), std::string::npos) << c.args << reply;
        // The reply ends with a line break of its own, so an empty line follows.
        EXPECT_EQ(reply.substr(reply.size() - 4), "]}\n\n");
    }
    // The table is a global, so the planted slots are emptied again for whatever runs next in this
    // process.
    for (uint32_t i = 0; i < 4; i++)
        g_dirty_ram_pc_table[base + i] = {};
}

// Arming adds a target once, "0" clears the list, a missing target is
// refused and the listing keeps the arming order.
TEST_F(DebugServerWatch, FunctionTraceArmList)
{
    // The arm list is global too; the counts below are exact only from an empty one.
    fntrace_arm_clear();
    EXPECT_EQ(ask(h, "{\"cmd\":\"fntrace_arm\",\"id\":1,\"target\":\"80010000\"}"),
              ok(1, ",\"target\":\"0x80010000\",\"armed\":1"));
    EXPECT_EQ(ask(h, "{\"cmd\":\"fntrace_arm\",\"id\":2,\"target\":\"0x80020000\"}"),
              ok(2, ",\"target\":\"0x80020000\",\"armed\":2"));
    // Arming a target already in the list succeeds but adds nothing, so the count stays at 2.
    EXPECT_EQ(ask(h, "{\"cmd\":\"fntrace_arm\",\"id\":3,\"target\":\"80010000\"}"),
              ok(3, ",\"target\":\"0x80010000\",\"armed\":2"));
    EXPECT_EQ(ask(h, "{\"cmd\":\"fntrace_armed\",\"id\":4}"),
              ok(4, ",\"count\":2,\"targets\":[\"0x80010000\",\"0x80020000\"]"));
    // Target 0 is a request to clear: the reply is a bare ok, without the target and armed members
    // an arming returns.
    EXPECT_EQ(ask(h, "{\"cmd\":\"fntrace_arm\",\"id\":5,\"target\":\"0\"}"), ok(5));
    EXPECT_EQ(fntrace_arm_count(), 0u);
    // An absent target is an error and is not read as 0, so a malformed request cannot clear the
    // list by accident.
    EXPECT_EQ(ask(h, "{\"cmd\":\"fntrace_arm\",\"id\":6}"), error(6, "missing target"));
    // Armed directly through the runtime so that the clear command has an entry to remove; the
    // list was already empty.
    fntrace_arm(0x80030000u);
    EXPECT_EQ(ask(h, "{\"cmd\":\"fntrace_arm_clear\",\"id\":7}"), ok(7));
    EXPECT_EQ(fntrace_arm_count(), 0u);
    EXPECT_EQ(ask(h, "{\"cmd\":\"fntrace_clear\",\"id\":8}"), ok(8));
    EXPECT_EQ(g_fntrace_seq, 0u);
}

}  // namespace

namespace {

// The hit limit is clamped to the ring, a clear keeps it, and a hit at the
// anchor (a dirty-RAM dispatch) shows in the dump.
TEST_F(DebugServerWatch, CycleWatchArmsClampsAndClears)
{
    // Without an end address the watch covers a single anchor, region 0, and without n the limit
    // is 16. The physical forms keep the low 29 bits, so 0x80012340 becomes 0x00012340.
    EXPECT_EQ(ask(h, "{\"cmd\":\"cyc_watch\",\"id\":1,\"pc\":\"80012340\"}"),
              ok(1, ",\"anchor\":\"0x80012340\",\"anchor_phys\":\"0x00012340\",\"end\":\"0x00000000\","
                    "\"end_phys\":\"0x00000000\",\"region\":0,\"max_hits\":16"));
    // The limit is held to 1..1024: 5000 comes back as 1024, 0 and -3 as 1, and 1024 itself passes
    // unchanged.
    struct Case {
        const char* n;
        const char* max_hits;
    } cases[] = {{"5000", "1024"}, {"0", "1"}, {"-3", "1"}, {"1024", "1024"}};
    for (const Case& c : cases) {
        const std::string reply =
            ask(h, std::string("{\"cmd\":\"cyc_watch\",\"id\":2,\"pc\":\"80012340\",\"end\":\"A0012400\",\"n\":") + c.n + "}");
        // An end address turns the watch into a region, and 0xA0012400 is masked to 0x00012400.
        // The closing brace in the pattern keeps a limit of 1 from matching 1024.
        EXPECT_NE(reply.find("\"end_phys\":\"0x00012400\",\"region\":1,\"max_hits\":" + std::string(c.max_hits) + "}"),
                  std::string::npos)
            << c.n << reply;
    }
    EXPECT_EQ(ask(h, "{\"cmd\":\"cyc_watch\",\"id\":3}"), error(3, "cyc_watch requires pc"));

    // Arms again with no end and a limit of 2, so that the single hit below leaves the watch armed
    // and the dump can show hits 1 of 2.
    ask(h, "{\"cmd\":\"cyc_watch\",\"pc\":\"801FF000\",\"n\":2}");
    h.stall(true);  // the recorder runs on the emulation thread, so hold it
    // Stands in for a dispatch at the anchor, called from this thread while the emulation thread
    // is held. The address is given in its 0x80000000 form and is recorded as 0x001FF000.
    debug_server_dirty_break_maybe_pause(0x801FF000u, nullptr);
    h.stall(false);
    const std::string dump = ask(h, "{\"cmd\":\"cyc_watch_dump\",\"id\":4}");
    EXPECT_NE(dump.find("\"region\":0,\"armed\":1,\"max_hits\":2,\"hits\":1,\"entries\":[\n{\"hit_index\":0,\"pc\":\"0x001FF000\","),
              std::string::npos)
        << dump;
    // Clearing drops the anchor, the armed flag and the hits, but the next dump still shows the
    // limit of 2 from the last arming.
    EXPECT_EQ(ask(h, "{\"cmd\":\"cyc_watch_clear\",\"id\":5}"), ok(5));
    EXPECT_EQ(ask(h, "{\"cmd\":\"cyc_watch_dump\",\"id\":6}"),
              "{\"id\":6,\"ok\":true,\"anchor\":\"0x00000000\",\"anchor_phys\":\"0x00000000\",\"end\":\"0x00000000\","
              "\"end_phys\":\"0x00000000\",\"region\":0,\"armed\":0,\"max_hits\":2,\"hits\":0,\"entries\":[\n]}\n");
}

// Takes the probe through arm, dump, a refused arm, a preset arm and a clear, each step starting
// from the state the one before left. The address list may hold spaces after its commas,
// duplicates are merged after masking, and n is capped: 500 becomes 64.
TEST_F(DebugServerWatch, PcProbeArmDumpAndClear)
{
    // One address in two segments is one PC.
    EXPECT_EQ(ask(h, "{\"cmd\":\"pc_probe_arm\",\"id\":1,\"pcs\":\"0x80012340, 0x12340,0xA0020000\",\"n\":500}"),
              ok(1, ",\"armed\":1,\"n_pcs\":2,\"sample_max\":64,\"qv_intro\":0"));
    const std::string dump = ask(h, "{\"cmd\":\"pc_probe_dump\",\"id\":2}");
    EXPECT_EQ(dump.rfind("{\"id\":2,\"ok\":true,\"armed\":1,\"n_pcs\":2,\"sample_max\":64,\"samples_n\":0,\"slots\":[\n"
                         "{\"pc\":\"0x00012340\",\"count\":0,",
                         0),
              0u)
        << dump;
    EXPECT_NE(dump.find("{\"pc\":\"0x00020000\","), std::string::npos) << dump;
    // These 17 characters are the complete ending of the dump, so the sample list is empty as well
    // as counted 0.
    EXPECT_EQ(dump.substr(dump.size() - 17), "],\"samples\":[\n]}\n");
    // Nothing to arm leaves the probe disarmed and empty, even after an arm.
    EXPECT_EQ(ask(h, "{\"cmd\":\"pc_probe_arm\",\"id\":3,\"qv_intro\":0}"),
              error(3, "pc_probe_arm needs pcs=... and/or qv_intro=1..5"));
    // The refused request does not leave the earlier two PCs armed: it clears the old probe before
    // answering with the error. The state is read directly, since the error reply carries none of
    // it.
    EXPECT_FALSE(KestravinV4::dbg::g_pc_probe.armed);
    EXPECT_EQ(KestravinV4::dbg::g_pc_probe.count, 0);
    // A preset arms the probe without a pcs list. How many PCs it brings is left open here. The
    // request gives no n, and the limit is 32, not the 64 of the earlier arming.
    const std::string preset = ask(h, "{\"cmd\":\"pc_probe_arm\",\"id\":4,\"qv_intro\":9}");
    EXPECT_EQ(preset.rfind("{\"id\":4,\"ok\":true,\"armed\":1,\"n_pcs\":", 0), 0u) << preset;
    EXPECT_NE(preset.find(",\"sample_max\":32,\"qv_intro\":9}"), std::string::npos) << preset;
    EXPECT_EQ(ask(h, "{\"cmd\":\"pc_probe_clear\",\"id\":5}"), ok(5));
    // A clear empties the PCs and samples and disarms the probe, but the sample limit of 32 stays.
    EXPECT_EQ(ask(h, "{\"cmd\":\"pc_probe_dump\",\"id\":6}"),
              "{\"id\":6,\"ok\":true,\"armed\":0,\"n_pcs\":0,\"sample_max\":32,\"samples_n\":0,\"slots\":[\n"
              "],\"samples\":[\n]}\n");
}

// The frozen flag tells whether the guest has reached the recorded frame. Frame 0 is recorded yet
// never reads as frozen here, a past frame does, and a future one does not.
TEST_F(DebugServerWatch, CaptureFreezeRecordsTheFrame)
{
    // Any frame count has already reached 0, so frozen answering 0 shows that frame 0 means no
    // freeze.
    EXPECT_NE(ask(h, "{\"cmd\":\"capture_freeze\",\"id\":1,\"frame\":0}").find("\"freeze_frame\":0,"), std::string::npos);
    EXPECT_NE(ask(h, "{\"cmd\":\"capture_freeze\",\"id\":1,\"frame\":0}").find("\"frozen\":0}"), std::string::npos);
    // Frame 1 has to lie in the past before it is requested, otherwise the frozen flag below would
    // depend on timing.
    while (h.frames() < 2)
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    const std::string past = ask(h, "{\"cmd\":\"capture_freeze\",\"id\":2,\"frame\":1}");
    EXPECT_NE(past.find("\"freeze_frame\":1,"), std::string::npos) << past;
    EXPECT_NE(past.find("\"frozen\":1}"), std::string::npos) << past;
    // A negative or absent frame keeps the one recorded.
    for (const char* args : {"", ",\"frame\":-5"})
        EXPECT_NE(ask(h, std::string("{\"cmd\":\"capture_freeze\",\"id\":3") + args + "}").find("\"freeze_frame\":1,"),
                  std::string::npos)
            << args;
    // 4000000000 is above the signed 32-bit maximum of 2147483647 but below 2 to the 32nd, so its
    // exact echo shows that it is not taken for a negative number, which would have kept frame 1.
    const std::string future = ask(h, "{\"cmd\":\"capture_freeze\",\"id\":4,\"frame\":4000000000}");
    EXPECT_NE(future.find("\"freeze_frame\":4000000000,"), std::string::npos) << future;
    EXPECT_NE(future.find("\"frozen\":0}"), std::string::npos) << future;
}

}  // namespace

namespace {

// The window is clamped and only echoed; run control and the recent-call
// fields this machine does not keep answer 0 and an empty history.
TEST_F(DebugServerWatch, FreezeCheckClampsItsWindow)
{
    // The window defaults to 256 and is held to 1..65536, so 0 and -9 both give 1 and 100000 gives
    // 65536.
    struct Case {
        const char* args;
        const char* window;
    } cases[] = {{"", "256"}, {",\"window\":0", "1"}, {",\"window\":100000", "65536"}, {",\"window\":-9", "1"}};
    for (const Case& c : cases) {
        const std::string reply = ask(h, std::string("{\"cmd\":\"freeze_check\",\"id\":5") + c.args + "}");
        EXPECT_EQ(reply.rfind("{\"id\":5,\"ok\":true,\"current_func\":\"0x", 0), 0u) << reply;
        // client_connected is 0 even though this very request arrived over a connection, so it
        // cannot be used to detect a client.
        EXPECT_NE(reply.find(",\"paused\":0,\"step_count\":0,\"run_to\":0,\"client_connected\":0,\"window\":" +
                             std::string(c.window) + ",\"recent_func_min\":\"0x00000000\""),
                  std::string::npos)
            << c.args << reply;
        EXPECT_EQ(reply.substr(reply.size() - 12), ",\"hist\":[]}\n") << reply;
    }
}

}  // namespace

namespace {

// Reads the first number stored under a key, which for a key repeated in a list is that of the
// first entry. A missing key gives the largest unsigned value, so it cannot pass for a counter at
// 0. The value must be a bare number: a quoted one reads as 0.
unsigned long long number_after(const std::string& reply, const std::string& key)
{
    const size_t at = reply.find("\"" + key + "\":");
    // The 3 covers the two quotes and the colon: for total the digits begin 5 + 3 = 8 characters
    // after the match.
    return at == std::string::npos ? ~0ull : std::strtoull(reply.c_str() + at + key.size() + 3, nullptr, 10);
}

// Without a tail the summary; with one, the window counts back from the
// newest call but never starts below the oldest the ring still holds, and
// the filters pick among what the window holds.
TEST_F(DebugServerWatch, HleDumpWindowStartsAtTheOldestHeldCall)
{
    // The calls below are made from this thread, so the emulation thread is held to keep the guest
    // from making its own at the same time.
    h.stall(true);
    std::this_thread::sleep_for(std::chrono::milliseconds(100));  // the frame under way ends
    CPUState cpu{};
    cpu.read_word = psx_read_word;
    // Function 0x3F is used for each i divisible by 3, 6667 of the 20000 calls, and 0x40 for the
    // rest. The checks on the window start need more calls in total than the ring holds.
    for (uint32_t i = 0; i < 20000; i++) {
        cpu.gpr[9] = i % 3 == 0 ? 0x3F : 0x40;  // t1: the function number
        cpu.gpr[4] = i;                          // a0: no two calls merge into a repeat
        bios_hle_dispatch(&cpu, 0xA0u);
    }
    h.stall(false);

    const std::string summary = ask(h, "{\"cmd\":\"hle_dump\",\"id\":1}");
    EXPECT_EQ(summary.rfind("{\"id\":1,\"ok\":true,\"backend\":\"", 0), 0u) << summary;
    EXPECT_EQ(summary.substr(summary.size() - 3), "}\n\n") << summary;
    const unsigned long long total = number_after(summary, "total");
    // The guest makes BIOS calls of its own, so the total has a lower bound and no exact value.
    ASSERT_GE(total, 20000u) << summary;

    // The function number is given in decimal: 63 is 0x3F. Asking for everything since 0 reaches
    // back past the oldest entry still held, so the start must be raised to that entry.
    const std::string since = ask(h, "{\"cmd\":\"hle_dump\",\"id\":2,\"tail\":10,\"since\":0,\"fn\":63}");
    // The guest is running again and may add calls between requests, so each reply is checked
    // against its own total and not the one before.
    const unsigned long long total2 = number_after(since, "total");
    EXPECT_EQ(number_after(since, "start"), total2 - PSX_HLE_RING_SIZE) << since.substr(0, 200);
    // Every third call is function 0x3F: the first listed is among the first
    // three the ring holds.
    const unsigned long long first = number_after(since, "seq");
    EXPECT_GE(first, total2 - PSX_HLE_RING_SIZE) << since.substr(0, 300);
    EXPECT_LT(first, total2 - PSX_HLE_RING_SIZE + 3) << since.substr(0, 300);
    EXPECT_EQ(since.find("\"fn\":\"0x40\""), std::string::npos);
    EXPECT_EQ(since.substr(since.size() - 19), "}],\"truncated\":0}\n\n");

    // With no filter the tail is taken literally: the window starts 10 below the total and lists
    // exactly 10 calls.
    const std::string tail = ask(h, "{\"cmd\":\"hle_dump\",\"id\":3,\"tail\":10}");
    const unsigned long long total3 = number_after(tail, "total");
    EXPECT_EQ(number_after(tail, "start"), total3 - 10) << tail.substr(0, 200);
    // Each listed call opens with its seq member, so counting those openings counts the entries.
    size_t entries = 0;
    for (size_t at = tail.find("{\"seq\":"); at != std::string::npos; at = tail.find("{\"seq\":", at + 1))
        entries++;
    EXPECT_EQ(entries, 10u);
}

}  // namespace

namespace {

// The guest prints its frame lines through the TTY: the tail is its last
// bytes in hexadecimal, clamped to what exists and to 0..65536.
TEST_F(DebugServerWatch, GuestTtyDumpTail)
{
    // The guest must have printed something before a tail of two bytes can be full; two finished
    // frames ensure it.
    while (h.frames() < 2)
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    const std::string two = ask(h, "{\"cmd\":\"guest_tty_dump\",\"id\":1,\"tail\":2}");
    EXPECT_EQ(two.rfind("{\"id\":1,\"ok\":true,\"total\":", 0), 0u) << two;
    EXPECT_GE(number_after(two, "total"), 2u) << two;
    // A frame line ends in a line feed.
    EXPECT_NE(two.find(",\"tail\":2,\"hex\":\""), std::string::npos) << two;
    // Bytes are written as two lower-case hexadecimal digits, so a line feed is 0a. The other four
    // characters close the string and the object and end the two lines.
    EXPECT_EQ(two.substr(two.size() - 6), "0a\"}\n\n") << two;
    EXPECT_NE(ask(h, "{\"cmd\":\"guest_tty_dump\",\"id\":2,\"tail\":-7}").find(",\"tail\":0,\"hex\":\"\"}\n\n"),
              std::string::npos);
    // The tail in the reply is the number of bytes returned, not the number asked for: 999999
    // comes back as the smaller of 65536 and the total.
    const std::string all = ask(h, "{\"cmd\":\"guest_tty_dump\",\"id\":3,\"tail\":999999}");
    EXPECT_LE(number_after(all, "tail"), 65536u);
    EXPECT_LE(number_after(all, "tail"), number_after(all, "total"));
}

}  // namespace

namespace {

// The interpreter's last refusal, its reason text escaped for JSON.
TEST_F(DebugServerWatch, DirtyRamUnsupportedShowsTheLastRefusal)
{
    // The record is a global that the emulation thread can write. The hold and the pause let the
    // frame under way end before this thread touches it.
    h.stall(true);
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    const DirtyMidblockRecord saved = g_dirty_ram_last_unsupported_entry;
    // Each field has a value of its own, so two members swapped in the reply would show. The
    // quotes in the reason must arrive as backslash and quote, or the reply would not be valid
    // JSON.
    g_dirty_ram_last_unsupported_entry = {0x80012340u, 0x80010008u, 0x801FFF00u, 7, 0x8001234Cu, 0x4A000000u,
                                          "cop2 \"imm\""};
    h.stall(false);
    const std::string reply = ask(h, "{\"cmd\":\"dirty_ram_unsupported\",\"id\":4}");
    EXPECT_EQ(reply.rfind("{\"id\":4,\"ok\":true,\"aborts\":", 0), 0u) << reply;
    EXPECT_NE(reply.find(",\"entry\":\"0x80012340\",\"entry_ra\":\"0x80010008\",\"entry_sp\":\"0x801FFF00\","
                         "\"entry_insns\":7,\"last_pc\":\"0x8001234C\",\"last_insn\":\"0x4A000000\","
                         "\"reason\":\"cop2 \\\"imm\\\"\"}\n\n"),
              std::string::npos)
        << reply;
    // Holds the thread again for the same reason before restoring the record. The checks above are
    // EXPECTs, so this point is reached even when one of them fails.
    h.stall(true);
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    g_dirty_ram_last_unsupported_entry = saved;
    h.stall(false);
}

}  // namespace

namespace {

// One entry of a write-trace dump, turned back into numbers so that the test can compare entries
// with each other.
struct Store {
    unsigned long long seq;
    uint32_t addr, value, old, width, pc, frame;
};

// Collects the entries of a dump in the order the reply lists them. Text that does not match the
// exact format is passed over without an error, so callers must check the size before they index
// the result.
std::vector<Store> stores_of(const std::string& reply)
{
    static const std::regex entry("\\{\"seq\":(\\d+),\"addr\":\"0x([0-9A-F]{8})\",\"value\":\"0x([0-9A-F]{8})\","
                                  "\"old\":\"0x([0-9A-F]{8})\",\"width\":(\\d),\"pc\":\"0x([0-9A-F]{8})\","
                                  "\"frame\":(\\d+)\\}");
    std::vector<Store> out;
    for (std::sregex_iterator it(reply.begin(), reply.end(), entry), end; it != end; ++it) {
        const std::smatch& m = *it;
        // Group 0 is the whole match, so the fields count from 1 in the order of the pattern.
        // Eight hexadecimal digits always fit in 32 bits.
        auto hex = [&](int i) { return static_cast<uint32_t>(std::stoul(m[i].str(), nullptr, 16)); };
        out.push_back({std::stoull(m[1].str()), hex(2), hex(3), hex(4), static_cast<uint32_t>(std::stoul(m[5].str())),
                       hex(6), static_cast<uint32_t>(std::stoul(m[7].str()))});
    }
    return out;
}

// Waits for n frames beyond the present count. There is no time limit, so calling it while the
// emulation thread is held would never return.
void wait_frames(const Harness& h, uint64_t n)
{
    const uint64_t until = h.frames() + n;
    while (h.frames() < until)
        std::this_thread::sleep_for(std::chrono::milliseconds(2));
}

// Tells whether any page of guest RAM still has the write-trace bit set. Other attention bits on
// the same page are masked out and do not count.
bool any_page_traced()
{
    for (uint32_t p = 0; p < PSX_DIRTY_PAGES; p++)
        if (g_dirty_ram_store_attn[p] & PSX_DIRTY_ATTN_WTRACE)
            return true;
    return false;
}

// Matches the digits the server prints, upper case and padded to eight, without the 0x that only
// replies carry.
std::string hex8(uint32_t v)
{
    char buf[16];
    std::snprintf(buf, sizeof buf, "%08X", v);
    return buf;
}

// The guest's frame counter is a word it increments once a frame: watched,
// each increment shows with the storing instruction's PC and the bytes
// before and after. A range over the work area records the stores inside
// it, newest first on request; with nothing armed no page keeps the store
// attention and nothing more is recorded.
TEST_F(DebugServerWatch, WriteTraceRecordsGuestStores)
{
    // Addresses come from the guest program's own symbols. Zero stands for a name that was not
    // found, and the test stops there instead of tracing address 0.
    const uint32_t counter = h.symbol("s_frame"), work = h.symbol("work");
    ASSERT_NE(counter, 0u);
    ASSERT_NE(work, 0u);
    // The boot ranges and anything they recorded have to go first, so that the entries below can
    // come only from what this test arms.
    EXPECT_EQ(ask(h, "{\"cmd\":\"wtrace_disarm_all\",\"id\":1}"), ok(1));
    EXPECT_EQ(ask(h, "{\"cmd\":\"wtrace_clear\",\"id\":2}"), ok(2));
    EXPECT_FALSE(any_page_traced());
    // A watchpoint alone is enough to get stores recorded; no range is armed at this point.
    EXPECT_EQ(ask(h, "{\"cmd\":\"watch\",\"id\":3,\"addr\":\"" + hex8(counter) + "\"}"),
              ok(3, ",\"slot\":0,\"addr\":\"0x" + hex8(counter) + "\""));
    wait_frames(h, 3);

    // Without newest the two entries are listed oldest first, so their sequence numbers rise.
    const std::string watched = ask(h, "{\"cmd\":\"wtrace_dump\",\"id\":4,\"count\":2}");
    const std::vector<Store> incs = stores_of(watched);
    ASSERT_EQ(incs.size(), 2u) << watched;
    EXPECT_LT(incs[0].seq, incs[1].seq);
    for (const Store& s : incs) {
        // Recorded addresses keep only the low 29 bits, while the symbol carries its segment, so
        // the expected value is masked the same way.
        EXPECT_EQ(s.addr, counter & 0x1FFFFFFFu);
        EXPECT_EQ(s.width, 4u);
        EXPECT_EQ(s.value, s.old + 1) << watched;
        uint32_t insn = 0;
        ASSERT_TRUE(psx_peek_word(s.pc, &insn)) << watched;
        // The top six bits of a MIPS instruction are its opcode, and 0x2B is SW: 0xAC820000
        // shifted right by 26 gives 0x2B. The recorded PC is therefore that of the store itself
        // and not of a neighbouring instruction.
        EXPECT_EQ(insn >> 26, 0x2Bu) << "not a SW at the recorded pc: " << watched;
    }
    // The second store starts from the value the first one left, so no increment between the two
    // is missing from the trace.
    EXPECT_EQ(incs[1].old, incs[0].value);

    // The range spans 4096 words of 4 bytes, 16384 bytes in all, and its upper bound is exclusive.
    const uint32_t work_end = work + 4 * 4096;
    ask(h, "{\"cmd\":\"wtrace_add\",\"lo\":\"" + hex8(work) + "\",\"hi\":\"" + hex8(work_end) + "\"}");
    ask(h, "{\"cmd\":\"unwatch\",\"addr\":\"" + hex8(counter) + "\"}");
    wait_frames(h, 2);
    // The counter's earlier stores are still in the buffer after the unwatch, so the address
    // bounds are needed to keep them out of this list.
    const std::string ranged = ask(h, "{\"cmd\":\"wtrace_dump\",\"id\":5,\"count\":5,\"newest\":1,\"addr_lo\":\"" +
                                          hex8(work) + "\",\"addr_hi\":\"" + hex8(work_end) + "\"}");
    const std::vector<Store> churn = stores_of(ranged);
    ASSERT_EQ(churn.size(), 5u) << ranged;
    for (size_t i = 0; i < churn.size(); i++) {
        EXPECT_GE(churn[i].addr, work & 0x1FFFFFFFu);
        EXPECT_LT(churn[i].addr, work_end & 0x1FFFFFFFu);
        // With newest set the order is reversed, so each entry must have a lower sequence number
        // than the one before it; the first has none to compare with.
        if (i) {
            EXPECT_LT(churn[i].seq, churn[i - 1].seq) << ranged;
        }
    }
    // A frame bound above every recorded frame lists nothing.
    EXPECT_NE(ask(h, "{\"cmd\":\"wtrace_dump\",\"id\":6,\"frame_lo\":4000000000}").find("\"entries\":[],\"emitted\":0}"),
              std::string::npos);

    EXPECT_EQ(ask(h, "{\"cmd\":\"wtrace_disarm_all\",\"id\":7}"), ok(7));
    EXPECT_FALSE(any_page_traced());
    // Both statistics requests use id 8 so that the replies can be compared as whole strings. The
    // guest goes on storing during the two frames between them, and an equal total proves that
    // none of it was recorded.
    const std::string before = ask(h, "{\"cmd\":\"wtrace_stats\",\"id\":8}");
    wait_frames(h, 2);
    EXPECT_EQ(ask(h, "{\"cmd\":\"wtrace_stats\",\"id\":8}"), before);
    // The 8 is the length of the quoted key with its colon. Sequence numbers start at 0, so the
    // newest is one below the total; the stores recorded above make sure that the total is not 0
    // and the subtraction cannot wrap.
    const unsigned long long total = std::strtoull(before.c_str() + before.find("\"total\":") + 8, nullptr, 10);
    EXPECT_NE(before.find(",\"newest_seq\":" + std::to_string(total - 1) + ","), std::string::npos) << before;
}

}  // namespace
