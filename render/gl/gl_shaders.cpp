// The embedded GLSL programs. The present and blend programs show a
// finished image in the window; the blit, pack and stencil programs move
// VRAM between the native images and the surfaces; the geometry and
// textured programs draw primitives, their vertex stages here and their
// fragment stages in gl_shader_sampling.cpp and gl_shader_blend.cpp.
#include "render/gl/gl_shaders.h"

extern "C" {

// ---- vertex stages ------------------------------------------------------------------

// One triangle over the viewport from the vertex index alone: (0,0), (2,0),
// (0,2) in units of the viewport. The viewport's top row gets the top v of
// u_uv_rect (GL's y runs up, images are stored rows top first).
const char k_present_vs[] = R"(#version 330
uniform vec4 u_uv_rect;
out vec2 v_uv;
void main() {
    vec2 p = vec2((gl_VertexID << 1) & 2, gl_VertexID & 2);
    v_uv = vec2(mix(u_uv_rect.x, u_uv_rect.z, p.x), mix(u_uv_rect.w, u_uv_rect.y, p.y));
    gl_Position = vec4(p * 2.0 - 1.0, 0.0, 1.0);
}
)";

const char k_fullscreen_vs[] = R"(#version 330
void main() {
    vec2 p = vec2((gl_VertexID << 1) & 2, gl_VertexID & 2);
    gl_Position = vec4(p * 2.0 - 1.0, 0.0, 1.0);
}
)";

// The horizontal stretch of the backdrop (u_xscale < 0 keeps the centre of
// width 2·u_xhalf/s unscaled and stretches outside it) or of the whole
// primitive, then native pixels to clip space on a surface u_xhalf·2 wide;
// u_shift lines the GL sample grid up with the console's integer grid;
// u_margin is how far (in native pixels) the viewport reaches past the
// surface on each side, so that the clip volume takes in whole primitives.
#define KV_GL_VS_STRETCH                                                     \
    "uniform float u_shift;\n"                                               \
    "uniform vec2 u_margin;\n"                                               \
    "uniform float u_xoff;\n"                                                \
    "uniform float u_xhalf;\n"                                               \
    "uniform float u_xscale;\n"                                              \
    "uniform float u_xcenter;\n"                                             \
    "uniform float u_zbias;\n"                                               \
    "float stretch_x(float x) {\n"                                           \
    "    if (u_xscale < 0.0) {\n"                                            \
    "        float s = -u_xscale, h = u_xhalf / s;\n"                        \
    "        float l = u_xcenter - h, r = u_xcenter + h;\n"                  \
    "        if (x < l) return l + (x - l) * s;\n"                           \
    "        if (x > r) return r + (x - r) * s;\n"                           \
    "        return x;\n"                                                    \
    "    }\n"                                                                \
    "    return (x - u_xcenter) * u_xscale + u_xcenter;\n"                   \
    "}\n"                                                                    \
    "float depth_of(float sz) {\n"                                           \
    "    if (sz <= 0.5) return 0.0;\n"                                       \
    "    float pull = u_zbias > 0.0 ? 48.0 : 0.0;\n"                          \
    "    return 1.0 - 512.0 / (max(sz * (1.0 - u_zbias) - pull, 1.0) + 256.0);\n" \
    "}\n"                                                                    \
    "vec4 clip_of(vec2 pos) {\n"                                             \
    "    float x = stretch_x(pos.x);\n"                                      \
    "    return vec4((x + u_shift + u_xoff + u_margin.x) / (u_xhalf + u_margin.x) - 1.0,\n"       \
    "                (pos.y + u_shift + u_margin.y) / (256.0 + u_margin.y) - 1.0, 0.0, 1.0);\n"      \
    "}\n"

// The vertex code (a_col.a) comes apart here: the mask bit, the dither
// code, and the depth of a precise 3D vertex (a bloom source), with the
// flag of perspective-correct colour; a negative code is the depth clear's,
// just inside the far plane. Colour is interpolated over the screen as
// colour·q and q: q is 1 (plain screen-linear colour) unless the colour
// follows perspective (q = 1024 / SZ), where the quotient is taken per
// fragment.
const char k_geo_vs[] = "#version 330\n"
                        "layout(location = 0) in vec2 a_pos;\n"
                        "layout(location = 1) in vec4 a_col;\n"
                        "noperspective out vec4 v_rgbq;\n"
                        "out vec2 v_vram;\n"
                        "out float v_b3d;\n"
                        "flat out float v_mask;\n"
                        "flat out float v_dither;\n"
                        "flat out float v_cp;\n" KV_GL_VS_STRETCH
                        "void main() {\n"
                        "    float code = max(a_col.a, 0.0);\n"
                        "    v_dither = code >= 262144.0 ? 1.0 : 0.0;\n"
                        "    code -= v_dither * 262144.0;\n"
                        "    v_mask = mod(code, 2.0) >= 1.0 ? 1.0 : 0.0;\n"
                        "    float dp = floor(code * 0.5);\n"
                        "    float sz = mod(dp, 65536.0);\n"
                        "    v_b3d = sz > 0.0 ? 1.0 : 0.0;\n"
                        "    v_cp = dp >= 65536.0 && sz > 0.5 ? 1.0 : 0.0;\n"
                        "    float q = v_cp > 0.5 ? 1024.0 / sz : 1.0;\n"
                        "    v_rgbq = vec4(a_col.rgb * q, q);\n"
                        "    v_vram = a_pos;\n"
                        "    gl_Position = clip_of(a_pos);\n"
                        "    gl_Position.z = a_col.a < 0.0 ? 0.9999 : depth_of(sz);\n"
                        "}\n";

// Everything that describes the primitive's texture passes flat, from its
// last vertex (its position and uv too, where the plane is stepped from it); uv is interpolated over the screen, and as uv·q and q for a
// perspective-correct one when the vertex carries a weight. A negative
// colour alpha marks a precise 3D vertex: -(SZ + 65536 with perspective
// colour), whose colour then follows the weight (or 1024 / SZ without one).
const char k_tex_vs[] = "#version 330\n"
                        "layout(location = 0) in vec2 a_pos;\n"
                        "layout(location = 1) in vec2 a_uv;\n"
                        "layout(location = 2) in vec4 a_col;\n"
                        "layout(location = 3) in vec2 a_tpage;\n"
                        "layout(location = 4) in vec2 a_clut;\n"
                        "layout(location = 5) in float a_depth;\n"
                        "layout(location = 6) in float a_raw;\n"
                        "layout(location = 7) in vec4 a_limits;\n"
                        "layout(location = 8) in float a_semi;\n"
                        "layout(location = 9) in float a_q;\n"
                        "layout(location = 10) in float a_twin;\n"
                        "layout(location = 11) in vec4 a_hd_source;\n"
                        "layout(location = 12) in float a_hd_mode;\n"
                        "layout(location = 13) in float a_filter;\n"
                        "noperspective out vec2 v_uv;\n"
                        "out vec3 v_uvq;\n"
                        "noperspective out vec4 v_rgbq;\n"
                        "flat out float v_cp;\n"
                        "out vec2 v_vram;\n"
                        "out float v_b3d;\n"
                        "flat out vec2 v_tpage;\n"
                        "flat out vec2 v_clut;\n"
                        "flat out float v_depth;\n"
                        "flat out float v_raw;\n"
                        "flat out vec4 v_limits;\n"
                        "flat out float v_semi;\n"
                        "flat out float v_twin;\n"
                        "flat out vec4 v_hd_source;\n"
                        "flat out float v_hd_mode;\n"
                        "flat out float v_filter;\n"
                        "flat out vec2 v_ppos;\n"
                        "flat out vec2 v_puv;\n" KV_GL_VS_STRETCH
                        "void main() {\n"
                        "    v_uv = a_uv;\n"
                        "    v_uvq = vec3(a_uv * a_q, a_q);\n"

                        "    v_vram = a_pos;\n"
                        "    v_b3d = a_col.a < 0.0 ? 1.0 : 0.0;\n"
                        "    float e = max(-a_col.a, 0.0);\n"
                        "    float sz = mod(e, 65536.0);\n"
                        "    v_cp = e >= 65536.0 && sz > 0.5 ? 1.0 : 0.0;\n"
                        "    float q = v_cp < 0.5 ? 1.0 : a_q > 0.0 ? a_q : 1024.0 / sz;\n"
                        "    v_rgbq = vec4(a_col.rgb * q, q);\n"
                        "    v_tpage = a_tpage;\n"
                        "    v_clut = a_clut;\n"
                        "    v_depth = a_depth;\n"
                        "    v_raw = a_raw;\n"
                        "    v_limits = a_limits;\n"
                        "    v_semi = a_semi;\n"
                        "    v_twin = a_twin;\n"
                        "    v_hd_source = a_hd_source;\n"
                        "    v_hd_mode = a_hd_mode;\n"
                        "    v_filter = a_filter;\n"
                        "    v_ppos = a_pos;\n"
                        "    v_puv = a_uv;\n"
                        "    gl_Position = clip_of(a_pos);\n"
                        "    gl_Position.z = depth_of(sz);\n"
                        "}\n";

#undef KV_GL_VS_STRETCH

const char k_blit_vs[] = R"(#version 330
layout(location = 0) in vec2 a_pos;
uniform float u_shift;
void main() {
    gl_Position = vec4((a_pos.x + u_shift) / 512.0 - 1.0, (a_pos.y + u_shift) / 256.0 - 1.0, 0.0, 1.0);
}
)";

const char k_blit_hi_vs[] = R"(#version 330
layout(location = 0) in vec2 a_pos;
uniform float u_shift;
uniform float u_xoff;
uniform float u_xhalf;
void main() {
    gl_Position = vec4((a_pos.x + u_shift + u_xoff) / u_xhalf - 1.0, (a_pos.y + u_shift) / 256.0 - 1.0, 0.0, 1.0);
}
)";

// ---- fragment stages ------------------------------------------------------------------


// What both present programs end with: scanlines (none at or below 1x
// magnification, full from 2x), then gamma.
#define KV_GL_FS_FINISH                                                              \
    "uniform float u_gamma;\n"                                                      \
    "uniform int u_scanline;\n"                                                     \
    "uniform float u_scanline_strength;\n"                                          \
    "uniform float u_scanline_lines;\n"                                             \
    "uniform float u_scanline_scale;\n"                                             \
    "in vec2 v_uv;\n"                                                               \
    "out vec4 frag;\n"                                                              \
    "vec4 finish(vec4 c) {\n"                                                       \
    "    if (u_scanline != 0) {\n"                                                  \
    "        float gate = clamp(u_scanline_scale - 1.0, 0.0, 1.0);\n"               \
    "        float p = fract(v_uv.y * u_scanline_lines);\n"                         \
    "        c.rgb *= 1.0 - u_scanline_strength * gate * (1.0 - sin(3.14159265 * p));\n" \
    "    }\n"                                                                       \
    "    if (u_gamma > 0.0 && u_gamma != 1.0)\n"                                    \
    "        c.rgb = pow(max(c.rgb, 0.0), vec3(1.0 / u_gamma));\n"                  \
    "    return c;\n"                                                               \
    "}\n"

// The present program: one sample (u_sharp 0), sharp texels that blend only
// at their edges (1), cubic convolution with a = -0.5 in nine bilinear taps
// (2), or the average of up to 8 x 8 taps over an output pixel when the
// image is shown smaller (3); then optional FMV chroma smoothing, scanlines
// and gamma. Every filter is one loop over its taps, and chroma smoothing
// a loop of none when it is off, so the trip counts are uniform. A driver
// that runs every branch of a shader (a software rasteriser does) still
// pays for the arithmetic around the loops, so the plain case (one sample,
// nothing after it) has a program of its own, k_present_plain_fs.
const char k_present_fs[] = "#version 330\n" KV_GL_FS_FINISH R"(
uniform sampler2D u_tex;
uniform vec4 u_uv_clamp;
uniform vec2 u_tex_size;
uniform vec2 u_sharp_scale;
uniform int u_sharp;
uniform int u_chroma;

// Every tap stays inside the source rectangle less half a texel, so that
// no filter reaches what lies around it.
vec2 uv_clamp(vec2 uv) {
    return clamp(uv, min(u_uv_clamp.xy, u_uv_clamp.zw), max(u_uv_clamp.xy, u_uv_clamp.zw));
}

// Sharp: the texel centre offset d (-0.5..0.5) stays 0 inside the band and
// is scaled by the magnification outside it, so texels stay flat and blend
// over one output pixel at their edges.
vec2 sharp_uv(vec2 uv) {
    vec2 t = uv * u_tex_size;
    vec2 c = floor(t) + 0.5;
    vec2 d = t - c;
    vec2 mag = max(u_sharp_scale, vec2(1.0));
    vec2 band = 0.5 - 0.5 / mag;
    return (c + sign(d) * max(abs(d) - band, 0.0) * mag) / u_tex_size;
}

vec4 filtered(vec2 uv) {
    // Bicubic: per axis the weights of the four texels around uv, the
    // middle two merged into one bilinear tap.
    vec2 t = uv * u_tex_size - 0.5;
    vec2 i = floor(t);
    vec2 f = t - i;
    vec2 w0 = f * (-0.5 + f * (1.0 - 0.5 * f));
    vec2 w1 = 1.0 + f * f * (-2.5 + 1.5 * f);
    vec2 w2 = f * (0.5 + f * (2.0 - 1.5 * f));
    vec2 w3 = f * f * (-0.5 + 0.5 * f);
    vec2 w12 = w1 + w2;
    vec2 cub_pos[3] = vec2[](i - 0.5, i + 0.5 + w2 / w12, i + 2.5);
    vec2 cub_w[3] = vec2[](w0, w12, w3);
    // Area: fp source texels per output pixel, n taps per axis over them.
    vec2 fp = 1.0 / max(u_sharp_scale, vec2(1e-6));
    ivec2 n = clamp(ivec2(ceil(fp * 0.5)), ivec2(1), ivec2(8));
    vec2 stp = fp / vec2(n) / u_tex_size;
    vec2 start = uv - 0.5 * fp / u_tex_size + 0.5 * stp;

    int taps = u_sharp == 2 ? 9 : u_sharp == 3 ? n.x * n.y : 1;
    vec2 one = u_sharp == 1 ? sharp_uv(uv) : uv;
    vec4 sum = vec4(0.0);
    for (int k = 0; k < taps; k++) {
        vec2 at = one;
        float w = 1.0;
        if (u_sharp == 2) {
            ivec2 j = ivec2(k % 3, k / 3);
            at = vec2(cub_pos[j.x].x, cub_pos[j.y].y) / u_tex_size;
            w = cub_w[j.x].x * cub_w[j.y].y;
        } else if (u_sharp == 3) {
            at = start + vec2(k % n.x, k / n.x) * stp;
            w = 1.0 / float(taps);
        }
        sum += w * texture(u_tex, uv_clamp(at));
    }
    return sum;
}

// Chroma from the 3 x 3 texels around the pixel's texel, weights
// (2 - |i|)(2 - |j|), luma from the filtered sample: the blocky chroma of a
// decoded movie frame goes soft.
vec3 fmv_chroma(vec3 rgb, vec2 uv) {
    vec2 ts = vec2(textureSize(u_tex, 0));
    vec2 c = (floor(uv * ts) + 0.5) / ts;
    float cb = 0.0, cr = 0.0;
    int taps = u_chroma != 0 ? 9 : 0;
    for (int k = 0; k < taps; k++) {
        ivec2 o = ivec2(k % 3, k / 3) - 1;
        float w = float((2 - abs(o.x)) * (2 - abs(o.y))) / 16.0;
        vec3 s = texture(u_tex, uv_clamp(c + vec2(o) / ts)).rgb;
        cb += w * dot(s, vec3(-0.168736, -0.331264, 0.5));
        cr += w * dot(s, vec3(0.5, -0.418688, -0.081312));
    }
    float y = dot(rgb, vec3(0.299, 0.587, 0.114));
    vec3 smoothed = clamp(vec3(y + 1.402 * cr, y - 0.344136 * cb - 0.714136 * cr, y + 1.772 * cb), 0.0, 1.0);
    return u_chroma != 0 ? smoothed : rgb;
}

void main() {
    vec4 c = filtered(v_uv);
    c.rgb = fmv_chroma(c.rgb, v_uv);
    frag = finish(c);
}
)";

// The present program's plain case: one sample clamped to the source
// rectangle, what k_present_fs gives with u_sharp 0, no chroma smoothing,
// no scanlines and a neutral gamma.
const char k_present_plain_fs[] = R"(#version 330
uniform sampler2D u_tex;
uniform vec4 u_uv_clamp;
in vec2 v_uv;
out vec4 frag;
void main() {
    frag = texture(u_tex, clamp(v_uv, min(u_uv_clamp.xy, u_uv_clamp.zw), max(u_uv_clamp.xy, u_uv_clamp.zw)));
}
)";

// Temporal blending of two captured frames. In change-adaptive mode a pixel
// that changed strongly shows whichever frame is nearer in time instead of
// a ghost of both.
const char k_interp_fs[] = "#version 330\n" KV_GL_FS_FINISH R"(
uniform sampler2D u_prev;
uniform sampler2D u_curr;
uniform float u_alpha;
uniform int u_blend_mode;
void main() {
    vec4 a = texture(u_prev, v_uv);
    vec4 b = texture(u_curr, v_uv);
    float alpha = u_alpha;
    if (u_blend_mode != 0) {
        vec3 d = abs(a.rgb - b.rgb);
        float safe = 1.0 - smoothstep(0.08, 0.20, max(max(d.r, d.g), d.b));
        alpha = mix(step(0.5, u_alpha), u_alpha, safe);
    }
    vec4 c = mix(a, b, alpha);
    frag = finish(c);
}
)";

#undef KV_GL_FS_FINISH

// A VRAM-space copy: the source texel at (window pixel / u_src_div +
// u_src_off). u_stp_pass 1 keeps only texels whose mask bit is clear, 2
// only those where it is set, so that each pass can write its own stencil
// value; alpha leaves as the mask bit (or set by u_maskset).
const char k_blit_fs[] = R"(#version 330
uniform sampler2D u_src;
uniform int u_stp_pass;
uniform int u_maskset;
uniform int u_src_div;
uniform ivec2 u_src_off;
out vec4 frag;
void main() {
    vec4 c = texelFetch(u_src, ivec2(gl_FragCoord.xy) / u_src_div + u_src_off, 0);
    bool stp = c.a >= 0.5;
    if ((u_stp_pass == 1 && stp) || (u_stp_pass == 2 && !stp))
        discard;
    frag = vec4(c.rgb, stp || u_maskset != 0 ? 1.0 : 0.0);
}
)";

// One native VRAM word from the surface: each channel to 5 bits (rounded to
// 8 first), the mask bit from alpha.
const char k_pack_fs[] = R"(#version 330
uniform sampler2D u_hr;
uniform int u_scale;
out uint o_pix;
void main() {
    vec4 c = texelFetch(u_hr, ivec2(gl_FragCoord.xy) * u_scale, 0);
    uvec3 q = uvec3(c.rgb * 255.0 + 0.5) >> 3u;
    o_pix = q.r | (q.g << 5u) | (q.b << 10u) | (c.a >= 0.5 ? 0x8000u : 0u);
}
)";

// Survives only where the source's mask bit is set: drawn for its stencil
// write alone.
const char k_stencil_fs[] = R"(#version 330
uniform sampler2D u_src;
uniform ivec2 u_off;
out vec4 frag;
void main() {
    if (texelFetch(u_src, ivec2(gl_FragCoord.xy) - u_off, 0).a < 0.5)
        discard;
    frag = vec4(0.0);
}
)";

}  // extern "C"
