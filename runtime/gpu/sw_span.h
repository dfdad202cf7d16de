// The software rasteriser's span machinery, for its own files only: what a
// primitive hands to the span routines, and the table of those routines for
// one instruction set. The routines are compiled twice from sw_span.inc, for
// the x86-64 baseline and for AVX2, and the rasteriser picks the table once.
#ifndef SW_SPAN_H
#define SW_SPAN_H

#include <stdint.h>

#include <algorithm>

#include "runtime/gpu/sw_internal.h"

// Helpers of the span loops: inlined whatever the compiler thinks of the
// loops' size.
#define SW_INLINE inline __attribute__((always_inline))

namespace sw {

enum Blend { BLEND_NONE = -1, BLEND_AVG = 0, BLEND_ADD = 1, BLEND_SUB = 2, BLEND_ADD_QUARTER = 3 };

// Everything a span needs that stays fixed for one primitive.
struct SpanCtx {
    const uint16_t* vram;
    int xbase, ybase;
    int keep_u, or_u, keep_v, or_v;  // texture window
    const uint16_t* clut;            // the CLUT cache's entries, by index
    bool window;
    int lim[4];
    float offset;                    // bilinear sample offset
    int mod_r, mod_g, mod_b;         // flat modulation
    uint16_t color;                  // flat colour
    uint16_t mask_or;
    bool dither;                     // shaded and modulated colours are dithered
};

// The console's 4 x 4 dither offsets, added to 8-bit channels before they
// are cut to 5 bits. Each row is written out eight times over two periods
// and a little more, so that a span starting at any x reads its eight lanes
// from one place: lane k of a span starting at x is row[(x & 3) + (k & 7)].
struct DitherRows {
    alignas(16) int16_t v[5][12];  // rows 0-3, then the row of zeros
};
inline constexpr int8_t k_dither_matrix[4][4] = {{-4, 0, -3, 1}, {2, -2, 3, -1}, {-3, 1, -4, 0}, {3, -1, 2, -2}};
inline constexpr DitherRows make_dither_rows()
{
    DitherRows d{};
    for (int y = 0; y < 4; ++y)
        for (int k = 0; k < 12; ++k)
            d.v[y][k] = k_dither_matrix[y][k & 3];
    return d;
}
inline constexpr DitherRows k_dither_rows = make_dither_rows();

// The offsets of a span starting at (x, y): eight or more entries, all 0
// when the primitive is not dithered.
inline const int16_t* dither_row(bool on, int x, int y)
{
    return on ? k_dither_rows.v[y & 3] + (x & 3) : k_dither_rows.v[4];
}

// An 8-bit channel with its dither offset, cut to 5 bits.
inline int dither_cut(int c8, int offset) { return std::clamp(c8 + offset, 0, 255) >> 3; }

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
    const int16_t* dither;  // the row's offsets (see dither_row); colour channels are 8-bit
};

// Attribute slots of a vertex: texture coordinates, colour, perspective.
// The first five may come from the triangle's plane.
enum { A_U, A_V, A_R, A_G, A_B, A_Q, A_UQ, A_VQ, A_COUNT };
constexpr int k_plane_slots = A_B + 1;

// One span of a triangle: left values and right-minus-left deltas of the
// attributes, and i / n with i the pixel's distance from the left edge.
struct alignas(32) SpanAttrs {
    alignas(16) float left[A_COUNT];
    alignas(16) float delta[A_COUNT];
    double rcp;         // 1.0 / n
    // Attributes from the triangle's plane: slot s at pixel i of the span is
    // (plane[s] + i x step[s]) >> 12, in 12 fraction bits.
    alignas(32) int32_t plane[8];  // slots 0 .. k_plane_slots - 1, padded for a vector
    alignas(16) int32_t step[k_plane_slots];
    alignas(32) int32_t ramp[k_plane_slots][8];   // k x step[s] for lanes k = 0 .. 7
    alignas(32) int32_t step8[k_plane_slots][8];  // 8 x step[s] in every lane
    const int16_t* dither;  // offsets of the row's first drawn pixel on (see dither_row)
};

enum Modulation { MOD_RAW, MOD_FLAT, MOD_SHADED };

using AttrFn = void (*)(const SpanCtx&, const SpanAttrs&, SpanBuf&, int i0, int n);
using FetchFn = void (*)(const SpanCtx&, SpanBuf&, int n);
using ShadeFn = void (*)(const SpanCtx&, const SpanBuf&, uint16_t* dst, int n);
struct TriangleJob;

using RasterFn = void (*)(const sw::SwRasterTarget&, TriangleJob&);

// The passes of one primitive's spans: attributes, fetch and shading in
// turn, unless a fused routine draws the whole triangle (the common cases).
struct Pipeline {
    AttrFn attrs;  // null: no attributes (flat)
    FetchFn fetch; // null: untextured
    ShadeFn shade;
    RasterFn fused = nullptr;
};

struct Vertex {
    int x, y;
    alignas(16) float a[A_COUNT];
};

struct TriangleJob {
    Vertex v[3];
    int a0, a1;          // attribute slots in use
    bool plane;          // the slots come from the triangle's plane, not from its edges
    Pipeline pipe;
    SpanCtx ctx;
};

// The span routines of one instruction set: each picks the routine for one
// primitive's mode, once per primitive.
struct SpanIsa {
    ShadeFn (*textured_shade)(int blend_mode, bool check, int mod);
    ShadeFn (*plain_shade)(int blend_mode, bool check, bool shaded);
    FetchFn (*fetch)(int depth, bool bilinear);
    AttrFn (*textured_attrs)(bool bilinear, bool shaded, bool perspective);
    AttrFn gouraud_attrs;
    // The fused routine of a textured (nearest, affine) or Gouraud triangle,
    // or null where the passes draw it.
    RasterFn (*fused)(int blend_mode, bool check, bool textured, int depth, int mod);
    // Draws a triangle with its job's fused routine, else its three passes.
    RasterFn raster;
    uint16_t (*blend_pixels)(uint16_t back, uint16_t front, int mode);
};

const SpanIsa& span_isa_sse2();
const SpanIsa& span_isa_avx2();

// Texture-page depth: 0 4-bit, 1 8-bit, 2 15-bit (3 reads as 2).
int texture_depth(uint32_t texpage);

}  // namespace sw

#endif
