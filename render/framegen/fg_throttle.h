/* What keeps frame generation to the host time real frames leave over: a
 * circuit breaker that holds generation off for a growing back-off after
 * a fault (a late guest, a backed-up render queue), a ceiling on the
 * in-between frames per guest frame that creeps back up after a failure,
 * and a cost model of one generated frame that re-measures now and then
 * while its estimate says there is no room. The records and their
 * operations are pure (times are the caller's, in seconds); fg_trip and
 * the cost sampling work on the render thread's instances.
 */
#ifndef FG_THROTTLE_H
#define FG_THROTTLE_H

#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

typedef struct FgBreaker {
    double open_until;      /* held off while now < this */
    double backoff;         /* length of the last hold */
    double last_until;      /* end of the last hold */
    double initial_backoff; /* hold after an isolated trip */
    double max_backoff;
    double window;          /* a trip this soon after a hold ended doubles it */
    uint32_t trips;
    const char* reason;     /* of the last trip */
} FgBreaker;

typedef struct FgCeiling {
    int32_t level; /* cap on in-between frames per guest frame */
    int32_t max;
    double last_raise;
    double raise_interval;
} FgCeiling;

typedef struct FgCostModel {
    double estimate;  /* one generated frame, s; 0 unknown */
    uint32_t samples, skipped, probes;
    int32_t cold;       /* samples still to skip */
    uint32_t probing;   /* the next sample replaces the estimate */
    double over_since;  /* the estimate above the budget since; -1 not */
    double probe_start;
    double probe_interval;
    double initial_probe_interval, max_probe_interval;
    uint32_t clamp_spikes; /* a sample limited to 4 x the estimate */
} FgCostModel;

/* ---- breaker ---------------------------------------------------------------- */
void fg_breaker_init(FgBreaker* b, double initial, double max, double window);
/* Counts and records the trip: the new hold's length, or the running
 * hold's end when already holding. */
double fg_breaker_trip(FgBreaker* b, double now, const char* reason);
/* 1 when generation may proceed. */
int32_t fg_breaker_open(const FgBreaker* b, double now);

/* ---- ceiling ---------------------------------------------------------------- */
void fg_ceiling_init(FgCeiling* c, int32_t max, double raise_interval);
/* A failure while planning level frames lowers the cap below it (never
 * to 0) and restarts the raise timer. */
void fg_ceiling_trip(FgCeiling* c, int32_t level, double now);
/* The cap, raised by one for each interval elapsed since the last raise. */
int32_t fg_ceiling_get(FgCeiling* c, double now);

/* ---- cost model --------------------------------------------------------------- */
void fg_cost_init(FgCostModel* m, double initial_probe_interval, double max_probe_interval);
/* Skips the next count samples (fresh surfaces cost more once). */
void fg_cost_cold(FgCostModel* m, int32_t count);
void fg_cost_add(FgCostModel* m, double sample, double budget);
/* The cost to plan with; 0 plans as if unknown, which is also how a probe
 * asks for a fresh sample. */
double fg_cost_estimate(FgCostModel* m, double now, double budget);

/* ---- the render thread's instances ------------------------------------------------ */
/* Trips the breaker (set up for the current method) and the ceiling at
 * the level being planned; the breaker's result. A reason beginning with
 * 'g' counts as a late guest, any other as a backed-up queue. */
double fg_trip(const char* reason);
/* The cap the planner uses now (initialised on first use). */
int32_t fg_ceiling_level(double now);
/* The generation cost to plan with now, against the current budget. */
double fg_cost_now(double now);
/* 1 while the breaker lets generation proceed. */
int32_t fg_breaker_ready(double now);
/* The records as the diagnostics read them: the breaker, null until it is
 * set up; the ceiling and the cost model, set up on first use (the cost
 * model's spike clamp follows the method). */
const FgBreaker* fg_breaker_state(void);
const FgCeiling* fg_ceiling_state(void);
const FgCostModel* fg_cost_state(void);
/* The next count cost samples are skipped: fresh surfaces cost more once. */
void fg_gen_cost_cold(int32_t count);
/* The faults a guest flip at now_ns looks for, in order: a late guest,
 * then a render queue that backed up since the last flip (prod_wait_ns:
 * the producer's wait totals), then a stale present while generating
 * (stale: this present is dropped). */
void fg_flip_faults(uint64_t now_ns, uint64_t prod_wait_ns, int32_t stale);

/* The tick found two or more frames queued and no new producer wait:
 * while generating, the ceiling is tripped at the pending level. */
void fg_tick_behind(uint64_t now_ns);

/* ---- timing generated frames (GL timer queries where present) ---------------------- */
/* Around one generated frame: begin times it on the GPU when a query is
 * free; end closes it with its CPU time. */
void fg_gen_time_begin(void);
void fg_gen_time_end(uint64_t cpu_ns);
/* At each flip once the budget is known: every finished query becomes a
 * cost sample (the larger of its CPU and GPU time). */
void fg_gen_cost_collect(void);
/* The context is gone and its queries with it: the ring is forgotten and
 * whether queries are usable is decided afresh on the next context. */
void fg_gen_time_forget(void);

#ifdef __cplusplus
}
#endif

#endif
