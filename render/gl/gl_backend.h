/* The renderer back-end tables as the GPU's renderer layer sees them.
 *
 * The OpenGL table is there from the start of the run and runs its software
 * twins until its context is ready; once a context could not be made (no
 * display, a failed init) there is none, so a request for OpenGL falls back
 * to software. There is no Vulkan back end at all.
 */
#ifndef GL_BACKEND_H
#define GL_BACKEND_H

#include "runtime/gpu/gpu_renderer.h"

#ifdef __cplusplus
extern "C" {
#endif

/* The threaded table while the render thread runs, else the direct one;
 * null once the OpenGL renderer is known to be unavailable this run. */
const GrBackend* gl_backend_get(void);
/* Always null: no Vulkan back end in this system. */
const GrBackend* vk_backend_get(void);
/* One background tile of 16 x 16 texels from (u, v) at (x, y) onto the
 * current native-wide target alone, over its whole width within the rows
 * top .. top + 239, as sw_wide_emit_tile draws it; the colour (24-bit),
 * raw flag and blending stay in force for what follows. Nothing without a
 * target. */
void gl_renderer_wide_emit_tile(int top, int x, int y, int u, int v, int clut_x, int clut_y, uint32_t texpage,
                                uint32_t color24, int semi, int mode, int raw);

#ifdef __cplusplus
}
#endif

#endif
