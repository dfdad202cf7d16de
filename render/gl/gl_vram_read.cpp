// What the VRAM model tells the outside: the scale facts start-up prints
// and diagnostics publish, the displayed area read back from the surface
// at the output scale (screenshots, diagnostics), and the raw words as the
// GPU holds them (peeks and the GPU-against-CPU comparison). Every read is
// a synchronous GPU read, flushed first so it sees every batched draw and
// every queued CPU write.
#include <memory>
#include <new>

#include "render/gl/gl_internal.h"
#include "render/gl/gl_renderer.h"
#include "render/gl/gl_rt.h"
#include "render/gl/gl_scale.h"

extern "C" {

// Usable before the pipeline is ready: a null info turns the call into a plain readiness query,
// and otherwise the struct is filled whatever the state, with the return value still saying
// whether the renderer is up.
int gl_renderer_scale_info(GlScaleInfo* info)
{
    if (!info)
        return s_raster_ok;
    // The scales and surface sizes that go through ok read 0 while the renderer is down; the
    // request, limits, clamp reason and retries are still reported, so a failed start can be
    // diagnosed.
    const bool ok = s_raster_ok != 0;
    *info = GlScaleInfo{};
    info->requested_scale = s_req_scale;
    info->effective_scale = ok ? s_out_scale : 0;
    info->gl_max_scale = gl_max_scale(s_gl_max_dim, s_vram_budget);
    info->gl_max_dim = s_gl_max_dim;
    info->gl_clamp_reason = s_scale_clamp_reason;
    info->gl_alloc_retries = s_scale_alloc_retries;
    info->gl_budget_mib = static_cast<int32_t>(s_vram_budget >> 20);
    info->fbo_w = ok ? 1024 * s_hr_alloc : 0;
    info->fbo_h = ok ? 512 * s_hr_alloc : 0;
    if (s_ctx && s_win)
        SDL_GL_GetDrawableSize(s_win, &info->drawable_w, &info->drawable_h);
    info->hr_scale = ok ? s_hr_scale : 0;
    info->windowed = s_hiw;
    info->hires_window_grows = s_hiw_grows;
    info->hires_window_tiles = s_hiw_n;
    if (s_hiw_n > 0) {
        // The last window may no longer lie inside a single tile; the first tile then stands in,
        // so the reported geometry is always that of a real tile.
        const HiwTile* t = hiw_tile_holding(s_hiw_last_x0, s_hiw_last_x1);
        t = t ? t : &s_hiw_t[0];
        info->hires_window_x = t->x0;
        info->hires_window_w = t->x1 - t->x0;
        info->hires_fbo_w = (t->x1 - t->x0) * s_out_scale;
        info->hires_fbo_h = 512 * s_out_scale;
        // 4096 is 512 rows times 8 bytes a pixel, 4 of colour and 4 of depth-stencil. A tile 64
        // wide at scale 4 counts 64 x 4 x 4 x 4096 bytes, which is 4 MiB.
        uint64_t bytes = 0;
        for (int i = 0; i < s_hiw_n; i++)
            bytes += uint64_t(s_hiw_t[i].x1 - s_hiw_t[i].x0) * uint64_t(s_out_scale) * uint64_t(s_out_scale) * 4096u;
        info->hires_window_mib = static_cast<int32_t>(bytes >> 20);
    }
    info->alloc_scale = ok ? s_alloc_scale : 0;
    return s_raster_ok;
}

// The rectangle is in VRAM pixels, stride in bytes and capacity in output pixels. 320 x 240 at
// scale 4 writes 1280 x 960, needs a stride of at least 5120 and returns 1228800. A return of 0
// means refused, with out untouched.
int gl_read_display_argb(int x, int y, int w, int h, uint32_t* out, int stride, int64_t capacity, int* out_w,
                         int* out_h)
{
    const int s = s_out_scale;
    if (x < 0 || y < 0 || w <= 0 || h <= 0 || x + w > 1024 || y + h > 512 || !out || !s_raster_ok || !s_ctx)
        return 0;
    const int rw = w * s, rh = h * s;
    if (capacity < int64_t(rw) * rh || stride % 4 != 0 || stride < 4 * rw)
        return 0;
    flush_batches_at(GL_SITE_DISPLAY_FLAT, GL_SITE_DISPLAY_TEX);
    flush_cpu_upload();
    // The window's tiles are the only high-resolution pixels in window
    // mode: one tile must hold the whole rectangle.
    GLuint fbo = s_hr_fbo;
    int rx = x;
    if (s_hiw) {
        const HiwTile* t = hiw_tile_holding(x, x + w);
        if (!t)
            return 0;
        fbo = t->fbo;
        // A tile's texture starts at its own x0, so x becomes relative to it; tiles span all 512
        // rows, so y stays as it is.
        rx = x - t->x0;
    }

    // The caller's bindings and pack state are saved here and put back after the read, since
    // drawing code may rely on them.
    GLint read_fbo = 0, pack_buffer = 0, row_length = 0, alignment = 0;
    glGetIntegerv(GL_READ_FRAMEBUFFER_BINDING, &read_fbo);
    glGetIntegerv(GL_PIXEL_PACK_BUFFER_BINDING, &pack_buffer);
    glGetIntegerv(GL_PACK_ROW_LENGTH, &row_length);
    glGetIntegerv(GL_PACK_ALIGNMENT, &alignment);
    // With a pack buffer bound, glReadPixels would take out as an offset into that buffer instead
    // of a memory address.
    p_glBindBuffer(GL_PIXEL_PACK_BUFFER, 0);
    p_glBindFramebuffer(GL_READ_FRAMEBUFFER, fbo);
    // Row length counts pixels, hence the division; it lets rows land stride bytes apart, and
    // padding beyond rw is left unwritten.
    glPixelStorei(GL_PACK_ROW_LENGTH, stride / 4);
    glPixelStorei(GL_PACK_ALIGNMENT, 4);
    glReadPixels(rx * s, y * s, rw, rh, GL_BGRA, GL_UNSIGNED_BYTE, out);
    glPixelStorei(GL_PACK_ROW_LENGTH, row_length);
    glPixelStorei(GL_PACK_ALIGNMENT, alignment);
    p_glBindBuffer(GL_PIXEL_PACK_BUFFER, static_cast<GLuint>(pack_buffer));
    p_glBindFramebuffer(GL_READ_FRAMEBUFFER, static_cast<GLuint>(read_fbo));

    // Alpha holds the mask bit on the surface; a picture is opaque.
    for (int row = 0; row < rh; row++) {
        uint32_t* p = out + size_t(row) * size_t(stride / 4);
        for (int i = 0; i < rw; i++)
            p[i] |= 0xFF000000u;
    }
    if (out_w)
        *out_w = rw;
    if (out_h)
        *out_h = rh;
    return rw * rh;
}

namespace {

// The raw texture's words of the rectangle into out, rows w apart; the
// surface packed there first, so the words are what the GPU drew.
void read_raw(int x, int y, int w, int h, uint16_t* out, int coh_kind)
{
    // The order matters: draws and queued CPU writes must reach the surface before it is packed,
    // and the pack must finish before the raw texture is read. The rectangle is not checked here,
    // so callers pass one inside VRAM.
    flush_batches_at(GL_SITE_READBACK_FLAT, GL_SITE_READBACK_TEX);
    flush_cpu_upload();
    // Dirty rectangles have inclusive corners, hence the - 1.
    rect_add(&s_pack_dirty, x, y, x + w - 1, y + h - 1);
    pack_flush();
    coh_log(coh_kind, x, y, x + w - 1, y + h - 1);
    GLint read_fbo = 0, pack_buffer = 0, row_length = 0, alignment = 0;
    glGetIntegerv(GL_READ_FRAMEBUFFER_BINDING, &read_fbo);
    glGetIntegerv(GL_PIXEL_PACK_BUFFER_BINDING, &pack_buffer);
    glGetIntegerv(GL_PACK_ROW_LENGTH, &row_length);
    glGetIntegerv(GL_PACK_ALIGNMENT, &alignment);
    p_glBindBuffer(GL_PIXEL_PACK_BUFFER, 0);
    p_glBindFramebuffer(GL_READ_FRAMEBUFFER, s_raw_fbo);
    glPixelStorei(GL_PACK_ROW_LENGTH, 0);
    // Rows are tightly packed 16-bit words: at w = 3 a row is 6 bytes, which an alignment of 4
    // would pad to 8, shifting every later row.
    glPixelStorei(GL_PACK_ALIGNMENT, 2);
    glReadPixels(x, y, w, h, GL_RED_INTEGER, GL_UNSIGNED_SHORT, out);
    glPixelStorei(GL_PACK_ROW_LENGTH, row_length);
    glPixelStorei(GL_PACK_ALIGNMENT, alignment);
    p_glBindBuffer(GL_PIXEL_PACK_BUFFER, static_cast<GLuint>(pack_buffer));
    p_glBindFramebuffer(GL_READ_FRAMEBUFFER, static_cast<GLuint>(read_fbo));
}

}  // namespace

int gl_renderer_fbo_peek(int x, int y, int w, int h, uint16_t* out)
{
    if (!s_raster_ok || !s_ctx || !out || w < 1 || h < 1 || x < 0 || y < 0 || x + w > 1024 || y + h > 512)
        return 0;
    gl_rth_acquire("fbo_peek");
    read_raw(x, y, w, h, out, GL_COH_PEEK);
    return 1;
}

// Returns 0 on failure, otherwise 1 plus the number of samples stored, so 1 means the copies agree
// and 9 is the maximum. Each output pointer may be null.
int gl_renderer_vram_diff(uint32_t* count, int32_t bbox[4], int32_t positions[8][2], uint16_t values[8][2])
{
    if (!s_raster_ok || !s_ctx)
        return 0;
    gl_rth_acquire("vram_diff");
    constexpr int k_w = 1024, k_h = 512;
    std::unique_ptr<uint16_t[]> gpu(new (std::nothrow) uint16_t[size_t(k_w) * k_h]);
    if (!gpu)
        return 0;
    read_raw(0, 0, k_w, k_h, gpu.get(), GL_COH_DIFF);
    uint32_t n = 0;
    // Starts inverted so the first difference sets all four sides, which are inclusive. With no
    // difference the caller receives this inverted box.
    int32_t box[4] = {k_w, k_h, -1, -1};
    int samples = 0;
    for (int y = 0; y < k_h; y++) {
        for (int x = 0; x < k_w; x++) {
            const size_t i = size_t(y) * k_w + size_t(x);
            if (gpu[i] == s_vram[i])
                continue;
            n++;
            box[0] = x < box[0] ? x : box[0];
            box[1] = y < box[1] ? y : box[1];
            box[2] = x > box[2] ? x : box[2];
            box[3] = y > box[3] ? y : box[3];
            // Samples the 1st, 978th, 1955th difference and so on, spreading the eight slots over
            // a large mismatch instead of filling them from its first row. The first difference is
            // always sampled.
            if (n % 977 == 1 && samples < 8) {
                if (positions) {
                    positions[samples][0] = x;
                    positions[samples][1] = y;
                }
                if (values) {
                    // The GPU's word comes first, the CPU's second.
                    values[samples][0] = gpu[i];
                    values[samples][1] = s_vram[i];
                }
                samples++;
            }
        }
    }
    if (count)
        *count = n;
    if (bbox)
        for (int k = 0; k < 4; k++)
            bbox[k] = box[k];
    return 1 + samples;
}

int gl_renderer_read_display_hires(int x, int y, int w, int h, uint32_t* out, int64_t capacity, int* out_w,
                                   int* out_h)
{
    // Rows are packed without padding; bad sizes are left for the callee to refuse.
    return gl_read_display_argb(x, y, w, h, out, w * s_out_scale * 4, capacity, out_w, out_h);
}

// Tries the GPU surface first and falls back to the software renderer when the stride is not whole
// pixels, the renderer is down, uploads are being skipped for 24-bit display, or the read returns
// 0, as when no single tile holds the rectangle.
int gl_renderer_capture_display_hires(uint32_t* out, int stride, int x, int y, int w, int h)
{
    if (h < 1 || w < 1 || !out || stride < w * s_out_scale * 4)
        return 0;
    depth24_upload_policy();
    if (stride % 4 == 0 && s_raster_ok && !s_depth24_skip_up) {
        // No capacity is known here, so INT64_MAX disables that check: the caller must provide h x
        // scale rows of stride bytes.
        const int n = gl_read_display_argb(x, y, w, h, out, stride, INT64_MAX, nullptr, nullptr);
        if (n > 0)
            return n;
    }
    // The software path draws from the CPU copy, so that has to be brought up to date first.
    ensure_cpu();
    return sw_render_display_hires(out, stride, x, y, w, h);
}

}  // extern "C"
