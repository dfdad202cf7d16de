/* Boot: installs the kernel in low RAM - its code and data copied from the
 * ROM, the patch sites' words kept as built, the exception and call stubs,
 * the A0 table at 0x200, the heap with the exception, process, thread and
 * event blocks, and the kernel's own interrupt handlers - and leaves BEV,
 * so that exceptions reach the kernel through RAM. */
#include "bios.h"

static u32 kseg0(const void* p) { return (u32)p | 0x80000000u; }

void boot_kernel(void)
{
    /* The console's memory set-up: the expansion regions' bases, the
     * delay/size registers of the external bus, and 2 MiB of RAM in an
     * 8 MiB window. */
    REG32(IO_MEM_EXP1_BASE) = 0x1F000000u;
    REG32(IO_MEM_EXP2_BASE) = 0x1F802000u;
    REG32(IO_MEM_EXP1_DELAY) = 0x0013243Fu;
    REG32(IO_MEM_EXP3_DELAY) = 0x00003022u;
    REG32(IO_MEM_ROM_DELAY) = 0x0013243Fu;
    REG32(IO_MEM_SPU_DELAY) = 0x200931E1u;
    REG32(IO_MEM_CD_DELAY) = 0x00020843u;
    REG32(IO_MEM_EXP2_DELAY) = 0x00070777u;
    REG32(IO_MEM_COM_DELAY) = 0x00031125u;
    REG32(IO_RAM_SIZE) = 0x00000B88u;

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
    /* The words below the A0 table: table of tables and boot arguments. */
    for (i = K_TABLES; i < K_A0_TABLE; i += 4)
        K_WORD(i) = 0;
    K_WORD(K_RAM_MB) = 2;
    K_WORD(K_RAM_MB + 4) = 0;
    K_WORD(K_RAM_MB + 8) = 0xFF;

    k_sites_init();
    k_install_exception_handlers();
    k_install_call_vectors();
    for (i = 0; i < 0xC0; i++)
        ((volatile u32*)K_A0_TABLE)[i] = k_a0_initial[i];

    REG32(IO_I_MASK) = 0;
    REG32(IO_I_STAT) = 0;
    k_set_conf_tables(K_DEFAULT_EVCBS, K_DEFAULT_TCBS, K_DEFAULT_SP);
    k_reset_entry_int_buffer();
    k_install_devices();

    /* Kernel mode, interrupts off, exceptions through the RAM vector. */
    __asm__ volatile("mtc0 $zero, $12");
}
