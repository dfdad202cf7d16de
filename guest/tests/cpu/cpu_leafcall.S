# Calls of small functions that call nothing, each run in place of its call,
# while a root counter interrupts every 2560 cycles: a function that moves
# its return address, a call whose delay slot moves it, a function whose
# load is in flight as it returns, jumps into another function (tail calls)
# from a small function and from a larger one. Interrupts land inside the
# functions as well as around them.
#
# guest_out[1]: the calls' checksum; guest_out[2]: the interrupts taken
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
    li    $a0, 0xF2000002         # root counter 2's event
    li    $a1, 0x0002             # its interrupt
    li    $a2, 0x1000             # calls on_timer
    la    $a3, on_timer
    jal   OpenEvent
    nop
    jal   EnableEvent
    move  $a0, $v0
    li    $a0, 2
    li    $a1, 0x0A00
    jal   SetRCnt
    li    $a2, 0x1000             # interrupt at the target, counting again
    jal   StartRCnt
    li    $a0, 2
    jal   ExitCriticalSection
    nop
    move  $s0, $zero
    li    $s1, 20000
    la    $s2, word
1:  jal   plain_add
    addiu $a0, $s0, 1
    addu  $s0, $s0, $v0
    jal   skip_ret                # comes back past the next call
    nop
    jal   plain_add               # never runs
    addiu $a0, $zero, 7
    xor   $s0, $s0, $v0
    jal   plain_load
    move  $a1, $s2
    addu  $s0, $s0, $v0
    sw    $s0, 0($s2)
    jal   plain_add
    addiu $ra, $ra, 8             # comes back past the next call
    jal   plain_add               # never runs
    addiu $a0, $zero, 9
    sll   $t0, $s0, 1
    addu  $s0, $t0, $v0
    jal   tail_add
    addiu $a0, $s0, 3
    addu  $s0, $s0, $v0
    jal   tail_body
    nop
    xor   $s0, $s0, $v0
    addiu $s1, $s1, -1
    bnez  $s1, 1b
    nop
    jal   EnterCriticalSection
    nop
    jal   StopRCnt
    li    $a0, 2
    lui   $t0, %hi(guest_out)
    sw    $s0, %lo(guest_out + 4)($t0)
    la    $t1, ticks
    lw    $t1, 0($t1)
    nop
    sw    $t1, %lo(guest_out + 8)($t0)
    lw    $s2, 8($sp)
    lw    $s1, 12($sp)
    lw    $s0, 16($sp)
    lw    $ra, 20($sp)
    addiu $sp, $sp, 24
    jr    $ra
    li    $v0, 0x600D
    .size main, .-main

    .globl on_timer
    .type on_timer, @function
on_timer:
    la    $t0, ticks
    lw    $t1, 0($t0)
    nop
    addiu $t1, $t1, 1
    jr    $ra
    sw    $t1, 0($t0)
    .size on_timer, .-on_timer

    .globl plain_add
    .type plain_add, @function
plain_add:
    addiu $v0, $a0, 3
    jr    $ra
    sll   $v0, $v0, 1
    .size plain_add, .-plain_add

    .globl plain_load
    .type plain_load, @function
plain_load:
    lw    $v0, 0($a1)
    jr    $ra
    nop
    .size plain_load, .-plain_load

    .globl skip_ret
    .type skip_ret, @function
skip_ret:
    addiu $ra, $ra, 8
    jr    $ra
    addiu $v0, $zero, 5
    .size skip_ret, .-skip_ret

    .globl tail_add
    .type tail_add, @function
tail_add:
    addiu $a0, $a0, 2
    j     plain_add
    nop
    .size tail_add, .-tail_add

    .globl tail_body
    .type tail_body, @function
tail_body:
    addiu $sp, $sp, -8
    sw    $ra, 4($sp)
    jal   plain_load
    move  $a1, $s2
    lw    $ra, 4($sp)
    addiu $sp, $sp, 8
    j     plain_add
    move  $a0, $v0
    .size tail_body, .-tail_body

    .data
word:
    .word 1
ticks:
    .word 0
