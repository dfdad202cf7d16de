// The root counters' whole state, for the counters (psx_timers.cpp) and the
// snapshot code that will write it; nothing else but its tests includes it.
#pragma once

#include <cstdint>

// One counter's registers as the guest sees them.
struct RootCounter {
    uint16_t count;
    uint32_t mode;
    uint16_t target;
    uint32_t toggle;  // toggle mode: 1 after an event that raised the line
};

// Everything that decides what the counters do next; timers_init puts all of
// it back to power-on. Outside it: g_timer_irq_fired (psx_timers.h), a
// diagnostic count.
struct TimersState {
    // ---- the registers
    RootCounter timers[3];
    // ---- slow clocks: the CPU cycles that did not yet make a whole tick
    uint32_t timer_frac[3];
    // ---- synchronisation mode 3: the blank it waits for has come
    bool sync_released[3];
    // ---- reset at the target: the counter stands on the target for a tick
    // and is 0 from the next, so it turns in target + 1 ticks; on the CPU
    // clock the restart also swallows the tick after it, and the turn takes
    // target + 2 cycles
    bool restarting[3];
};
// Hidden, so that position-independent code addresses it directly, as a
// file's own static: the device's hot queries read it.
extern TimersState g_timers_state __attribute__((visibility("hidden")));
