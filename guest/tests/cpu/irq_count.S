# The root counter interrupt handler the chain programs share: counts its
# entries (s_entries), logs the counter value each entry read (16 slots, in
# turn), and acknowledges root counter 2's line unless guest_out[1] asks it
# to leave the line pending; irq_count_start and irq_count_stop arm and
# disarm it around a program's run.
    .set noreorder
    .set noat
    .text

    .globl on_irq
# Called from the exception handler with the registers saved.
    .type on_irq, @function
on_irq:
    lui   $t0, %hi(s_entries)
    lw    $t1, %lo(s_entries)($t0)
    lui   $t2, 0x1F80
    addiu $t1, $t1, 1
    sw    $t1, %lo(s_entries)($t0)
    lhu   $t3, 0x1120($t2)        # the counter now
    andi  $t4, $t1, 15
    sll   $t4, $t4, 2
    la    $t5, log
    addu  $t5, $t5, $t4
    sw    $t3, 0($t5)
    lui   $t6, %hi(guest_out)
    lw    $t6, %lo(guest_out + 4)($t6)
    li    $t8, ~0x40
    bnez  $t6, 1f
    nop
    sw    $t8, 0x1070($t2)        # acknowledge the counter's line
1:  jr    $ra
    nop
    .size on_irq, .-on_irq

    .globl irq_count_start
# a0 = root counter 2's target, well above the few hundred cycles an entry
# takes (with less the line is pending again at every block end, and no
# block end goes on to the next block's static form). Installs on_irq,
# clears I_STAT, lets only that counter's line through, makes the counter
# reset and interrupt at the target, repeatedly, and enables interrupts.
    .type irq_count_start, @function
irq_count_start:
    addiu $sp, $sp, -8
    sw    $ra, 4($sp)
    sw    $a0, 0($sp)
    lui   $a0, %hi(on_irq)
    jal   irq_install
    addiu $a0, $a0, %lo(on_irq)
    lui   $t1, 0x1F80
    sw    $zero, 0x1070($t1)      # I_STAT
    li    $t0, 0x40               # root counter 2's line
    sw    $t0, 0x1074($t1)        # I_MASK
    lw    $t0, 0($sp)
    sw    $t0, 0x1128($t1)        # its target
    li    $t0, 0x58               # reset and interrupt at the target, repeated
    sw    $t0, 0x1124($t1)
    jal   irq_sr_set
    li    $a0, 0x401
    lw    $ra, 4($sp)
    jr    $ra
    addiu $sp, $sp, 8
    .size irq_count_start, .-irq_count_start

    .globl irq_count_stop
# Interrupts off, every line masked and cleared; returns the handler's
# entries.
    .type irq_count_stop, @function
irq_count_stop:
    addiu $sp, $sp, -8
    sw    $ra, 4($sp)
    jal   irq_sr_set
    move  $a0, $zero
    lui   $t1, 0x1F80
    sw    $zero, 0x1074($t1)
    sw    $zero, 0x1070($t1)
    lui   $t1, %hi(s_entries)
    lw    $v0, %lo(s_entries)($t1)
    lw    $ra, 4($sp)
    jr    $ra
    addiu $sp, $sp, 8
    .size irq_count_stop, .-irq_count_stop

    .data
    .align 2
    .globl s_entries
s_entries:
    .word 0
log:
    .space 64
