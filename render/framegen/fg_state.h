// Frame generation's render-thread state that its files share: the
// switch and method, the planning inputs and the schedule of pending
// in-between frames, the late-guest latch, and the throttles' records.
// Everything belongs to the render thread unless its line says otherwise.
#pragma once

#include <stdint.h>

#include <atomic>

#include "render/framegen/fg_plan.h"
#include "render/framegen/fg_throttle.h"

extern "C" {

// ---- switch and method ------------------------------------------------------------------
// 1 while frame generation records; read without a lock on the emulation
// thread, which only records source commands by it.
extern uint8_t s_fg_on;
// 0 replay of recorded primitives, 1 depth reprojection.
extern int32_t s_fg_reproject;

// ---- planning inputs --------------------------------------------------------------------
// The guest's and the host's rates, written from other threads by atomic
// exchange of their bits, read with plain loads.
extern double s_fg_guest_hz, s_fg_refresh_hz;
// The guest rate planned with: the last one above 1 Hz, else the default.
inline double fg_guest_hz() { return s_fg_guest_hz > 1 ? s_fg_guest_hz : FG_GUEST_HZ; }
// Presents the last guest frame lasted (1..4).
extern int32_t s_fg_flip_vb;
// The render thread's cost of one real frame (CPU and GPU, gl_rt_measure)
// and of one swap.
extern double s_fg_real_ema, s_fg_real_gpu_ema, s_fg_swap_ema;
// The generation budget of the current guest frame.
extern double s_fg_fit_s;
// Slots and in-between frames of the last flip.
extern int32_t s_fg_last_slots, s_fg_last_n;

// ---- the schedule of one guest frame's in-between frames ----------------------------------
extern uint64_t s_fg_t0, s_fg_flip_ns, s_fg_step_ns, s_fg_due;
extern int32_t s_fg_n, s_fg_k;  // planned, and the 1-based next; over when k > n

// ---- the guest's pace (emulation thread) --------------------------------------------------
extern FgPacer s_fg_pace;
// Set by the emulation thread when a guest frame came late, taken by the flip.
extern std::atomic<int32_t> s_fg_late;

// ---- the throttles' inputs and what they publish (fg_throttle_rt.cpp) -----------------------
// When a generated frame was last presented (0 never).
extern uint64_t s_fg_last_gen_ns;
// The CPU and GPU part of the last cost sample.
extern double s_fg_gen_cpu_ms, s_fg_gen_gpu_ms;
// For other threads: the cost estimate after each use, and the sampled
// totals under a sequence counter that is odd while they change.
extern std::atomic<double> s_fg_cost_ema_pub;
extern std::atomic<uint32_t> s_fg_gen_cost_seq;
extern std::atomic<uint64_t> s_fg_gen_measured, s_fg_gen_cost_ns;
// Trips by kind, and faults let pass because nothing was generating.
extern uint32_t s_fg_trip_late, s_fg_trip_bp, s_fg_trip_behind;
extern uint64_t s_fg_ignored_late, s_fg_ignored_bp;

}  // extern "C"

extern "C" {

// ---- a guest flip's plan (fg_schedule.cpp) -----------------------------------------------
// The in-between frames to plan for this flip at now (s): slots, budget,
// cost and ceiling as the planning inputs stand. Forced plans one frame
// per slot but the last, whatever the cost.
int32_t fg_plan_flip(double now, int32_t forced);
// The schedule of n in-between frames for the flip handled at t0 (ns); a
// running cadence within one step of t0 is kept.
void fg_schedule_flip(int32_t n, uint64_t t0);
// The emulation thread's note at each guest frame boundary: a late one
// latches s_fg_late for the next flip.
void fg_pace_guest(double now);

}  // extern "C"
