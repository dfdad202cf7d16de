# Blocks that run into the next one (no branch between) whose static forms go
# on into the next block's form, so that their cycles are still in the batch
# when a later form's first commit takes them: a branch's end, a byte load
# before a branch, a multiply. Each such block is entered that way and from a branch too, while
# root counter 2 raises its interrupt every few rounds. guest_out[1] = 0: the
# handler acknowledges it; 1: it leaves the line pending.
#
# guest_out[2]: handler entries; [3]: a checksum of the loop's values.
    .set noreorder
    .set noat
    .text

    .globl main
    .type main, @function
main:
    addiu $sp, $sp, -16
    sw    $ra, 12($sp)
    jal   irq_count_start
    li    $a0, 997
    la    $a1, buf
    li    $t9, 0x5A
    sb    $t9, 1($a1)
    li    $t9, 0x1234
    sw    $t9, 4($a1)
    li    $a0, 9000
    move  $t7, $zero
    addiu $t5, $zero, 3           # runs into the loop's head
1:  addu  $t7, $t7, $t5           # the head: entered from above and below
    sll   $t6, $t7, 2
    xor   $t7, $t7, $t6
    andi  $t8, $a0, 3
    beq   $t8, $zero, 3f
    addiu $t5, $t5, 1
    srl   $t6, $t7, 3             # a long run, so that a deadline falls in it
    addu  $t7, $t7, $t6
    sll   $t6, $t7, 5
    xor   $t7, $t7, $t6
    srl   $t6, $t7, 7
    addu  $t7, $t7, $t6
    sll   $t6, $t7, 3
    xor   $t7, $t7, $t6
    srl   $t6, $t7, 11
    addu  $t7, $t7, $t6
    sll   $t6, $t7, 2
    xor   $t7, $t7, $t6
    srl   $t6, $t7, 5
    addu  $t7, $t7, $t6
    sll   $t6, $t7, 6
    xor   $t7, $t7, $t6           # runs into the byte load's block
2:  addiu $t4, $t7, 5             # a byte load after other work, then a branch
    lbu   $t0, 1($a1)
    addu  $t7, $t7, $t0
    b     3f
    lw    $t3, 4($a1)             # in flight into the next block
3:  lbu   $t1, 1($a1)             # a byte load, a word load in flight or not
    addu  $t7, $t7, $t1
    addu  $t7, $t7, $t3
    andi  $t8, $a0, 5
    bne   $t8, $zero, 5f
    nop
    ori   $t6, $t7, 1             # runs into the multiply's block
4:  mult  $t7, $t6
    mflo  $t2
    addu  $t7, $t7, $t2
5:  addiu $a0, $a0, -1
    beq   $a0, $zero, 6f
    andi  $t8, $a0, 6
    beq   $t8, $zero, 2b
    move  $t6, $t5
    andi  $t8, $a0, 9
    beq   $t8, $zero, 4b
    nop
    b     1b
    nop
6:  jal   irq_count_stop
    nop
    lui   $t0, %hi(guest_out)
    sw    $t7, %lo(guest_out + 12)($t0)
    sw    $v0, %lo(guest_out + 8)($t0)
    lw    $ra, 12($sp)
    addiu $sp, $sp, 16
    jr    $ra
    move  $v0, $zero
    .size main, .-main

    .data
    .align 4
buf:
    .space 16
