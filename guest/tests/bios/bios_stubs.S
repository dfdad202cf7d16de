# The BIOS's calls as programs make them: t1 holds the function number and
# the jump goes through the call vector at 0xA0, 0xB0 or 0xC0. The critical
# sections are SYSCALLs 1 and 2 with the code in a0.
    .set noreorder
    .text

    .macro bios_call name, vector, fn
    .globl \name
    .type \name, @function
\name:
    addiu $t2, $zero, \vector
    jr    $t2
    addiu $t1, $zero, \fn
    .size \name, .-\name
    .endm

    bios_call bios_strcmp, 0xA0, 0x17
    bios_call bios_strcpy, 0xA0, 0x19
    bios_call bios_strlen, 0xA0, 0x1B
    bios_call bios_toupper, 0xA0, 0x25
    bios_call bios_memcpy, 0xA0, 0x2A
    bios_call bios_memset, 0xA0, 0x2B
    bios_call bios_a0_missing, 0xA0, 0xBF
    bios_call bios_a0_past_end, 0xA0, 0x100
    bios_call bios_open_thread, 0xB0, 0x0E
    bios_call bios_close_thread, 0xB0, 0x0F
    bios_call bios_change_thread, 0xB0, 0x10
    bios_call bios_c0_missing, 0xC0, 0x00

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
