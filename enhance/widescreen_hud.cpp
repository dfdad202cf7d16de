// HUD placement and screen transforms: what the GPU applies to a drawing
// command's vertices before it adds the draw offset. Scaled mode squeezes
// the whole picture by xnum/xden, so 2D elements are moved and resized
// about an anchor to keep their proportions; native-wide mode shifts
// elements that belong to a screen edge by the native-wide offset O and
// widens full-screen rectangles over the revealed sides. The back end's
// wide target follows the game's drawing area from here too.
//
// round(a/b) below is halves away from zero; S(v, a) = a + round((v - a) ·
// xnum / xden) is the squeeze of v about the anchor a.
#include <cmath>

#include "enhance/widescreen.h"
#include "enhance/widescreen_hooks.h"
#include "enhance/widescreen_internal.h"
#include "runtime/gpu/gpu.h"
#include "runtime/gpu/gpu_renderer.h"

namespace {

// Integer division truncates toward zero, so half the divisor is added with the sign of a first:
// -7/2 becomes (-7 - 1)/2 = -4, mirroring 7/2 = 4. b must be positive.
int64_t div_round(int64_t a, int64_t b) { return (a < 0 ? a - b / 2 : a + b / 2) / b; }

int32_t squeeze(int32_t v, int32_t a) { return ws_squeeze(v, a); }
int32_t squeezed_width(int32_t w) { return ws_squeezed_width(w); }

bool squeezed() { return ws_xnum != ws_xden && ws_xden > 0; }

// The frame buffer the drawing area belongs to, as a wide target: the
// local viewport's half, the displayed rectangle, or a known base.
bool target_base(int32_t* base)
{
    GpuDisplayInfo d;
    gpu_get_display_info(&d);
    GpuDrawArea a;
    gpu_get_draw_area(&a);
    int32_t lbase = 0, local = 0;
    // While the local viewport layout is active it alone decides: an area outside that half fails
    // here and never reaches the display or known-base tests below.
    if (ws_local_viewport_layout(&lbase, &local, nullptr, nullptr)) {
        if (d.width > 0 && d.height > 0 && a.left < lbase + local && a.right >= lbase && a.top <= a.bottom) {
            *base = lbase;
            return true;
        }
        return false;
    }
    // The drawing area's right and bottom are inclusive while the display's far edges are
    // exclusive, hence < on one side and >= on the other. With display_x 0 and width 320, an area
    // starting at 319 still counts and one starting at 320 does not.
    if (!d.depth24 && !d.disabled && d.width > 0 && d.height > 0 && a.left < d.display_x + d.width &&
        a.right >= d.display_x && a.top < d.display_y + d.height && a.bottom >= d.display_y) {
        *base = d.display_x;
        return true;
    }
    // A buffer that is not on display is recognised only when the area's left edge equals a known
    // base exactly.
    for (int32_t i = 0; i < ws_fb_n; i++)
        if (a.left == ws_fb_base[i]) {
            *base = a.left;
            return true;
        }
    return false;
}

int32_t disp_h()
{
    GpuDisplayInfo d;
    gpu_get_display_info(&d);
    return d.height != 0 ? d.height : 240;
}

}  // namespace

extern "C" {

int32_t ws_squeeze(int32_t v, int32_t a)
{
    // The product is taken in 64 bits, and a denominator of 0 or less is replaced by 1 so nothing
    // divides by zero. At 3/4, v = 300 about a = 320 gives 320 - 15 = 305; v = a stays put.
    return a + static_cast<int32_t>(div_round(int64_t(v - a) * ws_xnum, ws_xden > 0 ? ws_xden : 1));
}

int32_t ws_squeezed_width(int32_t w)
{
    const int32_t s = static_cast<int32_t>(div_round(int64_t(w) * ws_xnum, ws_xden > 0 ? ws_xden : 1));
    // A thin element never vanishes. The width is rounded apart from the position, so a right edge
    // can land a pixel off its own squeeze: at 3/4 about 0, x = 2, w = 2 ends at 2 + 2 = 4, while
    // S(4, 0) = 3.
    return s > 1 ? s : 1;
}

int32_t ws_nw_hud_corners = 0, ws_nw_hud_tag_rects = 0;
// An empty range (lo >= hi) matches no packet, which is the initial state.
uint32_t ws_nw_left_hud_lo = 0, ws_nw_left_hud_hi = 0;
int32_t ws_auto_ui_proportional = 0;
// Negative for no shared copy, 0 for the left half's copy, any other value for the right half's.
int32_t ws_shared_ui_copy = -1;

int32_t gpu_ws_set_nw_hud_corners(int32_t flag) { return ws_nw_hud_corners = flag != 0; }
int32_t gpu_ws_set_nw_hud_tag_rects(int32_t flag) { return ws_nw_hud_tag_rects = flag != 0; }
void gpu_ws_set_nw_left_hud_packet_range(uint32_t lo, uint32_t hi)
{
    // Dropping the segment bits makes mirrored addresses compare equal; ws_nw_hud_shift masks the
    // command's source the same way.
    ws_nw_left_hud_lo = lo & 0x1FFFFFFFu;
    ws_nw_left_hud_hi = hi & 0x1FFFFFFFu;
}
void gpu_ws_set_auto_ui_proportional(int32_t flag) { ws_auto_ui_proportional = flag != 0; }

// ---- the native-wide target -------------------------------------------------------------------------

void ws_nw_sync_target(void)
{
    if (!ws_native_wide_active()) {
        gr_wide_set_view(0, 0, 0, 0);
        gr_wide_disable_target();
        return;
    }
    gr_wide_configure(ws_nw_present_width(), ws_nw_offset());
    int32_t base = 0;
    // An area that belongs to no known frame buffer, such as an off-screen one, switches the wide
    // target off until a later call finds a base again.
    if (target_base(&base))
        gr_wide_set_target(base);
    else
        gr_wide_disable_target();
}

int32_t draw_area_wide_x_margin(void)
{
    int32_t base = 0;
    // Uses the same base test as ws_nw_sync_target, so the margin is 0 whenever that would disable
    // the target, and mask fills and repeated copies then add nothing.
    return ws_native_wide_active() && target_base(&base) ? ws_nw_offset() : 0;
}

// ---- sizes and anchors ------------------------------------------------------------------------------------

int32_t ws_ui_anchor_for_bounds(int32_t x, int32_t w, int32_t screen_w)
{
    // d is six times the element's centre, so the thirds of the screen fall at 2 and 4 times
    // screen_w without fractions. On 320, x = 90, w = 20 gives 600 < 640 and anchors at 0; x = 100
    // gives 660 and anchors at 160. A centre exactly on a boundary goes to the middle.
    const int64_t d = 6 * int64_t(x) + 3 * int64_t(w);
    return d < 2 * int64_t(screen_w) ? 0 : d > 4 * int64_t(screen_w) ? screen_w : screen_w / 2;
}

// Returns 1 only in scaled mode with a real squeeze and an explicit anchor; its sign picks the
// view's left edge, centre or right edge. out may be null and is untouched on 0.
int ws_projection_hud_anchor(int32_t* out)
{
    int8_t sign = 0;
    if (ws_mode != WS_MODE_SCALED || !squeezed() || !ws_explicit_hud_anchor(&sign))
        return 0;
    const int32_t b = ws_view_base(), w = ws_disp_w();
    if (out)
        *out = sign < 0 ? b : sign > 0 ? b + w : b + w / 2;
    return 1;
}

double ws_auto_ui_size(void)
{
    if (!ws_auto_ui_proportional || ws_mode == WS_MODE_NATIVE_WIDE || ws_xden <= 0)
        return 1.0;
    // A squeeze of 3/4 or milder keeps full size. At 1/2, q is 2/3 and the size about 0.816; it
    // applies to both axes, on top of the horizontal squeeze.
    const double q = double(ws_xnum) * (4.0 / 3.0) / double(ws_xden);
    return q >= 1.0 ? 1.0 : std::sqrt(q);
}

int32_t ws_ui_x(int32_t x, int32_t a, double s)
{
    if (s >= 1.0)
        return squeeze(x, a);
    return a + static_cast<int32_t>(std::lround(s * (double(ws_xnum) * double(x - a) / double(ws_xden))));
}

int32_t ws_shared_ui_delta(void)
{
    if (ws_shared_ui_copy < 0)
        return 0;
    const int32_t w = ws_disp_w();
    // Shared items are anchored at the screen centre by the prepass, so this moves them to the
    // centre of one half: -80 or +80 on a 320 screen. Callers add it after squeezing, so the move
    // itself is not squeezed.
    return ws_shared_ui_copy == 0 ? w / 4 - w / 2 : 3 * w / 4 - w / 2;
}

int ws_axis_aligned_quad(const int32_t* xs, const int32_t* ys)
{
    int32_t lx = xs[0], hx = xs[0], ly = ys[0], hy = ys[0];
    for (int i = 1; i < 4; i++) {
        lx = xs[i] < lx ? xs[i] : lx, hx = xs[i] > hx ? xs[i] : hx;
        ly = ys[i] < ly ? ys[i] : ly, hy = ys[i] > hy ? ys[i] : hy;
    }
    if (lx == hx || ly == hy)
        return 0;
    int seen = 0;
    for (int i = 0; i < 4; i++) {
        if ((xs[i] != lx && xs[i] != hx) || (ys[i] != ly && ys[i] != hy))
            return 0;
        // Each vertex sets the bit of the corner it sits on, so vertex order does not matter. A
        // repeated corner leaves another bit clear, and the total falls short of 15.
        seen |= 1 << ((xs[i] == hx ? 1 : 0) + (ys[i] == hy ? 2 : 0));
    }
    return seen == 15;
}

// ---- auto-UI items -----------------------------------------------------------------------------------------
// The ordering-table prepass found the command in the frame's HUD: it is
// squeezed about its group's anchor (and, at a proportional size below 1,
// scaled about it) instead of about the screen centre. A mod's projection
// HUD anchor comes first; a mod HUD anchor in native-wide mode or a tag
// leaves the command to its own transforms.

namespace {

bool left_to_tags()
{
    int8_t sign = 0;
    return (ws_mode == WS_MODE_NATIVE_WIDE && ws_explicit_hud_anchor(&sign)) || psx_ws_prim_is_tagged();
}

// Whole-screen boxes and large panels are not UI.
bool too_big_for_ui(int32_t x, int32_t y, int32_t w, int32_t h)
{
    const int32_t b = ws_view_base(), sw = ws_disp_w(), sh = disp_h();
    const bool whole = x <= b && int64_t(x) + w >= int64_t(b) + sw && y <= 0 && int64_t(y) + h >= sh;
    // On a 320x240 screen a 161x61 panel is refused but a 161x60 bar passes: the second test needs
    // both dimensions to exceed their limits.
    return whole || (w > sw / 2 && h > sh / 4);
}

int32_t ui_offset(int32_t v, int32_t a, double s)
{
    if (s >= 1.0)
        return squeeze(v, a) - a;
    return static_cast<int32_t>(std::lround(double(ws_xnum) * double(v - a) / double(ws_xden) * s));
}

}  // namespace

int ws_auto_ui_transform_part(int32_t* xs, int32_t* ys, int n)
{
    int32_t a = 0;
    // The mod's anchor needs no plan item, so this path also works when the prepass found nothing,
    // and it is not counted as an automatic transform.
    if (ws_projection_hud_anchor(&a)) {
        for (int i = 0; i < n; i++)
            xs[i] = squeeze(xs[i], a);
        return 1;
    }
    if (left_to_tags())
        return 0;
    // The lookup also compares the command's words with the plan. A mismatch discards the whole
    // plan, so later commands of the list get no item either.
    const WsUiItem* it = ws_auto_ui_item();
    if (!it)
        return 0;
    const double s = ws_auto_ui_size();
    const int32_t d = ws_shared_ui_delta();
    for (int i = 0; i < n; i++) {
        // Anchors already include the view base. y changes only at a size below 1, since the
        // squeeze is purely horizontal.
        xs[i] = it->anchor_x + ui_offset(xs[i], it->anchor_x, s) + d;
        if (s < 1.0)
            ys[i] = it->anchor_y + static_cast<int32_t>(std::lround(double(ys[i] - it->anchor_y) * s));
    }
    ws_auto_ui_note_transform();
    return 1;
}

int ws_auto_ui_transform_quad(int32_t* xs, int32_t* ys)
{
    int32_t a = 0;
    if (ws_projection_hud_anchor(&a)) {
        for (int i = 0; i < 4; i++)
            xs[i] = squeeze(xs[i], a);
        return 1;
    }
    if (left_to_tags())
        return 0;
    // Rotated or skewed quads skip the size test, as their bounding box says little about them;
    // the plan lookup still decides.
    if (!ws_axis_aligned_quad(xs, ys))
        return ws_auto_ui_transform_part(xs, ys, 4);
    int32_t lx = xs[0], hx = xs[0], ly = ys[0], hy = ys[0];
    for (int i = 1; i < 4; i++)
        lx = xs[i] < lx ? xs[i] : lx, hx = xs[i] > hx ? xs[i] : hx, ly = ys[i] < ly ? ys[i] : ly,
        hy = ys[i] > hy ? ys[i] : hy;
    if (too_big_for_ui(lx, ly, hx - lx, hy - ly))
        return 0;
    return ws_auto_ui_transform_part(xs, ys, 4);
}

int ws_auto_ui_transform_rect(int32_t* x, int32_t* y, int32_t* w, int32_t* h)
{
    int32_t a = 0;
    if (*w <= 0)
        return 0;
    if (ws_projection_hud_anchor(&a)) {
        *x = squeeze(*x, a);
        *w = squeezed_width(*w);
        return 1;
    }
    if (left_to_tags() || too_big_for_ui(*x, *y, *w, *h))
        return 0;
    const WsUiItem* it = ws_auto_ui_item();
    if (!it)
        return 0;
    const double s = ws_auto_ui_size();
    const int32_t d = ws_shared_ui_delta(), ax = it->anchor_x, ay = it->anchor_y;
    if (s >= 1.0) {
        *x = squeeze(*x, ax) + d;
        *w = squeezed_width(*w);
    } else {
        // Both edges are scaled and the width is their difference, so elements sharing an edge
        // still meet after rounding. The height follows the same way: at s = 0.5, offsets 10 to 15
        // become 5 to 8, and a neighbour from 15 starts at 8.
        const int32_t x0 = ws_ui_x(*x, ax, s), x1 = ws_ui_x(*x + *w, ax, s);
        const int32_t u = static_cast<int32_t>(std::lround(double(*y - ay) * s));
        const int32_t m = static_cast<int32_t>(std::lround(double(*y + *h - ay) * s));
        *x = x0 + d;
        *w = x1 - x0 > 1 ? x1 - x0 : 1;
        *y = ay + u;
        *h = m - u > 1 ? m - u : 1;
    }
    ws_auto_ui_note_transform();
    return 1;
}

// ---- sprites, screen tags and full-screen rectangles --------------------------------------------------------

int32_t ws_sprt_fixed_transform(int32_t* x, int32_t* y, int32_t w, int32_t* h)
{
    // The result is the new width, and 0 means nothing was changed; a transformed width is at
    // least 1, so the two cannot be confused. A tagged anchor wins over the prepass item, which
    // wins over the thirds rule.
    if (!squeezed() || gpu_ws_present_native_43())
        return 0;
    int32_t a = 0;
    if (ws_tagged_anchor(&a)) {
        *x = squeeze(*x, a);
        return squeezed_width(w);
    }
    int32_t ww = w;
    if (ws_auto_ui_transform_rect(x, y, &ww, h))
        return ww;
    if (!ws_hud_sprt)
        return 0;
    const int32_t b = ws_view_base(), sw = ws_disp_w();
    // The thirds are measured from the view base. With base 320 and width 320, x = 560, w = 40
    // gives 1560 > 1280 and anchors at 640; at 3/4 it becomes x = 580, w = 30.
    const int64_t d = 6 * int64_t(*x) + 3 * int64_t(w) - 6 * int64_t(b);
    a = d > 4 * int64_t(sw) ? b + sw : d >= 2 * int64_t(sw) ? b + sw / 2 : b;
    *x = squeeze(*x, a);
    return squeezed_width(w);
}

int ws_screen_transform_quad(int32_t* xs)
{
    WsScreenTag t;
    if (!ws_screen_tag(&t))
        return 0;
    // An empty tag range means a plain squeeze about one anchor, and taking it here keeps the
    // divisor below positive.
    if (t.x0 >= t.x1) {
        for (int i = 0; i < 4; i++)
            xs[i] = squeeze(xs[i], t.anchor_x);
        return 1;
    }
    // Each end of the range is squeezed about its own anchor and the vertices are interpolated
    // between the results. With 0 to 320 anchored at 0 and 320, both ends stay and the element
    // keeps its full span.
    const int64_t l = squeeze(t.x0, t.left), r = squeeze(t.x1, t.right);
    for (int i = 0; i < 4; i++)
        xs[i] = static_cast<int32_t>(l + div_round((int64_t(xs[i]) - t.x0) * (r - l), int64_t(t.x1) - t.x0));
    return 1;
}

int ws_expand_fullscreen_rect(int32_t* x, int32_t* y, int32_t* w, int32_t* h)
{
    if (!ws_native_wide_active())
        return 0;
    const int32_t b = ws_view_base(), sw = ws_disp_w(), o = ws_nw_offset();
    // Only a rectangle covering the whole view on all four sides is widened: with O = 53, x = 0, w
    // = 320 becomes x = -53, w = 426.
    if (*x > b || *y > 0 || *x + *w < b + sw || *y + *h < disp_h())
        return 0;
    *x -= o;
    *w += 2 * o;
    return 1;
}

// ---- the native-wide HUD shift --------------------------------------------------------------------------

int32_t ws_nw_hud_shift(int32_t x, int32_t w)
{
    const int32_t o = ws_nw_offset();
    // A mod's world primitive among host packets stays where it is.
    if (!ws_native_wide_active() || o <= 0 || (g_bg2d_host_size != 0 && ws_tagged_world_primitive()))
        return 0;
    int8_t sign = 0;
    // A role or explicit anchor is final: a sign of 0 holds the element in place without trying
    // the position rule.
    if (ws_hud_role(&sign) || ws_explicit_hud_anchor(&sign))
        return sign * o;
    int32_t count = 0;
    uint32_t source = 0;
    gpu_gp0_current_command(&count, &source);
    const uint32_t at = source & 0x1FFFFFFFu;
    // The no-address value is tested before masking, because the masked form would look like an
    // ordinary address.
    const bool left_hud = ws_nw_left_hud_lo < ws_nw_left_hud_hi && source != 0xFFFFFFFFu && at >= ws_nw_left_hud_lo &&
                          at < ws_nw_left_hud_hi;
    if (!left_hud && !ws_nw_hud_corners)
        return 0;
    if (ws_anchor_address() != 0 && !ws_nw_hud_tag_rects && psx_ws_prim_is_tagged())
        return 0;
    const int64_t d = 6 * int64_t(x) + 3 * int64_t(w) - 6 * int64_t(ws_view_base()), sw = ws_disp_w();
    // The left-HUD range only admits a packet to this rule; its direction still comes from its
    // position, so one in the right third moves right.
    return d < 2 * sw ? -o : d > 4 * sw ? o : 0;
}

void ws_nw_hud_shift_vertices(int32_t* xs, int n)
{
    int8_t sign = 0;
    int32_t shift;
    if (ws_native_wide_active() && ws_nw_offset() >= 1 && ws_explicit_hud_anchor(&sign)) {
        shift = sign * ws_nw_offset();
    } else if (ws_anchor_address() != 0) {
        return;
    } else {
        // One shift is taken from the bounding box and given to every vertex, so the shape is not
        // distorted. n must be at least 1.
        int32_t lo = xs[0], hi = xs[0];
        for (int i = 1; i < n; i++)
            lo = xs[i] < lo ? xs[i] : lo, hi = xs[i] > hi ? xs[i] : hi;
        shift = ws_nw_hud_shift(lo, hi - lo);
    }
    for (int i = 0; i < n; i++)
        xs[i] += shift;
}

// ---- screen masks and reveals ----------------------------------------------------------------------------

int ws_nw_radial_mask_transform(int32_t* xs, int32_t* ys)
{
    float k = 0;
    if (!ws_native_wide_active() || psx_ws_x_margin() <= 0 || !ws_radial_tag_scale(&k))
        return 0;
    // An unusable factor still returns 1: the mask counts as handled, with its vertices unmoved.
    if (!std::isfinite(k) || k < 1.0f || k > 64.0f)
        return 1;
    const double cx = ws_disp_w() / 2.0, cy = disp_h() / 2.0;
    for (int i = 0; i < 4; i++) {
        // Scaling is about the display centre: at k = 1.5 on a 320 screen, x = 0 goes to -80 and x
        // = 320 to 400.
        xs[i] = static_cast<int32_t>(std::llround((xs[i] - cx) * k + cx));
        ys[i] = static_cast<int32_t>(std::llround((ys[i] - cy) * k + cy));
    }
    return 1;
}

void ws_nw_black_reveal(int32_t y, int32_t h)
{
    int32_t base = 0;
    if (!ws_native_wide_active() || h < 1 || !target_base(&base) || !ws_black_reveal_tagged())
        return;
    GpuDrawArea a;
    gpu_get_draw_area(&a);
    // y arrives before the draw offset, so the offset is added here to reach frame buffer rows.
    gr_wide_clear_margins(base, y + a.offset_y, h, 0, 3);
}

}  // extern "C"
