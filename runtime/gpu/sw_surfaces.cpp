// The software rasteriser's scaled surfaces: a high-resolution copy of the
// whole VRAM at 2..4 times the resolution, and up to four wide canvases, one
// per frame buffer, wider than the 4:3 picture so that geometry outside it
// survives for widescreen presentation.
//
// Every primitive is drawn again into each surface that exists (the mapping
// of coordinates lives here); texels are always read from native VRAM. The
// widescreen engine chooses the wide geometry, the view and the target.
// Allocation failures are silent: a failed high-resolution surface leaves
// scale 1, a missing wide surface leaves no target.
#include <algorithm>
#include <cstddef>
#include <cmath>
#include <cstdlib>

#include "enhance/widescreen_hooks.h"
#include "runtime/gpu/gpu_renderer.h"
#include "runtime/gpu/sw_internal.h"

namespace sw {

// ---- high-resolution surface ------------------------------------------------------
int g_scale = 1;
uint16_t* g_hr = nullptr;  // owned; absent at scale 1
int g_hr_w = 1024, g_hr_h = 512;

// ---- wide surfaces --------------------------------------------------------------------
int g_wide_w = 0;    // surface width in native pixels, 0 = off
int g_wide_off = 0;  // x of the 4:3 area inside a surface
uint16_t* g_wide_surf[4] = {};
int g_wide_base[4] = {-1, -1, -1, -1};  // frame-buffer x each slot serves
uint16_t* g_wide_cur = nullptr;
int g_wide_cur_base = 0;
int g_view_enabled = 0, g_view_shift = 0, g_view_pad_left = 0, g_view_pad_right = 0;

}  // namespace sw

using namespace sw;

namespace {

void free_wide_surfaces()
{
    for (int i = 0; i < 4; ++i) {
        std::free(g_wide_surf[i]);
        g_wide_surf[i] = nullptr;
        g_wide_base[i] = -1;
    }
    g_wide_cur = nullptr;
}

size_t wide_pixels() { return size_t(g_wide_w) * g_scale * 512 * g_scale; }

// The surface serving base, without allocating one.
uint16_t* wide_surf_find(int base)
{
    for (int i = 0; i < 4; ++i)
        if (g_wide_surf[i] && g_wide_base[i] == base)
            return g_wide_surf[i];
    return nullptr;
}

void fill_rows(uint16_t* surf, int width, int row0, int row1, int col0, int col1, uint16_t c)
{
    for (int r = row0; r < row1; ++r)
        std::fill(surf + size_t(r) * width + col0, surf + size_t(r) * width + col1, c);
}

}  // namespace

namespace sw {

bool hr_target(SwRasterTarget* t)
{
    if (!g_hr)
        return false;
    const int s = g_scale;
    *t = SwRasterTarget{g_hr, g_hr_w, g_hr_h, s, s * g_draw.clip_x1, s * g_draw.clip_y1, s * g_draw.clip_x2 + s - 1,
                        s * g_draw.clip_y2 + s - 1, false};
    return true;
}

// The drawing area's x range does not clip wide targets: only the view's
// side pads do.
bool wide_target(SwRasterTarget* t)
{
    if (!g_wide_cur)
        return false;
    const int s = g_scale;
    *t = SwRasterTarget{g_wide_cur, s * g_wide_w, s * 512, s, s * g_view_pad_left, s * g_draw.clip_y1,
                        s * (g_wide_w - g_view_pad_right) - 1, s * g_draw.clip_y2 + s - 1, false};
    return true;
}

int wide_shift() { return g_view_shift + g_wide_off - g_wide_cur_base; }

bool wide_stretch(float* k, float* centre)
{
    if (!g_ws_bd_stretch_on || g_wide_w <= 0 || 2 * g_wide_off >= g_wide_w || !psx_ws_prim_in_backdrop())
        return false;
    const int a = g_wide_w - 2 * g_wide_off;  // the 4:3 width
    *centre = static_cast<float>(g_wide_cur_base + a / 2);
    *k = g_ws_bd_stretch_pct < 1 ? static_cast<float>(g_wide_w) / static_cast<float>(a)
                                 : static_cast<float>(g_ws_bd_stretch_pct) / 100.0f;
    return true;
}

int wide_stretch_x(int x, float k, float centre)
{
    return static_cast<int>(std::lround((static_cast<float>(x) - centre) * k + centre));
}

int scale_precise(int64_t p16, int s)
{
    const int64_t v = p16 * s;
    return static_cast<int>(v >= 0 ? (v + 0x8000) >> 16 : -((0x8000 - v) >> 16));
}

uint16_t* wide_surf_for(int base)
{
    if (g_wide_w < 1)
        return nullptr;
    if (uint16_t* s = wide_surf_find(base))
        return s;
    for (int i = 0; i < 4; ++i) {
        if (g_wide_surf[i])
            continue;
        auto* s = static_cast<uint16_t*>(std::calloc(wide_pixels(), sizeof(uint16_t)));
        if (!s)
            return nullptr;
        g_wide_surf[i] = s;
        g_wide_base[i] = base;
        return s;
    }
    return nullptr;  // four surfaces exist: never evicted
}

void hr_put_block_opaque(int x, int y, uint16_t c)
{
    SwRasterTarget t;
    if (!hr_target(&t))
        return;
    const int s = t.scale;
    for (int r = 0; r < s; ++r)
        for (int q = 0; q < s; ++q)
            put_pixel(t, x * s + q, y * s + r, c);
}

void wide_put_block_opaque(int x, int y, uint16_t c)
{
    SwRasterTarget t;
    if (!wide_target(&t))
        return;
    const int s = t.scale, x0 = s * (x + wide_shift());
    for (int r = 0; r < s; ++r)
        for (int q = 0; q < s; ++q)
            put_pixel(t, x0 + q, y * s + r, c);
}

}  // namespace sw

extern "C" {

// ---- high-resolution surface --------------------------------------------------------------

void sw_renderer_set_scale(int scale)
{
    std::free(g_hr);
    g_hr = nullptr;
    free_wide_surfaces();
    g_scale = scale < 2 ? 1 : std::min(scale, 4);
    g_hr_w = 1024;
    g_hr_h = 512;
    if (g_scale < 2)
        return;
    g_hr = static_cast<uint16_t*>(std::calloc(size_t(1024) * g_scale * 512 * g_scale, sizeof(uint16_t)));
    if (!g_hr) {
        g_scale = 1;
        return;
    }
    g_hr_w = 1024 * g_scale;
    g_hr_h = 512 * g_scale;
}

int sw_renderer_scale(void) { return g_scale; }

// ---- wide surfaces ---------------------------------------------------------------------------

void sw_wide_configure(int width, int offset)
{
    if (width < 1) {
        free_wide_surfaces();
        g_wide_w = 0;
        g_wide_off = 0;
        return;
    }
    if (width != g_wide_w) {
        free_wide_surfaces();
        g_wide_w = width;
    }
    g_wide_off = offset;
}

void sw_wide_set_view(int enabled, int shift, int pad_left, int pad_right)
{
    const int on = enabled != 0;
    if (!on)
        shift = pad_left = pad_right = 0;
    g_view_enabled = on;
    g_view_shift = shift;
    g_view_pad_left = pad_left;
    g_view_pad_right = pad_right;
}

void sw_wide_set_target(int base)
{
    g_wide_cur = wide_surf_for(base);
    g_wide_cur_base = base;
}

void sw_wide_disable_target(void) { g_wide_cur = nullptr; }

int sw_wide_width(void) { return g_wide_w; }

void sw_wide_clear(int base, int y, int h, uint16_t c)
{
    uint16_t* surf = wide_surf_for(base);
    if (!surf)
        return;
    const int s = g_scale;
    const int64_t r0 = std::max<int64_t>(0, int64_t(y) * s);
    const int64_t r1 = std::min<int64_t>((int64_t(y) + h) * s, 512 * s);
    if (r0 < r1)
        fill_rows(surf, s * g_wide_w, static_cast<int>(r0), static_cast<int>(r1), 0, s * g_wide_w, c);
}

void sw_wide_clear_margins(int base, int y, int h, uint16_t c, int flags)
{
    uint16_t* surf = wide_surf_for(base);
    if (!surf)
        return;
    const int s = g_scale, m = s * g_wide_off, w = s * g_wide_w;
    if (m <= 0 || 2 * m >= w)
        return;
    const int64_t r0 = std::max<int64_t>(0, int64_t(y) * s);
    const int64_t r1 = std::min<int64_t>((int64_t(y) + h) * s, 512 * s);
    if (r0 >= r1)
        return;
    if (flags & 1)
        fill_rows(surf, w, static_cast<int>(r0), static_cast<int>(r1), 0, m, c);
    if (flags & 2)
        fill_rows(surf, w, static_cast<int>(r0), static_cast<int>(r1), w - m, w, c);
}

// A destination row narrower than the wide width is refused, not overrun.
int sw_render_wide_display(uint32_t* dst, int pitch_bytes, int base, int y, int h)
{
    const uint16_t* surf = wide_surf_find(base);
    const int s = g_scale, w = s * g_wide_w;
    if (!surf || w <= 0 || h < 1 || !dst || pitch_bytes < 0 || pitch_bytes / 4 < w)
        return 0;
    for (int i = 0; i < h * s; ++i) {
        const int row = std::clamp(y * s + i, 0, 512 * s - 1);
        const uint16_t* src = surf + size_t(row) * w;
        uint32_t* out = reinterpret_cast<uint32_t*>(reinterpret_cast<uint8_t*>(dst) + std::ptrdiff_t(i) * pitch_bytes);
        for (int j = 0; j < w; ++j)
            out[j] = rgb15_to_argb(src[j]);
    }
    return w * h * s;
}

int sw_wide_dump_full(uint32_t* dst, uint32_t capacity, uint32_t* width, uint32_t* height, int base)
{
    const uint16_t* surf = wide_surf_find(base);
    if (!surf || g_wide_w < 1 || !dst)
        return 0;
    const size_t total = wide_pixels();
    if (capacity < total)
        return 0;
    for (size_t i = 0; i < total; ++i)
        dst[i] = rgb15_to_argb(surf[i]);
    if (width)
        *width = static_cast<uint32_t>(g_wide_w * g_scale);
    if (height)
        *height = static_cast<uint32_t>(512 * g_scale);
    return static_cast<int>(total);
}

// Background columns the widescreen engine streams in as tiles; they draw
// over the whole surface width, within the 240 rows below top.
void sw_wide_emit_tile(int top, int x, int y, int u, int v, int clut_x, int clut_y, uint32_t texpage,
                       uint32_t color24, int semi, int mode, int raw)
{
    SwRasterTarget t;
    if (!wide_target(&t))
        return;
    g_draw.mod_r = static_cast<int>(color24 & 0xFFu);
    g_draw.mod_g = static_cast<int>((color24 >> 8) & 0xFFu);
    g_draw.mod_b = static_cast<int>((color24 >> 16) & 0xFFu);
    g_draw.raw_texture = raw != 0;
    g_draw.semi_trans_enabled = semi != 0;
    g_draw.semi_trans_mode = mode & 3;
    const int s = t.scale;
    t.clip_left = 0;
    t.clip_right = t.width - 1;
    t.clip_top = s * top;
    t.clip_bottom = s * (top + 240) - 1;
    raster_textured_rect(t, s * (x + wide_shift()), s * y, 16 * s, 16 * s, u, v, clut_x, clut_y, texpage);
}

}  // extern "C"
