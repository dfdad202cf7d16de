// The high-resolution window: when the full-VRAM surface cannot exist at
// the requested scale (or the window is forced), the surface stays at 1x
// and only the columns around the display are kept at s_out_scale, in up
// to four tiles over all 512 rows. The present path asks for a tile around
// the display; a range no tile holds gets a new tile, merged with the old
// ones where the limits allow, seeded from the 1x surface and then from
// the old tiles' shared columns so that high-resolution content survives
// the move. Tiles are 64-column aligned, so that a steady scene keeps one.
//
// Each tile is drawn as a window on the surface at s_out_scale: the same
// vertex mapping as a full surface, with the viewport moved by the tile's
// first column, so that a tile's pixels are exactly those a full surface
// at that scale would hold. Where the driver's viewport cannot reach that
// far, the tile's own columns are mapped instead.
//
// Every draw on the 1x surface is drawn again on each tile its draw area
// reaches, right after the surface's own draw and with its buffer,
// textures, blending and stencil passes (gl_batch.cpp, gl_geometry.cpp).
#include <algorithm>
#include <cstdio>

#include "render/gl/gl_internal.h"

extern "C" {

HiwTile s_hiw_t[GL_HIW_TILES] = {};

}  // extern "C"

namespace {

constexpr int k_vram_w = 1024, k_vram_h = 512;
constexpr int k_align = 64;

// Bits of s_hiw_refused_logged: each refusal line once per run.
constexpr int k_logged_fit = 1, k_logged_alloc = 2;

// The viewport reach of the tiles' mapping, looked up once per context:
// -1 unread, else the margin step k (0, 1 or 3; the surface's margins at
// s_out_scale), or -2 when even a full-width viewport is refused.
int s_tile_margin_k = -1;
GLint s_vp_bounds_min = 0;

void tile_mapping_read()
{
    if (s_tile_margin_k != -1)
        return;
    GLint vp[2] = {0, 0}, bounds[2] = {0, 0};
    glGetIntegerv(GL_MAX_VIEWPORT_DIMS, vp);
    glGetIntegerv(GL_VIEWPORT_BOUNDS_RANGE, bounds);
    gl_drain_errors();
    s_vp_bounds_min = bounds[0];
    const int so = s_out_scale;
    s_tile_margin_k = -2;
    for (int k : {3, 1, 0})
        if (vp[0] >= k_vram_w * (k + 1) * so && vp[1] >= k_vram_h * (k + 1) * so) {
            s_tile_margin_k = k;
            break;
        }
}

uint64_t tile_bytes(int w)
{
    const uint64_t so = uint64_t(std::max(s_out_scale, 1));
    return uint64_t(w) * 4096ull * so * so;
}

void delete_tile(HiwTile& t)
{
    if (t.fbo)
        p_glDeleteFramebuffers(1, &t.fbo);
    if (t.rb)
        p_glDeleteRenderbuffers(1, &t.rb);
    if (t.tex)
        glDeleteTextures(1, &t.tex);
    t = HiwTile{};
}

const char* plural(int n) { return n == 1 ? "" : "s"; }

// A new tile over [x0, x1) replacing the tiles whose bits are in replace.
const HiwTile* alloc_tile(int x0, int x1, unsigned replace)
{
    const int so = std::max(s_out_scale, 1);
    uint64_t bytes = tile_bytes(x1 - x0);
    int kept = 0;
    for (int i = 0; i < s_hiw_n; i++)
        if (!(replace & (1u << i))) {
            bytes += tile_bytes(s_hiw_t[i].x1 - s_hiw_t[i].x0);
            kept++;
        }
    if (kept > GL_HIW_TILES - 1)
        return nullptr;
    const int pw = (x1 - x0) * so, ph = k_vram_h * so;
    if (s_gl_max_dim > 0 && (pw > s_gl_max_dim || ph > s_gl_max_dim))
        return nullptr;
    if (s_vram_budget && bytes > s_vram_budget)
        return nullptr;

    HiwTile t{x0, x1, 0, 0, 0};
    if (!gl_tile_alloc_surface(pw, ph, &t.tex, &t.rb, &t.fbo)) {
        gl_drain_errors();
        if (!(s_hiw_refused_logged & k_logged_alloc)) {
            std::printf("kestravin: GL high-resolution window %dx%d failed to allocate; that display presents at 1x\n",
                        pw, ph);
            std::fflush(stdout);
            s_hiw_refused_logged |= k_logged_alloc;
        }
        return nullptr;
    }

    // Seeded from the 1x surface, then from the old tiles' columns: what
    // was drawn at the high scale survives the move.
    const int sh = s_hr_scale;
    p_glBindFramebuffer(GL_READ_FRAMEBUFFER, s_hr_fbo);
    p_glBindFramebuffer(GL_DRAW_FRAMEBUFFER, t.fbo);
    p_glBlitFramebuffer(x0 * sh, 0, x1 * sh, k_vram_h * sh, 0, 0, pw, ph, GL_COLOR_BUFFER_BIT, GL_NEAREST);
    for (int i = 0; i < s_hiw_n; i++) {
        const HiwTile& o = s_hiw_t[i];
        const int a = std::max(o.x0, x0), b = std::min(o.x1, x1);
        if (a >= b)
            continue;
        p_glBindFramebuffer(GL_READ_FRAMEBUFFER, o.fbo);
        p_glBlitFramebuffer((a - o.x0) * so, 0, (b - o.x0) * so, ph, (a - x0) * so, 0, (b - x0) * so, ph,
                            GL_COLOR_BUFFER_BIT, GL_NEAREST);
    }
    p_glBindFramebuffer(GL_FRAMEBUFFER, 0);

    int n = 0;
    for (int i = 0; i < s_hiw_n; i++) {
        if (replace & (1u << i))
            delete_tile(s_hiw_t[i]);
        else
            s_hiw_t[n++] = s_hiw_t[i];
    }
    for (int i = n; i < GL_HIW_TILES; i++)
        s_hiw_t[i] = HiwTile{};
    s_hiw_t[n] = t;
    s_hiw_n = n + 1;
    s_hiw_grows++;
    rebuild_target_stencil_tiled(t.fbo, pw, ph, 0, 0, pw, ph);
    // The presented picture changes source: the next present draws.
    present_dirty_mark(GlRect{x0, 0, x1 - 1, k_vram_h - 1, 1});
    std::printf("kestravin: GL high-resolution window x=[%d,%d) at %dx: %dx%d (%llu MiB; %d tile%s)\n", x0, x1, so,
                pw, ph, static_cast<unsigned long long>(tile_bytes(x1 - x0) >> 20), s_hiw_n, plural(s_hiw_n));
    std::fflush(stdout);
    return &s_hiw_t[s_hiw_n - 1];
}

}  // namespace

extern "C" {

const HiwTile* hiw_tile_holding(int x0, int x1)
{
    for (int i = 0; i < s_hiw_n; i++)
        if (s_hiw_t[i].x0 <= x0 && x1 <= s_hiw_t[i].x1)
            return &s_hiw_t[i];
    return nullptr;
}

const HiwTile* hiw_ensure(int x0, int x1)
{
    if (!s_hiw || !s_raster_ok || !s_ctx)
        return nullptr;
    x0 = std::max(x0, 0);
    x1 = std::min(x1, k_vram_w);
    if (x0 >= x1)
        return nullptr;
    if (const HiwTile* t = hiw_tile_holding(x0, x1))
        return t;
    const int c = x0 / k_align * k_align, g = std::min((x1 + k_align - 1) / k_align * k_align, k_vram_w);

    // Every tile and the range in one; else the range with the tiles it
    // overlaps; else the range alone beside them.
    int u0 = c, u1 = g, o0 = c, o1 = g;
    unsigned all = 0, over = 0;
    for (int i = 0; i < s_hiw_n; i++) {
        const HiwTile& t = s_hiw_t[i];
        all |= 1u << i;
        u0 = std::min(u0, t.x0), u1 = std::max(u1, t.x1);
        if (t.x0 < g && c < t.x1) {
            over |= 1u << i;
            o0 = std::min(o0, t.x0), o1 = std::max(o1, t.x1);
        }
    }
    if (const HiwTile* t = alloc_tile(u0, u1, all))
        return t;
    if (over && (o0 != u0 || o1 != u1))
        if (const HiwTile* t = alloc_tile(o0, o1, over))
            return t;
    if (s_hiw_n > 0)
        if (const HiwTile* t = alloc_tile(c, g, 0))
            return t;
    if (!(s_hiw_refused_logged & k_logged_fit)) {
        std::printf("kestravin: GL high-resolution window [%d,%d) at %dx does not fit beside %d tile%s (GPU limit %d, "
                    "%llu MiB budget); that display presents at 1x\n",
                    c, g, s_out_scale, s_hiw_n, plural(s_hiw_n), s_gl_max_dim,
                    static_cast<unsigned long long>(s_vram_budget >> 20));
        std::fflush(stdout);
        s_hiw_refused_logged |= k_logged_fit;
    }
    return nullptr;
}

void hiw_tile_begin(const HiwTile& t, int textured)
{
    tile_mapping_read();
    const GLint shift = textured ? s_tex_uShift : s_geo_uShift, xoff = textured ? s_tex_uXoff : s_geo_uXoff,
                xhalf = textured ? s_tex_uXhalf : s_geo_uXhalf, margin = textured ? s_tex_uMargin : s_geo_uMargin;
    const int so = s_out_scale, k = s_tile_margin_k, mx = 512 * std::max(k, 0), my = 256 * std::max(k, 0);
    p_glBindFramebuffer(GL_FRAMEBUFFER, t.fbo);
    p_glUniform1f(shift, s_shift_hi);
    if (k >= 0 && -(t.x0 + mx) * so >= s_vp_bounds_min) {
        glViewport(-(t.x0 + mx) * so, -my * so, (k_vram_w + 2 * mx) * so, (k_vram_h + 2 * my) * so);
        p_glUniform1f(xoff, 0.0f);
        p_glUniform1f(xhalf, 512.0f);
        p_glUniform2f(margin, float(mx), float(my));
        return;
    }
    glViewport(0, 0, (t.x1 - t.x0) * so, k_vram_h * so);
    p_glUniform1f(xoff, float(-t.x0));
    p_glUniform1f(xhalf, float(t.x1 - t.x0) * 0.5f);
    p_glUniform2f(margin, 0.0f, 0.0f);
}

void hiw_draw_tiles(int textured, int depth, int n, void (*draw)(void*), void* arg)
{
    if (!s_hiw || !s_hiw_n)
        return;
    const int top = std::max(s_area_y1, 0), bottom = std::min(s_area_y2, k_vram_h - 1);
    if (bottom < top)
        return;
    const int so = s_out_scale;
    bool drawn = false;
    for (int i = 0; i < s_hiw_n; i++) {
        const HiwTile& t = s_hiw_t[i];
        const int a = std::max(t.x0, s_area_x1), b = std::min(s_area_x2 + 1, t.x1);
        if (a >= b)
            continue;
        hiw_tile_begin(t, textured);
        glEnable(GL_SCISSOR_TEST);
        glScissor((a - t.x0) * so, top * so, (b - a) * so, (bottom - top + 1) * so);
        if (n > 0)
            depth_apply_ex(depth, textured, n);
        draw(arg);
        if (n > 0)
            depth_restore_ex(depth, textured);
        drawn = true;
    }
    if (!drawn)
        return;
    const GLint shift = textured ? s_tex_uShift : s_geo_uShift, xoff = textured ? s_tex_uXoff : s_geo_uXoff,
                xhalf = textured ? s_tex_uXhalf : s_geo_uXhalf, margin = textured ? s_tex_uMargin : s_geo_uMargin;
    p_glUniform1f(shift, s_shift_hr);
    p_glUniform1f(xoff, 0.0f);
    p_glUniform1f(xhalf, 512.0f);
    p_glUniform2f(margin, float(s_hr_margin_x), float(s_hr_margin_y));
    hr_begin(1);
}

void hiw_clear_rect(int x, int y, int w, int h, float r, float g, float b)
{
    if (w < 1 || h < 1 || !s_hiw || !s_hiw_n)
        return;
    const int so = s_out_scale;
    const int y0 = std::max(y, 0), y1 = std::min(y + h, k_vram_h);
    if (y0 >= y1)
        return;
    glClearColor(r, g, b, 0.0f);
    glClearStencil(0);
    glStencilMask(0xFF);
    glEnable(GL_SCISSOR_TEST);
    for (int i = 0; i < s_hiw_n; i++) {
        const HiwTile& t = s_hiw_t[i];
        const int a = std::max(t.x0, x), e = std::min(t.x1, x + w);
        if (a >= e)
            continue;
        p_glBindFramebuffer(GL_FRAMEBUFFER, t.fbo);
        glViewport(0, 0, (t.x1 - t.x0) * so, k_vram_h * so);
        glScissor((a - t.x0) * so, y0 * so, (e - a) * so, (y1 - y0) * so);
        glClear(GL_COLOR_BUFFER_BIT | GL_STENCIL_BUFFER_BIT);
    }
    glDisable(GL_SCISSOR_TEST);
    p_glBindFramebuffer(GL_FRAMEBUFFER, 0);
}

void hiw_capture_size_in(int W, int H, int w, int h, int is43, int* out_w, int* out_h)
{
    *out_w = w;
    *out_h = h;
    if (W < 1 || H < 1)
        return;
    const GlPresentRect r =
        is43 ? letterbox_rect_aspect(W, H, 4, 3) : letterbox_rect_aspect(W, H, s_aspect_num, s_aspect_den);
    if (int64_t(r.w) * r.h < int64_t(w) * h) {
        *out_w = r.w;
        *out_h = r.h;
    }
}

void hiw_capture_size(int w, int h, int is43, int* out_w, int* out_h)
{
    *out_w = w;
    *out_h = h;
    if (!s_hiw || !s_win)
        return;
    int W = 0, H = 0;
    SDL_GL_GetDrawableSize(s_win, &W, &H);
    hiw_capture_size_in(W, H, w, h, is43, out_w, out_h);
}

void hiw_free_all(void)
{
    for (HiwTile& t : s_hiw_t)
        delete_tile(t);
    s_hiw_n = 0;
}

void hiw_forget(void)
{
    for (HiwTile& t : s_hiw_t)
        t = HiwTile{};
    s_hiw_n = 0;
    s_tile_margin_k = -1;
}

}  // extern "C"
