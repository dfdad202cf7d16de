# The ROM's fixed entry points: the reset vector and the exception vector
# used while BEV is set.
    .set noreorder
    .set noat

    .section .reset, "ax", @progbits
    .globl _reset
    .type _reset, @function
# Power-on: the boot stack sits at the top of the first 2 MiB of RAM. After
# the kernel is installed the shell runs; when it returns there is nothing
# to boot and the chain ends at address 0.
_reset:
    lui   $sp, 0x801F
    ori   $sp, $sp, 0xFF00
    jal   boot_kernel
    nop
    jal   shell_main
    nop
    jr    $zero
    nop
    .size _reset, .-_reset

    .section .bev_vector, "ax", @progbits
    .globl rom_bev_exception
    .type rom_bev_exception, @function
# With BEV set exceptions arrive here; the kernel's handler serves them too.
rom_bev_exception:
    lui   $k0, %hi(k_exception)
    addiu $k0, $k0, %lo(k_exception)
    jr    $k0
    nop
    .size rom_bev_exception, .-rom_bev_exception
