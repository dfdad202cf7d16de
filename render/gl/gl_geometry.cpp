// Untextured geometry on the surface: flat and Gouraud triangles (a flat
// rectangle arrives as two), and lines. Each primitive becomes GEOV
// vertices in the flat batch, or, for the few lines that cannot be
// batched, one draw of its own. Colours arrive as 24-bit values: a flat
// primitive's 15-bit colour k is 8k in each 8-bit channel, so the surface
// holds k·8/255 whatever the blending basis; the program cuts Gouraud
// colours to 5 bits (dithered when eligible) as the console writes them.
//
// Lines: at output scales of 2 and more a line is a quad one native pixel
// wide, each end extended half a pixel along the major axis, so that it
// covers the console's pixels rather than a one-pixel GL line. At 1x a GL
// line of width 1 draws it.
//
// Also here: fill_segment, the GPU half of a VRAM fill.
#include <algorithm>
#include <cmath>
#include <cstdlib>

#include "render/gl/gl_internal.h"
#include "render/gl/gl_renderer.h"

namespace {

float channel(uint32_t c, int shift) { return channel_value(int((c >> shift) & 255u)); }

GEOV vertex(float x, float y, uint32_t c, float code)
{
    return GEOV{x, y, channel(c, 0), channel(c, 8), channel(c, 16), code};
}

// The mask bit, and the dither code when the primitive is dithered: Gouraud
// shading with the draw mode's dither bit, while dithering is on at all.
float code_of_draw()
{
    const bool dither = s_prim_shaded && s_dither_bit && s_dither_mode != 0;
    return (s_mask_set ? 1.0f : 0.0f) + (dither ? GPU_GEO_DITHER_CODE : 0.0f);
}

// The quad of a line: the end points at pixel centres, extended half a
// pixel along the major axis, half a pixel to each side of it.
void line_quad(const int* xs, const int* ys, const uint32_t* c, float code, GEOV out[6])
{
    const float ax = float(xs[0]) + 0.5f, ay = float(ys[0]) + 0.5f;
    const float bx = float(xs[1]) + 0.5f, by = float(ys[1]) + 0.5f;
    const float dx = bx - ax, dy = by - ay;
    float ex, ey, hx, hy;
    if (std::abs(dx) >= std::abs(dy)) {
        const float t = dx >= 0.0f ? 0.5f : -0.5f;
        ex = t;
        ey = dx != 0.0f ? dy * t / dx : 0.0f;
        hx = 0.0f, hy = 0.5f;
    } else {
        const float t = dy >= 0.0f ? 0.5f : -0.5f;
        ex = dx * t / dy;
        ey = t;
        hx = 0.5f, hy = 0.0f;
    }
    const float a_x = ax - ex, a_y = ay - ey, b_x = bx + ex, b_y = by + ey;
    out[0] = vertex(a_x - hx, a_y - hy, c[0], code);
    out[1] = vertex(b_x - hx, b_y - hy, c[1], code);
    out[2] = vertex(a_x + hx, a_y + hy, c[0], code);
    out[3] = vertex(b_x - hx, b_y - hy, c[1], code);
    out[4] = vertex(a_x + hx, a_y + hy, c[0], code);
    out[5] = vertex(b_x + hx, b_y + hy, c[1], code);
}

// A GL line ends where it leaves its last pixel, half a pixel past the end
// point's centre along the major axis: a line ending at the centre would
// leave that pixel out (and a single point draw nothing), where the
// console draws both end points.
void gl_line(const int* xs, const int* ys, const uint32_t* c, float code, GEOV out[2])
{
    const int dx = xs[1] - xs[0], dy = ys[1] - ys[0];
    const int major = std::max(std::abs(dx), std::abs(dy));
    float ex = 0.0f, ey = 0.0f;
    if (std::abs(dx) >= std::abs(dy)) {
        ex = dx >= 0 ? 0.5f : -0.5f;
        ey = dx != 0 ? float(dy) * ex / float(dx) : 0.0f;
    } else {
        ey = dy >= 0 ? 0.5f : -0.5f;
        ex = float(dx) * ey / float(dy);
    }
    out[0] = vertex(float(xs[0]), float(ys[0]), c[0], code);
    out[1] = vertex(float(xs[1]) + ex, float(ys[1]) + ey, c[0], code);
    // The colour runs on past the end point as far, so that the end point's
    // own pixel gets the second colour.
    if (major > 0) {
        const float k = (float(major) + 0.5f) / float(major);
        out[1].r += (channel(c[1], 0) - out[0].r) * k;
        out[1].g += (channel(c[1], 8) - out[0].g) * k;
        out[1].b += (channel(c[1], 16) - out[0].b) * k;
    }
}

// The flat batch takes a primitive under keys: flushed first when it holds
// other keys or has no room for `need` more vertices.
void flat_keys(uint8_t mode, int semi, int gate, int depth, int b3d, bool keep_b3d, int need, int key_site,
               int full_site)
{
    if (s_fb_n && (s_fb_mode != mode || s_fb_semi != semi || s_fb_mask != s_mask_set || s_fb_gate != gate ||
                   s_fb_depth != depth || (!keep_b3d && s_fb_b3d != b3d)))
        flush_flat_at(key_site);
    if (s_fb_n > GL_FB_VERTS - need)
        flush_flat_at(full_site);
    s_fb_mode = mode;
    s_fb_semi = semi;
    s_fb_mask = s_mask_set;
    s_fb_gate = gate;
    s_fb_depth = depth;
    if (!keep_b3d)
        s_fb_b3d = b3d;
}

void path_gl_line(const int* xs, const int* ys, const uint32_t* c, int semi)
{
    flat_keys(1, semi, 0, 0, 0, true, 2, GL_SITE_LINE_KEY, GL_SITE_LINE_FULL);
    const float code = code_of_draw();
    gl_line(xs, ys, c, code, s_fb + s_fb_n);
    s_fb_n += 2;
}

void path_line_quad(const int* xs, const int* ys, const uint32_t* c, int semi)
{
    flat_keys(0, semi, 0, 0, 0, true, 6, GL_SITE_QUAD_KEY, GL_SITE_QUAD_FULL);
    const float code = code_of_draw();
    if (s_hiw && s_fbl_n < GL_FB_LINES) {
        s_fbl[s_fbl_n][0] = vertex(float(xs[0]) + 0.5f, float(ys[0]) + 0.5f, c[0], code);
        s_fbl[s_fbl_n][1] = vertex(float(xs[1]) + 0.5f, float(ys[1]) + 0.5f, c[1], code);
        s_fbl_at[s_fbl_n++] = s_fb_n;
    }
    line_quad(xs, ys, c, code, s_fb + s_fb_n);
    s_fb_n += 6;
}

void path_triangle(const int* xs, const int* ys, const uint32_t* c, int semi)
{
    const int gate = bd_prim_gate(xs, 3, 0);
    const bool precise = s_pc_valid != 0;
    const bool deep = precise && s_pz_valid;
    int depth = 0;
    if (pgxp_depth_wanted(semi, s_pz)) {
        depth_before_tri();
        depth = 1;
    }
    const int b3d = s_bcls_on && deep ? 1 : 0;
    flat_keys(0, semi, gate, depth, b3d, false, 3, GL_SITE_TRI_KEY, GL_SITE_TRI_FULL);
    const float code = code_of_draw();
    GEOV* v = s_fb + s_fb_n;
    for (int i = 0; i < 3; i++) {
        const float x = precise ? s_pc_x[i] : float(xs[i]), y = precise ? s_pc_y[i] : float(ys[i]);
        v[i] = vertex(x, y, c[i], code);
    }
    // Shaded on the console's colour plane where the console's grid is drawn.
    if (s_prim_shaded && !precise)
        for (int ch = 0; ch < 3; ch++) {
            const int k[3] = {int((c[0] >> (8 * ch)) & 255u), int((c[1] >> (8 * ch)) & 255u),
                              int((c[2] >> (8 * ch)) & 255u)};
            float plane[3];
            console_plane(xs, ys, k, plane);
            for (int i = 0; i < 3; i++)
                (&v[i].r)[ch] = plane[i] * (1.0f / 255.0f);
        }
    if (deep) {
        float z[3] = {s_pz[0], s_pz[1], s_pz[2]};
        const float inv[3] = {1.0f / z[0], 1.0f / z[1], 1.0f / z[2]};
        float b[9];
        if (depth && s_pgxp_seam && seam_grow(&v[0].x, 6, z, b))
            seam_attr(b, &v[0].r, 6, 3, s_pgxp_cpersp ? inv : nullptr);
        // A precise 3D vertex carries its depth in whole units, which keep
        // the code's mask bit apart from it.
        const float cp = s_pgxp_cpersp ? 65536.0f : 0.0f;
        for (int i = 0; i < 3; i++)
            if (z[i] > 0.0f)
                v[i].code += 2.0f * (std::floor(z[i] + 0.5f) + cp);
    }
    pgxp_tri_log_tri('G', depth, semi, &v[0].x, 6);
    s_fb_n += 3;
}

struct AloneDraw {
    GLenum prim;
    int n;
};

void alone_draw(void* arg)
{
    const AloneDraw& d = *static_cast<const AloneDraw*>(arg);
    glDrawArrays(d.prim, 0, d.n);
}

struct AloneMirror {
    AloneDraw d;
    int semi;
};

void alone_mirror_draw(void* arg)
{
    const AloneMirror& m = *static_cast<const AloneMirror*>(arg);
    glColorMask(GL_TRUE, GL_TRUE, GL_TRUE, GL_TRUE);
    blend_semi(m.semi);
    stencil_single(s_mask_set, s_mask_check);
    alone_draw(const_cast<AloneDraw*>(&m.d));
    if (s_bcls_on)
        geo_bloom_passes(m.semi, 0, s_mask_set, s_mask_check, alone_draw, const_cast<AloneDraw*>(&m.d));
}

// A line drawn at once: a GL line at 1x, its quad above; mirrored with the
// gate it was drawn under.
void path_alone(const int* xs, const int* ys, const uint32_t* c, int semi, int gate)
{
    flush_flat_at(GL_SITE_LINE_ALONE);
    const float code = code_of_draw();
    GEOV v[6];
    AloneDraw d{GL_LINES, 2};
    if (s_hr_scale >= 2) {
        line_quad(xs, ys, c, code, v);
        d = AloneDraw{GL_TRIANGLES, 6};
    } else {
        gl_line(xs, ys, c, code, v);
    }
    hr_begin(1);
    blend_semi(semi);
    stencil_single(s_mask_set, s_mask_check);
    if (d.prim == GL_LINES)
        glLineWidth(float(s_hr_scale));
    p_glUseProgram(s_geo_prog);
    p_glBindVertexArray(s_geo_vao);
    p_glBindBuffer(GL_ARRAY_BUFFER, s_geo_vbo);
    p_glBufferData(GL_ARRAY_BUFFER, GLsizeiptr(sizeof(GEOV) * size_t(d.n)), v, GL_STREAM_DRAW);
    alone_draw(&d);
    if (s_bcls_on)
        geo_bloom_passes(semi, 0, s_mask_set, s_mask_check, alone_draw, &d);
    if (g_wide_cur) {
        AloneMirror am{d, semi};
        const float lo = float(std::min(xs[0], xs[1])), hi = float(std::max(xs[0], xs[1]));
        const WideReplay replay{0, semi, s_mask_set, 0, 0, d.prim == GL_LINES, 0, 0, 0, 0};
        wide_mirror_draw(
            WideMirror{&v[0].x, d.n, 6, 0, gate, s_mask_check, 0, 0, lo, hi, alone_mirror_draw, &am, &replay});
    }
    // The 1x surface took a GL line; the tiles take its quad.
    if (s_hiw && s_hiw_n) {
        GEOV q[6];
        line_quad(xs, ys, c, code, q);
        p_glUseProgram(s_geo_prog);
        p_glBindVertexArray(s_geo_vao);
        p_glBindBuffer(GL_ARRAY_BUFFER, s_geo_vbo);
        p_glBufferData(GL_ARRAY_BUFFER, sizeof q, q, GL_STREAM_DRAW);
        AloneMirror tm{{GL_TRIANGLES, 6}, semi};
        hiw_draw_tiles(0, 0, 0, alone_mirror_draw, &tm);
    }
    draw_state_clean();
}

}  // namespace

extern "C" {

void console_gradients(const int* xs, const int* ys, const int* c, int64_t* gx, int64_t* gy)
{
    const int64_t ax = xs[1] - xs[0], ay = ys[1] - ys[0], bx = xs[2] - xs[0], by = ys[2] - ys[0];
    const int64_t den = ax * by - bx * ay;
    const int64_t d1 = c[1] - c[0], d2 = c[2] - c[0];
    *gx = den ? (d1 * by - d2 * ay) * 4096 / den : 0;
    *gy = den ? (d2 * ax - d1 * bx) * 4096 / den : 0;
}

void console_plane(const int* xs, const int* ys, const int* c, float* out)
{
    int64_t gx = 0, gy = 0;
    console_gradients(xs, ys, c, &gx, &gy);
    for (int i = 0; i < 3; i++) {
        const int64_t at = int64_t(c[0]) * 4096 + gx * (xs[i] - xs[0]) + gy * (ys[i] - ys[0]) + 2048;
        out[i] = float((double(at) + 0.5) / 4096.0);
    }
}

void gpu_geometry(int mode, const int* xs, const int* ys, const uint32_t* colours, int count, int semi)
{
    // The batches keep submission order between them.
    flush_tex_at(GL_SITE_GEO_TEX);
    flush_cpu_upload();
    mark_prim_dirty(xs, ys, count);
    if (mode != GL_LINES) {
        path_triangle(xs, ys, colours, semi);
        return;
    }
    const int gate = bd_prim_gate(xs, 2, 0);
    if (s_hr_scale == 1 && !s_hiw && g_wide_cur && gate == 0)
        path_gl_line(xs, ys, colours, semi);
    else if (s_out_scale >= 2 && gate == 0)
        path_line_quad(xs, ys, colours, semi);
    else
        path_alone(xs, ys, colours, semi, gate);
}

void fill_segment(int x, int y, int w, int h, float r, float g, float b)
{
    if (w < 1 || h < 1)
        return;
    const int s = s_hr_scale;
    glEnable(GL_SCISSOR_TEST);
    glScissor(x * s, y * s, w * s, h * s);
    glClearColor(r, g, b, 0.0f);
    glClearStencil(0);
    glStencilMask(0xFF);
    glClear(GL_COLOR_BUFFER_BIT | GL_STENCIL_BUFFER_BIT);
    const int x1 = std::min(x + w - 1, 1023), y1 = std::min(y + h - 1, 511);
    rect_add(&s_pack_dirty, x, y, x1, y1);
    if (!s_cpu_auth_dual && !s_hd_native_authority && !s_depth24_skip_up)
        rect_add(&s_cpu_dirty, x, y, x1, y1);
}

}  // extern "C"
