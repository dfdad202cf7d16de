/* Pads read by the kernel at every vblank into InitPAD's buffers. The host
 * plugs an analog pad into port 1 (none into port 2) and changes its
 * buttons and sticks once the program has logged a few reads; a node of the
 * program's after the pad node logs every read. Then StopPAD, after which
 * the buffer holds still while the host makes the pad a digital one; a null
 * buffer; PAD_init, with the stack words it leaves, and PAD_dr, whose word
 * also goes to PAD_init's destination - address 0 when it gave none.
 * guest_out[n] records the results, guest_out[20..] the log. */
#include "kernel_api.h"

#define SPIN_LIMIT 20000000u
#define LOG_READS 8u
#define MARK 0x55u   /* a status no read leaves */

static volatile u8 s_pad1[0x22], s_pad2[0x22];
volatile u32 s_reads;  /* reads logged; the host watches it */
volatile u32 s_phase;  /* 1 while StopPAD holds; the host watches it */
static volatile u32 s_log[LOG_READS][2];
static volatile u32 s_vblanks;
static volatile u32 s_word;

/* Chain 3, after the pad node: a read took place when the status changed. */
static u32 log_read(void)
{
    if (s_pad1[0] == MARK)
        return 0;
    if (s_reads < LOG_READS) {
        s_log[s_reads][0] = s_pad1[0] | s_pad1[1] << 8 | s_pad1[2] << 16 | (u32)s_pad1[3] << 24;
        s_log[s_reads][1] = s_pad1[4] | s_pad1[5] << 8 | s_pad1[6] << 16 | (u32)s_pad1[7] << 24;
        s_reads++;
    }
    s_pad1[0] = MARK;
    return 0;
}
static IntNode s_log_node = {0, 0, log_read, 0};

static void on_vblank(void) { s_vblanks++; }

static void wait_vblanks(u32 n)
{
    u32 until = s_vblanks + n;
    for (u32 spins = 0; s_vblanks < until && spins < SPIN_LIMIT; spins++)
        ;
}

static void wait_read(volatile u8* b)
{
    b[0] = MARK;
    for (u32 spins = 0; b[0] == MARK && spins < SPIN_LIMIT; spins++)
        ;
}

/* pad_init_frame(type, dest, x, y, words): PAD_init called with its
 * caller's words [sp+8] and [sp+0Ch] set to 0x55555555; what they hold
 * after the call goes to words[0] and words[1]. */
u32 pad_init_frame(u32 type, u32* dest, u32 x, u32 y, u32* words);
__asm__("    .text\n"
        "    .set push\n"
        "    .set noreorder\n"
        "    .globl pad_init_frame\n"
        "    .type pad_init_frame, @function\n"
        "pad_init_frame:\n"
        "    addiu $sp, $sp, -32\n"
        "    sw    $ra, 28($sp)\n"
        "    sw    $s0, 24($sp)\n"
        "    lw    $s0, 48($sp)\n"
        "    lui   $t0, 0x5555\n"
        "    ori   $t0, $t0, 0x5555\n"
        "    sw    $t0, 8($sp)\n"
        "    jal   PAD_init\n"
        "    sw    $t0, 12($sp)\n"
        "    lw    $t0, 8($sp)\n"
        "    lw    $t1, 12($sp)\n"
        "    sw    $t0, 0($s0)\n"
        "    sw    $t1, 4($s0)\n"
        "    lw    $ra, 28($sp)\n"
        "    lw    $s0, 24($sp)\n"
        "    jr    $ra\n"
        "    addiu $sp, $sp, 32\n"
        "    .size pad_init_frame, .-pad_init_frame\n"
        "    .set pop\n");

int program(void)
{
    u32 words[2];
    EnterCriticalSection();
    EnableEvent(OpenEvent(RCntCNT3, EvSpINT, EvMdINTR, on_vblank));
    InitPAD((u8*)s_pad1, 0x22, (u8*)s_pad2, 0x22);
    guest_out[1] = s_pad1[0] | s_pad1[1] << 8 | s_pad2[0] << 16; /* zeroed */
    s_pad1[0] = MARK;
    SysEnqIntRP(3, &s_log_node);
    StartPAD();
    ExitCriticalSection();
    for (u32 spins = 0; s_reads < LOG_READS && spins < SPIN_LIMIT; spins++)
        ;
    guest_out[2] = s_pad2[0];
    for (u32 i = 0; i < LOG_READS; i++) {
        guest_out[20 + 2 * i] = s_log[i][0];
        guest_out[21 + 2 * i] = s_log[i][1];
    }

    /* Stopped: no read while the host changes the pad. */
    EnterCriticalSection();
    StopPAD();
    ExitCriticalSection();
    s_phase = 1;
    wait_vblanks(4);
    guest_out[3] = s_pad1[0];
    guest_out[4] = (u32)(s_pad1[1] | s_pad1[2] << 8 | s_pad1[3] << 16) == s_log[LOG_READS - 1][0] >> 8;
    s_phase = 2;

    /* A null buffer: port 1's reads go nowhere, port 2's still arrive. */
    u32 low[0x24 / 4];
    for (u32 i = 0; i < 0x24 / 4; i++)
        low[i] = ((volatile u32*)0x80000000u)[i];
    EnterCriticalSection();
    InitPAD(0, 0x22, (u8*)s_pad2, 0x22);
    StartPAD();
    ExitCriticalSection();
    wait_read(s_pad2);
    wait_read(s_pad2);
    guest_out[5] = s_pad2[0];
    guest_out[6] = 1;
    for (u32 i = 0; i < 0x24 / 4; i++)
        guest_out[6] &= low[i] == ((volatile u32*)0x80000000u)[i];

    /* PAD_init: an unknown type fails and leaves the words, a known one
     * leaves x and y in them. */
    EnterCriticalSection();
    StopPAD();
    guest_out[7] = pad_init_frame(0x12345678u, 0, 1, 2, words);
    guest_out[8] = words[0] == 0x55555555u && words[1] == 0x55555555u;
    guest_out[9] = pad_init_frame(0x20000000u, (u32*)&s_word, 0x1234, 0x5678, words);
    guest_out[10] = words[0];
    guest_out[11] = words[1];
    s_word = MARK;
    ExitCriticalSection();
    for (u32 spins = 0; s_word == MARK && spins < SPIN_LIMIT; spins++)
        ;
    guest_out[12] = PAD_dr();
    guest_out[13] = s_word;

    /* No destination: the node stores the word nowhere, PAD_dr at 0. */
    volatile u32* zero = (volatile u32*)0x80000000u;
    u32 keep = *zero;
    EnterCriticalSection();
    PAD_init(0x20000001u, 0, 0, 0);
    ExitCriticalSection();
    wait_vblanks(2);
    guest_out[14] = *zero == keep;
    guest_out[15] = PAD_dr();
    guest_out[16] = *zero;
    *zero = keep;
    EnterCriticalSection();
    StopPAD();
    return 0x600D;
}
