/* Boot: installs the kernel in low RAM - its code and tables copied from the
 * ROM, the exception vector, the A0/B0/C0 call vectors, the process and
 * thread control blocks - and leaves BEV, so that exceptions reach the
 * kernel through RAM. */
#include "bios.h"

/* lui t0, hi / addiu t0, t0, lo / jr t0 / nop: the call vectors jump
 * through t0, the exception vector through k0. */
static void put_jump(u32 at, u32 reg, u32 target)
{
    volatile u32* w = (volatile u32*)at;
    u32 hi = (target + 0x8000u) >> 16, lo = target & 0xFFFFu;
    w[0] = 0x3C000000u | (reg << 16) | hi;
    w[1] = 0x24000000u | (reg << 21) | (reg << 16) | lo;
    w[2] = 0x00000008u | (reg << 21);
    w[3] = 0;
}

static u32 kseg0(const void* p) { return (u32)p | 0x80000000u; }

void boot_kernel(void)
{
    const volatile u32* src = __kernel_rom;
    volatile u32* dst = (volatile u32*)kseg0(__kernel_ram);
    u32 n = (u32)(__kernel_ram_end - __kernel_ram);
    u32 i;
    for (i = 0; i < n; i++)
        dst[i] = src[i];
    dst = (volatile u32*)kseg0(__kbss_start);
    n = (u32)(__kbss_end - __kbss_start);
    for (i = 0; i < n; i++)
        dst[i] = 0;

    put_jump(K_EXC_VECTOR, 26, (u32)k_exception);
    put_jump(K_VECTOR_A0, 8, (u32)k_a0_dispatch);
    put_jump(K_VECTOR_B0, 8, (u32)k_b0_dispatch);
    put_jump(K_VECTOR_C0, 8, (u32)k_c0_dispatch);

    /* Thread 0 is the one that boots and runs the shell; the others are
     * free for OpenThread. */
    volatile u32* tcb = (volatile u32*)kseg0(k_tcbs);
    for (i = 0; i < K_THREADS; i++)
        tcb[i * K_TCB_WORDS] = i == 0 ? K_TCB_IN_USE : K_TCB_FREE;
    *(volatile u32*)kseg0(k_pcb) = kseg0(k_tcbs);
    *(volatile u32*)K_PCB_PTR = kseg0(k_pcb);
    *(volatile u32*)K_PCB_SIZE = sizeof k_pcb;
    *(volatile u32*)K_TCB_TABLE = kseg0(k_tcbs);
    *(volatile u32*)K_TCB_SIZE = sizeof k_tcbs;

    /* Kernel mode, interrupts off, exceptions through the RAM vector. */
    __asm__ volatile("mtc0 $zero, $12");
}
