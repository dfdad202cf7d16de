// The per-frame history and the RAM windows each record copies. The
// recorder writes into the ring init made, once per frame and without
// allocating; only these readers build text, in buffers of fixed size per
// request (a range asks for at most 200 frames).
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>

#include "debug/debug_hooks.h"
#include "debug/debug_server_handlers.h"
#include "debug/debug_server_internal.h"
#include "debug/debug_server_state.h"

namespace KestravinV4::dbg {

namespace {

// Both range readers size their fixed buffers for this many entries, so raising it means growing
// those buffers too. Otherwise Text drops what no longer fits, including the closing brackets.
constexpr long k_range_max = 200;

// Until the ring has filled once, frame 0 is still present. After that the oldest frame moves up
// with the count: at k_history_frames + 5 recorded frames it is frame 5.
uint64_t oldest_held() { return g_history_count >= k_history_frames ? g_history_count - k_history_frames : 0; }

// g_history_count is an exclusive bound, the number of the next frame to be recorded. The ring
// pointer is tested too, so a true result means the slot may be read.
bool held(uint64_t f) { return g_frame_history && f < g_history_count && f >= oldest_held(); }

// The record of frame f when its slot still holds it.
const FrameRecord* record_of(uint64_t f)
{
    if (!held(f))
        return nullptr;
    const FrameRecord& r = g_frame_history[f % k_history_frames];
    // Records keep a 32-bit frame number, so f is cut to 32 bits before comparing. A slot that
    // carries another number counts as having no record.
    return r.frame == static_cast<uint32_t>(f) ? &r : nullptr;
}

// A bounded text builder over one malloc block, hence the free deleter. len stays below cap once
// make has succeeded, so the text remains terminated and len can be passed on as the reply length.
struct Text {
    std::unique_ptr<char, decltype(&std::free)> buf{nullptr, &std::free};
    size_t cap = 0, len = 0;
    bool make(size_t n)
    {
        buf.reset(static_cast<char*>(std::malloc(n)));
        // cap is set even when the allocation failed, so a caller must stop on false and not go on
        // to add.
        cap = n;
        return buf != nullptr;
    }
    // The implicit this is argument 1, which makes the format argument 2 and its values start at
    // 3.
    void add(const char* format, ...) __attribute__((format(printf, 2, 3)));
};

void Text::add(const char* format, ...)
{
    // Also covers a Text that was never made, where both are 0.
    if (len >= cap)
        return;
    va_list ap;
    va_start(ap, format);
    const int n = std::vsnprintf(buf.get() + len, cap - len, format, ap);
    va_end(ap);
    // vsnprintf returns the length it wanted, not what it stored. With cap 10, len 6 and a result
    // of 8, only 3 characters fit before the terminator and len becomes 9; later additions then
    // have no room left and change nothing.
    if (n > 0)
        len += static_cast<size_t>(n) < cap - len ? static_cast<size_t>(n) : cap - len - 1;
}

// start and end of a range request, checked; false after the error reply.
bool range_args(int id, const char* line, long* start, long* end)
{
    *start = arg_int(line, "start", -1);
    *end = arg_int(line, "end", -1);
    // An absent argument reads as -1, so missing and negative values share this reply.
    if (*start < 0 || *end < 0) {
        send_error(id, "missing start/end");
        return false;
    }
    // The end is inclusive: 100 to 299 is 200 frames and passes, 100 to 300 is refused. An end
    // before the start passes as well and yields an empty list. Both values are non-negative here,
    // so the subtraction cannot overflow.
    if (*end - *start >= k_range_max) {
        send_error(id, "max 200 frames per request");
        return false;
    }
    return true;
}

}  // namespace

void handle_history(int id, const char*)
{
    // With nothing recorded newest is reported as 0, the same as after one frame; only count tells
    // the two apart.
    const uint64_t count = g_history_count;
    debug_server_send_fmt("{\"id\":%d,\"ok\":true,\"count\":%llu,\"oldest\":%llu,\"newest\":%llu}", id,
                          static_cast<unsigned long long>(count), static_cast<unsigned long long>(oldest_held()),
                          static_cast<unsigned long long>(count ? count - 1 : 0));
}

void handle_get_frame(int id, const char* line)
{
    const long f = arg_int(line, "frame", -1);
    if (f < 0)
        return send_error(id, "missing frame");
    // The cast is sound because negative numbers were turned away above.
    if (!held(static_cast<uint64_t>(f)))
        return send_error(id, "frame not in buffer");
    const FrameRecord* r = record_of(static_cast<uint64_t>(f));
    // Separate from the reply above: the number lies in the held range, but the slot carries a
    // different frame.
    if (!r)
        return send_error(id, "frame record mismatch");
    Text t;
    if (!t.make(8192))
        return send_error(id, "alloc failed");
    char func[64];
    // last_func may fill its array without a terminator, so strnlen bounds the read and the string
    // supplies the terminator json_escape gets.
    json_escape(func, sizeof func, std::string(r->last_func, strnlen(r->last_func, sizeof r->last_func)).c_str());
    t.add("{\"id\":%d,\"ok\":true,\"frame\":%u,\"verify_pass\":%d,\"diff_count\":%d,\"cop0_sr\":\"0x%08X\","
          "\"cop0_cause\":\"0x%08X\",\"cop0_epc\":\"0x%08X\",\"i_stat\":\"0x%08X\",\"i_mask\":\"0x%08X\","
          "\"display\":{\"x\":%d,\"y\":%d,\"w\":%d,\"h\":%d,\"disabled\":%d},\"pad_buttons\":\"0x%04X\","
          "\"sio_stat\":\"0x%04X\",\"sio_ctrl\":\"0x%04X\",\"dispatch_count\":%u,\"total_dispatches\":%llu,"
          "\"last_func\":\"%s\",\"gpr\":[",
          id, r->frame, r->verify, r->diff_count, r->sr, r->cause, r->epc, r->i_stat, r->i_mask, r->disp[0],
          r->disp[1], r->disp[2], r->disp[3], r->off, r->pad, r->sio_stat, r->sio_ctrl, r->dispatch_count,
          static_cast<unsigned long long>(r->total_dispatches), func);
    for (int i = 0; i < 32; i++)
        t.add("%s\"0x%08X\"", i ? "," : "", r->gpr[i]);
    t.add("]}");
    reply_append(t.buf.get(), t.len);
}

void handle_frame_range(int id, const char* line)
{
    long start, end;
    if (!range_args(id, line, &start, &end))
        return;
    Text t;
    // Roughly 257 bytes for each of 200 frames, while an entry takes about 100 characters at its
    // longest.
    if (!t.make(51456))
        return send_error(id, "alloc failed");
    t.add("{\"id\":%d,\"ok\":true,\"frames\":[", id);
    for (long f = start; f <= end; f++) {
        const char* sep = f == start ? "" : ",";
        // A frame without a record still gets an entry, so element i always stands for frame start
        // + i.
        if (const FrameRecord* r = record_of(static_cast<uint64_t>(f)))
            t.add("%s{\"frame\":%u,\"verify\":%d,\"sr\":\"0x%08X\",\"i_stat\":\"0x%08X\",\"pad\":\"0x%04X\"}", sep,
                  r->frame, r->verify, r->sr, r->i_stat, r->pad);
        else
            t.add("%s{\"frame\":%ld,\"available\":false}", sep, f);
    }
    t.add("]}");
    reply_append(t.buf.get(), t.len);
}

void handle_frame_timeseries(int id, const char* line)
{
    long start, end;
    if (!range_args(id, line, &start, &end))
        return;
    Text t;
    // About 320 bytes per frame, more than above because each entry also carries the mask and the
    // dispatch count, up to some 120 characters.
    if (!t.make(64256))
        return send_error(id, "alloc failed");
    t.add("{\"id\":%d,\"ok\":true,\"ts\":[", id);
    for (long f = start; f <= end; f++) {
        const char* sep = f == start ? "" : ",";
        // Here a missing frame becomes a bare null, which keeps the positions aligned in the same
        // way.
        if (const FrameRecord* r = record_of(static_cast<uint64_t>(f)))
            t.add("%s{\"f\":%u,\"v\":%d,\"sr\":\"0x%08X\",\"ist\":\"0x%08X\",\"imk\":\"0x%08X\",\"pad\":\"0x%04X\","
                  "\"dc\":%u}",
                  sep, r->frame, r->verify, r->sr, r->i_stat, r->i_mask, r->pad, r->dispatch_count);
        else
            t.add("%snull", sep);
    }
    t.add("]}");
    reply_append(t.buf.get(), t.len);
}

void handle_first_failure(int id, const char*)
{
    // Runs from oldest to newest, so the answer is the earliest failure still in the ring; one
    // already overwritten is not seen. The pointer test skips the loop when there is no ring.
    for (uint64_t f = oldest_held(); g_frame_history && f < g_history_count; f++) {
        const FrameRecord* r = record_of(f);
        // Only 0 counts as a failure; any other verify value is passed over.
        if (r && r->verify == 0) {
            debug_server_send_fmt("{\"id\":%d,\"ok\":true,\"frame\":%u,\"diff_count\":%d}", id, r->frame,
                                  r->diff_count);
            return;
        }
    }
    debug_server_send_fmt("{\"id\":%d,\"ok\":true,\"frame\":-1,\"message\":\"no failures found\"}", id);
}

void handle_read_frame_ram(int id, const char* line)
{
    const long f = arg_int(line, "frame", -1);
    if (f < 0)
        return send_error(id, "missing frame");
    if (!g_frame_history)
        return send_error(id, "ring buffer not allocated");
    uint32_t addr = 0;
    if (!arg_addr(line, "addr", &addr))
        return send_error(id, "missing addr");
    if (!held(static_cast<uint64_t>(f)))
        return send_error(id, "frame not in buffer");
    const long asked = arg_int(line, "len", 1);
    // The upper limit is the size of one window, and it also bounds the hex buffer: 2 * 128 digits
    // and a terminator make 257.
    const uint32_t len = asked < 1 ? 1 : asked > 128 ? 128 : static_cast<uint32_t>(asked);
    const FrameRecord& r = g_frame_history[static_cast<uint64_t>(f) % k_history_frames];
    for (int w = 0; w < 4; w++) {
        // The whole request must lie inside one window. With b 0x80010000 and addr 0x80010070, 16
        // bytes end exactly at b + 128 and pass, 17 do not. A base of 0 marks an unused window,
        // and the first match answers.
        const uint32_t b = r.snap_addr[w];
        // 64-bit ends: a window near the top of the address space cannot wrap.
        if (b == 0 || b > addr || uint64_t(addr) + len > uint64_t(b) + 128)
            continue;
        char hex[257];
        for (uint32_t i = 0; i < len; i++)
            std::snprintf(hex + 2 * i, 3, "%02x", r.snap[w][addr - b + i]);
        hex[2 * len] = 0;
        debug_server_send_fmt("{\"id\":%d,\"ok\":true,\"frame\":%d,\"addr\":\"0x%08X\",\"len\":%d,\"hex\":\"%s\"}",
                              id, static_cast<int>(f), addr, static_cast<int>(len), hex);
        return;
    }
    send_error(id, "address not in any snapshot region for this frame");
}

void handle_set_snapshot(int id, const char* line)
{
    const long slot = arg_int(line, "slot", -1);
    if (slot < 0 || slot > 3)
        return send_error(id, "invalid slot (0-3)");
    uint32_t addr = 0;
    if (!arg_addr(line, "addr", &addr))
        return send_error(id, "missing addr");
    // Records already made are unaffected, since reads go by the snap_addr stored in each one.
    // Address 0 switches the slot off.
    g_snapshots.addr[slot] = addr;
    g_snapshots.enabled[slot] = addr != 0;
    debug_server_send_fmt("{\"id\":%d,\"ok\":true,\"slot\":%d,\"addr\":\"0x%08X\"}", id, static_cast<int>(slot), addr);
}

void handle_get_snapshots(int id, const char*)
{
    char items[4][64];
    for (int i = 0; i < 4; i++)
        std::snprintf(items[i], sizeof items[i], "{\"slot\":%d,\"addr\":\"0x%08X\",\"active\":%d}", i,
                      g_snapshots.addr[i], g_snapshots.enabled[i] ? 1 : 0);
    debug_server_send_fmt("{\"id\":%d,\"ok\":true,\"snapshots\":[%s,%s,%s,%s]}", id, items[0], items[1], items[2],
                          items[3]);
}

}  // namespace KestravinV4::dbg
