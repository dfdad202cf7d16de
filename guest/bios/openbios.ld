/* Our BIOS ROM: 512 KiB at 0xBFC00000 (KSEG1: the ROM runs uncached).
 *
 * The kernel (every input of openbios_kernel.o) is linked to run in low RAM
 * from 0x500 but stored in the ROM after the ROM code; the boot code copies
 * it. Its data comes first, so that the exception handler starts at 0xC80,
 * where the console's does (programs that read through null pointers see
 * the stub's address bytes at 0x0) and the words programs patch at fixed
 * offsets from it lie where they expect (k_sites.S); so do those of the
 * pad/card block, with the pad driver's code between them. Code and data
 * are separate output sections so that only code is executable. The kernel
 * must end below 0xDF80: 0xDF80-0xDFFF is left to programs and the kernel
 * heap follows at 0xE000. Kernel code that programs never patch may run in
 * place from the ROM (openbios_krom.o: the card calls and file device,
 * the font's lookup); its data is the kernel's, in RAM. The free tail of the ROM from
 * 0xBFC40000 is the slot where a test image carries a PS-X EXE for the
 * shell. */
OUTPUT_ARCH(mips)
ENTRY(_reset)

SECTIONS
{
    .reset 0xBFC00000 : { KEEP(*(.reset)) }
    .bev_vector 0xBFC00180 : { KEEP(*(.bev_vector)) }
    .text 0xBFC00200 : { *(EXCLUDE_FILE(*openbios_kernel.o) .text EXCLUDE_FILE(*openbios_kernel.o) .text.*) }
    .rodata : { *(EXCLUDE_FILE(*openbios_kernel.o) .rodata EXCLUDE_FILE(*openbios_kernel.o) .rodata.*) }
    . = ALIGN(16);
    __kernel_rom = .;

    .kdata 0x00000500 : AT(__kernel_rom) {
        __kernel_ram = .;
        *openbios_kernel.o(.data .data.* .sdata .sdata.*)
        *openbios_krom.o(.data .data.* .sdata .sdata.*)
    }
    .ktext 0x00000C80 : AT(__kernel_rom + 0xC80 - 0x500) {
        KEEP(*(.ktext.exc))
        *openbios_kernel.o(.text .text.*)
        /* The pad/card block (k_sites.S): P, the ChangeClearPAD entry,
         * then the words programs patch and call at the console's offsets
         * from it up to P+0x9DC, the pad driver's code, the site at
         * P+0x1988. */
        . = ALIGN(16);
        __pad_block = .;
        KEEP(*(.ktext.pad.head))
        ASSERT(. == __pad_block + 0x9DC, "the pad/card block's head is not 0x9DC bytes");
        *(.ktext.pad.code)
        ASSERT(. <= __pad_block + 0x1988, "the pad driver reaches the pad/card block's site at P+0x1988");
        . = __pad_block + 0x1988;
        KEEP(*(.ktext.pad.tail))
        . = ALIGN(16);
    }
    .krodata : AT(__kernel_rom + ADDR(.krodata) - 0x500) {
        *openbios_kernel.o(.rodata .rodata.*)
        . = ALIGN(16);
        __kernel_ram_end = .;
    }
    .kbss (NOLOAD) : {
        __kbss_start = .;
        *openbios_kernel.o(.bss .bss.* .sbss .sbss.* COMMON)
        *openbios_krom.o(.bss .bss.* .sbss .sbss.* COMMON)
        . = ALIGN(16);
        __kbss_end = .;
    }

    __kernel_size = __kernel_ram_end - __kernel_ram;

    .data : { *(.data .data.*) *(.sdata .sdata.*) }
    .bss (NOLOAD) : { *(.sbss .sbss.*) *(.bss .bss.*) *(COMMON) }
    /DISCARD/ : { *(.MIPS.abiflags) *(.reginfo) *(.comment) *(.pdr) *(.gnu.attributes) *(.note*) }

    ASSERT(ADDR(.kdata) + SIZEOF(.kdata) <= 0xC80, "the kernel's data reaches the exception handler at 0xC80")
    ASSERT(__kbss_end <= 0xDF80, "the kernel reaches the area left to programs at 0xDF80")
    ASSERT(__kernel_rom + __kernel_size <= 0xBFC40000, "the BIOS overlaps the test-image slot")
    ASSERT(SIZEOF(.data) == 0 && SIZEOF(.bss) == 0, "ROM code cannot have writable data")
}
