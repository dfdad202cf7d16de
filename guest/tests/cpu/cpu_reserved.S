# Words outside the R3000A set where translated code meets them: at a block
# head, in the middle of a block, and in the delay slot of a return. Each
# raises the Reserved Instruction exception in place of running; t0 counts
# the instructions that ran before it. main does not call them: the host
# enters each one.
    .set noreorder
    .set noat
    .text

    .globl main
    .type main, @function
main:
    jr    $ra
    li    $v0, 0x600D
    .size main, .-main

    .globl reserved_head
    .type reserved_head, @function
reserved_head:
    .word 0x78000000            # no instruction at all
    addiu $t0, $t0, 1
    jr    $ra
    nop
    .size reserved_head, .-reserved_head

    .globl reserved_mid
    .type reserved_mid, @function
reserved_mid:
    addiu $t0, $t0, 1
    addiu $t0, $t0, 1
    .word 0x78000000
    addiu $t0, $t0, 1
    jr    $ra
    nop
    .size reserved_mid, .-reserved_mid

    .globl reserved_slot
    .type reserved_slot, @function
reserved_slot:
    addiu $t0, $t0, 1
    jr    $ra
    .word 0x70000002            # mul (MIPS32) in the delay slot
    .size reserved_slot, .-reserved_slot
