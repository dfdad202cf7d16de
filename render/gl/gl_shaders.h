// The embedded GLSL sources of the programs built with the context, each a
// "#version 330" text. Positions given to the drawing programs are native
// VRAM pixels; the vertex stages map them onto whatever surface is bound,
// at any internal scale. GL row 0 is VRAM row 0 throughout.
#pragma once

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
extern const char k_interp_fs[];
extern const char k_geo_fs[];
extern const char k_tex_fs[];  // dual source: frag and blend_factor
extern const char k_blit_fs[];
extern const char k_pack_fs[];
extern const char k_stencil_fs[];

}  // extern "C"
