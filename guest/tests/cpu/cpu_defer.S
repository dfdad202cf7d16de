# A table jump whose delay slot loads a word, in a loop, so that its cases
# begin with that load in flight and its end leaves part of its scoreboard
# for the case's own static form to write; while root counter 2 raises its
# interrupt every few rounds, each case leaves that chain another way:
# - c0 waits for the load, then loads from the buffer or, every other
#   sixteen rounds, from the BIOS ROM (the static form leaves at it, and
#   the exact form's charge for it reads what retired last);
# - c1 runs while the load still counts down;
# - c2 calls a small function, the load's register in the call's slot;
# - c3 lies on a cache line a function called every sixteenth round evicts,
#   three rounds before one of c3's two rounds in sixteen;
# - c4 begins with the load from the buffer or the ROM;
# - c5 is one instruction that runs into c6;
# - c7, the default, leaves for the join at once.
# guest_out[1] = 0: the handler acknowledges the counter; 1: it leaves its
# interrupt pending after each entry.
#
# guest_out[2]: handler entries; [3]: a checksum of the loop's values.
    .set noreorder
    .set noat
    .text

    .type leaf, @function
leaf:
    addiu $v0, $a2, 3
    jr    $ra
    sll   $v0, $v0, 2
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
    li    $t9, 0x1C3
    sw    $t9, 4($a1)
    xor   $s3, $a1, $s1
    li    $a0, 8000
    move  $t7, $zero
loop:
    andi  $t8, $a0, 16            # t5: the buffer, or the ROM
    srl   $t8, $t8, 4
    subu  $t8, $zero, $t8
    and   $t8, $t8, $s3
    xor   $t5, $a1, $t8
    andi  $t0, $a0, 7
    sltiu $t1, $t0, 7
    beqz  $t1, c7                 # the default
    sll   $t0, $t0, 2
    lui   $t2, %hi(tbl)
    addiu $t2, $t2, %lo(tbl)
    addu  $t0, $t0, $t2
    lw    $t0, 0($t0)
    nop
    jr    $t0
    lw    $t3, 4($a1)             # in flight as the case begins
c0:
    addu  $t7, $t7, $t3           # waits for it
    lw    $t4, 0($t5)
    j     join
    addu  $t7, $t7, $t4
c1:
    xor   $t7, $t7, $a0
    j     join
    addu  $t7, $t7, $t3
c2:
    jal   leaf
    addu  $a2, $t7, $t3
    j     join
    addu  $t7, $t7, $v0
c4:
    lw    $t4, 0($t5)
    xor   $t7, $t7, $t3
    j     join
    addu  $t7, $t7, $t4
c5:
    addiu $t7, $t7, 7             # one instruction, into the next case
c6:
    xor   $t7, $t7, $t3
    j     join
    nop
c7:
    j     join
    ori   $t7, $t7, 1
join:
    sw    $t7, 8($a1)
    andi  $t8, $a0, 15
    xori  $t8, $t8, 6
    bnez  $t8, 2f
    addiu $a0, $a0, -1
    jal   evict                   # every sixteenth round: c3's cache line goes
    move  $a3, $t7
    addu  $t7, $t7, $v0
2:  bnez  $a0, loop
    addu  $t9, $t9, $t7
    jal   irq_count_stop
    nop
    lui   $t0, %hi(guest_out)
    xor   $t7, $t7, $t9
    sw    $t7, %lo(guest_out + 12)($t0)
    sw    $v0, %lo(guest_out + 8)($t0)
    lw    $ra, 12($sp)
    lw    $s1, 8($sp)
    lw    $s3, 4($sp)
    jr    $ra
    addiu $sp, $sp, 16
    .p2align 4
c3:
    sll   $t6, $t3, 3
    subu  $t7, $t7, $t6
    j     join
    xor   $t7, $t7, $t3           # ends the load's countdown: goes on chained
    .size main, .-main

# c3's cache line, one way further on.
    .org  c3 + 4096
    .type evict, @function
evict:
    addu  $v0, $a3, $a3
    xor   $v0, $v0, $a3
    jr    $ra
    addiu $v0, $v0, 1
    .size evict, .-evict

    .section .rodata
    .align 2
tbl:
    .word c0, c1, c2, c3, c4, c5, c6

    .data
    .align 4
buf:
    .space 16
