# A table jump in a loop whose case c3 the loop's own store patches, and
# later puts back, while c3's cache line is out of the cache: the jump ran
# into its cases past its tests in the rounds before the store, with only
# static forms run since, and the next round that takes c3 must run the
# word RAM holds. Every sixteenth round a function on c3's cache line one
# way further on evicts it, two rounds before the store; c3 runs five
# rounds after it. Root counter 2 raises its interrupt every thousand
# cycles or so.
# guest_out[1] = 0: the handler acknowledges the counter; 1: it leaves its
# interrupt pending after each entry.
# guest_out[2]: handler entries; [3]: a checksum of the loop's values.
    .set noreorder
    .set noat
    .text

    .globl main
    .type main, @function
main:
    addiu $sp, $sp, -16
    sw    $ra, 12($sp)
    sw    $s3, 8($sp)
    sw    $s4, 4($sp)
    sw    $s5, 0($sp)
    jal   irq_count_start
    li    $a0, 1009
    la    $s3, c3
    lw    $s4, 0($s3)             # c3's first word as translated
    li    $s5, 2                  # addiu t7, t7, 7 -> addiu t7, t7, 5
    li    $a0, 8000
    move  $t7, $zero
    move  $t9, $zero
loop:
    andi  $t8, $a0, 15            # a0 & 31 = 8: c3 patched, 24: put back
    xori  $t8, $t8, 8
    bnez  $t8, 1f
    andi  $t8, $a0, 16
    srl   $t8, $t8, 4
    xori  $t8, $t8, 1
    subu  $t8, $zero, $t8
    and   $t8, $t8, $s5
    xor   $t8, $t8, $s4
    sw    $t8, 0($s3)
1:  andi  $t0, $a0, 7
    sltiu $t1, $t0, 6
    beqz  $t1, dflt
    sll   $t0, $t0, 2
    lui   $t2, %hi(tbl)
    addiu $t2, $t2, %lo(tbl)
    addu  $t0, $t0, $t2
    lw    $t0, 0($t0)
    nop
    jr    $t0
    nop
c0:
    j     join
    addiu $t7, $t7, 3
c1:
    xor   $t7, $t7, $a0
    j     join
    nop
c2:
    sll   $t6, $t7, 1
    j     join
    subu  $t7, $t7, $t6
c4:
    addiu $t7, $t7, -9
    j     join
    xor   $t7, $t7, $a0
c5:
    srl   $t6, $t7, 3
    j     join
    addu  $t7, $t7, $t6
dflt:
    j     join
    ori   $t7, $t7, 1
join:
    andi  $t8, $a0, 15
    xori  $t8, $t8, 10
    bnez  $t8, 2f
    addiu $a0, $a0, -1
    jal   evict                   # a0 & 15 = 10: c3's cache line goes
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
    lw    $s3, 8($sp)
    lw    $s4, 4($sp)
    lw    $s5, 0($sp)
    jr    $ra
    addiu $sp, $sp, 16
    .p2align 4
c3:
    addiu $t7, $t7, 7             # the word the loop patches
    xor   $t7, $t7, $a0
    j     join
    nop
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
    .word c0, c1, c2, c3, c4, c5
