# Control flow between translated functions: a fall-through chain of three
# functions, and a function with a resume point after a call.
    .set noreorder
    .set noat
    .text

    .globl main
    .type main, @function
main:
    addiu $sp, $sp, -8
    sw    $ra, 4($sp)
    lui   $t0, 0x801F
    sw    $zero, 0x108($t0) # marker: the clock before the chain
    jal   chain_a
    li    $a0, 0
    lui   $t0, 0x801F
    sw    $a0, 0x10C($t0)   # marker: the clock after it
    lui   $t0, %hi(guest_out)
    sw    $a0, %lo(guest_out+4)($t0)
    jal   resumer
    nop
    lw    $ra, 4($sp)
    addiu $sp, $sp, 8
    jr    $ra
    move  $v0, $a0
    .size main, .-main

# chain_a runs into chain_b, which runs into chain_c: no branch until
# chain_c returns, so the whole chain is one batch.
    .globl chain_a
    .type chain_a, @function
chain_a:
    addiu $a0, $a0, 1
    addiu $a0, $a0, 1
    .size chain_a, .-chain_a
    .globl chain_b
    .type chain_b, @function
chain_b:
    addiu $a0, $a0, 10
    addiu $a0, $a0, 10
    .size chain_b, .-chain_b
    .globl chain_c
    .type chain_c, @function
chain_c:
    addiu $a0, $a0, 100
    lui   $t0, 0x801F
    sw    $a0, 0x100($t0)   # the marker store the host watches
    jr    $ra
    addiu $a0, $a0, 100
    .size chain_c, .-chain_c

# resumer: v0 = 1 on a normal entry; after the call, the resume block
# sets v1 = 2 and returns.
    .globl resumer
    .type resumer, @function
resumer:
    addiu $sp, $sp, -8
    sw    $ra, 4($sp)
    li    $v0, 1
    jal   leaf
    nop
resume_point:
    li    $v1, 2
    lui   $t0, 0x801F
    sw    $v1, 0x104($t0)   # marker store
    lw    $ra, 4($sp)
    addiu $sp, $sp, 8
    jr    $ra
    nop
    .size resumer, .-resumer

    .globl leaf
    .type leaf, @function
leaf:
    jr    $ra
    nop
    .size leaf, .-leaf
