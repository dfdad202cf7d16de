// Multiply/divide and GTE stalls: results make only their readers wait.
#include <gtest/gtest.h>

#include "runtime/core/psx_stall.h"
#include "tests/runtime/core/timing_fixture.h"

using Stall = TimingTest;

// The signed latency goes by how many bits remain once the sign is folded away, so a negative
// operand counts as its complement: -0x800 becomes 0x7FF and takes 7, -0x801 becomes 0x800 and
// takes 10. Unsigned, both are huge and take 14.
TEST(MultLatency, FollowsTheOperandMagnitude)
{
    struct {
        uint32_t rs, s, u;
    } cases[] = {
        {0x7FF, 7, 7},           {0x800, 10, 10},       {0xFFFFF, 10, 10},
        {0x100000, 14, 14},      {0xFFFFFFFFu, 7, 14},  // -1 signed
        {(uint32_t)-0x801, 10, 14}, {(uint32_t)-0x800, 7, 14}, {0, 7, 7},
        {0x80000000u, 14, 14},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(psx_mult_latency_s(c.rs), c.s) << std::hex << c.rs;
        EXPECT_EQ(psx_mult_latency_u(c.rs), c.u) << std::hex << c.rs;
    }
}

TEST_F(Stall, MfhiWaitsForTheRestAndRunsDownThePendingOverlap)
{
    psx_muldiv_set(&ctx, 12);
    psx_cyc_charge(2);
    // The wait also runs down the pending load: 12 - 2 leaves 10 cycles to wait, and 14 - 10
    // leaves 4.
    ctx.stall_index = 7;
    ctx.load_countdown[7] = 14;
    charged();
    psx_muldiv_stall(&ctx);
    EXPECT_EQ(charged(), 10u);
    EXPECT_EQ(ctx.load_countdown[7], 4);
    EXPECT_EQ(ctx.muldiv_ready, psx_cycle_count);
}

// A wait of exactly one cycle is forgiven, and the ready cycle moves back to now so that it does
// not stay ahead of the clock.
TEST_F(Stall, MfhiOneCycleEarlyIsFreeAndPullsTheReadyCycleBack)
{
    psx_muldiv_set(&ctx, 1);
    psx_muldiv_stall(&ctx);
    EXPECT_EQ(charged(), 0u);
    EXPECT_EQ(ctx.muldiv_ready, psx_cycle_count);
}

TEST_F(Stall, MfhiAfterTheResultIsReadyCostsNothing)
{
    psx_muldiv_set(&ctx, PSX_DIV_LATENCY);
    psx_advance_cycles(40);
    charged();
    psx_muldiv_stall(&ctx);
    EXPECT_EQ(charged(), 0u);
}

TEST_F(Stall, BatchedCyclesCountBeforeTheWaitIsMeasured)
{
    g_psx_cyc_bb_defer = 1;  // inside translated code
    psx_muldiv_set(&ctx, 10);
    // These six cycles sit in the batch. The stall must flush them first: 6 + the remaining 4
    // gives 10, while measuring from the stale clock would give 16.
    for (int i = 0; i < 6; i++)
        psx_cyc_charge(1);
    psx_muldiv_stall(&ctx);
    EXPECT_EQ(charged(), 10u);
    EXPECT_EQ(g_psx_cyc_batch, 0u);
}

TEST_F(Stall, BackToBackGteCommandsWaitForTheFirst)
{
    psx_gte_set(&ctx, psx_gte_cmd_latency(0x30));  // RTPT, 22
    psx_advance_cycles(5);
    charged();
    // The second command waits 22 - 5 = 17 cycles, and its own 14 start only after that wait.
    uint64_t ready = psx_gte_set(&ctx, psx_gte_cmd_latency(0x01));
    EXPECT_EQ(charged(), 17u);
    EXPECT_EQ(ready, psx_cycle_count + 14);
}

TEST_F(Stall, GteMovesWaitUntilTheCommandFinishes)
{
    psx_gte_set(&ctx, 7);
    psx_gte_stall(&ctx);
    EXPECT_EQ(charged(), 7u);
    psx_gte_stall(&ctx);
    EXPECT_EQ(charged(), 0u);
}

TEST_F(Stall, GteReadTurnsTheWaitIntoTheInFlightLatencyOfItsTarget)
{
    psx_gte_set(&ctx, 16);
    psx_advance_cycles(4);
    charged();
    // The 16 - 4 = 12 cycles waited are also recorded as register 9's latency, which the next step
    // moves into its countdown.
    psx_gte_read(&ctx, 9);
    EXPECT_EQ(charged(), 12u);
    EXPECT_EQ(ctx.inflight_target, 9);
    EXPECT_EQ(ctx.inflight_latency, 12u);
    psx_cyc_step(&ctx, 0);
    EXPECT_EQ(ctx.load_countdown[9], 12);
    EXPECT_EQ(ctx.stall_index, 9);
    charged();

    // With no wait left the target still changes, with latency 0.
    psx_gte_read(&ctx, 10);
    EXPECT_EQ(charged(), 0u);
    EXPECT_EQ(ctx.inflight_latency, 0u);
    EXPECT_EQ(ctx.inflight_target, 10);
}

TEST(GteLatency, TableByFunctionCode)
{
    struct {
        // 0x41 matches 0x01: bit 6 is not part of the function code.
        uint32_t cmd, cycles;
    } cases[] = {{0x01, 14}, {0x41, 14}, {0x06, 7},  {0x0C, 5},  {0x12, 7},  {0x13, 18},
                 {0x16, 43}, {0x1B, 16}, {0x20, 29}, {0x28, 4},  {0x30, 22}, {0x3F, 38},
                 {0x1A, 7},  {0x00, 14}, {0x02, 0},  {0x1F, 0}};
    for (const auto& c : cases)
        EXPECT_EQ(psx_gte_cmd_latency(c.cmd), c.cycles) << std::hex << c.cmd;
}

TEST_F(Stall, ScaledLatenciesCarryTheFraction)
{
    // Half scale turns 37 cycles into 18.5: the first set gives 18 and keeps the half, the second
    // adds it and gives 19.
    g_psx_gcs_recip_q16 = 0x8000u;
    psx_muldiv_set(&ctx, PSX_DIV_LATENCY);
    EXPECT_EQ(ctx.muldiv_ready, psx_cycle_count + 18);
    EXPECT_EQ(g_psx_gcs_frac, 0x8000u);
    psx_muldiv_set(&ctx, PSX_DIV_LATENCY);
    EXPECT_EQ(ctx.muldiv_ready, psx_cycle_count + 19);
    EXPECT_EQ(g_psx_gcs_frac, 0u);
}
