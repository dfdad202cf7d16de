// The two dynamic-resolution controllers on synthetic sample sequences: the
// clock is the test's, a number of seconds handed to every sample.
//
// Frames are 1/64 s long, so that windows (32 and 16 frames) and the
// times of holds and blocks are exact.
#include <gtest/gtest.h>

#include <array>
#include <cstring>
#include <functional>

#include "frontend/dynres_control.h"

namespace {

// A binary fraction adds without rounding error: 32 of these frames make exactly 0.5 s and 16 make
// 0.25 s. The tests compare times with EXPECT_DOUBLE_EQ on that ground, so a period such as 1/60
// would need tolerances here.
constexpr double kP = 1.0 / 64;

// A null on either side compares as different, so a reason that was not set fails its expectation
// instead of reaching strcmp.
bool same(const char* a, const char* b) { return a && b && std::strcmp(a, b) == 0; }

// Frames of load until done() holds; false when max_s passed first.
template <typename Driver>
bool run_until(Driver& d, double load, double max_s, const std::function<bool()>& done)
{
    // The end is fixed on entry and the driver's own frame() moves the clock, so 61 s at this
    // period are 3904 frames.
    for (const double end = d.now + max_s; d.now < end;) {
        d.frame(load);
        // Asked after the frame, not before it: at least one frame is fed even if the condition
        // held on entry, and on success d.now is the time of the very frame that met it.
        if (done())
            return true;
    }
    // Callers that just want time to pass give a done() that returns false, and ignore this
    // result.
    return false;
}

// The frame-time controller fed one frame at a time.
struct FrameTime {
    DynresController c{};
    double now = 100.0;

    FrameTime(int32_t floor, int32_t ceiling, int32_t start) { dynres_init(&c, nullptr, floor, ceiling, start); }
    // One frame of `load` busy time; interval_frames periods since the last.
    void frame(double load, double interval_frames = 1.0)
    {
        // The clock moves before the sample is handed over, so a sample carries the time at which
        // its interval ended.
        now += kP * interval_frames;
        // Busy time is scaled by the nominal period and not by the stretched interval: frame(0.95,
        // 1.25) is 0.95 periods of work inside an interval of 1.25. The last field marks a sample
        // as invalid when it is set.
        const DynresSample s{kP, kP * interval_frames, load * kP, 0};
        dynres_sample(&c, now, &s);
    }
    void frames(int n, double load)
    {
        for (int i = 0; i < n; i++)
            frame(load);
    }
    bool until(double load, double max_s, const std::function<bool()>& done)
    {
        // run_until calls frame() with the load alone, so frames fed this way are on time; late
        // ones have to be fed through frame() directly.
        return run_until(*this, load, max_s, done);
    }
    bool until_level(double load, int32_t level, double max_s)
    {
        return until(load, max_s, [&] { return c.level == level; });
    }
};

// The render-thread controller fed one rendered frame per VBlank.
struct RenderThread {
    DynrtController c{};
    // Starting away from zero keeps a time field that still reads 0.0, such as descent_deadline,
    // apart from a real time.
    double now = 100.0;

    RenderThread(int32_t floor, int32_t ceiling, int32_t start) { dynrt_init(&c, nullptr, floor, ceiling, start); }
    void frame(double load, double wait_share = 0.0)
    {
        now += kP;
        // After the period and the interval come the number of frames rendered in this VBlank,
        // their cost and the time spent waiting for the render thread. The last two fields stay
        // zero throughout these tests.
        const DynrtSample s{kP, kP, 1, load * kP, wait_share * kP, 0, 0.0};
        dynrt_sample(&c, now, &s);
    }
    bool until(double load, double max_s, const std::function<bool()>& done)
    {
        return run_until(*this, load, max_s, done);
    }
};

}  // namespace

TEST(DynresController, InitClampsTheRangeAndStartsAtTheCeilingOrAboveTheFloor)
{
    struct Case {
        // The rows cover a start below the floor (1 becomes 3), zeros (raised to 1), a floor above
        // the ceiling (5 over 4 becomes 4) and values past the largest level (40 becomes 32).
        int32_t floor, ceiling, start;
        int32_t want_floor, want_ceiling, want_level;
    } cases[] = {
        {3, 4, 4, 3, 4, 4},   {3, 4, 1, 3, 4, 3},      {0, 0, 0, 1, 1, 1},
        {5, 4, 4, 4, 4, 4},   {40, 40, 40, 32, 32, 32}, {2, 8, 6, 2, 8, 6},
    };
    for (const Case& k : cases) {
        DynresController ft;
        dynres_init(&ft, nullptr, k.floor, k.ceiling, k.start);
        DynrtController rt;
        dynrt_init(&rt, nullptr, k.floor, k.ceiling, k.start);
        // Both controllers must clamp alike, so one loop checks the two triples, each in the order
        // floor, ceiling, level.
        for (auto got : {std::array<int32_t, 3>{ft.floor, ft.ceiling, ft.level},
                         std::array<int32_t, 3>{rt.floor, rt.ceiling, rt.level}}) {
            EXPECT_EQ(got[0], k.want_floor) << k.floor << " " << k.ceiling << " " << k.start;
            EXPECT_EQ(got[1], k.want_ceiling) << k.floor << " " << k.ceiling << " " << k.start;
            EXPECT_EQ(got[2], k.want_level) << k.floor << " " << k.ceiling << " " << k.start;
        }
        EXPECT_TRUE(same(ft.reason, "start"));
        EXPECT_TRUE(same(rt.reason, "start"));
    }
}

TEST(DynresController, TheAreaRulePredictsFromTheScaledShare)
{
    DynresController c;
    dynres_init(&c, nullptr, 1, 4, 4);
    // Going from 4 to 2 leaves a quarter of the area. With a scaled share of 0.6 that is 0.8 x
    // (0.15 + 0.4) = 0.44; the other 0.4 of the load does not shrink.
    EXPECT_DOUBLE_EQ(dynres_predict(&c, 0.8, 4, 2), 0.8 * (0.25 * 0.6 + 0.4));
    EXPECT_DOUBLE_EQ(dynres_predict(&c, 0.8, 2, 4), 0.8 * (4.0 * 0.6 + 0.4));
    EXPECT_DOUBLE_EQ(dynres_predict(&c, 0.8, 0, 4), 0.8) << "a level below 1 predicts nothing";
    DynrtController r;
    dynrt_init(&r, nullptr, 1, 4, 4);
    // The render-thread controller begins with a larger scaled share, 0.8: from 2 to 3 the area
    // grows by 2.25, and 0.5 x (1.8 + 0.2) gives 1.0.
    EXPECT_DOUBLE_EQ(dynrt_predict(&r, 0.5, 2, 3), 0.5 * (2.25 * 0.8 + 0.2));
}

TEST(DynresController, ASingleLongIntervalIsAGapThatHoldsForOneSecond)
{
    FrameTime ft(1, 4, 4);
    // This test runs at 60 Hz, unlike the driver's own period, so it builds its samples by hand
    // instead of calling frame().
    const double period = 1.0 / 60;
    // Ten frames are too few to close a window of 32, which leaves one open for the gap to
    // discard.
    for (int i = 0; i < 10; i++) {
        ft.now += period;
        const DynresSample s{period, period, 0.5 * period, 0};
        dynres_sample(&ft.c, ft.now, &s);
    }
    ft.now += 0.2;
    const DynresSample gap{period, 0.2, 0.5 * period, 0};
    dynres_sample(&ft.c, ft.now, &gap);
    EXPECT_TRUE(same(ft.c.reason, "gap"));
    EXPECT_EQ(ft.c.held_windows, 1u) << "the open window is discarded";
    EXPECT_EQ(ft.c.frames, 0);
    EXPECT_DOUBLE_EQ(ft.c.hold_until, ft.now + 1.0);
    const double gap_t = ft.now;
    // A second of heavy frames decides nothing; the next window counts.
    while (ft.now < gap_t + 1.0 - period) {
        // The loop condition stops a period short of the hold's end, so that this last addition
        // still lands inside the hold.
        ft.now += period;
        const DynresSample s{period, period, 0.99 * period, 0};
        dynres_sample(&ft.c, ft.now, &s);
    }
    EXPECT_EQ(ft.c.windows, 0u);
    EXPECT_EQ(ft.c.frames, 0);
    EXPECT_EQ(ft.c.level, 4);
    // From here the driver's 1/64 s frames are used. What is left of the hold is about one frame,
    // and a window takes 0.5 s, so one second is enough.
    ft.until(0.5, 1.0, [&] { return ft.c.windows == 1; });
    EXPECT_EQ(ft.c.windows, 1u);
}

TEST(DynresController, BusyWindowsStepDownWithTheirReason)
{
    struct Case {
        const char* name;
        int late_per_window;  // frames of 1.25 periods in each window
        int windows_to_step;
        const char* reason;
    } cases[] = {
        {"sustained load", 0, 2, "busy for two windows"},
        {"late frames", 2, 1, "busy with late frames"},
    };
    for (const Case& k : cases) {
        FrameTime ft(1, 4, 4);
        for (int w = 0; w < k.windows_to_step; w++) {
            // Checked at the start of a window, when the one before it has just been decided: an
            // early step would show here.
            EXPECT_EQ(ft.c.level, 4) << k.name << ": window " << w;
            for (int i = 0; i < k.late_per_window; i++)
                ft.frame(0.95, 1.25);
            // Late and punctual frames together make 32, so the window closes exactly as this call
            // returns.
            ft.frames(32 - k.late_per_window, 0.95);
        }
        EXPECT_EQ(ft.c.windows, uint64_t(k.windows_to_step)) << k.name;
        // From 4 to 3 the prediction is 0.95 x (9/16 x 0.6 + 0.4) = 0.70, which is under 0.8, so
        // one level is enough.
        EXPECT_EQ(ft.c.level, 3) << k.name << ": the highest level predicted at 0.8 or less";
        EXPECT_TRUE(same(ft.c.reason, k.reason)) << k.name << ": " << ft.c.reason;
        EXPECT_EQ(ft.c.downs, 1u) << k.name;
    }
    // One window at 0.95 without late frames is not busy yet.
    FrameTime one(1, 4, 4);
    one.frames(32, 0.95);
    EXPECT_EQ(one.c.level, 4);
}

TEST(DynresController, AHeavyLoadStepsDownSeveralLevelsAtOnce)
{
    FrameTime ft(1, 8, 8);
    // Two windows. Level 4 would still be predicted at 1.5 x (0.25 x 0.6 + 0.4) = 0.825, while
    // level 3 comes to about 0.73.
    ft.frames(64, 1.5);
    // 1.5 x ((l/8)² x 0.6 + 0.4) <= 0.8 first holds at level 3.
    EXPECT_EQ(ft.c.level, 3);
}

TEST(DynresController, RelapsesBlockTheLevelForDoublingTimesUntilItHoldsForAMinute)
{
    // Level 32 too: the per-level records reach the largest level.
    for (const int32_t top : {4, 32}) {
        // Starting one below the top lets the first up step reach the level whose blocks are being
        // measured.
        FrameTime ft(1, top, top - 1);
        const auto below_top = [&] { return ft.c.level < top; };
        // One round: climb to the top at a light load, then get pushed off it. The block is read
        // on the frame of the down step, so the remaining time equals its full length. EXPECT is
        // used because ASSERT's bare return does not compile in a lambda that returns a value.
        const auto relapse = [&]() -> double {
            EXPECT_TRUE(ft.until_level(0.3, top, 400.0)) << top << ": no up step";
            EXPECT_TRUE(ft.until(0.99, 10.0, below_top)) << top << ": no down step";
            return dynres_up_blocked_s(&ft.c, top, ft.now);
        };
        // The block stops doubling at 160 s, hence the repeated last value. The 400 s limit in the
        // climb outlasts it.
        for (const double block : {10.0, 20.0, 40.0, 80.0, 160.0, 160.0})
            EXPECT_DOUBLE_EQ(relapse(), block) << top;
        EXPECT_EQ(ft.c.relapses, 6u);
        // A minute at the level forgives it: the next down step is no
        // relapse, and the one after starts again at 10 s.
        ASSERT_TRUE(ft.until_level(0.3, top, 400.0));
        // A load of 0.5 keeps the level where it is while the clock passes the minute.
        ft.until(0.5, 61.0, [] { return false; });
        ASSERT_EQ(ft.c.level, top);
        ASSERT_TRUE(ft.until(0.99, 10.0, below_top));
        EXPECT_EQ(ft.c.relapses, 6u) << top;
        EXPECT_DOUBLE_EQ(dynres_up_blocked_s(&ft.c, top, ft.now), 0.0);
        // The forgiven step left no block, so the level can be climbed again; falling off it this
        // time counts as a relapse and begins the doubling anew.
        EXPECT_DOUBLE_EQ(relapse(), 10.0) << top;
        // With a top of 32 this asks about level 33, one past the largest level, and must still
        // get a plain zero.
        EXPECT_DOUBLE_EQ(dynres_up_blocked_s(&ft.c, top + 1, ft.now), 0.0);
    }
}

TEST(DynresController, AnUpStepWaitsForHeadroomAndAFrameWithSlackForTheStep)
{
    FrameTime ft(1, 4, 3);
    // 3 s of headroom: six windows; the settle time after no step passed.
    ft.frames(6 * 32, 0.3);
    // The window closes mark the step as ready but do not take it; it waits for a single frame
    // that has room for it.
    EXPECT_EQ(ft.c.up_ready, 1);
    EXPECT_EQ(ft.c.level, 3);
    // A busy time of a whole period leaves nothing over, whereas the 0.3 frame below leaves about
    // 10.9 ms idle.
    ft.frame(1.0);  // no slack for the step
    EXPECT_EQ(ft.c.level, 3);
    ft.frame(0.3);
    EXPECT_EQ(ft.c.level, 4);
    EXPECT_TRUE(same(ft.c.reason, "headroom"));
    // Late frames take the headroom away.
    FrameTime late(1, 4, 3);
    for (int w = 0; w < 6; w++) {
        // One late frame in each window is enough to spoil it, although the load is as light as
        // before.
        late.frame(0.3, 1.25);
        late.frames(31, 0.3);
    }
    EXPECT_EQ(late.c.up_ready, 0);
    EXPECT_DOUBLE_EQ(late.c.headroom_s, 0.0);
}

TEST(DynresController, AFailedDownStepIsUndoneAndBlocksDownStepsForDoublingTimes)
{
    FrameTime ft(1, 4, 4);
    const auto failed = [&] {
        // The text alone may stand for many frames; comparing reason_t with the clock picks the
        // one frame on which the failure was found.
        return same(ft.c.reason, "down step did not lower the load (not resolution-bound)") && ft.c.reason_t == ft.now;
    };
    // A load that does not fall with the scale: no down step helps. The
    // block doubles while failures come within 300 s of each other; the
    // one after the 480 s block comes later and starts again at 30 s.
    for (const double block : {30.0, 60.0, 120.0, 240.0, 480.0, 30.0}) {
        // The limit of 600 s has to outlast the longest block, 480 s, or the round after it could
        // not step down again.
        ASSERT_TRUE(ft.until(0.95, 600.0, failed)) << block;
        // Finding the failure does not move the level by itself: it stays at 3 until the undo.
        EXPECT_EQ(ft.c.level, 3);
        // The block runs from the moment the failure was found, not from the undo that follows.
        EXPECT_DOUBLE_EQ(ft.c.down_blocked_until - ft.now, block);
        const double failed_t = ft.now;
        ASSERT_TRUE(ft.until_level(0.95, 4, 2.0));
        EXPECT_DOUBLE_EQ(ft.now - failed_t, 1.0) << "undone a second later";
        EXPECT_TRUE(same(ft.c.reason, "undo"));
    }
    EXPECT_EQ(ft.c.undos, 6u);
}

TEST(DynresController, ADownStepThatHelpedLearnsTheScaledShare)
{
    FrameTime ft(1, 4, 4);
    ASSERT_TRUE(ft.until_level(0.95, 3, 2.0));
    // At 3 the load is 0.95 x (9/16 x 0.8 + 0.2): the area explains 80 %.
    const double after = 0.95 * (9.0 / 16 * 0.8 + 0.2);
    // Two windows at the lower level give the comparison: the load fell to 0.65 of itself, and
    // solving 9/16 x s + (1 - s) = 0.65 gives a share of 0.8.
    ft.frames(64, after);
    // The estimate moves 30 % of the way from 0.6 to the measured 0.8, to 0.66, so a single step
    // cannot swing it far.
    EXPECT_NEAR(ft.c.scaled_share, 0.6 + (0.8 - 0.6) * 0.3, 1e-9);
}

TEST(DynresController, HoldsForceAndInvalidSamplesDecideNothing)
{
    FrameTime ft(1, 4, 4);
    ft.frames(10, 0.5);
    dynres_hold(&ft.c, ft.now, 2.0);
    EXPECT_EQ(ft.c.held_windows, 1u);
    EXPECT_DOUBLE_EQ(ft.c.hold_until, ft.now + 2.0);
    // A negative length would end the hold in the past; the later of the two ends has to win.
    dynres_hold(&ft.c, ft.now, -5.0);
    EXPECT_DOUBLE_EQ(ft.c.hold_until, ft.now + 2.0) << "a hold never shortens";
    EXPECT_EQ(ft.c.held_windows, 1u) << "an empty window is not counted";

    FrameTime forced(1, 4, 4);
    EXPECT_EQ(dynres_force(&forced.c, 9), 4) << "clamped to the range";
    EXPECT_EQ(dynres_force(&forced.c, 2), 2);
    // Unforced, these two windows at 0.99 would bring a step down. Under a force no window is even
    // counted.
    forced.frames(64, 0.99);
    EXPECT_EQ(forced.c.level, 2);
    EXPECT_EQ(forced.c.windows, 0u);
    EXPECT_EQ(dynres_force(&forced.c, 0), 2) << "releasing keeps the level";
    EXPECT_TRUE(same(forced.c.reason, "force released"));
    EXPECT_EQ(forced.c.forced, 0);

    // Non-positive periods and invalid samples are not counted.
    FrameTime ignored(1, 4, 4);
    for (int i = 0; i < 100; i++) {
        ignored.now += kP;
        // Each sample is wrong in a single way, so the zero period, the negative period and the
        // invalid mark are each shown to be enough.
        const DynresSample zero{0.0, kP, kP, 0}, negative{-kP, kP, kP, 0}, invalid{kP, kP, kP, 1};
        dynres_sample(&ignored.c, ignored.now, &zero);
        dynres_sample(&ignored.c, ignored.now, &negative);
        dynres_sample(&ignored.c, ignored.now, &invalid);
        // A null sample is accepted and ignored like the others.
        dynres_sample(&ignored.c, ignored.now, nullptr);
    }
    EXPECT_EQ(ignored.c.windows, 0u);
    EXPECT_EQ(ignored.c.frames, 0);
}

TEST(DynresController, TheStepCostEstimateFollowsMeasuredSteps)
{
    DynresController c;
    dynres_init(&c, nullptr, 1, 4, 4);
    EXPECT_DOUBLE_EQ(c.step_cost_s, 0.004);
    dynres_note_step_cost(&c, 0.014);
    // 0.004 + (0.014 - 0.004) x 0.3 = 0.007 s; the same value must still stand after the zero and
    // negative costs below, which are ignored.
    EXPECT_DOUBLE_EQ(c.step_cost_s, 0.004 + 0.010 * 0.3);
    dynres_note_step_cost(&c, 0.0);
    dynres_note_step_cost(&c, -1.0);
    EXPECT_DOUBLE_EQ(c.step_cost_s, 0.007);
    // Levels past 32 or below zero have no record and are answered with 0, so callers need not
    // check the range first.
    EXPECT_DOUBLE_EQ(dynres_up_blocked_s(&c, 33, 0.0), 0.0);
    EXPECT_DOUBLE_EQ(dynres_up_blocked_s(&c, -1, 0.0), 0.0);
}

// ---- the render-thread controller ------------------------------------------------------------

TEST(DynrtController, AFailedDownStepIsAStrikeAndASecondUndoesBothAndBlocks)
{
    RenderThread rt(1, 4, 4);
    // A cost that does not fall with the scale.
    ASSERT_TRUE(rt.until(1.05, 1.0, [&] { return rt.c.level == 3; }));
    EXPECT_TRUE(same(rt.c.reason, "render cost over the interval"));
    // The step from 4 to 3 is judged by the window after it: the cost is still 1.05, which makes
    // the first strike.
    ASSERT_TRUE(rt.until(1.05, 1.0, [&] { return rt.c.strike == 1; }));
    EXPECT_TRUE(same(rt.c.reason, "render cost over the interval")) << "the strike's window still steps";
    // This is the level the first failed step left, not the present one. The undo below goes back
    // to it, from 2 straight to 4.
    EXPECT_EQ(rt.c.strike_level, 4);
    EXPECT_EQ(rt.c.level, 2);
    EXPECT_EQ(rt.c.descent_armed, 0) << "a failed step disarms fast descent";
    // The strike count returns to zero when the second failure is settled, so this stops on the
    // frame of the undo.
    ASSERT_TRUE(rt.until(1.05, 1.0, [&] { return rt.c.strike == 0; }));
    EXPECT_EQ(rt.c.level, 4);
    EXPECT_EQ(rt.c.undos, 1u);
    EXPECT_TRUE(same(rt.c.reason, "two down steps did not lower the cost: undone, down steps blocked"));
    EXPECT_DOUBLE_EQ(rt.c.down_blocked_until - rt.now, 20.0);
    // Blocked: the over-budget windows do not step.
    rt.until(1.05, 19.0, [] { return false; });
    // The 19 s just fed lie inside the 20 s block, so an over-budget load has closed many windows
    // without a step.
    EXPECT_EQ(rt.c.level, 4);
}

TEST(DynrtController, AStrikeOlderThanTwoSecondsIsForgotten)
{
    RenderThread rt(1, 8, 8);
    DynrtParams p;
    dynrt_default_params(&p);
    // A zero window keeps fast descent out, so that the steps go down one level at a time and a
    // strike can build up.
    p.descent_window_s = 0;
    // The constructor has already set the controller up with the defaults; this second set-up
    // replaces that with the changed parameters.
    dynrt_init(&rt.c, &p, 1, 8, 8);
    ASSERT_TRUE(rt.until(1.05, 1.0, [&] { return rt.c.strike == 1; }));
    const int32_t level = rt.c.level;
    // Past 2 s the pending strike goes; the next failure strikes again.
    rt.until(0.6, 2.5, [] { return false; });
    ASSERT_TRUE(rt.until(1.05, 3.0, [&] { return rt.c.level < level; }));
    // The time check keeps an old strike from satisfying this. A count of 1 shows that the new
    // failure was taken as a first one; had the old strike still counted, both steps would have
    // been undone.
    ASSERT_TRUE(rt.until(1.05, 1.0, [&] { return rt.c.reason_t == rt.now && rt.c.strike == 1; }));
    EXPECT_EQ(rt.c.undos, 0u);
}

TEST(DynrtController, SoftOverBudgetNeedsTwoWindowsAndQueueBackPressureSaysSo)
{
    struct Case {
        const char* name;
        double load, wait_share;
        // A load of 0.9 needs a second window to confirm it, while 1.0 acts after one. In the
        // queue row the cost is only half the period, so the 6 % spent waiting brings the step.
        int windows;
        const char* reason;
    } cases[] = {
        {"soft", 0.9, 0.0, 2, "render cost over budget"},
        {"hard", 1.0, 0.0, 1, "render cost over the interval"},
        {"queue", 0.5, 0.06, 1, "queue full (render thread behind)"},
    };
    for (const Case& k : cases) {
        RenderThread rt(1, 4, 4);
        for (int w = 0; w < k.windows; w++) {
            EXPECT_EQ(rt.c.level, 4) << k.name << " window " << w;
            for (int i = 0; i < 16; i++)
                rt.frame(k.load, k.wait_share);
        }
        EXPECT_EQ(rt.c.level, 3) << k.name;
        EXPECT_TRUE(same(rt.c.reason, k.reason)) << k.name << ": " << rt.c.reason;
    }
    // At the floor over budget only says so.
    RenderThread floor(4, 4, 4);
    // In 0.3 s the driver feeds 20 frames, enough to close one window of 16. Floor and ceiling are
    // equal, so there is no level left to give.
    floor.until(1.2, 0.3, [] { return false; });
    EXPECT_TRUE(same(floor.c.reason, "over budget at the floor"));
}

TEST(DynrtController, FastDescentStepsByAreaOnlyWhileArmed)
{
    RenderThread rt(1, 8, 8);
    ASSERT_TRUE(rt.until(1.6, 1.0, [&] { return rt.c.downs == 1; }));
    // The highest level i with i² x 1.6 / 64 <= 0.78: 5.
    EXPECT_EQ(rt.c.level, 5);
    // Level 6 would still cost 36 x 1.6 / 64 = 0.9, while 5 costs 0.625: three levels are dropped
    // in one step.
    EXPECT_EQ(rt.c.fast_downs, 1u);
    EXPECT_TRUE(same(rt.c.reason, "fast descent (predicted from area)"));
    // From level 3 at a load of 4.0, level 2 would cost 4/9 x 4.0 = 1.78, so the search ends at
    // the floor.
    EXPECT_EQ(dynrt_descent_target(&rt.c, 4.0, 3), 1) << "no level above the floor: the floor";

    DynrtParams p;
    dynrt_default_params(&p);
    p.descent_window_s = 0;
    RenderThread off(1, 8, 8);
    dynrt_init(&off.c, &p, 1, 8, 8);
    EXPECT_EQ(off.c.descent_armed, 0);
    ASSERT_TRUE(off.until(1.6, 1.0, [&] { return off.c.downs == 1; }));
    // At the same load of 1.6 the ordinary step gives up a single level.
    EXPECT_EQ(off.c.level, 7);
    dynrt_arm_descent(&off.c);
    EXPECT_EQ(off.c.descent_armed, 0) << "a zero window never arms";

    // Armed, the window starts at the next close and lasts 6 s.
    RenderThread late(1, 8, 8);
    // Fifteen frames leave the window one short of closing, which shows that arming alone does not
    // start the deadline.
    for (int i = 0; i < 15; i++)
        late.frame(0.5);
    EXPECT_DOUBLE_EQ(late.c.descent_deadline, 0.0);
    late.frame(0.5);
    EXPECT_DOUBLE_EQ(late.c.descent_deadline, late.now + 6.0);
    // The extra quarter second is one more window, so a window closes after the deadline has
    // passed.
    late.until(0.5, 6.25, [] { return false; });
    EXPECT_EQ(late.c.descent_armed, 0);
}

TEST(DynrtController, ThinAndGuestBoundWindowsDoNotStep)
{
    RenderThread thin(1, 4, 4);
    for (int i = 0; i < 64; i++) {
        // The 64 VBlanks below make four windows, and with a frame in every third VBlank each
        // window holds just 5 or 6 rendered frames. Their cost of twice the period must not bring
        // a step.
        thin.now += kP;
        // one frame rendered in three VBlanks, at twice the period
        const DynrtSample s{kP, kP, i % 3 == 0, 2.0 * kP, 0.0, 0, 0.0};
        dynrt_sample(&thin.c, thin.now, &s);
    }
    EXPECT_EQ(thin.c.thin_windows, 4u);
    EXPECT_EQ(thin.c.level, 4);

    // The guest runs slow while the render thread is idle: not the render
    // cost's fault.
    RenderThread slow(1, 4, 4);
    for (int i = 0; i < 64; i++) {
        slow.now += 1.5 * kP;
        // The interval is half as long again as the period, so the guest runs at two thirds of its
        // speed. A cost of 0.9 periods would bring a step after two windows at full speed, but it
        // fits easily into the longer interval.
        const DynrtSample s{kP, 1.5 * kP, 1, 0.9 * kP, 0.0, 0, 0.0};
        dynrt_sample(&slow.c, slow.now, &s);
    }
    EXPECT_EQ(slow.c.level, 4);
    EXPECT_EQ(slow.c.guest_bound_windows, 4u);
    EXPECT_TRUE(same(slow.c.reason, "guest-bound (no step)"));
}

TEST(DynrtController, GapsAreMeasuredWithoutTheRenderThreadWait)
{
    RenderThread rt(1, 4, 4);
    rt.now += 0.2;
    // Less the 0.19 s of waiting, the interval is 0.01 s, shorter than one period, so the sample
    // counts as an ordinary frame.
    const DynrtSample waited{kP, 0.2, 1, 0.5 * kP, 0.19, 0, 0.0};
    dynrt_sample(&rt.c, rt.now, &waited);
    EXPECT_TRUE(same(rt.c.reason, "start")) << "the wait explains the long interval";
    EXPECT_EQ(rt.c.frames, 1);
    rt.now += 0.2;
    // The same interval with no wait to explain it is a gap, and it discards the window that held
    // the frame above.
    const DynrtSample gap{kP, 0.2, 1, 0.5 * kP, 0.0, 0, 0.0};
    dynrt_sample(&rt.c, rt.now, &gap);
    EXPECT_TRUE(same(rt.c.reason, "gap"));
    EXPECT_EQ(rt.c.held_windows, 1u);
    EXPECT_DOUBLE_EQ(rt.c.hold_until, rt.now + 1.0);
}
