// Root counters: three 16-bit counters with a target, clocked by the CPU or a
// slower source, raising interrupts 4-6 at the target and at the wrap.
//
// A slow clock keeps the CPU cycles that did not yet make a whole tick in a
// remainder per counter, so stepping the counters in any split of the same
// span gives the same ticks. Synchronisation and counter 1 on the horizontal
// blank read the beam from the vblank clock's position in the frame.
#include "runtime/core/psx_timers.h"

#include "runtime/core/psx_interrupts.h"
#include "runtime/core/psx_timers_internal.h"
#include "runtime/core/psx_timing.h"
#include "runtime/gpu/gpu.h"

// The counters (psx_timers_internal.h).
TimersState g_timers_state;

namespace {

constexpr uint32_t timer_irq[3] = {PSX_IRQ_TIMER0, PSX_IRQ_TIMER1, PSX_IRQ_TIMER2};

constexpr uint32_t k_base = 0x1F801100u, k_end = 0x1F80112Fu;

// The beam: the frame's lines share its cycles exactly (a line is a frame /
// lines, not a whole number of cycles), so the lines and the vblank clock
// agree. Positions are kept in cycles x lines, where a line is a frame long.
// Each line ends with its horizontal blank (the 2560 GPU clocks of the
// standard display range are visible), and each frame begins with its
// vertical blank, at the vblank interrupt, for the lines below the 240 (NTSC)
// or 288 (PAL) visible ones.
constexpr uint32_t k_visible_line_cycles = 2560u * 7u / 11u;

struct Beam {
    uint64_t frame, lines;  // cycles a frame, lines a frame
};

Beam beam()
{
    const uint64_t f = g_psx_vblank_cycles ? g_psx_vblank_cycles : 1u;
    const uint64_t l = g_psx_lines_per_frame ? g_psx_lines_per_frame : 1u;
    return {f, l < f ? l : f};
}

// Cycles until scaled position x reaches to (x < to).
uint32_t cycles_until(const Beam& b, uint64_t x, uint64_t to)
{
    return static_cast<uint32_t>((to - x + b.lines - 1) / b.lines);
}

// Where a line's horizontal blank begins, scaled.
uint64_t hblank_start(const Beam& b)
{
    const uint64_t h = static_cast<uint64_t>(k_visible_line_cycles) * b.lines;
    return h < b.frame ? h : b.frame - 1;
}

// Horizontal blanks begun by cycle c of the beam, counted on from a frame's
// start (the lines run on into the next frame). Blank k begins at the first
// cycle whose position reaches line k's blank.
uint64_t hblanks_by(const Beam& b, uint64_t c)
{
    const uint64_t u = c * b.lines, h = hblank_start(b);
    return u < h ? 0 : (u - h) / b.frame + 1;
}

// Counter 1 on the horizontal blank: its ticks as the beam moves from frame
// position p on by n cycles.
uint64_t hblank_ticks(uint64_t p, uint64_t n)
{
    const Beam b = beam();
    const uint64_t s = p % b.frame;
    return hblanks_by(b, s + n) - hblanks_by(b, s);
}

// Cycles from frame position p until counter 1 on the horizontal blank has
// had n (> 0) more ticks.
uint64_t cycles_to_hblank_ticks(uint64_t p, uint64_t n)
{
    const Beam b = beam();
    const uint64_t s = p % b.frame, k = hblanks_by(b, s) + n - 1;
    return (k * b.frame + hblank_start(b) + b.lines - 1) / b.lines - s;
}

// A counter's clock: ticks = (remainder + cycles * mul) / div. Counter 1 on
// the horizontal blank ticks at the beam's blanks instead.
struct Clock {
    uint32_t mul, div;
};

uint32_t dot_gpu_clocks()
{
    uint32_t hres1 = 0, hres2 = 0;
    gpu_get_crtc_debug(nullptr, nullptr, nullptr, nullptr, &hres1, &hres2);
    static constexpr uint32_t k_clocks[4] = {10, 8, 5, 4};
    return hres2 ? 7u : k_clocks[hres1 & 3u];
}

Clock clock_of(uint32_t i)
{
    const uint32_t m = g_timers_state.timers[i].mode;
    if (i == 0 && (m & PSX_TMR_CLOCK_SRC))
        return {11, 7 * dot_gpu_clocks()};
    if (i == 2 && (m & PSX_TMR_CLOCK_DIV8))
        return {1, 8};
    return {1, 1};
}

bool resets_at_target(const RootCounter& t) { return (t.mode & PSX_TMR_RESET_AT_TGT) != 0; }

bool on_cpu_clock(uint32_t i);

// Ticks of counter i to its target: a counter standing on it needs a full
// turn, which with the reset at the target is shorter.
uint32_t ticks_to_target(uint32_t i)
{
    const RootCounter& t = g_timers_state.timers[i];
    if (resets_at_target(t) && g_timers_state.restarting[i])
        return t.target + 1u;
    if (resets_at_target(t) && t.count == t.target)
        return t.target + (on_cpu_clock(i) ? 2u : 1u);
    const uint32_t d = (static_cast<uint32_t>(t.target) - t.count) & 0xFFFFu;
    return d == 0 ? 0x10000u : d;
}

// One target or wrap event; `reached` is the mode bit the event set.
void irq_event(uint32_t i, uint32_t reached)
{
    RootCounter& t = g_timers_state.timers[i];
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

bool on_hblank(uint32_t i) { return i == 1 && (g_timers_state.timers[i].mode & PSX_TMR_CLOCK_SRC); }
bool on_dot_clock(uint32_t i) { return i == 0 && (g_timers_state.timers[i].mode & PSX_TMR_CLOCK_SRC); }

// Counter 0 on the dot clock: the dots begun by cycle c of the beam, counted
// on from a frame's start. The dot divider starts again with every line, so
// a line holds a whole number of dots and the part of a dot at its end is
// lost (the console's counter 0 counts 426 dots a 3413-clock line at 320
// pixels, and 982 or 983 in 5011 cycles).
uint64_t dots_by(const Beam& b, uint64_t c, uint32_t dot)
{
    const uint64_t u = c * b.lines, unit = 7u * b.lines * dot;
    return u / b.frame * (b.frame * 11u / unit) + u % b.frame * 11u / unit;
}

// Cycles from frame position p until counter 0 on the dot clock has had n
// (> 0) more dots.
uint64_t cycles_to_dot_ticks(uint64_t p, uint64_t n)
{
    const Beam b = beam();
    const uint32_t dot = dot_gpu_clocks();
    const uint64_t s = p % b.frame, unit = 7u * b.lines * dot, per_line = b.frame * 11u / unit;
    if (per_line == 0)
        return n * unit / 11u / b.lines + 1u;
    const uint64_t k = dots_by(b, s, dot) + n;
    const uint64_t u = k / per_line * b.frame + (k % per_line * unit + 10u) / 11u;
    return (u + b.lines - 1) / b.lines - s;
}

// Counter 0's dots as the beam moves from frame position p on by n cycles.
uint64_t dot_ticks(uint64_t p, uint64_t n)
{
    const Beam b = beam();
    const uint64_t s = p % b.frame;
    const uint32_t dot = dot_gpu_clocks();
    return dots_by(b, s + n, dot) - dots_by(b, s, dot);
}

bool on_cpu_clock(uint32_t i)
{
    const Clock c = clock_of(i);
    return !on_hblank(i) && c.mul == 1 && c.div == 1;
}

// Counter i over the cycles [p, p + cycles) of the frame.
void advance_one(uint32_t i, uint64_t p, uint32_t cycles)
{
    RootCounter& t = g_timers_state.timers[i];
    uint64_t ticks = cycles;
    const Clock c = clock_of(i);
    if (on_hblank(i)) {
        ticks = hblank_ticks(p, cycles);
    } else if (on_dot_clock(i)) {
        ticks = dot_ticks(p, cycles);
    } else if (c.div != 1 || c.mul != 1) {
        const uint64_t r = static_cast<uint64_t>(g_timers_state.timer_frac[i]) + static_cast<uint64_t>(cycles) * c.mul;
        ticks = r / c.div;
        g_timers_state.timer_frac[i] = static_cast<uint32_t>(r % c.div);
    }
    while (ticks != 0) {
        if (resets_at_target(t) && (t.count == t.target || g_timers_state.restarting[i])) {
            // The tick after the target brings 0; on the CPU clock the next
            // one keeps it.
            g_timers_state.restarting[i] = t.count == t.target && on_cpu_clock(i);
            t.count = 0;
            ticks--;
            continue;
        }
        g_timers_state.restarting[i] = false;
        const uint32_t dt = ticks_to_target(i);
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
        }
        if (sum == 0x10000u) {
            t.mode |= PSX_TMR_REACHED_WRAP;
            if (t.mode & PSX_TMR_IRQ_AT_WRAP)
                irq_event(i, PSX_TMR_REACHED_WRAP);
        }
        ticks -= step;
    }
}

// Where the beam is for counter i's blank (0: horizontal, 1: vertical) at
// frame position p: inside it or not, and the cycles until that changes.
void blank_at(uint32_t i, uint64_t p, bool* inside, uint32_t* left)
{
    const Beam b = beam();
    const uint64_t x = (p % b.frame) * b.lines;
    if (i == 0) {
        const uint64_t h = hblank_start(b), in_line = x % b.frame;
        *inside = in_line >= h;
        *left = cycles_until(b, in_line, *inside ? b.frame : h);
        return;
    }
    const uint64_t visible = b.lines > 300 ? 288u : 240u;
    const uint64_t vb = (b.lines > visible ? b.lines - visible : 1u) * b.frame;
    *inside = x < vb;
    *left = cycles_until(b, x, *inside ? vb : b.frame * b.lines);
}

// Counters 0 and 1 with synchronisation on: the span cut where the blank
// begins and ends, each piece counted or not as the mode says.
void advance_synced(uint32_t i, uint64_t p, uint32_t cycles)
{
    RootCounter& t = g_timers_state.timers[i];
    const uint32_t sync = (t.mode & PSX_TMR_SYNC_MODE) >> 1;
    while (cycles != 0) {
        bool inside;
        uint32_t left;
        blank_at(i, p, &inside, &left);
        const uint32_t piece = cycles < left ? cycles : left;
        const bool counts =
            sync == 0 ? !inside : sync == 1 ? true : sync == 2 ? inside : g_timers_state.sync_released[i];
        if (counts)
            advance_one(i, p, piece);
        p += piece;
        cycles -= piece;
        if (piece != left)
            continue;
        // The blank begins (1 and 2 restart there) or ends (2 stands at 0
        // outside it).
        if (!inside)
            g_timers_state.sync_released[i] = true;
        if ((!inside && (sync == 1 || sync == 2)) || (inside && sync == 2)) {
            t.count = 0;
            g_timers_state.timer_frac[i] = 0;
        }
    }
}

}  // namespace

extern "C" {

uint64_t g_timer_irq_fired[3] = {0, 0, 0};

void timers_init(void)
{
    g_timers_state = TimersState{};
}

uint32_t timers_read(uint32_t addr)
{
    if (addr < k_base || addr > k_end)
        return 0;
    RootCounter& t = g_timers_state.timers[(addr - k_base) >> 4];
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
    RootCounter& t = g_timers_state.timers[i];
    switch (addr & 0xFu) {
    case 0x0:
        t.count = static_cast<uint16_t>(value);
        g_timers_state.restarting[i] = false;
        break;
    case 0x4:
        // A mode write restarts the counter with the line idle.
        t.mode = (value & 0x3FFu) | PSX_TMR_IRQ_IDLE;
        t.count = 0;
        t.toggle = 0;
        g_timers_state.timer_frac[i] = 0;
        g_timers_state.sync_released[i] = false;
        g_timers_state.restarting[i] = false;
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
    // The devices step before the vblank clock: it still stands at the
    // span's start.
    const uint64_t p = interrupts_get_cycles_since_vblank();
    for (uint32_t i = 0; i < 3; i++) {
        const uint32_t m = g_timers_state.timers[i].mode;
        if (!(m & PSX_TMR_SYNC_ENABLE)) {
            advance_one(i, p, cycles);
        } else if (i < 2) {
            advance_synced(i, p, cycles);
        } else {
            const uint32_t sync = (m & PSX_TMR_SYNC_MODE) >> 1;
            if (sync == 1 || sync == 2)
                advance_one(i, p, cycles);
        }
    }
}

uint32_t timers_cycles_to_irq(uint32_t irq_mask)
{
    uint64_t best = 0xFFFFFFFFu;
    for (uint32_t i = 0; i < 3; i++) {
        const RootCounter& t = g_timers_state.timers[i];
        const bool at_target = (t.mode & PSX_TMR_IRQ_AT_TGT) != 0, at_wrap = (t.mode & PSX_TMR_IRQ_AT_WRAP) != 0;
        if (!(irq_mask & (1u << timer_irq[i])) || !(at_target || at_wrap))
            continue;
        uint32_t ticks = at_target ? ticks_to_target(i) : 0x10000u - t.count;
        if (at_target && at_wrap && 0x10000u - t.count < ticks)
            ticks = 0x10000u - t.count;
        // A paused or stopped counter's event may come later: stepping to
        // this one first is harmless.
        const Clock c = clock_of(i);
        const uint64_t need = static_cast<uint64_t>(ticks) * c.div, frac = g_timers_state.timer_frac[i];
        const uint64_t left = on_hblank(i)      ? cycles_to_hblank_ticks(interrupts_get_cycles_since_vblank(), ticks)
                              : on_dot_clock(i) ? cycles_to_dot_ticks(interrupts_get_cycles_since_vblank(), ticks)
                              : need > frac      ? (need - frac + c.mul - 1) / c.mul
                                                 : 0;
        if (left < best)
            best = left;
    }
    return static_cast<uint32_t>(best);
}

void timers_get_snapshot(uint16_t counts[3], uint32_t modes[3], uint16_t targets[3], uint32_t toggles[3],
                         uint32_t remainders[3])
{
    for (uint32_t i = 0; i < 3; i++) {
        counts[i] = g_timers_state.timers[i].count;
        modes[i] = g_timers_state.timers[i].mode;
        targets[i] = g_timers_state.timers[i].target;
        toggles[i] = g_timers_state.timers[i].toggle;
        remainders[i] = g_timers_state.timer_frac[i];
    }
}

void timers_set_snapshot(const uint16_t counts[3], const uint32_t modes[3], const uint16_t targets[3],
                         const uint32_t toggles[3], const uint32_t remainders[3])
{
    for (uint32_t i = 0; i < 3; i++) {
        g_timers_state.timers[i] = RootCounter{counts[i], modes[i], targets[i], toggles[i]};
        g_timers_state.timer_frac[i] = remainders[i];
    }
}

void timers_get_debug(uint32_t counter, uint16_t* count, uint16_t* target, uint32_t* mode, uint64_t* events)
{
    if (counter > 2)
        return;
    if (count)
        *count = g_timers_state.timers[counter].count;
    if (target)
        *target = g_timers_state.timers[counter].target;
    if (mode)
        *mode = g_timers_state.timers[counter].mode;
    if (events)
        *events = g_timer_irq_fired[counter];
}

}  // extern "C"
