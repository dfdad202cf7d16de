# Precise screen positions carried by the CPU: the host calls each function
# directly with a0 pointing at RAM and reads the shadows the precision
# tracker kept of the registers and words.
    .set noreorder
    .set noat
    .text

    .globl main
    .type main, @function
main:
    jr    $ra
    li    $v0, 0
    .size main, .-main

# Projects V0 = (33, -17, 700) through an identity camera centred on
# (160, 120) with H 250, so that SXY2 falls between pixels on both axes;
# stores SXY2 at a0 and loads it back into t1. Then t3 = t1 >> 16, t2 is
# 0x00051234 built by LUI and ORI, and r0 is a LUI's target.
    .align 4
    .globl sxy_roundtrip
    .type sxy_roundtrip, @function
sxy_roundtrip:
    mfc0  $t9, $12
    lui   $t8, 0x4000
    or    $t9, $t9, $t8
    mtc0  $t9, $12
    li    $t8, 0x1000
    ctc2  $t8, $0
    ctc2  $zero, $1
    ctc2  $t8, $2
    ctc2  $zero, $3
    ctc2  $t8, $4
    ctc2  $zero, $5
    ctc2  $zero, $6
    ctc2  $zero, $7
    lui   $t8, 160
    ctc2  $t8, $24
    lui   $t8, 120
    ctc2  $t8, $25
    li    $t8, 250
    ctc2  $t8, $26
    lui   $t8, 0xFFEF
    ori   $t8, $t8, 0x0021
    mtc2  $t8, $0
    li    $t8, 700
    mtc2  $t8, $1
    nop
    nop
    cop2  0x0180001
    mfc2  $t0, $14
    nop
    sw    $t0, 0($a0)
    lw    $t1, 0($a0)
    nop
    sra   $t3, $t1, 16
    lui   $t2, 0x0005
    ori   $t2, $t2, 0x1234
    lui   $zero, 0x1234
    jr    $ra
    nop
    .size sxy_roundtrip, .-sxy_roundtrip
