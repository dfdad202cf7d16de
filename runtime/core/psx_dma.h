/* DMA controller.
 *
 * Seven channels move words between main RAM and the devices: 0 MDEC in,
 * 1 MDEC out, 2 GPU, 3 CD-ROM, 4 SPU, 5 PIO, 6 OTC (ordering-table clear).
 * The guest programs a channel's MADR, BCR and CHCR and sets the start bit.
 * GPU block modes, SPU, PIO and OTC move all their words at once and
 * complete after a modelled delay; MDEC, CD-ROM and the GPU's linked-list
 * walk of ordering tables move words as device time passes, driven by
 * dma_advance from the service loop. Completion clears the start bit, sets
 * the channel's DICR flag and may raise interrupt 3.
 *
 * The ordering-table walk (psx_dma_ot.cpp) feeds each packet word of the
 * game's list to GP0, one header or word per cycle. Outside render passes
 * the CPU stands still until the walk ends, while the service loop keeps
 * every other device's timing.
 *
 * Emulation thread only; the statistics are plain variables that
 * diagnostics read without synchronisation.
 */
#ifndef PSX_DMA_H
#define PSX_DMA_H

#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

/* ---- channels and registers (console layout) ------------------------------ */

enum {
    PSX_DMA_MDEC_IN = 0, PSX_DMA_MDEC_OUT = 1, PSX_DMA_GPU = 2, PSX_DMA_CDROM = 3,
    PSX_DMA_SPU = 4, PSX_DMA_PIO = 5, PSX_DMA_OTC = 6
};
#define PSX_DMA_CHANNELS   7u
#define PSX_DMA_BASE       0x1F801080u  /* channel n at + 0x10 * n: MADR, BCR, CHCR */
#define PSX_DMA_DPCR_ADDR  0x1F8010F0u
#define PSX_DMA_DICR_ADDR  0x1F8010F4u
#define PSX_DMA_DPCR_RESET 0x07654321u

/* CHCR bits. */
#define PSX_DMA_CHCR_FROM_RAM 0x00000001u  /* direction: RAM to the device */
#define PSX_DMA_CHCR_BACKWARD 0x00000002u  /* address step -4 */
#define PSX_DMA_CHCR_CHOP     0x00000100u  /* sync mode 0: chopping (bits 16-18 DMA window, 20-22 CPU window, log2) */
#define PSX_DMA_CHCR_SYNC_SHIFT 9u         /* bits 9-10: 0 at once, 1 blocks, 2 linked list */
#define PSX_DMA_CHCR_START    0x01000000u  /* start / busy */
#define PSX_DMA_CHCR_TRIGGER  0x10000000u
/* Guest-visible: the OTC channel's CHCR keeps only bits 24, 28 and 30 and
 * always reads its step as backwards. */
#define PSX_DMA_OTC_CHCR_WRITABLE 0x51000000u

/* DICR bits; bit 31 (the master flag) is computed on every read. */
#define PSX_DMA_DICR_FORCE    0x00008000u
#define PSX_DMA_DICR_MASTER   0x00800000u
#define PSX_DMA_DICR_WRITABLE 0x00FF807Fu

/* ---- limits and costs ------------------------------------------------------- */

/* A transfer longer than this (in words) stops the process. */
#define PSX_DMA_MAX_WORDS          0x80000u
#define PSX_DMA_SPU_CYCLES_PER_WORD 48u
#define PSX_DMA_MDEC_IN_CYCLES_PER_WORD 1u
#define PSX_DMA_MDEC_OUT_CYCLES_PER_WORD 14u
/* Headers a walk reads before it gives up on a list that never ends. */
#define PSX_DMA_GPU_LL_NODE_LIMIT  0x40000u
/* Words a CD-ROM transfer into this window are not offered to the overlay
 * capture (the game's stack and heap live there). */
#define PSX_DMA_CAPTURE_SKIP_LO    0x1C0000u
#define PSX_DMA_CAPTURE_SKIP_HI    0x1FFFFFu

/* ---- transfer state (records of DmaState; the savestate image carries them) */

typedef struct DmaChannelRegs {
    uint32_t madr, bcr, chcr;
} DmaChannelRegs;

typedef struct DmaMdecAsync {
    uint8_t  active;
    uint8_t  started;
    uint32_t total;      /* words */
    uint32_t remaining;
    uint32_t credit;     /* cycles not yet spent on words */
    uint32_t reserved;   /* always 0 */
} DmaMdecAsync;

typedef struct DmaCdromAsync {
    uint8_t  active;
    uint8_t  reserved;
    uint32_t total;
    uint32_t remaining;
    uint32_t credit;
    uint32_t start;      /* masked RAM address */
} DmaCdromAsync;

typedef struct DmaDelayedComplete {
    uint8_t  pending;
    uint32_t words;
    uint32_t cycles;     /* until the completion */
} DmaDelayedComplete;

/* The ordering-table walk. State: 1 read the next header, 2 begin the node,
 * 3 emit the node's words. */
typedef struct DmaLinkedListWalk {
    uint8_t  active;
    uint8_t  state;
    uint8_t  emit;        /* the current node's words go to the device */
    uint8_t  aborted;     /* stopped before the terminator */
    uint32_t start;
    uint32_t node;
    uint32_t next;
    uint32_t count;       /* words of the current node */
    uint32_t index;       /* next word within the node */
    uint32_t delay;       /* cycles before the next step */
    uint32_t nodes;       /* headers read */
    uint32_t node_limit;
    uint32_t steps;       /* headers and words */
    int32_t  empty_nodes; /* starts at -1 */
} DmaLinkedListWalk;

/* What a walk does with what it reads. Every slot but read_word may be
 * null: a missing resolver leaves addresses unchanged, a missing begin_node
 * counts as 1 (emit). */
typedef struct DmaLinkedListOps {
    uint32_t (*resolve_address)(void* ctx, uint32_t addr);
    uint32_t (*read_word)(void* ctx, uint32_t addr);
    void (*observe_header)(void* ctx, uint32_t addr, uint32_t header);
    int (*begin_node)(void* ctx, uint32_t addr, uint32_t count);
    void (*emit_word)(void* ctx, uint32_t addr, uint32_t word);
    void (*complete)(void* ctx, int aborted);
} DmaLinkedListOps;

/* The walk channel 2 uses: packets to GP0, nodes shown to the widescreen
 * code. */
extern const DmaLinkedListOps gpu_ll_ops;

/* ---- state outside the controller's struct (read on hot paths) -----------
 * The controller's state is one struct (DmaState, psx_dma_internal.h). The
 * transfer in progress stays in these globals: the bus reads them on every
 * store, they live only while a transfer runs, and dma_init resets them. */

extern int32_t  g_dma_exec_depth;   /* non-zero while a transfer writes memory */
extern int32_t  g_dma_cur_ch;       /* channel moving words now, -1 when none */
extern uint32_t g_dma_cur_madr;     /* address of the word being written */
extern uint32_t g_dma_cur_bcr;
extern uint32_t g_dma_initiator_pc; /* guest PC of the store that started it */

/* ---- init ------------------------------------------------------------------- */

/* Registers and transfer state to power-on: DPCR 0x07654321, DICR 0. */
void dma_init(void);

/* ---- guest ports ------------------------------------------------------------ */

/* Unknown or misaligned addresses count an open-bus access (reads give 0). */
uint32_t dma_read(uint32_t addr);
void dma_write(uint32_t addr, uint32_t value);
/* Changes only the bits set in mask. */
void dma_write_masked(uint32_t addr, uint32_t value, uint32_t mask);

/* ---- advance and deadlines -------------------------------------------------- */

void dma_advance(uint32_t cycles);
/* Cycles until a transfer next needs stepping; 0xFFFFFFFF for none. */
uint32_t dma_cycles_to_internal_event(void);
/* Cycles until any transfer in progress completes; 0xFFFFFFFF when none or
 * when bit 3 of irq_mask is clear. */
uint32_t dma_cycles_to_irq(uint32_t irq_mask);
/* The same, counting only completions DICR lets raise interrupt 3. */
uint32_t dma_cycles_to_deliverable_irq(uint32_t irq_mask);

/* ---- query state ------------------------------------------------------------ */

uint32_t dma_get_dicr(void);  /* with the computed bit 31 */
uint32_t dma_get_dpcr(void);
int dma_gpu_linked_list_active(void);
/* 1 while a CD-ROM transfer is set up, started towards RAM and enabled. */
int dma_cdrom_transfer_active(void);

/* ---- host writes ------------------------------------------------------------- */

/* Writes len bytes into RAM the way a CD-ROM transfer would (mods). 0 for
 * an address or length that is not a multiple of 4, a null source with a
 * non-zero length, or a range past the end of RAM. */
int dma_host_cdrom_write(uint32_t addr, const uint32_t* words, uint32_t len, int32_t lba);

/* ---- the walk engine ---------------------------------------------------------- */

void dma_gpu_ll_start(DmaLinkedListWalk* walk, uint32_t addr, uint32_t node_limit);
void dma_gpu_ll_cancel(DmaLinkedListWalk* walk);
/* 0xFFFFFFFF when inactive, else the delay (0 counts as 1). */
uint32_t dma_gpu_ll_cycles_to_event(const DmaLinkedListWalk* walk);
/* Runs the steps that fit into cycles. */
void dma_gpu_ll_advance(DmaLinkedListWalk* walk, uint32_t cycles, const DmaLinkedListOps* ops, void* ctx);

/* ---- snapshot (savestate section 12; a stored format, little-endian) ---------
 * 253 packed bytes: each channel's MADR, BCR and CHCR, DPCR, DICR as stored,
 * the two MDEC transfers, the CD-ROM transfer, the walk and the seven
 * delayed completions, each field at its own width (the records above, in
 * their order). It cannot change. The transfer in progress, the statistics
 * and the diagnostic rings are not in it. */
#define PSX_DMA_SNAPSHOT_BYTES 253u
uint32_t dma_snapshot_bytes(void);  /* measured by the writer */
/* Into a buffer of dma_snapshot_bytes() bytes; 0 for a null buffer. */
int dma_snapshot_write(uint8_t* out);
/* 1 when the image could be read: its size, a walk state below 4 whose
 * word index does not pass its node's count, and a CD-ROM start that is a
 * RAM word. */
int dma_snapshot_validate(const uint8_t* in, int size);
/* Restores a valid image (anything else changes nothing); the widescreen
 * code hears that a walk in progress ended and that a restored one began,
 * at its rank. */
int dma_snapshot_read(const uint8_t* in, int size);

/* ---- diagnostics (psx_dma_diag.cpp) ------------------------------------------ */

/* The trace: a record for every DICR write ('W'), transfer start ('S') and
 * completion ('C'); record s at index s mod PSX_DMA_TRACE_RING. Fields a
 * kind does not use are 0. */
#define PSX_DMA_TRACE_RING 16384u
enum { PSX_DMA_TRACE_WRITE = 0x57, PSX_DMA_TRACE_START = 0x53, PSX_DMA_TRACE_COMPLETE = 0x43 };
typedef struct DmaTraceRecord {
    uint64_t seq;
    uint32_t frame;
    uint32_t kind;
    int32_t  channel;           /* -1 for a DICR write */
    uint32_t words;             /* S: by the general rule */
    uint32_t reg;               /* W: PSX_DMA_DICR_ADDR */
    uint32_t value, mask;       /* W */
    uint32_t madr, bcr, chcr;   /* S: bit 28 cleared; C: bits 24 and 28 cleared */
    uint32_t dpcr;
    uint32_t dicr_before, dicr_after;  /* bit 31 computed */
    uint32_t i_stat_before, i_stat_after;
    uint32_t func;              /* g_debug_current_func_addr */
    uint32_t pc;                /* g_debug_last_store_pc */
} DmaTraceRecord;
/* Hands out the ring (when out is not null); returns the records written. */
uint64_t dma_debug_get_trace(const DmaTraceRecord** out);
void dma_debug_clear_trace(void);

/* The CD-ROM transfer history: one record per transfer into RAM, opened at
 * its set-up, fed every word, closed at its completion or cancel; record
 * s at index s mod PSX_DMA_CDROM_HISTORY_RING. The drive's values are read
 * at the open (the read position and unread bytes at both ends). */
#define PSX_DMA_CDROM_HISTORY_RING 8192u
#define PSX_DMA_CDROM_HISTORY_WORDS 16u
typedef struct DmaCdromHistoryRecord {
    uint64_t seq;
    uint32_t frame_start, frame_end;
    uint32_t start_addr, final_addr;
    uint32_t requested_words, moved_words;
    uint32_t bcr, chcr, dpcr;
    uint32_t dicr_start, dicr_end;
    uint32_t i_stat_start, i_stat_end;
    uint32_t func, pc;
    int32_t  lba;
    int32_t  sector_size;
    int32_t  sector_read_pos_start, sector_read_pos_end;
    uint8_t  mode;
    uint8_t  sector_available_start, sector_available_end;
    uint8_t  completed;         /* 0: cancelled */
    uint8_t  first_count, last_count;
    uint32_t first_words[PSX_DMA_CDROM_HISTORY_WORDS];
    uint32_t last_words[PSX_DMA_CDROM_HISTORY_WORDS];  /* oldest first */
} DmaCdromHistoryRecord;
uint64_t dma_debug_get_cdrom_history(const DmaCdromHistoryRecord** out);
/* The ring, its count and the open record (nothing calls it). */
void dma_debug_clear_cdrom_history(void);

/* The CD DMA log: {LBA, guest address, bytes} of every CD-ROM transfer and
 * host CD-ROM write with a known LBA, in 65536 entries. */
#define PSX_CD_DMA_LOG_ENTRIES 65536u
uint32_t cd_dma_log_get_total(void);
/* Entry index (0 the first ever written) while among the newest 65536;
 * otherwise only *lba, set to -1. */
void cd_dma_log_get_entry(uint32_t index, int32_t* lba, uint32_t* addr, uint32_t* len);

/* The controller at a glance: per channel its registers, whether anything
 * of it is under way, and two progress values (an MDEC or CD-ROM transfer:
 * words left and credit; the walk: words left in the node and its delay;
 * otherwise the delayed completion's words and cycles). */
typedef struct DmaDebugChannel {
    uint32_t madr, bcr, chcr, busy, progress, progress_cycles;
} DmaDebugChannel;
typedef struct DmaDebugState {
    uint32_t dpcr, dicr;        /* DICR with bit 31 computed */
    DmaDebugChannel channels[PSX_DMA_CHANNELS];
} DmaDebugState;
void dma_debug_get_state(DmaDebugState* out);

typedef struct GpuOtCancelRecord {
    uint32_t store_pc, chcr, nodes, steps, cycles, chcr_reads;
} GpuOtCancelRecord;

#define PSX_GPU_OT_CANCEL_RING 8u
typedef struct GpuOtStats {
    uint64_t walks_started;
    uint64_t restarts;          /* starts while a walk was active */
    uint64_t walks_completed;
    uint64_t walks_cancelled;
    uint32_t last_nodes, max_nodes;
    uint32_t last_steps, max_steps;
    uint64_t last_cycles, max_cycles;
    uint8_t  walk_active;       /* filled in by the copy only */
    uint64_t chcr_reads;        /* reads of channel 2's CHCR */
    uint64_t chcr_reads_in_walk;
    uint32_t initiator_pc;      /* filled in by the copy only */
    uint32_t cancel_index;
    GpuOtCancelRecord cancels[PSX_GPU_OT_CANCEL_RING];
} GpuOtStats;

/* CPU holds while a walk runs outside the service loop. */
typedef struct GpuHoldStats {
    uint64_t holds, cycles, microseconds, steps, iterations;
    uint64_t in_exception_holds, in_exception_cycles, in_exception_microseconds;
} GpuHoldStats;

typedef struct GpuHoldRecord {
    uint64_t seq;
    uint64_t start_cycle;
    uint32_t cycles;
    uint32_t steps;
    uint32_t iterations;
    uint32_t microseconds;  /* capped at 0xFFFFFFFF */
    uint32_t frame;
    uint32_t store_pc;
    uint32_t madr;
    uint8_t  in_exception;
    uint8_t  still_active;
} GpuHoldRecord;
#define PSX_GPU_HOLD_RING 4096u  /* hold s at index s mod 4096 */

void dma_debug_get_gpu_ot_stats(GpuOtStats* out);
/* The ring is handed out, not copied; either pointer may be null. */
void dma_debug_get_gpu_hold(GpuHoldStats* out_stats, const GpuHoldRecord** out_ring);

#ifdef __cplusplus
}
#endif

#endif
