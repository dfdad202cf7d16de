// Backdrops: the sky or distant scenery a game draws behind its world for
// 320 columns leaves the revealed sides empty in native-wide mode. Stores of
// a backdrop x at listed sites are widened about the screen centre; values
// the game computes to decide how much backdrop to prepare are widened
// (automatic preload, detected by the interpreter, each change noted in a
// ring); draws of the frame's backdrop phase are classed so that the
// renderer stretches them, and full-width backdrop quads are stretched to
// the wide surface here.
#include <cstdio>

#include "enhance/widescreen.h"
#include "enhance/widescreen_hooks.h"
#include "enhance/widescreen_internal.h"
#include "debug/debug_hooks.h"
#include "runtime/gpu/gpu.h"
#include "runtime/gpu/gpu_renderer.h"

namespace {

// A power of two divides the 32-bit sequence range evenly, so slots stay consecutive even when
// s_bd_ring_seq wraps to 0.
constexpr uint32_t k_ring = 512;

WsShortSites s_sites;

// One widened preload value. Entries written by psx_ws_backdrop_value have pc 0 and kind 1 (left)
// or 2 (right); those from psx_ws_backdrop_ring_note carry whatever the caller passes.
struct RingEntry {
    uint32_t frame, pc, before, after, base, dl;
    int32_t kind, magnitude, ext, cam, cnt;
};
RingEntry s_ring[k_ring];
uint32_t s_bd_ring_seq = 0;

int32_t s_bg_phase_frame = -1;
int32_t s_bg_phase_over = 0;

uint32_t frame_now() { return static_cast<uint32_t>(s_frame_count); }

// a / b rounded to nearest, halves away from zero (b > 0).
int64_t div_round(int64_t a, int64_t b) { return (a < 0 ? a - b / 2 : a + b / 2) / b; }

// The frame's backdrop phase starts with its first command and ends at the
// first shaded polygon.
void phase_new_frame()
{
    const int32_t f = static_cast<int32_t>(frame_now());
    // The reset is lazy: whichever caller first runs in a new frame reopens the phase, so no
    // separate frame-start call is needed.
    if (s_bg_phase_frame != f) {
        s_bg_phase_frame = f;
        s_bg_phase_over = 0;
    }
}

void ring_put(const RingEntry& e) { s_ring[s_bd_ring_seq++ % k_ring] = e; }

}  // namespace

extern "C" {

// One-shot flag: while nonzero, the next psx_ws_backdrop_value writes no ring entry, leaving the
// note to its caller, and clears the flag.
int32_t g_ws_bd_from_interp = 0;
uint32_t g_ws_backdrop_lo = 0, g_ws_backdrop_hi = 0;
int32_t g_ws_bd_margin = 0;
int32_t ws_nw_backdrop = 0, ws_nw_phase_backdrop = 0, ws_nw_textured_edges = 0;
int32_t ws_nw_flat_backdrop = 0;
int g_ws_bd_stretch_on = 1;
int g_ws_bd_stretch_pct = 0;
int g_ws_bd_phase_mode = 1;
int g_ws_bd_phase_thresh = 24;
int g_ws_tex_edge_pct = 0;
int32_t g_dbg_mode = 0, g_dbg_clut = 0;
uint32_t g_dbg_lo = 0, g_dbg_hi = 0;
int32_t g_dbg_match_n = 0, g_dbg_match_tagged = 0;
int32_t g_bdg_applied = 0, g_bdg_prims = 0, g_bdg_cur = 0, g_bdg_base = 0, g_bdg_w = 0, g_bdg_off = 0;
uint32_t g_bdg_src_lo = 0, g_bdg_src_hi = 0;

int32_t gpu_ws_set_adaptive_backdrop_preload(int32_t flag) { return g_ws_bd_margin = flag ? -2 : 0; }
void gpu_ws_set_backdrop_margin(int32_t margin) { g_ws_bd_margin = margin; }
int32_t gpu_ws_backdrop_margin(void) { return g_ws_bd_margin; }

// Clears the results only; g_dbg_mode, g_dbg_clut, g_dbg_lo and g_dbg_hi keep their values across
// a reset.
void ws_backdrop_gate_reset(void)
{
    g_dbg_match_n = g_dbg_match_tagged = 0;
    g_bdg_applied = g_bdg_prims = g_bdg_cur = g_bdg_base = g_bdg_w = g_bdg_off = 0;
    g_bdg_src_lo = g_bdg_src_hi = 0;
}
int32_t gpu_ws_set_nw_backdrop(int32_t flag) { return ws_nw_backdrop = flag != 0; }
int32_t gpu_ws_set_nw_phase_backdrop(int32_t flag) { return ws_nw_phase_backdrop = flag != 0; }
void gpu_ws_set_nw_textured_edges(int32_t flag, int32_t percent)
{
    ws_nw_textured_edges = flag != 0;
    g_ws_tex_edge_pct = percent;
}
int32_t gpu_ws_set_nw_flat_backdrop(int32_t flag) { return ws_nw_flat_backdrop = flag != 0; }
int gpu_ws_nw_flat_backdrop_enabled(void) { return ws_nw_flat_backdrop; }

void ws_display_off_clear_reveal(void)
{
    if (!ws_clear_reveal || ws_mode != WS_MODE_NATIVE_WIDE)
        return;
    for (int32_t i = 0; i < ws_fb_n; i++)
        gr_wide_clear_margins(ws_fb_base[i], 0, 512, 0, 3);
}

// ---- backdrop x sites ------------------------------------------------------------------------------

void psx_ws_set_backdrop_sites(const uint32_t* addresses, int32_t count)
{
    // The list is replaced before the hooks are refreshed, so the refresh works from the new
    // sites.
    s_sites.set(addresses, count);
    ws_refresh_interp_hooks();
}

int ws_backdrop_sites_any(void) { return s_sites.n > 0; }

int psx_ws_is_backdrop_site(uint32_t pc) { return s_sites.has(pc); }

// Scales x about the display's centre, which stays fixed. Native-wide pushes outwards: with base
// 0, w 320 and 53 columns each side, x 0 becomes 160 - 160 * 426 / 320 = -53 and x 320 becomes
// 373.
int32_t psx_ws_backdrop_x(int16_t x16)
{
    const int64_t w = ws_disp_w(), c = ws_view_base() + w / 2, r = int64_t(x16) - c;
    if (ws_native_wide_active())
        return static_cast<int32_t>(c + div_round((w + 2 * int64_t(ws_nw_offset())) * r, w));
    if (ws_xnum == ws_xden || gpu_ws_present_native_43())
        return x16;
    // Scaled mode pulls inwards instead: at 3/4 with base 0 and w 320, x 0 becomes 160 - 120 = 40.
    return static_cast<int32_t>(c + div_round(r * ws_xnum, ws_xden));
}

// ---- automatic preload -------------------------------------------------------------------------------

int psx_ws_backdrop_preload(void)
{
    return ws_auto_backdrop_on_cfg && ws_mode == WS_MODE_NATIVE_WIDE && !gpu_ws_present_native_43();
}

// Moves a preload bound outwards by the configured policy: up when right is nonzero, down
// otherwise. Without automatic preload the value comes back unchanged and nothing is noted.
int32_t psx_ws_backdrop_value(uint32_t value, int right, int32_t magnitude)
{
    const int from_interp = g_ws_bd_from_interp;
    // Cleared before the early return below, so a flag left by one call can't silence the ring
    // entry of a later one.
    g_ws_bd_from_interp = 0;
    if (!psx_ws_backdrop_preload())
        return static_cast<int32_t>(value);
    const int64_t v = static_cast<int32_t>(value);
    int64_t out;
    if (g_ws_bd_margin == -2) {
        const int64_t m = psx_ws_x_margin(), w = ws_disp_w();
        const int64_t step = magnitude < 0 ? -int64_t(magnitude) : magnitude;
        int64_t h = 0;
        if (step != 0 && m >= 1 && w >= 1) {
            // The margin's share of the magnitude, rounded up so that a partly revealed step is
            // still prepared: margin 53, magnitude 16 and width 320 give (848 + 319) / 320 = 3, so
            // 20 becomes 23 on the right or 17 on the left.
            h = (m * step + w - 1) / w;
            h = h > 0x3FFF ? 0x3FFF : h;
        }
        out = right ? v + h : v - h;
        // Keeps the result a non-negative signed halfword. This applies even when the magnitude is
        // 0 and h adds nothing.
        out = out < 0 ? 0 : out > 0x7FFF ? 0x7FFF : out;
    } else if (g_ws_bd_margin < 0) {
        out = right ? 0x7FFF : 0;
    } else {
        out = right ? v + g_ws_bd_margin : v - g_ws_bd_margin;
    }
    const int32_t result = static_cast<int32_t>(out);
    if (!from_interp)
        ring_put(RingEntry{frame_now(), 0, value, static_cast<uint32_t>(result), 0, 0, right ? 2 : 1, magnitude, 0,
                           0, 0});
    return result;
}

void psx_ws_backdrop_ring_note(uint32_t pc, int32_t kind, int32_t magnitude, uint32_t before, int32_t after,
                               int16_t ext, int16_t cam, uint8_t cnt, uint32_t base, uint32_t dl)
{
    ring_put(RingEntry{frame_now(), pc, before, static_cast<uint32_t>(after), base, dl, kind, magnitude, ext, cam,
                       cnt});
}

// Writes members without enclosing braces, which the caller must supply. Returns the length
// without the terminator, at most size - 1.
int psx_ws_backdrop_ring_json(char* buf, int size)
{
    if (!buf || size < 1)
        return 0;
    const uint32_t seq = s_bd_ring_seq, n = seq < k_ring ? seq : k_ring;
    // snprintf returns the length it wanted, so at can pass size after a cut; the lambda then
    // reports 0 instead of a negative size that would turn into a huge size_t.
    auto room = [&](int at) { return at < size ? size - at : 0; };
    int at = std::snprintf(buf, size_t(size), "\"seq\":%u,\"n\":%d,\"ents\":[", seq, int(n));
    // An entry needs about 160 bytes at most, so 200 leaves space for a whole one and the closing
    // bracket. Output runs oldest first: with seq 600 it starts at slot 88, and a small buffer
    // loses the newest entries while "n" still gives the number held.
    for (uint32_t i = 0; i < n && room(at) >= 200; i++) {
        const RingEntry& e = s_ring[(seq - n + i) % k_ring];
        at += std::snprintf(buf + at, size_t(room(at)),
                            "%s{\"f\":%u,\"pc\":\"%08x\",\"k\":%d,\"wc\":%d,\"o\":%d,\"fin\":%d,\"ext\":%d,\"cam\":%d,"
                            "\"cnt\":%d,\"base\":\"%08x\",\"dl\":\"%08x\"}",
                            i ? "," : "", e.frame, e.pc, e.kind, e.magnitude, int(int16_t(e.before)),
                            int(int16_t(e.after)), e.ext, e.cam, e.cnt, e.base, e.dl);
    }
    if (room(at) >= 2)
        at += std::snprintf(buf + at, size_t(room(at)), "]");
    return at < size ? at : size - 1;
}

// ---- classification --------------------------------------------------------------------------------------

int gpu_ws_background_stretch_active(void)
{
    // The unsigned difference read as signed survives a wrap of the frame counter. A tag from
    // frame 100 counts through frame 102, which bridges frames that bring no new tag.
    const int32_t age = static_cast<int32_t>(frame_now() - ws_background_tag_frame());
    return ws_background_tags_used() && ws_mode == WS_MODE_NATIVE_WIDE && !gpu_ws_present_native_43() && age >= 0 &&
           age < 3;
}

// Tagged backgrounds are drawn on the wide surface alone, so its band cannot
// be taken from the 4:3 picture.
int gpu_ws_background_requires_full_composite(void)
{
    // True only for aspects wider than 4:3: 16:9 gives 36 < 48, while 4:3 gives 12 < 12. Unlike
    // the stretch test, neither the tag's age nor a 4:3 hold matters here.
    return ws_background_tags_used() && ws_mode == WS_MODE_NATIVE_WIDE &&
           4 * int64_t(ws_cfg_den) < 3 * int64_t(ws_cfg_num);
}

void ws_bg_phase_note(uint32_t opcode)
{
    // Must come before the opcode test: if a frame opens with a shaded polygon, a later reset
    // would wipe out the end of phase recorded below.
    phase_new_frame();
    if (opcode >= 0x30 && opcode < 0x40)
        s_bg_phase_over = 1;
}

// Returns 0 for ordinary drawing, 1 for backdrop and 2 for a textured polygon under the
// textured-edges option. The order decides: a background tag wins over everything, and a tagged
// world primitive is ruled out before the option or the phase can claim it.
int psx_ws_prim_in_backdrop(void)
{
    if (gpu_ws_background_stretch_active() && ws_background_tag_hit())
        return 1;
    if (ws_tagged_world_primitive())
        return 0;
    int32_t count = 0;
    uint32_t source = 0;
    const uint32_t* words = gpu_gp0_current_command(&count, &source);
    // The mask keeps the three command-type bits and the texture bit, so flat and shaded textured
    // polygons both match, with three or four corners; rectangles don't.
    if (ws_nw_textured_edges && words && count > 0 && (words[0] & 0xE4000000u) == 0x24000000u)
        return 2;
    const bool fresh_frame = s_bg_phase_frame != static_cast<int32_t>(frame_now());
    phase_new_frame();
    if (ws_nw_phase_backdrop)
        return fresh_frame || !s_bg_phase_over;
    // Without the phase option, being early in the frame isn't enough: the primitive must also be
    // tagged.
    if (s_bg_phase_over)
        return 0;
    return psx_ws_prim_is_tagged();
}

// Rewrites the four x values in place, or leaves them all untouched when any test fails. Quads
// with an explicit HUD anchor are excluded so that they keep their placement.
void ws_nw_backdrop_stretch_quad(int32_t* xs, const int32_t* ys)
{
    const int32_t o = ws_nw_offset();
    int8_t sign = 0;
    if (!ws_nw_backdrop || !ws_native_wide_active() || o < 1 || ws_explicit_hud_anchor(&sign))
        return;
    const int64_t w = ws_disp_w(), b = ws_view_base(), c = b + w / 2;
    int32_t lo_x = xs[0], hi_x = xs[0], lo_y = ys[0], hi_y = ys[0];
    for (int i = 1; i < 4; i++) {
        lo_x = xs[i] < lo_x ? xs[i] : lo_x, hi_x = xs[i] > hi_x ? xs[i] : hi_x;
        lo_y = ys[i] < lo_y ? ys[i] : lo_y, hi_y = ys[i] > hi_y ? ys[i] : hi_y;
    }
    // The quad must reach within 24 pixels of both display sides and be at least 64 high: for base
    // 0 and w 320, left at most 24 and right at least 296.
    if (lo_x > b + 24 || hi_x < b + w - 24 || hi_y - lo_y <= 63)
        return;
    // Each corner must lie within 24 pixels of a vertical and a horizontal side of the bounding
    // box, which rejects rotated or strongly slanted quads.
    for (int i = 0; i < 4; i++) {
        const bool x_edge = xs[i] - lo_x <= 24 || hi_x - xs[i] <= 24;
        const bool y_edge = ys[i] - lo_y <= 24 || hi_y - ys[i] <= 24;
        if (!x_edge || !y_edge)
            return;
    }
    // Corners are scaled, not snapped to the new edges, so a small inset grows too: with base 0, w
    // 320 and o 53, x 10 becomes 160 - 200 = -40.
    for (int i = 0; i < 4; i++)
        xs[i] = static_cast<int32_t>(c + div_round((int64_t(xs[i]) - c) * (w + 2 * int64_t(o)), w));
}

}  // extern "C"
