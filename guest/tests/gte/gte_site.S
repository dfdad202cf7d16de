# A projection whose caller is known by address: gte_project_at_site calls
# gte_project_rtps from gte_dome_call_site, so RTPS runs with the return
# address gte_dome_call_site + 8 in ra.
    .set noreorder
    .text

    .globl gte_project_at_site
    .type gte_project_at_site, @function
gte_project_at_site:
    addiu $sp, $sp, -8
    sw    $ra, 4($sp)
    .globl gte_dome_call_site
gte_dome_call_site:
    jal   gte_project_rtps
    nop
    lw    $ra, 4($sp)
    nop
    jr    $ra
    addiu $sp, $sp, 8
    .size gte_project_at_site, .-gte_project_at_site

    .globl gte_project_rtps
    .type gte_project_rtps, @function
gte_project_rtps:
    nop
    nop
    cop2  0x0180001
    jr    $ra
    nop
    .size gte_project_rtps, .-gte_project_rtps
