// Interrupts as guest programs see them, with no BIOS: each program installs
// its own exception handler at the RAM vector, and the runtime delivers the
// vblank and the root counters' interrupts to it at block ends. Every case
// runs against the gcc and the tcc build of the same translation. The
// interrupt-context ring gives the cycle of every delivery.
#include <gtest/gtest.h>

#include <cstring>
#include <initializer_list>
#include <memory>
#include <vector>

#include "runtime/core/psx_interrupts.h"
#include "runtime/core/psx_timers.h"
#include "runtime/core/psx_timing.h"
#include "runtime/gpu/gpu.h"
#include "tests/harness/guest_harness.h"

using guest::Machine;

namespace {


class GuestIrq : public ::testing::TestWithParam<const char*> {
protected:
    // A machine at power-on with the program loaded; inputs go to
    // guest_out[1..].
    void boot(const char* program, std::initializer_list<uint32_t> inputs = {})
    {
        m.reset();  // the old machine's teardown clears RAM and its module
        m = std::make_unique<Machine>(program, GetParam());
        guest::start_devices(inputs);
    }

    void run()
    {
        ASSERT_TRUE(m->run()) << m->error();
        EXPECT_EQ(psx_get_in_exception(), 0);
        EXPECT_EQ(g_psx_cyc_bb_defer, 0);
    }

    // Every delivery so far, oldest first.
    static std::vector<IrqContextRecord> deliveries()
    {
        std::vector<IrqContextRecord> out;
        for (uint64_t s = 0; s < g_irqctx_seq && s < PSX_IRQCTX_RING_SIZE; s++)
            out.push_back(g_irqctx_ring[s]);
        return out;
    }

    void TearDown() override { psx_video_timing_set_pal(0); }

    std::unique_ptr<Machine> m;
};

INSTANTIATE_TEST_SUITE_P(Compilers, GuestIrq, ::testing::Values("gcc", "tcc"),
                         [](const auto& info) { return std::string(info.param); });

// A delivery comes at the first block end after its line is raised.
constexpr uint64_t k_latency = 64;

TEST_P(GuestIrq, OneHandlerPerVblankPeriodInEachStandard)
{
    for (uint32_t pal : {0u, 1u}) {
        SCOPED_TRACE(pal ? "PAL" : "NTSC");
        boot("irq_vblank", {pal});
        run();
        const uint64_t period = pal ? PSX_PAL_VBLANK_CYCLES : PSX_NTSC_VBLANK_CYCLES;
        EXPECT_EQ(g_psx_vblank_cycles, period) << "the guest chose the standard through GP1";
        EXPECT_EQ(m->out(3), 30u);
        EXPECT_EQ(m->out(2), 30u) << "handler entries: one per vblank";
        const std::vector<IrqContextRecord> d = deliveries();
        ASSERT_EQ(d.size(), 30u);
        for (size_t k = 0; k < d.size(); k++) {
            EXPECT_EQ(d[k].vblank, 1u);
            EXPECT_GE(d[k].cycle, (k + 1) * period) << "delivery " << k;
            EXPECT_LT(d[k].cycle, (k + 1) * period + k_latency) << "delivery " << k;
        }
        PsxIrqStats st;
        psx_irq_get_stats(&st);
        EXPECT_EQ(st.vblanks_raised, 30u);
        EXPECT_EQ(st.vblanks_delivered, 30u);
    }
}

TEST_P(GuestIrq, AHandlerThatAcknowledgesNothingWaitsOutTheLongCooldown)
{
    boot("irq_noack");
    run();
    EXPECT_EQ(m->out(2), 6u);
    const std::vector<IrqContextRecord> d = deliveries();
    ASSERT_EQ(d.size(), 6u);
    for (size_t k = 1; k < d.size(); k++) {
        EXPECT_GE(d[k].cycle, d[k - 1].exit_cycle + PSX_IRQ_COOLDOWN_UNACKED) << "entry " << k;
        EXPECT_LT(d[k].cycle, d[k - 1].exit_cycle + PSX_IRQ_COOLDOWN_UNACKED + k_latency) << "entry " << k;
    }
}

TEST_P(GuestIrq, AnInterruptInsideAHandlerNestsAndUnwindsToIt)
{
    boot("irq_nest");
    run();
    EXPECT_EQ(m->out(2), 4u);
    EXPECT_EQ(m->out(4), 0x10u);
    EXPECT_EQ(m->out(5), 0x20u);
    EXPECT_EQ(m->out(6), 0x21u);
    EXPECT_EQ(m->out(7), 0x111u) << "the outer handler went on after the inner one returned";
    const std::vector<IrqContextRecord> d = deliveries();
    ASSERT_EQ(d.size(), 2u);
    EXPECT_EQ(d[0].istat & 1u, 1u);
    EXPECT_EQ(d[1].istat & 0x40u, 0x40u);
    EXPECT_GT(d[1].cycle, d[0].cycle);
    EXPECT_LT(d[1].exit_cycle, d[0].exit_cycle) << "the inner exception ended first";
    EXPECT_GE(d[1].cycle - d[0].cycle, 300u) << "counter 2 reached its target inside the handler";
}

// One root-counter set-up and what the handler must see.
struct CounterCase {
    const char* what;
    uint32_t counter, mode, target;
    uint32_t pal;
    uint32_t want;                    // interrupts to wait for
    uint32_t budget;                  // spin iterations of the wait
    uint32_t seen;                    // interrupts seen when the wait ends
    uint64_t period;                  // cycles between deliveries (0: one only)
    std::vector<uint32_t> reached;    // mode bits 11-12 read by each handler
};

TEST_P(GuestIrq, RootCountersInterruptAtTheTargetAndTheWrapAsTheirModeSays)
{
    const CounterCase cases[] = {
        // A counter that resets at its target turns in target + 1 ticks, on
        // the CPU clock in target + 2.
        {"target, repeat, CPU clock", 2, 0x0058, 1000, 0, 8, 400000, 8, 1002, {1, 1, 1}},
        {"target, repeat, CPU clock / 8", 2, 0x0258, 250, 0, 8, 400000, 8, 251 * 8, {1, 1, 1}},
        // At 256 pixels (the GPU's reset mode) a dot lasts 70/11 cycles.
        {"target, repeat, dot clock", 0, 0x0158, 400, 0, 8, 400000, 8, 401 * 70 / 11, {1, 1, 1}},
        {"target, repeat, scanlines (NTSC)", 1, 0x0158, 4, 0, 6, 400000, 6, 5 * PSX_NTSC_HBLANK_CYCLES, {1, 1}},
        {"target, repeat, scanlines (PAL)", 1, 0x0158, 4, 1, 6, 400000, 6, 5 * PSX_PAL_HBLANK_CYCLES, {1, 1}},
        {"wrap, repeat", 0, 0x0060, 0x1234, 0, 4, 400000, 4, 0x10000, {3, 3, 3}},
        {"target and wrap, repeat", 2, 0x0070, 0x8000, 0, 6, 400000, 6, 0x8000, {1, 2, 1, 2}},
        {"toggle: every other target raises", 2, 0x00D8, 1000, 0, 6, 400000, 6, 2004, {1, 1}},
        {"target, one-shot", 2, 0x0018, 1000, 0, 4, 20000, 1, 0, {1}},
        {"wrap, one-shot", 0, 0x0020, 0x1234, 0, 4, 100000, 1, 0, {3}},
    };
    for (const CounterCase& c : cases) {
        SCOPED_TRACE(c.what);
        boot("irq_timers", {c.counter, c.mode, c.target, c.want, c.budget, c.pal});
        run();
        ASSERT_EQ(m->out(7), c.seen);
        for (size_t k = 0; k < c.reached.size(); k++)
            EXPECT_EQ((m->out(8 + static_cast<unsigned>(k)) >> 11) & 3u, c.reached[k]) << "interrupt " << k;
        const std::vector<IrqContextRecord> d = deliveries();
        ASSERT_EQ(d.size(), c.seen);
        for (size_t k = 1; k < d.size(); k++) {
            EXPECT_GT(d[k].cycle, d[k - 1].cycle + c.period - k_latency) << "interrupt " << k;
            EXPECT_LT(d[k].cycle, d[k - 1].cycle + c.period + k_latency) << "interrupt " << k;
        }
        if (c.period == 0) {
            EXPECT_GT(m->cycles(), 3 * (d[0].cycle)) << "the wait outlasted two more turns";
        }
    }
}

}  // namespace
