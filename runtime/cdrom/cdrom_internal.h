// The controller's state and the steps its files share: the register file
// and command processor (cdrom_controller.cpp), the drive's read stream and
// sector delivery (cdrom_drive.cpp), XA-ADPCM and CD-DA audio
// (cdrom_audio.cpp), the disc, its roster and the lid (cdrom_disc.cpp), load
// speed and acceleration (cdrom_speed.cpp) and the diagnostic rings
// (cdrom_diag.cpp) and the snapshot (cdrom_snapshot.cpp). Not for other
// subsystems: they call cdrom_ports.h.
//
// The machine's state is in three records, all defined in
// cdrom_controller.cpp: the controller (g_cdrom_state) and the drive
// (g_cdrom_drive_state), which cdrom_init replaces whole with their
// power-on values, and the CD volume matrix (g_cdrom_volume), which it
// keeps. Beside them, the load speeds g_disc_speed_divisor (reset to 1 by
// cdrom_init), g_game_divisor and g_instant_max_per_frame.
#pragma once

#include <cstdint>

#include "runtime/cdrom/cdrom_ports.h"
#include "runtime/core/psx_cyc.h"

namespace PS1 {
class ISOReader;
}

// One slot of the sector ring.
struct CdromSectorSlot {
    uint8_t data[CDROM_SLOT_BYTES];
    int32_t size;  // bytes valid, 0 when empty
    int32_t pos;   // next byte the data port or DMA takes
};

// A second response scheduled by a command.
struct CdromPendingResponse {
    uint8_t command;
    int32_t active;  // scheduled and not yet delivered
    int32_t armed;   // set with active, never cleared by delivery
    uint64_t due;
};

// A command written while an interrupt was unacknowledged; one deep.
struct CdromQueuedCommand {
    uint8_t command;
    uint8_t params[16];
    int32_t length;
    int32_t valid;
};

// Known sequences of Setloc targets and the drive's progress along them.
constexpr int32_t CDROM_WARM_ROUTES = 16;
constexpr int32_t CDROM_WARM_ROUTE_LBAS = 64;

struct CdromWarmRoute {
    int32_t arm_lba;
    int32_t lbas[CDROM_WARM_ROUTE_LBAS];
    int32_t count;
    int32_t rate;  // sectors per frame
};

struct CdromWarmRoutes {
    // ---- the routes start-up registers
    CdromWarmRoute warm_routes[CDROM_WARM_ROUTES];
    int32_t warm_routes_count;
    int32_t warm_route_configured;  // a route was registered
    int32_t warm_route_enabled;

    // ---- where the Setloc targets have led along them
    int32_t warm_route_armed;
    int32_t warm_route_armed_lba = -1;
    int32_t warm_route_active;
    int32_t warm_route_active_index = -1;
    int32_t warm_route_next;  // index of the next expected LBA
    int32_t warm_route_last_lba = -1;

    // ---- counters
    uint64_t warm_route_matches;
    uint64_t warm_route_mismatches;
    uint64_t warm_route_sectors;
    uint64_t warm_route_consumer_waits;
    uint64_t warm_route_consumer_wait_cycles;
};

// The controller: its registers, the interrupt on its way to the interrupt
// controller, and what the commands set. Default values are the power-on
// ones; cdrom_init assigns a fresh value.
struct CdromState {
    // ---- registers and FIFOs
    uint8_t index_reg;
    uint8_t stat_reg;
    uint8_t mode_reg;
    uint8_t request_reg;
    uint8_t irq_enable = 0x1F;
    uint8_t irq_flag;  // current interrupt type, 0 when none
    uint8_t param_fifo[16];
    int32_t param_count;
    uint8_t response_fifo[16];
    int32_t response_read;
    int32_t response_count;

    // ---- interrupt presentation
    int32_t irq_generation;
    uint64_t irq_present_due;          // 0 when none
    int32_t intc_request_latched;      // the current interrupt reached the controller
    int32_t intc_latched_generation;

    // ---- Setloc and the commands
    uint8_t seek_min, seek_sec, seek_sect;  // Setloc target, plain numbers
    int32_t setloc_lba = -1;                // -1 before any Setloc
    uint8_t setloc_pending;
    int32_t setloc_seek_far;
    CdromPendingResponse pending;
    CdromQueuedCommand queued_cmd;

    // ---- the XA filter (Setfilter) and mute (Mute, Demute)
    uint8_t filter_file, filter_channel;
    uint8_t muted;
};

// The drive behind it: the head, the read stream with its sector ring, the
// last sector read, the audio it plays, the lid and the load routes it
// follows. Default values are the power-on ones; cdrom_init assigns a fresh
// value.
struct CdromDriveState {
    // ---- the head
    int32_t read_min, read_sec, read_sect;  // read head
    uint8_t read_seeking;                   // a read's stream still travels to its first sector
    int32_t seek_target_lba;                // where the running SeekL/SeekP goes

    // ---- the read stream and the sector ring
    int32_t reading;
    uint8_t read_cmd;
    int32_t read_delay;        // cycles until the next sector
    uint64_t timing_next_due;  // cycle it is due, 0 when none
    CdromSectorSlot ring[CDROM_RING_SLOTS];
    int32_t ring_write;        // slot last filled
    int32_t ring_read;         // slot the data port and DMA read
    uint8_t pending_dataready;       // a data-ready held back for the guest
    uint8_t pending_dataready_stat;
    int32_t pending_dataready_slot;
    uint64_t pending_present_due;    // its presentation time once acknowledged, 0 when none
    int32_t xa_data_end_pending;
    uint32_t accel_block_accum;      // cycles an accelerated read has held for the guest

    // ---- the last sector read
    int32_t last_sector_lba = -1;  // -1 after a reset
    int32_t last_sector_size;
    // Carried through a snapshot as they came, between the size and the
    // frame; nothing in the controller sets them.
    uint8_t snapshot_held[12];
    uint32_t snapshot_held_word;
    uint32_t last_sector_frame;
    uint8_t last_sector_mode;
    uint8_t last_sector_have_raw;
    uint8_t last_sector_raw_mode;
    uint8_t last_sector_xa_file, last_sector_xa_channel, last_sector_xa_submode, last_sector_xa_coding;
    uint8_t last_sector_buffer[CDROM_SLOT_BYTES];

    // ---- audio: the XA stream, CD-DA playback
    int32_t xa_stream_active;
    uint8_t xa_stream_file = 0xFF, xa_stream_channel = 0xFF, xa_stream_coding = 0xFF;
    int32_t xa_hist_l[2], xa_hist_r[2];  // last and second-to-last output sample
    int32_t cdda_playing;
    int32_t cdda_track;
    int32_t cdda_lba;
    int32_t cdda_delay;
    int32_t cdda_data_end_pending;
    uint64_t cdda_sectors_played;

    // ---- the lid
    uint64_t lid_close_due;  // 0 when closed
    uint8_t lid_open;
    uint8_t lid_shell_latch;
    uint8_t lid_irq_pending;

    // ---- warm routes: none registered after a reset
    CdromWarmRoutes warm;
};

// The CD volume matrix L->L, L->R, R->L, R->R, which the guest sets through
// the ports and the controller's reset leaves as it is; identity at
// power-on.
struct CdromVolumeState {
    uint8_t volume_pending[4] = {0x80, 0x00, 0x00, 0x80};
    uint8_t volume_active[4] = {0x80, 0x00, 0x00, 0x80};
};

// Hidden, so that position-independent code addresses them directly, as a
// file's own static would be.
extern CdromState g_cdrom_state __attribute__((visibility("hidden")));
extern CdromDriveState g_cdrom_drive_state __attribute__((visibility("hidden")));
extern CdromVolumeState g_cdrom_volume __attribute__((visibility("hidden")));

// Outside the records, the host's side, which a reset keeps: the mounted
// image's reader (cdrom_init closes it only to mount another), the bytes
// GetID answers (start-up sets them from the disc's region), the roster and
// the post-load boost (cdrom_disc.cpp, cdrom_speed.cpp), and the diagnostic
// counters and rings (the read bursts tell the load query when the last load
// ended).
extern PS1::ISOReader* g_cdrom_iso;
extern uint8_t g_cdrom_id_bytes[4];

// Diagnostic counters; a reset keeps them.
struct CdromCounters {
    uint64_t dataready_fires;  // data-ready interrupts raised
    uint64_t int1_pended;      // data-ready held back for a busy guest
    uint64_t int1_lost;        // held-back data-ready replaced by a newer one
    uint64_t ring_dropped;     // ring slots overwritten while unread
    uint64_t ring_starved;     // reads that found the slot empty with a newer one filled
    uint64_t accel_waits;      // steps an accelerated read held for the guest
    uint64_t accel_wait_cycles;
    uint64_t stream_starts;
};
extern CdromCounters g_cdrom_counters;

// ---- controller (cdrom_controller.cpp) ------------------------------------------
// The one way an interrupt is set: new generation, flag, presentation time.
void cdrom_set_irq(uint8_t type);
// Raises the current interrupt at the interrupt controller when its time has
// come, it is enabled and it has not been raised yet.
void cdrom_present_irq(void);
// A trace 'f' when the interrupt just set is not enabled, then presentation.
void cdrom_irq_set_done(void);
// Cycles until t: 0 when t is 0 or has come, at most 0x7FFFFFFF.
inline uint32_t cdrom_remaining(uint64_t t)
{
    const uint64_t now = psx_cycle_count;
    if (t <= now)
        return 0;
    return t - now > 0x7FFFFFFFu ? 0x7FFFFFFFu : uint32_t(t - now);
}
// A FIFO count held to 0..16.
inline int32_t cdrom_fifo_count(int32_t n) { return n < 0 ? 0 : n > 16 ? 16 : n; }
void cdrom_response_clear(void);
void cdrom_response_push(uint8_t byte);
void cdrom_process_pending(void);
// The queued command runs when no interrupt is outstanding.
void cdrom_run_queued(void);
bool cdrom_disc_present(void);
// Stops reading, CD-DA playback and the XA stream; empties the SPU's CD input.
void cdrom_stop_read_play_xa(void);
void cdrom_xa_reset(void);

// ---- the disc, its roster and the lid (cdrom_disc.cpp) --------------------------------
void cdrom_present_lid_open_irq_if_ready(void);
// Closes the lid when its time has come and no lid-open interrupt waits.
void cdrom_lid_step(void);

// ---- drive (cdrom_drive.cpp) -------------------------------------------------------
void cdrom_start_read_stream(uint8_t command);
void cdrom_stop_read(void);
void cdrom_cdda_stop(void);
int32_t cdrom_head_lba(void);
void cdrom_set_head_lba(int32_t lba);
// Where the drive holds after power-on and after Init: in the first track's
// pregap, a few sectors before its data (00:01:68, as the console reports).
constexpr int32_t CDROM_PARK_LBA = -7;
// A Setloc farther than this from the reference position is a long seek.
constexpr int32_t CDROM_SEEK_NEAR_SECTORS = 16;
CdromSectorSlot& cdrom_current_slot(void);
bool cdrom_slot_unread(const CdromSectorSlot& s);

// ---- audio (cdrom_audio.cpp) ------------------------------------------------------------
// Decodes a real-time audio sector into the SPU's CD input; false when its
// coding is not one the decoder takes (8-bit samples, a reserved rate).
bool cdrom_xa_decode_sector(const uint8_t* raw, int32_t lba);
void cdrom_cdda_step(uint32_t elapsed);
void cdrom_deliver_cdda_data_end(void);

// ---- load speed and acceleration (cdrom_speed.cpp) -----------------------------------
extern int32_t g_disc_speed_divisor;     // 1 console speed, 0 instant
extern int32_t g_game_divisor;           // takes effect when the game starts
extern int32_t g_instant_max_per_frame;  // sectors per frame in instant mode
// A nominal delay divided by the drive-speed divisor (or the instant rate),
// never below 500 cycles.
uint32_t cdrom_speed_scaled(uint32_t nominal);
// The delay of a data read's sector: a warm route's own rate while one is
// active, else the speed-scaled nominal delay.
uint32_t cdrom_read_delay_scaled(uint32_t nominal);
// Warm routes: tracking at each Setloc target, the consumer wait while a
// route is active, a sector counted, and a reset.
void cdrom_warm_route_setloc(int32_t lba);
bool cdrom_warm_route_active(void);
// True while an active route holds the read clock for a guest that has not
// taken the previous sector; counts the wait.
bool cdrom_warm_route_consumer_wait(uint32_t elapsed, bool guest_busy);
void cdrom_warm_route_sector(void);
void cdrom_warm_route_disarm(void);
// The sectors per frame of the active route's reads (32 for a bad index); 0
// while no route is active.
int32_t cdrom_warm_route_rate(void);

// ---- diagnostics (cdrom_diag.cpp) -----------------------------------------------------
void trace_cdrom(uint8_t kind, uint32_t a, uint32_t b, uint8_t c);
void record_command_history(uint8_t kind, uint8_t command, const uint8_t* params, int32_t count);
// The netplay CD-timing cross-check line; silent unless bisection is active.
// tracks: GetTN's track count (else 0); td_lba: GetTD's answer (else -1).
void cd_bisect_cmd_log(const char* label, uint8_t command, const uint8_t* params, int32_t count, int32_t tracks,
                       int32_t td_lba);
// The controller's reset: the trace, the command and the sector history
// cleared; the timing ring, the bursts and the counters kept.
void cdrom_diag_reset(void);

// A sector the drive read, delivered into the ring or not; data is what was
// delivered (or the user data), `bytes` its length.
struct CdromSectorNote {
    int32_t lba;
    uint32_t bytes;
    const uint8_t* data;
    uint8_t have_raw, raw_mode, file, channel, submode, coding;
    uint8_t delivered, consumed_xa;
};
void cdrom_sector_history_record(const CdromSectorNote& n);
// A data sector went into the ring: the newest read burst grows or a new
// one opens.
void cdrom_burst_sector(void);
// The frame the newest burst ended at; false before the first.
bool cdrom_burst_newest_end(uint32_t* frame);

// Sector timing: the read clock opens a record for each sector it finds due
// (due cycle D.timing_next_due, or now) and marks what became of it.
uint64_t cdrom_timing_open(int32_t lba);
void cdrom_timing_mark(uint64_t n, uint8_t flags);
// Record n's interrupt was set now (flags 0x01, 0x10 and the arm cycle); a
// data-ready stamps it when it reaches the interrupt controller.
void cdrom_timing_arm(uint64_t n);
// Record n's data-ready is held back for the guest (flags 0x01, 0x04); the
// one held before it, if still held, is lost (0x08).
void cdrom_timing_hold(uint64_t n, bool replaces);
// The held-back data-ready was set: its record arms.
void cdrom_timing_arm_held(void);
// Every interrupt set: the one a presentation stamps is only the data-ready
// armed right after it.
void cdrom_timing_irq_set(void);
// The interrupt reached the interrupt controller with this type.
void cdrom_timing_irq_presented(uint8_t type);
// Forgets the held and armed records (the controller's reset, a restored
// snapshot).
void cdrom_timing_forget(void);

// Probe pairs: the delays the drive scheduled, by kind.
enum CdromProbe : uint8_t {
    CDROM_PROBE_READ_START, CDROM_PROBE_PAUSE, CDROM_PROBE_SEEK, CDROM_PROBE_MOTOR, CDROM_PROBE_STOP, CDROM_PROBES
};
void cdrom_probe_add(CdromProbe probe, uint32_t cycles);
// Reads an on/off switch from the environment once.
bool cdrom_env_switch(const char* name, int* cache);
