/* The Vulkan renderer's interface. This system has no Vulkan renderer: every
 * function reports it unavailable and does nothing else, so that each
 * caller takes its software or OpenGL path. There is no Vulkan back-end
 * table (vk_backend_get, in gl_backend.h, answers null).
 */
#ifndef VK_RENDERER_H
#define VK_RENDERER_H

#include <stddef.h>
#include <stdint.h>

#include <SDL.h>

#ifdef __cplusplus
extern "C" {
#endif

/* 0: not available; start-up then keeps the software back end. */
int vk_renderer_init_context(SDL_Window* window);
void vk_renderer_shutdown(void);
/* 0: nothing presented. */
int vk_renderer_present_vram(int x, int y, int w, int h, int aa, int force_4_3);
int vk_renderer_present_wide(int base, int y, int h, int aa);
void vk_renderer_present_cpu(const uint32_t* pixels, int w, int h, int aa, int force_4_3);
void vk_renderer_present_blank(void);
void vk_renderer_sync_cpu(void);
void vk_renderer_restage_vram_after_savestate(void);
void vk_renderer_set_present_mode(int mode);
void vk_renderer_set_display_aspect(int num, int den);
/* "[]" and 2 when the buffer holds it with its terminator; else 0 and the
 * buffer untouched. */
int vk_perf_json(char* buf, size_t size);

#ifdef __cplusplus
}
#endif

#endif
