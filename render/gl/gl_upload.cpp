// CPU-to-GPU VRAM uploads: what the upload queue holds is converted and
// uploaded into both native images, and the full-VRAM surface is re-seeded
// from the colour image, so that whatever the renderer samples, copies,
// reads or presents next matches the CPU copy. The re-seed scales each
// pixel up nearest into its S x S block and writes stencil bit 0 where the
// mask bit is set, in two stencil passes of one scissored quad per
// rectangle. Every consumer of the GPU images flushes first.
//
// Also here: the two switches of authority that re-upload everything, the
// restage after a savestate load, the replacement-texture mode and, with
// PSX_RUNTIME_PERF_DIAG on, the flush's counts and times for the runtime
// diagnostics.
#include <atomic>
#include <cstdlib>
#include <cstring>

#include "enhance/hd_textures.h"
#include "render/framegen/fg_record.h"
#include "render/gl/gl_internal.h"
#include "render/gl/gl_renderer.h"
#include "render/gl/gl_rt.h"

extern "C" {

// ---- present dirty cells ------------------------------------------------------------------
uint64_t s_present_dirty[32] = {};
uint64_t s_probe_dirty_marks = 0;

// ---- authority switches ---------------------------------------------------------------------
uint8_t s_hd_authority_pending = 0;
uint8_t s_rth_a0_open = 0;

void present_dirty_mark(const GlRect& r)
{
    const int c0 = r.x0 >> 4, c1 = r.x1 >> 4;
    const uint64_t bits = (c1 - c0 == 63 ? ~0ull : ((1ull << (c1 - c0 + 1)) - 1)) << c0;
    for (int row = r.y0 >> 4; row <= (r.y1 >> 4); row++)
        s_present_dirty[row] |= bits;
    s_probe_dirty_marks++;
}

}  // extern "C"

namespace {

constexpr int k_vram_w = 1024, k_vram_h = 512;

// The flush works on its own copy: whatever it calls may queue again.
GlUpRect s_flushing[GL_UP_RECTS];

// Flush calls, rectangles, pixels, and ns spent converting, uploading and
// re-seeding: written by whichever thread flushes, read by the
// diagnostics on the emulation thread. -1: the switch not read yet.
int s_rt_up_diag_on = -1;
std::atomic<uint64_t> s_rt_up_diag[6];

bool up_diag_on()
{
    if (s_rt_up_diag_on < 0) {
        const char* v = std::getenv("PSX_RUNTIME_PERF_DIAG");
        s_rt_up_diag_on = v && v[0] && v[0] != '0';
    }
    return s_rt_up_diag_on == 1;
}

void up_diag_add(int i, uint64_t v) { s_rt_up_diag[i].fetch_add(v, std::memory_order_relaxed); }

// Colour: the 5-bit fields << 3, no low-bit replication; the mask bit goes
// to alpha and nowhere else.
void convert_rect(const GlUpRect& r, int w, int h)
{
    uint8_t* out = s_conv;
    for (int y = 0; y < h; y++) {
        const uint16_t* row = s_vram + size_t(r.y0 + y) * k_vram_w + r.x0;
        for (int x = 0; x < w; x++, out += 4) {
            const uint16_t p = row[x];
            out[0] = uint8_t((p & 31) << 3);
            out[1] = uint8_t(((p >> 5) & 31) << 3);
            out[2] = uint8_t(((p >> 10) & 31) << 3);
            out[3] = (p & 0x8000) ? 255 : 0;
        }
    }
}

void upload_rect(const GlUpRect& r, bool diag)
{
    const int w = r.x1 - r.x0 + 1, h = r.y1 - r.y0 + 1;
    const uint64_t t0 = diag ? rt_now_ns() : 0;
    convert_rect(r, w, h);
    const uint64_t t1 = diag ? rt_now_ns() : 0;
    p_glActiveTexture(GL_TEXTURE0);
    glBindTexture(GL_TEXTURE_2D, s_up_tex);
    glTexSubImage2D(GL_TEXTURE_2D, 0, r.x0, r.y0, w, h, GL_RGBA, GL_UNSIGNED_BYTE, s_conv);
    // The words go up straight from the CPU copy, rows 1024 words apart.
    GLint row_length = 0;
    glGetIntegerv(GL_UNPACK_ROW_LENGTH, &row_length);
    glPixelStorei(GL_UNPACK_ROW_LENGTH, k_vram_w);
    glBindTexture(GL_TEXTURE_2D, s_raw_tex);
    glTexSubImage2D(GL_TEXTURE_2D, 0, r.x0, r.y0, w, h, GL_RED_INTEGER, GL_UNSIGNED_SHORT,
                    s_vram + size_t(r.y0) * k_vram_w + r.x0);
    glPixelStorei(GL_UNPACK_ROW_LENGTH, row_length);
    glBindTexture(GL_TEXTURE_2D, 0);
    if (diag) {
        up_diag_add(1, 1);
        up_diag_add(2, uint64_t(w) * uint64_t(h));
        up_diag_add(3, t1 - t0);
        up_diag_add(4, rt_now_ns() - t1);
    }
}

// The full-VRAM surface from the colour image: pass 1 draws the pixels
// whose mask bit is clear with stencil 0, pass 2 those where it is set
// with stencil 1.
void reseed_hr(const GlUpRect* rects, int n)
{
    const int s = s_hr_scale;
    p_glBindFramebuffer(GL_FRAMEBUFFER, s_hr_fbo);
    glViewport(0, 0, k_vram_w * s, k_vram_h * s);
    glEnable(GL_SCISSOR_TEST);
    glDisable(GL_BLEND);
    glEnable(GL_STENCIL_TEST);
    glStencilMask(1);
    glStencilOp(GL_KEEP, GL_KEEP, GL_REPLACE);
    p_glUseProgram(s_blit_prog);
    p_glActiveTexture(GL_TEXTURE0);
    glBindTexture(GL_TEXTURE_2D, s_up_tex);
    p_glUniform1i(s_uBlitSrc, 0);
    p_glUniform1i(s_uBlitMaskSet, 0);
    p_glUniform1i(s_uBlitSrcDiv, s);
    p_glUniform2i(s_uBlitSrcOff, 0, 0);
    p_glBindVertexArray(s_blit_vao);
    p_glBindBuffer(GL_ARRAY_BUFFER, s_blit_vbo);
    for (int i = 0; i < n; i++) {
        const GlUpRect& r = rects[i];
        glScissor(r.x0 * s, r.y0 * s, (r.x1 - r.x0 + 1) * s, (r.y1 - r.y0 + 1) * s);
        const float x0 = float(r.x0), y0 = float(r.y0), x1 = float(r.x1 + 1), y1 = float(r.y1 + 1);
        const float quad[12] = {x0, y0, x1, y0, x0, y1, x1, y0, x1, y1, x0, y1};
        p_glBufferData(GL_ARRAY_BUFFER, sizeof quad, quad, GL_STREAM_DRAW);
        for (int pass = 1; pass <= 2; pass++) {
            glStencilFunc(GL_ALWAYS, pass - 1, 1);
            p_glUniform1i(s_uBlitPass, pass);
            glDrawArrays(GL_TRIANGLES, 0, 6);
        }
    }
    p_glBlendEquationSeparate(GL_FUNC_ADD, GL_FUNC_ADD);
    glDisable(GL_STENCIL_TEST);
    glDisable(GL_SCISSOR_TEST);
    glBindTexture(GL_TEXTURE_2D, 0);
    p_glBindBuffer(GL_ARRAY_BUFFER, 0);
    p_glBindVertexArray(0);
    p_glUseProgram(0);
    p_glBindFramebuffer(GL_FRAMEBUFFER, 0);
}

// The whole CPU copy again, now.
void restage_all()
{
    s_up_nrects = 0;
    up_add(0, 0, k_vram_w - 1, k_vram_h - 1);
    flush_cpu_upload();
}

}  // namespace

extern "C" {

void flush_cpu_upload(void)
{
    if (!s_up_nrects || !s_raster_ok)
        return;
    // What was drawn before the CPU wrote lands first.
    flush_batches_at(GL_SITE_UPLOAD_FLAT, GL_SITE_UPLOAD_TEX);
    const int n = s_up_nrects;
    std::memcpy(s_flushing, s_up_rects, sizeof(GlUpRect) * size_t(n));
    s_up_nrects = 0;
    const bool diag = up_diag_on();
    for (int i = 0; i < n; i++) {
        const GlUpRect& r = s_flushing[i];
        present_dirty_mark(r);
        upload_rect(r, diag);
        coh_log(GL_COH_UPLOAD, r.x0, r.y0, r.x1, r.y1);
    }
    const uint64_t t0 = diag ? rt_now_ns() : 0;
    reseed_hr(s_flushing, n);
    hiw_reseed(s_flushing, n);
    if (diag) {
        up_diag_add(0, 1);
        up_diag_add(5, rt_now_ns() - t0);
    }
}

void gl_renderer_runtime_diag(uint64_t out[6])
{
    for (int i = 0; i < 6; i++)
        out[i] = s_rt_up_diag[i].load(std::memory_order_relaxed);
}

// While the render thread runs unheld the queue and the context are its
// own: it flushes them in command order, and touching them here would race
// it without a context.
void gl_renderer_flush_cpu_uploads(void)
{
    if (s_rth_on == 1 && !rt_on_render_thread() && !rt_held())
        return;
    flush_cpu_upload();
}

int gl_renderer_restage_vram_after_savestate(void)
{
    gpu_hd_textures_restage();
    if (!s_raster_ok || !s_vram)
        return 0;
    s_d24_skip_fb.valid = 0;
    s_depth24_skip_up = 0;
    restage_all();
    depth24_after_restage();
    return s_hd_native_authority || s_cpu_auth_dual;
}

void gl_renderer_set_hd_texture_mode(int on)
{
    // The switch changes which VRAM copy is the render thread's to draw on.
    gl_rth_acquire("set_hd_texture_mode");
    s_hd_authority_pending = 0;
    on = on != 0;
    if (on && !s_hd_native_authority && s_raster_ok && s_rth_a0_open) {
        s_hd_authority_pending = 1;
        return;
    }
    if (on == s_hd_native_authority)
        return;
    if (s_raster_ok) {
        flush_batches_at(GL_SITE_HD_MODE_FLAT, GL_SITE_HD_MODE_TEX);
        flush_cpu_upload();
        hiw_flush_queue();
        // Turning on: nothing is read back from now on, so what only the
        // GPU holds comes over first. Turning off hands the GPU side the
        // CPU copy the authority kept.
        if (on)
            ensure_cpu();
        else
            restage_all();
    }
    s_hd_native_authority = static_cast<uint8_t>(on);
    s_gpu_dirty = 0;
    s_cpu_dirty.valid = 0;
    // Frames recorded under the other mode are not replayed.
    s_fg_broken = 1;
    // Banks are refused under the authority.
    if (on)
        s_selected_bank_tex = 0;
}

}  // extern "C"
