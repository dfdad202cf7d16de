// Frame generation's side of the triangle preparation, while it is not
// built: never enabled, nothing recorded.
#include "render/framegen/frame_generation.h"

extern "C" {
int gl_renderer_frame_generation(void) { return 0; }
void gl_renderer_fg_source(const uint32_t*, const uint32_t (*)[3], const uint32_t*, const int32_t*, const int32_t*) {}
}
