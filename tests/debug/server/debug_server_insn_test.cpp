// The instruction-freeze and register-watch commands through real TCP
// clients, with the guest program running on the harness's emulation
// thread.
#include <gtest/gtest.h>

#include <string>

#include "runtime/core/psx_fntrace.h"
#include "runtime/core/psx_xprobe.h"
#include "tests/debug/server/debug_server_requests.h"

using debug_test::Harness;
using debug_test::cmd;
using debug_test::count_of;

namespace {

// Each TEST_F gets its own fixture and so its own Harness, but the settings the commands change,
// such as `g_callret_lo`, are globals outside it. A test that arms something therefore disarms it
// before it ends if later code must not find it armed.
class InsnCommands : public ::testing::Test {
protected:
    Harness h;
};

// The window's forms, in order: arm, an empty window, lo alone (refused,
// the window kept), the legacy lo 0 and disarm.
TEST_F(InsnCommands, CallReturnWatchArmsOnlyAWholeWindow)
{
    // The steps share one window, so their order matters: the refused second step reports the
    // bounds the first one armed, and the fifth arms again so that the final disarm has a window
    // to clear. Equal bounds are accepted with ok true, yet leave `armed` false.
    const struct {
        const char* args;
        const char* reply;
    } steps[] = {
        {",\"lo\":\"0x80010000\",\"hi\":\"0x80020000\"",
         "{\"id\":1,\"ok\":true,\"lo\":\"0x80010000\",\"hi\":\"0x80020000\",\"armed\":true}\n\n"},
        {",\"lo\":\"0x80010000\"",
         "{\"id\":1,\"ok\":false,\"error\":\"lo without hi\",\"armed\":true,\"lo\":\"0x80010000\",\"hi\":\"0x80020000\","
         "\"note\":\"pass BOTH lo and hi (hi > lo) to arm, or disarm=true to stop; window left unchanged\"}\n\n"},
        {",\"lo\":\"0x80010000\",\"hi\":\"0x80010000\"",
         "{\"id\":1,\"ok\":true,\"lo\":\"0x80010000\",\"hi\":\"0x80010000\",\"armed\":false,"
         "\"note\":\"empty window (hi <= lo) - NOT recording\"}\n\n"},
        {",\"lo\":\"0\"",
         "{\"id\":1,\"ok\":true,\"armed\":false,\"lo\":\"0x00000000\",\"hi\":\"0x00000000\","
         "\"note\":\"disarmed (legacy lo=0 spelling; prefer disarm=true)\"}\n\n"},
        {",\"lo\":\"0x80010000\",\"hi\":\"0x80020000\"",
         "{\"id\":1,\"ok\":true,\"lo\":\"0x80010000\",\"hi\":\"0x80020000\",\"armed\":true}\n\n"},
        {",\"disarm\":true", "{\"id\":1,\"ok\":true,\"armed\":false,\"lo\":\"0x00000000\",\"hi\":\"0x00000000\"}\n\n"},
    };
    // The command is the same in each step, so the arguments are printed to tell which one failed.
    for (const auto& s : steps)
        EXPECT_EQ(cmd(h, "callret_watch", s.args), s.reply) << s.args;
}

// 70 records in a ring of 64: the last 64, oldest first, total 70.
TEST_F(InsnCommands, CallReturnWatchListsTheRingsNewestRecords)
{
    // The hold lasts from the fill to the listing, so the ring is listed as it was written here.
    h.hold(true);
    h.on_emulation([] {
        g_callret_lo = 0x80010000u;
        g_callret_hi = 0x80020000u;
        // With 64 slots, records 64 to 69 land on slots 0 to 5 and replace the first six, which
        // leaves record 6 as the oldest, in slot 6.
        for (uint32_t i = 0; i < 70; i++) {
            CallRetEntry& e = g_callret_ring[i % CALLRET_RING];
            // Clearing the slot first makes the fields not set below print as zero, as the `"f":0`
            // checked further down needs.
            e = {};
            e.cycle = 1000u + i;
            e.call_pc = 0x80010000u + i * 4;
        }
        // The sequence counts records written, not slots in use; the reply gives it as `total`,
        // and 70 - 64 = 6 is the first record listed.
        g_callret_seq = 70;
    });
    // `rfind(prefix, 0)` can match only at position 0, so it tests how the text starts. The first
    // cycle is 1000 + 6 = 1006.
    const std::string list = cmd(h, "callret_watch");
    EXPECT_EQ(list.rfind("{\"id\":1,\"ok\":true,\"armed\":true,\"lo\":\"0x80010000\",\"hi\":\"0x80020000\",\"total\":70,"
                         "\"entries\":[{\"cyc\":1006,",
                         0),
              0u)
        << list.substr(0, 200);
    EXPECT_EQ(count_of(list, "{\"cyc\":"), 64u);
    // The last record is i = 69: cycle 1069, and pc 0x80010000 + 69 * 4 = 0x80010114.
    EXPECT_NE(list.find("{\"cyc\":1069,\"f\":0,\"pc\":\"0x80010114\","), std::string::npos);
    EXPECT_EQ(list.substr(list.size() - 3), "]}\n");
    cmd(h, "callret_watch", ",\"disarm\":1");
    h.hold(false);
}

// Settings nothing feeds in this build are stored as given (a freeze
// address physical) and reported beside empty records.
TEST_F(InsnCommands, FreezeAndSnapshotSettingsAreStored)
{
    // The freeze address loses its segment bits, 0x80012340 becoming 0x00012340, while the target
    // set below keeps them.
    EXPECT_EQ(cmd(h, "insn_freeze", ",\"addr\":\"0x80012340\",\"nth\":3"),
              "{\"id\":1,\"ok\":true,\"freeze_addr\":\"0x00012340\",\"nth\":3}\n\n");
    EXPECT_EQ(cmd(h, "insn_freeze_status"),
              "{\"id\":1,\"ok\":true,\"freeze_addr\":\"0x00012340\",\"nth\":3,\"count\":0,\"frozen\":0,"
              "\"insn_log_seq\":0}\n\n");
    EXPECT_EQ(g_insn_log_frozen, 0);
    EXPECT_EQ(cmd(h, "insn_freeze_target", ",\"target\":\"0x80045678\""),
              "{\"id\":1,\"ok\":true,\"freeze_on_target\":\"0x80045678\"}\n\n");
    const std::string snap = cmd(h, "insn_freeze_snapshot");
    // `valid` is 0 because nothing was captured, yet `target` already shows the setting made just
    // before.
    EXPECT_EQ(snap.rfind("{\"id\":1,\"ok\":true,\"valid\":0,\"pc\":\"0x00000000\",\"insn\":\"0x00000000\","
                         "\"tcb\":\"0x00000000\",\"target\":\"0x80045678\",\"regs\":{\"zero\":\"0x00000000\",",
                         0),
              0u)
        << snap;
    EXPECT_NE(snap.find(",\"fp\":\"0x00000000\",\"ra\":\"0x00000000\"}}\n"), std::string::npos) << snap;
    // The pattern matches a key followed by a hex text: pc, insn, tcb and target, then the 32
    // registers, 36 in all.
    EXPECT_EQ(count_of(snap, "\":\"0x"), 4u + 32u);

    EXPECT_EQ(cmd(h, "s3_smear_watch", ",\"hi\":\"0x80030000\"").rfind(
                  "{\"id\":1,\"ok\":true,\"armed\":false,\"lo\":\"0x00000000\",\"hi\":\"0x00000000\",", 0),
              0u)
        << "hi alone changes nothing";
    EXPECT_EQ(cmd(h, "s3_smear_watch", ",\"lo\":\"0x80020000\",\"hi\":\"0x80030000\"")
                  .rfind("{\"id\":1,\"ok\":true,\"armed\":true,\"lo\":\"0x80020000\",\"hi\":\"0x80030000\",", 0),
              0u);
    const std::string ra = cmd(h, "ra_load_watch", ",\"value\":\"0x8001ABCD\"");
    EXPECT_EQ(ra.rfind("{\"id\":1,\"ok\":true,\"watch\":\"0x8001ABCD\",\"valid\":0,", 0), 0u) << ra;
    // Here `hi` alone is taken and `lo` stays 0, unlike `s3_smear_watch`, which ignores a lone
    // `hi`.
    EXPECT_EQ(cmd(h, "dirty_insn_gate", ",\"hi\":\"0x80040000\""),
              "{\"id\":1,\"ok\":true,\"gate_lo\":\"0x00000000\",\"gate_hi\":\"0x80040000\"}\n\n");
}

}  // namespace
