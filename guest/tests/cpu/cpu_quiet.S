# Blocks entered with the scoreboard quiet and not, whose loads and stores
# leave main RAM mid-block: scratchpad stores and loads, root counter reads
# (their values are the cycle each read is made on) and loads in delay slots
# that enter the next block with a load in flight, as a loop's head is
# entered each round; byte loads, whose latency reaches the clock at once;
# the multiply unit's results read early and late.
#
# guest_out[1]: a checksum of every value read
    .set noreorder
    .set noat
    .text

    .globl main
    .type main, @function
main:
    lui   $a1, 0x1F80             # scratchpad, and the I/O registers above it
    la    $a2, buf
    li    $t9, 40
    move  $s0, $zero
    sw    $t9, 0($a2)
    sw    $t9, 4($a2)
    sw    $zero, 8($a2)
    nop
    nop
    nop
# Entered quiet: a RAM load, then a scratchpad store and load, a counter
# read, more RAM traffic, a branch on a register just loaded.
1:  lw    $t0, 0($a2)
    addu  $t1, $t0, $t9
    sw    $t1, 0($a1)
    lw    $t2, 0($a1)
    addu  $s0, $s0, $t2
    lhu   $t3, 0x1100($a1)        # root counter 0
    xor   $s0, $s0, $t3
    sll   $t4, $s0, 1
    sw    $t4, 8($a2)
    lw    $t5, 4($a2)
    bne   $t5, $zero, 2f
    lw    $t6, 8($a2)             # in flight as the next block starts
    nop
2:  addu  $s0, $s0, $t6
    lh    $t7, 8($a2)
    addu  $s0, $s0, $t7
    sh    $s0, 4($a1)
    lhu   $t3, 4($a1)
    addu  $s0, $s0, $t3
    andi  $t8, $t9, 3
    beq   $t8, $zero, 3f
    nop
    lhu   $t3, 0x1100($a1)
    subu  $s0, $s0, $t3
    sb    $s0, 9($a2)
3:  addiu $t9, $t9, -1
    sw    $t9, 4($a2)
    nop
    nop
    nop
    nop
    bnez  $t9, 1b
    nop
# The same loop's head entered with a load in flight each time.
    li    $t9, 40
4:  lw    $t0, 0($a2)
    sw    $t0, 8($a1)
    lhu   $t3, 0x1100($a1)
    addu  $s0, $s0, $t3
    addiu $t9, $t9, -1
    bnez  $t9, 4b
    lw    $t1, 8($a1)             # a scratchpad load in the slot
    addu  $s0, $s0, $t1
# A loop whose head is entered with the slot's RAM load in flight, its own
# load alternating between RAM and the scratchpad.
    li    $t9, 40
    move  $a3, $a2
    xor   $t5, $a2, $a1
    lw    $t1, 4($a2)
5:  addu  $s0, $s0, $t1
    lw    $t0, 0($a3)
    xor   $a3, $a3, $t5
    andi  $t8, $t9, 7
    bne   $t8, $zero, 6f
    sll   $t2, $t0, 2
    lhu   $t3, 0x1100($a1)
    addu  $s0, $s0, $t3
6:  addu  $s0, $s0, $t2
    addiu $t9, $t9, -1
    bnez  $t9, 5b
    lw    $t1, 4($a2)
    addu  $s0, $s0, $t1
# Byte loads: RAM ones mid-block (their latency reaches the clock with the
# batch), signed and unsigned, one into the register of the load in flight,
# then a scratchpad one and a root counter's low byte; a block of RAM byte
# loads alone, and a block entered with a byte load in flight.
    la    $a3, bytes
    li    $t9, 24
7:  lbu   $t0, 1($a3)
    lb    $t1, 3($a3)
    addu  $s0, $s0, $t0
    lb    $t4, 2($a3)
    lbu   $t4, 5($a3)             # the same register as the load in flight
    addu  $s0, $s0, $t1
    lbu   $t3, 0x1100($a1)        # root counter 0, low byte
    xor   $s0, $s0, $t3
    lbu   $t2, 0x10($a1)          # scratchpad
    addu  $s0, $s0, $t4
    addu  $s0, $s0, $t2
    sb    $s0, 0x10($a1)
    andi  $t8, $t9, 3
    bne   $t8, $zero, 8f
    lb    $t6, 7($a3)
    lbu   $t0, 0($a3)
    lb    $t1, 5($a3)
    addu  $s0, $s0, $t0
    lbu   $t2, 6($a3)
    subu  $s0, $s0, $t1
    lb    $t3, 0($a3)
    xor   $s0, $s0, $t2
    addu  $s0, $s0, $t3
8:  addu  $s0, $s0, $t6
    sb    $s0, 4($a3)
    lhu   $t3, 0x1100($a1)
    addu  $s0, $s0, $t3
    lbu   $t5, 4($a3)
    addiu $t9, $t9, -1
    bnez  $t9, 7b
    addu  $s0, $s0, $t5
# The multiply unit: products read at once (the move waits for them, the
# latency by the operand's size, which grows each round, and sign) and
# late, a divide started while a multiply runs, a root counter read after
# the waits, a multiply in a delay slot, and a read with a load's overlap
# running (that block keeps to the exact form).
    li    $t9, 20
    li    $t7, 0x155
9:  mult  $t7, $t9
    sll   $t0, $t7, 1
    mflo  $t1
    addu  $t7, $t7, $t0
    addu  $s0, $s0, $t1
    subu  $t6, $zero, $t7
    mult  $t6, $t9
    div   $zero, $s0, $t9
    mfhi  $t2
    xor   $s0, $s0, $t2
    mflo  $t3
    lhu   $t4, 0x1100($a1)        # root counter 0
    addu  $s0, $s0, $t3
    addu  $s0, $s0, $t4
    divu  $zero, $t7, $t9
    andi  $t8, $t9, 1
    bne   $t8, $zero, 10f
    multu $t9, $t9
    lw    $t5, 0($a2)
    mfhi  $t2
    addu  $s0, $s0, $t2
    addu  $s0, $s0, $t5
10: addiu $t9, $t9, -1
    addu  $s0, $s0, $t9
    mflo  $t3
    addu  $s0, $s0, $t3
    divu  $zero, $s0, $zero       # by zero: fixed results
    mfhi  $t2
    addu  $s0, $s0, $t2
    bnez  $t9, 9b
    mflo  $t3
    addu  $s0, $s0, $t3
    lui   $t0, %hi(guest_out)
    sw    $s0, %lo(guest_out + 4)($t0)
    jr    $ra
    li    $v0, 0x600D
    .size main, .-main

    .data
    .align 4
buf:
    .space 16
bytes:
    .byte 0x11, 0x92, 0x7F, 0x80, 0x05, 0xFE, 0x33, 0xC4
