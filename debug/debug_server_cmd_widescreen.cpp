// Commands of the widescreen engine: its view-cone sites, HUD tagging, the
// GTE's display aspect, far-depth threshold and sky-dome expansion, the
// backdrop ring, the UI groups, the census and the background refill fix.
// Every value is asked of the engine or the GTE that owns it.
#include <algorithm>
#include <cstdio>
#include <cstring>
#include <memory>
#include <new>
#include <numeric>

#include "debug/debug_hooks.h"
#include "debug/debug_server_handlers.h"
#include "debug/debug_server_internal.h"
#include "enhance/widescreen.h"
#include "enhance/widescreen_hooks.h"
#include "runtime/core/gte_enhance.h"

namespace KestravinV4::dbg {

namespace {

constexpr long k_absent = -123456789;

// {"id":..,"ok":true,<members>} from a writer of a fragment without braces,
// in a buffer of size bytes.
template <typename Writer>
void send_fragment(int id, size_t size, Writer write)
{
    std::unique_ptr<char[]> buffer(new (std::nothrow) char[size]);
    if (!buffer) {
        send_error(id, "alloc failed");
        return;
    }
    buffer[0] = '\0';
    write(buffer.get(), static_cast<int>(size));
    buffer[size - 1] = '\0';
    debug_server_send_fmt("{\"id\":%d,\"ok\":true,%s}", id, buffer.get());
}

}  // namespace

void handle_ws_aspect_cone_site(int id, const char* line)
{
    uint32_t addr = 0;
    if (!arg_addr(line, "address", &addr)) {
        send_error(id, "missing address");
        return;
    }
    WsAspectConeSiteDebug d{};
    if (!gpu_ws_get_aspect_cone_site_debug(addr, &d)) {
        send_error(id, "aspect-cone site not configured");
        return;
    }
    const WsAspectConeCounters& n = d.n;
    debug_server_send_fmt("{\"id\":%d,\"ok\":true,\"address\":\"0x%08X\",\"calls\":%llu,\"identity_43\":%llu,"
                          "\"vanilla_keep\":%llu,\"visible_keep\":%llu,\"guard_keep\":%llu,\"hysteresis_keep\":%llu,"
                          "\"outside_reject\":%llu,\"queue_reject\":%llu}",
                          id, d.address, static_cast<unsigned long long>(n.calls),
                          static_cast<unsigned long long>(n.identity_43), static_cast<unsigned long long>(n.vanilla_keep),
                          static_cast<unsigned long long>(n.visible_keep), static_cast<unsigned long long>(n.guard_keep),
                          static_cast<unsigned long long>(n.hysteresis_keep),
                          static_cast<unsigned long long>(n.outside_reject),
                          static_cast<unsigned long long>(n.queue_reject));
}

void handle_ws_hud_mode(int id, const char* line)
{
    const long tag_rects = arg_int(line, "tag_rects", -1);
    if (tag_rects < 0) {
        send_error(id, "missing tag_rects (0|1)");
        return;
    }
    gpu_ws_set_nw_hud_tag_rects(static_cast<int32_t>(tag_rects));
    debug_server_send_fmt("{\"id\":%d,\"ok\":true,\"tag_rects\":%d}", id, tag_rects != 0 ? 1 : 0);
}

void handle_ws_tag_stats(int id, const char*)
{
    WsTagStats hud{}, background{};
    gpu_ws_get_tag_stats(&hud, &background);
    char group[2][320];
    for (int i = 0; i < 2; i++) {
        const WsTagStats& s = i ? background : hud;
        std::snprintf(group[i], sizeof group[i],
                      "{\"tag_calls\":%llu,\"tag_rejected\":%llu,\"hit\":%llu,\"stale\":%llu,\"guard_mismatch\":%llu,"
                      "\"last_tag_frame\":%u,\"last_hit_frame\":%u}",
                      static_cast<unsigned long long>(s.calls), static_cast<unsigned long long>(s.rejected),
                      static_cast<unsigned long long>(s.hits), static_cast<unsigned long long>(s.stale),
                      static_cast<unsigned long long>(s.guard_mismatches), s.last_tag_frame, s.last_hit_frame);
    }
    debug_server_send_fmt("{\"id\":%d,\"ok\":true,\"frame\":%llu,\"hud\":%s,\"background\":%s}", id,
                          static_cast<unsigned long long>(s_frame_count), group[0], group[1]);
}

void handle_ws_aspect(int id, const char* line)
{
    const long num = arg_int(line, "num", -1), den = arg_int(line, "den", -1);
    if (num <= 0 || den <= 0) {
        send_error(id, "need num>0 den>0 (4 3 = squash off)");
        return;
    }
    gte_set_display_aspect(static_cast<int32_t>(num), static_cast<int32_t>(den));
    debug_server_send_fmt("{\"id\":%d,\"ok\":true,\"num\":%d,\"den\":%d}", id, static_cast<int>(num),
                          static_cast<int>(den));
}

void handle_ws_backdrop_ring(int id, const char*)
{
    send_fragment(id, 64u << 10, psx_ws_backdrop_ring_json);
}

void handle_ws_ui_groups(int id, const char*)
{
    send_fragment(id, 512u << 10, psx_ws_ui_groups_json);
}

// Reading the depth statistics resets them.
void handle_ws_far_threshold(int id, const char* line)
{
    const long t = arg_int(line, "t", k_absent);
    if (t != k_absent)
        gte_ws_set_far_threshold(static_cast<int32_t>(t));
    int32_t lo = 0, hi = 0;
    uint32_t n = 0, far = 0;
    gte_ws_get_sz_stats(&lo, &hi, &n, &far);
    debug_server_send_fmt("{\"id\":%d,\"ok\":true,\"threshold\":%d,\"sz_min\":%d,\"sz_max\":%d,\"sz_n\":%u,"
                          "\"sz_far\":%u}",
                          id, gte_ws_get_far_threshold(), lo, hi, n, far);
}

// Always applied: a request without arguments switches expansion on at 16:9.
void handle_ws_dome(int id, const char* line)
{
    const int on = arg_int(line, "on", 1) != 0;
    const long num = arg_int(line, "num", 16), den = arg_int(line, "den", 9);
    gte_ws_set_dome_expand(on, static_cast<int32_t>(num), static_cast<int32_t>(den));
    debug_server_send_fmt("{\"id\":%d,\"ok\":true,\"on\":%d,\"num\":%d,\"den\":%d}", id, on, static_cast<int>(num),
                          static_cast<int>(den));
}

void handle_ws_dome_probe(int id, const char* line)
{
    const long on = arg_int(line, "on", -1), thr = arg_int(line, "thr", -1);
    if (on >= 0)
        gte_dome_probe(static_cast<int32_t>(on), static_cast<int32_t>(thr));
    constexpr int k_sites = 48;
    uint32_t ra[k_sites] = {}, counts[k_sites] = {};
    int32_t largest[k_sites] = {};
    int n = gte_dome_probe_dump(ra, counts, largest, k_sites);
    n = std::clamp(n, 0, k_sites);
    int order[k_sites];
    std::iota(order, order + n, 0);
    std::stable_sort(order, order + n, [&](int a, int b) { return counts[a] > counts[b]; });
    char text[4096];
    int len = std::snprintf(text, sizeof text, "{\"id\":%d,\"ok\":true,\"n\":%d,\"funcs\":[", id, n);
    for (int i = 0; i < n && len <= 4015; i++) {
        const int k = order[i];
        len += std::snprintf(text + len, sizeof text - size_t(len), "%s{\"ra\":\"0x%08X\",\"n\":%u,\"max_sz\":%d}",
                             i ? "," : "", ra[k], counts[k], largest[k]);
    }
    len += std::snprintf(text + len, sizeof text - size_t(len), "]}");
    reply_append(text, std::min(size_t(len), sizeof text - 1));
}

// The dump's file name is the engine's to check: it writes only a plain name
// into its own dump folder.
void handle_ws_census(int id, const char* line)
{
    char action[16] = "", out[256] = "psx_census.csv";
    json_get_str(line, "action", action, sizeof action);
    json_get_str(line, "out", out, sizeof out);
    if (std::strcmp(action, "on") == 0 || std::strcmp(action, "off") == 0) {
        const int on = action[1] == 'n';
        gpu_ws_census_set(on);
        debug_server_send_fmt("{\"id\":%d,\"ok\":true,\"on\":%d,\"seq\":%llu}", id, on,
                              static_cast<unsigned long long>(gpu_ws_census_seq()));
        return;
    }
    const long start = arg_int(line, "start", -1), end = arg_int(line, "end", -1);
    if (start < 0 || end < 0) {
        send_error(id, "missing start/end (or action on|off)");
        return;
    }
    const int32_t rows = gpu_ws_census_dump(static_cast<uint32_t>(start), static_cast<uint32_t>(end), out);
    if (rows < 0) {
        send_error(id, "census dump: cannot open file");
        return;
    }
    char path[256 * 6];
    json_escape(path, sizeof path, out);
    debug_server_send_fmt("{\"id\":%d,\"ok\":true,\"rows\":%d,\"path\":\"%s\",\"seq\":%llu}", id, rows, path,
                          static_cast<unsigned long long>(gpu_ws_census_seq()));
}

void handle_vkz3_freshfix(int id, const char* line)
{
    const long on = arg_int(line, "on", -1);
    if (on >= 0)
        gpu_ws_vkz3_set_freshfix(static_cast<int32_t>(on));
    int total = 0, bad = -1;
    if (arg_int(line, "validate", 0) > 0) {
        uint32_t mismatches = 0;
        total = static_cast<int>(gpu_ws_vkz3_validate(&mismatches));
        bad = static_cast<int>(mismatches);
    }
    debug_server_send_fmt("{\"id\":%d,\"ok\":true,\"freshfix\":%d,\"last_refill_cols\":%ld,\"validate_total\":%d,"
                          "\"validate_bad\":%d}",
                          id, gpu_ws_vkz3_freshfix_get(), static_cast<long>(gpu_ws_vkz3_refill_cols()), total, bad);
}

}  // namespace KestravinV4::dbg
