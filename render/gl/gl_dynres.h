/* What the dynamic-resolution controllers of the host presentation read of
 * the OpenGL renderer and ask of it: its scale statistics, the host time
 * it spent on the emulation thread's behalf, the render thread's costs and
 * waits, the frame-generation costs, and the scale step itself.
 *
 * The scale step, its statistics and the ledger are the renderer's
 * (gl_dynres.cpp); the producer waits and the frame-generation costs are
 * not collected yet and answer zero.
 *
 * Emulation thread, except where the renderer's own locks say otherwise.
 */
#ifndef GL_DYNRES_H
#define GL_DYNRES_H

#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

/* The renderer's scale statistics, copied under its lock. */
typedef struct GlDynresStats {
    int32_t scale;      /* scale in use; 0 when the renderer is not ready */
    int32_t ceiling;    /* the scale allocated for dynamic resolution; 0 when it is off */
    int32_t pending;    /* a step to apply at the end of the next present; 0 none */
    int32_t reserved;
    uint64_t steps;     /* completed scale changes */
    uint64_t deferred;  /* steps postponed while a render pass was open */
    uint64_t refused;
    int32_t last_from, last_to;
    double last_ms;     /* the last step and its phases */
    double last_prep_ms, last_seed_ms, last_rects_ms, last_wide_ms;
    uint64_t rects;
    uint64_t hr_reallocs, wide_reallocs;
} GlDynresStats;

/* Host time the renderer spent inside the VBlank work, accumulated while
 * dynamic resolution is on: ticks of the host clock, or counts. */
typedef struct GlHostLedger {
    uint64_t paced_wait;      /* slept in the renderer's own paced waits */
    uint64_t render_pass;     /* spent in render passes */
    uint64_t present_extra;   /* in-between presents, their swaps excluded */
    uint64_t swap;            /* buffer swaps */
    uint64_t presents;        /* in-between presents */
    uint64_t swaps;
} GlHostLedger;

/* The render thread's cost counters. */
typedef struct GlRenderThreadCosts {
    uint64_t frames;      /* frames rendered */
    uint64_t render_ns;
    uint64_t cpu_ns;
    uint64_t gpu_ns;
    uint64_t gpu_frames;  /* frames with a GPU time */
    uint64_t dropped;
} GlRenderThreadCosts;

/* Switches dynamic resolution and answers the scale allocated for it
 * (0: not available here). */
int32_t gl_renderer_set_dynamic_resolution(int on);
/* The allocated (largest) scale while dynamic resolution is on, else 0. */
int32_t gl_renderer_dynamic_resolution_ceiling(void);
/* Copies; nothing for a null pointer. */
void gl_renderer_dynres_stats(GlDynresStats* out);
void gl_renderer_host_ledger(GlHostLedger* out);
/* Switches the scale now, clamped to 1..ceiling; 1 when applied. */
int gl_renderer_step_internal_scale_now(int32_t scale);
/* The same at the end of the next present; 1 when accepted. */
int gl_renderer_request_internal_scale(int32_t scale);

/* 1 while the render thread runs. */
int gl_renderer_render_thread_active(void);
/* Switches the render thread's cost measurement; the previous setting. */
int gl_renderer_render_thread_measure(int on);
void gl_renderer_render_thread_costs(GlRenderThreadCosts* out);
/* Nanoseconds the emulation thread has waited for the render thread: its
 * ring full, and too many frames ahead, summed. */
uint64_t gl_renderer_render_thread_producer_wait_ns(void);

/* Generated frames, frames whose generation was timed, and their time. */
uint64_t gl_renderer_frame_gen_costs(uint64_t* generated, uint64_t* measured, uint64_t* ns);
/* Holds frame generation for seconds; reason 1 "dynres over budget", else
 * "dynres stepped down". */
void gl_renderer_frame_gen_hold(int reason, double seconds);

#ifdef __cplusplus
}
#endif

#endif
