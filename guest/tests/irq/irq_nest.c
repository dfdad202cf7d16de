/* An exception inside a handler. The vblank handler acknowledges its line,
 * starts root counter 2 towards a near target, re-enables interrupts and
 * waits for the counter's interrupt, which is delivered inside it; then it
 * disables interrupts again and returns. guest_out[4..7] logs the entries
 * and exits in order: 0x10 outer in, 0x20 inner in, 0x21 inner out, 0x11
 * outer out (| 0x100 when the inner handler had run). */
#include "irq.h"

#define SPIN_LIMIT 4000000u

static volatile u32 s_log_n, s_inner_done;

static void log_event(u32 v)
{
    if (s_log_n < 8)
        guest_out[4 + s_log_n] = v;
    s_log_n++;
}

static void on_irq(void)
{
    u32 stat = I_STAT, spins;
    if (stat & 1u) {
        log_event(0x10);
        I_STAT = ~1u;
        TIMER_TARGET(2) = 300;
        TIMER_MODE(2) = 0x0018;  /* reset and interrupt at the target, once */
        I_MASK = 1u | 0x40u;
        irq_sr_set(irq_sr_get() | SR_IEC);
        for (spins = 0; !s_inner_done && spins < SPIN_LIMIT; spins++)
            ;
        irq_sr_set(irq_sr_get() & ~SR_IEC);
        log_event(0x11 | (s_inner_done << 8));
    } else if (stat & 0x40u) {
        log_event(0x20);
        I_STAT = ~0x40u;
        s_inner_done = 1;
        log_event(0x21);
    }
}

int main(void)
{
    u32 spins;
    irq_install(on_irq);
    I_STAT = 0;
    I_MASK = 1u;
    irq_sr_set(SR_IRQ_ON);
    for (spins = 0; s_log_n < 4 && spins < SPIN_LIMIT; spins++)
        ;
    irq_sr_set(0);
    I_MASK = 0;
    guest_out[2] = s_log_n;
    return 0;
}
