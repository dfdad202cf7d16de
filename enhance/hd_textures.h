/* Replacement textures: the one door the rest of the runtime uses.
 *
 * A session, opened on a texture-pack folder, owns a name-keyed pack (which
 * does all dumping) and, when the folder is a hash-list pack, that pack too,
 * which then alone supplies replacements. The packs match what the guest
 * uploads and draws against replacement images; to stay right they hear of
 * every VRAM change (uploads, copies, overwrites) and, for dumping, of every
 * textured draw. The OpenGL renderer asks for the replacement image of each
 * textured draw, tells the session which VRAM copy it works on and what its
 * texture cache does. Without a session every call does nothing and every
 * query answers 0.
 *
 * Results: 1 success, 0 none, not ready or refused. Error texts go into the
 * caller's buffer (cleared first, cut to its size). The session has no lock:
 * it runs on whichever thread drives the GPU, and every call that opens,
 * replaces or closes a session first parks the render thread through the
 * renderer. A draw never waits for the decode workers.
 *
 * The residency record savestates keep beside them is a stored format
 * (little-endian): "PHDR", version 2, the CRC-32 of the whole VRAM, the
 * hash-list pack's identity, then its "HDT1" tracking blob.
 */
#ifndef HD_TEXTURES_H
#define HD_TEXTURES_H

#include <stddef.h>
#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

/* ---- the session ------------------------------------------------------------------ */

typedef struct GpuHdTextureDiag {
    const char* root;         /* "" without a session; valid while it lasts */
    int32_t active;           /* replacements, else dump */
    int32_t replacements;
    int32_t dump;             /* dumping on and not failed */
    int32_t format;           /* 1 hash-list pack, 2 name-keyed pack */
    uint64_t draw_queries;
    uint64_t matched_draws;
    uint64_t ready_draws;
    uint64_t applied_draws;
    uint64_t dumped_textures;
    uint64_t replacement_count;
    const char* last_message; /* the pack's notes and the last dump error */
    uint64_t pending_dump_sources;
    uint64_t composition_hits;
    uint64_t composition_builds;
    uint64_t composition_pixels;
    uint64_t gl_uploads;
    uint64_t gl_evictions;
    uint64_t decoded_images;
    uint64_t decoded_evictions;
    uint64_t decoded_bytes;
} GpuHdTextureDiag;

/* Opens (or replaces) the session on dir; an empty or null dir with both
 * flags clear closes it. A failure keeps the session there was. */
int gpu_hd_textures_configure(const char* dir, int replacements, int dump, char* err, size_t err_size);
/* The same folder and flags again; tracking carries over. */
int gpu_hd_textures_reload(char* err, size_t err_size);
void gpu_hd_textures_shutdown(void);
void gpu_hd_textures_set_dump_enabled(int on);
/* Forgets every tracked upload and copy and every composed image. */
void gpu_hd_textures_reset_tracking(void);
int gpu_hd_textures_replacements_enabled(void);
/* 1 when a session exists and texture dumping is on. */
int gpu_hd_textures_dump_enabled(void);
/* 1 when a session exists and replacement or dumping is on; the GPU path
 * skips every other call while it is 0. */
int gpu_hd_textures_active(void);
void gpu_hd_textures_get_diag(GpuHdTextureDiag* out);
/* While set, draws are not recorded for dumping (generated frames). */
void gpu_hd_textures_suppress_dumps(int flag);

/* ---- what the GPU path reports -------------------------------------------------------- */

/* The 1024 x 512 VRAM the session reads; forgets all tracking. */
void gpu_hd_textures_set_vram(uint16_t* vram);
/* Forgets matches inside the rectangle; larger than VRAM clears all. */
void gpu_hd_textures_invalidate(int x, int y, int w, int h);
void gpu_hd_textures_begin_upload(int x, int y, int w, int h);
/* The uploaded image, row-major, w pixels per row, already in VRAM; null
 * pixels: read them from the bound VRAM. */
void gpu_hd_textures_track_upload(int x, int y, int w, int h, const uint16_t* pixels);
/* A VRAM-to-VRAM copy runs between begin and end. */
void gpu_hd_textures_begin_copy(int sx, int sy, int dx, int dy, int w, int h);
void gpu_hd_textures_end_copy(void);
/* A textured draw, for dumping: box {u min, v min, u max, v max} inclusive. */
void gpu_hd_textures_observe_draw(uint32_t texpage, int clut_x, int clut_y, const int box[4],
                                  uint32_t texture_window, int semi_transparent);
/* After a savestate load: tracking starts again from the restored VRAM. */
void gpu_hd_textures_restage(void);

/* The residency record: 1 with a malloc'd record the caller frees; 0 with
 * both outputs cleared. Load: 1 when the tracking was restored from it, 0
 * and no change otherwise (VRAM must be restored first). */
int gpu_hd_textures_residency_save(uint8_t** out, size_t* out_size);
int gpu_hd_textures_residency_load(const uint8_t* record, size_t size);

/* ---- the OpenGL renderer's draws ---------------------------------------------------- */

typedef struct GpuHdTextureLease GpuHdTextureLease;

/* A replacement image, held until released. */
typedef struct GpuHdTextureImage {
    const uint8_t* pixels;  /* RGBA rows, top first; null when the renderer caches it */
    uint32_t width, height;
    uint32_t stride;        /* bytes per row */
    uint64_t key;           /* the renderer caches the image by key and generation */
    uint64_t generation;
    int32_t origin_u, origin_v; /* texture-page texel at the image's top-left corner */
    uint32_t span_u, span_v;    /* texels the whole image stands for */
    uint32_t kind;          /* 1 hash-list image, 2 name-keyed, 3 the same semi-transparent, 4 composed */
    GpuHdTextureLease* lease;
} GpuHdTextureImage;

/* 1 with *out filled when a replacement image is ready for the draw; the
 * first draw of a texture only asks for its decode. The texture window is
 * packed as mask x + mask y * 32 + offset x * 1024 + offset y * 32768; the
 * UV box is inclusive. */
int gpu_hd_textures_acquire_gl_draw(uint16_t texpage, uint16_t clut_x, uint16_t clut_y, int u_min, int v_min,
                                    int u_max, int v_max, uint32_t texture_window, int semi_transparent,
                                    GpuHdTextureImage* out);
/* The same without asking the renderer's cache first. */
int gpu_hd_textures_acquire_draw(uint16_t texpage, uint16_t clut_x, uint16_t clut_y, int u_min, int v_min,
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
