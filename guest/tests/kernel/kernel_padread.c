/* The kernel's pad read, timed at every vblank: InitPAD with the buffer
 * sizes the host gives (guest_out[1] and [2]); a node of the program's
 * before the pad node in chain 2 and one after it in chain 3 read root
 * counter 2, which counts the system clock. The host plugs pads and makes
 * them fail. guest_out[n] records what the buffers held and the read's
 * cycles. */
#include "kernel_api.h"

#define SPIN_LIMIT 40000000u
#define READS 6u
#define GUARD 0xA5u
#define RCNT2 (*(volatile u32*)0x1F801120u)

/* The node stores 0x22 bytes; the bytes past them must stay. */
static volatile u8 s_pad1[0x22 + 2], s_pad2[0x22 + 2];
static volatile u32 s_start, s_timing, s_reads, s_max, s_last;

static u32 before_read(void)
{
    if (I_STAT & I_MASK & 1u) {
        s_start = RCNT2;
        s_timing = 1;
    }
    return 0;
}
static u32 after_read(void)
{
    if (s_timing) {
        u32 c = (RCNT2 - s_start) & 0xFFFFu;
        s_timing = 0;
        s_last = c;
        if (c > s_max)
            s_max = c;
        s_reads++;
    }
    return 0;
}
static IntNode s_before = {0, 0, before_read, 0};
static IntNode s_after = {0, 0, after_read, 0};

int program(void)
{
    for (u32 i = 0; i < sizeof s_pad1; i++)
        s_pad1[i] = s_pad2[i] = GUARD;
    EnterCriticalSection();
    TIMER_MODE(2) = 0;
    InitPAD((u8*)s_pad1, guest_out[1], (u8*)s_pad2, guest_out[2]);
    StartPAD();
    SysEnqIntRP(2, &s_before);
    SysEnqIntRP(3, &s_after);
    ExitCriticalSection();
    for (u32 spins = 0; s_reads < READS && spins < SPIN_LIMIT; spins++)
        ;
    EnterCriticalSection();
    StopPAD();
    SysDeqIntRP(2, &s_before);
    SysDeqIntRP(3, &s_after);
    guest_out[3] = s_pad1[0];
    guest_out[4] = s_pad1[1];
    guest_out[5] = s_pad2[0];
    guest_out[6] = s_pad2[1];
    guest_out[7] = s_pad1[0x22] == GUARD && s_pad1[0x23] == GUARD && s_pad2[0x22] == GUARD && s_pad2[0x23] == GUARD;
    guest_out[8] = s_max;
    guest_out[9] = s_last;
    guest_out[10] = s_reads;
    return 0x600D;
}
