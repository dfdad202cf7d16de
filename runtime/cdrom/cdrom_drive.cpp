// CD-ROM drive: the read stream that ReadN and ReadS start, the read clock
// that makes one sector due per sector period, the reading and sorting of
// each sector into the eight-slot ring, the data-ready interrupt with its
// rule for a guest that has not yet acknowledged the previous interrupt,
// the data FIFO side of DMA channel 3, and the controller's step and
// deadline.
//
// A sector that becomes due while the guest still owes an acknowledgement
// is not announced: with DMA running it silently replaces the current slot;
// otherwise its data-ready is held back and presented 500 cycles after the
// acknowledgement, and a newer sector replaces an older held-back one.
#include "runtime/cdrom/cdrom_internal.h"

#include <climits>
#include <cstdlib>
#include <cstdio>
#include <cstring>

#include "debug/debug_hooks.h"
#include "runtime/cdrom/cdrom.h"
#include "runtime/cdrom/cdrom_iso.h"
#include "runtime/core/psx_dma.h"
#include "runtime/core/psx_interrupts.h"
#include "runtime/core/psx_timing.h"
#include "runtime/spu/spu.h"

namespace {

CdromState& S = g_cdrom_state;
CdromDriveState& D = g_cdrom_drive_state;

// First sector after ReadN/ReadS, by speed.
constexpr uint32_t k_first_sector_1x = 903168;
constexpr uint32_t k_first_sector_2x = 451584;
// The first-sector delay covers the head's travel within a minute of the
// disc; a read that starts farther away seeks first, the longer the farther
// (across a whole disc about a third of a second), and says so in its status.
constexpr int64_t k_read_seek_free_sectors = 60 * 75;
constexpr uint64_t k_seek_cycles_per_sector = 32;

// Subheader submode bits.
constexpr uint8_t k_sub_audio = 0x04, k_sub_realtime = 0x40, k_sub_eof = 0x80;

constexpr uint16_t k_ev_enq = 9;
constexpr uint8_t k_src_stream = 18;

// Environment switches, read once (-1 until then).
int s_env_bisect = -1;
int s_env_dma_trace = -1;

bool double_speed(void) { return (S.mode_reg & CDROM_MODE_DOUBLE) != 0; }

uint32_t sector_period(void) { return double_speed() ? CDROM_SECTOR_CYCLES_2X : CDROM_SECTOR_CYCLES_1X; }

// Data reads may be accelerated; streamed audio and filtered reads keep the
// drive's own pace.
bool read_accelerable(void)
{
    return !D.xa_stream_active && !(S.mode_reg & (CDROM_MODE_XA | CDROM_MODE_FILTER));
}

uint32_t read_delay_for(uint32_t nominal) { return read_accelerable() ? cdrom_read_delay_scaled(nominal) : nominal; }

// The guest has not taken the previous sector yet.
bool guest_busy(void) { return D.pending_dataready || (S.irq_flag != 0 && !dma_cdrom_transfer_active()); }

void advance_head(void)
{
    if (++D.read_sect > 74) {
        D.read_sect = 0;
        if (++D.read_sec > 59) {
            D.read_sec = 0;
            D.read_min++;
        }
    }
}

uint8_t bcd(int32_t n) { return uint8_t((n / 10) * 16 + n % 10); }

void drop_held_ready(void)
{
    D.pending_dataready = 0;
    D.pending_dataready_stat = 0;
    D.pending_present_due = 0;
}

// Reads the sector under the head, sorts it and, when it is data, puts it
// into the next ring slot. True when a slot was filled.
bool read_sector_at_head(void)
{
    const int32_t lba = cdrom_head_lba();
    uint8_t raw[PS1::kRawSectorSize];
    uint8_t user[PS1::kSectorSize];
    const uint8_t* data = user;
    bool have_raw = false;
    if (g_cdrom_iso && lba >= 0) {
        if (iso_read_raw_sector(g_cdrom_iso, uint32_t(lba), raw, sizeof raw)) {
            have_raw = true;
            data = raw + PS1::RawUserDataOffset(raw);
        } else if (!iso_read_sector(g_cdrom_iso, uint32_t(lba), user, sizeof user)) {
            std::memset(user, 0, sizeof user);
        }
    } else {
        std::memset(user, 0, sizeof user);
    }

    const bool mode2 = have_raw && raw[PS1::kRawModeByte] == 2;
    const uint8_t file = mode2 ? raw[16] : 0, channel = mode2 ? raw[17] : 0;
    const uint8_t submode = mode2 ? raw[18] : 0, coding = mode2 ? raw[19] : 0;
    const bool realtime_audio = mode2 && (submode & k_sub_audio) && (submode & k_sub_realtime);
    const bool filter_ok =
        !(S.mode_reg & CDROM_MODE_FILTER) || (S.filter_file == file && S.filter_channel == channel);

    bool deliver = true, consumed = false;
    if (realtime_audio && (S.mode_reg & CDROM_MODE_XA) && !S.muted && !filter_ok) {
        trace_cdrom('a', 0, uint32_t(file) << 16 | uint32_t(channel) << 8 | coding, 0);
        deliver = false;
    } else if (realtime_audio) {
        if ((S.mode_reg & CDROM_MODE_XA) && !S.muted) {
            consumed = cdrom_xa_decode_sector(raw, lba);
            if (!consumed)
                trace_cdrom('X', 0, uint32_t(file) << 16 | uint32_t(channel) << 8 | coding, 0);
        }
        deliver = !consumed && !(S.mode_reg & CDROM_MODE_FILTER);
    }

    if ((submode & k_sub_eof) && (submode & k_sub_audio) && filter_ok) {
        D.xa_data_end_pending = 1;
        if (S.mode_reg & CDROM_MODE_AUTOPAUSE)
            cdrom_stop_read();
    }

    int32_t size = int32_t(PS1::kSectorSize);
    if (deliver) {
        const int32_t slot_index = (D.ring_write + 1) % int32_t(CDROM_RING_SLOTS);
        CdromSectorSlot& slot = D.ring[slot_index];
        if (cdrom_slot_unread(slot))
            g_cdrom_counters.ring_dropped++;
        std::memset(slot.data, 0, sizeof slot.data);
        if ((S.mode_reg & CDROM_MODE_WHOLE) && have_raw) {
            std::memcpy(slot.data, raw + 12, CDROM_SLOT_BYTES);
            size = int32_t(CDROM_SLOT_BYTES);
        } else if (S.mode_reg & CDROM_MODE_WHOLE) {
            // No raw sector: a header made up from the head's position.
            slot.data[0] = bcd(D.read_min);
            slot.data[1] = bcd(D.read_sec);
            slot.data[2] = bcd(D.read_sect);
            slot.data[3] = 2;
            std::memcpy(slot.data + 12, data, PS1::kSectorSize);
            size = 12 + int32_t(PS1::kSectorSize);
        } else {
            std::memcpy(slot.data, data, PS1::kSectorSize);
        }
        slot.size = size;
        slot.pos = 0;
        D.ring_write = slot_index;
        std::memcpy(D.last_sector_buffer, slot.data, CDROM_SLOT_BYTES);
        cdrom_burst_sector();
        cdrom_warm_route_sector();
    } else {
        std::memset(D.last_sector_buffer, 0, sizeof D.last_sector_buffer);
        std::memcpy(D.last_sector_buffer, data, PS1::kSectorSize);
    }

    D.last_sector_lba = lba;
    D.last_sector_size = size;
    D.last_sector_frame = uint32_t(s_frame_count);
    D.last_sector_mode = S.mode_reg;
    D.last_sector_have_raw = have_raw ? 1 : 0;
    D.last_sector_raw_mode = have_raw ? raw[PS1::kRawModeByte] : 0;
    D.last_sector_xa_file = file;
    D.last_sector_xa_channel = channel;
    D.last_sector_xa_submode = submode;
    D.last_sector_xa_coding = coding;
    cdrom_sector_history_record({lba, uint32_t(size), D.last_sector_buffer, D.last_sector_have_raw,
                                 D.last_sector_raw_mode, file, channel, submode, coding, uint8_t(deliver),
                                 uint8_t(consumed)});
    trace_cdrom('S', 0, uint32_t(lba), 0);
    if (!deliver)
        trace_cdrom('s', 0, uint32_t(file) << 24 | uint32_t(channel) << 16 | uint32_t(submode) << 8 | coding, 0);
    advance_head();
    return deliver;
}

void announce(uint8_t type)
{
    cdrom_response_clear();
    cdrom_response_push(S.stat_reg);
    cdrom_set_irq(type);
    cdrom_irq_set_done();
}

void deliver_held_ready(void)
{
    if (D.pending_present_due != 0 && psx_cycle_count >= D.pending_present_due)
        D.pending_present_due = 0;
    if (!D.pending_dataready || S.irq_flag != 0 || D.pending_present_due != 0)
        return;
    const uint8_t stat = D.pending_dataready_stat;
    D.pending_dataready = 0;
    D.ring_read = D.pending_dataready_slot;
    cdrom_response_clear();
    cdrom_response_push(stat);
    cdrom_set_irq(CDROM_INT_DATA_READY);
    cdrom_timing_arm_held();
    cdrom_irq_set_done();
    g_cdrom_counters.dataready_fires++;
}

void read_clock(uint32_t elapsed)
{
    if (cdrom_warm_route_consumer_wait(elapsed, guest_busy()))
        return;  // a warm route waits for the guest as long as it takes
    if (read_accelerable() && !(S.mode_reg & CDROM_MODE_WHOLE) && g_disc_speed_divisor != 1 && guest_busy() &&
        D.accel_block_accum < sector_period()) {
        // An accelerated drive waits up to one sector for a busy guest.
        D.accel_block_accum += elapsed;
        g_cdrom_counters.accel_waits++;
        g_cdrom_counters.accel_wait_cycles += elapsed;
        return;
    }
    const int64_t left = int64_t(D.read_delay) - elapsed;
    D.read_delay = left < INT32_MIN ? INT32_MIN : int32_t(left);
    if (D.read_delay > 0)
        return;

    if (D.read_seeking) {
        D.read_seeking = 0;
        S.stat_reg = uint8_t((S.stat_reg & ~CDROM_STAT_SEEK) | CDROM_STAT_READ);
    }
    const uint64_t record = cdrom_timing_open(cdrom_head_lba());
    if (S.irq_flag != 0) {
        if (dma_cdrom_transfer_active()) {
            if (read_sector_at_head()) {
                D.ring_read = D.ring_write;
                cdrom_timing_mark(record, CDROM_TIMING_DATA | CDROM_TIMING_DMA_REFILL);
            }
        } else if (read_sector_at_head()) {
            D.ring_read = D.ring_write;
            const bool replaces = D.pending_dataready != 0;
            if (replaces) {
                g_cdrom_counters.int1_lost++;
                trace_cdrom('P', 0, uint32_t(D.last_sector_lba), 0);
            }
            cdrom_timing_hold(record, replaces);
            D.pending_dataready = 1;
            D.pending_dataready_stat = S.stat_reg;
            D.pending_dataready_slot = D.ring_write;
            g_cdrom_counters.int1_pended++;
        }
    } else {
        const CdromSectorSlot& current = cdrom_current_slot();
        if (cdrom_slot_unread(current))
            trace_cdrom('O', 0, uint32_t(current.pos), 0);
        const bool data = read_sector_at_head();
        if (D.xa_data_end_pending) {
            D.xa_data_end_pending = 0;
            announce(CDROM_INT_DATA_END);
            cdrom_timing_arm(record);
        } else if (data) {
            D.ring_read = D.ring_write;
            announce(CDROM_INT_DATA_READY);
            cdrom_timing_arm(record);
            g_cdrom_counters.dataready_fires++;
        }
    }
    if (!D.reading)
        return;  // auto-pause ended the stream

    // A late clock catches up by at most the rest of one period: no bursts.
    D.accel_block_accum = 0;
    const int32_t period = int32_t(read_delay_for(sector_period()));
    D.read_delay += period;
    if (D.read_delay <= 0)
        D.read_delay = period;
    D.timing_next_due = psx_cycle_count + uint64_t(D.read_delay);
}

uint32_t min_u32(uint32_t a, uint32_t b) { return a < b ? a : b; }

}  // namespace

// ---- shared steps --------------------------------------------------------------------

int32_t cdrom_head_lba(void) { return D.read_min * 4500 + D.read_sec * 75 + D.read_sect - 150; }

void cdrom_set_head_lba(int32_t lba)
{
    const int32_t f = lba + 150 < 0 ? 0 : lba + 150;
    D.read_min = f / 4500;
    D.read_sec = f % 4500 / 75;
    D.read_sect = f % 75;
}

CdromSectorSlot& cdrom_current_slot(void) { return D.ring[D.ring_read]; }

bool cdrom_slot_unread(const CdromSectorSlot& s) { return s.size > 0 && s.pos < s.size; }

void cdrom_stop_read(void)
{
    if (D.read_seeking)
        S.stat_reg &= uint8_t(~CDROM_STAT_SEEK);
    D.read_seeking = 0;
    D.reading = 0;
    D.read_cmd = 0;
    D.read_delay = 0;
    D.timing_next_due = 0;
    drop_held_ready();
}

void cdrom_cdda_stop(void)
{
    D.cdda_playing = 0;
    D.cdda_track = 0;
    D.cdda_delay = 0;
    D.cdda_data_end_pending = 0;
    S.stat_reg &= uint8_t(~CDROM_STAT_PLAY);
}

void cdrom_start_read_stream(uint8_t command)
{
    cdrom_cdda_stop();
    for (CdromSectorSlot& slot : D.ring) {
        slot.size = 0;
        slot.pos = 0;
    }
    S.request_reg &= 0x7F;
    D.ring_read = 0;
    D.ring_write = 0;
    drop_held_ready();
    if (S.mode_reg & CDROM_MODE_XA) {
        cdrom_xa_reset();
        spu_cd_audio_reset();
    }
    S.setloc_pending = 0;
    const int32_t from = cdrom_head_lba();
    D.read_min = S.seek_min;
    D.read_sec = S.seek_sec;
    D.read_sect = S.seek_sect;
    D.read_cmd = command;

    // A far target: the status says seeking, not reading, until the first
    // sector is under the head.
    const int64_t distance = std::llabs(int64_t(cdrom_head_lba()) - from);
    const bool seek = distance > k_read_seek_free_sectors;
    const uint64_t travel = seek ? uint64_t(distance - k_read_seek_free_sectors) * k_seek_cycles_per_sector : 0;
    const uint64_t first = uint64_t(double_speed() ? k_first_sector_2x : k_first_sector_1x) + travel;
    const uint32_t delay = read_delay_for(first > 0x7FFFFFFFu ? 0x7FFFFFFFu : uint32_t(first));
    cdrom_probe_add(CDROM_PROBE_READ_START, delay);
    D.read_delay = int32_t(delay);
    D.timing_next_due = psx_cycle_count + delay;
    g_cdrom_counters.stream_starts++;
    D.reading = 1;
    D.read_seeking = seek ? 1 : 0;
    S.stat_reg = uint8_t((S.stat_reg & ~(CDROM_STAT_READ | CDROM_STAT_SEEK)) |
                         (seek ? CDROM_STAT_SEEK : CDROM_STAT_READ));
    event_ring_record_aux(k_ev_enq, k_src_stream, delay);
    if (cdrom_env_switch("PSX_RB_CD_BISECT", &s_env_bisect)) {
        const uint64_t due = S.irq_present_due;
        const int32_t present_in = due > psx_cycle_count ? int32_t(cdrom_remaining(due)) : 0;
        std::fprintf(stderr,
                     "kestravin: rb cd-bisect ReadN-arm cyc=%llu csv=%u rd0=%d mode=%02x div=%d cmd=%02x lba=%d "
                     "seek=%02d:%02d:%02d irq_f=%02x present_d=%d\n",
                     (unsigned long long)psx_cycle_count, interrupts_get_cycles_since_vblank(), D.read_delay,
                     S.mode_reg, g_disc_speed_divisor, command, cdrom_head_lba(), D.read_min, D.read_sec,
                     D.read_sect, S.irq_flag, present_in);
    }
}

extern "C" {

// ---- DMA channel 3 ---------------------------------------------------------------------

int cdrom_dma_ready(void)
{
    if (!(S.request_reg & 0x80))
        return 0;
    const CdromSectorSlot& slot = cdrom_current_slot();
    if (slot.size - slot.pos >= 4)
        return 1;
    if (D.ring_read != D.ring_write)
        g_cdrom_counters.ring_starved++;
    return 0;
}

uint32_t cdrom_dma_read(void)
{
    if (!(S.request_reg & 0x80))
        return 0;
    CdromSectorSlot& slot = cdrom_current_slot();
    if (slot.size <= 0 || slot.size - slot.pos < 4)
        return 0;
    const uint8_t* p = slot.data + slot.pos;
    const uint32_t word = uint32_t(p[0]) | uint32_t(p[1]) << 8 | uint32_t(p[2]) << 16 | uint32_t(p[3]) << 24;
    slot.pos += 4;
    if (cdrom_env_switch("PSX_CD_DMA_TRACE", &s_env_dma_trace))
        trace_cdrom('D', 0, word, 4);
    return word;
}

uint32_t cdrom_dma_sector_word_count(void)
{
    const CdromSectorSlot& slot = cdrom_current_slot();
    const uint32_t bytes = slot.size > 0                        ? uint32_t(slot.size)
                           : (S.mode_reg & CDROM_MODE_WHOLE) ? CDROM_SLOT_BYTES
                                                               : PS1::kSectorSize;
    return (bytes + 3) / 4;
}

// ---- advance and deadlines ----------------------------------------------------------------

void cdrom_advance(uint32_t elapsed)
{
    cdrom_lid_step();
    cdrom_present_irq();
    cdrom_process_pending();
    cdrom_run_queued();
    deliver_held_ready();
    if (D.reading)
        read_clock(elapsed);
    cdrom_cdda_step(elapsed);
    cdrom_deliver_cdda_data_end();
    if (D.xa_data_end_pending && S.irq_flag == 0) {
        D.xa_data_end_pending = 0;
        announce(CDROM_INT_DATA_END);
    }
    cdrom_lid_step();
    cdrom_present_irq();
}

void cdrom_tick(void) { cdrom_advance(33868); }

uint32_t cdrom_cycles_to_irq(uint32_t irq_mask)
{
    if (!(irq_mask & (1u << PSX_IRQ_CDROM)))
        return 0xFFFFFFFFu;
    uint32_t e = 0xFFFFFFFFu;
    // Once raised, an interrupt waits for the guest, not for the clock.
    if ((S.irq_flag & S.irq_enable & 7) && !S.intc_request_latched)
        e = S.irq_present_due ? cdrom_remaining(S.irq_present_due) : 0;
    if (S.pending.active) {
        if (S.pending.due > psx_cycle_count)
            e = min_u32(e, cdrom_remaining(S.pending.due));
        else if (S.irq_flag == 0)
            e = 0;
    }
    if (D.pending_present_due)
        e = min_u32(e, cdrom_remaining(D.pending_present_due));
    if (D.reading && D.read_delay > 0 && !(cdrom_warm_route_active() && guest_busy()))
        e = min_u32(e, uint32_t(D.read_delay));
    return e;
}

}  // extern "C"
