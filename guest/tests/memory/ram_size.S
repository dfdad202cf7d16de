# Main RAM in effect as the guest sees it: one word stored in each 2 MiB bank
# of the 8 MiB window, each through another segment, then read back through
# others and at every width. With 2 MiB the banks are mirrors of one another
# and the last store wins; with 8 MiB each holds its own word. Results go to
# guest_out[1..]; the host compares them for the size it set.
    .set noreorder
    .set noat
    .text

    .macro out idx, reg
    sw    \reg, (\idx * 4)($s0)
    .endm

    .globl main
    .type main, @function
main:
    la    $s0, guest_out

    li    $t0, 0x11110000
    li    $t1, 0x80100010          # bank 0, KSEG0
    sw    $t0, 0($t1)
    li    $t0, 0x22220000
    li    $t1, 0xA0300010          # bank 1, KSEG1
    sw    $t0, 0($t1)
    li    $t0, 0x33330000
    li    $t1, 0x00500010          # bank 2, KUSEG
    sw    $t0, 0($t1)
    li    $t0, 0x44440000
    li    $t1, 0x80700010          # bank 3, KSEG0
    sw    $t0, 0($t1)

    li    $t1, 0xA0100010
    lw    $t2, 0($t1)
    out   1, $t2
    li    $t1, 0x00300010
    lw    $t2, 0($t1)
    out   2, $t2
    li    $t1, 0x80500010
    lw    $t2, 0($t1)
    out   3, $t2
    li    $t1, 0xA0700010
    lw    $t2, 0($t1)
    out   4, $t2
    li    $t1, 0x80300010
    lhu   $t2, 2($t1)
    out   5, $t2
    li    $t1, 0xA0500010
    lbu   $t2, 3($t1)
    out   6, $t2

# The last word of the window, seen from the top of the first 2 MiB.
    li    $t0, 0x5555AAAA
    li    $t1, 0x807FFFFC
    sw    $t0, 0($t1)
    li    $t1, 0x801FFFFC
    lw    $t2, 0($t1)
    out   7, $t2

    li    $v0, 0x600D
    jr    $ra
    nop
    .size main, .-main
