// The embedded GLSL sources of the programs built with the context, each a
// "#version 330" text. Positions given to the drawing programs are native
// VRAM pixels; the vertex stages map them onto whatever surface is bound,
// at any internal scale. GL row 0 is VRAM row 0 throughout.
#pragma once

// The console's 4 x 4 ordered dither: the offset added to an 8-bit channel
// before it is cut to 5 bits, none while u_dither is 0. The native cell is
// that of the VRAM position, which fragments sample exactly on the grid (a
// 128th of a pixel keeps the floor off the interpolation's rounding).
#define KV_GL_FS_DITHER                                                               \
    "uniform int u_dither;\n"                                                        \
    "const float k_dither[16] = float[16](-4.0, 0.0, -3.0, 1.0, 2.0, -2.0, 3.0, -1.0,\n" \
    "                                     -3.0, 1.0, -4.0, 0.0, 3.0, -1.0, 2.0, -2.0);\n" \
    "float dither_offset(vec2 vram) {\n"                                             \
    "    if (u_dither == 0) return 0.0;\n"                                           \
    "    ivec2 p = (u_dither == 2 ? ivec2(gl_FragCoord.xy) : ivec2(floor(vram + 1.0 / 128.0))) & 3;\n" \
    "    return k_dither[p.y * 4 + p.x];\n"                                          \
    "}\n"

extern "C" {

// Vertex stages.
extern const char k_present_vs[];     // the covering triangle with v_uv from u_uv_rect, rows top first
extern const char k_fullscreen_vs[];  // the covering triangle alone
extern const char k_geo_vs[];         // untextured geometry
extern const char k_tex_vs[];         // textured geometry
extern const char k_blit_vs[];        // VRAM-space quads on the full surface
extern const char k_blit_hi_vs[];     // the same on a surface covering some columns

// Fragment stages.
extern const char k_present_fs[];
extern const char k_present_plain_fs[];
extern const char k_interp_fs[];
extern const char k_geo_fs[];  // gl_shader_blend.cpp
// The textured program's, in two texts: sampling (gl_shader_sampling.cpp,
// from "#version" on) and blending (gl_shader_blend.cpp); dual source:
// frag and blend_factor.
extern const char k_tex_fs_sampling[];
extern const char k_tex_fs_blend[];
extern const char k_blit_fs[];
extern const char k_pack_fs[];
extern const char k_stencil_fs[];

}  // extern "C"
