// The controller's snapshot: the savestate section that holds its state as
// 4935 little-endian bytes, which the state digests hash too. One field list
// (cdrom_snap_emit) writes it, measures it and reads it back. Times are
// stored as cycles remaining from the moment of writing and rebuilt from the
// moment of reading; of the sector ring only the current slot is stored, and
// it comes back as slot 0; the lid is rebuilt from the status byte.
//
// A section comes from a savestate file, so the reader parses it into a
// scratch copy of the controller and checks that copy whole before anything
// is applied: counts that index the FIFOs and buffers, the register index,
// and load speeds the delays divide by. A section the controller could not
// hold is refused and changes nothing.
#include "runtime/cdrom/cdrom_internal.h"

#include <cstring>

#include "runtime/core/psx_timing.h"
#include "state/snapshot_fields.h"

namespace {

// What the section holds besides the records' own fields: the times as made
// relative, the ring's current slot, and the load speeds.
struct CdromSnap {
    CdromState& s;
    CdromDriveState& d;
    CdromSectorSlot& slot;
    uint32_t present_in = 0;  // cycles until the interrupt's presentation
    uint32_t pending_in = 0;  // until the second response, while one is scheduled
    uint32_t slot_unread = 0;
    int32_t divisor = 0, game_divisor = 0, instant_rate = 0;
};

// The section's fields in stored order; the offsets are those of the format.
template <typename F>
void cdrom_snap_emit(F& f, CdromSnap& v)
{
    CdromState& s = v.s;
    CdromDriveState& d = v.d;
    f.u8(s.index_reg);  // 0
    f.u8(s.stat_reg);
    f.u8(s.request_reg);
    f.u8(s.irq_enable);
    f.u8(s.irq_flag);
    f.u32(s.intc_request_latched);  // 5
    f.u32(s.irq_generation);
    f.u32(s.intc_latched_generation);
    f.u32(v.present_in);
    f.bytes(s.param_fifo, sizeof s.param_fifo);  // 21
    f.u32(s.param_count);
    f.bytes(s.response_fifo, sizeof s.response_fifo);  // 41
    f.u32(s.response_read);
    f.u32(s.response_count);
    f.bytes(v.slot.data, CDROM_SLOT_BYTES);  // 65
    f.u32(v.slot.pos);
    f.u32(v.slot_unread);  // ignored on reading
    f.u32(v.slot.size);
    f.bytes(d.last_sector_buffer, CDROM_SLOT_BYTES);  // 2417
    f.u32(d.last_sector_lba);
    f.u32(d.last_sector_size);
    f.bytes(d.snapshot_held, sizeof d.snapshot_held);  // 4765
    f.u32(d.snapshot_held_word);
    f.u32(d.last_sector_frame);  // 4781
    f.u8(d.last_sector_mode);
    f.u8(d.last_sector_have_raw);
    f.u8(d.last_sector_raw_mode);
    f.u8(d.last_sector_xa_file);
    f.u8(d.last_sector_xa_channel);
    f.u8(d.last_sector_xa_submode);
    f.u8(d.last_sector_xa_coding);
    f.u8(s.seek_min);  // 4792
    f.u8(s.seek_sec);
    f.u8(s.seek_sect);
    f.u32(s.setloc_lba);
    f.u32(s.setloc_seek_far);
    f.u32(d.reading);  // 4803
    f.u32(d.read_min);
    f.u32(d.read_sec);
    f.u32(d.read_sect);
    f.u8(s.mode_reg);  // 4819
    f.u8(d.read_cmd);
    f.u32(d.read_delay);
    f.u8(s.filter_file);  // 4825
    f.u8(s.filter_channel);
    f.u8(s.muted);
    f.u32(d.cdda_playing);  // 4828
    f.u32(d.cdda_track);
    f.u32(d.cdda_lba);
    f.u32(d.cdda_delay);
    f.u32(d.cdda_data_end_pending);
    f.u32(d.xa_data_end_pending);
    f.u64(d.cdda_sectors_played);
    f.u32(d.xa_hist_l[0]);  // 4860
    f.u32(d.xa_hist_l[1]);
    f.u32(d.xa_hist_r[0]);
    f.u32(d.xa_hist_r[1]);
    f.u8(d.xa_stream_file);  // 4876
    f.u8(d.xa_stream_channel);
    f.u8(d.xa_stream_coding);
    f.u32(d.xa_stream_active);
    f.u32(v.divisor);  // 4883
    f.u32(v.game_divisor);
    f.u32(v.instant_rate);
    f.u8(s.pending.command);  // 4895
    f.u32(s.pending.active);
    f.u32(v.pending_in);
    f.u32(s.pending.armed);
    f.u8(s.queued_cmd.command);  // 4908
    f.bytes(s.queued_cmd.params, sizeof s.queued_cmd.params);
    f.u32(s.queued_cmd.length);
    f.u32(s.queued_cmd.valid);
    f.u8(d.pending_dataready);  // 4933
    f.u8(d.pending_dataready_stat);
}

bool in_range(int64_t v, int64_t lo, int64_t hi) { return v >= lo && v <= hi; }

// The farthest position the drive still counts in: minutes, and sectors.
constexpr int32_t k_minutes_max = 400000;
constexpr int32_t k_lba_max = k_minutes_max * 4500;

// Values the controller indexes, divides or counts by, as a restored state
// must hold them: the FIFO and buffer counts, the register index, the load
// speeds; a read head and a CD-DA position the drive can count on from (the
// head's seconds and sectors come from BCD bytes, its minutes grow one per
// 4500 sectors; track numbers are reported in BCD); decoder history the XA
// decoder could have left, 16-bit samples.
bool holdable(const CdromSnap& v)
{
    const CdromState& s = v.s;
    const CdromDriveState& d = v.d;
    const auto sample = [](int32_t x) { return in_range(x, -32768, 32767); };
    return s.index_reg <= 3 && in_range(s.param_count, 0, 16) && in_range(s.response_read, 0, 16) &&
           in_range(s.response_count, 0, 16) && in_range(s.queued_cmd.length, 0, 16) &&
           in_range(d.last_sector_size, 0, CDROM_SLOT_BYTES) && v.divisor >= 0 && v.game_divisor >= 0 &&
           in_range(v.instant_rate, 1, 4096) && in_range(d.read_min, 0, k_minutes_max) &&
           in_range(d.read_sec, 0, 255) && in_range(d.read_sect, 0, 255) && in_range(d.cdda_lba, 0, k_lba_max) &&
           in_range(d.cdda_track, 0, 99) && sample(d.xa_hist_l[0]) && sample(d.xa_hist_l[1]) &&
           sample(d.xa_hist_r[0]) && sample(d.xa_hist_r[1]);
}

// Times from the restoring moment; the ring as its current slot alone; the
// lid as the status byte shows it.
void rebuild(CdromSnap& v, const CdromSectorSlot& saved)
{
    CdromState& s = v.s;
    CdromDriveState& d = v.d;
    const uint64_t now = psx_cycle_count;
    s.setloc_pending = 0;
    s.irq_present_due = v.present_in >= 1 ? now + v.present_in : 0;
    s.pending.due = s.pending.active ? now + v.pending_in : 0;

    for (CdromSectorSlot& slot : d.ring) {
        slot.size = 0;
        slot.pos = 0;
    }
    CdromSectorSlot& slot = d.ring[0];
    std::memcpy(slot.data, saved.data, CDROM_SLOT_BYTES);
    slot.size = in_range(saved.size, 0, CDROM_SLOT_BYTES) ? saved.size : 0;
    slot.pos = saved.pos >= 0 && saved.pos <= slot.size ? saved.pos : 0;
    d.ring_read = d.ring_write = 0;
    d.pending_dataready_slot = 0;
    d.pending_present_due = 0;  // the next acknowledgement arms it

    d.timing_next_due = d.reading && d.read_delay > 0 ? now + uint32_t(d.read_delay) : 0;
    // What the section leaves out follows from what it holds: a read still
    // seeks while its status says so, and a seek's second response goes to
    // the Setloc target, which no command since can have moved.
    d.read_seeking = d.reading && (s.stat_reg & CDROM_STAT_SEEK) ? 1 : 0;
    d.seek_target_lba = s.seek_min * 4500 + s.seek_sec * 75 + s.seek_sect - 150;
    d.accel_block_accum = 0;

    d.lid_open = 0;
    d.lid_close_due = 0;
    d.lid_shell_latch = 0;
    d.lid_irq_pending = 0;
    if (g_cdrom_iso && (s.stat_reg & CDROM_STAT_SHELL)) {
        d.lid_shell_latch = 1;
        if (s.stat_reg & CDROM_STAT_ERROR) {
            d.lid_open = 1;
            d.lid_close_due = now + CDROM_LID_OPEN_CYCLES;
        }
    }
}

// The reader's scratch controller, kept off the stack.
struct Scratch {
    CdromState s;
    CdromDriveState d;
    CdromSectorSlot slot;
};
Scratch s_scratch;

// The section into the scratch controller (over a copy of the running one,
// for what the section leaves out): true when the controller could hold it.
bool parse(const uint8_t* data, size_t size, CdromSnap& v)
{
    if (!data || size != cdrom_snapshot_bytes())
        return false;
    Scratch& x = s_scratch;
    x.s = g_cdrom_state;
    x.d = g_cdrom_drive_state;
    x.slot = CdromSectorSlot{};
    kv_snapshot::Reader r(data, size);
    cdrom_snap_emit(r, v);
    return r.complete() && holdable(v);
}

}  // namespace

extern "C" {

uint32_t cdrom_snapshot_bytes(void)
{
    static const uint32_t bytes = [] {
        kv_snapshot::Writer counter;
        CdromSnap v{s_scratch.s, s_scratch.d, s_scratch.slot};
        cdrom_snap_emit(counter, v);
        return uint32_t(counter.count());
    }();
    return bytes;
}

void cdrom_snapshot_write(uint8_t* buffer)
{
    if (!buffer)
        return;
    CdromDriveState& d = g_cdrom_drive_state;
    CdromSnap v{g_cdrom_state, d, d.ring[d.ring_read]};
    v.present_in = cdrom_remaining(g_cdrom_state.irq_present_due);
    v.pending_in = g_cdrom_state.pending.active ? cdrom_remaining(g_cdrom_state.pending.due) : 0;
    v.slot_unread = cdrom_slot_unread(v.slot) ? 1 : 0;
    v.divisor = g_disc_speed_divisor;
    v.game_divisor = g_game_divisor;
    v.instant_rate = g_instant_max_per_frame;
    kv_snapshot::Writer w(buffer, cdrom_snapshot_bytes());
    cdrom_snap_emit(w, v);
}

int cdrom_snapshot_validate(const uint8_t* data, size_t size)
{
    CdromSnap v{s_scratch.s, s_scratch.d, s_scratch.slot};
    return parse(data, size, v) ? 1 : 0;
}

int cdrom_snapshot_read(const uint8_t* data, size_t size)
{
    Scratch& x = s_scratch;
    CdromSnap v{x.s, x.d, x.slot};
    if (!parse(data, size, v))
        return 0;
    rebuild(v, x.slot);
    g_cdrom_state = x.s;
    g_cdrom_drive_state = x.d;
    g_disc_speed_divisor = v.divisor;
    g_game_divisor = v.game_divisor;
    g_instant_max_per_frame = v.instant_rate;
    cdrom_timing_forget();
    return 1;
}

void cdrom_resync_deadlines_after_restore(void)
{
    CdromDriveState& d = g_cdrom_drive_state;
    d.timing_next_due = d.reading && d.read_delay > 0 ? psx_cycle_count + uint32_t(d.read_delay) : 0;
    d.lid_open = 0;
    d.lid_close_due = 0;
    d.lid_shell_latch = 0;
    d.lid_irq_pending = 0;
}

}  // extern "C"
