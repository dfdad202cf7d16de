// The watchpoint table, the write-trace and MMIO read-trace range tables
// and the trace buffers init makes, with the commands that keep them. The
// write trace records the guest stores its ranges and the watchpoints cover
// (debug_write_trace.cpp); no hook records into the other buffers, so their
// dumps answer empty lists and their statistics their capacities.
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "debug/debug_hooks.h"
#include "debug/debug_listing.h"
#include "debug/debug_server_handlers.h"
#include "debug/debug_server_internal.h"
#include "debug/debug_server_state.h"
#include "runtime/core/psx_memory.h"

namespace KestravinV4::dbg {

// Keeps the watchpoints, the traced address ranges and the trace buffers, and answers the commands
// that arm, list, dump and clear them. Every handler that edits the write-trace ranges or the
// watchpoints calls wtrace_refresh_attention afterwards, so the store hook follows the tables. The
// write trace is a ring: total counts all stores recorded, and a sequence number modulo the
// capacity gives its slot. trace_make must have given a buffer its entries before a dump command
// will answer with a listing.
Watchpoint g_watchpoints[k_watchpoints] = {};
// The statistics commands read only total and capacity, so they answer even for a buffer whose
// entries were never allocated.
TraceBuffers g_traces;

namespace {

// Drops the top three address bits, so the mirrors of one location compare equal: 0x80010000 and
// 0xA0010000 both become 0x00010000.
constexpr uint32_t k_phys_mask = 0x1FFFFFFFu;
// Also sizes an array on the stack in the dump handler: 2048 sequence numbers of 8 bytes, or 16
// KiB.
constexpr long k_wtrace_dump_max = 2048;

// Several appends (header, each range, a comma between, the close), so the
// reply spans lines, unlike wtrace_ranges.
void send_ranges(int id, const AddrRange* ranges, int count)
{
    debug_server_send_fmt("{\"id\":%d,\"ok\":true,\"count\":%d,\"ranges\":[", id, count);
    for (int i = 0; i < count; i++) {
        if (i)
            debug_server_send_line(",");
        debug_server_send_fmt("{\"slot\":%d,\"lo\":\"0x%08X\",\"hi\":\"0x%08X\"}", i, ranges[i].lo, ranges[i].hi);
    }
    debug_server_send_line("]}");
}

// The required lo and hi of a range; false when one is missing (and refused).
bool read_bounds(int id, const char* line, uint32_t* lo, uint32_t* hi)
{
    // The error is sent here, so a caller only has to return on false; a second reply would answer
    // the same request twice.
    if (!arg_addr(line, "lo", lo)) {
        send_error(id, "missing lo");
        return false;
    }
    if (!arg_addr(line, "hi", hi)) {
        send_error(id, "missing hi");
        return false;
    }
    return true;
}

// Appends {lo, hi} masked to a range table of capacity; the shared body of
// the write-trace and MMIO read-trace arming.
void add_range(int id, const char* line, AddrRange* table, int* count, int capacity)
{
    uint32_t lo = 0, hi = 0;
    if (!read_bounds(id, line, &lo, &hi))
        return;
    // A full table refuses the new range and leaves the others as they are.
    if (*count >= capacity) {
        send_error(id, "max ranges reached");
        return;
    }
    // The slot is simply the position at the end of the table, and it holds only until an earlier
    // range is deleted.
    const int slot = (*count)++;
    table[slot] = {lo & k_phys_mask, hi & k_phys_mask};
    // Echoes the masked bounds, so a request for 0x80010000 reports 0x00010000.
    debug_server_send_fmt("{\"id\":%d,\"ok\":true,\"slot\":%d,\"lo\":\"0x%08X\",\"hi\":\"0x%08X\"}", id, slot,
                          table[slot].lo, table[slot].hi);
}

// A dump of a buffer nothing records into: its existence is checked, the
// filters are accepted as given, and the reply is the empty list.
bool buffer_missing(int id, const TraceBuffer& b, const char* error)
{
    // Despite reading like a plain test, a true result means the error reply has already gone out,
    // so callers send their listing only on false.
    if (b.entries)
        return false;
    send_error(id, error);
    return true;
}

}  // namespace

void trace_make(TraceBuffer& b)
{
    // Calling it again keeps the existing entries. If calloc fails, entries stays null and the
    // dump commands answer with their "not initialized" error.
    if (!b.entries)
        b.entries = static_cast<TraceEntry*>(std::calloc(b.capacity, sizeof(TraceEntry)));
}

// Only the recorded entries are cleared: the rest are still the zero pages
// calloc gave, which a whole memset would make resident for nothing.
void trace_reset(TraceBuffer& b)
{
    if (!b.entries)
        return;
    // Before the ring wraps, the used slots are the first total ones; afterwards it is all of
    // them. With a capacity of 1000, a total of 300 clears 300 entries and a total of 5000 clears
    // 1000.
    const uint64_t used = b.total < b.capacity ? b.total : b.capacity;
    std::memset(b.entries, 0, sizeof(TraceEntry) * used);
    // With total at 0 a dump finds nothing held, and numbering starts over.
    b.total = 0;
}

void handle_wtrace_add(int id, const char* line)
{
    add_range(id, line, g_ranges.wtrace, &g_ranges.wtrace_count, k_wtrace_ranges);
    // Also runs after a refused add, when the table has not changed.
    wtrace_refresh_attention();
}

void handle_wtrace_del(int id, const char* line)
{
    TraceRanges& r = g_ranges;
    const long slot = arg_int(line, "slot", -1);
    // Covers the empty table as well, since slot 0 is then already equal to the count.
    if (slot < 0 || slot >= r.wtrace_count) {
        send_error(id, "invalid slot");
        return;
    }
    // Closes the gap, so later ranges move down and their slot numbers change: deleting slot 1 of
    // 4 turns 2 into 1 and 3 into 2. The two areas overlap, which memmove allows and memcpy does
    // not. Deleting the last range moves zero bytes.
    std::memmove(&r.wtrace[slot], &r.wtrace[slot + 1],
                 sizeof(AddrRange) * static_cast<size_t>(r.wtrace_count - slot - 1));
    r.wtrace_count--;
    wtrace_refresh_attention();
    send_ok(id);
}

void handle_wtrace_clear(int id, const char*)
{
    // Empties the recorded stores only; the ranges and watchpoints stay armed.
    trace_reset(g_traces.wtrace);
    send_ok(id);
}

void handle_watch(int id, const char* line)
{
    uint32_t addr = 0;
    if (!arg_addr(line, "addr", &addr)) {
        send_error(id, "missing addr");
        return;
    }
    for (int slot = 0; slot < k_watchpoints; slot++) {
        Watchpoint& w = g_watchpoints[slot];
        // The first free slot is taken without looking for duplicates, so watching one address
        // twice uses two slots.
        if (w.active)
            continue;
        // The current byte is stored along with the address, so the watchpoint starts from the
        // value in memory when it is set.
        w = {addr, psx_read_byte(addr), 1};
        wtrace_refresh_attention();
        debug_server_send_fmt("{\"id\":%d,\"ok\":true,\"slot\":%d,\"addr\":\"0x%08X\"}", id, slot, addr);
        return;
    }
    send_error(id, "all watchpoint slots full (max 8)");
}

void handle_unwatch(int id, const char* line)
{
    uint32_t addr = 0;
    if (!arg_addr(line, "addr", &addr)) {
        send_error(id, "missing addr");
        return;
    }
    for (Watchpoint& w : g_watchpoints) {
        // Compared in full, without the mask the ranges use, so the address must be given as it
        // was to watch: 0x00010000 does not find 0x80010000. Only the first match is released; a
        // duplicate stays active.
        if (w.active && w.addr == addr) {
            w.active = 0;
            wtrace_refresh_attention();
            send_ok(id);
            return;
        }
    }
    send_error(id, "watchpoint not found");
}

void handle_wtrace_disarm_all(int id, const char*)
{
    // Setting the count to 0 is enough, as the table is read only up to it. Watchpoints and
    // recorded stores are left alone.
    g_ranges.wtrace_count = 0;
    wtrace_refresh_attention();
    send_ok(id);
}

void handle_wtrace_range(int id, const char* line)
{
    uint32_t lo = 0, hi = 0;
    if (!read_bounds(id, line, &lo, &hi))
        return;
    // Replaces the whole table, not just slot 0, because the count below becomes 1 or 0.
    g_ranges.wtrace[0] = {lo & k_phys_mask, hi & k_phys_mask};
    // Bounds that are equal after masking disarm the trace, which makes lo 0 with hi 0 a way to
    // switch it off.
    g_ranges.wtrace_count = g_ranges.wtrace[0].lo != g_ranges.wtrace[0].hi ? 1 : 0;
    wtrace_refresh_attention();
    debug_server_send_fmt("{\"id\":%d,\"ok\":true,\"lo\":\"0x%08X\",\"hi\":\"0x%08X\"}", id, g_ranges.wtrace[0].lo,
                          g_ranges.wtrace[0].hi);
}

// One append, unlike rtrace_ranges: the reply is built whole first.
void handle_wtrace_ranges(int id, const char*)
{
    const TraceRanges& r = g_ranges;
    // A range takes about 48 characters with a two-digit slot, so 64 each is enough, and 96 holds
    // the header and the close. pos therefore stays inside the buffer; a longer entry format would
    // need a larger figure.
    char buf[96 + k_wtrace_ranges * 64];
    size_t pos = static_cast<size_t>(
        std::snprintf(buf, sizeof buf, "{\"id\":%d,\"ok\":true,\"count\":%d,\"ranges\":[", id, r.wtrace_count));
    for (int i = 0; i < r.wtrace_count; i++)
        pos += static_cast<size_t>(std::snprintf(buf + pos, sizeof buf - pos,
                                                 "%s{\"slot\":%d,\"lo\":\"0x%08X\",\"hi\":\"0x%08X\"}", i ? "," : "",
                                                 i, r.wtrace[i].lo, r.wtrace[i].hi));
    std::snprintf(buf + pos, sizeof buf - pos, "]}");
    debug_server_send_line(buf);
}

void handle_rtrace_arm(int id, const char* line)
{
    // No refresh follows, since the MMIO read ranges are not part of the write trace.
    add_range(id, line, g_ranges.mmio_read, &g_ranges.mmio_read_count, k_rtrace_ranges);
}

void handle_rtrace_ranges(int id, const char*)
{
    send_ranges(id, g_ranges.mmio_read, g_ranges.mmio_read_count);
}

// Of the held stores that pass the filters, the newest count: oldest first,
// or newest first with "newest" nonzero.
void handle_wtrace_dump(int id, const char* line)
{
    const TraceBuffer& b = g_traces.wtrace;
    if (buffer_missing(id, b, "trace not initialized"))
        return;
    // All four filters are optional, so the results of arg_addr are not checked and the starting
    // values leave the span open.
    uint32_t addr_lo = 0, addr_hi = 0xFFFFFFFFu, pc_lo = 0, pc_hi = 0xFFFFFFFFu;
    arg_addr(line, "addr_lo", &addr_lo);
    arg_addr(line, "addr_hi", &addr_hi);
    arg_addr(line, "pc_lo", &pc_lo);
    arg_addr(line, "pc_hi", &pc_hi);
    // Addresses are compared in physical form, so an addr_hi of 0x80200000 becomes 0x00200000. The
    // pc bounds are not masked and must be given in the form the trace records.
    addr_lo &= k_phys_mask;
    addr_hi &= k_phys_mask;
    const FrameFilter frames(line);
    const long count = clamp_arg(line, "count", 256, 1, k_wtrace_dump_max);
    const bool newest = arg_int(line, "newest", 0) != 0;
    // Allows 512 bytes for each requested entry and 256 for the rest, about 1 MiB at the largest
    // count.
    Text t(static_cast<size_t>(count) * 512 + 256);
    if (!text_ok(id, t))
        return;
    const uint64_t held = b.total < b.capacity ? b.total : b.capacity;
    uint64_t picked[k_wtrace_dump_max];
    long n = 0;
    // Walks back from the newest store and stops once count matches are found, so older matches
    // are the ones left out. seq is lowered before it is used: with a capacity of 4 and a total of
    // 6 it visits 5, 4, 3 and 2, in slots 1, 0, 3 and 2.
    for (uint64_t seq = b.total; seq > b.total - held && n < count;) {
        const TraceEntry& e = b.entries[--seq % b.capacity];
        // Both upper bounds are exclusive: a store at addr_hi itself does not pass.
        if (e.addr >= addr_lo && e.addr < addr_hi && e.pc >= pc_lo && e.pc < pc_hi && frames.pass(e.frame))
            picked[n++] = seq;
    }
    using ull = unsigned long long;
    t.add("{\"id\":%d,\"ok\":true,\"total\":%llu,\"available\":%llu,\"pc_lo\":\"0x%08X\",\"pc_hi\":\"0x%08X\","
          "\"entries\":[",
          id, static_cast<ull>(b.total), static_cast<ull>(held), pc_lo, pc_hi);
    for (long i = 0; i < n; i++) {
        // picked runs newest first, so the usual oldest-first order reads it backwards: with three
        // matches, indexes 2, 1 and 0.
        const TraceEntry& e = b.entries[picked[newest ? i : n - 1 - i] % b.capacity];
        t.add("%s{\"seq\":%llu,\"addr\":\"0x%08X\",\"value\":\"0x%08X\",\"old\":\"0x%08X\",\"width\":%u,"
              "\"pc\":\"0x%08X\",\"frame\":%u}",
              i ? "," : "", static_cast<ull>(e.seq), e.addr, e.value, e.old, e.width, e.pc, e.frame);
    }
    // emitted counts the stores listed, which filters or count can make smaller than available.
    t.add("],\"emitted\":%ld}", n);
    t.send();
}

void handle_wtrace_boot_dump(int id, const char*)
{
    if (!buffer_missing(id, g_traces.wtrace_boot, "boot trace not initialized"))
        debug_server_send_fmt("{\"id\":%d,\"ok\":true,\"total\":0,\"stored\":0,\"entries\":[],\"emitted\":0}", id);
}

void handle_wtrace_boot_summary(int id, const char*)
{
    if (!buffer_missing(id, g_traces.wtrace_boot, "boot trace not initialized"))
        debug_server_send_fmt(
            "{\"id\":%d,\"ok\":true,\"total\":0,\"stored\":0,\"distinct\":0,\"overflow\":false,\"entries\":[]}", id);
}

namespace {

// The reply of the dumps that differ only in their buffer and its error.
void empty_dump(int id, const TraceBuffer& b, const char* error)
{
    if (!buffer_missing(id, b, error))
        debug_server_send_fmt("{\"id\":%d,\"ok\":true,\"total\":0,\"available\":0,\"entries\":[],\"emitted\":0}", id);
}

// more goes in directly after a value, so it must be empty or begin with a comma.
void seq_stats(int id, const TraceBuffer& b, const char* more)
{
    debug_server_send_fmt("{\"id\":%d,\"ok\":true,\"total\":0,\"capacity\":%u,\"oldest_seq\":0,\"newest_seq\":0%s}", id,
                          b.capacity, more);
}

// env_ranges and env_error of the boot and transition statistics.
void env_fields(char* out, size_t size)
{
    const int n = std::snprintf(out, size, ",\"env_ranges\":%d,\"env_error\":\"", g_ranges.env_count);
    // json_escape gets one byte less than remains, which keeps room for the closing quote added
    // next.
    const size_t pos = static_cast<size_t>(n) + json_escape(out + n, size - static_cast<size_t>(n) - 1, g_ranges.env_error);
    std::snprintf(out + pos, size - pos, "\"");
}

void reset_reply(int id, TraceBuffer& b)
{
    // A buffer without entries makes trace_reset return early, and the reply is still ok.
    trace_reset(b);
    send_ok(id);
}

}  // namespace

void handle_wtrace_all_dump(int id, const char*) { empty_dump(id, g_traces.wtrace_all, "wtrace_all not initialized"); }
void handle_wtrace_trans_dump(int id, const char*)
{
    empty_dump(id, g_traces.wtrace_trans, "wtrace_trans not initialized");
}
void handle_mmio_dump(int id, const char*) { empty_dump(id, g_traces.mmio_write, "mmio trace not initialized"); }
void handle_rtrace_dump(int id, const char*) { empty_dump(id, g_traces.mmio_read, "rtrace not initialized"); }
void handle_gp1_dump(int id, const char*) { empty_dump(id, g_traces.gp1, "gp1 trace not initialized"); }

void handle_call_focus_dump(int id, const char*)
{
    if (!buffer_missing(id, g_traces.call_focus, "call_focus not initialized"))
        debug_server_send_fmt("{\"id\":%d,\"ok\":true,\"total\":0,\"available\":0,\"oldest\":0,\"seq_lo\":0,\"seq_hi\":0,"
                              "\"entries\":[],\"emitted\":0}",
                              id);
}

void handle_wtrace_stats(int id, const char*)
{
    const TraceBuffer& b = g_traces.wtrace;
    // With a capacity of 1000 and a total of 5000 the span is 4000 to 4999. An empty trace reports
    // 0 and 0, as does one holding a single store, so total is what tells them apart.
    const uint64_t oldest = b.total > b.capacity ? b.total - b.capacity : 0;
    const uint64_t newest = b.total ? b.total - 1 : 0;
    debug_server_send_fmt("{\"id\":%d,\"ok\":true,\"total\":%llu,\"capacity\":%u,\"oldest_seq\":%llu,"
                          "\"newest_seq\":%llu,\"ranges\":%d}",
                          id, static_cast<unsigned long long>(b.total), b.capacity,
                          static_cast<unsigned long long>(oldest), static_cast<unsigned long long>(newest),
                          g_ranges.wtrace_count);
}

void handle_wtrace_boot_stats(int id, const char*)
{
    char env[704];
    env_fields(env, sizeof env);
    // Only the capacity, the range count and the environment fields are live values; the rest is
    // fixed text.
    debug_server_send_fmt("{\"id\":%d,\"ok\":true,\"total\":0,\"stored\":0,\"capacity\":%u,\"newest_seq\":0,"
                          "\"ranges\":%d,\"full\":false%s}",
                          id, g_traces.wtrace_boot.capacity, g_ranges.boot_count, env);
}

void handle_wtrace_all_stats(int id, const char*) { seq_stats(id, g_traces.wtrace_all, ""); }

void handle_wtrace_trans_stats(int id, const char*)
{
    // The 704 bytes the boot statistics use for the environment fields, plus 32 for the range
    // count in front.
    char more[736];
    const int n = std::snprintf(more, sizeof more, ",\"ranges\":%d", g_ranges.trans_count);
    env_fields(more + n, sizeof more - static_cast<size_t>(n));
    seq_stats(id, g_traces.wtrace_trans, more);
}

void handle_call_focus_stats(int id, const char*) { seq_stats(id, g_traces.call_focus, ""); }

void handle_rtrace_stats(int id, const char*)
{
    char more[32];
    std::snprintf(more, sizeof more, ",\"ranges\":%d", g_ranges.mmio_read_count);
    seq_stats(id, g_traces.mmio_read, more);
}

// Clearing drops records only, so the range counts in the statistics stay the same.
void handle_wtrace_boot_clear(int id, const char*) { reset_reply(id, g_traces.wtrace_boot); }
void handle_wtrace_all_reset(int id, const char*) { reset_reply(id, g_traces.wtrace_all); }
void handle_wtrace_trans_reset(int id, const char*) { reset_reply(id, g_traces.wtrace_trans); }
void handle_call_focus_reset(int id, const char*) { reset_reply(id, g_traces.call_focus); }
void handle_mmio_clear(int id, const char*) { reset_reply(id, g_traces.mmio_write); }
void handle_rtrace_clear(int id, const char*) { reset_reply(id, g_traces.mmio_read); }

}  // namespace KestravinV4::dbg
