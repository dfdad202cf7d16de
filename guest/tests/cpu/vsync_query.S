# A vertical-sync query laid out as the shortcut knows it: query(a0) at a
# 16-byte boundary, its pointer words at 0x80090100 (GPUSTAT's address),
# 0x80090104 (root counter 1's), the counter 1 cache word at 0x80090108 and
# the vsync counter at 0x8009010C. main calls it three times with -1;
# guest_out[2..5]: v0, v1, s0 and s1 after the last call. guest_out[1] = 1
# puts another address in the GPUSTAT pointer word.
    .set noreorder
    .set noat
    .text

    .globl main
    .type main, @function
main:
    addiu $sp, $sp, -16
    sw    $ra, 12($sp)
    lui   $t0, 0x8009
    li    $t1, 0x1F801814
    lui   $t2, %hi(guest_out)
    lw    $t2, %lo(guest_out + 4)($t2)
    nop
    addu  $t1, $t1, $t2
    sw    $t1, 0x100($t0)
    li    $t1, 0x1F801110
    sw    $t1, 0x104($t0)
    li    $t1, 0x1234
    sw    $t1, 0x108($t0)
    li    $t1, 0x5678
    sw    $t1, 0x10C($t0)
    li    $s0, 0x11111111
    li    $s1, 0x22222222
    li    $s2, 3
1:  jal   query
    li    $a0, -1
    addiu $s2, $s2, -1
    bnez  $s2, 1b
    nop
    lui   $t0, %hi(guest_out)
    sw    $v0, %lo(guest_out + 8)($t0)
    sw    $v1, %lo(guest_out + 12)($t0)
    sw    $s0, %lo(guest_out + 16)($t0)
    sw    $s1, %lo(guest_out + 20)($t0)
    lw    $ra, 12($sp)
    addiu $sp, $sp, 16
    jr    $ra
    move  $v0, $zero
    .size main, .-main

    .align 4
    .globl query
    .type query, @function
query:
    lui   $v0, 0x8009             # +0
    lw    $v0, 0x100($v0)
    lui   $v1, 0x8009
    lw    $v1, 0x104($v1)
    addiu $sp, $sp, -32           # +16
    sw    $ra, 24($sp)
    sw    $s1, 20($sp)
    sw    $s0, 16($sp)
    lw    $s0, 0($v0)             # +32
    lw    $v0, 0($v1)
    lui   $v1, 0x8009
    lw    $v1, 0x108($v1)
    nop                           # +48
    subu  $v0, $v0, $v1
    bgez  $a0, wait
    andi  $s1, $v0, 0xFFFF
    lui   $v0, 0x8009             # +64
    lw    $v0, 0x10C($v0)
    b     out
    nop
wait:                             # +80: the wait mode, not the shortcut's
    lui   $v0, 0x8009
    lw    $v0, 0x10C($v0)
    b     out
    nop
    .rept 52
    nop
    .endr
out:                              # +304
    lw    $ra, 24($sp)
    lw    $s1, 20($sp)
    lw    $s0, 16($sp)
    addiu $sp, $sp, 32
    jr    $ra                     # +320
    nop
    .size query, .-query
