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
 * guest_out[6]: after_interrupts(41)
 * guest_out[7]: what the native function at 0x8F000004 returned: its calls
 *               of clobber and spin_work made through the host's guest calls
 * guest_out[8]: clobber's record of its arguments */
#include "../kernel/kernel_api.h"

#define SPIN_LIMIT 40000000u

typedef u32 (*Native2)(u32, u32);
static Native2 volatile s_native = (Native2)0x8F000000u;
static Native2 volatile s_native_calls = (Native2)0x8F000004u;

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

/* Called by the host: leaves s0, t0 and hi/lo changed behind the compiler's
 * back and records its arguments in memory. */
__attribute__((noinline)) u32 clobber(u32 a, u32 b, u32 c, u32 d)
{
    volatile u32 local[4];
    local[0] = a;
    local[1] = b;
    guest_out[8] = local[0] * 1000 + local[1] * 100 + c * 10 + d;
    __asm__ volatile("lui $16, 0x5EED\n\tlui $8, 0xBAD\n\tmtlo $8\n\tmthi $8");
    return a + b + c + d;
}

/* Called by the host: takes about n loop iterations of guest time. */
__attribute__((noinline)) u32 spin_work(u32 n, u32 d, u32 u0, u32 u1)
{
    u32 acc = 0, i;
    for (i = 0; i < n; i++)
        acc += (0x7FFFFFFFu - i) / d;
    return acc + u0 + u1;
}

int main(void)
{
    guest_out[1] = s_native(20, 22);
    guest_out[2] = 1;
    guest_out[7] = s_native_calls(0, 0);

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
