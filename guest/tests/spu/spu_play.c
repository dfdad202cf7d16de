/* The SPU as a game drives it, with no BIOS. main enables the SPU at full
 * main volume with the reverb out of the way, installs a handler that counts
 * SPU interrupts (acknowledged in I_STAT only, never in the SPU), and
 * publishes the scenarios the host calls one at a time:
 *   guest_out[1] make_samples: two ADPCM samples in RAM, every shift and
 *     filter value among their blocks (the reserved ones too): sample_a, 12
 *     blocks ending with a stop; sample_b, 8 blocks whose last loops back to
 *     the loop start set in block 2;
 *   guest_out[2] upload: both by DMA channel 4, to 0x1000 and 0x2000;
 *   guest_out[3] voice_setup(v, vol_r << 16 | vol_l, start << 16 | pitch,
 *     adsr_hi << 16 | adsr_lo);
 *   guest_out[4] key_on(mask), guest_out[5] key_off(mask): the last SPU
 *     access of the call;
 *   guest_out[6] irq_arm(unit): interrupt address, then the enable bit;
 *   guest_out[7] irq_ack: the enable bit off and on again;
 *   guest_out[8] spin(n): n reads of the SPU status with interrupts on;
 *   guest_out[9] reverb_on: a room-like reverb in the top 32 KiB of sound
 *     RAM fed by every voice and the CD input, and the CD input heard.
 * Results: guest_out[10] ENDX (after a spin), [11] SPU interrupts seen,
 * [12] the status register as the last spin read it. */
#include "../gpu/gpu_regs.h"

#define SPU16(off) (*(volatile u16*)(0x1F801C00u + (off)))
#define SPU_VOICE(v, r) SPU16(16u * (v) + (r))
#define SPU_MAIN_L SPU16(0x180)
#define SPU_MAIN_R SPU16(0x182)
#define SPU_REV_VOL_L SPU16(0x184)
#define SPU_REV_VOL_R SPU16(0x186)
#define SPU_KON SPU16(0x188)
#define SPU_KON_HI SPU16(0x18A)
#define SPU_KOFF SPU16(0x18C)
#define SPU_KOFF_HI SPU16(0x18E)
#define SPU_ENDX SPU16(0x19C)
#define SPU_ENDX_HI SPU16(0x19E)
#define SPU_EON SPU16(0x198)
#define SPU_EON_HI SPU16(0x19A)
#define SPU_MBASE SPU16(0x1A2)
#define SPU_IRQ_ADDR SPU16(0x1A4)
#define SPU_TRANSFER_ADDR SPU16(0x1A6)
#define SPU_CTRL SPU16(0x1AA)
#define SPU_TRANSFER_CTRL SPU16(0x1AC)
#define SPU_STAT SPU16(0x1AE)
#define SPU_CD_L SPU16(0x1B0)
#define SPU_CD_R SPU16(0x1B2)

#define DMA_CH_SPU 4u
#define CHCR_SPU_BLOCKS 0x01000201u

#define A_BLOCKS 12u
#define B_BLOCKS 8u

u32 sample_a[A_BLOCKS * 4];
u32 sample_b[B_BLOCKS * 4];

static volatile u32 s_spu_irqs;
static u32 s_seed;

static void on_irq(void)
{
    if (I_STAT & (1u << 9)) {
        s_spu_irqs++;
        I_STAT = ~(1u << 9);
    }
}

static u32 rnd(void)
{
    s_seed = s_seed * 1103515245u + 12345u;
    return s_seed >> 16;
}

static void make(u32* words, u32 blocks, u32 seed, u32 loop_block, u32 end_flags)
{
    u8* p = (u8*)words;
    u32 b, i;
    s_seed = seed;
    for (b = 0; b < blocks; b++) {
        u8* blk = p + 16u * b;
        blk[0] = (u8)(((b + seed) % 6u) << 4 | (4u + (b * 7u + seed) % 12u));
        blk[1] = (u8)((b == loop_block ? 4u : 0u) | (b == blocks - 1u ? end_flags : 0u));
        for (i = 2; i < 16; i++)
            blk[i] = (u8)rnd();
    }
}

void make_samples(void)
{
    make(sample_a, A_BLOCKS, 3u, 99u, 0x01u);
    make(sample_b, B_BLOCKS, 8u, 2u, 0x03u);
}

static void dma_to_spu(u32* src, u32 words, u32 units)
{
    SPU_TRANSFER_CTRL = 0x0004;
    SPU_TRANSFER_ADDR = (u16)units;
    SPU_CTRL = (u16)((SPU_CTRL & ~0x30u) | 0x20u); /* DMA write */
    DMA_MADR(DMA_CH_SPU) = (u32)src;
    DMA_BCR(DMA_CH_SPU) = (words / 16u) << 16 | 16u;
    DMA_CHCR(DMA_CH_SPU) = CHCR_SPU_BLOCKS;
    dma_wait(DMA_CH_SPU);
    SPU_CTRL = (u16)(SPU_CTRL & ~0x30u);
}

void upload(void)
{
    dma_to_spu(sample_a, A_BLOCKS * 4u, 0x1000u >> 3);
    dma_to_spu(sample_b, B_BLOCKS * 4u, 0x2000u >> 3);
}

void voice_setup(u32 v, u32 vol, u32 pitch_start, u32 adsr)
{
    SPU_VOICE(v, 0x0) = (u16)vol;
    SPU_VOICE(v, 0x2) = (u16)(vol >> 16);
    SPU_VOICE(v, 0x4) = (u16)pitch_start;
    SPU_VOICE(v, 0x6) = (u16)(pitch_start >> 16);
    SPU_VOICE(v, 0x8) = (u16)adsr;
    SPU_VOICE(v, 0xA) = (u16)(adsr >> 16);
}

void key_on(u32 mask)
{
    SPU_KON_HI = (u16)(mask >> 16);
    SPU_KON = (u16)mask;
}

void key_off(u32 mask)
{
    SPU_KOFF_HI = (u16)(mask >> 16);
    SPU_KOFF = (u16)mask;
}

void irq_arm(u32 unit)
{
    SPU_IRQ_ADDR = (u16)unit;
    SPU_CTRL = (u16)(SPU_CTRL | 0x40u);
}

void irq_ack(void)
{
    SPU_CTRL = (u16)(SPU_CTRL & ~0x40u);
    SPU_CTRL = (u16)(SPU_CTRL | 0x40u);
}

static const u16 k_reverb[32] = {
    0x007D, 0x005B, 0x6D80, 0x54B8, 0xBED0, 0x2000, 0x1800, 0xBA80, 0x5800, 0x5300, 0x04D6,
    0x0333, 0x03F0, 0x0227, 0x0374, 0x01EF, 0x0334, 0x01B5, 0x0200, 0x0180, 0x0120, 0x0110,
    0x00F0, 0x00E0, 0x00C0, 0x00B0, 0x01B4, 0x0136, 0x00B8, 0x005C, 0x8000, 0x8000,
};

void reverb_on(void)
{
    u32 i;
    for (i = 0; i < 32; i++)
        SPU16(0x1C0 + 2 * i) = k_reverb[i];
    SPU_MBASE = 0xF000;
    SPU_REV_VOL_L = 0x4000;
    SPU_REV_VOL_R = 0x3000;
    SPU_EON = 0xFFFF;
    SPU_EON_HI = 0x00FF;
    SPU_CD_L = 0x5000;
    SPU_CD_R = 0x4000;
    SPU_CTRL = (u16)(SPU_CTRL | 0x0085); /* reverb, CD into the reverb, CD on */
}

void spin(u32 n)
{
    u32 i, stat = 0;
    irq_sr_set(SR_IRQ_ON);
    for (i = 0; i < n; i++)
        stat = SPU_STAT;
    irq_sr_set(0);
    guest_out[10] = SPU_ENDX | (u32)SPU_ENDX_HI << 16;
    guest_out[11] = s_spu_irqs;
    guest_out[12] = stat;
}

int main(void)
{
    guest_out[1] = (u32)make_samples;
    guest_out[2] = (u32)upload;
    guest_out[3] = (u32)voice_setup;
    guest_out[4] = (u32)key_on;
    guest_out[5] = (u32)key_off;
    guest_out[6] = (u32)irq_arm;
    guest_out[7] = (u32)irq_ack;
    guest_out[8] = (u32)spin;
    guest_out[9] = (u32)reverb_on;
    irq_install(on_irq);
    I_STAT = 0;
    I_MASK = 1u << 9;
    dma_enable(DMA_CH_SPU);
    SPU_CTRL = 0;
    SPU_MAIN_L = 0x3FFF;
    SPU_MAIN_R = 0x3FFF;
    SPU_REV_VOL_L = 0;
    SPU_REV_VOL_R = 0;
    SPU_MBASE = 0xFFFE;
    SPU_CTRL = 0xC000; /* enabled, unmuted */
    return 0;
}
