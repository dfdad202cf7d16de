# One call site run three times in each of three rounds: as translated,
# after a store has patched the first word of its target, and after a
# second store has put the word back. Each call runs the code RAM holds at
# the time (the cache flushed after each store).
#
# guest_out[1]: the calls' sum, 3 * 1 + 3 * 100 + 3 * 1
    .set noreorder
    .set noat
    .text

    .globl main
    .type main, @function
main:
    addiu $sp, $sp, -24
    sw    $ra, 20($sp)
    sw    $s0, 16($sp)
    sw    $s1, 12($sp)
    sw    $s2, 8($sp)
    sw    $s3, 4($sp)
    move  $s0, $zero              # the sum
    move  $s1, $zero              # the round
    la    $s3, patched
1:  li    $s2, 3
2:  jal   patched
    nop
    addiu $s2, $s2, -1
    bnez  $s2, 2b
    addu  $s0, $s0, $v0
    addiu $s1, $s1, 1
    li    $t0, 3
    beq   $s1, $t0, 4f
    nop
    li    $t1, 0x24020064         # after the first round: addiu v0, zero, 100
    li    $t0, 2
    bne   $s1, $t0, 3f
    nop
    li    $t1, 0x24020001         # after the second: the word as translated
3:  sw    $t1, 0($s3)
    jal   bios_FlushCache
    nop
    b     1b
    nop
4:  lui   $t0, %hi(guest_out)
    sw    $s0, %lo(guest_out + 4)($t0)
    lw    $s3, 4($sp)
    lw    $s2, 8($sp)
    lw    $s1, 12($sp)
    lw    $s0, 16($sp)
    lw    $ra, 20($sp)
    addiu $sp, $sp, 24
    jr    $ra
    li    $v0, 0x600D
    .size main, .-main

    .globl patched
    .type patched, @function
patched:
    addiu $v0, $zero, 1
    jr    $ra
    nop
    .size patched, .-patched
