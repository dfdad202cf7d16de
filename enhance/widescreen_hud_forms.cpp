// The rarer screen forms the GPU command processor meets: screen masks
// whose revealed sides are filled in their colour, the split screen's
// divider (drawn into the ordinary frame buffer only), tiled strips
// repeated across the squeezed screen, and rectangles repeated over the
// revealed sides. Each is a mod's or the title's tag on a packet (see
// widescreen_tags.cpp); coordinates are before the draw offset unless
// said otherwise.
#include <algorithm>

#include "enhance/widescreen.h"
#include "enhance/widescreen_hooks.h"
#include "enhance/widescreen_internal.h"
#include "runtime/gpu/gpu.h"

namespace {

int32_t display_height()
{
    GpuDisplayInfo d;
    gpu_get_display_info(&d);
    return d.height != 0 ? d.height : 240;
}

// Floor and ceiling of a / b for b > 0.
int64_t floor_div(int64_t a, int64_t b) { return a >= 0 ? a / b : -((-a + b - 1) / b); }
int64_t ceil_div(int64_t a, int64_t b) { return -floor_div(-a, b); }

}  // namespace

extern "C" {

int ws_nw_screen_mask_fill(const int32_t* xs, const int32_t* ys, WsFill* out)
{
    if (!ws_native_wide_active() || !ws_axis_aligned_quad(xs, ys) || !ws_screen_mask_tagged())
        return -1;
    const int32_t lo_x = *std::min_element(xs, xs + 4), hi_x = *std::max_element(xs, xs + 4);
    const int32_t lo_y = *std::min_element(ys, ys + 4), hi_y = *std::max_element(ys, ys + 4);
    const int32_t b = ws_view_base(), w = ws_disp_w(), h = display_height();
    const bool covers = lo_y <= 0 && hi_y >= h, inside = lo_y >= 0 && hi_y <= h;
    if (lo_x > b || hi_x < b + w || !(covers || inside))
        return -1;
    const int32_t m = draw_area_wide_x_margin();
    int n = 0;
    if (hi_y > lo_y && lo_x > b - m)
        out[n++] = {b - m, lo_y, lo_x - (b - m), hi_y - lo_y};
    if (hi_y > lo_y && hi_x < b + w + m)
        out[n++] = {hi_x, lo_y, b + w + m - hi_x, hi_y - lo_y};
    return n;
}

int ws_nw_divider(const int32_t* xs, const int32_t* ys, int n, uint32_t colour, int semi)
{
    if (semi || (colour & 0xFFFFFFu) != 0 || n < 1 || ws_mode != WS_MODE_NATIVE_WIDE ||
        !ws_local_viewport_layout(nullptr, nullptr, nullptr, nullptr))
        return 0;
    GpuDisplayInfo d;
    gpu_get_display_info(&d);
    if (d.width <= 0 || d.height <= 0)
        return 0;
    const int32_t lo_x = *std::min_element(xs, xs + n), hi_x = *std::max_element(xs, xs + n);
    const int32_t lo_y = *std::min_element(ys, ys + n), hi_y = *std::max_element(ys, ys + n);
    const int32_t c = d.display_x + d.width / 2;
    return hi_x - lo_x <= 1 && lo_x >= c - 1 && lo_x <= c + 1 && lo_y <= d.display_y &&
           hi_y >= d.display_y + d.height - 1;
}

int ws_tiled_strip(int32_t x, WsStripCopy* out, int max)
{
    WsScreenTag t{};
    if (max < 1 || !ws_screen_tag(&t) || t.step == 0 || t.width < 1 || ws_xnum <= 0 || ws_xden <= 0)
        return 0;
    // The tag knows the tile; the sprite may span several (a texture
    // window repeating it), which the copies must not overlap.
    const int32_t w = static_cast<int32_t>(t.width);
    // The game's x range that the squeeze about the anchor puts on screen.
    const int64_t a = t.anchor_x, b = ws_view_base(), sw = ws_disp_w(), step = t.step;
    const int64_t left = a + floor_div((b - a) * ws_xden, ws_xnum), right = a + ceil_div((b + sw - a) * ws_xden, ws_xnum);
    const int64_t k_lo = floor_div(left - w - x, step) + 1, k_hi = ceil_div(right - x, step) - 1;
    const int32_t cw = ws_squeezed_width(w);
    int n = 0;
    for (int64_t k = k_lo; k <= k_hi && n < max; k++)
        out[n++] = {ws_squeeze(static_cast<int32_t>(x + k * step), static_cast<int32_t>(a)), cw, w};
    return n;
}

int ws_nw_repeat_copies(int32_t x, int32_t w, int32_t* out, int max)
{
    int32_t step = 0;
    if (w < 1 || !ws_native_wide_active() || !ws_repeat_rect_step(&step) || step < 1)
        return 0;
    const int32_t m = draw_area_wide_x_margin();
    if (m <= 0)
        return 0;
    const int64_t b = ws_view_base(), sw = ws_disp_w();
    int n = 0;
    // Leftwards into the left side, rightwards into the right one; copies
    // wholly on the 4:3 screen are the game's to draw.
    for (int64_t cx = int64_t(x) - step; cx + w > b - m && n < max; cx -= step)
        if (cx < b)
            out[n++] = static_cast<int32_t>(cx);
    for (int64_t cx = int64_t(x) + step; cx < b + sw + m && n < max; cx += step)
        if (cx + w > b + sw)
            out[n++] = static_cast<int32_t>(cx);
    return n;
}

}  // extern "C"
