# Translated code that copies a routine above the overlay floor and calls
# it there, where only the interpreter can run it; the routine calls a
# translated function and goes on with its v0.
#
# guest_out[1]: the routine's result, 7 * 3 + 1 + 5
    .set noreorder
    .set noat
    .text

    .globl main
    .type main, @function
main:
    addiu $sp, $sp, -8
    sw    $ra, 4($sp)
    la    $a0, overlay_fn
    la    $a2, overlay_end
    li    $a1, 0x80100000
1:  lw    $t0, 0($a0)
    addiu $a0, $a0, 4
    sw    $t0, 0($a1)
    bne   $a0, $a2, 1b
    addiu $a1, $a1, 4
    li    $a1, 7
    li    $t1, 0x80100000
    jalr  $t1
    nop
    lui   $t0, %hi(guest_out)
    sw    $v0, %lo(guest_out + 4)($t0)
    lw    $ra, 4($sp)
    addiu $sp, $sp, 8
    jr    $ra
    li    $v0, 0x600D
    .size main, .-main

    .globl native_triple
    .type native_triple, @function
native_triple:
    sll   $v0, $a0, 1
    addu  $v0, $v0, $a0
    jr    $ra
    addiu $v0, $v0, 1
    .size native_triple, .-native_triple

# Copied to 0x80100000 and run there; never run where it was linked.
    .globl overlay_fn
overlay_fn:
    addiu $sp, $sp, -8
    sw    $ra, 4($sp)
    jal   native_triple
    move  $a0, $a1
    addiu $v0, $v0, 5
    lw    $ra, 4($sp)
    addiu $sp, $sp, 8
    jr    $ra
    nop
overlay_end:
