# Loops that wait, one per guest_out[1]:
#   0  polls a RAM word until root counter 2's interrupt handler sets it;
#   1  the same, storing to RAM every iteration;
#   2  the same, reading I_STAT every iteration;
#   3  counts t3 down from guest_out[3] to 0, no interrupt enabled.
# guest_out[2] is the counter's target for 0 to 2. guest_out[4]: the counter
# just before the loop; [5]: handler entries; [6]: t3 at the end.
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
    lui   $t9, %hi(guest_out)
    addiu $t9, $t9, %lo(guest_out)
    lw    $s0, 4($t9)             # the loop
    lw    $t3, 12($t9)
    li    $t0, 3
    beq   $s0, $t0, countdown
    lui   $t1, 0x1F80
    sw    $zero, 0x1070($t1)      # I_STAT
    li    $t0, 0x40               # root counter 2's line
    sw    $t0, 0x1074($t1)        # I_MASK
    lw    $t0, 8($t9)
    sw    $t0, 0x1128($t1)        # its target
    jal   irq_sr_set
    li    $a0, 0x401
    lui   $t1, 0x1F80
    la    $a1, flag
    li    $t0, 0x18               # reset and interrupt at the target, once
    sw    $t0, 0x1124($t1)
    lhu   $t0, 0x1120($t1)        # the counter now
    nop
    sw    $t0, 16($t9)
    beqz  $s0, poll
    li    $t0, 1
    beq   $s0, $t0, poll_store
    nop
    b     poll_io
    nop

poll:
    lw    $t0, 0($a1)
    nop
    beqz  $t0, poll
    nop
    b     done
    nop

poll_store:
    lw    $t0, 0($a1)
    sw    $zero, 4($a1)
    beqz  $t0, poll_store
    nop
    b     done
    nop

poll_io:
    lw    $t0, 0($a1)
    lw    $t2, 0x1070($t1)
    beqz  $t0, poll_io
    nop
    b     done
    nop

countdown:
    addiu $t3, $t3, -1
    bnez  $t3, countdown
    nop

done:
    jal   irq_sr_set
    move  $a0, $zero
    lui   $t9, %hi(guest_out)
    addiu $t9, $t9, %lo(guest_out)
    sw    $t3, 24($t9)
    lui   $t0, %hi(s_entries)
    lw    $t1, %lo(s_entries)($t0)
    nop
    sw    $t1, 20($t9)
    lw    $ra, 12($sp)
    addiu $sp, $sp, 16
    jr    $ra
    move  $v0, $zero
    .size main, .-main

# Called from the exception handler with the registers saved: counts, sets
# the flag and acknowledges the counter's line.
    .type on_tick, @function
on_tick:
    lui   $t0, %hi(s_entries)
    lw    $t1, %lo(s_entries)($t0)
    lui   $t2, 0x1F80
    addiu $t1, $t1, 1
    sw    $t1, %lo(s_entries)($t0)
    la    $t0, flag
    li    $t1, 1
    sw    $t1, 0($t0)
    li    $t3, ~0x40
    jr    $ra
    sw    $t3, 0x1070($t2)
    .size on_tick, .-on_tick

    .data
    .align 2
s_entries:
    .word 0
flag:
    .word 0, 0
