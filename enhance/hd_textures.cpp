// Replacement textures until the packs are built: there is never a session,
// so every notice has nothing to update.
#include "enhance/hd_textures.h"

static uint16_t* s_vram = nullptr;  // the VRAM a session will read
// What the OpenGL renderer reported: VRAM binds, cache uploads, evictions,
// draws made with an image.
static uint64_t s_gl_binds = 0, s_gl_cache_notes[2] = {}, s_gl_applied = 0;

extern "C" {

int gpu_hd_textures_active(void) { return 0; }
int gpu_hd_textures_dump_enabled(void) { return 0; }
void gpu_hd_textures_set_vram(uint16_t* vram) { s_vram = vram; }
void gpu_hd_textures_invalidate(int, int, int, int) {}
void gpu_hd_textures_begin_upload(int, int, int, int) {}
void gpu_hd_textures_track_upload(int, int, int, int, const uint16_t*) {}
void gpu_hd_textures_begin_copy(int, int, int, int, int, int) {}
void gpu_hd_textures_end_copy(void) {}
void gpu_hd_textures_observe_draw(uint32_t, int, int, const int*, uint32_t, int) {}
void gpu_hd_textures_restage(void) {}

int gpu_hd_textures_acquire_gl_draw(uint16_t, uint16_t, uint16_t, int, int, int, int, uint32_t, int,
                                    GpuHdTextureImage*)
{
    return 0;
}

void gpu_hd_textures_release_image(GpuHdTextureImage* image)
{
    if (image)
        *image = GpuHdTextureImage{};
}

void gpu_hd_textures_bind_vram(uint16_t*) { s_gl_binds++; }
void gpu_hd_textures_note_gl_cache(int flag) { s_gl_cache_notes[flag != 0]++; }
void gpu_hd_textures_note_applied(void) { s_gl_applied++; }

}  // extern "C"
