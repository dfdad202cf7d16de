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

# v0 = 1 when the outcode in a0 rejects a polygon (any bit set).
    .globl cull_masked
    .type cull_masked, @function
cull_masked:
    bne   $a0, $zero, 1f
    li    $v0, 0
    jr    $ra
    nop
1:  jr    $ra
    li    $v0, 1
    .size cull_masked, .-cull_masked

# The same test as a branch-keep site: widened, nothing is rejected.
    .globl cull_branch_keep
    .type cull_branch_keep, @function
cull_branch_keep:
    bne   $a0, $zero, 1f
    li    $v0, 0
    jr    $ra
    nop
1:  jr    $ra
    li    $v0, 1
    .size cull_branch_keep, .-cull_branch_keep

# v0 = the view cone's half angle, 512/4096 of a turn.
    .globl cull_angle
    .type cull_angle, @function
cull_angle:
    addiu $v0, $zero, 512
    jr    $ra
    nop
    .size cull_angle, .-cull_angle

# v0 = a0 < a1: the object's cosine below the cone's threshold rejects it
# (a2 the object, t0, t1, t2 its camera-relative x, z, y).
    .globl cull_cone
    .type cull_cone, @function
cull_cone:
    slt   $v0, $a0, $a1
    jr    $ra
    nop
    .size cull_cone, .-cull_cone
