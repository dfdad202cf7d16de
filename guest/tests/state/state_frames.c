/* A machine that changes in every frame, for savestate round trips, with no
 * BIOS. main sets up the GPU, DMA, two root counters interrupting at their
 * targets, and the SPU with a looping sample; guest_out[1] is frame(): it
 * waits for the next vblank interrupt, then churns a work area of RAM,
 * draws through an ordering table by DMA, keys voices on and off, and
 * hashes what it can read back (registers the previous frame left in the
 * GPU, DMA, SIO and CD-ROM, the work area, a VRAM rectangle by GPUREAD, SPU
 * registers, the counters and its interrupt counts); last it leaves new
 * values in those registers for the next frame. The hash goes to
 * guest_out[2] and, with the frame's number, to the TTY. */
#include "../gpu/gpu_regs.h"

#define TTY (*(volatile u8*)0x1F802023u)
#define SPU16(off) (*(volatile u16*)(0x1F801C00u + (off)))
#define SPU_VOICE(v, r) SPU16(16u * (v) + (r))
#define SPU_KON SPU16(0x188)
#define SPU_KOFF SPU16(0x18C)
#define SPU_ENDX SPU16(0x19C)
#define SPU_TRANSFER_ADDR SPU16(0x1A6)
#define SPU_CTRL SPU16(0x1AA)
#define SPU_TRANSFER_CTRL SPU16(0x1AC)
#define SPU_STAT SPU16(0x1AE)
#define DMA_CH_SPU 4u
#define SIO_BAUD (*(volatile u16*)0x1F80104Eu)
#define CD_INDEX (*(volatile u8*)0x1F801800u)

#define WORK_WORDS 4096u
#define OT_LEN 4u

u32 work[WORK_WORDS];
static u32 ot[OT_LEN];
static u32 tri[5], fill[4];
static u32 sample[16 * 4];
static volatile u32 s_vblanks, s_timer_irqs;
static u32 s_frame, s_seed = 7u;

static void on_irq(void)
{
    u32 st = I_STAT;
    if (st & 1u)
        s_vblanks++;
    if (st & (3u << 5))
        s_timer_irqs++;
    I_STAT = ~(st & ((1u << 0) | (3u << 5)));
}

static u32 rnd(void)
{
    s_seed = s_seed * 1103515245u + 12345u;
    return s_seed >> 8;
}

static u32 mix(u32 h, u32 v) { return (h ^ v) * 16777619u; }

static void put_hex(u32 v, u32 digits)
{
    while (digits--)
        TTY = "0123456789abcdef"[(v >> (4 * digits)) & 15u];
}

static void put_text(const char* s)
{
    while (*s)
        TTY = (u8)*s++;
}

static void draw(void)
{
    u32 c = rnd() & 0xFFFFFFu;
    ot_clear(ot, OT_LEN);
    fill[1] = 0x02000000u | c;
    fill[2] = ((rnd() & 255u) << 16) | (rnd() & 511u & ~15u);
    fill[3] = (32u << 16) | 48u;
    ot_add(ot, 1, fill, 3);
    tri[1] = 0x20000000u | (c ^ 0x00FF00FFu);
    tri[2] = ((rnd() & 255u) << 16) | (rnd() & 255u);
    tri[3] = ((rnd() & 255u) << 16) | (rnd() & 255u);
    tri[4] = ((rnd() & 255u) << 16) | (rnd() & 255u);
    ot_add(ot, 2, tri, 4);
    ot_draw(ot, OT_LEN);
}

static u32 read_back(u32 h)
{
    u32 i;
    while (!(GPUSTAT & (1u << 26)))
        ;
    GP0 = 0xC0000000u;
    GP0 = (s_frame & 63u) << 16 | ((s_frame * 16u) & 255u);
    GP0 = (8u << 16) | 32u;
    for (i = 0; i < 8u * 32u / 2u; i++)
        h = mix(h, GPUREAD);
    return h;
}

void frame(void)
{
    u32 i, h = 2166136261u, v = s_vblanks;
    irq_sr_set(SR_IRQ_ON);
    while (s_vblanks == v)
        ;
    irq_sr_set(0);
    h = mix(h, GPUSTAT & 0x7FFu);
    h = mix(h, DMA_MADR(0));
    h = mix(h, DMA_DPCR);
    h = mix(h, SIO_BAUD);
    h = mix(h, CD_INDEX);
    s_frame++;
    for (i = 0; i < 256u; i++)
        work[rnd() & (WORK_WORDS - 1u)] += rnd() ^ s_frame;
    draw();
    if ((s_frame & 3u) == 1u)
        SPU_KON = (u16)(1u << (s_frame >> 2 & 3u));
    if ((s_frame & 3u) == 3u)
        SPU_KOFF = (u16)(1u << (s_frame >> 2 & 3u));
    for (i = 0; i < WORK_WORDS; i++)
        h = mix(h, work[i]);
    h = read_back(h);
    h = mix(h, SPU_ENDX);
    h = mix(h, SPU_STAT);
    for (i = 0; i < 4u; i++)
        h = mix(h, SPU_VOICE(i, 0xC));
    for (i = 0; i < 3u; i++)
        h = mix(h, TIMER_COUNT(i) & 0xFFFFu);
    h = mix(h, s_timer_irqs);
    h = mix(h, s_vblanks);
    guest_out[2] = h;
    GP0 = 0xE1000400u | (s_frame & 0x1FFu);
    DMA_MADR(0) = 0x80000000u | (s_frame << 4);
    DMA_DPCR = (DMA_DPCR & ~7u) | ((s_frame + (s_frame >> 3)) & 7u);
    SIO_BAUD = (u16)(0x88u + s_frame);
    CD_INDEX = (u8)((s_frame + (s_frame >> 3)) & 3u);
    put_text("frame ");
    put_hex(s_frame, 4);
    put_text(" ");
    put_hex(h, 8);
    put_text("\n");
}

static void spu_setup(void)
{
    u32 i, v;
    u8* p = (u8*)sample;
    for (i = 0; i < sizeof sample; i++)
        p[i] = (u8)rnd();
    for (i = 0; i < 16u; i++)
        p[16u * i + 0] = (u8)(0x10u | (i % 12u)), p[16u * i + 1] = i == 0 ? 4u : i == 15u ? 3u : 0u;
    SPU_CTRL = 0xC000u;
    SPU_TRANSFER_CTRL = 0x0004u;
    SPU_TRANSFER_ADDR = 0x1000u >> 3;
    SPU_CTRL = 0xC020u; /* DMA write */
    DMA_MADR(DMA_CH_SPU) = (u32)sample;
    DMA_BCR(DMA_CH_SPU) = (sizeof sample / 4u / 16u) << 16 | 16u;
    DMA_CHCR(DMA_CH_SPU) = 0x01000201u;
    dma_wait(DMA_CH_SPU);
    SPU_CTRL = 0xC000u;
    SPU16(0x180) = 0x3FFFu;
    SPU16(0x182) = 0x3FFFu;
    for (v = 0; v < 4u; v++) {
        SPU_VOICE(v, 0x0) = 0x2000u;
        SPU_VOICE(v, 0x2) = 0x1800u;
        SPU_VOICE(v, 0x4) = (u16)(0x0800u + 0x300u * v);
        SPU_VOICE(v, 0x6) = 0x1000u >> 3;
        SPU_VOICE(v, 0x8) = 0x9F1Fu;
        SPU_VOICE(v, 0xA) = 0x1FC2u;
    }
}

int main(void)
{
    guest_out[1] = (u32)frame;
    irq_install(on_irq);
    I_STAT = 0;
    I_MASK = (1u << 0) | (3u << 5);
    dma_enable(DMA_CH_GPU);
    dma_enable(DMA_CH_OTC);
    dma_enable(DMA_CH_SPU);
    GP0 = 0xE1000400u; /* drawing to the display area allowed */
    GP0 = 0xE3000000u;
    GP0 = 0xE4000000u | (511u << 10) | 1023u;
    GP0 = 0xE5000000u;
    TIMER_TARGET(1) = 37u;
    TIMER_MODE(1) = 0x0158u; /* hblanks, reset and interrupt at the target, repeated */
    TIMER_TARGET(2) = 5000u;
    TIMER_MODE(2) = 0x0258u; /* system clock / 8 */
    spu_setup();
    return 0;
}
