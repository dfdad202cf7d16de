// Commands of the lockstep checks, the emulation thread's ping, the
// translation status and the parity and device traces.
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <new>

#include "debug/debug_hooks.h"
#include "debug/debug_server_handlers.h"
#include "debug/debug_server_internal.h"
#include "debug/debug_server_state.h"
#include "enhance/text_xlate.h"
#include "runtime/core/psx_lockstep.h"
#include "runtime/core/psx_segment_miss.h"

namespace KestravinV4::dbg {

// Answered by the emulation thread (the IO thread's pong answers a JSON
// "ping" even while the game is stalled): the frame and the dispatch misses
// so far.
void handle_ping(int id, const char*)
{
    // The count is handed back through the pointer and the return value is ignored. Starting from
    // zero keeps the reply defined even if nothing is written.
    uint32_t unique = 0;
    unknown_unique(&unique);
    debug_server_send_fmt("{\"id\":%d,\"ok\":true,\"frame\":%llu,\"dispatch_miss_total\":%llu,"
                          "\"dispatch_miss_unique\":%d,\"segment_miss_total\":%llu}",
                          id, static_cast<unsigned long long>(s_frame_count),
                          static_cast<unsigned long long>(crash_trace_unknown_seq_get()), static_cast<int>(unique),
                          static_cast<unsigned long long>(psx_segment_miss_total()));
}

namespace {

// The lockstep window is applied only with both ends given and neither
// negative; record_only only when not negative.
template <typename Window, typename RecordOnly>
void lockstep_args(const char* line, Window set_window, RecordOnly set_record_only)
{
    // The default of -1 stands for an absent bound, so 0 stays usable as a real one. A request
    // with only one bound leaves the window as it was.
    const long lo = arg_int(line, "lo", -1), hi = arg_int(line, "hi", -1);
    if (lo >= 0 && hi >= 0)
        set_window(static_cast<uint32_t>(lo), static_cast<uint32_t>(hi));
    // This is handled apart from the window, so a request may change either alone. A given 0 is
    // passed on as a setting and is not taken for a missing argument.
    const long record_only = arg_int(line, "record_only", -1);
    if (record_only >= 0)
        set_record_only(static_cast<int>(record_only));
}

// reset (non-zero) clears the trace before arm (0 or 1) is applied, so one
// request can clear and arm.
template <typename Reset, typename Arm>
void trace_ctl_args(const char* line, Reset reset, Arm arm)
{
    // An absent reset reads as 0, so the trace is kept unless the request asks for the clearing.
    if (arg_int(line, "reset", 0) != 0)
        reset();
    // Values other than 0 and 1, including the -1 of an absent argument, leave the arming
    // unchanged. A request without arguments is therefore a plain status query.
    const long on = arg_int(line, "arm", -1);
    if (on == 0 || on == 1)
        arm(static_cast<int>(on));
}

// Both bounds are inclusive. With bounds 1 and 131072, a count of 0 becomes 1 and 200000 becomes
// 131072.
long clamp_long(long v, long lo, long hi) { return v < lo ? lo : v > hi ? hi : v; }

}  // namespace

void handle_lockstep(int id, const char* line)
{
    // The settings are applied before the report is fetched, so the reply already reflects this
    // request.
    lockstep_args(line, ls_set_window, ls_set_record_only);
    char json[4096];
    // An empty string up front keeps the buffer valid for %s even if the report writes nothing.
    json[0] = '\0';
    ls_get_diverge_json(json, sizeof json);
    // The report goes in without quotes or escaping, so it has to be a JSON value in itself.
    debug_server_send_fmt("{\"id\":%d,\"ok\":true,\"lockstep\":%s}", id, json);
}

void handle_lockstep_func(int id, const char* line)
{
    // The parsing rules are those of handle_lockstep, but the setters belong to the function-level
    // check, so the two windows are set separately.
    lockstep_args(line, ls_func_set_window, ls_func_set_record_only);
    char json[8192];
    json[0] = '\0';
    ls_get_func_json(json, sizeof json);
    debug_server_send_fmt("{\"id\":%d,\"ok\":true,\"lockstep_func\":%s}", id, json);
}

// The translator's own status (or sub-command) JSON, placed as it wrote it.
void handle_xlate(int id, const char* line)
{
    // The result of json_get_str is not looked at. The default serves requests without "sub" as
    // long as the call leaves the buffer alone when the key is absent.
    char sub[32] = "stats";
    json_get_str(line, "sub", sub, sizeof sub);
    constexpr int k_size = 1 << 20;
    // A megabyte is taken from the heap instead of the thread's stack, and nothrow turns a failed
    // allocation into an error reply instead of an exception.
    std::unique_ptr<char[]> json(new (std::nothrow) char[k_size]);
    if (!json) {
        send_error(id, "oom");
        return;
    }
    json[0] = '\0';
    text_xlate_debug_json(sub, json.get(), k_size);
    // Forcing the last byte to zero bounds the string for %s, however much of the buffer was
    // filled.
    json[k_size - 1] = '\0';
    debug_server_send_fmt("{\"id\":%d,\"ok\":true,\"xlate\":%s}", id, json.get());
}

void handle_parity_ctl(int id, const char* line)
{
    // The status values below are read after this call, so a request that resets and arms gets the
    // resulting state back.
    trace_ctl_args(line, parity_trace_reset, parity_trace_arm);
    debug_server_send_fmt("{\"id\":%d,\"ok\":true,\"armed\":%d,\"frozen\":%d,\"total\":%llu}\n", id,
                          parity_trace_is_armed(), parity_trace_is_frozen(),
                          static_cast<unsigned long long>(parity_trace_total()));
}

void handle_devtrace_ctl(int id, const char* line)
{
    trace_ctl_args(line, device_trace_reset, device_trace_arm);
    debug_server_send_fmt("{\"id\":%d,\"ok\":true,\"armed\":%d,\"total\":%llu}\n", id, device_trace_is_armed(),
                          static_cast<unsigned long long>(device_trace_total()));
}

void handle_parity_dump(int id, const char* line)
{
    constexpr size_t k_text = 12582912;
    // Clamping comes before the cast to int, so an oversized argument cannot change its value in
    // the narrowing. It also guarantees an array of at least one record.
    const int count = static_cast<int>(clamp_long(arg_int(line, "count", 131072), 1, 131072));
    const bool transitions = arg_int(line, "transitions", 0) != 0;
    // Both buffers are obtained before any reply text is made, so a failure of either gives one
    // complete error reply.
    std::unique_ptr<ParityRecord[]> rec(new (std::nothrow) ParityRecord[size_t(count)]);
    std::unique_ptr<char[]> text(new (std::nothrow) char[k_text]);
    if (!rec || !text) {
        send_error(id, "oom");
        return;
    }
    // Fewer records than requested may come back. Only the first got elements are read below, as
    // the rest of the array is not filled.
    const int got = parity_trace_get(rec.get(), count);
    // n is the running length of the text. Each later snprintf starts at n, over the previous
    // terminator, and is told the space that is left.
    size_t n = size_t(std::snprintf(text.get(), k_text,
                                    "{\"id\":%d,\"ok\":true,\"total\":%llu,\"armed\":%d,\"frozen\":%d,\"count\":%u,"
                                    "\"entries\":[",
                                    id, static_cast<unsigned long long>(parity_trace_total()), parity_trace_is_armed(),
                                    parity_trace_is_frozen(), static_cast<unsigned>(got)));
    // A run of identical dispatches (kind 0, same epc, state and words) is
    // written once, as its last entry, with its length.
    auto same = [](const ParityRecord& a, const ParityRecord& b) {
        // Sequence number, cycle, frame and the remaining fields are not compared, so they may
        // differ within a run. The written entry shows those of its last record.
        return a.kind == 0 && b.kind == 0 && a.epc == b.epc && a.state == b.state &&
               std::memcmp(a.w, b.w, sizeof a.w) == 0;
    };
    unsigned emitted = 0, reps = 0;
    // A record is started only while at least 2048 bytes remain, which keeps room for it and for
    // the closing text. If the limit ends the loop early, "emitted" is lower than "count".
    for (int i = 0; i < got && n < k_text - 2047; i++) {
        const ParityRecord& r = rec[size_t(i)];
        reps++;
        // Skipping leaves reps standing. For three equal dispatches followed by a different one,
        // reps goes 1, 2, 3 and only the third is written, with 3. The last fetched record has no
        // successor to compare with, so it is written in any case.
        if (transitions && i + 1 < got && same(r, rec[size_t(i) + 1]))
            continue;
        // The comma depends on emitted and not on i, because the first records may have been
        // skipped.
        n += size_t(std::snprintf(
            text.get() + n, k_text - n,
            "%s{\"seq\":%llu,\"frame\":%u,\"cycle\":%llu,\"reps\":%u,\"kind\":\"%s\",\"cur_tcb\":\"0x%08X\","
            "\"pc\":\"0x%08X\",\"ra\":\"0x%08X\",\"sp\":\"0x%08X\",\"epc\":\"0x%08X\",\"state\":\"0x%08X\","
            "\"target\":\"0x%08X\",\"w\":[\"0x%08X\",\"0x%08X\",\"0x%08X\",\"0x%08X\",\"0x%08X\",\"0x%08X\"],"
            "\"wwpc\":[\"0x%08X\",\"0x%08X\",\"0x%08X\",\"0x%08X\",\"0x%08X\",\"0x%08X\"],"
            "\"wwcy\":[%llu,%llu,%llu,%llu,%llu,%llu],\"wwf\":[%u,%u,%u,%u,%u,%u],"
            "\"wwt\":[\"0x%08X\",\"0x%08X\",\"0x%08X\",\"0x%08X\",\"0x%08X\",\"0x%08X\"]}",
            emitted ? "," : "", static_cast<unsigned long long>(r.seq), r.frame,
            static_cast<unsigned long long>(r.cycle), reps, parity_kind_str(r.kind), r.cur_tcb, r.pc, r.ra, r.sp,
            r.epc, r.state, r.target, r.w[0], r.w[1], r.w[2], r.w[3], r.w[4], r.w[5], r.wwpc[0], r.wwpc[1],
            r.wwpc[2], r.wwpc[3], r.wwpc[4], r.wwpc[5], static_cast<unsigned long long>(r.wwcy[0]),
            static_cast<unsigned long long>(r.wwcy[1]), static_cast<unsigned long long>(r.wwcy[2]),
            static_cast<unsigned long long>(r.wwcy[3]), static_cast<unsigned long long>(r.wwcy[4]),
            static_cast<unsigned long long>(r.wwcy[5]), r.wwf[0], r.wwf[1], r.wwf[2], r.wwf[3], r.wwf[4], r.wwf[5],
            r.wwt[0], r.wwt[1], r.wwt[2], r.wwt[3], r.wwt[4], r.wwt[5]));
        emitted++;
        reps = 0;
    }
    n += size_t(std::snprintf(text.get() + n, k_text - n, "],\"emitted\":%u}\n", emitted));
    reply_append(text.get(), n);
}

void handle_devtrace_dump(int id, const char* line)
{
    constexpr size_t k_text = 12582912;
    // count limits the records fetched, not those listed: the cycle and source filters run
    // afterwards and can leave fewer.
    const int count = static_cast<int>(clamp_long(arg_int(line, "count", 65536), 1, 1048576));
    unsigned long long cyc_lo = 0, cyc_hi = ~0ull;
    char num[32];
    // The cycle bounds are read as strings to cover the full 64 bits. Base 0 accepts C notation,
    // so "0x100" gives 256 and "010" gives 8.
    if (json_get_str(line, "cyc_lo", num, sizeof num))
        cyc_lo = std::strtoull(num, nullptr, 0);
    if (json_get_str(line, "cyc_hi", num, sizeof num))
        cyc_hi = std::strtoull(num, nullptr, 0);
    const long src = arg_int(line, "src", -1);
    std::unique_ptr<DeviceTraceRecord[]> rec(new (std::nothrow) DeviceTraceRecord[size_t(count)]);
    std::unique_ptr<char[]> text(new (std::nothrow) char[k_text]);
    if (!rec || !text) {
        send_error(id, "oom");
        return;
    }
    const int got = device_trace_get(rec.get(), count);
    size_t n = size_t(std::snprintf(text.get(), k_text,
                                    "{\"id\":%d,\"ok\":true,\"total\":%llu,\"armed\":%d,\"count\":%u,\"events\":[", id,
                                    static_cast<unsigned long long>(device_trace_total()), device_trace_is_armed(),
                                    static_cast<unsigned>(got)));
    unsigned emitted = 0;
    for (int i = 0; i < got && n < k_text - 255; i++) {
        const DeviceTraceRecord& r = rec[size_t(i)];
        // The cycle window is half-open: 100 to 200 takes 100 and 199 but not 200, so adjoining
        // windows share no event. A negative src switches the source filter off.
        if (r.cycle < cyc_lo || r.cycle >= cyc_hi || (src >= 0 && r.src != static_cast<unsigned long>(src)))
            continue;
        n += size_t(std::snprintf(text.get() + n, k_text - n,
                                  "%s{\"seq\":%llu,\"cycle\":%llu,\"frame\":%u,\"srcn\":%u,\"src\":\"%s\",\"detail\":%u}",
                                  emitted ? "," : "", static_cast<unsigned long long>(r.seq),
                                  static_cast<unsigned long long>(r.cycle), r.frame, r.src, device_source_str(r.src),
                                  r.detail));
        emitted++;
    }
    n += size_t(std::snprintf(text.get() + n, k_text - n, "],\"emitted\":%u}\n", emitted));
    reply_append(text.get(), n);
}

void handle_latency(int id, const char* line)
{
    const int window = static_cast<int>(arg_int(line, "window", 240));
    const bool raw = arg_int(line, "raw", 0) != 0;
    const int count = static_cast<int>(arg_int(line, "count", 120));
    char summary[2048];
    summary[0] = '\0';
    latency_ring_summary_json(summary, sizeof summary, window);
    // The summary is part of both replies. The per-frame dump is built only on request, and count
    // matters only then.
    if (!raw) {
        debug_server_send_fmt("{\"id\":%d,\"ok\":true,\"summary\":%s}", id, summary);
        return;
    }
    // Static storage keeps these 16 KiB off the stack. All calls share the buffer, so this handler
    // must not run on two threads at once.
    static char frames[16384];
    frames[0] = '\0';
    latency_ring_dump_json(frames, sizeof frames, count);
    debug_server_send_fmt("{\"id\":%d,\"ok\":true,\"summary\":%s,\"frames\":%s}", id, summary, frames);
}

}  // namespace KestravinV4::dbg
