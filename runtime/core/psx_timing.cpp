// Cycle accounting and device deadlines: the guest clock, the deadline at
// which the charge path services the devices, the service loop that steps
// every device together, frozen and uncharged spans, the lockstep cycle
// replay, and the clock's resets for boot and after a state load.
#include "runtime/core/psx_timing.h"

#include <cstdlib>
#include <cstring>

#include "runtime/cdrom/cdrom_ports.h"
#include "runtime/core/psx_cycle_scale.h"
#include "runtime/core/psx_dma.h"
#include "runtime/core/psx_idle.h"
#include "runtime/core/psx_interrupts.h"
#include "runtime/core/psx_timers.h"
#include "runtime/sio/sio.h"

extern "C" {
// The clock, the deadline and the service flag the charge path reads.
uint64_t psx_cycle_count = 0;
uint64_t psx_next_service_cycle = 0;
uint64_t g_psx_cycle_fast_limit = 0;

// Frozen and uncharged spans.
int g_psx_guest_time_frozen = 0;
int g_psx_render_pass_active = 0;

// Diagnostics: service-loop count and the guest profiler's sample hook.
int g_plp_cycle_diag = 0;
uint64_t g_plp_svc_calls = 0;
uint32_t psx_cycle_sample_period = 0;
PsxCycleSampleHook psx_cycle_sample_hook = nullptr;
}

// How far the devices have been advanced.
static uint64_t s_devices_synced_cycle = 0;

// The span in effect, when time is frozen or uncharged.
static uint64_t s_freeze_start = 0;
static uint64_t s_freeze_limit = 0;
static PsxFreezeOverrunFn s_freeze_overrun = nullptr;
static uint8_t s_uncharged_active = 0;
static uint8_t s_uncharged_thawed = 0;

// Lockstep cycle replay.
static uint8_t s_cycle_replay_active = 0;
static uint64_t s_cycle_replay_live = 0;

// Next cycles at which the sample hook, the watchdog and the PC sample are due.
static uint64_t s_next_cycle_sample = 0;
static uint64_t s_next_watchdog = 0;
static uint64_t s_next_pc_sample = 0;

// ---- the devices, in their fixed order -----------------------------------

static void advance_devices(uint32_t k)
{
    psx_cycle_count += k;
    sio_advance(k);
    cdrom_advance(k);
    dma_advance(k);
    timers_advance(k);
    interrupts_advance_cycles(k);
    psx_spu_sample_event_service();
}

static inline uint32_t min_u32(uint32_t a, uint32_t b) { return a < b ? a : b; }

// Distance to the nearest device event; an event already due counts as 1.
// A vblank that falls due while a handler runs is raised only after it
// returns, so until then it is no event: counted, it would read as due at
// every step and the devices would creep a cycle at a time through the rest
// of the handler. The handler's exit brings the deadline in again.
static uint32_t nearest_event(void)
{
    uint32_t e = psx_get_in_exception() ? 0xFFFFFFFFu : interrupts_cycles_to_vblank();
    e = min_u32(e, timers_cycles_to_irq(0xFFFFFFFFu));
    e = min_u32(e, cdrom_cycles_to_irq(0xFFFFFFFFu));
    e = min_u32(e, dma_cycles_to_internal_event());
    e = min_u32(e, sio_cycles_to_irq(0xFFFFFFFFu));
    e = min_u32(e, psx_spu_sample_event_cycles_to_next());
    return e == 0 ? 1u : e;
}

// While time is frozen devices stand still; the deadline only keeps the span
// checking itself against its budget.
static void frozen_time_pass(void)
{
    psx_next_service_cycle = psx_cycle_count + PSX_DEADLINE_MAX;
    g_psx_cycle_fast_limit = 0;
    if (s_freeze_limit == 0 || psx_cycle_count - s_freeze_start <= s_freeze_limit)
        return;
    if (s_uncharged_active) {
        // An overrunning host call becomes ordinary time: the devices catch up
        // over the whole span at the next charge.
        g_psx_guest_time_frozen = 0;
        s_freeze_limit = 0;
        s_uncharged_thawed = 1;
        psx_next_service_cycle = 0;
    } else if (s_freeze_overrun) {
        PsxFreezeOverrunFn fn = s_freeze_overrun;
        s_freeze_overrun = nullptr;
        fn(s_freeze_limit);
    }
}

static void sample_hook_due(uint64_t target)
{
    uint64_t p = psx_cycle_sample_period;
    if (p == 0 || !psx_cycle_sample_hook)
        return;
    uint64_t n = s_next_cycle_sample;
    if (n == 0 || n > target + p) {
        s_next_cycle_sample = target + p;
    } else if (target >= n) {
        uint64_t k = (target - n) / p + 1;
        s_next_cycle_sample = n + k * p;
        psx_cycle_sample_hook(target, k > 0xFFFFFFFFu ? 0xFFFFFFFFu : static_cast<uint32_t>(k));
    }
}

// Saves the clock's state into a span record and detaches the batch.
static void span_save(CycleFreezeState* save)
{
    GuestCycleScaleState gcs;
    psx_guest_cycle_scale_snapshot(&gcs);
    save->cycle_count = psx_cycle_count;
    save->next_service_cycle = psx_next_service_cycle;
    save->fast_limit = g_psx_cycle_fast_limit;
    save->batch = g_psx_cyc_batch;
    save->batch_limit = g_psx_cyc_batch_limit;
    save->local_acc = g_psx_cyc_local_acc;
    save->local_acc_value = g_psx_cyc_local_acc ? *g_psx_cyc_local_acc : 0u;
    save->in_device_service = static_cast<uint32_t>(psx_in_device_service);
    save->bb_defer = g_psx_cyc_bb_defer;
    save->gcs_frac = gcs.frac;
    save->gcs_mod_gate = gcs.mod_gate_open;
    save->gcs_ram_gate = gcs.ram_gate_open;

    g_psx_cyc_batch = 0;
    g_psx_cyc_batch_limit = 0;
    g_psx_cyc_local_acc = nullptr;
    psx_in_device_service = 0;
    s_freeze_start = psx_cycle_count;
    psx_next_service_cycle = psx_cycle_count + PSX_DEADLINE_MAX;
    g_psx_cycle_fast_limit = 0;
}

// Puts back what every span end restores: the batch and the nesting.
static void span_restore_batch(const CycleFreezeState* save)
{
    g_psx_cyc_batch = save->batch;
    g_psx_cyc_batch_limit = save->batch_limit;
    g_psx_cyc_local_acc = save->local_acc;
    if (save->local_acc)
        *save->local_acc = save->local_acc_value;
    psx_in_device_service = static_cast<int>(save->in_device_service);
    g_psx_cyc_bb_defer = save->bb_defer;
}

extern "C" {

uint64_t psx_get_cycle_count(void)
{
    uint64_t c = psx_cycle_count + g_psx_cyc_batch;
    if (g_psx_cyc_local_acc)
        c += *g_psx_cyc_local_acc;
    return c;
}

void psx_event_step_conservative_env_init(void)
{
    const char* v = std::getenv("PSX_EVENT_STEP_CONSERVATIVE");
    if (v && v[0] == '1')
        g_event_step_conservative = 1;
}

// ---- devices and deadlines -----------------------------------------------

uint64_t psx_devices_lag(void)
{
    const uint64_t now = psx_get_cycle_count();
    return now > s_devices_synced_cycle ? now - s_devices_synced_cycle : 0;
}

uint32_t psx_devices_recompute_deadline(void)
{
    uint32_t d = min_u32(nearest_event(), PSX_DEADLINE_MAX);
    if (psx_cycle_sample_period != 0 && s_next_cycle_sample > psx_cycle_count) {
        uint64_t s = s_next_cycle_sample - psx_cycle_count;
        if (s < d)
            d = static_cast<uint32_t>(s);
    }
    psx_next_service_cycle = psx_cycle_count + d;
    return d;
}

void psx_devices_service_to_now(void)
{
    if (g_psx_guest_time_frozen) {
        frozen_time_pass();
        return;
    }
    if (psx_in_device_service)
        return;
    if (g_plp_cycle_diag)
        g_plp_svc_calls++;
    g_psx_cycle_fast_limit = 0;
    psx_in_device_service = 1;

    const uint64_t target = psx_cycle_count;
    if (s_devices_synced_cycle < target) {
        psx_cycle_count = s_devices_synced_cycle;
        for (;;) {
            interrupts_service_scheduled_events();
            if (psx_cycle_count >= target)
                break;
            uint64_t left = target - psx_cycle_count;
            uint32_t remaining = left > 0xFFFFFFFFu ? 0xFFFFFFFFu : static_cast<uint32_t>(left);
            uint32_t e = nearest_event();
            uint32_t step = min_u32(e, remaining);
            if (step == 0)
                step = 1;
            if (step >= 2 && step == e) {
                // The device whose event is due sees it in a step of its own.
                advance_devices(step - 1);
                advance_devices(1);
            } else {
                advance_devices(step);
            }
        }
        s_devices_synced_cycle = target;
    }

    sample_hook_due(target);
    psx_devices_recompute_deadline();
    psx_in_device_service = 0;

    if (target >= s_next_watchdog) {
        s_next_watchdog = target + PSX_WATCHDOG_PERIOD;
        starvation_watchdog_check();
    }
    if (target >= s_next_pc_sample) {
        s_next_pc_sample = target + PSX_PC_SAMPLE_PERIOD;
        starvation_ring_pc_sample();
    }
}

void psx_devices_mmio_sync(void)
{
    psx_cyc_batch_flush();
    if (g_psx_guest_time_frozen)
        frozen_time_pass();
    else if (s_devices_synced_cycle == psx_cycle_count)
        psx_devices_recompute_deadline();
    else
        psx_devices_service_to_now();
}

void psx_advance_cycles_slow(uint32_t n)
{
    if (g_ls_replay_active) {
        // Outside a cycle replay the cycles of a lockstep replay are dropped.
        if (s_cycle_replay_active)
            psx_cycle_count += n;
        return;
    }
    if (n == 0)
        return;
    if (g_psx_guest_time_frozen) {
        psx_cycle_count += n;
        if (psx_cycle_count < psx_next_service_cycle)
            return;
        frozen_time_pass();
        return;
    }
    if (!g_event_step_conservative || psx_in_device_service) {
        // A charge made by a device while it is being advanced only counts;
        // stepping the devices from inside their own step would nest.
        psx_cycle_count += n;
        if (!psx_in_device_service && psx_cyc_deadline_due())
            psx_devices_service_to_now();
        return;
    }
    psx_in_device_service = 1;
    interrupts_service_scheduled_events();
    for (uint32_t i = 0; i < n; i++) {
        advance_devices(1);
        interrupts_service_scheduled_events();
    }
    psx_in_device_service = 0;
    s_devices_synced_cycle = psx_cycle_count;
    psx_next_service_cycle = 0;
}

// ---- frozen and uncharged spans --------------------------------------------

int psx_cycle_freeze_begin(CycleFreezeState* save, uint64_t limit, PsxFreezeOverrunFn overrun)
{
    if (!save || g_psx_guest_time_frozen)
        return 0;
    span_save(save);
    s_freeze_limit = limit;
    s_freeze_overrun = overrun;
    g_psx_render_pass_active = 1;
    g_psx_guest_time_frozen = 1;
    return 1;
}

void psx_cycle_freeze_end(CycleFreezeState* save)
{
    g_psx_render_pass_active = 0;
    g_psx_guest_time_frozen = 0;
    s_freeze_overrun = nullptr;
    s_freeze_limit = 0;
    if (!save)
        return;
    // Every cycle the pass consumed is discarded.
    psx_cycle_count = save->cycle_count;
    psx_next_service_cycle = save->next_service_cycle;
    g_psx_cycle_fast_limit = save->fast_limit;
    span_restore_batch(save);
    GuestCycleScaleState gcs = {save->gcs_frac, save->gcs_mod_gate, save->gcs_ram_gate};
    psx_guest_cycle_scale_restore(&gcs);
}

int psx_cycle_uncharged_begin(CycleFreezeState* save, uint64_t limit)
{
    if (!save || g_psx_guest_time_frozen)
        return 0;
    span_save(save);
    s_freeze_limit = limit;
    s_freeze_overrun = nullptr;
    s_uncharged_active = 1;
    s_uncharged_thawed = 0;
    g_psx_guest_time_frozen = 1;
    return 1;
}

uint64_t psx_cycle_uncharged_counted(void)
{
    if (!s_uncharged_active)
        return 0;
    return psx_cycle_count + g_psx_cyc_batch - s_freeze_start;
}

int psx_cycle_uncharged_end(CycleFreezeState* save)
{
    const bool thawed = s_uncharged_thawed != 0;
    g_psx_guest_time_frozen = 0;
    s_uncharged_active = 0;
    s_uncharged_thawed = 0;
    s_freeze_limit = 0;
    if (!save)
        return 0;
    if (!thawed) {
        psx_cycle_count = save->cycle_count;
        psx_next_service_cycle = save->next_service_cycle;
        g_psx_cycle_fast_limit = save->fast_limit;
    }
    span_restore_batch(save);
    return thawed ? 0 : 1;
}

int psx_cycle_uncharged_active(void) { return s_uncharged_active; }

void psx_cycle_uncharged_abandon(void)
{
    if (!s_uncharged_active)
        return;
    g_psx_guest_time_frozen = 0;
    s_uncharged_active = 0;
    s_uncharged_thawed = 0;
    s_freeze_limit = 0;
    psx_next_service_cycle = 0;  // the devices catch up at the next charge
}

// ---- lockstep cycle replay -------------------------------------------------

int psx_cycle_replay_begin(uint64_t cycle)
{
    if (!g_ls_replay_active || s_cycle_replay_active)
        return 0;
    s_cycle_replay_live = psx_cycle_count;
    psx_cycle_count = cycle;
    s_cycle_replay_active = 1;
    return 1;
}

uint64_t psx_cycle_replay_end(void)
{
    uint64_t now = psx_cycle_count;
    if (s_cycle_replay_active) {
        psx_cycle_count = s_cycle_replay_live;
        s_cycle_replay_active = 0;
    }
    return now;
}

// ---- boot and savestates -----------------------------------------------------

static void detach_batch(void)
{
    if (g_psx_cyc_local_acc)
        *g_psx_cyc_local_acc = 0;
    g_psx_cyc_local_acc = nullptr;
    g_psx_cyc_batch = 0;
    g_psx_cyc_batch_limit = 0;
    g_psx_cyc_bb_defer = 0;
}

void psx_cycles_reset_for_boot(void)
{
    detach_batch();
    g_psx_bus_recovering = 0;
    psx_cycle_count = 0;
    s_devices_synced_cycle = 0;
    psx_next_service_cycle = 0;
    psx_in_device_service = 0;
    g_psx_cycle_fast_limit = 0;
    s_next_watchdog = 0;
    s_next_pc_sample = 0;
    s_next_cycle_sample = 0;
    psx_idle_reset(0);
}

void psx_cycles_resync_after_restore(CPUState* ctx)
{
    detach_batch();
    g_psx_bus_recovering = 0;
    // The devices' own state came from the savestate at this cycle.
    s_devices_synced_cycle = psx_cycle_count;
    psx_next_service_cycle = 0;
    psx_in_device_service = 0;
    if (ctx && !g_boot_state_cpu_timing_restored) {
        ctx->muldiv_ready = psx_cycle_count;
        ctx->gte_ready = psx_cycle_count;
        std::memset(ctx->load_countdown, 0, sizeof ctx->load_countdown);
        ctx->stall_index = 0;
        ctx->last_retired = PSX_LOAD_NONE;
        ctx->inflight_target = PSX_LOAD_NONE;
        ctx->inflight_latency = 0;
    }
    g_boot_state_cpu_timing_restored = 0;
    psx_idle_reset(psx_cycle_count);
}

// ---- starvation watchdog: stubs ---------------------------------------------

void starvation_ring_record(void) {}
void starvation_watchdog_heartbeat(void) {}
void starvation_watchdog_check(void) {}
void starvation_ring_dump(void) {}
void starvation_ring_reset(void) {}
void starvation_ring_pc_sample(void) {}
uint32_t starvation_ring_total(void) { return 0; }
uint32_t starvation_ring_get(uint32_t, void*) { return 0; }
void psx_cycles_watchdog_fire(void) {}
void psx_cycles_pc_sample_fire(void) {}

}  // extern "C"
