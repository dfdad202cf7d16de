/* Runs on our BIOS: SYSCALLs with codes of 4 and more go to the exception
 * handler and return past themselves. guest_out[n] records each result. */
#include "guest.h"

u32 syscall_code(u32 code);
void syscall_site(void);
extern char syscall_site_insn[];

#define TCB_EPC 0x88u

/* The kernel's process control block pointer; its first word is the
 * current TCB. Read through a register: the address is not an object. */
static u32 current_tcb(void)
{
    u32 pcb_ptr = 0x108u;
    __asm__("" : "+r"(pcb_ptr));
    return **(volatile u32* volatile*)pcb_ptr;
}

int main(void)
{
    u32 sum = 0;
    /* Many in a row: each must come back once, in order, without leaving
     * anything behind that grows. */
    for (u32 k = 0; k < 600; k++)
        sum += syscall_code(4 + (k & 7u));
    guest_out[1] = sum;

    syscall_site();
    /* The kernel keeps the return address (EPC + 4) in the TCB. */
    guest_out[2] = *(volatile u32*)(current_tcb() + TCB_EPC);
    guest_out[3] = (u32)syscall_site_insn + 4u;
    return 0x600D;
}
