# Calls that plugin hooks stand in the way of: a routine copied to
# 0x80012340 and called there and through its KSEG1 alias, and an
# instruction a hook may look at.
#
# guest_out[1]: calls that came back (2)
# guest_out[2]: times the routine at 0x80012340 ran
# guest_out[4]: v1 after the hooked instruction
    .set noreorder
    .set noat
    .text

    .globl main
    .type main, @function
main:
    addiu $sp, $sp, -8
    sw    $ra, 4($sp)
    la    $a0, routine
    la    $a2, routine_end
    li    $a1, 0x80012340
1:  lw    $t0, 0($a0)
    addiu $a0, $a0, 4
    sw    $t0, 0($a1)
    bne   $a0, $a2, 1b
    addiu $a1, $a1, 4
    lui   $s0, %hi(guest_out)
    li    $t1, 0x80012340
    jalr  $t1
    nop
    lw    $t0, %lo(guest_out + 4)($s0)
    addiu $t0, $t0, 1
    sw    $t0, %lo(guest_out + 4)($s0)
    li    $t1, 0xA0012340
    jalr  $t1
    nop
    lw    $t0, %lo(guest_out + 4)($s0)
    addiu $t0, $t0, 1
    sw    $t0, %lo(guest_out + 4)($s0)
    .globl hooked_insn
hooked_insn:
    addiu $v1, $zero, 5
    sw    $v1, %lo(guest_out + 16)($s0)
    lw    $ra, 4($sp)
    addiu $sp, $sp, 8
    jr    $ra
    li    $v0, 0x600D
    .size main, .-main

# Copied to 0x80012340; counts its runs in guest_out[2].
routine:
    lui   $t2, %hi(guest_out)
    lw    $t3, %lo(guest_out + 8)($t2)
    addiu $t3, $t3, 1
    jr    $ra
    sw    $t3, %lo(guest_out + 8)($t2)
routine_end:
