// Idle-loop skipping as guest programs see it: each loop is run with
// skipping on and off from power-on, and the guest must not be able to tell
// the two apart - the interrupt is taken at the same cycle and resume
// address, the loop's registers end the same, the run ends on the same
// cycle - while the skip took most of the wait in one step. Loops that
// store or touch I/O are never skipped. The demo, 600 frames both ways,
// prints the same lines and has the same RAM and cycle count at every
// vblank. The gcc and the tcc build of one translation.
#include <gtest/gtest.h>

#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "runtime/core/psx_idle.h"
#include "runtime/core/psx_interrupts.h"
#include "runtime/core/psx_memory.h"
#include "runtime/core/psx_timing.h"
#include "tests/harness/disc_run.h"
#include "tests/harness/guest_harness.h"

namespace {

enum Loop : uint32_t { k_poll = 0, k_poll_store = 1, k_poll_io = 2, k_countdown = 3 };
constexpr uint32_t k_target = 4000;  // root counter 2's interrupt, cycles after the loop's set-up

struct LoopRun {
    uint64_t cycles = 0, skips = 0, skipped = 0;
    uint32_t quantum = 0;
    std::vector<uint32_t> out;       // guest_out[0..7]
    std::vector<IrqContextRecord> irqs;
};

class GuestIdle : public ::testing::TestWithParam<const char*> {
protected:
    LoopRun run(int skip, uint32_t loop, uint32_t countdown = 0)
    {
        LoopRun r;
        m.reset();
        m = std::make_unique<guest::Machine>("irq_idle", GetParam());
        guest::start_devices({loop, k_target, countdown});
        psx_idle_skip_set_enabled(skip);
        const uint64_t skips = g_idle_skip_count, skipped = g_idle_skip_cycles;
        EXPECT_TRUE(m->run()) << m->error();
        psx_idle_skip_set_enabled(0);
        r.cycles = psx_get_cycle_count();
        r.skips = g_idle_skip_count - skips;
        r.skipped = g_idle_skip_cycles - skipped;
        r.quantum = g_idle_skip_last_quantum;
        for (unsigned i = 0; i < 8; i++)
            r.out.push_back(m->out(i));
        for (uint64_t s = 0; s < g_irqctx_seq && s < PSX_IRQCTX_RING_SIZE; s++)
            r.irqs.push_back(g_irqctx_ring[s]);
        return r;
    }
    // What the guest sees of a run.
    static void expect_same(const LoopRun& on, const LoopRun& off)
    {
        EXPECT_EQ(on.cycles, off.cycles) << "the run ends on the same cycle";
        EXPECT_EQ(on.out, off.out);
        ASSERT_EQ(on.irqs.size(), off.irqs.size());
        for (size_t k = 0; k < on.irqs.size(); k++) {
            EXPECT_EQ(on.irqs[k].cycle, off.irqs[k].cycle) << "delivery " << k;
            EXPECT_EQ(on.irqs[k].real_epc, off.irqs[k].real_epc) << "delivery " << k;
        }
    }
    void TearDown() override { psx_idle_skip_set_enabled(0); }

    std::unique_ptr<guest::Machine> m;
};

INSTANTIATE_TEST_SUITE_P(Compilers, GuestIdle, ::testing::Values("gcc", "tcc"),
                         [](const auto& info) { return std::string(info.param); });

TEST_P(GuestIdle, APollLoopIsSkippedOnItsSixthSightingToJustShortOfTheInterrupt)
{
    const LoopRun off = run(0, k_poll), on = run(1, k_poll);
    expect_same(on, off);
    EXPECT_EQ(off.skips, 0u);
    ASSERT_EQ(on.skips, 1u);
    ASSERT_EQ(on.out[5], 1u) << "one interrupt";
    const uint32_t p = on.quantum;
    ASSERT_GT(p, 0u);
    EXPECT_EQ(on.skipped % p, 0u) << "whole iterations";
    // The wait, from the counter read just before the loop to its target:
    // six iterations seen, the skip, then the one that meets the interrupt.
    const uint64_t wait = k_target - on.out[4];
    ASSERT_GT(wait, on.skipped);
    EXPECT_GE(wait - on.skipped, 6u * p);
    EXPECT_LT(wait - on.skipped, 8u * p + 16u);
}

TEST_P(GuestIdle, LoopsThatStoreOrReadIoAreNeverSkipped)
{
    for (Loop l : {k_poll_store, k_poll_io}) {
        SCOPED_TRACE(l == k_poll_store ? "store" : "I/O read");
        const LoopRun r = run(1, l);
        EXPECT_EQ(r.skips, 0u);
        EXPECT_EQ(r.out[5], 1u) << "the loop ended at the interrupt";
    }
}

TEST_P(GuestIdle, ACountdownIsSkippedToOneLeftAndOneThatReachesOneFirstIsNot)
{
    // The sixth sighting comes with 11 - 6 = 5 left: 4 iterations are
    // skipped, and the loop runs the last itself.
    const LoopRun off = run(0, k_countdown, 11), on = run(1, k_countdown, 11);
    expect_same(on, off);
    EXPECT_EQ(on.out[6], 0u);
    ASSERT_EQ(on.skips, 1u);
    EXPECT_EQ(on.skipped, 4u * on.quantum);
    // From 7 the sixth sighting finds 1 left: nothing to skip.
    EXPECT_EQ(run(1, k_countdown, 7).skips, 0u);
}

// ---- the demo -----------------------------------------------------------------------------

struct Frame {
    uint64_t cycle = 0, ram = 0;
    bool operator==(const Frame&) const = default;
};
std::vector<Frame> s_frames;

void note_frame(uint32_t)
{
    uint64_t h = 0xcbf29ce484222325ull;
    const uint64_t* w = reinterpret_cast<const uint64_t*>(g_psx_ram);
    for (size_t i = 0; i < g_psx_ram_size / 8; i++)
        h = (h ^ w[i]) * 0x100000001B3ull;
    s_frames.push_back({psx_get_cycle_count(), h});
}

TEST(GuestIdleDemo, SixHundredFramesSkippedPrintTheSameAndLeaveTheSameRamAtEveryVblank)
{
    std::vector<Frame> frames[2];
    guest::DiscRun runs[2];
    uint64_t skips[2];
    for (int skip = 0; skip < 2; skip++) {
        s_frames.clear();
        psx_idle_skip_set_enabled(skip);
        const uint64_t before = g_idle_skip_count;
        runs[skip] = guest::run_disc(guest::program_dir() + "/demo.cue", "demo", "gcc", 600, note_frame);
        skips[skip] = g_idle_skip_count - before;
        frames[skip] = s_frames;
    }
    psx_idle_skip_set_enabled(0);
    EXPECT_EQ(skips[0], 0u);
    EXPECT_GT(skips[1], 300u) << "about one a frame";
    EXPECT_EQ(runs[1].tty, runs[0].tty);
    EXPECT_EQ(runs[1].cycles, runs[0].cycles);
    ASSERT_EQ(frames[1].size(), frames[0].size());
    for (size_t k = 0; k < frames[0].size(); k++)
        ASSERT_EQ(frames[1][k], frames[0][k]) << "vblank " << k;
    EXPECT_TRUE(runs[1].ram == runs[0].ram);
}

}  // namespace
