# Kernel code in assembly: the exception handler, the A0/B0/C0 call
# dispatchers and ChangeThread. Linked to run in low RAM (KUSEG).
    .set noreorder
    .set noat
    .section .ktext, "ax", @progbits

# Words of a TCB, as byte offsets: register n at 8 + 4n.
#define TCB_REG(n) (8 + 4 * (n))
#define TCB_EPC 0x88
#define TCB_HI  0x8C
#define TCB_LO  0x90
#define TCB_SR  0x94
#define TCB_CAUSE 0x98

# Stores registers 1-31 (k0 aside: it holds the TCB) into the TCB in k0.
    .macro save_regs
    sw    $1, TCB_REG(1)($k0)
    sw    $2, TCB_REG(2)($k0)
    sw    $3, TCB_REG(3)($k0)
    sw    $4, TCB_REG(4)($k0)
    sw    $5, TCB_REG(5)($k0)
    sw    $6, TCB_REG(6)($k0)
    sw    $7, TCB_REG(7)($k0)
    sw    $8, TCB_REG(8)($k0)
    sw    $9, TCB_REG(9)($k0)
    sw    $10, TCB_REG(10)($k0)
    sw    $11, TCB_REG(11)($k0)
    sw    $12, TCB_REG(12)($k0)
    sw    $13, TCB_REG(13)($k0)
    sw    $14, TCB_REG(14)($k0)
    sw    $15, TCB_REG(15)($k0)
    sw    $16, TCB_REG(16)($k0)
    sw    $17, TCB_REG(17)($k0)
    sw    $18, TCB_REG(18)($k0)
    sw    $19, TCB_REG(19)($k0)
    sw    $20, TCB_REG(20)($k0)
    sw    $21, TCB_REG(21)($k0)
    sw    $22, TCB_REG(22)($k0)
    sw    $23, TCB_REG(23)($k0)
    sw    $24, TCB_REG(24)($k0)
    sw    $25, TCB_REG(25)($k0)
    sw    $27, TCB_REG(27)($k0)
    sw    $28, TCB_REG(28)($k0)
    sw    $29, TCB_REG(29)($k0)
    sw    $30, TCB_REG(30)($k0)
    sw    $31, TCB_REG(31)($k0)
    mfhi  $1
    sw    $1, TCB_HI($k0)
    mflo  $1
    sw    $1, TCB_LO($k0)
    .endm

    .macro load_regs
    lw    $1, TCB_HI($k0)
    mthi  $1
    lw    $1, TCB_LO($k0)
    mtlo  $1
    lw    $1, TCB_REG(1)($k0)
    lw    $2, TCB_REG(2)($k0)
    lw    $3, TCB_REG(3)($k0)
    lw    $4, TCB_REG(4)($k0)
    lw    $5, TCB_REG(5)($k0)
    lw    $6, TCB_REG(6)($k0)
    lw    $7, TCB_REG(7)($k0)
    lw    $8, TCB_REG(8)($k0)
    lw    $9, TCB_REG(9)($k0)
    lw    $10, TCB_REG(10)($k0)
    lw    $11, TCB_REG(11)($k0)
    lw    $12, TCB_REG(12)($k0)
    lw    $13, TCB_REG(13)($k0)
    lw    $14, TCB_REG(14)($k0)
    lw    $15, TCB_REG(15)($k0)
    lw    $16, TCB_REG(16)($k0)
    lw    $17, TCB_REG(17)($k0)
    lw    $18, TCB_REG(18)($k0)
    lw    $19, TCB_REG(19)($k0)
    lw    $20, TCB_REG(20)($k0)
    lw    $21, TCB_REG(21)($k0)
    lw    $22, TCB_REG(22)($k0)
    lw    $23, TCB_REG(23)($k0)
    lw    $24, TCB_REG(24)($k0)
    lw    $25, TCB_REG(25)($k0)
    lw    $27, TCB_REG(27)($k0)
    lw    $28, TCB_REG(28)($k0)
    lw    $29, TCB_REG(29)($k0)
    lw    $30, TCB_REG(30)($k0)
    lw    $31, TCB_REG(31)($k0)
    .endm

    .globl k_exception
    .type k_exception, @function
# Exception entry: the interrupted context goes into the current TCB, as
# the thread switch expects to find it. A SYSCALL returns past itself;
# anything else returns to the interrupted instruction. The return is the
# R3000A's jr / rfe pair, which pops the mode stack in the delay slot.
k_exception:
    lw    $k0, 0x108($zero)
    nop
    lw    $k0, 0($k0)
    nop
    save_regs
    mfc0  $1, $12
    nop
    sw    $1, TCB_SR($k0)
    mfc0  $1, $13
    mfc0  $2, $14
    sw    $1, TCB_CAUSE($k0)
    andi  $1, $1, 0x7C
    xori  $1, $1, 0x20
    bnez  $1, 1f
    nop
    addiu $2, $2, 4
1:  sw    $2, TCB_EPC($k0)
    load_regs
    lw    $k0, TCB_EPC($k0)
    nop
    jr    $k0
    rfe
    .size k_exception, .-k_exception

# The call dispatchers: t1 is the function number. A number past the end
# of the table, or an empty entry, goes to k_bad_call.
    .macro call_dispatch name, table, count
    .globl \name
    .type \name, @function
\name:
    sltiu $t0, $t1, \count
    beqz  $t0, k_bad_call
    sll   $t1, $t1, 2
    lui   $t0, %hi(\table)
    addu  $t0, $t0, $t1
    lw    $t0, %lo(\table)($t0)
    nop
    beqz  $t0, k_bad_call
    nop
    jr    $t0
    nop
    .size \name, .-\name
    .endm

    call_dispatch k_a0_dispatch, k_a0_table, 0xC0
    call_dispatch k_b0_dispatch, k_b0_table, 0x60
    call_dispatch k_c0_dispatch, k_c0_table, 0x20

    .globl k_bad_call
    .type k_bad_call, @function
# A function this BIOS does not have: -1.
k_bad_call:
    jr    $ra
    addiu $v0, $zero, -1
    .size k_bad_call, .-k_bad_call

    .globl k_change_thread
    .type k_change_thread, @function
# ChangeThread(handle), B0:10: 1. The switch itself is SYSCALL 3 with the
# new TCB in a1. The caller's context is stored into the current TCB first,
# as an exception entry would store it, so that a refused switch (a bad or
# free TCB), which reloads the current TCB, resumes the caller right after
# the call. Leaf: ra stays the caller's, where the thread resumes.
k_change_thread:
    lw    $k0, 0x108($zero)
    addiu $v0, $zero, 1
    lw    $k0, 0($k0)
    nop
    save_regs
    sw    $ra, TCB_EPC($k0)
    mfc0  $1, $12
    nop
    sll   $2, $1, 2
    andi  $2, $2, 0x3C
    srl   $1, $1, 6
    sll   $1, $1, 6
    or    $1, $1, $2
    sw    $1, TCB_SR($k0)
    # a1 = table + index * 192; a handle without the tag gets no TCB.
    srl   $1, $a0, 24
    xori  $1, $1, 0xFF
    bnez  $1, 2f
    move  $a1, $zero
    andi  $1, $a0, 0xFFFF
    sll   $2, $1, 6
    sll   $1, $1, 7
    addu  $1, $1, $2
    lw    $a1, 0x110($zero)
    nop
    addu  $a1, $a1, $1
2:  addiu $v0, $zero, 1
    addiu $a0, $zero, 3
    syscall
    jr    $ra
    nop
    .size k_change_thread, .-k_change_thread
