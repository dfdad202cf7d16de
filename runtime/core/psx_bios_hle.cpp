// BIOS shortcuts: the kernel-call tier over the guest's event control
// blocks, the boot skip of the shell entry, and the ring of every BIOS call.
#include "runtime/core/psx_bios_hle.h"

#include "runtime/core/psx_bios_registry.h"
#include "runtime/core/psx_cyc.h"
#include "runtime/core/psx_dirty_dispatch.h"
#include "runtime/core/psx_dispatch.h"
#include "runtime/core/psx_fntrace.h"
#include "runtime/core/psx_interrupts.h"
#include "runtime/core/psx_memory.h"
#include "runtime/core/psx_timing.h"

extern "C" {
PsxBiosHleHook g_psx_bios_hle_hook = nullptr;
}

namespace {

// ---- tiers -----------------------------------------------------------------------
bool s_call_hle_on = false;
bool s_boot_skip_on = false;
uint8_t s_shell_skipped = 0;

// ---- the call ring ---------------------------------------------------------------
HleCallRecord s_ring[PSX_HLE_RING_SIZE];
uint64_t s_ring_next = 0;

constexpr uint32_t k_a0 = 4, k_a1 = 5, k_a2 = 6, k_a3 = 7, k_v0 = 2, k_t1 = 9, k_ra = 31;
constexpr uint32_t k_phys = 0x1FFFFFFFu;
// Event control block fields (byte offsets) and their values.
constexpr uint32_t k_ev_class = 0, k_ev_status = 4, k_ev_spec = 8, k_ev_mode = 12, k_ev_func = 16;
constexpr uint32_t k_ev_free = 0, k_ev_disabled = 0x1000u, k_ev_enabled = 0x2000u, k_ev_ready = 0x4000u;
constexpr uint32_t k_mode_call = 0x1000u, k_mode_ready = 0x2000u;
constexpr uint32_t k_event_handle = 0xF1000000u;

uint32_t current_tcb(CPUState* ctx)
{
    const uint32_t pcb = ctx->read_word(PSX_HLE_PCB_PTR);
    if (pcb == 0 || (pcb & k_phys) >= g_psx_ram_size)
        return 0;
    return ctx->read_word(pcb);
}

void record(CPUState* ctx, uint32_t vec, uint32_t fn, uint32_t v0, uint8_t route)
{
    HleCallRecord r{};
    r.vec = vec;
    r.fn = fn;
    r.a0 = ctx->gpr[k_a0];
    r.a1 = ctx->gpr[k_a1];
    r.a2 = ctx->gpr[k_a2];
    r.a3 = ctx->gpr[k_a3];
    r.ra = ctx->gpr[k_ra];
    r.v0 = v0;
    r.tcb = current_tcb(ctx);
    r.route = route;
    r.exc = static_cast<uint8_t>(psx_get_in_exception() != 0);
    const uint64_t now = psx_get_cycle_count();
    for (uint64_t k = 1; k <= 8 && k <= s_ring_next; k++) {
        HleCallRecord& p = s_ring[(s_ring_next - k) % PSX_HLE_RING_SIZE];
        if (p.vec == r.vec && p.fn == r.fn && p.a0 == r.a0 && p.a1 == r.a1 && p.a2 == r.a2 && p.a3 == r.a3 &&
            p.ra == r.ra && p.v0 == r.v0 && p.tcb == r.tcb && p.route == r.route && p.exc == r.exc) {
            p.repeat++;
            p.cycle_last = now;
            return;
        }
    }
    r.seq = s_ring_next;
    r.cycle = r.cycle_last = now;
    s_ring[s_ring_next % PSX_HLE_RING_SIZE] = r;
    s_ring_next++;
}

// The event table, when it has a size the shortcut can serve: base and
// block count.
bool event_table(CPUState* ctx, uint32_t& base, uint32_t& count)
{
    base = ctx->read_word(PSX_HLE_EVCB_TABLE);
    const uint32_t size = ctx->read_word(PSX_HLE_EVCB_SIZE);
    if (base == 0 || size < PSX_HLE_EVCB_BYTES || size >= PSX_HLE_EVCB_BYTES * (PSX_HLE_EVCB_MAX + 1))
        return false;
    count = size / PSX_HLE_EVCB_BYTES;
    return true;
}

uint32_t block(uint32_t base, uint32_t handle) { return base + (handle & 0xFFFFu) * PSX_HLE_EVCB_BYTES; }

// Calls an event's function as a guest function returning to the anchor
// inside the BIOS's DeliverEvent, as translated code; ra and the execution
// phase are the caller's again afterwards.
void call_handler(CPUState* ctx, uint32_t func)
{
    const uint32_t anchor = psx_bios_image.deliver_event_ret;
    const uint32_t ra = ctx->gpr[k_ra];
    const int32_t phase = g_exec_phase;
    ctx->gpr[k_ra] = anchor;
    g_exec_phase = 3;
    psx_dispatch_call(ctx, func, anchor);
    g_exec_phase = phase;
    ctx->gpr[k_ra] = ra;
}

// Performs B0 call fn on the table: its result, with its cycles in cost.
uint32_t event_call(CPUState* ctx, uint32_t fn, uint32_t base, uint32_t count, uint32_t& cost)
{
    const uint32_t a0 = ctx->gpr[k_a0], a1 = ctx->gpr[k_a1];
    switch (fn) {
    case 7:  // DeliverEvent(class, spec)
        for (uint32_t i = 0; i < count; i++) {
            const uint32_t e = block(base, i);
            if (ctx->read_word(e + k_ev_status) != k_ev_enabled || ctx->read_word(e + k_ev_class) != a0 ||
                ctx->read_word(e + k_ev_spec) != a1)
                continue;
            const uint32_t mode = ctx->read_word(e + k_ev_mode), func = ctx->read_word(e + k_ev_func);
            if (mode == k_mode_call && func != 0)
                call_handler(ctx, func);
            else if (mode == k_mode_ready)
                ctx->write_word(e + k_ev_status, k_ev_ready);
        }
        cost = 12 * count + 36;
        return 0;
    case 8: {  // OpenEvent(class, spec, mode, handler)
        for (uint32_t i = 0; i < count; i++) {
            const uint32_t e = block(base, i);
            if (ctx->read_word(e + k_ev_status) != k_ev_free)
                continue;
            ctx->write_word(e + k_ev_class, a0);
            ctx->write_word(e + k_ev_spec, a1);
            ctx->write_word(e + k_ev_mode, ctx->gpr[k_a2]);
            ctx->write_word(e + k_ev_func, ctx->gpr[k_a3]);
            ctx->write_word(e + k_ev_status, k_ev_disabled);
            cost = 6 * (i + 1) + 40;
            return k_event_handle | i;
        }
        cost = 6 * count + 40;
        return 0xFFFFFFFFu;
    }
    case 9:  // CloseEvent(handle)
        cost = 36;
        if ((a0 & 0xFFFFu) < count)
            ctx->write_word(block(base, a0) + k_ev_status, k_ev_free);
        return 1;
    case 11: {  // TestEvent(handle)
        cost = 40;
        if ((a0 & 0xFFFFu) >= count)
            return 0;
        const uint32_t e = block(base, a0);
        if (ctx->read_word(e + k_ev_status) != k_ev_ready)
            return 0;
        ctx->write_word(e + k_ev_status, k_ev_enabled);
        return 1;
    }
    default: {  // 12 EnableEvent, 13 DisableEvent
        cost = 40;
        if ((a0 & 0xFFFFu) < count) {
            const uint32_t e = block(base, a0);
            if (ctx->read_word(e + k_ev_status) != k_ev_free)
                ctx->write_word(e + k_ev_status, fn == 12 ? k_ev_enabled : k_ev_disabled);
        }
        return 1;
    }
    }
}

}  // namespace

extern "C" {

BiosHlePlan* psx_bios_hle_plan(BiosHlePlan* plan, const BiosHlePlanRequest* req)
{
    *plan = BiosHlePlan{};
    if (req->kernel_calls) {
        if (req->has_deliver_event)
            plan->enable_kernel_calls = 1;
        else
            plan->warn_no_deliver_event = 1;
    }
    const bool skip = (req->kernel_calls && !req->keep_intro) || req->boot_skip;
    if (skip && req->game_loaded) {
        if (req->has_shell_entry)
            plan->enable_boot_skip = 1;
        else
            plan->warn_no_shell_entry = 1;
    }
    return plan;
}

int psx_bios_hle_configure(int kernel_calls, int boot_skip)
{
    s_call_hle_on = kernel_calls && psx_bios_image.deliver_event_ret != 0;
    s_boot_skip_on = boot_skip && psx_bios_image.shell_entry_phys != 0;
    s_shell_skipped = 0;
    g_psx_bios_hle_hook = s_call_hle_on || s_boot_skip_on ? bios_hle_dispatch : nullptr;
    psx_dispatch_direct_refresh();
    return s_call_hle_on;
}

int bios_hle_dispatch(CPUState* ctx, uint32_t phys)
{
    const uint32_t fn = ctx->gpr[k_t1];
    if (phys == 0xA0u || phys == 0xC0u) {
        record(ctx, phys, fn, 0, PSX_HLE_ROUTE_PASSED);
        return 0;
    }
    if (phys == 0xB0u) {
        uint32_t base = 0, count = 0;
        if (s_call_hle_on && fn >= 7 && fn <= 13 && fn != 10 && event_table(ctx, base, count)) {
            uint32_t cost = 0;
            const uint32_t v0 = event_call(ctx, fn, base, count, cost);
            psx_cpu_charge(cost);
            ctx->gpr[k_v0] = v0;
            record(ctx, 0xB0u, fn, v0, PSX_HLE_ROUTE_NATIVE);
            return 1;
        }
        record(ctx, 0xB0u, fn, 0, PSX_HLE_ROUTE_PASSED);
        return 0;
    }
    const uint32_t shell = psx_bios_image.shell_entry_phys;
    if (shell != 0 && phys == shell && s_boot_skip_on && !s_shell_skipped && !fntrace_is_game_started()) {
        s_shell_skipped = 1;
        ctx->gpr[k_v0] = 0;
        record(ctx, shell, 0, 0, PSX_HLE_ROUTE_BOOT_SKIP);
        return 1;
    }
    return 0;
}

int psx_bios_hle_enabled(void) { return s_call_hle_on; }
int psx_bios_hle_boot_skip_enabled(void) { return s_boot_skip_on; }
int psx_bios_hle_boot_turbo_active(void) { return s_boot_skip_on && !fntrace_is_game_started(); }

const char* psx_bios_hle_backend_name(void)
{
    return s_call_hle_on ? "HLE (LLE fallback)" : "LLE (recompiled BIOS)";
}

uint64_t psx_hle_ring_seq(void) { return s_ring_next; }

const HleCallRecord* psx_hle_ring_entry(uint64_t seq)
{
    if (seq >= s_ring_next || s_ring_next - seq > PSX_HLE_RING_SIZE)
        return nullptr;
    return &s_ring[seq % PSX_HLE_RING_SIZE];
}

}  // extern "C"
