// Software rasteriser: the console's primitives drawn into 16-bit surfaces.
//
// Every draw goes into native VRAM, then again into the high-resolution
// surface and the current wide surface when they exist (sw_surfaces.cpp maps
// the coordinates). The pixel rules are the console's: shading and texture
// modulation on 8-bit channels, dithered to 5 bits when the draw mode asks
// (Gouraud and modulated primitives only, never rectangles), blending on
// 5-bit channels, palettes read through the CLUT cache, texel 0
// transparent, texel bit 15 selecting semi-transparency, mask bit checked
// and set. The written bit 15 of a
// textured pixel is the set-mask flag alone.
//
// This file holds the drawing state, sets each primitive up (its vertices
// on every surface, its attributes and its span routines) and walks lines
// and rectangles; the span routines themselves are in sw_span.inc.
#include <algorithm>
#include <cstddef>
#include <cmath>
#include <cstring>

#include "runtime/gpu/gpu.h"
#include "runtime/gpu/gpu_renderer.h"
#include "runtime/gpu/sw_internal.h"
#include "runtime/gpu/sw_span.h"

namespace sw {

// ---- drawing state -----------------------------------------------------------------
DrawState g_draw;
int g_faithful_authority = 0;  // outlives init
uint64_t g_perspective_triangles = 0;

}  // namespace sw

using namespace sw;

namespace {

// Lines are walked point by point, so their limit bounds the walk.
constexpr int k_line_limit = 1 << 16;

// ---- span routines ---------------------------------------------------------------
const SpanIsa* s_isa = nullptr;  // chosen on first use

const SpanIsa& isa()
{
    if (!s_isa)
        sw::span_isa_select(-1);
    return *s_isa;
}

// The GPU reads an indexed texture's palette through its CLUT cache, which
// it loads from VRAM only when a primitive names another CLUT than the one
// it holds (or another depth): palette words rewritten in VRAM at the same
// place are not seen until then, GP0 0x01 notwithstanding.
void clut_cache_load(int clut_x, int clut_y, int depth)
{
    DrawState& d = g_draw;
    clut_x &= 1023;
    clut_y &= 511;
    const int at = clut_y * 1024 + clut_x;
    if (at == d.clut_cache_at && depth == d.clut_cache_depth)
        return;
    d.clut_cache_at = at;
    d.clut_cache_depth = depth;
    const uint16_t* row = d.vram + clut_y * 1024;
    const int n = depth == 1 ? 256 : 16;
    for (int i = 0; i < n; ++i)
        d.clut_cache[i] = row[(clut_x + i) & 1023];
}

inline int blend_kind() { return g_draw.semi_trans_enabled ? (g_draw.semi_trans_mode & 3) : BLEND_NONE; }

void texture_setup(SpanCtx& c, int clut_x, int clut_y, uint32_t texpage, int scale)
{
    c.vram = g_draw.vram;
    c.xbase = static_cast<int>(texpage & 15u) * 64;
    c.ybase = (texpage & 0x10u) ? 256 : 0;
    c.keep_u = ~(g_draw.tw_mask_x * 8);
    c.or_u = (g_draw.tw_off_x & g_draw.tw_mask_x) * 8;
    c.keep_v = ~(g_draw.tw_mask_y * 8);
    c.or_v = (g_draw.tw_off_y & g_draw.tw_mask_y) * 8;
    c.window = g_draw.tw_mask_x || g_draw.tw_mask_y;
    const int depth = texture_depth(texpage);
    if (depth != 2)
        clut_cache_load(clut_x, clut_y, depth);
    c.clut = g_draw.clut_cache;
    std::memcpy(c.lim, g_draw.uv_lim, sizeof c.lim);
    c.offset = 0.5f / static_cast<float>(scale) - 0.015625f;
    c.mod_r = g_draw.mod_r;
    c.mod_g = g_draw.mod_g;
    c.mod_b = g_draw.mod_b;
    c.mask_or = g_draw.mask_set_bit ? 0x8000 : 0;
    c.dither = false;
}

// Modulation by 128 in every channel leaves texels as they are, unless
// dithering moves them.
bool neutral_modulation()
{
    return g_draw.mod_r == 128 && g_draw.mod_g == 128 && g_draw.mod_b == 128 && !g_draw.dither;
}

void mark_rows(const SwRasterTarget& t, int y)
{
    if (t.native)
        mark_dirty_row(y);
}

bool collinear(const Vertex v[3])
{
    return int64_t(v[1].x - v[0].x) * (v[2].y - v[0].y) == int64_t(v[2].x - v[0].x) * (v[1].y - v[0].y);
}

}  // namespace

namespace sw {

int texture_depth(uint32_t texpage)
{
    const int d = static_cast<int>((texpage >> 7) & 3u);
    return d == 3 ? 2 : d;
}

int span_isa_select(int avx2)
{
    const bool has = __builtin_cpu_supports("avx2");
    const bool use = avx2 < 0 ? has : (avx2 != 0 && has);
    s_isa = use ? &span_isa_avx2() : &span_isa_sse2();
    return use;
}

// Writers test the switch first so that rows cost nothing while it is off.
void mark_dirty_row(int y)
{
    if (g_psx_vram_dirty_tracking)
        gpu_vram_dirty_mark_row_impl(static_cast<uint32_t>(y));
}

void mark_dirty_rect(int x, int y, int w, int h) { gpu_vram_dirty_mark_rect(x, y, w, h); }
void mark_dirty_all() { gpu_vram_dirty_mark_all(); }

SwRasterTarget native_target()
{
    const DrawState& d = g_draw;
    return SwRasterTarget{d.vram, 1024, 512, 1, d.clip_x1, d.clip_y1, d.clip_x2, d.clip_y2, true};
}

// The plain pixel rule for single points (lines).
void put_pixel(const SwRasterTarget& t, int x, int y, uint16_t c)
{
    if (x < 0 || y < 0 || x >= t.width || y >= t.height)
        return;
    if (x < t.clip_left || x > t.clip_right || y < t.clip_top || y > t.clip_bottom)
        return;
    uint16_t& d = t.px[static_cast<std::ptrdiff_t>(y) * t.width + x];
    if (g_draw.mask_check_bit && (d & 0x8000))
        return;
    if (g_draw.semi_trans_enabled)
        c = isa().blend_pixels(d, c, g_draw.semi_trans_mode);
    d = static_cast<uint16_t>(c | (g_draw.mask_set_bit ? 0x8000 : 0));
    mark_rows(t, y);
}

}  // namespace sw

namespace {

// ---- triangle set-up for one target ------------------------------------------------------

// Positions of the triangle on a target; attributes are the same on all.
struct TriangleShape {
    int x[3], y[3];
};

void flat_job(TriangleJob& job, uint16_t c)
{
    job.a0 = job.a1 = 0;
    job.plane = false;
    job.pipe = Pipeline{nullptr, nullptr, isa().plain_shade(blend_kind(), g_draw.mask_check_bit, false)};
    job.ctx.color = c;  // bit 15 of the colour is written as given
    job.ctx.mask_or = g_draw.mask_set_bit ? 0x8000 : 0;
    job.ctx.dither = false;
}

// Colours are 24-bit, 0x00BBGGRR.
void gouraud_job(TriangleJob& job, const uint32_t c[3])
{
    job.a0 = A_R;
    job.a1 = A_B + 1;
    job.plane = true;
    for (int k = 0; k < 3; ++k) {
        job.v[k].a[A_R] = static_cast<float>(c[k] & 255);
        job.v[k].a[A_G] = static_cast<float>((c[k] >> 8) & 255);
        job.v[k].a[A_B] = static_cast<float>((c[k] >> 16) & 255);
    }
    job.pipe = Pipeline{isa().gouraud_attrs, nullptr, isa().plain_shade(blend_kind(), g_draw.mask_check_bit, true),
                        isa().fused(blend_kind(), g_draw.mask_check_bit, false, 0, 0)};
    job.ctx.mask_or = g_draw.mask_set_bit ? 0x8000 : 0;
    job.ctx.dither = g_draw.dither != 0;
}

// Texture coordinates (and colours when shaded) of a textured triangle. The
// console's nearest sampling takes them from the triangle's plane; filtered
// and perspective-correct ones (enhancements) interpolate floats along the
// edges, the perspective products going in when the weights are valid and
// not all equal (equal weights are the affine triangle itself).
void textured_job(TriangleJob& job, const int u[3], const int v[3], const uint32_t* c24, bool raw, int clut_x,
                  int clut_y, uint32_t texpage, int scale)
{
    const float* q = g_draw.perspective_q;
    const bool perspective = g_draw.perspective_valid != 0 && !(q[0] == q[1] && q[1] == q[2]);
    const bool bilinear = g_draw.texture_filter != 0;
    const bool shaded = c24 && !raw;
    for (int k = 0; k < 3; ++k) {
        Vertex& vx = job.v[k];
        vx.a[A_U] = static_cast<float>(u[k]);
        vx.a[A_V] = static_cast<float>(v[k]);
        if (c24) {
            vx.a[A_R] = static_cast<float>(c24[k] & 255);
            vx.a[A_G] = static_cast<float>((c24[k] >> 8) & 255);
            vx.a[A_B] = static_cast<float>((c24[k] >> 16) & 255);
        }
        vx.a[A_Q] = q[k];
        vx.a[A_UQ] = vx.a[A_U] * q[k];
        vx.a[A_VQ] = vx.a[A_V] * q[k];
    }
    job.a0 = A_U;
    job.a1 = perspective ? A_COUNT : shaded ? A_B + 1 : A_V + 1;
    job.plane = !bilinear && !perspective;
    texture_setup(job.ctx, clut_x, clut_y, texpage, scale);
    int mod = raw ? MOD_RAW : shaded ? MOD_SHADED : MOD_FLAT;
    if (mod == MOD_FLAT && neutral_modulation())
        mod = MOD_RAW;
    job.ctx.dither = g_draw.dither && mod != MOD_RAW;
    job.pipe = Pipeline{isa().textured_attrs(bilinear, shaded, perspective), isa().fetch(texture_depth(texpage), bilinear),
                        isa().textured_shade(blend_kind(), g_draw.mask_check_bit, mod)};
    if (!bilinear && !perspective)
        job.pipe.fused = isa().fused(blend_kind(), g_draw.mask_check_bit, true, texture_depth(texpage), mod);
}

// The triangle's positions on each surface: native, high-resolution, wide.
void for_each_target(const int x[3], const int y[3], void (*draw)(const SwRasterTarget&, const TriangleShape&, void*),
                     void* arg)
{
    TriangleShape shape{{x[0], x[1], x[2]}, {y[0], y[1], y[2]}};
    draw(native_target(), shape, arg);

    SwRasterTarget t;
    const bool precise = g_draw.precise_valid != 0;
    if (hr_target(&t)) {
        const int s = t.scale;
        for (int k = 0; k < 3; ++k) {
            shape.x[k] = precise ? scale_precise(g_draw.precise_x16[k], s) : x[k] * s;
            shape.y[k] = precise ? scale_precise(g_draw.precise_y16[k], s) : y[k] * s;
        }
        draw(t, shape, arg);
    }
    if (wide_target(&t)) {
        const int s = t.scale, d = wide_shift();
        float k = 1.0f, centre = 0.0f;
        const bool stretch = !precise && wide_stretch(&k, &centre);
        for (int i = 0; i < 3; ++i) {
            if (precise) {
                shape.x[i] = scale_precise(g_draw.precise_x16[i], s) + s * d;
                shape.y[i] = scale_precise(g_draw.precise_y16[i], s);
            } else {
                shape.x[i] = s * ((stretch ? wide_stretch_x(x[i], k, centre) : x[i]) + d);
                shape.y[i] = y[i] * s;
            }
        }
        draw(t, shape, arg);
    }
}

struct TriangleDraw {
    TriangleJob job;
    bool textured;
    const int* u;
    const int* v;
    const uint32_t* c24;
    bool raw;
    int clut_x, clut_y;
    uint32_t texpage;
};

void draw_triangle_on(const SwRasterTarget& t, const TriangleShape& shape, void* arg)
{
    TriangleDraw& d = *static_cast<TriangleDraw*>(arg);
    for (int k = 0; k < 3; ++k) {
        d.job.v[k].x = shape.x[k];
        d.job.v[k].y = shape.y[k];
    }
    if (d.textured) {
        if (collinear(d.job.v))
            return;
        // The sample offset depends on the surface's scale.
        d.job.ctx.offset = 0.5f / static_cast<float>(t.scale) - 0.015625f;
    }
    isa().raster(t, d.job);
}

void finish_triangle()
{
    g_draw.precise_valid = 0;
    g_draw.perspective_valid = 0;
}

void set_triangle_uv_limits(const int x[3], const int y[3], const int u[3], const int v[3])
{
    if (g_draw.texture_filter)
        sw_tri_uv_limits(x, y, u, v, g_draw.perspective_valid, g_draw.uv_lim);
}

void draw_textured_triangle(const int x[3], const int y[3], const int u[3], const int v[3], const uint32_t* c24,
                            bool raw, int clut_x, int clut_y, uint32_t texpage)
{
    set_triangle_uv_limits(x, y, u, v);
    TriangleDraw d{};
    d.textured = true;
    textured_job(d.job, u, v, c24, raw, clut_x, clut_y, texpage, 1);
    for_each_target(x, y, draw_triangle_on, &d);
    finish_triangle();
}

// ---- rectangles ---------------------------------------------------------------------------

// Rows and columns of a rectangle inside a target's clip and bounds.
struct RectClip {
    int x0, x1, y0, y1;  // inclusive start, exclusive end
};

bool clip_rect(const SwRasterTarget& t, int x, int y, int w, int h, RectClip* r)
{
    const int64_t xe = int64_t(x) + w, ye = int64_t(y) + h;
    r->x0 = std::max({x, t.clip_left, 0});
    r->y0 = std::max({y, t.clip_top, 0});
    r->x1 = static_cast<int>(std::min<int64_t>({xe, int64_t(t.clip_right) + 1, t.width}));
    r->y1 = static_cast<int>(std::min<int64_t>({ye, int64_t(t.clip_bottom) + 1, t.height}));
    return r->x0 < r->x1 && r->y0 < r->y1;
}

Pipeline rect_pipeline(uint32_t texpage, bool bilinear)
{
    int mod = g_draw.raw_texture ? MOD_RAW : MOD_FLAT;
    if (mod == MOD_FLAT && g_draw.mod_r == 128 && g_draw.mod_g == 128 && g_draw.mod_b == 128)
        mod = MOD_RAW;
    return Pipeline{nullptr, isa().fetch(texture_depth(texpage), bilinear),
                    isa().textured_shade(blend_kind(), g_draw.mask_check_bit, mod)};
}

// Per-axis texel steps of a stretched rectangle: texel = base + trunc(j x
// span / size), walked without dividing.
struct TexelStep {
    int q, r;         // current quotient (magnitude) and remainder
    int dq, dr, size; // per-pixel increments of |span| / size
    int base, sign;
};

TexelStep step_make(int base, int span, int size, int j0)
{
    TexelStep s;
    const int mag = std::abs(span);
    const int64_t n = int64_t(j0) * mag;
    s.q = static_cast<int>(n / size);
    s.r = static_cast<int>(n % size);
    s.dq = mag / size;
    s.dr = mag % size;
    s.size = size;
    s.base = base;
    s.sign = span < 0 ? -1 : 1;
    return s;
}

inline int step_value(const TexelStep& s) { return (s.base + s.sign * s.q) & 255; }

inline void step_next(TexelStep& s)
{
    s.q += s.dq;
    s.r += s.dr;
    if (s.r >= s.size) {
        s.r -= s.size;
        ++s.q;
    }
}

}  // namespace

namespace sw {

void raster_flat_rect(const SwRasterTarget& t, int x, int y, int w, int h, uint16_t c)
{
    RectClip r;
    if (w < 1 || h < 1 || !clip_rect(t, x, y, w, h, &r))
        return;
    SpanCtx ctx{};
    ctx.color = c;
    ctx.mask_or = g_draw.mask_set_bit ? 0x8000 : 0;
    const ShadeFn shade = isa().plain_shade(blend_kind(), g_draw.mask_check_bit, false);
    SpanBuf buf;
    buf.dither = dither_row(false, 0, 0);
    for (int yy = r.y0; yy < r.y1; ++yy) {
        uint16_t* row = t.px + static_cast<std::ptrdiff_t>(yy) * t.width;
        for (int xx = r.x0; xx < r.x1; xx += k_chunk)
            shade(ctx, buf, row + xx, std::min(k_chunk, r.x1 - xx));
        mark_rows(t, yy);
    }
}

void raster_textured_rect(const SwRasterTarget& t, int x, int y, int w, int h, int u, int v, int clut_x,
                          int clut_y, uint32_t texpage)
{
    RectClip r;
    if (w < 1 || h < 1 || !clip_rect(t, x, y, w, h, &r))
        return;
    const int s = t.scale;
    const bool bilinear = g_draw.texture_filter != 0;
    SpanCtx ctx;
    texture_setup(ctx, clut_x, clut_y, texpage, s);
    const Pipeline p = rect_pipeline(texpage, bilinear);
    // Flipped, the texture runs backwards; an x-flipped rectangle starts one
    // texel past u, as the console draws it.
    const int du = (texpage & 0x1000u) ? -1 : 1, dv = (texpage & 0x2000u) ? -1 : 1;
    if (du < 0)
        ++u;
    SpanBuf buf;
    buf.dither = dither_row(false, 0, 0);  // rectangles are never dithered
    for (int yy = r.y0; yy < r.y1; ++yy) {
        const int i = yy - y;
        uint16_t* row = t.px + static_cast<std::ptrdiff_t>(yy) * t.width;
        const float vf = static_cast<float>(dv * i) / static_cast<float>(s) + static_cast<float>(v) + ctx.offset;
        for (int xx = r.x0; xx < r.x1; xx += k_chunk) {
            const int n = std::min(k_chunk, r.x1 - xx);
            int j = xx - x;
            if (bilinear) {
                for (int k = 0; k < n; ++k, ++j) {
                    buf.uf[k] = static_cast<float>(du * j) / static_cast<float>(s) + static_cast<float>(u) + ctx.offset;
                    buf.vf[k] = vf;
                }
            } else {
                const int vv = (v + dv * (i / s)) & 255;
                int uq = j / s, ur = j % s;
                for (int k = 0; k < n; ++k) {
                    buf.u[k] = (u + du * uq) & 255;
                    buf.v[k] = vv;
                    if (++ur == s) {
                        ur = 0;
                        ++uq;
                    }
                }
            }
            p.fetch(ctx, buf, n);
            p.shade(ctx, buf, row + xx, n);
        }
        mark_rows(t, yy);
    }
}

void raster_textured_rect_scaled(const SwRasterTarget& t, int x, int y, int w, int h, int u0, int v0, int u1,
                                 int v1, int clut_x, int clut_y, uint32_t texpage)
{
    RectClip r;
    if (w < 1 || h < 1 || !clip_rect(t, x, y, w, h, &r))
        return;
    const bool bilinear = g_draw.texture_filter != 0;
    SpanCtx ctx;
    texture_setup(ctx, clut_x, clut_y, texpage, t.scale);
    const Pipeline p = rect_pipeline(texpage, bilinear);
    const int du = u1 - u0, dv = v1 - v0;
    SpanBuf buf;
    buf.dither = dither_row(false, 0, 0);
    for (int yy = r.y0; yy < r.y1; ++yy) {
        const int i = yy - y;
        uint16_t* row = t.px + static_cast<std::ptrdiff_t>(yy) * t.width;
        const int vv = static_cast<int>((v0 + int64_t(i) * dv / h) & 255);
        const float vf = static_cast<float>(int64_t(i) * dv) / static_cast<float>(h) + static_cast<float>(v0) + ctx.offset;
        TexelStep su = step_make(u0, du, w, r.x0 - x);
        for (int xx = r.x0; xx < r.x1; xx += k_chunk) {
            const int n = std::min(k_chunk, r.x1 - xx);
            if (bilinear) {
                for (int k = 0; k < n; ++k) {
                    const int j = xx - x + k;
                    buf.uf[k] = static_cast<float>(int64_t(j) * du) / static_cast<float>(w) + static_cast<float>(u0) +
                                ctx.offset;
                    buf.vf[k] = vf;
                }
            } else {
                for (int k = 0; k < n; ++k) {
                    buf.u[k] = step_value(su);
                    buf.v[k] = vv;
                    step_next(su);
                }
            }
            p.fetch(ctx, buf, n);
            p.shade(ctx, buf, row + xx, n);
        }
        mark_rows(t, yy);
    }
}

}  // namespace sw

namespace {

// ---- lines ---------------------------------------------------------------------------------

void plot_line_point(int x, int y, uint16_t c)
{
    if (x >= 0 && x <= 1023 && y >= 0 && y <= 511)
        put_pixel(native_target(), x, y, c);
    hr_put_block_opaque(x, y, c);
    wide_put_block_opaque(x, y, c);
}

// Lines step as the console's GPU does: k = the longer of |dx| and |dy|
// steps of a 32.32 position from the start pixel's centre, each axis by
// (d << 32) / k with the quotient pushed away from zero, so that the short
// axis rounds to the nearest pixel; x starts a hair short of the centre, so
// a tie moves y on but not x. The colour steps each 8-bit channel the same
// way in 12 fraction bits, from half a unit; a flat line is a shaded line of
// one colour, and both are dithered when the draw mode asks. Both end
// points are drawn.
void draw_line(int x0, int y0, uint32_t c0, int x1, int y1, uint32_t c1)
{
    if (std::abs(x0) > k_line_limit || std::abs(y0) > k_line_limit || std::abs(x1) > k_line_limit ||
        std::abs(y1) > k_line_limit)
        return;
    const int dx = x1 - x0, dy = y1 - y0;
    const int k = std::max(std::abs(dx), std::abs(dy));
    auto step = [k](int64_t d, int shift) {
        if (k == 0)
            return int64_t(0);
        const int64_t n = d * (int64_t(1) << shift);
        return (n + (d > 0 ? k - 1 : d < 0 ? -(k - 1) : 0)) / k;
    };
    const int64_t sx = step(dx, 32), sy = step(dy, 32);
    int64_t px = (int64_t(x0) << 32) + (int64_t(1) << 31) - 1024, py = (int64_t(y0) << 32) + (int64_t(1) << 31);
    int64_t ch[3], dc[3];
    for (int c = 0; c < 3; ++c) {
        const int a = static_cast<int>((c0 >> (8 * c)) & 255), b = static_cast<int>((c1 >> (8 * c)) & 255);
        ch[c] = (int64_t(a) << 12) + 2048;
        dc[c] = (int64_t(b - a) << 12) / std::max(k, 1);
    }
    for (int i = 0; i <= k; ++i) {
        const int x = static_cast<int>(px >> 32), y = static_cast<int>(py >> 32);
        const int d = g_draw.dither ? k_dither_matrix[y & 3][x & 3] : 0;
        const uint16_t c = static_cast<uint16_t>(dither_cut(static_cast<int>(ch[0] >> 12), d) |
                                                 dither_cut(static_cast<int>(ch[1] >> 12), d) << 5 |
                                                 dither_cut(static_cast<int>(ch[2] >> 12), d) << 10);
        plot_line_point(x, y, c);
        px += sx;
        py += sy;
        for (int j = 0; j < 3; ++j)
            ch[j] += dc[j];
    }
}

// ---- rectangle drawing on every surface ------------------------------------------------------

void set_rect_uv_limits(int u0, int v0, int u1, int v1)
{
    if (g_draw.texture_filter)
        sw_rect_uv_limits(u0, v0, u1, v1, g_draw.uv_lim);
}

}  // namespace

extern "C" {

// ---- state ------------------------------------------------------------------------------------

void sw_renderer_init(uint16_t* vram)
{
    g_draw = DrawState{};
    g_draw.vram = vram;
}

void sw_renderer_rebind_vram(uint16_t* vram) { g_draw.vram = vram; }

void sw_set_semi_transparency(int enabled, int mode)
{
    g_draw.semi_trans_enabled = enabled != 0;
    g_draw.semi_trans_mode = mode & 3;
}

void sw_set_mask_bits(int set_mask, int check_mask)
{
    g_draw.mask_set_bit = set_mask != 0;
    g_draw.mask_check_bit = check_mask != 0;
}

void sw_set_texture_window(uint32_t word)
{
    g_draw.tw_mask_x = static_cast<int>(word & 31u);
    g_draw.tw_mask_y = static_cast<int>((word >> 5) & 31u);
    g_draw.tw_off_x = static_cast<int>((word >> 10) & 31u);
    g_draw.tw_off_y = static_cast<int>((word >> 15) & 31u);
}

void sw_set_color_modulation(int r, int g, int b, int raw)
{
    g_draw.mod_r = r & 255;
    g_draw.mod_g = g & 255;
    g_draw.mod_b = b & 255;
    g_draw.raw_texture = raw != 0;
}

void sw_set_dither(int enabled) { g_draw.dither = enabled != 0; }

void sw_set_draw_area(int left, int top, int right, int bottom)
{
    g_draw.clip_x1 = std::clamp(left, 0, 1023);
    g_draw.clip_y1 = std::clamp(top, 0, 511);
    g_draw.clip_x2 = std::clamp(right, 0, 1023);
    g_draw.clip_y2 = std::clamp(bottom, 0, 511);
}

void sw_get_draw_area(int* left, int* top, int* right, int* bottom)
{
    if (left)
        *left = g_draw.clip_x1;
    if (top)
        *top = g_draw.clip_y1;
    if (right)
        *right = g_draw.clip_x2;
    if (bottom)
        *bottom = g_draw.clip_y2;
}

// Coordinates arrive with the offset applied.
void sw_set_draw_offset(int, int) {}

void sw_clut_cache_drop(void)
{
    g_draw.clut_cache_at = -1;
    g_draw.clut_cache_depth = -1;
}

int sw_set_texture_filter(int mode)
{
    g_draw.texture_filter_req = mode != 0;
    g_draw.texture_filter = g_draw.texture_filter_req && !g_faithful_authority;
    return g_draw.texture_filter_req;
}

int sw_texture_filter(void) { return g_draw.texture_filter; }

int sw_set_faithful_authority(int on)
{
    g_faithful_authority = on != 0;
    g_draw.texture_filter = g_faithful_authority ? 0 : g_draw.texture_filter_req;
    if (g_faithful_authority) {
        g_draw.precise_valid = 0;
        g_draw.perspective_valid = 0;
    }
    return g_draw.texture_filter;
}

int sw_faithful_authority(void) { return g_faithful_authority; }

void sw_set_precise_triangle(int valid, int32_t x0, int32_t y0, int32_t x1, int32_t y1, int32_t x2, int32_t y2)
{
    g_draw.precise_x16[0] = x0;
    g_draw.precise_y16[0] = y0;
    g_draw.precise_x16[1] = x1;
    g_draw.precise_y16[1] = y1;
    g_draw.precise_x16[2] = x2;
    g_draw.precise_y16[2] = y2;
    g_draw.precise_valid = valid && !g_faithful_authority;
}

void sw_set_perspective_triangle(int valid, float q0, float q1, float q2)
{
    g_draw.perspective_q[0] = q0;
    g_draw.perspective_q[1] = q1;
    g_draw.perspective_q[2] = q2;
    const bool weights = valid && q0 > 0.0f && q1 > 0.0f && q2 > 0.0f;
    g_draw.perspective_valid = weights && !g_faithful_authority;
    if (weights)
        ++g_perspective_triangles;
}

uint64_t sw_perspective_triangle_count(void) { return g_perspective_triangles; }

// ---- texture-space boxes --------------------------------------------------------------------------

// A box spanning more than one 256-texel block (a flipped sprite may start
// below 0) is the whole page's range.
static void finish_uv_axis(int lo, int hi, int* out_lo, int* out_hi)
{
    if ((lo ^ hi) & ~255) {
        *out_lo = 0;
        *out_hi = 255;
    } else {
        *out_lo = lo & 255;
        *out_hi = hi & 255;
    }
}

static void rect_uv_axis(int a, int b, int* lo_out, int* hi_out)
{
    int lo = std::min(a, b), hi = std::max(a, b);
    if (b > a)
        hi -= 1;
    else if (b < a && lo < hi)
        lo += 1;
    finish_uv_axis(lo, hi, lo_out, hi_out);
}

void sw_rect_uv_limits(int u0, int v0, int u1, int v1, int box[4])
{
    rect_uv_axis(u0, u1, &box[0], &box[2]);
    rect_uv_axis(v0, v1, &box[1], &box[3]);
}

// The last texel column (or row) a triangle's edge can reach is excluded
// when the coordinate grows toward that edge, as the span ends exclude it.
static void tri_uv_axis(const int xs[3], const int ys[3], const int c[3], int perspective, int* lo_out, int* hi_out)
{
    int lo = std::min({c[0], c[1], c[2]}), hi = std::max({c[0], c[1], c[2]});
    if (!perspective) {
        const int64_t area = int64_t(xs[1] - xs[0]) * (ys[2] - ys[0]) - int64_t(xs[2] - xs[0]) * (ys[1] - ys[0]);
        const int64_t gx = int64_t(c[0]) * (ys[1] - ys[2]) + int64_t(c[1]) * (ys[2] - ys[0]) + int64_t(c[2]) * (ys[0] - ys[1]);
        const int64_t gy = int64_t(c[0]) * (xs[2] - xs[1]) + int64_t(c[1]) * (xs[0] - xs[2]) + int64_t(c[2]) * (xs[1] - xs[0]);
        int64_t g = 0;
        if (area != 0)
            g = gx == 0 ? gy : gy == 0 ? gx : 0;
        if (area < 0)
            g = -g;
        if (g > 0 && lo < hi)
            hi -= 1;
        if (g < 0 && lo < hi)
            lo += 1;
    }
    finish_uv_axis(lo, hi, lo_out, hi_out);
}

void sw_tri_uv_limits(const int xs[3], const int ys[3], const int us[3], const int vs[3], int perspective, int box[4])
{
    tri_uv_axis(xs, ys, us, perspective, &box[0], &box[2]);
    tri_uv_axis(xs, ys, vs, perspective, &box[1], &box[3]);
}

// ---- drawing ---------------------------------------------------------------------------------------

void sw_draw_flat_triangle(int x0, int y0, int x1, int y1, int x2, int y2, uint16_t c)
{
    const int x[3] = {x0, x1, x2}, y[3] = {y0, y1, y2};
    TriangleDraw d{};
    flat_job(d.job, c);
    for_each_target(x, y, draw_triangle_on, &d);
    finish_triangle();
}

void sw_draw_gouraud_triangle(int x0, int y0, uint32_t c0, int x1, int y1, uint32_t c1, int x2, int y2,
                              uint32_t c2)
{
    const int x[3] = {x0, x1, x2}, y[3] = {y0, y1, y2};
    const uint32_t c[3] = {c0, c1, c2};
    TriangleDraw d{};
    gouraud_job(d.job, c);
    for_each_target(x, y, draw_triangle_on, &d);
    finish_triangle();
}

void sw_draw_textured_triangle(int x0, int y0, int u0, int v0, int x1, int y1, int u1, int v1, int x2, int y2,
                               int u2, int v2, int clut_x, int clut_y, uint32_t texpage)
{
    const int x[3] = {x0, x1, x2}, y[3] = {y0, y1, y2}, u[3] = {u0, u1, u2}, v[3] = {v0, v1, v2};
    draw_textured_triangle(x, y, u, v, nullptr, g_draw.raw_texture != 0, clut_x, clut_y, texpage);
}

void sw_draw_shaded_textured_triangle(int x0, int y0, int u0, int v0, uint32_t c0, int x1, int y1, int u1,
                                      int v1, uint32_t c1, int x2, int y2, int u2, int v2, uint32_t c2,
                                      int clut_x, int clut_y, uint32_t texpage, int raw)
{
    const int x[3] = {x0, x1, x2}, y[3] = {y0, y1, y2}, u[3] = {u0, u1, u2}, v[3] = {v0, v1, v2};
    const uint32_t c[3] = {c0, c1, c2};
    draw_textured_triangle(x, y, u, v, c, raw != 0, clut_x, clut_y, texpage);
}

void sw_draw_flat_rect(int x, int y, int w, int h, uint16_t c)
{
    raster_flat_rect(native_target(), x, y, w, h, c);
    SwRasterTarget t;
    if (hr_target(&t))
        raster_flat_rect(t, x * t.scale, y * t.scale, w * t.scale, h * t.scale, c);
    if (wide_target(&t)) {
        const int s = t.scale;
        const int a = g_wide_w - 2 * g_wide_off;
        float k, centre;
        if (a > 0 && g_wide_cur_base >= x && x + w - g_wide_cur_base >= a) {
            raster_flat_rect(t, 0, y * s, s * g_wide_w, h * s, c);
        } else if (wide_stretch(&k, &centre)) {
            const int xa = wide_stretch_x(x, k, centre), xb = wide_stretch_x(x + w, k, centre);
            raster_flat_rect(t, s * (xa + wide_shift()), y * s, s * (xb - xa), h * s, c);
        } else {
            raster_flat_rect(t, s * (x + wide_shift()), y * s, s * w, h * s, c);
        }
    }
}

void sw_draw_textured_rect(int x, int y, int w, int h, int u, int v, int clut_x, int clut_y, uint32_t texpage)
{
    set_rect_uv_limits(u, v, u + w, v + h);
    raster_textured_rect(native_target(), x, y, w, h, u, v, clut_x, clut_y, texpage);
    SwRasterTarget t;
    if (hr_target(&t))
        raster_textured_rect(t, x * t.scale, y * t.scale, w * t.scale, h * t.scale, u, v, clut_x, clut_y, texpage);
    if (wide_target(&t)) {
        const int s = t.scale;
        float k, centre;
        if (w >= 1 && h >= 1 && wide_stretch(&k, &centre)) {
            const int xa = wide_stretch_x(x, k, centre), xb = wide_stretch_x(x + w, k, centre);
            raster_textured_rect_scaled(t, s * (xa + wide_shift()), y * s, s * (xb - xa), h * s, u, v, u + w, v + h,
                                        clut_x, clut_y, texpage);
        } else {
            raster_textured_rect(t, s * (x + wide_shift()), y * s, s * w, h * s, u, v, clut_x, clut_y, texpage);
        }
    }
}

void sw_draw_textured_rect_scaled(int x, int y, int w, int h, int u0, int v0, int u1, int v1, int clut_x,
                                  int clut_y, uint32_t texpage)
{
    set_rect_uv_limits(u0, v0, u1, v1);
    raster_textured_rect_scaled(native_target(), x, y, w, h, u0, v0, u1, v1, clut_x, clut_y, texpage);
    SwRasterTarget t;
    if (hr_target(&t))
        raster_textured_rect_scaled(t, x * t.scale, y * t.scale, w * t.scale, h * t.scale, u0, v0, u1, v1, clut_x,
                                    clut_y, texpage);
    if (wide_target(&t)) {
        const int s = t.scale;
        float k, centre;
        int xa = x, xb = x + w;
        if (w >= 1 && h >= 1 && wide_stretch(&k, &centre)) {
            xa = wide_stretch_x(x, k, centre);
            xb = wide_stretch_x(x + w, k, centre);
        }
        raster_textured_rect_scaled(t, s * (xa + wide_shift()), y * s, s * (xb - xa), h * s, u0, v0, u1, v1, clut_x,
                                    clut_y, texpage);
    }
}

void sw_draw_line(int x0, int y0, int x1, int y1, uint32_t c) { draw_line(x0, y0, c, x1, y1, c); }

void sw_draw_shaded_line(int x0, int y0, uint32_t c0, int x1, int y1, uint32_t c1)
{
    draw_line(x0, y0, c0, x1, y1, c1);
}

}  // extern "C"
