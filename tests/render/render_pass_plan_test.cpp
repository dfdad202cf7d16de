// Pass planning's arithmetic, the cost model and the generation slots'
// choices, as plain functions.
#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <vector>

#include "frontend/mod_host.h"
#include "render/framegen/render_pass_plan.h"

namespace {

// Runs the planner into a buffer and returns just the phases it counted, which lets the tests
// compare whole lists. With window() supplying the input, phases are present times divided by
// 1000, scaled to 65536. The cost tests push samples and plan notes into a model of their own and
// read its estimate, where the order of calls decides the result. The slot tests pass ages, bit
// masks and image phases as plain arguments and check which index comes back.
std::vector<uint32_t> plan(const RenderPassPlanInput& in, uint32_t* candidates = nullptr)
{
    // The 0xDEAD filler makes a phase that was counted but not written show up in the comparison.
    std::vector<uint32_t> out(RENDER_PASS_PLAN_MAX + 1, 0xDEADu);
    const uint32_t n = render_pass_plan_phases(&in, out.data(), candidates);
    out.resize(n);
    return out;
}

// A window of 1000 ticks from 0, presents every period from first.
RenderPassPlanInput window(double first, double period, uint32_t max, double cost = 0.0, double budget = -1.0)
{
    // A budget of -1 means no limit, so by default only max and the number of presents decide.
    return RenderPassPlanInput{first, period, 0.0, 1000.0, cost, budget, max};
}

TEST(RenderPassPlan, PresentsBelowTheFirstSixtyFourthAreSkippedAndPhasesRoundToQ16)
{
    uint32_t k = 0;
    // Phases 0.01, 0.26, 0.51, 0.76.
    EXPECT_EQ(plan(window(10, 250, 3), &k), (std::vector<uint32_t>{17039, 33423, 49807}));
    EXPECT_EQ(k, 3u);
    // A first present long before the window is moved to the first one
    // after its start.
    EXPECT_EQ(plan(window(-330, 100, 1), &k), (std::vector<uint32_t>{37356}));
    EXPECT_EQ(k, 10u) << "70, 170, ... 970; the middle one, 570";
}

TEST(RenderPassPlan, FewerPassesThanCandidatesSpreadOverThem)
{
    uint32_t k = 0;
    // Ten candidates at 0.05, 0.15, ... 0.95; a limit of 3 takes 1, 5 and 8.
    EXPECT_EQ(plan(window(50, 100, 3), &k), (std::vector<uint32_t>{9830, 36045, 55706}));
    EXPECT_EQ(k, 10u);
    EXPECT_EQ(plan(window(50, 100, 40)).size(), 10u) << "every candidate when they all fit";
    // Of the presents at 5, 15, 25 and so on, the first two lie below 1/64 of the window, which
    // leaves 25 to 995.
    EXPECT_EQ(plan(window(5, 10, 40)).size(), 16u) << "at most 16 passes of 98 candidates";
}

TEST(RenderPassPlan, TheBudgetPaysForPasses)
{
    // The window offers three candidates, under the limit of 8, so the budget alone can lower the
    // count. With a known cost it is the budget divided by the cost, cut down: 25 / 10 gives 2.
    const struct {
        double cost, budget;
        size_t passes;
    } cases[] = {
        {0, 5, 1},     // no estimate yet: one pass to measure
        {0, 0, 0},     // no credit
        {10, 25, 2},   // two passes fit
        {10, 9, 0},
        {10, -1, 3},   // unlimited
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(testing::Message() << "cost " << c.cost << " budget " << c.budget);
        EXPECT_EQ(plan(window(10, 250, 8, c.cost, c.budget)).size(), c.passes);
    }
}

TEST(RenderPassPlan, AWindowWithoutPresentsOrBadNumbersPlansNothing)
{
    const double nan = std::numeric_limits<double>::quiet_NaN(), inf = std::numeric_limits<double>::infinity();
    // In the second case the present at 0 is too near the start to count and the next one, at
    // 2000, is past the end.
    const RenderPassPlanInput cases[] = {
        {1500, 100, 0, 1000, 0, -1, 4},  // the first present after the window
        {0, 2000, 0, 1000, 0, -1, 4},    // none after the start inside it
        {10, 100, 0, 0, 0, -1, 4},       // no span
        {10, nan, 0, 1000, 0, -1, 4},
        {10, 100, inf, 1000, 0, -1, 4},
        {10, 100, 0, 1000, 0, -1, 0},    // no passes allowed
    };
    for (const auto& c : cases)
        EXPECT_TRUE(plan(c).empty()) << c.first_present << " " << c.present_period << " " << c.window_start;
    uint32_t out[4];
    EXPECT_EQ(render_pass_plan_phases(nullptr, out, nullptr), 0u);
}

TEST(RenderPassCost, TheThirdSampleSetsTheMedianThenAnAverageFollows)
{
    RenderPassCostModel m{};
    render_pass_cost_add(&m, 10, 0);
    // An estimate of 0 is how the model says it does not know yet, and the planner answers that
    // with a single measuring pass.
    render_pass_cost_add(&m, 50, 0);
    EXPECT_EQ(render_pass_cost_estimate(&m), 0.0) << "warming up";
    // Neither the negative nor the infinite sample may count; either one would otherwise be the
    // third and settle the median too early.
    render_pass_cost_add(&m, -1, 0);
    render_pass_cost_add(&m, std::numeric_limits<double>::infinity(), 0);
    render_pass_cost_add(&m, 20, 0);
    EXPECT_EQ(render_pass_cost_estimate(&m), 20.0) << "the median, not the mean";
    render_pass_cost_add(&m, 40, 0);
    // From here each sample moves the estimate by a quarter of the difference: 20 + (40 - 20) / 4
    // = 25.
    EXPECT_EQ(render_pass_cost_estimate(&m), 25.0);
}

TEST(RenderPassCost, PassesThatAllocateAreLeftOutUntilEveryPassDoes)
{
    RenderPassCostModel m{};
    // The last argument marks a pass that allocated. Eight of them in a row leave no trace in the
    // samples, but the ninth is taken and the run starts again from 0, so a game whose passes
    // always allocate still gets an estimate.
    for (int i = 0; i < 8; i++)
        render_pass_cost_add(&m, 1000, 1);
    EXPECT_EQ(m.samples, 0u);
    render_pass_cost_add(&m, 1000, 1);  // the ninth in a row counts
    EXPECT_EQ(m.samples, 1u);
    EXPECT_EQ(m.tainted_run, 0u);
}

TEST(RenderPassCost, ARewarmComesAfterThirtyPlansWithoutASampleAndBacksOffWhenNothingChanged)
{
    RenderPassCostModel m{};
    EXPECT_EQ(render_pass_cost_note_plan(&m), 0) << "nothing to rewarm while warming up";
    for (double t : {100.0, 100.0, 100.0})
        render_pass_cost_add(&m, t, 0);
    // The call changes the model's count, so the number of turns matters: 29 quiet plans here and
    // the thirtieth asks for the rewarm.
    for (int i = 0; i < 29; i++)
        ASSERT_EQ(render_pass_cost_note_plan(&m), 0) << i;
    EXPECT_EQ(render_pass_cost_note_plan(&m), 1);
    // The old estimate is kept to judge the new one by, while the estimate itself returns to 0
    // until three more samples arrive.
    EXPECT_EQ(m.reference, 100.0);
    EXPECT_EQ(render_pass_cost_estimate(&m), 0.0) << "measured again";
    for (double t : {90.0, 90.0, 90.0})
        render_pass_cost_add(&m, t, 0);
    EXPECT_EQ(m.rewarm_every, 60u) << "no cheaper: the next rewarm waits 60 plans";
    for (int i = 0; i < 59; i++)
        ASSERT_EQ(render_pass_cost_note_plan(&m), 0) << i;
    EXPECT_EQ(render_pass_cost_note_plan(&m), 1);
    for (double t : {90.0, 90.0, 90.0})
        render_pass_cost_add(&m, t, 0);
    EXPECT_EQ(m.rewarm_every, 120u);
    // The last of these 120 plans starts the third rewarm, with 90 as its reference.
    for (int i = 0; i < 120; i++)
        render_pass_cost_note_plan(&m);
    for (double t : {60.0, 60.0, 60.0})
        render_pass_cost_add(&m, t, 0);
    // 60 is below three quarters of 90, which is 67.5. A stored 0 stands for the default wait of
    // 30 plans.
    EXPECT_EQ(m.rewarm_every, 0u) << "a quarter cheaper: back to the default";
}

TEST(RenderPassCost, BudgetAndAverage)
{
    // The first two times are added and then scaled: (10 + 20) x 0.5 = 15. The result is held
    // between 0 and the window's length.
    EXPECT_EQ(render_pass_budget(10, 20, 100, 0.5), 15.0);
    EXPECT_EQ(render_pass_budget(1000, 1000, 100, 2.0), 100.0) << "at most the window";
    EXPECT_EQ(render_pass_budget(-10, -20, 100, 1.0), 0.0);
    EXPECT_EQ(render_pass_budget(10, 20, 0, 1.0), 0.0);
    EXPECT_EQ(render_pass_budget(10, 20, 100, 0.0), 0.0);
    // An average of 0 takes the first value whole; later ones move it by a quarter, 8 + (16 - 8) /
    // 4 = 10. Negative values and NaN leave it alone.
    EXPECT_EQ(render_pass_ema(0, 8), 8.0);
    EXPECT_EQ(render_pass_ema(8, 16), 10.0);
    EXPECT_EQ(render_pass_ema(8, -1), 8.0);
    EXPECT_EQ(render_pass_ema(8, std::nan("")), 8.0);
}

TEST(RenderPassPlan, TheBudgetPercentage)
{
    // Numbers outside 5 to 100 are not pulled to the nearest limit but replaced by 80.
    const struct {
        const char* text;
        int32_t pct;
    } cases[] = {{nullptr, 80}, {"4", 80}, {"5", 5}, {"100", 100}, {"101", 80}, {"", 80}, {"x", 80}, {"-50", 80}};
    for (const auto& c : cases)
        EXPECT_EQ(render_pass_budget_parse(c.text), c.pct) << (c.text ? c.text : "unset");
}

TEST(RenderPassSlots, TheWriteSlotIsNeverTheCurrentOne)
{
    const uint64_t orders[3] = {5, 3, 9};
    EXPECT_EQ(render_pass_generation_write(0, 0b000, orders, 3), 1) << "the first free one";
    EXPECT_EQ(render_pass_generation_write(-1, 0b000, orders, 3), 0);
    // The mask has bits 0 and 2 set, so slot 1 is free, but it is the current one. Of the others,
    // slot 0 with order 5 is older than slot 2 with order 9.
    EXPECT_EQ(render_pass_generation_write(1, 0b101, orders, 3), 0) << "none free: the oldest but the current";
    EXPECT_EQ(render_pass_generation_write(0, 0b110, orders, 3), 1);
    EXPECT_EQ(render_pass_generation_write(1, 0b111, orders, 3), 0) << "slot 1 is older but current";
    // The only slot is the current one, so there is nothing to write to.
    EXPECT_EQ(render_pass_generation_write(0, 0b001, orders, 1), -1);
    EXPECT_EQ(render_pass_generation_write(0, 0, orders, 0), -1);
}

TEST(RenderPassSlots, SelectingAPairOfImages)
{
    // In 65536ths: 0, 0.25 and 0.5. A phase of 0.3 lies (0.3 - 0.25) / 0.25 = 0.2 of the way from
    // image 1 to image 2.
    const uint32_t alphas[3] = {0, 16384, 32768};
    const struct {
        double phase;
        int32_t hold;
        uint32_t lower, upper;
        double fraction;
    } cases[] = {
        {0.3, 0, 1, 2, 0.2},
        {0.2501, 0, 1, 1, 0.0},   // within 1/256 of the lower image
        {0.4997, 0, 2, 2, 0.0},   // within 1/256 of the upper one
        {0.0, 0, 0, 0, 0.0},
        {-1.0, 0, 0, 0, 0.0},
        {0.9, 0, 2, 2, 0.0},      // past the last image
        {0.3, 1, 1, 1, 0.0},      // hold: the lower image alone
        {4.0, 0, 2, 2, 0.0},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(testing::Message() << "phase " << c.phase << " hold " << c.hold);
        // Values no case expects, so an output left unwritten fails the checks.
        uint32_t lo = 99, hi = 99;
        double f = -1;
        ASSERT_EQ(render_pass_gen_select_mode(alphas, 3, c.phase, c.hold, &lo, &hi, &f), 1);
        EXPECT_EQ(lo, c.lower);
        EXPECT_EQ(hi, c.upper);
        EXPECT_NEAR(f, c.fraction, 1e-9);
    }
    uint32_t lo, hi;
    double f;
    EXPECT_EQ(render_pass_gen_select_mode(alphas, 3, 4.5, 0, &lo, &hi, &f), 0) << "a phase above 4 expires";
    EXPECT_EQ(render_pass_gen_select_mode(alphas, 3, std::nan(""), 0, &lo, &hi, &f), 0);
    EXPECT_EQ(render_pass_gen_select_mode(alphas, 0, 0.3, 0, &lo, &hi, &f), 0);
    EXPECT_EQ(render_pass_gen_select(alphas, 3, 4.5, &lo, &hi, &f), 0);
    EXPECT_EQ(render_pass_select(alphas, 3, 4.5, &lo, &hi, &f), 1) << "the plain choice has no phase limit";
    EXPECT_EQ(lo, 2u);
}

TEST(RenderPassSlots, OldestAndFlipMatches)
{
    const uint64_t orders[3] = {5, 3, 9};
    EXPECT_EQ(render_pass_generation_oldest(0b111, orders, 3), 1);
    EXPECT_EQ(render_pass_generation_oldest(0b101, orders, 3), 0);
    EXPECT_EQ(render_pass_generation_oldest(0, orders, 3), -1);
    EXPECT_EQ(render_pass_gen_flip_matches(0, 1, 2, 3, 4, 5, 1, 2, 3, 4, 5), 1);
    // After the flag come two groups of five numbers; the first two of each are the place, which a
    // set flag leaves out of the comparison.
    EXPECT_EQ(render_pass_gen_flip_matches(0, 1, 2, 3, 4, 5, 9, 2, 3, 4, 5), 0) << "moved";
    EXPECT_EQ(render_pass_gen_flip_matches(1, 1, 2, 3, 4, 5, 9, 9, 3, 4, 5), 1) << "the flip flag ignores the place";
    EXPECT_EQ(render_pass_gen_flip_matches(1, 1, 2, 3, 4, 5, 1, 2, 3, 4, 6), 0) << "another phase";
}

TEST(RenderPassRate, TheRateCallHandsTemporalBlendingToPassImages)
{
    testing::internal::CaptureStdout();
    // A null first argument is accepted, and what the call prints is captured and dropped.
    EXPECT_EQ(psx_mod_activate_render_pass_rate(nullptr, "f", "o", 1), 1);
    testing::internal::GetCapturedStdout();
    EXPECT_EQ(g_frame_interpolation_source, 1);
    EXPECT_EQ(g_frame_interpolation_blend, 2);
    EXPECT_EQ(psx_mod_activate_render_pass_rate(nullptr, nullptr, nullptr, 2), 0) << "a bad flip value";
}

}  // namespace
