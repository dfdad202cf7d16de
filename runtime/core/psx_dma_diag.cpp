// The DMA controller's diagnostic records, which the debug server reads and
// nothing the guest sees depends on: the trace of DICR writes, starts and
// completions, the history of CD-ROM transfers with their first and last
// words, the CD DMA log, and the state getter. Each is a fixed ring indexed
// by a 64-bit sequence; writing a record formats and allocates nothing.
#include <cstring>

#include "debug/debug_hooks.h"
#include "runtime/cdrom/cdrom_ports.h"
#include "runtime/core/psx_dma_internal.h"
#include "runtime/core/psx_memory.h"
#include "runtime/core/psx_mmio.h"

// Records what the controller passes in, stamped with the frame, guest function and store PC
// current at the call. A trace record is filled in place in its ring slot. A CD-ROM transfer is
// built in a pending record that open starts, feed extends and close copies into its ring; feed
// and close do nothing without an open. The getters hand out the live arrays with a sequence
// count, so a reader finds record n at n modulo the ring size. Resetting empties the trace and the
// CD-ROM history but leaves the CD DMA log.
extern "C" uint32_t g_debug_last_store_pc;

// ---- the trace ----------------------------------------------------------------------------
static DmaTraceRecord dma_trace[PSX_DMA_TRACE_RING];
// The number of records written since the last clear, and so the sequence of the next one. The
// ring holds the latest of them, at most PSX_DMA_TRACE_RING.
static uint64_t dma_trace_seq = 0;

// ---- the CD-ROM history --------------------------------------------------------------------
static DmaCdromHistoryRecord cdrom_dma_history[PSX_DMA_CDROM_HISTORY_RING];
// Counts transfers opened, not closed, so while one is pending the newest sequence has no record
// in the ring yet.
static uint64_t cdrom_dma_history_seq = 0;
static DmaCdromHistoryRecord cdrom_dma_active_entry;
static uint8_t cdrom_dma_history_active = 0;

// ---- the CD DMA log -------------------------------------------------------------------------
namespace {
struct CdDmaLogEntry {
    int32_t lba;
    uint32_t addr, len;
};
}  // namespace
static CdDmaLogEntry cd_dma_log[PSX_CD_DMA_LOG_ENTRIES];
static uint16_t cd_dma_log_head = 0;
static uint32_t cd_dma_log_total = 0;

namespace {

// Claims the slot after the newest record, overwriting the oldest once the ring is full. The slot
// is cleared first, so a field that a kind does not fill reads zero and not a leftover. The caller
// completes the record through the returned reference.
DmaTraceRecord& trace_next(uint32_t kind, int32_t channel)
{
    DmaTraceRecord& r = dma_trace[dma_trace_seq % PSX_DMA_TRACE_RING];
    r = {};
    r.seq = dma_trace_seq++;
    r.frame = static_cast<uint32_t>(s_frame_count);
    r.kind = kind;
    r.channel = channel;
    r.dpcr = dma_get_dpcr();
    r.func = g_debug_current_func_addr;
    r.pc = g_debug_last_store_pc;
    return r;
}

// The drive as the history sees it, from its debug snapshot: the last
// sector it delivered, the sector buffer being read out (its size, else the
// last sector's) and how far, and the mode byte (the last sector's, else
// the mode register).
struct DriveView {
    int32_t lba, size, pos;
    uint8_t mode, available;
};

DriveView drive_view()
{
    CdromDebugSnapshot d;
    cdrom_debug_snapshot(&d);
    const int32_t slot_size = static_cast<int32_t>(d.slot_size), pos = static_cast<int32_t>(d.slot_pos);
    // Without a sector buffer the size falls back to the last sector's and available is 0. With a
    // 2048-byte buffer, position 2044 still counts as available and position 2048 does not. A zero
    // mode byte counts as absent and gives way to the mode register.
    return {d.last_sector_lba, slot_size > 0 ? slot_size : d.last_sector_size, pos,
            d.last_sector_mode ? d.last_sector_mode : d.mode_reg, uint8_t(slot_size > 0 && pos < slot_size)};
}

}  // namespace

// ---- what the controller reports --------------------------------------------------------------

void dma_trace_dicr_write(uint32_t value, uint32_t mask, uint32_t dicr_before, uint32_t i_stat_before)
{
    // Channel -1 marks a record that belongs to no channel.
    DmaTraceRecord& r = trace_next(PSX_DMA_TRACE_WRITE, -1);
    r.reg = PSX_DMA_DICR_ADDR;
    r.value = value;
    r.mask = mask;
    r.dicr_before = dicr_before;
    // Read here, so the call has to come after the write has taken effect; the same holds for
    // I_STAT below.
    r.dicr_after = dma_get_dicr();
    r.i_stat_before = i_stat_before;
    r.i_stat_after = i_stat;
}

void dma_trace_start(uint32_t ch, uint32_t words)
{
    const DmaChannelRegs& c = g_dma_state.channels[ch];
    DmaTraceRecord& r = trace_next(PSX_DMA_TRACE_START, static_cast<int32_t>(ch));
    r.words = words;
    r.madr = c.madr;
    r.bcr = c.bcr;
    r.chcr = c.chcr;
    // One reading serves as both before and after, since a start is recorded as a single moment.
    r.dicr_before = r.dicr_after = dma_get_dicr();
    r.i_stat_before = r.i_stat_after = i_stat;
}

// Runs after the completion: the caller supplies the earlier DICR and I_STAT, while the channel
// registers and the after values are read now. The word count stays zero in this kind.
void dma_trace_complete(uint32_t ch, uint32_t dicr_before, uint32_t i_stat_before)
{
    const DmaChannelRegs& c = g_dma_state.channels[ch];
    DmaTraceRecord& r = trace_next(PSX_DMA_TRACE_COMPLETE, static_cast<int32_t>(ch));
    r.madr = c.madr;
    r.bcr = c.bcr;
    r.chcr = c.chcr;
    r.dicr_before = dicr_before;
    r.dicr_after = dma_get_dicr();
    r.i_stat_before = i_stat_before;
    r.i_stat_after = i_stat;
}

// Opening again before a close overwrites the pending record, and the abandoned sequence then
// never reaches the ring.
void dma_cdrom_history_open(uint32_t words)
{
    const DmaChannelRegs& c = g_dma_state.channels[PSX_DMA_CDROM];
    const DriveView v = drive_view();
    DmaCdromHistoryRecord& r = cdrom_dma_active_entry;
    r = {};
    r.seq = cdrom_dma_history_seq++;
    r.frame_start = static_cast<uint32_t>(s_frame_count);
    // Reduces the address to a word-aligned RAM offset: 0x80012346 loses its segment bits and low
    // two bits and becomes 0x012344, if the RAM mask keeps the rest. The final address starts out
    // equal and is replaced at close.
    r.start_addr = r.final_addr = c.madr & g_psx_ram_mask & 0x7FFFFCu;
    r.requested_words = words;
    r.bcr = c.bcr;
    r.chcr = c.chcr;
    r.dpcr = dma_get_dpcr();
    r.dicr_start = dma_get_dicr();
    r.i_stat_start = i_stat;
    r.func = g_debug_current_func_addr;
    r.pc = g_debug_last_store_pc;
    r.lba = v.lba;
    r.sector_size = v.size;
    r.sector_read_pos_start = v.pos;
    r.mode = v.mode;
    r.sector_available_start = v.available;
    cdrom_dma_history_active = 1;
}

void dma_cdrom_history_feed(uint32_t word)
{
    if (!cdrom_dma_history_active)
        return;
    DmaCdromHistoryRecord& r = cdrom_dma_active_entry;
    r.moved_words++;
    // The first words fill once and then stay; the last words slide. With room for four, a
    // transfer of ten words keeps words 0 to 3 and 6 to 9, and one of three words appears whole in
    // both arrays.
    if (r.first_count < PSX_DMA_CDROM_HISTORY_WORDS)
        r.first_words[r.first_count++] = word;
    if (r.last_count < PSX_DMA_CDROM_HISTORY_WORDS) {
        r.last_words[r.last_count++] = word;
    } else {
        // Source and destination overlap, which memcpy does not allow.
        std::memmove(r.last_words, r.last_words + 1, sizeof r.last_words - sizeof r.last_words[0]);
        r.last_words[PSX_DMA_CDROM_HISTORY_WORDS - 1] = word;
    }
}

void dma_cdrom_history_close(int completed, uint32_t final_addr)
{
    if (!cdrom_dma_history_active)
        return;
    const DriveView v = drive_view();
    DmaCdromHistoryRecord& r = cdrom_dma_active_entry;
    r.frame_end = static_cast<uint32_t>(s_frame_count);
    r.final_addr = final_addr & g_psx_ram_mask & 0x7FFFFCu;
    r.dicr_end = dma_get_dicr();
    r.i_stat_end = i_stat;
    r.sector_read_pos_end = v.pos;
    r.sector_available_end = v.available;
    r.completed = completed ? 1 : 0;
    // The record enters the ring whole, so a reader does not find a half-built transfer there.
    cdrom_dma_history[r.seq % PSX_DMA_CDROM_HISTORY_RING] = r;
    cdrom_dma_history_active = 0;
}

void dma_cd_log_append(int32_t lba, uint32_t addr, uint32_t len)
{
    cd_dma_log[cd_dma_log_head++] = {lba, addr, len};
    cd_dma_log_total++;
}

void dma_diag_reset(void)
{
    dma_debug_clear_trace();
    dma_debug_clear_cdrom_history();
}

extern "C" {

// ---- the debug server's reads ------------------------------------------------------------------

uint64_t dma_debug_get_trace(const DmaTraceRecord** out)
{
    if (out)
        *out = dma_trace;
    return dma_trace_seq;
}

void dma_debug_clear_trace(void)
{
    std::memset(dma_trace, 0, sizeof dma_trace);
    dma_trace_seq = 0;
}

uint64_t dma_debug_get_cdrom_history(const DmaCdromHistoryRecord** out)
{
    if (out)
        *out = cdrom_dma_history;
    return cdrom_dma_history_seq;
}

// Also drops a pending transfer: its remaining words and its close are ignored until the next
// open.
void dma_debug_clear_cdrom_history(void)
{
    std::memset(cdrom_dma_history, 0, sizeof cdrom_dma_history);
    cdrom_dma_history_seq = 0;
    cdrom_dma_active_entry = {};
    cdrom_dma_history_active = 0;
}

uint32_t cd_dma_log_get_total(void) { return cd_dma_log_total; }

void cd_dma_log_get_entry(uint32_t index, int32_t* lba, uint32_t* addr, uint32_t* len)
{
    // The index counts from the first append. The first test also keeps the subtraction from
    // wrapping; the second refuses entries older than the log's capacity. A refusal sets the LBA
    // to -1 and leaves the address and length untouched.
    if (index >= cd_dma_log_total || cd_dma_log_total - index > PSX_CD_DMA_LOG_ENTRIES) {
        if (lba)
            *lba = -1;
        return;
    }
    const CdDmaLogEntry& e = cd_dma_log[index % PSX_CD_DMA_LOG_ENTRIES];
    if (lba)
        *lba = e.lba;
    if (addr)
        *addr = e.addr;
    if (len)
        *len = e.len;
}

void dma_debug_get_state(DmaDebugState* out)
{
    if (!out)
        return;
    const DmaState& s = g_dma_state;
    *out = {};
    out->dpcr = s.dpcr;
    // Goes through the getter and not the stored field because bit 31 is computed.
    out->dicr = dma_get_dicr();
    for (uint32_t ch = 0; ch < PSX_DMA_CHANNELS; ch++) {
        DmaDebugChannel& c = out->channels[ch];
        c.madr = s.channels[ch].madr;
        c.bcr = s.channels[ch].bcr;
        c.chcr = s.channels[ch].chcr;
        const DmaDelayedComplete& d = s.delayed[ch];
        const DmaLinkedListWalk& w = s.gpu_linked_list;
        // The channel test comes first because mdec_async has just two elements.
        if (ch <= PSX_DMA_MDEC_OUT && s.mdec_async[ch].active) {
            c.busy = 1;
            c.progress = s.mdec_async[ch].remaining;
            c.progress_cycles = s.mdec_async[ch].credit;
        } else if (ch == PSX_DMA_CDROM && s.cdrom_async.active) {
            c.busy = 1;
            c.progress = s.cdrom_async.remaining;
            c.progress_cycles = s.cdrom_async.credit;
        } else if (ch == PSX_DMA_GPU && w.active) {
            c.busy = 1;
            // Words left in the current node, not in the whole list, whose length is unknown until
            // its end is read.
            c.progress = w.count > w.index ? w.count - w.index : 0;
            c.progress_cycles = w.delay;
        } else {
            // With no transfer in motion, the channel reports its delayed completion, if one is
            // pending.
            c.busy = d.pending;
            c.progress = d.words;
            c.progress_cycles = d.cycles;
        }
    }
}

}  // extern "C"
