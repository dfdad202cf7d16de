// Commands of the GPU's recent CPU-to-VRAM (GP0 0xA0) and VRAM-to-CPU
// (0xC0) transfers, the shaded-quad capture of one frame, and the GTE's
// registers and diagnostic rings (which this build does not record: their
// dumps list nothing).
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <new>

#include "debug/debug_hooks.h"
#include "debug/debug_server_handlers.h"
#include "debug/debug_server_internal.h"
#include "debug/debug_server_state.h"
#include "runtime/core/gte_enhance.h"
#include "runtime/core/psx_cpu.h"
#include "runtime/gpu/gpu_diag.h"

namespace KestravinV4::dbg {

namespace {

// The comparison happens on the long before it is narrowed, so a large request is cut to hi
// instead of wrapping when it becomes an int.
int clamp_int(long v, int lo, int hi) { return static_cast<int>(v < lo ? lo : v > hi ? hi : v); }

// The GTE rings' dumps share one shape: their entries are written into a
// scratch text of entry_bytes per entry, then wrapped by the reply.
template <typename Dump, typename Reply>
void ring_reply(int id, int count, size_t entry_bytes, Dump dump, Reply reply)
{
    // The extra 256 bytes are slack beyond the per-entry estimate. For 64 entries of 720 bytes the
    // scratch text is 46336 bytes. count is clamped to at least 1 by each caller, so the cast is
    // sound.
    const size_t size = size_t(count) * entry_bytes + 256;
    std::unique_ptr<char[]> entries(new (std::nothrow) char[size]);
    if (!entries) {
        send_error(id, "oom");
        return;
    }
    // A dump that writes nothing must still leave a valid string, because reply prints the text
    // with %s; it then appears as an empty list.
    entries[0] = '\0';
    const int emitted = dump(entries.get(), size);
    // The scratch text is freed when this function returns, so reply has to send or copy it and
    // must not keep the pointer.
    reply(emitted, entries.get());
}

}  // namespace

// Lists the recorded uploads with the CPU registers and stack words stored with them. The text
// goes to the heap because of its size, and the list ends early when the buffer is nearly full.
void handle_a0_history(int id, const char*)
{
    constexpr size_t k_text = 65536;
    std::unique_ptr<char[]> text(new (std::nothrow) char[k_text]);
    if (!text) {
        send_error(id, "OOM");
        return;
    }
    const int32_t n = gpu_get_a0_count();
    char* t = text.get();
    // "count" is what the GPU reports, so it can be larger than the number of objects in "uploads"
    // when the loop stops at its mark.
    size_t at = size_t(std::snprintf(t, k_text, "{\"id\":%d,\"ok\":true,\"count\":%d,\"uploads\":[", id, n));
    // The mark leaves 500 bytes, enough for one more entry of about 400 characters and the closing
    // brackets. It keeps at below the buffer size, which matters because k_text - at is unsigned
    // and would wrap.
    for (int32_t i = 0; i < n && at < 65036; i++) {
        uint16_t x = 0, y = 0, w = 0, h = 0;
        uint32_t fw0 = 0, fw1 = 0, func = 0, sp = 0, ra = 0, s1 = 0, s2 = 0, a0 = 0, a1 = 0, frame = 0, stk[10] = {};
        int32_t words = 0;
        // One record is spread over three getters, and all three must be given the same i for the
        // fields to belong together.
        gpu_get_a0_history(i, &x, &y, &w, &h, &fw0, &fw1, &words);
        gpu_get_a0_extra(i, &func, &sp, &ra, &s1, stk);
        gpu_get_a0_src(i, &s2, &a0, &a1, &frame);
        at += size_t(std::snprintf(
            t + at, k_text - at,
            "%s{\"i\":%d,\"x\":%d,\"y\":%d,\"w\":%d,\"h\":%d,\"fw0\":\"0x%08X\",\"fw1\":\"0x%08X\",\"words\":%d,"
            "\"func\":\"0x%08X\",\"sp\":\"0x%08X\",\"ra\":\"0x%08X\",\"s1\":\"0x%08X\",\"s2\":\"0x%08X\","
            "\"a0\":\"0x%08X\",\"a1\":\"0x%08X\",\"frame\":%u,\"stk\":[\"0x%08X\",\"0x%08X\",\"0x%08X\",\"0x%08X\","
            "\"0x%08X\",\"0x%08X\",\"0x%08X\",\"0x%08X\",\"0x%08X\",\"0x%08X\"]}",
            i ? "," : "", i, x, y, w, h, fw0, fw1, words, func, sp, ra, s1, s2, a0, a1, frame, stk[0], stk[1], stk[2],
            stk[3], stk[4], stk[5], stk[6], stk[7], stk[8], stk[9]));
    }
    at += size_t(std::snprintf(t + at, k_text - at, "]}"));
    reply_append(t, at);
}

// Works like the upload history, but for reads back from VRAM. It reports two numbers: "count" is
// the limit for the index i, and "total" comes from a separate counter.
void handle_c0_history(int id, const char*)
{
    constexpr size_t k_text = 65536;
    std::unique_ptr<char[]> text(new (std::nothrow) char[k_text]);
    if (!text) {
        send_error(id, "oom");
        return;
    }
    const int n = static_cast<int>(gpu_get_c0_count());
    char* t = text.get();
    size_t at = size_t(std::snprintf(t, k_text, "{\"id\":%d,\"ok\":true,\"count\":%d,\"total\":%llu,\"reads\":[", id,
                                     n, static_cast<unsigned long long>(gpu_get_c0_total())));
    // The entries are shorter than those of the uploads, so a reserve of 300 bytes is enough for
    // the last one and the closing brackets.
    for (int i = 0; i < n && at < 65236; i++) {
        uint16_t x = 0, y = 0, w = 0, h = 0;
        uint32_t func = 0, sp = 0, s1 = 0, fw0 = 0, fw1 = 0;
        int32_t reads = 0;
        gpu_get_c0_history(i, &x, &y, &w, &h, &func, &sp, &s1, &fw0, &fw1, &reads);
        at += size_t(std::snprintf(t + at, k_text - at,
                                   "%s{\"i\":%d,\"frame\":%u,\"x\":%d,\"y\":%d,\"w\":%d,\"h\":%d,\"func\":\"0x%08X\","
                                   "\"sp\":\"0x%08X\",\"s1\":\"0x%08X\",\"fw0\":\"0x%08X\",\"fw1\":\"0x%08X\","
                                   "\"reads\":%d}",
                                   i ? "," : "", i, gpu_get_c0_frame(i), x, y, w, h, func, sp, s1, fw0, fw1, reads));
    }
    at += size_t(std::snprintf(t + at, k_text - at, "]}"));
    reply_append(t, at);
}

// Only arms the capture and answers at once; the reply carries no quads. They are fetched
// afterwards with handle_get_quads.
void handle_capture_quads(int id, const char*)
{
    gpu_arm_shaded_quad_capture();
    send_ok(id);
}

// Sends what the last capture holds and does not arm a new one.
void handle_get_quads(int id, const char*)
{
    const GpuShadedQuad* quads = nullptr;
    int32_t n = gpu_get_shaded_quad_capture(&quads);
    // No capture is not an error: the client gets a count of 0 and an empty list.
    if (!quads || n < 0)
        n = 0;
    // The count is also held to the capture's capacity, so the loop can't index past
    // GPU_SQ_CAPTURE entries.
    n = n < int32_t(GPU_SQ_CAPTURE) ? n : int32_t(GPU_SQ_CAPTURE);
    char text[8192];
    size_t at = size_t(std::snprintf(text, sizeof text, "{\"id\":%d,\"ok\":true,\"count\":%d,\"quads\":[", id, n));
    // 256 bytes stay free for the entry begun at the mark and the closing brackets. "count" keeps
    // the full number even if the list is cut here.
    for (int32_t i = 0; i < n && at < 7936; i++) {
        const GpuShadedQuad& q = quads[i];
        at += size_t(std::snprintf(text + at, sizeof text - at,
                                   "%s{\"v\":[%d,%d,%d,%d,%d,%d,%d,%d],\"c\":[\"0x%06X\",\"0x%06X\",\"0x%06X\","
                                   "\"0x%06X\"]}",
                                   i ? "," : "", q.x[0], q.y[0], q.x[1], q.y[1], q.x[2], q.y[2], q.x[3], q.y[3],
                                   q.colour[0], q.colour[1], q.colour[2], q.colour[3]));
    }
    at += size_t(std::snprintf(text + at, sizeof text - at, "]}"));
    reply_append(text, at);
}

// Prints the 32 control registers and then the 32 data registers as the CPU structure stores them,
// so a client finds a register by its position in the array.
void handle_gte_state(int id, const char*)
{
    // s_cpu is shared server state and may still be null, so it has to be checked before the
    // registers are read.
    if (!s_cpu) {
        send_error(id, "no cpu");
        return;
    }
    // No stop mark is needed: 64 registers at 13 characters with their commas make 832, and the
    // fixed text around them is far below the rest.
    char text[2048];
    size_t at = size_t(std::snprintf(text, sizeof text, "{\"id\":%d,\"ok\":true,\"gte_exec\":%llu,\"gte_ctrl\":[", id,
                                     static_cast<unsigned long long>(gte_get_exec_count())));
    for (int i = 0; i < 32; i++)
        at += size_t(std::snprintf(text + at, sizeof text - at, "%s\"0x%08X\"", i ? "," : "", s_cpu->gte_ctrl[i]));
    at += size_t(std::snprintf(text + at, sizeof text - at, "],\"gte_data\":["));
    for (int i = 0; i < 32; i++)
        at += size_t(std::snprintf(text + at, sizeof text - at, "%s\"0x%08X\"", i ? "," : "", s_cpu->gte_data[i]));
    at += size_t(std::snprintf(text + at, sizeof text - at, "]}"));
    reply_append(text, at);
}

// Parses the filters and leaves the selection to the ring's own dump function; ring_reply supplies
// the buffer and this handler the envelope around it.
void handle_gte_ring_dump(int id, const char* line)
{
    const int count = clamp_int(arg_int(line, "count", 64), 1, 4096);
    const int newest = static_cast<int>(arg_int(line, "newest", 1));
    const int frame = static_cast<int>(arg_int(line, "frame", -1));
    const long offset = arg_int(line, "offset", 0);
    const long render = arg_int(line, "render", -1);
    // A negative offset is treated as 0, and a large one is held to the range of an int.
    const int off = offset < 0 ? 0 : clamp_int(offset, 0, 0x7FFFFFFF);
    // Only 0 and 1 are real filter values; everything else, such as 2 or a missing argument,
    // becomes -1.
    const int filter = render == 0 || render == 1 ? static_cast<int>(render) : -1;
    // The lambdas capture locals by reference, which holds because ring_reply calls both before it
    // returns.
    ring_reply(
        id, count, 720,
        [&](char* buf, size_t size) { return gte_rtp_ring_dump_json(buf, size, count, newest, frame, off, filter); },
        [&](int emitted, const char* entries) {
            // The entries are already comma-separated JSON and are pasted between the brackets
            // unquoted, so the dump must not add brackets of its own.
            debug_server_send_fmt("{\"id\":%d,\"ok\":true,\"total\":%llu,\"emitted\":%d,\"entries\":[%s]}", id,
                                  static_cast<unsigned long long>(gte_rtp_ring_total()), emitted, entries);
        });
}

// Takes the same arguments as the dump above except "render", with a lower limit of 512 entries.
void handle_gte_intpl_dump(int id, const char* line)
{
    const int count = clamp_int(arg_int(line, "count", 64), 1, 512);
    const int newest = static_cast<int>(arg_int(line, "newest", 1));
    const int frame = static_cast<int>(arg_int(line, "frame", -1));
    const long offset = arg_int(line, "offset", 0);
    const int off = offset < 0 ? 0 : clamp_int(offset, 0, 0x7FFFFFFF);
    ring_reply(
        id, count, 420,
        [&](char* buf, size_t size) { return gte_intpl_ring_dump_json(buf, size, count, newest, frame, off); },
        [&](int emitted, const char* entries) {
            // The offset is sent back after clamping, so a client that pages through the ring sees
            // the position that was really used.
            debug_server_send_fmt("{\"id\":%d,\"ok\":true,\"total\":%llu,\"emitted\":%d,\"offset\":%d,\"entries\":[%s]}",
                                  id, static_cast<unsigned long long>(gte_intpl_ring_total()), emitted, off, entries);
        });
}

// Here the count is in frames, one short object each; the default of 120 needs 11776 bytes of
// scratch text.
void handle_gte_frame_stats(int id, const char* line)
{
    const int frames = clamp_int(arg_int(line, "frames", 120), 1, 512);
    ring_reply(
        id, frames, 96, [&](char* buf, size_t size) { return gte_fstat_dump_json(buf, size, frames); },
        [&](int emitted, const char* entries) {
            debug_server_send_fmt("{\"id\":%d,\"ok\":true,\"emitted\":%d,\"frames\":[%s]}", id, emitted, entries);
        });
}

// Has no frame, order or offset arguments: count is the only choice, from 1 to 256. "latch_total"
// is the running total, while "emitted" is the number the dump reports for this reply.
void handle_gte_latch_dump(int id, const char* line)
{
    const int count = clamp_int(arg_int(line, "count", 64), 1, 256);
    ring_reply(
        id, count, 720, [&](char* buf, size_t size) { return gte_latch_dump_json(buf, size, count); },
        [&](int emitted, const char* entries) {
            debug_server_send_fmt("{\"id\":%d,\"ok\":true,\"latch_total\":%llu,\"emitted\":%d,\"entries\":[%s]}", id,
                                  static_cast<unsigned long long>(gte_latch_total()), emitted, entries);
        });
}

}  // namespace KestravinV4::dbg
