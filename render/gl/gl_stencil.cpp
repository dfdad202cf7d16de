// The mask stencil: bit 0 of every surface's stencil mirrors the mask bit
// held in colour alpha, so that check-mask is a stencil test. Draws keep
// it as they go where they can; where one cannot (an opaque textured pass
// without check-mask writes its STP texels' bit into alpha alone) the
// stencil goes stale, and before the next check-mask draw it is rebuilt
// from alpha: each texel of the surface copied into the scratch, and one
// full-screen triangle that survives only where alpha is set writes bit 0
// (bit 1, the bloom tag, is never touched).
//
// Above 1x a rebuild covers only what may be stale: on the full-VRAM
// surface the union of what primitives drew since the last rebuild, on
// each native-wide surface its own stale rectangle ("PSX_GL_WIDE_STENCIL_FULL"
// beginning with 1 rebuilds the wide surfaces whole instead). At 1x every
// surface is rebuilt whole.
#include <algorithm>
#include <cmath>
#include <cstdlib>

#include "render/gl/gl_internal.h"

extern "C" {

int s_stencil_valid = 1;
GlRect s_stencil_stale = {};
int s_wst_full = -1;

}  // extern "C"

namespace {

constexpr int k_vram_w = 1024, k_vram_h = 512;

// The tiles of a whole surface's stencil rebuild are as large as the
// scratch may be.
constexpr int k_tile = 2048;

bool wst_full()
{
    if (s_wst_full < 0) {
        const char* v = std::getenv("PSX_GL_WIDE_STENCIL_FULL");
        s_wst_full = v && v[0] == '1';
    }
    return s_wst_full;
}

bool wst_empty(int i) { return s_wst_x0[i] >= s_wst_x1[i] || s_wst_y0[i] >= s_wst_y1[i]; }

void wst_forget(int i) { s_wst_x0[i] = s_wst_y0[i] = s_wst_x1[i] = s_wst_y1[i] = 0; }

// The slot of a native-wide surface's framebuffer, -1 for any other.
int wide_slot_of(GLuint fbo)
{
    for (int i = 0; i < GL_WIDE_SLOTS; i++)
        if (fbo && s_wide_fbo[i] == fbo)
            return i;
    return -1;
}

// A half-open rectangle of wide-surface pixels, at the surface's scale.
void wide_rebuild_rect(int i, int x0, int y0, int x1, int y1)
{
    // The stencil follows the colour the queued mirrors still have to draw.
    hiw_flush_queue();
    const int k = s_wide_as[i] > 0 ? s_wide_as[i] : s_out_scale;
    rebuild_target_stencil_tiled(s_wide_fbo[i], g_wide_w * k, k_vram_h * k, x0 * k, y0 * k, (x1 - x0) * k,
                                 (y1 - y0) * k);
}

}  // namespace

extern "C" {

void rebuild_target_stencil_tiled(GLuint fbo, int sw, int sh, int x, int y, int w, int h)
{
    if (x < 0)
        w += x, x = 0;
    if (y < 0)
        h += y, y = 0;
    w = std::min(w, sw - x);
    h = std::min(h, sh - y);
    if (w <= 0 || h <= 0)
        return;
    const int tw = std::min(w, k_tile), th = std::min(h, k_tile);
    if (!stage_tex_grow(s_scratch_tex, &s_scratch_w, &s_scratch_h, tw, th, "copy/stencil scratch",
                        &s_scratch_refused_logged))
        return;
    p_glUseProgram(s_stencil_prog);
    p_glActiveTexture(GL_TEXTURE0);
    p_glUniform1i(s_uStencilSrc, 0);
    p_glBindVertexArray(s_empty_vao);
    for (int ty = y; ty < y + h; ty += th)
        for (int tx = x; tx < x + w; tx += tw) {
            const int cw = std::min(tw, x + w - tx), ch = std::min(th, y + h - ty);
            p_glBindFramebuffer(GL_READ_FRAMEBUFFER, fbo);
            p_glBindFramebuffer(GL_DRAW_FRAMEBUFFER, s_scratch_fbo);
            glDisable(GL_SCISSOR_TEST);
            p_glBlitFramebuffer(tx, ty, tx + cw, ty + ch, 0, 0, cw, ch, GL_COLOR_BUFFER_BIT, GL_NEAREST);
            p_glBindFramebuffer(GL_FRAMEBUFFER, fbo);
            glViewport(0, 0, sw, sh);
            glEnable(GL_SCISSOR_TEST);
            glScissor(tx, ty, cw, ch);
            glStencilMask(1);
            glClearStencil(0);
            glClear(GL_STENCIL_BUFFER_BIT);
            glDisable(GL_BLEND);
            glEnable(GL_STENCIL_TEST);
            glStencilFunc(GL_ALWAYS, 1, 1);
            glStencilOp(GL_KEEP, GL_KEEP, GL_REPLACE);
            glColorMask(GL_FALSE, GL_FALSE, GL_FALSE, GL_FALSE);
            glBindTexture(GL_TEXTURE_2D, s_scratch_tex);
            p_glUniform2i(s_uStencilOff, tx, ty);
            glDrawArrays(GL_TRIANGLES, 0, 3);
        }
    p_glUniform2i(s_uStencilOff, 0, 0);
    glBindTexture(GL_TEXTURE_2D, 0);
    draw_state_clean();
}

void wst_rebuild(int i, int split)
{
    if (i < 0 || i >= GL_WIDE_SLOTS || !s_wide_fbo[i] || wst_empty(i))
        return;
    const int m = g_wide_off, w = g_wide_w;
    const int x0 = s_wst_x0[i], y0 = s_wst_y0[i], x1 = s_wst_x1[i], y1 = s_wst_y1[i];
    if (split && 0 < m && m < w - m) {
        // The 4:3 band [m, w - m) stays stale: it waits for the next draw
        // that tests it.
        if (x0 < m)
            wide_rebuild_rect(i, x0, y0, std::min(x1, m), y1);
        if (x1 > w - m)
            wide_rebuild_rect(i, std::max(x0, w - m), y0, x1, y1);
        if (x0 < w - m && x1 > m) {
            s_wst_x0[i] = std::max(x0, m);
            s_wst_x1[i] = std::min(x1, w - m);
        } else {
            wst_forget(i);
        }
        return;
    }
    wide_rebuild_rect(i, x0, y0, x1, y1);
    wst_forget(i);
}

// In fast mode the band is drawn on the full-VRAM surface for the present,
// so the wide surface's stencil waits until something else needs it.
void wide_stencil_ready(void)
{
    if (!g_wide_cur || !s_mask_check || s_out_scale <= 1 || wst_full() || wide_band_split())
        return;
    const int i = wide_slot_of(g_wide_cur);
    if (i < 0 || wst_empty(i))
        return;
    wst_rebuild(i, 0);
}

void wst_note_draw(GLuint target, const float* v, int n, int stride, int xoff, float s, float c, int check)
{
    const int i = wide_slot_of(target);
    if (check || n < 1 || i < 0)
        return;
    float lo_x = v[0], hi_x = v[0], lo_y = v[1], hi_y = v[1];
    for (int k = 1; k < n; k++) {
        const float* p = v + size_t(k) * size_t(stride);
        lo_x = std::min(lo_x, p[0]), hi_x = std::max(hi_x, p[0]);
        lo_y = std::min(lo_y, p[1]), hi_y = std::max(hi_y, p[1]);
    }
    // x as the vertex stage places it (both maps keep the order).
    auto placed = [&](float x) {
        if (s < 0.0f) {
            const float k = -s, h = float(g_wide_w) * 0.5f / k, l = c - h, r = c + h;
            return x < l ? l + (x - l) * k : x > r ? r + (x - r) * k : x;
        }
        return (x - c) * s + c;
    };
    if (s != 1.0f)
        lo_x = placed(lo_x), hi_x = placed(hi_x);
    // Two pixels of slack before, three after: the edges' sub-pixel reach.
    const int fy = int(std::floor(lo_y)), cy = int(std::ceil(hi_y));
    const int y0 = fy < 3 ? 0 : fy - 2, y1 = cy >= k_vram_h - 3 ? k_vram_h : cy + 3;
    const int fx = xoff + int(std::floor(lo_x)), cx = xoff + int(std::ceil(hi_x));
    const int x0 = fx < 3 ? 0 : fx - 2, x1 = std::min(cx + 3, g_wide_w);
    if (x0 < x1 && y0 < y1)
        wst_add(i, x0, y0, x1, y1);
}

void wst_add(int slot, int x0, int y0, int x1, int y1)
{
    if (slot < 0 || slot >= GL_WIDE_SLOTS)
        return;
    x0 = std::clamp(x0, 0, g_wide_w), x1 = std::clamp(x1, 0, g_wide_w);
    y0 = std::clamp(y0, 0, k_vram_h), y1 = std::clamp(y1, 0, k_vram_h);
    if (x0 >= x1 || y0 >= y1)
        return;
    if (s_wst_x0[slot] >= s_wst_x1[slot] || s_wst_y0[slot] >= s_wst_y1[slot]) {
        s_wst_x0[slot] = x0, s_wst_y0[slot] = y0, s_wst_x1[slot] = x1, s_wst_y1[slot] = y1;
        return;
    }
    s_wst_x0[slot] = std::min(s_wst_x0[slot], x0), s_wst_y0[slot] = std::min(s_wst_y0[slot], y0);
    s_wst_x1[slot] = std::max(s_wst_x1[slot], x1), s_wst_y1[slot] = std::max(s_wst_y1[slot], y1);
}

void rebuild_mask_stencils(void)
{
    if (s_stencil_valid || !s_raster_ok)
        return;
    const int hs = s_hr_scale;
    if (s_out_scale > 1) {
        const GlRect& r = s_stencil_stale;
        if (r.valid)
            rebuild_target_stencil_tiled(s_hr_fbo, k_vram_w * hs, k_vram_h * hs, r.x0 * hs, r.y0 * hs,
                                         (r.x1 - r.x0 + 1) * hs, (r.y1 - r.y0 + 1) * hs);
        hiw_rebuild_stencils(r);
        // A band composed from the full-VRAM surface waits for the next
        // draw that tests it.
        const int split = wide_band_split() && !wst_full();
        for (int i = 0; i < GL_WIDE_SLOTS; i++) {
            if (!s_wide_fbo[i])
                continue;
            if (wst_full())
                s_wst_x0[i] = 0, s_wst_y0[i] = 0, s_wst_x1[i] = g_wide_w, s_wst_y1[i] = k_vram_h;
            wst_rebuild(i, split);
        }
    } else {
        rebuild_target_stencil_tiled(s_hr_fbo, k_vram_w * hs, k_vram_h * hs, 0, 0, k_vram_w * hs, k_vram_h * hs);
        for (int i = 0; i < GL_WIDE_SLOTS; i++) {
            if (s_wide_fbo[i])
                wide_rebuild_rect(i, 0, 0, g_wide_w, k_vram_h);
            wst_forget(i);
        }
    }
    s_stencil_stale.valid = 0;
    s_stencil_valid = 1;
}

}  // extern "C"
