/* Plugin code the BIOS's dispatcher reaches, on our BIOS: a call of the
 * native guest function at 0x8F000000, and an interrupt's custom exit that
 * a plugin hook takes over and leaves through a guest ReturnFromException,
 * after which the program goes on as interrupted.
 *
 * guest_out[1]: what the native function returned for (20, 22)
 * guest_out[2]: 1 once the call came back
 * guest_out[3]: vblanks acknowledged
 * guest_out[4]: exits left through leave_exception
 * guest_out[5]: exits the stock custom exit made
 * guest_out[6]: after_interrupts(41) */
#include "../kernel/kernel_api.h"

#define SPIN_LIMIT 40000000u

typedef u32 (*Native2)(u32, u32);
static Native2 volatile s_native = (Native2)0x8F000000u;

static volatile u32 s_acks, s_exits, s_stock_exits;
static u32 s_exit_stack[256];
static u32 s_exit_buf[12];

static u32 vblank_ack(void)
{
    if (!(I_STAT & 1u))
        return 0;
    s_acks++;
    I_STAT = ~1u;
    return 0;
}
static IntNode s_vblank_node = {0, 0, vblank_ack, 0};

/* Entered by the kernel after every interrupt, with the buffer's stack. */
__attribute__((noinline)) void custom_exit(void)
{
    s_stock_exits++;
    ReturnFromException();
}

/* Reached only through the plugin's hook on custom_exit. */
__attribute__((noinline)) void leave_exception(void)
{
    s_exits++;
    ReturnFromException();
}

__attribute__((noinline)) u32 after_interrupts(u32 n) { return n + 1; }

int main(void)
{
    guest_out[1] = s_native(20, 22);
    guest_out[2] = 1;

    EnterCriticalSection();
    SysEnqIntRP(2, &s_vblank_node);
    for (u32 i = 0; i < 12; i++)
        s_exit_buf[i] = 0;
    s_exit_buf[0] = (u32)custom_exit;
    s_exit_buf[1] = (u32)&s_exit_stack[252];
    HookEntryInt(s_exit_buf);
    I_MASK = 1u;
    ExitCriticalSection();
    for (u32 spins = 0; s_acks < 3 && spins < SPIN_LIMIT; spins++)
        ;
    EnterCriticalSection();
    guest_out[3] = s_acks;
    guest_out[4] = s_exits;
    guest_out[5] = s_stock_exits;
    guest_out[6] = after_interrupts(41);
    return 0x600D;
}
