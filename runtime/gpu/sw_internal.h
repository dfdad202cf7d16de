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
// Everything a draw reads besides its arguments; the defaults are what
// sw_renderer_init gives (it assigns the whole record, then binds VRAM).
// Outside it: the faithful-authority switch, the OpenGL back end's mode
// around its calls into this rasteriser, which outlives init; the count of
// perspective-corrected triangles (a statistic); the span routines chosen
// for the CPU; and the scaled surfaces below, host resources of the
// internal resolution and widescreen that are remade from VRAM.
struct DrawState {
    uint16_t* vram = nullptr;  // not owned: the GPU's VRAM or another back end's copy
    int clip_x1 = 0, clip_y1 = 0, clip_x2 = 1023, clip_y2 = 511;  // the drawing area, inclusive
    int semi_trans_enabled = 0, semi_trans_mode = 0;
    int mask_set_bit = 0, mask_check_bit = 0;
    int tw_mask_x = 0, tw_mask_y = 0, tw_off_x = 0, tw_off_y = 0;  // texture window
    int mod_r = 128, mod_g = 128, mod_b = 128, raw_texture = 0;    // 8-bit channels
    int dither = 0;
    int texture_filter_req = 0, texture_filter = 0;  // requested, in effect
    // The next triangle's inputs, valid for one draw.
    int precise_valid = 0;
    int32_t precise_x16[3] = {}, precise_y16[3] = {};
    int perspective_valid = 0;
    float perspective_q[3] = {};
    int uv_lim[4] = {0, 0, 255, 255};  // bilinear neighbours' clamp: u min, v min, u max, v max
    // The CLUT cache: the palette of the CLUT at VRAM pixel y x 1024 + x
    // for a texture depth (0 4-bit, 1 8-bit), as loaded; none at power-on.
    int clut_cache_at = -1, clut_cache_depth = -1;
    uint16_t clut_cache[256] = {};
};
// Hidden, so that position-independent code addresses them directly, as a
// file's own static would be.
extern DrawState g_draw __attribute__((visibility("hidden")));
extern int g_faithful_authority __attribute__((visibility("hidden")));
extern uint64_t g_perspective_triangles __attribute__((visibility("hidden")));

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
