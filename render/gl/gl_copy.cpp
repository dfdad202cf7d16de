// The GPU half of a VRAM-to-VRAM copy on the full-VRAM surface. The source
// is read whole into the scratch before anything is written, so a copy
// that overlaps itself gives what a copy through a separate buffer gives;
// then the scratch is drawn onto the destination with the blit program in
// two stencil passes, texels with the mask bit clear and then those with
// it set, so that check-mask keeps masked destination pixels, set-mask
// sets the bit, and stencil bit 0 keeps mirroring it (bit 1, the bloom
// tag, is never written).
//
// The console wraps a copy at the right and bottom edges of VRAM, source
// and destination each on their own: the source comes into the scratch in
// up to four pieces, laid out as one w x h picture, and the destination is
// drawn in up to four pieces from it.
#include <algorithm>

#include "render/gl/gl_internal.h"

namespace {

constexpr int k_vram_w = 1024, k_vram_h = 512;

}  // namespace

extern "C" {

int gl_wrap_pieces(int x, int y, int w, int h, GlPiece out[4])
{
    const int w1 = std::min(w, k_vram_w - x), h1 = std::min(h, k_vram_h - y);
    const GlPiece all[4] = {{x, y, 0, 0, w1, h1},
                            {0, y, w1, 0, w - w1, h1},
                            {x, 0, 0, h1, w1, h - h1},
                            {0, 0, w1, h1, w - w1, h - h1}};
    int n = 0;
    for (const GlPiece& p : all)
        if (p.w > 0 && p.h > 0)
            out[n++] = p;
    return n;
}

void gl_copy_passes(GLint pass_loc)
{
    stencil_single(s_mask_set, s_mask_check);
    p_glUniform1i(pass_loc, 1);
    glDrawArrays(GL_TRIANGLES, 0, 6);
    stencil_stp(s_mask_check);
    p_glUniform1i(pass_loc, 2);
    glDrawArrays(GL_TRIANGLES, 0, 6);
}

int gpu_copy_rect(int sx, int sy, int dx, int dy, int w, int h)
{
    const int s = s_hr_scale;
    if (!stage_tex_grow(s_scratch_tex, &s_scratch_w, &s_scratch_h, w * s, h * s, "copy/stencil scratch",
                        &s_scratch_refused_logged))
        return 0;
    GlPiece src[4], dst[4];
    const int ns = gl_wrap_pieces(sx, sy, w, h, src), nd = gl_wrap_pieces(dx, dy, w, h, dst);

    glDisable(GL_SCISSOR_TEST);
    p_glBindFramebuffer(GL_READ_FRAMEBUFFER, s_hr_fbo);
    p_glBindFramebuffer(GL_DRAW_FRAMEBUFFER, s_scratch_fbo);
    for (int i = 0; i < ns; i++) {
        const GlPiece& p = src[i];
        p_glBlitFramebuffer(p.x * s, p.y * s, (p.x + p.w) * s, (p.y + p.h) * s, p.ox * s, p.oy * s,
                            (p.ox + p.w) * s, (p.oy + p.h) * s, GL_COLOR_BUFFER_BIT, GL_NEAREST);
    }

    p_glBindFramebuffer(GL_FRAMEBUFFER, s_hr_fbo);
    glViewport(0, 0, k_vram_w * s, k_vram_h * s);
    glEnable(GL_SCISSOR_TEST);
    glDisable(GL_BLEND);
    p_glUseProgram(s_blit_prog);
    p_glActiveTexture(GL_TEXTURE0);
    glBindTexture(GL_TEXTURE_2D, s_scratch_tex);
    p_glUniform1i(s_uBlitSrc, 0);
    p_glUniform1i(s_uBlitMaskSet, s_mask_set);
    p_glUniform1i(s_uBlitSrcDiv, 1);
    p_glBindVertexArray(s_blit_vao);
    p_glBindBuffer(GL_ARRAY_BUFFER, s_blit_vbo);
    for (int i = 0; i < nd; i++) {
        const GlPiece& p = dst[i];
        glScissor(p.x * s, p.y * s, p.w * s, p.h * s);
        p_glUniform2i(s_uBlitSrcOff, (p.ox - p.x) * s, (p.oy - p.y) * s);
        // A pixel past each side: the scissor alone decides the edges.
        const float x0 = float(p.x - 1), y0 = float(p.y - 1), x1 = float(p.x + p.w + 1), y1 = float(p.y + p.h + 1);
        const float quad[12] = {x0, y0, x1, y0, x0, y1, x1, y0, x1, y1, x0, y1};
        p_glBufferData(GL_ARRAY_BUFFER, sizeof quad, quad, GL_STREAM_DRAW);
        gl_copy_passes(s_uBlitPass);

        const int vx1 = p.x + p.w - 1, vy1 = p.y + p.h - 1;
        rect_add(&s_pack_dirty, p.x, p.y, vx1, vy1);
        if (!s_cpu_auth_dual && !s_hd_native_authority && !s_depth24_skip_up)
            rect_add(&s_cpu_dirty, p.x, p.y, vx1, vy1);
        present_dirty_mark(GlRect{p.x, p.y, vx1, vy1, 1});
    }
    glBindTexture(GL_TEXTURE_2D, 0);
    draw_state_clean();
    hiw_copy_rect(sx, sy, dx, dy, w, h);
    return 1;
}

}  // extern "C"
