// When a block head hands its block to a precise slice: root counter 2's
// interrupt, enabled in I_MASK, 25 cycles away; the block is a few
// instructions in RAM that return to ra, outside any game module's text,
// so the slice ends at the return. PSX_PRECISE_MARGIN is read once a
// process, so each margin has its own test.
#include <gtest/gtest.h>

#include <cstdlib>

#include "runtime/core/psx_interp.h"
#include "runtime/core/psx_interrupts.h"
#include "runtime/core/psx_mmio.h"
#include "runtime/core/psx_slice.h"
#include "runtime/core/psx_timers.h"
#include "runtime/core/psx_translated.h"
#include "tests/runtime/core/core_fixture.h"

namespace {

constexpr uint32_t k_block = 0x80010000u, k_ret = 0x80020000u;

class Slice : public corefix::Machine {
protected:
    void SetUp() override
    {
        corefix::Machine::SetUp();
        timers_init();
        interrupts_init();
        psx_devices_recompute_deadline();
        i_mask = 1u << PSX_IRQ_TIMER2;
        timers_write(0x1F801128u, 25);    // target
        timers_write(0x1F801124u, 0x18);  // reset and interrupt at the target
        corefix::poke(k_block, 0);               // nop
        corefix::poke(k_block + 4, 0x03E00008u); // jr ra
        corefix::poke(k_block + 8, 0);           // nop
        ctx.gpr[31] = k_ret;
        g_psx_precise_slice = 1;
        fired = g_slice_fired;
    }
    void TearDown() override
    {
        g_psx_precise_slice = 0;
        i_mask = 0;
        corefix::Machine::TearDown();
    }
    // 1 when the block was interpreted, which then left pc at the return.
    int slice(uint32_t cycles)
    {
        ctx.pc = k_block;
        const int r = psx_slice_block_impl(&ctx, k_block, cycles, 0);
        if (r) {
            EXPECT_EQ(ctx.pc, k_ret);
            EXPECT_EQ(g_slice_exit_reason, 1u);
            EXPECT_EQ(g_slice_exit_iter, 2u) << "the nop, then the jump with its delay slot";
            EXPECT_EQ(g_precise_mode, 0);
        }
        return r;
    }
    uint64_t fired = 0;
};

TEST_F(Slice, TheNextEventIsTheEnabledCounterAndNoneWhenItsLineIsMasked)
{
    EXPECT_EQ(cycles_to_next_event(), 25u);
    i_mask = 0;
    EXPECT_EQ(cycles_to_next_event(), 0xFFFFFFFFu);
}

TEST_F(Slice, WithoutAMarginABlockEndingBeforeTheEventRunsNativelyAndOneReachingItIsSliced)
{
    unsetenv("PSX_PRECISE_MARGIN");
    EXPECT_EQ(slice(20), 0);
    EXPECT_EQ(slice(24), 0);
    EXPECT_EQ(g_slice_fired, fired);
    EXPECT_EQ(slice(25), 1);
    EXPECT_EQ(g_slice_fired, fired + 1);
    EXPECT_EQ(g_slice_last_block, k_block);
    EXPECT_EQ(g_slice_irq_taken, 0u) << "the event is still ahead";
}

TEST_F(Slice, AMarginOfTenSlicesTheTwentyCycleBlockAndAnOverflowingSumAlwaysSlices)
{
    setenv("PSX_PRECISE_MARGIN", "10", 1);
    EXPECT_EQ(slice(20), 1);
    i_mask = 0;
    EXPECT_EQ(slice(20), 0) << "no event at all";
    EXPECT_EQ(slice(0xFFFFFFF9u), 1) << "the sum saturates";
}

TEST_F(Slice, ANegativeMarginIsNone)
{
    setenv("PSX_PRECISE_MARGIN", "-50", 1);
    EXPECT_EQ(slice(20), 0);
    EXPECT_EQ(slice(25), 1);
}

TEST_F(Slice, ANonNumericMarginIsNone)
{
    setenv("PSX_PRECISE_MARGIN", "many", 1);
    EXPECT_EQ(slice(20), 0);
}

TEST_F(Slice, NothingIsSlicedWhileSlicingIsOffOrASliceRuns)
{
    g_psx_precise_slice = 0;
    EXPECT_EQ(slice(400), 0);
    g_psx_precise_slice = 1;
    g_precise_mode = 1;
    EXPECT_EQ(psx_slice_block_impl(&ctx, k_block, 400, 1), 0) << "slices do not nest, forced or not";
    g_precise_mode = 0;
    EXPECT_EQ(g_slice_fired, fired);
}

TEST_F(Slice, AForcedBlockFarFromAnyEventIsSliced)
{
    i_mask = 0;
    EXPECT_EQ(psx_slice_block_impl(&ctx, k_block, 3, 1), 1);
    EXPECT_EQ(ctx.pc, k_ret);
}

TEST(SliceSettings, PreciseSliceIsOnOnlyForAValueStartingWithOne)
{
    const struct {
        const char* value;
        int on;
    } cases[] = {{nullptr, 0}, {"0", 0}, {"yes", 0}, {"1", 1}, {"10", 1}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.value ? c.value : "(unset)");
        if (c.value)
            setenv("PSX_PRECISE_SLICE", c.value, 1);
        else
            unsetenv("PSX_PRECISE_SLICE");
        psx_precise_slice_init_from_env();
        EXPECT_EQ(g_psx_precise_slice, c.on);
    }
    g_psx_precise_slice = 0;
}

}  // namespace
