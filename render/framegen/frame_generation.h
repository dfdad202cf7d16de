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
/* Switches it (the ring of recorded frames starts afresh; off frees its GPU
 * resources); PSX_FRAME_GEN_FORCE beginning with '1' forces planning. */
void gl_renderer_set_frame_generation(int on);
/* 1 depth reprojection, any other replay of the recorded primitives. */
void gl_renderer_set_frame_generation_method(int method);
int gl_renderer_frame_generation_method(void);
/* The host's refresh and the guest's frame rate, every vblank; a guest rate
 * of 1 Hz or below keeps the previous one. */
void gl_renderer_frame_gen_configure(double refresh_hz, double guest_hz);
/* The share of a guest frame's period left for the real frame (1 when
 * nothing is generated). */
double gl_renderer_frame_gen_real_share(void);
/* In-between frames presented and held real frames shown; either may be null. */
void gl_renderer_frame_gen_counts(uint64_t* generated, uint64_t* real_presents);
/* The diagnostic text (a JSON object's members) with snprintf's semantics. */
int gl_renderer_frame_gen_json(char* buf, int size);
/* Per vertex its source identity (0 none), camera-space x, y, z and
 * projection-plane distance, and the triangle's final screen positions. */
void gl_renderer_fg_source(const uint32_t ids[3], const int32_t camera[3][3], const int32_t proj[3],
                           const int32_t xs[3], const int32_t ys[3]);

#ifdef __cplusplus
}
#endif

#endif
