/* The shell. For now it starts the PS-X EXE a test image carries in the
 * ROM's free tail: the program's text is copied to its load address and
 * Exec (which clears its BSS) enters it on the configured stack. Without one
 * it returns and the boot ends (booting from disc comes with the CD-ROM). */
#include "bios.h"

/* Header words of a PS-X EXE (the console's format). */
enum { EXE_PC0 = 4, EXE_T_ADDR = 6, EXE_T_SIZE = 7, EXE_B_ADDR = 10, EXE_B_SIZE = 11 };

static int in_ram(u32 addr, u32 size)
{
    u32 phys = addr & 0x1FFFFFFFu;
    return phys >= 0x10000u && phys <= 0x200000u && size <= 0x200000u - phys;
}

/* Where a console's BIOS plays its intro and boot menu; ours has none. The
 * runtime's boot skip returns from this entry at once. */
void NOINLINE shell_intro(void) { __asm__ volatile(""); }

void shell_main(void)
{
    shell_intro();
    const volatile u32* h = (const volatile u32*)K_EXE_SLOT;
    /* "PS-X EXE" */
    if (h[0] != 0x582D5350u || h[1] != 0x45584520u)
        return;
    u32 t_addr = h[EXE_T_ADDR], t_size = h[EXE_T_SIZE];
    u32 b_addr = h[EXE_B_ADDR], b_size = h[EXE_B_SIZE];
    if (t_size > K_EXE_SLOT_END - K_EXE_SLOT - K_EXE_HEADER || !in_ram(t_addr, t_size) ||
        (t_addr | t_size) & 3u || (b_size && (!in_ram(b_addr, b_size) || (b_addr | b_size) & 3u)))
        return;

    const volatile u32* src = h + K_EXE_HEADER / 4;
    volatile u32* dst = (volatile u32*)t_addr;
    u32 i;
    for (i = 0; i < t_size / 4; i++)
        dst[i] = src[i];

    /* Exec's header: the file's words 0x10-0x4B; the stack is the kernel's. */
    u32 hdr[15];
    for (i = 0; i < 15; i++)
        hdr[i] = h[EXE_PC0 + i];
    hdr[8] = k_conf[2];
    hdr[9] = 0;
    k_flush_cache();
    k_exec(hdr, 1, 0);
}
