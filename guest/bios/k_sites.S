# The kernel's patch sites. Programs find two entries in the call tables -
# H, the exception handler (the C0:06 entry), and P, ChangeClearPAD (the
# B0:5B entry) - and, after B0:56 or B0:57, write their patches at fixed
# offsets from them and call a few functions there. Both blocks are laid out
# with the console's offsets, so that every such write lands on words that
# stand for what the program means to change, and nothing else of the
# kernel lies where programs write:
#
#   H+00       the handler's entry, a jump to the save code (kernel.S),
#              and nothing else up to H+3F: programs rewrite those words
#              for the oldest kernel or where they match its prologue, and
#              so leave ours
#   H+70-7B    the call of the early card IRQ hook, whose lui/addiu name
#              its address E; three NOPs remove it
#   E+28-3B    five words programs replace by a jump to their code at DFAC
#   H+80-8F    four NOPs where programs put a call made at every exception
#   P+000      ChangeClearPAD
#   P+3D8      four words each of the pad output code (no pad output is
#   P+4E0      served: nothing reads them)
#   P+594-5BF  a failed pad read's handling: zeroed, it is left out
#   P+62C-64F  the vblank's acknowledge: zeroed, the pad node leaves IRQ0
#   P+7A0      SetPadOutput, which returns
#   P+884/894  set and clear the pad enable flag
#   P+9C8-9DB  the card interrupt's delay, replaced by a call to DF80
#   P+9DC      the pad driver's code (k_pad.c, placed by openbios.ld)
#   P+1988     the extra byte _card_info sends, which programs NOP
#
# The kernel never runs the words programs overwrite. It reads them back
# (k_sites.c) where it would run them: still as built, it does the step;
# in a known patched form, what the patch means; anything else is
# reported once on the TTY and left as built. So no patch can send the
# kernel into a program's words it does not know, and the kernel's own
# translated code stays valid however a program patches. The card driver
# (k_card.c) reads the card sites: the early hook's call at H+70 (NOPs:
# the card node of chain 1 takes its bytes), a jump at E+28 taken before a
# card byte in the early hook, a call at P+9C8 before every card byte, and
# P+1988 (a NOP: _card_info stops after the flag byte).
    .set noreorder
    .set noat

# ---- H: the exception handler, at 0xC80 where the vector's stub points -------------
    .section .ktext.exc, "ax", @progbits
    .globl k_exception
    .type k_exception, @function
k_exception:
    j     k_exception_save
    nop
    .size k_exception, .-k_exception

    .org 0x70
    .globl k_site_card_hook_call
    .type k_site_card_hook_call, @object
k_site_card_hook_call:
    lui   $t0, %hi(k_card_hook)
    addiu $t0, $t0, %lo(k_card_hook)
    jalr  $t0
    nop
    .size k_site_card_hook_call, .-k_site_card_hook_call

    .org 0x80
    .globl k_site_exc_call
    .type k_site_exc_call, @object
k_site_exc_call:
    .space 16
    .size k_site_exc_call, .-k_site_exc_call

# E: the early card IRQ hook's block; programs write E+28-3B.
    .org 0x90
    .globl k_card_hook
    .type k_card_hook, @object
k_card_hook:
    .space 0x28
    .globl k_site_card_hook
k_site_card_hook:
    .space 20
    .size k_card_hook, .-k_card_hook

# ---- P: the pad/card block, from P+000 to the card delay's site ------------------------
    .section .ktext.pad.head, "ax", @progbits
    .globl k_change_clear_pad
    .type k_change_clear_pad, @function
# ChangeClearPAD(flag), B0:5B: whether the pad node acknowledges the vblank.
k_change_clear_pad:
    lui   $t0, %hi(k_pad_clear_irq)
    jr    $ra
    sw    $a0, %lo(k_pad_clear_irq)($t0)
    .size k_change_clear_pad, .-k_change_clear_pad

    .org 0x3D8
    .globl k_site_pad_out1
    .type k_site_pad_out1, @object
k_site_pad_out1:
    .space 16
    .size k_site_pad_out1, .-k_site_pad_out1

    .org 0x4E0
    .globl k_site_pad_out2
    .type k_site_pad_out2, @object
k_site_pad_out2:
    .space 16
    .size k_site_pad_out2, .-k_site_pad_out2

# The words stand for the steps inline in the pad node, as the console's
# are: a failed read (a0: the port's buffer) reads status 0xFF, eleven
# words; the vblank's acknowledge when ChangeClearPAD asks for it, nine.
    .org 0x594
    .globl k_site_pad_error
    .type k_site_pad_error, @object
k_site_pad_error:
    beqz  $a0, 1f
    addiu $t0, $zero, 0xFF
    sb    $t0, 0($a0)
1:  .space 32
    .size k_site_pad_error, .-k_site_pad_error

    .org 0x62C
    .globl k_site_pad_ack
    .type k_site_pad_ack, @object
k_site_pad_ack:
    lui   $t0, %hi(k_pad_clear_irq)
    lw    $t0, %lo(k_pad_clear_irq)($t0)
    lui   $t1, 0x1F80
    beqz  $t0, 1f
    addiu $t2, $zero, -2
    sw    $t2, 0x1070($t1)
1:  .space 12
    .size k_site_pad_ack, .-k_site_pad_ack

    .org 0x7A0
    .globl k_set_pad_output
    .type k_set_pad_output, @function
# SetPadOutput(src1, -, src2, -): no output is sent to the pads.
k_set_pad_output:
    jr    $ra
    nop
    .size k_set_pad_output, .-k_set_pad_output

    .org 0x884
    .globl k_pad_enable_set
    .type k_pad_enable_set, @function
k_pad_enable_set:
    lui   $t0, %hi(k_pad_enable)
    addiu $t1, $zero, 1
    jr    $ra
    sw    $t1, %lo(k_pad_enable)($t0)
    .size k_pad_enable_set, .-k_pad_enable_set

    .org 0x894
    .globl k_pad_enable_clear
    .type k_pad_enable_clear, @function
k_pad_enable_clear:
    lui   $t0, %hi(k_pad_enable)
    jr    $ra
    sw    $zero, %lo(k_pad_enable)($t0)
    .size k_pad_enable_clear, .-k_pad_enable_clear

    .org 0x9C8
    .globl k_site_card_delay
    .type k_site_card_delay, @object
k_site_card_delay:
    .space 20
    .size k_site_card_delay, .-k_site_card_delay

# The way back from a program's code at E+28, which returns through [0xDFFC]
# (k_site_card_hook_jump puts this address there).
    .text
    .globl k_card_hook_return
    .type k_card_hook_return, @function
k_card_hook_return:
    lui   $a0, %hi(k_card_hook_back)
    addiu $a0, $a0, %lo(k_card_hook_back)
    j     k_longjmp
    addiu $a1, $zero, 1
    .size k_card_hook_return, .-k_card_hook_return

# ---- P+1988: after the pad driver -----------------------------------------------------------
    .section .ktext.pad.tail, "ax", @progbits
    .globl k_site_card_info_byte
    .type k_site_card_info_byte, @object
# The byte's send: t0 = 0x1F800000, t1 the byte.
k_site_card_info_byte:
    sb    $t1, 0x1040($t0)
    .size k_site_card_info_byte, .-k_site_card_info_byte
