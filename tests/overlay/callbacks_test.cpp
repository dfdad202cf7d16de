// The loader's own slots of the service table: the interrupt-check gate in
// its order with its counters, the cycle charge against the core's cycle
// counter, and a bad entry turning a native dispatch into an interpreted one.
#include <gtest/gtest.h>

#include <cstring>

#include "overlay/overlay_cache.h"
#include "overlay/overlay_internal.h"
#include "overlay/overlay_loader.h"
#include "runtime/cdrom/cdrom.h"
#include "runtime/core/psx_cyc.h"
#include "runtime/core/psx_memory.h"
#include "runtime/core/psx_translated.h"

using namespace kv_overlay;

namespace {

class OverlaySlots : public ::testing::Test {
protected:
    CPUState ctx{};
    uint64_t service0 = 0;
    void SetUp() override
    {
        g_irq_gate = IrqGate{};
        g_irq_gate.last_cycle = ~0ull;
        g_call_unit_depth = 0;
        i_stat = i_mask = 0;
        service0 = psx_next_service_cycle;
        psx_next_service_cycle = ~0ull;  // no device is due
        g_psx_cyc_batch = g_psx_cyc_batch_limit = 0;
        g_psx_gcs_recip_q16 = 0x10000u;
        g_psx_gcs_frac = 0;
    }
    void TearDown() override
    {
        g_irq_gate = IrqGate{};
        g_irq_gate.last_cycle = ~0ull;
        i_stat = i_mask = 0;
        psx_next_service_cycle = service0;
        g_psx_gcs_recip_q16 = 0x10000u;
        g_psx_gcs_frac = 0;
    }
};

TEST_F(OverlaySlots, SuppressionLetsEveryNthCheckGoOn)
{
    overlay_loader_set_irq_suppress(1, 3);
    for (int i = 0; i < 9; i++)
        overlay_ci_wrapper(&ctx);
    EXPECT_EQ(g_irq_gate.skip_suppress, 6u);
    EXPECT_EQ(g_irq_gate.skip_none, 3u) << "the 3rd, 6th and 9th reach the pending test";
    int on = 0;
    uint32_t rate = 0;
    uint64_t suppressed = 0;
    overlay_loader_get_irq_suppress(&on, &rate, &suppressed);
    EXPECT_EQ(on, 1);
    EXPECT_EQ(rate, 3u);
    EXPECT_EQ(suppressed, 6u);

    overlay_loader_set_irq_suppress(1, 0);
    overlay_ci_at_wrapper(&ctx, 0x80020000u);
    EXPECT_EQ(g_irq_gate.skip_suppress, 7u) << "rate 0: none goes on";
    EXPECT_EQ(g_irq_gate.suppressed, 1u) << "the counts restart";
}

TEST_F(OverlaySlots, GateOrderUnitSuppressionBudgetPendingSr)
{
    // Inside a call unit nothing else is looked at.
    overlay_loader_set_irq_suppress(1, 0);
    g_call_unit_depth = 1;
    overlay_ci_wrapper(&ctx);
    EXPECT_EQ(g_irq_gate.skip_unit, 1u);
    EXPECT_EQ(g_irq_gate.skip_suppress, 0u);
    g_call_unit_depth = 0;
    overlay_loader_set_irq_suppress(0, 0);

    // A budget of 1000 cycles: a check 500 cycles after one that went on is
    // suppressed; 1100 cycles after, it goes on.
    g_irq_gate.budget = 1000;
    psx_cycle_count = 100000;
    overlay_ci_wrapper(&ctx);
    psx_cycle_count += 500;
    overlay_ci_wrapper(&ctx);
    EXPECT_EQ(g_irq_gate.skip_suppress, 1u);
    psx_cycle_count += 600;
    overlay_ci_wrapper(&ctx);
    EXPECT_EQ(g_irq_gate.skip_none, 2u);
    g_irq_gate.budget = 0;

    // The CD-ROM's interrupt alone, with CD-ROM-only suppression.
    g_irq_gate.no_cdrom = 1;
    i_stat = i_mask = 4;
    overlay_ci_wrapper(&ctx);
    EXPECT_EQ(g_irq_gate.skip_suppress, 2u);
    // Another one pending, but the SR masks it.
    i_stat = i_mask = 5;
    ctx.cop0[12] = 0x1u;
    overlay_ci_wrapper(&ctx);
    EXPECT_EQ(g_irq_gate.skip_sr, 1u);
    EXPECT_EQ(g_irq_gate.entered, 0u);
}

TEST_F(OverlaySlots, ChargeScalesFoldsTheBatchAndCarriesAnOverflow)
{
    struct { uint32_t scale, batch, cycles; uint64_t added; uint32_t batch_after; const char* what; } cases[] = {
        {0x10000u, 5, 7, 12, 0, "scale 1: batch and charge in one step"},
        {0x10000u, 0xFFFFFFF0u, 0x20, 0x100000010ull, 0, "a batch that overflows goes in alone"},
        {0x10000u, 5, 0, 5, 0, "nothing charged folds the batch all the same"},
        {0x8000u, 0, 3, 1, 0, "half speed: 1.5 cycles, the half kept"},
        {0x8000u, 5, 1, 0, 5, "half speed: half a cycle charges nothing, the batch stays"},
        {0x18000u, 0, 2, 3, 0, "one and a half"},
    };
    for (const auto& c : cases) {
        g_psx_gcs_recip_q16 = c.scale;
        g_psx_gcs_frac = 0;
        g_psx_cyc_batch = c.batch;
        g_psx_cyc_batch_limit = c.batch ? 100u : 0u;
        const uint64_t before = psx_cycle_count;
        overlay_cpu_charge(c.cycles);
        EXPECT_EQ(psx_cycle_count - before, c.added) << c.what;
        EXPECT_EQ(g_psx_cyc_batch, c.batch_after) << c.what;
        if (c.batch_after == 0) {
            EXPECT_EQ(g_psx_cyc_batch_limit, 0u) << c.what;
        }
    }
    // The kept fraction carries over to the next charge.
    g_psx_gcs_recip_q16 = 0x8000u;
    g_psx_gcs_frac = 0;
    g_psx_cyc_batch = 0;
    const uint64_t before = psx_cycle_count;
    overlay_cpu_charge(1);
    overlay_cpu_charge(1);
    EXPECT_EQ(psx_cycle_count - before, 1u);
}

void reports_bad_entry(CPUState* ctx) { overlay_loader_callbacks()->bad_entry(ctx, 0, 0x80020010u); }

TEST_F(OverlaySlots, BadEntryMakesTheDispatchInterpreted)
{
    loader_reset();
    g_cfg.active = 1;  // as after the loader's start, without a cache
    std::memset(memory_get_ram_ptr() + 0x20000u, 0, 0x10);
    OverlayManRecord r{};
    r.addr = 0x80020000u;
    r.crc = crc32_compute(memory_get_ram_ptr() + 0x20000u, 0x10);
    r.valid = 1;
    r.nranges = 1;
    r.start[0] = 0x80020000u;
    r.len[0] = 0x10;
    ASSERT_EQ(cand_register(0x20000u, reports_bad_entry, &r, 0, k_tier_gcc), 1);
    EXPECT_EQ(overlay_loader_dispatch(&ctx, 0x80020000u), 0);
    EXPECT_EQ(g_counters.native_dispatches, 0u);
    EXPECT_EQ(g_counters.interp_dispatches, 1u);
    EXPECT_EQ(g_counters.bad_entries, 1u);
    EXPECT_EQ(g_bad_entry_pc, 0x80020010u);
    EXPECT_EQ(g_native_bad_entry, 0) << "read and cleared after the call";
    EXPECT_EQ(g_active_depth, 0);
    loader_reset();
}

}  // namespace
