// The mask stencil: bit 0 of every surface's stencil mirrors the mask bit
// held in colour alpha, so that check-mask is a stencil test. Draws keep
// it as they go where they can; where one cannot (an opaque textured pass
// without check-mask writes its STP texels' bit into alpha alone) the
// stencil goes stale, and before the next check-mask draw it is rebuilt
// from alpha: each texel of the surface copied into the scratch, and one
// full-screen triangle that survives only where alpha is set writes bit 0
// (bit 1, the bloom tag, is never touched).
#include <algorithm>

#include "render/gl/gl_internal.h"

extern "C" {

int s_stencil_valid = 1;

}  // extern "C"

namespace {

constexpr int k_vram_w = 1024, k_vram_h = 512;

// The tiles of a whole surface's stencil rebuild are as large as the
// scratch may be.
constexpr int k_tile = 2048;

// Bit 0 of the stencil from colour alpha over one rectangle of a surface,
// a tile at a time through the scratch.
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

}  // namespace

extern "C" {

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
    rebuild_target_stencil_tiled(s_hr_fbo, k_vram_w * s_hr_scale, k_vram_h * s_hr_scale, 0, 0, k_vram_w * s_hr_scale,
                                 k_vram_h * s_hr_scale);
    s_stencil_valid = 1;
}

}  // extern "C"
