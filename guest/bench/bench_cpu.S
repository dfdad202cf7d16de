# Kernels for the benchmark, each selected by the driver (bench_main.c).
    .set noreorder
    .set noat
    .text

# The instruction mix: integer work, memory traffic and a call per
# iteration. Each iteration runs exactly 16 instructions.
    .globl bench_kernel
    .type bench_kernel, @function
# a0 = iterations (> 0), a1 = a RAM buffer of 12 bytes; returns a checksum.
bench_kernel:
    addiu $sp, $sp, -8
    sw    $ra, 4($sp)
    move  $t7, $zero
1:  lw    $t0, 0($a1)
    lw    $t1, 4($a1)
    addu  $t2, $t0, $t1
    xor   $t7, $t7, $t2
    sll   $t3, $t7, 3
    srl   $t4, $t7, 29
    or    $t7, $t3, $t4
    sw    $t7, 8($a1)
    jal   bench_leaf
    move  $a2, $t7
    addiu $a0, $a0, -1
    bnez  $a0, 1b
    addu  $t7, $t7, $v0
    lw    $ra, 4($sp)
    addiu $sp, $sp, 8
    jr    $ra
    move  $v0, $t7
    .size bench_kernel, .-bench_kernel

    .globl bench_leaf
    .type bench_leaf, @function
bench_leaf:
    addiu $v0, $a2, 1
    jr    $ra
    sll   $v0, $v0, 1
    .size bench_leaf, .-bench_leaf

# Calls and returns: one call of an empty function per iteration (six
# instructions in all, the loop's branch included).
    .globl bench_calls
    .type bench_calls, @function
# a0 = iterations (> 0).
bench_calls:
    addiu $sp, $sp, -8
    sw    $ra, 4($sp)
1:  jal   bench_empty
    addiu $a0, $a0, -1
    bnez  $a0, 1b
    nop
    lw    $ra, 4($sp)
    addiu $sp, $sp, 8
    jr    $ra
    nop
    .size bench_calls, .-bench_calls

    .globl bench_empty
    .type bench_empty, @function
bench_empty:
    jr    $ra
    nop
    .size bench_empty, .-bench_empty
