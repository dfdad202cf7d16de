// The native-wide slots of GL_BACKEND: the widescreen engine configures the
// wide width and margin, the view, which frame buffer's wide surface the
// draws are mirrored into, clears a band of rows or its margins, and reads
// a surface back for the software present and wide dumps. The surfaces
// themselves are gl_vram.cpp's; the mirror of each draw is gl_wide_mirror.cpp.
//
// A width change frees every surface (they are made again at the next
// target). The read-backs stall the GPU: the GL present reads the surfaces
// on the GPU instead. Every pixel they return is opaque.
#include <algorithm>
#include <cstdlib>
#include <cstring>

#include <SDL.h>

#include "render/gl/gl_internal.h"

extern "C" {

int view_enabled = 0, view_shift = 0, view_pad_left = 0, view_pad_right = 0;
double s_cw_wide_ms = 0.0;
uint64_t s_cw_wide_cfgs = 0, s_cw_wide_sets = 0, s_cw_wide_clears = 0;
int s_ws_ablate = 0;

}  // extern "C"

namespace {

constexpr int k_vram_h = 512;

// The performance counter's ticks per millisecond, read once.
double ticks_per_ms()
{
    static double per_ms = 0.0;
    if (per_ms == 0.0) {
        const uint64_t f = SDL_GetPerformanceFrequency();
        per_ms = f ? double(f) / 1000.0 : 1.0;
    }
    return per_ms;
}

struct WideTimer {
    uint64_t start = SDL_GetPerformanceCounter();
    void add() const { s_cw_wide_ms += double(SDL_GetPerformanceCounter() - start) / ticks_per_ms(); }
};

// A wide clear's colour: the 5-bit channels in the blending basis, alpha
// (and the stencil's mask bit) from bit 15.
void wide_clear_values(uint16_t c)
{
    const float k = s_accurate_blend ? 8.0f / 255.0f : 1.0f / 31.0f;
    glClearColor(float(c & 31) * k, float((c >> 5) & 31) * k, float((c >> 10) & 31) * k, (c & 0x8000) ? 1.0f : 0.0f);
    glClearStencil((c & 0x8000) ? 1 : 0);
    glStencilMask(0xFF);
    glColorMask(GL_TRUE, GL_TRUE, GL_TRUE, GL_TRUE);
}

// Rows y..y + h - 1 at scale s, clipped to the surface: [*y0, *y1).
bool wide_rows(int y, int h, int s, int* y0, int* y1)
{
    *y0 = int(std::max<int64_t>(int64_t(y) * s, 0));
    *y1 = int(std::min<int64_t>((int64_t(y) + h) * s, int64_t(k_vram_h) * s));
    return *y1 > *y0;
}

// The surface of base among those that exist (none is made for a read).
GLuint wide_find(int base)
{
    for (int i = 0; i < GL_WIDE_SLOTS; i++)
        if (s_wide_fbo[i] && s_wide_base[i] == base)
            return s_wide_fbo[i];
    return 0;
}

bool wide_readable() { return s_raster_ok == 1 && s_ctx && g_wide_w > 0; }

// The surface's rows [y0, y0 + n) as BGRA bytes: 0xAARRGGBB words, alpha
// forced opaque, into a buffer of the caller's to free; null when it
// cannot be had.
uint32_t* wide_read_rows(GLuint fbo, int width, int y0, int n)
{
    auto* px = static_cast<uint32_t*>(std::malloc(size_t(width) * size_t(n) * 4));
    if (!px)
        return nullptr;
    GLint pack_buffer = 0;
    glGetIntegerv(GL_PIXEL_PACK_BUFFER_BINDING, &pack_buffer);
    p_glBindBuffer(GL_PIXEL_PACK_BUFFER, 0);
    p_glBindFramebuffer(GL_READ_FRAMEBUFFER, fbo);
    glPixelStorei(GL_PACK_ALIGNMENT, 4);
    glReadPixels(0, y0, width, n, GL_BGRA, GL_UNSIGNED_BYTE, px);
    p_glBindFramebuffer(GL_READ_FRAMEBUFFER, 0);
    p_glBindBuffer(GL_PIXEL_PACK_BUFFER, static_cast<GLuint>(pack_buffer));
    const size_t total = size_t(width) * size_t(n);
    for (size_t i = 0; i < total; i++)
        px[i] |= 0xFF000000u;
    return px;
}

}  // namespace

extern "C" {

void glb_wide_configure(int width, int margin)
{
    if (s_raster_ok != 1)
        return;
    const WideTimer t;
    s_cw_wide_cfgs++;
    if (s_fb_n && s_fb_mode)
        flush_flat_at(GL_SITE_WIDE_CFG_LINES);
    flush_tex_at(GL_SITE_WIDE_CFG_TEX);
    if (width < 1) {
        wide_free_all();
        g_wide_w = g_wide_off = 0;
    } else {
        if (width != g_wide_w) {
            wide_free_all();
            s_wide_refused_logged = 0;
        }
        g_wide_w = width;
        g_wide_off = margin;
    }
    t.add();
}

// Works whether or not the pipeline is ready: the draw path reads the view.
void glb_wide_set_view(int enabled, int shift, int pad_left, int pad_right)
{
    if (!enabled)
        shift = pad_left = pad_right = 0;
    enabled = enabled != 0;
    if (enabled == view_enabled && shift == view_shift && pad_left == view_pad_left && pad_right == view_pad_right)
        return;
    flush_batches_at(GL_SITE_WIDE_VIEW, GL_SITE_WIDE_VIEW);
    view_enabled = enabled;
    view_shift = shift;
    view_pad_left = pad_left;
    view_pad_right = pad_right;
}

void glb_wide_set_target(int base)
{
    if (!s_raster_ok) {
        g_wide_cur = 0;
        return;
    }
    const WideTimer t;
    s_cw_wide_sets++;
    flush_batches_at(GL_SITE_WIDE_TARGET_FLAT, GL_SITE_WIDE_TARGET_TEX);
    g_wide_cur = wide_fbo_for(base);
    g_wide_cur_base = base;
    t.add();
}

void glb_wide_disable_target(void)
{
    flush_batches_at(GL_SITE_WIDE_UNTARGET, GL_SITE_WIDE_UNTARGET);
    g_wide_cur = 0;
}

void glb_wide_clear(int base, int y, int h, uint16_t c)
{
    if (s_raster_ok != 1 || s_ws_ablate == 1)
        return;
    const WideTimer t;
    s_cw_wide_clears++;
    flush_tex_at(GL_SITE_WIDE_BAND_TEX);
    const GLuint fbo = wide_fbo_for(base);
    if (fbo) {
        const int s = s_out_scale;
        int y0, y1;
        if (!wide_rows(y, h, s, &y0, &y1))
            return;
        wide_clear_values(c);
        p_glBindFramebuffer(GL_FRAMEBUFFER, fbo);
        glViewport(0, 0, s * g_wide_w, k_vram_h * s);
        glEnable(GL_SCISSOR_TEST);
        glScissor(0, y0, s * g_wide_w, y1 - y0);
        glClear(GL_COLOR_BUFFER_BIT | GL_STENCIL_BUFFER_BIT);
        glDisable(GL_SCISSOR_TEST);
        p_glBindFramebuffer(GL_FRAMEBUFFER, 0);
    }
    t.add();
}

void glb_wide_clear_margins(int base, int y, int h, uint16_t c, int sides)
{
    if (s_raster_ok != 1 || s_ws_ablate == 1 || g_wide_off < 1)
        return;
    const WideTimer t;
    s_cw_wide_clears++;
    flush_batches_at(GL_SITE_WIDE_MARGINS_FLAT, GL_SITE_WIDE_MARGINS_TEX);
    const GLuint fbo = wide_fbo_for(base);
    const int s = s_out_scale, w = s * g_wide_w, m = s * g_wide_off;
    int y0, y1;
    if (fbo && wide_rows(y, h, s, &y0, &y1) && 2 * m < w) {
        wide_clear_values(c);
        p_glBindFramebuffer(GL_FRAMEBUFFER, fbo);
        glViewport(0, 0, w, k_vram_h * s);
        glEnable(GL_SCISSOR_TEST);
        if (sides & 1) {
            glScissor(0, y0, m, y1 - y0);
            glClear(GL_COLOR_BUFFER_BIT | GL_STENCIL_BUFFER_BIT);
        }
        if (sides & 2) {
            glScissor(w - m, y0, m, y1 - y0);
            glClear(GL_COLOR_BUFFER_BIT | GL_STENCIL_BUFFER_BIT);
        }
        glDisable(GL_SCISSOR_TEST);
        p_glBindFramebuffer(GL_FRAMEBUFFER, 0);
    }
    t.add();
}

// The destination holds rows of pitch bytes: one narrower than the wide
// width is refused rather than overrun.
int glb_render_wide_display(uint32_t* dst, int pitch_bytes, int base, int y, int h)
{
    if (!wide_readable() || !dst)
        return 0;
    const GLuint fbo = wide_find(base);
    if (!fbo)
        return 0;
    const int s = s_out_scale, width = s * g_wide_w;
    if (pitch_bytes < 0 || pitch_bytes / 4 < width)
        return 0;
    flush_batches_at(GL_SITE_WIDE_READ_FLAT, GL_SITE_WIDE_READ_TEX);
    flush_cpu_upload();
    wide_blit_center(fbo, base);
    glFinish();
    const int y0 = std::max(y * s, 0);
    const int n = std::min(h * s, k_vram_h * s - y0);
    if (n <= 0)
        return 0;
    uint32_t* px = wide_read_rows(fbo, width, y0, n);
    if (!px)
        return 0;
    for (int r = 0; r < n; r++)
        std::memcpy(reinterpret_cast<uint8_t*>(dst) + size_t(r) * size_t(pitch_bytes), px + size_t(r) * width,
                    size_t(width) * 4);
    std::free(px);
    return width * n;
}

// A limit of 0 writes nothing; below the whole surface it takes the whole
// rows that fit, nothing when not even one does.
int glb_wide_dump_full(uint32_t* dst, uint32_t limit, uint32_t* width_out, uint32_t* height_out, int base)
{
    if (!wide_readable() || !dst || limit == 0)
        return 0;
    const GLuint fbo = wide_find(base);
    if (!fbo)
        return 0;
    flush_tex_at(GL_SITE_WIDE_DUMP_TEX);
    flush_cpu_upload();
    wide_blit_center(fbo, base);
    glFinish();
    const int s = s_out_scale, w = s * g_wide_w;
    int h = k_vram_h * s;
    if (uint64_t(limit) < uint64_t(w) * uint64_t(h))
        h = int(limit / uint32_t(w));
    if (h < 1)
        return 0;
    uint32_t* px = wide_read_rows(fbo, w, 0, h);
    if (!px)
        return 0;
    std::memcpy(dst, px, size_t(w) * size_t(h) * 4);
    std::free(px);
    if (width_out)
        *width_out = uint32_t(w);
    if (height_out)
        *height_out = uint32_t(h);
    return w * h;
}

}  // extern "C"
