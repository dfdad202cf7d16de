// The SIO byte trace, the guest thread-context ring, and the traces this
// build does not record: their commands take their arguments and answer
// empty listings, so tools that ask for them keep working.
#include <cstdio>
#include <cstdlib>

#include "debug/debug_hooks.h"
#include "debug/debug_server_handlers.h"
#include "debug/debug_server_internal.h"
#include "runtime/core/psx_scheduler.h"
#include "runtime/sio/sio.h"

namespace KestravinV4::dbg {

namespace {

// Serves the SIO byte trace and the thread-context ring, and gives fixed empty replies for the
// other traces. The two SIO commands fetch the ring and its running total with sio_get_trace,
// choose a span and send the records one by one through send_sio_entry, between a header and a
// closing piece. The thread-context command instead builds its whole reply in one heap buffer. The
// rings are only read here, and a record is found by taking its position modulo the ring size.
void send_sio_entry(const SioTraceEntry& e)
{
    debug_server_send_fmt("{\"seq\":%u,\"tx\":\"0x%02X\",\"rx\":\"0x%02X\",\"mc_pre\":%u,\"mc_post\":%u,\"dev_pre\":%u,"
                          "\"dev_post\":%u,\"ctrl\":\"0x%04X\",\"func\":\"0x%08X\",\"abort\":%u,\"irq_cd\":%u,"
                          "\"in_exc\":%u,\"ctr\":%u,\"sr\":\"0x%08X\",\"slot0\":%u,\"slot1\":%u}",
                          e.seq, e.tx, e.rx, e.mc_before, e.mc_after, e.dev_before, e.dev_after, e.ctrl, e.func,
                          e.abort, e.countdown, e.in_exception, e.ram_7514, e.sr, e.slot0_state, e.slot1_state);
}

// "byte_seq" of the window commands: required, a negative one counts as
// missing.
bool byte_seq_arg(int id, const char* line, long* seq)
{
    *seq = arg_int(line, "byte_seq", -1);
    // On false the error has already been sent, so a caller must return without sending a listing.
    if (*seq < 0) {
        send_error(id, "missing byte_seq");
        return false;
    }
    return true;
}

// Both forms carry the same members; two_pieces only chooses whether they go out in two sends, the
// second ending in a newline, or in one.
void send_empty_listing(int id, bool two_pieces)
{
    if (two_pieces) {
        debug_server_send_fmt("{\"id\":%d,\"ok\":true,\"total\":0,\"available\":0,\"entries\":[", id);
        debug_server_send_fmt("]}\n");
    } else {
        debug_server_send_fmt("{\"id\":%d,\"ok\":true,\"total\":0,\"available\":0,\"entries\":[]}", id);
    }
}

// Echoes the requested byte_seq so the asker can match the empty window to its question.
void send_empty_window(int id, long seq, bool two_pieces)
{
    if (two_pieces) {
        debug_server_send_fmt("{\"id\":%d,\"ok\":true,\"total\":0,\"available\":0,\"byte_seq\":%ld,\"entries\":[", id,
                              seq);
        debug_server_send_fmt("],\"emitted\":0}\n");
    } else {
        debug_server_send_fmt("{\"id\":%d,\"ok\":true,\"total\":0,\"available\":0,\"byte_seq\":%ld,\"entries\":[],"
                              "\"emitted\":0}",
                              id, seq);
    }
}

void send_ok_only(int id) { debug_server_send_fmt("{\"id\":%d,\"ok\":true}", id); }

}  // namespace

// The last count bytes, oldest first, counted back from the write position.
void handle_sio_trace(int id, const char* line)
{
    const long want = arg_int(line, "count", 64);
    // Clamped to 1..1048576 before the cast, so 0 or -5 asks for one record and does not turn into
    // a huge unsigned count.
    const uint32_t count = want < 1 ? 1u : want > 1048576 ? 1048576u : uint32_t(want);
    const SioTraceEntry* ring = nullptr;
    uint32_t index = 0;
    const uint32_t total = sio_get_trace(&ring, &index);
    // Until the ring has filled, only total records exist; after that it holds exactly its
    // capacity.
    const uint32_t held = total < SIO_TRACE_CAPACITY ? total : SIO_TRACE_CAPACITY;
    const uint32_t n = count < held ? count : held;
    debug_server_send_fmt("{\"id\":%d,\"ok\":true,\"total\":%u,\"count\":%u,\"entries\":[", id, total, n);
    // Without a ring the loop is skipped and the reply still closes as valid JSON with an empty
    // list.
    for (uint32_t i = 0; ring && i < n; i++) {
        if (i)
            debug_server_send_fmt(",");
        // The capacity is added before n is subtracted so the unsigned sum cannot drop below zero.
        // With a capacity of 8, index 2 and n 3, the slots are 7, 0 and 1.
        send_sio_entry(ring[(index + SIO_TRACE_CAPACITY - n + i) % SIO_TRACE_CAPACITY]);
    }
    debug_server_send_fmt("]}\n");
}

void handle_sio_trace_window(int id, const char* line)
{
    const long seq = arg_int(line, "seq", -1);
    if (seq < 0) {
        send_error(id, "missing seq");
        return;
    }
    const unsigned long before = static_cast<unsigned long>(arg_int(line, "before", 8));
    const unsigned long after = static_cast<unsigned long>(arg_int(line, "after", 16));
    const SioTraceEntry* ring = nullptr;
    uint32_t index = 0;
    const uint64_t total = sio_get_trace(&ring, &index);
    // The lowest sequence number the ring can still hold; older records have been overwritten.
    const uint64_t oldest = total > SIO_TRACE_CAPACITY ? total - SIO_TRACE_CAPACITY : 0;
    // Subtracting a before larger than seq would wrap, so the start is pinned to 0, then raised to
    // the oldest held record. With seq 100 and the defaults the window is 92 to 116; with seq 5 it
    // starts at 0.
    uint64_t first = before > uint64_t(seq) ? 0 : uint64_t(seq) - before;
    if (first < oldest)
        first = oldest;
    uint64_t last = uint64_t(seq) + after;
    // Trimmed to the newest record. An empty trace gives 0 here, and the total test in the loop
    // then keeps slot 0 from being read.
    if (total == 0 || last > total - 1)
        last = total ? total - 1 : 0;
    debug_server_send_fmt("{\"id\":%d,\"ok\":true,\"total\":%llu,\"oldest\":%llu,\"seq\":%ld,\"entries\":[", id,
                          static_cast<unsigned long long>(total), static_cast<unsigned long long>(oldest), seq);
    int emitted = 0;
    for (uint64_t s = first; ring && total && s <= last; s++) {
        const SioTraceEntry& e = ring[s % SIO_TRACE_CAPACITY];
        // The slot may hold a record other than the one wanted, so its own number decides. Only
        // the low 32 bits are compared because e.seq is printed and kept as a 32-bit value.
        if (e.seq != uint32_t(s))
            continue;
        // The comma depends on what was sent, not on s, since a skipped first record would
        // otherwise leave a leading comma.
        if (emitted)
            debug_server_send_fmt(",");
        send_sio_entry(e);
        emitted++;
    }
    debug_server_send_fmt("],\"emitted\":%d}\n", emitted);
}

void handle_thread_ctx_ring(int id, const char* line)
{
    const long want = arg_int(line, "count", 64);
    // Unlike the SIO trace, 0 is allowed here and yields an empty list; at most 256 records are
    // returned.
    const uint64_t count = want < 0 ? 0 : want > 256 ? 256 : uint64_t(want);
    const uint64_t total = g_thread_ctx_ring_seq;
    const uint64_t n = count < total ? count : total;
    // A record takes about 170 characters at its longest, so 240 each leaves a margin, and 256
    // covers the header and the close. The size must really suffice: snprintf returns the length
    // it wanted to write, so a cut record would push at past the end. Anyone adding a field has to
    // recheck it.
    const size_t cap = size_t(n) * 240 + 256;
    char* text = static_cast<char*>(std::malloc(cap));
    if (!text) {
        send_error(id, "oom");
        return;
    }
    int at = std::snprintf(text, cap, "{\"id\":%d,\"ok\":true,\"total\":%llu,\"available\":%llu,\"entries\":[", id,
                           static_cast<unsigned long long>(total),
                           static_cast<unsigned long long>(total < PSX_SCHED_RING_SIZE ? total : PSX_SCHED_RING_SIZE));
    // Starts n records before the end, so the list runs oldest first; with a total of 0 it does
    // not run.
    for (uint64_t s = total - n; s < total; s++) {
        const ThreadContextRecord& r = g_thread_ctx_ring[s % PSX_SCHED_RING_SIZE];
        at += std::snprintf(text + at, cap - size_t(at),
                            "%s{\"seq\":%u,\"frame\":%u,\"op\":\"%s\",\"tcb\":\"0x%08X\",\"resume_pc\":\"0x%08X\","
                            "\"sp\":\"0x%08X\",\"ra\":\"0x%08X\",\"sr\":\"0x%08X\",\"epc\":\"0x%08X\"}",
                            s == total - n ? "" : ",", r.seq, r.frame, r.op ? "restore" : "save", r.tcb, r.resume_pc,
                            r.sp, r.ra, r.sr, r.epc);
    }
    at += std::snprintf(text + at, cap - size_t(at), "]}\n");
    reply_append(text, size_t(at));
    std::free(text);
}

// ---- traces not recorded in this build

void handle_chain_trace(int id, const char*) { send_empty_listing(id, false); }
// The flag only picks one send or two for the reply. No arguments are read, so a count in the
// request has no effect.
void handle_sio_pc_trace(int id, const char*) { send_empty_listing(id, true); }
void handle_sio_ctrl_reg_trace(int id, const char*) { send_empty_listing(id, true); }
void handle_restore_trace(int id, const char*) { send_empty_listing(id, false); }
void handle_probe_trace(int id, const char*) { send_empty_listing(id, true); }

void handle_sio_pc_window(int id, const char* line)
{
    long seq;
    if (byte_seq_arg(id, line, &seq))
        send_empty_window(id, seq, true);
}

// The reply has the same shape as the program-counter window, so that handler does the work.
void handle_sio_ctrl_reg_window(int id, const char* line) { handle_sio_pc_window(id, line); }

// Differs from handle_sio_pc_window only in sending its reply in one piece.
void handle_restore_trace_window(int id, const char* line)
{
    long seq;
    if (byte_seq_arg(id, line, &seq))
        send_empty_window(id, seq, false);
}

void handle_thread_trace(int id, const char*)
{
    debug_server_send_fmt("{\"id\":%d,\"ok\":true,\"total\":0,\"available\":0,\"entries\":[],\"emitted\":0,"
                          "\"oldest_seq\":0}",
                          id);
}

void handle_sreg_trace_dump(int id, const char*)
{
    debug_server_send_fmt("{\"id\":%d,\"ok\":true,\"total\":0,\"available\":0,\"oldest_seq\":0,\"entries\":[],"
                          "\"emitted\":0}",
                          id);
}

void handle_sreg_trace_find(int id, const char*)
{
    debug_server_send_fmt("{\"id\":%d,\"ok\":true,\"found\":false,\"total\":0,\"entries\":[]}", id);
}

void handle_sreg_trace_stats(int id, const char*)
{
    // The capacity is a constant in the text, not read from a buffer.
    debug_server_send_fmt("{\"id\":%d,\"ok\":true,\"total\":0,\"available\":0,\"capacity\":262144}", id);
}

// sio_ctrl_reg_clear, restore_trace_clear, thread_trace_clear,
// sreg_trace_clear and probe_clear: nothing to clear.
void handle_trace_clear_inactive(int id, const char*) { send_ok_only(id); }

}  // namespace KestravinV4::dbg
