# Spans a render pass re-runs; main itself does nothing. Each span ends at
# the label after it.
#
# draw_span: guest_out[1] = 0x1234, guest_out[2] + 1, the scratchpad's
#   first word, a 16 x 16 red fill at (16, 16) through GP0 and a store to
#   timer 0's mode (which a pass drops)
# gpustat_span: guest_out[3] = GPUSTAT
# cd_span: reads the CD-ROM status, then guest_out[3] = what it read
# loop_span: never reaches its end
# project_span: RTPS of the vertex (16, 32, 64) with the GTE's camera as it
#   stands; guest_out[5] = SXY2
    .set noreorder
    .set noat
    .text

    .globl main
    .type main, @function
main:
    jr    $ra
    li    $v0, 0x600D
    .size main, .-main

    .globl draw_span
draw_span:
    lui   $t0, %hi(guest_out)
    li    $t1, 0x1234
    sw    $t1, %lo(guest_out + 4)($t0)
    lw    $t2, %lo(guest_out + 8)($t0)
    addiu $t2, $t2, 1
    sw    $t2, %lo(guest_out + 8)($t0)
    lui   $t3, 0x1F80
    sw    $t1, 0($t3)
    li    $t4, 0x1F801810
    li    $t5, 0x020000FF
    sw    $t5, 0($t4)
    li    $t5, 0x00100010
    sw    $t5, 0($t4)
    sw    $t5, 0($t4)
    li    $t6, 0x1F801104
    sw    $zero, 0($t6)
    .globl draw_end
draw_end:
    nop

    .globl gpustat_span
gpustat_span:
    li    $t0, 0x1F801814
    lw    $t1, 0($t0)
    lui   $t2, %hi(guest_out)
    sw    $t1, %lo(guest_out + 12)($t2)
    .globl gpustat_end
gpustat_end:
    nop

    .globl cd_span
cd_span:
    li    $t0, 0x1F801800
    lhu   $t1, 0($t0)
    lui   $t2, %hi(guest_out)
    sw    $t1, %lo(guest_out + 12)($t2)
    .globl cd_end
cd_end:
    nop

    .globl loop_span
loop_span:
1:  b     1b
    nop
    .globl loop_end
loop_end:
    nop

    .globl project_span
project_span:
    li    $t0, 0x00200010
    mtc2  $t0, $0
    li    $t1, 64
    mtc2  $t1, $1
    nop
    nop
    cop2  0x0180001
    mfc2  $t2, $14
    lui   $t3, %hi(guest_out)
    sw    $t2, %lo(guest_out + 20)($t3)
    .globl project_end
project_end:
    nop
