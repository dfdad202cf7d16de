/* Guest programs link at 0x80010000, the usual load address of an
 * executable above the kernel's low RAM. */
ENTRY(_start)
/* Results the host reads back: a fixed place below the stack. */
guest_out = 0x801F0000;
SECTIONS
{
    . = 0x80010000;
    .text : { *(.text.start) *(.text .text.*) }
    .rodata : { *(.rodata .rodata.*) }
    .data : { *(.data .data.*) *(.sdata .sdata.*) }
    . = ALIGN(4);
    __bss_start = .;
    .bss (NOLOAD) : { *(.sbss .sbss.*) *(.bss .bss.*) *(COMMON) }
    . = ALIGN(4);
    __bss_end = .;
    /* Code a program keeps at a fixed address of its own, as an overlay's
     * load address: last, so that programs without it keep their layout
     * (the program's data and bss must end below it). */
    .fixed 0x8001A000 : { *(.fixed) }
    /DISCARD/ : { *(.MIPS.abiflags) *(.reginfo) *(.comment) *(.pdr) *(.gnu.attributes) *(.note*) }
}
