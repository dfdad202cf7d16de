/* The GPU helper calls of the A0 table (0x46-0x4E): commands and images to
 * GP0 by the CPU or by DMA channel 2, GP1 commands, the status word, and
 * gpu_sync's wait for the GPU to be ready. Every wait gives up after a
 * bound (seconds of guest time on the console) and reports -1. */
#include "bios.h"

#define GP0 REG32(0x1F801810u)
#define GP1 REG32(0x1F801814u)
#define GPUSTAT REG32(0x1F801814u)
#define DMA2_MADR REG32(0x1F8010A0u)
#define DMA2_BCR REG32(0x1F8010A4u)
#define DMA2_CHCR REG32(0x1F8010A8u)
#define DMA_DPCR REG32(0x1F8010F0u)
#define DMA_DICR REG32(0x1F8010F4u)

#define STAT_CMD_READY 0x04000000u
#define STAT_DMA_READY 0x10000000u
#define STAT_DMA_DIR 0x60000000u
#define GPU_WAIT_TURNS 0x100000u

static s32 wait_stat(u32 bit)
{
    for (u32 t = 0; t < GPU_WAIT_TURNS; t++)
        if (GPUSTAT & bit)
            return 0;
    return -1;
}

/* gpu_sync, A0:4E: 0 once the GPU can take commands, -1 on a timeout. With
 * a DMA direction set, the transfer on channel 2 is waited for first and
 * the direction switched off. */
s32 k_gpu_sync(void)
{
    if (!(GPUSTAT & STAT_DMA_DIR))
        return wait_stat(STAT_DMA_READY);
    u32 t = 0;
    while ((DMA2_CHCR & 0x01000000u) && ++t < GPU_WAIT_TURNS)
        ;
    s32 r = t < GPU_WAIT_TURNS ? wait_stat(STAT_DMA_READY) : -1;
    GP1 = 0x04000000u;
    return r;
}

/* SendGP1Command(cmd), A0:48. */
u32 k_send_gp1_command(u32 cmd)
{
    GP1 = cmd;
    return cmd;
}

/* GetGPUStatus, A0:4D. */
u32 k_get_gpu_status(void) { return GPUSTAT; }

/* GPU_cw(cmd), A0:49: gpu_sync's result. */
s32 k_gpu_cw(u32 cmd)
{
    s32 r = k_gpu_sync();
    GP0 = cmd;
    return r;
}

/* GPU_cwp(src, n), A0:4A: n words to GP0. */
u32 k_gpu_cwp(const u32* src, u32 n)
{
    k_gpu_sync();
    for (u32 i = 0; i < n; i++)
        GP0 = src[i];
    return 0;
}

static void image_header(u32 x, u32 y, u32 w, u32 h)
{
    GP0 = 0xA0000000u;
    GP0 = (y & 0xFFFFu) << 16 | (x & 0xFFFFu);
    GP0 = (h & 0xFFFFu) << 16 | (w & 0xFFFFu);
}

/* GPU_dw(x, y, w, h, src), A0:46: an image to VRAM by the CPU, two pixels a
 * word (an odd last pixel is not sent, as on the console); the address
 * after the words sent. */
const u32* k_gpu_dw(u32 x, u32 y, u32 w, u32 h, const u32* src)
{
    wait_stat(STAT_CMD_READY);
    image_header(x, y, w, h);
    u32 n = (w & 0xFFFFu) * (h & 0xFFFFu) / 2;
    for (u32 i = 0; i < n; i++)
        GP0 = src[i];
    return src + n;
}

/* gpu_send_dma(x, y, w, h, src), A0:47: the same image by DMA channel 2 in
 * blocks of 16 words (a remainder under a block is not sent). */
u32 k_gpu_send_dma(u32 x, u32 y, u32 w, u32 h, const u32* src)
{
    k_gpu_sync();
    image_header(x, y, w, h);
    GP1 = 0x04000002u;
    DMA_DPCR |= 0x800u;
    DMA2_MADR = (u32)src & 0x00FFFFFFu;
    DMA2_BCR = ((w & 0xFFFFu) * (h & 0xFFFFu) / 32) << 16 | 0x10u;
    DMA2_CHCR = 0x01000201u;
    return 0x1F801810u;
}

/* send_gpu_linked_list(src), A0:4B: an ordering table by DMA channel 2 in
 * linked-list mode; does not wait for it. */
void k_send_gpu_linked_list(const u32* src)
{
    k_gpu_sync();
    GP1 = 0x04000002u;
    DMA_DICR = 0;
    DMA_DPCR |= 0x800u;
    DMA2_MADR = (u32)src & 0x00FFFFFFu;
    DMA2_BCR = 0;
    DMA2_CHCR = 0x01000401u;
}

/* gpu_abort_dma, A0:4C. */
u32 k_gpu_abort_dma(void)
{
    DMA2_CHCR = 0x401u;
    GP1 = 0x04000000u;
    GP1 = 0x02000000u;
    GP1 = 0x01000000u;
    return 0x1F801814u;
}
