# Every kind of instruction a block's static form may hold, at the edges of
# its operands, so that the exact form behind the static forms (which runs
# the block's words) can be held against the interpreter: signed and
# unsigned comparisons with negative immediates, zero-extended logical
# immediates, shifts by 0 and 31 and by variable amounts above 31, writes
# into r0, the multiply unit and its moves, loads of each width sign- and
# zero-extended (one into r0), stores of each width, linking branches taken
# and not, and JALR linking into a register other than ra.
# Results go to guest_out[1..].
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

    # Comparisons of -1 and 1, immediates sign-extended.
    li    $t0, -1
    li    $t1, 1
    slt   $t2, $t0, $t1
    sltu  $t3, $t0, $t1
    slti  $t4, $t0, -2
    slti  $t5, $t1, -1
    sltiu $t6, $t1, -1
    sltiu $t7, $t0, 0x7FFF
    out   1, $t2
    out   2, $t3
    out   3, $t4
    out   4, $t5
    out   5, $t6
    out   6, $t7

    # Shifts of 0x80000001: by 31 and 0, and by 33 held in a register.
    lui   $t0, 0x8000
    ori   $t0, $t0, 1
    sll   $t1, $t0, 31
    srl   $t2, $t0, 31
    sra   $t3, $t0, 31
    sll   $t4, $t0, 0
    li    $t5, 33
    sllv  $t6, $t0, $t5
    srlv  $t7, $t0, $t5
    srav  $t8, $t0, $t5
    out   7, $t1
    out   8, $t2
    out   9, $t3
    out   10, $t4
    out   11, $t6
    out   12, $t7
    out   13, $t8

    # Logical immediates zero-extended, NOR, wrapping ADD and SUB, and
    # writes into r0 that leave it 0.
    lui   $t0, 0x0F0F
    ori   $t0, $t0, 0x00FF
    andi  $t1, $t0, 0xFFFF
    ori   $t2, $zero, 0x8000
    xori  $t3, $t0, 0xFFFF
    nor   $t4, $t0, $zero
    addiu $t5, $zero, -32768
    lui   $t6, 0x7FFF
    ori   $t6, $t6, 0xFFFF
    add   $t7, $t6, $t6
    sub   $t8, $zero, $t6
    lui   $zero, 0x1234
    addu  $zero, $t0, $t0
    out   14, $t1
    out   15, $t2
    out   16, $t3
    out   17, $t4
    out   18, $t5
    out   19, $t7
    out   20, $t8
    out   21, $zero

    # The multiply unit: -3 * 7 signed and unsigned, its moves, -3 / 7 both
    # ways, and a read of hi into r0.
    li    $t0, -3
    li    $t1, 7
    mult  $t0, $t1
    mfhi  $t2
    mflo  $t3
    multu $t0, $t1
    mfhi  $t4
    mflo  $t5
    out   22, $t2
    out   23, $t3
    out   24, $t4
    out   25, $t5
    mthi  $t1
    mtlo  $t0
    mfhi  $t2
    mflo  $t3
    out   26, $t2
    out   27, $t3
    div   $zero, $t0, $t1
    mfhi  $t2
    mflo  $t3
    divu  $zero, $t0, $t1
    mfhi  $t4
    mflo  $t5
    mfhi  $zero
    out   28, $t2
    out   29, $t3
    out   30, $t4
    out   31, $t5

    # Loads of each width from the bytes 80 7F 01 FF and the word after,
    # one of them into r0, then stores of each width read back.
    lui   $t9, %hi(bytes)
    addiu $t9, $t9, %lo(bytes)
    lb    $t1, 0($t9)
    lbu   $t2, 0($t9)
    lh    $t3, 2($t9)
    lhu   $t4, 2($t9)
    lw    $t5, 0($t9)
    lw    $zero, 4($t9)
    lb    $t6, 1($t9)
    out   32, $t1
    out   33, $t2
    out   34, $t3
    out   35, $t4
    out   36, $t5
    out   37, $t6
    li    $t0, 0x11223344
    sb    $t0, 8($t9)
    sh    $t0, 10($t9)
    sw    $t0, 12($t9)
    lw    $t1, 8($t9)
    lw    $t2, 12($t9)
    nop
    out   38, $t1
    out   39, $t2

    # Linking branches: BGEZAL not taken links all the same, BLTZAL taken is
    # a call, BLEZ and BGTZ at 0.
    li    $t0, -1
    bgezal $t0, never
    nop
    out   40, $ra
    bltzal $t0, sub_v0
    nop
    out   41, $v0
    out   42, $ra
    li    $t1, 1
    blez  $zero, 1f
    li    $t1, 2
    li    $t1, 3
1:  bgtz  $zero, never
    addiu $t1, $t1, 4
    out   43, $t1

    # JALR linking into t8, the target read before the link is written.
    lui   $t7, %hi(sub_t8)
    addiu $t7, $t7, %lo(sub_t8)
    jalr  $t8, $t7
    nop
    out   44, $v0
    out   45, $t8

    lw    $s0, 8($sp)
    lw    $ra, 12($sp)
    addiu $sp, $sp, 16
    jr    $ra
    move  $v0, $zero
    .size main, .-main

    .type sub_v0, @function
sub_v0:
    jr    $ra
    addiu $v0, $zero, 0x55
    .size sub_v0, .-sub_v0

    .type sub_t8, @function
sub_t8:
    jr    $t8
    addiu $v0, $zero, 0x66
    .size sub_t8, .-sub_t8

    .type never, @function
never:
    break
    jr    $ra
    nop
    .size never, .-never

    .data
    .align 2
bytes:
    .byte 0x80, 0x7F, 0x01, 0xFF
    .word 0xCAFEF00D
    .word 0, 0
