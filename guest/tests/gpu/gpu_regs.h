/* The GPU and DMA registers for guest test programs, and the ordering-table
 * helpers a game uses: a table cleared by DMA channel 6 and packets linked
 * into it, walked into GP0 by channel 2. */
#ifndef GPU_REGS_H
#define GPU_REGS_H

#include "../irq/irq.h"

#define GP0 (*(volatile u32*)0x1F801810u)
#define GPUREAD GP0
#define GPUSTAT GPU_GP1

#define DMA_MADR(n) (*(volatile u32*)(0x1F801080u + 0x10u * (n)))
#define DMA_BCR(n) (*(volatile u32*)(0x1F801084u + 0x10u * (n)))
#define DMA_CHCR(n) (*(volatile u32*)(0x1F801088u + 0x10u * (n)))
#define DMA_DPCR (*(volatile u32*)0x1F8010F0u)
#define DMA_DICR (*(volatile u32*)0x1F8010F4u)

#define DMA_BUSY 0x01000000u
#define DMA_CH_GPU 2u
#define DMA_CH_OTC 6u
/* CHCR words: to the GPU from RAM, at once / in blocks / as a list; the
 * ordering-table clear (backwards, started and triggered). */
#define CHCR_GPU_AT_ONCE 0x01000001u
#define CHCR_GPU_BLOCKS 0x01000201u
#define CHCR_GPU_LIST 0x01000401u
#define CHCR_OTC 0x11000002u

static inline void dma_enable(u32 ch) { DMA_DPCR |= 8u << (4u * ch); }
static inline void dma_wait(u32 ch)
{
    while (DMA_CHCR(ch) & DMA_BUSY)
        ;
}

/* Clears the n entries of ot (the walk starts at ot[n - 1]). */
static inline void ot_clear(u32* ot, u32 n)
{
    DMA_MADR(DMA_CH_OTC) = (u32)&ot[n - 1];
    DMA_BCR(DMA_CH_OTC) = n;
    DMA_CHCR(DMA_CH_OTC) = CHCR_OTC;
    dma_wait(DMA_CH_OTC);
}

/* Links packet p (a tag word, then words GP0 words) in at entry k. */
static inline void ot_add(u32* ot, u32 k, u32* p, u32 words)
{
    p[0] = (words << 24) | (ot[k] & 0xFFFFFFu);
    ot[k] = (u32)p & 0xFFFFFFu;
}

static inline void ot_draw(u32* ot, u32 n)
{
    DMA_MADR(DMA_CH_GPU) = (u32)&ot[n - 1];
    DMA_BCR(DMA_CH_GPU) = 0;
    DMA_CHCR(DMA_CH_GPU) = CHCR_GPU_LIST;
    dma_wait(DMA_CH_GPU);
}

#endif
