// Frame generation's planning and its throttles, on injected times: slots
// at the host refresh, the count the budget pays for, the deadlines and
// phases of the presents, the late-guest note; the breaker's growing
// holds, the ceiling's trips and raises, the cost model's probes.
#include <gtest/gtest.h>

#include <cmath>

#include "render/framegen/fg_state.h"
#include "render/gl/gl_rt_ring.h"

namespace {

// Checks how many frames to generate between two guest frames, when to present them, and what
// makes generation back off. Most tests drive one function or a local struct with made-up times,
// so the order of calls inside a test is the timeline being tested. The flip and fault tests
// instead work on the shared s_fg_ state: they set the inputs they depend on, and the fault test
// compares counters with the values found on entry. That test also reads the real clock, because
// the breaker and ceiling it trips are shared too.
constexpr double k_p = 1 / 59.94;

TEST(FgPlan, SlotsCountTheRefreshIntervalsAGuestFrameCovers)
{
    // The cases fit the smallest count n for which n / (p x r) reaches 0.985. At 120 Hz a frame
    // covers 2.002 intervals and 2 / 2.002 = 0.999 is enough; at 144 Hz 2 / 2.402 = 0.83 is not,
    // so 3.
    struct Case {
        double p, r;
        int32_t slots;
    } cases[] = {
        {k_p, 59.94, 1},
        {k_p, 144, 3},          // 2.402 intervals, 2 x 0.985 short of it
        {k_p, 59.94 * 1.01, 1}, // 0.990 of an interval counts as one
        {k_p, 120, 2},
        {1.0, 240, 64},         // beyond 63 intervals: 64, not searched
        {0, 144, 0},
        {k_p, 0, 0},
        {-1, 144, 0},
    };
    for (const Case& c : cases)
        EXPECT_EQ(fg_slots(c.p, c.r), c.slots) << c.p << " s at " << c.r << " Hz";
    // The planned rate is slots times guest rate, here 179.82 Hz; without a usable period it falls
    // back to the refresh rate.
    EXPECT_DOUBLE_EQ(fg_plan_hz(k_p, 144), 3 * 59.94);
    EXPECT_DOUBLE_EQ(fg_plan_hz(0, 144), 144);
}

TEST(FgPlan, CountIsWhatTheBudgetPaysForUnderSlotsAndCeiling)
{
    const double h = 3 / k_p;  // three slots
    // The budget is 0.85 of the 16.68 ms period, 14.18 ms. With 4 ms for the real frame and 6 ms
    // per generated one, 10.18 / 6 = 1.7 pays for 1. A generation cost of 0 means unknown: one
    // frame is tried if at least a third of the budget is free.
    struct Case {
        const char* what;
        double c_real, c_gen;
        int32_t max, n;
    } cases[] = {
        {"unknown cost, a third of the share free", k_p * 0.85 * 0.6, 0, 15, 1},
        {"unknown cost, less than a third free", k_p * 0.85 * 0.7, 0, 15, 0},
        {"cheap frames capped by the slots", 0.001, 0.0001, 15, 2},
        {"cheap frames capped by the ceiling", 0.001, 0.0001, 1, 1},
        {"what the budget pays for", 0.004, 0.006, 15, 1},
        {"the real frame uses it all", k_p, 0.001, 15, 0},
        {"a ceiling of 0", 0.001, 0.001, 0, 0},
    };
    for (const Case& c : cases)
        EXPECT_EQ(fg_plan(k_p, h, c.c_real, c.c_gen, FG_BUDGET_SHARE, c.max), c.n) << c.what;
    // The real frame takes one slot, so a single slot leaves none to fill.
    EXPECT_EQ(fg_plan(k_p, 59.94, 0.001, 0.0001, FG_BUDGET_SHARE, 15), 0) << "one present per frame";
    EXPECT_EQ(fg_plan(0, h, 0, 0, FG_BUDGET_SHARE, 15), 0);
    EXPECT_EQ(fg_plan(k_p, 0, 0, 0, FG_BUDGET_SHARE, 15), 0);
}

TEST(FgPlan, StepsDeadlinesAndPhases)
{
    // A known refresh sets the step whatever the count. Without one the period is split among the
    // real frame and the generated ones: 0.03 / (2 + 1) = 0.01.
    EXPECT_DOUBLE_EQ(fg_step_s(k_p, 144, 2), 1 / 144.0);
    EXPECT_DOUBLE_EQ(fg_step_s(0.03, 0, 2), 0.01);
    EXPECT_DOUBLE_EQ(fg_step_s(0.03, 0, 0), 0.03);
    EXPECT_DOUBLE_EQ(fg_step_s(-1, 0, 0), 0);

    // With a step of 1000, a present less than 500 off its deadline gets the old deadline plus a
    // step, so small jitter does not add up. Otherwise the next deadline is counted from now.
    struct Due {
        const char* what;
        uint64_t due, now, next;
    } dues[] = {
        {"no deadline yet", 0, 5000, 6000},
        {"on time keeps the cadence", 5000, 5000, 6000},
        {"a little late keeps it", 5000, 5499, 6000},
        {"half a step late restarts it", 5000, 5500, 6500},
        {"early restarts it", 5000, 4000, 5000},
    };
    for (const Due& d : dues)
        EXPECT_EQ(fg_next_due(d.due, d.now, 1000), d.next) << d.what;

    // The first two times are added and divided by the period: (100 + 200) / 1000.
    EXPECT_DOUBLE_EQ(fg_clock_phase(100, 200, 1000), 0.3);
    EXPECT_DOUBLE_EQ(fg_clock_phase(100, 200, 0), 0);
    EXPECT_DOUBLE_EQ(fg_clock_phase(784, 200, 1000), 0.984);
    EXPECT_DOUBLE_EQ(fg_clock_phase(785, 200, 1000), 0) << "at 0.985 the next frame is the real one";
    EXPECT_DOUBLE_EQ(fg_clock_phase(2000, 200, 1000), 0);
}

TEST(FgPlan, PaceNoteFindsALateGuestAndRebasesOnIt)
{
    FgPacer p{0, 0};
    EXPECT_EQ(fg_pace_note(&p, 10.0, 0, 0.2), 0);
    EXPECT_EQ(p.armed, 0u) << "no period: untouched";
    EXPECT_EQ(fg_pace_note(&p, 10.0, 0.1, 0.2), 0) << "the first note never";
    EXPECT_DOUBLE_EQ(p.due, 10.1);
    // 0.15 s late against a slack of 0.2. The deadline advances by one period from the old
    // deadline, not from the arrival.
    EXPECT_EQ(fg_pace_note(&p, 10.25, 0.1, 0.2), 0) << "within the slack";
    EXPECT_DOUBLE_EQ(p.due, 10.2) << "the cadence goes on";
    // 0.21 s after the deadline of 10.2, just over the slack.
    EXPECT_EQ(fg_pace_note(&p, 10.41, 0.1, 0.2), 1);
    EXPECT_DOUBLE_EQ(p.due, 10.51) << "re-based on the arrival";
    // 0.21 s ahead of the deadline: re-based like a late arrival, but not reported as late.
    EXPECT_EQ(fg_pace_note(&p, 10.3, 0.1, 0.2), 0) << "early by more than a period";
    EXPECT_DOUBLE_EQ(p.due, 10.4);
}

TEST(FgPlan, FlipPlansWithTheRenderThreadsCostsAndKeepsTheCadence)
{
    s_fg_guest_hz = 59.94;
    s_fg_refresh_hz = 144;
    s_fg_flip_vb = 1;
    s_fg_real_ema = 0.004;
    s_fg_swap_ema = 0.0005;
    // No generation cost known yet: one frame to measure.
    EXPECT_EQ(fg_plan_flip(100.0, 0), 1);
    EXPECT_EQ(s_fg_last_slots, 3);
    // The swap's 0.5 ms is taken off twice: 14.18 - 4 - 0.5 - 0.5 = 9.18 ms.
    EXPECT_NEAR(s_fg_fit_s, 0.85 * k_p - 0.0045 - 0.0005, 1e-12);
    EXPECT_EQ(fg_plan_flip(100.0, 1), 2) << "forced: every slot but the real frame's";

    // A deadline of 0 stands for no cadence, which makes the next schedule start from the flip
    // time.
    s_fg_due = 0;
    fg_schedule_flip(2, 1000000000);
    EXPECT_EQ(s_fg_due, 1000000000u) << "no cadence yet: from the flip";
    EXPECT_EQ(s_fg_step_ns, uint64_t(1e9 / 144));
    EXPECT_EQ(s_fg_flip_ns, uint64_t(k_p * 1e9));
    EXPECT_EQ(s_fg_k, 1);
    // One guest frame later, with the deadline 3 ms ahead of the flip; a step is 6.94 ms, so it is
    // near enough to keep.
    s_fg_due = 1000000000 + 16683350 + 3000000;
    fg_schedule_flip(2, 1000000000 + 16683350);
    EXPECT_EQ(s_fg_due, 1000000000u + 16683350 + 3000000) << "a running cadence within a step is kept";
}

TEST(FgFaults, ALateGuestOrABackedUpQueueTripsOnlyWhileGenerating)
{
    s_fg_guest_hz = 59.94;
    s_fg_flip_vb = 1;
    s_fg_reproject = 0;
    s_fg_n = 0;
    s_fg_last_n = 5;
    // Taken on entry because the counters are shared and never assumed to start at 0.
    const uint64_t now = rt_now_ns(), il = s_fg_ignored_late, ib = s_fg_ignored_bp;
    const uint32_t tl = s_fg_trip_late, tb = s_fg_trip_bp, tbh = s_fg_trip_behind;
    uint64_t wait = 0;
    // The wait is a running total and a call is judged by its growth, so this call sets the
    // starting point.
    fg_flip_faults(now, wait, 0);

    // Nothing generated lately: counted, not tripped.
    s_fg_last_gen_ns = 0;
    s_fg_late = 1;
    fg_flip_faults(now, wait, 0);
    EXPECT_EQ(s_fg_ignored_late, il + 1);
    EXPECT_EQ(s_fg_late.load(), 0) << "taken";
    // Counts twice below, once for the waits and once for the stale present. A quarter frame is
    // 4.17 ms.
    fg_flip_faults(now, wait += 10000000, 1);  // 10 ms of producer waits: over a quarter frame
    fg_flip_faults(now, wait += 1000000, 0);   // 1 ms: under it
    EXPECT_EQ(s_fg_ignored_bp, ib + 2);
    EXPECT_EQ(s_fg_trip_bp, tb);
    EXPECT_EQ(s_fg_trip_behind, tbh);

    // Generating: each trips the breaker and the ceiling below the 5 planned.
    s_fg_last_gen_ns = now - 100000000;
    s_fg_late = 1;
    fg_flip_faults(now, wait, 0);
    EXPECT_EQ(s_fg_trip_late, tl + 1);
    // Read at the current time, while the hold just started is still running.
    EXPECT_EQ(fg_breaker_ready(double(rt_now_ns()) * 1e-9), 0);
    EXPECT_EQ(fg_ceiling_level(double(rt_now_ns()) * 1e-9), 4);
    fg_flip_faults(now, wait += 10000000, 0);
    EXPECT_EQ(s_fg_trip_bp, tb + 1);
    fg_flip_faults(now, wait, 1);
    EXPECT_EQ(s_fg_trip_behind, tbh + 1) << "a stale present while generating";

    // Cheap reprojection is not what made the guest late.
    s_fg_reproject = 1;
    s_fg_gen_cpu_ms = 1.0;
    s_fg_late = 1;
    fg_flip_faults(now, wait, 0);
    EXPECT_EQ(s_fg_ignored_late, il + 2);
    s_fg_reproject = 0;
    // Leaves the shared state as not generating, so later flips do not trip on it.
    s_fg_last_gen_ns = 0;
}

TEST(FgBreaker, TripsCloseTogetherDoubleTheHoldUpToItsLongest)
{
    FgBreaker b;
    // Shortest hold 0.5 s, longest 8 s, and a window of 2 s after a hold in which another trip
    // doubles it.
    fg_breaker_init(&b, 0.5, 8, 2);
    EXPECT_EQ(fg_breaker_open(&b, 0), 1);
    // Each trip 1 s after the last hold ended: within the 2 s window.
    EXPECT_DOUBLE_EQ(fg_breaker_trip(&b, 10.0, "guest late"), 0.5);
    EXPECT_EQ(fg_breaker_open(&b, 10.4), 0);
    EXPECT_EQ(fg_breaker_open(&b, 10.5), 1);
    // The hold from 10.0 ended at 10.5, so this trip comes 1 s later and doubles 0.5 to 1.0. The
    // next hold therefore ends at 12.5, and so on.
    EXPECT_DOUBLE_EQ(fg_breaker_trip(&b, 11.5, "guest late"), 1.0);
    EXPECT_DOUBLE_EQ(fg_breaker_trip(&b, 13.5, "guest late"), 2.0);
    EXPECT_DOUBLE_EQ(fg_breaker_trip(&b, 16.5, "guest late"), 4.0);
    EXPECT_DOUBLE_EQ(fg_breaker_trip(&b, 21.5, "guest late"), 8.0);
    EXPECT_DOUBLE_EQ(fg_breaker_trip(&b, 30.5, "guest late"), 8.0) << "never above the longest";

    // A trip while holding keeps the hold but counts.
    EXPECT_DOUBLE_EQ(fg_breaker_trip(&b, 31.0, "queue backed up"), 38.5);
    EXPECT_EQ(b.trips, 7u);
    EXPECT_STREQ(b.reason, "queue backed up");
    EXPECT_DOUBLE_EQ(fg_breaker_trip(&b, 41.5, "guest late"), 0.5) << "3 s after the hold: afresh";

    fg_breaker_init(&b, 0.1, 1, 1);  // reprojection's
    double hold = 0, now = 0;
    // Each trip comes 0.5 s after the last hold ended, inside the 1 s window: 0.1, 0.2, 0.4, 0.8,
    // then 1.0 twice.
    for (int i = 0; i < 6; i++, now += hold + 0.5)
        hold = fg_breaker_trip(&b, now, "guest late");
    EXPECT_DOUBLE_EQ(hold, 1.0);
}

TEST(FgCeiling, TripLowersBelowTheFailedLevelAndRaisesOneAnInterval)
{
    FgCeiling c;
    fg_ceiling_init(&c, 15, 2);
    EXPECT_EQ(fg_ceiling_get(&c, 0), 15) << "at once after initialisation";
    fg_ceiling_trip(&c, 5, 10);
    EXPECT_EQ(c.level, 4);
    fg_ceiling_trip(&c, 9, 11);
    EXPECT_EQ(c.level, 4) << "a level above the cap leaves it";
    EXPECT_EQ(fg_ceiling_get(&c, 12.9), 4) << "but restarts the timer";
    // The timer was restarted at 11, so the first raise is due at 13.
    EXPECT_EQ(fg_ceiling_get(&c, 13), 5);
    // Two more intervals have passed since 13, and one call catches up on both raises.
    EXPECT_EQ(fg_ceiling_get(&c, 17), 7);
    EXPECT_EQ(fg_ceiling_get(&c, 1000), 15);
    for (int level : {1, 2}) {
        fg_ceiling_init(&c, 15, 2);
        fg_ceiling_trip(&c, level, 0);
        EXPECT_EQ(c.level, 1) << "never to 0, from " << level;
        fg_ceiling_trip(&c, level, 0);
        EXPECT_EQ(c.level, 1);
    }
    fg_ceiling_trip(&c, 0, 50);
    // Still 0 from the trips above, so the call at 50 did not restart the timer.
    EXPECT_EQ(c.last_raise, 0) << "nothing planned: no trip";
}

TEST(FgCost, AnEstimateOverBudgetIsProbedAfterDoublingIntervals)
{
    FgCostModel m;
    fg_cost_init(&m, 2, 16);
    EXPECT_EQ(fg_cost_estimate(&m, 0, 0.01), 0) << "unknown";
    fg_cost_add(&m, 0, 0.01);
    fg_cost_add(&m, -1, 0.01);
    EXPECT_EQ(m.samples, 0u) << "no sample at all";
    // Announces two samples to be thrown away, so the costly 0.05 pair never reaches the estimate.
    fg_cost_cold(&m, 2);
    fg_cost_add(&m, 0.05, 0.01);
    fg_cost_add(&m, 0.05, 0.01);
    EXPECT_EQ(m.skipped, 2u);
    EXPECT_EQ(m.estimate, 0);

    fg_cost_add(&m, 0.02, 0.01);  // over the budget
    double now = 100;
    // Probes after 2, 4, 8 and 16 s while the fresh samples stay over.
    for (double interval : {2.0, 4.0, 8.0, 16.0, 16.0}) {
        // Asking at this time is what starts the wait. A probe then answers 0, unknown, just once,
        // so that one frame gets generated and measured.
        EXPECT_DOUBLE_EQ(fg_cost_estimate(&m, now, 0.01), 0.02);
        EXPECT_DOUBLE_EQ(fg_cost_estimate(&m, now + interval - 0.01, 0.01), 0.02) << interval;
        EXPECT_EQ(fg_cost_estimate(&m, now + interval, 0.01), 0) << "a probe after " << interval;
        EXPECT_DOUBLE_EQ(fg_cost_estimate(&m, now + interval, 0.01), 0.02) << "waiting for its sample";
        now += interval;
        // The probe's sample is still over budget, which doubles the next interval up to 16 s.
        fg_cost_add(&m, 0.02, 0.01);
    }
    EXPECT_EQ(m.probes, 5u);
    // A probe whose sample fits resets the interval.
    EXPECT_EQ(fg_cost_estimate(&m, now + 16, 0.01), 0);
    fg_cost_add(&m, 0.005, 0.01);
    // A probe's sample replaces the old estimate instead of being averaged with 0.02.
    EXPECT_DOUBLE_EQ(m.estimate, 0.005);
    EXPECT_DOUBLE_EQ(m.probe_interval, 2);
    EXPECT_EQ(m.over_since, -1);

    // A probe whose sample never comes is given up after its interval.
    fg_cost_init(&m, 2, 16);
    fg_cost_add(&m, 0.02, 0.01);
    // Called only to start the interval at 0, since adding a sample carries no time.
    fg_cost_estimate(&m, 0, 0.01);
    EXPECT_EQ(fg_cost_estimate(&m, 2, 0.01), 0);
    EXPECT_DOUBLE_EQ(fg_cost_estimate(&m, 4, 0.01), 0.02);
    EXPECT_EQ(m.probing, 0u);
    // Counted from 4, when the probe was given up, and still 2 s: a missing sample does not double
    // the interval.
    EXPECT_EQ(fg_cost_estimate(&m, 6, 0.01), 0) << "the next probe an interval later";
}

TEST(FgCost, SpikesAreClampedInReprojectionOnly)
{
    for (uint32_t clamp : {1u, 0u}) {
        FgCostModel m;
        fg_cost_init(&m, 2, 16);
        m.clamp_spikes = clamp;
        fg_cost_add(&m, 0.001, 0);
        fg_cost_add(&m, 0.01, 0);
        // A new sample weighs 0.2: 0.001 + 0.2 x 0.009 = 0.0028. The clamp limits the sample to
        // four times the estimate, 0.004, giving 0.001 + 0.2 x 0.003 = 0.0016.
        EXPECT_NEAR(m.estimate, clamp ? 0.0016 : 0.0028, 1e-12) << clamp;
    }
}

}  // namespace
