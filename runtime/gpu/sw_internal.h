// The software rasteriser's shared state and workers, for its own three
// files only (primitives, VRAM transfers and scaled surfaces). Everything
// here is emulation-thread (or render-thread) state without locks.
#ifndef SW_INTERNAL_H
#define SW_INTERNAL_H

#include <stdint.h>

namespace sw {

// One surface a draw goes into: native VRAM, the high-resolution copy or a
// wide canvas. The clip is inclusive, in the surface's own pixels.
struct SwRasterTarget {
    uint16_t* px;
    int width;   // also the row pitch in pixels
    int height;
    int scale;   // 1 for native VRAM
    int clip_left, clip_top, clip_right, clip_bottom;
    bool native; // rows written here are VRAM rows for dirty tracking
};

// ---- drawing state (sw_raster.cpp) -----------------------------------------------
extern uint16_t* g_vram;
extern int g_clip_x1, g_clip_y1, g_clip_x2, g_clip_y2;
extern int g_semi_trans_enabled, g_semi_trans_mode;
extern int g_mask_set_bit, g_mask_check_bit;
extern int g_tw_mask_x, g_tw_mask_y, g_tw_off_x, g_tw_off_y;
extern int g_mod_r, g_mod_g, g_mod_b, g_raw_texture;  // 8-bit channels
extern int g_dither;
extern int g_texture_filter_req, g_texture_filter;
extern int g_faithful_authority;
extern int g_precise_valid;
extern int32_t g_precise_x16[3], g_precise_y16[3];
extern int g_perspective_valid;
extern float g_perspective_q[3];
extern uint64_t g_perspective_triangles;
extern int g_uv_lim[4];

// ---- scaled surfaces (sw_surfaces.cpp) -----------------------------------------------
extern int g_scale;
extern uint16_t* g_hr;
extern int g_hr_w, g_hr_h;
extern int g_wide_w, g_wide_off;
extern uint16_t* g_wide_surf[4];
extern int g_wide_base[4];
extern uint16_t* g_wide_cur;
extern int g_wide_cur_base;
extern int g_view_enabled, g_view_shift, g_view_pad_left, g_view_pad_right;

SwRasterTarget native_target();
// False when the surface does not exist.
bool hr_target(SwRasterTarget* t);
bool wide_target(SwRasterTarget* t);
// Native x to wide x before scaling: x + D.
int wide_shift();
// Backdrop stretch of this primitive on the wide target: the factor and the
// centre, or false when it is not stretched.
bool wide_stretch(float* k, float* centre);
int wide_stretch_x(int x, float k, float centre);
uint16_t* wide_surf_for(int base);
// Scales a 16.16 position, nearest with halves away from zero.
int scale_precise(int64_t p16, int s);

// One native pixel of a line as an s x s block.
void hr_put_block_opaque(int x, int y, uint16_t c);
void wide_put_block_opaque(int x, int y, uint16_t c);

// ---- dirty rows of native VRAM (sw_raster.cpp) ----------------------------------------
void mark_dirty_row(int y);
void mark_dirty_rect(int x, int y, int w, int h);
void mark_dirty_all();

// ---- workers (sw_raster.cpp) ---------------------------------------------------------
void put_pixel(const SwRasterTarget& t, int x, int y, uint16_t c);
void raster_flat_rect(const SwRasterTarget& t, int x, int y, int w, int h, uint16_t c);
void raster_textured_rect(const SwRasterTarget& t, int x, int y, int w, int h, int u, int v, int clut_x,
                          int clut_y, uint32_t texpage);
void raster_textured_rect_scaled(const SwRasterTarget& t, int x, int y, int w, int h, int u0, int v0, int u1,
                                 int v1, int clut_x, int clut_y, uint32_t texpage);

// 15-bit pixel to 0xFFRRGGBB.
uint32_t rgb15_to_argb(uint16_t c);

// Which compilation of the span routines draws: 0 the baseline, 1 AVX2 when
// the CPU has it, -1 the best the CPU has (the default). Returns 1 when
// AVX2 is in use. Tests run both.
int span_isa_select(int avx2);

}  // namespace sw

#endif
