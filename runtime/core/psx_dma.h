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

/* ---- diagnostics -------------------------------------------------------------- */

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
