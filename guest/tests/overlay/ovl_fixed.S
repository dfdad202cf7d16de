# Overlay code at a fixed load address, 0x8001A000, called from main:
# natively once the cache holds a library for it, interpreted through its
# KUSEG alias, interpreted after main stores one byte into it, and natively
# again once the old byte is back.
#
# ovl_mix(a0 = n, a1 = 8-word buffer): buffer[i & 7] += 5i + 3 for i < n,
# v0 = the sum of the increments; twelve instructions an iteration.
#
# guest_out[1..4]: ovl_mix(10), ovl_mix(7) through 0x0001A000, ovl_mix(10)
# with the 3 patched to 9, ovl_mix(6) with the 3 back: 255, 126, 315, 93;
# guest_out[8..15] the buffer they share.
    .set noreorder
    .set noat
    .text

    .globl main
    .type main, @function
main:
    addiu $sp, $sp, -16
    sw    $ra, 12($sp)
    sw    $s0, 8($sp)
    sw    $s1, 4($sp)
    lui   $s0, %hi(guest_out)
    addiu $s0, $s0, %lo(guest_out)
    addiu $s1, $s0, 32
    move  $a1, $s1
    jal   ovl_mix
    li    $a0, 10
    sw    $v0, 4($s0)
    li    $t9, 0x0001A000          # the same code through KUSEG
    move  $a1, $s1
    jalr  $t9
    li    $a0, 7
    sw    $v0, 8($s0)
    lui   $t0, %hi(ovl_imm)
    li    $t1, 9
    sb    $t1, %lo(ovl_imm)($t0)   # one byte: addiu $t3, $t3, 9
    move  $a1, $s1
    jal   ovl_mix
    li    $a0, 10
    sw    $v0, 12($s0)
    lui   $t0, %hi(ovl_imm)
    li    $t1, 3
    sb    $t1, %lo(ovl_imm)($t0)   # the old byte back
    move  $a1, $s1
    jal   ovl_mix
    li    $a0, 6
    sw    $v0, 16($s0)
    lw    $ra, 12($sp)
    lw    $s0, 8($sp)
    lw    $s1, 4($sp)
    addiu $sp, $sp, 16
    jr    $ra
    li    $v0, 0x600D
    .size main, .-main

    .section .fixed, "ax", @progbits
    .globl ovl_mix
    .type ovl_mix, @function
ovl_mix:
    move  $v0, $zero
    beqz  $a0, 2f
    move  $t0, $zero
1:  andi  $t1, $t0, 7
    sll   $t1, $t1, 2
    addu  $t1, $t1, $a1
    lw    $t2, 0($t1)
    sll   $t3, $t0, 2
    addu  $t3, $t3, $t0
    .globl ovl_imm
ovl_imm:
    addiu $t3, $t3, 3
    addu  $t2, $t2, $t3
    sw    $t2, 0($t1)
    addiu $t0, $t0, 1
    bne   $t0, $a0, 1b
    addu  $v0, $v0, $t3
2:  jr    $ra
    nop
    .globl ovl_end
ovl_end:
    .size ovl_mix, .-ovl_mix
