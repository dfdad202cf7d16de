# Static blocks that keep the clock between them: a loop whose head calls a
# small function run in place and goes on at its return, and, every sixteenth
# round, an I/O store that sets root counter 2 close to its target, so that
# the deadline moves earlier and falls due inside the blocks that follow,
# which go on one into the next; a byte load in a block whose commit may
# service the devices before its end. Root counter 2 raises its interrupt at
# the target. guest_out[1] = 0: the handler acknowledges it; 1: it leaves
# the line pending.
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
    li    $a0, 6000
    move  $t7, $zero
    lui   $t2, 0x1F80
1:  addu  $t7, $t7, $a0           # the head
    jal   mix                     # in place; back at a static form
    sll   $t6, $t7, 3
    xor   $t7, $t7, $v0
    andi  $t8, $a0, 15
    bne   $t8, $zero, 2f
    addu  $t7, $t7, $t6
    li    $t9, 960                # 37 counts short of the target
    sh    $t9, 0x1120($t2)        # the deadline moves earlier
2:  srl   $t6, $t7, 3             # blocks that run on past the new deadline
    addu  $t7, $t7, $t6
    sll   $t6, $t7, 5
    xor   $t7, $t7, $t6
    srl   $t6, $t7, 7
    andi  $t8, $a0, 3
    beq   $t8, $zero, 3f
    addu  $t7, $t7, $t6
    sll   $t6, $t7, 3
    xor   $t7, $t7, $t6
    srl   $t6, $t7, 11
    addu  $t7, $t7, $t6
3:  sll   $t6, $t7, 2
    xor   $t7, $t7, $t6
    srl   $t6, $t7, 5
    andi  $t8, $a0, 5
    bne   $t8, $zero, 4f
    addu  $t7, $t7, $t6
    sll   $t6, $t7, 6
    xor   $t7, $t7, $t6
    srl   $t6, $t7, 9
    addu  $t7, $t7, $t6
4:  addiu $t4, $t7, 5             # a byte load after other work
    xor   $t7, $t7, $t4
    lbu   $t0, 1($a1)
    addu  $t7, $t7, $t0
    sll   $t6, $t7, 1
    xor   $t7, $t7, $t6
    addiu $a0, $a0, -1
    bne   $a0, $zero, 1b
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

# A small function that calls nothing.
    .type mix, @function
mix:
    addu  $v0, $a0, $t7
    sll   $v1, $v0, 4
    xor   $v0, $v0, $v1
    jr    $ra
    srl   $v1, $v0, 2
    .size mix, .-mix

    .data
    .align 4
buf:
    .space 16
