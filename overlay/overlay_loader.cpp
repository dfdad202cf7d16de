// The overlay loader's entry points the machine core calls: its part in
// thread switches and escapes, and running native candidates for the
// addresses the second dispatcher offers. A candidate runs only while its
// guest bytes still match (overlay_candidates.cpp); otherwise, and for any
// address without one, the interpreter runs the code. No shadow
// comparison, lazy loading or miss cache yet: candidates come from
// load_one_dll.
#include "overlay/overlay_loader.h"

#include <cstdio>

#include "overlay/overlay_internal.h"
#include "runtime/core/psx_dirty_dispatch.h"

namespace kv_overlay {

int32_t g_active_stack[k_active_cap];
int32_t g_active_depth = 0;
uint32_t g_native_inprogress = 0;
int32_t g_native_bad_entry = 0;
uint32_t g_bad_entry_owner = 0, g_bad_entry_pc = 0;

}  // namespace kv_overlay

using namespace kv_overlay;

namespace {

bool plain_segment(uint32_t seg) { return seg == 0 || seg == 0x80000000u || seg == 0xA0000000u; }

// The first valid candidate of addr's segment in its chain, or -1.
int32_t find_valid(uint32_t addr)
{
    const int32_t slot = cand_index_find(addr & k_phys);
    if (slot < 0)
        return -1;
    const uint32_t seg = addr & 0xE0000000u;
    for (int32_t c = g_cand_index[slot].head; c >= 0; c = g_cands[c].next)
        if (g_cands[c].segment == seg && g_cands[c].state != k_cand_blacklisted && cand_validate(c))
            return c;
    return -1;
}

bool has_candidate(uint32_t addr)
{
    const int32_t slot = cand_index_find(addr & k_phys);
    if (slot < 0)
        return false;
    for (int32_t c = g_cand_index[slot].head; c >= 0; c = g_cands[c].next)
        if (g_cands[c].segment == (addr & 0xE0000000u))
            return true;
    return false;
}

// Runs candidate c with its library's cycle flush armed; false when its code
// reported an entry it cannot serve (the interpreter then runs it).
bool run_native(CPUState* ctx, int32_t c)
{
    const Candidate& cand = g_cands[c];
    g_counters.native_calls++;
    const uint32_t inprogress = g_native_inprogress;
    g_native_inprogress = cand.phys | cand.segment;
    const bool pushed = g_active_depth < k_active_cap;
    if (pushed)
        g_active_stack[g_active_depth++] = c;
    g_counters.native_dispatches++;

    const int32_t phase = g_exec_phase;
    void (*const pending)(void) = g_overlay_flush_pending_cycles;
    if (pending)
        pending();  // the enclosing library's cycles first
    g_overlay_flush_pending_cycles = cand.owner < static_cast<uint32_t>(k_owner_cap) ? g_owner_flush[cand.owner] : nullptr;
    g_exec_phase = PSX_PHASE_OVERLAY;
    cand.fn(ctx);
    if (g_overlay_flush_pending_cycles)
        g_overlay_flush_pending_cycles();
    g_overlay_flush_pending_cycles = pending;
    g_exec_phase = phase;

    if (pushed)
        g_active_depth--;
    g_native_inprogress = inprogress;
    if (g_native_bad_entry) {
        g_native_bad_entry = 0;
        g_counters.native_dispatches--;
        return false;
    }
    return true;
}

}  // namespace

extern "C" {
int32_t g_call_unit_depth = 0;
int32_t g_overlay_native_candidates = 0;

void overlay_cache_setup(void)
{
    std::printf("kestravin: overlay cache is not available in this build; loaded code stays interpreted\n");
}
void autocompile_shutdown(void) {}
void overlay_autocapture_shutdown(void) {}
void overlay_capture_wait_pending(void) {}
int overlay_capture_write_json(void) { return 0; }

int overlay_loader_shadow_native_thread_switch_bail(void) { return 0; }
int psx_overlay_shadow_diff_active(void) { return 0; }
void overlay_loader_shadow_scheduler_escape_fixup(void) {}
void overlay_capture_before_dma(uint32_t, uint32_t) {}
void overlay_capture_on_dma(uint32_t, uint32_t, const uint8_t*) {}
void overlay_loader_note_code_write(void) {}
int overlay_loader_is_candidate(uint32_t addr)
{
    const uint32_t p = addr & k_phys;
    return p < 0x800000u && (p & 3u) == 0 && ((g_exact_entry_bits[p >> 7] >> ((p >> 2) & 31u)) & 1u);
}

int overlay_loader_dispatch(CPUState* ctx, uint32_t addr)
{
    if (plain_segment(addr & 0xE0000000u)) {
        const int32_t c = find_valid(addr);
        if (c >= 0 && !g_cands[c].interp_only && run_native(ctx, c))
            return 1;
    }
    g_counters.interp_dispatches++;
    return 0;
}

int overlay_loader_call_native(CPUState* ctx, uint32_t target)
{
    if (!plain_segment(target & 0xE0000000u) || !has_candidate(target))
        return 0;
    return overlay_loader_dispatch(ctx, target);
}
int overlay_fp_enabled(void) { return 0; }
void overlay_regs_snap(OverlayRegsSnap* out, const CPUState* ctx)
{
    for (int i = 0; i < 32; i++)
        out->gpr[i] = ctx->gpr[i];
    out->pc = ctx->pc;
}
void overlay_fp_log(uint32_t, const OverlayRegsSnap*, CPUState*, int) {}
uint32_t psx_overlay_resident_crc_at(uint32_t, uint32_t* valid)
{
    if (valid)
        *valid = 0;
    return 0;
}
void overlay_loader_active_write_check(uint32_t, uint32_t) {}

const char* overlay_loader_arch_abi(void) { return "linux-x64"; }
int autocompile_toolchain_available(void) { return 0; }
int autocompile_busy(void) { return 0; }
void overlay_loader_resync_validation_after_restore(void) {}
}
