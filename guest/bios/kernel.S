# Kernel code in assembly: the exception entry and ReturnFromException, the
# A0/B0/C0 call dispatchers, ChangeThread, setjmp/longjmp, Exec, FlushCache,
# GetConf, PAD_init2's stack words and the critical-section helpers the
# kernel itself uses. Linked to run in low RAM (KUSEG) with the rest of the
# kernel.
    .set noreorder
    .set noat

#define TCB_REG(n) (8 + 4 * (n))
#define TCB_EPC 0x88
#define TCB_HI  0x8C
#define TCB_LO  0x90
#define TCB_SR  0x94
#define TCB_CAUSE 0x98

# Stores registers 1-31 (k0 aside: it holds the save area) and HI/LO.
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
    nop
    mthi  $1
    lw    $1, TCB_LO($k0)
    nop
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

# ---- the exception entry, where the handler at 0xC80 (k_sites.S) jumps --------
    .text
    .globl k_exception_save
    .type k_exception_save, @function
# The interrupted context goes into the current thread's TCB, where the
# thread switch and ReturnFromException find it; an exception taken while
# the kernel already handles one (a node that enabled interrupts, a SYSCALL
# from an event function) saves into a second area and runs on a stack of
# its own, so the outer one is not overwritten. The handler proper
# (k_exception_main) runs on the kernel's exception stack and never returns.
k_exception_save:
    lui   $k0, %hi(k_exc_depth)
    lw    $k0, %lo(k_exc_depth)($k0)
    nop
    bnez  $k0, 1f
    nop
    lw    $k0, 0x108($zero)
    nop
    lw    $k0, 0($k0)
    b     2f
    nop
1:  lui   $k0, %hi(k_nested_save)
    addiu $k0, $k0, %lo(k_nested_save)
2:  save_regs
    mfc0  $1, $12
    nop
    sw    $1, TCB_SR($k0)
    mfc0  $1, $13
    nop
    sw    $1, TCB_CAUSE($k0)
    mfc0  $1, $14
    nop
    sw    $1, TCB_EPC($k0)
    lui   $1, %hi(k_exc_depth)
    lw    $2, %lo(k_exc_depth)($1)
    nop
    addiu $3, $2, 1
    sw    $3, %lo(k_exc_depth)($1)
    lui   $sp, %hi(k_exc_stack_top)
    beqz  $2, 3f
    addiu $sp, $sp, %lo(k_exc_stack_top)
    lui   $sp, %hi(k_nested_stack_top)
    addiu $sp, $sp, %lo(k_nested_stack_top)
3:  move  $fp, $sp
    move  $a0, $k0
    jal   k_exception_main
    addiu $sp, $sp, -16
    .size k_exception_save, .-k_exception_save

    .globl k_return_from_exception
    .type k_return_from_exception, @function
# ReturnFromException, B0:17: back to the context the save area holds (the
# current TCB, which a thread switch inside the handler may have changed).
# SR is put back with its mode stack pushed; the RFE in the jump's delay
# slot pops it.
k_return_from_exception:
    jal   k_exception_leave
    nop
    move  $k0, $v0
    lw    $1, TCB_SR($k0)
    nop
    mtc0  $1, $12
    load_regs
    lw    $k0, TCB_EPC($k0)
    nop
    jr    $k0
    rfe
    .size k_return_from_exception, .-k_return_from_exception

# ---- the call dispatchers: t1 is the function number ---------------------------
# A0 reads the table at 0x200 that programs read and patch directly; C0's
# table is followed by B0's, so that C0 numbers from 0x80 reach B0 functions
# as on the console.
    .globl k_a0_dispatch
    .type k_a0_dispatch, @function
k_a0_dispatch:
    sltiu $t0, $t1, 0xC0
    beqz  $t0, k_a_unknown
    sll   $t0, $t1, 2
    lw    $t0, 0x200($t0)
    nop
    jr    $t0
    nop
    .size k_a0_dispatch, .-k_a0_dispatch

    .globl k_b0_dispatch
    .type k_b0_dispatch, @function
k_b0_dispatch:
    sltiu $t0, $t1, 0x100
    beqz  $t0, k_b_unknown
    sll   $t0, $t1, 2
    lui   $t2, %hi(k_c0_table + 0x200)
    addu  $t0, $t0, $t2
    lw    $t0, %lo(k_c0_table + 0x200)($t0)
    nop
    jr    $t0
    nop
    .size k_b0_dispatch, .-k_b0_dispatch

    .globl k_c0_dispatch
    .type k_c0_dispatch, @function
k_c0_dispatch:
    sltiu $t0, $t1, 0x180
    beqz  $t0, k_c_unknown
    sll   $t0, $t1, 2
    lui   $t2, %hi(k_c0_table)
    addu  $t0, $t0, $t2
    lw    $t0, %lo(k_c0_table)($t0)
    nop
    jr    $t0
    nop
    .size k_c0_dispatch, .-k_c0_dispatch

# A function this kernel does not have: reported once, result 0.
    .globl k_a_unknown
    .type k_a_unknown, @function
k_a_unknown:
    move  $a1, $t1
    j     k_unknown_call
    addiu $a0, $zero, 0xA0
    .size k_a_unknown, .-k_a_unknown

    .globl k_b_unknown
    .type k_b_unknown, @function
k_b_unknown:
    move  $a1, $t1
    j     k_unknown_call
    addiu $a0, $zero, 0xB0
    .size k_b_unknown, .-k_b_unknown

    .globl k_c_unknown
    .type k_c_unknown, @function
k_c_unknown:
    move  $a1, $t1
    j     k_unknown_call
    addiu $a0, $zero, 0xC0
    .size k_c_unknown, .-k_c_unknown

# ---- threads ------------------------------------------------------------------------
    .globl k_change_thread
    .type k_change_thread, @function
# ChangeThread(handle), B0:10: 1. Inside an exception the handler's return
# does the switch: the new TCB only becomes current. Otherwise the switch is
# SYSCALL 3 with the new TCB in a1; the caller's context is stored into the
# current TCB first, as an exception entry would store it, so that a refused
# switch (a bad or free TCB), which reloads the current TCB, resumes the
# caller right after the call. Leaf: ra stays the caller's, where the thread
# resumes, and the 1 is in the saved v0.
k_change_thread:
    lui   $t0, %hi(k_exc_depth)
    lw    $t0, %lo(k_exc_depth)($t0)
    nop
    beqz  $t0, 1f
    nop
    j     k_change_thread_in_exception
    nop
1:  lw    $k0, 0x108($zero)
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
    addiu $v0, $zero, 1
    .size k_change_thread, .-k_change_thread

# ---- event functions -----------------------------------------------------------------
    .globl k_event_call
    .type k_event_call, @function
# k_event_call(func, class, spec): DeliverEvent's call of an event's
# function. Its return address is the anchor the runtime's event shortcut
# returns to as well.
k_event_call:
    addiu $sp, $sp, -24
    sw    $ra, 16($sp)
    move  $t9, $a0
    move  $a0, $a1
    jalr  $t9
    move  $a1, $a2
    .globl k_deliver_event_ret
k_deliver_event_ret:
    lw    $ra, 16($sp)
    nop
    jr    $ra
    addiu $sp, $sp, 24
    .size k_event_call, .-k_event_call

# ---- PAD_init2(type, dest, x, y), B0:15 ---------------------------------------------------
# The C part's result (k_pad.c); when it is 2, x and y are also left in the
# caller's stack words [sp+8] and [sp+0Ch], the home of the third and fourth
# arguments, as the console's kernel leaves them.
    .globl k_pad_init
    .type k_pad_init, @function
k_pad_init:
    addiu $sp, $sp, -32
    sw    $ra, 16($sp)
    sw    $a2, 20($sp)
    jal   k_pad_init_buffers
    sw    $a3, 24($sp)
    lw    $ra, 16($sp)
    beqz  $v0, 1f
    lw    $t0, 20($sp)
    lw    $t1, 24($sp)
    sw    $t0, 32 + 8($sp)
    sw    $t1, 32 + 12($sp)
1:  jr    $ra
    addiu $sp, $sp, 32
    .size k_pad_init, .-k_pad_init

# ---- setjmp / longjmp: ra, sp, fp, s0-s7, gp ------------------------------------------
    .globl k_setjmp
    .type k_setjmp, @function
k_setjmp:
    sw    $ra, 0($a0)
    sw    $sp, 4($a0)
    sw    $fp, 8($a0)
    sw    $s0, 12($a0)
    sw    $s1, 16($a0)
    sw    $s2, 20($a0)
    sw    $s3, 24($a0)
    sw    $s4, 28($a0)
    sw    $s5, 32($a0)
    sw    $s6, 36($a0)
    sw    $s7, 40($a0)
    sw    $gp, 44($a0)
    jr    $ra
    move  $v0, $zero
    .size k_setjmp, .-k_setjmp

    .globl k_longjmp
    .type k_longjmp, @function
# The value is returned as given, 0 included.
k_longjmp:
    lw    $ra, 0($a0)
    lw    $sp, 4($a0)
    lw    $fp, 8($a0)
    lw    $s0, 12($a0)
    lw    $s1, 16($a0)
    lw    $s2, 20($a0)
    lw    $s3, 24($a0)
    lw    $s4, 28($a0)
    lw    $s5, 32($a0)
    lw    $s6, 36($a0)
    lw    $s7, 40($a0)
    lw    $gp, 44($a0)
    jr    $ra
    move  $v0, $a1
    .size k_longjmp, .-k_longjmp

# ---- Exec(hdr, p1, p2), A0:43 ------------------------------------------------------------
# Keeps ra, sp, fp, gp and s0 in the header's scratch words, clears BSS,
# takes the program's stack when its base is set, and calls its entry with
# a0 = p1, a1 = p2. Returns 1 when the program returns.
    .globl k_exec
    .type k_exec, @function
k_exec:
    sw    $ra, 0x28($a0)
    sw    $sp, 0x2C($a0)
    sw    $fp, 0x30($a0)
    sw    $gp, 0x34($a0)
    sw    $s0, 0x38($a0)
    move  $s0, $a0
    lw    $t0, 0x18($s0)          # BSS start
    lw    $t1, 0x1C($s0)          # BSS size
    nop
    srl   $t1, $t1, 2
1:  beqz  $t1, 2f
    addiu $t1, $t1, -1
    sw    $zero, 0($t0)
    b     1b
    addiu $t0, $t0, 4
2:  lw    $t0, 0x20($s0)          # stack base
    lw    $t1, 0x24($s0)          # stack offset
    beqz  $t0, 3f
    addu  $t0, $t0, $t1
    move  $sp, $t0
    move  $fp, $t0
3:  lw    $gp, 0x04($s0)
    lw    $t0, 0x00($s0)
    move  $a0, $a1
    jalr  $t0
    move  $a1, $a2
    lw    $ra, 0x28($s0)
    lw    $sp, 0x2C($s0)
    lw    $fp, 0x30($s0)
    lw    $gp, 0x34($s0)
    lw    $s0, 0x38($s0)
    jr    $ra
    addiu $v0, $zero, 1
    .size k_exec, .-k_exec

# ---- FlushCache, A0:44 --------------------------------------------------------------------
# Invalidates the instruction cache: with the cache isolated and swapped,
# a store to each 16-byte line clears its tag. Interrupts stay masked
# throughout and no register but temporaries is used.
    .globl k_flush_cache
    .type k_flush_cache, @function
k_flush_cache:
    mfc0  $t0, $12
    nop
    srl   $t1, $t0, 1
    sll   $t1, $t1, 1             # IEc off
    mtc0  $t1, $12
    lui   $t2, 0x0003             # IsC | SwC
    or    $t2, $t2, $t1
    mtc0  $t2, $12
    move  $t3, $zero
    addiu $t4, $zero, 0x1000
1:  sw    $zero, 0($t3)
    addiu $t3, $t3, 16
    bne   $t3, $t4, 1b
    nop
    mtc0  $t1, $12
    nop
    mtc0  $t0, $12
    jr    $ra
    nop
    .size k_flush_cache, .-k_flush_cache

# ---- GetConf(&evcbs, &tcbs, &stacktop), A0:9D ---------------------------------------------
# Programs decode the first two instructions: a lui of the record's upper
# half, then an instruction whose immediate is the record's lower half + 8;
# they then write {TCB count, EvCB count, stack top} there directly.
    .globl k_get_conf
    .type k_get_conf, @function
k_get_conf:
    lui   $t0, %hi(k_conf + 8)
    lw    $t1, %lo(k_conf + 8)($t0)
    addiu $t0, $t0, %lo(k_conf + 8)
    sw    $t1, 0($a2)
    lw    $t1, -4($t0)
    lw    $t2, -8($t0)
    sw    $t1, 0($a0)
    jr    $ra
    sw    $t2, 0($a1)
    .size k_get_conf, .-k_get_conf

# ---- critical sections of the kernel itself --------------------------------------------------
    .globl k_critical_enter
    .type k_critical_enter, @function
k_critical_enter:
    mfc0  $v0, $12
    nop
    srl   $t0, $v0, 1
    sll   $t0, $t0, 1
    mtc0  $t0, $12
    jr    $ra
    nop
    .size k_critical_enter, .-k_critical_enter

    .globl k_critical_leave
    .type k_critical_leave, @function
k_critical_leave:
    mtc0  $a0, $12
    jr    $ra
    nop
    .size k_critical_leave, .-k_critical_leave

    .globl k_exit
    .type k_exit, @function
# exit and _exit, A0:06 and A0:3A: the program is done. Interrupts go off
# and the chain ends, which ends the run.
k_exit:
    mtc0  $zero, $12
    lui   $t0, 0x1F80
    sw    $zero, 0x1074($t0)
    jr    $zero
    nop
    .size k_exit, .-k_exit

    .globl k_halt
    .type k_halt, @function
# The machine stops: interrupts off and masked, then the BREAK that ends the
# run with the halt's reason line.
k_halt:
    mtc0  $zero, $12
    lui   $t0, 0x1F80
    sw    $zero, 0x1074($t0)
    break 1
    b     k_halt
    nop
    .size k_halt, .-k_halt

# ---- the kernel's two exception stacks -------------------------------------------------------
    .bss
    .align 4
    .globl k_exc_stack_top
k_exc_stack:
    .space 0x1000
k_exc_stack_top:
    .globl k_nested_stack_top
k_nested_stack:
    .space 0x400
k_nested_stack_top:
