// Commands of VRAM and the GPU timeline. Pixels come through the GPU's own
// peek, which reads 0 outside the 1024x512 VRAM: a window reaching past an
// edge shows zeros there, it never wraps to the other side.
#include <cstdio>
#include <cstdlib>

#include "debug/debug_hooks.h"
#include "debug/debug_server_handlers.h"
#include "debug/debug_server_internal.h"
#include "runtime/gpu/gpu.h"

namespace KestravinV4::dbg {

namespace {

long clamped(const char* line, const char* key, long dflt, long lo, long hi)
{
    const long v = arg_int(line, key, dflt);
    return v < lo ? lo : v > hi ? hi : v;
}

constexpr long k_vram_w = 1024, k_vram_h = 512;

}  // namespace

void handle_vram_peek(int id, const char* line)
{
    const long x = arg_int(line, "x", 0), y = arg_int(line, "y", 0);
    const long w = clamped(line, "w", 8, 1, 128), h = clamped(line, "h", 1, 1, 128);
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

}  // namespace KestravinV4::dbg
