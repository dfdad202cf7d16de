/* What the GPU's triangle preparation asks of the OpenGL renderer before
 * each triangle: whether it wants per-vertex precise data, and a count of
 * the triangles native-wide projection correction recovers.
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

#ifdef __cplusplus
}
#endif

#endif
