// Blending and dithering, the fragment stages that end both drawing
// programs: colour as the console writes it (8-bit channels, the dither
// offset where eligible, cut to 5 bits), the semi-transparency passes that
// keep or drop texels by their STP bit, the dual-source factor of the
// single-pass modes, the mask bit into alpha, and the bloom passes that
// write only the stencil tag.
#include "render/gl/gl_shaders.h"

extern "C" {

// Untextured colour as the console writes it: each 8-bit channel (the
// floor of the interpolated value, see channel_value, with the dither
// offset of its 4 x 4 cell when eligible) cut to 5 bits, then k·8/255
// (accurate) or k/31; the mask bit into alpha. The dither cell is the
// native VRAM pixel's (u_dither 1) or the output pixel's (2). In the bloom
// passes only the stencil is written: u_bcls 2 keeps every fragment, 1
// those of precise 3D vertices or of an additive draw.
const char k_geo_fs[] = "#version 330\n" KV_GL_FS_DITHER R"(
noperspective in vec4 v_rgbq;
in vec2 v_vram;
in float v_b3d;
flat in float v_mask;
flat in float v_dither;
flat in float v_cp;
uniform int u_bcls;
uniform int u_badd;
uniform int u_accurate;
out vec4 frag;
void main() {
    if (u_bcls != 0) {
        if (u_bcls == 1 && !(v_b3d > 0.999 || u_badd != 0))
            discard;
        frag = vec4(0.0);
        return;
    }
    vec3 c8 = floor((v_cp > 0.5 ? v_rgbq.rgb / v_rgbq.a : v_rgbq.rgb) * 255.0);
    float d = v_dither > 0.5 ? dither_offset(v_vram) : 0.0;
    vec3 k = floor(clamp(c8 + d, 0.0, 255.0) / 8.0);
    frag = vec4(u_accurate != 0 ? k * (8.0 / 255.0) : k / 31.0, v_mask);
}
)";

// The textured program's end, after k_tex_fs_sampling. Modulation is the
// console's product, (5-bit texel × 8-bit colour) >> 4 on 8-bit channels
// (128 the identity), unless raw. A texel sampled exactly (nearest, no
// replacement) is cut to 5 bits like an untextured colour; a filtered or
// replaced one keeps 8 bits unless it is dithered. u_semipass 1 keeps the
// STP = 0 texels, 2 the STP = 1 texels; u_semimode 4 is the dual-source
// class: the second output's alpha is the destination factor.
const char k_tex_fs_blend[] = KV_GL_FS_DITHER R"(
uniform int u_semipass;
uniform int u_semimode;
uniform int u_maskset;
uniform int u_bcls;
out vec4 frag;
out vec4 blend_factor;
void main() {
    texture_setup();
    vec2 uv = v_hd_mode < -0.5 ? exact_uv() : v_uvq.z > 0.0 ? v_uvq.xy / v_uvq.z : v_uv;
    Texel t = sample_texture(uv);
    if (!t.keep || (u_semipass == 1 && t.stp) || (u_semipass == 2 && !t.stp))
        discard;
    int semi = int(v_semi + 0.5);
    int mode = (semi & 7) - 1;
    bool blended = mode >= 0 && t.stp;
    blend_factor = vec4(0.0);
    if (u_bcls != 0) {
        if (u_bcls == 2 && blended)
            discard;
        if (u_bcls == 1 && !(v_b3d > 0.999 || (blended && (mode == 1 || mode == 3))))
            discard;
        frag = vec4(0.0);
        return;
    }
    vec3 shade = v_cp > 0.5 ? v_rgbq.rgb / v_rgbq.a : v_rgbq.rgb;
    vec3 c8 = v_raw > 0.5 ? t.t5 * 8.0 : t.t5 * floor(shade * 255.0) / 16.0;
    bool dithered = (semi & 8) != 0;
    vec3 rgb;
    if (dithered || t.exact) {
        float d = dithered ? dither_offset(v_vram) : 0.0;
        vec3 k = floor(clamp(floor(c8) + d, 0.0, 255.0) / 8.0);
        rgb = u_accurate != 0 ? k * (8.0 / 255.0) : k / 31.0;
    } else {
        rgb = clamp(c8 / 255.0, 0.0, 1.0);
    }
    if (u_semimode == 4 && blended) {
        blend_factor.a = mode == 0 ? 0.5 : 1.0;
        rgb *= mode == 0 ? 0.5 : mode == 3 ? 0.25 : 1.0;
    }
    frag = vec4(rgb, t.stp || u_maskset != 0 ? 1.0 : 0.0);
}
)";

}  // extern "C"
