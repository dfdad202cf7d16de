# Screen culls as a game writes them, one per function: the host makes the
# first instruction of each a widescreen site, calls the function with a0
# and reads v0.
    .set noreorder
    .set noat
    .text

    .globl main
    .type main, @function
main:
    jr    $ra
    li    $v0, 0
    .size main, .-main

# v0 = a0 < 320: x left of the right screen edge.
    .globl cull_slti
    .type cull_slti, @function
cull_slti:
    slti  $v0, $a0, 320
    jr    $ra
    nop
    .size cull_slti, .-cull_slti

# v0 = a0 < 300: a depth within the draw distance.
    .globl cull_depth
    .type cull_depth, @function
cull_depth:
    slti  $v0, $a0, 300
    jr    $ra
    nop
    .size cull_depth, .-cull_depth

# v0 = 1 when a0 < 0: x past the left screen edge.
    .globl cull_bltz
    .type cull_bltz, @function
cull_bltz:
    bltz  $a0, 1f
    li    $v0, 0
    jr    $ra
    nop
1:  jr    $ra
    li    $v0, 1
    .size cull_bltz, .-cull_bltz

# v0 = the clip edge held at a0.
    .globl cull_clip_edge
    .type cull_clip_edge, @function
cull_clip_edge:
    lw    $v0, 0($a0)
    nop
    jr    $ra
    nop
    .size cull_clip_edge, .-cull_clip_edge

# v0 = -a0: the left bound of an extent.
    .globl cull_negsub
    .type cull_negsub, @function
cull_negsub:
    subu  $v0, $zero, $a0
    jr    $ra
    nop
    .size cull_negsub, .-cull_negsub
