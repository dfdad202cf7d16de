// Commands of VRAM, the renderer's coherence log, the present rings, the
// GPU timeline and the precise-NCLIP statistics. Pixels come through the
// GPU's own peek, which reads 0 outside the 1024x512 VRAM: a window
// reaching past an edge shows zeros there, it never wraps to the other
// side. Each ring listing is built in one buffer sized from the requested
// count and stops, arrays closed, once the text nears its end.
#include <cstdio>
#include <cstdlib>

#include <SDL.h>

#include "debug/debug_hooks.h"
#include "debug/debug_listing.h"
#include "debug/debug_server_handlers.h"
#include "debug/debug_server_internal.h"
#include "enhance/widescreen_hooks.h"
#include "frontend/presentation.h"
#include "render/gl/gl_renderer.h"
#include "runtime/core/gte_enhance.h"
#include "runtime/gpu/gpu.h"

namespace KestravinV4::dbg {

namespace {

constexpr long k_vram_w = 1024, k_vram_h = 512;

// A ring listing's buffer: its opening, n entries of `room` characters each,
// one more and the closing. The entries stop before the next one once they
// take n x room, counted from the end of the opening, so that the opening
// alone never leaves a small window empty.
constexpr size_t k_opening = 128;
size_t listing_bytes(long n, size_t room) { return k_opening + (size_t(n) + 1) * room + 32; }

// The first of the newest n sequences of a ring that has logged total.
uint64_t first_of_newest(uint64_t total, long n) { return total > uint64_t(n) ? total - uint64_t(n) : 0; }

// A ring listing's opening with its "total"; false (after the error reply)
// when its buffer could not be made.
bool open_events(int id, Text& t, uint64_t total)
{
    if (!t.buf) {
        send_error(id, "alloc failed");
        return false;
    }
    t.add("{\"id\":%d,\"ok\":true,\"total\":%llu,\"events\":[", id, static_cast<unsigned long long>(total));
    return true;
}

const char* coh_kind_name(uint8_t kind)
{
    static const char* const k_names[] = {"flush", "fill",    "copy_src", "copy", "draw", "pack",
                                          "ensure", "present", "upload",   "peek", "diff"};
    return kind >= 1 && kind <= 11 ? k_names[kind - 1] : "?";
}

const char* gl_present_path_name(uint8_t path)
{
    static const char* const k_names[] = {"vram", "wide", "cpu", "blank", "interp", "stereo"};
    return path < 6 ? k_names[path] : "?";
}

const char* present_path_name(uint8_t path)
{
    static const char* const k_names[] = {"blank", "native43", "wide", "canonical"};
    return path < 4 ? k_names[path] : "?";
}

}  // namespace

void handle_vram_peek(int id, const char* line)
{
    const long x = arg_int(line, "x", 0), y = arg_int(line, "y", 0);
    const long w = clamp_arg(line, "w", 8, 1, 128), h = clamp_arg(line, "h", 1, 1, 128);
    const size_t cap = 128 + size_t(w * h) * 4;
    char* text = static_cast<char*>(std::malloc(cap));
    if (!text) {
        send_error(id, "alloc failed");
        return;
    }
    size_t at = static_cast<size_t>(std::snprintf(text, 128, "{\"id\":%d,\"ok\":true,\"x\":%ld,\"y\":%ld,\"w\":%ld,"
                                                             "\"h\":%ld,\"hex\":\"",
                                                  id, x, y, w, h));
    static constexpr char k_hex[] = "0123456789abcdef";
    for (long row = y; row < y + h; row++) {
        for (long col = x; col < x + w; col++) {
            const bool inside = col >= 0 && col < k_vram_w && row >= 0 && row < k_vram_h;
            const uint16_t p = inside ? gpu_vram_peek(uint32_t(col), uint32_t(row)) : 0;
            for (int shift = 12; shift >= 0; shift -= 4)
                text[at++] = k_hex[(p >> shift) & 15];
        }
    }
    text[at++] = '"';
    text[at++] = '}';
    reply_append(text, at);
    std::free(text);
}

// The events of frames from..to (by default the newest frame and the seven
// before it), oldest first, at most 4096.
void handle_gpu_timeline(int id, const char* line)
{
    constexpr size_t k_cap = 327936, k_text_limit = 327807;
    constexpr uint32_t k_max_events = 4096;
    const uint64_t total = gpu_timeline_total();
    GpuTimelineRecord r{};
    long newest = 0;
    if (total && gpu_timeline_get(total - 1, &r))
        newest = r.frame;
    const long to = arg_int(line, "to", newest);
    long from = arg_int(line, "from", to - 7);
    if (from < 0)
        from = 0;
    if (to < from) {
        send_error(id, "to < from");
        return;
    }
    char* text = static_cast<char*>(std::malloc(k_cap));
    if (!text) {
        send_error(id, "alloc failed");
        return;
    }
    const uint64_t first = total > GPU_TIMELINE_RECORDS ? total - GPU_TIMELINE_RECORDS : 0;
    GpuTimelineRecord oldest{};
    const long oldest_frame = total && gpu_timeline_get(first, &oldest) ? long(oldest.frame) : 0;
    int at = std::snprintf(text, k_cap, "{\"id\":%d,\"ok\":true,\"total\":%llu,\"frames\":[%ld,%ld],\"events\":[", id,
                           static_cast<unsigned long long>(total), oldest_frame, newest);
    uint32_t emitted = 0;
    for (uint64_t seq = first; seq < total && emitted < k_max_events && size_t(at) <= k_text_limit; seq++) {
        if (!gpu_timeline_get(seq, &r) || long(r.frame) < from || long(r.frame) > to)
            continue;
        at += std::snprintf(text + at, k_cap - size_t(at), "%s[%llu,%llu,%u,\"%s\",%u,%u]", emitted ? "," : "",
                            static_cast<unsigned long long>(seq), static_cast<unsigned long long>(r.cycle), r.frame,
                            gpu_timeline_kind_name(r.kind), r.a, r.b);
        emitted++;
    }
    at += std::snprintf(text + at, k_cap - size_t(at), "],\"truncated\":%s}",
                        emitted >= k_max_events ? "true" : "false");
    reply_append(text, size_t(at));
    std::free(text);
}

// The newest n coherence events, oldest first; with "frame_min" only those
// of that frame and later.
void handle_gl_coh_ring(int id, const char* line)
{
    const long n = clamp_arg(line, "n", 200, 1, 8192);
    const long frame_min = arg_int(line, "frame_min", -1);
    Text t(listing_bytes(n, 64));
    const uint64_t total = gl_renderer_coh_total();
    if (!open_events(id, t, total))
        return;
    const size_t limit = t.len + size_t(n) * 64;
    bool first = true;
    GlCoherenceEvent e{};
    for (uint64_t seq = first_of_newest(total, n); seq < total && t.len < limit; seq++) {
        if (!gl_renderer_coh_get(seq, &e) || (frame_min >= 0 && e.frame < uint64_t(frame_min)))
            continue;
        t.add("%s[%llu,%u,\"%s\",%d,%d,%d,%d]", first ? "" : ",", static_cast<unsigned long long>(seq), e.frame,
              coh_kind_name(e.kind), e.x0, e.y0, e.x1, e.y1);
        first = false;
    }
    t.add("]}");
    t.send();
}

// The GL present log's newest n presents, oldest first, with the clock
// their ticks are read against.
void handle_gl_present_ring(int id, const char* line)
{
    const long n = clamp_arg(line, "n", 300, 1, 4096);
    Text t(listing_bytes(n, 112));
    if (!t.buf) {
        send_error(id, "alloc failed");
        return;
    }
    const uint64_t total = gl_renderer_pres_total();
    t.add("{\"id\":%d,\"ok\":true,\"total\":%llu,\"now_ms\":%u,\"events\":[", id,
          static_cast<unsigned long long>(total), static_cast<unsigned>(SDL_GetTicks()));
    const size_t limit = t.len + size_t(n) * 112;
    bool first = true;
    GlPresentRecord r{};
    for (uint64_t seq = first_of_newest(total, n); seq < total && t.len < limit; seq++) {
        if (!gl_renderer_pres_get(seq, &r))
            continue;
        t.add("%s[%llu,%u,\"%s\",%u,[%d,%d,%d,%d],[%d,%d,%d,%d],[%u,%u,%u],%u,[%u,%u,%u,%u]]", first ? "" : ",",
              static_cast<unsigned long long>(seq), r.frame, gl_present_path_name(r.path), r.ticks, r.sx, r.sy, r.sw,
              r.sh, r.ix, r.iy, r.iw, r.ih, r.win_r, r.win_g, r.win_b, r.gl_error, r.surf_r, r.surf_g, r.surf_b,
              r.surf_valid);
        first = false;
    }
    t.add("]}");
    t.send();
}

// The presenter's decisions, newest n oldest first.
void handle_present_ring(int id, const char* line)
{
    const long n = clamp_arg(line, "n", 300, 1, 4096);
    Text t(listing_bytes(n, 128));
    const uint64_t total = present_ring_total();
    if (!open_events(id, t, total))
        return;
    const size_t limit = t.len + size_t(n) * 128;
    bool first = true;
    PresentRingEntry e{};
    for (uint64_t seq = first_of_newest(total, n); seq < total && t.len < limit; seq++) {
        if (!present_ring_get(seq, &e))
            continue;
        // The record's bytes in its own order: the two flags after the
        // fallback byte, which stands where the layout keeps a zero.
        t.add("%s[%llu,%u,\"%s\",%u,%u,%u,%u,%u,%u,%d,%u,%u,%u,%u]", first ? "" : ",",
              static_cast<unsigned long long>(seq), e.frame, present_path_name(e.path), e.present_width, e.width,
              e.height, e.ws_game_mode, e.native_43, e.wide_fallback, e.frames_since_tag, e.native_wide_offset,
              e.prev_vertices, e.prev_overhead, e.background);
        first = false;
    }
    t.add("]}");
    t.send();
}

// The precise-NCLIP counters and tables. The reply shows the state before
// the call: a reset or an "exact" switch takes effect after it is built.
void handle_nclip_stats(int id, const char* line)
{
    constexpr int k_rows = 256;
    Text t(4096 + size_t(k_rows) * 2 * 72);
    GteNclipFuncStat* funcs = static_cast<GteNclipFuncStat*>(std::malloc(sizeof(GteNclipFuncStat) * k_rows));
    GteNclipSiteStat* sites = static_cast<GteNclipSiteStat*>(std::malloc(sizeof(GteNclipSiteStat) * k_rows));
    if (!t.buf || !funcs || !sites) {
        std::free(funcs);
        std::free(sites);
        send_error(id, "alloc failed");
        return;
    }
    uint64_t hits = 0, fallbacks = 0, disagreements = 0;
    gte_nclip_precise_stats(&hits, &fallbacks, &disagreements);
    t.add("{\"id\":%d,\"ok\":true,\"enabled\":%d,\"exact\":%d,\"hits\":%llu,\"fallbacks\":%llu,"
          "\"disagreements\":%llu,\"funcs\":[",
          id, gpu_ws_precise_nclip_enabled(), int(gte_nclip_exact_enabled()), static_cast<unsigned long long>(hits),
          static_cast<unsigned long long>(fallbacks), static_cast<unsigned long long>(disagreements));
    const int nf = gte_nclip_func_stats(funcs, k_rows);
    for (int i = 0; i < nf; i++)
        t.add("%s[\"0x%08X\",%u,%u,%u,%u]", i ? "," : "", funcs[i].key, funcs[i].calls, funcs[i].disagreements,
              funcs[i].saturated, funcs[i].last_frame);
    t.add("],\"sites\":[");
    const int ns = gte_nclip_site_stats(sites, k_rows);
    for (int i = 0; i < ns; i++)
        t.add("%s[\"0x%08X\",%u,%u,%u,%u]", i ? "," : "", sites[i].key, sites[i].calls, sites[i].sign_changes,
              sites[i].no_exact_sign, sites[i].last_frame);
    t.add("]}");
    t.send();
    std::free(funcs);
    std::free(sites);
    if (arg_int(line, "reset", 0) != 0)
        gte_nclip_stats_reset();
    const long exact = arg_int(line, "exact", -1);
    if (exact >= 0)
        gte_nclip_exact_set_enabled(exact != 0);
}

}  // namespace KestravinV4::dbg
