// Software rasteriser: the console's primitives drawn into 16-bit surfaces.
//
// Every draw goes into native VRAM, then again into the high-resolution
// surface and the current wide surface when they exist (sw_surfaces.cpp maps
// the coordinates). The pixel rules are the console's: colour arithmetic on
// 5-bit channels, texel 0 transparent, texel bit 15 selecting
// semi-transparency, mask bit checked and set. The written bit 15 of a
// textured pixel is the set-mask flag alone.
//
// Spans run as three passes over chunks of up to 64 pixels: attributes
// (vectorised), texel fetch, and shading with the write. Each pass is a
// function chosen once per primitive from templates over the texture depth,
// the blend mode, the mask check and the modulation, so the inner loops
// carry no test of the texture mode, no division and no indirect call.
//
// Interpolation follows exact float formulas (t = i / n across a span); the
// span computes i / n as float(i * (1.0 / n)) in double, which rounds to the
// same float as the division for every span this GPU can draw, so results
// do not depend on how the pass is vectorised. Floating-point contraction is
// off for this file (see CMakeLists.txt) for the same reason.
#include <emmintrin.h>

#include <algorithm>
#include <cstddef>
#include <cmath>
#include <cstring>

#include "runtime/gpu/gpu.h"
#include "runtime/gpu/gpu_renderer.h"
#include "runtime/gpu/sw_internal.h"

namespace sw {

// ---- drawing state -----------------------------------------------------------------
uint16_t* g_vram = nullptr;
int g_clip_x1 = 0, g_clip_y1 = 0, g_clip_x2 = 1023, g_clip_y2 = 511;
int g_semi_trans_enabled = 0, g_semi_trans_mode = 0;
int g_mask_set_bit = 0, g_mask_check_bit = 0;
int g_tw_mask_x = 0, g_tw_mask_y = 0, g_tw_off_x = 0, g_tw_off_y = 0;
int g_mod_r = 16, g_mod_g = 16, g_mod_b = 16, g_raw_texture = 0;
int g_texture_filter_req = 0, g_texture_filter = 0;
int g_faithful_authority = 0;  // outlives init

// ---- per-triangle inputs ---------------------------------------------------------------
int g_precise_valid = 0;
int32_t g_precise_x16[3] = {}, g_precise_y16[3] = {};
int g_perspective_valid = 0;
float g_perspective_q[3] = {};
uint64_t g_perspective_triangles = 0;
int g_uv_lim[4] = {0, 0, 255, 255};

}  // namespace sw

using namespace sw;

namespace {

// ---- tables ----------------------------------------------------------------------
// (texel channel x modulation channel) >> 4, saturating at 31; index m << 5 | t.
struct ModLut {
    uint8_t v[1024];
    ModLut()
    {
        for (int m = 0; m < 32; ++m)
            for (int t = 0; t < 32; ++t)
                v[m << 5 | t] = static_cast<uint8_t>(std::min((t * m) >> 4, 31));
    }
};
const ModLut s_mod;

// Primitives with a vertex this far out are not drawn: the GPU never sends
// them, and keeping coordinates small keeps the 32.32 edge arithmetic exact.
constexpr int k_coord_limit = 1 << 24;
// Lines are walked point by point, so their limit bounds the walk.
constexpr int k_line_limit = 1 << 16;

// ---- pixel rules ----------------------------------------------------------------------

enum Blend { BLEND_NONE = -1, BLEND_AVG = 0, BLEND_ADD = 1, BLEND_SUB = 2, BLEND_ADD_QUARTER = 3 };

// Channels spread to 11-bit lanes (bits 0-4, 11-15, 22-26) so that one add
// or subtract works on all three with room for the carry.
inline uint32_t spread(uint32_t c) { return (c & 0x1Fu) | ((c & 0x3E0u) << 6) | ((c & 0x7C00u) << 12); }
inline uint16_t unspread(uint32_t s)
{
    return static_cast<uint16_t>((s & 0x1Fu) | ((s >> 6) & 0x3E0u) | ((s >> 12) & 0x7C00u));
}
constexpr uint32_t k_lane_carry = 0x20u | (0x20u << 11) | (0x20u << 22);

template <int MODE>
inline uint16_t blend(uint16_t back, uint16_t front)
{
    if constexpr (MODE == BLEND_AVG) {
        return static_cast<uint16_t>(((back >> 1) & 0x3DEFu) + ((front >> 1) & 0x3DEFu) + (back & front & 0x0421u));
    } else if constexpr (MODE == BLEND_SUB) {
        const uint32_t d = (spread(back) | k_lane_carry) - spread(front);
        const uint32_t keep = d & k_lane_carry;  // carry bit still set: no borrow, result >= 0
        return unspread(d & (keep - (keep >> 5)));
    } else {
        const uint32_t f = MODE == BLEND_ADD ? spread(front) : spread((front >> 2) & 0x1CE7u);
        const uint32_t s = spread(back) + f;
        const uint32_t over = s & k_lane_carry;
        return unspread(s | (over - (over >> 5)));
    }
}

uint16_t blend_pixels(uint16_t back, uint16_t front, int mode)
{
    switch (mode & 3) {
    case 0: return blend<BLEND_AVG>(back, front);
    case 1: return blend<BLEND_ADD>(back, front);
    case 2: return blend<BLEND_SUB>(back, front);
    default: return blend<BLEND_ADD_QUARTER>(back, front);
    }
}

inline int blend_kind() { return g_semi_trans_enabled ? (g_semi_trans_mode & 3) : BLEND_NONE; }

// ---- texture addressing ----------------------------------------------------------------

// Everything a span needs that stays fixed for one primitive.
struct SpanCtx {
    const uint16_t* vram;
    int xbase, ybase;
    int keep_u, or_u, keep_v, or_v;  // texture window
    int clut_x;
    const uint16_t* clut_row;
    bool window;
    int lim[4];
    float offset;                    // bilinear sample offset
    int mod_r, mod_g, mod_b;         // flat modulation
    uint16_t color;                  // flat colour
    uint16_t mask_or;
};

void texture_setup(SpanCtx& c, int clut_x, int clut_y, uint32_t texpage, int scale)
{
    c.vram = g_vram;
    c.xbase = static_cast<int>(texpage & 15u) * 64;
    c.ybase = (texpage & 0x10u) ? 256 : 0;
    c.keep_u = ~(g_tw_mask_x * 8);
    c.or_u = (g_tw_off_x & g_tw_mask_x) * 8;
    c.keep_v = ~(g_tw_mask_y * 8);
    c.or_v = (g_tw_off_y & g_tw_mask_y) * 8;
    c.window = g_tw_mask_x || g_tw_mask_y;
    c.clut_x = clut_x;
    c.clut_row = g_vram + (clut_y & 511) * 1024;
    std::memcpy(c.lim, g_uv_lim, sizeof c.lim);
    c.offset = 0.5f / static_cast<float>(scale) - 0.015625f;
    c.mod_r = g_mod_r;
    c.mod_g = g_mod_g;
    c.mod_b = g_mod_b;
    c.mask_or = g_mask_set_bit ? 0x8000 : 0;
}

int texture_depth(uint32_t texpage)
{
    const int d = static_cast<int>((texpage >> 7) & 3u);
    return d == 3 ? 2 : d;
}

// u, v in 0..255.
template <int DEPTH>
inline uint16_t fetch(const SpanCtx& c, int u, int v)
{
    u = (u & c.keep_u) | c.or_u;
    v = (v & c.keep_v) | c.or_v;
    const uint16_t* row = c.vram + ((c.ybase + v) & 511) * 1024;
    if constexpr (DEPTH == 2) {
        return row[(c.xbase + u) & 1023];
    } else if constexpr (DEPTH == 1) {
        const unsigned index = (row[(c.xbase + (u >> 1)) & 1023] >> ((u & 1) * 8)) & 0xFFu;
        return c.clut_row[(c.clut_x + static_cast<int>(index)) & 1023];
    } else {
        const unsigned index = (row[(c.xbase + (u >> 2)) & 1023] >> ((u & 3) * 4)) & 0xFu;
        return c.clut_row[(c.clut_x + static_cast<int>(index)) & 1023];
    }
}

template <int DEPTH>
uint16_t fetch_bilinear(const SpanCtx& c, float u, float v)
{
    const float fu0 = std::floor(u), fv0 = std::floor(v);
    int bu = static_cast<int>(fu0) & 255, bv = static_cast<int>(fv0) & 255;
    const int fu = static_cast<int>((u - fu0) * 256.0f), fv = static_cast<int>((v - fv0) * 256.0f);
    int nu = fu < 128 ? bu - 1 : bu + 1, nv = fv < 128 ? bv - 1 : bv + 1;
    const int du = std::min(std::abs(fu - 128), 128), dv = std::min(std::abs(fv - 128), 128);
    if (c.window) {
        nu &= 255;
        nv &= 255;
    } else {
        bu = std::clamp(bu, c.lim[0], c.lim[2]);
        nu = std::clamp(nu, c.lim[0], c.lim[2]);
        bv = std::clamp(bv, c.lim[1], c.lim[3]);
        nv = std::clamp(nv, c.lim[1], c.lim[3]);
    }
    const uint16_t t[4] = {fetch<DEPTH>(c, bu, bv), fetch<DEPTH>(c, nu, bv), fetch<DEPTH>(c, bu, nv),
                           fetch<DEPTH>(c, nu, nv)};
    if (t[0] == 0)
        return 0;
    const int w[4] = {(256 - du) * (256 - dv), du * (256 - dv), (256 - du) * dv, du * dv};
    int total = 0, semi = 0, r = 0, g = 0, b = 0;
    for (int k = 0; k < 4; ++k) {
        const int wk = t[k] ? w[k] : 0;
        total += wk;
        if (t[k] & 0x8000)
            semi += wk;
        r += wk * (t[k] & 31);
        g += wk * ((t[k] >> 5) & 31);
        b += wk * ((t[k] >> 10) & 31);
    }
    // total > 0: the base texel is nonzero and its weight is at least 128 * 128.
    const int out = (r / total) | ((g / total) << 5) | ((b / total) << 10);
    return static_cast<uint16_t>(out | (2 * semi >= total ? 0x8000 : 0));
}

// ---- span passes -------------------------------------------------------------------------

constexpr int k_chunk = 64;

struct SpanBuf {
    alignas(16) int u[k_chunk];
    alignas(16) int v[k_chunk];
    alignas(16) float uf[k_chunk];
    alignas(16) float vf[k_chunk];
    alignas(16) int16_t r[k_chunk];
    alignas(16) int16_t g[k_chunk];
    alignas(16) int16_t b[k_chunk];
    alignas(16) uint16_t tex[k_chunk];
};

// Attribute slots of a vertex: texture coordinates, colour, perspective.
enum { A_U, A_V, A_R, A_G, A_B, A_Q, A_UQ, A_VQ, A_COUNT };

// One span of a triangle: left values and right-minus-left deltas of the
// attributes, and i / n with i the pixel's distance from the left edge.
struct SpanAttrs {
    float left[A_COUNT];
    float delta[A_COUNT];
    double rcp;         // 1.0 / n
    const float* t;     // i / n for i = 0 .. n + 7 when n is small, else null
};

// i / n, the float division, for every span width up to k_t_max: short
// spans read their t instead of working it out. Each width's row is padded
// so that a span may read eight lanes past its end.
constexpr int k_t_max = 64;
struct TTable {
    int start[k_t_max + 1];
    float v[(k_t_max + 1) * (k_t_max + 8) + 8];
    TTable()
    {
        int at = 0;
        for (int n = 1; n <= k_t_max; ++n) {
            start[n] = at;
            for (int i = 0; i < n + 8; ++i)
                v[at + i] = static_cast<float>(i) / static_cast<float>(n);
            at += n + 8;
        }
        start[0] = 0;
    }
};
const TTable s_t;

inline const float* t_row(int n) { return n <= k_t_max ? s_t.v + s_t.start[n] : nullptr; }

// t for the four pixels i0 .. i0 + 3.
inline __m128 span_t(int i0, __m128d rcp)
{
    const __m128i i = _mm_add_epi32(_mm_set1_epi32(i0), _mm_set_epi32(3, 2, 1, 0));
    const __m128 lo = _mm_cvtpd_ps(_mm_mul_pd(_mm_cvtepi32_pd(i), rcp));
    const __m128 hi = _mm_cvtpd_ps(_mm_mul_pd(_mm_cvtepi32_pd(_mm_shuffle_epi32(i, 0xEE)), rcp));
    return _mm_movelh_ps(lo, hi);
}

// t for the eight pixels i0 .. i0 + 7, from the table when the span has one.
inline void span_t8(const SpanAttrs& a, int i0, __m128d rcp, __m128* t0, __m128* t1)
{
    if (a.t) {
        *t0 = _mm_loadu_ps(a.t + i0);
        *t1 = _mm_loadu_ps(a.t + i0 + 4);
    } else {
        *t0 = span_t(i0, rcp);
        *t1 = span_t(i0 + 4, rcp);
    }
}

inline float span_t_scalar(int i, double rcp) { return static_cast<float>(static_cast<double>(i) * rcp); }

inline __m128 lerp4(__m128 t, float left, float delta)
{
    return _mm_add_ps(_mm_set1_ps(left), _mm_mul_ps(t, _mm_set1_ps(delta)));
}

// Packs eight int32 colour values to int16 clamped to 0..31.
inline void store_channel8(int16_t* out, __m128i a, __m128i b)
{
    __m128i p = _mm_packs_epi32(a, b);
    p = _mm_max_epi16(_mm_min_epi16(p, _mm_set1_epi16(31)), _mm_setzero_si128());
    _mm_store_si128(reinterpret_cast<__m128i*>(out), p);
}

// Texture coordinates and colours of a textured span. FLOAT_UV keeps them as
// floats with the sample offset (bilinear), SHADED interpolates colour.
template <bool FLOAT_UV, bool SHADED>
void attrs_affine(const SpanCtx& c, const SpanAttrs& a, SpanBuf& out, int i0, int n)
{
    const __m128d rcp = _mm_set1_pd(a.rcp);
    for (int k = 0; k < n; k += 8) {
        const __m128 t0 = span_t(i0 + k, rcp), t1 = span_t(i0 + k + 4, rcp);
        const __m128 u0 = lerp4(t0, a.left[A_U], a.delta[A_U]), u1 = lerp4(t1, a.left[A_U], a.delta[A_U]);
        const __m128 v0 = lerp4(t0, a.left[A_V], a.delta[A_V]), v1 = lerp4(t1, a.left[A_V], a.delta[A_V]);
        if constexpr (FLOAT_UV) {
            const __m128 off = _mm_set1_ps(c.offset);
            _mm_store_ps(out.uf + k, _mm_add_ps(u0, off));
            _mm_store_ps(out.uf + k + 4, _mm_add_ps(u1, off));
            _mm_store_ps(out.vf + k, _mm_add_ps(v0, off));
            _mm_store_ps(out.vf + k + 4, _mm_add_ps(v1, off));
        } else {
            const __m128i m = _mm_set1_epi32(255);
            _mm_store_si128(reinterpret_cast<__m128i*>(out.u + k), _mm_and_si128(_mm_cvttps_epi32(u0), m));
            _mm_store_si128(reinterpret_cast<__m128i*>(out.u + k + 4), _mm_and_si128(_mm_cvttps_epi32(u1), m));
            _mm_store_si128(reinterpret_cast<__m128i*>(out.v + k), _mm_and_si128(_mm_cvttps_epi32(v0), m));
            _mm_store_si128(reinterpret_cast<__m128i*>(out.v + k + 4), _mm_and_si128(_mm_cvttps_epi32(v1), m));
        }
        if constexpr (SHADED) {
            int16_t* ch[3] = {out.r, out.g, out.b};
            for (int j = 0; j < 3; ++j) {
                const float l = a.left[A_R + j], d = a.delta[A_R + j];
                store_channel8(ch[j] + k, _mm_cvttps_epi32(lerp4(t0, l, d)), _mm_cvttps_epi32(lerp4(t1, l, d)));
            }
        }
    }
}

// The perspective form divides per pixel: u x q and v x q interpolated over
// q, falling back to the affine value where q vanishes.
template <bool FLOAT_UV, bool SHADED>
void attrs_perspective(const SpanCtx& c, const SpanAttrs& a, SpanBuf& out, int i0, int n)
{
    for (int k = 0; k < n; ++k) {
        const float t = span_t_scalar(i0 + k, a.rcp);
        float u = a.left[A_U] + t * a.delta[A_U];
        float v = a.left[A_V] + t * a.delta[A_V];
        const float q = a.left[A_Q] + t * a.delta[A_Q];
        if (q > 1e-12f) {
            u = (a.left[A_UQ] + t * a.delta[A_UQ]) / q;
            v = (a.left[A_VQ] + t * a.delta[A_VQ]) / q;
        }
        if constexpr (FLOAT_UV) {
            out.uf[k] = u + c.offset;
            out.vf[k] = v + c.offset;
        } else {
            out.u[k] = _mm_cvtt_ss2si(_mm_set_ss(u)) & 255;
            out.v[k] = _mm_cvtt_ss2si(_mm_set_ss(v)) & 255;
        }
        if constexpr (SHADED) {
            int16_t* ch[3] = {out.r, out.g, out.b};
            for (int j = 0; j < 3; ++j) {
                const int x = _mm_cvtt_ss2si(_mm_set_ss(a.left[A_R + j] + t * a.delta[A_R + j]));
                ch[j][k] = static_cast<int16_t>(std::clamp(x, 0, 31));
            }
        }
    }
}

// Gouraud colour of an untextured span: integer edge values, the step
// truncated before it is added.
void attrs_gouraud(const SpanCtx&, const SpanAttrs& a, SpanBuf& out, int i0, int n)
{
    const __m128d rcp = _mm_set1_pd(a.rcp);
    int16_t* ch[3] = {out.r, out.g, out.b};
    for (int k = 0; k < n; k += 8) {
        const __m128 t0 = span_t(i0 + k, rcp), t1 = span_t(i0 + k + 4, rcp);
        for (int j = 0; j < 3; ++j) {
            const __m128i l = _mm_set1_epi32(static_cast<int>(a.left[A_R + j]));
            const __m128 d = _mm_set1_ps(a.delta[A_R + j]);
            store_channel8(ch[j] + k, _mm_add_epi32(l, _mm_cvttps_epi32(_mm_mul_ps(t0, d))),
                           _mm_add_epi32(l, _mm_cvttps_epi32(_mm_mul_ps(t1, d))));
        }
    }
}

// Texel addressing of four lanes, from texture coordinates truncated to
// integers: the window, then the VRAM index of the pixel holding each texel
// and the shift of an indexed texel's bits inside it.
struct TexelAddressing {
    __m128i keep_u, or_u, keep_v, or_v, xbase, ybase;

    explicit TexelAddressing(const SpanCtx& c)
        : keep_u(_mm_set1_epi32(c.keep_u & 255)), or_u(_mm_set1_epi32(c.or_u)),
          keep_v(_mm_set1_epi32(c.keep_v & 255)), or_v(_mm_set1_epi32(c.or_v)), xbase(_mm_set1_epi32(c.xbase)),
          ybase(_mm_set1_epi32(c.ybase))
    {
    }

    template <int DEPTH>
    void lanes(__m128i u, __m128i v, uint32_t* addr, uint32_t* shifts) const
    {
        u = _mm_or_si128(_mm_and_si128(u, keep_u), or_u);
        v = _mm_or_si128(_mm_and_si128(v, keep_v), or_v);
        const __m128i row = _mm_slli_epi32(_mm_and_si128(_mm_add_epi32(ybase, v), _mm_set1_epi32(511)), 10);
        __m128i col = u;
        if constexpr (DEPTH == 1) {
            col = _mm_srli_epi32(u, 1);
            _mm_store_si128(reinterpret_cast<__m128i*>(shifts), _mm_slli_epi32(_mm_and_si128(u, _mm_set1_epi32(1)), 3));
        } else if constexpr (DEPTH == 0) {
            col = _mm_srli_epi32(u, 2);
            _mm_store_si128(reinterpret_cast<__m128i*>(shifts), _mm_slli_epi32(_mm_and_si128(u, _mm_set1_epi32(3)), 2));
        }
        col = _mm_and_si128(_mm_add_epi32(xbase, col), _mm_set1_epi32(1023));
        _mm_store_si128(reinterpret_cast<__m128i*>(addr), _mm_or_si128(row, col));
    }
};

template <int DEPTH>
inline unsigned read_texel(const SpanCtx& c, uint32_t addr, uint32_t shift)
{
    const unsigned word = c.vram[addr];
    if constexpr (DEPTH == 2)
        return word;
    else
        return c.clut_row[(c.clut_x + static_cast<int>((word >> shift) & (DEPTH == 1 ? 0xFFu : 0xFu))) & 1023];
}

template <int DEPTH>
void fetch_nearest(const SpanCtx& c, SpanBuf& b, int n)
{
    const TexelAddressing at(c);
    alignas(16) uint32_t shifts[k_chunk];
    for (int k = 0; k < n; k += 4)
        at.lanes<DEPTH>(_mm_load_si128(reinterpret_cast<const __m128i*>(b.u + k)),
                        _mm_load_si128(reinterpret_cast<const __m128i*>(b.v + k)), reinterpret_cast<uint32_t*>(b.u + k),
                        shifts + k);
    for (int k = 0; k < n; ++k)
        b.tex[k] = static_cast<uint16_t>(read_texel<DEPTH>(c, static_cast<uint32_t>(b.u[k]), shifts[k]));
}

template <int DEPTH>
void fetch_linear(const SpanCtx& c, SpanBuf& b, int n)
{
    for (int k = 0; k < n; ++k)
        b.tex[k] = fetch_bilinear<DEPTH>(c, b.uf[k], b.vf[k]);
}

enum Modulation { MOD_RAW, MOD_FLAT, MOD_SHADED };

// ---- shading: eight pixels at a time, the span's last few one by one -------------

inline __m128i load8(const void* p) { return _mm_loadu_si128(static_cast<const __m128i*>(p)); }

inline __m128i sel(__m128i mask, __m128i a, __m128i b)
{
    return _mm_or_si128(_mm_and_si128(mask, a), _mm_andnot_si128(mask, b));
}

// The blend of eight pixels, the same arithmetic as blend<MODE> per lane.
template <int MODE>
inline __m128i blend8(__m128i back, __m128i front)
{
    if constexpr (MODE == BLEND_AVG) {
        const __m128i half = _mm_set1_epi16(0x3DEF);
        return _mm_add_epi16(_mm_add_epi16(_mm_and_si128(_mm_srli_epi16(back, 1), half),
                                           _mm_and_si128(_mm_srli_epi16(front, 1), half)),
                             _mm_and_si128(_mm_and_si128(back, front), _mm_set1_epi16(0x0421)));
    } else {
        const __m128i m = _mm_set1_epi16(31);
        __m128i out = _mm_setzero_si128();
        for (int shift = 0; shift <= 10; shift += 5) {
            const __m128i b = _mm_and_si128(_mm_srli_epi16(back, shift), m);
            __m128i f = _mm_and_si128(_mm_srli_epi16(front, shift), m);
            __m128i r;
            if constexpr (MODE == BLEND_SUB) {
                r = _mm_subs_epu16(b, f);
            } else {
                if constexpr (MODE == BLEND_ADD_QUARTER)
                    f = _mm_srli_epi16(f, 2);
                r = _mm_min_epi16(_mm_add_epi16(b, f), m);
            }
            out = _mm_or_si128(out, _mm_slli_epi16(r, shift));
        }
        return out;
    }
}

// The textured pixel rule for eight lanes: texels t, modulation channels
// r, g, b (5-bit), destination d; returns what the eight pixels become.
template <int BLEND, bool CHECK, int MOD>
inline __m128i textured8(__m128i t, __m128i r, __m128i g, __m128i b, __m128i d, __m128i mask_or)
{
    const __m128i m31 = _mm_set1_epi16(31);
    __m128i col;
    if constexpr (MOD == MOD_RAW) {
        col = _mm_and_si128(t, _mm_set1_epi16(0x7FFF));
    } else {
        const __m128i cr = _mm_min_epi16(_mm_srli_epi16(_mm_mullo_epi16(_mm_and_si128(t, m31), r), 4), m31);
        const __m128i cg = _mm_min_epi16(_mm_srli_epi16(_mm_mullo_epi16(_mm_and_si128(_mm_srli_epi16(t, 5), m31), g), 4), m31);
        const __m128i cb = _mm_min_epi16(_mm_srli_epi16(_mm_mullo_epi16(_mm_and_si128(_mm_srli_epi16(t, 10), m31), b), 4), m31);
        col = _mm_or_si128(_mm_or_si128(cr, _mm_slli_epi16(cg, 5)), _mm_slli_epi16(cb, 10));
    }
    if constexpr (BLEND != BLEND_NONE)
        col = sel(_mm_srai_epi16(t, 15), blend8<BLEND>(d, col), col);
    __m128i skip = _mm_cmpeq_epi16(t, _mm_setzero_si128());
    if constexpr (CHECK)
        skip = _mm_or_si128(skip, _mm_srai_epi16(d, 15));
    return sel(skip, d, _mm_or_si128(col, mask_or));
}

template <int BLEND, bool CHECK, int MOD>
void shade_textured_tail(const SpanCtx& c, const SpanBuf& b, uint16_t* dst, int k0, int n)
{
    const uint8_t* lr = s_mod.v + (c.mod_r << 5);
    const uint8_t* lg = s_mod.v + (c.mod_g << 5);
    const uint8_t* lb = s_mod.v + (c.mod_b << 5);
    for (int k = k0; k < n; ++k) {
        const uint16_t t = b.tex[k];
        if (t == 0)
            continue;
        if (CHECK && (dst[k] & 0x8000))
            continue;
        uint16_t col;
        if constexpr (MOD == MOD_RAW) {
            col = t & 0x7FFF;
        } else if constexpr (MOD == MOD_FLAT) {
            col = static_cast<uint16_t>(lr[t & 31] | (lg[(t >> 5) & 31] << 5) | (lb[(t >> 10) & 31] << 10));
        } else {
            col = static_cast<uint16_t>(s_mod.v[b.r[k] << 5 | (t & 31)] | (s_mod.v[b.g[k] << 5 | ((t >> 5) & 31)] << 5) |
                                        (s_mod.v[b.b[k] << 5 | ((t >> 10) & 31)] << 10));
        }
        if constexpr (BLEND != BLEND_NONE) {
            if (t & 0x8000)
                col = blend<BLEND>(dst[k], col);
        }
        dst[k] = col | c.mask_or;
    }
}

template <int BLEND, bool CHECK, int MOD>
void shade_textured(const SpanCtx& c, const SpanBuf& b, uint16_t* dst, int n)
{
    const __m128i mask_or = _mm_set1_epi16(static_cast<short>(c.mask_or));
    const __m128i mr = _mm_set1_epi16(static_cast<short>(c.mod_r)), mg = _mm_set1_epi16(static_cast<short>(c.mod_g)),
                  mb = _mm_set1_epi16(static_cast<short>(c.mod_b));
    int k = 0;
    for (; k + 8 <= n; k += 8) {
        const bool shaded = MOD == MOD_SHADED;
        const __m128i r = shaded ? _mm_load_si128(reinterpret_cast<const __m128i*>(b.r + k)) : mr;
        const __m128i g = shaded ? _mm_load_si128(reinterpret_cast<const __m128i*>(b.g + k)) : mg;
        const __m128i bl = shaded ? _mm_load_si128(reinterpret_cast<const __m128i*>(b.b + k)) : mb;
        const __m128i out = textured8<BLEND, CHECK, MOD>(_mm_load_si128(reinterpret_cast<const __m128i*>(b.tex + k)),
                                                         r, g, bl, load8(dst + k), mask_or);
        _mm_storeu_si128(reinterpret_cast<__m128i*>(dst + k), out);
    }
    shade_textured_tail<BLEND, CHECK, MOD>(c, b, dst, k, n);
}

template <int BLEND, bool CHECK, bool SHADED>
void shade_plain_tail(const SpanCtx& c, const SpanBuf& b, uint16_t* dst, int k0, int n)
{
    for (int k = k0; k < n; ++k) {
        if (CHECK && (dst[k] & 0x8000))
            continue;
        uint16_t col = SHADED ? static_cast<uint16_t>(b.r[k] | (b.g[k] << 5) | (b.b[k] << 10)) : c.color;
        if constexpr (BLEND != BLEND_NONE)
            col = blend<BLEND>(dst[k], col);
        dst[k] = col | c.mask_or;
    }
}

template <int BLEND, bool CHECK, bool SHADED>
void shade_plain(const SpanCtx& c, const SpanBuf& b, uint16_t* dst, int n)
{
    if constexpr (BLEND == BLEND_NONE && !CHECK && !SHADED) {
        std::fill_n(dst, n, static_cast<uint16_t>(c.color | c.mask_or));
        return;
    }
    const __m128i mask_or = _mm_set1_epi16(static_cast<short>(c.mask_or));
    const __m128i flat = _mm_set1_epi16(static_cast<short>(c.color));
    int k = 0;
    for (; k + 8 <= n; k += 8) {
        const __m128i d = load8(dst + k);
        __m128i col = flat;
        if constexpr (SHADED) {
            col = _mm_or_si128(_mm_or_si128(_mm_load_si128(reinterpret_cast<const __m128i*>(b.r + k)),
                                            _mm_slli_epi16(_mm_load_si128(reinterpret_cast<const __m128i*>(b.g + k)), 5)),
                               _mm_slli_epi16(_mm_load_si128(reinterpret_cast<const __m128i*>(b.b + k)), 10));
        }
        if constexpr (BLEND != BLEND_NONE)
            col = blend8<BLEND>(d, col);
        col = _mm_or_si128(col, mask_or);
        if constexpr (CHECK)
            col = sel(_mm_srai_epi16(d, 15), d, col);
        _mm_storeu_si128(reinterpret_cast<__m128i*>(dst + k), col);
    }
    shade_plain_tail<BLEND, CHECK, SHADED>(c, b, dst, k, n);
}

using AttrFn = void (*)(const SpanCtx&, const SpanAttrs&, SpanBuf&, int i0, int n);
using FetchFn = void (*)(const SpanCtx&, SpanBuf&, int n);
using ShadeFn = void (*)(const SpanCtx&, const SpanBuf&, uint16_t* dst, int n);
// n pixels from dst; i0 is dst's distance from the span's left edge and
// room the pixels of the row from dst on (n <= room).
using SpanFn = void (*)(const SpanCtx&, const SpanAttrs&, uint16_t* dst, int n, int i0, int room);

// The passes of one primitive's spans: one fused span routine for the
// common cases, or attributes, fetch and shading in turn.
struct Pipeline {
    AttrFn attrs;  // null: no attributes (flat)
    FetchFn fetch; // null: untextured
    ShadeFn shade;
    SpanFn fused = nullptr;
};

// ---- fused spans -----------------------------------------------------------------------
// Eight pixels per step with everything in registers but the texel reads.
// The last step of a span may be partial: its lanes past the span keep the
// pixels they read (or go through a copy at the end of a row).

struct Lanes {
    uint16_t* dst;
    int n, room;
    alignas(16) uint16_t copy[8];
};

// The destination of the eight pixels at k.
inline __m128i lanes_load(Lanes& l, int k)
{
    if (k + 8 <= l.room)
        return load8(l.dst + k);
    const int m = l.n - k;
    std::memcpy(l.copy, l.dst + k, size_t(m) * 2);
    return _mm_load_si128(reinterpret_cast<const __m128i*>(l.copy));
}

inline void lanes_store(Lanes& l, int k, __m128i out, __m128i back)
{
    if (k + 8 <= l.n) {
        _mm_storeu_si128(reinterpret_cast<__m128i*>(l.dst + k), out);
        return;
    }
    const int m = l.n - k;
    const __m128i keep = _mm_cmplt_epi16(_mm_set_epi16(7, 6, 5, 4, 3, 2, 1, 0), _mm_set1_epi16(static_cast<short>(m)));
    out = sel(keep, out, back);
    if (k + 8 <= l.room) {
        _mm_storeu_si128(reinterpret_cast<__m128i*>(l.dst + k), out);
    } else {
        _mm_store_si128(reinterpret_cast<__m128i*>(l.copy), out);
        std::memcpy(l.dst + k, l.copy, size_t(m) * 2);
    }
}

inline __m128i cvtt8_clamp31(__m128 a, __m128 b)
{
    const __m128i p = _mm_packs_epi32(_mm_cvttps_epi32(a), _mm_cvttps_epi32(b));
    return _mm_max_epi16(_mm_min_epi16(p, _mm_set1_epi16(31)), _mm_setzero_si128());
}

template <int DEPTH, int BLEND, bool CHECK, int MOD>
void span_textured(const SpanCtx& c, const SpanAttrs& a, uint16_t* dst, int n, int i0, int room)
{
    const __m128d rcp = _mm_set1_pd(a.rcp);
    const __m128 ul = _mm_set1_ps(a.left[A_U]), ud = _mm_set1_ps(a.delta[A_U]);
    const __m128 vl = _mm_set1_ps(a.left[A_V]), vd = _mm_set1_ps(a.delta[A_V]);
    const __m128 rl = _mm_set1_ps(a.left[A_R]), rd = _mm_set1_ps(a.delta[A_R]);
    const __m128 gl = _mm_set1_ps(a.left[A_G]), gd = _mm_set1_ps(a.delta[A_G]);
    const __m128 bl = _mm_set1_ps(a.left[A_B]), bd = _mm_set1_ps(a.delta[A_B]);
    const TexelAddressing at(c);
    const __m128i mask_or = _mm_set1_epi16(static_cast<short>(c.mask_or));
    const __m128i mr = _mm_set1_epi16(static_cast<short>(c.mod_r)), mg = _mm_set1_epi16(static_cast<short>(c.mod_g)),
                  mb = _mm_set1_epi16(static_cast<short>(c.mod_b));
    Lanes lanes{dst, n, room, {}};
    alignas(16) uint32_t addr[8];
    alignas(16) uint32_t shifts[8] = {};
    for (int k = 0; k < n; k += 8) {
        __m128 t0, t1;
        span_t8(a, i0 + k, rcp, &t0, &t1);
        for (int h = 0; h < 2; ++h) {
            const __m128 t = h ? t1 : t0;
            at.lanes<DEPTH>(_mm_cvttps_epi32(_mm_add_ps(ul, _mm_mul_ps(t, ud))),
                            _mm_cvttps_epi32(_mm_add_ps(vl, _mm_mul_ps(t, vd))), addr + 4 * h, shifts + 4 * h);
        }
        // Texels go into their lanes through pairs packed in scalar registers:
        // narrow stores read back as one vector would defeat store forwarding,
        // and a chain of lane inserts would serialise the reads.
        auto texel = [&](int j) { return read_texel<DEPTH>(c, addr[j], shifts[j]); };
        const __m128i t = _mm_set_epi32(static_cast<int>(texel(6) | texel(7) << 16), static_cast<int>(texel(4) | texel(5) << 16),
                                        static_cast<int>(texel(2) | texel(3) << 16), static_cast<int>(texel(0) | texel(1) << 16));
        __m128i r = mr, g = mg, b = mb;
        if constexpr (MOD == MOD_SHADED) {
            r = cvtt8_clamp31(_mm_add_ps(rl, _mm_mul_ps(t0, rd)), _mm_add_ps(rl, _mm_mul_ps(t1, rd)));
            g = cvtt8_clamp31(_mm_add_ps(gl, _mm_mul_ps(t0, gd)), _mm_add_ps(gl, _mm_mul_ps(t1, gd)));
            b = cvtt8_clamp31(_mm_add_ps(bl, _mm_mul_ps(t0, bd)), _mm_add_ps(bl, _mm_mul_ps(t1, bd)));
        }
        const __m128i d = lanes_load(lanes, k);
        lanes_store(lanes, k, textured8<BLEND, CHECK, MOD>(t, r, g, b, d, mask_or), d);
    }
}

template <int BLEND, bool CHECK>
void span_gouraud(const SpanCtx& c, const SpanAttrs& a, uint16_t* dst, int n, int i0, int room)
{
    const __m128d rcp = _mm_set1_pd(a.rcp);
    const __m128i rl = _mm_set1_epi32(static_cast<int>(a.left[A_R])), gl = _mm_set1_epi32(static_cast<int>(a.left[A_G])),
                  bl = _mm_set1_epi32(static_cast<int>(a.left[A_B]));
    const __m128 rd = _mm_set1_ps(a.delta[A_R]), gd = _mm_set1_ps(a.delta[A_G]), bd = _mm_set1_ps(a.delta[A_B]);
    const __m128i m31 = _mm_set1_epi16(31), zero = _mm_setzero_si128();
    const __m128i mask_or = _mm_set1_epi16(static_cast<short>(c.mask_or));
    Lanes lanes{dst, n, room, {}};
    auto channel = [&](__m128 t0, __m128 t1, __m128i l, __m128 d) {
        const __m128i p = _mm_packs_epi32(_mm_add_epi32(l, _mm_cvttps_epi32(_mm_mul_ps(t0, d))),
                                          _mm_add_epi32(l, _mm_cvttps_epi32(_mm_mul_ps(t1, d))));
        return _mm_max_epi16(_mm_min_epi16(p, m31), zero);
    };
    for (int k = 0; k < n; k += 8) {
        __m128 t0, t1;
        span_t8(a, i0 + k, rcp, &t0, &t1);
        __m128i col = _mm_or_si128(_mm_or_si128(channel(t0, t1, rl, rd), _mm_slli_epi16(channel(t0, t1, gl, gd), 5)),
                                   _mm_slli_epi16(channel(t0, t1, bl, bd), 10));
        const __m128i d = lanes_load(lanes, k);
        if constexpr (BLEND != BLEND_NONE)
            col = blend8<BLEND>(d, col);
        col = _mm_or_si128(col, mask_or);
        if constexpr (CHECK)
            col = sel(_mm_srai_epi16(d, 15), d, col);
        lanes_store(lanes, k, col, d);
    }
}

template <int BLEND, bool CHECK>
SpanFn pick_textured_span2(int depth, int mod)
{
    switch (depth * 3 + mod) {
    case 0 * 3 + MOD_RAW: return span_textured<0, BLEND, CHECK, MOD_RAW>;
    case 0 * 3 + MOD_FLAT: return span_textured<0, BLEND, CHECK, MOD_FLAT>;
    case 0 * 3 + MOD_SHADED: return span_textured<0, BLEND, CHECK, MOD_SHADED>;
    case 1 * 3 + MOD_RAW: return span_textured<1, BLEND, CHECK, MOD_RAW>;
    case 1 * 3 + MOD_FLAT: return span_textured<1, BLEND, CHECK, MOD_FLAT>;
    case 1 * 3 + MOD_SHADED: return span_textured<1, BLEND, CHECK, MOD_SHADED>;
    case 2 * 3 + MOD_RAW: return span_textured<2, BLEND, CHECK, MOD_RAW>;
    case 2 * 3 + MOD_FLAT: return span_textured<2, BLEND, CHECK, MOD_FLAT>;
    default: return span_textured<2, BLEND, CHECK, MOD_SHADED>;
    }
}

template <int BLEND>
SpanFn pick_span1(bool check, bool textured, int depth, int mod)
{
    if (!textured)
        return check ? span_gouraud<BLEND, true> : span_gouraud<BLEND, false>;
    return check ? pick_textured_span2<BLEND, true>(depth, mod) : pick_textured_span2<BLEND, false>(depth, mod);
}

// The fused routine of a textured (nearest, affine) or Gouraud span.
SpanFn pick_span(int blend_mode, bool check, bool textured, int depth, int mod)
{
    switch (blend_mode) {
    case BLEND_AVG: return pick_span1<BLEND_AVG>(check, textured, depth, mod);
    case BLEND_ADD: return pick_span1<BLEND_ADD>(check, textured, depth, mod);
    case BLEND_SUB: return pick_span1<BLEND_SUB>(check, textured, depth, mod);
    case BLEND_ADD_QUARTER: return pick_span1<BLEND_ADD_QUARTER>(check, textured, depth, mod);
    default: return pick_span1<BLEND_NONE>(check, textured, depth, mod);
    }
}

// ---- choosing the passes ------------------------------------------------------------------

template <int BLEND, bool CHECK>
ShadeFn pick_textured_shade2(int mod)
{
    switch (mod) {
    case MOD_RAW: return shade_textured<BLEND, CHECK, MOD_RAW>;
    case MOD_FLAT: return shade_textured<BLEND, CHECK, MOD_FLAT>;
    default: return shade_textured<BLEND, CHECK, MOD_SHADED>;
    }
}

template <int BLEND>
ShadeFn pick_textured_shade1(bool check, int mod)
{
    return check ? pick_textured_shade2<BLEND, true>(mod) : pick_textured_shade2<BLEND, false>(mod);
}

ShadeFn pick_textured_shade(int blend_mode, bool check, int mod)
{
    switch (blend_mode) {
    case BLEND_AVG: return pick_textured_shade1<BLEND_AVG>(check, mod);
    case BLEND_ADD: return pick_textured_shade1<BLEND_ADD>(check, mod);
    case BLEND_SUB: return pick_textured_shade1<BLEND_SUB>(check, mod);
    case BLEND_ADD_QUARTER: return pick_textured_shade1<BLEND_ADD_QUARTER>(check, mod);
    default: return pick_textured_shade1<BLEND_NONE>(check, mod);
    }
}

template <int BLEND>
ShadeFn pick_plain_shade1(bool check, bool shaded)
{
    if (check)
        return shaded ? shade_plain<BLEND, true, true> : shade_plain<BLEND, true, false>;
    return shaded ? shade_plain<BLEND, false, true> : shade_plain<BLEND, false, false>;
}

ShadeFn pick_plain_shade(int blend_mode, bool check, bool shaded)
{
    switch (blend_mode) {
    case BLEND_AVG: return pick_plain_shade1<BLEND_AVG>(check, shaded);
    case BLEND_ADD: return pick_plain_shade1<BLEND_ADD>(check, shaded);
    case BLEND_SUB: return pick_plain_shade1<BLEND_SUB>(check, shaded);
    case BLEND_ADD_QUARTER: return pick_plain_shade1<BLEND_ADD_QUARTER>(check, shaded);
    default: return pick_plain_shade1<BLEND_NONE>(check, shaded);
    }
}

FetchFn pick_fetch(int depth, bool bilinear)
{
    if (bilinear)
        return depth == 0 ? fetch_linear<0> : depth == 1 ? fetch_linear<1> : fetch_linear<2>;
    return depth == 0 ? fetch_nearest<0> : depth == 1 ? fetch_nearest<1> : fetch_nearest<2>;
}

AttrFn pick_textured_attrs(bool bilinear, bool shaded, bool perspective)
{
    if (perspective) {
        if (bilinear)
            return shaded ? attrs_perspective<true, true> : attrs_perspective<true, false>;
        return shaded ? attrs_perspective<false, true> : attrs_perspective<false, false>;
    }
    if (bilinear)
        return shaded ? attrs_affine<true, true> : attrs_affine<true, false>;
    return shaded ? attrs_affine<false, true> : attrs_affine<false, false>;
}

// ---- span driver ------------------------------------------------------------------------

void mark_rows(const SwRasterTarget& t, int y)
{
    if (t.native)
        mark_dirty_row(y);
}

// Pixels x0 .. x1 - 1 of row y; i0 is x0's distance from the span's left edge.
void run_span(const Pipeline& p, const SpanCtx& c, const SpanAttrs* a, SpanBuf& buf, uint16_t* row, int x0, int x1,
              int i0)
{
    for (int x = x0; x < x1; x += k_chunk) {
        const int n = std::min(k_chunk, x1 - x);
        if (p.attrs)
            p.attrs(c, *a, buf, i0 + (x - x0), n);
        if (p.fetch)
            p.fetch(c, buf, n);
        p.shade(c, buf, row + x, n);
    }
}

// ---- triangles ---------------------------------------------------------------------------

struct Vertex {
    int x, y;
    float a[A_COUNT];
};

// An edge from (xa, ya) down to yb in 32.32 fixed point. The slope's
// quotient is pushed away from zero and the position rounded up, so that
// two triangles sharing the edge split its pixels between them exactly.
struct Edge {
    int64_t slope;
    int xa, ya;
};

Edge edge_make(int xa, int ya, int xb, int yb)
{
    Edge e{0, xa, ya};
    const int64_t dy = yb - ya;
    if (dy > 0) {
        const int64_t dx = xb - xa;
        const int64_t r = dx > 0 ? dy - 1 : dx < 0 ? -(dy - 1) : 0;
        e.slope = (dx * (int64_t(1) << 32) + r) / dy;
    }
    return e;
}

inline int edge_x(const Edge& e, int y)
{
    return e.xa + static_cast<int>((e.slope * static_cast<int64_t>(y - e.ya) + int64_t(0xFFFFF800)) >> 32);
}

struct TriangleJob {
    Vertex v[3];
    int a0, a1;          // attribute slots in use
    bool integer_steps;  // untextured Gouraud: colours step in whole units along edges
    Pipeline pipe;
    SpanCtx ctx;
};

// i / n as a float, exactly as the division rounds (see the file comment).
inline float fraction(int i, double rcp) { return static_cast<float>(static_cast<double>(i) * rcp); }

// Three vertices by y; equal ys keep their order.
void sort_by_y(const Vertex* v[3])
{
    if (v[1]->y < v[0]->y)
        std::swap(v[0], v[1]);
    if (v[2]->y < v[1]->y) {
        std::swap(v[1], v[2]);
        if (v[1]->y < v[0]->y)
            std::swap(v[0], v[1]);
    }
}

// 1.0 / n for the widths and heights most spans and edges have; the
// division itself sits on the critical path of a short row.
struct RcpTable {
    double v[2048];
    RcpTable()
    {
        v[0] = 1.0;
        for (int i = 1; i < 2048; ++i)
            v[i] = 1.0 / i;
    }
};
const RcpTable s_rcp;

inline double rcp(int n) { return n < 2048 ? s_rcp.v[n] : 1.0 / n; }

// Attribute slots A0 .. A1 - 1 interpolated; STEPS: colours step in whole
// units along the edges (untextured Gouraud).
template <int A0, int A1, bool STEPS>
void raster_triangle_t(const SwRasterTarget& t, TriangleJob& job)
{
    for (const Vertex& v : job.v)
        if (std::abs(v.x) > k_coord_limit || std::abs(v.y) > k_coord_limit)
            return;
    const Vertex* vs[3] = {&job.v[0], &job.v[1], &job.v[2]};
    sort_by_y(vs);
    const Vertex& top = *vs[0];
    const Vertex& mid = *vs[1];
    const Vertex& bot = *vs[2];
    if (top.y == bot.y)
        return;
    const Edge longe = edge_make(top.x, top.y, bot.x, bot.y);
    const Edge upper = edge_make(top.x, top.y, mid.x, mid.y);
    const Edge lower = edge_make(mid.x, mid.y, bot.x, bot.y);

    const int y_first = std::max({top.y, t.clip_top, 0});
    const int y_last = std::min({bot.y - 1, t.clip_bottom, t.height - 1});
    const int x_min = std::max(t.clip_left, 0);
    const int x_end = std::min(t.clip_right + 1, t.width);
    // Edge deltas of the attributes: long (top to bottom), upper, lower.
    float dl[A_COUNT], du[A_COUNT], dd[A_COUNT];
    for (int k = A0; k < A1; ++k) {
        dl[k] = bot.a[k] - top.a[k];
        du[k] = mid.a[k] - top.a[k];
        dd[k] = bot.a[k] - mid.a[k];
    }
    const double rl = rcp(bot.y - top.y);
    const double ru = mid.y > top.y ? rcp(mid.y - top.y) : 1.0;
    const double rd = bot.y > mid.y ? rcp(bot.y - mid.y) : 1.0;
    const SpanFn fused = job.pipe.fused;
    SpanAttrs span;
    SpanBuf buf;

    for (int y = y_first; y <= y_last; ++y) {
        const bool above = y < mid.y;
        const int xl = edge_x(longe, y), xs = edge_x(above ? upper : lower, y);
        if (xl == xs)
            continue;
        const int left = std::min(xl, xs), right = std::max(xl, xs);
        const int x0 = std::max(left, x_min), x1 = std::min(right, x_end);
        if (x0 >= x1)
            continue;
        if constexpr (A1 > A0) {
            const float p = fraction(y - top.y, rl);
            const Vertex& ss = above ? top : mid;
            const float* ds = above ? du : dd;
            const float n = fraction(y - ss.y, above ? ru : rd);
            const bool long_left = xl < xs;
            for (int k = A0; k < A1; ++k) {
                float lv, sv;
                if constexpr (STEPS) {
                    lv = top.a[k] + std::trunc(p * dl[k]);
                    sv = ss.a[k] + std::trunc(n * ds[k]);
                } else {
                    lv = top.a[k] + p * dl[k];
                    sv = ss.a[k] + n * ds[k];
                }
                span.left[k] = long_left ? lv : sv;
                span.delta[k] = long_left ? sv - lv : lv - sv;
            }
            span.rcp = rcp(right - left);
            span.t = t_row(right - left);
        }
        uint16_t* row = t.px + static_cast<std::ptrdiff_t>(y) * t.width;
        if (fused)
            fused(job.ctx, span, row + x0, x1 - x0, x0 - left, t.width - x0);
        else
            run_span(job.pipe, job.ctx, &span, buf, row, x0, x1, x0 - left);
        mark_rows(t, y);
    }
}

using RasterFn = void (*)(const SwRasterTarget&, TriangleJob&);

RasterFn pick_raster(int a0, int a1, bool steps)
{
    if (a1 <= a0)
        return raster_triangle_t<0, 0, false>;
    if (steps)
        return raster_triangle_t<A_R, A_B + 1, true>;
    if (a1 == A_V + 1)
        return raster_triangle_t<A_U, A_V + 1, false>;
    if (a1 == A_B + 1)
        return raster_triangle_t<A_U, A_B + 1, false>;
    return raster_triangle_t<A_U, A_COUNT, false>;
}

void raster_triangle(const SwRasterTarget& t, TriangleJob& job) { pick_raster(job.a0, job.a1, job.integer_steps)(t, job); }

bool collinear(const Vertex v[3])
{
    return int64_t(v[1].x - v[0].x) * (v[2].y - v[0].y) == int64_t(v[2].x - v[0].x) * (v[1].y - v[0].y);
}

}  // namespace

namespace sw {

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
    return SwRasterTarget{g_vram, 1024, 512, 1, g_clip_x1, g_clip_y1, g_clip_x2, g_clip_y2, true};
}

// The plain pixel rule for single points (lines).
void put_pixel(const SwRasterTarget& t, int x, int y, uint16_t c)
{
    if (x < 0 || y < 0 || x >= t.width || y >= t.height)
        return;
    if (x < t.clip_left || x > t.clip_right || y < t.clip_top || y > t.clip_bottom)
        return;
    uint16_t& d = t.px[static_cast<std::ptrdiff_t>(y) * t.width + x];
    if (g_mask_check_bit && (d & 0x8000))
        return;
    if (g_semi_trans_enabled)
        c = blend_pixels(d, c, g_semi_trans_mode);
    d = static_cast<uint16_t>(c | (g_mask_set_bit ? 0x8000 : 0));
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
    job.integer_steps = false;
    job.pipe = Pipeline{nullptr, nullptr, pick_plain_shade(blend_kind(), g_mask_check_bit, false)};
    job.ctx.color = c;  // bit 15 of the colour is written as given
    job.ctx.mask_or = g_mask_set_bit ? 0x8000 : 0;
}

void gouraud_job(TriangleJob& job, const uint16_t c[3])
{
    job.a0 = A_R;
    job.a1 = A_B + 1;
    job.integer_steps = true;
    for (int k = 0; k < 3; ++k) {
        job.v[k].a[A_R] = static_cast<float>(c[k] & 31);
        job.v[k].a[A_G] = static_cast<float>((c[k] >> 5) & 31);
        job.v[k].a[A_B] = static_cast<float>((c[k] >> 10) & 31);
    }
    job.pipe = Pipeline{attrs_gouraud, nullptr, pick_plain_shade(blend_kind(), g_mask_check_bit, true),
                        pick_span(blend_kind(), g_mask_check_bit, false, 0, 0)};
    job.ctx.mask_or = g_mask_set_bit ? 0x8000 : 0;
}

// Texture coordinates (and colours when shaded) of a textured triangle; the
// perspective products go in when the weights are valid.
void textured_job(TriangleJob& job, const int u[3], const int v[3], const uint32_t* c24, bool raw, int clut_x,
                  int clut_y, uint32_t texpage, int scale)
{
    const bool perspective = g_perspective_valid != 0;
    const bool bilinear = g_texture_filter != 0;
    const bool shaded = c24 && !raw;
    for (int k = 0; k < 3; ++k) {
        Vertex& vx = job.v[k];
        vx.a[A_U] = static_cast<float>(u[k]);
        vx.a[A_V] = static_cast<float>(v[k]);
        if (c24) {
            vx.a[A_R] = static_cast<float>((c24[k] >> 3) & 31);
            vx.a[A_G] = static_cast<float>((c24[k] >> 11) & 31);
            vx.a[A_B] = static_cast<float>((c24[k] >> 19) & 31);
        }
        const float q = g_perspective_q[k];
        vx.a[A_Q] = q;
        vx.a[A_UQ] = vx.a[A_U] * q;
        vx.a[A_VQ] = vx.a[A_V] * q;
    }
    job.a0 = A_U;
    job.a1 = perspective ? A_COUNT : shaded ? A_B + 1 : A_V + 1;
    job.integer_steps = false;
    texture_setup(job.ctx, clut_x, clut_y, texpage, scale);
    int mod = raw ? MOD_RAW : shaded ? MOD_SHADED : MOD_FLAT;
    // Neutral modulation leaves every channel as it is.
    if (mod == MOD_FLAT && g_mod_r == 16 && g_mod_g == 16 && g_mod_b == 16)
        mod = MOD_RAW;
    job.pipe = Pipeline{pick_textured_attrs(bilinear, shaded, perspective), pick_fetch(texture_depth(texpage), bilinear),
                        pick_textured_shade(blend_kind(), g_mask_check_bit, mod)};
    if (!bilinear && !perspective)
        job.pipe.fused = pick_span(blend_kind(), g_mask_check_bit, true, texture_depth(texpage), mod);
}

// The triangle's positions on each surface: native, high-resolution, wide.
void for_each_target(const int x[3], const int y[3], void (*draw)(const SwRasterTarget&, const TriangleShape&, void*),
                     void* arg)
{
    TriangleShape shape{{x[0], x[1], x[2]}, {y[0], y[1], y[2]}};
    draw(native_target(), shape, arg);

    SwRasterTarget t;
    const bool precise = g_precise_valid != 0;
    if (hr_target(&t)) {
        const int s = t.scale;
        for (int k = 0; k < 3; ++k) {
            shape.x[k] = precise ? scale_precise(g_precise_x16[k], s) : x[k] * s;
            shape.y[k] = precise ? scale_precise(g_precise_y16[k], s) : y[k] * s;
        }
        draw(t, shape, arg);
    }
    if (wide_target(&t)) {
        const int s = t.scale, d = wide_shift();
        float k = 1.0f, centre = 0.0f;
        const bool stretch = !precise && wide_stretch(&k, &centre);
        for (int i = 0; i < 3; ++i) {
            if (precise) {
                shape.x[i] = scale_precise(g_precise_x16[i], s) + s * d;
                shape.y[i] = scale_precise(g_precise_y16[i], s);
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
    raster_triangle(t, d.job);
}

void finish_triangle()
{
    g_precise_valid = 0;
    g_perspective_valid = 0;
}

void set_triangle_uv_limits(const int x[3], const int y[3], const int u[3], const int v[3])
{
    if (g_texture_filter)
        sw_tri_uv_limits(x, y, u, v, g_perspective_valid, g_uv_lim);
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
    int mod = g_raw_texture ? MOD_RAW : MOD_FLAT;
    if (mod == MOD_FLAT && g_mod_r == 16 && g_mod_g == 16 && g_mod_b == 16)
        mod = MOD_RAW;
    return Pipeline{nullptr, pick_fetch(texture_depth(texpage), bilinear),
                    pick_textured_shade(blend_kind(), g_mask_check_bit, mod)};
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
    ctx.mask_or = g_mask_set_bit ? 0x8000 : 0;
    const ShadeFn shade = pick_plain_shade(blend_kind(), g_mask_check_bit, false);
    SpanBuf buf;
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
    const bool bilinear = g_texture_filter != 0;
    SpanCtx ctx;
    texture_setup(ctx, clut_x, clut_y, texpage, s);
    const Pipeline p = rect_pipeline(texpage, bilinear);
    SpanBuf buf;
    for (int yy = r.y0; yy < r.y1; ++yy) {
        const int i = yy - y;
        uint16_t* row = t.px + static_cast<std::ptrdiff_t>(yy) * t.width;
        const float vf = static_cast<float>(i) / static_cast<float>(s) + static_cast<float>(v) + ctx.offset;
        for (int xx = r.x0; xx < r.x1; xx += k_chunk) {
            const int n = std::min(k_chunk, r.x1 - xx);
            int j = xx - x;
            if (bilinear) {
                for (int k = 0; k < n; ++k, ++j) {
                    buf.uf[k] = static_cast<float>(j) / static_cast<float>(s) + static_cast<float>(u) + ctx.offset;
                    buf.vf[k] = vf;
                }
            } else {
                const int vv = (v + i / s) & 255;
                int uq = j / s, ur = j % s;
                for (int k = 0; k < n; ++k) {
                    buf.u[k] = (u + uq) & 255;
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
    const bool bilinear = g_texture_filter != 0;
    SpanCtx ctx;
    texture_setup(ctx, clut_x, clut_y, texpage, t.scale);
    const Pipeline p = rect_pipeline(texpage, bilinear);
    const int du = u1 - u0, dv = v1 - v0;
    SpanBuf buf;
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

// One 5-bit channel of a shaded line: c0 + trunc(n x (c1 - c0) / steps).
struct ChannelStep {
    int c0, sign, q, r, dq, dr, steps;
    int value() const { return c0 + sign * q; }
    void next()
    {
        q += dq;
        r += dr;
        if (r >= steps) {
            r -= steps;
            ++q;
        }
    }
};

ChannelStep channel_step(int c0, int c1, int steps)
{
    const int d = c1 - c0, m = std::abs(d);
    return ChannelStep{c0, d < 0 ? -1 : 1, 0, 0, m / steps, m % steps, steps};
}

void draw_line(int x0, int y0, uint16_t c0, int x1, int y1, uint16_t c1, bool shaded)
{
    if (std::abs(x0) > k_line_limit || std::abs(y0) > k_line_limit || std::abs(x1) > k_line_limit ||
        std::abs(y1) > k_line_limit)
        return;
    const int dx = std::abs(x1 - x0), dy = std::abs(y1 - y0);
    const int sx = x0 < x1 ? 1 : -1, sy = y0 < y1 ? 1 : -1;
    const int steps = std::max({dx, dy, 1});
    ChannelStep r = channel_step(c0 & 31, c1 & 31, steps);
    ChannelStep g = channel_step((c0 >> 5) & 31, (c1 >> 5) & 31, steps);
    ChannelStep b = channel_step((c0 >> 10) & 31, (c1 >> 10) & 31, steps);
    int err = dx - dy, x = x0, y = y0;
    for (;;) {
        const uint16_t c = shaded ? static_cast<uint16_t>(r.value() | (g.value() << 5) | (b.value() << 10)) : c0;
        plot_line_point(x, y, c);
        if (x == x1 && y == y1)
            break;
        const int e2 = 2 * err;
        if (e2 >= -dy) {
            err -= dy;
            x += sx;
        }
        if (e2 <= dx) {
            err += dx;
            y += sy;
        }
        r.next();
        g.next();
        b.next();
    }
}

// ---- rectangle drawing on every surface ------------------------------------------------------

void set_rect_uv_limits(int u0, int v0, int u1, int v1)
{
    if (g_texture_filter)
        sw_rect_uv_limits(u0, v0, u1, v1, g_uv_lim);
}

}  // namespace

extern "C" {

// ---- state ------------------------------------------------------------------------------------

void sw_renderer_init(uint16_t* vram)
{
    g_vram = vram;
    g_clip_x1 = 0;
    g_clip_y1 = 0;
    g_clip_x2 = 1023;
    g_clip_y2 = 511;
    g_semi_trans_enabled = 0;
    g_semi_trans_mode = 0;
    g_mask_set_bit = 0;
    g_mask_check_bit = 0;
    g_tw_mask_x = g_tw_mask_y = g_tw_off_x = g_tw_off_y = 0;
    g_mod_r = g_mod_g = g_mod_b = 16;
    g_raw_texture = 0;
    g_texture_filter_req = 0;
    g_texture_filter = 0;
    g_precise_valid = 0;
    g_perspective_valid = 0;
    g_uv_lim[0] = g_uv_lim[1] = 0;
    g_uv_lim[2] = g_uv_lim[3] = 255;
}

void sw_renderer_rebind_vram(uint16_t* vram) { g_vram = vram; }

void sw_set_semi_transparency(int enabled, int mode)
{
    g_semi_trans_enabled = enabled != 0;
    g_semi_trans_mode = mode & 3;
}

void sw_set_mask_bits(int set_mask, int check_mask)
{
    g_mask_set_bit = set_mask != 0;
    g_mask_check_bit = check_mask != 0;
}

void sw_set_texture_window(uint32_t word)
{
    g_tw_mask_x = static_cast<int>(word & 31u);
    g_tw_mask_y = static_cast<int>((word >> 5) & 31u);
    g_tw_off_x = static_cast<int>((word >> 10) & 31u);
    g_tw_off_y = static_cast<int>((word >> 15) & 31u);
}

void sw_set_color_modulation(int r, int g, int b, int raw)
{
    g_mod_r = (r >> 3) & 31;
    g_mod_g = (g >> 3) & 31;
    g_mod_b = (b >> 3) & 31;
    g_raw_texture = raw != 0;
}

void sw_set_draw_area(int left, int top, int right, int bottom)
{
    g_clip_x1 = std::clamp(left, 0, 1023);
    g_clip_y1 = std::clamp(top, 0, 511);
    g_clip_x2 = std::clamp(right, 0, 1023);
    g_clip_y2 = std::clamp(bottom, 0, 511);
}

void sw_get_draw_area(int* left, int* top, int* right, int* bottom)
{
    if (left)
        *left = g_clip_x1;
    if (top)
        *top = g_clip_y1;
    if (right)
        *right = g_clip_x2;
    if (bottom)
        *bottom = g_clip_y2;
}

// Coordinates arrive with the offset applied.
void sw_set_draw_offset(int, int) {}

int sw_set_texture_filter(int mode)
{
    g_texture_filter_req = mode != 0;
    g_texture_filter = g_texture_filter_req && !g_faithful_authority;
    return g_texture_filter_req;
}

int sw_texture_filter(void) { return g_texture_filter; }

int sw_set_faithful_authority(int on)
{
    g_faithful_authority = on != 0;
    g_texture_filter = g_faithful_authority ? 0 : g_texture_filter_req;
    if (g_faithful_authority) {
        g_precise_valid = 0;
        g_perspective_valid = 0;
    }
    return g_texture_filter;
}

int sw_faithful_authority(void) { return g_faithful_authority; }

void sw_set_precise_triangle(int valid, int32_t x0, int32_t y0, int32_t x1, int32_t y1, int32_t x2, int32_t y2)
{
    g_precise_x16[0] = x0;
    g_precise_y16[0] = y0;
    g_precise_x16[1] = x1;
    g_precise_y16[1] = y1;
    g_precise_x16[2] = x2;
    g_precise_y16[2] = y2;
    g_precise_valid = valid && !g_faithful_authority;
}

void sw_set_perspective_triangle(int valid, float q0, float q1, float q2)
{
    g_perspective_q[0] = q0;
    g_perspective_q[1] = q1;
    g_perspective_q[2] = q2;
    const bool weights = valid && q0 > 0.0f && q1 > 0.0f && q2 > 0.0f;
    g_perspective_valid = weights && !g_faithful_authority;
    if (weights)
        ++g_perspective_triangles;
}

uint64_t sw_perspective_triangle_count(void) { return g_perspective_triangles; }

// ---- texture-space boxes --------------------------------------------------------------------------

static void finish_uv_axis(int lo, int hi, int* out_lo, int* out_hi)
{
    if ((lo ^ hi) > 255) {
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

void sw_draw_gouraud_triangle(int x0, int y0, uint16_t c0, int x1, int y1, uint16_t c1, int x2, int y2,
                              uint16_t c2)
{
    const int x[3] = {x0, x1, x2}, y[3] = {y0, y1, y2};
    const uint16_t c[3] = {c0, c1, c2};
    TriangleDraw d{};
    gouraud_job(d.job, c);
    for_each_target(x, y, draw_triangle_on, &d);
    finish_triangle();
}

void sw_draw_textured_triangle(int x0, int y0, int u0, int v0, int x1, int y1, int u1, int v1, int x2, int y2,
                               int u2, int v2, int clut_x, int clut_y, uint32_t texpage)
{
    const int x[3] = {x0, x1, x2}, y[3] = {y0, y1, y2}, u[3] = {u0, u1, u2}, v[3] = {v0, v1, v2};
    draw_textured_triangle(x, y, u, v, nullptr, g_raw_texture != 0, clut_x, clut_y, texpage);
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

void sw_draw_line(int x0, int y0, int x1, int y1, uint16_t c) { draw_line(x0, y0, c, x1, y1, c, false); }

void sw_draw_shaded_line(int x0, int y0, uint16_t c0, int x1, int y1, uint16_t c1)
{
    draw_line(x0, y0, c0, x1, y1, c1, true);
}

}  // extern "C"
