// The OpenGL renderer's note of recovered native-wide triangles, which it
// does not keep yet (whether it wants precise data is gl_pgxp_depth.cpp's).
#include "render/gl/gl_triangle_inputs.h"

extern "C" {
void gl_renderer_note_wide_triangle_recovery(int) {}
}
