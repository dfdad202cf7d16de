/* Planning render passes and choosing among their images: at which blend
 * phases between two guest frames in-between images are worth rendering
 * (so that each lands on a host present and all fit into the host time
 * left), the cost model of one pass, and the rules that pick a generation
 * slot to write and the pair of images a present blends. Plain arithmetic
 * on host performance-counter ticks, no GL; emulation thread.
 */
#ifndef RENDER_PASS_PLAN_H
#define RENDER_PASS_PLAN_H

#include <stdint.h>

#include "render/framegen/render_pass.h"

#ifdef __cplusplus
extern "C" {
#endif

#define RENDER_PASS_PLAN_CANDIDATES 64
#define RENDER_PASS_PLAN_MAX 16

/* Ticks unless said otherwise. */
typedef struct RenderPassPlanInput {
    double first_present;
    double present_period;
    double window_start;
    double window_span;
    double cost;    /* per pass; 0 unknown */
    double budget;  /* negative: unlimited */
    uint32_t max_passes;
} RenderPassPlanInput;

/* The phases (alpha_q16, ascending) of the presents inside the window that
 * the budget pays for, at most the input's maximum and 16, spread over the
 * candidates; candidates gets how many presents qualified. */
uint32_t render_pass_plan_phases(const RenderPassPlanInput* in, uint32_t* phases, uint32_t* candidates);

/* The cost of one pass: a median of three warm-up samples, then an average. */
typedef struct RenderPassCostModel {
    double estimate;
    double warm[3];
    uint32_t samples;       /* 0..3 */
    uint32_t tainted_run;   /* tainted samples skipped in a row */
    uint32_t plans;         /* plans since the last accepted sample */
    uint32_t rewarm_every;  /* plans; 0 = 30 */
    double reference;       /* the estimate before a rewarm, 0 none */
} RenderPassCostModel;

/* A pass that had to create GL objects is tainted: skipped unless eight
 * came in a row. Negative or non-finite samples are ignored. */
void render_pass_cost_add(RenderPassCostModel* m, double ticks, int tainted);
/* 0 while warming up. */
double render_pass_cost_estimate(const RenderPassCostModel* m);
/* Called per plan: 1 when the estimate is to be measured again (after
 * many plans without an accepted sample). */
int32_t render_pass_cost_note_plan(RenderPassCostModel* m);
/* The ticks passes may take: a fraction of the prior pass time and the
 * spare present time, at most the window. */
double render_pass_budget(double spare, double prior_pass, double span, double fraction);
/* 0.75 old + 0.25 new; a bad sample leaves the average, the first sets it. */
double render_pass_ema(double average, double sample);

/* The slot to write among count slots: the first below min(count, 32)
 * that is neither current nor valid, else the lowest order but the
 * current one; -1 for no slots. */
int32_t render_pass_generation_write(int32_t current, uint32_t valid_mask, const uint64_t* orders, int32_t count);
/* The lowest order among the mask's slots (below 32), -1 when none. */
int32_t render_pass_generation_oldest(uint32_t mask, const uint64_t* orders, int32_t count);
/* 1 when w, h and phase are equal and the flip flag is set or x and y
 * are equal too. */
int32_t render_pass_gen_flip_matches(int32_t flip, int32_t x, int32_t y, int32_t w, int32_t h, uint32_t phase,
                                     int32_t x2, int32_t y2, int32_t w2, int32_t h2, uint32_t phase2);
/* The images to show at phase (guest frames since the base): lower and
 * upper index and the upper one's fraction; the lower alone with hold.
 * 0 for a phase above 4 or no images. */
int32_t render_pass_gen_select_mode(const uint32_t* alphas, uint32_t count, double phase, int32_t hold,
                                    uint32_t* lower, uint32_t* upper, double* fraction);
int32_t render_pass_select(const uint32_t* alphas, uint32_t count, double phase, uint32_t* lower, uint32_t* upper,
                           double* fraction);
int32_t render_pass_gen_select(const uint32_t* alphas, uint32_t count, double phase, uint32_t* lower,
                               uint32_t* upper, double* fraction);

/* PSX_RENDER_PASS_BUDGET read once: 5..100 percent, else 80; the rule
 * itself for a text (null: unset). */
int32_t render_pass_budget_percent(void);
int32_t render_pass_budget_parse(const char* text);

/* The planner's account of its last plan; the names are the debug
 * server's. */
typedef struct RenderPassPlanDiag {
    uint64_t plans, frame, zero_credit_refusals;
    double idle_ms, present_ms, prior_pass_ms, present_reserve_ms, spare_ms, frame_ms, cost_ms, budget_ms;
    uint32_t wanted, planned;
} RenderPassPlanDiag;

/* The renderer's plan for the passes of frames guest frames starting
 * offset frames after the current one: phases written (at most max) and
 * the qualifying presents in wanted. */
uint32_t gl_renderer_pass_plan(uint32_t frames, uint32_t offset, uint32_t* phases, uint32_t max, uint32_t* wanted);
void gl_renderer_pass_plan_diag(RenderPassPlanDiag* out);

/* A plugin's plan for the frame: phases written, 0 when refused. Opens a
 * generation that the first pass through the renderer takes. */
uint32_t psx_mod_render_pass_plan(uint32_t frames, uint32_t offset, uint32_t* phases, uint32_t max);

/* Plans and renders every pass of a frame in one call, little-endian, 20
 * bytes. */
typedef struct RenderPassFrameRequest {
    uint32_t struct_size; /* at least 20 */
    uint32_t frames;      /* non-zero */
    uint32_t offset;
    uint16_t x, y, w, h;  /* w and h non-zero */
} RenderPassFrameRequest;
/* The passes kept. */
uint32_t psx_mod_render_pass_frame(CPUState* ctx, const RenderPassFrameRequest* request, RenderPassDrawFn fn,
                                   void* user);
/* Temporal blending at the option's rate ("display" or a number) with
 * images from render passes; the rate setter's answer, or 0. */
int32_t psx_mod_activate_render_pass_rate(const char* package_id, const char* feature_id, const char* option_id,
                                          int32_t flip);

#ifdef __cplusplus
}
#endif

#endif
