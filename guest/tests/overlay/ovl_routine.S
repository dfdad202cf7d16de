# Overlay code on its own: linked at 0x80100000 and shipped as a raw file
# on the disc, which ovl_load reads into RAM there and calls. A leaf that
# mixes its two arguments: acc * 33 + (i ^ 0x5A5A), rotated left by 5.
    .set noreorder
    .set noat
    .text

    .globl ovl_routine
    .type ovl_routine, @function
ovl_routine:
    sll   $t0, $a0, 5
    addu  $t0, $t0, $a0
    xori  $t1, $a1, 0x5A5A
    addu  $v0, $t0, $t1
    srl   $t2, $v0, 27
    sll   $v0, $v0, 5
    jr    $ra
    or    $v0, $v0, $t2
    .size ovl_routine, . - ovl_routine
