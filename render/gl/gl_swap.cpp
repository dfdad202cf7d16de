// What happens to a finished frame between the present program's draw and
// the buffer swap: the overlay images (OSD, volume, rewind strip, savestate
// menu), screenshots and screenshot bursts read back from the window, and
// the swap. Also here: the bezel drawn behind the image, the held frame (a
// copy of the last window, shown again by gl_renderer_present_hold_last)
// and the blank present of a disabled display.
//
// Screenshots read the whole drawable as RGB with pack alignment 1 just
// before the swap, so they hold the overlays and everything drawn for the
// frame; a burst reads one frame per swap and writes its files only when
// it is complete, so that it costs one read-back per swap.
#include <algorithm>
#include <bit>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "debug/debug_hooks.h"
#include "frontend/input/host_osd.h"
#include "frontend/png_writer.h"
#include "frontend/screenshot.h"
#include "render/framegen/fg_state.h"
#include "render/framegen/render_pass_gl.h"
#include "render/gl/gl_internal.h"
#include "render/gl/gl_pass.h"
#include "render/gl/gl_renderer.h"
#include "render/gl/gl_rt.h"
#include "state/netplay.h"
#include "state/savestate.h"

extern "C" {

// ---- bezel, overlays and the held frame -----------------------------------------------------
GLuint s_bezel_tex = 0;
int s_bezel_w = 0, s_bezel_h = 0;
GLuint s_osd_tex = 0;
int s_osd_tw = 0, s_osd_th = 0;
GLuint s_hold_tex = 0, s_hold_fbo = 0;
int s_hold_tw = 0, s_hold_th = 0;
int s_hold_kind = 0;
int s_hold_force_4_3 = 0, s_hold_linear = 0;

// ---- frame generation's view of the swap, and its held real frame --------------------------------
uint8_t s_fg_presenting = 0;
uint64_t s_fg_flips = 0;
GLuint s_fg_real_fbo = 0, s_fg_real_tex = 0;
int s_fg_real_w = 0, s_fg_real_h = 0;
uint8_t s_fg_real_kept = 0, s_fg_capture_real = 0;

// ---- swap statistics ------------------------------------------------------------------------------
uint64_t s_swaps_total = 0;
uint64_t s_dyn_last_swap_ticks = 0;

}  // extern "C"

namespace {

constexpr int k_shot_path = 512;
constexpr int k_burst_max = 240;

// Screenshot bursts: frames per burst (-1 unread), single shots only of
// generated frames (-1 unread), frames captured so far, the drawable's size
// at the first, each frame's pixels (RGB, rows bottom up), kind ('g' a
// generated frame, 'r' a real one) and flip count, and the path prefix.
int s_burst = -1, s_gen_only = -1;
int s_b_i = 0, s_b_w = 0, s_b_h = 0;
uint8_t** s_b_px = nullptr;
char* s_b_kind = nullptr;
uint64_t s_b_flip[k_burst_max];
char s_b_path[k_shot_path];

void read_environment()
{
    if (s_gen_only < 0) {
        const char* v = std::getenv("PSX_PRESENT_SHOT_GENERATED");
        s_gen_only = v && v[0] && v[0] != '0';
    }
    if (s_burst < 0) {
        const char* v = std::getenv("PSX_PRESENT_SHOT_BURST");
        s_burst = std::clamp(v ? std::atoi(v) : 0, 0, k_burst_max);
        if (s_burst > 0) {
            s_b_px = static_cast<uint8_t**>(std::calloc(size_t(s_burst), sizeof *s_b_px));
            s_b_kind = static_cast<char*>(std::calloc(size_t(s_burst), 1));
            if (!s_b_px || !s_b_kind) {
                std::free(s_b_px);
                std::free(s_b_kind);
                s_b_px = nullptr;
                s_b_kind = nullptr;
                s_burst = 0;
            }
        }
    }
}

// The window's back buffer as RGB, rows bottom up; null when it cannot be had.
uint8_t* read_drawable(int dw, int dh)
{
    auto* px = static_cast<uint8_t*>(std::malloc(size_t(dw) * dh * 3));
    if (!px)
        return nullptr;
    GLint pack_buffer = 0, alignment = 4, row_length = 0;
    glGetIntegerv(GL_PIXEL_PACK_BUFFER_BINDING, &pack_buffer);
    glGetIntegerv(GL_PACK_ALIGNMENT, &alignment);
    glGetIntegerv(GL_PACK_ROW_LENGTH, &row_length);
    p_glBindBuffer(GL_PIXEL_PACK_BUFFER, 0);
    p_glBindFramebuffer(GL_READ_FRAMEBUFFER, 0);
    glReadBuffer(s_pt_on ? GL_COLOR_ATTACHMENT0 : GL_BACK);  // 0 is the present thread's slot then
    glPixelStorei(GL_PACK_ALIGNMENT, 1);
    glPixelStorei(GL_PACK_ROW_LENGTH, 0);
    glReadPixels(0, 0, dw, dh, GL_RGB, GL_UNSIGNED_BYTE, px);
    glPixelStorei(GL_PACK_ALIGNMENT, alignment);
    glPixelStorei(GL_PACK_ROW_LENGTH, row_length);
    p_glBindBuffer(GL_PIXEL_PACK_BUFFER, GLuint(pack_buffer));
    return px;
}

// Rows bottom up to top first, in place.
void flip_rows(uint8_t* px, int w, int h)
{
    const size_t row = size_t(w) * 3;
    uint8_t* tmp = static_cast<uint8_t*>(std::malloc(row));
    if (!tmp)
        return;
    for (int y = 0; y < h / 2; y++) {
        uint8_t* a = px + size_t(y) * row;
        uint8_t* b = px + size_t(h - 1 - y) * row;
        std::memcpy(tmp, a, row);
        std::memcpy(a, b, row);
        std::memcpy(b, tmp, row);
    }
    std::free(tmp);
}

int write_shot(const char* path, uint8_t* px, int w, int h)
{
    flip_rows(px, w, h);
    return png_write_rgb_file(path, px, w, h);
}

// Writes what the burst captured, frees it and reports: ok only when every
// one of its frames was captured and written.
void burst_finish()
{
    int ok = s_b_i == s_burst;
    for (int i = 0; i < s_b_i; i++) {
        char name[k_shot_path + 64];
        std::snprintf(name, sizeof name, "%s_%02d_%c_f%llu.png", s_b_path, i, s_b_kind[i],
                      static_cast<unsigned long long>(s_b_flip[i]));
        if (!write_shot(name, s_b_px[i], s_b_w, s_b_h))
            ok = 0;
        std::free(s_b_px[i]);
        s_b_px[i] = nullptr;
    }
    s_b_i = 0;
    present_shot_done(ok);
}

bool burst_capture(int dw, int dh)
{
    uint8_t* px = read_drawable(dw, dh);
    if (!px)
        return false;
    s_b_px[s_b_i] = px;
    s_b_kind[s_b_i] = s_fg_presenting ? 'g' : 'r';
    s_b_flip[s_b_i] = s_fg_flips;
    s_b_i++;
    return true;
}

void serve_screenshots(int dw, int dh)
{
    read_environment();
    char path[k_shot_path];
    if (s_burst > 0) {
        if (s_b_i == 0) {
            if (!present_shot_take(path, k_shot_path))
                return;
            if (dw < 1 || dh < 1) {
                present_shot_done(0);
                return;
            }
            s_b_w = dw;
            s_b_h = dh;
            std::memcpy(s_b_path, path, sizeof s_b_path);
            if (!burst_capture(dw, dh)) {
                present_shot_done(0);
                return;
            }
        } else if (dw != s_b_w || dh != s_b_h || !burst_capture(dw, dh)) {
            burst_finish();  // ended early: what was captured, reported as a failure
            return;
        }
        if (s_b_i == s_burst)
            burst_finish();
        return;
    }
    if (s_gen_only && !s_fg_presenting)
        return;  // the request waits for a generated frame
    if (!present_shot_take(path, k_shot_path))
        return;
    uint8_t* px = dw >= 1 && dh >= 1 ? read_drawable(dw, dh) : nullptr;
    const int ok = px ? write_shot(path, px, dw, dh) : 0;
    std::free(px);
    present_shot_done(ok);
}

// One overlay image with its service's null and empty cases skipped.
void draw_overlay(const uint32_t* px, int w, int h, int draw_w, int draw_h, int x, int y, int dw, int dh)
{
    if (px && w > 0 && h > 0)
        gl_draw_osd_image(px, w, h, draw_w, draw_h, x, y, dw, dh);
}

void draw_overlays(int dw, int dh)
{
    const int f = std::clamp(dh / 480, 1, 8), m = 8 * f;
    const uint32_t* px = nullptr;
    int w = 0, h = 0;
    rth_overlay_image(0, &px, &w, &h);
    draw_overlay(px, w, h, f * w, f * h, m, m, dw, dh);

    px = nullptr, w = h = 0;
    rth_overlay_image(1, &px, &w, &h);
    const int vx = m + f * w < dw ? dw - m - f * w : m;
    const int vy = f * h < dh ? (dh - f * h) / 2 : m;
    draw_overlay(px, w, h, f * w, f * h, vx, vy, dw, dh);

    px = nullptr, w = h = 0;
    rth_overlay_image(2, &px, &w, &h);
    const int strip = int64_t(dh) * h < 3840 ? h : int(int64_t(dh) * h / 480);
    draw_overlay(px, w, h, dw, strip, 0, dh - int(rth_rewind_slide() * strip + 0.5), dw, dh);

    px = nullptr, w = h = 0;
    rth_overlay_image(3, &px, &w, &h);
    draw_overlay(px, w, h, dw, dh, 0, 0, dw, dh);
}

// The finished window kept for frame generation, which shows it after the
// in-between frames leading up to it; false when it must be swapped now.
bool keep_real_frame(int dw, int dh)
{
    if (dw < 1 || dh < 1)
        return false;
    if (!s_fg_real_fbo || dw != s_fg_real_w || dh != s_fg_real_h) {
        if (s_fg_real_fbo)
            p_glDeleteFramebuffers(1, &s_fg_real_fbo);
        if (s_fg_real_tex)
            glDeleteTextures(1, &s_fg_real_tex);
        s_fg_real_fbo = s_fg_real_tex = 0;
        s_fg_real_w = s_fg_real_h = 0;
        s_fg_real_tex = gl_texture_rgba8(dw, dh);
        p_glGenFramebuffers(1, &s_fg_real_fbo);
        p_glBindFramebuffer(GL_FRAMEBUFFER, s_fg_real_fbo);
        p_glFramebufferTexture2D(GL_FRAMEBUFFER, GL_COLOR_ATTACHMENT0, GL_TEXTURE_2D, s_fg_real_tex, 0);
        s_last_fbo_status = p_glCheckFramebufferStatus(GL_FRAMEBUFFER);
        p_glBindFramebuffer(GL_FRAMEBUFFER, 0);
        if (s_last_fbo_status != GL_FRAMEBUFFER_COMPLETE) {
            std::printf("kestravin: GL FBO incomplete (0x%X)\n", unsigned(s_last_fbo_status));
            p_glDeleteFramebuffers(1, &s_fg_real_fbo);
            glDeleteTextures(1, &s_fg_real_tex);
            s_fg_real_fbo = s_fg_real_tex = 0;
            return false;
        }
        s_fg_real_w = dw;
        s_fg_real_h = dh;
    }
    p_glBindFramebuffer(GL_READ_FRAMEBUFFER, 0);
    p_glBindFramebuffer(GL_DRAW_FRAMEBUFFER, s_fg_real_fbo);
    glDisable(GL_SCISSOR_TEST);
    p_glBlitFramebuffer(0, 0, dw, dh, 0, 0, dw, dh, GL_COLOR_BUFFER_BIT, GL_NEAREST);
    p_glBindFramebuffer(GL_READ_FRAMEBUFFER, 0);
    p_glBindFramebuffer(GL_DRAW_FRAMEBUFFER, 0);
    s_fg_real_kept = 1;
    return true;
}

bool hold_ensure_tex(int w, int h)
{
    w = std::max(w, 1);
    h = std::max(h, 1);
    if (!s_hold_tex) {
        s_hold_tex = gl_texture_rgba8(w, h);
        p_glGenFramebuffers(1, &s_hold_fbo);
        p_glBindFramebuffer(GL_FRAMEBUFFER, s_hold_fbo);
        p_glFramebufferTexture2D(GL_FRAMEBUFFER, GL_COLOR_ATTACHMENT0, GL_TEXTURE_2D, s_hold_tex, 0);
        p_glBindFramebuffer(GL_FRAMEBUFFER, 0);
    } else if (w != s_hold_tw || h != s_hold_th) {
        glBindTexture(GL_TEXTURE_2D, s_hold_tex);
        glTexImage2D(GL_TEXTURE_2D, 0, GL_RGBA8, w, h, 0, GL_RGBA, GL_UNSIGNED_BYTE, nullptr);
        glBindTexture(GL_TEXTURE_2D, 0);
    }
    s_hold_tw = w;
    s_hold_th = h;
    return s_hold_tex && s_hold_fbo;
}

}  // namespace

extern "C" {

void gl_swap_forget(void)
{
    s_bezel_tex = s_osd_tex = s_hold_tex = s_hold_fbo = 0;
    s_bezel_w = s_bezel_h = s_osd_tw = s_osd_th = s_hold_tw = s_hold_th = 0;
    s_hold_kind = 0;
    // What a swap cost belongs to the context that swapped; the next one
    // measures its own before frame generation plans with it.
    __atomic_store_n(reinterpret_cast<uint64_t*>(&s_fg_swap_ema), std::bit_cast<uint64_t>(0.0), __ATOMIC_RELEASE);
}

void gl_swap_now(void)
{
    s_swaps_total++;
    // The render thread's frame cost leaves its waits for the display out.
    const bool timed = rt_on_render_thread() != 0;
    const uint64_t t0 = timed ? rt_now_ns() : 0;
    // Dynamic resolution weighs host time by where it went: the swap's own.
    const bool ledger = s_dyn_on != 0;
    const uint64_t l0 = ledger ? gl_renderer_perf_ticks() : 0;
    if (!pt_swap())
        SDL_GL_SwapWindow(s_win);
    if (ledger) {
        s_dyn_last_swap_ticks = gl_renderer_perf_ticks() - l0;
        dyn_ledger_add(3, s_dyn_last_swap_ticks);
        dyn_ledger_add(5, 1);
    }
    if (timed) {
        const uint64_t t = rt_now_ns() - t0;
        s_rthf_swap_ns += t;
        // Frame generation plans with what a swap costs; other threads
        // read the average, so it is written whole.
        const double ema = s_fg_swap_ema > 0 ? 0.9 * s_fg_swap_ema + 0.1 * (double(t) * 1e-9) : double(t) * 1e-9;
        __atomic_store_n(reinterpret_cast<uint64_t*>(&s_fg_swap_ema), std::bit_cast<uint64_t>(ema), __ATOMIC_RELEASE);
    }
}

void gl_swap_with_osd(void)
{
    int dw, dh;
    drawable_size(&dw, &dh);
    if (s_present_prog && dw > 0 && dh > 0)
        draw_overlays(dw, dh);
    host_osd_present_done();
    serve_screenshots(dw, dh);
    if (s_fg_capture_real && keep_real_frame(dw, dh))
        return;
    gl_swap_now();
}

void gl_draw_osd_image(const uint32_t* argb, int w, int h, int draw_w, int draw_h, int x, int y, int dw, int dh)
{
    if (!s_present_prog || !argb || w < 1 || h < 1 || draw_w < 1 || draw_h < 1 || dw < 1 || dh < 1)
        return;
    if (x + draw_w > dw)
        draw_w = dw - x;
    if (y + draw_h > dh)
        draw_h = dh - y;
    if (draw_w <= 0 || draw_h <= 0)
        return;
    if (!s_osd_tex)
        s_osd_tex = gl_texture_new(GL_RGBA8, w, h, GL_BGRA, GL_UNSIGNED_BYTE), s_osd_tw = w, s_osd_th = h;
    present_texture_upload(s_osd_tex, &s_osd_tw, &s_osd_th, w, h, GL_BGRA, argb);
    GlPresentDraw d{};
    d.tex = s_osd_tex;
    d.dst = GlPresentRect{x, dh - y - draw_h, draw_w, draw_h};
    d.gamma = 1.0f;
    d.uv[2] = d.uv[3] = d.clamp[2] = d.clamp[3] = 1.0f;
    present_draw(d);
}

void present_bezel(int dw, int dh, int x, int y, int w, int h)
{
    if (!s_bezel_tex || (w >= dw && y <= 0 && x <= 0 && h >= dh))
        return;
    GlPresentDraw d{};
    d.tex = s_bezel_tex;
    d.dst = GlPresentRect{0, 0, dw, dh};
    d.linear = 1;
    d.gamma = 1.0f;
    d.uv[2] = d.uv[3] = d.clamp[2] = d.clamp[3] = 1.0f;
    present_draw(d);
}

int gl_renderer_set_bezel(const uint8_t* rgba, int w, int h)
{
    if (w < 1 || h < 1 || !rgba) {
        if (s_ctx && s_bezel_tex)
            glDeleteTextures(1, &s_bezel_tex);
        s_bezel_tex = 0;
        s_bezel_w = s_bezel_h = 0;
        return 1;
    }
    if (!s_ctx || !s_raster_ok)
        return 0;
    gl_drain_errors();
    if (!s_bezel_tex)
        s_bezel_tex = gl_texture_new(GL_RGBA8, w, h, GL_RGBA, GL_UNSIGNED_BYTE), s_bezel_w = s_bezel_h = 0;
    present_texture_upload(s_bezel_tex, &s_bezel_w, &s_bezel_h, w, h, GL_RGBA, rgba);
    if (glGetError() != GL_NO_ERROR) {
        glDeleteTextures(1, &s_bezel_tex);
        s_bezel_tex = 0;
        s_bezel_w = s_bezel_h = 0;
        return 0;
    }
    return 1;
}

int gl_renderer_has_bezel(void) { return s_bezel_tex != 0; }

void hold_capture_drawable(void)
{
    if (!s_ctx || !s_win)
        return;
    int dw, dh;
    drawable_size(&dw, &dh);
    if (dw < 1 || dh < 1 || !hold_ensure_tex(dw, dh))
        return;
    p_glBindFramebuffer(GL_READ_FRAMEBUFFER, 0);
    p_glBindFramebuffer(GL_DRAW_FRAMEBUFFER, s_hold_fbo);
    glDisable(GL_SCISSOR_TEST);
    p_glBlitFramebuffer(0, 0, dw, dh, 0, 0, dw, dh, GL_COLOR_BUFFER_BIT, GL_NEAREST);
    p_glBindFramebuffer(GL_FRAMEBUFFER, 0);
    s_hold_kind = 1;
}

void hold_capture_native_fbo(GLuint fbo, int x, int y, int w, int h, int force_4_3, int linear)
{
    if (!s_ctx || !fbo || w < 1 || h < 1)
        return;
    const int s = std::max(s_out_scale, 1);
    int cw = 0, ch = 0;
    hiw_capture_size(w * s, h * s, force_4_3, &cw, &ch);
    if (cw < 1 || ch < 1 || !hold_ensure_tex(cw, ch))
        return;
    p_glBindFramebuffer(GL_READ_FRAMEBUFFER, fbo);
    p_glBindFramebuffer(GL_DRAW_FRAMEBUFFER, s_hold_fbo);
    glDisable(GL_SCISSOR_TEST);
    const bool sized = cw != w * s || ch != h * s;
    p_glBlitFramebuffer(x * s, y * s, (x + w) * s, (y + h) * s, 0, 0, cw, ch, GL_COLOR_BUFFER_BIT,
                        linear && sized ? GL_LINEAR : GL_NEAREST);
    p_glBindFramebuffer(GL_FRAMEBUFFER, 0);
    s_hold_kind = 2;
    s_hold_force_4_3 = force_4_3 != 0;
    s_hold_linear = linear != 0;
}

void gl_renderer_present_blank(void)
{
    if (!s_ctx || !s_win)
        return;
    // What blending held belongs to the frames before the display went dark.
    interp_reset();
    int dw, dh;
    drawable_size(&dw, &dh);
    present_clear(dw, dh);
    pres_record(3, 0, 0, 0, 0, 0, 0, dw, dh);
    hold_capture_drawable();
    latency_ring_mark(2);
    gl_swap_with_osd();
    latency_ring_mark(3);
    s_probe_swap++;
    if (s_force_present_remaining > 0)
        s_force_present_remaining--;
    s_last_present_path = 3;
}

int gl_renderer_present_hold_last(void)
{
    if (!s_ctx || !s_win || (s_hold_kind != 1 && s_hold_kind != 2) || !s_hold_tex)
        return 0;
    int dw, dh;
    drawable_size(&dw, &dh);
    if (dw < 1 || dh < 1)
        return 0;
    present_clear(dw, dh);
    const int tw = s_hold_tw, th = s_hold_th;
    if (s_hold_kind == 2) {
        // A capture of the source surface (blending took the frame): shown
        // as the frame was, then kept as the window copy.
        const GlPresentRect r = present_letterbox(dw, dh, s_hold_force_4_3);
        present_target_quad(s_hold_tex, tw, th, 0, 0, tw, th, s_hold_linear, r, 1, 1, 1);
        hold_capture_drawable();
    } else {
        // The copy keeps its own aspect: pillarboxed into a wider drawable,
        // letterboxed into a taller one.
        GlPresentRect r{0, 0, dw, dh};
        if (int64_t(dw) * th > int64_t(tw) * dh)
            r.w = std::max(1, int(int64_t(tw) * dh / th));
        else
            r.h = std::max(1, int(int64_t(th) * dw / tw));
        r.x = (dw - r.w) / 2;
        r.y = (dh - r.h) / 2;
        present_target_quad(s_hold_tex, tw, th, 0, 0, tw, th, 0, r, 0, 0, 1);
    }
    gpu_timeline_note(6, 4, 0);
    latency_ring_mark(2);
    gl_swap_with_osd();
    latency_ring_mark(3);
    s_probe_swap++;
    return 1;
}

}  // extern "C"
