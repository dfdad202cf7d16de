// Running the post-effect stages over the presented image: each pass's
// program built once from its body behind a common header, its target
// re-specified only when the image's size changes, its inputs bound (a copy
// of the image, a reduced copy, the bloom mask, earlier passes), and the
// last pass written straight into the window at the image rectangle.
//
// The bloom mask comes from the stencil: the draw path sets bit 1 (value
// 2) for bloom-class primitives, and the present path notes which surface
// and rectangle it showed; here that bit becomes an R8 mask the size of the
// image. The mask survives between presents, so interpolated and generated
// frames use the one of the last real frame.
//
// Runs on the thread that owns GL, inside a present; every GL state it
// changes is set back at the end.
#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include "render/gl/gl_internal.h"
#include "render/gl/gl_postfx.h"
#include "render/gl/gl_shaders.h"

namespace {

// ---- a stage's GL objects ------------------------------------------------------------------------
struct PassGl {
    GLuint prog;
    GLint u_rcp, u_size, u_org, u_uv_rect;
    GLint u_sampler[PFX_MAX_INPUTS];
    GLint u_uniform[PFX_MAX_UNIFORMS];
    GLuint tex, fbo;  // the target of a pass that is not the last
    int tw, th;
    GLuint down_tex, down_fbo;  // the image reduced to the pass's size
    int dw, dh;
};
PassGl s_pass_gl[PFX_STAGES][PFX_MAX_PASSES];

// ---- the image copy and the bloom mask -----------------------------------------------------------
GLuint s_post_copy_tex = 0;
int s_post_copy_w = 0, s_post_copy_h = 0;
GLuint s_mask_tex = 0, s_mask_fbo = 0;
int s_mask_w = 0, s_mask_h = 0, s_mask_ok = 0;
struct SurfMask {
    GLuint rb, tex, fbo;
    int w, h;
};
SurfMask s_smask[2];
GLuint s_mask_prog = 0, s_mask_map_prog = 0;
int s_mask_progs_failed = 0;
GLint s_mask_uV = -1, s_map_uS = -1, s_map_uSrc = -1, s_map_uDst = -1, s_map_uUvRect = -1;

// ---- the surface notes of this present ----------------------------------------------------------------
struct Note {
    int valid;
    GLuint rb;
    int tw, th;
    int x0, y0, x1, y1;
};
Note s_mask_src{}, s_mask_ctr{};
float s_mask_ctr_x0 = 0.0f, s_mask_ctr_x1 = 0.0f;

const char k_mask_fs[] = R"(#version 330
uniform float u_v;
out vec4 o;
void main() { o = vec4(u_v); }
)";

// A rectangle of a surface mask (rows in surface order) onto the window's
// mask (rows bottom up), nearest.
const char k_mask_map_fs[] = R"(#version 330
uniform sampler2D u_s;
uniform ivec4 u_src;
uniform vec4 u_dst;
out vec4 o;
void main() {
    vec2 f = gl_FragCoord.xy;
    int sx = u_src.x + int(floor((f.x - u_dst.x) * float(u_src.z - u_src.x) / u_dst.y));
    int sy = u_src.y + int(floor((u_dst.z - f.y) * float(u_src.w - u_src.y) / u_dst.z));
    o = vec4(texelFetch(u_s, ivec2(sx, sy), 0).r);
}
)";

void draw_triangle()
{
    p_glBindVertexArray(s_present_vao);
    glDrawArrays(GL_TRIANGLES, 0, 3);
}

GLuint fbo_for(GLuint* fbo, GLuint tex)
{
    if (!*fbo)
        p_glGenFramebuffers(1, fbo);
    p_glBindFramebuffer(GL_FRAMEBUFFER, *fbo);
    p_glFramebufferTexture2D(GL_FRAMEBUFFER, GL_COLOR_ATTACHMENT0, GL_TEXTURE_2D, tex, 0);
    return *fbo;
}

bool mask_programs()
{
    if (s_mask_prog && s_mask_map_prog)
        return true;
    if (s_mask_progs_failed)
        return false;
    s_mask_prog = build_program_ex(k_present_vs, k_mask_fs, 0);
    s_mask_map_prog = build_program_ex(k_present_vs, k_mask_map_fs, 0);
    if (!s_mask_prog || !s_mask_map_prog) {
        s_mask_progs_failed = 1;
        return false;
    }
    s_mask_uV = p_glGetUniformLocation(s_mask_prog, "u_v");
    s_map_uS = p_glGetUniformLocation(s_mask_map_prog, "u_s");
    s_map_uSrc = p_glGetUniformLocation(s_mask_map_prog, "u_src");
    s_map_uDst = p_glGetUniformLocation(s_mask_map_prog, "u_dst");
    s_map_uUvRect = p_glGetUniformLocation(s_mask_map_prog, "u_uv_rect");
    return true;
}

// The stencil renderbuffer behind a surface's framebuffer, or 0.
GLuint stencil_of(GLuint fbo)
{
    if (fbo == s_hr_fbo)
        return s_hr_rb;
    for (const HiwTile& t : s_hiw_t)
        if (t.fbo && t.fbo == fbo)
            return t.rb;
    for (int i = 0; i < GL_WIDE_SLOTS; i++)
        if (s_wide_fbo[i] && s_wide_fbo[i] == fbo)
            return s_wide_rb[i];
    return 0;
}

void note(Note* n, GLuint fbo, GLuint tex, float tw, float th, int x, int y, int w, int h)
{
    *n = Note{};
    if (!s_bcls_on || tw <= 0 || th <= 0 || !fbo || !tex)
        return;
    const GLuint rb = stencil_of(fbo);
    if (!rb)
        return;
    GLint TW = 0, TH = 0;
    glBindTexture(GL_TEXTURE_2D, tex);
    glGetTexLevelParameteriv(GL_TEXTURE_2D, 0, GL_TEXTURE_WIDTH, &TW);
    glGetTexLevelParameteriv(GL_TEXTURE_2D, 0, GL_TEXTURE_HEIGHT, &TH);
    glBindTexture(GL_TEXTURE_2D, 0);
    n->rb = rb;
    n->tw = TW;
    n->th = TH;
    n->x0 = int(lrintf(float(x) * TW / tw));
    n->y0 = int(lrintf(float(y) * TH / th));
    n->x1 = int(lrintf(float(x + w) * TW / tw));
    n->y1 = int(lrintf(float(y + h) * TH / th));
    n->valid = 1;
}

// The bloom-class bit of a surface's stencil over rect as an R8 mask.
void pfx_surf_mask(int slot, const Note& n)
{
    SurfMask& m = s_smask[slot];
    if (m.rb != n.rb || m.w != n.tw || m.h != n.th) {
        pfx_tex_alloc(&m.tex, n.tw, n.th, -1, 1);
        fbo_for(&m.fbo, m.tex);
        p_glFramebufferRenderbuffer(GL_FRAMEBUFFER, GL_DEPTH_STENCIL_ATTACHMENT, GL_RENDERBUFFER, n.rb);
        m.rb = n.rb;
        m.w = n.tw;
        m.h = n.th;
    }
    p_glBindFramebuffer(GL_FRAMEBUFFER, m.fbo);
    glViewport(n.x0, n.y0, n.x1 - n.x0, n.y1 - n.y0);
    p_glUseProgram(s_mask_prog);
    p_glUniform1f(s_mask_uV, 0.0f);
    draw_triangle();
    glEnable(GL_STENCIL_TEST);
    glStencilFunc(GL_EQUAL, 2, 2);
    glStencilOp(GL_KEEP, GL_KEEP, GL_KEEP);
    p_glUniform1f(s_mask_uV, 1.0f);
    draw_triangle();
    glDisable(GL_STENCIL_TEST);
}

void map_mask(int slot, const Note& n, float dx, float dw, float dh)
{
    p_glUseProgram(s_mask_map_prog);
    p_glActiveTexture(GL_TEXTURE0);
    glBindTexture(GL_TEXTURE_2D, s_smask[slot].tex);
    p_glUniform1i(s_map_uS, 0);
    p_glUniform4i(s_map_uSrc, n.x0, n.y0, n.x1, n.y1);
    p_glUniform4f(s_map_uDst, dx, dw, dh, 0.0f);
    p_glUniform4f(s_map_uUvRect, 0.0f, 1.0f, 1.0f, 0.0f);
    draw_triangle();
}

// The window's mask for this present; false when none is available.
bool build_mask(int refresh, int w, int h)
{
    if (!mask_programs())
        return false;
    if (w != s_mask_w || h != s_mask_h) {
        pfx_tex_alloc(&s_mask_tex, w, h, -1, 1);
        fbo_for(&s_mask_fbo, s_mask_tex);
        s_mask_w = w;
        s_mask_h = h;
        s_mask_ok = 0;
    }
    if (refresh && s_mask_src.valid) {
        pfx_surf_mask(0, s_mask_src);
        if (s_mask_ctr.valid)
            pfx_surf_mask(1, s_mask_ctr);
        p_glBindFramebuffer(GL_FRAMEBUFFER, s_mask_fbo);
        glViewport(0, 0, w, h);
        map_mask(0, s_mask_src, 0.0f, float(w), float(h));
        if (s_mask_ctr.valid) {
            const int c0 = int(lrintf(s_mask_ctr_x0 * w)), c1 = int(lrintf(s_mask_ctr_x1 * w));
            if (c1 > c0) {
                glViewport(c0, 0, c1 - c0, h);
                map_mask(1, s_mask_ctr, float(c0), float(c1 - c0), float(h));
            }
        }
        s_mask_ok = 1;
    }
    return s_mask_ok != 0;
}

bool build_pass(int stage, int i)
{
    PassGl& g = s_pass_gl[stage][i];
    if (g.prog)
        return true;
    const PfxChain& c = s_pfx_stage[stage].chain;
    const PfxPass& p = c.passes[i];
    std::string fs = "#version 330\nin vec2 v_uv; out vec4 o;\n"
                     "uniform vec2 u_rcp; uniform vec2 u_size; uniform ivec2 u_org;\n";
    for (int j = 0; j < p.n_inputs; j++)
        fs += std::string("uniform sampler2D ") + p.inputs[j].sampler + ";\n";
    fs += p.shader;
    g.prog = build_program_ex(k_present_vs, fs.c_str(), 0);
    if (!g.prog) {
        std::printf("kestravin: post effect '%s' pass '%s' did not compile; effect off\n", c.name, p.name);
        std::fflush(stdout);
        s_pfx_stage[stage].failed = 1;
        return false;
    }
    s_pfx_builds++;
    g.u_rcp = p_glGetUniformLocation(g.prog, "u_rcp");
    g.u_size = p_glGetUniformLocation(g.prog, "u_size");
    g.u_org = p_glGetUniformLocation(g.prog, "u_org");
    g.u_uv_rect = p_glGetUniformLocation(g.prog, "u_uv_rect");
    for (int j = 0; j < p.n_inputs; j++)
        g.u_sampler[j] = p_glGetUniformLocation(g.prog, p.inputs[j].sampler);
    for (int j = 0; j < p.n_uniforms; j++)
        g.u_uniform[j] = p_glGetUniformLocation(g.prog, p.uniforms[j].name);
    return true;
}

void set_uniform(GLint loc, const PfxUniform& u)
{
    switch (u.count) {
    case 1:
        p_glUniform1f(loc, u.v[0]);
        break;
    case 2:
        p_glUniform2f(loc, u.v[0], u.v[1]);
        break;
    case 3:
        p_glUniform3f(loc, u.v[0], u.v[1], u.v[2]);
        break;
    default:
        p_glUniform4f(loc, u.v[0], u.v[1], u.v[2], u.v[3]);
    }
}

struct Frame {
    GLuint window;  // the framebuffer the present drew into
    int x0, y0, w, h;
    int real;
    bool mask;  // a mask is available this call
};

// One stage's passes; false when it turned itself off.
bool run_stage(int stage, const Frame& f)
{
    PfxChain& c = s_pfx_stage[stage].chain;
    bool copied = false;
    for (int i = 0; i < c.n_passes; i++) {
        const PfxPass& p = c.passes[i];
        if (!build_pass(stage, i))
            return false;
        PassGl& g = s_pass_gl[stage][i];
        const bool last = i == c.n_passes - 1;
        int tw = f.w, th = f.h;
        if (!last) {
            tw = std::max(1, int(p.scale * f.w));
            th = std::max(1, int(p.scale * f.h));
            if (!f.real && p.generated == PFX_GEN_REUSE && g.tex && g.tw == tw && g.th == th) {
                s_pfx_reused++;
                continue;
            }
            if (g.tw != tw || g.th != th || !g.tex) {
                pfx_tex_alloc(&g.tex, tw, th, p.format, p.filter == PFX_FILTER_NEAREST);
                fbo_for(&g.fbo, g.tex);
                g.tw = tw;
                g.th = th;
            }
        }
        for (int j = 0; j < p.n_inputs; j++) {
            const int src = p.inputs[j].source;
            GLuint tex = 0;
            if (src == PFX_SRC_SOURCE) {
                if (!copied) {
                    if (s_post_copy_w != f.w || s_post_copy_h != f.h) {
                        pfx_tex_alloc(&s_post_copy_tex, f.w, f.h, 0, 0);
                        s_post_copy_w = f.w;
                        s_post_copy_h = f.h;
                    }
                    p_glBindFramebuffer(GL_READ_FRAMEBUFFER, f.window);
                    p_glActiveTexture(GL_TEXTURE0 + j);
                    glBindTexture(GL_TEXTURE_2D, s_post_copy_tex);
                    glCopyTexSubImage2D(GL_TEXTURE_2D, 0, 0, 0, f.x0, f.y0, f.w, f.h);
                    copied = true;
                }
                tex = s_post_copy_tex;
            } else if (src == PFX_SRC_SOURCE_DOWN) {
                if (!g.down_tex || g.dw != tw || g.dh != th) {
                    pfx_tex_alloc(&g.down_tex, tw, th, 0, 0);
                    fbo_for(&g.down_fbo, g.down_tex);
                    g.dw = tw;
                    g.dh = th;
                }
                p_glBindFramebuffer(GL_READ_FRAMEBUFFER, f.window);
                p_glBindFramebuffer(GL_DRAW_FRAMEBUFFER, g.down_fbo);
                p_glBlitFramebuffer(f.x0, f.y0, f.x0 + f.w, f.y0 + f.h, 0, 0, tw, th, GL_COLOR_BUFFER_BIT, GL_LINEAR);
                tex = g.down_tex;
            } else if (src == PFX_SRC_MASK) {
                tex = s_mask_tex;
            } else {
                tex = s_pass_gl[stage][src].tex;
            }
            p_glActiveTexture(GL_TEXTURE0 + j);
            glBindTexture(GL_TEXTURE_2D, tex);
        }
        p_glBindFramebuffer(GL_FRAMEBUFFER, last ? f.window : g.fbo);
        if (last)
            glViewport(f.x0, f.y0, f.w, f.h);
        else
            glViewport(0, 0, tw, th);
        p_glUseProgram(g.prog);
        for (int j = 0; j < p.n_inputs; j++)
            p_glUniform1i(g.u_sampler[j], j);
        p_glUniform2f(g.u_rcp, 1.0f / tw, 1.0f / th);
        p_glUniform2f(g.u_size, float(tw), float(th));
        p_glUniform2i(g.u_org, last ? f.x0 : 0, last ? f.y0 : 0);
        for (int j = 0; j < p.n_uniforms; j++)
            set_uniform(g.u_uniform[j], p.uniforms[j]);
        p_glUniform4f(g.u_uv_rect, 0.0f, 1.0f, 1.0f, 0.0f);
        const bool screen = last && p.blend == PFX_BLEND_SCREEN;
        if (screen) {
            glEnable(GL_BLEND);
            p_glBlendEquationSeparate(GL_FUNC_ADD, GL_FUNC_ADD);
            p_glBlendFuncSeparate(GL_ONE, GL_ONE_MINUS_SRC_COLOR, GL_ZERO, GL_ONE);
        }
        draw_triangle();
        if (screen)
            glDisable(GL_BLEND);
    }
    return true;
}

void unbind_units()
{
    for (int j = PFX_MAX_INPUTS - 1; j >= 0; j--) {
        p_glActiveTexture(GL_TEXTURE0 + j);
        glBindTexture(GL_TEXTURE_2D, 0);
    }
    p_glBindVertexArray(0);
    p_glUseProgram(0);
}

void clear_notes()
{
    s_mask_src = Note{};
    s_mask_ctr = Note{};
}

}  // namespace

extern "C" {

void pfx_tex_alloc(GLuint* tex, int w, int h, int format, int nearest)
{
    if (!*tex)
        glGenTextures(1, tex);
    glBindTexture(GL_TEXTURE_2D, *tex);
    if (format < 0)
        glTexImage2D(GL_TEXTURE_2D, 0, GL_R8, w, h, 0, GL_RED, GL_UNSIGNED_BYTE, nullptr);
    else if (format == PFX_FORMAT_RGBA16F)
        glTexImage2D(GL_TEXTURE_2D, 0, GL_RGBA16F, w, h, 0, GL_RGBA, GL_FLOAT, nullptr);
    else
        glTexImage2D(GL_TEXTURE_2D, 0, GL_RGBA8, w, h, 0, GL_RGBA, GL_UNSIGNED_BYTE, nullptr);
    const GLint filter = nearest ? GL_NEAREST : GL_LINEAR;
    glTexParameteri(GL_TEXTURE_2D, GL_TEXTURE_MIN_FILTER, filter);
    glTexParameteri(GL_TEXTURE_2D, GL_TEXTURE_MAG_FILTER, filter);
    glTexParameteri(GL_TEXTURE_2D, GL_TEXTURE_WRAP_S, GL_CLAMP_TO_EDGE);
    glTexParameteri(GL_TEXTURE_2D, GL_TEXTURE_WRAP_T, GL_CLAMP_TO_EDGE);
    glBindTexture(GL_TEXTURE_2D, 0);
}

void postfx_note_source(GLuint fbo, GLuint tex, float tw, float th, int x, int y, int w, int h)
{
    note(&s_mask_src, fbo, tex, tw, th, x, y, w, h);
}

void postfx_note_center(GLuint fbo, GLuint tex, float tw, float th, int x, int y, int w, int h, int margin, int wide_w)
{
    note(&s_mask_ctr, fbo, tex, tw, th, x, y, w, h);
    if (s_mask_ctr.valid && wide_w > 0) {
        s_mask_ctr_x0 = float(margin) / wide_w;
        s_mask_ctr_x1 = float(w + margin) / wide_w;
    }
}

int postfx_wanted(void) { return s_bloom > 0.0f || s_pfx_user_path[0] || s_post_aa == 1 || s_post_aa == 2; }

void postfx_present(int refresh, int real, int x, int y, int w, int h)
{
    if (!s_ctx)
        return;
    int dw = 0, dh = 0;
    SDL_GL_GetDrawableSize(s_win, &dw, &dh);
    Frame f{};
    f.real = real;
    f.x0 = std::max(x, 0);
    f.y0 = std::max(y, 0);
    f.w = std::min(x + w, dw) - f.x0;
    f.h = std::min(y + h, dh) - f.y0;
    if (f.w <= 7 || f.h <= 7) {
        s_mask_src = Note{};
        return;
    }
    GLint window = 0, viewport[4];
    glGetIntegerv(GL_DRAW_FRAMEBUFFER_BINDING, &window);
    f.window = GLuint(window);
    glGetIntegerv(GL_VIEWPORT, viewport);
    const GLboolean blend = glIsEnabled(GL_BLEND), depth = glIsEnabled(GL_DEPTH_TEST),
                    scissor = glIsEnabled(GL_SCISSOR_TEST), stencil = glIsEnabled(GL_STENCIL_TEST);
    glDisable(GL_BLEND);
    glDisable(GL_DEPTH_TEST);
    glDisable(GL_SCISSOR_TEST);
    glDisable(GL_STENCIL_TEST);

    bool mask_tried = false;
    for (int st = 0; st < PFX_STAGES; st++) {
        if (!pfx_stage_active(st) || !(real || st <= PFX_STAGE_USER) || !pfx_stage_load(st))
            continue;
        PfxChain& c = s_pfx_stage[st].chain;
        if (c.uses_mask) {
            if (!mask_tried) {
                f.mask = build_mask(refresh, f.w, f.h);
                mask_tried = true;
            }
            if (!f.mask)
                continue;
        }
        if (st == PFX_STAGE_BLOOM) {
            pfx_chain_set_uniform(&c, "u_strength", 1, &s_bloom);
            pfx_chain_set_uniform(&c, "u_thr", 1, &s_bloom_thr);
        }
        const bool ran = run_stage(st, f);
        unbind_units();
        if (ran && st == PFX_STAGE_BLOOM)
            s_bloom_passes++;
        if (ran && (st == PFX_STAGE_FXAA || st == PFX_STAGE_FXAA_HQ))
            s_paa_passes++;
    }

    clear_notes();
    if (blend)
        glEnable(GL_BLEND);
    if (depth)
        glEnable(GL_DEPTH_TEST);
    if (scissor)
        glEnable(GL_SCISSOR_TEST);
    if (stencil)
        glEnable(GL_STENCIL_TEST);
    glViewport(viewport[0], viewport[1], viewport[2], viewport[3]);
    p_glBindFramebuffer(GL_FRAMEBUFFER, f.window);
    p_glActiveTexture(GL_TEXTURE0);
}

void postfx_stage_release(int stage)
{
    for (PassGl& g : s_pass_gl[stage]) {
        if (s_ctx) {
            if (g.prog)
                p_glDeleteProgram(g.prog);
            if (g.fbo)
                p_glDeleteFramebuffers(1, &g.fbo);
            if (g.down_fbo)
                p_glDeleteFramebuffers(1, &g.down_fbo);
            if (g.tex)
                glDeleteTextures(1, &g.tex);
            if (g.down_tex)
                glDeleteTextures(1, &g.down_tex);
        }
        g = PassGl{};
    }
}

void postfx_forget(void)
{
    for (auto& stage : s_pass_gl)
        for (PassGl& g : stage)
            g = PassGl{};
    s_post_copy_tex = 0;
    s_post_copy_w = s_post_copy_h = 0;
    s_mask_tex = s_mask_fbo = 0;
    s_mask_w = s_mask_h = s_mask_ok = 0;
    s_smask[0] = s_smask[1] = SurfMask{};
    s_mask_prog = s_mask_map_prog = 0;
    s_mask_progs_failed = 0;
    clear_notes();
}

}  // extern "C"
