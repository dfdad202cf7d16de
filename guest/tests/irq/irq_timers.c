/* One root counter in one mode, as the host sets it up: guest_out[1] the
 * counter, [2] its mode, [3] its target, [4] the interrupts to wait for,
 * [5] the spin budget, [6] 1 for PAL. The handler logs the mode register it
 * reads (which clears the reached bits) in guest_out[8..23]; guest_out[7]
 * is the number of interrupts seen when the wait ended. */
#include "irq.h"

#define LOG_MAX 16u

static volatile u32 s_seen;
static u32 s_counter;

static void on_irq(void)
{
    u32 line = 1u << (4 + s_counter);
    if (I_STAT & line) {
        u32 mode = TIMER_MODE(s_counter);
        if (s_seen < LOG_MAX)
            guest_out[8 + s_seen] = mode;
        s_seen++;
        I_STAT = ~line;
    }
}

int main(void)
{
    u32 spins, want = guest_out[4], budget = guest_out[5];
    s_counter = guest_out[1];
    irq_video_standard(guest_out[6]);
    irq_install(on_irq);
    I_STAT = 0;
    I_MASK = 1u << (4 + s_counter);
    TIMER_TARGET(s_counter) = guest_out[3];
    TIMER_MODE(s_counter) = guest_out[2];
    irq_sr_set(SR_IRQ_ON);
    for (spins = 0; s_seen < want && spins < budget; spins++)
        ;
    irq_sr_set(0);
    I_MASK = 0;
    guest_out[7] = s_seen;
    return 0;
}
