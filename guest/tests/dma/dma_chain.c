/* A long ordering-table chain walked by DMA channel 2, timed the way a
 * program times it: root counter 2 on the CPU clock read just before and
 * just after the start (the CPU stands still while the walk runs). The
 * chain is NODES nodes of two GP0 no-op words each. Results: guest_out[1]
 * the counter's cycles across the start, [2] channel 2's CHCR after it,
 * [3] its MADR. */
#include "../gpu/gpu_regs.h"

#define NODES 8192u
#define T2_COUNT (*(volatile u32*)0x1F801120u)
#define T2_MODE (*(volatile u32*)0x1F801124u)

static u32 chain[NODES][3];

int main(void)
{
    u32 i, t0, t1;
    for (i = 0; i < NODES; i++) {
        chain[i][0] = (2u << 24) | (i + 1 < NODES ? (u32)chain[i + 1] & 0xFFFFFFu : 0xFFFFFFu);
        chain[i][1] = 0; /* GP0 0x00: no operation */
        chain[i][2] = 0;
    }
    __asm__ volatile("" ::: "memory"); /* the chain is in RAM before the start */
    dma_enable(DMA_CH_GPU);
    T2_MODE = 0; /* the CPU clock, free running from 0 */
    DMA_MADR(DMA_CH_GPU) = (u32)chain;
    DMA_BCR(DMA_CH_GPU) = 0;
    t0 = T2_COUNT;
    DMA_CHCR(DMA_CH_GPU) = CHCR_GPU_LIST;
    t1 = T2_COUNT;
    guest_out[1] = (t1 - t0) & 0xFFFFu;
    guest_out[2] = DMA_CHCR(DMA_CH_GPU);
    guest_out[3] = DMA_MADR(DMA_CH_GPU);
    return 0;
}
