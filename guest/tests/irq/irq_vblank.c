/* Vblank interrupts under the standard the host chose (guest_out[1]: 1 =
 * PAL): the handler acknowledges each vblank it sees, and main waits for
 * FRAMES of them. guest_out[2] = handler entries, [3] = vblanks seen. */
#include "irq.h"

#define FRAMES 30
#define SPIN_LIMIT 40000000u

static volatile u32 s_entries, s_vblanks;

static void on_irq(void)
{
    s_entries++;
    if (I_STAT & 1u) {
        s_vblanks++;
        I_STAT = ~1u;
    }
}

int main(void)
{
    u32 spins;
    irq_video_standard(guest_out[1]);
    irq_install(on_irq);
    I_STAT = 0;
    I_MASK = 1u;
    irq_sr_set(SR_IRQ_ON);
    for (spins = 0; s_vblanks < FRAMES && spins < SPIN_LIMIT; spins++)
        ;
    irq_sr_set(0);
    I_MASK = 0;
    guest_out[2] = s_entries;
    guest_out[3] = s_vblanks;
    return 0;
}
