/* Render passes: what the machine core asks of them.
 *
 * A render pass re-runs guest code with guest time frozen and rolls its
 * effects back afterwards; it must not disturb devices whose reads have side
 * effects.
 */
#ifndef RENDER_PASS_H
#define RENDER_PASS_H

#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

/* 1 outside a render pass; inside one, 0 for reads of the SIO, CD-ROM, MDEC
 * and SPU registers (reading them would consume their data), else 1. */
int render_pass_mmio_read_allowed(uint32_t addr, uint32_t size);

/* Where a render pass's guest stores may go: RAM and the scratchpad by
 * pointer, the permitted I/O registers through the callback. disabled: the
 * store is to be dropped (the cache was isolated). */
typedef struct RenderPassStoreTarget {
    uint8_t* ram;
    uint32_t ram_size;
    uint8_t* scratchpad;
    uint32_t scratchpad_size;
    int disabled;
    void (*mmio_write)(uint32_t addr, uint32_t value, uint32_t size);
} RenderPassStoreTarget;

/* Reasons a render pass refuses a store. */
enum {
    RENDER_PASS_REFUSED_SPU = 0,
    RENDER_PASS_REFUSED_CDROM = 1,
    RENDER_PASS_REFUSED_TIMERS = 2,
    RENDER_PASS_REFUSED_DMA = 3,
    RENDER_PASS_REFUSED_GPU_PORT = 4,  /* anything but a word store to the GPU's ports */
    RENDER_PASS_REFUSED_UNMAPPED = 5,  /* KSEG2, or no RAM, scratchpad or register there */
    RENDER_PASS_REFUSALS = 6
};
/* One store of size bytes (1, 2 or 4) of a render pass: -1 when it was
 * made or the target is disabled, else the reason it was refused. */
int render_pass_store_to(const RenderPassStoreTarget* target, uint32_t addr, uint32_t value, uint32_t size);

#ifdef __cplusplus
}
#endif

#endif
