# The root counter interrupt handler the chain programs share: counts its
# entries (s_entries), logs the counter value each entry read (16 slots, in
# turn), and acknowledges root counter 2's line unless guest_out[1] asks it
# to leave the line pending.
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

    .data
    .align 2
    .globl s_entries
s_entries:
    .word 0
log:
    .space 64
