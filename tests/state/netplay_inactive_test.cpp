// The netplay, rollback and rewind interfaces without their engines: the
// answers callers branch on, the text outputs (null buffers, sizes that
// cut, never a byte past the size) and the rewind block, the one state they
// keep.
#include <gtest/gtest.h>

#include <cstdlib>
#include <cstring>
#include <string>

#include "state/netplay.h"
#include "tests/state/guarded_text.h"

namespace {

using kv_test::Guarded;

// Checks the fixed answers a caller gets when no session, rollback or rewind engine runs. Outputs
// are first given values that differ from the expected ones, so a function that leaves one
// untouched is caught. Text calls write into Guarded buffers, whose '#' fill shows both where a
// text ends and whether the byte after the given size was touched.
TEST(NetplayInactive, TheSessionNeverRunsAndTheBarrierAdmitsAtOnce)
{
    PsxNetplayConfig cfg;
    psx_netplay_config_defaults(&cfg);
    EXPECT_EQ(psx_netplay_start(&cfg), -1);
    EXPECT_EQ(psx_netplay_active(), 0);
    EXPECT_STREQ(psx_netplay_transport_name(), "none");
    EXPECT_EQ(psx_netplay_local_slot(), -1);
    EXPECT_EQ(psx_netplay_local_port(), -1);
    EXPECT_EQ(psx_netplay_poll_admit(), 1);
    EXPECT_EQ(psx_netplay_running_liveness_timeout_ms(), 1500u);
    EXPECT_EQ(psx_netplay_input_delay(), 2);

    uint16_t buttons = 0;
    EXPECT_EQ(psx_netplay_live_pad_buttons(&buttons), 0);
    EXPECT_EQ(buttons, 0xFFFF) << "all released";
    EXPECT_EQ(psx_netplay_live_pad_buttons(nullptr), 0);
}

TEST(NetplayInactive, DiagnosticTextsAreCutAtTheirSize)
{
    struct Case {
        // The size counts the terminator, so 2 leaves room for "o" alone. 63 is the largest size
        // usable here, because guard_intact reads bytes[size] and the buffer has 64.
        size_t size;
        const char* want;
    } cases[] = {{1, ""}, {2, "o"}, {4, "off"}, {64 - 1, "off"}};
    for (const Case& c : cases) {
        Guarded wait, link, snap;
        int sim = 5, lead = 6, a = 7, b = 8;
        psx_netplay_admit_wait_info(wait.bytes, c.size, &sim, &lead);
        psx_netplay_link_diag(link.bytes, c.size);
        EXPECT_EQ(psx_netplay_diag_snapshot(snap.bytes, c.size, &a, &b), 0);
        for (const Guarded* g : {&wait, &link, &snap}) {
            EXPECT_EQ(g->text(), c.want) << c.size;
            EXPECT_TRUE(g->guard_intact(c.size)) << c.size;
        }
        // The OR is 0 only when all four outputs were reset from their nonzero start.
        EXPECT_EQ(sim | lead | a | b, 0);
    }
    // Nothing to write to: nothing written, and no output pointer needed.
    Guarded untouched;
    psx_netplay_admit_wait_info(untouched.bytes, 0, nullptr, nullptr);
    psx_netplay_link_diag(nullptr, 16);
    EXPECT_EQ(psx_netplay_diag_snapshot(nullptr, 16, nullptr, nullptr), 0);
    EXPECT_EQ(untouched.bytes[0], '#');
}

TEST(RollbackInactive, NothingIsRecoveredAndThePresentDigestIgnoresThePc)
{
    CPUState in{};
    // A nonzero pc lets the digest copy below show that it is cleared, while hi comes through
    // unchanged.
    in.pc = 0x80012345u;
    in.hi = 7;
    uint32_t pc = 1;
    EXPECT_EQ(psx_netplay_rb_recover_null_pc(&in, &pc), 0);
    EXPECT_EQ(pc, 1u);
    EXPECT_EQ(psx_netplay_rb_sticky_bb_pc(), 0u);

    CPUState out{};
    psx_netplay_rb_cpu_for_present_digest(&out, &in);
    EXPECT_EQ(out.pc, 0u);
    EXPECT_EQ(out.hi, 7u);
    // Either pointer may be null; these two calls pass by returning.
    psx_netplay_rb_cpu_for_present_digest(nullptr, &in);
    psx_netplay_rb_cpu_for_present_digest(&out, nullptr);

    EXPECT_EQ(np_sched_wire_for_sim(41), 41u);
    const char* tag = nullptr;
    EXPECT_EQ(np_sched_on_remote_miss(3, 0, 0, 2, 0, 0, &tag), 1);
    EXPECT_STREQ(tag, "stub");
    EXPECT_EQ(np_sched_on_remote_miss(3, 0, 0, 2, 0, 0, nullptr), 1);
    EXPECT_STREQ(np_sched_admit_stall_tag(), "");
}

TEST(RewindInactive, OnlyTheTitleBlockIsKept)
{
    EXPECT_EQ(psx_rewind_toggle(), 0);
    EXPECT_EQ(psx_rewind_is_open(), 0);
    // Any nonzero request is stored as 1, as 5 shows.
    EXPECT_EQ(psx_rewind_set_title_blocked(5), 1);
    EXPECT_EQ(psx_rewind_title_blocked(), 1);
    // Lifting the block also matters for later tests, since the state outlives this one.
    EXPECT_EQ(psx_rewind_set_title_blocked(0), 0);
    EXPECT_EQ(psx_rewind_title_blocked(), 0);

    const uint32_t stale[1] = {0};
    // Starts non-null so that the check below proves the pointer was cleared.
    const uint32_t* pixels = stale;
    int w = 3, h = 4;
    EXPECT_EQ(psx_rewind_overlay_image(&pixels, &w, &h), 0);
    EXPECT_EQ(pixels, nullptr);
    EXPECT_EQ(w | h, 0);
    EXPECT_EQ(psx_rewind_overlay_image(nullptr, nullptr, nullptr), 0);
    EXPECT_EQ(psx_rewind_slide(), 0.0);
}

}  // namespace
