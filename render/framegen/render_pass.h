/* Render passes: what the machine core asks of them.
 *
 * A render pass re-runs guest code with guest time frozen and rolls its
 * effects back afterwards; it must not disturb devices whose reads have side
 * effects (render_pass_policy.cpp).
 */
#ifndef RENDER_PASS_H
#define RENDER_PASS_H

#include <stdint.h>


#ifdef __cplusplus
extern "C" {
#endif

/* ---- device policy ------------------------------------------------------- */

/* 1 outside a render pass; inside one, 0 for reads of the SIO, CD-ROM, MDEC
 * and SPU registers (reading them would consume their data), else 1. */
int render_pass_mmio_read_allowed(uint32_t addr, uint32_t size);

/* Where a render pass's guest stores may go: RAM and the scratchpad by
 * pointer, the permitted I/O registers through the callback. disabled: the
 * store belongs to the isolated cache and not to memory. */
typedef struct RenderPassStoreTarget {
    uint8_t* ram;
    uint32_t ram_size;
    uint8_t* scratchpad;
    uint32_t scratchpad_size;
    int disabled;
    void (*mmio_write)(uint32_t addr, uint32_t value, uint32_t size);
} RenderPassStoreTarget;

/* Device classes of refused stores (indices of g_render_pass_dropped_writes). */
enum {
    RENDER_PASS_REFUSED_SPU = 0,
    RENDER_PASS_REFUSED_CDROM = 1,
    RENDER_PASS_REFUSED_TIMERS = 2,
    RENDER_PASS_REFUSED_DMA = 3,
    RENDER_PASS_REFUSED_GPU_PORT = 4,  /* GP0/GP1 writes drawing does not need */
    RENDER_PASS_REFUSED_UNMAPPED = 5,  /* KSEG2, between RAM and the scratchpad, other I/O */
    RENDER_PASS_REFUSALS = 6
};
/* One store of size bytes (1, 2 or 4): -1 when it was made (or belongs to
 * the isolated cache), else the class of the refused device. */
int render_pass_store_to(const RenderPassStoreTarget* target, uint32_t addr, uint32_t value, uint32_t size);
/* The class of one write to the physical I/O address, -1 when a pass may
 * make it. */
int render_pass_mmio_class(uint32_t addr, uint32_t value, uint32_t size);

/* ---- VRAM policy and undo journal ---------------------------------------- */

#define RENDER_PASS_JOURNAL_MAX 64

/* Rectangles of VRAM a pass wrote outside its own, with their old pixels. */
typedef struct RenderPassJournal {
    int32_t count;
    int32_t x[RENDER_PASS_JOURNAL_MAX], y[RENDER_PASS_JOURNAL_MAX];
    int32_t w[RENDER_PASS_JOURNAL_MAX], h[RENDER_PASS_JOURNAL_MAX];
    uint16_t* pixels[RENDER_PASS_JOURNAL_MAX];   /* row after row */
    uint64_t capacity[RENDER_PASS_JOURNAL_MAX];  /* in pixels */
} RenderPassJournal;

enum { RENDER_PASS_VRAM_ALLOW = 0, RENDER_PASS_VRAM_JOURNAL = 1, RENDER_PASS_VRAM_REFUSE = 2 };
/* Clips *x, *y, *w, *h to the VRAM and says what a write there needs:
 * nothing (inside the pass rectangle, empty, or covered by an entry), an
 * entry (the 64th widened to the whole VRAM), or a refusal. */
int render_pass_vram_policy(const RenderPassJournal* j, int32_t pass_x, int32_t pass_y, int32_t pass_w,
                            int32_t pass_h, int32_t vram_w, int32_t vram_h, int32_t may_journal, int32_t* x,
                            int32_t* y, int32_t* w, int32_t* h);
/* Saves the rectangle's pixels (stride in pixels); the entry's index, or -1
 * (empty rectangle, journal full, no memory). */
int32_t render_pass_journal_add(RenderPassJournal* j, const uint16_t* vram, int32_t stride, int32_t x, int32_t y,
                                int32_t w, int32_t h);
/* Writes every entry back, newest first, and empties the journal; its
 * buffers stay for the next pass. */
void render_pass_journal_rollback(RenderPassJournal* j, uint16_t* vram, int32_t stride);
void render_pass_journal_free(RenderPassJournal* j);

#ifdef __cplusplus
}
#endif

#endif
