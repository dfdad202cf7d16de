# Chained static forms that leave registers they write to the next form,
# which writes them again before any way out of its own, so that they pass
# from one form to the next unstored; while root counter 2 raises its
# interrupt every few rounds, each form that takes them is left another way:
# - b1 writes the two registers the head left it, then loads from the
#   buffer or, every other sixteen rounds, from the BIOS ROM (the static
#   form leaves at the load);
# - b1 lies on a cache line a function called every sixteenth round
#   evicts, so that it is entered chained with its words missing;
# - one round in four the head calls a small function instead, and the
#   return point reads and writes a register first;
# - the join writes first a register that b1's exact form wrote last
#   where b1 left at its load.
# guest_out[1] = 0: the handler acknowledges the counter; 1: it leaves its
# interrupt pending after each entry.
#
# guest_out[2]: handler entries; [3]: a checksum of the loop's values.
    .set noreorder
    .set noat
    .text

    .type leaf, @function
leaf:
    addiu $v0, $a2, 5
    jr    $ra
    sll   $v0, $v0, 1
    .size leaf, .-leaf

    .globl main
    .type main, @function
main:
    addiu $sp, $sp, -16
    sw    $ra, 12($sp)
    sw    $s1, 8($sp)
    sw    $s3, 4($sp)
    jal   irq_count_start
    li    $a0, 997
    la    $a1, buf
    lui   $s1, 0xBFC0             # the BIOS ROM
    li    $t9, 0x35
    sw    $t9, 0($a1)
    xor   $s3, $a1, $s1
    li    $a0, 8000
    move  $t7, $zero
    li    $t6, 1
loop:
    andi  $t8, $a0, 16            # t5: the buffer, or the ROM
    srl   $t8, $t8, 4
    subu  $t8, $zero, $t8
    and   $t8, $t8, $s3
    xor   $t5, $a1, $t8
    addu  $t6, $t6, $t7           # left to b1 unstored
    andi  $t0, $a0, 3
    bnez  $t0, b1
    sll   $t1, $t6, 1             # so is this
    jal   leaf                    # one round in four: a call
    addu  $a2, $t6, $t1
    addu  $t6, $t6, $v0           # the return point reads and writes t6 first
    b     join
    xor   $t1, $t1, $v0
join:
    addu  $t6, $t6, $t7           # b1's exact form may have written it last
    sw    $t7, 8($a1)
    andi  $t8, $a0, 15
    xori  $t8, $t8, 6
    bnez  $t8, 2f
    addiu $a0, $a0, -1
    jal   evict                   # every sixteenth round: b1's cache line goes
    move  $a3, $t7
    addu  $t7, $t7, $v0
2:  bnez  $a0, loop
    xor   $t7, $t7, $t6
    jal   irq_count_stop
    nop
    lui   $t0, %hi(guest_out)
    xor   $t7, $t7, $t1
    sw    $t7, %lo(guest_out + 12)($t0)
    sw    $v0, %lo(guest_out + 8)($t0)
    lw    $ra, 12($sp)
    lw    $s1, 8($sp)
    lw    $s3, 4($sp)
    jr    $ra
    addiu $sp, $sp, 16
    .p2align 4
b1:
    addu  $t1, $t1, $t6           # both as the head left them
    xor   $t6, $t6, $t1
    lw    $t4, 0($t5)             # the buffer or the ROM: the static form leaves
    addu  $t7, $t7, $t1
    addu  $t6, $t6, $t4
    j     join
    addu  $t7, $t7, $t4
    .size main, .-main

# b1's first cache line, one way further on.
    .org  b1 + 4096
    .type evict, @function
evict:
    addu  $v0, $a3, $a3
    xor   $v0, $v0, $a3
    jr    $ra
    addiu $v0, $v0, 1
    .size evict, .-evict

    .data
    .align 4
buf:
    .space 16
