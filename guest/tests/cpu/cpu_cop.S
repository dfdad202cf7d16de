# Coprocessor instructions and their usable bits. COP0's own instructions
# run in kernel mode whatever CU0 says; its loads and stores and everything
# of coprocessors 1 to 3 need their CU bit, and the forms with no effect on
# this CPU (other COP0 operations, COP1, COP3, their loads and stores) then
# do nothing. An unusable one raises exception 11 with the coprocessor in
# CAUSE.CE. The words outside the R3000A set are written as data.
#
# guest_out:
#   [1 + 2n], [2 + 2n]  CAUSE and EPC of the n-th exception
#   [32]  exceptions taken
#   [33]  MFC0 SR in user mode with CU0
#   [34]  LWC0 with CU0: its target register afterwards
#   [35]  SWC0 with CU0: the memory word afterwards
#   [36]  MFC1 with CU1: its target register afterwards
#   [37]  MFC2 after MTC2 with CU2
#   [38]  the branch whose delay slot faulted: 1 when it did not complete
    .set noreorder
    .set noat
#include "exc_vector.inc"
    .text

    .globl main
    .type main, @function
main:
    move  $s7, $ra
    exc_vector cop_handler
    mtc0  $zero, $12               # kernel mode, BEV clear, no CU bit
    mtc0  $zero, $13
    la    $a0, scratch

    # A COP0 operation outside the set in kernel mode: nothing happens.
    resume_at 2f
    .word 0x42000001
2:
    # The same in user mode: unusable, CE 0.
    resume_at 2f
    li    $t0, 2
    mtc0  $t0, $12
    .globl fault_cop0_user
fault_cop0_user:
    .word 0x42000001
2:
    # MFC0 in user mode with CU0 runs; MTC0 in user mode without it faults.
    resume_at 2f
    li    $t0, 0x10000002
    mtc0  $t0, $12
    mfc0  $t1, $12
    mtc0  $zero, $12
    out   33, $t1
    li    $t0, 2
    mtc0  $t0, $12
    .globl fault_mtc0_user
fault_mtc0_user:
    mtc0  $zero, $12
2:
    # SWC0 needs CU0 even in kernel mode; with it, SWC0 and LWC0 do nothing.
    resume_at 2f
    li    $t1, 0x5A5A
    sw    $t1, 0($a0)
    .globl fault_swc0
fault_swc0:
    .word 0xE0890000               # swc0 $9, 0($a0)
2:  li    $t0, 0x10000000
    mtc0  $t0, $12
    .word 0xE0890000
    .word 0xC0890000               # lwc0 $9, 0($a0)
    lw    $t2, 0($a0)
    mtc0  $zero, $12
    out   34, $t1
    out   35, $t2

    # COP1: unusable without CU1 (CE 1); with it, MFC1 writes nothing.
    resume_at 2f
    li    $t0, 0x1234
    .globl fault_mfc1
fault_mfc1:
    .word 0x44080000               # mfc1 $8, $0
2:  li    $t1, 0x20000000
    mtc0  $t1, $12
    .word 0x44080000
    mtc0  $zero, $12
    out   36, $t0

    # COP3: LWC3 unusable without CU3 (CE 3); with it, COP3 does nothing.
    resume_at 2f
    .globl fault_lwc3
fault_lwc3:
    .word 0xCC890000               # lwc3 $9, 0($a0)
2:  lui   $t1, 0x8000
    mtc0  $t1, $12
    .word 0x4E000000               # cop3 0
    mtc0  $zero, $12

    # The GTE without CU2 (CE 2); with it, a move there and back. In one
    # block, CU2 cleared by MTC0 between two GTE moves: the second faults.
    resume_at 2f
    li    $t0, 0x00030004
    .globl fault_mtc2
fault_mtc2:
    .word 0x48880000               # mtc2 $8, $0
2:  resume_at 2f
    lui   $t1, 0x4000
    mtc0  $t1, $12
    .word 0x48880000
    .word 0x480A0000               # mfc2 $10, $0
    mtc0  $zero, $12
    .globl fault_mfc2_after_mtc0
fault_mfc2_after_mtc0:
    .word 0x480B0000               # mfc2 $11, $0
2:  out   37, $t2

    # An unusable instruction in a taken branch's delay slot: EPC names the
    # branch, BD is set, and the branch does not complete.
    resume_at 2f
    li    $t3, 1
    .globl fault_slot
fault_slot:
    beq   $zero, $zero, 3f
    .word 0x44080000
    b     2f
    nop
3:  li    $t3, 2
2:  out   38, $t3

    lui   $k1, %hi(exc_count)
    lw    $t9, %lo(exc_count)($k1)
    nop
    out   32, $t9
    move  $ra, $s7
    jr    $ra
    li    $v0, 0x600D
    .size main, .-main

# Every exception: CAUSE and EPC into the next pair of guest_out, SR back
# to kernel mode with no CU bit (what the return's mode pop keeps too), and
# on at exc_resume.
    .globl cop_handler
    .type cop_handler, @function
cop_handler:
    lui   $k1, %hi(exc_count)
    lw    $k0, %lo(exc_count)($k1)
    nop
    addiu $k0, $k0, 1
    sw    $k0, %lo(exc_count)($k1)
    sll   $k0, $k0, 3
    lui   $k1, %hi(guest_out - 4)
    addu  $k1, $k1, $k0
    mfc0  $k0, $13
    nop
    sw    $k0, %lo(guest_out - 4)($k1)
    mfc0  $k0, $14
    nop
    sw    $k0, %lo(guest_out)($k1)
    mtc0  $zero, $12
    lui   $k1, %hi(exc_resume)
    lw    $k0, %lo(exc_resume)($k1)
    nop
    jr    $k0
    rfe
    .size cop_handler, .-cop_handler

    .data
    .align 2
scratch:    .word 0
exc_count:  .word 0
exc_resume: .word 0
