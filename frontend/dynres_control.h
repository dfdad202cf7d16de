// The two dynamic-resolution controllers: they turn per-VBlank cost samples
// into a render scale (the "level", 1..32) between a floor and a ceiling.
//
// - The frame-time controller (dynres_*) measures how much of each guest
//   frame period the emulation thread was busy, for when that thread
//   renders itself.
// - The render-thread controller (dynrt_*) measures the render thread's
//   cost per rendered frame and how long the emulation thread waited for
//   it, for while that thread runs.
//
// Both sum samples into short windows of guest time and decide only when a
// window closes: stay, step down (possibly several levels) or step up one.
// Changing the scale reallocates render targets, so holds, settle times,
// per-level blocks after a relapse and down-step blocks after a step that
// did not help keep changes rare. A step is evaluated on the second window
// after it: a down step that removed much less than predicted was not
// resolution-bound and is undone (frame-time) or struck, then undone at the
// second strike (render-thread). The share of the cost that scales with the
// pixel area is learnt from the steps that did what they were expected to.
//
// Pure functions of their samples: "now" is the caller's clock in seconds,
// the periods are guest periods. Emulation thread only.
#pragma once

#include <cstdint>

extern "C" {

#define DYNRES_MAX_LEVEL 32
// Per-level arrays are indexed by the level itself.
#define DYNRES_LEVEL_SLOTS (DYNRES_MAX_LEVEL + 1)

// ---- the frame-time controller ---------------------------------------------------------
typedef struct DynresParams {
    double window_s;             // a window closes when its summed periods reach this
    double late_factor;          // a frame is late when its interval exceeds this x the period
    double gap_factor;           // an interval above this x the period is a gap
    double gap_hold_s;
    double busy_load;            // busy: at least this load ...
    int32_t busy_late;           // ... with this many late frames
    double sustained_load;       // busy: this and the previous window above this load
    double down_target_load;     // a down step aims at a predicted load at most this
    double down_interval_s;      // between down steps ...
    int32_t urgent_late;         // ... unless this many frames were late
    double undo_fraction;        // a down step must remove this share of the predicted drop
    double undo_delay_s;
    double down_block_s;         // first down-step block after a failed step
    double down_block_max_s;
    double down_block_reset_s;   // without a failure for this long the block starts again
    double up_load;              // headroom: the load predicted one level up is at most this
    double up_headroom_s;        // headroom needed before an up step
    double settle_after_up_s;    // since the last step, when it was up
    double settle_after_down_s;  // since the last step, when it was down (or none)
    double relapse_window_s;     // a down step this soon after stepping up to the level
    double level_block_s;        // first block of a level after a relapse
    double level_block_max_s;
    double level_stable_s;       // this long at a level resets its block
    double scaled_share;         // initial share of the cost that scales with the area
    double share_rate;
    double step_cost_s;          // initial estimate of what one level change takes
} DynresParams;

typedef struct DynresController {
    DynresParams p;
    int32_t floor, ceiling, level, forced;  // forced 0: none
    double scaled_share;
    // the open window
    double sum_period, sum_busy, sum_interval;
    int32_t frames, late_frames;
    // the last closed window
    double load;
    double vblank_hz;
    int32_t late;
    int32_t measured;
    double prev_load;  // -1: none
    double hold_until;
    double headroom_s;
    int32_t up_ready;
    double last_step_t, last_down_t;
    int32_t last_step_up;
    double up_time[DYNRES_LEVEL_SLOTS];           // when the level was reached by an up step; -1e9 none
    double up_blocked_until[DYNRES_LEVEL_SLOTS];
    double level_block[DYNRES_LEVEL_SLOTS];
    double down_blocked_until, down_block_s, last_down_block_t;
    // the step under evaluation
    int32_t eval, eval_from, eval_to, eval_windows, eval_down;
    double eval_load_before, eval_predicted;
    int32_t undo_level;  // 0: none scheduled
    double undo_t;
    double step_cost_s;
    uint64_t downs, ups, undos, relapses, windows, held_windows;
    const char* reason;
    double reason_t;
} DynresController;

typedef struct DynresSample {
    double period;    // s: the guest frame period
    double interval;  // s: host time since the previous sample
    double busy;      // s: of the interval, what the emulation thread worked
    int32_t invalid;
} DynresSample;

void dynres_default_params(DynresParams* p);
// params null: the defaults.
void dynres_init(DynresController* c, const DynresParams* params, int32_t floor, int32_t ceiling, int32_t start);
// The level to run at after this sample.
int32_t dynres_sample(DynresController* c, double now, const DynresSample* s);
void dynres_hold(DynresController* c, double now, double seconds);
// level >= 1 forces it (clamped to the range), 0 or less releases; the level.
int32_t dynres_force(DynresController* c, int32_t level);
// Seconds the up-block of level has left; 0 when none.
double dynres_up_blocked_s(const DynresController* c, int32_t level, double now);
void dynres_note_step_cost(DynresController* c, double seconds);
// Cost x measured at level a, predicted at level b.
double dynres_predict(const DynresController* c, double x, int32_t a, int32_t b);

// ---- the render-thread controller ------------------------------------------------------
typedef struct DynrtParams {
    double window_s;
    double budget_margin;      // over budget at a load of 1 - margin
    int32_t over_windows;      // consecutive over-budget windows before a soft down step
    double hard_load;          // steps down at once
    double queue_full_share;   // waiting share: the render thread is behind
    double queue_clear_share;  // waiting share: no back-pressure
    double guest_slow_factor;  // guest frames slower than this x the period ...
    double guest_bound_factor; // ... with a render cost below this x their wall time
    double up_load;
    double up_headroom_s;
    double up_settle_s;
    double undo_fraction;
    double down_block_s;       // first block after two failed down steps
    double down_block_max_s;
    double down_block_reset_s;
    double strike_expiry_s;
    double relapse_window_s;
    double level_block_s;
    double level_block_max_s;
    double level_stable_s;
    double scaled_share;
    double share_rate;
    double gap_factor;         // an interval less its waits above this x the period
    double gap_hold_s;
    double rendered_share;     // fewer rendered frames than this x the frames: thin
    double descent_window_s;   // fast descent stays armed this long; 0 or less: none
    double descent_target_load;
} DynrtParams;

typedef struct DynrtController {
    DynrtParams p;
    int32_t floor, ceiling, level, forced;
    double scaled_share;
    // the open window
    double sum_period, sum_interval, sum_cost, sum_wait, sum_gen;
    int32_t frames, rendered;
    // the last closed window
    double load, bp_share, guest_hz, load_nogen;
    int32_t measured, guest_bound, over;
    int32_t over_run;  // consecutive over-budget windows
    double hold_until, headroom_s, last_step_t, last_down_t;
    double up_time[DYNRES_LEVEL_SLOTS];
    double up_blocked_until[DYNRES_LEVEL_SLOTS];
    double level_block[DYNRES_LEVEL_SLOTS];
    double down_blocked_until, down_block_s, last_down_block_t;
    int32_t eval, eval_from, eval_to, eval_windows, eval_down;
    double eval_cost_before, eval_predicted, eval_bp_before;
    int32_t strike, strike_level;
    double strike_t;
    int32_t descent_armed, descent_used;
    double descent_deadline;  // 0: not started
    uint64_t downs, ups, undos, relapses, windows, held_windows, guest_bound_windows, thin_windows, fast_downs;
    const char* reason;
    double reason_t;
} DynrtController;

typedef struct DynrtSample {
    double period;
    double interval;
    int32_t rendered;  // frames the render thread finished
    double cost;       // s of render-thread time, generation included
    double wait;       // s the emulation thread waited for the render thread
    int32_t invalid;
    double gen_cost;   // s of the cost that went into generated frames
} DynrtSample;

void dynrt_default_params(DynrtParams* p);
void dynrt_init(DynrtController* c, const DynrtParams* params, int32_t floor, int32_t ceiling, int32_t start);
int32_t dynrt_sample(DynrtController* c, double now, const DynrtSample* s);
void dynrt_hold(DynrtController* c, double now, double seconds);
int32_t dynrt_force(DynrtController* c, int32_t level);
double dynrt_up_blocked_s(const DynrtController* c, int32_t level, double now);
double dynrt_predict(const DynrtController* c, double x, int32_t a, int32_t b);
// Arms fast descent again (after a savestate load, the game's entry, a
// resize); its window starts at the next window close.
void dynrt_arm_descent(DynrtController* c);
// The highest level below level and above the floor whose area-scaled load
// stays within the descent target; else the floor (or level when lower).
int32_t dynrt_descent_target(const DynrtController* c, double load, int32_t level);

}  // extern "C"
