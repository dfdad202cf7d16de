# A function at the start of the text, where its words have fixed
# addresses: loads, stores and a register result no store shows. The
# patched translation changes the word at 0x80010010 (a3's constant).
#
# guest_out[1]: the sum ls_target returned
    .set noreorder
    .set noat

    .section .text.start, "ax"
    .globl ls_target
    .type ls_target, @function
ls_target:
    lui   $t0, %hi(ls_table)
    addiu $t0, $t0, %lo(ls_table)
    lw    $t1, 0($t0)
    lw    $t2, 4($t0)
    addiu $a3, $zero, 5         # 0x80010010: 0x24070005
    addu  $v0, $t1, $t2
    sw    $v0, 8($t0)
    addiu $v1, $v0, 1
    sh    $v1, 12($t0)
    lbu   $t3, 1($t0)
    jr    $ra
    sb    $t3, 14($t0)
    .size ls_target, .-ls_target

    .text
    .globl main
    .type main, @function
main:
    addiu $sp, $sp, -8
    sw    $ra, 4($sp)
    jal   ls_target
    nop
    lui   $t0, %hi(guest_out)
    sw    $v0, %lo(guest_out + 4)($t0)
    lw    $ra, 4($sp)
    addiu $sp, $sp, 8
    jr    $ra
    li    $v0, 0x600D
    .size main, .-main

    .data
    .globl ls_table
ls_table:
    .word 0x1234, 0x4321, 0, 0
