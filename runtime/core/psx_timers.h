/* Root counters.
 *
 * Three 16-bit counters (interrupts 4, 5 and 6) at 0x1F801100 + 0x10 * n:
 * +0 count, +4 mode, +8 target. They count only when the service loop
 * advances them, and report how far their next interrupt is so the loop can
 * step them exactly to it.
 *
 * Emulation thread only.
 */
#ifndef PSX_TIMERS_H
#define PSX_TIMERS_H

#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

/* ---- guest ports (0x1F801100-0x1F80112F) ----------------------------------- */

uint32_t timers_read(uint32_t addr);
void timers_write(uint32_t addr, uint32_t value);

/* ---- advance and deadlines -------------------------------------------------- */

void timers_advance(uint32_t cycles);
/* 0xFFFFFFFF when no enabled counter interrupt is ahead. */
uint32_t timers_cycles_to_irq(uint32_t irq_mask);

#ifdef __cplusplus
}
#endif

#endif
