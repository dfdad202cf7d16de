/* The GPU helper calls: a GP1 command seen in the status word, a fill sent
 * by GPU_cw and GPU_cwp, an image by GPU_dw and one by gpu_send_dma, each
 * followed by gpu_sync. The host reads VRAM. */
#include "kernel_api.h"

static u32 s_image[8];   /* 4x4 pixels */
static u32 s_dma_image[32] __attribute__((aligned(4)));  /* 8x8 pixels */

int program(void)
{
    SendGP1Command(0x08000001u);                 /* display mode: 320 wide */
    guest_out[1] = (GetGPUStatus() >> 17) & 7u;  /* horizontal resolution bits */
    guest_out[2] = (u32)GPU_cw(0x0200FF00u);     /* fill: green, then its two words */
    GPU_cwp((const u32[]){0x00000000u, 0x00100010u}, 2);
    guest_out[3] = (u32)gpu_sync();
    for (u32 i = 0; i < 8; i++)
        s_image[i] = 0x7C007C00u | i;            /* blue, a marker in the low bits */
    guest_out[4] = GPU_dw(32, 0, 4, 4, s_image) == s_image + 8;
    guest_out[5] = (u32)gpu_sync();
    for (u32 i = 0; i < 32; i++)
        s_dma_image[i] = 0x001F001Fu;             /* red */
    guest_out[6] = gpu_send_dma(64, 0, 8, 8, s_dma_image);
    guest_out[7] = (u32)gpu_sync();
    return 0x600D;
}
