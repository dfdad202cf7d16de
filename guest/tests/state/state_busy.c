/* Devices kept busy across a savestate, for round trips that save between
 * any two steps. The host puts a scenario number into guest_out[1] before
 * main, which sets that scenario up and publishes step() in guest_out[1].
 * Each step does a little of the device's work, logs what the device
 * answered into RAM, lets time pass, and returns with the device mid-
 * operation: a command in flight, a transfer not waited for, a byte still
 * shifting, an interrupt not yet acknowledged. guest_out[2] is a hash of
 * what the step saw, also printed with the step's number.
 *
 *   0 CD-ROM: ReadN streaming sectors, each taken half in one step and half
 *     in the next, some interrupts left unacknowledged over several steps'
 *     ends and acknowledged just before one ends, then Pause.
 *   1 SPU: voices keyed on and off with slow envelopes, reverb on, the SPU
 *     interrupt armed on a looping sample, a DMA write started every step.
 *   2 SIO: a pad poll and a memory-card sector write, one byte per step,
 *     each sent just before the step ends.
 *   3 MDEC: macroblocks decoded by DMA in and out, started and not waited.
 *   4 GPU, timers, GTE and interrupts: an upload by block DMA not waited,
 *     drawing by list DMA, the counters in sync modes interrupting at their
 *     targets, a GTE command issued just before the step ends, and pending
 *     interrupt lines left unacknowledged over it. */
#include "../cdrom/cd.h"
#include "../gpu/gpu_regs.h"
#include "gte.h"

#define TTY (*(volatile u8*)0x1F802023u)
#define SPU16(off) (*(volatile u16*)(0x1F801C00u + (off)))
#define SPU_VOICE(v, r) SPU16(16u * (v) + (r))
#define SPU_CTRL SPU16(0x1AA)
#define SPU_STAT SPU16(0x1AE)
#define DMA_CH_SPU 4u
#define SIO_DATA (*(volatile u8*)0x1F801040u)
#define SIO_STAT (*(volatile u16*)0x1F801044u)
#define SIO_CTRL (*(volatile u16*)0x1F80104Au)
#define MDEC_DATA (*(volatile u32*)0x1F801820u)
#define MDEC_CTRL (*(volatile u32*)0x1F801824u)

#define IRQ_SPU 0x200u
#define IRQ_SIO 0x80u
#define SPIN 6000u

enum { SC_CD, SC_SPU, SC_SIO, SC_MDEC, SC_MISC };

static u32 s_scenario, s_step, s_seed = 11u, s_hash, s_done;
static volatile u32 s_irqs[11];

static u32 rnd(void)
{
    s_seed = s_seed * 1103515245u + 12345u;
    return s_seed >> 8;
}

static void mix(u32 v) { s_hash = (s_hash ^ v) * 16777619u; }

static void put_hex(u32 v, u32 digits)
{
    while (digits--)
        TTY = "0123456789abcdef"[(v >> (4 * digits)) & 15u];
}

/* Time passes with the device left to itself; what stood in I_STAT when
 * it ended is part of the step's hash. */
static void spin(u32 n)
{
    u32 i;
    for (i = 0; i < n; i++)
        __asm__ volatile("nop");
    mix(I_STAT);
}

/* ---- CD-ROM ---------------------------------------------------------------------- */

static u8 s_sector[2048];
static u32 s_cd_sectors, s_cd_half, s_cd_hold, s_cd_paused;

static void cd_setup(void)
{
    u8 p = 0x80; /* double speed */
    cd_command(CD_SETMODE, &p, 1, 0);
    cd_setloc(16);
    cd_send(CD_READN, 0, 0); /* its answers come in the steps */
}

/* A sector's first bytes; the rest stay in the buffer over the step's end. */
static void cd_read_head(void)
{
    u32 i;
    CD_INDEX = 0;
    CD_REG3 = 0x80;
    for (i = 0; i < 512u; i++)
        s_sector[i] = CD_REG2;
}

static void cd_read_rest(void)
{
    u32 i;
    CD_INDEX = 0;
    for (i = 512u; i < 2048u; i++)
        s_sector[i] = CD_REG2;
    CD_REG3 = 0x00;
    for (i = 0; i < 2048u; i += 4)
        mix(s_sector[i] | s_sector[i + 1] << 8 | s_sector[i + 2] << 16 | (u32)s_sector[i + 3] << 24);
}

static void cd_step(void)
{
    u32 t, type;
    if (s_cd_half) {
        cd_read_rest();
        s_cd_half = 0;
        if (s_cd_sectors == 6u && !s_cd_paused) {
            cd_send(CD_PAUSE, 0, 0);
            s_cd_paused = 1;
        }
    }
    for (t = 0; t < SPIN && !(I_STAT & IRQ_CDROM); t++)
        ;
    mix(t);
    if (!(I_STAT & IRQ_CDROM))
        return;
    if (s_cd_hold) {
        /* Held unacknowledged over a few steps' ends, then acknowledged
         * just before one ends. */
        mix(0xC0DEu);
        if (--s_cd_hold == 0)
            mix(cd_take(CD_READN));
        return;
    }
    type = cd_take(s_cd_paused ? CD_PAUSE : CD_READN);
    mix(type);
    mix(cd_resp[0]);
    if (type == 1 && !s_cd_paused) {
        cd_read_head();
        s_cd_half = 1;
        s_cd_hold = ++s_cd_sectors % 3u == 1u ? 8u : 0u;
        s_done = s_cd_sectors;
    } else if (s_cd_paused) {
        s_done += 0x100u;
    }
}

/* ---- SPU ------------------------------------------------------------------------- */

static u32 s_sample[16 * 8];
static u32 s_stream[64];

static void spu_dma_start(u32 spu_addr, const u32* src, u32 words)
{
    SPU16(0x1A6) = (u16)(spu_addr >> 3);
    DMA_MADR(DMA_CH_SPU) = (u32)src;
    DMA_BCR(DMA_CH_SPU) = (words / 16u) << 16 | 16u;
    DMA_CHCR(DMA_CH_SPU) = 0x01000201u;
}

static void spu_setup(void)
{
    u32 i, v;
    u8* p = (u8*)s_sample;
    for (i = 0; i < sizeof s_sample; i++)
        p[i] = (u8)rnd();
    for (i = 0; i < 8u; i++)
        p[16u * i + 0] = (u8)(0x20u | (i % 9u)), p[16u * i + 1] = i == 0 ? 4u : i == 7u ? 3u : 0u;
    dma_enable(DMA_CH_SPU);
    SPU_CTRL = 0xC000u;
    SPU16(0x1AC) = 0x0004u;
    SPU_CTRL = 0xC020u; /* DMA write */
    spu_dma_start(0x1000u, s_sample, sizeof s_sample / 4u);
    dma_wait(DMA_CH_SPU);
    SPU16(0x180) = 0x3FFFu;
    SPU16(0x182) = 0x3FFFu;
    SPU16(0x184) = 0x2000u; /* reverb output volume */
    SPU16(0x186) = 0x2000u;
    SPU16(0x1A2) = 0xF000u; /* reverb work area from 0x78000 */
    for (i = 0; i < 32u; i++)
        SPU16(0x1C0 + 2u * i) = (u16)(i < 2u ? 0x00E0u + i : (i * 0x0813u) & 0x1FFFu);
    SPU16(0x198) = 0x000Fu; /* reverb for voices 0-3 */
    SPU16(0x1A4) = (0x1000u + 16u * 5u) >> 3; /* the interrupt inside the loop */
    for (v = 0; v < 4u; v++) {
        SPU_VOICE(v, 0x0) = 0x3000u;
        SPU_VOICE(v, 0x2) = 0x2800u;
        SPU_VOICE(v, 0x4) = (u16)(0x2000u + 0x400u * v);
        SPU_VOICE(v, 0x6) = 0x1000u >> 3;
        SPU_VOICE(v, 0x8) = (u16)(((12u + v) << 10) | 0x088u); /* attacks longer than the run, by the rate counter */
        SPU_VOICE(v, 0xA) = (u16)(0x5FC0u | (0x0Au + v));       /* slow sustain and release */
    }
    SPU_CTRL = 0xC0E0u; /* reverb and the interrupt on, DMA write */
    SPU16(0x188) = 0x0003u;
}

static void spu_step(void)
{
    u32 i;
    dma_wait(DMA_CH_SPU);
    if (I_STAT & IRQ_SPU) {
        s_done = ++s_irqs[9];
        SPU_CTRL = 0xC0A0u; /* acknowledge, then arm again */
        SPU_CTRL = 0xC0E0u;
        I_STAT = ~IRQ_SPU;
    }
    if (s_step % 5u == 2u)
        SPU16(0x188) = (u16)(1u << (s_step / 5u % 4u));
    if (s_step % 7u == 4u)
        SPU16(0x18C) = (u16)(1u << (s_step / 7u % 4u));
    mix(SPU16(0x19C));
    mix(SPU_STAT);
    mix(s_irqs[9]);
    for (i = 0; i < 4u; i++)
        mix(SPU_VOICE(i, 0xC));
    for (i = 0; i < 64u; i++)
        s_stream[i] = rnd();
    spu_dma_start(0x2000u + 0x100u * (s_step & 7u), s_stream, 64u);
    spin(3u * SPIN);
}

/* ---- SIO: pad and card, a byte a step --------------------------------------------- */

static u8 s_sio_bytes[160];
static u32 s_sio_len, s_sio_at, s_sio_wait;

static void sio_setup(void)
{
    u32 i, chk = 0x00 ^ 0x21;
    static const u8 pad[5] = {0x01, 0x42, 0x00, 0x00, 0x00};
    static const u8 head[6] = {0x81, 0x57, 0x00, 0x00, 0x00, 0x21};
    for (i = 0; i < 5u; i++)
        s_sio_bytes[s_sio_len++] = pad[i];
    for (i = 0; i < 6u; i++)
        s_sio_bytes[s_sio_len++] = head[i];
    for (i = 0; i < 128u; i++) {
        u8 b = (u8)rnd();
        chk ^= b;
        s_sio_bytes[s_sio_len++] = b;
    }
    s_sio_bytes[s_sio_len++] = (u8)chk;
    for (i = 0; i < 3u; i++)
        s_sio_bytes[s_sio_len++] = 0;
}

/* Takes up the byte the last step left shifting, then sends the next;
 * the pad's exchange is bytes 0-4, the card's 5 to the end. */
static void sio_step(void)
{
    u32 t, acked = 0;
    if (s_sio_wait) {
        while (!(SIO_STAT & 2u))
            ;
        mix(SIO_DATA);
        for (t = 0; t < 400u; t++)
            if (I_STAT & IRQ_SIO)
                break;
        acked = (I_STAT & IRQ_SIO) != 0;
        mix(acked);
        if (acked) {
            s_done++;
            SIO_CTRL = 0x1013u;
            I_STAT = ~IRQ_SIO;
        }
        s_sio_wait = 0;
        if (s_sio_at == 5u || s_sio_at == s_sio_len)
            SIO_CTRL = 0; /* the exchange ends */
    }
    if (s_sio_at < s_sio_len) {
        if (s_sio_at == 0 || s_sio_at == 5u)
            SIO_CTRL = 0x1003u;
        SIO_DATA = s_sio_bytes[s_sio_at++];
        s_sio_wait = 1;
    }
    spin(s_step & 1u ? 20u : 3u);
}

/* ---- MDEC ------------------------------------------------------------------------- */

#define MB 4u
static u32 s_mdec_in[1 + 6u * MB];
static u32 s_mdec_out[192u * MB];
static u32 s_mdec_busy;

static void mdec_setup(void)
{
    u32 i;
    MDEC_CTRL = 0x80000000u;
    MDEC_DATA = 0x40000001u;
    for (i = 0; i < 32u; i++)
        MDEC_DATA = 0x01010101u * (1u + (i & 7u));
    MDEC_DATA = 0x60000000u;
    for (i = 0; i < 32u; i++)
        MDEC_DATA = ((0x5A82u - 37u * i) & 0xFFFFu) | (0x7D8Au - 41u * i) << 16;
    MDEC_CTRL = 0x60000000u; /* DMA in and out */
    DMA_DPCR |= 0x88u;
}

static void mdec_step(void)
{
    u32 i;
    if (s_mdec_busy) {
        for (i = 0; i < 200000u && ((DMA_CHCR(0) | DMA_CHCR(1)) & DMA_BUSY); i++)
            ;
        mix(i);
        for (i = 0; i < 192u * MB; i += 7)
            mix(s_mdec_out[i]);
        s_mdec_busy = 0;
        s_done += !(DMA_CHCR(1) & DMA_BUSY);
    }
    if (s_step % 3u == 0) {
        s_mdec_in[0] = 0x30000000u | (6u * MB); /* decode, 24-bit */
        for (i = 0; i < 6u * MB; i++)
            s_mdec_in[1 + i] = 0xFE000000u | (0x0400u | (rnd() & 0x1FFu)); /* DC, then the block's end */
        DMA_MADR(1) = (u32)s_mdec_out;
        DMA_BCR(1) = (192u * MB / 32u) << 16 | 32u;
        DMA_CHCR(1) = 0x01000200u;
        DMA_MADR(0) = (u32)s_mdec_in;
        DMA_BCR(0) = (1u + 6u * MB) / 5u << 16 | 5u;
        DMA_CHCR(0) = 0x01000201u;
        s_mdec_busy = 1;
    }
    mix(MDEC_CTRL);
    spin(SPIN / 4u);
}

/* ---- GPU, counters, GTE and interrupts ------------------------------------------------ */

#define OT_LEN 8u
static u32 s_ot[OT_LEN];
static u32 s_prims[OT_LEN][5];
static u32 s_image[8 * 16 / 2];

static void on_irq(void)
{
    u32 st = I_STAT, i, served = st & 0x79u;
    for (i = 0; i < 7u; i++)
        if (served & (1u << i))
            s_irqs[i]++;
    I_STAT = ~served;
}

static void sr(u32 v) { __asm__ volatile("mtc0 %0, $12" ::"r"(v | 0x40000000u)); }

static void misc_setup(void)
{
    irq_install(on_irq);
    I_STAT = 0;
    I_MASK = 0x79u; /* vblank, DMA, the three counters */
    dma_enable(DMA_CH_GPU);
    dma_enable(DMA_CH_OTC);
    DMA_DICR = 0x00840000u; /* channel 2's completion interrupts */
    GP0 = 0xE1000400u;
    GP0 = 0xE3000000u;
    GP0 = 0xE4000000u | (511u << 10) | 1023u;
    GP0 = 0xE5000000u;
    TIMER_TARGET(0) = 300u;
    TIMER_MODE(0) = 0x0153u; /* dot clock, reset to 0 at hblank, interrupt at the target, toggled */
    TIMER_TARGET(1) = 5u;
    TIMER_MODE(1) = 0x01D3u; /* hblanks, reset at vblank, interrupt pulses at the target, repeated */
    TIMER_TARGET(2) = 700u;
    TIMER_MODE(2) = 0x0258u; /* system clock / 8 */
    gte_enable();
    gte_ctc(0, 0x00000FFFu);
    gte_ctc(2, 0x00001000u);
    gte_ctc(4, 0x00001000u);
    gte_ctc(26, 0x00000200u);
    gte_ctc(24, 0x00A00000u);
    gte_ctc(25, 0x00780000u);
}

static void misc_step(void)
{
    u32 i, k, v;
    sr(SR_IRQ_ON);
    dma_wait(DMA_CH_GPU);
    /* Drawing, by a list walk; the upload after it is left to finish. */
    DMA_MADR(DMA_CH_OTC) = (u32)&s_ot[OT_LEN - 1];
    DMA_BCR(DMA_CH_OTC) = OT_LEN;
    DMA_CHCR(DMA_CH_OTC) = CHCR_OTC;
    dma_wait(DMA_CH_OTC);
    for (k = 0; k < OT_LEN; k++) {
        u32* p = s_prims[k];
        p[1] = 0x20000000u | (rnd() & 0xFFFFFFu);
        p[2] = (rnd() & 0xFFu) << 16 | (rnd() & 0xFFu);
        p[3] = (rnd() & 0xFFu) << 16 | (rnd() & 0xFFu);
        p[4] = (rnd() & 0xFFu) << 16 | (rnd() & 0xFFu);
        ot_add(s_ot, k, p, 4);
    }
    ot_draw(s_ot, OT_LEN);
    for (i = 0; i < sizeof s_image / 4u; i++)
        s_image[i] = rnd();
    GP0 = 0xA0000000u;
    GP0 = (rnd() & 255u) << 16 | (rnd() & 511u);
    GP0 = 8u << 16 | 16u;
    DMA_MADR(DMA_CH_GPU) = (u32)s_image;
    DMA_BCR(DMA_CH_GPU) = (sizeof s_image / 4u / 16u) << 16 | 16u;
    GPU_GP1 = 0x04000002u; /* DMA to GP0 */
    DMA_CHCR(DMA_CH_GPU) = CHCR_GPU_BLOCKS;
    spin(SPIN);
    sr(0);
    for (i = 0; i < 3u; i++)
        mix(TIMER_COUNT(i) & 0xFFFFu), mix(TIMER_MODE(i) & 0x1C00u);
    for (i = 0; i < 7u; i++)
        mix(s_irqs[i]);
    mix(DMA_DICR);
    /* A projection whose results the next step reads back. */
    gte_mfc(14, v);
    mix(v);
    gte_mfc(19, v);
    mix(v);
    gte_ctc(5, rnd() & 0xFFFu);
    v = (rnd() & 0x3FFu) | (rnd() & 0x3FFu) << 16;
    gte_mtc(0, v);
    gte_mtc(1, 0x0300u | (rnd() & 0xFFu));
    gte_cmd(GTE_RTPS);
    for (i = 0, s_done = 0; i < 7u; i++)
        s_done |= s_irqs[i] ? 1u << i : 0u;
    if (s_step & 1u)
        I_MASK = 0x59u; /* counter 1's line held back a while */
    else
        I_MASK = 0x79u;
}

/* ---- the step --------------------------------------------------------------------- */

void step(void)
{
    s_hash = 2166136261u;
    switch (s_scenario) {
    case SC_CD: cd_step(); break;
    case SC_SPU: spu_step(); break;
    case SC_SIO: sio_step(); break;
    case SC_MDEC: mdec_step(); break;
    default: misc_step(); break;
    }
    s_step++;
    guest_out[2] = s_hash;
    guest_out[3] = s_done;
    put_hex(s_step, 4);
    TTY = ' ';
    put_hex(s_hash, 8);
    TTY = '\n';
}

int main(void)
{
    s_scenario = guest_out[1];
    guest_out[1] = (u32)step;
    switch (s_scenario) {
    case SC_CD: cd_setup(); break;
    case SC_SPU: spu_setup(); break;
    case SC_SIO: sio_setup(); break;
    case SC_MDEC: mdec_setup(); break;
    default: misc_setup(); break;
    }
    return 0;
}
