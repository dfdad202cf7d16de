/* The renderer's half of a render pass, as the transaction calls it: per
 * kind of pass whether the back end can run one now (a status code of
 * render_pass.h: 0 ready, 1 cannot, 2 refuses, 6 busy), the begin that backs
 * up the pass rectangle's images and the end that restores them, its leak
 * count (VRAM writes refused outside the rectangle) and its own
 * verification. Emulation thread; each call holds the render thread itself.
 */
#ifndef RENDER_PASS_GL_H
#define RENDER_PASS_GL_H

#include <stdint.h>

#include "render/framegen/render_pass.h"

#ifdef __cplusplus
extern "C" {
#endif

int32_t gl_renderer_pass_unavailable(void);
int32_t gl_renderer_local_view_unavailable(void);
int32_t gl_renderer_pass_ready(void);

/* 1 when the pass is open; 0 with the reason in the begin diagnostics. */
int32_t gl_renderer_pass_begin(int32_t x, int32_t y, int32_t w, int32_t h, int32_t open_generation,
                               uint32_t plan_period, int32_t reuse);
int32_t gl_renderer_local_view_begin(int32_t x, int32_t y, int32_t w, int32_t h);
void gl_renderer_pass_end(uint32_t alpha_q16, int32_t commit);
int32_t gl_renderer_local_view_end(int32_t commit);
void gl_renderer_pass_begin_diag(PassBeginDiag* out);
uint32_t gl_renderer_pass_leaks(void);
/* 1 when the last restore left the pass rectangle's images as they were. */
int32_t gl_renderer_pass_verify_vram(void);
void gl_renderer_pass_note_cost(uint64_t ticks);
void gl_renderer_pass_service_presents(void);
int32_t gl_renderer_pass_set_flip_shown(int32_t flag);
void gl_renderer_stereo_reset(void);

/* The host performance counter and its ticks per second. */
uint64_t gl_renderer_perf_ticks(void);
uint64_t gl_renderer_perf_frequency(void);

#ifdef __cplusplus
}
#endif

#endif
