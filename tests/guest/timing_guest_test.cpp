// Timing as guest code sees it: translated sequences called directly, with
// the instruction cache on, charging refills, multiply and divide waits and
// GTE waits through the runtime. Each test runs against the gcc and the tcc
// build of the same translation.
#include <gtest/gtest.h>

#include <cstring>

#include "tests/harness/guest_harness.h"

using guest::Machine;

namespace {

enum Seq : unsigned {
    k_four_lines = 1, k_line_head, k_line_mid, k_mult_lo, k_multu_lo, k_div_wait_10, k_div_wait_35,
    k_div_wait_40, k_gte_read_now, k_gte_read_later, k_gte_flag_now, k_gte_project,
};

class GuestTiming : public ::testing::TestWithParam<const char*> {
protected:
    void SetUp() override
    {
        m = std::make_unique<Machine>("cpu_timing", GetParam());
        ASSERT_TRUE(m->run()) << m->error();  // main publishes the addresses
    }

    // Cycles one call of a sequence costs, from a quiet scoreboard.
    uint64_t call(unsigned seq, uint32_t a0 = 0, uint32_t a1 = 0)
    {
        CPUState& c = m->ctx;
        c.gpr[4] = a0;
        c.gpr[5] = a1;
        c.gpr[31] = 0;
        c.pc = 0;
        c.inflight_target = PSX_LOAD_NONE;
        c.stall_index = 0;
        std::memset(c.load_countdown, 0, sizeof c.load_countdown);
        uint64_t before = psx_cycle_count;
        m->module.function(m->out(seq))(&c);
        EXPECT_EQ(g_psx_cyc_batch, 0u);
        return psx_cycle_count - before;
    }

    // The same after one call has filled the cache.
    uint64_t warm(unsigned seq, uint32_t a0 = 0, uint32_t a1 = 0)
    {
        call(seq, a0, a1);
        psx_cycle_count += 1000;  // let any unit still busy finish
        return call(seq, a0, a1);
    }

    std::unique_ptr<Machine> m;
};

INSTANTIATE_TEST_SUITE_P(Compilers, GuestTiming, ::testing::Values("gcc", "tcc"),
                         [](const auto& info) { return std::string(info.param); });

TEST_P(GuestTiming, CachedCodePaysEachLineRefillOnceThenRunsAtOneCyclePerInstruction)
{
    EXPECT_EQ(call(k_four_lines), 4u * 7u + 14u);
    EXPECT_EQ(call(k_four_lines), 14u);
}

TEST_P(GuestTiming, RefillCostDependsOnTheWordTheLineIsEnteredAt)
{
    EXPECT_EQ(call(k_line_mid), 5u + 2u);   // entered at word 2
    EXPECT_EQ(call(k_line_head), 7u + 4u);  // words 0-1 were not valid yet
    EXPECT_EQ(call(k_line_mid), 2u);
    EXPECT_EQ(call(k_line_head), 4u);
}

TEST_P(GuestTiming, MultLatencyFollowsTheOperandSize)
{
    // mult and mflo issue; mflo waits the latency less its own cycle; jr, nop.
    struct {
        unsigned seq;
        uint32_t rs;
        uint64_t latency;
        const char* what;
    } cases[] = {
        {k_mult_lo, 0x7FF, 7, "small"},
        {k_mult_lo, 0x800, 10, "medium"},
        {k_mult_lo, 0xFFFFF, 10, "medium, largest"},
        {k_mult_lo, 0x100000, 14, "large"},
        {k_mult_lo, 0xFFFFFFFFu, 7, "-1 is small when signed"},
        {k_mult_lo, (uint32_t)-0x801, 10, "negative medium"},
        {k_multu_lo, 0xFFFFFFFFu, 14, "unsigned all ones"},
        {k_multu_lo, 0x7FF, 7, "unsigned small"},
    };
    for (const auto& c : cases)
        EXPECT_EQ(warm(c.seq, c.rs, 3), c.latency + 3) << c.what;
    EXPECT_EQ(m->ctx.lo, 0x7FFu * 3);
}

TEST_P(GuestTiming, MfhiWaitsOnlyForWhatIsLeftOfTheDivide)
{
    // div, n nops, mfhi, jr, nop; the divide is ready 37 cycles after it issued.
    EXPECT_EQ(warm(k_div_wait_10, 100, 7), 1u + 10u + 1u + 26u + 2u);
    EXPECT_EQ(warm(k_div_wait_35, 100, 7), 1u + 35u + 1u + 2u);  // one cycle early is free
    EXPECT_EQ(m->ctx.muldiv_ready, psx_cycle_count - 2);
    EXPECT_EQ(warm(k_div_wait_40, 100, 7), 1u + 40u + 1u + 2u);
    EXPECT_EQ(m->ctx.hi, 2u);
}

TEST_P(GuestTiming, GteReadsWaitForTheCommand)
{
    // cop2 and mfc2 issue; mfc2 waits out RTPS; jr pays, and the wait becomes
    // mfc2's load-delay overlap, which the delay slot consumes.
    EXPECT_EQ(warm(k_gte_read_now), 1u + 1u + 13u + 1u);
    EXPECT_EQ(warm(k_gte_read_later), 1u + 14u + 1u + 2u);
    EXPECT_EQ(warm(k_gte_flag_now), 1u + 1u + 42u + 1u);
}

TEST_P(GuestTiming, ProjectionThroughTheGuestsOwnMoves)
{
    call(k_gte_project);
    EXPECT_EQ(m->ctx.gpr[2], 0xFFF801A0u);
    EXPECT_EQ(m->ctx.gpr[3], 0x1000u);
}

}  // namespace
