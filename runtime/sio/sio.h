/* SIO: the controller and memory-card port (SIO0).
 *
 * Registers at 0x1F801040-0x1F80104F (data, status, mode, control, baud).
 * A byte written to TX data shifts for a fixed number of CPU cycles and is
 * then exchanged with the device that owns the current select: one of the
 * two pads (digital, analog, JogCon, negCon) or one of the two memory cards.
 * A device that acknowledges its byte raises interrupt 7 a fixed delay later,
 * so the port is one of the devices the service loop steps. Each card slot is
 * a raw 128 KiB image kept in memory and mirrored to a file.
 *
 * Host input feeds button words, sticks and pad types through the setters;
 * the guest's vibration values come back through sio_get_pad_rumble.
 *
 * Emulation thread only (memcard_flush_all also runs from the exit handlers).
 */
#ifndef SIO_H
#define SIO_H

#include <stddef.h>
#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

/* ---- guest-visible constants ---------------------------------------------------- */

/* Register addresses. */
#define SIO_DATA_ADDR 0x1F801040u
#define SIO_STAT_ADDR 0x1F801044u
#define SIO_MODE_ADDR 0x1F801048u
#define SIO_CTRL_ADDR 0x1F80104Au
#define SIO_BAUD_ADDR 0x1F80104Eu

/* STAT bits. */
#define SIO_STAT_TX_READY 0x0001u
#define SIO_STAT_RX_READY 0x0002u
#define SIO_STAT_TX_IDLE  0x0004u
#define SIO_STAT_ACK      0x0080u /* the device pulled /ACK */
#define SIO_STAT_IRQ      0x0200u

/* CTRL bits. */
#define SIO_CTRL_TX_ENABLE 0x0001u
#define SIO_CTRL_SELECT    0x0002u
#define SIO_CTRL_ACK       0x0010u /* write 1: clear STAT bits 7 and 9 */
#define SIO_CTRL_RESET     0x0040u
#define SIO_CTRL_ACK_IRQ   0x1000u
#define SIO_CTRL_PORT2     0x2000u

/* Byte timing in CPU cycles, whatever MODE and BAUD say: a byte shifts in
 * SIO_BYTE_CYCLES, its acknowledge follows SIO_ACK_DELAY_CYCLES later
 * (SIO_SYNC_ACK_CYCLES after the write in the synchronous pad mode), and the
 * acknowledge level stays visible for SIO_ACK_VISIBLE_READS STAT reads. */
#define SIO_BYTE_CYCLES       1088u
#define SIO_ACK_DELAY_CYCLES  170u
#define SIO_SYNC_ACK_CYCLES   1258u
#define SIO_ACK_VISIBLE_READS 2
#define SIO_QUANTUM_CYCLES    64u

/* Pad types, the same numbers everywhere (SIO, pad records, mods). */
#define SIO_PAD_DIGITAL 0
#define SIO_PAD_ANALOG  1
#define SIO_PAD_JOGCON  2
#define SIO_PAD_NEGCON  3

/* Memory-card images: raw 1024 sectors of 128 bytes, no header. This is the
 * file format other tools read and write; it cannot change. */
#define MEMCARD_SIZE         131072u
#define MEMCARD_SECTOR_BYTES 128u
#define MEMCARD_SECTORS      1024u
#define MEMCARD_PATH_MAX     512u

/* ---- init and reset ----------------------------------------------------------- */

/* Power-on state of the port, both pads and the card transfer. Pads start
 * unplugged: host input connects them. Counters, rings and the card images
 * are kept. */
void sio_init(void);

/* ---- guest ports -------------------------------------------------------------- */

/* Register at addr (0x1F801040-0x1F80105F); catches the port up first. */
uint32_t sio_read(uint32_t addr);
void sio_write(uint32_t addr, uint32_t value);

/* ---- advance and deadlines ------------------------------------------------------ */

/* Scheduler step: moves the byte in flight and its acknowledge by cycles. */
void sio_advance(uint32_t cycles);
/* Advances by cycles (when > 0) and counts down a restored legacy interrupt;
 * the bus calls it with 0 before I_STAT is read. */
void sio_tick(uint32_t cycles);
void sio_tick_quantum(void);
/* Cycles to the port's next event; 0xFFFFFFFF when bit 7 of irq_mask is
 * clear or nothing is in flight. */
uint32_t sio_cycles_to_irq(uint32_t irq_mask);
/* Non-zero while a shift or an acknowledge delay runs. Exported beside the
 * port's state record; sio_init resets it with the record. */
extern uint32_t g_sio_timing_active;

/* ---- pads (host input and netplay glue; ports other than 0 and 1 are ignored) ---- */

/* The button word is 16-bit active low (0xFFFF released); sticks are the four
 * axis bytes left X, left Y, right X, right Y (0x80 centre). */
void sio_set_pad_state(uint16_t buttons);
void sio_set_pad_state_slot(int port, uint16_t buttons);
void sio_set_pad_sticks(int port, uint8_t lx, uint8_t ly, uint8_t rx, uint8_t ry);
void sio_set_pad_negcon(int port, uint8_t a, uint8_t b, uint8_t c);
void sio_set_pad_connected(int port, int on);
void sio_connect_pad(int port);
/* Whether the pad answers the configuration commands. */
void sio_set_pad_config_capable(int port, int on);
void sio_set_pad_analog(int port, int analog, uint8_t lx, uint8_t ly, uint8_t rx, uint8_t ry);
void sio_set_pad_type(int port, int type, uint8_t lx, uint8_t ly, uint8_t rx, uint8_t ry);
/* Applied by the pad at its next idle byte, unless the guest locked the mode. */
void sio_request_pad_type(int port, int type);
/* The legacy configuration-command behaviour; returns the flag set. A host
 * setting: sio_init keeps it. */
int sio_set_legacy_cfg(int on);
int sio_get_legacy_cfg(void);
extern int32_t g_pad_legacy_cfg;
void sio_netplay_canonicalize_session_pads(void);

int32_t sio_get_pad_buttons(void);
int32_t sio_get_pad_buttons_slot(int port); /* -1 for a bad port */
int sio_get_pad_connected(int port);
int sio_get_pad_analog(int port);            /* the pad type */
int sio_get_pad_mode_locked(int port);
void sio_get_pad_sticks(int port, uint8_t out[4]);
void sio_get_pad_negcon(int port, uint8_t out[3]);
/* The motor values the guest sent; both 0 for a bad or unplugged port. */
uint8_t sio_get_pad_rumble(int port, uint8_t* small_motor, uint8_t* large_motor);

/* The port has no multitap. */
void sio_set_multitap(int flag);
void sio_set_multitap_port(int flag);
int sio_get_multitap(void);
int sio_get_multitap_port(void);
int sio_pad_on_multitap(void);
int sio_set_multitap_analog(int flag);
int sio_get_multitap_analog(void);

/* ---- memory cards ---------------------------------------------------------------- */

/* Which slots are enabled and where their images are; a null or empty path
 * means "cardN.mcd" in the directory. */
typedef struct MemcardSlotPaths {
    const char* card1_path;
    int card1_enabled;
    const char* card2_path;
    int card2_enabled;
} MemcardSlotPaths;

/* Loads both images, creating a formatted file where none exists. A file that
 * is not exactly MEMCARD_SIZE bytes, or cannot be read, leaves its slot
 * absent for the whole run and is never written. choice null: both slots
 * enabled with the default names. */
void memcard_init_slots(const char* dir, const MemcardSlotPaths* choice);
void memcard_init(const char* dir);
/* Creates every directory level of path. */
void memcard_ensure_dir(const char* path);
/* The layout of a freshly formatted card, into MEMCARD_SIZE bytes. */
void memcard_format(uint8_t* image);
int memcard_is_present(uint32_t slot);
/* 0, or -1 for a bad slot, a sector above 1023 or an absent card. */
int memcard_read_sector(uint32_t slot, uint32_t sector, uint8_t out[MEMCARD_SECTOR_BYTES]);
int memcard_write_sector(uint32_t slot, uint32_t sector, const uint8_t in[MEMCARD_SECTOR_BYTES]);
/* Writes a changed image through a temporary file renamed over the old one,
 * so a failed write leaves the previous file whole; the card stays changed
 * (and is retried) until a write succeeds. */
void memcard_flush(uint32_t slot);
void memcard_flush_all(void);

/* Card operations without a caller in the runtime (tools, mods). */
int memcard_export_raw(uint32_t slot, uint8_t* out);
int memcard_import_raw(uint32_t slot, const uint8_t* in);
int memcard_rebind_dir(const char* dir);
void memcard_rebind_paths(const char* path1, const char* path2);
void memcard_rebind_path(uint32_t slot, const char* path);
void memcard_reload_bound(void);
int memcard_format_file(const char* path);
typedef struct MemcardSummary {
    uint32_t opened;
    uint32_t valid;          /* exactly MEMCARD_SIZE bytes starting with "MC" */
    uint32_t used_blocks;    /* directory frames whose first byte is 0x5? */
    uint32_t frames;         /* 15 */
    uint8_t in_use[15];
    int64_t mtime;
    uint64_t bytes_read;
} MemcardSummary;
int memcard_summary_path(const char* path, MemcardSummary* out);

/* ---- card activity (interrupt controller, presentation) --------------------------- */

/* 1 while a card transfer is live or parked in either slot. */
int sio_card_protocol_active(void);
/* 1 while a card transfer keeps progressing: a byte came within the last
 * 5,644,800 cycles (asked by the deferred present under netplay). */
int sio_hold_present_for_card(void);
/* Changes whenever a byte is exchanged. */
uint32_t sio_get_seq(void);
/* After every I_MASK write (memory-card hand-off audit). */
void sio_card_handoff_on_imask(uint32_t old_mask, uint32_t new_mask);

/* ---- snapshot (a stored format: the savestate's SIO payload) ------------------------ */

/* 565 little-endian bytes with no version: shorter payloads of 561, 557 and
 * 541 bytes are the older layouts, which a restore still takes. The card
 * images and what the host drives every frame (buttons, sticks, negCon
 * bytes, the configuration capability) are not in it. */
#define SIO_SNAPSHOT_BYTES 565u
#define SIO_SNAPSHOT_PARTS 5
uint32_t sio_snapshot_bytes(void);
/* Writes the payload into buffer (sio_snapshot_bytes() bytes); nothing for a
 * null buffer. */
void sio_snapshot_write(uint8_t* buffer);
/* 1 when data holds a payload the port takes: an accepted length, and the
 * slots, indexes, states and owner within what the port holds. */
int sio_snapshot_validate(const uint8_t* data, size_t length);
/* 1 when restored; 0 (nothing changed) for a payload validate refuses. */
int sio_snapshot_read(const uint8_t* data, size_t length);
/* The end offsets of the payload's five parts (registers, pads, cards,
 * timing, tail), the last equal to sio_snapshot_bytes(), for digests of
 * each part. */
void sio_snapshot_section_ends(uint32_t out[SIO_SNAPSHOT_PARTS]);

/* ---- diagnostics ----------------------------------------------------------------- */

/* Ring capacities (entries). */
#define SIO_TRACE_CAPACITY    65536u
#define SIO_IRQ_RING_CAPACITY 65536u
#define SIO_CARD_TXN_CAPACITY 4096u
#define SIO_HANDOFF_CAPACITY  256u
#define SIO_TXN_BYTES         256u

/* One routed byte. */
typedef struct SioTraceEntry {
    uint32_t seq;
    uint8_t tx, rx;
    uint8_t mc_before, mc_after;
    uint8_t dev_before, dev_after;
    uint16_t ctrl;
    uint32_t func;
    uint8_t abort;        /* the card abort counter grew during this byte */
    uint8_t countdown;    /* legacy countdown, clamped to 255 */
    uint8_t in_exception;
    uint8_t ram_7514;     /* guest RAM byte at 0x7514 */
    uint32_t sr;
    uint8_t slot0_state, slot1_state;
} SioTraceEntry;

/* One raised interrupt. */
typedef struct SioIrqEvent {
    uint32_t seq, byte_seq;
    uint32_t istat_before, istat_after;
    uint32_t mc_state, active_device, ctrl, func, ram_7514;
    uint8_t source, slot, delay;
} SioIrqEvent;

/* Card transaction end reasons. */
enum {
    SIO_TXN_OPEN = 0,
    SIO_TXN_SUCCESS = 1,
    SIO_TXN_ABORT_RESELECT = 2,
    SIO_TXN_ABORT_RESET = 3,
    SIO_TXN_ABORT_SLOT = 4,
    SIO_TXN_ABORT_BAD_CMD = 5,
    SIO_TXN_ABORT_OTHER = 6
};

/* One card transaction, from its probe or resume to its end. */
typedef struct SioCardTxn {
    uint32_t seq, byte_seq_open, byte_seq_last;
    uint32_t func_open, func_close;
    uint8_t slot, cmd;
    int16_t sector;       /* -1 until known */
    uint16_t probes_answered;
    uint8_t terminal_state, end_reason;
    uint16_t bytes;       /* all bytes, including those past SIO_TXN_BYTES */
    uint8_t tx[SIO_TXN_BYTES], rx[SIO_TXN_BYTES];
} SioCardTxn;

/* Hand-off audit kinds. */
enum { SIO_HANDOFF_PROBE_ABORT = 1, SIO_HANDOFF_B7_SET = 2, SIO_HANDOFF_B7_CLEAR = 3, SIO_HANDOFF_TX = 4, SIO_HANDOFF_CARD_ACK = 5 };
typedef struct SioCardHandoff {
    uint8_t kind, byte;
    uint16_t imask;
    uint32_t store_pc, func, ctrl, stat, mc_state;
    uint64_t cycle;
} SioCardHandoff;

/* Synchronous pad mode: TX writes per device (index 0 card, 1 pad, 2 none). */
typedef struct SioCardArmAudit {
    uint32_t tx_total, ack_armed, no_ack, ack_without_irq;
    uint16_t ctrl, stat_before, stat_after;
    int32_t countdown;
} SioCardArmAudit;

/* Sixteen values: model (1 cycle-paced), quantum, shift active, shift
 * remaining, TX buffered, ack pending, ack remaining, bus owner, bus byte
 * index, TX writes buffered, TX writes dropped, 0, buffer promotions,
 * promotions during a card exchange, pad bytes during card data, 0. */
typedef struct SioPaceState {
    uint64_t v[16];
} SioPaceState;

/* There is no burst mode: always zeros. */
typedef struct SioBurstStats {
    uint64_t calls, iters_total, iter_max, break_idle, break_mode_clear, break_capped, fires_in_burst,
        last_iters, last_break_reason;
} SioBurstStats;

uint16_t sio_peek_stat(void);
uint16_t sio_peek_ctrl(void);
uint8_t sio_peek_rx_data(void);
int32_t sio_peek_ack_visible_reads(void);
/* Each ring with its next write index; returns the total written. */
uint32_t sio_get_trace(const SioTraceEntry** ring, uint32_t* index);
uint32_t sio_get_irq_ring(const SioIrqEvent** ring, uint32_t* index);
uint32_t sio_get_card_txns(const SioCardTxn** ring, uint32_t* index, int* open);
const SioCardTxn* sio_get_card_txn_live(void);
const SioCardHandoff* sio_get_card_handoff(uint32_t* index, uint32_t* count);
uint32_t sio_card_handoff_cap(void);
int sio_card_handoff_armed(void);
void sio_get_card_arm_audit(SioCardArmAudit out[3]);
int32_t sio_get_card_arm_countdown_after(void);
uint32_t sio_get_mc_probe_count(void);
uint32_t sio_get_mc_ack_count(void);
uint32_t sio_get_mc_cmd_count(void);
uint32_t sio_get_mc_read_count(void);
uint32_t sio_get_mc_read_done(void);
uint32_t sio_get_mc_last_caller(void);
uint32_t sio_get_mc_abort_count(void);
uint32_t sio_get_mc_abort_state(void);
uint32_t sio_get_mc_abort_ctrl(void);
uint32_t sio_get_mc_max_state(void);
uint32_t sio_get_tx_writes(void);
uint32_t sio_get_tx_gated(void);
uint32_t sio_get_last_ctrl_on_tx(void);
uint64_t sio_get_advance_called(void);
uint64_t sio_get_advance_with_work(void);
void sio_get_freeze_diag(uint32_t* pending, int32_t* countdown, uint32_t* stat, uint32_t* ctrl, uint32_t* card_active);
void sio_get_pace_state(SioPaceState* out);
void sio_get_burst_stats(SioBurstStats* out);
/* Path, first two bytes, present and dirty flags of a slot; -1 for slot > 1. */
int memcard_debug_info(uint32_t slot, const char** path, uint8_t first[2], int* present, int* dirty);
uint32_t memcard_debug_read_buffer(uint32_t slot, uint32_t offset, uint32_t length, uint8_t* out);

#ifdef __cplusplus
}
#endif

#endif
