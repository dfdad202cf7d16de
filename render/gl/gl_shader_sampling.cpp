// Texture sampling, the first half of the textured program's fragment
// stage: every fragment rebuilds the console's texel address from the
// primitive's page, CLUT, depth, texture window and UV bounds and reads the
// raw VRAM words with exact integer fetches (never normalized sampling),
// through the CLUT for 4- and 8-bit texels. Then the primitive's sampling
// mode: nearest as on the console, bilinear, a stable supersampled
// bilinear for 3D, an edge-directed magnifier; texture LOD with anisotropy;
// or a replacement image. A texel of value 0 is transparent.
//
// Each filter sits behind a uniform bit (u_modes: the modes the batch
// holds), so that a GPU branches past the filters a batch does not use.
// Mesa's llvmpipe runs them under a mask all the same, where the filters'
// code would make a nearest batch several times slower than without it:
// so KV_TEX_MODES compiles in only the filters of the bits it holds, and a
// batch draws with the variant of its own modes (gl_tex_variants.cpp).
#include "render/gl/gl_shaders.h"

extern "C" {

// Holds no main: k_tex_fs_blend follows it in the same stage, and its main must call texture_setup
// before sample_texture, because fetch_texel and the filters read the g_ globals filled there.
// sample_texture starts from the nearest texel, and each filter overwrites it only if its bit is
// set in both KV_TEX_MODES and u_modes; 62 is 2 + 4 + 8 + 16 + 32, all five. LOD runs after modes
// 1 to 3 and counts only texels matching the STP they left; a replacement image skips all four. At
// depth 0 a word holds four texels, so u = 7 reads word 1, bits 12 to 15, as CLUT index.
const char k_tex_fs_sampling[] = R"(#version 330
// The filters compiled in (u_modes' bits); a variant defines fewer.
#ifndef KV_TEX_MODES
#define KV_TEX_MODES 62
#endif
noperspective in vec2 v_uv;
in vec3 v_uvq;
noperspective in vec4 v_rgbq;
flat in float v_cp;
in vec2 v_vram;
in float v_b3d;
flat in vec2 v_tpage;
flat in vec2 v_clut;
flat in float v_depth;
flat in float v_raw;
flat in vec4 v_limits;
flat in float v_semi;
flat in float v_twin;
flat in vec4 v_hd_source;
flat in float v_hd_mode;
flat in float v_filter;
flat in vec2 v_ppos;
flat in vec2 v_puv;

uniform usampler2D u_vram;
uniform usampler2D u_palette;
uniform sampler2D u_hd_texture;
uniform float u_shift;
uniform float u_aniso;
uniform int u_accurate;
uniform int u_modes;

// The primitive's texture as integers.
ivec2 g_page, g_clut, g_wmask, g_woff;
int g_depth;
ivec4 g_lim;
bool g_window;

void texture_setup() {
    g_page = ivec2(v_tpage + 0.5);
    g_clut = ivec2(v_clut + 0.5);
    g_depth = min(int(v_depth + 0.5), 2);
    g_lim = ivec4(v_limits + 0.5);
    int w = int(v_twin + 0.5);
    g_wmask = ivec2(w & 31, (w >> 5) & 31);
    g_woff = ivec2((w >> 10) & 31, (w >> 15) & 31);
    g_window = g_wmask.x != 0 || g_wmask.y != 0;
}

// A word of the bound texture: x and y wrap into VRAM, and a texture
// smaller than VRAM (a mod's bank) reads 0 outside itself.
uint word_at(usampler2D s, ivec2 p) {
    p = ivec2(p.x & 1023, p.y & 511);
    ivec2 size = textureSize(s, 0);
    uint w = texelFetch(s, min(p, size - 1), 0).r;
    return p.x < size.x && p.y < size.y ? w : 0u;
}

// The texel at integer texture coordinates: the window replaces the masked
// bits by the offset's; without one the UV bounds clamp.
uint fetch_texel(ivec2 uv) {
    uv &= 255;
    if (g_window)
        uv = (uv & ~(g_wmask * 8)) | ((g_woff & g_wmask) * 8);
    else
        uv = clamp(uv, g_lim.xy, g_lim.zw);
    int per = 2 - g_depth;  // log2 of the texels a word holds
    uint w = word_at(u_vram, g_page + ivec2(uv.x >> per, uv.y));
    int bits = 16 >> per;
    uint index = (w >> uint((uv.x & ((1 << per) - 1)) * bits)) & uint((1 << bits) - 1);
    uint entry = word_at(u_palette, g_clut + ivec2(int(index), 0));
    return per == 0 ? w : entry;
}

// Clamped before the wrap, so that a footprint left of u = 0 cannot reach
// u = 255.
uint stable_texel(ivec2 p) {
    if (!g_window)
        p = clamp(p, g_lim.xy, g_lim.zw);
    return fetch_texel(p);
}

vec3 col5(uint t) {
    vec3 k = vec3(uvec3(t, t >> 5u, t >> 10u) & 31u);
    return u_accurate != 0 ? k * (8.0 / 255.0) : k / 31.0;
}

// col5's basis back to 5-bit units.
vec3 units(vec3 c) { return c * (u_accurate != 0 ? 255.0 / 8.0 : 31.0); }

bool stp_of(uint t) { return (t & 0x8000u) != 0u; }

// What the fragment samples: colour in 5-bit units, the base texel (0
// drops the fragment), whether the colour is the base texel's own, STP.
struct Texel {
    vec3 t5;
    uint base;
    bool keep;
    bool exact;
    bool stp;
};

Texel texel_of(uint base) {
    return Texel(vec3(uvec3(base, base >> 5u, base >> 10u) & 31u), base, base != 0u, true, stp_of(base));
}

// Mode 1: the nearest texel stays the base; its three neighbours toward the
// sample weigh in, transparent ones with weight 0.
void bilinear(vec2 q, inout Texel t) {
    ivec2 i = ivec2(floor(q));
    vec2 f = q - vec2(i) - 0.5;
    ivec2 s = ivec2(f.x < 0.0 ? -1 : 1, f.y < 0.0 ? -1 : 1);
    f = abs(f);
    uint c[4] = uint[4](fetch_texel(i), fetch_texel(i + ivec2(s.x, 0)), fetch_texel(i + ivec2(0, s.y)),
                        fetch_texel(i + s));
    float w[4] = float[4]((1.0 - f.x) * (1.0 - f.y), f.x * (1.0 - f.y), (1.0 - f.x) * f.y, f.x * f.y);
    vec3 sum = vec3(0.0);
    float total = 0.0, stp = 0.0;
    for (int k = 0; k < 4; k++) {
        float wk = c[k] != 0u ? w[k] : 0.0;
        sum += col5(c[k]) * wk;
        total += wk;
        stp += stp_of(c[k]) ? wk : 0.0;
    }
    t = texel_of(c[0]);
    if (total > 0.0) {
        t.t5 = units(sum / total);
        t.exact = false;
        t.stp = stp / total >= 0.5;
    }
}

// Mode 2: bilinear over up to 4 x 4 points of the pixel's footprint, the
// base texel's STP for all.
void stable(vec2 q, vec2 dx, vec2 dy, inout Texel t) {
    t = texel_of(stable_texel(ivec2(floor(q))));
    float lx = length(dx), ly = length(dy);
    int nx = clamp(int(ceil(lx)), 1, 4), ny = clamp(int(ceil(ly)), 1, 4);
    dx *= lx > 8.0 ? 8.0 / lx : 1.0;
    dy *= ly > 8.0 ? 8.0 / ly : 1.0;
    vec3 sum = vec3(0.0);
    float total = 0.0;
    for (int k = 0; k < nx * ny * 4; k++) {
        int point = k >> 2;
        vec2 p = q + dx * ((float(point % nx) + 0.5) / float(nx) - 0.5) +
                 dy * ((float(point / nx) + 0.5) / float(ny) - 0.5) - 0.5;
        ivec2 o = ivec2(k & 1, (k >> 1) & 1);
        vec2 f = fract(p);
        uint c = stable_texel(ivec2(floor(p)) + o);
        float w = (o.x == 1 ? f.x : 1.0 - f.x) * (o.y == 1 ? f.y : 1.0 - f.y);
        sum += c != 0u ? col5(c) * w : vec3(0.0);
        total += c != 0u ? w : 0.0;
    }
    if (total > 0.00001) {
        t.t5 = units(sum / total);
        t.exact = false;
    }
}

float yuv_dist(uint a, uint b) {
    vec3 d = col5(a) - col5(b);
    float y = dot(d, vec3(0.299, 0.587, 0.114));
    float u = dot(d, vec3(-0.169, -0.331, 0.5));
    float v = dot(d, vec3(0.5, -0.419, -0.081));
    return 48.0 * abs(y) + 7.0 * abs(u) + 6.0 * abs(v) + ((a == 0u) != (b == 0u) ? 64.0 : 0.0);
}

// Mode 3, edge-directed magnification: where an edge runs through the
// texel's corner toward the sample, the neighbour across it blends in.
const ivec2 k_xbr[11] = ivec2[11](ivec2(1, 0), ivec2(0, 1), ivec2(1, 1), ivec2(0, -1), ivec2(1, -1), ivec2(-1, 0),
                                  ivec2(-1, 1), ivec2(2, 0), ivec2(2, 1), ivec2(0, 2), ivec2(1, 2));
void xbr(vec2 uv, vec2 dx, vec2 dy, inout Texel t) {
    ivec2 p = ivec2(floor(uv));
    vec2 f = fract(uv);
    t = texel_of(stable_texel(p));
    ivec2 s = ivec2(f.x < 0.5 ? -1 : 1, f.y < 0.5 ? -1 : 1);
    float lx = s.x > 0 ? f.x : 1.0 - f.x, ly = s.y > 0 ? f.y : 1.0 - f.y;
    vec2 fw = abs(dx) + abs(dy);
    if (max(fw.x, fw.y) >= 0.5)
        return;
    uint n[11];
    for (int k = 0; k < 11; k++)
        n[k] = stable_texel(p + k_xbr[k] * s);
    uint E = t.base, F = n[0], H = n[1], I = n[2], B = n[3], C = n[4], D = n[5], G = n[6], F4 = n[7], I4 = n[8],
         H5 = n[9], I5 = n[10];
    if (E == F || E == H)
        return;
    float we = yuv_dist(E, C) + yuv_dist(E, G) + yuv_dist(I, H5) + yuv_dist(I, F4) + 4.0 * yuv_dist(H, F);
    float wi = yuv_dist(H, D) + yuv_dist(H, I5) + yuv_dist(F, I4) + yuv_dist(F, B) + 4.0 * yuv_dist(E, I);
    if (!(we < wi))
        return;
    uint P = yuv_dist(E, F) <= yuv_dist(E, H) ? F : H;
    if (P == 0u)
        return;
    float a = clamp((lx + ly - 1.5) / max(fw.x + fw.y, 0.001) + 0.5, 0.0, 1.0);
    t.t5 = units(mix(col5(E), col5(P), a));
    t.exact = false;
}

// Texture LOD: the average of a box of texels along the footprint's major
// axis, n boxes of k x k (at most 64 texels), counting the non-zero texels
// of the fragment's STP.
void lod_sample(vec2 uv, vec2 dx, vec2 dy, inout Texel t) {
    float lx = length(dx), ly = length(dy);
    vec2 axis = lx >= ly ? dx : dy;
    float major = max(lx, ly), minor = max(min(lx, ly), 1.0);
    if (major <= 1.0)
        return;
    int n = clamp(int(ceil(major / minor)), 1, int(u_aniso));
    float box = max(minor, major / float(n));
    int k = clamp(int(ceil(box)), 1, 8);
    while (k > 1 && n * k * k > 64)
        k--;
    vec2 bx = lx < 1e-6 ? vec2(box, 0.0) : dx / lx * box;
    vec2 by = ly < 1e-6 ? vec2(0.0, box) : dy / ly * box;
    vec3 sum = vec3(0.0);
    float count = 0.0;
    for (int m = 0; m < n * k * k; m++) {
        int tap = m / (k * k), i = (m % (k * k)) % k, j = (m % (k * k)) / k;
        vec2 p = uv + axis * ((float(tap) + 0.5) / float(n) - 0.5) + bx * ((float(i) + 0.5) / float(k) - 0.5) +
                 by * ((float(j) + 0.5) / float(k) - 0.5);
        uint c = stable_texel(ivec2(floor(p)));
        bool counts = c != 0u && stp_of(c) == t.stp;
        sum += counts ? col5(c) : vec3(0.0);
        count += counts ? 1.0 : 0.0;
    }
    if (count > 0.0) {
        t.t5 = units(sum / count);
        t.exact = false;
    }
}

// A replacement image read exactly at the texel the page position maps to.
void hd_texel(vec2 uv, inout Texel t) {
    ivec2 p = ivec2(floor(uv)) & 255;
    if (g_window)
        p = (p & ~(g_wmask * 8)) | ((g_woff & g_wmask) * 8);
    else
        p = clamp(p, g_lim.xy, g_lim.zw);
    vec2 q = (vec2(p) + fract(uv) - v_hd_source.xy) / v_hd_source.zw;
    ivec2 size = textureSize(u_hd_texture, 0);
    vec4 c = texelFetch(u_hd_texture, clamp(ivec2(floor(q * vec2(size))), ivec2(0), size - 1), 0);
    int mode = int(v_hd_mode + 0.5);
    uint native = t.base;
    t.t5 = c.rgb * (255.0 / 8.0);
    t.exact = false;
    if (mode == 1) {
        t.keep = c.a > 0.0 && native != 0u;
        t.stp = stp_of(native);
    } else if (mode == 2) {
        t.keep = c.a >= 128.0 / 255.0;
        t.stp = false;
    } else if (mode == 4) {
        t.keep = c.a > 0.0;
        t.stp = c.a < 1.0;
    } else {
        t.stp = c.a <= 242.0 / 255.0;
        t.keep = c != vec4(0.0) && (t.stp || c.rgb != vec3(0.0));
    }
}

// The console's plane at this native pixel: the last vertex's value in
// 4096ths stepped by the integer gradients (v_hd_source with v_hd_mode -1),
// then the fraction dropped; a texel's centre.
vec2 exact_uv() {
    ivec2 d = ivec2(floor(v_vram + 1.0 / 128.0)) - ivec2(floor(v_ppos + 0.5));
    ivec2 base = ivec2(floor(v_puv * 4096.0));
    ivec4 g = ivec4(floor(v_hd_source + 0.5));
    return vec2((base.x + g.x * d.x + g.y * d.y) >> 12, (base.y + g.z * d.x + g.w * d.y) >> 12) + 0.5;
}

Texel sample_texture(vec2 uv) {
    // Derivatives while every fragment of the quad still runs.
    vec2 dx = dFdx(uv), dy = dFdy(uv);
    // The surface pixel's centre in texels: the sample is a 64th of a
    // pixel past its corner, u_shift half a pixel.
    vec2 centre = uv + u_shift - 1.0 / 64.0;
    int mode = int(v_filter + 0.5);
    bool hd = v_hd_mode > 0.5;
    Texel t = texel_of(fetch_texel(ivec2(floor(uv))));
#if (KV_TEX_MODES & 2) != 0
    if ((u_modes & 2) != 0 && (mode & 15) == 1 && !hd)
        bilinear(centre, t);
#endif
#if (KV_TEX_MODES & 4) != 0
    if ((u_modes & 4) != 0 && (mode & 15) == 2 && !hd)
        stable(centre, dx, dy, t);
#endif
#if (KV_TEX_MODES & 8) != 0
    if ((u_modes & 8) != 0 && (mode & 15) == 3 && !hd)
        xbr(uv, dx, dy, t);
#endif
#if (KV_TEX_MODES & 16) != 0
    if ((u_modes & 16) != 0 && (mode & 16) != 0 && !hd)
        lod_sample(uv, dx, dy, t);
#endif
#if (KV_TEX_MODES & 32) != 0
    if ((u_modes & 32) != 0 && hd)
        hd_texel(uv, t);
#endif
    return t;
}
)";

}  // extern "C"
