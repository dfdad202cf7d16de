/* The kernel's patch sites as programs use them: P, the ChangeClearPAD
 * entry of the table GetB0Table gives, and H, the exception handler's
 * entry of the table GetC0Table gives, with words written and functions
 * called at the console's offsets from them. The host plugs a digital pad
 * into port 1, none into port 2; a node of the program's after the pad
 * node counts the vblanks it finds still pending and acknowledges them.
 * guest_out[n] records each result. */
#include "kernel_api.h"

#define SPIN_LIMIT 40000000u
#define MARK 0x55u

static volatile u8 s_pad1[0x22], s_pad2[0x22];
static volatile u32 s_vblanks, s_pending, s_calls_a, s_calls_b;

static void on_vblank(void) { s_vblanks++; }

static u32 own_vblank(void)
{
    if (!(I_STAT & I_MASK & 1u))
        return 0;
    s_pending++;
    I_STAT = ~1u;
    return 0;
}
static IntNode s_own = {0, 0, own_vblank, 0};

static void count_a(void) { s_calls_a++; }
static void count_b(void) { s_calls_b++; }

static void wait_vblanks(u32 n)
{
    u32 until = s_vblanks + n;
    for (u32 spins = 0; s_vblanks < until && spins < SPIN_LIMIT; spins++)
        ;
}

static void fill(volatile u32* at, u32 words, u32 w)
{
    for (u32 i = 0; i < words; i++)
        at[i] = w;
}

/* Marks both buffers, lets three vblanks pass and leaves the pending count
 * of those. */
static void three_vblanks(void)
{
    s_pad1[0] = s_pad2[0] = MARK;
    s_pending = 0;
    wait_vblanks(3);
}

int program(void)
{
    EnterCriticalSection();
    EnableEvent(OpenEvent(RCntCNT3, EvSpINT, EvMdINTR, on_vblank));
    InitPAD((u8*)s_pad1, 0x22, (u8*)s_pad2, 0x22);
    StartPAD();
    SysEnqIntRP(3, &s_own);
    ExitCriticalSection();
    /* Volatile: the kernel reads what is written, between the writes. */
    volatile u32* p = (volatile u32*)GetB0Table()[0x5B];
    volatile u32* h = (volatile u32*)GetC0Table()[0x06];
    guest_out[1] = (u32)p;
    guest_out[2] = (u32)h;

    /* As built: port 2's failed read reads 0xFF and the pad node
     * acknowledges the vblank, unless ChangeClearPAD(0) says otherwise. */
    three_vblanks();
    guest_out[3] = s_pad2[0];
    guest_out[4] = s_pending;
    ChangeClearPAD(0);
    three_vblanks();
    guest_out[5] = s_pending;
    ChangeClearPAD(1);

    /* The failed read's handling removed: port 2's buffer stays as it
     * was; port 1 is read as before. */
    fill(p + 0x594 / 4, 11, 0);
    three_vblanks();
    guest_out[6] = s_pad2[0];
    guest_out[7] = s_pad1[0];

    /* The acknowledge removed: the vblank stays pending for the program's
     * own handler, ChangeClearPAD(1) as it is. */
    fill(p + 0x62C / 4, 9, 0);
    three_vblanks();
    guest_out[8] = s_pending;

    /* The pad enable flag cleared: nothing read; set: read again. */
    ((void (*)(void))(p + 0x894 / 4))();
    three_vblanks();
    guest_out[9] = s_pad1[0];
    ((void (*)(void))(p + 0x884 / 4))();
    three_vblanks();
    guest_out[10] = s_pad1[0];

    /* SetPadOutput returns. */
    static u8 out1[8], out2[8];
    ((void (*)(u8*, u32, u8*, u32))(p + 0x7A0 / 4))(out1, 0, out2, 0);
    guest_out[11] = 1;

    /* A pattern the kernel does not know at the failed read's site: it is
     * reported once, and the site is taken as built. */
    p[0x594 / 4 + 3] = 0x12345678u;
    three_vblanks();
    guest_out[12] = s_pad2[0];
    three_vblanks();

    /* A call at every exception, in both forms programs write; NOPs end it. */
    u32 a = (u32)count_a, b = (u32)count_b;
    h[0x80 / 4] = 0x0C000000u | (a & 0x0FFFFFFFu) >> 2;
    three_vblanks();
    guest_out[13] = s_calls_a >= 3;
    u32 calls_a = s_calls_a;
    h[0x80 / 4] = 0x3C080000u | ((b + 0x8000u) >> 16);  /* lui t0 */
    h[0x84 / 4] = 0x25080000u | (b & 0xFFFFu);           /* addiu t0, t0 */
    h[0x88 / 4] = 0x0100F809u;                           /* jalr t0 */
    three_vblanks();
    guest_out[14] = s_calls_b >= 3;
    guest_out[15] = s_calls_a == calls_a;
    fill(h + 0x80 / 4, 4, 0);
    calls_a = s_calls_a;
    u32 calls_b = s_calls_b;
    three_vblanks();
    guest_out[16] = s_calls_a == calls_a && s_calls_b == calls_b;

    /* Words no call: reported once, never run. */
    fill(h + 0x80 / 4, 4, 0xFFFFFFFFu);
    three_vblanks();
    guest_out[17] = s_pad1[0];
    fill(h + 0x80 / 4, 4, 0);

    /* The card sites and the pad output's words take whatever a program
     * writes; the kernel goes on. E is where H+70/74's lui and addiu point. */
    u32 e = h[0x70 / 4] << 16;
    e += (u32)(s32)(s16)(h[0x74 / 4] & 0xFFFFu);
    guest_out[18] = e;
    fill((volatile u32*)(e + 0x28), 5, 0xFFFFFFFFu);
    fill(h + 0x70 / 4, 3, 0);
    fill(p + 0x9C8 / 4, 5, 0xFFFFFFFFu);
    fill(p + 0x1988 / 4, 1, 0);
    fill(p + 0x3D8 / 4, 4, 0xFFFFFFFFu);
    fill(p + 0x4E0 / 4, 4, 0xFFFFFFFFu);
    three_vblanks();
    guest_out[19] = s_pad1[0];
    guest_out[20] = s_pad2[0];

    EnterCriticalSection();
    StopPAD();
    SysDeqIntRP(3, &s_own);
    return 0x600D;
}
