# Instruction edge cases: division by zero and overflow, unaligned word
# accesses at each offset, branch and jump operands read before the delay
# slot, the link register in the delay slot of a call, multiplies.
# Results go to guest_out[1..]; the host checks them.
    .set noreorder
    .set noat
    .text

    .macro out idx, reg
    sw    \reg, (\idx*4)($s0)
    .endm

    .globl main
    .type main, @function
main:
    addiu $sp, $sp, -16
    sw    $ra, 12($sp)
    sw    $s0, 8($sp)
    lui   $s0, %hi(guest_out)
    addiu $s0, $s0, %lo(guest_out)

    # DIV 5 / 0, DIV -5 / 0, DIVU 7 / 0, DIV 0x80000000 / -1
    li    $t0, 5
    div   $zero, $t0, $zero
    mflo  $t1
    mfhi  $t2
    out   1, $t1
    out   2, $t2
    li    $t0, -5
    div   $zero, $t0, $zero
    mflo  $t1
    mfhi  $t2
    out   3, $t1
    out   4, $t2
    li    $t0, 7
    divu  $zero, $t0, $zero
    mflo  $t1
    mfhi  $t2
    out   5, $t1
    out   6, $t2
    lui   $t0, 0x8000
    li    $t3, -1
    div   $zero, $t0, $t3
    mflo  $t1
    mfhi  $t2
    out   7, $t1
    out   8, $t2

    # ADDI wraps in game code
    lui   $t0, 0x7FFF
    ori   $t0, $t0, 0xFFFF
    addi  $t1, $t0, 1
    out   9, $t1

    # LWL / LWR at offsets 0..3 of the word 0xAABBCCDD, rt = 0x11223344
    lui   $t4, %hi(word_src)
    addiu $t4, $t4, %lo(word_src)
    li    $t5, 0x11223344
    move  $t1, $t5
    lwl   $t1, 0($t4)
    out   10, $t1
    move  $t1, $t5
    lwl   $t1, 1($t4)
    out   11, $t1
    move  $t1, $t5
    lwl   $t1, 2($t4)
    out   12, $t1
    move  $t1, $t5
    lwl   $t1, 3($t4)
    out   13, $t1
    move  $t1, $t5
    lwr   $t1, 0($t4)
    out   14, $t1
    move  $t1, $t5
    lwr   $t1, 1($t4)
    out   15, $t1
    move  $t1, $t5
    lwr   $t1, 2($t4)
    out   16, $t1
    move  $t1, $t5
    lwr   $t1, 3($t4)
    out   17, $t1

    # SWL / SWR of 0xAABBCCDD into the word 0x55667788 at offsets 0..3
    lui   $t4, %hi(word_dst)
    addiu $t4, $t4, %lo(word_dst)
    li    $t5, 0xAABBCCDD
    li    $t6, 0x55667788
    .irp off, 0, 1, 2, 3
    sw    $t6, 0($t4)
    swl   $t5, \off($t4)
    lw    $t1, 0($t4)
    nop
    out   (18+\off), $t1
    .endr
    .irp off, 0, 1, 2, 3
    sw    $t6, 0($t4)
    swr   $t5, \off($t4)
    lw    $t1, 0($t4)
    nop
    out   (22+\off), $t1
    .endr

    # A branch is decided on the operands before its delay slot.
    li    $t0, 1
    li    $t1, 1
    li    $t2, 0
    beq   $t0, $t1, 1f
    li    $t0, 2
    li    $t2, 0xBAD
1:  ori   $t2, $t2, 1
    out   26, $t2

    # A JR whose delay slot changes its register jumps to the old value.
    lui   $t2, %hi(jr_target)
    addiu $t2, $t2, %lo(jr_target)
    jr    $t2
    addiu $t2, $t2, 64
    .globl jr_back
    .type jr_back, @function
jr_back:
    out   27, $v1

    # JAL writes the link before its delay slot runs.
    jal   leaf
    move  $t3, $ra
jal_return:
    lui   $t4, %hi(jal_return)
    addiu $t4, $t4, %lo(jal_return)
    subu  $t3, $t3, $t4     # 0 when the link was visible in the slot
    out   28, $t3

    # MULT -3 * 7 and MULTU 0xFFFFFFFF * 0xFFFFFFFF
    li    $t0, -3
    li    $t1, 7
    mult  $t0, $t1
    mfhi  $t2
    mflo  $t3
    out   29, $t2
    out   30, $t3
    li    $t0, -1
    multu $t0, $t0
    mfhi  $t2
    mflo  $t3
    out   31, $t2
    out   32, $t3

    lw    $s0, 8($sp)
    lw    $ra, 12($sp)
    addiu $sp, $sp, 16
    jr    $ra
    li    $v0, 0x600D
    .size main, .-main

    .globl jr_target
    .type jr_target, @function
jr_target:
    lui   $t0, %hi(jr_target)
    addiu $t0, $t0, %lo(jr_target)
    addiu $t0, $t0, 64
    subu  $v1, $t2, $t0     # 0 when the delay slot ran before arriving here
    lui   $t0, %hi(jr_back)
    addiu $t0, $t0, %lo(jr_back)
    jr    $t0
    ori   $v1, $v1, 0x100
    .size jr_target, .-jr_target

    .globl leaf
    .type leaf, @function
leaf:
    jr    $ra
    nop
    .size leaf, .-leaf

    .data
    .align 2
word_src: .word 0xAABBCCDD
word_dst: .word 0
