// The deferred wide queue: a batch's mirror on the native-wide target is
// not drawn when the batch is, but copied with everything its draw needs
// (vertices, blend class, mask bits, textures, depth mode, the target with
// its x offset, stretch and scissor) and replayed later, all records in
// order, each target bound once for its run. Batches that flush only
// because the next primitive cannot join them (a key change, a full batch,
// a new draw area, offset or mask state, which the records carry) leave the
// queue alone; every other flush site replays it, so whatever changes what
// a record samples or reads what it draws (uploads, fills, copies, packs,
// presents, read-backs, settings, the wide slots) finds the wide surfaces
// complete. Replacement and bank textures can be dropped while a record
// waits, so their mirrors are not queued, nor are GL lines, which depend on
// the line width of the moment.
//
// The queue runs with the high-resolution window's tiles present, and
// otherwise while PSX_GL_WIDE_QUEUE is unset or does not begin with "0".
#include <algorithm>
#include <cstdlib>
#include <cstring>

#include "render/gl/gl_internal.h"

extern "C" {

int s_wide_queue = -1;
uint64_t s_hq_cmds = 0, s_hq_flushes = 0;

}  // extern "C"

namespace {

constexpr int k_vram_h = 512;
constexpr int k_records_first = 256;
constexpr size_t k_floats_first = 65536;

struct WideRecord {
    WideReplay r;
    int check, depth, batch, gate, n, stride;
    size_t first;  // into s_hq_v
    GLuint target;
    int xoff;
    float scale, centre;
    int sx, sy, sw, sh;  // the scissor, in wide-surface pixels at 1x
};

WideRecord* s_hq = nullptr;
int s_hq_n = 0, s_hq_cap = 0;
float* s_hq_v = nullptr;
size_t s_hq_vn = 0, s_hq_vcap = 0;

int wide_queue_switch()
{
    if (s_wide_queue < 0) {
        const char* v = std::getenv("PSX_GL_WIDE_QUEUE");
        s_wide_queue = !(v && v[0] == '0');
    }
    return s_wide_queue;
}

// Room for one more record of `floats` floats: both stores doubled until
// they hold it; false when memory runs out (both stay as they were).
bool reserve(size_t floats)
{
    if (s_hq_n == s_hq_cap) {
        const int cap = s_hq_cap ? s_hq_cap * 2 : k_records_first;
        auto* p = static_cast<WideRecord*>(std::realloc(s_hq, sizeof(WideRecord) * size_t(cap)));
        if (!p)
            return false;
        s_hq = p;
        s_hq_cap = cap;
    }
    if (s_hq_vn + floats > s_hq_vcap) {
        size_t cap = s_hq_vcap ? s_hq_vcap : k_floats_first;
        while (cap < s_hq_vn + floats)
            cap *= 2;
        auto* p = static_cast<float*>(std::realloc(s_hq_v, sizeof(float) * cap));
        if (!p)
            return false;
        s_hq_v = p;
        s_hq_vcap = cap;
    }
    return true;
}

void set_wide_uniforms(int textured, const WideRecord& q)
{
    const GLint shift = textured ? s_tex_uShift : s_geo_uShift, xoff = textured ? s_tex_uXoff : s_geo_uXoff,
                xhalf = textured ? s_tex_uXhalf : s_geo_uXhalf, xscale = textured ? s_tex_uXscale : s_geo_uXscale,
                xcenter = textured ? s_tex_uXcenter : s_geo_uXcenter,
                margin = textured ? s_tex_uMargin : s_geo_uMargin;
    p_glUniform1f(shift, s_hiw ? s_shift_hi : s_shift_hr);
    p_glUniform1f(xoff, float(q.xoff));
    p_glUniform1f(xhalf, float(g_wide_w) * 0.5f);
    p_glUniform1f(xscale, q.scale);
    p_glUniform1f(xcenter, q.centre);
    p_glUniform2f(margin, 0.0f, 0.0f);
}

// The surface's canonical uniforms on both programs.
void canonical_uniforms()
{
    for (int textured : {0, 1}) {
        p_glUseProgram(textured ? s_tex_prog : s_geo_prog);
        p_glUniform1f(textured ? s_tex_uShift : s_geo_uShift, s_shift_hr);
        p_glUniform1f(textured ? s_tex_uXoff : s_geo_uXoff, 0.0f);
        p_glUniform1f(textured ? s_tex_uXhalf : s_geo_uXhalf, 512.0f);
        p_glUniform1f(textured ? s_tex_uXscale : s_geo_uXscale, 1.0f);
        p_glUniform1f(textured ? s_tex_uXcenter : s_geo_uXcenter, 0.0f);
        p_glUniform2f(textured ? s_tex_uMargin : s_geo_uMargin, float(s_hr_margin_x), float(s_hr_margin_y));
    }
}

struct FlatPlain {
    GLenum prim;
    int n;
};

void flat_plain_draw(void* arg)
{
    const FlatPlain& d = *static_cast<const FlatPlain*>(arg);
    glDrawArrays(d.prim, 0, d.n);
}

// One record drawn on its target from vertices v, as the direct mirror
// draws it: blending, mask stencil, bloom and depth passes included.
void replay_one(const WideRecord& q, const float* v)
{
    const WideReplay& r = q.r;
    const int so = s_out_scale;
    p_glUseProgram(r.textured ? s_tex_prog : s_geo_prog);
    p_glBindVertexArray(r.textured ? s_tex_vao : s_geo_vao);
    p_glBindBuffer(GL_ARRAY_BUFFER, r.textured ? s_tex_vbo : s_geo_vbo);
    p_glBufferData(GL_ARRAY_BUFFER, GLsizeiptr(sizeof(float) * size_t(q.n) * size_t(q.stride)), v, GL_STREAM_DRAW);
    if (r.textured) {
        p_glActiveTexture(GL_TEXTURE0);
        glBindTexture(GL_TEXTURE_2D, r.texels);
        p_glActiveTexture(GL_TEXTURE1);
        glBindTexture(GL_TEXTURE_2D, r.palette);
        p_glActiveTexture(GL_TEXTURE2);
        glBindTexture(GL_TEXTURE_2D, r.hd);
        p_glActiveTexture(GL_TEXTURE0);
        p_glUniform1i(s_uVram, 0);
        p_glUniform1i(s_uPalette, 1);
        p_glUniform1i(s_uHdTexture, 2);
        p_glUniform1i(s_uMaskSet, r.mask_set);
        p_glUniform1i(s_uModes, r.modes);
    }
    if (s_ws_ablate != 3)
        p_glBindFramebuffer(GL_FRAMEBUFFER, q.target);
    glViewport(0, 0, so * g_wide_w, so * k_vram_h);
    glEnable(GL_SCISSOR_TEST);
    glScissor(q.sx * so, q.sy * so, q.sw * so, q.sh * so);
    set_wide_uniforms(r.textured, q);
    s_bd_gate = q.gate;
    if (q.batch)
        depth_apply_ex(q.depth, r.textured, q.n);
    if (s_ws_ablate != 2) {
        if (r.textured) {
            tex_draw_passes_ex(q.n, r.semi, r.mask_set, q.check, 1, r.b3d);
        } else {
            FlatPlain d{r.gl_lines ? GLenum(GL_LINES) : GLenum(GL_TRIANGLES), q.n};
            if (q.depth == 2) {
                flat_plain_draw(&d);
            } else {
                glColorMask(GL_TRUE, GL_TRUE, GL_TRUE, GL_TRUE);
                blend_semi(r.semi);
                stencil_single(r.mask_set, q.check);
                if (r.gl_lines)
                    glLineWidth(float(so));
                flat_plain_draw(&d);
                if (s_bcls_on)
                    geo_bloom_passes(r.semi, r.b3d, r.mask_set, q.check, flat_plain_draw, &d);
            }
        }
    }
    if (q.batch)
        depth_restore_ex(q.depth, r.textured);
    s_bd_gate = 0;
}

// After replays: the surface's uniforms, no textures, default state.
void replay_done()
{
    canonical_uniforms();
    for (GLenum unit : {GL_TEXTURE2, GL_TEXTURE1, GL_TEXTURE0}) {
        p_glActiveTexture(unit);
        glBindTexture(GL_TEXTURE_2D, 0);
    }
    draw_state_clean();
}

WideRecord record_of(const WideMirror& m, int xoff, float scale, float centre)
{
    WideRecord q{};
    q.r = *m.replay;
    q.check = m.check, q.depth = m.batch ? m.depth : 0, q.batch = m.batch, q.gate = m.gate;
    q.n = m.n, q.stride = m.stride;
    q.target = g_wide_cur;
    q.xoff = xoff, q.scale = scale, q.centre = centre;
    // The direct mirror's scissor: the view's pads, the draw area's rows.
    const int top = std::max(s_area_y1, 0), bottom = std::min(s_area_y2 + 1, k_vram_h);
    q.sx = view_pad_left;
    q.sw = std::max(g_wide_w - view_pad_left - view_pad_right, 0);
    q.sy = top;
    q.sh = std::max(bottom - top, 0);
    return q;
}

}  // namespace

extern "C" {

int hiw_queue_wanted(void) { return s_ws_ablate == 0 && ((s_hiw && s_hiw_n > 0) || wide_queue_switch()); }

int hiw_queue_pending(void) { return s_hq_n; }

int hiw_wide_mirror_deferred(const WideMirror& m, int xoff, float scale, float centre)
{
    if (!m.replay)
        return 0;
    const bool queueable = !m.replay->gl_lines && !m.replay->volatile_textures && hiw_queue_wanted();
    const WideRecord q = record_of(m, xoff, scale, centre);
    const size_t floats = size_t(m.n) * size_t(m.stride);
    if (queueable && reserve(floats)) {
        WideRecord& slot = s_hq[s_hq_n++];
        slot = q;
        slot.first = s_hq_vn;
        std::memcpy(s_hq_v + s_hq_vn, m.v, sizeof(float) * floats);
        s_hq_vn += floats;
        s_hq_cmds++;
        return 1;
    }
    if (!s_hq_n)
        return 0;
    // What is queued lands first, then this draw, from its own vertices.
    hiw_flush_queue();
    replay_one(q, m.v);
    replay_done();
    return 1;
}

void hiw_flush_queue(void)
{
    if (!s_hq_n)
        return;
    s_hq_flushes++;
    for (int i = 0; i < s_hq_n; i++)
        replay_one(s_hq[i], s_hq_v + s_hq[i].first);
    replay_done();
    s_hq_n = 0;
    s_hq_vn = 0;
}

void hiw_queue_discard(void)
{
    s_hq_n = 0;
    s_hq_vn = 0;
}

int flush_site_keeps_queue(int site)
{
    switch (site) {
    case GL_SITE_TRI_KEY:
    case GL_SITE_TRI_FULL:
    case GL_SITE_LINE_KEY:
    case GL_SITE_LINE_FULL:
    case GL_SITE_QUAD_KEY:
    case GL_SITE_QUAD_FULL:
    case GL_SITE_GEO_TEX:
    case GL_SITE_TEX_FLAT:
    case GL_SITE_TEX_KEY:
    case GL_SITE_TEX_FULL:
    case GL_SITE_MASK_FLAT:
    case GL_SITE_MASK_TEX:
    case GL_SITE_DRAW_AREA:
    case GL_SITE_DRAW_OFFSET: return 1;
    default: return 0;
    }
}

}  // extern "C"
