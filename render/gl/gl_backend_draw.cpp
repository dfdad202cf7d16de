// The drawing slots of GL_BACKEND and the VRAM slots around them. A draw
// slot hands its primitive to the draw path with the semi-transparency of
// the moment (-1 opaque) and the per-primitive flags the path reads, and
// runs the software twin where the CPU copy must stay exact on its own:
// while the pipeline is not ready (the twin is then all there is) and in
// the authority modes, where replacement textures make the twin draw the
// console's exact result (after the GPU for textured draws). Elsewhere the
// GPU surfaces hold the newest pixels, and whatever reads the CPU copy
// brings them back first.
//
// Fills and copies work on the surface itself (the CPU copy learns what
// they did when it is next read), wrapped at the VRAM edges as the console
// wraps them.
#include <algorithm>

#include "render/gl/gl_backend.h"
#include "render/gl/gl_internal.h"
#include "render/gl/gl_pass.h"
#include "render/gl/gl_renderer.h"
#include "render/gl/gl_rt.h"

extern "C" {

// ---- per-primitive flags ---------------------------------------------------------------------
uint8_t s_prim_shaded = 0;
uint8_t s_prim_rect = 0;
uint8_t s_wide_suppress = 0;

}  // extern "C"

namespace {

int semi_now() { return s_semi_en ? s_semi_mode : -1; }

// A flat primitive's 15-bit colour on 8-bit channels: k becomes 8k.
uint32_t rgb24_of15(uint16_t c)
{
    return uint32_t(c & 31) << 3 | uint32_t((c >> 5) & 31) << 11 | uint32_t((c >> 10) & 31) << 19;
}

// The twin draws the console's exact result while replacement textures
// keep the CPU copy faithful.
template <typename Draw>
void run_twin(Draw draw)
{
    const int faithful = sw_faithful_authority();
    sw_set_faithful_authority(s_hd_native_authority ? 1 : faithful);
    draw();
    sw_set_faithful_authority(faithful);
}

// The precision inputs hold for one triangle. Until the pipeline is ready
// only textured triangles consume them, as the GPU path would.
void consume_triangle_inputs(bool textured)
{
    if (!s_raster_ok && !textured)
        return;
    s_pc_valid = s_pq_valid = s_pz_valid = 0;
    s_projected_uv_valid = 0;
}

// The band of rows y..y + h - 1 across the whole current wide surface, in
// the rectangle's colour, blend mode and mask bits, inside the draw area's
// rows.
void wide_clear_band(int y, int h, uint16_t c)
{
    if (!s_mask_check)
        for (int i = 0; i < GL_WIDE_SLOTS; i++)
            if (s_wide_fbo[i] == g_wide_cur)
                wst_add(i, 0, y, g_wide_w, y + h);
    const int semi = semi_now();
    const float r = float(c & 31) * (8.0f / 255.0f), g = float((c >> 5) & 31) * (8.0f / 255.0f),
                b = float((c >> 10) & 31) * (8.0f / 255.0f), code = s_mask_set ? 1.0f : 0.0f;
    const float x0 = 0.0f, x1 = float(g_wide_w), y0 = float(y), y1 = float(y + h);
    const GEOV quad[6] = {{x0, y0, r, g, b, code}, {x1, y0, r, g, b, code}, {x0, y1, r, g, b, code},
                          {x1, y0, r, g, b, code}, {x0, y1, r, g, b, code}, {x1, y1, r, g, b, code}};
    wide_stencil_ready();
    const int s = s_out_scale;
    p_glBindFramebuffer(GL_FRAMEBUFFER, g_wide_cur);
    glViewport(0, 0, s * g_wide_w, 512 * s);
    glEnable(GL_SCISSOR_TEST);
    int top = std::clamp(s_area_y1, 0, 511), bottom = std::clamp(s_area_y2, 0, 511);
    if (s_pass_active) {  // a render pass's rows only
        top = std::max(top, s_pass_y);
        bottom = std::min(bottom, s_pass_y + s_pass_h - 1);
    }
    glScissor(0, top * s, s * g_wide_w, std::max(bottom - top + 1, 0) * s);
    blend_semi(semi);
    stencil_single(s_mask_set, s_mask_check);
    p_glUseProgram(s_geo_prog);
    if (s_hiw)
        p_glUniform1f(s_geo_uShift, s_shift_hi);
    p_glUniform1f(s_geo_uXoff, 0.0f);
    p_glUniform1f(s_geo_uXhalf, float(g_wide_w) * 0.5f);
    p_glUniform2f(s_geo_uMargin, 0.0f, 0.0f);
    p_glBindVertexArray(s_geo_vao);
    p_glBindBuffer(GL_ARRAY_BUFFER, s_geo_vbo);
    p_glBufferData(GL_ARRAY_BUFFER, sizeof quad, quad, GL_STREAM_DRAW);
    glDrawArrays(GL_TRIANGLES, 0, 6);
    if (s_bcls_on) {
        glColorMask(GL_FALSE, GL_FALSE, GL_FALSE, GL_FALSE);
        glDisable(GL_BLEND);
        glStencilMask(2);
        glStencilOp(GL_KEEP, GL_KEEP, GL_REPLACE);
        p_glUniform1i(s_geo_uBadd, semi == 1 || semi == 3);
        glStencilFunc(GL_ALWAYS, semi >= 0 ? 2 : 0, 0xFF);
        p_glUniform1i(s_geo_uBcls, semi >= 0 ? 1 : 2);
        glDrawArrays(GL_TRIANGLES, 0, 6);
        bcls_end_geo(semi, s_mask_set, s_mask_check);
    }
    if (s_hiw)
        p_glUniform1f(s_geo_uShift, s_shift_hr);
    p_glUniform1f(s_geo_uXhalf, 512.0f);
    p_glUniform2f(s_geo_uMargin, float(s_hr_margin_x), float(s_hr_margin_y));
    draw_state_clean();
}

void geometry(int mode, const int* xs, const int* ys, const uint32_t* c, int count, bool shaded)
{
    s_prim_shaded = shaded;
    gpu_geometry(mode, xs, ys, c, count, semi_now());
    s_prim_shaded = 0;
}

// A flipped axis runs backwards: u + 1 down to u + 2 - w (an x-flipped
// sprite starts one texel past u, as the console draws it), v down to
// v + 1 - h.
void textured_rect(int x, int y, int w, int h, int u, int v, int clut_x, int clut_y, uint32_t texpage)
{
    const bool fx = texpage & 0x1000u, fy = texpage & 0x2000u;
    const int ua = fx ? u + 1 : u, ub = fx ? u + 1 - w : u + w;
    const int vb = fy ? v - h : v + h;
    s_prim_rect = 1;
    gpu_textured_rect(x, y, w, h, ua, v, ub, vb, clut_x, clut_y, texpage, semi_now());
    s_prim_rect = 0;
}

// The twin runs before the GPU draws, or after it with replacement
// textures on.
template <typename Gl, typename Twin>
void textured(Gl gl, Twin twin)
{
    depth24_upload_policy();
    const bool twin_too = twin_needed();
    if (twin_too && !s_hd_native_authority)
        run_twin(twin);
    if (s_raster_ok)
        gl();
    if (twin_too && s_hd_native_authority)
        run_twin(twin);
}

}  // namespace

extern "C" {

// ---- untextured primitives ---------------------------------------------------------------------

void glb_draw_flat_triangle(int x0, int y0, int x1, int y1, int x2, int y2, uint16_t c)
{
    depth24_upload_policy();
    if (twin_needed())
        run_twin([&] { sw_draw_flat_triangle(x0, y0, x1, y1, x2, y2, c); });
    if (!s_raster_ok)
        return;
    const int xs[3] = {x0, x1, x2}, ys[3] = {y0, y1, y2};
    const uint32_t c24 = rgb24_of15(c), cs[3] = {c24, c24, c24};
    geometry(GL_TRIANGLES, xs, ys, cs, 3, false);
    consume_triangle_inputs(false);
}

void glb_draw_gouraud_triangle(int x0, int y0, uint32_t c0, int x1, int y1, uint32_t c1, int x2, int y2,
                               uint32_t c2)
{
    depth24_upload_policy();
    if (twin_needed())
        run_twin([&] { sw_draw_gouraud_triangle(x0, y0, c0, x1, y1, c1, x2, y2, c2); });
    if (!s_raster_ok)
        return;
    const int xs[3] = {x0, x1, x2}, ys[3] = {y0, y1, y2};
    const uint32_t cs[3] = {c0, c1, c2};
    geometry(GL_TRIANGLES, xs, ys, cs, 3, true);
    consume_triangle_inputs(false);
}

// A rectangle covering the current native-wide target's whole native width
// is a clear of its band: the wide surface gets the rows across its whole
// width, margins included.
void glb_draw_flat_rect(int x, int y, int w, int h, uint16_t c)
{
    depth24_upload_policy();
    if (twin_needed())
        run_twin([&] { sw_draw_flat_rect(x, y, w, h, c); });
    if (!s_raster_ok || w < 1 || h < 1)
        return;
    const uint32_t c24 = rgb24_of15(c), cs[3] = {c24, c24, c24};
    const int xa[3] = {x, x + w, x}, ya[3] = {y, y, y + h};
    const int xb[3] = {x + w, x, x + w}, yb[3] = {y, y + h, y + h};
    const int native = g_wide_w - 2 * g_wide_off;
    if (!g_wide_cur || native <= 0 || x > g_wide_cur_base || x + w - g_wide_cur_base < native) {
        geometry(GL_TRIANGLES, xa, ya, cs, 3, false);
        geometry(GL_TRIANGLES, xb, yb, cs, 3, false);
        return;
    }
    if (s_fb_n && s_fb_mode)
        flush_flat_at(GL_SITE_WIDE_CLEAR_LINES);
    flush_batches_at(GL_SITE_WIDE_CLEAR_FLAT, GL_SITE_WIDE_CLEAR_TEX);
    s_wide_suppress = 1;
    geometry(GL_TRIANGLES, xa, ya, cs, 3, false);
    geometry(GL_TRIANGLES, xb, yb, cs, 3, false);
    flush_flat_at(GL_SITE_WIDE_CLEAR_DRAWN);
    s_wide_suppress = 0;
    wide_clear_band(y, h, c);
}

void glb_draw_line(int x0, int y0, int x1, int y1, uint32_t c)
{
    depth24_upload_policy();
    if (twin_needed())
        run_twin([&] { sw_draw_line(x0, y0, x1, y1, c); });
    if (!s_raster_ok)
        return;
    const int xs[2] = {x0, x1}, ys[2] = {y0, y1};
    const uint32_t cs[2] = {c, c};
    geometry(GL_LINES, xs, ys, cs, 2, false);
}

void glb_draw_shaded_line(int x0, int y0, uint32_t c0, int x1, int y1, uint32_t c1)
{
    depth24_upload_policy();
    if (twin_needed())
        run_twin([&] { sw_draw_shaded_line(x0, y0, c0, x1, y1, c1); });
    if (!s_raster_ok)
        return;
    const int xs[2] = {x0, x1}, ys[2] = {y0, y1};
    const uint32_t cs[2] = {c0, c1};
    geometry(GL_LINES, xs, ys, cs, 2, true);
}

// ---- textured primitives ---------------------------------------------------------------------

void glb_draw_textured_triangle(int x0, int y0, int u0, int v0, int x1, int y1, int u1, int v1, int x2, int y2,
                                int u2, int v2, int clut_x, int clut_y, uint32_t texpage)
{
    textured(
        [&] {
            const int xs[3] = {x0, x1, x2}, ys[3] = {y0, y1, y2}, us[3] = {u0, u1, u2}, vs[3] = {v0, v1, v2};
            const float r = channel_value(s_mod_r), g = channel_value(s_mod_g), b = channel_value(s_mod_b);
            const float c[9] = {r, g, b, r, g, b, r, g, b};
            gpu_textured_triangle(xs, ys, us, vs, c, texpage, clut_x, clut_y, s_mod_raw, semi_now(), nullptr);
        },
        [&] { sw_draw_textured_triangle(x0, y0, u0, v0, x1, y1, u1, v1, x2, y2, u2, v2, clut_x, clut_y, texpage); });
    consume_triangle_inputs(true);
}

void glb_draw_shaded_textured_triangle(int x0, int y0, int u0, int v0, uint32_t c0, int x1, int y1, int u1, int v1,
                                       uint32_t c1, int x2, int y2, int u2, int v2, uint32_t c2, int clut_x,
                                       int clut_y, uint32_t texpage, int raw)
{
    textured(
        [&] {
            const int xs[3] = {x0, x1, x2}, ys[3] = {y0, y1, y2}, us[3] = {u0, u1, u2}, vs[3] = {v0, v1, v2};
            float c[9];
            const uint32_t c24[3] = {c0, c1, c2};
            for (int i = 0; i < 9; i++)
                c[i] = channel_value(int((c24[i / 3] >> (8 * (i % 3))) & 255u));
            gpu_textured_triangle(xs, ys, us, vs, c, texpage, clut_x, clut_y, raw, semi_now(), nullptr);
        },
        [&] {
            sw_draw_shaded_textured_triangle(x0, y0, u0, v0, c0, x1, y1, u1, v1, c1, x2, y2, u2, v2, c2, clut_x, clut_y,
                                             texpage, raw);
        });
    consume_triangle_inputs(true);
}

void glb_draw_textured_rect(int x, int y, int w, int h, int u, int v, int clut_x, int clut_y, uint32_t texpage)
{
    textured([&] { textured_rect(x, y, w, h, u, v, clut_x, clut_y, texpage); },
             [&] { sw_draw_textured_rect(x, y, w, h, u, v, clut_x, clut_y, texpage); });
}

void glb_draw_textured_rect_scaled(int x, int y, int w, int h, int u0, int v0, int u1, int v1, int clut_x,
                                   int clut_y, uint32_t texpage)
{
    textured(
        [&] {
            s_prim_rect = 1;
            gpu_textured_rect(x, y, w, h, u0, v0, u1, v1, clut_x, clut_y, texpage, semi_now());
            s_prim_rect = 0;
        },
        [&] { sw_draw_textured_rect_scaled(x, y, w, h, u0, v0, u1, v1, clut_x, clut_y, texpage); });
}

// The tile never touches VRAM, so the twin has nothing to draw; a
// pending precise triangle is kept for the triangle it belongs to.
void gl_renderer_wide_emit_tile(int top, int x, int y, int u, int v, int clut_x, int clut_y, uint32_t texpage,
                                uint32_t color24, int semi, int mode, int raw)
{
    if (rth_record_mode())
        gl_rth_acquire("wide_emit_tile");
    if (!s_raster_ok || !g_wide_cur)
        return;
    GL_BACKEND.set_color_modulation(int(color24 & 0xFFu), int((color24 >> 8) & 0xFFu),
                                    int((color24 >> 16) & 0xFFu), raw != 0);
    GL_BACKEND.set_semi_transparency(semi != 0, mode & 3);
    flush_batches_at(GL_SITE_WIDE_TILE_FLAT, GL_SITE_WIDE_TILE_TEX);
    const int pc = s_pc_valid, pq = s_pq_valid, pz = s_pz_valid;
    const uint8_t puv = s_projected_uv_valid;
    s_pc_valid = s_pq_valid = s_pz_valid = 0;
    s_projected_uv_valid = 0;
    s_tb_wide_tile = top;
    textured_rect(x, y, 16, 16, u, v, clut_x, clut_y, texpage);
    flush_tex_at(GL_SITE_WIDE_TILE_DRAWN);
    s_tb_wide_tile = -1;
    s_pc_valid = pc, s_pq_valid = pq, s_pz_valid = pz;
    s_projected_uv_valid = puv;
}

// ---- fills and copies ----------------------------------------------------------------------------

// What was drawn before lands first; the fill overwrites its whole
// rectangle, so the CPU copy's is the picture there.
void glb_fill_rect(int x, int y, int w, int h, uint16_t c)
{
    if (pass_refuse_wrapped("fill", x, y, w, h))
        return;
    if (twin_needed())
        sw_fill_rect(x, y, w, h, c);
    if (!s_raster_ok || w < 1 || h < 1)
        return;
    flush_batches_at(GL_SITE_FILL_FLAT, GL_SITE_FILL_TEX);
    // What the CPU wrote before the fill lands first, under it.
    flush_cpu_upload();
    pgxp_depth_request_clear(2);
    const float k = s_accurate_blend ? 8.0f / 255.0f : 1.0f / 31.0f;
    const float r = float(c & 31) * k, g = float((c >> 5) & 31) * k, b = float((c >> 10) & 31) * k;
    // The console wraps a fill at the right and bottom edges of VRAM: up to
    // four segments.
    x &= 1023;
    y &= 511;
    w = std::min(w, 1024);
    h = std::min(h, 512);
    const int w1 = std::min(w, 1024 - x), h1 = std::min(h, 512 - y), ww = w - w1, wh = h - h1;
    struct Segment {
        int x, y, w, h;
    };
    const Segment seg[4] = {{x, y, w1, h1}, {0, y, ww, h1}, {x, 0, w1, wh}, {0, 0, ww, wh}};
    hr_begin(0);
    for (const Segment& sg : seg)
        if (sg.w > 0 && sg.h > 0) {
            fill_segment(sg.x, sg.y, sg.w, sg.h, r, g, b);
            present_dirty_mark(GlRect{sg.x, sg.y, sg.x + sg.w - 1, sg.y + sg.h - 1, 1});
        }
    for (const Segment& sg : seg)
        hiw_clear_rect(sg.x, sg.y, sg.w, sg.h, r, g, b);
    glDisable(GL_SCISSOR_TEST);
    p_glBindFramebuffer(GL_FRAMEBUFFER, 0);
    if (!twin_needed())
        s_gpu_dirty = 1;
    coh_log(GL_COH_FILL, x, y, x + w - 1, y + h - 1);
}

// The surface copies itself; the CPU copy learns it when it is next read.
void glb_copy_rect(int sx, int sy, int dx, int dy, int w, int h)
{
    if (pass_refuse_wrapped("copy", dx, dy, w, h))
        return;
    depth24_upload_policy();
    const bool twin = twin_needed();
    if (twin)
        sw_copy_rect(sx, sy, dx, dy, w, h);
    if (!s_raster_ok || w < 1 || h < 1)
        return;
    flush_batches_at(GL_SITE_COPY_FLAT, GL_SITE_COPY_TEX);
    flush_cpu_upload();
    sx &= 1023, sy &= 511, dx &= 1023, dy &= 511;
    w = std::min(w, 1024);
    h = std::min(h, 512);
    if (gpu_copy_rect(sx, sy, dx, dy, w, h)) {
        if (!twin)
            s_gpu_dirty = 1;
    } else {
        // No scratch for the source: the copy is made in the CPU copy, and
        // the GPU images take it from there.
        if (!twin) {
            ensure_cpu();
            sw_copy_rect(sx, sy, dx, dy, w, h);
        }
        up_add_transfer(dx, dy, w, h);
    }
    coh_log(GL_COH_COPY_SRC, sx, sy, sx + w - 1, sy + h - 1);
    coh_log(GL_COH_COPY_DST, dx, dy, dx + w - 1, dy + h - 1);
}

// ---- reads of the CPU copy -------------------------------------------------------------------------

int glb_render_display(uint32_t* dst, int pitch_bytes, int x, int y, int w, int h)
{
    depth24_upload_policy();
    ensure_cpu();
    return sw_render_display(dst, pitch_bytes, x, y, w, h);
}

int glb_render_display_hires(uint32_t* dst, int pitch_bytes, int x, int y, int w, int h)
{
    depth24_upload_policy();
    ensure_cpu();
    return sw_render_display_hires(dst, pitch_bytes, x, y, w, h);
}

uint16_t glb_vram_read(int x, int y)
{
    depth24_upload_policy();
    ensure_cpu();
    return sw_vram_read(x, y);
}

void glb_vram_transfer_out(int x, int y, int w, int h, uint16_t* dst)
{
    depth24_upload_policy();
    ensure_cpu();
    sw_vram_transfer_out(x, y, w, h, dst);
}

}  // extern "C"
