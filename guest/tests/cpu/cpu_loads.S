# Load-delay scoreboard sequences. The host calls each function directly
# with a0 pointing at RAM and reads the cycles it cost.
    .set noreorder
    .set noat
    .text

    .globl main
    .type main, @function
main:
    jr    $ra
    li    $v0, 0
    .size main, .-main

    .macro seqfn name
    .align 4
    .globl \name
    .type \name, @function
\name:
    .endm

# Two back-to-back loads into different registers.
    seqfn two_loads
    lw    $t0, 0($a0)
    lw    $t1, 4($a0)
    jr    $ra
    nop

# A load into the register of the load just before it.
    seqfn same_target
    lw    $t0, 0($a0)
    lw    $t0, 4($a0)
    jr    $ra
    nop

# A load followed by independent instructions.
    seqfn independent_run
    lw    $t0, 0($a0)
    addiu $t1, $t1, 1
    addiu $t2, $t2, 1
    addiu $t3, $t3, 1
    addiu $t4, $t4, 1
    addiu $t5, $t5, 1
    addiu $t6, $t6, 1
    jr    $ra
    nop

# A load whose register is used two instructions later.
    seqfn early_use
    lw    $t0, 0($a0)
    addiu $t1, $t1, 1
    addu  $t2, $t0, $t0
    addiu $t3, $t3, 1
    jr    $ra
    nop

# Half-word and word loads from a KSEG1 address of RAM.
    seqfn kseg1_loads
    lui   $t9, 0xA010
    lh    $t0, 0($t9)
    lhu   $t1, 0($t9)
    lw    $t2, 0($t9)
    jr    $ra
    nop
