# Start of every guest test program: clear .bss, run main, store its result
# in guest_out[0], then end the chain by jumping to address 0.
    .set noreorder
    .text
    .globl _start
    .type _start, @function
_start:
    la    $t0, __bss_start
    la    $t1, __bss_end
1:  beq   $t0, $t1, 2f
    nop
    sw    $zero, 0($t0)
    b     1b
    addiu $t0, $t0, 4
2:  jal   main
    nop
    la    $t0, guest_out
    sw    $v0, 0($t0)
    jr    $zero
    nop
    .size _start, .-_start

