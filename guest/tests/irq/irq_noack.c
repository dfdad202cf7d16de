/* A handler that acknowledges nothing: the vblank stays pending and the
 * handler is entered again whenever the runtime allows it. main stops after
 * ENTRIES entries; guest_out[2] = entries. */
#include "irq.h"

#define ENTRIES 6
#define SPIN_LIMIT 4000000u

static volatile u32 s_entries;

static void on_irq(void) { s_entries++; }

int main(void)
{
    u32 spins;
    irq_install(on_irq);
    I_STAT = 0;
    I_MASK = 1u;
    irq_sr_set(SR_IRQ_ON);
    for (spins = 0; s_entries < ENTRIES && spins < SPIN_LIMIT; spins++)
        ;
    irq_sr_set(0);
    I_MASK = 0;
    I_STAT = 0;
    guest_out[2] = s_entries;
    return 0;
}
