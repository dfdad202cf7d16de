// Root counters: three 16-bit counters with a target, clocked by the CPU or a
// slower source, raising interrupts 4-6 at the target and at the wrap.
//
// A slow clock keeps the CPU cycles that did not yet make a whole tick in a
// remainder per counter, so stepping the counters in any split of the same
// span gives the same ticks.
#include "runtime/core/psx_timers.h"

#include "runtime/core/psx_interrupts.h"
#include "runtime/core/psx_timing.h"
#include "runtime/gpu/gpu.h"

namespace {

struct RootCounter {
    uint16_t count;
    uint32_t mode;
    uint16_t target;
    uint32_t toggle;  // toggle mode: 1 after an event that raised the line
};

RootCounter timers[3];
uint32_t timer_frac[3];
constexpr uint32_t timer_irq[3] = {PSX_IRQ_TIMER0, PSX_IRQ_TIMER1, PSX_IRQ_TIMER2};

constexpr uint32_t k_base = 0x1F801100u, k_end = 0x1F80112Fu;

// CPU cycles per tick of the counter's clock, 1 for the CPU clock.
uint32_t clock_divisor(uint32_t i)
{
    const uint32_t m = timers[i].mode;
    if (i == 0 && (m & PSX_TMR_CLOCK_SRC))
        return PSX_TMR_DOT_CLOCK_DIV;
    if (i == 1 && (m & PSX_TMR_CLOCK_SRC))
        return g_psx_hblank_cycles ? g_psx_hblank_cycles : 1u;
    if (i == 2 && (m & PSX_TMR_CLOCK_DIV8))
        return 8;
    return 1;
}

// Ticks to the target: a counter standing on it needs a full turn.
uint32_t ticks_to_target(const RootCounter& t)
{
    const uint32_t d = (static_cast<uint32_t>(t.target) - t.count) & 0xFFFFu;
    return d == 0 ? 0x10000u : d;
}

// One target or wrap event; `reached` is the mode bit the event set.
void irq_event(uint32_t i, uint32_t reached)
{
    RootCounter& t = timers[i];
    g_timer_irq_fired[i]++;
    if (t.mode & PSX_TMR_IRQ_TOGGLE) {
        const uint32_t was = t.toggle;
        t.toggle ^= 1u;
        if (was == 0) {
            t.mode &= ~PSX_TMR_IRQ_IDLE;
            psx_irq_raise(timer_irq[i], i);
        } else {
            t.mode |= PSX_TMR_IRQ_IDLE | reached;
        }
    } else {
        // A pulse: the line drops for the event and is idle again after it.
        t.mode &= ~PSX_TMR_IRQ_IDLE;
        psx_irq_raise(timer_irq[i], i);
        t.mode |= PSX_TMR_IRQ_IDLE;
    }
    if (!(t.mode & PSX_TMR_IRQ_REPEAT))
        t.mode &= ~(PSX_TMR_IRQ_AT_TGT | PSX_TMR_IRQ_AT_WRAP | PSX_TMR_IRQ_REPEAT);
}

void advance_one(uint32_t i, uint32_t cycles)
{
    RootCounter& t = timers[i];
    uint64_t ticks = cycles;
    const uint32_t div = clock_divisor(i);
    if (div != 1) {
        const uint64_t r = static_cast<uint64_t>(timer_frac[i]) + cycles;
        ticks = r / div;
        timer_frac[i] = static_cast<uint32_t>(r % div);
    }
    while (ticks != 0) {
        const uint32_t dt = ticks_to_target(t);
        const uint32_t dw = 0x10000u - t.count;
        uint32_t step = dt < dw ? dt : dw;
        if (ticks < step)
            step = static_cast<uint32_t>(ticks);
        const uint32_t sum = t.count + step;
        t.count = static_cast<uint16_t>(sum);
        if (step == dt) {
            t.mode |= PSX_TMR_REACHED_TGT;
            if (t.mode & PSX_TMR_IRQ_AT_TGT)
                irq_event(i, PSX_TMR_REACHED_TGT);
            if (t.mode & PSX_TMR_RESET_AT_TGT)
                t.count = 0;
        }
        if (sum == 0x10000u) {
            t.mode |= PSX_TMR_REACHED_WRAP;
            if (t.mode & PSX_TMR_IRQ_AT_WRAP)
                irq_event(i, PSX_TMR_REACHED_WRAP);
        }
        ticks -= step;
    }
}

}  // namespace

extern "C" {

uint64_t g_timer_irq_fired[3] = {0, 0, 0};

void timers_init(void)
{
    for (uint32_t i = 0; i < 3; i++) {
        timers[i] = RootCounter{};
        timer_frac[i] = 0;
    }
}

uint32_t timers_read(uint32_t addr)
{
    if (addr < k_base || addr > k_end)
        return 0;
    RootCounter& t = timers[(addr - k_base) >> 4];
    switch (addr & 0xFu) {
    case 0x0:
        return t.count;
    case 0x4: {
        const uint32_t m = t.mode;
        t.mode &= ~(PSX_TMR_REACHED_TGT | PSX_TMR_REACHED_WRAP);
        return m;
    }
    case 0x8:
        return t.target;
    default:
        return 0;
    }
}

void timers_write(uint32_t addr, uint32_t value)
{
    if (addr < k_base || addr > k_end)
        return;
    const uint32_t i = (addr - k_base) >> 4;
    RootCounter& t = timers[i];
    switch (addr & 0xFu) {
    case 0x0:
        t.count = static_cast<uint16_t>(value);
        break;
    case 0x4:
        // A mode write restarts the counter with the line idle.
        t.mode = (value & 0x3FFu) | PSX_TMR_IRQ_IDLE;
        t.count = 0;
        t.toggle = 0;
        timer_frac[i] = 0;
        break;
    case 0x8:
        t.target = static_cast<uint16_t>(value);
        break;
    default:
        return;
    }
    // The write may have brought an event closer than the deadline the
    // service loop set before it; without this the interrupt would wait up
    // to a whole deadline span.
    if (!psx_in_device_service && !g_psx_guest_time_frozen)
        psx_devices_recompute_deadline();
}

void timers_advance(uint32_t cycles)
{
    if (cycles == 0)
        return;
    for (uint32_t i = 0; i < 3; i++)
        advance_one(i, cycles);
}

uint32_t timers_cycles_to_irq(uint32_t irq_mask)
{
    uint64_t best = 0xFFFFFFFFu;
    for (uint32_t i = 0; i < 3; i++) {
        const RootCounter& t = timers[i];
        const bool at_target = (t.mode & PSX_TMR_IRQ_AT_TGT) != 0, at_wrap = (t.mode & PSX_TMR_IRQ_AT_WRAP) != 0;
        if (!(irq_mask & (1u << timer_irq[i])) || !(at_target || at_wrap))
            continue;
        uint32_t ticks = at_target ? ticks_to_target(t) : 0x10000u - t.count;
        if (at_target && at_wrap && 0x10000u - t.count < ticks)
            ticks = 0x10000u - t.count;
        const uint64_t cycles = static_cast<uint64_t>(ticks) * clock_divisor(i);
        const uint64_t left = cycles > timer_frac[i] ? cycles - timer_frac[i] : 0;
        if (left < best)
            best = left;
    }
    return static_cast<uint32_t>(best);
}

void timers_get_snapshot(uint16_t counts[3], uint32_t modes[3], uint16_t targets[3], uint32_t toggles[3],
                         uint32_t remainders[3])
{
    for (uint32_t i = 0; i < 3; i++) {
        counts[i] = timers[i].count;
        modes[i] = timers[i].mode;
        targets[i] = timers[i].target;
        toggles[i] = timers[i].toggle;
        remainders[i] = timer_frac[i];
    }
}

void timers_set_snapshot(const uint16_t counts[3], const uint32_t modes[3], const uint16_t targets[3],
                         const uint32_t toggles[3], const uint32_t remainders[3])
{
    for (uint32_t i = 0; i < 3; i++) {
        timers[i] = RootCounter{counts[i], modes[i], targets[i], toggles[i]};
        timer_frac[i] = remainders[i];
    }
}

void timers_get_debug(uint32_t counter, uint16_t* count, uint16_t* target, uint32_t* mode, uint64_t* events)
{
    if (counter > 2)
        return;
    if (count)
        *count = timers[counter].count;
    if (target)
        *target = timers[counter].target;
    if (mode)
        *mode = timers[counter].mode;
    if (events)
        *events = g_timer_irq_fired[counter];
}

}  // extern "C"
