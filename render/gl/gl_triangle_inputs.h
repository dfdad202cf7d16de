/* What the GPU's triangle preparation asks of the OpenGL renderer before
 * each triangle: whether it wants per-vertex precise data, a count of the
 * triangles native-wide projection correction recovers, and the projected
 * triangles a polygon is redrawn as from its precise projection.
 */
#ifndef GL_TRIANGLE_INPUTS_H
#define GL_TRIANGLE_INPUTS_H

#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

/* Whether the next triangle is one whose size only saturated screen
 * coordinates made: counted, and recorded while recording. */
void gl_renderer_note_wide_triangle_recovery(int flag);
/* Recoveries counted while a wide target was current; takes the renderer
 * from the render thread first, so that the notes queued have counted. */
uint64_t gl_renderer_wide_triangle_recovery_count(void);
/* Nonzero when the renderer wants per-vertex precise data (depth, colour
 * perspective or seams). */
int gl_renderer_pgxp_render_wanted(void);

/* A vertex of a projected triangle: x and y in clip space (VRAM-pixel
 * screen position, draw offset included, times w), w (positive in front),
 * texture u and v in texels, colour 0..1. */
typedef struct GlProjVertex {
    double x, y, w, u, v, r, g, b;
} GlProjVertex;
/* 1 when projected triangles can be drawn: the pipeline ready, a native-wide
 * target current, no authority mode (the CPU copy could not follow them). */
int gl_renderer_projective_supported(void);
/* Three projected vertices clipped at w = 1 and to the widened drawing
 * area, drawn as a fan of textured triangles (semi -1 opaque, else the
 * mode; perspective-correct texturing with perspective set). */
void gl_renderer_draw_projected_triangle(const GlProjVertex* vertices, uint16_t texpage, uint16_t clut_x,
                                         uint16_t clut_y, int raw, int semi, int perspective);

#ifdef __cplusplus
}
#endif

#endif
