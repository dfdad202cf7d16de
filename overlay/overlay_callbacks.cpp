// The service table native overlay code (and a user BIOS module) is handed,
// and the five entries of it that the loader implements itself: the guest
// call, the two interrupt-check points with their gate, the cycle charge and
// the bad-entry report. Every entry runs on the emulation thread inside
// native code the loader called.
#include <cstring>

#include "enhance/pgxp_hooks.h"
#include "enhance/widescreen_hooks.h"
#include "mods/mod_runtime.h"
#include "overlay/overlay_internal.h"
#include "overlay/overlay_loader.h"
#include "runtime/core/gte.h"
#include "runtime/core/gte_enhance.h"
#include "runtime/core/psx_cyc.h"
#include "runtime/core/psx_dirty_dispatch.h"
#include "runtime/core/psx_dispatch.h"
#include "runtime/core/psx_icache.h"
#include "runtime/core/psx_idle.h"
#include "runtime/core/psx_interrupts.h"
#include "runtime/core/psx_load_timing.h"
#include "runtime/core/psx_slice.h"
#include "runtime/core/psx_stall.h"
#include "runtime/core/psx_timing.h"
#include "runtime/core/psx_translated.h"
#include "runtime/core/psx_xprobe.h"

static_assert(sizeof(OverlayCallbacks) == OVERLAY_CALLBACK_SLOTS * sizeof(void*), "52 pointer-sized slots");
static_assert(offsetof(OverlayCallbacks, bad_entry) == 16 * sizeof(void*) &&
              offsetof(OverlayCallbacks, pgxp_hooks) == 43 * sizeof(void*) &&
              offsetof(OverlayCallbacks, mod_instruction) == 51 * sizeof(void*));

namespace kv_overlay {

IrqGate g_irq_gate = {0, 0, 0, 0, 0, ~0ull, 0, 0, 0, 0, 0, 0, 0, 0, 0};

}  // namespace kv_overlay

using namespace kv_overlay;

namespace {

constexpr uint32_t k_cdrom_bit = 4u;
constexpr uint32_t k_sr_iec_im2 = 0x401u;

OverlayCallbacks s_callbacks;

// The byte load is inline for translated code; the table needs an address.
uint8_t load_byte(CPUState* ctx, uint32_t addr, uint32_t dest, uint32_t srcmask)
{
    return psx_cyc_load_byte(ctx, addr, dest, srcmask);
}

void init_callbacks(OverlayCallbacks* t)
{
    std::memset(t, 0, sizeof *t);
    t->dispatch_call_probed = overlay_dispatch_call_probed;
    t->ci_wrapper = overlay_ci_wrapper;
    t->ci_at_wrapper = overlay_ci_at_wrapper;
    t->cpu_charge = overlay_cpu_charge;
    t->gte_execute = gte_execute;
    t->syscall = psx_syscall;
    t->unknown_dispatch = psx_unknown_dispatch;
    t->reserved7 = nullptr;
    t->restore_state_escape = psx_restore_state_escape;
    t->call_bail = &g_psx_call_bail;
    t->bail_first = &g_psx_bail_first;
    t->bail_resolved = &g_psx_bail_resolved;
    t->ws_backdrop_x = psx_ws_backdrop_x;
    t->ws_x_margin = psx_ws_x_margin;
    t->ws_sprite_tag = psx_ws_sprite_tag;
    t->ws_backdrop_value = psx_ws_backdrop_value;
    t->bad_entry = psx_native_bad_entry;
    t->load_word_slow = psx_cyc_load_word_slow;
    t->load_half_slow = psx_cyc_load_half_slow;
    t->load_byte = load_byte;
    t->lwc2_read = psx_cyc_lwc2_read;
    t->icache_fetch = psx_icache_fetch_fn;
    t->muldiv_set = psx_muldiv_set;
    t->muldiv_stall = psx_muldiv_stall;
    t->mult_latency_s = psx_mult_latency_s;
    t->mult_latency_u = psx_mult_latency_u;
    t->gte_stall = psx_gte_stall;
    t->gte_read = psx_gte_read;
    t->slice_block = psx_slice_block_impl;
    t->gte_read_data = gte_read_data;
    t->gte_read_ctrl = gte_read_ctrl;
    t->gte_write_data = gte_write_data;
    t->gte_write_ctrl = gte_write_ctrl;
    t->rfe_mark_escape = psx_rfe_mark_escape;
    t->ws_player_x_bound = psx_ws_player_x_bound;
    t->gte_precision_store_word = gte_precision_store_word;
    t->ws_depth_bound = psx_ws_depth_bound;
    t->ws_plane_nx = psx_ws_plane_nx;
    t->ws_xclip_bound = psx_ws_xclip_bound;
    t->ws_cull_keep_result = psx_ws_cull_keep_result;
    t->ws_aspect_cone_result = psx_ws_aspect_cone_result;
    t->ws_angle_widen = psx_ws_angle_widen;
    t->game_text_native_ok = psx_game_text_native_ok;
    t->pgxp_hooks = &pgxp_hooks_table;
    t->ws_screen_x_bound = psx_ws_screen_x_bound;
    t->mod_function_entry = psx_mod_function_entry;
    t->debug_last_store_pc = &g_debug_last_store_pc;
    t->ws_masked_reject = psx_ws_masked_reject;
    t->ws_nclip_branch = psx_ws_nclip_branch;
    t->ws_cull_scale = psx_ws_cull_scale;
    t->gte_nclip_exact_sign = gte_nclip_exact_sign;
    t->mod_instruction = psx_mod_instruction;
}

// The gate both check points share; true when the check goes on to delivery.
bool ci_gate(CPUState* ctx)
{
    IrqGate& g = g_irq_gate;
    if (g_call_unit_depth >= 1) {
        g.skip_unit++;
        return false;
    }
    const uint32_t pending = i_stat & i_mask;
    if (psx_overlay_shadow_diff_active() || (g.suppress && (g.rate == 0 || ++g.calls % g.rate != 0)) ||
        (g.no_cdrom && pending == k_cdrom_bit)) {
        g.skip_suppress++;
        g.suppressed++;
        return false;
    }
    if (g.budget != 0) {
        const uint64_t now = psx_get_cycle_count();
        if (g.last_cycle != ~0ull && now - g.last_cycle < g.budget) {
            g.skip_suppress++;
            g.suppressed++;
            return false;
        }
        g.last_cycle = now;
    }
    if (pending == 0) {
        g.skip_none++;
        return false;
    }
    if ((ctx->cop0[12] & k_sr_iec_im2) != k_sr_iec_im2) {
        g.skip_sr++;
        return false;
    }
    if (!psx_interrupt_delivery_needed(ctx)) {
        g.skip_delivery++;
        return false;
    }
    g.entered++;
    return true;
}

// The check itself, the CD-ROM's interrupt hidden meanwhile when it is
// deferred (the others are delivered first).
void deliver(CPUState* ctx, bool at, uint32_t pc)
{
    const bool hide = g_irq_gate.defer_cdrom && (i_stat & k_cdrom_bit);
    if (hide)
        i_stat &= ~k_cdrom_bit;
    if (at)
        psx_check_interrupts_at(ctx, pc);
    else
        psx_check_interrupts(ctx);
    if (hide)
        i_stat |= k_cdrom_bit;
}

// pc lies in the innermost native function running (its segment, one of its
// ranges).
bool in_innermost_native(uint32_t pc)
{
    if (g_active_depth < 1)
        return false;
    const Candidate& c = g_cands[g_active_stack[g_active_depth - 1]];
    const uint32_t p = pc & k_phys;
    if ((pc & 0xE0000000u) != c.segment)
        return false;
    for (int i = 0; i < c.nranges; i++)
        if (p >= c.start[i] && p - c.start[i] < c.len[i])
            return true;
    return false;
}

}  // namespace

extern "C" {

void (*g_overlay_flush_pending_cycles)(void) = nullptr;

const OverlayCallbacks* overlay_loader_callbacks(void)
{
    init_callbacks(&s_callbacks);
    return &s_callbacks;
}

void overlay_dispatch_call_probed(CPUState* ctx, uint32_t target, uint32_t ret)
{
    dirty_ram_xprobe_call_note(ctx, target, ret, 0);
    const int32_t phase = g_exec_phase;
    g_exec_phase = PSX_PHASE_TRANSLATED;
    psx_dispatch_call(ctx, target, ret);
    g_exec_phase = phase;
    dirty_ram_xprobe_call_note(ctx, target, ret, 1);
}

void overlay_ci_wrapper(CPUState* ctx)
{
    if (ci_gate(ctx))
        deliver(ctx, false, 0);
}

void overlay_ci_at_wrapper(CPUState* ctx, uint32_t pc)
{
    if (!ci_gate(ctx))
        return;
    const bool quiet_idle = pc == ctx->gpr[31] || in_innermost_native(pc);
    if (quiet_idle)
        g_idle_note_suppress++;
    deliver(ctx, true, pc);
    if (quiet_idle)
        g_idle_note_suppress--;
}

// The clock scale, the batch fold (an overflowing batch goes in alone) and
// the commit with its device service are the cycle helpers' own; only a
// charge of nothing with nothing batched is no charge at all.
void overlay_cpu_charge(uint32_t cycles)
{
    if (cycles == 0 && g_psx_cyc_batch == 0)
        return;
    psx_cpu_charge(cycles);
}

void psx_native_bad_entry(CPUState*, uint32_t owner, uint32_t pc)
{
    g_native_bad_entry = 1;
    g_bad_entry_owner = owner;
    g_bad_entry_pc = pc;
    g_counters.bad_entries++;
}

int overlay_loader_set_irq_suppress(int on, uint32_t rate_limit)
{
    g_irq_gate.suppress = on != 0;
    g_irq_gate.rate = rate_limit;
    g_irq_gate.calls = 0;
    g_irq_gate.suppressed = 0;
    return g_irq_gate.suppress;
}

void overlay_loader_get_irq_suppress(int* on, uint32_t* rate_limit, uint64_t* suppressed)
{
    if (on)
        *on = g_irq_gate.suppress;
    if (rate_limit)
        *rate_limit = g_irq_gate.rate;
    if (suppressed)
        *suppressed = g_irq_gate.suppressed;
}

}  // extern "C"
