// What moves pixels into the high-resolution window's tiles besides draws:
// VRAM copies, CPU uploads and mask-stencil rebuilds; and the centre blit
// of fast native-wide mode, which fills a wide surface's 4:3 band from the
// picture at the output scale (the tiles in window mode).
//
// A copy's source is taken at the high scale where a tile holds it and
// from the 1x copy otherwise, laid out as one picture in the window
// scratch before anything is written (so an overlapping copy equals one
// through a separate buffer), then drawn into every tile the destination
// reaches in the two stencil passes of the surface's copy. A picture wider
// than the GPU's limit goes in column chunks, ordered so that a chunk
// never reads columns an earlier chunk wrote.
#include <algorithm>

#include "enhance/widescreen_hooks.h"
#include "render/gl/gl_internal.h"
#include "render/gl/gl_rt.h"

namespace {

constexpr int k_vram_h = 512;

// The blit program drawing into tile t from the texture on unit 0, the
// source texel at (tile pixel / div + off).
void tile_blit_begin(const HiwTile& t, GLuint src, int div, int off_x, int off_y)
{
    const int so = s_out_scale;
    p_glBindFramebuffer(GL_FRAMEBUFFER, t.fbo);
    glViewport(0, 0, (t.x1 - t.x0) * so, k_vram_h * so);
    glEnable(GL_SCISSOR_TEST);
    glDisable(GL_BLEND);
    p_glUseProgram(s_blit_hi_prog);
    p_glActiveTexture(GL_TEXTURE0);
    glBindTexture(GL_TEXTURE_2D, src);
    p_glUniform1i(s_uBhSrc, 0);
    p_glUniform1i(s_uBhSrcDiv, div);
    p_glUniform2i(s_uBhSrcOff, off_x, off_y);
    p_glUniform1f(s_uBhShift, s_shift_hi);
    p_glUniform1f(s_uBhXoff, float(-t.x0));
    p_glUniform1f(s_uBhXhalf, float(t.x1 - t.x0) * 0.5f);
    p_glBindVertexArray(s_blit_vao);
    p_glBindBuffer(GL_ARRAY_BUFFER, s_blit_vbo);
}

// One scissored quad over VRAM columns [a, b) and rows [y, y + h), a pixel
// past each side so that the scissor alone decides the edges.
void tile_blit_quad(const HiwTile& t, int a, int b, int y, int h)
{
    const int so = s_out_scale;
    glScissor((a - t.x0) * so, y * so, (b - a) * so, h * so);
    const float x0 = float(a - 1), y0 = float(y - 1), x1 = float(b + 1), y1 = float(y + h + 1);
    const float quad[12] = {x0, y0, x1, y0, x0, y1, x1, y0, x1, y1, x0, y1};
    p_glBufferData(GL_ARRAY_BUFFER, sizeof quad, quad, GL_STREAM_DRAW);
}

bool any_tile_reaches(const GlPiece* p, int n)
{
    for (int i = 0; i < n; i++)
        for (int k = 0; k < s_hiw_n; k++)
            if (s_hiw_t[k].x0 < p[i].x + p[i].w && p[i].x < s_hiw_t[k].x1)
                return true;
    return false;
}

// Picture columns [c0, c1) of the copy's source into the window scratch at
// the output scale: the 1x copy scaled up, the tiles' columns over it.
void chunk_source(const GlPiece* src, int ns, int c0, int c1, int h)
{
    const int so = s_out_scale;
    glDisable(GL_SCISSOR_TEST);
    p_glBindFramebuffer(GL_READ_FRAMEBUFFER, s_scratch_fbo);
    p_glBindFramebuffer(GL_DRAW_FRAMEBUFFER, s_hiw_scratch_fbo);
    p_glBlitFramebuffer(c0, 0, c1, h, 0, 0, (c1 - c0) * so, h * so, GL_COLOR_BUFFER_BIT, GL_NEAREST);
    for (int i = 0; i < ns; i++) {
        const GlPiece& p = src[i];
        const int pc0 = std::max(p.ox, c0), pc1 = std::min(p.ox + p.w, c1);
        for (int k = 0; k < s_hiw_n && pc0 < pc1; k++) {
            const HiwTile& t = s_hiw_t[k];
            const int a = std::max(t.x0, p.x + pc0 - p.ox), b = std::min(t.x1, p.x + pc1 - p.ox);
            if (a >= b)
                continue;
            const int at = a - p.x + p.ox - c0, bt = b - p.x + p.ox - c0;
            p_glBindFramebuffer(GL_READ_FRAMEBUFFER, t.fbo);
            p_glBlitFramebuffer((a - t.x0) * so, p.y * so, (b - t.x0) * so, (p.y + p.h) * so, at * so, p.oy * so,
                                bt * so, (p.oy + p.h) * so, GL_COLOR_BUFFER_BIT, GL_NEAREST);
        }
    }
    p_glBindFramebuffer(GL_READ_FRAMEBUFFER, 0);
    p_glBindFramebuffer(GL_DRAW_FRAMEBUFFER, 0);
}

// The window scratch's columns [c0, c1) onto every tile the destination
// pieces reach, in the copy's two stencil passes.
void chunk_destination(const GlPiece* dst, int nd, int c0, int c1)
{
    const int so = s_out_scale;
    for (int k = 0; k < s_hiw_n; k++) {
        const HiwTile& t = s_hiw_t[k];
        bool begun = false;
        for (int i = 0; i < nd; i++) {
            const GlPiece& q = dst[i];
            const int pc0 = std::max(q.ox, c0), pc1 = std::min(q.ox + q.w, c1);
            const int a = std::max(t.x0, q.x + pc0 - q.ox), b = std::min(t.x1, q.x + pc1 - q.ox);
            if (pc0 >= pc1 || a >= b)
                continue;
            if (!begun) {
                tile_blit_begin(t, s_hiw_scratch_tex, 1, 0, 0);
                p_glUniform1i(s_uBhMaskSet, s_mask_set);
                begun = true;
            }
            p_glUniform2i(s_uBhSrcOff, (t.x0 - q.x + q.ox - c0) * so, (q.oy - q.y) * so);
            tile_blit_quad(t, a, b, q.y, q.h);
            gl_copy_passes(s_uBhPass);
        }
        if (begun) {
            glBindTexture(GL_TEXTURE_2D, 0);
            draw_state_clean();
        }
    }
}

}  // namespace

extern "C" {

void hiw_copy_rect(int sx, int sy, int dx, int dy, int w, int h)
{
    if (!s_hiw || !s_hiw_n || w < 1 || h < 1)
        return;
    GlPiece src[4], dst[4];
    const int ns = gl_wrap_pieces(sx, sy, w, h, src), nd = gl_wrap_pieces(dx, dy, w, h, dst);
    if (!any_tile_reaches(dst, nd) || !s_hiw_scratch_fbo)
        return;
    const int so = s_out_scale;
    const int chunk = std::max(s_gl_max_dim > 0 ? std::min(s_gl_max_dim / so, w) : w, 1);
    const int chunks = (w + chunk - 1) / chunk;
    // A source left of its destination is read from the right, so that no
    // chunk reads columns an earlier one wrote.
    const bool from_right = sx < dx;
    for (int i = 0; i < chunks; i++) {
        const int c = from_right ? chunks - 1 - i : i;
        const int c0 = c * chunk, c1 = std::min(c0 + chunk, w);
        if (!stage_tex_grow(s_hiw_scratch_tex, &s_hiw_scratch_w, &s_hiw_scratch_h, (c1 - c0) * so, h * so,
                            "high-resolution copy scratch", &s_hiw_scratch_refused_logged))
            continue;
        chunk_source(src, ns, c0, c1, h);
        chunk_destination(dst, nd, c0, c1);
    }
}

void hiw_reseed(const GlUpRect* rects, int n)
{
    if (!s_hiw || !s_hiw_n)
        return;
    for (int k = 0; k < s_hiw_n; k++) {
        const HiwTile& t = s_hiw_t[k];
        bool begun = false;
        for (int i = 0; i < n; i++) {
            const GlUpRect& r = rects[i];
            const int a = std::max(t.x0, r.x0), b = std::min(t.x1, r.x1 + 1);
            if (a >= b)
                continue;
            if (!begun) {
                tile_blit_begin(t, s_up_tex, s_out_scale, t.x0, 0);
                p_glUniform1i(s_uBhMaskSet, 0);
                glEnable(GL_STENCIL_TEST);
                glStencilMask(1);
                glStencilOp(GL_KEEP, GL_KEEP, GL_REPLACE);
                begun = true;
            }
            tile_blit_quad(t, a, b, r.y0, r.y1 - r.y0 + 1);
            for (int pass = 1; pass <= 2; pass++) {
                glStencilFunc(GL_ALWAYS, pass - 1, 1);
                p_glUniform1i(s_uBhPass, pass);
                glDrawArrays(GL_TRIANGLES, 0, 6);
            }
        }
        if (begun) {
            glBindTexture(GL_TEXTURE_2D, 0);
            draw_state_clean();
        }
    }
}

void hiw_rebuild_stencils(const GlRect& r)
{
    if (!s_hiw || !r.valid)
        return;
    const int so = s_out_scale;
    for (int k = 0; k < s_hiw_n; k++) {
        const HiwTile& t = s_hiw_t[k];
        const int a = std::max(t.x0, r.x0), b = std::min(t.x1, r.x1 + 1);
        if (a < b)
            rebuild_target_stencil_tiled(t.fbo, (t.x1 - t.x0) * so, k_vram_h * so, (a - t.x0) * so, r.y0 * so,
                                         (b - a) * so, (r.y1 - r.y0 + 1) * so);
    }
}

void wide_blit_center(GLuint fbo, int base)
{
    const int w = g_wide_w, off = g_wide_off, inner = w - 2 * off;
    if (!s_wide_fast || ws_view_local_width() > 0 || ws_view_full_composite() || view_enabled || w <= 0 ||
        inner <= 0 || !fbo)
        return;
    hiw_flush_queue();
    int slot = -1;
    for (int i = 0; i < GL_WIDE_SLOTS; i++)
        if (s_wide_fbo[i] == fbo)
            slot = i;
    if (slot >= 0)
        wst_add(slot, std::max(off, 0), 0, std::min(w - off, w), k_vram_h);
    const int ws = slot >= 0 && s_wide_as[slot] > 0 ? s_wide_as[slot] : s_out_scale;
    const GLbitfield mask = GL_COLOR_BUFFER_BIT | (s_bcls_on && s_hiw ? GL_STENCIL_BUFFER_BIT : 0);
    const int lo = std::max(base, 0), hi = std::min(base + inner, 1024);
    if (lo >= hi)
        return;
    glDisable(GL_SCISSOR_TEST);
    p_glBindFramebuffer(GL_DRAW_FRAMEBUFFER, fbo);
    // Columns [a, b) of a source whose column x0 sits at source pixel 0,
    // s source pixels a column, onto their place in the band.
    auto copy = [&](GLuint from, int x0, int s, int a, int b, GLbitfield bits) {
        p_glBindFramebuffer(GL_READ_FRAMEBUFFER, from);
        p_glBlitFramebuffer((a - x0) * s, 0, (b - x0) * s, k_vram_h * s, (off + a - base) * ws, 0,
                            (off + b - base) * ws, k_vram_h * ws, bits, GL_NEAREST);
    };
    if (!s_hiw) {
        copy(s_hr_fbo, 0, s_hr_scale, lo, hi, mask);
    } else if (const HiwTile* t = hiw_ensure(lo, hi)) {
        p_glBindFramebuffer(GL_DRAW_FRAMEBUFFER, fbo);
        copy(t->fbo, t->x0, s_out_scale, lo, hi, mask);
    } else {
        p_glBindFramebuffer(GL_DRAW_FRAMEBUFFER, fbo);
        copy(s_hr_fbo, 0, s_hr_scale, lo, hi, GL_COLOR_BUFFER_BIT);
        for (int k = 0; k < s_hiw_n; k++) {
            const HiwTile& tk = s_hiw_t[k];
            const int a = std::max(tk.x0, lo), b = std::min(tk.x1, hi);
            if (a < b)
                copy(tk.fbo, tk.x0, s_out_scale, a, b, GL_COLOR_BUFFER_BIT);
        }
    }
    p_glBindFramebuffer(GL_READ_FRAMEBUFFER, 0);
    p_glBindFramebuffer(GL_DRAW_FRAMEBUFFER, 0);
}

}  // extern "C"
