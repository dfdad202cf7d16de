# A long straight block at whose middle root counter 2's interrupt falls
# due: v0 counts the block's instructions as they run, so the resume address
# and v0 at the handler's entry say where the interrupt was taken.
#
# guest_out[2]: handler entries; [3]: v0 once the block has run.
    .set noreorder
    .set noat
    .text

    .globl main
    .type main, @function
main:
    addiu $sp, $sp, -16
    sw    $ra, 12($sp)
    lui   $a0, %hi(on_tick)
    jal   irq_install
    addiu $a0, $a0, %lo(on_tick)
    lui   $t1, 0x1F80
    sw    $zero, 0x1070($t1)      # I_STAT
    li    $t0, 0x40               # root counter 2's line
    sw    $t0, 0x1074($t1)        # I_MASK
    li    $t0, 300
    sw    $t0, 0x1128($t1)        # its target
    jal   irq_sr_set
    li    $a0, 0x401
    lui   $t1, 0x1F80
    li    $t0, 0x18               # reset and interrupt at the target, once
    sw    $t0, 0x1124($t1)        # counts from 0 from here
    jal   block
    move  $v0, $zero
    lui   $t0, %hi(guest_out)
    sw    $v0, %lo(guest_out + 12)($t0)
    jal   irq_sr_set
    move  $a0, $zero
    lui   $t0, %hi(s_entries)
    lw    $t1, %lo(s_entries)($t0)
    lui   $t0, %hi(guest_out)
    sw    $t1, %lo(guest_out + 8)($t0)
    lw    $ra, 12($sp)
    addiu $sp, $sp, 16
    jr    $ra
    move  $v0, $zero
    .size main, .-main

    .globl block
    .type block, @function
block:
    .rept 400
    addiu $v0, $v0, 1
    .endr
    jr    $ra
    nop
    .size block, .-block

# Called from the exception handler with the registers saved: counts and
# acknowledges the counter's line.
    .type on_tick, @function
on_tick:
    lui   $t0, %hi(s_entries)
    lw    $t1, %lo(s_entries)($t0)
    lui   $t2, 0x1F80
    addiu $t1, $t1, 1
    sw    $t1, %lo(s_entries)($t0)
    li    $t3, ~0x40
    jr    $ra
    sw    $t3, 0x1070($t2)
    .size on_tick, .-on_tick

    .data
    .align 2
s_entries:
    .word 0
