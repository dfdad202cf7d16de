# The handler the exception vector jumps to: saves what C code may clobber
# on the interrupted stack, calls the program's C handler, restores it all.
#
# Game code has no RFE of its own (the BIOS's translation carries it), so
# the handler returns by jumping to the exception-return sentinel 0x80000048:
# its dispatch unwinds to the interrupt check that delivered the exception.
# A nested exception comes back the same way to the handler it interrupted.
    .set noreorder
    .set noat
    .text

    .macro save_regs
    sw    $at, 16($sp)
    sw    $v0, 20($sp)
    sw    $v1, 24($sp)
    sw    $a0, 28($sp)
    sw    $a1, 32($sp)
    sw    $a2, 36($sp)
    sw    $a3, 40($sp)
    sw    $t0, 44($sp)
    sw    $t1, 48($sp)
    sw    $t2, 52($sp)
    sw    $t3, 56($sp)
    sw    $t4, 60($sp)
    sw    $t5, 64($sp)
    sw    $t6, 68($sp)
    sw    $t7, 72($sp)
    sw    $t8, 76($sp)
    sw    $t9, 80($sp)
    sw    $ra, 84($sp)
    mfhi  $t0
    sw    $t0, 88($sp)
    mflo  $t0
    sw    $t0, 92($sp)
    .endm

    .macro restore_regs
    lw    $t0, 88($sp)
    nop
    mthi  $t0
    lw    $t0, 92($sp)
    nop
    mtlo  $t0
    lw    $at, 16($sp)
    lw    $v0, 20($sp)
    lw    $v1, 24($sp)
    lw    $a0, 28($sp)
    lw    $a1, 32($sp)
    lw    $a2, 36($sp)
    lw    $a3, 40($sp)
    lw    $t0, 44($sp)
    lw    $t1, 48($sp)
    lw    $t2, 52($sp)
    lw    $t3, 56($sp)
    lw    $t4, 60($sp)
    lw    $t5, 64($sp)
    lw    $t6, 68($sp)
    lw    $t7, 72($sp)
    lw    $t8, 76($sp)
    lw    $t9, 80($sp)
    lw    $ra, 84($sp)
    .endm

    .globl irq_entry
    .type irq_entry, @function
irq_entry:
    addiu $sp, $sp, -96
    save_regs
    la    $t0, irq_c_handler
    lw    $t0, 0($t0)
    nop
    jalr  $t0
    nop
    restore_regs
    addiu $sp, $sp, 96
    li    $k0, 0x80000048
    jr    $k0
    nop
    .size irq_entry, .-irq_entry

    .globl irq_sr_get
    .type irq_sr_get, @function
irq_sr_get:
    mfc0  $v0, $12
    jr    $ra
    nop
    .size irq_sr_get, .-irq_sr_get

    .globl irq_sr_set
    .type irq_sr_set, @function
irq_sr_set:
    mtc0  $a0, $12
    jr    $ra
    nop
    .size irq_sr_set, .-irq_sr_set
