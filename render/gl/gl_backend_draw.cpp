// The drawing slots of GL_BACKEND and the VRAM slots around them. A draw
// slot hands its primitive to the draw path with the semi-transparency of
// the moment (-1 opaque) and the per-primitive flags the path reads, and
// runs the software twin where the CPU copy must stay exact on its own: while
// the pipeline is not ready (the twin is then all there is) and in the
// authority modes. Elsewhere the GPU surfaces hold the newest pixels, and
// whatever reads the CPU copy brings them back first.
//
// Textured primitives, fills and copies still work on the CPU copy: each
// makes it current first and queues what it changed for upload, so both
// sides keep one picture.
#include <algorithm>

#include "render/gl/gl_internal.h"
#include "render/gl/gl_renderer.h"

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

void geometry(int mode, const int* xs, const int* ys, const uint32_t* c, int count, bool shaded)
{
    s_prim_shaded = shaded;
    gpu_geometry(mode, xs, ys, c, count, semi_now());
    s_prim_shaded = 0;
}

// A textured primitive drawn into the CPU copy, which is made current
// first; its box on the draw area then goes to the GPU images.
template <typename Draw>
void textured_on_cpu(int x0, int y0, int x1, int y1, Draw draw)
{
    ensure_cpu();
    run_twin(draw);
    if (s_raster_ok)
        up_add(std::max({x0, s_area_x1, 0}), std::max({y0, s_area_y1, 0}), std::min({x1, s_area_x2, 1023}),
               std::min({y1, s_area_y2, 511}));
}

}  // namespace

extern "C" {

// ---- untextured primitives ---------------------------------------------------------------------

void glb_draw_flat_triangle(int x0, int y0, int x1, int y1, int x2, int y2, uint16_t c)
{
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
    if (twin_needed())
        run_twin([&] { sw_draw_gouraud_triangle(x0, y0, c0, x1, y1, c1, x2, y2, c2); });
    if (!s_raster_ok)
        return;
    const int xs[3] = {x0, x1, x2}, ys[3] = {y0, y1, y2};
    const uint32_t cs[3] = {c0, c1, c2};
    geometry(GL_TRIANGLES, xs, ys, cs, 3, true);
    consume_triangle_inputs(false);
}

void glb_draw_flat_rect(int x, int y, int w, int h, uint16_t c)
{
    if (twin_needed())
        run_twin([&] { sw_draw_flat_rect(x, y, w, h, c); });
    if (!s_raster_ok || w < 1 || h < 1)
        return;
    const uint32_t c24 = rgb24_of15(c), cs[3] = {c24, c24, c24};
    const int xa[3] = {x, x + w, x}, ya[3] = {y, y, y + h};
    const int xb[3] = {x + w, x, x + w}, yb[3] = {y, y + h, y + h};
    geometry(GL_TRIANGLES, xa, ya, cs, 3, false);
    geometry(GL_TRIANGLES, xb, yb, cs, 3, false);
}

void glb_draw_line(int x0, int y0, int x1, int y1, uint32_t c)
{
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
    textured_on_cpu(std::min({x0, x1, x2}), std::min({y0, y1, y2}), std::max({x0, x1, x2}), std::max({y0, y1, y2}),
                    [&] {
                        sw_draw_textured_triangle(x0, y0, u0, v0, x1, y1, u1, v1, x2, y2, u2, v2, clut_x, clut_y,
                                                  texpage);
                    });
    consume_triangle_inputs(true);
}

void glb_draw_shaded_textured_triangle(int x0, int y0, int u0, int v0, uint32_t c0, int x1, int y1, int u1, int v1,
                                       uint32_t c1, int x2, int y2, int u2, int v2, uint32_t c2, int clut_x,
                                       int clut_y, uint32_t texpage, int raw)
{
    textured_on_cpu(std::min({x0, x1, x2}), std::min({y0, y1, y2}), std::max({x0, x1, x2}), std::max({y0, y1, y2}),
                    [&] {
                        sw_draw_shaded_textured_triangle(x0, y0, u0, v0, c0, x1, y1, u1, v1, c1, x2, y2, u2, v2, c2,
                                                         clut_x, clut_y, texpage, raw);
                    });
    consume_triangle_inputs(true);
}

void glb_draw_textured_rect(int x, int y, int w, int h, int u, int v, int clut_x, int clut_y, uint32_t texpage)
{
    textured_on_cpu(x, y, x + w - 1, y + h - 1,
                    [&] { sw_draw_textured_rect(x, y, w, h, u, v, clut_x, clut_y, texpage); });
}

void glb_draw_textured_rect_scaled(int x, int y, int w, int h, int u0, int v0, int u1, int v1, int clut_x,
                                   int clut_y, uint32_t texpage)
{
    textured_on_cpu(x, y, x + w - 1, y + h - 1,
                    [&] { sw_draw_textured_rect_scaled(x, y, w, h, u0, v0, u1, v1, clut_x, clut_y, texpage); });
}

// ---- fills and copies ----------------------------------------------------------------------------

// What was drawn before lands first; the fill overwrites its whole
// rectangle, so the CPU copy's is the picture there.
void glb_fill_rect(int x, int y, int w, int h, uint16_t c)
{
    if (s_raster_ok && w >= 1 && h >= 1)
        flush_batches_at(GL_SITE_FILL_FLAT, GL_SITE_FILL_TEX);
    sw_fill_rect(x, y, w, h, c);
    if (s_raster_ok)
        up_add_transfer(x, y, w, h);
}

void glb_copy_rect(int sx, int sy, int dx, int dy, int w, int h)
{
    if (s_raster_ok && w >= 1 && h >= 1)
        flush_batches_at(GL_SITE_COPY_FLAT, GL_SITE_COPY_TEX);
    ensure_cpu();
    sw_copy_rect(sx, sy, dx, dy, w, h);
    if (s_raster_ok)
        up_add_transfer(dx, dy, w, h);
}

// ---- reads of the CPU copy -------------------------------------------------------------------------

int glb_render_display(uint32_t* dst, int pitch_bytes, int x, int y, int w, int h)
{
    ensure_cpu();
    return sw_render_display(dst, pitch_bytes, x, y, w, h);
}

int glb_render_display_hires(uint32_t* dst, int pitch_bytes, int x, int y, int w, int h)
{
    ensure_cpu();
    return sw_render_display_hires(dst, pitch_bytes, x, y, w, h);
}

uint16_t glb_vram_read(int x, int y)
{
    ensure_cpu();
    return sw_vram_read(x, y);
}

void glb_vram_transfer_out(int x, int y, int w, int h, uint16_t* dst)
{
    ensure_cpu();
    sw_vram_transfer_out(x, y, w, h, dst);
}

}  // extern "C"
