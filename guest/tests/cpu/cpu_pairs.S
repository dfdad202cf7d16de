# Loads from one base register in one block: words, half-words and bytes
# at several offsets, in either order, and a load that writes its base
# before the next one reads it, over bases in every view of main RAM, at
# the ends of the RAM and of its 8 MiB window and across them, in the
# scratchpad, the expansion area below it and KSEG2. A load that leaves
# main RAM reads what the bus answers, whatever RAM holds at its mirror.
#
# guest_out[1]: a checksum of every value read
    .set noreorder
    .set noat
    .text

    .globl main
    .type main, @function
main:
    lui   $a1, 0x1F80             # scratchpad
    li    $t0, 0x5CA7C4ED
    sw    $t0, 0($a1)
    sw    $t0, 4($a1)
    la    $a2, node
    sw    $a2, 8($a1)             # the scratchpad's link back to node
    li    $s3, 4                  # rounds
    move  $s0, $zero
round:
    la    $s1, bases
    li    $s2, (bases_end - bases) / 4
1:  lw    $a0, 0($s1)
    addiu $s1, $s1, 4
    b     2f
    addiu $s2, $s2, -1
# Words at 0, 4 and 0x84, a half-word and a byte between.
2:  lw    $t0, 0($a0)
    lw    $t1, 4($a0)
    addu  $s0, $s0, $t0
    lw    $t2, 0x84($a0)
    xor   $s0, $s0, $t1
    lhu   $t3, 2($a0)
    addu  $s0, $s0, $t2
    lb    $t4, 7($a0)
    sll   $t5, $s0, 1
    addu  $s0, $t5, $t3
    b     3f
    xor   $s0, $s0, $t4
# The lowest address last, a byte below the base.
3:  lh    $t6, 6($a0)
    lw    $t7, 0($a0)
    addu  $s0, $s0, $t6
    lbu   $t8, -1($a0)
    xor   $s0, $s0, $t7
    lw    $t9, -4($a0)
    sll   $t5, $s0, 3
    addu  $s0, $t5, $t8
    b     4f
    addu  $s0, $s0, $t9
# The second load writes the base the third reads: node's link points to
# the scratchpad or back to node, every other round.
4:  lw    $t0, 0($a2)
    lw    $a2, 8($a2)
    addu  $s0, $s0, $t0
    lw    $t1, 0($a2)
    lw    $t2, 4($a2)
    xor   $s0, $s0, $t1
    bne   $s2, $zero, 1b
    addu  $s0, $s0, $t2
    la    $a2, node
    andi  $t0, $s3, 1
    beq   $t0, $zero, 5f
    move  $t1, $a2
    lui   $t1, 0x1F80
5:  sw    $t1, 8($a2)
    addiu $s3, $s3, -1
    bnez  $s3, round
    nop
    lui   $t0, %hi(guest_out)
    sw    $s0, %lo(guest_out + 4)($t0)
    jr    $ra
    li    $v0, 0x600D
    .size main, .-main

    .data
    .align 4
bases:
    .word buf                     # KSEG0
    .word buf + 0x20000000        # KSEG1
    .word buf - 0x80000000        # KUSEG
    .word buf - 0x20000000        # KUSEG's upper views
    .word buf + 0x00200000        # a mirror of 2 MiB
    .word 0x80000000              # the RAM's first word: -4 and -1 leave it
    .word 0x801FFFFC              # 2 MiB's last word: 4 and 0x84 in its mirror
    .word 0x807FFF7C              # 0x84 on is the window's end
    .word 0x807FFFFC              # the window's last word: 4 on is no RAM
    .word 0x007FFFFC              # the same in KUSEG
    .word 0xA07FFFF8              # in KSEG1, 7 on still inside
    .word 0x1F800000              # the scratchpad
    .word 0x1F7FFFFC              # the expansion area, the scratchpad 4 on
    .word 0xBFFFFFFC              # KSEG1's last word, KSEG2 4 on
    .word 0xFFFE0000              # KSEG2
bases_end:
buf:
    .word 0x01234567, 0x89ABCDEF, 0x13579BDF, 0x02468ACE
    .space 0x80
    .word 0x600DF00D, 0xFEEDFACE
node:
    .word 0x0BADCAFE, 0x7E577E57, node
