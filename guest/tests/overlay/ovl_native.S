# A function that stands for overlay code: interpreted until a native
# library for it is loaded, then run natively while its words are the ones
# the library was made from. main rewrites the delay slot of its return in
# between, so the native copy must give way to the interpreter there, and
# writes the word back.
#
# guest_out[1..4]: ovl_sum(5), ovl_sum(10), ovl_sum(5) with the slot adding 9,
# ovl_sum(4) with it adding 7 again: 37, 142, 39, 25.
    .set noreorder
    .set noat
    .text

    .globl main
    .type main, @function
main:
    addiu $sp, $sp, -8
    sw    $ra, 4($sp)
    sw    $s0, 0($sp)
    lui   $s0, %hi(guest_out)
    addiu $s0, $s0, %lo(guest_out)
    jal   ovl_sum
    li    $a0, 5
    sw    $v0, 4($s0)
    jal   ovl_sum
    li    $a0, 10
    sw    $v0, 8($s0)
    la    $t0, ovl_slot
    li    $t1, 0x24420009          # addiu $v0, $v0, 9
    sw    $t1, 0($t0)
    jal   ovl_sum
    li    $a0, 5
    sw    $v0, 12($s0)
    la    $t0, ovl_slot
    li    $t1, 0x24420007          # addiu $v0, $v0, 7
    sw    $t1, 0($t0)
    jal   ovl_sum
    li    $a0, 4
    sw    $v0, 16($s0)
    lw    $ra, 4($sp)
    lw    $s0, 0($sp)
    addiu $sp, $sp, 8
    jr    $ra
    li    $v0, 0x600D
    .size main, .-main

# 3 * (0 + 1 + ... + a0 - 1) + 7
    .globl ovl_sum
    .type ovl_sum, @function
ovl_sum:
    move  $v0, $zero
    beqz  $a0, 2f
    move  $t0, $zero
1:  sll   $t1, $t0, 1
    addu  $t1, $t1, $t0
    addu  $v0, $v0, $t1
    addiu $t0, $t0, 1
    bne   $t0, $a0, 1b
    nop
2:  jr    $ra
    .globl ovl_slot
ovl_slot:
    addiu $v0, $v0, 7
    .globl ovl_end
ovl_end:
    .size ovl_sum, .-ovl_sum
