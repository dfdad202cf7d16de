/* OpenGL renderer: its back-end tables as the GPU's renderer layer sees them.
 *
 * Until the OpenGL renderer is built there is no table, so a request for it
 * falls back to software; there is no Vulkan back end at all.
 */
#ifndef GL_BACKEND_H
#define GL_BACKEND_H

#include "runtime/gpu/gpu_renderer.h"

#ifdef __cplusplus
extern "C" {
#endif

/* The threaded table while the render thread runs, else the direct one;
 * null while no OpenGL renderer exists. */
const GrBackend* gl_backend_get(void);
/* Always null: no Vulkan back end in this system. */
const GrBackend* vk_backend_get(void);

#ifdef __cplusplus
}
#endif

#endif
