# The I/O bus as guest stores and loads see it. A byte or half-word store
# puts its whole register on the bus, shifted to the store's lane with zeros
# below it, and the 32-bit registers of the interrupt controller, DMA and
# the root counters latch all of it; the SIO's 16-bit registers take the
# register's low half. Expansion region 2 reads all ones. The same cases run
# in a small function and in a big one (which translated code makes its
# stores out of line in); results go to guest_out[1..15] and [21..35].
    .set noreorder
    .set noat
    .text

    .macro out idx, reg
    sw    \reg, (\idx * 4)($s0)
    .endm

    # A pending DMA interrupt: DICR's force bit raises it, and clearing the
    # bit leaves it pending with the master flag off for the next one.
    .macro raise_dma_irq
    li    $t1, 0x8000
    sw    $t1, 0xF4($s1)
    sw    $zero, 0xF4($s1)
    .endm

    .macro cases first
    li    $t0, 0x12345678

# I_MASK: a byte brings the register's other bytes; an upper-half store
# leaves zeros in the lower half.
    sw    $zero, 0x74($s1)
    sb    $t0, 0x74($s1)
    lw    $t2, 0x74($s1)
    out   (\first + 0), $t2
    li    $t1, 0x7FF
    sw    $t1, 0x74($s1)
    sh    $t0, 0x76($s1)
    lw    $t2, 0x74($s1)
    out   (\first + 1), $t2
    sw    $zero, 0x74($s1)

# I_STAT: zeros below a store's lane acknowledge those lines (line 3 here).
    raise_dma_irq
    li    $t3, -1
    sb    $t3, 0x71($s1)
    lw    $t2, 0x70($s1)
    andi  $t2, $t2, 8
    out   (\first + 2), $t2
    raise_dma_irq
    li    $t3, 0xFFFF
    sh    $t3, 0x72($s1)
    lw    $t2, 0x70($s1)
    andi  $t2, $t2, 8
    out   (\first + 3), $t2
    raise_dma_irq
    li    $t3, -1
    sb    $t3, 0x70($s1)
    lw    $t2, 0x70($s1)
    andi  $t2, $t2, 8
    out   (\first + 4), $t2
    sw    $zero, 0x70($s1)

# DMA channel 2's BCR, whose 32 bits are all stored.
    li    $t1, 0xAAAA5555
    sw    $t1, 0xA4($s1)
    sh    $t0, 0xA6($s1)
    lw    $t2, 0xA4($s1)
    out   (\first + 5), $t2
    sw    $t1, 0xA4($s1)
    sb    $t0, 0xA4($s1)
    lw    $t2, 0xA4($s1)
    out   (\first + 6), $t2
    sw    $t1, 0xA4($s1)
    sb    $t0, 0xA7($s1)
    lw    $t2, 0xA4($s1)
    out   (\first + 7), $t2
    sw    $zero, 0xA4($s1)

# Root counter 2's target: a byte store writes the whole 16 bits, and a store
# to the upper half of its word writes it too, with zeros.
    li    $t1, 0x1111
    sw    $t1, 0x128($s1)
    sb    $t0, 0x128($s1)
    lw    $t2, 0x128($s1)
    out   (\first + 8), $t2
    sw    $t1, 0x128($s1)
    sh    $t0, 0x12A($s1)
    lw    $t2, 0x128($s1)
    out   (\first + 9), $t2
    sw    $zero, 0x128($s1)

# The SIO's mode register takes the low half of a byte store's register.
    sb    $t0, 0x48($s1)
    lhu   $t2, 0x48($s1)
    out   (\first + 10), $t2
    sh    $zero, 0x48($s1)

# Expansion region 2: nothing answers, all ones at every width (the TTY's
# data port included).
    li    $t4, 0x1F802000
    lw    $t2, 0($t4)
    out   (\first + 11), $t2
    lhu   $t2, 0x40($t4)
    out   (\first + 12), $t2
    lbu   $t2, 0x23($t4)
    out   (\first + 13), $t2
    lbu   $t2, 0xFFF($t4)
    out   (\first + 14), $t2
    .endm

    .globl small_cases
    .type small_cases, @function
small_cases:
    cases 1
    jr    $ra
    nop
    .size small_cases, .-small_cases

    .globl big_cases
    .type big_cases, @function
big_cases:
    .rept 520
    nop
    .endr
    cases 21
    jr    $ra
    nop
    .size big_cases, .-big_cases

    .globl main
    .type main, @function
main:
    move  $s2, $ra
    la    $s0, guest_out
    li    $s1, 0x1F801000
    jal   small_cases
    nop
    jal   big_cases
    nop
    move  $ra, $s2
    jr    $ra
    li    $v0, 0x600D
    .size main, .-main
