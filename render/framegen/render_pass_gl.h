/* The renderer's half of a render pass, as the transaction calls it: per
 * kind of pass whether the back end can run one now (a status code of
 * render_pass.h: 0 ready, 1 cannot, 2 refuses, 6 busy), the begin that backs
 * up the pass rectangle's images and the end that restores them, its leak
 * count (VRAM writes refused outside the rectangle) and its own
 * verification; the generation slots' presents and diagnostics. Emulation
 * thread; each call holds the render thread itself.
 */
#ifndef RENDER_PASS_GL_H
#define RENDER_PASS_GL_H

#include <stdint.h>

#include "render/framegen/render_pass.h"

#ifdef __cplusplus
extern "C" {
#endif

int32_t gl_renderer_pass_unavailable(void);
int32_t gl_renderer_stereo_unavailable(void);
int32_t gl_renderer_local_view_unavailable(void);
int32_t gl_renderer_pass_ready(void);
/* The debug refusal (PSX_RENDER_PASS_REFUSE at start); the stored flag. */
int32_t gl_renderer_pass_force_refuse(int32_t flag);

/* 1 when the pass is open; 0 with the reason in the begin diagnostics. */
int32_t gl_renderer_pass_begin(int32_t x, int32_t y, int32_t w, int32_t h, int32_t open_generation,
                               uint32_t plan_period, int32_t reuse);
int32_t gl_renderer_stereo_begin(int32_t x, int32_t y, int32_t w, int32_t h, int32_t reuse);
int32_t gl_renderer_local_view_begin(int32_t x, int32_t y, int32_t w, int32_t h);
/* With commit and a non-zero alpha the pass image joins the generation
 * slot; the images are restored either way. */
void gl_renderer_pass_end(uint32_t alpha_q16, int32_t commit);
/* 0 when no local view is open; commit keeps its drawn colour. */
int32_t gl_renderer_local_view_end(int32_t commit);
void gl_renderer_pass_begin_diag(PassBeginDiag* out);
uint32_t gl_renderer_pass_leaks(void);
/* 1 when the last restore left the pass rectangle's images as they were. */
int32_t gl_renderer_pass_verify_vram(void);
/* Rectangles journalled and begins that reused their backups. */
uint64_t gl_renderer_pass_journaled(void);
uint64_t gl_renderer_pass_backups_reused(void);
/* After every pass: its host ticks into the cost model; the estimate. */
double gl_renderer_pass_note_cost(uint64_t ticks);
/* Presents every in-between pass image that is due now. */
void gl_renderer_pass_service_presents(void);
int32_t gl_renderer_pass_set_flip_shown(int32_t flag);
void gl_renderer_stereo_reset(void);

/* The generation slots' account; the names are the debug server's. */
typedef struct RenderPassDiag {
    uint64_t promotions, pass_presents, blended_presents, expired, unmatched_flips, early_presents;
    uint64_t cost_us;       /* the pass cost estimate */
    uint64_t frame_images;  /* images of the slot presented now */
    uint64_t late_presents, cost_rewarms;
} RenderPassDiag;
void gl_renderer_pass_diag(RenderPassDiag* out);
/* Textures the slots hold, their bytes through bytes. */
uint32_t gl_renderer_pass_image_textures(uint64_t* bytes);
/* Arms the in-between image dump for count generations into the plain
 * folder name inside the dump folder; anything else disarms. The stored
 * count. */
int32_t gl_renderer_pass_dump_arm(const char* directory, int32_t count);

/* The host performance counter and its ticks per second. */
uint64_t gl_renderer_perf_ticks(void);
uint64_t gl_renderer_perf_frequency(void);

#ifdef __cplusplus
}
#endif

#endif
