# Two table jumps in a loop, as a compiler writes a switch, while root
# counter 2 raises its interrupt every few rounds so that it falls due at
# the ends of the blocks between them. The first jump's delay slot is
# empty: its cases are entered quiet. The second's loads a word: its cases
# are entered with that load in flight. Each has cases of one instruction
# that run into the next block (one into another) and cases of several.
# Halfway through, the first table's entry for op 1 is made to point at a
# case of the second, a target the first jump was not proven to reach.
# guest_out[1] = 0: the handler acknowledges the counter; 1: it leaves its
# interrupt pending after each entry.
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
    li    $a0, 1013
    la    $a1, buf
    li    $t9, 5
    sw    $t9, 0($a1)
    li    $t9, 9
    sw    $t9, 4($a1)
    la    $s2, ops
    li    $a0, 8000
    move  $t7, $zero
loop:
    andi  $t0, $a0, 15
    addu  $t0, $t0, $s2
    lbu   $t0, 0($t0)
    li    $t8, 4000
    bne   $a0, $t8, 1f
    sltiu $t1, $t0, 6
    lui   $t2, %hi(c2_4)          # op 1 now goes to the second table's case
    addiu $t2, $t2, %lo(c2_4)
    lui   $t3, %hi(tbl1)
    sw    $t2, %lo(tbl1 + 4)($t3)
1:  beqz  $t1, dflt1
    sll   $t0, $t0, 2
    lui   $t2, %hi(tbl1)
    addiu $t2, $t2, %lo(tbl1)
    addu  $t0, $t0, $t2
    lw    $t0, 0($t0)
    nop
    jr    $t0
    nop
c1_5:
    addiu $t7, $t7, -7            # one instruction, into the next case
c1_0:
    addiu $t7, $t7, 0x1234        # one instruction, into the join
join1:
    andi  $t0, $a0, 7
    sltiu $t1, $t0, 5
    beqz  $t1, dflt2
    sll   $t0, $t0, 2
    lui   $t2, %hi(tbl2)
    addiu $t2, $t2, %lo(tbl2)
    addu  $t0, $t0, $t2
    lw    $t0, 0($t0)
    nop
    jr    $t0
    lw    $t3, 0($a1)             # in flight as the case begins
c2_0:
    addu  $t7, $t7, $t3           # one instruction that waits for it
c2_1:
    xor   $t7, $t7, $a0           # one instruction the load overlaps
join2:
    sw    $t7, 8($a1)
    addiu $a0, $a0, -1
    bnez  $a0, loop
    addu  $t9, $t9, $t7
    b     done
    nop
c1_1:
    b     join1
    xor   $t7, $t7, $a0
c1_2:
    sll   $t6, $t7, 1
    addu  $t7, $t7, $t6
    srl   $t6, $t7, 3
    b     join1
    xor   $t7, $t7, $t6
c1_3:
    lw    $t4, 4($a1)
    b     join1
    addu  $t7, $t7, $t4
c1_4:
    sll   $t6, $t7, 5
    b     c1_0
    subu  $t7, $t7, $t6
dflt1:
    b     join1
    addiu $t7, $t7, 1
c2_2:
    sll   $t6, $t7, 2
    subu  $t7, $t7, $t6
    b     join2
    addu  $t7, $t7, $t3
c2_3:
    b     join2
    nop
c2_4:
    srl   $t6, $t3, 1
    b     join2
    xor   $t7, $t7, $t6
dflt2:
    b     join2
    ori   $t7, $t7, 1
done:
    jal   irq_count_stop
    nop
    lui   $t0, %hi(guest_out)
    xor   $t7, $t7, $t9
    sw    $t7, %lo(guest_out + 12)($t0)
    sw    $v0, %lo(guest_out + 8)($t0)
    lw    $ra, 12($sp)
    addiu $sp, $sp, 16
    jr    $ra
    move  $v0, $zero
    .size main, .-main


    .section .rodata
    .align 2
tbl1:
    .word c1_0, c1_1, c1_2, c1_3, c1_4, c1_5
tbl2:
    .word c2_0, c2_1, c2_2, c2_3, c2_4

    .data
    .align 4
buf:
    .space 16
ops:
    .byte 0, 1, 2, 3, 4, 5, 6, 0, 5, 1, 3, 7, 2, 0, 4, 5
