/* The C0 and B0 call tables: the C0 table is followed by the B0 table, both
 * patchable kernel data whose addresses B0:56 and B0:57 return (the A0
 * table is copied to 0x200 by the boot, from a0_table.c). An entry of the
 * console's table that is a stub which returns 0 does that here too;
 * entries this kernel does not have go to the unknown-call report. */
#include "bios.h"

#include "k_calls.h"

/* C0 (0x80 entries) then B0 (0x100 entries). */
u32 k_c0_table[0x180] = {
    [0x00 ... 0x7F] = UC,
    [0x00] = F(k_enqueue_timer_and_vblank), [0x01] = F(k_enqueue_syscall_handler),
    [0x02] = F(k_sys_enq_int_rp), [0x03] = F(k_sys_deq_int_rp), [0x04] = F(k_free_evcb_slot),
    [0x05] = F(k_free_tcb_slot), [0x06] = F(k_exception), [0x07] = F(k_install_exception_handlers),
    [0x08] = F(k_sys_init_memory), [0x0A] = F(k_change_clear_rcnt), [0x0C] = F(k_init_def_int),
    [0x0D] = F(k_set_irq_auto_ack), [0x0E ... 0x11] = Z, [0x12] = F(k_install_devices), [0x14] = Z,
    [0x1A] = F(k_set_card_find_mode), [0x1C] = F(k_adjust_a0_table), [0x1D] = F(k_get_card_find_mode),

    [0x80 ... 0x17F] = UB,
    [0x80 + 0x00] = F(k_alloc_kernel_memory), [0x80 + 0x01] = F(k_free_kernel_memory),
    [0x80 + 0x02] = F(k_init_timer), [0x80 + 0x03] = F(k_get_timer), [0x80 + 0x04] = F(k_enable_timer_irq),
    [0x80 + 0x05] = F(k_disable_timer_irq), [0x80 + 0x06] = F(k_restart_timer),
    [0x80 + 0x07] = F(k_deliver_event), [0x80 + 0x08] = F(k_open_event), [0x80 + 0x09] = F(k_close_event),
    [0x80 + 0x0A] = F(k_wait_event), [0x80 + 0x0B] = F(k_test_event), [0x80 + 0x0C] = F(k_enable_event),
    [0x80 + 0x0D] = F(k_disable_event), [0x80 + 0x0E] = F(k_open_thread), [0x80 + 0x0F] = F(k_close_thread),
    [0x80 + 0x10] = F(k_change_thread), [0x80 + 0x12] = F(k_init_pad), [0x80 + 0x13] = F(k_start_pad),
    [0x80 + 0x14] = F(k_stop_pad), [0x80 + 0x15] = F(k_pad_init), [0x80 + 0x16] = F(k_pad_dr),
    [0x80 + 0x17] = F(k_return_from_exception),
    [0x80 + 0x18] = F(k_reset_entry_int), [0x80 + 0x19] = F(k_hook_entry_int),
    [0x80 + 0x20] = F(k_undeliver_event), [0x80 + 0x32] = F(k_open), [0x80 + 0x33] = F(k_lseek),
    [0x80 + 0x34] = F(k_read), [0x80 + 0x35] = F(k_write), [0x80 + 0x36] = F(k_close),
    [0x80 + 0x38] = F(k_exit), [0x80 + 0x39] = F(k_isatty), [0x80 + 0x3A] = F(k_getc), [0x80 + 0x3B] = F(k_putc),
    [0x80 + 0x3C] = F(k_getchar), [0x80 + 0x3D] = F(k_putchar), [0x80 + 0x3E] = F(k_gets),
    [0x80 + 0x3F] = F(k_puts), [0x80 + 0x40] = F(k_cd), [0x80 + 0x41] = F(k_format),
    [0x80 + 0x42] = F(k_firstfile), [0x80 + 0x43] = F(k_nextfile), [0x80 + 0x44] = F(k_rename),
    [0x80 + 0x45] = F(k_erase), [0x80 + 0x46] = F(k_undelete), [0x80 + 0x4A] = F(k_init_card),
    [0x80 + 0x4B] = F(k_start_card), [0x80 + 0x4C] = F(k_stop_card), [0x80 + 0x4D] = F(k_card_info),
    [0x80 + 0x4E] = F(k_card_write),
    [0x80 + 0x4F] = F(k_card_read), [0x80 + 0x50] = F(k_new_card), [0x80 + 0x51] = F(k_krom2raw_add),
    [0x80 + 0x53] = F(k_krom2offset), [0x80 + 0x54] = F(k_get_errno),
    [0x80 + 0x55] = F(k_get_error), [0x80 + 0x56] = F(k_get_c0_table), [0x80 + 0x57] = F(k_get_b0_table),
    [0x80 + 0x58] = F(k_card_chan), [0x80 + 0x5B] = F(k_change_clear_pad), [0x80 + 0x5C] = F(k_card_status),
    [0x80 + 0x5D] = F(k_card_wait),
};

u32 k_return_zero(void) { return 0; }

/* GetC0Table, B0:56 and GetB0Table, B0:57. */
u32* k_get_c0_table(void) { return k_c0_table; }
u32* k_get_b0_table(void) { return k_c0_table + 0x80; }

/* AdjustA0Table, C0:1C: the A0 file and console entries become the B0 ones. */
void k_adjust_a0_table(void)
{
    u32* a = (u32*)K_A0_TABLE;
    const u32* b = k_c0_table + 0x80;
    for (u32 i = 0; i < 10; i++)
        a[i] = b[0x32 + i];
    for (u32 i = 0; i < 4; i++)
        a[0x3B + i] = b[0x3C + i];
}

/* The stub at the vector: lui / addiu / jr through a register, nop. */
static void put_jump(u32 at, u32 reg, u32 target)
{
    volatile u32* w = (volatile u32*)at;
    u32 hi = (target + 0x8000u) >> 16, lo = target & 0xFFFFu;
    w[0] = 0x3C000000u | (reg << 16) | hi;
    w[1] = 0x24000000u | (reg << 21) | (reg << 16) | lo;
    w[2] = 0x00000008u | (reg << 21);
    w[3] = 0;
}

/* init_a0_b0_c0_vectors, A0:45: the three call stubs jump through t0. */
void k_install_call_vectors(void)
{
    put_jump(K_VECTOR_A0, 8, (u32)k_a0_dispatch);
    put_jump(K_VECTOR_B0, 8, (u32)k_b0_dispatch);
    put_jump(K_VECTOR_C0, 8, (u32)k_c0_dispatch);
}

/* InstallExceptionHandlers, C0:07: the exception stub, through k0, at the
 * vector and at address 0. */
void k_install_exception_handlers(void)
{
    put_jump(K_EXC_VECTOR, 26, (u32)k_exception);
    put_jump(K_NULL_AREA, 26, (u32)k_exception);
}
