/* The interrupt chains as programs extend them: a node of their own in
 * chain 2 that acknowledges the vblank (its second function runs with the
 * first's result), a second node unlinked while it is not the chain's head,
 * a custom exit buffer whose code ends with ReturnFromException, the
 * default handler's event, and a line nobody acknowledges, which the kernel
 * masks. guest_out[n] records each result. */
#include "kernel_api.h"

#define SPIN_LIMIT 40000000u

static volatile u32 s_first, s_second, s_second_arg, s_other, s_hook, s_defint;
static u32 s_hook_stack[256];
static u32 s_hook_buf[12];

static u32 vblank_first(void)
{
    if (!(I_STAT & 1u))
        return 0;
    s_first++;
    I_STAT = ~1u;
    return 0x55;
}
static u32 vblank_second(u32 r)
{
    s_second++;
    s_second_arg = r;
    return 0;
}
static u32 other_first(void)
{
    s_other++;
    return 0;
}

static IntNode s_vblank_node = {0, vblank_second, vblank_first, 0};
static IntNode s_other_node = {0, 0, other_first, 0};

/* Entered by the kernel with the buffer's stack after every interrupt the
 * chains did not end themselves. */
static void hook_entry(void)
{
    s_hook++;
    ReturnFromException();
}

static void on_defint(void) { s_defint++; }

static void wait_until(volatile u32* v, u32 n)
{
    for (u32 spins = 0; *v < n && spins < SPIN_LIMIT; spins++)
        ;
}

int program(void)
{
    EnterCriticalSection();
    SysEnqIntRP(2, &s_other_node);
    SysEnqIntRP(2, &s_vblank_node);    /* the head now */
    for (u32 i = 0; i < 12; i++)
        s_hook_buf[i] = 0;
    s_hook_buf[0] = (u32)hook_entry;
    s_hook_buf[1] = (u32)&s_hook_stack[252];
    HookEntryInt(s_hook_buf);
    I_MASK = 1u;
    ExitCriticalSection();
    wait_until(&s_first, 3);
    guest_out[1] = s_first;
    guest_out[2] = s_second == s_first;
    guest_out[3] = s_second_arg;
    guest_out[4] = s_other >= s_first;  /* the chain went on past the head */
    guest_out[5] = s_hook == s_first;   /* the custom exit ran after each */

    EnterCriticalSection();
    SysDeqIntRP(2, &s_other_node);     /* not the head */
    u32 other_before = s_other;
    guest_out[6] = (u32)ResetEntryInt() != (u32)s_hook_buf;
    u32 hook_before = s_hook;
    ExitCriticalSection();
    wait_until(&s_first, 6);
    guest_out[7] = s_other == other_before;  /* unlinked */
    guest_out[8] = s_hook == hook_before;    /* the default exit again */

    /* The default handler's event for the vblank line, acknowledged by the
     * kernel once SetIrqAutoAck asks for it. */
    EnterCriticalSection();
    SysDeqIntRP(2, &s_vblank_node);
    EnableEvent(OpenEvent(0xF0000001u, 0x1000u, EvMdINTR, on_defint));
    SetIrqAutoAck(0, 1);
    ExitCriticalSection();
    wait_until(&s_defint, 3);
    guest_out[9] = s_defint >= 3;
    guest_out[10] = s_first;           /* the unlinked node saw none of them */

    /* Nobody acknowledges the line now: the kernel masks it. */
    EnterCriticalSection();
    SetIrqAutoAck(0, 0);
    ExitCriticalSection();
    u32 spins = 0;
    while ((I_MASK & 1u) && spins < SPIN_LIMIT)
        spins++;
    guest_out[11] = I_MASK & 1u;
    EnterCriticalSection();
    return 0x600D;
}
