// The Vulkan renderer's interface without a renderer behind it.
#include "render/gl/vk_renderer.h"

#include <cstdio>

#include "render/gl/gl_backend.h"

extern "C" {

int vk_renderer_init_context(SDL_Window*) { return 0; }
void vk_renderer_shutdown(void) {}
int vk_renderer_present_vram(int, int, int, int, int, int) { return 0; }
int vk_renderer_present_wide(int, int, int, int) { return 0; }
// Has no result, so unlike the two presents above it gives its caller no sign that nothing was
// shown.
void vk_renderer_present_cpu(const uint32_t*, int, int, int, int) {}
void vk_renderer_present_blank(void) {}
void vk_renderer_sync_cpu(void) {}
void vk_renderer_restage_vram_after_savestate(void) {}
void vk_renderer_set_present_mode(int) {}
void vk_renderer_set_display_aspect(int, int) {}

int vk_perf_json(char* buf, size_t size)
{
    // Two brackets and the terminator need three bytes. With size 2, snprintf would store only "["
    // and still return 2, so cut-off text would pass for a complete array.
    if (!buf || size < 3)
        return 0;
    return std::snprintf(buf, size, "[]");
}

const GrBackend* vk_backend_get(void) { return nullptr; }

}  // extern "C"
