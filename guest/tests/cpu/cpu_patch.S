# One call site run three times in each of six rounds: as translated, after
# stores have patched the first word of its target, after they have put it
# back, patched it with another instruction and put it back again, and
# after they have patched it once more and put it back before any call.
# Each round ends with two stores to the word and one of the sum so far to
# a data word beside the target, on the same page of game text. Each call
# runs the code RAM holds at the time (the cache flushed after the stores).
#
# guest_out[1]: the calls' sum, 3 * (1 + 100 + 1 + 200 + 1 + 1)
# guest_out[2]: the data word as last stored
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
    li    $t0, 6
    beq   $s1, $t0, 4f
    sll   $t1, $s1, 3
    la    $t0, patch_words - 8    # the words stored after this round
    addu  $t0, $t0, $t1
    lw    $t1, 0($t0)
    lw    $t2, 4($t0)
    sw    $t1, 0($s3)
    sw    $t2, 0($s3)
    sw    $s0, 12($s3)            # the data word beside the target
    jal   bios_FlushCache
    nop
    b     1b
    nop
4:  lui   $t0, %hi(guest_out)
    sw    $s0, %lo(guest_out + 4)($t0)
    lw    $t1, 12($s3)
    nop
    sw    $t1, %lo(guest_out + 8)($t0)
    lw    $s3, 4($sp)
    lw    $s2, 8($sp)
    lw    $s1, 12($sp)
    lw    $s0, 16($sp)
    lw    $ra, 20($sp)
    addiu $sp, $sp, 24
    jr    $ra
    li    $v0, 0x600D
    .size main, .-main

# The target and its data word in one 32-byte line, so on one page.
    .balign 32
    .globl patched
    .type patched, @function
patched:
    addiu $v0, $zero, 1
    jr    $ra
    nop
    .size patched, .-patched
beside:
    .word 0x3C0ABE51              # data, but an instruction: the build checks every text word

    .data
patch_words:
    .word 0x24020064, 0x24020064  # addiu v0, zero, 100
    .word 0x24020001, 0x24020001  # the word as translated
    .word 0x240200C8, 0x240200C8  # addiu v0, zero, 200
    .word 0x24020001, 0x24020001
    .word 0x24020190, 0x24020001  # addiu v0, zero, 400, and back
