/* The shell. For now it starts the PS-X EXE a test image carries in the
 * ROM's free tail: the program's text is copied to its load address, its
 * .bss cleared, and it is entered on its own stack. Without one it returns
 * and the boot ends (booting from disc comes with the CD-ROM). */
#include "bios.h"

/* Header words of a PS-X EXE (the console's format). */
enum { EXE_PC0 = 4, EXE_GP0 = 5, EXE_T_ADDR = 6, EXE_T_SIZE = 7, EXE_B_ADDR = 10, EXE_B_SIZE = 11,
       EXE_S_ADDR = 12, EXE_S_SIZE = 13 };

static int in_ram(u32 addr, u32 size)
{
    u32 phys = addr & 0x1FFFFFFFu;
    return phys >= 0x10000u && phys <= 0x200000u && size <= 0x200000u - phys;
}

void shell_main(void)
{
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
    dst = (volatile u32*)b_addr;
    for (i = 0; i < b_size / 4; i++)
        dst[i] = 0;

    u32 sp = h[EXE_S_ADDR] ? h[EXE_S_ADDR] + h[EXE_S_SIZE] : K_DEFAULT_SP;
    shell_exec(h[EXE_PC0], sp, h[EXE_GP0]);
}
