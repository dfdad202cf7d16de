/* Our BIOS ROM: 512 KiB at 0xBFC00000 (KSEG1: the ROM runs uncached).
 *
 * The kernel is linked to run in low RAM from 0x500 but stored in the ROM
 * after the ROM code; the boot code copies it. Its code and its data are
 * separate output sections so that only code is executable. The free tail
 * of the ROM from 0xBFC40000 is the slot where a test image carries a
 * PS-X EXE for the shell. */
OUTPUT_ARCH(mips)
ENTRY(_reset)

SECTIONS
{
    .reset 0xBFC00000 : { KEEP(*(.reset)) }
    .bev_vector 0xBFC00180 : { KEEP(*(.bev_vector)) }
    .text 0xBFC00200 : { *(.text .text.*) }
    .rodata : { *(.rodata .rodata.*) }
    . = ALIGN(16);
    __kernel_rom = .;

    .ktext 0x00000500 : AT(__kernel_rom) { __kernel_ram = .; *(.ktext) . = ALIGN(16); }
    .kdata : AT(__kernel_rom + SIZEOF(.ktext)) { *(.kdata) . = ALIGN(16); __kernel_ram_end = .; }
    .kbss (NOLOAD) : { __kbss_start = .; *(.kbss) . = ALIGN(16); __kbss_end = .; }

    __kernel_size = __kernel_ram_end - __kernel_ram;

    .data : { *(.data .data.*) *(.sdata .sdata.*) }
    .bss (NOLOAD) : { *(.sbss .sbss.*) *(.bss .bss.*) *(COMMON) }
    /DISCARD/ : { *(.MIPS.abiflags) *(.reginfo) *(.comment) *(.pdr) *(.gnu.attributes) *(.note*) }

    ASSERT(__kernel_rom + __kernel_size <= 0xBFC40000, "the BIOS overlaps the test-image slot")
    ASSERT(SIZEOF(.data) == 0 && SIZEOF(.bss) == 0, "ROM code cannot have writable data")
}
