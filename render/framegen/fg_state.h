// Frame generation's render-thread state that its files share: the
// switch and method, the planning inputs and the schedule of pending
// in-between frames, the late-guest latch, and the throttles' records.
// Everything belongs to the render thread unless its line says otherwise.
#pragma once

#include <stdint.h>

#include <atomic>

#include "render/framegen/fg_camfit.h"
#include "render/framegen/fg_plan.h"
#include "render/framegen/fg_throttle.h"

extern "C" {

// ---- switch and method ------------------------------------------------------------------
// 1 while frame generation records; read without a lock on the emulation
// thread, which only records source commands by it.
extern uint8_t s_fg_on;
// 0 replay of recorded primitives, 1 depth reprojection.
extern int32_t s_fg_reproject;
// Forced: one in-between frame per slot but the last at every usable flip,
// failed camera fits accepted.
extern int32_t s_fg_force;
// A hold asked for by the host (atomic): its reason, taken by the next flip
// into s_fg_hold_why, and until when nothing is planned (rt_now_ns).
extern std::atomic<const char*> s_fg_hold_reason;
extern const char* s_fg_hold_why;
extern std::atomic<uint64_t> s_fg_hold_until;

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

// ---- flips and the tick (fg_flip.cpp) ------------------------------------------------------
// A sequence of in-between frames is pending, its held real frame not shown.
extern int32_t s_fg_pending;
extern uint64_t s_fg_dups, s_fg_skipped_plan, s_fg_np_brk, s_fg_np_stale, s_fg_np_held, s_fg_np_room;
extern uint64_t s_fg_rejected, s_fg_end_ahead, s_fg_end_bp, s_fg_end_phase;
// In-between frames presented, held real frames shown (atomic).
extern std::atomic<uint64_t> s_fg_generated, s_fg_real_presents;
// The last pair check's failure ("" usable) and rejected fit's reason.
extern const char* s_fg_noplan_why;
extern const char* s_fg_reject_why;
extern double s_fg_last_match_ms;
// The producer waits seen at the last flip or tick.
extern uint64_t s_fg_bp_seen;
// The camera fit of the pending sequence and its vertex classes.
extern FgCamFit s_fg_fit;
// The depth reprojection's diagnostics: frames made, failed, vertices in
// the last class map, ms of its class map and of its warp.
extern uint64_t s_rp_frames, s_rp_fallback;
extern uint32_t s_rp_zn;
extern double s_rp_t_z, s_rp_t_w;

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
// The flip's planning numbers: slots (s_fg_last_slots) and budget
// (s_fg_fit_s) as the inputs stand, then the finished cost samples taken.
void fg_plan_numbers(void);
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
