// Commands of the interrupt controller, the root counters, the CD-ROM
// controller and the DMA controller. The rings belong to their devices,
// which fill them whether or not the server runs; these handlers window,
// filter and format them, in the poll on the emulation thread.
//
// A ring record n lives in slot n mod its capacity; a slot whose stored
// sequence is not the one looked for has been overwritten and is skipped.
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "debug/debug_hooks.h"
#include "debug/debug_listing.h"
#include "debug/debug_server_handlers.h"
#include "debug/debug_server_internal.h"
#include "debug/debug_server_state.h"
#include "runtime/cdrom/cdrom_ports.h"
#include "runtime/core/psx_cpu.h"
#include "runtime/core/psx_dma.h"
#include "runtime/core/psx_interrupts.h"
#include "runtime/core/psx_mmio.h"
#include "runtime/core/psx_timers.h"
#include "runtime/gpu/gpu.h"
#include "runtime/sio/sio.h"

namespace KestravinV4::dbg {

namespace {

// Records are numbered from 0, and total counts those written so far, so the ring holds the last
// capacity of them. With total 10 and capacity 4 the result is 6, and sequences 6 to 9 are held.
// Until the ring has filled the answer is 0; the comparison also keeps the unsigned subtraction
// from wrapping.
uint64_t oldest_of(uint64_t total, uint64_t capacity) { return total > capacity ? total - capacity : 0; }

// The first of the last count sequences still held.
uint64_t window_first(uint64_t total, uint64_t oldest, long count)
{
    // The test of total against count comes first because the subtraction is unsigned and would
    // wrap for a short ring. With total 100 and oldest 36, a count of 10 starts at 90, while a
    // count of 80 would start at 20, which is gone, so 36 is taken.
    return total > uint64_t(count) && total - uint64_t(count) > oldest ? total - uint64_t(count) : oldest;
}

// The listing's opening with its "total" and "oldest"; false (after the
// "oom" reply) when its buffer could not be made.
bool open_listing(int id, Text& t, uint64_t total, uint64_t oldest)
{
    // The error reply has gone out by the time this returns false, so a caller must return without
    // sending a second one.
    if (!t.buf) {
        send_error(id, "oom");
        return false;
    }
    // Leaves the entries array open. The caller adds its records, closes the array, appends
    // "emitted" and sends the text.
    t.add("{\"id\":%d,\"ok\":true,\"total\":%llu,\"oldest\":%llu,\"entries\":[", id,
          static_cast<unsigned long long>(total), static_cast<unsigned long long>(oldest));
    return true;
}

// Writes bytes as a JSON array of two-digit hex strings, such as ["0x01","0xFF"]. The list ends
// early once no more than reserve bytes are free, so a nearly full buffer shortens it; the closing
// bracket is added either way. An n of 0 gives an empty array.
void add_x2_list(Text& t, const uint8_t* bytes, unsigned n, size_t reserve)
{
    t.add("[");
    for (unsigned i = 0; i < n && t.len + reserve < t.cap; i++)
        t.add("%s\"0x%02X\"", i ? "," : "", bytes[i]);
    t.add("]");
}

// Writes bytes as one run of hex digits straight into the buffer, without a formatting call per
// byte. The caller has already written the opening quote and adds the closing one.
void add_hex(Text& t, const uint8_t* bytes, uint32_t n)
{
    static constexpr char k_hex[] = "0123456789abcdef";
    // One byte needs two digits, and the terminator below needs one more place; the bound keeps
    // room for all three.
    for (uint32_t i = 0; i < n && t.len + 3 < t.cap; i++) {
        // The high half goes first, so 0x3C becomes "3c".
        t.buf[t.len++] = k_hex[bytes[i] >> 4];
        t.buf[t.len++] = k_hex[bytes[i] & 15];
    }
    // The digit writes above leave no terminator, so it is set here once, at the new length, where
    // the next add continues. For an n of 0 it lands on the current end and changes nothing.
    t.buf[t.len] = 0;
}

// The bare success reply, shared by the clear commands below, which have no data to report.
void send_ok_only(int id) { debug_server_send_fmt("{\"id\":%d,\"ok\":true}", id); }

}  // namespace

void handle_irq_state(int id, const char*)
{
    // Register 12 of coprocessor 0 is the status register. With no CPU attached it reads as 0, and
    // so do the three bits taken from it below.
    const uint32_t sr = s_cpu ? s_cpu->cop0[12] : 0;
    // An interrupt needs three things to be taken: a bit set in both i_stat and i_mask, IM2 (bit
    // 10, the line the interrupt controller drives) and IEc (bit 0). The reply shows them side by
    // side, so the one holding an interrupt back can be seen. With i_stat 0x05 and i_mask 0x04,
    // pending is 0x04. BEV is bit 22, which selects the boot exception vectors.
    debug_server_send_fmt("{\"id\":%d,\"ok\":true,\"i_stat\":\"0x%08X\",\"i_mask\":\"0x%08X\",\"pending\":\"0x%08X\","
                          "\"cop0_sr\":\"0x%08X\",\"IEc\":%u,\"IM2\":%u,\"BEV\":%u,\"dpcr\":\"0x%08X\","
                          "\"dicr\":\"0x%08X\"}",
                          id, i_stat, i_mask, i_stat & i_mask, sr, sr & 1u, (sr >> 10) & 1u, (sr >> 22) & 1u,
                          dma_get_dpcr(), dma_get_dicr());
}

// VBlanks the cycle clock raised and those delivered to a handler, the
// GPU's poll shortcut and display-offset extremes of the last frame, and
// the video timing in force.
void handle_vblank_rate(int id, const char*)
{
    PsxIrqStats st{};
    psx_irq_get_stats(&st);
    // The raise and delivery counts come from the snapshot taken above; the poll shortcut's count,
    // the display offsets and the timing figures are read from their own globals and calls. The
    // arguments must stay in the order of the format string, since many share a type.
    debug_server_send_fmt("{\"id\":%d,\"ok\":true,\"cycle_paced_raise\":%llu,\"delivered\":%llu,"
                          "\"pollhack_raise\":%llu,\"doff_min\":%d,\"doff_max\":%d,\"doff_cnt\":%d,"
                          "\"video_standard\":\"%s\",\"vblank_cycles\":%u,\"hblank_cycles\":%u,\"lines_per_frame\":%u,"
                          "\"video_standard_changes\":%u}",
                          id, static_cast<unsigned long long>(st.vblanks_raised),
                          static_cast<unsigned long long>(st.vblanks_delivered),
                          static_cast<unsigned long long>(g_pollhack_vblank_count), g_doff_min_last, g_doff_max_last,
                          g_doff_cnt_last, psx_video_timing_is_pal() ? "PAL" : "NTSC", g_psx_vblank_cycles,
                          g_psx_hblank_cycles, g_psx_lines_per_frame, psx_video_timing_generation());
}

void handle_cycles_to_next_event(int id, const char*)
{
    // The mask is read once, so the printed i_mask is the one the four device figures were
    // computed with. The combined figure stands beside them to show which device it comes from.
    const uint32_t mask = i_mask;
    debug_server_send_fmt("{\"id\":%d,\"ok\":true,\"i_stat\":\"0x%08X\",\"i_mask\":\"0x%08X\","
                          "\"cycles_to_next_event\":%u,\"timers\":%u,\"cdrom\":%u,\"dma\":%u,\"sio\":%u}",
                          id, i_stat, mask, cycles_to_next_event(), timers_cycles_to_irq(mask),
                          cdrom_cycles_to_irq(mask), dma_cycles_to_irq(mask), sio_cycles_to_irq(mask));
}

void handle_timers_state(int id, const char*)
{
    uint16_t counts[3], targets[3];
    uint32_t modes[3], toggles[3], fracs[3];
    // The argument order differs from the declarations above. Modes, toggles and fracs have the
    // same type, so swapping two of them would still compile and would mislabel the reply.
    timers_get_snapshot(counts, modes, targets, toggles, fracs);
    // One text per counter, joined in the reply. The longest possible one, with five-digit counts
    // and ten-digit 32-bit values, stays under 100 characters, so 160 does not cut it.
    char ch[3][160];
    for (int i = 0; i < 3; i++)
        std::snprintf(ch[i], sizeof ch[i],
                      "{\"ch\":%d,\"counter\":%u,\"mode\":\"0x%04X\",\"target\":%u,\"irq_line\":%u,\"frac\":%u}", i,
                      counts[i], modes[i] & 0xFFFFu, targets[i], toggles[i], fracs[i]);
    debug_server_send_fmt("{\"id\":%d,\"ok\":true,\"timers\":[%s,%s,%s]}", id, ch[0], ch[1], ch[2]);
}

void handle_cdrom_sector_dump(int id, const char* line)
{
    // A missing or negative offset reads from the start of the sector.
    long offset = arg_int(line, "offset", 0);
    if (offset < 0)
        offset = 0;
    // The upper limit equals the size of the local buffer, so the copy is not asked for more than
    // fits.
    const long len = clamp_arg(line, "len", 128, 1, 2340);
    uint8_t bytes[2340];
    CdromLastSectorStatus st{};
    // A long may be wider than 32 bits, so the offset is held to the largest int32_t before the
    // cast; otherwise a huge value could turn negative. The same call fills st, so the status and
    // the bytes come from one moment.
    const int32_t got = cdrom_debug_copy_last_sector(static_cast<int32_t>(offset > 0x7FFFFFFF ? 0x7FFFFFFF : offset),
                                                     static_cast<int32_t>(len), bytes, &st);
    // Two hex digits for every byte of the largest request, and 512 more for the members around
    // them.
    Text t(2 * 2340 + 512);
    if (!t.buf) {
        send_error(id, "oom");
        return;
    }
    // "len" is the number of bytes copied, which may be less than the request; a result of 0 or
    // below prints as 0 with an empty hex string. The status members are sent in that case too.
    t.add("{\"id\":%d,\"ok\":true,\"current\":{\"available\":%u,\"read_pos\":%u,\"size\":%u},"
          "\"last\":{\"lba\":%d,\"size\":%d,\"frame\":%u,\"mode\":\"0x%02X\",\"have_raw\":%u},"
          "\"offset\":%ld,\"len\":%d,\"hex\":\"",
          id, st.slot_unread, st.slot_pos, st.slot_size, st.last_sector_lba, st.last_sector_size,
          st.last_sector_frame, st.last_sector_mode, st.last_sector_have_raw, offset, got > 0 ? got : 0);
    if (got > 0)
        add_hex(t, bytes, static_cast<uint32_t>(got));
    t.add("\"}");
    t.send();
}

// The read hold is the data-ready held back for the guest: its cycles until
// presentation and whether one is held now; the pending phase is whether
// the second response is armed.
void handle_cdrom_state(int id, const char*)
{
    CdromDebugSnapshot s{};
    cdrom_debug_snapshot(&s);
    // Some reply names differ from the fields behind them: read_hold_cycles prints present_in, the
    // pending delay prints pending_in and the phase prints pending_armed. pending_dataready is
    // passed twice, as read_hold_events and as int1_pending_now. Adding a member means changing
    // the format and the argument list at the same position.
    debug_server_send_fmt(
        "{\"id\":%d,\"ok\":true,\"seq\":%llu,\"has_disc\":%u,\"index\":%u,\"stat\":%u,\"request\":%u,"
        "\"irq_enable\":%u,\"irq_flag\":%u,\"mode\":\"0x%02X\",\"param_count\":%u,\"response_read\":%u,"
        "\"response_count\":%u,\"sector_available\":%u,\"sector_read_pos\":%u,\"sector_size\":%u,\"reading\":%u,"
        "\"read_msf\":[%u,%u,%u],\"read_cmd\":\"0x%02X\",\"read_delay\":%d,\"read_hold_cycles\":%u,"
        "\"read_hold_events\":%u,\"int1_pended\":%llu,\"int1_lost\":%llu,\"int1_pending_now\":%u,"
        "\"accel_consumer_waits\":%llu,\"accel_consumer_wait_cycles\":%llu,\"ring_starved\":%llu,"
        "\"ring_dropped\":%llu,\"filter_file\":%u,\"filter_channel\":%u,\"muted\":%u,\"seek_msf\":[%u,%u,%u],"
        "\"pending\":{\"cmd\":\"0x%02X\",\"active\":%u,\"delay\":%u,\"phase\":%u},"
        "\"last_sector\":{\"lba\":%d,\"size\":%d,\"frame\":%u,\"mode\":\"0x%02X\",\"have_raw\":%u},"
        "\"i_stat\":\"0x%08X\"}",
        id, static_cast<unsigned long long>(s.trace_seq), s.disc_present, s.index_reg, s.stat_reg, s.request_reg,
        s.irq_enable, s.irq_flag, s.mode_reg, s.param_count, s.response_read, s.response_count, s.slot_unread,
        s.slot_pos, s.slot_size, s.reading, s.read_min, s.read_sec, s.read_sect, s.read_cmd, s.read_delay,
        s.present_in, s.pending_dataready, static_cast<unsigned long long>(s.int1_pended),
        static_cast<unsigned long long>(s.int1_lost), s.pending_dataready,
        static_cast<unsigned long long>(s.accel_waits), static_cast<unsigned long long>(s.accel_wait_cycles),
        static_cast<unsigned long long>(s.ring_starved), static_cast<unsigned long long>(s.ring_dropped),
        s.filter_file, s.filter_channel, s.muted, s.seek_min, s.seek_sec, s.seek_sect, s.pending_command,
        s.pending_active, s.pending_in, s.pending_armed, s.last_sector_lba, s.last_sector_size, s.last_sector_frame,
        s.last_sector_mode, s.last_sector_have_raw, s.i_stat);
}

// Newest first; with "lba" only that sector's reads.
void handle_cdrom_sector_history(int id, const char* line)
{
    const long count = clamp_arg(line, "count", 64, 1, 8192);
    uint32_t lba = 0;
    // The return value, not the number, switches the filter on, so a client can ask for sector 0.
    const bool by_lba = arg_addr(line, "lba", &lba);
    const CdromSectorRecord* ring = nullptr;
    const uint64_t total = cdrom_debug_get_sector_history(&ring);
    const uint64_t oldest = oldest_of(total, CDROM_SECTOR_RECORDS);
    // 760 bytes are budgeted per record, much of it for the hex text, and 256 for the opening and
    // closing. Since count is at least 1, the size is at least 1016, and the subtraction in the
    // loop below does not wrap.
    Text t(size_t(count) * 760 + 256);
    if (!open_listing(id, t, total, oldest))
        return;
    long emitted = 0;
    // seq runs one ahead of the record it names. With total 3 and oldest 0 it visits records 2, 1
    // and 0 and ends at 0, so the unsigned counter does not pass below zero. A null ring gives an
    // empty listing.
    for (uint64_t seq = total; ring && seq > oldest && emitted < count && t.len < t.cap - 760; seq--) {
        const CdromSectorRecord& r = ring[(seq - 1) % CDROM_SECTOR_RECORDS];
        // Skipped records do not use up count, so a filtered request searches back through the
        // whole ring until it has enough matches.
        if (r.seq != seq - 1 || (by_lba && r.lba != static_cast<int32_t>(lba)))
            continue;
        // The stored length is held to the capture size before it is used, and the same n is
        // printed as bytes_len and used for the hex text.
        const uint32_t n = r.captured < CDROM_SECTOR_CAPTURE ? r.captured : CDROM_SECTOR_CAPTURE;
        t.add("%s{\"seq\":%llu,\"lba\":%d,\"size\":%u,\"frame\":%u,\"mode\":\"0x%02X\",\"have_raw\":%u,"
              "\"raw_mode\":\"0x%02X\",\"xa_file\":%u,\"xa_channel\":%u,\"xa_submode\":\"0x%02X\","
              "\"xa_coding\":\"0x%02X\",\"data_delivered\":%u,\"xa_audio_delivered\":%u,\"skip_reason\":%u,"
              "\"bytes_len\":%u,\"hex\":\"",
              emitted ? "," : "", static_cast<unsigned long long>(r.seq), r.lba, r.bytes, r.frame, r.mode_reg,
              r.have_raw, r.raw_mode, r.file, r.channel, r.submode, r.coding, r.delivered, r.consumed_xa,
              r.not_delivered, n);
        add_hex(t, r.data, n);
        t.add("\"}");
        emitted++;
    }
    // "emitted" tells the client how many entries passed the filter and fitted, which can be fewer
    // than the count it asked for.
    t.add("],\"emitted\":%ld}", emitted);
    t.send();
}

void handle_cdrom_command_history(int id, const char* line)
{
    const long count = clamp_arg(line, "count", 128, 1, 8192);
    const FrameFilter filter(line);
    const CdromCommandRecord* ring = nullptr;
    const uint64_t total = cdrom_debug_get_command_history(&ring);
    const uint64_t oldest = oldest_of(total, CDROM_COMMAND_RECORDS);
    Text t(size_t(count) * 800 + 256);
    if (!open_listing(id, t, total, oldest))
        return;
    long emitted = 0;
    // Walks back from the newest record as the sector history does. Commands outside the frame
    // filter are passed over without counting, so the listing can reach back to the oldest record
    // held.
    for (uint64_t seq = total; ring && seq > oldest && emitted < count && t.len < t.cap - 800; seq--) {
        const CdromCommandRecord& r = ring[(seq - 1) % CDROM_COMMAND_RECORDS];
        if (r.seq != seq - 1 || !filter.pass(r.frame))
            continue;
        // param_count is printed as stored, while the list that follows stops at 16 entries.
        t.add("%s{\"seq\":%llu,\"cycle\":%llu,\"frame\":%u,\"kind\":\"%s\",\"cmd\":\"0x%02X\",\"param_count\":%u,"
              "\"params\":",
              emitted ? "," : "", static_cast<unsigned long long>(r.seq), static_cast<unsigned long long>(r.cycle),
              r.frame, r.kind == 'C' ? "exec" : r.kind == 'Q' ? "queued" : "unknown", r.command, r.param_count);
        add_x2_list(t, r.params, r.param_count < 16 ? r.param_count : 16, 96);
        t.add(",\"stat\":%u,\"request\":%u,\"irq_enable\":%u,\"irq_flag\":%u,\"mode\":\"0x%02X\","
              "\"seek_msf\":[%u,%u,%u],\"read_msf\":[%u,%u,%u],\"read_cmd\":\"0x%02X\",\"reading\":%u,"
              "\"pending_cmd\":\"0x%02X\",\"pending\":%u,\"queued_cmd\":\"0x%02X\",\"queued\":%u,\"func\":\"0x%08X\","
              "\"pc\":\"0x%08X\",\"i_stat\":\"0x%08X\",\"response\":",
              r.stat_reg, r.request_reg, r.irq_enable, r.irq_flag, r.mode_reg, r.seek_min, r.seek_sec, r.seek_sect,
              r.read_min, r.read_sec, r.read_sect, r.read_cmd, r.reading, r.pending_command, r.pending_active,
              r.queued_command, r.queued_valid, r.func, r.store_pc, r.i_stat);
        // A reserve of 16 bytes is enough here, because little more than the closing brace follows
        // the list, against 96 for the parameters, which have more text after them.
        add_x2_list(t, r.response, r.response_count < 16 ? r.response_count : 16, 16);
        t.add("}");
        emitted++;
    }
    t.add("],\"emitted\":%ld}", emitted);
    t.send();
}

namespace {

// Turns the one-letter code of a trace record into the name used in the reply. Case matters: 'S'
// is "sector" and 's' is "sector_skip", 'D' is "dma" and 'd' is "cdda_sector". A code without a
// case here is still listed, as "unknown", so a new kind needs its line added to be named.
const char* cdrom_trace_kind(uint8_t k)
{
    switch (k) {
    case 'A': return "xa_audio";
    case 'C': return "cmd";
    case 'D': return "dma";
    case 'F': return "fire_irq";
    case 'I': return "set_irq";
    case 'N': return "init";
    case 'O': return "overwrite";
    case 'P': return "int1_lost";
    case 'R': return "read";
    case 'S': return "sector";
    case 'W': return "write";
    case 'X': return "xa_unsupported";
    case 'a': return "xa_skip";
    case 'd': return "cdda_sector";
    case 'f': return "irq_masked";
    case 's': return "sector_skip";
    default: return "unknown";
    }
}

}  // namespace

// The last count sequences, oldest first; the frame filter only thins
// that window, it never reaches further back.
void handle_cdrom_trace_dump(int id, const char* line)
{
    const long count = clamp_arg(line, "count", 256, 1, 65536);
    const FrameFilter filter(line);
    const CdromTraceRecord* ring = nullptr;
    const uint64_t total = cdrom_debug_get_trace(&ring);
    const uint64_t oldest = oldest_of(total, CDROM_TRACE_RECORDS);
    // The window is fixed before the filter runs. With 1000 records and a count of 256 it starts
    // at 744, and if just three of those pass the filter, three are listed.
    const uint64_t first = window_first(total, oldest, count);
    Text t(size_t(count) * 640 + 256);
    // A record is begun only below this mark, which leaves 640 bytes, one record's share, up to
    // the end of the buffer. For a count of 1 the mark is 256; the opening takes fewer than 100,
    // so that one record is still written.
    const size_t limit = size_t(count) * 640 - 384;
    if (!open_listing(id, t, total, oldest))
        return;
    long emitted = 0;
    for (uint64_t seq = first; ring && seq < total && t.len < limit; seq++) {
        const CdromTraceRecord& r = ring[seq % CDROM_TRACE_RECORDS];
        if (r.seq != seq || !filter.pass(r.frame))
            continue;
        // The record's a, b and c are printed as addr, val and w whatever its kind is. The
        // remaining members are the controller's registers and pending work as the record holds
        // them.
        t.add("%s{\"seq\":%llu,\"kind\":\"%s\",\"addr\":\"0x%08X\",\"val\":\"0x%08X\",\"w\":%u,\"func\":\"0x%08X\","
              "\"pc\":\"0x%08X\",\"frame\":%u,\"i_stat\":\"0x%08X\",\"index\":%u,\"stat\":%u,\"request\":%u,"
              "\"irq_enable\":%u,\"irq_flag\":%u,\"mode\":\"0x%02X\",\"param\":%u,\"resp_read\":%u,\"resp_count\":%u,"
              "\"sector_avail\":%u,\"sector_pos\":%u,\"sector_size\":%u,\"pending_cmd\":\"0x%02X\",\"pending\":%u,"
              "\"pending_delay\":%u,\"reading\":%u,\"read_cmd\":\"0x%02X\",\"read_delay\":%d}",
              emitted ? "," : "", static_cast<unsigned long long>(r.seq), cdrom_trace_kind(r.kind), r.a, r.b, r.c,
              r.func, r.store_pc, r.frame, r.i_stat, r.index_reg, r.stat_reg, r.request_reg, r.irq_enable, r.irq_flag,
              r.mode_reg, r.param_count, r.response_read, r.response_count, r.slot_unread, r.slot_pos, r.slot_size,
              r.pending_command, r.pending_active, r.pending_in, r.reading, r.read_cmd, r.read_delay);
        emitted++;
    }
    t.add("],\"emitted\":%ld}", emitted);
    t.send();
}

// The ring's owner clears it before the reply is sent, so a client that waits for the ok knows the
// clear has been done.
void handle_cdrom_sector_history_clear(int id, const char*)
{
    cdrom_debug_clear_sector_history();
    send_ok_only(id);
}

void handle_cdrom_command_history_clear(int id, const char*)
{
    cdrom_debug_clear_command_history();
    send_ok_only(id);
}

void handle_cdrom_trace_clear(int id, const char*)
{
    cdrom_debug_clear_trace();
    send_ok_only(id);
}

void handle_dma_trace_clear(int id, const char*)
{
    dma_debug_clear_trace();
    send_ok_only(id);
}

void handle_dma_state(int id, const char*)
{
    // The size is fixed, because the reply depends on the number of channels and cancel records
    // and not on an argument.
    Text t(4096);
    if (!t.buf) {
        send_error(id, "oom");
        return;
    }
    DmaDebugState s{};
    dma_debug_get_state(&s);
    t.add("{\"id\":%d,\"ok\":true,\"dpcr\":\"0x%08X\",\"dicr\":\"0x%08X\",\"channels\":[", id, s.dpcr, s.dicr);
    for (int c = 0; c < int(PSX_DMA_CHANNELS) && t.len < 3904; c++) {
        const DmaDebugChannel& ch = s.channels[c];
        // busy is reduced to 0 or 1, while progress and progress_cycles appear as remaining_words
        // and cycles_accum.
        t.add("%s{\"ch\":%d,\"madr\":\"0x%08X\",\"bcr\":\"0x%08X\",\"chcr\":\"0x%08X\",\"active\":%u,"
              "\"remaining_words\":%u,\"cycles_accum\":%u}",
              c ? "," : "", c, ch.madr, ch.bcr, ch.chcr, ch.busy ? 1u : 0u, ch.progress, ch.progress_cycles);
    }
    GpuOtStats ot{};
    dma_debug_get_gpu_ot_stats(&ot);
    // Reply names again differ from the fields: starts_dropped prints restarts, and words_last and
    // words_max print the step counts. cancel_ring_count is the running number of cancels, so it
    // can exceed the number of records listed.
    t.add("],\"gpu_ot\":{\"starts\":%llu,\"starts_dropped\":%llu,\"completes\":%llu,\"cancels\":%llu,"
          "\"nodes_last\":%u,\"nodes_max\":%u,\"words_last\":%u,\"words_max\":%u,\"cycles_last\":%llu,"
          "\"cycles_max\":%llu,\"active\":%u},\"gpu_ot_chcr\":{\"reads_total\":%llu,\"reads_in_walk\":%llu,"
          "\"cancel_ring_count\":%u,\"initiator_pc\":\"0x%08X\"},\"gpu_ot_cancels\":[",
          static_cast<unsigned long long>(ot.walks_started), static_cast<unsigned long long>(ot.restarts),
          static_cast<unsigned long long>(ot.walks_completed), static_cast<unsigned long long>(ot.walks_cancelled),
          ot.last_nodes, ot.max_nodes, ot.last_steps, ot.max_steps, static_cast<unsigned long long>(ot.last_cycles),
          static_cast<unsigned long long>(ot.max_cycles), ot.walk_active,
          static_cast<unsigned long long>(ot.chcr_reads), static_cast<unsigned long long>(ot.chcr_reads_in_walk),
          ot.cancel_index, ot.initiator_pc);
    // cancel_index counts on past the ring's size, so it is held to that size to get the number of
    // records present.
    const uint32_t n = ot.cancel_index < PSX_GPU_OT_CANCEL_RING ? ot.cancel_index : PSX_GPU_OT_CANCEL_RING;
    for (uint32_t i = 0; i < n; i++) {
        // Lists the cancels oldest first. If the ring had 8 slots and cancel_index were 11, n
        // would be 8 and the slots read would be 3 to 7, then 0 to 2. n is at most cancel_index,
        // so the subtraction does not wrap.
        const GpuOtCancelRecord& c = ot.cancels[(ot.cancel_index - n + i) % PSX_GPU_OT_CANCEL_RING];
        t.add("%s{\"pc\":\"0x%08X\",\"chcr\":\"0x%08X\",\"nodes\":%u,\"words\":%u,\"cycles\":%u,\"polls\":%u}",
              i ? "," : "", c.store_pc, c.chcr, c.nodes, c.steps, c.cycles, c.chcr_reads);
    }
    t.add("]}");
    t.send();
}

void handle_dma_trace_dump(int id, const char* line)
{
    const long count = clamp_arg(line, "count", 256, 1, 16384);
    const DmaTraceRecord* ring = nullptr;
    const uint64_t total = dma_debug_get_trace(&ring);
    const uint64_t oldest = oldest_of(total, PSX_DMA_TRACE_RING);
    const uint64_t first = window_first(total, oldest, count);
    Text t(size_t(count) * 512 + 256);
    // Same scheme as the CD-ROM trace: below this mark at least 512 bytes, one record's share, are
    // free.
    const size_t limit = size_t(count) * 512 - 256;
    if (!open_listing(id, t, total, oldest))
        return;
    long emitted = 0;
    for (uint64_t seq = first; ring && seq < total && t.len < limit; seq++) {
        const DmaTraceRecord& r = ring[seq % PSX_DMA_TRACE_RING];
        // This listing takes no frame filter, so a stale slot is the one reason to skip a record
        // inside the window.
        if (r.seq != seq)
            continue;
        const char* kind = r.kind == PSX_DMA_TRACE_WRITE ? "write" : r.kind == PSX_DMA_TRACE_START ? "start"
                         : r.kind == PSX_DMA_TRACE_COMPLETE                                       ? "complete"
                                                                                                  : "unknown";
        t.add("%s{\"seq\":%llu,\"frame\":%u,\"kind\":\"%s\",\"ch\":%d,\"words\":%u,\"madr\":\"0x%08X\","
              "\"bcr\":\"0x%08X\",\"chcr\":\"0x%08X\",\"dpcr\":\"0x%08X\",\"dicr_before\":\"0x%08X\","
              "\"dicr_after\":\"0x%08X\",\"i_stat_before\":\"0x%08X\",\"i_stat_after\":\"0x%08X\","
              "\"func\":\"0x%08X\",\"pc\":\"0x%08X\"}",
              emitted ? "," : "", static_cast<unsigned long long>(r.seq), r.frame, kind, r.channel, r.words, r.madr,
              r.bcr, r.chcr, r.dpcr, r.dicr_before, r.dicr_after, r.i_stat_before, r.i_stat_after, r.func, r.pc);
        emitted++;
    }
    t.add("],\"emitted\":%ld}", emitted);
    t.send();
}

namespace {

// 32-bit words as a JSON array of eight-digit hex strings. An entry with its comma takes 13
// characters, so the 16 bytes kept free hold one more entry, the bracket and the terminator.
void add_x8_list(Text& t, const uint32_t* words, unsigned n)
{
    t.add("[");
    for (unsigned i = 0; i < n && t.len + 16 < t.cap; i++)
        t.add("%s\"0x%08X\"", i ? "," : "", words[i]);
    t.add("]");
}

}  // namespace

// Oldest first from the ring's oldest; "newest" starts count transfers
// before the end instead.
void handle_dma_cdrom_history(int id, const char* line)
{
    const long count = clamp_arg(line, "count", 256, 1, 8192);
    const FrameFilter filter(line);
    const bool newest = arg_int(line, "newest", 0) != 0;
    const DmaCdromHistoryRecord* ring = nullptr;
    const uint64_t total = dma_debug_get_cdrom_history(&ring);
    const uint64_t oldest = oldest_of(total, PSX_DMA_CDROM_HISTORY_RING);
    uint64_t first = oldest;
    // The count is compared with total first, so the subtraction cannot wrap. With total 1000,
    // count 256 and oldest 0 the start is 744; with oldest 800 it stays at 800.
    if (newest && uint64_t(count) < total && total - uint64_t(count) > oldest)
        first = total - uint64_t(count);
    Text t(size_t(count) * 1152 + 256);
    // Leaves 1152 bytes, one transfer's share, for the last record begun.
    const size_t limit = size_t(count) * 1152 - 896;
    if (!open_listing(id, t, total, oldest))
        return;
    long emitted = 0;
    // Without "newest" the walk goes on past filtered transfers until count of them are listed.
    // With it the range is already no longer than count, so the filter can only shorten the
    // result.
    for (uint64_t seq = first; ring && seq < total && emitted < count && t.len < limit; seq++) {
        const DmaCdromHistoryRecord& r = ring[seq % PSX_DMA_CDROM_HISTORY_RING];
        // The filter looks at the frame a transfer started in; one that began before the range and
        // ended inside it is left out.
        if (r.seq != seq || !filter.pass(r.frame_start))
            continue;
        t.add("%s{\"seq\":%llu,\"frame_start\":%u,\"frame_end\":%u,\"start_addr\":\"0x%08X\",\"final_addr\":\"0x%08X\","
              "\"requested_words\":%u,\"moved_words\":%u,\"bcr\":\"0x%08X\",\"chcr\":\"0x%08X\",\"dpcr\":\"0x%08X\","
              "\"dicr_start\":\"0x%08X\",\"dicr_end\":\"0x%08X\",\"i_stat_start\":\"0x%08X\","
              "\"i_stat_end\":\"0x%08X\",\"func\":\"0x%08X\",\"pc\":\"0x%08X\",\"lba\":%d,\"sector_size\":%d,"
              "\"sector_read_pos_start\":%d,\"sector_read_pos_end\":%d,\"mode\":\"0x%02X\","
              "\"sector_available_start\":%u,\"sector_available_end\":%u,\"completed\":%u,\"first_words\":",
              emitted ? "," : "", static_cast<unsigned long long>(r.seq), r.frame_start, r.frame_end, r.start_addr,
              r.final_addr, r.requested_words, r.moved_words, r.bcr, r.chcr, r.dpcr, r.dicr_start, r.dicr_end,
              r.i_stat_start, r.i_stat_end, r.func, r.pc, r.lba, r.sector_size, r.sector_read_pos_start,
              r.sector_read_pos_end, r.mode, r.sector_available_start, r.sector_available_end, r.completed);
        // The stored counts say how many words of each list are filled; both are held to 16 before
        // the lists are read.
        add_x8_list(t, r.first_words, r.first_count < 16 ? r.first_count : 16);
        t.add(",\"last_words\":");
        add_x8_list(t, r.last_words, r.last_count < 16 ? r.last_count : 16);
        t.add("}");
        emitted++;
    }
    t.add("],\"emitted\":%ld}", emitted);
    t.send();
}

}  // namespace KestravinV4::dbg
