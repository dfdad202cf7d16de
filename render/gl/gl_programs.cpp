// The programs built with the context: the eight programs with their
// uniform locations, and the uniform values every drawing program starts
// from.
#include <initializer_list>
#include <string>

#include "render/gl/gl_internal.h"
#include "render/gl/gl_shaders.h"

extern "C" {

// ---- programs ------------------------------------------------------------------------
GLuint s_present_prog = 0, s_present_plain_prog = 0, s_interp_prog = 0;
// Filled by gl_programs_build_draw and zeroed by gl_programs_forget; 0 stands for a program that
// is not built.
GLuint s_geo_prog = 0, s_tex_prog = 0, s_blit_prog = 0, s_blit_hi_prog = 0, s_pack_prog = 0, s_stencil_prog = 0;
// Copied into the textured program's u_aniso by gl_programs_init_uniforms. A uniform keeps its
// value inside the program, so a later change here has no effect there until it is uploaded again.
float s_tex_aniso = 1.0f;

// ---- uniform locations ------------------------------------------------------------------
GLint s_present_uTex = -1, s_present_uUvRect = -1, s_present_uUvClamp = -1, s_present_uTexSize = -1,
      s_present_uSharpScale = -1, s_present_uSharp = -1, s_present_uGamma = -1, s_present_uChroma = -1, s_present_uScanline = -1,
      s_present_uScanlineStrength = -1, s_present_uScanlineLines = -1, s_present_uScanlineScale = -1;
// The plain program needs no filter uniforms: present_draw picks it only when sharpening, chroma,
// scanlines and gamma are all idle.
GLint s_plain_uTex = -1, s_plain_uUvRect = -1, s_plain_uUvClamp = -1;
GLint s_interp_uPrev = -1, s_interp_uCurr = -1, s_interp_uAlpha = -1, s_interp_uBlendMode = -1,
      s_interp_uGamma = -1, s_interp_uUvRect = -1, s_interp_uScanline = -1, s_interp_uScanlineStrength = -1,
      s_interp_uScanlineLines = -1, s_interp_uScanlineScale = -1;
// -1 until looked up. GL ignores a write to location -1, so a uniform that a shader lacks needs no
// special case.
GLint s_geo_uShift = -1, s_geo_uXoff = -1, s_geo_uXhalf = -1, s_geo_uXscale = -1, s_geo_uXcenter = -1,
      s_geo_uZbias = -1, s_geo_uBcls = -1, s_geo_uBadd = -1, s_geo_uDither = -1, s_geo_uAccurate = -1,
      s_geo_uMargin = -1;
GLint s_uVram = -1, s_uPalette = -1, s_uHdTexture = -1, s_uSemiPass = -1, s_uSemiMode = -1, s_uMaskSet = -1,
      s_uAniso = -1, s_tex_uShift = -1, s_tex_uXoff = -1, s_tex_uXhalf = -1, s_tex_uXscale = -1,
      s_tex_uXcenter = -1, s_tex_uZbias = -1, s_tex_uBcls = -1, s_tex_uDither = -1, s_tex_uAccurate = -1,
      s_uModes = -1, s_tex_uMargin = -1;
GLint s_uBlitSrc = -1, s_uBlitPass = -1, s_uBlitMaskSet = -1, s_uBlitSrcDiv = -1, s_uBlitSrcOff = -1,
      s_uBlitShift = -1;
// Same uniform names as the blit program, but a location belongs to one linked program, so the two
// sets can't be shared. This program also has the x offset and half width.
GLint s_uBhSrc = -1, s_uBhPass = -1, s_uBhMaskSet = -1, s_uBhSrcDiv = -1, s_uBhSrcOff = -1, s_uBhShift = -1,
      s_uBhXoff = -1, s_uBhXhalf = -1;
GLint s_uPackHr = -1, s_uPackScale = -1;
GLint s_uStencilSrc = -1, s_uStencilOff = -1;

}  // extern "C"

namespace {

// Pairs the global that receives a location with the uniform's name in the shader.
struct Uniform {
    GLint* at;
    const char* name;
};

// Needs a linked program, but not a current one. A name the linker dropped or never saw stores -1.
void lookup(GLuint prog, std::initializer_list<Uniform> uniforms)
{
    for (const Uniform& u : uniforms)
        *u.at = p_glGetUniformLocation(prog, u.name);
}

// The vertex stage both drawing programs share: shift, x offset, x half
// width, x scale, x centre and depth bias, in this order.
using GeometryUniforms = GLint* const[6];
// The position is the contract: init_geometry writes values by index, and the geo and tex arrays
// in gl_programs_init_uniforms list their globals in this same order. Reordering one means
// reordering all three.
const char* const k_geometry_names[6] = {"u_shift", "u_xoff", "u_xhalf", "u_xscale", "u_xcenter", "u_zbias"};

// Looked up, then set for the full-VRAM surface without stretch.
void init_geometry(GLuint prog, GeometryUniforms& at, GLint* margin)
{
    for (int i = 0; i < 6; i++)
        *at[i] = p_glGetUniformLocation(prog, k_geometry_names[i]);
    *margin = p_glGetUniformLocation(prog, "u_margin");
    // glUniform writes to the current program, so this must come before the values below. The
    // program is still current on return, which gl_programs_init_uniforms relies on for u_aniso.
    p_glUseProgram(prog);
    p_glUniform2f(*margin, float(s_hr_margin_x), float(s_hr_margin_y));
    p_glUniform1f(*at[0], s_shift_hr);
    p_glUniform1f(*at[1], 0.0f);
    // Half of VRAM's 1024 columns, matching an x offset of 0 for a surface that starts at column
    // 0.
    p_glUniform1f(*at[2], 512.0f);
    p_glUniform1f(*at[3], 1.0f);
    // Index 5, the depth bias, is looked up above but given no value here.
    p_glUniform1f(*at[4], 0.0f);
}

}  // namespace

extern "C" {

// Builds the three programs that put an image on screen and looks up their uniforms at once,
// unlike the drawing programs, whose lookups wait for gl_programs_init_uniforms. Returns 1 on
// success, 0 if a program failed.
int gl_programs_build_present(void)
{
    s_present_prog = build_program_ex(k_present_vs, k_present_fs, 0);
    s_present_plain_prog = build_program_ex(k_present_vs, k_present_plain_fs, 0);
    s_interp_prog = build_program_ex(k_present_vs, k_interp_fs, 0);
    // Checked before the lookups, because asking program 0 for a location is a GL error.
    if (!s_present_prog || !s_present_plain_prog || !s_interp_prog)
        return 0;
    lookup(s_present_plain_prog,
           {{&s_plain_uTex, "u_tex"}, {&s_plain_uUvRect, "u_uv_rect"}, {&s_plain_uUvClamp, "u_uv_clamp"}});
    lookup(s_present_prog, {{&s_present_uTex, "u_tex"},
                            {&s_present_uUvRect, "u_uv_rect"},
                            {&s_present_uUvClamp, "u_uv_clamp"},
                            {&s_present_uTexSize, "u_tex_size"},
                            {&s_present_uSharpScale, "u_sharp_scale"},
                            {&s_present_uSharp, "u_sharp"},
                            {&s_present_uGamma, "u_gamma"},
                            {&s_present_uChroma, "u_chroma"},
                            {&s_present_uScanline, "u_scanline"},
                            {&s_present_uScanlineStrength, "u_scanline_strength"},
                            {&s_present_uScanlineLines, "u_scanline_lines"},
                            {&s_present_uScanlineScale, "u_scanline_scale"}});
    lookup(s_interp_prog, {{&s_interp_uPrev, "u_prev"},
                           {&s_interp_uCurr, "u_curr"},
                           {&s_interp_uAlpha, "u_alpha"},
                           {&s_interp_uBlendMode, "u_blend_mode"},
                           {&s_interp_uGamma, "u_gamma"},
                           {&s_interp_uUvRect, "u_uv_rect"},
                           {&s_interp_uScanline, "u_scanline"},
                           {&s_interp_uScanlineStrength, "u_scanline_strength"},
                           {&s_interp_uScanlineLines, "u_scanline_lines"},
                           {&s_interp_uScanlineScale, "u_scanline_scale"}});
    return 1;
}

// Every build is attempted even after one fails; the result is 1 only when all six handles are
// nonzero. No locations are read here, so gl_programs_init_uniforms has to follow.
int gl_programs_build_draw(void)
{
    s_geo_prog = build_program_ex(k_geo_vs, k_geo_fs, 0);
    // The fragment source is kept in two pieces and joined here; the string has to outlive the
    // build call, which takes a pointer into it.
    const std::string tex_fs = std::string(k_tex_fs_sampling) + k_tex_fs_blend;
    s_tex_prog = build_program_ex(k_tex_vs, tex_fs.c_str(), 1);
    s_blit_prog = build_program_ex(k_blit_vs, k_blit_fs, 0);
    // Shares its fragment shader with the blit program above; only the vertex stage differs.
    s_blit_hi_prog = build_program_ex(k_blit_hi_vs, k_blit_fs, 0);
    s_pack_prog = build_program_ex(k_fullscreen_vs, k_pack_fs, 0);
    s_stencil_prog = build_program_ex(k_fullscreen_vs, k_stencil_fs, 0);
    return s_geo_prog && s_tex_prog && s_blit_prog && s_blit_hi_prog && s_pack_prog && s_stencil_prog;
}

// Call after gl_programs_build_draw has succeeded, with the context current. The surface shift,
// the margins and the anisotropy are read here, so they must already hold their values for this
// context.
void gl_programs_init_uniforms(void)
{
    lookup(s_tex_prog, {{&s_uVram, "u_vram"},
                        {&s_uPalette, "u_palette"},
                        {&s_uHdTexture, "u_hd_texture"},
                        {&s_uSemiPass, "u_semipass"},
                        {&s_uSemiMode, "u_semimode"},
                        {&s_uMaskSet, "u_maskset"},
                        {&s_uAniso, "u_aniso"},
                        {&s_tex_uBcls, "u_bcls"},
                        {&s_tex_uDither, "u_dither"},
                        {&s_tex_uAccurate, "u_accurate"},
                        {&s_uModes, "u_modes"}});
    // The shift, x, depth bias and margin uniforms are missing from this list and the textured one
    // because init_geometry looks them up.
    lookup(s_geo_prog, {{&s_geo_uBcls, "u_bcls"},
                        {&s_geo_uBadd, "u_badd"},
                        {&s_geo_uDither, "u_dither"},
                        {&s_geo_uAccurate, "u_accurate"}});
    lookup(s_blit_prog, {{&s_uBlitSrc, "u_src"},
                         {&s_uBlitPass, "u_stp_pass"},
                         {&s_uBlitMaskSet, "u_maskset"},
                         {&s_uBlitSrcDiv, "u_src_div"},
                         {&s_uBlitSrcOff, "u_src_off"},
                         {&s_uBlitShift, "u_shift"}});
    lookup(s_blit_hi_prog, {{&s_uBhSrc, "u_src"},
                            {&s_uBhPass, "u_stp_pass"},
                            {&s_uBhMaskSet, "u_maskset"},
                            {&s_uBhSrcDiv, "u_src_div"},
                            {&s_uBhSrcOff, "u_src_off"},
                            {&s_uBhShift, "u_shift"},
                            {&s_uBhXoff, "u_xoff"},
                            {&s_uBhXhalf, "u_xhalf"}});
    lookup(s_pack_prog, {{&s_uPackHr, "u_hr"}, {&s_uPackScale, "u_scale"}});
    lookup(s_stencil_prog, {{&s_uStencilSrc, "u_src"}, {&s_uStencilOff, "u_off"}});

    // Order must follow k_geometry_names: a swapped pair would send, say, the half width of 512 to
    // the x scale.
    GeometryUniforms geo = {&s_geo_uShift, &s_geo_uXoff, &s_geo_uXhalf, &s_geo_uXscale, &s_geo_uXcenter, &s_geo_uZbias};
    GeometryUniforms tex = {&s_tex_uShift, &s_tex_uXoff, &s_tex_uXhalf, &s_tex_uXscale, &s_tex_uXcenter, &s_tex_uZbias};
    init_geometry(s_geo_prog, geo, &s_geo_uMargin);
    // The textured program goes second so that it is the current one when u_aniso is written next.
    init_geometry(s_tex_prog, tex, &s_tex_uMargin);
    p_glUniform1f(s_uAniso, s_tex_aniso);
    p_glUseProgram(s_blit_prog);
    // Only the plain blit gets its shift here; the other blit program's shift, offset and half
    // width are looked up but not set.
    p_glUniform1f(s_uBlitShift, s_shift_hr);
    p_glUseProgram(0);
    // Placed after the lookups, when the u_accurate and u_dither locations of both drawing
    // programs are known.
    accurate_apply_uniforms();
    dither_apply_uniforms();
}

// Drops the handles without deleting anything in GL here. The uniform locations keep their old
// numbers, which mean nothing for newly built programs until the lookups run again.
void gl_programs_forget(void)
{
    s_present_prog = s_present_plain_prog = s_interp_prog = 0;
    s_geo_prog = s_tex_prog = s_blit_prog = s_blit_hi_prog = s_pack_prog = s_stencil_prog = 0;
    tex_variants_forget();
}

}  // extern "C"
