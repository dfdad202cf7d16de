/* Frame generation's planning: how many present slots a guest frame
 * covers at the host's refresh, how many in-between frames the time left
 * over pays for, when each is presented and at which phase between the two
 * recorded guest frames it is drawn, and the note that finds a late guest.
 * Pure functions of their arguments (the clock is the caller's) except the
 * pacing note, which updates the record it is given. Times are host times:
 * seconds as doubles, or nanoseconds of rt_now_ns.
 */
#ifndef FG_PLAN_H
#define FG_PLAN_H

#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

/* A frame that covers this share of a refresh interval counts as covering
 * it; a phase from here on is the next guest frame's, shown real. */
#define FG_COVER 0.985
/* The share of a guest period that real and generated frames may use. */
#define FG_BUDGET_SHARE 0.85
/* The guest rate when none above 1 Hz is known. */
#define FG_GUEST_HZ 59.94

/* The guest's pacing note: when the next guest frame boundary is expected. */
typedef struct FgPacer {
    double due;     /* s */
    uint32_t armed; /* 0 until the first note */
} FgPacer;

/* ---- planning a guest frame ------------------------------------------------ */
/* Refresh intervals a guest frame of period p covers at refresh r, rounded
 * up: 0..64. */
int32_t fg_slots(double p, double r);
/* The refresh rate at which exactly fg_slots intervals fill a guest frame. */
double fg_plan_hz(double p, double r);
/* In-between frames the budget share of the period pays for after the
 * real frame's cost; a generated frame's cost of 0 or less is unknown. */
int32_t fg_plan(double p, double h, double c_real, double c_gen, double share, int32_t max);
/* Seconds between presents of n in-between frames. */
double fg_step_s(double p, double r, int32_t n);

/* ---- presenting ------------------------------------------------------------ */
/* The deadline after due: the cadence kept while a present is on time or
 * less than half a step late, restarted from now otherwise. */
uint64_t fg_next_due(uint64_t due, uint64_t now, uint64_t step);
/* Where the frame drawn now stands between the older (0) and the newer (1)
 * recorded frame when shown one step from now: [0, FG_COVER), 0 once that
 * falls at or past FG_COVER of the period. */
double fg_clock_phase(uint64_t elapsed, uint64_t step, uint64_t period);

/* ---- the guest's pace ------------------------------------------------------ */
/* 1 when the guest frame boundary at now comes more than slack after its
 * expected time; the expectation follows the cadence, or re-bases on now
 * after a late or much too early boundary. */
int32_t fg_pace_note(FgPacer* p, double now, double period, double slack);
/* The host clock in ns, as rt_now_ns. */
uint64_t host_now_ns_rthf(void);

#ifdef __cplusplus
}
#endif

#endif
