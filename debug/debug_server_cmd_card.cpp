// The memory-card, SIO-interrupt, interrupt-mask, card hand-off, event-block
// and CD-ROM timing traces as the debug server lists them. Their rings
// belong to the SIO, the bus, the CD-ROM controller and the card watch,
// which fill them whether or not the server runs; windows are counted back
// from each ring's newest entry and never reach past what it holds. Every
// final text here but the card read summary's and the data writes' ends
// with a line feed of its own.
#include <cstdio>
#include <cstring>

#include "debug/debug_hooks.h"
#include "debug/debug_listing.h"
#include "debug/debug_server_handlers.h"
#include "debug/debug_server_internal.h"
#include "debug/debug_server_state.h"
#include "runtime/cdrom/cdrom_ports.h"
#include "runtime/core/psx_memory.h"
#include "runtime/core/psx_mmio.h"
#include "runtime/sio/sio.h"

namespace KestravinV4::dbg {

namespace {

using ull = unsigned long long;

// An entry may start at up to 15871 characters, which leaves 513 for it and the closing brackets.
constexpr size_t k_summary_buf = 16384, k_summary_text = 15871;
// The data write listing allocates 1024 bytes more than this, so an entry begun just under the
// limit still has that room.
constexpr size_t k_writes_text = 65024;

// Sizes a window as the least of what was asked for, what was ever recorded and what the ring can
// hold. The 64-bit parameters let counts of different widths be compared without narrowing.
uint64_t min3(uint64_t a, uint64_t b, uint64_t c) { return a < b ? (a < c ? a : c) : (b < c ? b : c); }

// Maps a transaction's end code to its name by position, 0 being one that has not ended. The bound
// is needed because a byte can hold up to 255 while the table stops at 6.
const char* end_reason_name(uint8_t code)
{
    static const char* const k_names[] = {"open",        "success",       "abort_reselect", "abort_reset",
                                          "abort_slot",  "abort_bad_cmd", "abort_other"};
    return code < sizeof k_names / sizeof k_names[0] ? k_names[code] : "unknown";
}

// Writes the inside of a JSON array with a separate append for each piece. For n of 0 nothing is
// sent, and the caller's brackets form an empty array.
void send_bytes(const uint8_t* bytes, unsigned n)
{
    for (unsigned i = 0; i < n; i++) {
        if (i)
            debug_server_send_line(",");
        debug_server_send_fmt("\"0x%02X\"", bytes[i]);
    }
}

void send_sio_irq(const SioIrqEvent& e)
{
    const char* src = e.source == 1 ? "card" : e.source == 2 ? "pad" : "unknown";
    debug_server_send_fmt("{\"seq\":%u,\"src\":\"%s\",\"slot\":%u,\"delay\":%u,\"byte_seq\":%u,\"mc_state\":%u,"
                          "\"active_device\":%u,\"ctrl\":\"0x%04X\",\"func\":\"0x%08X\",\"counter_7514\":%u,"
                          "\"i_stat_before\":\"0x%08X\",\"i_stat_after\":\"0x%08X\"}",
                          e.seq, src, e.slot, e.delay, e.byte_seq, e.mc_state, e.active_device, e.ctrl & 0xFFFFu,
                          e.func, e.ram_7514, e.istat_before, e.istat_after);
}

// The entries of sio_irq_dump and sio_irq_window, each its own append with
// a comma append between; returns how many were written.
template <typename Pass>
long send_irq_entries(const SioIrqEvent* ring, uint64_t first, uint64_t end, Pass pass)
{
    // Also decides the comma: the test sees the value before the increment, so the first entry
    // that passes gets none. A null ring leaves it at 0.
    long emitted = 0;
    for (uint64_t seq = first; ring && seq < end; seq++) {
        // Here seq is the absolute event number, and the modulo finds its slot. Callers must pass
        // a range no longer than the ring, or older numbers would show newer events.
        const SioIrqEvent& e = ring[seq % SIO_IRQ_RING_CAPACITY];
        if (!pass(e))
            continue;
        if (emitted++)
            debug_server_send_line(",");
        send_sio_irq(e);
    }
    return emitted;
}

// Assembles a guest word lowest byte first, whatever the host's own order: bytes 78 56 34 12 give
// 0x12345678. The casts come before the shifts so that a high top byte does not land in the sign
// bit of an int.
uint32_t le32(uint32_t addr)
{
    return psx_read_byte(addr) | uint32_t(psx_read_byte(addr + 1)) << 8 | uint32_t(psx_read_byte(addr + 2)) << 16 |
           uint32_t(psx_read_byte(addr + 3)) << 24;
}

}  // namespace

// A transaction of the SIO's card log as several appends: its fields, then
// the bytes sent and received (the first 256), one append each.
void emit_card_txn_json(const SioCardTxn& txn, bool live)
{
    // The sector is cut to 16 bits to fit its four hex digits, so a value of -1 shows as 0xFFFF.
    debug_server_send_fmt("{\"txn_seq\":%u,\"slot\":%u,\"cmd\":\"0x%02X\",\"sector\":\"0x%04X\",\"bytes\":%u,\"acks\":%u,"
                          "\"start_byte_seq\":%u,\"end_byte_seq\":%u,\"start_func\":\"0x%08X\",\"end_func\":\"0x%08X\","
                          "\"end_reason\":\"%s\",\"terminal_state\":%u,\"live\":%s,\"tx\":[",
                          txn.seq, txn.slot, txn.cmd, static_cast<uint16_t>(txn.sector), txn.bytes,
                          txn.probes_answered, txn.byte_seq_open, txn.byte_seq_last, txn.func_open, txn.func_close,
                          end_reason_name(txn.end_reason), txn.terminal_state, live ? "true" : "false");
    // The bytes field above keeps the full length while both arrays stop at the stored part. A
    // transaction of 300 bytes reports 300 and lists 256 each way.
    const unsigned n = txn.bytes < SIO_TXN_BYTES ? txn.bytes : SIO_TXN_BYTES;
    send_bytes(txn.tx, n);
    debug_server_send_line("],\"rx\":[");
    send_bytes(txn.rx, n);
    debug_server_send_line("]}");
}

// No card trace is kept: the filters are read and the list is empty.
void handle_card_trace_dump(int id, const char* line)
{
    long count = arg_int(line, "count", 200);
    if (count > 65536)
        count = 65536;
    char scratch[32];
    // Either address key is enough to report the request as filtered; the addresses themselves are
    // not parsed.
    const bool filtered = json_get_str(line, "addr_lo", scratch, sizeof scratch) ||
                          json_get_str(line, "addr_hi", scratch, sizeof scratch);
    Text t(2u << 20);
    if (!text_ok(id, t, ReplyEnd::blank_line))
        return;
    debug_server_send_fmt("{\"id\":%d,\"ok\":true,\"total\":0,\"count\":%ld,\"filtered\":%d,\"entries\":[]}\n", id,
                          count, filtered ? 1 : 0);
}

void handle_card_txn_dump(int id, const char* line)
{
    const long count = clamp_arg(line, "count", 16, 1, 65536);
    const long slot = arg_int(line, "slot", -1);
    const SioCardTxn* ring = nullptr;
    uint32_t next = 0;
    int open = 0;
    const uint32_t closed = sio_get_card_txns(&ring, &next, &open);
    // The closed figure is a running total that can exceed the ring, hence the third bound. This n
    // goes into the reply as count, before the slot filter; the emitted figure at the end tells
    // how many were listed.
    const uint64_t n = min3(static_cast<uint64_t>(count), closed, SIO_CARD_TXN_CAPACITY);
    debug_server_send_fmt("{\"id\":%d,\"ok\":true,\"total_closed\":%u,\"open\":%s,\"slot_filter\":%ld,\"count\":%d,"
                          "\"entries\":[",
                          id, closed, open ? "true" : "false", slot, static_cast<int>(n));
    long emitted = 0;
    auto emit = [&](const SioCardTxn& t, bool live) {
        if (slot >= 0 && t.slot != slot)
            return;
        if (emitted++)
            debug_server_send_line(",");
        emit_card_txn_json(t, live);
    };
    // Starts n slots behind the next one to be written and goes forward, oldest first. Adding the
    // capacity before subtracting keeps the index from going below zero: with next at 2 and n at
    // 5, it starts three slots before the end of the ring and finishes in slot 1.
    for (uint64_t i = 0; ring && i < n; i++)
        emit(ring[(next + SIO_CARD_TXN_CAPACITY - n + i) % SIO_CARD_TXN_CAPACITY], false);
    // The transaction still in progress is the newest, so it comes last. It passes the same slot
    // filter and adds to emitted, but not to count or total_closed.
    if (const SioCardTxn* live = sio_get_card_txn_live())
        emit(*live, true);
    debug_server_send_fmt("],\"emitted\":%ld}\n", emitted);
}

void handle_card_read_summary(int id, const char*)
{
    const CardReadSummaryRecord* records = nullptr;
    const int count = card_read_summary_get(&records);
    Text t(k_summary_buf);
    if (!text_ok(id, t))
        return;
    t.add("{\"id\":%d,\"ok\":true,\"count\":%d,\"cap\":%u,\"entries\":[", id, count, CARD_READ_SUMMARY_RECORDS);
    // The records are read in order from index 0, with no wrap to undo. The length is tested
    // before each one, so a long table ends on a whole record.
    for (int i = 0; records && i < count && t.len <= k_summary_text; i++) {
        const CardReadSummaryRecord& r = records[i];
        // Room for 16 bytes at two digits each and one terminator. Each step's terminator is
        // overwritten by the next byte's digits, and the last one closes the string.
        char peek[33];
        for (int b = 0; b < 16; b++)
            std::snprintf(peek + 2 * b, 3, "%02X", r.data_peek[b]);
        t.add("%s{\"seq\":%llu,\"cyc\":%llu,\"slot\":%u,\"cmd\":\"0x%02X\",\"sector\":%u,\"checksum\":\"0x%02X\","
              "\"data_idx\":%u,\"current_func\":\"0x%08X\",\"last_store_pc\":\"0x%08X\",\"dest_ram\":\"0x%08X\","
              "\"data_peek\":\"%s\"}",
              i ? "," : "", static_cast<ull>(r.seq), static_cast<ull>(r.cyc), r.slot, r.cmd, r.sector, r.checksum,
              r.data_idx, r.current_func, r.last_store_pc, r.dest_ram, peek);
    }
    t.add("]}");
    t.send();
}

void handle_card_read_summary_reset(int id, const char*)
{
    card_read_summary_reset();
    send_ok(id);
}

void handle_card_data_writes(int id, const char* line)
{
    const long count = clamp_arg(line, "count", 256, 1, CARD_DATA_WRITE_RECORDS);
    const CardDataWriteRecord* ring = nullptr;
    uint64_t total = 0;
    uint32_t next = 0;
    const int avail = card_data_writes_get(&ring, &total, &next);
    // The request was already held to the ring's size; this lowers it to what has actually been
    // recorded, so unused slots are not listed.
    const int n = count < avail ? static_cast<int>(count) : avail;
    Text t(k_writes_text + 1024);
    if (!text_ok(id, t))
        return;
    t.add("{\"id\":%d,\"ok\":true,\"total_seq\":%llu,\"avail\":%d,\"count\":%d,\"entries\":[", id,
          static_cast<ull>(total), avail, n);
    for (int i = 0; ring && i < n && t.len < k_writes_text; i++) {
        // The ring size is added before n is taken off so that the index stays in range when the
        // window crosses the end. With next at 3 and n at 5, the first record lies two slots
        // before the end.
        const CardDataWriteRecord& r = ring[(next + CARD_DATA_WRITE_RECORDS - n + i) % CARD_DATA_WRITE_RECORDS];
        t.add("%s{\"seq\":%llu,\"cyc\":%llu,\"addr\":\"0x%08X\",\"value\":\"0x%08X\",\"width\":%u,\"mc_state\":%u,"
              "\"mc_idx\":%u,\"slot\":%u,\"store_pc\":\"0x%08X\",\"func\":\"0x%08X\"}",
              i ? "," : "", static_cast<ull>(r.seq), static_cast<ull>(r.cyc), r.addr, r.value, r.width, r.mc_state,
              r.mc_idx, r.slot, r.store_pc, r.func);
    }
    t.add("]}");
    t.send();
}

void handle_card_data_writes_reset(int id, const char*)
{
    card_data_writes_reset();
    send_ok(id);
}

void handle_sio_irq_dump(int id, const char* line)
{
    const long count = clamp_arg(line, "count", 64, 1, 1048576);
    const long src = arg_int(line, "src", -1);
    const SioIrqEvent* ring = nullptr;
    // The next slot is not asked for, because the event number modulo the capacity already gives
    // it.
    const uint32_t total = sio_get_irq_ring(&ring, nullptr);
    const uint64_t shown = min3(total, static_cast<uint64_t>(count), SIO_IRQ_RING_CAPACITY);
    debug_server_send_fmt("{\"id\":%d,\"ok\":true,\"total\":%u,\"shown\":%d,\"src_filter\":%ld,\"entries\":[", id, total,
                          static_cast<int>(shown), src);
    // The source filter applies within the window of the last shown events, so emitted may be
    // smaller than shown.
    const long emitted = send_irq_entries(ring, total - shown, total,
                                          [&](const SioIrqEvent& e) { return src < 0 || e.source == src; });
    debug_server_send_fmt("],\"emitted\":%ld}\n", emitted);
}

// The held interrupts whose byte sequence lies from before bytes ahead of
// byte_seq (no lower bound when before reaches below byte 0) to after
// bytes past it.
void handle_sio_irq_window(int id, const char* line)
{
    // A missing key reads as -1, so every negative value is answered as missing.
    const long seq = arg_int(line, "byte_seq", -1);
    if (seq < 0) {
        send_error(id, "missing byte_seq");
        return;
    }
    long before = arg_int(line, "before", 8), after = arg_int(line, "after", 16);
    before = before < 0 ? 0 : before;
    after = after < 0 ? 0 : after;
    const long src = arg_int(line, "src", -1);
    const SioIrqEvent* ring = nullptr;
    const uint32_t total = sio_get_irq_ring(&ring, nullptr);
    const uint32_t available = total < SIO_IRQ_RING_CAPACITY ? total : SIO_IRQ_RING_CAPACITY;
    const uint32_t b = static_cast<uint32_t>(seq);
    const uint32_t hi = b + static_cast<uint32_t>(after);
    // The lower bound is subtracted only when it stays above 0, since the unsigned result would
    // otherwise wrap and exclude everything. For byte 100 with the defaults the range is 92 to
    // 116; for byte 5 it has no lower end and stops at 21.
    const bool bounded_below = before < seq;
    const uint32_t lo = bounded_below ? b - static_cast<uint32_t>(before) : 0;
    debug_server_send_fmt("{\"id\":%d,\"ok\":true,\"total\":%u,\"available\":%u,\"byte_seq\":%ld,\"src_filter\":%ld,"
                          "\"entries\":[",
                          id, total, available, seq, src);
    // The search is by byte sequence and not by position, so every held event is tested and no
    // count limits the result.
    const long emitted = send_irq_entries(ring, total - available, total, [&](const SioIrqEvent& e) {
        return e.byte_seq <= hi && (!bounded_below || e.byte_seq >= lo) && (src < 0 || e.source == src);
    });
    debug_server_send_fmt("],\"emitted\":%ld}\n", emitted);
}

// The kernel's event control blocks as RAM holds them now: the table at the
// word 0x120 points at, its byte size at 0x124, 28 bytes a block.
void handle_evcb_snapshot(int id, const char*)
{
    // The snapshot quotes registers as well as RAM, so without a CPU state the request is refused
    // before anything is read.
    const CPUState* cpu = debug_cpu_ptr;
    if (!cpu) {
        send_error(id, "no cpu ptr");
        return;
    }
    const uint32_t base = le32(0x120), size = le32(0x124);
    // A size of 112 bytes gives 4 blocks. The cap matches the 32 rows of the local array, whatever
    // size the guest's word claims.
    const uint32_t entry_count = size / 28 < 32 ? size / 28 : 32;
    // Zeroed at the start, because a block that would reach past the end of RAM is not copied and
    // is then listed as zeros.
    uint32_t blocks[32][5] = {};
    if (size > 27) {
        // Turns the guest pointer into an offset into RAM by dropping its segment bits; 0x7FFFFF
        // alone takes 0xA000E028 to 0xE028.
        const uint32_t o = base & g_psx_ram_mask & 0x7FFFFFu;
        // The whole 28 bytes must lie inside RAM, although only the first five words, 20 bytes,
        // are copied. The first block that does not fit ends the copy.
        for (uint32_t i = 0; i < entry_count && o + 28 * (i + 1) <= g_psx_ram_size; i++)
            std::memcpy(blocks[i], g_psx_ram + o + 28 * i, sizeof blocks[i]);
    }
    debug_server_send_fmt("{\"id\":%d,\"ok\":true,\"snapshot\":", id);
    Text t(8192);
    if (!t.buf)
        return;
    // Both sequence numbers are the largest 64-bit value and the tag is fixed, as this snapshot is
    // taken on request and has no ring entry behind it. Registers 4, 5 and 2 are a0, a1 and v0.
    // Note that flag_755A is a single byte, while 75C0 is read as a word.
    t.add("{\"seq\":18446744073709551615,\"fn_entry_seq\":18446744073709551615,\"tag\":\"entry\","
          "\"evcb_base\":\"0x%08X\",\"evcb_total_bytes\":%u,\"entry_count\":%u,\"a0\":\"0x%08X\",\"a1\":\"0x%08X\","
          "\"v0\":\"0x%08X\",\"counter_7514\":%u,\"flag_755A\":\"0x%08X\",\"flag_75C0\":\"0x%08X\",\"frame\":%u,"
          "\"entries\":[",
          base, size, entry_count, cpu->gpr[4], cpu->gpr[5], cpu->gpr[2], le32(0x7514), psx_read_byte(0x755A),
          le32(0x75C0), static_cast<uint32_t>(s_frame_count));
    // Comes to the same number as entry_count: none up to 27 bytes, one from 28 to 55, two from
    // 56, and 32 from 896 on. Keep the two in step, as the reply states one and lists the other.
    uint32_t listed = 0;
    if (size > 27) {
        listed = 1;
        if (size > 55)
            listed = size / 28 > 32 ? 32 : size / 28;
    }
    for (uint32_t i = 0; i < listed; i++)
        t.add("%s{\"i\":%u,\"class\":\"0x%08X\",\"status\":\"0x%08X\",\"spec\":\"0x%08X\",\"mode\":\"0x%08X\","
              "\"fhandler\":\"0x%08X\"}",
              i ? "," : "", i, blocks[i][0], blocks[i][1], blocks[i][2], blocks[i][3], blocks[i][4]);
    t.add("]}");
    t.send();
    // Closes the outer object opened by the first append; the buffered text has closed only the
    // entries and the snapshot.
    debug_server_send_line("}\n");
}

// Nothing walks the event blocks: the ring exists and stays empty.
void handle_evcb_walk_dump(int id, const char*)
{
    if (!g_traces.evcb.entries) {
        send_error(id, "evcb ring not allocated");
        return;
    }
    debug_server_send_fmt("{\"id\":%d,\"ok\":true,\"total\":0,\"entry_count\":0,\"exit_count\":0,\"shown\":0,"
                          "\"snapshots\":[]}\n",
                          id);
}

void handle_evcb_walk_stats(int id, const char*)
{
    // The ring's capacity is the one figure read here; the others are constants. Unlike the dump,
    // this does not depend on the ring being allocated.
    debug_server_send_fmt("{\"id\":%d,\"ok\":true,\"total\":0,\"entry_count\":0,\"exit_count\":0,\"unwound_count\":0,"
                          "\"pending_active\":0,\"ring_cap\":%u,\"max_entries\":32}\n",
                          id, g_traces.evcb.capacity);
}

void handle_imask_trace(int id, const char* line)
{
    const long count = clamp_arg(line, "count", 64, 1, PSX_IMASK_TRACE_SIZE);
    const bool only_b7c = arg_int(line, "only_b7c", 0) != 0;
    int32_t next = 0, total = 0;
    const ImaskTraceEntry* ring = memory_get_imask_trace(&next, &total);
    // A negative total is taken as 0 before widening, since as an unsigned number it would be huge
    // and select slots never filled.
    const uint64_t n = min3(static_cast<uint64_t>(count), total < 0 ? 0u : static_cast<uint64_t>(total),
                            PSX_IMASK_TRACE_SIZE);
    // The buffer follows the window, with 160 bytes for an entry and 256 for the head and tail: 64
    // entries take 10496. Longer entry fields need a larger allowance here.
    Text t(n * 160 + 256);
    if (!text_ok(id, t, ReplyEnd::blank_line))
        return;
    t.add("{\"id\":%d,\"ok\":true,\"bit7_sets\":%d,\"bit7_clears\":%d,\"total\":%d,\"count\":%d,\"entries\":[", id,
          static_cast<int>(memory_get_imask_bit7_set_count()), static_cast<int>(memory_get_imask_bit7_clear_count()),
          total, static_cast<int>(n));
    bool first = true;
    for (uint64_t i = 0; ring && i < n; i++) {
        const ImaskTraceEntry& e = ring[(static_cast<uint64_t>(next) + PSX_IMASK_TRACE_SIZE - n + i) % PSX_IMASK_TRACE_SIZE];
        // Filtering happens after the window is chosen, so only_b7c searches the last n changes
        // and the count in the head is still n.
        if (only_b7c && !e.bit7_clear)
            continue;
        t.add("%s{\"old\":\"0x%03X\",\"new\":\"0x%03X\",\"func\":\"0x%08X\",\"pc\":\"0x%08X\",\"w\":%d,\"b7s\":%d,"
              "\"b7c\":%d,\"exc\":%d}",
              first ? "" : ",", e.old_mask, e.new_mask, e.func_addr, e.store_pc, e.width, e.bit7_set, e.bit7_clear,
              e.in_exception);
        first = false;
    }
    t.add("]}\n");
    t.send();
}

void handle_card_handoff(int id, const char* line)
{
    static const char* const k_kinds[] = {"?", "probe_abort", "b7_set", "b7_clear", "tx", "card_ack"};
    const long count = arg_int(line, "count", 64);
    uint32_t next = 0, total = 0;
    const SioCardHandoff* ring = sio_get_card_handoff(&next, &total);
    // A count below 1 gives an empty list here, where the clamped commands would raise it to 1.
    // The test also keeps a negative count from turning into a huge unsigned one.
    const uint64_t n = count < 1 ? 0 : min3(static_cast<uint64_t>(count), total, SIO_HANDOFF_CAPACITY);
    Text t(n * 256 + 256);
    if (!text_ok(id, t, ReplyEnd::blank_line))
        return;
    t.add("{\"id\":%d,\"ok\":true,\"armed\":%d,\"total\":%d,\"count\":%d,\"entries\":[", id, sio_card_handoff_armed(),
          static_cast<int>(total), static_cast<int>(n));
    for (uint64_t i = 0; ring && i < n; i++) {
        const SioCardHandoff& e = ring[(SIO_HANDOFF_CAPACITY + next - n + i) % SIO_HANDOFF_CAPACITY];
        // A kind past the six names prints as "?", the same as kind 0, so the table is never read
        // out of range.
        t.add("%s{\"kind\":\"%s\",\"byte\":\"0x%02X\",\"imask\":\"0x%03X\",\"pc\":\"0x%08X\",\"func\":\"0x%08X\","
              "\"ctrl\":\"0x%04X\",\"stat\":\"0x%04X\",\"card_state\":%u,\"cyc\":%llu}",
              i ? "," : "", e.kind < 6 ? k_kinds[e.kind] : "?", e.byte, e.imask, e.store_pc, e.func,
              e.ctrl & 0xFFFFu, e.stat & 0xFFFFu, e.mc_state, static_cast<ull>(e.cycle));
    }
    t.add("]}\n");
    t.send();
}

void handle_cdrom_timing_dump(int id, const char* line)
{
    const long tail = clamp_arg(line, "tail", 1024, 1, 4096);
    const long lba_lo = arg_int(line, "lba_lo", -1), lba_hi = arg_int(line, "lba_hi", -1);
    const uint64_t total = cdrom_timing_total();
    // Sized from the requested tail, not from what is recorded, at 320 bytes a record: the default
    // of 1024 takes 327936. The clamp to 4096 is what bounds this allocation.
    Text t(static_cast<size_t>(tail) * 320 + 256);
    if (!text_ok(id, t, ReplyEnd::blank_line))
        return;
    t.add("{\"id\":%d,\"ok\":true,\"total\":%llu,\"entries\":[", id, static_cast<ull>(total));
    bool first = true;
    // The comparison guards the subtraction: a total of 5000 with a tail of 1024 starts at 3976,
    // and a total of 100 starts at 0 instead of wrapping.
    for (uint64_t seq = total > uint64_t(tail) ? total - uint64_t(tail) : 0; seq < total; seq++) {
        CdromTimingRecord r{};
        // Both ends of the sector range are inclusive and a negative one is off, so 100 and 200
        // list 100 through 200. A record that cannot be fetched is skipped without ending the
        // list.
        if (!cdrom_timing_record(seq, &r) || (lba_lo >= 0 && r.lba < lba_lo) || (lba_hi >= 0 && r.lba > lba_hi))
            continue;
        // The last six fields are bits 0 to 5 of flags in the order printed: 0x13 sets data, dma
        // and irq_armed. Two keys differ from their fields, buffer being service and irq_arm being
        // arm.
        t.add("%s{\"seq\":%llu,\"lba\":%d,\"frame\":%u,\"due\":%llu,\"buffer\":%llu,\"irq_arm\":%llu,\"intc\":%llu,"
              "\"data\":%u,\"dma\":%u,\"pended\":%u,\"lost\":%u,\"irq_armed\":%u,\"intc_seen\":%u}",
              first ? "" : ",", static_cast<ull>(r.seq), r.lba, r.frame, static_cast<ull>(r.due),
              static_cast<ull>(r.service), static_cast<ull>(r.arm), static_cast<ull>(r.intc), r.flags & 1u,
              (r.flags >> 1) & 1u, (r.flags >> 2) & 1u, (r.flags >> 3) & 1u, (r.flags >> 4) & 1u,
              (r.flags >> 5) & 1u);
        first = false;
    }
    t.add("]}\n");
    t.send();
}

}  // namespace KestravinV4::dbg
