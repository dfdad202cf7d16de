// The OpenGL renderer's table lookup before the renderer exists: no table,
// so selecting OpenGL falls back to software with its line.
#include "render/gl/gl_backend.h"

extern "C" {

const GrBackend* gl_backend_get(void) { return nullptr; }
const GrBackend* vk_backend_get(void) { return nullptr; }

}  // extern "C"
