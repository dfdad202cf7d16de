# Exceptions and load delays as the interpreter raises and models them; the
# program runs untranslated. Its handler records CAUSE, EPC, BadVAddr and SR
# of every exception; a synchronous one resumes at the address the case put
# in exc_resume, an interrupt returns through the exception-return sentinel.
#
# guest_out, per case:
#   [1..4]   misaligned LW: CAUSE, EPC, BadVAddr, the destination afterwards
#   [5..7]   misaligned SH: CAUSE, EPC, BadVAddr
#   [8..11]  JR to an address with bit 1 set: CAUSE, EPC, BadVAddr, the slot's work
#   [12..15] misaligned LW in a taken branch's delay slot: CAUSE, EPC, BadVAddr, branch went
#   [16..18] a reserved word: CAUSE, EPC, SR after entry
#   [19..20] ADD 0x7FFFFFFF + 1: result, exceptions so far
#   [21..22] MTC0 SR enabling a pending software interrupt: interrupts seen by the
#            next instruction, CAUSE after
#   [23..24] kernel RAM: LW then ADDU of the loaded register, then the next ADDU
#   [25]     kernel RAM: LW then LWL merging into the loaded register
#   [26..27] game RAM: the same LW / ADDU pair as [23..24]
#   [28]     exceptions taken
    .set noreorder
    .set noat
#include "exc_vector.inc"
    .text

    .macro copy_exc first
    lui   $k1, %hi(exc_cause)
    lw    $t9, %lo(exc_cause)($k1)
    nop
    out   \first, $t9
    lui   $k1, %hi(exc_epc)
    lw    $t9, %lo(exc_epc)($k1)
    nop
    out   (\first + 1), $t9
    .endm

    .globl main
    .type main, @function
main:
    move  $s7, $ra
    exc_vector handler
    mtc0  $zero, $12               # BEV clear, interrupts off
    mtc0  $zero, $13
    # The reserved word (primary opcode 0x27) is written at run time: no tool
    # accepts it.
    la    $t0, fault_ri
    lui   $t1, 0x9C00
    sw    $t1, 0($t0)

    # Misaligned LW: address error on load, the destination untouched.
    li    $a0, 0x80100001
    li    $t1, 0x5A5A
    resume_at 2f
    .globl fault_lw
fault_lw:
    lw    $t1, 0($a0)
2:  copy_exc 1
    lui   $k1, %hi(exc_badv)
    lw    $t9, %lo(exc_badv)($k1)
    nop
    out   3, $t9
    out   4, $t1

    # Misaligned SH: address error on store.
    li    $a0, 0x80100003
    resume_at 2f
    .globl fault_sh
fault_sh:
    sh    $t1, 0($a0)
2:  copy_exc 5
    lui   $k1, %hi(exc_badv)
    lw    $t9, %lo(exc_badv)($k1)
    nop
    out   7, $t9

    # JR to a misaligned target: the delay slot does not run.
    li    $t0, 0x80020002
    move  $t2, $zero
    resume_at 2f
    .globl fault_jr
fault_jr:
    jr    $t0
    addiu $t2, $t2, 1
2:  copy_exc 8
    lui   $k1, %hi(exc_badv)
    lw    $t9, %lo(exc_badv)($k1)
    nop
    out   10, $t9
    out   11, $t2

    # A fault in a taken branch's delay slot: EPC names the branch, BD is
    # set, and the branch does not complete.
    li    $a0, 0x80100002
    li    $t3, 1
    resume_at 2f
    .globl fault_slot
fault_slot:
    beq   $zero, $zero, 3f
    lw    $t1, 0($a0)
    b     2f
    nop
3:  li    $t3, 2
2:  copy_exc 12
    lui   $k1, %hi(exc_badv)
    lw    $t9, %lo(exc_badv)($k1)
    nop
    out   14, $t9
    out   15, $t3

    # A reserved instruction, with a mode worth pushing: user mode, where
    # CU0 keeps coprocessor 0 usable for the MTC0 after it.
    li    $t0, 0x10000003
    mtc0  $t0, $12
    resume_at 2f
    .globl fault_ri
fault_ri:
    nop
2:  copy_exc 16
    lui   $k1, %hi(exc_sr)
    lw    $t9, %lo(exc_sr)($k1)
    nop
    out   18, $t9
    mtc0  $zero, $12

    # ADD wraps, as in the game's translated code.
    li    $t0, 0x7FFFFFFF
    addi  $t1, $t0, 1
    out   19, $t1
    lui   $k1, %hi(exc_count)
    lw    $t9, %lo(exc_count)($k1)
    nop
    out   20, $t9

    # A software interrupt let through by MTC0 SR is taken before the next
    # instruction.
    li    $t0, 0x100
    mtc0  $t0, $13                 # CAUSE IP0 pending
    li    $t0, 0x101               # IM0 and IEc
    mtc0  $t0, $12
    lui   $k1, %hi(irq_count)
    lw    $t9, %lo(irq_count)($k1)
    nop
    out   21, $t9
    mtc0  $zero, $12
    mfc0  $t9, $13
    nop
    out   22, $t9

    # The same load sequences in kernel RAM and in game RAM.
    la    $a0, load_seq
    li    $a1, 0x80008000
    jal   copy_seq
    nop
    la    $a0, value
    li    $t0, 0x1111
    li    $a1, 0x80008000
    jalr  $a1
    nop
    out   23, $t1
    out   24, $t2
    la    $a0, lwl_seq
    li    $a1, 0x80008100
    jal   copy_seq
    nop
    la    $a0, value
    la    $a1, value
    li    $t0, 0x1111
    li    $a2, 0x80008100
    jalr  $a2
    nop
    out   25, $t0
    la    $a0, value
    li    $t0, 0x1111
    jal   load_seq
    nop
    out   26, $t1
    out   27, $t2
    lui   $k1, %hi(exc_count)
    lw    $t9, %lo(exc_count)($k1)
    nop
    out   28, $t9

    move  $ra, $s7
    jr    $ra
    li    $v0, 0x600D
    .size main, .-main

# Copies the eight words at a0 to a1.
copy_seq:
    addiu $t8, $a0, 32
1:  lw    $t9, 0($a0)
    addiu $a0, $a0, 4
    sw    $t9, 0($a1)
    bne   $a0, $t8, 1b
    addiu $a1, $a1, 4
    jr    $ra
    nop

    .align 4
load_seq:
    lw    $t0, 0($a0)
    addu  $t1, $t0, $zero          # in the load's delay slot
    addu  $t2, $t0, $zero
    jr    $ra
    nop
    nop
    nop
    nop

lwl_seq:
    lw    $t0, 0($a0)
    lwl   $t0, 5($a1)              # merges into the loaded value
    jr    $ra
    nop
    nop
    nop
    nop
    nop

# Every exception: record it; an interrupt clears the software interrupt
# and returns through the sentinel, anything else resumes at exc_resume.
handler:
    lui   $k1, %hi(exc_cause)
    mfc0  $k0, $13
    nop
    sw    $k0, %lo(exc_cause)($k1)
    andi  $k0, $k0, 0x7C
    beqz  $k0, 1f
    nop
    mfc0  $k0, $14
    lui   $k1, %hi(exc_epc)
    sw    $k0, %lo(exc_epc)($k1)
    mfc0  $k0, $8
    lui   $k1, %hi(exc_badv)
    sw    $k0, %lo(exc_badv)($k1)
    mfc0  $k0, $12
    lui   $k1, %hi(exc_sr)
    sw    $k0, %lo(exc_sr)($k1)
    lui   $k1, %hi(exc_count)
    lw    $k0, %lo(exc_count)($k1)
    nop
    addiu $k0, $k0, 1
    sw    $k0, %lo(exc_count)($k1)
    lui   $k1, %hi(exc_resume)
    lw    $k0, %lo(exc_resume)($k1)
    nop
    jr    $k0
    rfe
1:  mtc0  $zero, $13
    lui   $k1, %hi(irq_count)
    lw    $k0, %lo(irq_count)($k1)
    nop
    addiu $k0, $k0, 1
    sw    $k0, %lo(irq_count)($k1)
    li    $k0, 0x80000048
    jr    $k0
    nop

    .data
    .align 2
value:      .word 0x2222, 0x33445566
exc_cause:  .word 0
exc_epc:    .word 0
exc_badv:   .word 0
exc_sr:     .word 0
exc_count:  .word 0
exc_resume: .word 0
irq_count:  .word 0
