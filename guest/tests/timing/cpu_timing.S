# Timing sequences: instruction-cache refills, multiply latencies by operand
# size, MFHI waiting for a divide, GTE reads waiting for their command, and
# one projection through the guest's own COP2 moves. main publishes each
# sequence's address in guest_out[1..]; the host calls them directly and
# reads the cycles each call cost.
    .set noreorder
    .set noat
    .text

    .macro publish idx, fn
    la    $t0, \fn
    sw    $t0, (\idx*4)($t1)
    .endm

    .macro seqfn name
    .align 4
    .globl \name
    .type \name, @function
\name:
    .endm

    .globl main
    .type main, @function
main:
    # The GTE sequences need coprocessor 2 usable (SR bit 30).
    mfc0  $t0, $12
    lui   $t2, 0x4000
    or    $t0, $t0, $t2
    mtc0  $t0, $12
    lui   $t1, %hi(guest_out)
    addiu $t1, $t1, %lo(guest_out)
    publish 1, four_lines
    publish 2, line_head
    publish 3, line_mid
    publish 4, mult_lo
    publish 5, multu_lo
    publish 6, div_wait_10
    publish 7, div_wait_35
    publish 8, div_wait_40
    publish 9, gte_read_now
    publish 10, gte_read_later
    publish 11, gte_flag_now
    publish 12, gte_project
    jr    $ra
    li    $v0, 0
    .size main, .-main

# Fourteen instructions over four cache lines, each entered at word 0.
    seqfn four_lines
    .rept 12
    nop
    .endr
    jr    $ra
    nop

# Two entries into one line: line_mid at word 2, line_head at word 0
# running into it.
    seqfn line_head
    nop
    nop
    .globl line_mid
    .type line_mid, @function
line_mid:
    jr    $ra
    nop

    seqfn mult_lo
    mult  $a0, $a1
    mflo  $v0
    jr    $ra
    nop

    seqfn multu_lo
    multu $a0, $a1
    mflo  $v0
    jr    $ra
    nop

# DIV takes 37 cycles; MFHI after n independent instructions waits for the rest.
    .macro div_wait n
    seqfn div_wait_\n
    div   $zero, $a0, $a1
    .rept \n
    nop
    .endr
    mfhi  $v0
    jr    $ra
    nop
    .endm
    div_wait 10
    div_wait 35
    div_wait 40

# RTPS (14 cycles), then MFC2 at once or after fourteen instructions.
    seqfn gte_read_now
    cop2  0x0180001
    mfc2  $v0, $14
    jr    $ra
    nop

    seqfn gte_read_later
    cop2  0x0180001
    .rept 14
    nop
    .endr
    mfc2  $v0, $14
    jr    $ra
    nop

# NCDT (43 cycles), then CFC2 of FLAG at once.
    seqfn gte_flag_now
    cop2  0x0180416
    cfc2  $v0, $31
    jr    $ra
    nop

# Identity rotation, screen offset (160, 120), H = 0x1000, vertex
# (0x100, -0x80, 0x1000): SXY2 = (-8 << 16) | 0x1A0, SZ3 = 0x1000.
    seqfn gte_project
    li    $t0, 0x1000
    ctc2  $t0, $0
    ctc2  $zero, $1
    ctc2  $t0, $2
    ctc2  $zero, $3
    ctc2  $t0, $4
    ctc2  $zero, $5
    ctc2  $zero, $6
    ctc2  $zero, $7
    lui   $t1, 160
    ctc2  $t1, $24
    lui   $t1, 120
    ctc2  $t1, $25
    ctc2  $t0, $26
    ctc2  $zero, $27
    ctc2  $zero, $28
    li    $t2, 0xFF800100
    mtc2  $t2, $0
    mtc2  $t0, $1
    cop2  0x0180001
    mfc2  $v0, $14
    mfc2  $v1, $19
    jr    $ra
    nop
