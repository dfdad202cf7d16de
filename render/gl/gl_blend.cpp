// The console's pixel pipeline after texturing, in GL state: the four
// semi-transparency modes as blend equations, the per-texel STP bit that
// decides which texels blend (two passes, or one with a dual-source
// factor), the mask bit in colour alpha and in stencil bit 0, dithering and
// the accurate colour basis as program uniforms, and the bloom source tag
// in stencil bit 1 that post effects read.
//
// The mask stencil keeps bit 0 equal to the written mask bit: with
// check-mask a pass draws only where bit 0 is clear and inverts it when it
// sets the mask; without, a pass replaces it. The rules write bit 0 alone
// (write mask 1), so the bloom tag survives them.
#include "render/gl/gl_internal.h"
#include "render/gl/gl_renderer.h"

extern "C" {

// ---- settings --------------------------------------------------------------------------------
int s_accurate_blend = 1;
int s_dither_mode = 1;
// Set by the post-effect chain when a bloom preset collects its sources.
int s_bcls_on = 0;

}  // extern "C"

namespace {

// Whether a setting's change must reach GL now (a context exists).
bool gl_live() { return s_ctx && s_tex_prog && s_geo_prog; }

// Sets one int uniform in both drawing programs, keeping the program in use.
void set_both(GLint tex_loc, GLint geo_loc, int value)
{
    GLint current = 0;
    glGetIntegerv(GL_CURRENT_PROGRAM, &current);
    p_glUseProgram(s_tex_prog);
    p_glUniform1i(tex_loc, value);
    p_glUseProgram(s_geo_prog);
    p_glUniform1i(geo_loc, value);
    p_glUseProgram(static_cast<GLuint>(current));
}

// Changing a setting lands between primitives: what is batched was drawn
// under the old value.
void flush_for_setting(int site) { flush_batches_at(site, site); }

void bloom_stencil(int reference)
{
    glStencilFunc(GL_ALWAYS, reference, 0xFF);
}

}  // namespace

extern "C" {

// ---- blend and stencil state ---------------------------------------------------------------------

void blend_semi(int semi)
{
    if (semi < 0) {
        glDisable(GL_BLEND);
        return;
    }
    const int m = semi & 3;
    glEnable(GL_BLEND);
    p_glBlendEquationSeparate(m == 2 ? GL_FUNC_REVERSE_SUBTRACT : GL_FUNC_ADD, GL_FUNC_ADD);
    if (m == 1 || m == 2) {
        p_glBlendFuncSeparate(GL_ONE, GL_ONE, GL_ONE, GL_ZERO);
        return;
    }
    // B/2 + F/2 and B + F/4 on the 8k/255 basis land exactly on the
    // console's 5-bit results once the surface is cut back to 5 bits.
    const float c = m == 0 ? (s_accurate_blend ? 128.0f / 255.0f : 0.5f) : (s_accurate_blend ? 64.0f / 255.0f : 0.25f);
    p_glBlendColor(c, c, c, c);
    p_glBlendFuncSeparate(GL_CONSTANT_ALPHA, m == 0 ? GL_CONSTANT_ALPHA : GL_ONE, GL_ONE, GL_ZERO);
}

void stencil_single(int set_mask, int check_mask)
{
    glEnable(GL_STENCIL_TEST);
    glStencilMask(1);
    if (check_mask) {
        glStencilFunc(GL_EQUAL, 0, 1);
        glStencilOp(GL_KEEP, GL_KEEP, set_mask ? GL_INVERT : GL_KEEP);
    } else {
        glStencilFunc(GL_ALWAYS, set_mask ? 1 : 0, 1);
        glStencilOp(GL_KEEP, GL_KEEP, GL_REPLACE);
    }
}

void stencil_stp(int check_mask)
{
    glEnable(GL_STENCIL_TEST);
    glStencilMask(1);
    if (check_mask) {
        glStencilFunc(GL_EQUAL, 0, 1);
        glStencilOp(GL_KEEP, GL_KEEP, GL_INVERT);
    } else {
        glStencilFunc(GL_ALWAYS, 1, 1);
        glStencilOp(GL_KEEP, GL_KEEP, GL_REPLACE);
    }
}

// ---- the bloom source tag ----------------------------------------------------------------------------

// An opaque draw of flat 2D geometry takes the tag away from what it covers;
// precise 3D geometry and additive draws (modes 1 and 3) gain it.
void geo_bloom_passes(int semi, int b3d, int set_mask, int check_mask, void (*draw)(void*), void* arg)
{
    glColorMask(GL_FALSE, GL_FALSE, GL_FALSE, GL_FALSE);
    glDisable(GL_BLEND);
    glEnable(GL_STENCIL_TEST);
    glStencilMask(2);
    glStencilOp(GL_KEEP, GL_KEEP, GL_REPLACE);
    p_glUniform1i(s_geo_uBadd, semi == 1 || semi == 3);
    if (semi < 0 && b3d != 1) {
        bloom_stencil(0);
        p_glUniform1i(s_geo_uBcls, 2);
        draw(arg);
    }
    if (!(semi < 0 && b3d == 0)) {
        bloom_stencil(2);
        p_glUniform1i(s_geo_uBcls, 1);
        draw(arg);
    }
    bcls_end_geo(semi, set_mask, check_mask);
}

void bcls_end_geo(int semi, int set_mask, int check_mask)
{
    p_glUniform1i(s_geo_uBcls, 0);
    p_glUniform1i(s_geo_uBadd, 0);
    glColorMask(GL_TRUE, GL_TRUE, GL_TRUE, GL_TRUE);
    blend_semi(semi);
    stencil_single(set_mask, check_mask);
}

// ---- textured passes -------------------------------------------------------------------------------

void tex_draw_passes_ex(int n, int cls, int set_mask, int check_mask, int textured, int b3d)
{
    if (textured)
        tex_variant_begin();
    tex_set1i(s_uSemiMode, cls < 0 ? 0 : cls);
    int last_pass = 0;  // u_semipass of the last colour pass
    if (cls < 0) {
        glDisable(GL_BLEND);
        stencil_single(set_mask, check_mask);
        tex_set1i(s_uSemiPass, 0);
        glDrawArrays(GL_TRIANGLES, 0, n);
        if (check_mask) {
            // The STP texels' mask bit reaches the stencil too.
            glColorMask(GL_FALSE, GL_FALSE, GL_FALSE, GL_FALSE);
            stencil_stp(1);
            tex_set1i(s_uSemiPass, 2);
            glDrawArrays(GL_TRIANGLES, 0, n);
            glColorMask(GL_TRUE, GL_TRUE, GL_TRUE, GL_TRUE);
            last_pass = 2;
        } else if (!set_mask && textured) {
            s_stencil_valid = 0;
        }
    } else if (cls == 4) {
        glEnable(GL_BLEND);
        p_glBlendEquationSeparate(GL_FUNC_ADD, GL_FUNC_ADD);
        p_glBlendFuncSeparate(GL_ONE, GL_SRC1_ALPHA, GL_ONE, GL_ZERO);
        if (set_mask) {
            stencil_stp(0);
        } else {
            glDisable(GL_STENCIL_TEST);
            if (textured)
                s_stencil_valid = 0;
        }
        tex_set1i(s_uSemiPass, 0);
        glDrawArrays(GL_TRIANGLES, 0, n);
    } else {
        glDisable(GL_BLEND);
        stencil_single(set_mask, check_mask);
        tex_set1i(s_uSemiPass, 1);
        glDrawArrays(GL_TRIANGLES, 0, n);
        blend_semi(cls);
        stencil_stp(check_mask);
        tex_set1i(s_uSemiPass, 2);
        glDrawArrays(GL_TRIANGLES, 0, n);
        last_pass = 2;
    }

    if (s_bcls_on) {
        glColorMask(GL_FALSE, GL_FALSE, GL_FALSE, GL_FALSE);
        glDisable(GL_BLEND);
        glEnable(GL_STENCIL_TEST);
        glStencilMask(2);
        glStencilOp(GL_KEEP, GL_KEEP, GL_REPLACE);
        tex_set1i(s_uSemiPass, 0);
        if (cls < 0 && b3d != 1) {
            bloom_stencil(0);
            tex_set1i(s_tex_uBcls, 2);
            glDrawArrays(GL_TRIANGLES, 0, n);
        }
        if (!(cls < 0 && b3d == 0)) {
            bloom_stencil(2);
            tex_set1i(s_tex_uBcls, 1);
            glDrawArrays(GL_TRIANGLES, 0, n);
        }
        tex_set1i(s_tex_uBcls, 0);
        glColorMask(GL_TRUE, GL_TRUE, GL_TRUE, GL_TRUE);
        // Back to the last colour pass's state.
        if (cls == 4) {
            glEnable(GL_BLEND);
            p_glBlendFuncSeparate(GL_ONE, GL_SRC1_ALPHA, GL_ONE, GL_ZERO);
            if (set_mask)
                stencil_stp(0);
            else
                glDisable(GL_STENCIL_TEST);
        } else if (last_pass == 2) {
            if (cls >= 0)
                blend_semi(cls);
            stencil_stp(check_mask);
        } else {
            stencil_single(set_mask, check_mask);
        }
    }
    tex_set1i(s_uSemiPass, last_pass);
    if (textured)
        tex_variant_end();
}

// ---- settings ------------------------------------------------------------------------------------------

void accurate_apply_uniforms(void)
{
    if (gl_live())
        set_both(s_tex_uAccurate, s_geo_uAccurate, s_accurate_blend);
}

void dither_apply_uniforms(void)
{
    if (gl_live())
        set_both(s_tex_uDither, s_geo_uDither, s_dither_mode);
}

void gl_renderer_set_accurate_blending(int on)
{
    if (gl_live())
        flush_for_setting(GL_SITE_ACCURATE);
    s_accurate_blend = on != 0;
    accurate_apply_uniforms();
}

int gl_renderer_accurate_blending(void) { return s_accurate_blend; }

void gl_renderer_set_dithering(int mode)
{
    mode = mode == 1 || mode == 2 ? mode : 0;
    if (mode == s_dither_mode)
        return;
    if (gl_live())
        flush_for_setting(GL_SITE_DITHERING);
    s_dither_mode = mode;
    dither_apply_uniforms();
}

int gl_renderer_dithering(void) { return s_dither_mode; }

}  // extern "C"
