/* CD-ROM controller: the drive as the guest sees it.
 *
 * Four byte ports at 0x1F801800-0x1F801803. Port 0 selects one of four
 * register banks (the index); through them the guest writes command and
 * parameter bytes, reads response bytes and sector data, and enables and
 * acknowledges the controller's interrupt, which reaches the interrupt
 * controller on line 2. A command answers at once with a first response
 * (interrupt 3, or 5 for an error) and, for the slow ones, later with a
 * second (interrupt 2, or 5). A read streams one sector per sector period
 * into an eight-slot ring, each announced by interrupt 1 and taken through
 * the data port or DMA channel 3. Every delay is counted in CPU cycles; the
 * device loop advances the drive and asks it for its next deadline.
 *
 * XA-ADPCM sectors met by a read and CD-DA tracks started by Play are
 * decoded into the SPU's CD audio input. The disc is a mounted image
 * (runtime/cdrom/cdrom.h); a multi-disc title keeps a roster of up to eight,
 * and a swap plays the lid's open-and-close cycle to the guest. Loading can
 * be faster than the console's (a speed divisor, an instant rate, warm
 * routes) without changing the order of events. Emulation thread only; the
 * diagnostic rings are read without locks and tell current from overwritten
 * records by their sequence numbers.
 */
#ifndef CDROM_PORTS_H
#define CDROM_PORTS_H

#include <stddef.h>
#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

/* ---- guest-visible constants ------------------------------------------------ */

#define CDROM_PORT_BASE 0x1F801800u /* ports 0..3 at +0..+3 */

/* Status byte (stat) bits, as responses report them. */
#define CDROM_STAT_ERROR     0x01u
#define CDROM_STAT_MOTOR     0x02u
#define CDROM_STAT_SEEK_ERR  0x04u
#define CDROM_STAT_ID_ERR    0x08u
#define CDROM_STAT_SHELL     0x10u /* lid open, or opened since the last Getstat */
#define CDROM_STAT_READ      0x20u
#define CDROM_STAT_SEEK      0x40u
#define CDROM_STAT_PLAY      0x80u

/* Setmode bits. */
#define CDROM_MODE_DOUBLE    0x80u
#define CDROM_MODE_XA        0x40u /* XA-ADPCM sectors go to the audio decoder */
#define CDROM_MODE_WHOLE     0x20u /* sectors of 2340 bytes (header onwards) */
#define CDROM_MODE_FILTER    0x08u /* XA file/channel filter */
#define CDROM_MODE_REPORT    0x04u /* CD-DA position reports */
#define CDROM_MODE_AUTOPAUSE 0x02u

/* Interrupt types (the flag register's low three bits). */
#define CDROM_INT_DATA_READY 1u
#define CDROM_INT_COMPLETE   2u
#define CDROM_INT_ACK        3u
#define CDROM_INT_DATA_END   4u
#define CDROM_INT_ERROR      5u

/* Timing in CPU cycles; guest-visible. */
#define CDROM_IRQ_PRESENT_DELAY   5000u    /* response set -> interrupt controller */
#define CDROM_HELD_READY_DELAY    500u     /* held-back data-ready after the ack */
#define CDROM_SECTOR_CYCLES_1X    451584u
#define CDROM_SECTOR_CYCLES_2X    225792u
#define CDROM_FRAME_CYCLES        564480u  /* one 60 Hz frame */

/* Sector ring and sizes; the ring's layout is carried in savestates. */
#define CDROM_RING_SLOTS  8u
#define CDROM_SLOT_BYTES  2340u

/* ---- init and reset ---------------------------------------------------------- */

/* Resets the controller to power-on and, when path is not null, mounts that
 * image; a failed mount leaves the drive empty (status 0x10). Returns 1 when
 * a disc is present afterwards. */
int cdrom_init(const char* path);
/* 1 while an image is mounted and the lid is closed. */
int cdrom_has_disc(void);
/* The four bytes GetID returns after its fixed ones (the disc's licence
 * region string); zero until set. */
void cdrom_set_id_bytes(const uint8_t bytes[4]);
/* Of the mounted image; 0 without one. */
uint32_t cdrom_mounted_sector_count(void);
int cdrom_mounted_track_count(void);
/* The path the mounted image was opened on; "" without one. */
const char* cdrom_mounted_disc_path(void);

/* ---- the roster and disc changes ------------------------------------------------ */

#define CDROM_LID_OPEN_CYCLES 67737600u /* guest-visible: two seconds */

/* Replaces the roster with the first (at most 8) usable paths; null or
 * too long paths (1024 characters or more) are skipped. selected: the
 * 1-based disc mounted now, kept when in range. */
void cdrom_disc_roster_set(const char* const* paths, int count, int selected);
int cdrom_disc_roster_count(void);
/* Path of roster disc n (1-based), null when out of range. */
const char* cdrom_disc_roster_path(int n);
int cdrom_disc_selected(void);
/* Opens the lid and mounts roster disc n; 1 when it was mounted. A disc that
 * cannot be opened leaves the drive empty once the lid closes. */
int cdrom_disc_select(int n);
/* Plays the lid cycle without changing the disc. */
void debug_force_cd_reinsert(void);

/* ---- load speed ------------------------------------------------------------------- */

/* Divisor 1 is the console's speed, a larger one divides the delays a load
 * may shorten, 0 is instant mode (the instant rate's sectors per frame).
 * The boot runs at 1; the game speed takes effect when the game starts. */
void cdrom_set_speed(int divisor);
void cdrom_set_game_speed(int divisor);
void cdrom_notify_game_started(void);
/* Sectors per 60 Hz frame in instant mode, clamped to 1..4096. */
void cdrom_set_instant_rate(int rate);
int cdrom_get_instant_rate(void);
/* A known sequence of Setloc targets: once Setloc goes to arm_lba and then
 * to lbas[0], lbas[1], ... the route's sectors come at its own rate (per
 * frame, 1..4096) and the drive waits for a guest that has not taken the
 * last one. Refused when 16 are registered, count is outside 1..64,
 * arm_lba is negative or lbas is null. */
void cdrom_register_warm_route(int32_t arm_lba, const int32_t* lbas, int count, int rate);
void cdrom_warm_route_set_enabled(int enabled);
/* The routes' state as JSON members without braces (snprintf semantics). */
void cdrom_warm_route_stats_json(char* buffer, int size);
/* After a savestate load: for 180 vblanks every pending delay is capped at
 * 4096 cycles, so a restored load resumes at once. */
void cdrom_accelerate_after_savestate(void);
void cdrom_apply_savestate_delay_caps(int log);
/* Once per guest vblank; returns the boost's vblanks left. */
int cdrom_savestate_boost_vblank(void);
int cdrom_savestate_boost_vblanks_remaining(void);

/* ---- guest ports -------------------------------------------------------------- */

/* One byte of port 0x1F801800 + n, zero-extended; the bus passes the full
 * physical address and uses the low byte. */
uint32_t cdrom_read(uint32_t addr);
void cdrom_write(uint32_t addr, uint32_t value);

/* ---- DMA channel 3 -------------------------------------------------------------- */

/* The current sector slot, while the guest has set the request register's
 * data bit: 1 when at least a whole word is unread. */
int cdrom_dma_ready(void);
/* The next little-endian word of the slot; 0 when fewer than 4 bytes are
 * left. */
uint32_t cdrom_dma_read(void);
/* Words of the current sector, for a transfer whose block size is 0. */
uint32_t cdrom_dma_sector_word_count(void);

/* ---- advance and deadlines --------------------------------------------------- */

/* The controller's step; the cycle counter already includes `elapsed`. */
void cdrom_advance(uint32_t elapsed);
/* cdrom_advance of one millisecond (33868 cycles). */
void cdrom_tick(void);
/* Cycles until the controller must next be advanced (0 when now, at most
 * 0x7FFFFFFF); 0xFFFFFFFF when bit 2 of irq_mask is clear or nothing is
 * scheduled. */
uint32_t cdrom_cycles_to_irq(uint32_t irq_mask);

/* ---- load state (read by the host's per-frame work) ---------------------------- */

/* 1 while data sectors are read (not an XA stream). */
int cdrom_data_read_active(void);
/* 1 while a data read runs or the last data sector came within the last 30
 * frames; 0 while an XA stream plays. */
int cdrom_load_in_progress(void);
/* 1 while the post-load boost is on and a command or read is still pending. */
int cdrom_savestate_cd_wait_active(void);
/* Non-zero while an XA-audio stream plays. */
int cdrom_xa_stream_active(void);
/* 1 while an XA stream plays or a streaming read (XA, whole-sector or
 * filtered mode) runs, as a movie does. */
int cdrom_fmv_stream_pending(void);

/* ---- snapshot (a stored format: the savestate's CD-ROM section) ----------------- */

/* The section is 4935 little-endian bytes with no magic, version or length:
 * its size is its format. Times in it are cycles remaining from the moment
 * of writing, so two controllers in the same state write the same bytes
 * whatever the cycle counter. The mounted disc, the lid (rebuilt from the
 * status byte), the warm routes, the volume matrix and the diagnostics are
 * not in it. Written and read at a safe point, the devices brought up to the
 * current cycle. */
#define CDROM_SNAPSHOT_BYTES 4935u
uint32_t cdrom_snapshot_bytes(void);
/* Writes the section into buffer (cdrom_snapshot_bytes() bytes); nothing for
 * a null buffer. */
void cdrom_snapshot_write(uint8_t* buffer);
/* 1 when the controller could hold the section: the read's own test, with
 * nothing restored. */
int cdrom_snapshot_validate(const uint8_t* data, size_t size);
/* 1 when restored; 0 (the controller unchanged) for null data, another size
 * or a section holding values the controller cannot hold. */
int cdrom_snapshot_read(const uint8_t* data, size_t size);
/* The read clock's due cycle made again from read_delay, and the lid closed
 * with its latch and pending interrupt cleared. */
void cdrom_resync_deadlines_after_restore(void);

/* ---- queries ------------------------------------------------------------------- */

/* LBA of the last Setloc, -1 before any. */
int32_t cdrom_get_setloc_lba(void);
/* LBA of the last sector read from the disc, -1 after a reset. */
int32_t cdrom_get_delivered_lba(void);

/* ---- diagnostics ------------------------------------------------------------------ */

/* Trace ring: one record per port access, command, interrupt and sector.
 * Record n is in slot n % CDROM_TRACE_RECORDS with seq n. */
#define CDROM_TRACE_RECORDS   65536u
#define CDROM_COMMAND_RECORDS 8192u

typedef struct CdromTraceRecord {
    uint64_t seq;
    uint32_t a;           /* port, LBA, slot position or disc number by kind */
    uint32_t b;           /* value, interrupt type, LBA or packed subheader */
    uint32_t func;        /* guest function being run */
    uint32_t store_pc;    /* guest PC of the last store */
    uint32_t frame;
    uint32_t i_stat;
    uint8_t kind;         /* 'R' 'W' 'C' 'Q' 'X' 'I' 'f' 'F' 'S' 's' 'O' 'P' 'D' 'N' ... */
    uint8_t c;            /* 1 for port accesses, 4 for DMA words, else 0 */
    uint8_t index_reg, stat_reg, irq_enable, irq_flag;
    uint8_t param_count, response_read, response_count;
    uint8_t slot_unread;
    uint8_t request_reg, mode_reg;
    uint8_t pending_command, pending_active;
    uint8_t reading, read_cmd;
    uint32_t slot_pos, slot_size;
    uint32_t pending_in;  /* cycles until the second response, 0 when none or due */
    int32_t read_delay;
} CdromTraceRecord;

typedef struct CdromCommandRecord {
    uint64_t seq;
    uint64_t cycle;
    uint32_t frame, func, store_pc, i_stat;
    uint8_t kind;         /* 'C' executed (after its first response), 'Q' queued */
    uint8_t command;
    uint8_t param_count;
    uint8_t params[16];
    uint8_t stat_reg, request_reg, irq_enable, irq_flag, mode_reg;
    uint8_t seek_min, seek_sec, seek_sect;
    uint8_t read_min, read_sec, read_sect;
    uint8_t read_cmd, reading;
    uint8_t pending_command, pending_active;
    uint8_t queued_command, queued_valid;
    uint8_t response_count;
    uint8_t response[16];
} CdromCommandRecord;

/* Sector history: every sector the drive read, with its first bytes. */
#define CDROM_SECTOR_RECORDS   8192u
#define CDROM_SECTOR_CAPTURE   128u

typedef struct CdromSectorRecord {
    uint64_t seq;
    int32_t lba;
    uint32_t bytes;        /* delivered: 2340, 2060 or 2048; 2048 when not delivered */
    uint32_t frame;
    uint8_t mode_reg;
    uint8_t have_raw, raw_mode;
    uint8_t file, channel, submode, coding;
    uint8_t delivered, consumed_xa, not_delivered;
    uint16_t captured;     /* always CDROM_SECTOR_CAPTURE */
    uint8_t data[CDROM_SECTOR_CAPTURE];
} CdromSectorRecord;

/* Each stores the ring's address in *out (when out is not null) and returns
 * the records ever written. */
uint64_t cdrom_debug_get_trace(const CdromTraceRecord** out);
uint64_t cdrom_debug_get_command_history(const CdromCommandRecord** out);
uint64_t cdrom_debug_get_sector_history(const CdromSectorRecord** out);
void cdrom_debug_clear_trace(void);
void cdrom_debug_clear_command_history(void);
void cdrom_debug_clear_sector_history(void);

/* Sector timing: when each due sector was meant to come, when it came, when
 * its interrupt was set and when that reached the interrupt controller. */
#define CDROM_TIMING_RECORDS 4096u

typedef struct CdromTimingRecord {
    uint64_t seq;
    uint64_t due;      /* the read clock's due cycle (the service cycle when none) */
    uint64_t service;  /* when the sector was read */
    uint64_t arm;      /* its interrupt set */
    uint64_t intc;     /* its data-ready raised at the interrupt controller */
    uint32_t frame;
    int32_t lba;
    uint8_t flags;     /* CDROM_TIMING_* */
} CdromTimingRecord;

#define CDROM_TIMING_DATA       0x01u /* a data sector came (or its interrupt was set) */
#define CDROM_TIMING_DMA_REFILL 0x02u /* it refilled the slot under DMA */
#define CDROM_TIMING_HELD       0x04u /* its data-ready was held back */
#define CDROM_TIMING_LOST       0x08u /* and replaced while held back */
#define CDROM_TIMING_ARMED      0x10u /* its interrupt was set (arm) */
#define CDROM_TIMING_EXPOSED    0x20u /* its data-ready reached the interrupt controller (intc) */

/* Records ever written. */
uint64_t cdrom_timing_total(void);
/* 1 with a copy of record n while the ring still holds it; 0 otherwise (also
 * for n = UINT64_MAX or a null out). */
int cdrom_timing_record(uint64_t n, CdromTimingRecord* out);
/* A new statistics window from now: its records, its stream starts and its
 * probe pairs start from zero. */
void cdrom_timing_reset(void);
/* The window's statistics as JSON members without braces (snprintf
 * semantics); nothing for a null buffer or a size below 1. The member names
 * are read by tools and cannot change. */
void cdrom_timing_stats_json(char* buffer, int size);

/* Read bursts: runs of data sectors each within 30 frames of the last. */
#define CDROM_BURSTS 128u

typedef struct CdromBurst {
    uint32_t start_frame, end_frame;
    uint64_t start_ms, end_ms;  /* host milliseconds, monotonic */
    uint32_t sectors;
    uint32_t rate;              /* the active warm route's, else the instant rate */
    uint32_t divisor;           /* 0 under a warm route, else the drive-speed divisor */
} CdromBurst;

/* The newest bursts first, at most min(max, CDROM_BURSTS) and at most those
 * recorded; returns the count. */
uint32_t cdrom_get_bursts(CdromBurst* out, uint32_t max);
/* Bursts ever opened. */
uint64_t cdrom_get_burst_total(void);
/* Data-ready interrupts raised. */
uint64_t cdrom_get_dataready_fires(void);

/* The register state at a glance, zeroed before it is filled. */
typedef struct CdromDebugSnapshot {
    uint64_t trace_seq;
    uint8_t index_reg, stat_reg, request_reg, irq_enable, irq_flag, mode_reg;
    uint8_t seek_min, seek_sec, seek_sect;
    uint8_t pending_command, queued_command, queued_valid, queued_length;
    uint32_t disc_present;
    uint32_t param_count, response_read, response_count;
    uint32_t slot_pos, slot_unread, slot_size;
    uint32_t reading, read_min, read_sec, read_sect;
    uint8_t read_cmd, filter_file, filter_channel, muted;
    int32_t read_delay;
    uint32_t present_in;  /* cycles until the interrupt's presentation */
    uint32_t pending_active, pending_in, pending_armed;
    uint32_t divisor;
    uint32_t i_stat;
    int32_t last_sector_lba, last_sector_size;
    uint32_t last_sector_frame;
    uint8_t last_sector_mode, last_sector_have_raw;
    uint64_t int1_pended, int1_lost, ring_starved, ring_dropped, accel_waits, accel_wait_cycles;
    uint8_t pending_dataready;
} CdromDebugSnapshot;
/* Nothing for a null out. */
void cdrom_debug_snapshot(CdromDebugSnapshot* out);

typedef struct CdromLastSectorStatus {
    uint32_t slot_unread, slot_pos, slot_size;
    int32_t last_sector_lba, last_sector_size;
    uint32_t last_sector_frame;
    uint8_t last_sector_mode, last_sector_have_raw;
} CdromLastSectorStatus;
/* Copies up to length bytes of the last sector from offset into dst and
 * returns the count; status (when not null) is filled whatever the copy. 0
 * for a null dst, a negative offset, or an offset not below the size. */
int32_t cdrom_debug_copy_last_sector(int32_t offset, int32_t length, uint8_t* dst, CdromLastSectorStatus* status);

#ifdef __cplusplus
}
#endif

#endif
