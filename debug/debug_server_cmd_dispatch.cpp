// Commands that end the run, report how dispatch found its targets (static
// table hits, addresses nothing could run, segment misses) and control the
// function-entry and function-exit traces and the card-manager trace.
// Nothing records into those traces or into a dispatch-check table in this
// build: their commands keep their forms and answer empty, while the
// function filter is kept and reported.
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <new>

#include "debug/debug_hooks.h"
#include "debug/debug_server_handlers.h"
#include "debug/debug_server_internal.h"
#include "debug/debug_server_state.h"
#include "frontend/crash_report.h"
#include "runtime/core/psx_dispatch.h"
#include "runtime/core/psx_segment_miss.h"

namespace KestravinV4::dbg {

namespace {

// Used only as the figure the statistics report for both traces; nothing here allocates or limits
// anything by it.
constexpr unsigned long long k_fn_capacity = 262144;

// Returns true after it has already sent the error, so a caller must return at once or the request
// would get a second answer.
bool fn_buffer_missing(int id, const TraceBuffer& b)
{
    if (b.entries)
        return false;
    send_error(id, "not initialized");
    return true;
}

// Of the dumps' filter only seq_lo reaches the reply: nothing is recorded
// for the other bounds to select.
unsigned long long dump_seq_lo(const char* line)
{
    char num[32];
    // The number travels as text and is parsed with base 0, so "0x10" and "16" both mean 16, while
    // a leading zero means octal. A missing seq_lo counts as 0.
    return json_get_str(line, "seq_lo", num, sizeof num) ? std::strtoull(num, nullptr, 0) : 0;
}

// Shared by the entry and exit dumps. The buffer decides only whether the request is an error; the
// totals in a successful reply are constants and are not read from it.
void fn_dump(int id, const char* line, const TraceBuffer& b)
{
    if (fn_buffer_missing(id, b))
        return;
    debug_server_send_fmt("{\"id\":%d,\"ok\":true,\"total\":%llu,\"oldest\":%llu,\"seq_lo\":%llu,\"seq_hi\":%llu,"
                          "\"entries\":[],\"emitted\":%d}",
                          id, 0ull, 0ull, dump_seq_lo(line), 0ull, 0);
}

}  // namespace

// Runs on the emulation thread (at the poll), never on the IO thread: the
// exit handlers start-up registered flush the memory cards and save the
// options, and the shutdown first answers the waiting client "stopping".
void handle_quit(int id, const char*)
{
    // Has to come before the shutdown, since after that there is no server left to carry the
    // reply.
    debug_server_send_fmt("{\"id\":%d,\"ok\":true}", id);
    // Set before the exit begins, so the origin is already in place when the exit handlers run.
    psx_crash_trace_set_exit_origin("tcp_quit");
    debug_server_shutdown();
    // Does not return. It runs the registered exit handlers and destroys static objects, but does
    // not unwind the stack, so a local object in any caller is not destroyed.
    std::exit(0);
}

void handle_dispatch_stats(int id, const char*)
{
    uint32_t unique = 0;
    // Called only for the number of distinct addresses it stores through the pointer; its return
    // value is not needed here.
    unknown_unique(&unique);
    debug_server_send_fmt("{\"id\":%d,\"ok\":true,\"static_hits\":%llu,\"miss_total\":%llu,\"miss_unique\":%d,"
                          "\"segment_miss_total\":%llu,\"segment_miss_unique\":%u}",
                          id, static_cast<unsigned long long>(g_dispatch_static_hits),
                          static_cast<unsigned long long>(crash_trace_unknown_seq_get()), static_cast<int>(unique),
                          static_cast<unsigned long long>(psx_segment_miss_total()),
                          static_cast<unsigned>(psx_segment_miss_unique()));
}

// tail < 1: the most frequent missing addresses; otherwise the newest
// records of the ring, oldest first.
void handle_segment_misses(int id, const char* line)
{
    // Half a mebibyte, taken from the heap because it would be a heavy load for a thread's stack.
    // The loops below measure their stopping points against this size, so their limits have to
    // change with it.
    constexpr size_t k_text = 524288;
    const long tail = arg_int(line, "tail", 0);
    std::unique_ptr<char[]> text(new (std::nothrow) char[k_text]);
    if (!text) {
        send_error(id, "oom");
        return;
    }
    const uint64_t total = psx_segment_miss_total();
    char* t = text.get();
    // Writes the members both forms of the reply share and ends in a comma, so each branch must go
    // on with a member of its own.
    size_t n = size_t(std::snprintf(t, k_text, "{\"id\":%d,\"ok\":true,\"total\":%llu,\"unique\":%u,", id,
                                    static_cast<unsigned long long>(total),
                                    static_cast<unsigned>(psx_segment_miss_unique())));
    if (tail < 1) {
        constexpr uint32_t k_top = 200;
        uint32_t addrs[k_top], homes[k_top], kinds[k_top];
        uint64_t counts[k_top];
        // Fills the four arrays in parallel, so index i describes one address across all of them.
        // At most k_top addresses come back, even when the unique count in the reply is larger.
        const uint32_t got = psx_segment_miss_summary(addrs, homes, counts, kinds, k_top);
        n += size_t(std::snprintf(t + n, k_text - n, "\"summary\":["));
        // Goes on only while at least 113 bytes are free, so that one more entry and the closing
        // brackets have room.
        for (uint32_t i = 0; i < got && n <= 524175; i++)
            n += size_t(std::snprintf(t + n, k_text - n,
                                      "%s{\"pc\":\"0x%08X\",\"home\":\"0x%08X\",\"count\":%llu,\"kind\":\"%s\"}",
                                      i ? "," : "", addrs[i], homes[i], static_cast<unsigned long long>(counts[i]),
                                      psx_segment_miss_kind_name(kinds[i])));
    } else {
        // Takes the smallest of the requested number, the number ever recorded and the ring size.
        // Asking for 500 when 20 misses have occurred gives 20, and older records that the ring
        // has replaced are not asked for.
        uint64_t want = uint64_t(tail) < total ? uint64_t(tail) : total;
        if (want > PSX_SEGMENT_MISS_RING)
            want = PSX_SEGMENT_MISS_RING;
        n += size_t(std::snprintf(t + n, k_text - n, "\"tail\":%d,\"entries\":[", static_cast<int>(want)));
        // Runs over the last want sequence numbers and stops early once 160 bytes or fewer are
        // free. The tail member was written before the loop, so after an early stop it is larger
        // than the number of entries.
        for (uint64_t s = total - want; s < total && n < 524128; s++) {
            SegmentMissRecord r;
            psx_segment_miss_get(&r, static_cast<uint32_t>(s));
            n += size_t(std::snprintf(t + n, k_text - n,
                                      "%s{\"seq\":%llu,\"pc\":\"0x%08X\",\"home\":\"0x%08X\",\"ra\":\"0x%08X\","
                                      "\"sp\":\"0x%08X\",\"frame\":%u,\"kind\":\"%s\"}",
                                      s > total - want ? "," : "", static_cast<unsigned long long>(r.seq), r.addr,
                                      r.home, r.ra, r.sp, r.frame, psx_segment_miss_kind_name(r.kind)));
        }
    }
    // Closes either form, because each branch leaves exactly one array open inside the object.
    n += size_t(std::snprintf(t + n, k_text - n, "]}\n"));
    reply_append(t, n);
}

void handle_dispatch_check(int id, const char* line)
{
    char text[32];
    // A missing addr is treated as 0 instead of being refused. As the reply reports only address 0
    // as found, such a request also gets found true, with a total of 0.
    const uint32_t addr =
        json_get_str(line, "addr", text, sizeof text) ? static_cast<uint32_t>(std::strtoul(text, nullptr, 0)) : 0;
    debug_server_send_fmt("{\"id\":%d,\"ok\":true,\"addr\":\"0x%08X\",\"found\":%s,\"total\":%llu}\n", id, addr,
                          addr == 0 ? "true" : "false", 0ull);
}

void handle_dispatch_tail(int id, const char*)
{
    debug_server_send_fmt("{\"id\":%d,\"ok\":true,\"total\":%llu,\"count\":%d,\"addrs\":[", id, 0ull, 0);
    debug_server_send_line("]}\n");
}

void handle_card_mgr_trace(int id, const char*)
{
    debug_server_send_fmt("{\"id\":%d,\"ok\":true,\"total\":%llu,\"oldest\":%llu,\"entries\":[]}", id, 0ull, 0ull);
}

void handle_card_mgr_clear(int id, const char*) { send_ok(id); }

void handle_fn_filter(int id, const char* line)
{
    // The bounds are parsed straight into the shared filter, and the reply prints them from there.
    // Unlike the memory commands, this one does not treat a missing address as an error, and it
    // turns the filter on in every case.
    FnFilter& f = g_fn_filter;
    arg_addr(line, "lo", &f.lo);
    arg_addr(line, "hi", &f.hi);
    f.on = true;
    debug_server_send_fmt("{\"id\":%d,\"ok\":true,\"lo\":\"0x%08X\",\"hi\":\"0x%08X\",\"active\":%d}\n", id, f.lo,
                          f.hi, 1);
}

void handle_fn_disable(int id, const char*)
{
    // Clears only the switch. The bounds stay in the filter, and the statistics go on reporting
    // them with active at 0.
    g_fn_filter.on = false;
    debug_server_send_fmt("{\"id\":%d,\"ok\":true,\"active\":0}\n", id);
}

void handle_fn_clear(int id, const char*)
{
    // Resets both traces together and leaves the filter alone, so its bounds and its switch
    // outlast a clear.
    trace_reset(g_traces.fn_entry);
    trace_reset(g_traces.fn_exit);
    send_ok(id);
}

void handle_fn_stats(int id, const char*)
{
    const FnFilter& f = g_fn_filter;
    // Only the two totals and the filter members are read from live state. The stack, tail-call
    // and direct-call figures are constants that keep the reply's shape. Format and arguments are
    // matched by position, so a new member must be added at the same place in both.
    debug_server_send_fmt(
        "{\"id\":%d,\"ok\":true,\"entry_total\":%llu,\"exit_total\":%llu,\"stack_top\":%d,\"unmatched_returns\":%llu,"
        "\"stack_overflows\":%llu,\"tail_calls\":%llu,\"entry_capacity\":%llu,\"exit_capacity\":%llu,"
        "\"filter_lo\":\"0x%08X\",\"filter_hi\":\"0x%08X\",\"active\":%d,\"direct_seen\":%llu,"
        "\"direct_no_cpu\":%llu,\"direct_filtered\":%llu}\n",
        id, static_cast<unsigned long long>(g_traces.fn_entry.total),
        static_cast<unsigned long long>(g_traces.fn_exit.total), 0, 0ull, 0ull, 0ull, k_fn_capacity, k_fn_capacity,
        f.lo, f.hi, f.on ? 1 : 0, 0ull, 0ull, 0ull);
}

// The two dumps differ only in the buffer whose presence is checked, so a change to the reply
// belongs in fn_dump.
void handle_fn_entry_dump(int id, const char* line) { fn_dump(id, line, g_traces.fn_entry); }
void handle_fn_exit_dump(int id, const char* line) { fn_dump(id, line, g_traces.fn_exit); }

void handle_fn_entry_tail(int id, const char*)
{
    // The error has been sent by then, so leaving here without a word is right. Past this point
    // the total comes from the buffer itself, unlike in the dumps, which print a constant.
    if (fn_buffer_missing(id, g_traces.fn_entry))
        return;
    debug_server_send_fmt("{\"id\":%d,\"ok\":true,\"total\":%llu,\"entries\":[],\"emitted\":%d}", id,
                          static_cast<unsigned long long>(g_traces.fn_entry.total), 0);
}

}  // namespace KestravinV4::dbg
