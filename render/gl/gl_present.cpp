// Presenting through the renderer's context, once per guest vblank: the
// display area of the high-resolution surface (path 0 "vram"), a native-wide
// surface (1 "wide") or a CPU-side image for 24-bit frames (2 "cpu"),
// letterboxed into the window and drawn with the present program, then
// handed to the swap (gl_swap.cpp, which also owns the blank present, path
// 3). A clean repeat of the last frame is not drawn at all: the dirty
// bitmap says whether anything changed inside the presented rectangle.
//
// The window's rows run bottom up and VRAM's top down: image rectangles
// here are GL viewports (origin bottom left), and a top-down source puts
// its first row at the viewport's top.
#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "debug/debug_hooks.h"
#include "frontend/input/host_osd.h"
#include "frontend/pacing.h"
#include "render/gl/gl_internal.h"
#include "render/gl/gl_pass.h"
#include "render/gl/gl_postfx.h"
#include "render/gl/gl_renderer.h"
#include "render/gl/gl_rt.h"
#include "runtime/gpu/gpu.h"

extern "C" {

// ---- present settings ----------------------------------------------------------------
int s_aspect_num = 4, s_aspect_den = 3;
float s_present_gamma = 1.0f;
int s_scanline_on = 0;
float s_scanline_strength = 0.5f;
int s_fmv_chroma = 0;
uint64_t s_fmv_chroma_frames = 0;
int s_fmv_filter_cfg = 0;
int s_present_d24 = 0;

// ---- the skip rule and the probe ------------------------------------------------------------
int s_last_present_path = -1;
int s_last_dx = 0, s_last_dy = 0, s_last_dw = 0, s_last_dh = 0;
int s_force_present_remaining = 0;
uint64_t s_probe_skip = 0, s_probe_swap = 0;
int s_present_crop_dx = 0, s_present_crop_dy = 0, s_present_crop_w = 0, s_present_crop_h = 0;

}  // extern "C"

namespace {

bool fill_screen()
{
    const char* v = std::getenv("PS1_TOLVANE_FILL_SCREEN");
    return v && v[0] == '1';
}

// The cells of an inclusive rectangle clamped into VRAM: rows r0..r1 and
// the row mask; false when nothing is left.
bool dirty_cells(int x0, int y0, int x1, int y1, int* r0, int* r1, uint64_t* bits)
{
    if (x1 < x0 || y1 < y0 || !vram_clip(&x0, &y0, &x1, &y1))
        return false;
    const int c0 = x0 >> 4, c1 = x1 >> 4;
    *bits = (c1 - c0 == 63 ? ~0ull : ((1ull << (c1 - c0 + 1)) - 1)) << c0;
    *r0 = y0 >> 4;
    *r1 = y1 >> 4;
    return true;
}

bool rect_dirty(int x, int y, int w, int h)
{
    int r0, r1;
    uint64_t bits;
    if (w < 1 || h < 1 || !dirty_cells(x, y, x + w - 1, y + h - 1, &r0, &r1, &bits))
        return false;
    for (int r = r0; r <= r1; r++)
        if (s_present_dirty[r] & bits)
            return true;
    return false;
}

// Whole bitmap rows of y..y + h - 1 (the wide surfaces span every column).
bool rows_dirty(int y, int h)
{
    int r0, r1;
    uint64_t bits;
    if (h < 1 || !dirty_cells(0, y, 1023, y + h - 1, &r0, &r1, &bits))
        return false;
    for (int r = r0; r <= r1; r++)
        if (s_present_dirty[r])
            return true;
    return false;
}

// The wide present clears whole bitmap rows: its surface spans every
// column.
void clear_rows(int y, int h)
{
    for (int row = std::max(y, 0) >> 4; row <= std::min(y + h - 1, 511) >> 4 && h > 0; row++)
        s_present_dirty[row] = 0;
}

// What the skip rule needs on top of an unchanged rectangle: nothing forced,
// no overlay that must be shown, and nobody else owning the cadence (an
// unchanged frame is still presented when vsync paces).
bool clean_repeat_allowed()
{
    return s_force_present_remaining <= 0 && !rth_osd_needs_present() && !psx_present_vsync_owns_cadence() &&
           !gl_renderer_interpolation_owns_cadence();
}

// What every executed present does after its swap.
void present_done(int path, int x, int y, int w, int h)
{
    s_probe_swap++;
    // The next frame drawn into a surface starts with a fresh depth buffer.
    if (path == 0 || path == 1)
        pgxp_depth_request_clear(4);
    if (s_force_present_remaining > 0)
        s_force_present_remaining--;
    s_last_present_path = path;
    s_last_dx = x;
    s_last_dy = y;
    s_last_dw = w;
    s_last_dh = h;
    dyn_present_end();
}

void swap_stamped()
{
    hold_capture_drawable();
    latency_ring_mark(2);
    gl_swap_with_osd();
    latency_ring_mark(3);
}

}  // namespace

extern "C" {

GlPresentRect letterbox_rect_aspect(int dw, int dh, int num, int den)
{
    const char* aspect = std::getenv("PS1_TOLVANE_OUTPUT_ASPECT");
    if (aspect && !std::strcmp(aspect, "16:9"))
        num = 16, den = 9;
    else if (aspect && !std::strcmp(aspect, "21:9"))
        num = 21, den = 9;
    if (fill_screen() || num < 1 || den < 1)
        return {0, 0, dw, dh};
    int64_t w = dw, h = int64_t(dw) * den / num;
    if (dh < h) {
        h = dh;
        w = int64_t(num) * dh / den;
    }
    return {int((dw - w) / 2), int((dh - h) / 2), int(w), int(h)};
}

GlPresentRect present_letterbox(int dw, int dh, int force_4_3)
{
    return force_4_3 ? letterbox_rect_aspect(dw, dh, 4, 3) : letterbox_rect_aspect(dw, dh, s_aspect_num, s_aspect_den);
}

static void present_filtered_uniforms(const GlPresentDraw& d);

void present_draw(const GlPresentDraw& d)
{
    p_glBindFramebuffer(GL_FRAMEBUFFER, 0);
    glDisable(GL_SCISSOR_TEST);
    glDisable(GL_BLEND);
    glDisable(GL_STENCIL_TEST);
    glDisable(GL_DEPTH_TEST);
    glColorMask(GL_TRUE, GL_TRUE, GL_TRUE, GL_TRUE);
    glViewport(d.dst.x, d.dst.y, d.dst.w, d.dst.h);
    p_glActiveTexture(GL_TEXTURE0);
    glBindTexture(GL_TEXTURE_2D, d.tex);
    const GLint filter = d.linear ? GL_LINEAR : GL_NEAREST;
    glTexParameteri(GL_TEXTURE_2D, GL_TEXTURE_MIN_FILTER, filter);
    glTexParameteri(GL_TEXTURE_2D, GL_TEXTURE_MAG_FILTER, filter);
    p_glBindVertexArray(s_present_vao);
    if (d.sharp == 0 && !d.chroma && !d.scanline && !(d.gamma > 0.0f && d.gamma != 1.0f)) {
        p_glUseProgram(s_present_plain_prog);
        p_glUniform1i(s_plain_uTex, 0);
        p_glUniform4f(s_plain_uUvRect, d.uv[0], d.uv[1], d.uv[2], d.uv[3]);
        p_glUniform4f(s_plain_uUvClamp, d.clamp[0], d.clamp[1], d.clamp[2], d.clamp[3]);
    } else {
        present_filtered_uniforms(d);
    }
    glDrawArrays(GL_TRIANGLES, 0, 3);
    p_glBindVertexArray(0);
    p_glUseProgram(0);
    glBindTexture(GL_TEXTURE_2D, 0);
}

// The present program with every filter's uniforms.
static void present_filtered_uniforms(const GlPresentDraw& d)
{
    p_glUseProgram(s_present_prog);
    // A location of -1 is ignored by GL itself.
    p_glUniform1i(s_present_uTex, 0);
    p_glUniform4f(s_present_uUvRect, d.uv[0], d.uv[1], d.uv[2], d.uv[3]);
    p_glUniform4f(s_present_uUvClamp, d.clamp[0], d.clamp[1], d.clamp[2], d.clamp[3]);
    p_glUniform2f(s_present_uTexSize, d.tex_size[0], d.tex_size[1]);
    p_glUniform2f(s_present_uSharpScale, d.sharp_scale[0], d.sharp_scale[1]);
    p_glUniform1i(s_present_uSharp, d.sharp);
    p_glUniform1f(s_present_uGamma, d.gamma);
    p_glUniform1i(s_present_uChroma, d.chroma);
    p_glUniform1i(s_present_uScanline, d.scanline);
    p_glUniform1f(s_present_uScanlineStrength, s_scanline_strength);
    p_glUniform1f(s_present_uScanlineLines, d.scanline_lines);
    p_glUniform1f(s_present_uScanlineScale, d.scanline_scale);
}

void present_target_quad(GLuint tex, float tw, float th, int sx, int sy, int sw, int sh, int linear, GlPresentRect dst,
                         int top_down, int gamma, int scale)
{
    GlPresentDraw d{};
    d.tex = tex;
    d.dst = dst;
    const bool area = scale >= 2 && sw > 0 && sh > 0 && dst.w > 0 && dst.h > 0 &&
                      (double(scale) * sw / dst.w > 1.25 || double(scale) * sh / dst.h > 1.25);
    d.linear = linear || area;
    d.gamma = gamma ? s_present_gamma : 1.0f;
    if (area) {
        d.sharp = 3;
        d.tex_size[0] = float(tw) * float(scale);
        d.tex_size[1] = float(th) * float(scale);
        d.sharp_scale[0] = float(dst.w) / (float(sw) * float(scale));
        d.sharp_scale[1] = float(dst.h) / (float(sh) * float(scale));
    }
    if (top_down && s_scanline_on && dst.h > 0 && th > 0 && sh > 0) {
        d.scanline = 1;
        d.scanline_lines = float(th);
        d.scanline_scale = float(dst.h) / float(sh);
    }
    // The rectangle's edges go on the image's edges, so that every output
    // pixel samples where it lies (mapping the rectangle less half a texel
    // would stretch it over the image and move the picture by up to half a
    // texel); the taps are clamped half a texel inside it (at the internal
    // scale), so that nothing around the display area bleeds into its edges.
    const float m = scale >= 2 ? 0.5f / float(scale) : 0.5f;
    const float top = float(sy) / float(th), bottom = float(sy + sh) / float(th);
    d.uv[0] = float(sx) / float(tw);
    d.uv[2] = float(sx + sw) / float(tw);
    d.uv[1] = top_down ? top : bottom;
    d.uv[3] = top_down ? bottom : top;
    d.clamp[0] = (float(sx) + m) / float(tw);
    d.clamp[1] = (float(sy) + m) / float(th);
    d.clamp[2] = (float(sx + sw) - m) / float(tw);
    d.clamp[3] = (float(sy + sh) - m) / float(th);
    present_draw(d);
}

void present_texture_upload(GLuint tex, int* tw, int* th, int w, int h, GLenum format, const void* pixels)
{
    p_glActiveTexture(GL_TEXTURE0);
    glBindTexture(GL_TEXTURE_2D, tex);
    if (w != *tw || h != *th) {
        glTexImage2D(GL_TEXTURE_2D, 0, GL_RGBA8, w, h, 0, format, GL_UNSIGNED_BYTE, pixels);
        *tw = w;
        *th = h;
    } else {
        glTexSubImage2D(GL_TEXTURE_2D, 0, 0, 0, w, h, format, GL_UNSIGNED_BYTE, pixels);
    }
    glBindTexture(GL_TEXTURE_2D, 0);
}

void present_clear(int dw, int dh)
{
    p_glBindFramebuffer(GL_FRAMEBUFFER, 0);
    glDisable(GL_SCISSOR_TEST);
    glViewport(0, 0, dw, dh);
    glClearColor(0.0f, 0.0f, 0.0f, 1.0f);
    glClear(GL_COLOR_BUFFER_BIT);
}

void drawable_size(int* dw, int* dh)
{
    *dw = *dh = 0;
    SDL_GL_GetDrawableSize(s_win, dw, dh);
}

void present_dirty_rect(int x0, int y0, int x1, int y1, int set)
{
    int r0, r1;
    uint64_t bits;
    if (!dirty_cells(x0, y0, x1, y1, &r0, &r1, &bits))
        return;
    for (int r = r0; r <= r1; r++)
        s_present_dirty[r] = set ? s_present_dirty[r] | bits : s_present_dirty[r] & ~bits;
    if (set)
        s_probe_dirty_marks++;
}

void present_swapped(int path, int x, int y, int w, int h)
{
    swap_stamped();
    present_done(path, x, y, w, h);
}

void gl_present_forget(void)
{
    s_last_present_path = -1;
    s_force_present_remaining = 0;
    // The crop is the last present's; a pass before the next context's
    // first present would capture the old context's rectangle.
    s_present_crop_dx = s_present_crop_dy = s_present_crop_w = s_present_crop_h = 0;
    pres_record_forget();
    postfx_forget();
    gl_swap_forget();
}

// The full-VRAM surface's texture may have been allocated at a larger scale
// than the one in use: its size in VRAM units then grows by their ratio,
// kept exact (at 4x drawn 3x the texture is 1365 1/3 VRAM pixels wide; a
// whole number would move the picture by up to a native pixel).
static void hr_source_size(float* tw, float* th)
{
    if (s_hr_alloc > s_hr_scale && s_hr_scale > 0) {
        const float k = float(s_hr_alloc) / float(s_hr_scale);
        *tw = 1024.0f * k;
        *th = 512.0f * k;
    }
}

int gl_renderer_present_vram(int x, int y, int w, int h, int aa, int force_4_3)
{
    if (rth_record_mode()) {
        const int32_t args[6] = {x, y, w, h, aa, force_4_3};
        if (rth_record_present(RTH_PRESENT_VRAM, 6, args))
            return 1;
        gl_rth_acquire("present_oversize");
    }
    GpuDisplayInfo info;
    gpu_get_display_info(&info);
    s_present_crop_dx = x - info.display_x;
    s_present_crop_dy = y - info.display_y;
    s_present_crop_w = w;
    s_present_crop_h = h;
    if (!s_ctx || !s_raster_ok || !s_win)
        return 0;
    flush_batches_at(GL_SITE_PRESENT_FLAT, GL_SITE_PRESENT_TEX);
    flush_cpu_upload();
    bdg_publish();
    if (gl_stereo_present(x, y, w, h))
        return 1;

    const bool dirty = rect_dirty(x, y, w, h);
    // The headset's native surface takes every frame.
    if (!s_native_surface_enabled && s_last_present_path == 0 && x == s_last_dx && y == s_last_dy &&
        w == s_last_dw && h == s_last_dh && !dirty && clean_repeat_allowed()) {
        s_probe_skip++;
        gpu_timeline_note(7, 2, uint32_t(x) | uint32_t(y) << 16);
        return 1;
    }

    int dw, dh;
    drawable_size(&dw, &dh);
    const GlPresentRect r = present_letterbox(dw, dh, force_4_3);
    float tw = 1024.0f, th = 512.0f;
    hr_source_size(&tw, &th);
    // In window mode the display comes from its tile; without one, from
    // the 1x surface.
    GLuint tex = s_hr_tex, fbo = s_hr_fbo;
    int sx = x, scale = s_hr_scale;
    if (s_hiw) {
        s_hiw_last_x0 = x;
        s_hiw_last_x1 = x + w;
        if (const HiwTile* t = hiw_ensure(x, x + w)) {
            tex = t->tex;
            fbo = t->fbo;
            sx = x - t->x0;
            tw = t->x1 - t->x0;
            th = 512;
            scale = s_out_scale;
        }
    }
    // Temporal blending takes the present: captured, then the interval's
    // in-between presents.
    if (s_interp_enabled && interp_capture(fbo, sx, y, w, h, aa, force_4_3, 0, x, y, dirty)) {
        hold_capture_native_fbo(fbo, sx, y, w, h, force_4_3, aa);
        interp_present_source_interval();
        present_dirty_rect(x, y, x + w - 1, y + h - 1, 0);
        present_done(0, x, y, w, h);
        return 1;
    }
    const bool covers = r.x <= 0 && r.y <= 0 && r.w >= dw && r.h >= dh;
    if (!covers)
        present_clear(dw, dh);
    present_bezel(dw, dh, r.x, r.y, r.w, r.h);
    present_target_quad(tex, tw, th, sx, y, w, h, aa, r, 1, 1, scale);
    postfx_note_source(fbo, tex, tw, th, sx, y, w, h);
    pres_record(0, x, y, w, h, r.x, r.y, r.w, r.h);
    gpu_timeline_note(6, 2, uint32_t(x) | uint32_t(y) << 16);
    swap_stamped();
    present_dirty_rect(x, y, x + w - 1, y + h - 1, 0);
    present_done(0, x, y, w, h);
    coh_log(GL_COH_PRESENT, x, y, x + w - 1, y + h - 1);
    return 1;
}

int gl_renderer_present_wide_fbo(int base, int y, int h, int aa)
{
    if (rth_record_mode()) {
        const int32_t args[4] = {base, y, h, aa};
        if (rth_record_present(RTH_PRESENT_WIDE, 4, args))
            return 1;
        gl_rth_acquire("present_oversize");
    }
    if (!s_ctx || !s_raster_ok || !s_win || g_wide_w < 1)
        return 0;
    int slot = -1;
    for (int i = 0; i < GL_WIDE_SLOTS; i++)
        if (s_wide_base[i] == base && s_wide_fbo[i])
            slot = i;
    if (slot < 0)
        return 0;
    if (s_alloc_scale > 0) {
        // The rows a step carries over; a new surface has none yet, so the
        // first present sets the band rather than widening it from row 0.
        const int y0 = std::clamp(y, 0, 512), y1 = std::clamp(y + h, 0, 512);
        if (s_dyn_wide_y0[slot] < s_dyn_wide_y1[slot]) {
            s_dyn_wide_y0[slot] = std::min(s_dyn_wide_y0[slot], y0);
            s_dyn_wide_y1[slot] = std::max(s_dyn_wide_y1[slot], y1);
        } else if (y0 < y1) {
            s_dyn_wide_y0[slot] = y0;
            s_dyn_wide_y1[slot] = y1;
        }
    }
    flush_batches_at(GL_SITE_WIDE_PRESENT_FLAT, GL_SITE_WIDE_PRESENT_TEX);
    flush_cpu_upload();
    bdg_publish();

    const int ww = g_wide_w;
    if (s_last_present_path == 1 && base == s_last_dx && y == s_last_dy && ww == s_last_dw && h == s_last_dh &&
        !rows_dirty(y, h) && clean_repeat_allowed()) {
        s_probe_skip++;
        gpu_timeline_note(7, 1, uint32_t(base) | uint32_t(y) << 16);
        return 1;
    }
    wide_blit_center(s_wide_fbo[slot], base);

    // Temporal blending takes the present as on the VRAM path; the wide
    // surface is drawn at the output scale whatever its allocation.
    if (s_interp_enabled && interp_capture(s_wide_fbo[slot], 0, y, ww, h, aa, 0, 1, base, y, rows_dirty(y, h))) {
        hold_capture_native_fbo(s_wide_fbo[slot], 0, y, ww, h, 0, aa);
        interp_present_source_interval();
        clear_rows(y, h);
        present_done(1, base, y, ww, h);
        return 1;
    }
    int dw, dh;
    drawable_size(&dw, &dh);
    const GlPresentRect r = present_letterbox(dw, dh, 0);
    const int out = std::max(s_out_scale, 1);
    // A surface rescaled within itself at a step is larger than the scale
    // drawn into it: its size in native pixels at that scale.
    const float k = float(std::max(s_wide_as[slot], out)) / float(out);
    const bool covers = r.x <= 0 && r.y <= 0 && r.w >= dw && r.h >= dh;
    if (!covers)
        present_clear(dw, dh);
    present_bezel(dw, dh, r.x, r.y, r.w, r.h);
    present_target_quad(s_wide_tex[slot], float(ww) * k, 512.0f * k, 0, y, ww, h, aa, r, 1, 1, out);
    postfx_note_source(s_wide_fbo[slot], s_wide_tex[slot], float(ww) * k, 512.0f * k, 0, y, ww, h);
    // On the fast path the 4:3 centre is a blit of the full-VRAM surface,
    // whose stencil holds the centre's bloom tags.
    if (s_wide_fast && !view_enabled && g_wide_off >= 1 && ww - 2 * g_wide_off >= 1) {
        float htw = 1024.0f, hth = 512.0f;
        hr_source_size(&htw, &hth);
        postfx_note_center(s_hr_fbo, s_hr_tex, htw, hth, base, y, ww - 2 * g_wide_off, h, g_wide_off, ww);
    }
    pres_record(1, base, y, ww, h, r.x, r.y, r.w, r.h);
    gpu_timeline_note(6, 1, uint32_t(base) | uint32_t(y) << 16);
    swap_stamped();
    clear_rows(y, h);
    present_done(1, base, y, ww, h);
    coh_log(GL_COH_PRESENT, 0, y, ww - 1, y + h - 1);
    return 1;
}

void gl_renderer_present(const uint32_t* pixels, int w, int h, int aa, int force_4_3, int crop_w)
{
    if (!s_ctx || !s_raster_ok || !s_win)
        return;
    interp_reset();
    int dw, dh;
    drawable_size(&dw, &dh);
    present_clear(dw, dh);
    GlPresentRect r = present_letterbox(dw, dh, force_4_3);
    // A short picture keeps its own height of a 240-line frame.
    if (h >= 1 && h <= 191 && !fill_screen()) {
        const int shown = std::max(1, int(int64_t(r.h) * h / 240));
        r.y += (r.h - shown) / 2;
        r.h = shown;
    }
    const bool cropped = crop_w > 0 && crop_w < w;
    if (cropped)
        r.w = std::max(1, int(int64_t(r.w) * crop_w / w));

    const bool empty = !pixels || w < 1 || h < 1;
    if (!empty)
        present_texture_upload(s_present_tex, &s_present_w, &s_present_h, w, h, GL_BGRA, pixels);
    GlPresentDraw d{};
    d.tex = s_present_tex;
    d.dst = r;
    const int f = aa ? s_fmv_filter_cfg - 1 : -1;
    d.linear = f >= 0;
    if (f >= 1 && !empty) {
        d.sharp = f;
        d.tex_size[0] = float(w);
        d.tex_size[1] = float(h);
        d.sharp_scale[0] = float(r.w) / float(w);
        d.sharp_scale[1] = float(r.h) / float(h);
    }
    d.gamma = s_present_gamma;
    if (r.h > 0 && h >= 1 && s_scanline_on) {
        d.scanline = 1;
        d.scanline_lines = float(h);
        d.scanline_scale = float(r.h) / float(h);
    }
    // The image's own edges on the rectangle's edges (see
    // present_target_quad); the texture's edge clamps the taps, and a crop's
    // right edge half a texel inside it.
    d.uv[2] = empty || !cropped ? 1.0f : float(crop_w) / float(w);
    d.uv[3] = 1.0f;
    d.clamp[2] = empty || !cropped ? 1.0f : (float(crop_w) - 0.5f) / float(w);
    d.clamp[3] = 1.0f;
    if (s_fmv_chroma && s_present_d24) {
        d.chroma = 1;
        s_fmv_chroma_frames++;
    }
    present_draw(d);
    pres_record(2, 0, 0, w, h, r.x, r.y, r.w, r.h);
    swap_stamped();
    present_done(2, 0, 0, w, h);
}

void gl_renderer_note_present_depth24(int flag) { s_present_d24 = flag != 0; }

void gl_renderer_invalidate_present(void)
{
    gl_stereo_invalidate();
    for (uint64_t& row : s_present_dirty)
        row = ~0ull;
    s_last_present_path = -1;
    s_force_present_remaining = 8;
    s_hold_kind = 0;
    interp_reset();
}

int gl_renderer_present_rect_dirty(int x, int y, int w, int h)
{
    return s_raster_ok && rect_dirty(x, y, w, h) ? 1 : 0;
}

void gl_renderer_present_probe_reset(void) { s_probe_skip = s_probe_swap = s_probe_dirty_marks = 0; }

void gl_renderer_present_probe_take(uint64_t* skip, uint64_t* swap, uint64_t* dirty, int* forced)
{
    if (skip)
        *skip = s_probe_skip;
    if (swap)
        *swap = s_probe_swap;
    if (dirty)
        *dirty = s_probe_dirty_marks;
    if (forced)
        *forced = s_force_present_remaining;
    s_probe_skip = s_probe_swap = s_probe_dirty_marks = 0;
}

int gl_renderer_fit_wide_aspect(int width, int* num, int* den)
{
    if (!s_raster_ok || s_gl_max_dim <= 0 || !num || !den || width <= 0 || *num < 1 || *den < 1)
        return 0;
    const int s = std::max({s_out_scale, s_alloc_scale, 1});
    const int64_t f = s_gl_max_dim < 512 * s ? 1 : s_gl_max_dim / s;
    const int64_t n = *num, d = *den;
    int64_t needed = width;
    if (n * 3 > d * 4)
        needed = width + 2 * ((4 * d + int64_t(width) * (3 * n - 4 * d)) / (8 * d));
    if (f >= needed)
        return 0;
    if (width < f - 1) {
        const int64_t a = 4 * (f - 1), b = 3 * int64_t(width);
        int64_t g = a, t = b;
        while (t) {
            const int64_t u = g % t;
            g = t;
            t = u;
        }
        *num = int(a / g);
        *den = int(b / g);
    } else {
        *num = 4;
        *den = 3;
    }
    return 1;
}

int gl_renderer_set_display_aspect(int num, int den)
{
    const bool ok = num > 0 && den > 0;
    if (!ok)
        num = 4, den = 3;
    // Asked at every vblank: only a change takes the renderer from the
    // render thread.
    if (num != s_aspect_num || den != s_aspect_den) {
        gl_rth_acquire("set_display_aspect");
        s_aspect_num = num;
        s_aspect_den = den;
    }
    return s_aspect_num;
}

}  // extern "C"
