// The OpenGL renderer's answers to the triangle preparation, while its
// precise-geometry depth is not built.
#include "render/gl/gl_triangle_inputs.h"

extern "C" {
void gl_renderer_note_wide_triangle_recovery(int) {}
int gl_renderer_pgxp_render_wanted(void) { return 0; }
}
