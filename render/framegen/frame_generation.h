/* What the GPU's triangle preparation hands frame generation: while frame
 * generation records, the vertex-source records of every triangle about to
 * be drawn, which its in-between frames replay. Frame generation is not
 * built: it is never enabled, and nothing is recorded.
 */
#ifndef FRAME_GENERATION_H
#define FRAME_GENERATION_H

#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

/* 1 while frame generation is enabled. */
int gl_renderer_frame_generation(void);
/* Per vertex the source record's first word (keys), its third to fifth
 * words (inputs) and its sixth (tails), all zero for a vertex without one,
 * and the triangle's final screen positions. */
void gl_renderer_fg_source(const uint32_t keys[3], const uint32_t inputs[3][3], const uint32_t tails[3],
                           const int32_t xs[3], const int32_t ys[3]);

#ifdef __cplusplus
}
#endif

#endif
