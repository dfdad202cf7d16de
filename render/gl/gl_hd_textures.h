/* The OpenGL renderer's replacement-texture calls, for the session that
 * drives them (enhance/hd_textures) without SDL's headers; gl_renderer.h
 * declares the same functions with the rest of the renderer. */
#ifndef GL_HD_TEXTURES_H
#define GL_HD_TEXTURES_H

#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

/* Replacement textures on (1) or off. */
void gl_renderer_set_hd_texture_mode(int on);
/* 1 with the size of the cached GL texture of a replacement image (its
 * cache key and generation), 0 when none is cached. */
int gl_renderer_hd_texture_cached(uint64_t key, uint64_t generation, uint32_t* width, uint32_t* height);
/* Drops every cached replacement texture. */
void gl_renderer_clear_hd_texture_cache(void);

#ifdef __cplusplus
}
#endif

#endif
