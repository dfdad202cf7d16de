// Software back end: operations that move whole pixels rather than draw.
// Fills, copies, single-pixel access, bulk transfers and the scan-out of a
// VRAM rectangle as 32-bit host pixels. Each change to native VRAM records
// its rows for dirty tracking and is repeated on the high-resolution surface
// when there is one, so that the two never drift apart.
//
// Coordinates wrap inside VRAM (columns AND 1023, rows AND 511); on the
// high-resolution surface rows wrap modulo its height and columns modulo
// its width. The common cases run as whole-row block moves.
#include <algorithm>
#include <cstddef>
#include <cstring>

#include "runtime/gpu/gpu_renderer.h"
#include "runtime/gpu/sw_internal.h"

using namespace sw;

namespace {

// ---- scan-out table --------------------------------------------------------------
// 15-bit colour to 0xFFRRGGBB; each channel widened as (c << 3) | (c >> 2).
struct ArgbLut {
    uint32_t v[32768];
    ArgbLut()
    {
        for (uint32_t c = 0; c < 32768; ++c) {
            const uint32_t r = c & 31, g = (c >> 5) & 31, b = (c >> 10) & 31;
            v[c] = 0xFF000000u | ((r << 3 | r >> 2) << 16) | ((g << 3 | g >> 2) << 8) | (b << 3 | b >> 2);
        }
    }
};
const ArgbLut s_argb;

// ---- copy buffers ----------------------------------------------------------------
// One source row, read whole before any of it is written, so copies that
// overlap within a row are exact; and the high-resolution band under it.
uint16_t s_line[1024];
uint16_t s_band[4 * 4 * 1024];

inline uint16_t& hr_at(int row, int col)
{
    return g_hr[size_t(row % g_hr_h) * g_hr_w + size_t(col % g_hr_w)];
}

// The s x s block of native pixel (x, y), x and y already wrapped.
void hr_block(int x, int y, uint16_t v)
{
    const int s = g_scale;
    for (int r = 0; r < s; ++r)
        std::fill_n(&g_hr[size_t(y * s + r) * g_hr_w + size_t(x) * s], s, v);
}

// Every native pixel into its block; each row built once and copied s times.
void hr_rebuild()
{
    const int s = g_scale;
    for (int y = 0; y < 512; ++y) {
        uint16_t* first = &g_hr[size_t(y * s) * g_hr_w];
        const uint16_t* src = g_draw.vram + y * 1024;
        for (int x = 0; x < 1024; ++x)
            std::fill_n(first + x * s, s, src[x]);
        for (int r = 1; r < s; ++r)
            std::memcpy(first + size_t(r) * g_hr_w, first, size_t(g_hr_w) * sizeof(uint16_t));
    }
}

inline uint32_t* out_row(uint32_t* dst, int pitch_bytes, int i)
{
    return reinterpret_cast<uint32_t*>(reinterpret_cast<uint8_t*>(dst) + std::ptrdiff_t(i) * pitch_bytes);
}

}  // namespace

namespace sw {

uint32_t rgb15_to_argb(uint16_t c) { return s_argb.v[c & 0x7FFF]; }

}  // namespace sw

extern "C" {

// ---- fill and copy ------------------------------------------------------------------

// The drawing area, the mask bits and semi-transparency do not apply; bit 15
// of the colour is written as given.
void sw_fill_rect(int x, int y, int w, int h, uint16_t c)
{
    if (w < 1 || h < 1 || !g_draw.vram)
        return;
    const int x0 = x & 1023, y0 = y & 511;
    for (int i = 0; i < h; ++i) {
        uint16_t* row = g_draw.vram + ((y0 + i) & 511) * 1024;
        if (x0 + w <= 1024) {
            std::fill_n(row + x0, w, c);
        } else {
            for (int j = 0; j < w; ++j)
                row[(x0 + j) & 1023] = c;
        }
    }
    mark_dirty_rect(x0, y0, w, h);
    if (!g_hr)
        return;
    const int s = g_scale;
    for (int i = 0; i < h * s; ++i)
        for (int j = 0; j < w * s; ++j)
            hr_at(y0 * s + i, x0 * s + j) = c;
}

void sw_copy_rect(int sx, int sy, int dx, int dy, int w, int h)
{
    if (w < 1 || h < 1 || !g_draw.vram)
        return;
    w = std::min(w, 1024);
    const int s = g_scale;
    const bool hr = g_hr != nullptr;
    const uint16_t force = g_draw.mask_set_bit ? 0x8000 : 0;
    for (int i = 0; i < h; ++i) {
        const int srow = (sy + i) & 511, drow = (dy + i) & 511;
        for (int j = 0; j < w; ++j)
            s_line[j] = g_draw.vram[srow * 1024 + ((sx + j) & 1023)];
        if (hr) {
            const int bw = w * s;
            for (int r = 0; r < s; ++r)
                for (int j = 0; j < w; ++j)
                    for (int q = 0; q < s; ++q)
                        s_band[r * bw + j * s + q] = hr_at(srow * s + r, ((sx + j) & 1023) * s + q);
        }
        uint16_t* out = g_draw.vram + drow * 1024;
        for (int j = 0; j < w; ++j) {
            const int col = (dx + j) & 1023;
            if (g_draw.mask_check_bit && (out[col] & 0x8000))
                continue;
            out[col] = s_line[j] | force;
            if (!hr)
                continue;
            for (int r = 0; r < s; ++r)
                for (int q = 0; q < s; ++q)
                    hr_at(drow * s + r, col * s + q) = s_band[r * w * s + j * s + q] | force;
        }
        mark_dirty_row(drow);
    }
}

// ---- single pixels -------------------------------------------------------------------

void sw_vram_write(int x, int y, uint16_t v)
{
    if (!g_draw.vram)
        return;
    x &= 1023;
    y &= 511;
    g_draw.vram[y * 1024 + x] = v;
    mark_dirty_row(y);
    if (g_hr)
        hr_block(x, y, v);
}

uint16_t sw_vram_read(int x, int y) { return g_draw.vram ? g_draw.vram[(y & 511) * 1024 + (x & 1023)] : 0; }

// ---- bulk transfers ---------------------------------------------------------------------

// No mask rules here: the GPU core applies them while it collects an upload.
void sw_vram_transfer_in(int x, int y, int w, int h, const uint16_t* src)
{
    if (w <= 0 || h <= 0 || !src || !g_draw.vram)
        return;
    if (x == 0 && y == 0 && w == 1024 && h == 512) {
        std::memmove(g_draw.vram, src, size_t(1024) * 512 * sizeof(uint16_t));
        mark_dirty_all();
        if (g_hr)
            hr_rebuild();
        return;
    }
    const int x0 = x & 1023, y0 = y & 511;
    if (x0 + w <= 1024 && y0 + h <= 512 && !g_hr) {
        for (int i = 0; i < h; ++i)
            std::memmove(g_draw.vram + (y0 + i) * 1024 + x0, src + size_t(i) * w, size_t(w) * sizeof(uint16_t));
        mark_dirty_rect(x0, y0, w, h);
        return;
    }
    const int s = g_scale;
    for (int i = 0; i < h; ++i) {
        const int row = (y + i) & 511;
        for (int j = 0; j < w; ++j) {
            const int col = (x + j) & 1023;
            const uint16_t v = src[size_t(i) * w + j];
            g_draw.vram[row * 1024 + col] = v;
            if (g_hr)
                for (int r = 0; r < s; ++r)
                    for (int q = 0; q < s; ++q)
                        hr_at(row * s + r, col * s + q) = v;
        }
        mark_dirty_row(row);
    }
}

void sw_vram_transfer_out(int x, int y, int w, int h, uint16_t* dst)
{
    if (w <= 0 || h <= 0 || !dst || !g_draw.vram)
        return;
    if (x == 0 && y == 0 && w == 1024 && h == 512) {
        std::memcpy(dst, g_draw.vram, size_t(1024) * 512 * sizeof(uint16_t));
        return;
    }
    const int x0 = x & 1023, y0 = y & 511;
    if (x0 + w <= 1024 && y0 + h <= 512) {
        for (int i = 0; i < h; ++i)
            std::memcpy(dst + size_t(i) * w, g_draw.vram + (y0 + i) * 1024 + x0, size_t(w) * sizeof(uint16_t));
        return;
    }
    for (int i = 0; i < h; ++i)
        for (int j = 0; j < w; ++j)
            dst[size_t(i) * w + j] = g_draw.vram[((y + i) & 511) * 1024 + ((x + j) & 1023)];
}

// ---- display output -----------------------------------------------------------------------

// Pixels are always read as 15-bit colours; bit 15 is ignored.
int sw_render_display(uint32_t* dst, int pitch_bytes, int x, int y, int w, int h)
{
    if (w < 1 || h < 1 || !dst || !g_draw.vram)
        return 0;
    const int x0 = x & 1023;
    for (int i = 0; i < h; ++i) {
        const uint16_t* src = g_draw.vram + ((y + i) & 511) * 1024;
        uint32_t* out = out_row(dst, pitch_bytes, i);
        if (x0 + w <= 1024) {
            for (int j = 0; j < w; ++j)
                out[j] = s_argb.v[src[x0 + j] & 0x7FFF];
        } else {
            for (int j = 0; j < w; ++j)
                out[j] = s_argb.v[src[(x0 + j) & 1023] & 0x7FFF];
        }
    }
    return w * h;
}

int sw_render_display_hires(uint32_t* dst, int pitch_bytes, int x, int y, int w, int h)
{
    if (!g_hr)
        return sw_render_display(dst, pitch_bytes, x, y, w, h);
    const int s = g_scale, ow = w * s, oh = h * s;
    if (ow <= 0 || oh <= 0 || !dst)
        return 0;
    for (int i = 0; i < oh; ++i) {
        uint32_t* out = out_row(dst, pitch_bytes, i);
        const int row = (((y * s + i) % g_hr_h) + g_hr_h) % g_hr_h;
        const uint16_t* src = g_hr + size_t(row) * g_hr_w;
        for (int j = 0; j < ow; ++j)
            out[j] = s_argb.v[src[(((x * s + j) % g_hr_w) + g_hr_w) % g_hr_w] & 0x7FFF];
    }
    return ow * oh;
}

}  // extern "C"
