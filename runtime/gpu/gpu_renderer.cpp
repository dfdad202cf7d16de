// The renderer layer: forwards every gr_ call to the active back-end table,
// selects the table (falling back to software when a requested renderer has
// none), and keeps replacement textures told of what is drawn into VRAM.
//
// Optional slots are tested here and nowhere else, so back ends never check
// for their own gaps.
#include "runtime/gpu/gpu_renderer.h"

#include <algorithm>
#include <cstdio>

#include "enhance/hd_textures.h"
#include "render/gl/gl_backend.h"

// ---- selection ---------------------------------------------------------------------
static const GrBackend* g_b = &SW_BACKEND;
// Set together with g_b in gr_set_backend. gr_refresh_backend can swap the table while this id
// stays the same, so test the id rather than the pointer to learn whether OpenGL is in effect.
static int g_effective = GR_BACKEND_SOFTWARE;

// ---- replacement-texture bookkeeping -------------------------------------------------
static uint32_t g_hd_texture_window = 0;  // last texture-window word
static int g_hd_semi = 0;                 // last semi-transparency enabled flag
// Good for one triangle: each triangle draw clears it, textured or not, while rectangles and lines
// leave it alone.
static int g_hd_perspective = 0;          // next triangle has valid perspective weights

// ---- replacement-texture notices -----------------------------------------------------

static void hd_invalidate(int x, int y, int w, int h)
{
    // A back end that fills the slot receives the notice itself, and the texture module is then
    // not called from here. There is no active test at this level; the callers make it first.
    if (g_b->hd_texture_note)
        g_b->hd_texture_note(GR_HD_NOTE_INVALIDATE, x, y, w, h, 0, 0);
    else
        gpu_hd_textures_invalidate(x, y, w, h);
}

// A drawn box (inclusive) forgets matches only where the draw could land:
// inside the drawing area.
static void hd_invalidate_drawn(int x0, int y0, int x1, int y1)
{
    // Tested first so that ordinary drawing does not pay for reading back the drawing area.
    if (!gpu_hd_textures_active())
        return;
    int al = 0, at = 0, ar = 0, ab = 0;
    // The area is read from the back end on every call, so this layer keeps no copy that could go
    // stale when the table changes.
    g_b->get_draw_area(&al, &at, &ar, &ab);
    const int l = std::max(x0, al), r = std::min(x1, ar);
    const int t = std::max(y0, at), b = std::min(y1, ab);
    if (r < l || b < t)
        return;
    // Both boxes are inclusive, hence the + 1. A box spanning x 10 to 20 in an area spanning 0 to
    // 15 gives l = 10, r = 15 and a width of 6.
    hd_invalidate(l, t, r - l + 1, b - t + 1);
}

// Uses the bounding box, so matches beside a slanted edge are forgotten too even though no pixel
// there changed.
static void hd_invalidate_triangle(int x0, int y0, int x1, int y1, int x2, int y2)
{
    hd_invalidate_drawn(std::min({x0, x1, x2}), std::min({y0, y1, y2}), std::max({x0, x1, x2}),
                        std::max({y0, y1, y2}));
}

static void hd_invalidate_rect(int x, int y, int w, int h)
{
    // Turns position and size into inclusive corners: x = 8, w = 16 ends at 23. An empty or
    // negative size touches nothing and is dropped.
    if (w > 0 && h > 0)
        hd_invalidate_drawn(x, y, x + w - 1, y + h - 1);
}

// Texture dumping sees the texture-space box of every textured draw; the
// OpenGL renderer observes its own draws.
static bool hd_observing()
{
    return g_effective != GR_BACKEND_OPENGL && gpu_hd_textures_dump_enabled();
}

static void hd_observe_rect(int u0, int v0, int u1, int v1, int clut_x, int clut_y, uint32_t texpage)
{
    if (!hd_observing())
        return;
    int box[4];
    // Takes the end corner as exclusive and yields an inclusive box, so callers pass u + w and not
    // u + w - 1.
    sw_rect_uv_limits(u0, v0, u1, v1, box);
    gpu_hd_textures_observe_draw(texpage, clut_x, clut_y, box, g_hd_texture_window, g_hd_semi);
}

static void hd_observe_triangle(const int xs[3], const int ys[3], const int us[3], const int vs[3], int clut_x,
                                int clut_y, uint32_t texpage)
{
    if (!hd_observing())
        return;
    int box[4];
    // Reads the perspective flag of the triangle about to be drawn, so this has to run before the
    // draw function clears it.
    sw_tri_uv_limits(xs, ys, us, vs, g_hd_perspective, box);
    gpu_hd_textures_observe_draw(texpage, clut_x, clut_y, box, g_hd_texture_window, g_hd_semi);
}

extern "C" {

// ---- selection ---------------------------------------------------------------------

void gr_set_backend(int id)
{
    // Only the table pointer and the id change here. Neither init nor any setter is called on the
    // newly chosen table.
    const char* what;
    const GrBackend* table;
    if (id == GR_BACKEND_OPENGL) {
        what = "opengl";
        table = gl_backend_get();
    } else if (id == GR_BACKEND_VULKAN) {
        what = "vulkan";
        table = vk_backend_get();
    } else {
        // Any other id, including an unknown one, selects software without printing a line.
        g_b = &SW_BACKEND;
        g_effective = GR_BACKEND_SOFTWARE;
        return;
    }
    if (table) {
        g_b = table;
        g_effective = id;
        std::printf("kestravin: renderer = %s (%s)\n", what, table->name);
    } else {
        std::printf("kestravin: renderer = %s requested but unavailable \xE2\x80\x94 falling back to software\n",
                    what);
        // Pointer and id both go back to software, so gr_backend reports what really draws and not
        // what was asked for.
        g_b = &SW_BACKEND;
        g_effective = GR_BACKEND_SOFTWARE;
    }
    // Pushes the line out at once, since stdout may be fully buffered when it is not a terminal.
    std::fflush(stdout);
}

int gr_backend(void) { return g_effective; }

void gr_refresh_backend(void)
{
    if (g_effective != GR_BACKEND_OPENGL)
        return;
    // A null result leaves the current table in place, so g_b never becomes null.
    if (const GrBackend* table = gl_backend_get())
        g_b = table;
}

// The pointer is valid for the moment only: gr_set_backend and gr_refresh_backend can replace it.
const GrBackend* gr_active_table(void) { return g_b; }

// ---- state ------------------------------------------------------------------------

void gr_init(uint16_t* vram)
{
    gpu_hd_textures_set_vram(vram);
    g_b->init(vram);
    // The shadow copies return to their defaults along with the back end, so the first observed
    // draw does not carry a window or flag from before the init.
    g_hd_texture_window = 0;
    g_hd_perspective = 0;
    g_hd_semi = 0;
}

// Slots not marked optional, like this one, are called without a test, so every table must fill
// them.
void gr_set_scale(int scale) { g_b->set_scale(scale); }
int gr_scale(void) { return g_b->scale(); }
void gr_set_texture_filter(int mode) { g_b->set_texture_filter(mode); }
int gr_texture_filter(void) { return g_b->texture_filter(); }

void gr_set_semi_transparency(int enabled, int mode)
{
    g_b->set_semi_transparency(enabled, mode);
    // Only the enabled flag is shadowed, because observed draws report that and the mode is not
    // passed on to them.
    g_hd_semi = enabled;
}

void gr_set_mask_bits(int set_mask, int check_mask) { g_b->set_mask_bits(set_mask, check_mask); }

void gr_set_texture_window(uint32_t word)
{
    g_b->set_texture_window(word);
    // Shadowed because the table has no getter for the window, and the observed draws need the
    // word in force.
    g_hd_texture_window = word;
}

void gr_set_color_modulation(int r, int g, int b, int raw) { g_b->set_color_modulation(r, g, b, raw); }

void gr_set_precise_triangle(int valid, int32_t x0, int32_t y0, int32_t x1, int32_t y1, int32_t x2, int32_t y2)
{
    if (g_b->set_precise_triangle)
        g_b->set_precise_triangle(valid, x0, y0, x1, y1, x2, y2);
}

void gr_set_perspective_triangle(int valid, float q0, float q1, float q2)
{
    // All three weights must be above zero: valid = 1 with q = (0.5, 0.25, 0) counts as no
    // perspective for the texture box. The back end still gets the arguments unchanged, and the
    // flag is kept even when the slot is empty.
    g_hd_perspective = valid && q0 > 0.0f && q1 > 0.0f && q2 > 0.0f;
    if (g_b->set_perspective_triangle)
        g_b->set_perspective_triangle(valid, q0, q1, q2);
}

void gr_set_depth_triangle(int valid, float z0, float z1, float z2)
{
    if (g_b->set_depth_triangle)
        g_b->set_depth_triangle(valid, z0, z1, z2);
}

void gr_set_dither(int enabled)
{
    if (g_b->set_dither)
        g_b->set_dither(enabled);
}

void gr_set_draw_area(int left, int top, int right, int bottom) { g_b->set_draw_area(left, top, right, bottom); }
void gr_get_draw_area(int* left, int* top, int* right, int* bottom) { g_b->get_draw_area(left, top, right, bottom); }
void gr_set_draw_offset(int x, int y) { g_b->set_draw_offset(x, y); }
void gr_clut_cache_drop(void) { sw_clut_cache_drop(); }

// ---- drawing ------------------------------------------------------------------------

void gr_draw_flat_triangle(int x0, int y0, int x1, int y1, int x2, int y2, uint16_t c)
{
    g_b->draw_flat_triangle(x0, y0, x1, y1, x2, y2, c);
    hd_invalidate_triangle(x0, y0, x1, y1, x2, y2);
    // An untextured triangle uses up the weights as well; otherwise they would leak into the next
    // textured one.
    g_hd_perspective = 0;
}

void gr_draw_gouraud_triangle(int x0, int y0, uint32_t c0, int x1, int y1, uint32_t c1, int x2, int y2,
                              uint32_t c2)
{
    g_b->draw_gouraud_triangle(x0, y0, c0, x1, y1, c1, x2, y2, c2);
    hd_invalidate_triangle(x0, y0, x1, y1, x2, y2);
    g_hd_perspective = 0;
}

void gr_draw_textured_triangle(int x0, int y0, int u0, int v0, int x1, int y1, int u1, int v1, int x2, int y2,
                               int u2, int v2, int clut_x, int clut_y, uint32_t texpage)
{
    const int xs[3] = {x0, x1, x2}, ys[3] = {y0, y1, y2}, us[3] = {u0, u1, u2}, vs[3] = {v0, v1, v2};
    // Observation comes first, while the perspective flag still belongs to this triangle and
    // before the draw can change VRAM.
    hd_observe_triangle(xs, ys, us, vs, clut_x, clut_y, texpage);
    g_b->draw_textured_triangle(x0, y0, u0, v0, x1, y1, u1, v1, x2, y2, u2, v2, clut_x, clut_y, texpage);
    // Forgetting follows the draw, so a triangle that lands on its own texture page drops the
    // match only after it has been handed to the back end.
    hd_invalidate_triangle(x0, y0, x1, y1, x2, y2);
    g_hd_perspective = 0;
}

void gr_draw_shaded_textured_triangle(int x0, int y0, int u0, int v0, uint32_t c0, int x1, int y1, int u1,
                                      int v1, uint32_t c1, int x2, int y2, int u2, int v2, uint32_t c2,
                                      int clut_x, int clut_y, uint32_t texpage, int raw)
{
    const int xs[3] = {x0, x1, x2}, ys[3] = {y0, y1, y2}, us[3] = {u0, u1, u2}, vs[3] = {v0, v1, v2};
    hd_observe_triangle(xs, ys, us, vs, clut_x, clut_y, texpage);
    g_b->draw_shaded_textured_triangle(x0, y0, u0, v0, c0, x1, y1, u1, v1, c1, x2, y2, u2, v2, c2, clut_x,
                                       clut_y, texpage, raw);
    hd_invalidate_triangle(x0, y0, x1, y1, x2, y2);
    g_hd_perspective = 0;
}

void gr_draw_flat_rect(int x, int y, int w, int h, uint16_t c)
{
    g_b->draw_flat_rect(x, y, w, h, c);
    hd_invalidate_rect(x, y, w, h);
}

void gr_draw_textured_rect(int x, int y, int w, int h, int u, int v, int clut_x, int clut_y, uint32_t texpage)
{
    // The source is as large as the rectangle, one texel per pixel: u = 16, w = 8 passes 16 and
    // 24, which covers texels 16 to 23.
    hd_observe_rect(u, v, u + w, v + h, clut_x, clut_y, texpage);
    g_b->draw_textured_rect(x, y, w, h, u, v, clut_x, clut_y, texpage);
    hd_invalidate_rect(x, y, w, h);
}

void gr_draw_textured_rect_scaled(int x, int y, int w, int h, int u0, int v0, int u1, int v1, int clut_x,
                                  int clut_y, uint32_t texpage)
{
    // Here the texture end comes from the caller, already exclusive, because w and h may differ
    // from the size of the source.
    hd_observe_rect(u0, v0, u1, v1, clut_x, clut_y, texpage);
    g_b->draw_textured_rect_scaled(x, y, w, h, u0, v0, u1, v1, clut_x, clut_y, texpage);
    hd_invalidate_rect(x, y, w, h);
}

void gr_draw_line(int x0, int y0, int x1, int y1, uint32_t c)
{
    g_b->draw_line(x0, y0, x1, y1, c);
    // End points can come in any order, so they are sorted into a box. For a diagonal line the
    // whole box is forgotten, not just the pixels on it.
    hd_invalidate_drawn(std::min(x0, x1), std::min(y0, y1), std::max(x0, x1), std::max(y0, y1));
}

void gr_draw_shaded_line(int x0, int y0, uint32_t c0, int x1, int y1, uint32_t c1)
{
    g_b->draw_shaded_line(x0, y0, c0, x1, y1, c1);
    hd_invalidate_drawn(std::min(x0, x1), std::min(y0, y1), std::max(x0, x1), std::max(y0, y1));
}

// ---- VRAM ----------------------------------------------------------------------------

// A fill is not clipped to the drawing area, so neither is what it forgets.
void gr_fill_rect(int x, int y, int w, int h, uint16_t c)
{
    g_b->fill_rect(x, y, w, h, c);
    // Calls hd_invalidate directly, which skips the clipping in hd_invalidate_drawn and so needs
    // its own active test.
    if (gpu_hd_textures_active())
        hd_invalidate(x, y, w, h);
}

void gr_copy_rect(int sx, int sy, int dx, int dy, int w, int h)
{
    if (!gpu_hd_textures_active()) {
        g_b->copy_rect(sx, sy, dx, dy, w, h);
        return;
    }
    if (g_b->hd_texture_note) {
        // The note puts the destination first and the source last, the reverse of copy_rect. Begin
        // and end must enclose the copy and go through the same channel, either the slot or the
        // direct calls.
        g_b->hd_texture_note(GR_HD_NOTE_COPY_BEGIN, dx, dy, w, h, sx, sy);
        g_b->copy_rect(sx, sy, dx, dy, w, h);
        g_b->hd_texture_note(GR_HD_NOTE_COPY_END, 0, 0, 0, 0, 0, 0);
    } else {
        gpu_hd_textures_begin_copy(sx, sy, dx, dy, w, h);
        g_b->copy_rect(sx, sy, dx, dy, w, h);
        gpu_hd_textures_end_copy();
    }
}

void gr_vram_write(int x, int y, uint16_t v)
{
    g_b->vram_write(x, y, v);
    // A single pixel write is not clipped to the drawing area either, so it is reported as a 1 x 1
    // rectangle.
    if (gpu_hd_textures_active())
        hd_invalidate(x, y, 1, 1);
}

uint16_t gr_vram_read(int x, int y) { return g_b->vram_read(x, y); }
void gr_vram_transfer_out(int x, int y, int w, int h, uint16_t* dst) { g_b->vram_transfer_out(x, y, w, h, dst); }

void gr_vram_upload_set_open(int open)
{
    // Any non-zero value is passed on as 1, so back ends see only 0 or 1.
    if (g_b->vram_upload_open)
        g_b->vram_upload_open(open != 0);
}

void gr_vram_upload_begin(int x, int y, int w, int h)
{
    // The bracket opens whether or not replacement textures are active, so this call has to stay
    // ahead of the early return.
    gr_vram_upload_set_open(1);
    if (!gpu_hd_textures_active())
        return;
    if (g_b->hd_texture_note)
        g_b->hd_texture_note(GR_HD_NOTE_UPLOAD_BEGIN, x, y, w, h, 0, 0);
    else
        gpu_hd_textures_begin_upload(x, y, w, h);
}

void gr_vram_transfer_in(int x, int y, int w, int h, const uint16_t* pixels)
{
    // The pixels go in before the notice, so the upload has already been handed over when it is
    // reported as done.
    g_b->vram_transfer_in(x, y, w, h, pixels);
    if (!gpu_hd_textures_active())
        return;
    // The note carries only the rectangle; the direct call also hands over the pixels.
    if (g_b->hd_texture_note)
        g_b->hd_texture_note(GR_HD_NOTE_UPLOAD_DONE, x, y, w, h, 0, 0);
    else
        gpu_hd_textures_track_upload(x, y, w, h, pixels);
}

void gr_vram_upload_commit(int x, int y, int w, int h, const uint16_t* pixels)
{
    // The bracket closes only after the pixels have been handed over, so the back end still counts
    // the upload as open while they arrive. This ends what gr_vram_upload_begin started.
    gr_vram_transfer_in(x, y, w, h, pixels);
    gr_vram_upload_set_open(0);
}

// ---- display output --------------------------------------------------------------------

int gr_render_display(uint32_t* dst, int pitch_bytes, int x, int y, int w, int h)
{
    return g_b->render_display(dst, pitch_bytes, x, y, w, h);
}

int gr_render_display_hires(uint32_t* dst, int pitch_bytes, int x, int y, int w, int h)
{
    return g_b->render_display_hires(dst, pitch_bytes, x, y, w, h);
}

// ---- wide surfaces ---------------------------------------------------------------------

int gr_wide_supported(void) { return g_b->render_wide_display != nullptr; }

void gr_wide_configure(int width, int offset)
{
    // Without the slot the call is dropped, so callers need not ask gr_wide_supported first. The
    // other wide calls behave the same way.
    if (g_b->wide_configure)
        g_b->wide_configure(width, offset);
}

void gr_wide_set_view(int enabled, int shift, int pad_left, int pad_right)
{
    if (g_b->wide_set_view)
        g_b->wide_set_view(enabled, shift, pad_left, pad_right);
}

void gr_wide_set_target(int base)
{
    if (g_b->wide_set_target)
        g_b->wide_set_target(base);
}

void gr_wide_disable_target(void)
{
    if (g_b->wide_disable_target)
        g_b->wide_disable_target();
}

void gr_wide_clear(int base, int y, int h, uint16_t c)
{
    if (g_b->wide_clear)
        g_b->wide_clear(base, y, h, c);
}

void gr_wide_clear_margins(int base, int y, int h, uint16_t c, int flags)
{
    if (g_b->wide_clear_margins)
        g_b->wide_clear_margins(base, y, h, c, flags);
}

int gr_render_wide_display(uint32_t* dst, int pitch_bytes, int base, int y, int h)
{
    // A missing slot returns 0, the same answer as when nothing was written.
    return g_b->render_wide_display ? g_b->render_wide_display(dst, pitch_bytes, base, y, h) : 0;
}

int gr_wide_dump_full(uint32_t* dst, uint32_t capacity, uint32_t* width, uint32_t* height, int base)
{
    // Without the slot, width and height are left untouched, so check for a 0 result before
    // reading them.
    return g_b->wide_dump_full ? g_b->wide_dump_full(dst, capacity, width, height, base) : 0;
}

// Not a table slot: the tile belongs to the two back ends that have wide
// surfaces.
void gr_wide_emit_tile(int top, int x, int y, int u, int v, int clut_x, int clut_y, uint32_t texpage,
                       uint32_t color24, int semi, int mode, int raw)
{
    // OpenGL is recognised by id because its table may be the direct or the threaded one, while
    // software has a single table. With any other back end the tile is dropped.
    if (g_effective == GR_BACKEND_OPENGL)
        gl_renderer_wide_emit_tile(top, x, y, u, v, clut_x, clut_y, texpage, color24, semi, mode, raw);
    else if (g_b == &SW_BACKEND)
        sw_wide_emit_tile(top, x, y, u, v, clut_x, clut_y, texpage, color24, semi, mode, raw);
}

}  // extern "C"
