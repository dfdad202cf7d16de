// GP0 command execution: a complete command from the collector is counted,
// decoded by opcode and handed to the renderer layer - triangles and quads,
// lines, rectangles, the fill, VRAM copies and transfers - or applied to the
// drawing environment. The core never rasterises; every pixel is drawn by
// the back end, with the drawing offset already added to its coordinates.
//
// While widescreen is on, the engine's HUD placement and screen transforms
// move the vertices after the command's own rejection tests and before the
// draw offset is added, and in native-wide mode the x range a primitive
// must touch to be drawn widens over the revealed sides.
#include <algorithm>
#include <cmath>
#include <cstdio>

#include "debug/debug_hooks.h"
#include "enhance/widescreen.h"
#include "enhance/widescreen_hooks.h"
#include "mods/mod_texture_banks.h"
#include "render/gl/gl_texture_banks.h"
#include "runtime/core/psx_traps.h"
#include "runtime/gpu/gpu_diag.h"
#include "runtime/gpu/gpu_internal.h"
#include "runtime/gpu/gpu_renderer.h"

namespace {

// Command-word flags of polygons and rectangles.
constexpr uint32_t k_raw = 1u << 24;        // texture without colour modulation
constexpr uint32_t k_semi = 1u << 25;       // semi-transparent
constexpr uint32_t k_textured = 1u << 26;
constexpr uint32_t k_quad = 1u << 27;
constexpr uint32_t k_shaded = 1u << 28;

inline uint32_t word(int i) { return g_gpu_state.gp0_cmd_buf[i]; }
inline bool flag(uint32_t f) { return (word(0) & f) != 0; }
inline int semi_enabled() { return flag(k_semi) ? 1 : 0; }
inline int blend_mode() { return static_cast<int>(g_gpu_state.semi_transparency); }
inline int iabs(int v) { return v < 0 ? -v : v; }

// Texture words: u, v in the low half; the CLUT (first word) or the page
// (second word) in the high half.
inline int tex_u(uint32_t w) { return static_cast<int>(w & 0xFFu); }
inline int tex_v(uint32_t w) { return static_cast<int>((w >> 8) & 0xFFu); }
inline int clut_x(uint32_t w) { return static_cast<int>((w >> 12) & 0x3F0u); }
inline int clut_y(uint32_t w) { return static_cast<int>((w >> 22) & 0x1FFu); }
inline uint32_t tex_page(uint32_t w) { return (w >> 16) & 0x1FFu; }

// The page of rectangles, from the environment, with the draw mode's
// texture flip bits (12 x, 13 y), which only rectangles obey.
inline uint32_t env_page()
{
    const GpuState& g = g_gpu_state;
    return g.texpage_x | g.semi_transparency << 5 | g.texpage_colors << 7 | g.texpage_y << 4 |
           g.texture_flip_x << 12 | g.texture_flip_y << 13;
}

// A textured polygon's page word loads the environment, whether or not the
// polygon is then drawn.
void load_page(uint32_t page_word)
{
    GpuState& g = g_gpu_state;
    g.texpage_x = (page_word >> 16) & 0xFu;
    g.texpage_y = (page_word >> 20) & 1u;
    g.semi_transparency = (page_word >> 21) & 3u;
    g.texpage_colors = (page_word >> 23) & 3u;
}

void set_modulation_from_command()
{
    const uint32_t w = word(0);
    gr_set_color_modulation(static_cast<int>(w & 0xFFu), static_cast<int>((w >> 8) & 0xFFu),
                            static_cast<int>((w >> 16) & 0xFFu), flag(k_raw) ? 1 : 0);
}

void add_offset(int32_t* x, int32_t* y, int n)
{
    for (int i = 0; i < n; i++) {
        x[i] += g_gpu_state.draw_offset_x;
        y[i] += g_gpu_state.draw_offset_y;
    }
}

// The x range a primitive must touch: the drawing area's, widened in
// native-wide mode by the margin of the frame buffer it draws into and the
// shift of the command's view (which moves what it draws that far).
void clip_x(int32_t* left, int32_t* right)
{
    const GpuState& g = g_gpu_state;
    *left = g.draw_area_left;
    *right = g.draw_area_right;
    if (__builtin_expect(ws_mode != WS_MODE_NATIVE_WIDE, 1))
        return;
    const int32_t m = draw_area_wide_x_margin();
    if (m <= 0)
        return;
    int32_t shift = 0;
    if (g_ws_view_hooks != 0) {
        WsView v;
        ws_view_packet(&v);
        shift = v.shift;
    }
    *left = std::min(*left, g.draw_area_left - m - std::max(shift, 0));
    *right = std::max(*right, g.draw_area_left + m + gpu_ws_display_width() - 1 - std::min(shift, 0));
}

// 1 when the first n vertices (offset added) lie wholly outside the
// drawing area.
bool outside_draw_area(const int32_t* x, const int32_t* y, int n)
{
    const GpuState& g = g_gpu_state;
    const int32_t lo_x = *std::min_element(x, x + n), hi_x = *std::max_element(x, x + n);
    const int32_t lo_y = *std::min_element(y, y + n), hi_y = *std::max_element(y, y + n);
    int32_t left, right;
    clip_x(&left, &right);
    return lo_y > g.draw_area_bottom || lo_x > right || hi_y < g.draw_area_top || hi_x < left;
}

// The same for a rectangle at (x, y) of w x h, end exclusive.
bool rect_outside_draw_area(int32_t x, int32_t y, int32_t w, int32_t h)
{
    const GpuState& g = g_gpu_state;
    int32_t left, right;
    clip_x(&left, &right);
    return left >= x + w || right < x || g.draw_area_top >= y + h || g.draw_area_bottom < y;
}

// ---- widescreen transforms -------------------------------------------------------------------
// Each runs only while widescreen is on; vertices are before the offset.

// The split screen's divider goes to the frame buffer alone: the wide
// target is off while it draws and derived again once it has (n vertices,
// offset added).
struct DividerDraw {
    bool on;
    DividerDraw(bool shape, const int32_t* x, const int32_t* y, int n)
        : on(shape && __builtin_expect(ws_mode == WS_MODE_NATIVE_WIDE, 0) &&
             ws_nw_divider(x, y, n, word(0), flag(k_semi)))
    {
        if (on)
            gr_wide_disable_target();
    }
    DividerDraw(const DividerDraw&) = delete;
    ~DividerDraw()
    {
        if (on)
            ws_nw_sync_target();
    }
};

// A primitive whose packet names a mod texture bank is drawn from the bank,
// on the OpenGL back end only; a bank that cannot be selected draws
// nothing, since the texels it stands for are not in VRAM. The selection
// lasts for that one primitive.
struct BankSelection {
    bool on = false;
    BankSelection() = default;
    BankSelection(const BankSelection&) = delete;
    // Whether the primitive is drawn; a sprite's palette stays in VRAM.
    bool select(uint32_t id, bool live_clut)
    {
        if (!(id & 0xFFFFu))
            return true;
        if (gr_backend() != GR_BACKEND_OPENGL)
            return false;
        on = live_clut ? gl_renderer_select_texture_bank_live_clut(id) : gl_renderer_select_texture_bank(id);
        return on;
    }
    ~BankSelection()
    {
        if (on)
            gl_renderer_select_texture_bank(0);
    }
};

// A plugin's shaded textured triangle (0x34..0x37) in packet memory names
// its bank in spare bytes; behind it the packet may carry precise positions
// and perspective weights, which replace the integer vertices.
struct PacketPrecision {
    bool valid = false;
    float weights[3];
    float positions[6];  // x, y alternating, before the drawing offset
};

// Whether the triangle is drawn; *precise filled when a bank triangle
// carries its precise form.
bool select_packet_bank(BankSelection* bank, PacketPrecision* precise)
{
    const GpuState& g = g_gpu_state;
    const uint32_t id = mod_texture_packet_bank(g.gp0_cmd_source_addr, g.gp0_cmd_buf, 9);
    if (!id)
        return true;
    if (!bank->select(id, false))
        return false;
    precise->valid = mod_texture_packet_precision(g.gp0_cmd_source_addr, precise->weights, precise->positions) != 0;
    return true;
}

// Triangles and quads. A full-screen flat quad is drawn as a rectangle
// widened over the revealed sides: 1 when it was drawn so (lx..hx, ly..hy).
// A screen mask's fills of the revealed sides go to fill (*fills of them).
bool ws_polygon(uint32_t op, int32_t* x, int32_t* y, int n, WsFill* fill, int* fills)
{
    const bool textured = op & 0x04u, shaded = op & 0x10u;
    if (n == 3) {
        ws_auto_ui_transform_part(x, y, 3);
        ws_nw_hud_shift_vertices(x, 3);
        return false;
    }
    // A radial screen mask grows about the centre; a shaded one is then done.
    const bool mask = !textured && ws_nw_radial_mask_transform(x, y);
    if (mask && shaded)
        return false;
    const int screen_mask = !textured && !shaded && !mask ? ws_nw_screen_mask_fill(x, y, fill) : -1;
    *fills = std::max(screen_mask, 0);
    if (textured && !shaded) {
        int32_t a = 0;
        if (ws_tagged_anchor(&a))
            for (int k = 0; k < 4; k++)
                x[k] = ws_squeeze(x[k], a);
    } else {
        ws_screen_transform_quad(x);
    }
    if (screen_mask < 0)
        ws_auto_ui_transform_quad(x, y);
    if (!textured && !shaded && ws_axis_aligned_quad(x, y)) {
        int32_t lx = *std::min_element(x, x + 4), hx = *std::max_element(x, x + 4);
        int32_t ly = *std::min_element(y, y + 4), hy = *std::max_element(y, y + 4);
        int32_t w = hx - lx, h = hy - ly;
        if (ws_expand_fullscreen_rect(&lx, &ly, &w, &h)) {
            x[0] = x[2] = lx, x[1] = x[3] = lx + w;
            y[0] = y[1] = ly, y[2] = y[3] = ly + h;
            return true;
        }
    }
    if (mask || screen_mask >= 0)
        return false;
    if (!(textured && shaded))
        ws_nw_backdrop_stretch_quad(x, y);
    ws_nw_hud_shift_vertices(x, 4);
    return false;
}

// Rectangles: full-screen widening, the scaled mode's placement, the HUD
// shift. The width the rectangle is drawn at; its height through h.
int32_t ws_rectangle(uint32_t op, int32_t* x, int32_t* y, int32_t w, int32_t* h)
{
    const bool textured = op & 0x04u;
    if (!textured && (op & 0x18u) == 0 && ws_expand_fullscreen_rect(x, y, &w, h))
        return w;
    if (textured && (op & 0x18u) == 0)
        ws_nw_black_reveal(*y, *h);
    if (textured || (op & 0x18u) != 0) {
        if (const int32_t nw = ws_sprt_fixed_transform(x, y, w, h))
            w = nw;
    } else if (ws_mode == WS_MODE_SCALED) {
        int32_t a = 0;
        if (ws_tagged_anchor(&a)) {
            *x = ws_squeeze(*x, a);
            w = ws_squeezed_width(w);
        } else {
            ws_auto_ui_transform_rect(x, y, &w, h);
        }
    }
    *x += ws_nw_hud_shift(*x, w);
    return w;
}

// ---- polygons ---------------------------------------------------------------------------

// Where a polygon class keeps its words: vertex k at vtx + k * stride,
// colour k at k * stride (shaded), texture word k at vtx + 1 + k * stride.
struct PolyLayout {
    int stride;
    bool textured, shaded;
    int vertex(int k) const { return 1 + k * stride; }
    int colour(int k) const { return k * stride; }
    int uv(int k) const { return 2 + k * stride; }
};

PolyLayout poly_layout()
{
    const bool t = flag(k_textured), s = flag(k_shaded);
    return {1 + (t ? 1 : 0) + (s ? 1 : 0), t, s};
}

// ---- what a primitive draws, for its drawing time ----------------------------------
// The GPU spends its time on the pixels it writes: those inside the drawing
// area (right and bottom edges inclusive, so the area's pixels span to one
// past them).

// A rectangle's pixels (end exclusive) inside the drawing area.
uint32_t rect_pixels(int32_t x, int32_t y, int32_t w, int32_t h)
{
    const GpuState& g = g_gpu_state;
    const int64_t x0 = std::max<int64_t>(x, g.draw_area_left);
    const int64_t x1 = std::min<int64_t>(int64_t(x) + w, g.draw_area_right + 1);
    const int64_t y0 = std::max<int64_t>(y, g.draw_area_top);
    const int64_t y1 = std::min<int64_t>(int64_t(y) + h, g.draw_area_bottom + 1);
    return x0 < x1 && y0 < y1 ? static_cast<uint32_t>((x1 - x0) * (y1 - y0)) : 0u;
}

// The part of a convex polygon on one side of a line: the points p with
// a x p.x + b x p.y <= c. Returns the new count; out holds up to n + 1.
struct Pt {
    double x, y;
};
int clip_half_plane(const Pt* in, int n, double a, double b, double c, Pt* out)
{
    int m = 0;
    for (int i = 0; i < n; i++) {
        const Pt& p = in[i];
        const Pt& q = in[(i + 1) % n];
        const double dp = a * p.x + b * p.y - c, dq = a * q.x + b * q.y - c;
        if (dp <= 0)
            out[m++] = p;
        if ((dp < 0 && dq > 0) || (dp > 0 && dq < 0)) {
            const double t = dp / (dp - dq);
            out[m++] = {p.x + t * (q.x - p.x), p.y + t * (q.y - p.y)};
        }
    }
    return m;
}

// A triangle's pixels inside the drawing area: its area there (vertices i,
// j, k of the decoded and offset arrays).
uint32_t triangle_pixels(const int32_t* x, const int32_t* y, int i, int j, int k)
{
    const GpuState& g = g_gpu_state;
    const int64_t a = int64_t(x[j] - x[i]) * (y[k] - y[i]) - int64_t(x[k] - x[i]) * (y[j] - y[i]);
    const int32_t lo_x = std::min({x[i], x[j], x[k]}), hi_x = std::max({x[i], x[j], x[k]});
    const int32_t lo_y = std::min({y[i], y[j], y[k]}), hi_y = std::max({y[i], y[j], y[k]});
    if (lo_x >= g.draw_area_left && hi_x <= g.draw_area_right + 1 && lo_y >= g.draw_area_top &&
        hi_y <= g.draw_area_bottom + 1)
        return static_cast<uint32_t>((a < 0 ? -a : a) / 2);
    // A triangle clipped by the four sides has at most seven corners.
    Pt buf[2][8] = {{{double(x[i]), double(y[i])}, {double(x[j]), double(y[j])}, {double(x[k]), double(y[k])}}};
    int n = 3;
    n = clip_half_plane(buf[0], n, -1, 0, -g.draw_area_left, buf[1]);
    n = clip_half_plane(buf[1], n, 1, 0, g.draw_area_right + 1.0, buf[0]);
    n = clip_half_plane(buf[0], n, 0, -1, -g.draw_area_top, buf[1]);
    n = clip_half_plane(buf[1], n, 0, 1, g.draw_area_bottom + 1.0, buf[0]);
    double twice = 0;
    for (int p = 0; p < n; p++)
        twice += buf[0][p].x * buf[0][(p + 1) % n].y - buf[0][(p + 1) % n].x * buf[0][p].y;
    return static_cast<uint32_t>(std::fabs(twice) / 2);
}

bool reads_back() { return semi_enabled() || g_gpu_state.check_mask_bit; }

// The precise form's positions in 16.16, the drawing offset added.
void set_packet_precision(const PacketPrecision& p)
{
    const GpuState& g = g_gpu_state;
    int32_t fx[6];
    for (int i = 0; i < 6; i++)
        fx[i] = static_cast<int32_t>(
            std::lrint((double(p.positions[i]) + (i & 1 ? g.draw_offset_y : g.draw_offset_x)) * 65536.0));
    gr_set_precise_triangle(1, fx[0], fx[1], fx[2], fx[3], fx[4], fx[5]);
    gr_set_perspective_triangle(1, p.weights[0], p.weights[1], p.weights[2]);
}

void draw_poly_triangle(const PolyLayout& L, const int32_t* x, const int32_t* y, int i, int j, int k,
                        const PacketPrecision* precise = nullptr)
{
    gpu_busy_draw(triangle_pixels(x, y, i, j, k), L.textured, reads_back());
    // Every triangle arms or disarms what the previous one may have armed.
    if (__builtin_expect(gpu_triangle_inputs_plain(), 1)) {
        gr_set_perspective_triangle(0, 0.0f, 0.0f, 0.0f);
        gr_set_precise_triangle(0, 0, 0, 0, 0, 0, 0);
    } else {
        const int32_t xs[3] = {x[i], x[j], x[k]}, ys[3] = {y[i], y[j], y[k]};
        prepare_precise_triangle(L.vertex(i), L.vertex(j), L.vertex(k), xs, ys);
    }
    if (__builtin_expect(precise && precise->valid, 0))
        set_packet_precision(*precise);
    if (L.textured)
        prepare_texture_triangle(L.vertex(i), L.vertex(j), L.vertex(k));
    if (!L.textured && !L.shaded) {
        gr_draw_flat_triangle(x[i], y[i], x[j], y[j], x[k], y[k], gpu_rgb15(word(0)));
    } else if (!L.textured) {
        gr_draw_gouraud_triangle(x[i], y[i], word(L.colour(i)) & 0xFFFFFFu, x[j], y[j], word(L.colour(j)) & 0xFFFFFFu,
                                 x[k], y[k], word(L.colour(k)) & 0xFFFFFFu);
    } else {
        const uint32_t t0 = word(L.uv(0)), t1 = word(L.uv(1));
        const int cx = clut_x(t0), cy = clut_y(t0);
        const uint32_t page = tex_page(t1);
        const uint32_t ui = word(L.uv(i)), uj = word(L.uv(j)), uk = word(L.uv(k));
        if (!L.shaded) {
            gr_draw_textured_triangle(x[i], y[i], tex_u(ui), tex_v(ui), x[j], y[j], tex_u(uj), tex_v(uj), x[k], y[k],
                                      tex_u(uk), tex_v(uk), cx, cy, page);
        } else {
            gr_draw_shaded_textured_triangle(x[i], y[i], tex_u(ui), tex_v(ui), word(L.colour(i)) & 0xFFFFFFu, x[j],
                                             y[j], tex_u(uj), tex_v(uj), word(L.colour(j)) & 0xFFFFFFu, x[k], y[k],
                                             tex_u(uk), tex_v(uk), word(L.colour(k)) & 0xFFFFFFu, cx, cy, page,
                                             flag(k_raw) ? 1 : 0);
        }
    }
}

// An upright textured quad drawn as one rectangle, so that the two
// triangles' seam cannot show: P0/P1 share the top row, P2/P3 the bottom,
// P0/P2 one column, P1/P3 the other, with matching texture edges. Only a
// texel a pixel (forwards or mirrored) gives the rectangle the console's
// texels; a stretched quad is drawn as the console draws it, as two
// triangles, whose texture coordinates round on their own plane.
bool draw_textured_sprite(const PolyLayout& L, const int32_t* x, const int32_t* y)
{
    int u[4], v[4];
    for (int k = 0; k < 4; k++) {
        u[k] = tex_u(word(L.uv(k)));
        v[k] = tex_v(word(L.uv(k)));
    }
    if (!(y[0] == y[1] && y[2] == y[3] && x[0] == x[2] && x[1] == x[3] && u[0] == u[2] && u[1] == u[3] &&
          v[0] == v[1] && v[2] == v[3] && x[0] != x[1] && y[0] != y[2]))
        return false;
    // Precise vertices all round: the triangles carry them, a sprite cannot.
    // Only word shadows count, which exist only while tracking is on.
    if (__builtin_expect(g_gte_enhance & GTE_ENH_PGXP, 0)) {
        const int idx[4] = {L.vertex(0), L.vertex(1), L.vertex(2), L.vertex(3)};
        if (gpu_sprite_precise_bypass(idx))
            return false;
    }
    const bool left0 = x[0] < x[1], top0 = y[0] < y[2];
    const int rx = left0 ? x[0] : x[1], ry = top0 ? y[0] : y[2];
    const int w = iabs(x[1] - x[0]), h = iabs(y[2] - y[0]);
    const int ul = left0 ? u[0] : u[1], ur = left0 ? u[1] : u[0];
    const int vt = top0 ? v[0] : v[2], vb = top0 ? v[2] : v[0];
    if (iabs(ur - ul) != w || iabs(vb - vt) != h)
        return false;
    const uint32_t t0 = word(L.uv(0));
    const uint32_t page = tex_page(word(L.uv(1)));
    if (ur - ul == w && vb - vt == h)
        gr_draw_textured_rect(rx, ry, w, h, ul, vt, clut_x(t0), clut_y(t0), page);
    else
        gr_draw_textured_rect_scaled(rx, ry, w, h, ul, vt, ur, vb, clut_x(t0), clut_y(t0), page);
    return true;
}

bool axis_aligned_quad(const int32_t* x, const int32_t* y)
{
    return (x[0] == x[2] && x[1] == x[3] && y[0] == y[1] && y[2] == y[3]) ||
           (x[0] == x[1] && x[2] == x[3] && y[0] == y[2] && y[1] == y[3]);
}

void exec_polygon()
{
    const PolyLayout L = poly_layout();
    const int n = flag(k_quad) ? 4 : 3;
    int32_t x[4], y[4];
    for (int k = 0; k < n; k++)
        gpu_parse_vertex(word(L.vertex(k)), &x[k], &y[k]);
    if (L.textured)
        load_page(word(L.uv(1)));  // before the size test: a rejected polygon still changes it
    // Before the size test too: saturated vertices are what make a polygon
    // too large, and its projection is what the revealed sides need.
    const bool projected = L.textured && __builtin_expect(s_native_wide_projection_correction != 0, 0) &&
                           native_wide_projective_draw();

    const bool reject_a = gpu_triangle_rejected(x, y, 0, 2);
    const bool reject_b = n == 4 && gpu_triangle_rejected(x, y, 2, 3);
    if (reject_a && (n == 3 || reject_b))
        return;
    if (projected) {
        // The console still spends the time of its own vertices.
        add_offset(x, y, n);
        if (outside_draw_area(x, y, n))
            return;
        if (!reject_a)
            gpu_busy_draw(triangle_pixels(x, y, 0, 1, 2), true, reads_back());
        if (n == 4 && !reject_b)
            gpu_busy_draw(triangle_pixels(x, y, 2, 1, 3), true, reads_back());
        return;
    }
    WsFill fill[2];
    int fills = 0;
    const bool ws_rect = __builtin_expect(ws_mode != WS_MODE_OFF, 0) && ws_polygon(word(0) >> 24, x, y, n, fill, &fills);
    add_offset(x, y, n);
    if (outside_draw_area(x, y, n))
        return;
    BankSelection bank;
    PacketPrecision precise;
    if (n == 3 && L.textured && L.shaded && !select_packet_bank(&bank, &precise))
        return;
    const DividerDraw divider(n == 4 && !L.textured && !L.shaded, x, y, n);
    if (g_gpu_sq_cap_armed && n == 4 && L.shaded && !L.textured) {
        const uint32_t colour[4] = {word(0), word(2), word(4), word(6)};
        gpu_diag_shaded_quad(x, y, colour);
    }
    if (L.textured && !L.shaded)
        set_modulation_from_command();
    gr_set_semi_transparency(semi_enabled(), blend_mode());
    for (int i = 0; i < fills; i++)
        gr_draw_flat_rect(fill[i].x + g_gpu_state.draw_offset_x, fill[i].y + g_gpu_state.draw_offset_y, fill[i].w,
                          fill[i].h, gpu_rgb15(word(0)));

    if (n == 4 && !reject_a && !reject_b) {
        if (!L.textured && !L.shaded && (flag(k_semi) || ws_rect) && axis_aligned_quad(x, y)) {
            // One rectangle, so that the shared diagonal is not blended twice.
            const int lx = std::min({x[0], x[1], x[2], x[3]}), hx = std::max({x[0], x[1], x[2], x[3]});
            const int ly = std::min({y[0], y[1], y[2], y[3]}), hy = std::max({y[0], y[1], y[2], y[3]});
            if (hx > lx && hy > ly) {
                gr_draw_flat_rect(lx, ly, hx - lx, hy - ly, gpu_rgb15(word(0)));
                gpu_busy_draw(rect_pixels(lx, ly, hx - lx, hy - ly), false, true);
            }
            return;
        }
        if (L.textured && !L.shaded && draw_textured_sprite(L, x, y)) {
            gpu_busy_draw(triangle_pixels(x, y, 0, 1, 2) + triangle_pixels(x, y, 2, 1, 3), true, reads_back());
            return;
        }
    }
    if (!reject_a)
        draw_poly_triangle(L, x, y, 0, 1, 2, &precise);
    if (n == 4 && !reject_b)
        draw_poly_triangle(L, x, y, 2, 1, 3);
}

// ---- lines --------------------------------------------------------------------------------

void exec_line()
{
    const bool shaded = flag(k_shaded);
    int32_t x[2], y[2];
    gpu_parse_vertex(word(1), &x[0], &y[0]);
    gpu_parse_vertex(word(shaded ? 3 : 2), &x[1], &y[1]);
    if (iabs(x[1] - x[0]) > 1023 || iabs(y[1] - y[0]) > 511)
        return;
    if (__builtin_expect(ws_mode != WS_MODE_OFF, 0))
        ws_nw_hud_shift_vertices(x, 2);
    add_offset(x, y, 2);
    if (outside_draw_area(x, y, 2))
        return;
    const DividerDraw divider(!shaded, x, y, 2);
    gr_set_semi_transparency(semi_enabled(), blend_mode());
    gpu_busy_draw(static_cast<uint32_t>(std::max(iabs(x[1] - x[0]), iabs(y[1] - y[0])) + 1), false, reads_back());
    if (shaded)
        gr_draw_shaded_line(x[0], y[0], word(0) & 0xFFFFFFu, x[1], y[1], word(2) & 0xFFFFFFu);
    else
        gr_draw_line(x[0], y[0], x[1], y[1], word(0) & 0xFFFFFFu);
}

// ---- rectangles -------------------------------------------------------------------------------

// The most copies a tiled strip or a repeated rectangle is drawn in.
constexpr int k_ws_copies = 128;

void exec_rectangle(uint32_t op)
{
    const GpuState& g = g_gpu_state;
    const bool textured = flag(k_textured);
    int32_t x, y;
    gpu_parse_vertex(word(1), &x, &y);
    const uint32_t t = textured ? word(2) : 0;
    const int u = tex_u(t), v = tex_v(t), cx = clut_x(t), cy = clut_y(t);
    const uint32_t page = env_page();
    int32_t w, h;
    switch ((op >> 3) & 3u) {
    case 0:  // variable size
        if (textured) {
            w = static_cast<int32_t>(word(3) & 0x3FFu);
            h = static_cast<int32_t>((word(3) >> 16) & 0x1FFu);
        } else {
            w = static_cast<int32_t>(std::min(word(2) & 0xFFFFu, 1023u));
            h = static_cast<int32_t>(std::min(word(2) >> 16, 511u));
        }
        if (w < 1 || h < 1)
            return;
        break;
    case 1:
        w = h = 1;
        break;
    case 2:
        w = h = 8;
        break;
    default:
        w = h = 16;
        break;
    }
    const int32_t texel_w = w, texel_h = h;
    const bool variable_textured = textured && ((op >> 3) & 3u) == 0;
    // A 16 x 16 sprite from a host packet is placed by native code: no
    // transform, no HUD shift.
    const bool host_sprite =
        op >= 0x7C && __builtin_expect(g_bg2d_host_size != 0, 0) && ws_bg2d_host_packet() != 0;
    if (__builtin_expect(ws_mode != WS_MODE_OFF, 0) && !host_sprite) {
        WsStripCopy strip[k_ws_copies];
        const int strips = variable_textured && ws_mode == WS_MODE_SCALED ? ws_tiled_strip(x, strip, k_ws_copies) : 0;
        if (strips > 0) {
            set_modulation_from_command();
            gr_set_semi_transparency(semi_enabled(), blend_mode());
            const int32_t ys = y + g.draw_offset_y;
            for (int i = 0; i < strips; i++) {
                const int32_t xs = strip[i].x + g.draw_offset_x;
                if (rect_outside_draw_area(xs, ys, strip[i].w, h))
                    continue;
                gpu_busy_draw(rect_pixels(xs, ys, strip[i].w, h), true, reads_back());
                gr_draw_textured_rect_scaled(xs, ys, strip[i].w, h, u, v, u + strip[i].texels, v + h, cx, cy, page);
            }
            return;
        }
        w = ws_rectangle(op, &x, &y, w, &h);
    }
    const int32_t xs = x + g.draw_offset_x, ys = y + g.draw_offset_y;
    // A single flat pixel must lie inside the area; of the 16 x 16 ones only
    // the textured form is tested.
    switch ((op >> 3) & 3u) {
    case 1:
        if (!textured) {
            int32_t left, right;
            clip_x(&left, &right);
            if (xs < left || xs > right || ys < g.draw_area_top || ys > g.draw_area_bottom)
                return;
        }
        break;
    case 3:
        if (textured && rect_outside_draw_area(xs, ys, w, h))
            return;
        break;
    default:
        if (rect_outside_draw_area(xs, ys, w, h))
            return;
        break;
    }
    // Its tag may mirror it and name a bank drawn with VRAM's palette.
    BankSelection bank;
    int mirror = 0;
    if (__builtin_expect(host_sprite, 0)) {
        uint32_t id = 0;
        if (ws_bg2d_host_sprite(&mirror, &id) && !bank.select(id, true))
            return;
    }
    if (textured)
        set_modulation_from_command();
    const int32_t dx[2] = {xs, xs + w - 1}, dy[2] = {ys, ys + h - 1};
    const DividerDraw divider(!textured && ((op >> 3) & 3u) == 0, dx, dy, 2);
    gr_set_semi_transparency(semi_enabled(), blend_mode());
    gpu_busy_draw(rect_pixels(xs, ys, w, h), textured, reads_back());
    // A squeezed sprite keeps all its texels.
    if (mirror)
        gr_draw_textured_rect_scaled(xs, ys, w, h, u + w - 1, v, u - 1, v + h, cx, cy, page);
    else if (textured && (w != texel_w || h != texel_h))
        gr_draw_textured_rect_scaled(xs, ys, w, h, u, v, u + texel_w, v + texel_h, cx, cy, page);
    else if (textured)
        gr_draw_textured_rect(xs, ys, w, h, u, v, cx, cy, page);
    else
        gr_draw_flat_rect(xs, ys, w, h, gpu_rgb15(word(0)));
    if (__builtin_expect(ws_mode == WS_MODE_NATIVE_WIDE, 0) && variable_textured) {
        // Copies a tag asks for over the revealed sides.
        int32_t copies[k_ws_copies];
        const int n = ws_nw_repeat_copies(x, w, copies, k_ws_copies);
        for (int i = 0; i < n; i++) {
            const int32_t at = copies[i] + g.draw_offset_x;
            if (rect_outside_draw_area(at, ys, w, h))
                continue;
            if (w != texel_w || h != texel_h)
                gr_draw_textured_rect_scaled(at, ys, w, h, u, v, u + texel_w, v + texel_h, cx, cy, page);
            else
                gr_draw_textured_rect(at, ys, w, h, u, v, cx, cy, page);
        }
    }
}

// ---- fills, copies and transfers -----------------------------------------------------------------

inline int size_w(uint32_t w) { return (w & 0x3FFu) ? static_cast<int>(w & 0x3FFu) : 1024; }
inline int size_h(uint32_t w) { return ((w >> 16) & 0x1FFu) ? static_cast<int>((w >> 16) & 0x1FFu) : 512; }

}  // namespace

extern "C" {

void gp0_exec_fill_rect(void)
{
    const uint32_t w1 = word(1), w2 = word(2);
    const uint32_t x = w1 & 0x3F0u, y = (w1 >> 16) & 0x1FFu;
    const uint32_t w = ((w2 & 0x3FFu) + 15u) & ~15u, h = (w2 >> 16) & 0x1FFu;
    // The fill ignores the drawing area, the offset and the mask bits.
    gr_fill_rect(static_cast<int>(x), static_cast<int>(y), static_cast<int>(w), static_cast<int>(h),
                 gpu_rgb15(word(0)));
    gpu_busy_draw(w * h, false, false);
    gpu_timeline_note(9, y << 16 | x, h << 16 | w);
}

static void exec_copy(void)
{
    const uint32_t s = word(1), d = word(2), sz = word(3);
    gpu_busy_draw(static_cast<uint32_t>(size_w(sz) * size_h(sz)), true, false);  // each pixel read and written
    gr_copy_rect(static_cast<int>(s & 0x3FFu), static_cast<int>((s >> 16) & 0x1FFu), static_cast<int>(d & 0x3FFu),
                 static_cast<int>((d >> 16) & 0x1FFu), size_w(sz), size_h(sz));
}

// Position in word 1, size in word 2 (0 means the full width or height).
struct VramRect {
    uint16_t x, y, w, h;
};
static VramRect transfer_rect(void)
{
    return {static_cast<uint16_t>(word(1) & 0x3FFu), static_cast<uint16_t>((word(1) >> 16) & 0x1FFu),
            static_cast<uint16_t>(size_w(word(2))), static_cast<uint16_t>(size_h(word(2)))};
}

static void exec_cpu_to_vram(void)
{
    GpuState& g = g_gpu_state;
    const VramRect r = transfer_rect();
    g.vram_write_x = r.x;
    g.vram_write_y = r.y;
    g.vram_write_w = r.w;
    g.vram_write_h = r.h;
    gr_vram_upload_begin(r.x, r.y, r.w, r.h);
    gpu_diag_upload_open(r.x, r.y, r.w, r.h);
    g.vram_write_col = g.vram_write_row = 0;
    g.vram_write_remaining = (static_cast<uint32_t>(r.w) * r.h + 1u) / 2u;
    g.gp0_state = GP0_CPU_TO_VRAM;
}

static void exec_vram_to_cpu(void)
{
    GpuState& g = g_gpu_state;
    const VramRect r = transfer_rect();
    g.vram_read_x = r.x;
    g.vram_read_y = r.y;
    g.vram_read_w = r.w;
    g.vram_read_h = r.h;
    gpu_diag_download_open(r.x, r.y, r.w, r.h);
    g.vram_read_col = g.vram_read_row = 0;
    g.vram_read_active = 1;
}

// ---- environment --------------------------------------------------------------------------------------

void gp0_exec_draw_mode(void)
{
    GpuState& g = g_gpu_state;
    const uint32_t w = word(0);
    g.texpage_x = w & 0xFu;
    g.texpage_y = (w >> 4) & 1u;
    g.semi_transparency = (w >> 5) & 3u;
    g.texpage_colors = (w >> 7) & 3u;
    g.dither_enabled = (w >> 9) & 1u;
    gr_set_dither(static_cast<int>(g.dither_enabled));
    g.draw_to_display = (w >> 10) & 1u;
    g.texture_disable = (w >> 11) & 1u;
    g.texture_flip_x = (w >> 12) & 1u;
    g.texture_flip_y = (w >> 13) & 1u;
}

// The native-wide target follows the frame buffer the area draws into.
static void set_draw_area(void)
{
    const GpuState& g = g_gpu_state;
    gr_set_draw_area(g.draw_area_left, g.draw_area_top, g.draw_area_right, g.draw_area_bottom);
    if (__builtin_expect(ws_mode != WS_MODE_OFF, 0))
        ws_nw_sync_target();
}

void gp0_exec_draw_area_tl(void)
{
    GpuState& g = g_gpu_state;
    g.draw_area_left = static_cast<int32_t>(word(0) & 0x3FFu);
    g.draw_area_top = static_cast<int32_t>((word(0) >> 10) & 0x3FFu);
    set_draw_area();
    split_trace_note_draw_area();
    gpu_timeline_note(3, static_cast<uint32_t>(g.draw_area_left), static_cast<uint32_t>(g.draw_area_top));
}

void gp0_exec_draw_area_br(void)
{
    GpuState& g = g_gpu_state;
    g.draw_area_right = static_cast<int32_t>(word(0) & 0x3FFu);
    g.draw_area_bottom = static_cast<int32_t>((word(0) >> 10) & 0x3FFu);
    set_draw_area();
    split_trace_note_draw_area();
}

void gp0_exec_draw_offset(void)
{
    GpuState& g = g_gpu_state;
    g.draw_offset_x = static_cast<int32_t>(word(0) << 21) >> 21;
    g.draw_offset_y = static_cast<int32_t>(word(0) << 10) >> 21;
    g_doff_min_this = std::min(g_doff_min_this, g.draw_offset_y);
    g_doff_max_this = std::max(g_doff_max_this, g.draw_offset_y);
    g_doff_cnt_this++;
    gr_set_draw_offset(g.draw_offset_x, g.draw_offset_y);
}

static void exec_texture_window(void)
{
    g_gpu_state.texture_window_value = word(0) & 0xFFFFFu;
    gr_set_texture_window(g_gpu_state.texture_window_value);
}

static void exec_mask_bits(void)
{
    GpuState& g = g_gpu_state;
    g.set_mask_bit = word(0) & 1u;
    g.check_mask_bit = (word(0) >> 1) & 1u;
    gr_set_mask_bits(static_cast<int>(g.set_mask_bit), static_cast<int>(g.check_mask_bit));
}

// ---- dispatch --------------------------------------------------------------------------------------------

void gp0_dispatch_command(uint32_t op)
{
    op &= 0xFFu;
    if (op == 0x02)
        gp0_exec_fill_rect();
    else if (op < 0x1F || op == 0xE0 || (op >= 0xE7 && op <= 0xEF) || op == 0xFF)
        return;  // no operation
    else if (op >= 0x20 && op < 0x40)
        exec_polygon();
    else if ((op >= 0x40 && op < 0x48) || (op >= 0x50 && op < 0x58))
        exec_line();
    else if (op >= 0x60 && op < 0x80)
        exec_rectangle(op);
    else if (op >= 0x80 && op < 0xA0)
        exec_copy();
    else if (op >= 0xA0 && op < 0xC0)
        exec_cpu_to_vram();
    else if (op >= 0xC0 && op < 0xE0)
        exec_vram_to_cpu();
    else if (op == 0xE1)
        gp0_exec_draw_mode();
    else if (op == 0xE2)
        exec_texture_window();
    else if (op == 0xE3)
        gp0_exec_draw_area_tl();
    else if (op == 0xE4)
        gp0_exec_draw_area_br();
    else if (op == 0xE5)
        gp0_exec_draw_offset();
    else if (op == 0xE6)
        exec_mask_bits();
    else {
        char msg[96];
        std::snprintf(msg, sizeof msg, "GPU GP0 unimplemented command 0x%02X (word 0x%08X)", static_cast<unsigned>(op),
                      static_cast<unsigned>(word(0)));
        std::fprintf(stderr, "kestravin: %s\n", msg);
        trap_crash(msg);
    }
}

}  // extern "C"

// A HUD item that both halves of a split screen show is drawn once for
// each half. The guest sees one command: the second copy takes no GPU
// time.
static void gp0_dispatch_shared_item(uint32_t op)
{
    ws_shared_ui_copy = 0;
    gp0_dispatch_command(op);
    const GpuTimeline once = g_gpu_timeline;
    ws_shared_ui_copy = 1;
    gp0_dispatch_command(op);
    g_gpu_timeline = once;
    ws_shared_ui_copy = -1;
}

void gp0_execute_command(void)
{
    GpuCounters& c = g_gpu_counters;
    const uint32_t op = word(0) >> 24;
    c.gp0_opcode_count[op]++;
    // A 2D background's view (host packets, the anchored camera) reaches
    // the wide surface before the command draws.
    if (__builtin_expect(g_ws_view_hooks != 0, 0))
        ws_view_before_command(op);
    if (op >= 0x20 && op < 0x80) {
        c.gp0_draw_count++;
        if (ws_census_on)
            ws_census_note_command(op);
    } else if (op <= 0x01) {
        c.gp0_nop_count++;
    } else if (op == 0x02) {
        c.gp0_fill_count++;
    } else if (op >= 0x80 && op < 0xE0) {
        c.gp0_copy_count++;
    } else if (op >= 0xE1 && op <= 0xE6) {
        c.gp0_env_count++;
    }
    // The widescreen engine's evidence that the frame is a widened world,
    // and the frame's backdrop phase.
    if (__builtin_expect(ws_mode != 0, 0)) {
        ws_bg_phase_note(op);
        if (op >= 0x20 && op < 0x40)
            gpu_ws_note_polygon(op);
        ws_bdx_note_command(op);
        if (op >= 0x20 && op < 0x80 && ws_auto_ui_shared_item()) {
            gp0_dispatch_shared_item(op);
            return;
        }
    }
    gp0_dispatch_command(op);
}
