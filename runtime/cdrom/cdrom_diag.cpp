// The controller's diagnostics: a trace of every port access, command,
// interrupt and sector; a history of the commands with the state they met
// and the answer they gave; a history of the sectors with their first
// bytes; a timing record of every due sector with the statistics of a
// window of them; the read bursts (loading activity, timed in host
// milliseconds); a view of the registers and a copy of the last sector.
// Every record is a fixed-size store into a preallocated ring, record n in
// slot n modulo the ring's size carrying n, so the port path stays free of
// allocation and formatting and a reader tells a current record from an
// overwritten one. Nothing here changes what the guest sees. Also the
// netplay CD-timing cross-check line, written only while bisection is active
// (never in this build).
#include "runtime/cdrom/cdrom_internal.h"

#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "debug/debug_hooks.h"
#include "platform/clock.h"
#include "runtime/core/psx_interrupts.h"
#include "runtime/core/psx_mmio.h"
#include "runtime/core/psx_timing.h"
#include "state/netplay.h"

extern "C" {
extern uint32_t g_debug_last_store_pc;
}

// ---- rings ----------------------------------------------------------------------
static CdromTraceRecord cdrom_trace[CDROM_TRACE_RECORDS];
// This is both the number the next record gets and the count of records written since the last
// clear. The newest record is at (seq - 1) modulo the ring's size, and 0 means the trace is empty.
// The command and sector histories use their counters the same way.
static uint64_t cdrom_trace_seq = 0;
static CdromCommandRecord command_history[CDROM_COMMAND_RECORDS];
static uint64_t command_history_seq = 0;
static CdromSectorRecord sector_history[CDROM_SECTOR_RECORDS];
static uint64_t sector_history_seq = 0;

// ---- sector timing: the ring, the records a later step still marks, and the
// statistics window with its probe pairs -------------------------------------------
static constexpr uint64_t k_no_record = ~0ull;
static CdromTimingRecord s_cd_timing[CDROM_TIMING_RECORDS];
// This total only grows: cdrom_timing_reset moves the window's start and leaves the total alone. A
// record number handed out by cdrom_timing_open therefore never comes to mean a different sector.
static uint64_t s_cd_timing_total = 0;
static uint64_t s_timing_held = k_no_record;   // the held-back data-ready's
static uint64_t s_timing_armed = k_no_record;  // the data-ready set last
// Number of the first record that belongs to the statistics window. It is set together with the
// cycle below, so the record count and the window's length cover the same stretch.
static uint64_t s_timing_reset_seq = 0;
static uint64_t s_timing_reset_cycle = 0;
// One kind of measured wait: how often it was added, and the sum of its cycles.
struct ProbePair {
    uint64_t count, cycles;
};
static ProbePair s_probes[CDROM_PROBES];

// ---- read bursts -------------------------------------------------------------------
static CdromBurst s_bursts[CDROM_BURSTS];
// Counts every burst ever started, so the newest sits at (count - 1) modulo CDROM_BURSTS. Code
// that reads the newest burst must test for 0 first, because the subtraction would wrap.
static uint64_t s_burst_count = 0;

// An inactive response reports 0, whatever its due field still holds. A reader needs the active
// flag beside this value to know whether anything is waiting.
static uint32_t pending_remaining(void)
{
    const CdromPendingResponse& p = g_cdrom_state.pending;
    return p.active ? cdrom_remaining(p.due) : 0;
}

// The meaning of a, b and c depends on kind and is up to the caller. The registers are sampled at
// the moment of the call, so tracing before or after a register write decides which value the
// record shows.
void trace_cdrom(uint8_t kind, uint32_t a, uint32_t b, uint8_t c)
{
    const CdromState& s = g_cdrom_state;
    const CdromDriveState& d = g_cdrom_drive_state;
    const CdromSectorSlot& slot = d.ring[d.ring_read];
    // The slot is not cleared before it is filled, unlike in record_command_history. A field added
    // to the record has to be assigned here, or it keeps the value of the record being
    // overwritten.
    CdromTraceRecord& r = cdrom_trace[cdrom_trace_seq % CDROM_TRACE_RECORDS];
    r.seq = cdrom_trace_seq++;
    r.a = a;
    r.b = b;
    r.func = g_debug_current_func_addr;
    r.store_pc = g_debug_last_store_pc;
    r.frame = uint32_t(s_frame_count);
    r.i_stat = i_stat;
    r.kind = kind;
    r.c = c;
    r.index_reg = s.index_reg;
    r.stat_reg = s.stat_reg;
    r.irq_enable = s.irq_enable;
    r.irq_flag = s.irq_flag;
    r.param_count = uint8_t(s.param_count);
    r.response_read = uint8_t(s.response_read);
    r.response_count = uint8_t(s.response_count);
    r.slot_unread = cdrom_slot_unread(slot) ? 1 : 0;
    r.request_reg = s.request_reg;
    r.mode_reg = s.mode_reg;
    r.pending_command = s.pending.command;
    r.pending_active = uint8_t(s.pending.active);
    r.reading = uint8_t(d.reading);
    r.read_cmd = d.read_cmd;
    r.slot_pos = uint32_t(slot.pos);
    r.slot_size = uint32_t(slot.size);
    r.pending_in = pending_remaining();
    r.read_delay = d.read_delay;
}

// Stores the parameters the caller passes and whatever the response FIFO holds at that moment. To
// show a command's answer, the call has to come after the answer was pushed.
void record_command_history(uint8_t kind, uint8_t command, const uint8_t* params, int32_t count)
{
    const CdromState& s = g_cdrom_state;
    const CdromDriveState& d = g_cdrom_drive_state;
    CdromCommandRecord& r = command_history[command_history_seq % CDROM_COMMAND_RECORDS];
    // Parameters and response are copied only up to their counts, so the clearing keeps bytes of
    // the overwritten record from showing behind them.
    std::memset(&r, 0, sizeof r);
    r.seq = command_history_seq++;
    r.cycle = psx_cycle_count;
    r.frame = uint32_t(s_frame_count);
    r.func = g_debug_current_func_addr;
    r.store_pc = g_debug_last_store_pc;
    r.i_stat = i_stat;
    r.kind = kind;
    r.command = command;
    const int32_t n = cdrom_fifo_count(count);
    // The count is stored even when params is null; the parameter bytes then stay zero from the
    // clearing above.
    r.param_count = uint8_t(n);
    if (params && n > 0)
        std::memcpy(r.params, params, size_t(n));
    r.stat_reg = s.stat_reg;
    r.request_reg = s.request_reg;
    r.irq_enable = s.irq_enable;
    r.irq_flag = s.irq_flag;
    r.mode_reg = s.mode_reg;
    r.seek_min = s.seek_min;
    r.seek_sec = s.seek_sec;
    r.seek_sect = s.seek_sect;
    r.read_min = uint8_t(d.read_min);
    r.read_sec = uint8_t(d.read_sec);
    r.read_sect = uint8_t(d.read_sect);
    r.read_cmd = d.read_cmd;
    r.reading = d.reading ? 1 : 0;
    r.pending_command = s.pending.command;
    r.pending_active = s.pending.active ? 1 : 0;
    r.queued_command = s.queued_cmd.command;
    r.queued_valid = s.queued_cmd.valid ? 1 : 0;
    // The copy starts at the beginning of the FIFO and not at response_read, so bytes the guest
    // has already taken are recorded too.
    const int32_t rc = cdrom_fifo_count(s.response_count);
    r.response_count = uint8_t(rc);
    std::memcpy(r.response, s.response_fifo, size_t(rc));
}

// "%02x" pairs joined by commas, "-" for none; stops growing at 49 characters.
static void hex_list(char* out, size_t size, const uint8_t* bytes, int32_t n)
{
    if (n <= 0 || !bytes) {
        std::snprintf(out, size, "-");
        return;
    }
    size_t len = 0;
    out[0] = '\0';
    // The first byte takes two characters and each later one three, so 16 bytes make 47 and a 17th
    // is still added. That gives 50, or 51 with the terminating NUL, which fits the callers'
    // 64-byte buffers. Further bytes are left out of the list.
    for (int32_t i = 0; i < n && len < 49; i++)
        len += size_t(std::snprintf(out + len, size - len, i ? ",%02x" : "%02x", bytes[i]));
}

void cd_bisect_cmd_log(const char* label, uint8_t command, const uint8_t* params, int32_t count, int32_t tracks,
                       int32_t td_lba)
{
    // The test comes before any formatting, so an inactive bisection costs one call per command.
    if (!psx_netplay_cd_bisect_active())
        return;
    const CdromState& s = g_cdrom_state;
    const CdromDriveState& d = g_cdrom_drive_state;
    char p[64], r[64];
    // The line prints the full count as n beside this list, so a count above 17 shows that the
    // list was cut.
    hex_list(p, sizeof p, params, count);
    hex_list(r, sizeof r, s.response_fifo, s.response_count);
    std::fprintf(stderr,
                 "kestravin: rb cd-cmd %s sim=%u cyc=%llu csv=%u cmd=%02x n=%d params=%s stat=%02x rn=%d "
                 "resp=%s irq_f=%02x mode=%02x reading=%d pend=%d/%d pend_cmd=%02x seek=%02d:%02d:%02d lba=%d "
                 "rMSF=%02d:%02d:%02d tracks=%d td_lba=%d resim=%d\n",
                 label, psx_netplay_sim_tick(), (unsigned long long)psx_cycle_count,
                 interrupts_get_cycles_since_vblank(), command, count, p, s.stat_reg, s.response_count, r,
                 s.irq_flag, s.mode_reg, d.reading ? 1 : 0, s.pending.active, int(pending_remaining()),
                 s.pending.active ? s.pending.command : 0, s.seek_min, s.seek_sec, s.seek_sect, s.setloc_lba,
                 d.read_min, d.read_sec, d.read_sect, tracks, td_lba, psx_netplay_is_resimulating());
    std::fflush(stderr);
}

// The cache holds -1 until the first call and the answer, 0 or 1, after that. The caller must
// start it below zero: a cache that starts at 0 reads as switched off and the environment is never
// asked. Changes to the variable after the first call have no effect.
bool cdrom_env_switch(const char* name, int* cache)
{
    if (*cache < 0) {
        // Only the first character counts: unset, empty, "0" and "01" all mean off, while "1" and
        // "yes" mean on.
        const char* v = std::getenv(name);
        *cache = v && v[0] != '\0' && v[0] != '0' ? 1 : 0;
    }
    return *cache == 1;
}

// Empties the three histories but keeps the timing records, their window, the probes and the
// bursts. cdrom_init calls this just before it traces its own 'N' entry, which makes that entry
// record 0 of the new trace.
void cdrom_diag_reset(void)
{
    cdrom_debug_clear_trace();
    cdrom_debug_clear_command_history();
    cdrom_debug_clear_sector_history();
    // The timing total is not rewound, so the remembered numbers would still find their records.
    // Without this, an interrupt after the reset could be marked on a sector from before it.
    cdrom_timing_forget();
}

// ---- sector history and bursts --------------------------------------------------------

void cdrom_sector_history_record(const CdromSectorNote& n)
{
    CdromSectorRecord& r = sector_history[sector_history_seq % CDROM_SECTOR_RECORDS];
    r.seq = sector_history_seq++;
    r.lba = n.lba;
    // A sector that was not delivered is entered with 2048 bytes, whatever size the note carries.
    r.bytes = n.delivered ? n.bytes : 2048;
    r.frame = uint32_t(s_frame_count);
    r.mode_reg = g_cdrom_state.mode_reg;
    r.have_raw = n.have_raw;
    r.raw_mode = n.raw_mode;
    r.file = n.file;
    r.channel = n.channel;
    r.submode = n.submode;
    r.coding = n.coding;
    r.delivered = n.delivered;
    r.consumed_xa = n.consumed_xa;
    r.not_delivered = n.delivered ? 0 : 1;
    r.captured = CDROM_SECTOR_CAPTURE;
    // The length is fixed, so the note's data must have CDROM_SECTOR_CAPTURE readable bytes even
    // for a sector that was not delivered.
    std::memcpy(r.data, n.data, CDROM_SECTOR_CAPTURE);
}

// Monotonic host time in whole milliseconds, rounded down: 1,999,999 ns gives 1. It differs from
// run to run, so it belongs in diagnostics and not in anything the guest can observe.
static uint64_t host_ms(void) { return KestravinV4::host_clock_mono_ns() / 1000000u; }

void cdrom_burst_sector(void)
{
    // A load is one burst while its sectors come within this many frames.
    constexpr uint64_t k_burst_gap_frames = 30;
    const uint32_t frame = uint32_t(s_frame_count);
    const uint64_t ms = host_ms();
    CdromBurst* b = s_burst_count ? &s_bursts[(s_burst_count - 1) % CDROM_BURSTS] : nullptr;
    // With an end frame of 100, a sector in frame 130 still extends the burst and one in frame 131
    // starts a new one. The sum is 64-bit so that it cannot wrap near the top of the 32-bit frame
    // number. A frame lower than the end frame also passes, and then the burst goes on with its
    // end moved back.
    if (b && uint64_t(b->end_frame) + k_burst_gap_frames >= frame) {
        b->end_frame = frame;
        b->end_ms = ms;
        b->sectors++;
    } else {
        b = &s_bursts[s_burst_count++ % CDROM_BURSTS];
        *b = CdromBurst{frame, frame, ms, ms, 1, 0, 0};
    }
    // Rate and divisor are rewritten with every sector, so a burst shows the settings of its
    // latest one. A nonzero route rate replaces the instant rate, and the divisor is then stored
    // as 0.
    const int32_t route = cdrom_warm_route_rate();
    b->rate = uint32_t(route ? route : g_instant_max_per_frame);
    b->divisor = route ? 0 : uint32_t(g_disc_speed_divisor);
}

bool cdrom_burst_newest_end(uint32_t* frame)
{
    // Without a burst the caller's frame is left untouched, so the result has to be checked before
    // the value is used.
    if (!s_burst_count)
        return false;
    *frame = s_bursts[(s_burst_count - 1) % CDROM_BURSTS].end_frame;
    return true;
}

// ---- sector timing --------------------------------------------------------------------

// Record n while the ring still holds it.
static CdromTimingRecord* timing_at(uint64_t n)
{
    if (n == k_no_record || n >= s_cd_timing_total)
        return nullptr;
    CdromTimingRecord& r = s_cd_timing[n % CDROM_TIMING_RECORDS];
    // Once the ring has gone round, the slot holds a later number and the lookup gives null. This
    // lets the marking functions accept an old number and quietly do nothing.
    return r.seq == n ? &r : nullptr;
}

// Starts the record of a sector being serviced now and returns its number. The caller hands that
// number to the mark, arm and hold functions later. Arm and presentation cycles start at 0 and
// mean something only once their flags are set.
uint64_t cdrom_timing_open(int32_t lba)
{
    const uint64_t n = s_cd_timing_total++;
    const uint64_t due = g_cdrom_drive_state.timing_next_due;
    // With no due cycle set, the current cycle stands for it, so the sector counts as exactly on
    // schedule and not as hugely late.
    s_cd_timing[n % CDROM_TIMING_RECORDS] =
        CdromTimingRecord{n, due ? due : psx_cycle_count, psx_cycle_count, 0, 0, uint32_t(s_frame_count), lba, 0};
    return n;
}

void cdrom_timing_mark(uint64_t n, uint8_t flags)
{
    if (CdromTimingRecord* r = timing_at(n))
        r->flags |= flags;
}

// Notes that the sector's data-ready was set now and remembers the number for
// cdrom_timing_irq_presented. If the record has been overwritten, the number remembered before
// stays in place.
void cdrom_timing_arm(uint64_t n)
{
    CdromTimingRecord* r = timing_at(n);
    if (!r)
        return;
    r->flags |= CDROM_TIMING_DATA | CDROM_TIMING_ARMED;
    r->arm = psx_cycle_count;
    s_timing_armed = n;
}

// Only one held data-ready is tracked. When the new one replaces another, the older record must be
// marked lost first, because its number is gone after the last assignment. The data flag is set
// here as well, so a sector that is held and never armed still enters the statistics.
void cdrom_timing_hold(uint64_t n, bool replaces)
{
    if (replaces)
        cdrom_timing_mark(s_timing_held, CDROM_TIMING_LOST);
    cdrom_timing_mark(n, CDROM_TIMING_DATA | CDROM_TIMING_HELD);
    s_timing_held = n;
}

// The held flag stays on the record, so the sector still counts as pended. Its arm delay includes
// the time it was held. With nothing held, the lookup fails and nothing is marked.
void cdrom_timing_arm_held(void)
{
    cdrom_timing_arm(s_timing_held);
    s_timing_held = k_no_record;
}

// A newly set interrupt ends the claim of the sector armed before it. For a sector's own
// data-ready this has to run before cdrom_timing_arm; the other way round, the number would be
// wiped and the presentation would go unrecorded.
void cdrom_timing_irq_set(void) { s_timing_armed = k_no_record; }

void cdrom_timing_irq_presented(uint8_t type)
{
    // Other interrupt types return before the armed number is touched, so it still waits for its
    // data-ready.
    if (type != CDROM_INT_DATA_READY)
        return;
    if (CdromTimingRecord* r = timing_at(s_timing_armed)) {
        r->flags |= CDROM_TIMING_EXPOSED;
        r->intc = psx_cycle_count;
    }
    // The number is used up, so a second presentation without a new arm marks nothing.
    s_timing_armed = k_no_record;
}

void cdrom_timing_forget(void) { s_timing_held = s_timing_armed = k_no_record; }

void cdrom_probe_add(CdromProbe probe, uint32_t cycles)
{
    // The probe is used as an index without a check and must be below CDROM_PROBES.
    s_probes[probe].count++;
    s_probes[probe].cycles += cycles;
}

extern "C" {

// Hands out the live ring, not a copy, together with the counter; later records go on changing it.
// A null out asks for the counter alone. The two history getters below work the same way.
uint64_t cdrom_debug_get_trace(const CdromTraceRecord** out)
{
    if (out)
        *out = cdrom_trace;
    return cdrom_trace_seq;
}

uint64_t cdrom_debug_get_command_history(const CdromCommandRecord** out)
{
    if (out)
        *out = command_history;
    return command_history_seq;
}

uint64_t cdrom_debug_get_sector_history(const CdromSectorRecord** out)
{
    if (out)
        *out = sector_history;
    return sector_history_seq;
}

void cdrom_debug_clear_trace(void)
{
    // Cleared slots carry number 0, just like a real record 0. The counter, set to 0 with them, is
    // what tells a reader that there is nothing to read.
    std::memset(cdrom_trace, 0, sizeof cdrom_trace);
    cdrom_trace_seq = 0;
}

void cdrom_debug_clear_command_history(void)
{
    std::memset(command_history, 0, sizeof command_history);
    command_history_seq = 0;
}

void cdrom_debug_clear_sector_history(void)
{
    std::memset(sector_history, 0, sizeof sector_history);
    sector_history_seq = 0;
}

// ---- sector timing ----------------------------------------------------------------------

uint64_t cdrom_timing_total(void) { return s_cd_timing_total; }

int cdrom_timing_record(uint64_t n, CdromTimingRecord* out)
{
    // The subtraction is unsigned: with a total of 10, asking for 12 wraps to a huge value and
    // fails here. Asking for 10 gives 0 and passes, and timing_at then rejects it as not yet
    // written.
    const CdromTimingRecord* r = s_cd_timing_total - n <= CDROM_TIMING_RECORDS ? timing_at(n) : nullptr;
    if (!r || !out)
        return 0;
    *out = *r;
    return 1;
}

// Opens a new statistics window without erasing any record, so sectors still waiting for their
// interrupt can be marked afterwards. Such a sector, opened before the reset, stays outside the
// new window. Of the shared counters only stream_starts is zeroed, because it is printed with the
// window's figures.
void cdrom_timing_reset(void)
{
    s_timing_reset_seq = s_cd_timing_total;
    g_cdrom_counters.stream_starts = 0;
    s_timing_reset_cycle = psx_cycle_count;
    for (ProbePair& p : s_probes)
        p = ProbePair{};
}

// Writes a run of JSON members without the enclosing braces, which the caller has to supply. Text
// that does not fit is cut at size - 1 characters and still terminated, so a short buffer gives
// incomplete JSON.
void cdrom_timing_stats_json(char* buffer, int size)
{
    if (!buffer || size < 1)
        return;
    // Lateness bins: on time, then up to 64, 1024 and 5000 cycles late, and more.
    constexpr uint64_t k_bin_limits[3] = {64, 1024, 5000};
    const uint64_t total = s_cd_timing_total;
    const uint64_t records = total - s_timing_reset_seq;
    // When more records were opened since the reset than the ring holds, the walk starts at the
    // oldest one that survives. The averages then cover only those, while the records figure still
    // counts every one opened.
    const uint64_t first = records > CDROM_TIMING_RECORDS ? total - CDROM_TIMING_RECORDS : s_timing_reset_seq;
    uint64_t used = 0, exact = 0, early = 0, late = 0, late_sum = 0, late_max = 0, bins[5] = {};
    uint64_t armed = 0, arm_sum = 0, arm_max = 0, exposed = 0, exp_sum = 0, exp_max = 0, exp_over = 0;
    uint64_t pended = 0, lost = 0, refills = 0, first_due = ~0ull, last_service = 0;
    for (uint64_t n = first; n < total; n++) {
        const CdromTimingRecord* r = timing_at(n);
        // Sectors that never raised or held a data-ready are left out of every figure below,
        // though they do count in records.
        if (!r || !(r->flags & CDROM_TIMING_DATA))
            continue;
        used++;
        // The comparison comes before the subtraction because the cycles are unsigned, and an
        // early sector would otherwise look enormously late. Early sectors get no bin, so the five
        // bins add up to the data sectors minus the early ones.
        if (r->service < r->due) {
            early++;
        } else if (r->service == r->due) {
            exact++;
            bins[0]++;
        } else {
            const uint64_t d = r->service - r->due;
            late++;
            late_sum += d;
            late_max = d > late_max ? d : late_max;
            // The limits are inclusive: 64 cycles late falls in bin 1, 65 in bin 2, 1025 in bin 3
            // and 5001 in bin 4.
            bins[d <= k_bin_limits[0] ? 1 : d <= k_bin_limits[1] ? 2 : d <= k_bin_limits[2] ? 3 : 4]++;
        }
        if (r->flags & CDROM_TIMING_ARMED) {
            // Measured from the service and not from the due cycle, so a late service does not
            // count again as arm delay. The exposure delay below starts from the same point.
            const uint64_t d = r->arm - r->service;
            armed++;
            arm_sum += d;
            arm_max = d > arm_max ? d : arm_max;
        }
        if (r->flags & CDROM_TIMING_EXPOSED) {
            const uint64_t d = r->intc - r->service;
            exposed++;
            exp_sum += d;
            exp_max = d > exp_max ? d : exp_max;
            exp_over += d > CDROM_SECTOR_CYCLES_1X;
        }
        pended += (r->flags & CDROM_TIMING_HELD) != 0;
        lost += (r->flags & CDROM_TIMING_LOST) != 0;
        refills += (r->flags & CDROM_TIMING_DMA_REFILL) != 0;
        first_due = r->due < first_due ? r->due : first_due;
        last_service = r->service > last_service ? r->service : last_service;
    }
    // Whole cycles, rounded down: a sum of 10 over 4 gives 2. An empty set gives 0 and avoids a
    // division by zero.
    const auto avg = [](uint64_t sum, uint64_t n) { return n ? sum / n : 0; };
    // Runs from the earliest due cycle to the latest service. The test covers an empty window,
    // where first_due is still at its maximum, and a window whose only sectors were early, where
    // the difference would wrap.
    const uint64_t span = used && last_service > first_due ? last_service - first_due : 0;
    // A plain sum over all probes, so waits that overlap in time are counted more than once.
    uint64_t latency = 0;
    for (const ProbePair& p : s_probes)
        latency += p.cycles;
    using ull = unsigned long long;
    // The values are matched to the format by position alone, so a new member needs its argument
    // at the same place in the list. The casts make each argument fit %llu on platforms where
    // uint64_t is another type.
    std::snprintf(
        buffer, size_t(size),
        "\"stream_starts\":%llu,\"records\":%llu,\"dropped\":%llu,\"data_sectors\":%llu,\"schedule_exact\":%llu,"
        "\"schedule_early\":%llu,\"schedule_late\":%llu,\"late_cycles_avg\":%llu,\"late_cycles_max\":%llu,"
        "\"late_bins\":[%llu,%llu,%llu,%llu,%llu],\"irq_armed\":%llu,\"arm_delay_avg\":%llu,\"arm_delay_max\":%llu,"
        "\"intc_exposed\":%llu,\"exposure_delay_avg\":%llu,\"exposure_delay_max\":%llu,"
        "\"exposure_over_1x_sector\":%llu,\"pended\":%llu,\"lost\":%llu,\"dma_refills\":%llu,"
        "\"data_span_cycles\":%llu,\"window_cycles\":%llu,\"read_start_count\":%llu,\"read_start_cycles\":%llu,"
        "\"pause_count\":%llu,\"pause_cycles\":%llu,\"seek_count\":%llu,\"seek_cycles\":%llu,"
        "\"motor_count\":%llu,\"motor_cycles\":%llu,\"stop_count\":%llu,\"stop_cycles\":%llu,"
        "\"latency_upper_cycles\":%llu",
        ull(g_cdrom_counters.stream_starts), ull(records),
        ull(records >= CDROM_TIMING_RECORDS ? records - CDROM_TIMING_RECORDS : 0), ull(used), ull(exact), ull(early),
        ull(late), ull(avg(late_sum, late)), ull(late_max), ull(bins[0]), ull(bins[1]), ull(bins[2]), ull(bins[3]),
        ull(bins[4]), ull(armed), ull(avg(arm_sum, armed)), ull(arm_max), ull(exposed), ull(avg(exp_sum, exposed)),
        ull(exp_max), ull(exp_over), ull(pended), ull(lost), ull(refills), ull(span),
        ull(psx_cycle_count - s_timing_reset_cycle), ull(s_probes[CDROM_PROBE_READ_START].count),
        ull(s_probes[CDROM_PROBE_READ_START].cycles), ull(s_probes[CDROM_PROBE_PAUSE].count),
        ull(s_probes[CDROM_PROBE_PAUSE].cycles), ull(s_probes[CDROM_PROBE_SEEK].count),
        ull(s_probes[CDROM_PROBE_SEEK].cycles), ull(s_probes[CDROM_PROBE_MOTOR].count),
        ull(s_probes[CDROM_PROBE_MOTOR].cycles), ull(s_probes[CDROM_PROBE_STOP].count),
        ull(s_probes[CDROM_PROBE_STOP].cycles), ull(latency));
}

// ---- bursts and counters ------------------------------------------------------------------

uint32_t cdrom_get_bursts(CdromBurst* out, uint32_t max)
{
    if (!out)
        return 0;
    // The smallest of the room offered, the ring's size and the bursts that exist, so the loop
    // below never reaches an unwritten slot.
    uint64_t n = max < CDROM_BURSTS ? max : CDROM_BURSTS;
    n = n < s_burst_count ? n : s_burst_count;
    // Newest first: with three bursts so far, out[0] comes from slot 2, out[1] from slot 1 and
    // out[2] from slot 0.
    for (uint64_t i = 0; i < n; i++)
        out[i] = s_bursts[(s_burst_count - 1 - i) % CDROM_BURSTS];
    return uint32_t(n);
}

uint64_t cdrom_get_burst_total(void) { return s_burst_count; }

uint64_t cdrom_get_dataready_fires(void) { return g_cdrom_counters.dataready_fires; }

// ---- the registers and the last sector ---------------------------------------------------

void cdrom_debug_snapshot(CdromDebugSnapshot* out)
{
    if (!out)
        return;
    const CdromState& s = g_cdrom_state;
    const CdromDriveState& d = g_cdrom_drive_state;
    const CdromSectorSlot& slot = d.ring[d.ring_read];
    const CdromCounters& c = g_cdrom_counters;
    // Clearing first gives any field not assigned below, and any padding, a fixed value of 0.
    std::memset(out, 0, sizeof *out);
    out->trace_seq = cdrom_trace_seq;
    out->index_reg = s.index_reg;
    out->stat_reg = s.stat_reg;
    out->request_reg = s.request_reg;
    out->irq_enable = s.irq_enable;
    out->irq_flag = s.irq_flag;
    out->mode_reg = s.mode_reg;
    out->seek_min = s.seek_min;
    out->seek_sec = s.seek_sec;
    out->seek_sect = s.seek_sect;
    out->pending_command = s.pending.command;
    out->queued_command = s.queued_cmd.command;
    out->queued_valid = uint8_t(s.queued_cmd.valid);
    out->queued_length = uint8_t(s.queued_cmd.length);
    out->disc_present = cdrom_disc_present() ? 1 : 0;
    out->param_count = uint32_t(s.param_count);
    out->response_read = uint32_t(s.response_read);
    out->response_count = uint32_t(s.response_count);
    out->slot_pos = uint32_t(slot.pos);
    out->slot_unread = cdrom_slot_unread(slot) ? 1 : 0;
    out->slot_size = uint32_t(slot.size);
    out->reading = uint32_t(d.reading);
    out->read_min = uint32_t(d.read_min);
    out->read_sec = uint32_t(d.read_sec);
    out->read_sect = uint32_t(d.read_sect);
    out->read_cmd = d.read_cmd;
    out->filter_file = s.filter_file;
    out->filter_channel = s.filter_channel;
    out->muted = s.muted;
    out->read_delay = d.read_delay;
    out->present_in = cdrom_remaining(s.irq_present_due);
    out->pending_active = uint32_t(s.pending.active);
    out->pending_in = pending_remaining();
    out->pending_armed = uint32_t(s.pending.armed);
    out->divisor = uint32_t(g_disc_speed_divisor);
    out->i_stat = i_stat;
    out->last_sector_lba = d.last_sector_lba;
    out->last_sector_size = d.last_sector_size;
    out->last_sector_frame = d.last_sector_frame;
    out->last_sector_mode = d.last_sector_mode;
    out->last_sector_have_raw = d.last_sector_have_raw;
    // These are running totals. Neither cdrom_diag_reset nor cdrom_timing_reset clears them, so
    // activity over a period is the difference between two snapshots.
    out->int1_pended = c.int1_pended;
    out->int1_lost = c.int1_lost;
    out->ring_starved = c.ring_starved;
    out->ring_dropped = c.ring_dropped;
    out->accel_waits = c.accel_waits;
    out->accel_wait_cycles = c.accel_wait_cycles;
    out->pending_dataready = d.pending_dataready;
}

int32_t cdrom_debug_copy_last_sector(int32_t offset, int32_t length, uint8_t* dst, CdromLastSectorStatus* status)
{
    const CdromDriveState& d = g_cdrom_drive_state;
    // The status is filled before the range checks, so a caller gets it even when no byte is
    // copied, for instance with a null dst.
    if (status) {
        const CdromSectorSlot& slot = d.ring[d.ring_read];
        *status = CdromLastSectorStatus{cdrom_slot_unread(slot) ? 1u : 0u, uint32_t(slot.pos), uint32_t(slot.size),
                                        d.last_sector_lba, d.last_sector_size, d.last_sector_frame,
                                        d.last_sector_mode, d.last_sector_have_raw};
    }
    // The size never passes the buffer, whatever a restored state says.
    const int32_t size = d.last_sector_size < int32_t(CDROM_SLOT_BYTES) ? d.last_sector_size : int32_t(CDROM_SLOT_BYTES);
    if (!dst || offset < 0 || size < 1 || offset >= size)
        return 0;
    // With 2048 bytes held, offset 2000 and length 100 give 48. Comparing against size - offset
    // avoids adding offset and length, which could overflow. A zero or negative length comes
    // through here and is turned away by the next test.
    const int32_t n = length < size - offset ? length : size - offset;
    if (n <= 0)
        return 0;
    std::memcpy(dst, d.last_sector_buffer + offset, size_t(n));
    return n;
}

}  // extern "C"
