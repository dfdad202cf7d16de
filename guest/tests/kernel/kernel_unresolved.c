/* An exception that is neither an interrupt nor a system call: a reserved
 * instruction. The kernel delivers the exception event and calls the A0
 * table's slot 0x40. With guest_out[1] = 1 the program has put its own
 * function there first, which edits the saved thread state so that the
 * thread resumes elsewhere; otherwise the kernel's own function reports the
 * exception and halts. */
#include "kernel_api.h"

#define A0_TABLE ((volatile u32*)0x80000200u)

static volatile u32 s_events;

static void on_exception(void) { s_events++; }

static void resumed(void)
{
    guest_out[4] = s_events;
    guest_out[5] = 0x600D;
    bios_exit(0);
}

/* In place of SystemErrorUnresolvedException: the cause and EPC of the
 * exception from the thread block, and a new resume address there. */
static void unresolved(void)
{
    u32* tcb = CUR_TCB();
    guest_out[2] = (tcb[0x98 / 4] >> 2) & 31u;
    guest_out[3] = tcb[0x88 / 4];
    tcb[0x88 / 4] = (u32)resumed;
}

int main(void)
{
    EnterCriticalSection();
    EnableEvent(OpenEvent(ExcClass, EvSpUNRESOLVED, EvMdINTR, on_exception));
    if (guest_out[1] == 1)
        A0_TABLE[0x40] = (u32)unresolved;
    __asm__ volatile(".globl reserved_word\nreserved_word: .word 0xFC000000");
    guest_out[6] = 0xBAD; /* never reached */
    return 0;
}
