/* Replacement textures: what the renderers tell the texture packs.
 *
 * The packs match what the guest uploads and draws against replacement
 * images; to stay right they must hear of every VRAM change (uploads,
 * copies, overwrites) and, for dumping, of every textured draw. Until the
 * packs are built no session ever exists: active and dump-enabled answer 0
 * and the notices have nothing to update.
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

#ifdef __cplusplus
}
#endif

#endif
