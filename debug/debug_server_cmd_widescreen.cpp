// Commands of the widescreen engine: its view-cone sites, the forced
// margin, HUD tagging, native widescreen, the GTE's display aspect,
// far-depth threshold and sky-dome expansion, the backdrop ring, preload
// margin and stretch, the UI groups, the census and the background refill
// fix. Every value is asked of the engine, the GTE or the renderer that
// owns it.
#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <new>
#include <numeric>

#include "debug/debug_hooks.h"
#include "debug/debug_server_handlers.h"
#include "debug/debug_server_internal.h"
#include "enhance/widescreen.h"
#include "enhance/widescreen_hooks.h"
#include "frontend/mod_host.h"
#include "render/gl/gl_triangle_inputs.h"
#include "runtime/core/gte_enhance.h"
#include "runtime/gpu/gpu.h"

namespace KestravinV4::dbg {

namespace {

// Answers requests about the widescreen state. A handler picks its arguments out of the raw
// request line, hands them to setters or globals of the engine, the GTE or the renderer, and
// formats one JSON reply carrying the request's id. Where an argument is optional, a default
// outside its useful range means "leave the setting alone", so the same command also works as a
// query. Replies go through debug_server_send_fmt or reply_append, which collect them only while
// run_line has a command in progress. The constant below is the default for arguments whose small
// negative values have a meaning of their own.
constexpr long k_absent = -123456789;

// {"id":..,"ok":true,<members>} from a writer of a fragment without braces,
// in a buffer of size bytes.
template <typename Writer>
void send_fragment(int id, size_t size, Writer write)
{
    // The nothrow form turns a failed allocation into an error reply instead of an exception
    // leaving the handler.
    std::unique_ptr<char[]> buffer(new (std::nothrow) char[size]);
    if (!buffer) {
        send_error(id, "alloc failed");
        return;
    }
    // The new array is uninitialised, so this terminator keeps the text defined if the writer
    // stores nothing.
    buffer[0] = '\0';
    write(buffer.get(), static_cast<int>(size));
    // Ends the text inside the buffer even if the writer filled it to the last byte, because %s
    // below reads up to a NUL.
    buffer[size - 1] = '\0';
    debug_server_send_fmt("{\"id\":%d,\"ok\":true,%s}", id, buffer.get());
}

// A hexadecimal text argument (at most 39 characters, 0x optional) into
// out; false, out unchanged, when the key is absent or holds no digit.
bool arg_hex_text(const char* line, const char* key, uint32_t* out)
{
    // json_get_str rewrites an unquoted decimal as hexadecimal, so 4096 arrives as "0x1000" and
    // yields 0x1000, while the quoted text "4096" yields 0x4096.
    char text[40];
    if (!json_get_str(line, key, text, sizeof text))
        return false;
    const char* p = text;
    // With the prefix stepped over here, a bare "0x" leaves no digits and is refused; strtoul
    // given the whole text would accept its leading 0.
    if (p[0] == '0' && (p[1] == 'x' || p[1] == 'X'))
        p += 2;
    char* end = nullptr;
    const unsigned long v = std::strtoul(p, &end, 16);
    // Only a text without a leading digit fails. Characters after the digits are ignored, so
    // "12zz" gives 0x12.
    if (end == p)
        return false;
    *out = static_cast<uint32_t>(v);
    return true;
}

const char* backdrop_margin_mode(int32_t m)
{
    // Must be tested before the general negative case, which would otherwise report -2 as
    // "whole-row".
    if (m == -2)
        return "adaptive";
    if (m < 0)
        return "whole-row";
    return m == 0 ? "off" : "widen-cols";
}

}  // namespace

void handle_ws_aspect_cone_site(int id, const char* line)
{
    uint32_t addr = 0;
    if (!arg_addr(line, "address", &addr)) {
        send_error(id, "missing address");
        return;
    }
    // The counters belong to one site, looked up by its address; an address the engine has no site
    // for gets an error, not a row of zeros.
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

void handle_ws_margin(int id, const char* line)
{
    // One test covers both refusals: an absent value becomes k_absent, which is below -1 just like
    // a bad negative, while -1 itself passes through to clear the override.
    const long value = arg_int(line, "value", k_absent);
    if (value < -1) {
        send_error(id, "missing value (>=0 to force, -1 to clear)");
        return;
    }
    gpu_ws_set_margin_override(static_cast<int32_t>(value));
    // Read after the setter, so the reply shows the margins as the engine reports them following
    // the change.
    WsDebugInfo w{};
    gpu_ws_get_debug(&w);
    debug_server_send_fmt("{\"id\":%d,\"ok\":true,\"override\":%d,\"x_margin\":%d,\"activation_margin\":%d,"
                          "\"active\":%d}",
                          id, gpu_ws_margin_override(), w.x_margin, w.activation_margin, w.active);
}

void handle_ws_hud_mode(int id, const char* line)
{
    const long tag_rects = arg_int(line, "tag_rects", -1);
    if (tag_rects < 0) {
        send_error(id, "missing tag_rects (0|1)");
        return;
    }
    // The engine receives the number as sent, but the reply folds it to 0 or 1: a request with 2
    // passes 2 on and reports 1.
    gpu_ws_set_nw_hud_tag_rects(static_cast<int32_t>(tag_rects));
    debug_server_send_fmt("{\"id\":%d,\"ok\":true,\"tag_rects\":%d}", id, tag_rects != 0 ? 1 : 0);
}

void handle_ws_tag_stats(int id, const char*)
{
    WsTagStats hud{}, background{};
    gpu_ws_get_tag_stats(&hud, &background);
    // Large enough for the longest group: 100 characters of fixed text, five 64-bit counters of up
    // to 20 digits and two frame numbers of up to 10 make 220, plus the NUL.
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
    // Neither term has a usable default, so leaving one out is refused like a zero or negative
    // one. The reply echoes the accepted numbers and does not read them back.
    const long num = arg_int(line, "num", -1), den = arg_int(line, "den", -1);
    if (num <= 0 || den <= 0) {
        send_error(id, "need num>0 den>0 (4 3 = squash off)");
        return;
    }
    gte_set_display_aspect(static_cast<int32_t>(num), static_cast<int32_t>(den));
    debug_server_send_fmt("{\"id\":%d,\"ok\":true,\"num\":%d,\"den\":%d}", id, static_cast<int>(num),
                          static_cast<int>(den));
}

void handle_ws_nw(int id, const char* line)
{
    // The two switches are independent: -1 for an absent one skips its setter, 0 is passed on as a
    // real value, and a request with neither only reports.
    const long on = arg_int(line, "on", -1), correction = arg_int(line, "projection_correction", -1);
    if (on >= 0)
        psx_ws_set_native_wide(static_cast<int>(on));
    if (correction >= 0)
        psx_mod_set_native_wide_projection_correction(static_cast<int>(correction));
    WsDebugInfo w{};
    gpu_ws_get_debug(&w);
    uint64_t vertices = 0;
    const int corrected = gpu_ws_native_wide_projection_correction(&vertices);
    debug_server_send_fmt("{\"id\":%d,\"ok\":true,\"native_wide\":%d,\"mode\":%d,\"nw_extra\":%d,"
                          "\"projection_correction\":%d,\"projection_vertices\":%llu,\"nclip_rescues\":%llu,"
                          "\"oversize_triangles\":%llu}",
                          id, psx_ws_get_native_wide(), w.mode, w.nw_extra, corrected,
                          static_cast<unsigned long long>(vertices),
                          static_cast<unsigned long long>(gpu_ws_native_wide_nclip_rescues()),
                          static_cast<unsigned long long>(gl_renderer_wide_triangle_recovery_count()));
}

void handle_ws_backdrop_ring(int id, const char*)
{
    send_fragment(id, 64u << 10, psx_ws_backdrop_ring_json);
}

void handle_ws_ui_groups(int id, const char*)
{
    // A fragment this large can outgrow the 64 KiB static buffer of debug_server_send_fmt, which
    // then formats the reply a second time into a heap buffer of the exact size.
    send_fragment(id, 512u << 10, psx_ws_ui_groups_json);
}

void handle_ws_backdrop_margin(int id, const char* line)
{
    // Here -1 and -2 select modes, so absence needs k_absent as its marker.
    const long m = arg_int(line, "m", k_absent);
    if (m != k_absent)
        gpu_ws_set_backdrop_margin(static_cast<int32_t>(m));
    // The mode name is derived from the margin read back, not from the argument, so a plain query
    // gets it too.
    const int32_t now = gpu_ws_backdrop_margin();
    debug_server_send_fmt("{\"id\":%d,\"ok\":true,\"margin\":%d,\"mode\":\"%s\"}", id, now,
                          backdrop_margin_mode(now));
}

void handle_ws_backdrop_stretch(int id, const char* line)
{
    // Paired by index with the keys below; reordering one array without the other would store
    // values in the wrong setting.
    int* const settings[4] = {&g_ws_bd_stretch_on, &g_ws_bd_stretch_pct, &g_ws_bd_phase_thresh, &g_ws_bd_phase_mode};
    const char* const keys[4] = {"on", "pct", "thresh", "mode"};
    for (int i = 0; i < 4; i++) {
        const long v = arg_int(line, keys[i], -1);
        // A negative number counts as absent, so these settings cannot be made negative from here.
        if (v >= 0)
            *settings[i] = static_cast<int>(v);
    }
    debug_server_send_fmt("{\"id\":%d,\"ok\":true,\"on\":%d,\"pct\":%d,\"thresh\":%d,\"mode\":%d,\"dbg\":{"
                          "\"applied\":%d,\"prims\":%d,\"wide_cur\":%d,\"base\":%d,\"wide_w\":%d,\"off\":%d,"
                          "\"bd_lo\":\"%08x\",\"bd_hi\":\"%08x\",\"src_lo\":\"%08x\",\"src_hi\":\"%08x\"}}",
                          id, g_ws_bd_stretch_on, g_ws_bd_stretch_pct, g_ws_bd_phase_thresh, g_ws_bd_phase_mode,
                          g_bdg_applied, g_bdg_prims, g_bdg_cur, g_bdg_base, g_bdg_w, g_bdg_off, g_ws_backdrop_lo,
                          g_ws_backdrop_hi, g_bdg_src_lo, g_bdg_src_hi);
}

// A selector mode turns the stretch on in phase mode.
void handle_ws_dbg_stretch(int id, const char* line)
{
    const long mode = arg_int(line, "mode", -1), pct = arg_int(line, "pct", -1);
    // Any mode from 0 up forces the stretch on, 0 included. This command has no way to switch it
    // off again; ws_backdrop_stretch's handler does that with on=0, and its own "mode" key sets
    // the phase mode, not this selector.
    if (mode >= 0) {
        g_dbg_mode = static_cast<int32_t>(mode);
        g_ws_bd_stretch_on = 1;
        g_ws_bd_phase_mode = 1;
    }
    if (pct >= 0)
        g_ws_bd_stretch_pct = static_cast<int>(pct);
    uint32_t v = 0;
    // The mask drops the top three address bits, so the cached and uncached mirrors of a location
    // compare equal: 0x80012340 and 0xA0012340 both become 0x00012340.
    if (arg_hex_text(line, "lo", &v))
        g_dbg_lo = v & 0x1FFFFFFFu;
    if (arg_hex_text(line, "hi", &v))
        g_dbg_hi = v & 0x1FFFFFFFu;
    if (arg_hex_text(line, "clut", &v))
        g_dbg_clut = static_cast<int32_t>(v & 0xFFFFu);
    debug_server_send_fmt("{\"id\":%d,\"ok\":true,\"mode\":%d,\"on\":%d,\"pct\":%d,\"lo\":\"%08x\",\"hi\":\"%08x\","
                          "\"clut\":\"%04x\",\"matched\":%d,\"matched_tagged\":%d,\"applied\":%d}",
                          id, g_dbg_mode, g_ws_bd_stretch_on, g_ws_bd_stretch_pct, g_dbg_lo, g_dbg_hi,
                          unsigned(g_dbg_clut), g_dbg_match_n, g_dbg_match_tagged, g_bdg_applied);
}

// Reading the depth statistics resets them.
void handle_ws_far_threshold(int id, const char* line)
{
    // Negative thresholds, -1 included, are passed on; only k_absent leaves the current one in
    // place.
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
    // The ratio goes along even when switching off: a request with just on=0 passes 0, 16 and 9.
    gte_ws_set_dome_expand(on, static_cast<int32_t>(num), static_cast<int32_t>(den));
    debug_server_send_fmt("{\"id\":%d,\"ok\":true,\"on\":%d,\"num\":%d,\"den\":%d}", id, on, static_cast<int>(num),
                          static_cast<int>(den));
}

void handle_ws_dome_probe(int id, const char* line)
{
    const long on = arg_int(line, "on", -1), thr = arg_int(line, "thr", -1);
    // A threshold sent without "on" has no effect; "on" without a threshold passes -1 for it.
    if (on >= 0)
        gte_dome_probe(static_cast<int32_t>(on), static_cast<int32_t>(thr));
    constexpr int k_sites = 48;
    uint32_t ra[k_sites] = {}, counts[k_sites] = {};
    int32_t largest[k_sites] = {};
    int n = gte_dome_probe_dump(ra, counts, largest, k_sites);
    // The count bounds the index array and the loops below, so it is held to the array size
    // whatever the dump returns.
    n = std::clamp(n, 0, k_sites);
    int order[k_sites];
    std::iota(order, order + n, 0);
    // Sorts indices instead of the data, which keeps the three parallel arrays matched. Busiest
    // sites come first and ties keep dump order: counts 5, 9, 5 give the order 1, 0, 2.
    std::stable_sort(order, order + n, [&](int a, int b) { return counts[a] > counts[b]; });
    char text[4096];
    int len = std::snprintf(text, sizeof text, "{\"id\":%d,\"ok\":true,\"n\":%d,\"funcs\":[", id, n);
    // An entry takes at most 56 characters, so one begun at 4015 ends by 4071 and still leaves
    // room for the closing "]}" and the NUL.
    for (int i = 0; i < n && len <= 4015; i++) {
        const int k = order[i];
        len += std::snprintf(text + len, sizeof text - size_t(len), "%s{\"ra\":\"0x%08X\",\"n\":%u,\"max_sz\":%d}",
                             i ? "," : "", ra[k], counts[k], largest[k]);
    }
    len += std::snprintf(text + len, sizeof text - size_t(len), "]}");
    // snprintf returns the length it wanted, not what it stored, so the length is capped before
    // the copy.
    reply_append(text, std::min(size_t(len), sizeof text - 1));
}

// The dump's file name is the engine's to check: it writes only a plain name
// into its own dump folder.
void handle_ws_census(int id, const char* line)
{
    // json_get_str leaves its buffer untouched when the key is absent, so these initial values are
    // the defaults: no action, which leads to a dump, and the stock file name.
    char action[16] = "", out[256] = "psx_census.csv";
    json_get_str(line, "action", action, sizeof action);
    json_get_str(line, "out", out, sizeof out);
    if (std::strcmp(action, "on") == 0 || std::strcmp(action, "off") == 0) {
        // The second letter is enough to tell "on" from "off", as the test above admits nothing
        // else.
        const int on = action[1] == 'n';
        gpu_ws_census_set(on);
        debug_server_send_fmt("{\"id\":%d,\"ok\":true,\"on\":%d,\"seq\":%llu}", id, on,
                              static_cast<unsigned long long>(gpu_ws_census_seq()));
        return;
    }
    const long start = arg_int(line, "start", -1), end = arg_int(line, "end", -1);
    // Refusing negatives here also keeps them from wrapping to huge unsigned bounds in the casts
    // below.
    if (start < 0 || end < 0) {
        send_error(id, "missing start/end (or action on|off)");
        return;
    }
    const int32_t rows = gpu_ws_census_dump(static_cast<uint32_t>(start), static_cast<uint32_t>(end), out);
    if (rows < 0) {
        send_error(id, "census dump: cannot open file");
        return;
    }
    // A JSON escape takes at most six characters per byte, so 255 bytes of name need 1530 plus the
    // NUL. Escaping is needed because json_get_str has already undone the client's escapes, and a
    // quote in the name would end the string early.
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
    // A validate_bad of -1 says no validation ran, which 0 mismatches could not express.
    int total = 0, bad = -1;
    // Runs after the switch above, so one request can change the setting and validate under it.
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
