/* Replacement textures: what the renderers tell the texture packs.
 *
 * The packs match what the guest uploads and draws against replacement
 * images; to stay right they must hear of every VRAM change (uploads,
 * copies, overwrites) and, for dumping, of every textured draw. The OpenGL
 * renderer also asks for the replacement image of each textured draw and
 * tells the packs which VRAM it works on and what its texture cache does.
 * Until the packs are built no session ever exists: active and dump-enabled
 * answer 0, no draw has an image, and the notices have nothing to update.
 */
#ifndef HD_TEXTURES_H
#define HD_TEXTURES_H

#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

/* 1 when a session exists and replacement or dumping is on. */
int gpu_hd_textures_active(void);
/* 1 when a session exists and texture dumping is on. */
int gpu_hd_textures_dump_enabled(void);
/* The 1024 x 512 VRAM the session reads. */
void gpu_hd_textures_set_vram(uint16_t* vram);
/* Forgets matches inside the rectangle; larger than VRAM clears all. */
void gpu_hd_textures_invalidate(int x, int y, int w, int h);
void gpu_hd_textures_begin_upload(int x, int y, int w, int h);
/* The uploaded image, row-major, w pixels per row. */
void gpu_hd_textures_track_upload(int x, int y, int w, int h, const uint16_t* pixels);
/* A VRAM-to-VRAM copy runs between begin and end. */
void gpu_hd_textures_begin_copy(int sx, int sy, int dx, int dy, int w, int h);
void gpu_hd_textures_end_copy(void);
/* A textured draw, for dumping: box {u min, v min, u max, v max} inclusive. */
void gpu_hd_textures_observe_draw(uint32_t texpage, int clut_x, int clut_y, const int box[4],
                                  uint32_t texture_window, int semi_transparent);
/* After a savestate load: tracking starts again from the restored VRAM. */
void gpu_hd_textures_restage(void);

/* ---- the OpenGL renderer's draws ---------------------------------------------------- */

/* A decoded replacement image, held until released. */
typedef struct GpuHdTextureImage {
    const uint8_t* pixels;  /* RGBA bytes */
    int32_t width, height;
    int32_t stride;         /* bytes per row */
    uint64_t key;           /* the decoded image's cache key and generation */
    uint64_t generation;
    int32_t src_x, src_y;   /* the texture-page texels it covers */
    int32_t src_w, src_h;
    int32_t kind;           /* 1 hash-list image, 2 and 3 single matches, 4 composed */
} GpuHdTextureImage;

/* 1 with *out filled when a replacement image is ready for the draw. The
 * texture window is packed as mask x + mask y * 32 + offset x * 1024 +
 * offset y * 32768; the UV box is inclusive. */
int gpu_hd_textures_acquire_gl_draw(uint16_t texpage, uint16_t clut_x, uint16_t clut_y, int u_min, int v_min,
                                    int u_max, int v_max, uint32_t texture_window, int semi_transparent,
                                    GpuHdTextureImage* out);
/* Frees what the image holds and zeroes it; after every acquired draw. */
void gpu_hd_textures_release_image(GpuHdTextureImage* image);
/* The VRAM copy matching reads, whenever the renderer switches copies. */
void gpu_hd_textures_bind_vram(uint16_t* vram);
/* One GL cache upload (flag 0) or eviction (1). */
void gpu_hd_textures_note_gl_cache(int flag);
/* A draw was made with a replacement image. */
void gpu_hd_textures_note_applied(void);

#ifdef __cplusplus
}
#endif

#endif
