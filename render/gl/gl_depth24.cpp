// The 24-bit display policy. A 24-bit display (movies) is scanned out from
// the CPU copy directly, so while one is shown the CPU copy is the authority
// for what is drawn (the software twin draws into it, nothing is read back)
// and the movie frames the game transfers into the shown area are not
// uploaded to the GPU images at all: they would be overwritten next frame
// and never drawn from. Entering such a display first reads back what only
// the GPU holds and drops the queued uploads; leaving it clears the skipped
// scan-out area to black on every GPU image (and, through the next
// readback, in the CPU copy), so no stale movie frame shows through.
//
// Every drawing, transfer and display operation of the back end asks
// first. The render thread treats the display as never 24-bit: the
// emulation thread takes the renderer back while one is shown.
#include <algorithm>
#include <vector>

#include "render/gl/gl_internal.h"
#include "render/gl/gl_rt.h"
#include "render/gl/gl_rt_ring.h"
#include "runtime/gpu/gpu.h"

extern "C" {

int s_depth24_skip_up = 0;
GlRect s_d24_skip_fb = {};

}  // extern "C"

namespace {

constexpr int k_vram_w = 1024, k_vram_h = 512;

bool on_render_thread() { return s_rth_on == 1 && rt_on_render_thread(); }

// The skipped area back to black with its mask bit clear on the surface,
// the window tiles and the raw texture, and due for the CPU copy.
void clear_skipped(const GlRect& r)
{
    const int w = r.x1 - r.x0 + 1, h = r.y1 - r.y0 + 1, s = s_hr_scale;
    flush_batches_at(GL_SITE_D24_LEAVE_FLAT, GL_SITE_D24_LEAVE_TEX);
    glEnable(GL_SCISSOR_TEST);
    glColorMask(GL_TRUE, GL_TRUE, GL_TRUE, GL_TRUE);
    glStencilMask(0xFF);
    p_glBindFramebuffer(GL_FRAMEBUFFER, s_hr_fbo);
    glScissor(r.x0 * s, r.y0 * s, w * s, h * s);
    glClearColor(0.0f, 0.0f, 0.0f, 0.0f);
    glClearStencil(0);
    glClear(GL_COLOR_BUFFER_BIT | GL_STENCIL_BUFFER_BIT);
    glDisable(GL_SCISSOR_TEST);
    p_glBindFramebuffer(GL_FRAMEBUFFER, 0);
    const std::vector<uint16_t> zero(size_t(w) * h, 0);
    GLint row_length = 0, alignment = 0;
    glGetIntegerv(GL_UNPACK_ROW_LENGTH, &row_length);
    glGetIntegerv(GL_UNPACK_ALIGNMENT, &alignment);
    glPixelStorei(GL_UNPACK_ROW_LENGTH, 0);
    glPixelStorei(GL_UNPACK_ALIGNMENT, 2);
    p_glActiveTexture(GL_TEXTURE0);
    glBindTexture(GL_TEXTURE_2D, s_raw_tex);
    glTexSubImage2D(GL_TEXTURE_2D, 0, r.x0, r.y0, w, h, GL_RED_INTEGER, GL_UNSIGNED_SHORT, zero.data());
    glBindTexture(GL_TEXTURE_2D, 0);
    glPixelStorei(GL_UNPACK_ROW_LENGTH, row_length);
    glPixelStorei(GL_UNPACK_ALIGNMENT, alignment);
    hiw_clear_rect(r.x0, r.y0, w, h, 0.0f, 0.0f, 0.0f);
    rect_add(&s_pack_dirty, r.x0, r.y0, r.x1, r.y1);
    if (!s_cpu_auth_dual && !s_hd_native_authority) {
        rect_add(&s_cpu_dirty, r.x0, r.y0, r.x1, r.y1);
        s_gpu_dirty = 1;
    }
    present_dirty_rect(r.x0, r.y0, r.x1, r.y1, 1);
}

}  // namespace

extern "C" {

void depth24_upload_policy(void)
{
    if (!s_raster_ok)
        return;
    const bool rt = on_render_thread();
    const int now = rt ? 0 : gpu_display_is_depth24() != 0;
    if (now == s_depth24_skip_up)
        return;
    if (now) {
        // What the GPU drew reaches the CPU copy before the movie starts
        // overwriting it.
        ensure_cpu();
        s_up_nrects = 0;
        s_d24_skip_fb.valid = 0;
        s_depth24_skip_up = 1;
        return;
    }
    s_depth24_skip_up = 0;
    if (s_d24_skip_fb.valid) {
        clear_skipped(s_d24_skip_fb);
        s_d24_skip_fb.valid = 0;
    }
    flush_cpu_upload();
    gpu_depth24_upload_span_reset();
    gl_renderer_invalidate_present();
}

void depth24_mark_scanout_band(void)
{
    if (on_render_thread() || !gpu_display_is_depth24())
        return;
    GpuDisplayInfo d;
    gpu_get_display_info(&d);
    const int words = std::max((3 * d.width + 1) / 2, 8), rows = std::max(d.height, 1);
    const int x0 = d.display_x & (k_vram_w - 1), y0 = d.display_y & (k_vram_h - 1);
    rect_add(&s_d24_skip_fb, x0, y0, std::min(x0 + words - 1, k_vram_w - 1), std::min(y0 + rows - 1, k_vram_h - 1));
}

int depth24_movie_frame(int x, int y, int w, int h)
{
    if (!s_depth24_skip_up || on_render_thread() || !gpu_display_is_depth24() || w < 1 || h < 1)
        return 0;
    GpuDisplayInfo d;
    gpu_get_display_info(&d);
    const int x0 = d.display_x & (k_vram_w - 1), y0 = d.display_y & (k_vram_h - 1);
    const int W = std::max((3 * d.width + 1) / 2, 8), H = std::max(d.height, 1);
    const int xm = x & (k_vram_w - 1), ym = y & (k_vram_h - 1);
    if (w <= 256 && h <= 256)
        return 0;
    if (!(xm < x0 + W && xm + w > x0 && ym < y0 + H && ym + h > y0))
        return 0;
    const bool rows_match = h >= H - 8 && h <= H + 16 && w >= 3 * W / 4;
    const bool covers_half = 2 * int64_t(w) * h >= int64_t(W) * H;
    return rows_match || covers_half;
}

}  // extern "C"

extern "C" void depth24_after_restage(void)
{
    if (on_render_thread() || !gpu_display_is_depth24())
        return;
    s_depth24_skip_up = 1;
    depth24_mark_scanout_band();
}
