# The kernel's calls the demo makes, by the console's numbers, the way a
# game's library reaches them; critical sections are SYSCALLs 1 and 2.
    .set noreorder
    .text

#include "kernel_call.inc"

    call k_exit, 0xA0, 0x06
    call k_printf, 0xA0, 0x3F

    call k_start_rcnt, 0xB0, 0x04
    call k_open_event, 0xB0, 0x08
    call k_close_event, 0xB0, 0x09
    call k_wait_event, 0xB0, 0x0A
    call k_test_event, 0xB0, 0x0B
    call k_enable_event, 0xB0, 0x0C
    call k_init_pad, 0xB0, 0x12
    call k_start_pad, 0xB0, 0x13
    call k_change_clear_rcnt, 0xC0, 0x0A
    call k_open, 0xB0, 0x32
    call k_read, 0xB0, 0x34
    call k_write, 0xB0, 0x35
    call k_close, 0xB0, 0x36
    call k_init_card, 0xB0, 0x4A
    call k_start_card, 0xB0, 0x4B
    call k_card_status, 0xB0, 0x5C
    call k_bu_init, 0xA0, 0x55
    call k_card_info, 0xA0, 0xAB

    .globl k_enter_critical
    .type k_enter_critical, @function
k_enter_critical:
    addiu $a0, $zero, 1
    syscall
    jr    $ra
    nop
    .size k_enter_critical, .-k_enter_critical

    .globl k_exit_critical
    .type k_exit_critical, @function
k_exit_critical:
    addiu $a0, $zero, 2
    syscall
    jr    $ra
    nop
    .size k_exit_critical, .-k_exit_critical
