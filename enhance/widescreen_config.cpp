// The widescreen engine's settings and the quantities every widened test
// derives from them: the native-wide offset O (columns added each side), the
// widening margin M by which the game's screen-x culling is relaxed, the
// activation margin A, and whether the game is in a state that is widened at
// all (game mode). The settings are stored as given by start-up, the
// presentation layer and debug commands; nothing here fails, out-of-range
// values are clamped.
#include <cstdlib>

#include "debug/debug_hooks.h"
#include "enhance/widescreen.h"
#include "enhance/widescreen_hooks.h"
#include "enhance/widescreen_internal.h"
#include "runtime/core/psx_memory.h"
#include "runtime/gpu/gpu.h"

namespace {

// ---- output and sprite anchoring --------------------------------------------------------------
uint32_t s_anchor_addr = 0;

// ---- game mode ------------------------------------------------------------------------------------
constexpr int32_t k_gate_values = 16;
int32_t s_full_2d = 0;
int32_t s_gte_game_mode_cfg = 0;
uint32_t s_gameplay_state_addr = 0;
int32_t s_gameplay_state_values[k_gate_values];
int32_t s_gameplay_state_count = 0;
// PSX_WS_FORCE_2D, read once: -1 until then.
int32_t s_force_2d = -1;

// ---- the margin -----------------------------------------------------------------------------------
constexpr int32_t k_guard_max = 256;
int32_t s_margin_override = -1;
int32_t s_cull_guard_pixels = 0;
int32_t s_activation_guard_pixels = 0;
int32_t s_local_view_only = 0;
int32_t s_local_view_scope = 0;

int32_t flag(int32_t v) { return v != 0; }

int32_t clamp_guard(int32_t v) { return v < 0 ? 0 : (v > k_guard_max ? k_guard_max : v); }

int32_t gcd(int32_t a, int32_t b)
{
    while (b != 0) {
        const int32_t t = a % b;
        a = b;
        b = t;
    }
    return a;
}

bool wider_than_4_3() { return 4 * int64_t(ws_cfg_den) < 3 * int64_t(ws_cfg_num); }

bool force_2d()
{
    if (s_force_2d < 0) {
        const char* v = std::getenv("PSX_WS_FORCE_2D");
        s_force_2d = v && v[0] == '1';
    }
    return s_force_2d != 0;
}

bool gameplay_gate_configured() { return s_gameplay_state_addr != 0 && s_gameplay_state_count > 0; }

bool gameplay_gate_matches()
{
    const int32_t v = static_cast<int32_t>(psx_read_word(s_gameplay_state_addr));
    for (int32_t i = 0; i < s_gameplay_state_count; i++)
        if (s_gameplay_state_values[i] == v)
            return true;
    return false;
}

}  // namespace

extern "C" {

int32_t ws_mode = WS_MODE_OFF;
int32_t ws_hud_sprt = 0;
int32_t ws_cfg_num = 4, ws_cfg_den = 3;
int32_t ws_xnum = 1, ws_xden = 1;

void gpu_ws_configure(int32_t num, int32_t den, uint32_t anchor_addr, int32_t hud_sprt, int32_t mode)
{
    ws_cfg_num = num < 1 ? 4 : num;
    ws_cfg_den = den < 1 ? 3 : den;
    ws_mode = mode;
    ws_xnum = ws_xden = 1;
    if (mode == WS_MODE_SCALED) {
        // Products of a 32-bit aspect can pass 32 bits; such an aspect is
        // left unsqueezed rather than wrapped.
        const int64_t a = 4 * int64_t(ws_cfg_den), b = 3 * int64_t(ws_cfg_num);
        if (a <= INT32_MAX && b <= INT32_MAX) {
            const int32_t g = gcd(int32_t(a), int32_t(b));
            ws_xnum = int32_t(a) / g;
            ws_xden = int32_t(b) / g;
        }
    }
    s_anchor_addr = anchor_addr;
    ws_hud_sprt = hud_sprt != 0;
    ws_gate_mode_changed();
    ws_nw_sync_target();
}

void gpu_ws_get_squeeze(int32_t* xnum, int32_t* xden)
{
    if (xnum)
        *xnum = ws_xnum;
    if (xden)
        *xden = ws_xden;
}

// ---- game mode ------------------------------------------------------------------------------------

int32_t gpu_ws_set_full_2d(int32_t v) { return s_full_2d = flag(v); }
int32_t gpu_ws_set_gte_game_mode(int32_t v) { return s_gte_game_mode_cfg = flag(v); }

void gpu_ws_set_gameplay_state_gate(uint32_t addr, const int32_t* values, int32_t count)
{
    s_gameplay_state_addr = addr;
    if (!values || count < 0)
        count = 0;
    if (count > k_gate_values)
        count = k_gate_values;
    for (int32_t i = 0; i < count; i++)
        s_gameplay_state_values[i] = values[i];
    s_gameplay_state_count = count;
}

// A gate, when configured, decides alone: a menu value is not game mode
// even when everything else is forced to it.
int ws_game_mode(void)
{
    if (ws_world_scene())
        return 1;
    if (gameplay_gate_configured())
        return gameplay_gate_matches();
    if (force_2d() || s_full_2d)
        return 1;
    const uint32_t frame = static_cast<uint32_t>(s_frame_count);
    if (s_gte_game_mode_cfg && frame - ws_last_gte_stamp < 46u)
        return 1;
    return frame - ws_last_tag_stamp < 3u;
}

int ws_gte_game_mode_on(void) { return s_gte_game_mode_cfg; }
uint32_t ws_anchor_address(void) { return s_anchor_addr; }

// Whether game mode is held by the configuration itself (forced 2D, every
// frame a game frame, game mode from GTE activity) rather than by evidence.
int ws_game_mode_configured(void) { return force_2d() || s_full_2d || s_gte_game_mode_cfg; }

// ---- the margin -----------------------------------------------------------------------------------

void gpu_ws_set_margin_override(int32_t pixels) { s_margin_override = pixels; }
int32_t gpu_ws_margin_override(void) { return s_margin_override; }

int32_t gpu_ws_set_cull_guard_pixels(int32_t pixels)
{
    s_cull_guard_pixels = clamp_guard(pixels);
    return pixels < 0 ? 0 : pixels;
}

int32_t psx_ws_cull_guard_pixels(void) { return s_cull_guard_pixels; }

int32_t gpu_ws_set_activation_guard_pixels(int32_t pixels)
{
    s_activation_guard_pixels = clamp_guard(pixels);
    return pixels < 0 ? 0 : pixels;
}

int32_t gpu_ws_set_local_view_only(int32_t v) { return s_local_view_only = flag(v); }
int32_t gpu_ws_set_local_view_scope(int32_t v) { return s_local_view_scope = flag(v); }
int32_t gpu_ws_local_view_only(void) { return s_local_view_only; }

int32_t gpu_ws_display_width(void)
{
    GpuDisplayInfo d;
    gpu_get_display_info(&d);
    return d.width != 0 ? d.width : 320;
}

int32_t ws_nw_configured_offset(void)
{
    if (ws_mode != WS_MODE_NATIVE_WIDE || !wider_than_4_3())
        return 0;
    const int64_t num = ws_cfg_num, den = ws_cfg_den, w = gpu_ws_display_width();
    return static_cast<int32_t>(((3 * num - 4 * den) * w + 4 * den) / (8 * den));
}

int32_t gpu_ws_configured_x_reveal(void) { return ws_nw_configured_offset(); }

int ws_native_wide_active(void) { return ws_mode == WS_MODE_NATIVE_WIDE && !gpu_ws_present_native_43(); }

// Native-wide culling stays widened while the picture falls back to 4:3;
// scaled culling does not.
int32_t psx_ws_x_margin(void)
{
    if (s_local_view_only && !s_local_view_scope)
        return 0;
    if (s_margin_override >= 0)
        return s_margin_override;
    if (ws_mode == WS_MODE_NATIVE_WIDE && wider_than_4_3())
        return ws_nw_configured_offset() * (ws_view_camera_addr != 0 ? 2 : 1) + s_cull_guard_pixels;
    if (ws_xnum == ws_xden || gpu_ws_present_native_43())
        return 0;
    const int64_t xnum = ws_xnum, xden = ws_xden;
    return static_cast<int32_t>(((xden - xnum) * 160 + xnum / 2) / xnum) + s_cull_guard_pixels;
}

int32_t psx_ws_activation_margin(void)
{
    const int32_t m = psx_ws_x_margin();
    return m < 1 ? 0 : m + s_activation_guard_pixels;
}

// ---- automatic detection --------------------------------------------------------------------------

int32_t ws_auto_cull_on_cfg = 0;
int32_t ws_auto_backdrop_on_cfg = 0;

int32_t gpu_ws_set_auto_hooks(int32_t auto_cull, int32_t auto_backdrop)
{
    ws_auto_cull_on_cfg = flag(auto_cull);
    ws_auto_backdrop_on_cfg = flag(auto_backdrop);
    ws_refresh_interp_hooks();
    return ws_auto_backdrop_on_cfg;
}

int psx_ws_auto_cull_on(void) { return ws_auto_cull_on_cfg; }

}  // extern "C"
