# A loop of blocks that follow one another without leaving the static form
# (a call to a small function, its return, a branch either way, a block that
# runs into the next one) while root counter 2 raises its interrupt every few
# rounds: the line becomes pending at a device deadline that falls at one of
# those blocks' ends. guest_out[1] = 0: the handler acknowledges it; 1: the
# handler acknowledges nothing, so the line stays pending after each entry.
#
# guest_out[2]: handler entries; [3]: a checksum of the loop's values;
# log: the counter value each entry read (16 slots, in turn).
    .set noreorder
    .set noat
    .text

    .globl main
    .type main, @function
main:
    addiu $sp, $sp, -16
    sw    $ra, 12($sp)
    jal   irq_count_start
    li    $a0, 1009
    la    $a1, buf
    li    $t9, 7
    sw    $t9, 0($a1)
    sw    $t9, 4($a1)
    li    $a0, 12000
    move  $t7, $zero
1:  lw    $t0, 0($a1)
    lw    $t1, 4($a1)
    addu  $t2, $t0, $t1
    xor   $t7, $t7, $t2
    sll   $t3, $t7, 3
    srl   $t4, $t7, 29
    or    $t7, $t3, $t4
    sw    $t7, 8($a1)
    jal   leaf
    move  $a2, $t7
    andi  $t8, $a0, 1
    beq   $t8, $zero, 3f
    addu  $t7, $t7, $v0
    xor   $t7, $t7, $a0
2:  sll   $t6, $t7, 1             # entered from the block before and from below
    addu  $t7, $t7, $t6
3:  addiu $a0, $a0, -1
    andi  $t8, $a0, 7
    xori  $t8, $t8, 4
    beq   $t8, $zero, 2b
    sw    $t7, 4($a1)
    bnez  $a0, 1b
    nop
    jal   irq_count_stop
    nop
    lui   $t0, %hi(guest_out)
    sw    $t7, %lo(guest_out + 12)($t0)
    sw    $v0, %lo(guest_out + 8)($t0)
    lw    $ra, 12($sp)
    addiu $sp, $sp, 16
    jr    $ra
    move  $v0, $zero
    .size main, .-main

    .type leaf, @function
leaf:
    addiu $v0, $a2, 1
    jr    $ra
    sll   $v0, $v0, 1
    .size leaf, .-leaf

    .data
    .align 4
buf:
    .space 16
