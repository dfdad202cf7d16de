# The BIOS's calls as programs make them (kernel_call.inc). The critical
# sections are SYSCALLs 1 and 2 with the code in a0.
    .set noreorder
    .text

#include "kernel_call.inc"

    call bios_strcmp, 0xA0, 0x17
    call bios_strcpy, 0xA0, 0x19
    call bios_strlen, 0xA0, 0x1B
    call bios_toupper, 0xA0, 0x25
    call bios_memcpy, 0xA0, 0x2A
    call bios_memset, 0xA0, 0x2B
    call bios_a0_missing, 0xA0, 0xBF
    call bios_a0_past_end, 0xA0, 0x100
    call bios_open_thread, 0xB0, 0x0E
    call bios_close_thread, 0xB0, 0x0F
    call bios_change_thread, 0xB0, 0x10
    call bios_c0_missing, 0xC0, 0x7F

    .globl enter_critical_section
    .type enter_critical_section, @function
enter_critical_section:
    addiu $a0, $zero, 1
    syscall
    jr    $ra
    nop
    .size enter_critical_section, .-enter_critical_section

    .globl exit_critical_section
    .type exit_critical_section, @function
exit_critical_section:
    addiu $a0, $zero, 2
    syscall
    jr    $ra
    nop
    .size exit_critical_section, .-exit_critical_section
