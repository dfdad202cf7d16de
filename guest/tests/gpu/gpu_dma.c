/* DMA to the GPU as a game drives it. main installs a handler that counts
 * DMA interrupts (and acknowledges them in DICR and I_STAT) and publishes the
 * scenarios, which the host calls one at a time:
 *   guest_out[1] ot_frame: an ordering table cleared by channel 6, two
 *     packets (a draw mode and a 2 x 1 upload) linked in, walked by channel 2;
 *   guest_out[2] block_upload(chcr, bcr): a 4 x 3 upload of 9 words sent by
 *     channel 2 in the given mode;
 *   guest_out[3] self_loop: a list whose only header points at itself;
 *   guest_out[4] gp1_status(word): GP1 = word, then GPUSTAT and GPUREAD;
 *   guest_out[5] gp0_write(word);
 *   guest_out[6] stream_upload(chcr, bcr): a 64 x 4 upload opened by the
 *     CPU, its 128 words sent by channel 2 in the given mode.
 * Results: guest_out[10] GPUSTAT after the walk, [11] DMA interrupts so far,
 * [12] DICR as the last interrupt saw it, [13] channel 2's MADR after the
 * transfer, [14] GPUSTAT a while after stream_upload's transfer, [20] and
 * [21] GPUSTAT and GPUREAD of gp1_status. */
#include "gpu_regs.h"

#define OT_LEN 8u
#define IRQ_WAIT 100000u

u32 ot[OT_LEN];
u32 pkt_mode[2];
u32 pkt_upload[5];
u32 upload[9];
u32 stream[128];
u32 loop_node;

static volatile u32 s_dma_irqs, s_dicr;

static void on_irq(void)
{
    if (I_STAT & (1u << 3)) {
        s_dicr = DMA_DICR;
        DMA_DICR = s_dicr;  /* the flags written back as 1 are acknowledged */
        s_dma_irqs++;
        I_STAT = ~(1u << 3);
    }
}

static void wait_irqs(u32 n)
{
    u32 spins;
    for (spins = 0; s_dma_irqs < n && spins < IRQ_WAIT; spins++)
        ;
    guest_out[11] = s_dma_irqs;
    guest_out[12] = s_dicr;
    guest_out[13] = DMA_MADR(DMA_CH_GPU);
}

void ot_frame(void)
{
    u32 before = s_dma_irqs;
    ot_clear(ot, OT_LEN);
    pkt_mode[1] = 0xE100020Au; /* texture page x 10, dithering */
    ot_add(ot, 2, pkt_mode, 1);
    pkt_upload[1] = 0xA0000000u;
    pkt_upload[2] = (100u << 16) | 200u;
    pkt_upload[3] = (1u << 16) | 2u;
    pkt_upload[4] = 0x7C1F03E0u;
    ot_add(ot, 5, pkt_upload, 4);
    ot_draw(ot, OT_LEN);
    guest_out[10] = GPUSTAT;
    wait_irqs(before + 2); /* the clear and the walk */
}

void block_upload(u32 chcr, u32 bcr)
{
    u32 i, before = s_dma_irqs;
    upload[0] = 0xA0000000u;
    upload[1] = (200u << 16) | 300u;
    upload[2] = (3u << 16) | 4u;
    for (i = 0; i < 6; i++)
        upload[3 + i] = ((2u * i + 2u) << 16) | (2u * i + 1u);
    DMA_MADR(DMA_CH_GPU) = (u32)upload;
    DMA_BCR(DMA_CH_GPU) = bcr;
    DMA_CHCR(DMA_CH_GPU) = chcr;
    dma_wait(DMA_CH_GPU);
    wait_irqs(before + 1);
}

void stream_upload(u32 chcr, u32 bcr)
{
    u32 i, before = s_dma_irqs;
    volatile u32 spin;
    GPU_GP1 = 0x01000000u; /* drop what an earlier upload left */
    GPU_GP1 = 0x04000002u; /* DMA to GP0 */
    GP0 = 0xA0000000u;
    GP0 = 300u << 16;
    GP0 = (4u << 16) | 64u;
    for (i = 0; i < 128; i++)
        stream[i] = ((2u * i + 2u) << 16) | (2u * i + 1u);
    DMA_MADR(DMA_CH_GPU) = (u32)stream;
    DMA_BCR(DMA_CH_GPU) = bcr;
    DMA_CHCR(DMA_CH_GPU) = chcr;
    dma_wait(DMA_CH_GPU);
    wait_irqs(before + 1);
    for (spin = 0; spin < 50; spin++)
        ; /* the FIFO empties */
    guest_out[14] = GPUSTAT;
}

void self_loop(void)
{
    u32 before = s_dma_irqs;
    loop_node = (u32)&loop_node & 0xFFFFFFu;
    DMA_MADR(DMA_CH_GPU) = (u32)&loop_node;
    DMA_BCR(DMA_CH_GPU) = 0;
    DMA_CHCR(DMA_CH_GPU) = CHCR_GPU_LIST;
    dma_wait(DMA_CH_GPU);
    wait_irqs(before + 1);
}

void gp1_status(u32 word)
{
    GPU_GP1 = word;
    guest_out[20] = GPUSTAT;
    guest_out[21] = GPUREAD;
}

void gp0_write(u32 word) { GP0 = word; }

int main(void)
{
    guest_out[1] = (u32)ot_frame;
    guest_out[2] = (u32)block_upload;
    guest_out[3] = (u32)self_loop;
    guest_out[4] = (u32)gp1_status;
    guest_out[5] = (u32)gp0_write;
    guest_out[6] = (u32)stream_upload;
    irq_install(on_irq);
    I_STAT = 0;
    I_MASK = 1u << 3;
    dma_enable(DMA_CH_GPU);
    dma_enable(DMA_CH_OTC);
    DMA_DICR = 0x00C40000u; /* master enable, channels 2 and 6 */
    irq_sr_set(SR_IRQ_ON);
    return 0;
}
