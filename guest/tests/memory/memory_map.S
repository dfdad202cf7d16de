# The memory map as guest code sees it: RAM mirrors, open-bus values of
# unmapped regions, the scratchpad, the cache control register and stores
# made with the cache isolated. Every result goes to guest_out[1..]; the host
# compares them. Written in assembly so that nothing touches the stack while
# the cache is isolated.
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
    li    $s1, 0x80180000          # scratch data, away from code and stack

# RAM (2 MiB) mirrors through the 8 MiB window in every segment.
    li    $t0, 0xCAFEF00D
    sw    $t0, 0($s1)
    li    $t1, 0x00380000
    lw    $t2, 0($t1)
    out   1, $t2
    li    $t1, 0xA0580000
    lw    $t2, 0($t1)
    out   2, $t2
    li    $t1, 0x80780000
    lw    $t2, 0($t1)
    out   3, $t2
    li    $t0, 0x600DBEEF
    li    $t1, 0xA0380004          # a store through a mirror
    sw    $t0, 0($t1)
    lw    $t2, 4($s1)
    out   4, $t2

# Open bus: expansion region 1 reads all ones, other holes read 0.
    li    $t1, 0xBF000000
    lw    $t2, 0($t1)
    out   5, $t2
    lhu   $t2, 2($t1)
    out   6, $t2
    lbu   $t2, 3($t1)
    out   7, $t2
    li    $t1, 0x1F800400          # just past the scratchpad
    lw    $t2, 0($t1)
    out   8, $t2
    li    $t1, 0xBFC80000          # just past the BIOS ROM
    lw    $t2, 0($t1)
    out   9, $t2
    li    $t1, 0x80800000          # above the RAM window
    lw    $t2, 0($t1)
    out   10, $t2

# The cache control register answers word accesses only.
    li    $t1, 0xFFFE0130
    li    $t0, 0x1E988
    sw    $t0, 0($t1)
    lhu   $t2, 0($t1)
    out   11, $t2
    lw    $t2, 0($t1)
    out   12, $t2

# The scratchpad is its own memory.
    li    $t1, 0x1F800000
    li    $t0, 0x11223344
    sw    $t0, 0($t1)
    li    $t0, 0x55
    sb    $t0, 0x3FF($t1)
    lw    $t2, 0($t1)
    out   13, $t2
    lbu   $t2, 0x3FF($t1)
    out   14, $t2
    li    $t3, 0x80000000
    lw    $t2, 0($t3)
    out   15, $t2
    li    $t3, 0x9F800000          # the same scratchpad through KSEG0
    lw    $t2, 0($t3)
    out   16, $t2

# Cache isolated (SR bit 16), cache control 0: a store reaches nothing.
    li    $t0, 0xAAAAAAAA
    sw    $t0, 0x10($s1)
    li    $t4, 0xFFFE0130
    sw    $zero, 0($t4)
    mfc0  $t5, $12
    li    $t6, 0x10000
    or    $t6, $t5, $t6
    li    $t0, 0x12345678
    mtc0  $t6, $12
    nop
    sw    $t0, 0x10($s1)
    mtc0  $t5, $12
    nop
    lw    $t2, 0x10($s1)
    out   17, $t2

# Cache control 0x80 selects the data cache: the store lands in the
# scratchpad at the address's low ten bits, RAM is untouched.
    li    $t0, 0x80
    sw    $t0, 0($t4)
    sw    $zero, 0x20($t1)
    li    $t0, 0x5A5A5A5A
    mtc0  $t6, $12
    nop
    sw    $t0, 0x20($s1)
    mtc0  $t5, $12
    nop
    lw    $t2, 0x20($s1)
    out   18, $t2
    lw    $t2, 0x20($t1)
    out   19, $t2

# Cache control 0x81: the instruction cache takes it; no memory changes.
    li    $t0, 0x81
    sw    $t0, 0($t4)
    sw    $zero, 0x24($t1)
    li    $t0, 0x77
    mtc0  $t6, $12
    nop
    sw    $t0, 0x24($s1)
    mtc0  $t5, $12
    nop
    lw    $t2, 0x24($t1)
    out   20, $t2
    lw    $t2, 0x24($s1)
    out   21, $t2
    sw    $zero, 0($t4)

    jr    $ra
    li    $v0, 0x600D
    .size main, .-main
