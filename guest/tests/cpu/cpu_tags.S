# A loop of blocks that follow one another without leaving the static form,
# whose head spans three cache lines, while other code evicts those lines
# between two rounds: every fourth round calls a function that lies 8 KiB
# past the head (the same cache lines), and one other round of eight runs a
# block of the loop's own function that lies 4 KiB past it, each after a
# round that found the head's lines cached. The head must then pay its
# refill as the exact form does. The called functions are entered past
# their first block's tests only where the call leaves nothing in flight.
#
# guest_out[1]: a checksum of the loop's values
    .set noreorder
    .set noat
    .text

    .type leaf, @function
# Away from the loop's cache lines.
leaf:
    addiu $v0, $a2, 1
    jr    $ra
    sll   $v0, $v0, 1
    .size leaf, .-leaf

# A function too large to run in place of its call, entered once with a
# load in flight into the register it reads first.
    .type mix, @function
mix:
    addu  $v0, $a3, $a3
    sll   $t0, $v0, 3
    xor   $v0, $v0, $t0
    srl   $t0, $v0, 5
    addu  $v0, $v0, $t0
    xor   $v0, $v0, $a3
    addiu $v0, $v0, 11
    sll   $t0, $v0, 2
    jr    $ra
    xor   $v0, $v0, $t0
    .size mix, .-mix

    .globl main
    .type main, @function
main:
    addiu $sp, $sp, -16
    sw    $ra, 12($sp)
    sw    $s1, 8($sp)
    sw    $s2, 4($sp)
    lui   $s1, 0x1F80
    lw    $s2, 0x1074($s1)        # I_MASK, put back at the end
    sw    $zero, 0x1074($s1)      # no line pending: block ends find nothing
    la    $a1, buf
    li    $t9, 7
    sw    $t9, 0($a1)
    sw    $t9, 4($a1)
    li    $a0, 3000
    move  $t7, $zero
    .p2align 4
loop:
    lw    $t0, 0($a1)
    lw    $t1, 4($a1)
    addu  $t2, $t0, $t1
    xor   $t7, $t7, $t2
    sll   $t3, $t7, 3
    srl   $t4, $t7, 29
    or    $t7, $t3, $t4
    sw    $t7, 8($a1)
    jal   leaf
    move  $a2, $t7
    andi  $t8, $a0, 3
    beq   $t8, $zero, 3f          # every fourth round: the call
    addu  $t7, $t7, $v0
    andi  $t8, $a0, 7
    xori  $t8, $t8, 2
    beq   $t8, $zero, far         # one other round of eight: the far block
    nop
2:  addiu $a0, $a0, -1
    bnez  $a0, loop
    nop
    lui   $t0, %hi(guest_out)
    sw    $t7, %lo(guest_out + 4)($t0)
    sw    $s2, 0x1074($s1)
    lw    $ra, 12($sp)
    lw    $s1, 8($sp)
    lw    $s2, 4($sp)
    addiu $sp, $sp, 16
    jr    $ra
    li    $v0, 0x600D
3:  jal   mix                     # entered with the load in flight
    lw    $a3, 8($a1)
    addu  $t7, $t7, $v0
    jal   evict                   # entered quiet
    move  $a3, $t7
    b     2b
    addu  $t7, $t7, $v0
# The same cache lines as the loop's head, one way further on.
    .org  loop + 4096 + 16
far:
    xor   $t7, $t7, $a0
    sll   $t6, $t7, 2
    addu  $t7, $t7, $t6
    srl   $t6, $t7, 7
    xor   $t7, $t7, $t6
    j     2b
    addiu $t7, $t7, 5
    .size main, .-main

# The loop's head's cache lines again, from another function.
    .org  loop + 8192
    .type evict, @function
evict:
    addu  $v0, $a3, $a3
    xor   $v0, $v0, $a3
    sll   $t0, $v0, 5
    addu  $v0, $v0, $t0
    srl   $t0, $v0, 11
    xor   $v0, $v0, $t0
    addiu $v0, $v0, 3
    sll   $t0, $v0, 1
    addu  $v0, $v0, $t0
    xor   $v0, $v0, $a3
    jr    $ra
    addiu $v0, $v0, 1
    .size evict, .-evict

    .data
    .align 4
buf:
    .space 16
