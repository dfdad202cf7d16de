// Idle-loop skipping: the detector at the interrupt checks and the skip.
#include "runtime/core/psx_idle.h"

#include <cstdlib>
#include <cstring>

#include "runtime/cdrom/cdrom_ports.h"
#include "runtime/core/psx_dispatch.h"
#include "runtime/core/psx_dma.h"
#include "runtime/core/psx_interp.h"
#include "runtime/core/psx_interrupts.h"
#include "runtime/core/psx_memory.h"
#include "runtime/core/psx_mmio.h"
#include "runtime/core/psx_timers.h"
#include "runtime/core/psx_timing.h"
#include "runtime/sio/sio.h"
#include "state/netplay.h"

extern "C" {
int g_idle_skip_enabled = -1;
int g_idle_note_suppress = 0;
uint64_t g_idle_skip_count = 0;
uint64_t g_idle_skip_cycles = 0;
uint32_t g_idle_skip_last_pc = 0;
uint32_t g_idle_skip_last_quantum = 0;
}

namespace {

constexpr uint32_t k_max_period = 0x8000;
constexpr uint32_t k_eligible_streak = 3;  // a skip once the pattern was seen this often before
constexpr uint32_t k_streak_cap = 999999;
constexpr uint64_t k_max_skip = 1200000;
// Checks at other PCs a loop may make between two at the watched one.
constexpr uint32_t k_foreign_limit = 16;
constexpr int k_no_progress = -2, k_unchanged = -1;

// ---- the loop under watch ----
uint32_t s_idle_pc = 0;
uint8_t s_idle_have_snap = 0;
uint32_t s_idle_gpr[32];
uint32_t s_idle_hi = 0, s_idle_lo = 0;
uint64_t s_idle_last_cycle = 0, s_idle_last_stores = 0, s_idle_last_mmio = 0;
uint32_t s_idle_quantum = 0;
int s_idle_progress_reg = k_no_progress;
int s_idle_progress_delta = 0;
uint32_t s_idle_streak = 0;
// The other PCs checked since the watched one last was, nothing stored or
// accessed meanwhile.
uint32_t s_idle_foreign[k_foreign_limit];
uint32_t s_idle_foreign_count = 0;

void forget_loop()
{
    s_idle_streak = 0;
    s_idle_quantum = 0;
    s_idle_progress_reg = k_no_progress;
    s_idle_progress_delta = 0;
}

void stamp()
{
    s_idle_last_cycle = psx_cycle_count;
    s_idle_last_stores = g_guest_store_count;
    s_idle_last_mmio = g_mmio_access_count;
}

void snapshot(const CPUState* ctx)
{
    std::memcpy(s_idle_gpr + 1, ctx->gpr + 1, 31 * sizeof(uint32_t));
    s_idle_hi = ctx->hi;
    s_idle_lo = ctx->lo;
    stamp();
}

// A check at another PC than the watched one, nothing stored or accessed
// since it: true when the watched PC is not part of the loop being run (a
// PC came back without it, or too many others came), and pc is to be
// watched instead.
bool foreign_check(uint32_t pc)
{
    for (uint32_t k = 0; k < s_idle_foreign_count; k++)
        if (s_idle_foreign[k] == pc)
            return true;
    if (s_idle_foreign_count == k_foreign_limit)
        return true;
    s_idle_foreign[s_idle_foreign_count++] = pc;
    return false;
}

// The loop's progress register for this iteration against the snapshot:
// k_unchanged, a register that went down by 1, or k_no_progress (not idle).
int classify(const CPUState* ctx)
{
    if (ctx->hi != s_idle_hi || ctx->lo != s_idle_lo)
        return k_no_progress;
    int changed = k_unchanged;
    for (int r = 1; r < 32; r++) {
        if (ctx->gpr[r] == s_idle_gpr[r])
            continue;
        if (changed != k_unchanged || ctx->gpr[r] - s_idle_gpr[r] != 0xFFFFFFFFu)
            return k_no_progress;
        changed = r;
    }
    return changed;
}

}  // namespace

extern "C" {

int psx_idle_skip_is_enabled(void)
{
    // A skip charges cycles by a host estimate; the self-check's replays
    // must run the guest's own loop.
    if (psx_netplay_active() || psx_selfcheck_enabled())
        return 0;
    if (g_idle_skip_enabled < 0) {
        const char* v = std::getenv("PSX_IDLE_SKIP");
        g_idle_skip_enabled = v && v[0] == '1';
    }
    return g_idle_skip_enabled;
}

void psx_idle_skip_set_enabled(int on)
{
    g_idle_skip_enabled = on != 0;
    psx_idle_reset(psx_cycle_count);
    psx_irq_refresh_busy();
}

void psx_idle_reset(uint64_t cycle)
{
    s_idle_pc = 0;
    s_idle_have_snap = 0;
    s_idle_foreign_count = 0;
    forget_loop();
    s_idle_last_cycle = cycle;
}

uint32_t psx_idle_cycles_to_next_observable_event(void)
{
    const uint32_t m = i_mask;
    uint32_t e = interrupts_cycles_to_vblank();
    const uint32_t d[5] = {timers_cycles_to_irq(m), cdrom_cycles_to_irq(m), dma_cycles_to_deliverable_irq(m),
                           sio_cycles_to_irq(m),
                           (m & (1u << PSX_IRQ_SPU)) ? psx_spu_sample_event_cycles_to_next() : 0xFFFFFFFFu};
    for (uint32_t v : d)
        e = v < e ? v : e;
    // The devices answer from where they were last brought up to date.
    const uint64_t lag = psx_devices_lag();
    e = e > lag ? e - static_cast<uint32_t>(lag) : 0;
    return e == 0 ? 1u : e;
}

}  // extern "C"

namespace {

// An observation at the watched PC with nothing stored or accessed since the
// last one: the loop's pattern, and the skip once it held long enough.
__attribute__((noinline)) void watched_again(CPUState* ctx, uint32_t pc)
{
    const uint64_t now = psx_cycle_count;
    s_idle_foreign_count = 0;
    if (!s_idle_have_snap) {
        snapshot(ctx);
        s_idle_have_snap = 1;
        forget_loop();
        return;
    }

    const int reg = classify(ctx);
    const uint32_t period = static_cast<uint32_t>(now - s_idle_last_cycle);
    if (reg == k_no_progress || period == 0 || period > k_max_period) {
        forget_loop();
        snapshot(ctx);
        return;
    }
    const int delta = reg == k_unchanged ? 0 : -1;
    if (period != s_idle_quantum || reg != s_idle_progress_reg || delta != s_idle_progress_delta) {
        s_idle_quantum = period;
        s_idle_progress_reg = reg;
        s_idle_progress_delta = delta;
        s_idle_streak = 1;
        snapshot(ctx);
        return;
    }
    const uint32_t old = s_idle_streak;
    bool eligible = true;
    if (old <= k_streak_cap) {
        s_idle_streak = old + 1;
        eligible = old >= k_eligible_streak;
    }
    snapshot(ctx);
    if (!eligible)
        return;

    // Whole iterations that end short of the horizon: the one that reaches
    // it runs, and meets the event where spinning would have.
    const uint32_t h = psx_idle_cycles_to_next_observable_event();
    if (h <= period)
        return;
    uint64_t n = (h - 1u) / period;
    if (reg > 0) {
        const uint32_t v = ctx->gpr[reg];
        const uint32_t limit = v == 0 ? 0 : v - 1;
        n = n < limit ? n : limit;
        if (n == 0)
            return;
    }
    const uint64_t cycles = n * period;
    if (cycles > k_max_skip)
        return;
    if (reg > 0)
        ctx->gpr[reg] -= static_cast<uint32_t>(n);

    g_idle_skip_count++;
    g_idle_skip_cycles += cycles;
    g_idle_skip_last_pc = pc;
    g_idle_skip_last_quantum = period;
    psx_advance_cycles(static_cast<uint32_t>(cycles));
    s_idle_streak = 0;
    snapshot(ctx);
}

}  // namespace

extern "C" {

// Made at every check with nothing to deliver while skipping is on: the
// common cases (another PC of the loop, code that stores) end early.
void psx_idle_note_check(CPUState* ctx, uint32_t pc)
{
    if ((g_ls_replay_active | g_idle_note_suppress) != 0 || (g_idle_skip_enabled != 1 && !psx_idle_skip_is_enabled()) ||
        psx_netplay_active())
        return;
    if (pc == 0 || (g_psx_call_bail | g_precise_mode | g_ls_mode) != 0 || psx_get_in_exception()) {
        s_idle_pc = 0;
        s_idle_streak = 0;
        s_idle_have_snap = 0;
        return;
    }
    const bool quiet = g_guest_store_count == s_idle_last_stores && g_mmio_access_count == s_idle_last_mmio;
    if (pc == s_idle_pc && quiet) {
        watched_again(ctx, pc);
        return;
    }
    if (quiet && s_idle_pc != 0 && !foreign_check(pc))
        return;
    s_idle_pc = pc;
    s_idle_have_snap = 0;
    s_idle_foreign_count = 0;
    forget_loop();
    stamp();
}

}  // extern "C"
