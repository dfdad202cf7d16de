/* What the GPU's triangle preparation hands frame generation: while frame
 * generation records, the vertex-source records of every triangle about to
 * be drawn, sent through the render thread's ring just ahead of the
 * triangle so that its recording can match them by screen position.
 */
#ifndef FRAME_GENERATION_H
#define FRAME_GENERATION_H

#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

/* 1 while frame generation is enabled. */
int gl_renderer_frame_generation(void);
/* Per vertex its source identity (0 none), camera-space x, y, z and
 * projection-plane distance, and the triangle's final screen positions. */
void gl_renderer_fg_source(const uint32_t ids[3], const int32_t camera[3][3], const int32_t proj[3],
                           const int32_t xs[3], const int32_t ys[3]);

#ifdef __cplusplus
}
#endif

#endif
