// Replacement textures until the packs are built: there is never a session,
// so every notice has nothing to update.
#include "enhance/hd_textures.h"

static uint16_t* s_vram = nullptr;  // the VRAM a session will read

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

}  // extern "C"
