// Split viewports: a two-player split screen draws two views side by side
// into one display. Each drawing area the game sets is traced against the
// display's halves; the GPU ages what each frame saw at its vblank, and a
// split is reported while both halves were drawn within the last 8 frames.
//
// Over netplay each machine shows its own player's half: in native-wide
// mode the local half, full screen at the output aspect, with the game's
// side content revealed around it (the layout below replaces the display
// width and the native-wide offset everywhere in the engine); in scaled
// mode the game's own viewport width, loaded at configured sites, grows by
// the squeeze so that each half keeps its proportions.
#include "enhance/widescreen.h"
#include "enhance/widescreen_hooks.h"
#include "enhance/widescreen_internal.h"
#include "runtime/core/psx_memory.h"
#include "runtime/gpu/gpu.h"

namespace {

constexpr int32_t k_split_ages = 8;  // frames a half stays seen
constexpr int32_t k_gate_values = 16;

WsShortSites s_width_sites;
uint32_t s_gate_addr = 0;
int32_t s_gate_values[k_gate_values];
int32_t s_gate_n = 0;

bool gate_allows()
{
    if (s_gate_addr == 0 || s_gate_n == 0)
        return true;
    const int32_t v = static_cast<int32_t>(psx_read_word(s_gate_addr));
    for (int32_t i = 0; i < s_gate_n; i++)
        if (s_gate_values[i] == v)
            return true;
    return false;
}

bool both_halves_recent()
{
    uint8_t left = 255, right = 255;
    gpu_split_recent(&left, &right, nullptr, nullptr);
    return left <= k_split_ages && right <= k_split_ages;
}

}  // namespace

extern "C" {

int32_t ws_local_viewport_cfg = 0, ws_local_viewport_native = 0, ws_local_viewport_slot = 0;

void gpu_ws_set_netplay_local_viewport(int32_t enable, int32_t slot)
{
    ws_local_viewport_cfg = enable != 0;
    ws_local_viewport_slot = slot == 1;
    ws_nw_sync_target();
}

int32_t gpu_ws_set_local_viewport_native_wide(int32_t flag) { return ws_local_viewport_native = flag != 0; }

void gpu_ws_set_local_viewport_state_gate(uint32_t addr, const int32_t* values, int32_t count)
{
    if (!values || count <= 0) {
        s_gate_addr = 0;
        s_gate_n = 0;
        return;
    }
    s_gate_addr = addr;
    s_gate_n = count > k_gate_values ? k_gate_values : count;
    for (int32_t i = 0; i < s_gate_n; i++)
        s_gate_values[i] = values[i];
}

void split_trace_note_draw_area(void)
{
    GpuDisplayInfo d;
    gpu_get_display_info(&d);
    GpuDrawArea a;
    gpu_get_draw_area(&a);
    const int32_t w = d.width, h = d.height, x = d.display_x;
    if ((w & 1) || w < 256 || h < 128 || d.depth24 || d.disabled || x + w > 1024 || d.display_y + h > 512 ||
        a.left >= a.right || a.top >= a.bottom)
        return;
    const int32_t t = w < 288 ? 8 : w / 32;
    GpuSplitTrace* tr = gpu_split_trace_this();
    if (tr->display_w != 0 && (tr->display_w != w || tr->display_h != h))
        tr->left_seen = tr->right_seen = 0;
    tr->display_w = static_cast<uint16_t>(w);
    tr->display_h = static_cast<uint16_t>(h);
    const int32_t mid = x + w / 2;
    if (a.left <= x + t && a.right >= mid - t - 1 && a.right <= mid + t - 1)
        tr->left_seen = 1;
    if (a.left >= mid - t && a.left <= mid + t && a.right >= x + w - t - 1)
        tr->right_seen = 1;
}

int ws_vertical_split_active(void) { return both_halves_recent() && gate_allows(); }

int gpu_last_frame_vertical_split_screen(void) { return ws_vertical_split_active(); }

void gpu_vertical_split_debug(int* active, int* left_age, int* right_age)
{
    uint8_t left = 255, right = 255;
    gpu_split_recent(&left, &right, nullptr, nullptr);
    if (active)
        *active = ws_vertical_split_active();
    if (left_age)
        *left_age = left;
    if (right_age)
        *right_age = right;
}

int ws_local_viewport_layout(int32_t* base_x, int32_t* local_w, int32_t* present_w, int32_t* offset)
{
    if (!ws_local_viewport_cfg || ws_mode != WS_MODE_NATIVE_WIDE ||
        !(4 * int64_t(ws_cfg_den) < 3 * int64_t(ws_cfg_num)) || !ws_vertical_split_active())
        return 0;
    GpuDisplayInfo d;
    gpu_get_display_info(&d);
    if (d.width < 2 || (d.width & 1) || d.height == 0 || d.depth24 || d.disabled)
        return 0;
    const uint32_t w = static_cast<uint32_t>(d.width), local = w / 2;
    uint32_t e = static_cast<uint32_t>((uint64_t(w) * uint32_t(ws_cfg_num) * 3 + 2 * uint64_t(ws_cfg_den)) /
                                       (4 * uint64_t(ws_cfg_den)));
    e = (e > local ? e : local) - local;
    if (e <= 1)
        return 0;
    if (base_x)
        *base_x = d.display_x + (ws_local_viewport_slot ? static_cast<int32_t>(local) : 0);
    if (local_w)
        *local_w = static_cast<int32_t>(local);
    if (present_w)
        *present_w = static_cast<int32_t>(local + 2 * (e / 2));
    if (offset)
        *offset = static_cast<int32_t>(e / 2);
    return 1;
}

int32_t ws_disp_w(void)
{
    int32_t local = 0;
    return ws_local_viewport_layout(nullptr, &local, nullptr, nullptr) ? local : gpu_ws_display_width();
}

int32_t ws_view_base(void)
{
    int32_t base = 0;
    return ws_local_viewport_layout(&base, nullptr, nullptr, nullptr) ? base : 0;
}

int32_t ws_nw_offset(void)
{
    int32_t o = 0;
    return ws_local_viewport_layout(nullptr, nullptr, nullptr, &o) ? o : ws_nw_configured_offset();
}

int32_t ws_nw_present_width(void) { return ws_disp_w() + 2 * ws_nw_offset(); }

int32_t ws_nw_extra(void) { return ws_native_wide_active() ? 2 * ws_nw_offset() : 0; }

uint32_t gpu_ws_netplay_local_viewport_base_x(void)
{
    int32_t base = 0;
    return ws_local_viewport_layout(&base, nullptr, nullptr, nullptr) ? static_cast<uint32_t>(base) : 0u;
}

uint32_t gpu_ws_netplay_local_viewport_width(void)
{
    int32_t w = 0;
    return ws_local_viewport_layout(nullptr, nullptr, &w, nullptr) ? static_cast<uint32_t>(w) : 0u;
}

void gpu_ws_set_local_viewport_width_sites(const uint32_t* addresses, int32_t count)
{
    s_width_sites.set(addresses, count);
    ws_refresh_interp_hooks();
}

int ws_local_viewport_width_sites_any(void) { return s_width_sites.n > 0; }

int psx_ws_is_local_viewport_width_site(uint32_t pc) { return s_width_sites.has(pc); }

uint32_t psx_ws_local_viewport_width(uint32_t v)
{
    if (!ws_local_viewport_cfg || ws_mode != WS_MODE_SCALED || !ws_vertical_split_active())
        return v;
    if (v == 0 || 2 * uint64_t(v) != uint64_t(uint32_t(gpu_ws_display_width())) || ws_xnum <= 0)
        return v;
    return static_cast<uint32_t>((uint64_t(v) * uint32_t(ws_xden) + uint32_t(ws_xnum) - 1) / uint32_t(ws_xnum));
}

}  // extern "C"
