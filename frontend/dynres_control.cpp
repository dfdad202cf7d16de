// The two dynamic-resolution controllers.
#include "frontend/dynres_control.h"

#include <algorithm>

namespace {

// Stands for a time that never happened. It lies so far back that now minus it exceeds the default
// windows, intervals and settle times, so a fresh controller waits for none of them.
constexpr double k_never = -1e9;
// Sums of doubles reach a threshold within this.
constexpr double k_eps = 1e-9;
// A step is judged only against a load that was measurably there.
constexpr double k_min_learn_load = 0.05;
// Bounds for a learnt share. Keeping it off 0 and 1 means a prediction still has both a part that
// follows the area and a fixed part after one odd measurement.
constexpr double k_share_min = 0.1, k_share_max = 0.95;

int32_t clamp_level(int32_t v, int32_t lo, int32_t hi) { return v < lo ? lo : v > hi ? hi : v; }

// Scales only the share of x that follows the pixel area, which goes with the square of the level.
// With share 0.6, a load of 0.95 at level 4 becomes 0.95 * (9/16 * 0.6 + 0.4) = 0.70 at level 3.
double predict(double share, double x, int32_t a, int32_t b)
{
    if (a < 1 || b < 1)
        return x;
    const double area = double(b) * b / (double(a) * a);
    return x * (area * share + (1.0 - share));
}

// What both controllers keep per level: when it was reached by an up step,
// how long up steps to it stay blocked, and the block a relapse gives it.
struct LevelBlocks {
    // These point into the arrays of one controller, so passing the struct by value still changes
    // that controller. Each must have DYNRES_LEVEL_SLOTS entries.
    double* up_time;
    double* up_blocked_until;
    double* level_block;
};

void init_levels(LevelBlocks b, double first_block)
{
    for (int i = 0; i < DYNRES_LEVEL_SLOTS; i++) {
        b.up_time[i] = k_never;
        b.up_blocked_until[i] = 0.0;
        b.level_block[i] = first_block;
    }
}

// Leaving level downwards: soon after stepping up to it, that was a
// relapse, and up steps to it are blocked for a doubling time.
bool note_leaving_down(LevelBlocks b, int32_t level, double now, double relapse_window, double block_max)
{
    bool relapse = false;
    // With the defaults, a level reached at 95 s and left at 100 s is blocked until 110 s. Its
    // next relapse blocks for 20 s, then 40, 80 and at most 160.
    if (now - b.up_time[level] < relapse_window) {
        b.up_blocked_until[level] = now + b.level_block[level];
        b.level_block[level] = std::min(2.0 * b.level_block[level], block_max);
        relapse = true;
    }
    // Forgetting the up step keeps it from counting as a relapse twice. Only another up step to
    // this level sets the time again.
    b.up_time[level] = k_never;
    return relapse;
}

// A level held long enough is forgiven its relapses.
void note_stability(LevelBlocks b, int32_t level, double now, double stable, double first_block)
{
    // A level that no up step reached still has k_never here, so its block returns to the first
    // length at the first window close that gets this far.
    if (now - b.up_time[level] >= stable) {
        b.level_block[level] = first_block;
        b.up_time[level] = k_never;
    }
}

double up_blocked_s(const double* until, int32_t level, double now)
{
    // Callers may ask about any level, so one outside the arrays is answered as not blocked
    // instead of being read.
    if (level < 0 || level > DYNRES_MAX_LEVEL)
        return 0.0;
    return until[level] > now ? until[level] - now : 0.0;
}

// Blocks down steps after a failure: the block doubles up to its maximum,
// and starts again at its first length once failures are rare.
void block_down_steps(double now, double first, double max, double reset, double& until, double& duration,
                      double& last)
{
    // The first failure finds last at k_never and so takes the first length. Further failures
    // within the reset time double it: 30, 60, 120 s and so on with the frame-time defaults.
    const double d = now - last > reset ? first : duration;
    until = now + d;
    duration = std::min(2.0 * d, max);
    last = now;
}

// The scaled share learnt from a step from one level to another that did
// what was expected: the share t for which the area rule predicts the
// measured change.
double learn_share(double share, double rate, double before, double after, int32_t from, int32_t to)
{
    // Both tests protect the divisions below: before is a divisor, and equal levels would make
    // area - 1 zero.
    if (before <= k_min_learn_load || from == to)
        return share;
    const double area = double(to) * to / (double(from) * from);
    // Example: a step from 4 to 3 that took the load from 1.0 to 0.7 gives t = -0.3 / -0.4375 =
    // 0.69. At rate 0.3, a share of 0.6 then moves to about 0.63.
    const double t = std::clamp((after / before - 1.0) / (area - 1.0), k_share_min, k_share_max);
    return share + (t - share) * rate;
}

// What both controllers share of their set-up: the range, the start level,
// the per-level records, the down-step block and the reason.
template <typename C>
void init_common(C* c, int32_t floor, int32_t ceiling, int32_t start)
{
    // The order matters: the floor is clamped to the finished ceiling and the level to both, so 1
    // <= floor <= level <= ceiling <= DYNRES_MAX_LEVEL holds from here on. The code that indexes
    // the per-level arrays relies on it.
    c->ceiling = clamp_level(ceiling, 1, DYNRES_MAX_LEVEL);
    c->floor = clamp_level(floor, 1, c->ceiling);
    c->level = clamp_level(std::max(start, c->floor), c->floor, c->ceiling);
    c->scaled_share = c->p.scaled_share;
    c->last_step_t = c->last_down_t = k_never;
    init_levels({c->up_time, c->up_blocked_until, c->level_block}, c->p.level_block_s);
    c->down_block_s = c->p.down_block_s;
    c->last_down_block_t = k_never;
    c->reason = "start";
}

// The gate every sample passes first: a forced level, a missing sample or
// a period that is not positive count nothing; an invalid sample, and one
// inside a hold, discard the open window. True when the sample counts.
template <typename C, typename S>
bool sample_counts(C* c, double now, const S* s, void (*discard)(C*))
{
    // Written as a negated comparison so that a NaN period is turned away too. This test comes
    // first, so while a level is forced even an invalid sample leaves the window alone.
    if (c->forced || !s || !(s->period > 0.0))
        return false;
    if (s->invalid) {
        discard(c);
        return false;
    }
    if (now < c->hold_until) {
        if (c->frames > 0)
            discard(c);
        return false;
    }
    return true;
}

// Holds overlap by taking the later end: a short hold never cuts a longer one, and negative
// seconds count as zero. The window is discarded even when the hold adds no time.
template <typename C>
void hold_common(C* c, double now, double seconds, void (*discard)(C*))
{
    c->hold_until = std::max(c->hold_until, now + std::max(seconds, 0.0));
    discard(c);
}

// The clamped level is at least 1, so a nonzero forced doubles as the flag that stops sampling.
// Releasing keeps the current level, and the controller moves on from there. No clock is passed
// in, hence k_never as the time of the reason.
template <typename C>
int32_t force_common(C* c, int32_t level, void (*discard)(C*))
{
    if (level >= 1) {
        c->forced = c->level = clamp_level(level, c->floor, c->ceiling);
        c->reason = "forced";
    } else {
        c->forced = 0;
        c->reason = "force released";
    }
    c->reason_t = k_never;
    discard(c);
    return c->level;
}

// ---- the frame-time controller ---------------------------------------------------------

void ft_reason(DynresController* c, const char* reason, double now)
{
    c->reason = reason;
    c->reason_t = now;
}

// Drops whatever rests on unbroken measurement: the sums, the previous load, the headroom and a
// step still under evaluation. A scheduled undo, the blocks and the learnt share survive. Only a
// window that already had samples counts as held.
void ft_discard(DynresController* c)
{
    if (c->frames > 0)
        c->held_windows++;
    c->sum_period = c->sum_busy = c->sum_interval = 0.0;
    c->frames = c->late_frames = 0;
    c->prev_load = -1.0;
    c->headroom_s = 0.0;
    c->up_ready = 0;
    c->eval = 0;
}

LevelBlocks ft_levels(DynresController* c) { return {c->up_time, c->up_blocked_until, c->level_block}; }

// The caller makes sure the level is above the floor. The search runs downwards and so takes the
// highest level predicted to meet the target; if none does, the floor stays. At load 0.95, level 4
// and share 0.6, level 3 is predicted at 0.70, within the default target of 0.8.
void ft_step_down(DynresController* c, double now, double load, const char* reason)
{
    int32_t target = c->floor;
    for (int32_t i = c->level - 1; i >= c->floor; i--)
        if (predict(c->scaled_share, load, c->level, i) <= c->p.down_target_load) {
            target = i;
            break;
        }
    // Must run while c->level is still the level being left, as must the evaluation records below.
    if (note_leaving_down(ft_levels(c), c->level, now, c->p.relapse_window_s, c->p.level_block_max_s))
        c->relapses++;
    c->eval = 1;
    c->eval_from = c->level;
    c->eval_to = target;
    c->eval_windows = 0;
    c->eval_down = 1;
    c->eval_load_before = load;
    c->eval_predicted = predict(c->scaled_share, load, c->level, target);
    c->level = target;
    c->last_down_t = c->last_step_t = now;
    c->last_step_up = 0;
    c->headroom_s = 0.0;
    c->up_ready = 0;
    c->prev_load = -1.0;
    c->downs++;
    ft_reason(c, reason, now);
}

// Runs from dynres_sample, possibly with a window half full of frames from the old level. That
// window may stay open, because the first one to close after a step is not judged.
void ft_step_up(DynresController* c, double now, double load_before, int32_t to)
{
    c->eval = 1;
    c->eval_from = c->level;
    c->eval_to = to;
    c->eval_windows = 0;
    c->eval_down = 0;
    c->eval_load_before = load_before;
    c->eval_predicted = predict(c->scaled_share, load_before, c->level, to);
    c->level = to;
    // Starts the relapse clock: leaving this level downwards within the relapse window blocks it.
    c->up_time[to] = now;
    c->last_step_t = now;
    c->last_step_up = 1;
    c->headroom_s = 0.0;
    c->up_ready = 0;
    c->prev_load = -1.0;
    c->ups++;
    ft_reason(c, "headroom", now);
}

// Turns the sums into a load, then goes in a fixed order: judge the last step, carry out a due
// undo, then look for a down step or for headroom. Thirty frames of 1/60 s with 0.45 s of work
// close as a load of 0.9.
void ft_close_window(DynresController* c, double now)
{
    // Kept because the sums are cleared before the headroom below needs the length of this window.
    const double period_sum = c->sum_period;
    c->load = c->sum_busy / c->sum_period;
    c->vblank_hz = c->sum_interval > 0.0 ? c->frames / c->sum_interval : 0.0;
    c->late = c->late_frames;
    c->measured = 1;
    c->windows++;
    c->sum_period = c->sum_busy = c->sum_interval = 0.0;
    c->frames = c->late_frames = 0;
    const double load = c->load;

    bool counted_only = false;
    if (c->eval) {
        // The first window after a step can contain frames from before it and the cost of the
        // change itself, so it is only counted.
        if (c->eval_windows == 0) {
            c->eval_windows = 1;
            counted_only = true;
        } else {
            c->eval = 0;
            const double predicted_drop = c->eval_load_before - c->eval_predicted;
            const double drop = c->eval_load_before - load;
            // Example: from 0.95 with 0.70 predicted, at least 0.3 * 0.25 = 0.075 must go. A load
            // of 0.90 fails the step, while 0.80 passes and teaches the share.
            if (c->eval_down && predicted_drop > 0.0 && c->p.undo_fraction * predicted_drop > drop) {
                block_down_steps(now, c->p.down_block_s, c->p.down_block_max_s, c->p.down_block_reset_s,
                                 c->down_blocked_until, c->down_block_s, c->last_down_block_t);
                c->undo_level = c->eval_from;
                c->undo_t = now + c->p.undo_delay_s;
                ft_reason(c, "down step did not lower the load (not resolution-bound)", now);
            } else {
                c->scaled_share = learn_share(c->scaled_share, c->p.share_rate, c->eval_load_before, load,
                                              c->eval_from, c->eval_to);
            }
        }
    }

    // Checked only at a window close, so the undo comes at the first close after its delay. It
    // returns to the old level without an evaluation or an up_time, so leaving that level again is
    // not a relapse.
    if (c->undo_level && now >= c->undo_t) {
        const int32_t target = clamp_level(c->undo_level, c->floor, c->ceiling);
        c->undo_level = 0;
        if (target != c->level) {
            c->undos++;
            c->level = target;
            c->last_step_t = now;
            c->last_step_up = 1;
            c->prev_load = -1.0;
            c->headroom_s = 0.0;
            c->up_ready = 0;
            ft_reason(c, "undo", now);
        }
        return;
    }

    note_stability(ft_levels(c), c->level, now, c->p.level_stable_s, c->p.level_block_s);
    const double prev = c->prev_load;
    c->prev_load = load;
    // prev_load is stored before this return, so a window that may not decide still serves as the
    // first of the two sustained ones.
    if (counted_only || c->undo_level)
        return;

    // A single heavy window needs late frames as well; without them the load must stay high for
    // two windows. A prev of -1 can never meet the second case.
    const bool busy = (load >= c->p.busy_load && c->late >= c->p.busy_late) ||
                      (load > c->p.sustained_load && prev > c->p.sustained_load);
    if (busy) {
        c->headroom_s = 0.0;
        c->up_ready = 0;
        // Many late frames override the interval between down steps, but not the block after a
        // failed one.
        if (c->level > c->floor && now >= c->down_blocked_until &&
            (now - c->last_down_t >= c->p.down_interval_s || c->late >= c->p.urgent_late))
            ft_step_down(c, now, load, c->late < c->p.busy_late ? "busy for two windows" : "busy with late frames");
        return;
    }
    // Besides having nowhere to go, returning here keeps level + 1 within the arrays below.
    if (c->level >= c->ceiling) {
        c->headroom_s = 0.0;
        c->up_ready = 0;
        return;
    }
    // Headroom must be unbroken: one late frame or one heavier window starts it over. At level 3
    // with share 0.6, level 4 costs 1.47 times as much, so the load must be at most about 0.51 to
    // stay within 0.75.
    if (c->late > 0)
        c->headroom_s = 0.0;
    else if (predict(c->scaled_share, load, c->level, c->level + 1) <= c->p.up_load)
        c->headroom_s += period_sum;
    else
        c->headroom_s = 0.0;
    const double settle = c->last_step_up ? c->p.settle_after_up_s : c->p.settle_after_down_s;
    // Only marks the step as allowed; dynres_sample takes it on a frame with enough idle time.
    // Each close that gets here decides anew, so the permission can lapse.
    c->up_ready = c->headroom_s >= c->p.up_headroom_s - k_eps && now - c->last_step_t >= settle &&
                  now >= c->up_blocked_until[c->level + 1];
}

// ---- the render-thread controller ------------------------------------------------------

void rt_reason(DynrtController* c, const char* reason, double now)
{
    c->reason = reason;
    c->reason_t = now;
}

// Strikes, the down-step block and an armed fast descent outlast a discard; the open window, the
// run of over-budget windows and the evaluation do not.
void rt_discard(DynrtController* c)
{
    if (c->frames > 0)
        c->held_windows++;
    c->sum_period = c->sum_interval = c->sum_cost = c->sum_wait = c->sum_gen = 0.0;
    c->frames = c->rendered = 0;
    c->over_run = 0;
    c->headroom_s = 0.0;
    c->eval = 0;
}

LevelBlocks rt_levels(DynrtController* c) { return {c->up_time, c->up_blocked_until, c->level_block}; }

// Cost here is the load, render time per frame over the guest period, so it compares directly with
// the load of later windows. The old level is read for the prediction and the relapse check before
// it is replaced.
void rt_step(DynrtController* c, double now, int32_t to, bool down, double cost, double bp, const char* reason)
{
    c->eval = 1;
    c->eval_from = c->level;
    c->eval_to = to;
    c->eval_windows = 0;
    c->eval_down = down;
    c->eval_cost_before = cost;
    c->eval_bp_before = bp;
    c->eval_predicted = predict(c->scaled_share, cost, c->level, to);
    if (down) {
        if (note_leaving_down(rt_levels(c), c->level, now, c->p.relapse_window_s, c->p.level_block_max_s))
            c->relapses++;
        c->last_down_t = now;
        c->downs++;
    } else {
        c->up_time[to] = now;
        c->ups++;
    }
    c->level = to;
    c->last_step_t = now;
    c->over_run = 0;
    c->headroom_s = 0.0;
    rt_reason(c, reason, now);
}

void rt_close_window(DynrtController* c, double now)
{
    const double period_sum = c->sum_period, interval_sum = c->sum_interval;
    const double cost = c->sum_cost, wait = c->sum_wait, gen = c->sum_gen;
    const int32_t frames = c->frames, rendered = c->rendered;
    c->sum_period = c->sum_interval = c->sum_cost = c->sum_wait = c->sum_gen = 0.0;
    c->frames = c->rendered = 0;
    c->windows++;
    // Too few rendered frames say little about the cost. With the default half, 7 of 15 is thin
    // and 8 is enough. The zero test also protects the division by rendered, and the last measured
    // load is left standing.
    if (rendered == 0 || c->p.rendered_share * frames > rendered) {
        c->thin_windows++;
        c->over_run = 0;
        c->headroom_s = 0.0;
        c->eval = 0;
        return;
    }

    const double period_per_frame = period_sum / frames;
    // Cost is averaged over rendered frames but the period over all frames, so frames without
    // rendering do not make the load look lighter.
    const double cost_per_frame = cost / rendered;
    const double interval_per_frame = interval_sum / frames;
    c->load = cost_per_frame / period_per_frame;
    c->load_nogen = ((cost - gen) / rendered) / period_per_frame;
    c->bp_share = interval_sum > 0.0 ? wait / interval_sum : 0.0;
    c->guest_hz = interval_sum > 0.0 ? frames / interval_sum : 0.0;
    c->measured = 1;
    const double load = c->load, bp = c->bp_share;

    if (c->descent_armed) {
        // The time starts at the first window with enough rendered frames, so a stretch that
        // renders little does not use up the fast descent.
        if (c->descent_deadline == 0.0)
            c->descent_deadline = now + c->p.descent_window_s;
        if (now > c->descent_deadline)
            c->descent_armed = 0;
    }

    c->guest_bound = 0;
    // The guest runs slow although nothing waits for rendering. At a 16.7 ms period, 20 ms frames
    // and a 17 ms render cost, the load is 1.02, yet 17 is below 0.9 * 20, so the window does not
    // count as over budget.
    if (bp < c->p.queue_clear_share && interval_per_frame > c->p.guest_slow_factor * period_per_frame) {
        c->guest_bound = cost_per_frame < c->p.guest_bound_factor * interval_per_frame;
        if (c->guest_bound)
            c->guest_bound_windows++;
    }

    if (c->strike && now - c->strike_t > c->p.strike_expiry_s)
        c->strike = 0;
    bool counted_only = false, struck = false;
    if (c->eval) {
        if (c->eval_windows == 0) {
            c->eval_windows = 1;
            counted_only = true;
        } else {
            c->eval = 0;
            const double predicted_drop = c->eval_cost_before - c->eval_predicted;
            // A step that cleared the back-pressure did its job, even if the measured cost hardly
            // fell.
            const bool queue_relieved =
                c->eval_bp_before >= c->p.queue_full_share && bp < c->p.queue_clear_share;
            const bool failed = c->eval_down && predicted_drop > 0.0 &&
                                c->p.undo_fraction * predicted_drop > c->eval_cost_before - load && !queue_relieved;
            if (failed) {
                c->descent_armed = 0;
                if (c->strike) {
                    c->strike = 0;
                    block_down_steps(now, c->p.down_block_s, c->p.down_block_max_s, c->p.down_block_reset_s,
                                     c->down_blocked_until, c->down_block_s, c->last_down_block_t);
                    const int32_t target =
                        clamp_level(std::max(c->eval_from, c->strike_level), c->floor, c->ceiling);
                    if (target != c->level) {
                        c->undos++;
                        c->last_step_t = now;
                    }
                    c->level = target;
                    c->over_run = 0;
                    c->headroom_s = 0.0;
                    rt_reason(c, "two down steps did not lower the cost: undone, down steps blocked", now);
                    return;
                }
                // The first failure keeps the lower level and only remembers where it came from.
                // The window goes on to the budget check, so another down step may follow at once.
                c->strike = 1;
                c->strike_level = c->eval_from;
                c->strike_t = now;
                struck = true;
                rt_reason(c, "down step removed less than predicted (one strike)", now);
            } else {
                // Only a down step that worked clears the strike; an up step leaves it to expire.
                if (c->eval_down)
                    c->strike = 0;
                c->scaled_share = learn_share(c->scaled_share, c->p.share_rate, c->eval_cost_before, load,
                                              c->eval_from, c->eval_to);
            }
        }
    }

    note_stability(rt_levels(c), c->level, now, c->p.level_stable_s, c->p.level_block_s);
    if (counted_only)
        return;

    c->over = !c->guest_bound && (bp >= c->p.queue_full_share || load >= 1.0 - c->p.budget_margin);
    if (c->over) {
        c->over_run++;
        c->headroom_s = 0.0;
        const bool hard = bp >= c->p.queue_full_share || load >= c->p.hard_load;
        if (c->level <= c->floor) {
            rt_reason(c, "over budget at the floor", now);
            return;
        }
        if (now < c->down_blocked_until)
            return;
        const char* reason = "render cost over the interval";
        // A full queue or a load at the hard limit steps down at once. A softer excess must last
        // over_windows windows in a row, 0.5 s with the defaults.
        if (!hard) {
            if (c->over_run < c->p.over_windows)
                return;
            reason = "render cost over budget";
        }
        if (bp >= c->p.queue_full_share)
            reason = "queue full (render thread behind)";
        int32_t target = c->level - 1;
        // Fast descent may skip levels. As the level is above the floor here, its target is at
        // least one lower, so this always remains a down step.
        if (c->descent_armed && !struck && (load >= c->p.hard_load || c->over_run >= c->p.over_windows)) {
            target = dynrt_descent_target(c, load, c->level);
            if (target < c->level - 1) {
                c->fast_downs++;
                reason = "fast descent (predicted from area)";
            }
            c->descent_used = 1;
        }
        rt_step(c, now, target, true, load, bp, reason);
        return;
    }

    c->over_run = 0;
    // Fast descent can repeat while windows stay over budget; the first one that does not ends it
    // until it is armed again.
    if (c->descent_used) {
        c->descent_armed = 0;
        c->descent_used = 0;
    }
    if (c->guest_bound)
        rt_reason(c, "guest-bound (no step)", now);
    if (c->level >= c->ceiling) {
        c->headroom_s = 0.0;
        return;
    }
    if (bp < c->p.queue_clear_share && predict(c->scaled_share, load, c->level, c->level + 1) <= c->p.up_load)
        c->headroom_s += period_sum;
    else
        c->headroom_s = 0.0;
    // The step is taken right at the close, with the sums already cleared, so the next window
    // holds only frames from the new level. The level is below the ceiling here, so level + 1 is a
    // valid slot.
    if (c->headroom_s >= c->p.up_headroom_s - k_eps && now - c->last_step_t >= c->p.up_settle_s &&
        now >= c->up_blocked_until[c->level + 1]) {
        c->descent_armed = 0;
        rt_step(c, now, c->level + 1, false, load, bp, "headroom");
    }
}

}  // namespace

extern "C" {

// ---- the frame-time controller ---------------------------------------------------------

void dynres_default_params(DynresParams* p)
{
    *p = DynresParams{0.5,  1.1,  4.0,   1.0,   0.9,  2,    0.92, 0.8, 2.0,  6,    0.3,  1.0, 30.0,
                      480.0, 300.0, 0.75, 3.0, 3.0, 5.0, 10.0, 10.0, 160.0, 60.0, 0.6, 0.3, 0.004};
}

void dynres_init(DynresController* c, const DynresParams* params, int32_t floor, int32_t ceiling, int32_t start)
{
    *c = DynresController{};
    if (params)
        c->p = *params;
    else
        dynres_default_params(&c->p);
    init_common(c, floor, ceiling, start);
    // Zero would read as a measured load, so the missing previous window needs its own value.
    c->prev_load = -1.0;
    c->step_cost_s = c->p.step_cost_s;
}

int32_t dynres_sample(DynresController* c, double now, const DynresSample* s)
{
    if (!sample_counts(c, now, s, ft_discard))
        return c->level;
    // After a gap the sample is dropped and a hold begins. At 60 Hz and the default factor that
    // means an interval above about 67 ms. The reason is set after the hold.
    if (s->interval > c->p.gap_factor * s->period) {
        dynres_hold(c, now, c->p.gap_hold_s);
        ft_reason(c, "gap", now);
        return c->level;
    }
    const double busy = s->busy > 0.0 ? s->busy : 0.0;
    // The up step waits for a frame whose idle time covers the estimated cost of a change: at 16.7
    // ms and 4 ms, 12 ms of work lets it through and 13 ms does not. The sample that triggers it
    // is not added to the window.
    if (c->up_ready && s->period - busy >= c->step_cost_s && c->level < c->ceiling) {
        ft_step_up(c, now, c->load, c->level + 1);
        return c->level;
    }
    c->sum_period += s->period;
    c->sum_busy += busy;
    c->sum_interval += s->interval;
    c->frames++;
    if (s->interval > c->p.late_factor * s->period)
        c->late_frames++;
    if (c->sum_period >= c->p.window_s - k_eps)
        ft_close_window(c, now);
    return c->level;
}

void dynres_hold(DynresController* c, double now, double seconds) { hold_common(c, now, seconds, ft_discard); }

int32_t dynres_force(DynresController* c, int32_t level)
{
    // Without this, an undo scheduled earlier would still move the level once the force is
    // released.
    if (level >= 1)
        c->undo_level = 0;
    return force_common(c, level, ft_discard);
}

double dynres_up_blocked_s(const DynresController* c, int32_t level, double now)
{
    return up_blocked_s(c->up_blocked_until, level, now);
}

// Moves the estimate three tenths of the way to each measured step, so 4 ms and a 10 ms step give
// 5.8 ms. Up steps then wait for a frame with that much idle time.
void dynres_note_step_cost(DynresController* c, double seconds)
{
    if (seconds > 0.0)
        c->step_cost_s += (seconds - c->step_cost_s) * 0.3;
}

double dynres_predict(const DynresController* c, double x, int32_t a, int32_t b)
{
    return predict(c->scaled_share, x, a, b);
}

// ---- the render-thread controller ------------------------------------------------------

void dynrt_default_params(DynrtParams* p)
{
    *p = DynrtParams{0.25, 0.15,  2,     1.0,  0.05, 0.01, 1.03, 0.9, 0.7, 3.0, 2.0, 0.3, 20.0, 320.0,
                     300.0, 2.0, 10.0, 10.0, 160.0, 60.0, 0.8, 0.3, 4.0, 1.0, 0.5, 6.0, 0.78};
}

void dynrt_init(DynrtController* c, const DynrtParams* params, int32_t floor, int32_t ceiling, int32_t start)
{
    *c = DynrtController{};
    if (params)
        c->p = *params;
    else
        dynrt_default_params(&c->p);
    init_common(c, floor, ceiling, start);
    c->descent_armed = c->p.descent_window_s > 0.0;
}

int32_t dynrt_sample(DynrtController* c, double now, const DynrtSample* s)
{
    if (!sample_counts(c, now, s, rt_discard))
        return c->level;
    // Waiting for the render thread is the overload to be measured, so it is taken out before the
    // gap test. An 80 ms interval with 30 ms of waiting still counts at 60 Hz.
    if (s->interval - std::max(s->wait, 0.0) > c->p.gap_factor * s->period) {
        dynrt_hold(c, now, c->p.gap_hold_s);
        rt_reason(c, "gap", now);
        return c->level;
    }
    c->sum_period += s->period;
    c->sum_interval += s->interval;
    c->frames++;
    // A sample without a finished frame still adds its period and interval. The generation cost is
    // kept between 0 and the cost, so the load without it cannot go negative.
    if (s->rendered > 0 && s->cost >= 0.0) {
        c->rendered += s->rendered;
        c->sum_cost += s->cost;
        c->sum_gen += std::min(s->cost, std::max(s->gen_cost, 0.0));
    }
    if (s->wait > 0.0)
        c->sum_wait += s->wait;
    if (c->sum_period >= c->p.window_s - k_eps)
        rt_close_window(c, now);
    return c->level;
}

void dynrt_hold(DynrtController* c, double now, double seconds) { hold_common(c, now, seconds, rt_discard); }

int32_t dynrt_force(DynrtController* c, int32_t level) { return force_common(c, level, rt_discard); }

double dynrt_up_blocked_s(const DynrtController* c, int32_t level, double now)
{
    return up_blocked_s(c->up_blocked_until, level, now);
}

double dynrt_predict(const DynrtController* c, double x, int32_t a, int32_t b)
{
    return predict(c->scaled_share, x, a, b);
}

void dynrt_arm_descent(DynrtController* c)
{
    if (c->p.descent_window_s > 0.0) {
        c->descent_armed = 1;
        // Zero marks the window as not started; the close sets the real deadline.
        c->descent_deadline = 0.0;
    }
}

// Uses the plain area rule, not the learnt share. At level 8 with a load of 1.5, level 6 gives
// 0.84 and level 5 gives 0.59, so with the default target of 0.78 and a lower floor it returns 5.
int32_t dynrt_descent_target(const DynrtController* c, double load, int32_t level)
{
    for (int32_t i = level - 1; i > c->floor; i--)
        if (c->p.descent_target_load >= double(i) * i * load / (double(level) * level))
            return i;
    return std::min(c->floor, level);
}

}  // extern "C"
