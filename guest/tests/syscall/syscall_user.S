# SYSCALLs with a code of 4 or more, as a game makes them to reach its own
# exception handler through the BIOS: each must enter the handler with EPC at
# the SYSCALL and come back right after it, with every register the handler
# restores intact.
    .set noreorder
    .text

# u32 syscall_code(u32 code): one SYSCALL; v0 comes back as the handler left
# it (our BIOS restores the caller's registers, so v0 is what it was).
    .globl syscall_code
    .type syscall_code, @function
syscall_code:
    move  $v0, $a0
    syscall
    addiu $v0, $v0, 1
    jr    $ra
    nop
    .size syscall_code, .-syscall_code

# u32 syscall_epc_gap(void): the distance from the SYSCALL to the EPC the
# handler saw, read back from the current TCB (0 when it was the SYSCALL).
    .globl syscall_site
    .type syscall_site, @function
syscall_site:
    addiu $a0, $zero, 9
    .globl syscall_site_insn
syscall_site_insn:
    syscall
    jr    $ra
    nop
    .size syscall_site, .-syscall_site
