// Root counters. Minimal form: the counters stand at 0 and never interrupt.
#include "runtime/core/psx_timers.h"

extern "C" {
uint32_t timers_read(uint32_t) { return 0; }
void timers_write(uint32_t, uint32_t) {}
void timers_advance(uint32_t) {}
uint32_t timers_cycles_to_irq(uint32_t) { return 0xFFFFFFFFu; }
}
