// Around the native calls: the unit frames that let a long jump out of
// native code put back what the calls changed, the footprint log of the
// registers before and after each call, and the shadow verifier. In diff mode
// a candidate's first runs are made twice from the same state: by the
// interpreter on the real machine while its memory traffic is recorded, then
// natively on a copy of the context against that recording (its stores are
// compared, never made). The interpreted end state always stands; a native
// run that ended anywhere else makes its candidate interpreter-only.
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "debug/debug_hooks.h"
#include "overlay/overlay_internal.h"
#include "overlay/overlay_loader.h"
#include "runtime/cdrom/cdrom.h"
#include "runtime/core/gte_enhance.h"
#include "runtime/core/psx_dirty_dispatch.h"
#include "runtime/core/psx_dispatch.h"
#include "runtime/core/psx_icache.h"
#include "runtime/core/psx_interrupts.h"
#include "runtime/core/psx_lockstep.h"
#include "runtime/core/psx_mmio.h"
#include "runtime/core/psx_timing.h"
#include "runtime/core/psx_translated.h"

namespace kv_overlay {

// Used as a stack: entries below g_unit_depth are live, with the outermost unit at index 0.
UnitFrame g_units[k_unit_cap];
int32_t g_unit_depth = 0;
Footprint* g_fp = nullptr;
// Counts the footprints logged since the last reset. It is not wrapped; the ring slot is this
// number modulo k_fp_cap.
uint64_t g_fp_seq = 0;
// This switch and the next hold -1 until first asked for, then the cached 0 or 1 read from the
// environment.
int g_fp_on = -1;
int g_unit_defer = -1;
ShadowState g_shadow;
ShadowRecord g_shadow_recs[k_shadow_rec_cap];
int32_t g_shadow_rec_count = 0;
ShadowDetail g_shadow_detail;

// Saves, before a unit runs, the globals that units_unwind would have to put back if a long jump
// skipped the unit's normal exit. The result is the frame's index, or -1 when the stack is full
// and nothing was saved.
int32_t unit_enter()
{
    if (g_unit_depth >= k_unit_cap)
        return -1;
    const int32_t n = g_unit_depth++;
    g_units[n] = {psx_exception_setjmp_epoch(), g_exec_phase, g_overlay_flush_pending_cycles,
                  g_native_inprogress.load(std::memory_order_relaxed), g_active_depth, g_call_unit_depth};
    return n;
}

// Pops the frames at the top whose epoch is at or above the target and restores from the outermost
// one popped, because it holds the oldest state. With epochs 3, 5, 5, 6 and target 5, three frames
// go, g_units[1] supplies the values and the depth becomes 1.
void units_unwind(uint64_t epoch)
{
    int32_t n = g_unit_depth;
    while (n > 0 && g_units[n - 1].epoch >= epoch)
        n--;
    if (n == g_unit_depth)
        return;
    const UnitFrame& f = g_units[n];
    g_exec_phase = f.phase;
    g_overlay_flush_pending_cycles = f.flush;
    g_native_inprogress.store(f.inprogress, std::memory_order_relaxed);
    g_active_depth = f.active_depth;
    g_call_unit_depth = f.call_unit_depth;
    g_unit_depth = n;
}

void shadow_reset()
{
    g_shadow = ShadowState{};
    // Candidate indexes start at 0, so "no native replay running" has to be -1.
    g_shadow.cand = -1;
    g_shadow_rec_count = 0;
    g_shadow_detail = ShadowDetail{};
    g_fp_seq = 0;
    // Going back to -1 makes the next query read the environment again. The ring itself stays
    // allocated; with g_fp_seq at 0 its old entries are no longer written out.
    g_fp_on = -1;
    g_unit_defer = -1;
    g_unit_depth = 0;
}

}  // namespace kv_overlay

using namespace kv_overlay;

namespace {

// Ceiling at which a candidate's count of matching runs stops rising.
constexpr uint32_t k_max_passes = 32;
// Bounds the dispatches of one replay, so a native run that never reaches its return address still
// ends and is compared.
constexpr int k_replay_calls = 8192;

// These numbers are stored in ShadowRecord::kind, so renumbering changes what a record means. Most
// name a field tested by compare_states; k_diff_replay and k_diff_bail are set by shadow_compare
// itself.
enum : int32_t {
    k_diff_none = 0,
    k_diff_pc = 1,
    k_diff_gpr = 2,
    k_diff_hi = 3,
    k_diff_lo = 4,
    k_diff_cop0 = 5,
    k_diff_gte_data = 6,
    k_diff_gte_ctrl = 7,
    k_diff_muldiv_ready = 8,
    k_diff_gte_ready = 9,
    k_diff_load_countdown = 10,
    k_diff_stall_index = 11,
    k_diff_last_retired = 12,
    k_diff_inflight_target = 13,
    k_diff_inflight_latency = 14,
    k_diff_cycles = 15,
    k_diff_replay = 16,
    k_diff_bail = 18,
};

// Takes 33 consecutive words: registers 1 to 31, then HI and LO. Callers pass &gpr[1] of a
// snapshot, which leaves out register 0 and relies on HI and LO following the array directly.
uint32_t regs_crc(const uint32_t* words33)
{
    return crc32_compute(reinterpret_cast<const uint8_t*>(words33), 33 * sizeof(uint32_t));
}

// The footprint ring, made once footprints are first wanted (20 MiB that
// runs without them never touch); null when it cannot be had.
Footprint* fp_ring()
{
    if (!g_fp)
        g_fp = static_cast<Footprint*>(std::calloc(k_fp_cap, sizeof(Footprint)));
    return g_fp;
}

// The first difference between the native and the interpreted end state.
struct Diff {
    int32_t kind = k_diff_none, index = -1;
    uint32_t native = 0, interp = 0;
};

// Compares in the full type but keeps only the low 32 bits for the report. Cycle counts of
// 0x100000001 and 1 therefore differ although both are noted as 1; the full counts are stored
// separately in the record.
template <typename T>
bool differ(Diff& d, int32_t kind, int32_t index, T native, T interp)
{
    if (native == interp)
        return false;
    d = {kind, index, static_cast<uint32_t>(native), static_cast<uint32_t>(interp)};
    return true;
}

// Stops at the first mismatch, going from the program-visible registers to the timing state.
// Cycles come last, so a cycle difference is reported only when everything before it agreed.
Diff compare_states(const CPUState& n, const CPUState& i, uint64_t cycle_native, uint64_t cycle_interp)
{
    Diff d;
    if (differ(d, k_diff_pc, -1, n.pc, i.pc))
        return d;
    for (int r = 0; r < 32; r++)
        if (differ(d, k_diff_gpr, r, n.gpr[r], i.gpr[r]))
            return d;
    if (differ(d, k_diff_hi, -1, n.hi, i.hi) || differ(d, k_diff_lo, -1, n.lo, i.lo))
        return d;
    for (int r = 0; r < 32; r++)
        if (differ(d, k_diff_cop0, r, n.cop0[r], i.cop0[r]))
            return d;
    for (int r = 0; r < 32; r++)
        if (differ(d, k_diff_gte_data, r, n.gte_data[r], i.gte_data[r]))
            return d;
    for (int r = 0; r < 32; r++)
        if (differ(d, k_diff_gte_ctrl, r, n.gte_ctrl[r], i.gte_ctrl[r]))
            return d;
    if (differ(d, k_diff_muldiv_ready, -1, n.muldiv_ready, i.muldiv_ready) ||
        differ(d, k_diff_gte_ready, -1, n.gte_ready, i.gte_ready))
        return d;
    for (int b = 0; b < 33; b++)
        if (differ(d, k_diff_load_countdown, b, n.load_countdown[b], i.load_countdown[b]))
            return d;
    if (differ(d, k_diff_stall_index, -1, n.stall_index, i.stall_index) ||
        differ(d, k_diff_last_retired, -1, n.last_retired, i.last_retired) ||
        differ(d, k_diff_inflight_target, -1, n.inflight_target, i.inflight_target) ||
        differ(d, k_diff_inflight_latency, -1, n.inflight_latency, i.inflight_latency) ||
        differ(d, k_diff_cycles, -1, cycle_native, cycle_interp))
        return d;
    return d;
}

// What the replay of the recorded memory traffic reported.
struct Replay {
    int ok = 0;
    int32_t ops = 0, kind = 0;
    uint32_t pc = 0, addr = 0, expected = 0, actual = 0;
};

void note_divergence(int32_t q, const Diff& d, const CPUState& native, const CPUState& interp, uint64_t cycle_native,
                     uint64_t cycle_interp, int32_t trace_ops, const Replay& rp)
{
    const Candidate& cand = g_cands[q];
    const uint32_t addr = cand.phys;
    // Only the first divergence since the reset keeps both full register sets; later ones leave
    // just a record.
    if (!g_shadow_detail.captured) {
        ShadowDetail& det = g_shadow_detail;
        det.captured = 1;
        det.addr = addr;
        std::memcpy(det.native, native.gpr, sizeof det.native);
        std::memcpy(det.interp, interp.gpr, sizeof det.interp);
        det.hi_native = native.hi;
        det.hi_interp = interp.hi;
        det.lo_native = native.lo;
        det.lo_interp = interp.lo;
    }
    if (g_shadow_rec_count >= k_shadow_rec_cap)
        return;
    // The limit per address keeps one function that diverges again and again from filling the
    // list.
    int same = 0;
    for (int32_t k = 0; k < g_shadow_rec_count; k++)
        same += g_shadow_recs[k].addr == addr;
    if (same >= k_shadow_rec_per_addr)
        return;
    ShadowRecord& r = g_shadow_recs[g_shadow_rec_count++];
    r = ShadowRecord{};
    r.seq = g_shadow.calls;
    r.addr = addr;
    r.kind = d.kind;
    r.index = d.index;
    r.cycle_native = cycle_native;
    r.cycle_interp = cycle_interp;
    r.trace_ops = static_cast<uint32_t>(trace_ops);
    r.replay_ops = rp.ops;
    r.trace_kind = rp.kind;
    r.trace_pc = rp.pc;
    r.trace_addr = rp.addr;
    r.trace_expected = rp.expected;
    r.trace_actual = rp.actual;
    // 255 means that the difference was not in a general register. For replay and bail divergences
    // the index is -1 and both register values are 0, as no single field was compared unequal.
    r.reg = d.kind == k_diff_gpr ? d.index : 255;
    r.reg_native = d.native;
    r.reg_interp = d.interp;
    r.hi = d.kind == k_diff_hi;
    r.lo = d.kind == k_diff_lo;
}

// Native exec, the interrupt suppression and the watch back as the
// comparison found them.
void end_switches()
{
    ShadowState& s = g_shadow;
    overlay_loader_set_native_exec(s.native_exec);
    g_irq_gate.suppress = s.suppress;
    s.running = 0;
}

// A long jump left the comparison: nothing of its replays may stay armed.
void shadow_escape()
{
    ShadowState& s = g_shadow;
    const int32_t q = s.cand;
    // A candidate is set only while its native replay runs. If the jump came out of that replay
    // the candidate becomes interpreter-only; a jump out of the interpreted run does not count
    // against it.
    if (q >= 0) {
        g_cands[q].shadow_passes = 0;
        g_cands[q].interp_only = 1;
    }
    gte_replay_side_effects_end();
    psx_cycle_replay_end();
    // The cycle batch is restored only if the comparison had set it aside, otherwise stale values
    // would overwrite the live ones.
    if (s.batch_saved) {
        g_psx_cyc_batch = s.batch;
        g_psx_cyc_batch_limit = s.batch_limit;
        s.batch_saved = 0;
    }
    psx_icache_shadow_abort();
    ls_shadow_abort();
    s.escapes++;
    if (q >= 0) {
        s.escapes_native++;
        gte_precision_speculative_end();
    }
    // These come from g_shadow because the locals of shadow_compare are lost with its stack frame.
    // They go back to their values from before the comparison began.
    g_shadow_mmio_watch = s.mmio_watch;
    g_exec_phase = s.phase;
    g_psx_call_bail = s.call_bail;
    g_debug_current_func_addr = s.func_addr;
    g_irq_gate.calls = s.irq_calls;
    g_irq_gate.suppressed = s.irq_suppressed;
    end_switches();
    s.cand = -1;
}

// The cycle flush of native code, made before a jump abandons its frames.
void flush_pending()
{
    if (void (*const flush)(void) = g_overlay_flush_pending_cycles) {
        // The hook is cleared while it runs, so a flush requested from inside it finds nothing to
        // do. It is put back afterwards for units_unwind to keep or replace.
        g_overlay_flush_pending_cycles = nullptr;
        flush();
        g_overlay_flush_pending_cycles = flush;
    }
}

}  // namespace

namespace kv_overlay {

// Returns 1 when the interpreted run was made and its result stands in ctx, whatever became of the
// native replay. Returns 0 when nothing was run and the caller still has to execute the address.
int shadow_compare(CPUState* ctx, uint32_t addr, int32_t q)
{
    ShadowState& s = g_shadow;
    if (psx_get_in_exception()) {
        g_counters.diff_gated++;
        return 0;
    }
    const int32_t unit = unit_enter();
    s.running = 1;
    // Everything a long jump would have to restore goes into g_shadow, where shadow_escape can
    // reach it. The epoch lets the escape fixup tell whether a jump leaves this comparison.
    s.epoch = psx_exception_setjmp_epoch();
    s.native_exec = overlay_loader_get_native_exec();
    s.suppress = g_irq_gate.suppress;
    s.mmio_watch = g_shadow_mmio_watch;
    s.phase = g_exec_phase;
    s.call_bail = g_psx_call_bail;
    s.func_addr = g_debug_current_func_addr;
    s.irq_calls = g_irq_gate.calls;
    s.irq_suppressed = g_irq_gate.suppressed;
    g_irq_gate.suppress = 1;
    // With native execution off, the dispatch below cannot enter native code, so the first run is
    // the interpreter's.
    overlay_loader_set_native_exec(0);
    s.bail = 0;
    // The copy must be taken before the dispatch changes ctx, since the replay starts from it.
    // cycle0 is the common starting point of both runs' cycle counts.
    const CPUState saved = *ctx;
    const uint32_t ret = saved.gpr[31];
    const uint64_t cycle0 = psx_get_cycle_count();

    // The interpreted run, on the machine itself; a device access makes the
    // recording unusable for a replay.
    const bool recording = psx_icache_shadow_record_begin() && ls_shadow_record_begin();
    const uint64_t hits0 = g_shadow_mmio_hits;
    g_shadow_mmio_watch = 1;
    const int handled = dirty_ram_dispatch(ctx, addr, ret);
    g_shadow_mmio_watch = s.mmio_watch;
    int32_t trace_ops = 0, flags = 0;
    const bool usable = recording && ls_shadow_record_end(&trace_ops, &flags) == 1;
    // A hit counted since hits0 means the run touched a device. The flag makes the recording
    // unusable even if the recorder itself reported none.
    if (g_shadow_mmio_hits != hits0)
        flags |= 2;
    if (!handled) {
        // Nothing ran: there is no run to stand, and the dispatcher's own
        // interpretation must say so.
        s.skipped++;
        psx_icache_shadow_abort();
        end_switches();
        unit_leave(unit);
        return 0;
    }
    s.calls++;
    // The replay changes these globals as well. The interpreter's values are kept here and put
    // back after it, so the machine shows only the interpreted run.
    const CPUState interp = *ctx;
    const uint64_t cycle1 = psx_get_cycle_count();
    const int32_t bail_after = g_psx_call_bail;
    const uint32_t func_after = g_debug_current_func_addr;
    const uint64_t calls_after = g_irq_gate.calls, suppressed_after = g_irq_gate.suppressed;
    // Without a usable recording there is nothing to compare, so the interpreted result stands and
    // the candidate's passes stay as they were.
    if (!usable || flags != 0) {
        s.skipped++;
        psx_icache_shadow_abort();
        end_switches();
        unit_leave(unit);
        return 1;
    }

    // The native replay, on a copy of the context the interpreted run began
    // with, against the recorded traffic.
    CPUState local = saved;
    Replay rp;
    // Each replay starts only if the one before it did, and each flag later decides whether that
    // part is ended. The native code runs only when all four are on.
    const bool ls_on = ls_shadow_replay_begin() == 1;
    const bool ic_on = ls_on && psx_icache_shadow_replay_begin() == 1;
    const bool cy_on = ic_on && psx_cycle_replay_begin(cycle0) == 1;
    const bool gte_on = cy_on && gte_replay_side_effects_begin() == 1;
    uint64_t cycle_native = 0;
    int bail = 0;
    if (gte_on) {
        s.batch = g_psx_cyc_batch;
        s.batch_limit = g_psx_cyc_batch_limit;
        s.batch_saved = 1;
        // Starting the batch at zero means that whatever is in it after the replay was charged by
        // the native run alone.
        g_psx_cyc_batch = 0;
        g_psx_cyc_batch_limit = 0;
        // Marks the native replay for shadow_escape and the thread-switch bail, both of which test
        // for a candidate. It is cleared as soon as the replay loop ends.
        s.cand = q;
        call_with_flush(&local, q);
        // Native code may come back with a pc still to be run, so dispatching goes on until pc is
        // 0, the return address is reached, a bail is raised or the limit is hit. Clearing pc
        // before each dispatch keeps the old target from being run twice.
        for (int n = 0; n < k_replay_calls && local.pc != 0 && local.pc != ret && !g_psx_call_bail; n++) {
            const uint32_t pc = local.pc;
            local.pc = 0;
            const int32_t phase = g_exec_phase;
            g_exec_phase = PSX_PHASE_TRANSLATED;
            psx_dispatch_call(&local, pc, ret);
            g_exec_phase = phase;
        }
        s.cand = -1;
        bail = s.bail;
        gte_replay_side_effects_end();
    }
    // Cycles still in the batch are added, so this must come before the batch is restored below.
    // With cycle0 at 1000, a replay end of 1030 and 5 left in the batch, the native run used 35.
    if (cy_on)
        cycle_native = psx_cycle_replay_end() + g_psx_cyc_batch;
    if (s.batch_saved) {
        g_psx_cyc_batch = s.batch;
        g_psx_cyc_batch_limit = s.batch_limit;
        s.batch_saved = 0;
    }
    if (ic_on)
        psx_icache_shadow_replay_end();
    if (ls_on)
        rp.ok = ls_shadow_replay_end(&rp.ops, &rp.kind, &rp.pc, &rp.addr, &rp.expected, &rp.actual);
    psx_icache_shadow_abort();
    g_debug_current_func_addr = func_after;
    g_irq_gate.calls = calls_after;
    g_irq_gate.suppressed = suppressed_after;
    g_psx_call_bail = bail_after;

    const uint64_t used_native = cycle_native - cycle0, used_interp = cycle1 - cycle0;
    Diff d;
    // If the replay could not start or departed from the recorded traffic, the end state proves
    // nothing, so the states are not compared.
    if (!gte_on || !rp.ok)
        d.kind = k_diff_replay;
    else
        d = compare_states(local, interp, used_native, used_interp);
    // A thread-switch bail fails the candidate even when both end states agree.
    if (d.kind == k_diff_none && bail)
        d.kind = k_diff_bail;

    Candidate& cand = g_cands[q];
    if (d.kind == k_diff_none) {
        if (cand.shadow_passes < k_max_passes)
            cand.shadow_passes++;
    } else {
        cand.shadow_passes = 0;
        cand.interp_only = 1;
        s.divergences++;
        // A bail goes further than interpreter-only and blacklists the candidate. The valid
        // counter drops only if the candidate was counted as valid, which keeps the total right.
        if (bail && cand.state != k_cand_blacklisted) {
            if (cand.state == k_cand_valid)
                g_counters.valid--;
            cand.state = k_cand_blacklisted;
            set_msg("blacklist shadow scheduler divergence 0x%08X", cand.phys | cand.segment);
        }
        note_divergence(q, d, local, interp, used_native, used_interp, trace_ops, rp);
    }
    end_switches();
    unit_leave(unit);
    return 1;
}

}  // namespace kv_overlay

extern "C" {

int overlay_fp_enabled(void)
{
    if (g_fp_on < 0) {
        const char* v = std::getenv("PSX_OVERLAY_FP_LOG");
        // Off unless the variable starts with something other than '0'. The ring is asked for
        // last, so it is allocated only when logging is wanted, and a failed allocation is cached
        // as off.
        g_fp_on = v && v[0] && v[0] != '0' && fp_ring() ? 1 : 0;
    }
    return g_fp_on;
}

int overlay_unit_defer_enabled(void)
{
    if (g_unit_defer < 0) {
        const char* v = std::getenv("PSX_OVERLAY_UNIT_DEFER");
        // On by default: only a value starting with 0, n or N turns it off.
        g_unit_defer = v && (v[0] == '0' || v[0] == 'n' || v[0] == 'N') ? 0 : 1;
    }
    return g_unit_defer;
}

void overlay_regs_snap(OverlayRegsSnap* out, const CPUState* ctx)
{
    std::memcpy(out->gpr, ctx->gpr, sizeof out->gpr);
    out->hi = ctx->hi;
    out->lo = ctx->lo;
}

uint32_t overlay_regs_crc(const CPUState* ctx)
{
    // Covers the same 33 words as regs_crc but straight from the context, in three pieces, so HI
    // and LO need not follow the registers in CPUState. The start value and final inversion are
    // applied here because crc32_update carries a running value.
    uint32_t crc = crc32_update(0xFFFFFFFFu, reinterpret_cast<const uint8_t*>(&ctx->gpr[1]), 31 * sizeof(uint32_t));
    crc = crc32_update(crc, reinterpret_cast<const uint8_t*>(&ctx->hi), sizeof ctx->hi);
    crc = crc32_update(crc, reinterpret_cast<const uint8_t*>(&ctx->lo), sizeof ctx->lo);
    return ~crc;
}

uint32_t overlay_fp_log(uint32_t addr, const OverlayRegsSnap* before, CPUState* ctx, int native)
{
    // The snapshots are copied whole into arrays of plain words and checksummed across their
    // members, so padding in the struct would break both.
    static_assert(sizeof(OverlayRegsSnap) == 34 * sizeof(uint32_t), "registers, HI, LO");
    OverlayRegsSnap after;
    overlay_regs_snap(&after, ctx);
    // The checksum of the registers after the call is returned even when no ring can be had, so
    // the result does not depend on logging.
    if (!fp_ring())
        return regs_crc(&after.gpr[1]);
    // Once the ring is full, each new footprint replaces the oldest.
    Footprint& f = g_fp[g_fp_seq % k_fp_cap];
    f.seq = g_fp_seq++;
    f.cycle = psx_get_cycle_count();
    f.addr = addr;
    f.in_crc = regs_crc(&before->gpr[1]);
    f.out_crc = regs_crc(&after.gpr[1]);
    f.native = static_cast<uint32_t>(native);
    std::memcpy(f.in_regs, before, sizeof f.in_regs);
    std::memcpy(f.out_regs, &after, sizeof f.out_regs);
    return f.out_crc;
}

int overlay_loader_write_fp_file(const char* path)
{
    FILE* out = path ? std::fopen(path, "w") : nullptr;
    if (!out)
        return -1;
    // The number of entries still held: all of them until the ring wraps, then its capacity, and 0
    // if no ring was ever made.
    const uint64_t n = !g_fp ? 0 : g_fp_seq < static_cast<uint64_t>(k_fp_cap) ? g_fp_seq : k_fp_cap;
    std::fputc('[', out);
    for (uint64_t k = 0; k < n; k++) {
        // Writes from oldest to newest. With a capacity of 8 and 10 footprints logged, n is 8 and
        // the first slot is (10 - 8 + 0) % 8 = 2, which holds number 2.
        const Footprint& f = g_fp[(g_fp_seq - n + k) % k_fp_cap];
        std::fprintf(out, "%s{\"seq\":%llu,\"cycle\":%llu,\"addr\":\"0x%08X\",\"in\":\"0x%08X\",\"out\":\"0x%08X\",\"native\":%u,",
                     k ? ",\n" : "", static_cast<unsigned long long>(f.seq), static_cast<unsigned long long>(f.cycle),
                     f.addr, f.in_crc, f.out_crc, f.native);
        for (int side = 0; side < 2; side++) {
            const uint32_t* regs = side ? f.out_regs : f.in_regs;
            std::fputs(side ? "],\"out_regs\":[" : "\"in_regs\":[", out);
            for (int r = 0; r < 34; r++)
                std::fprintf(out, "%s\"0x%08X\"", r ? "," : "", regs[r]);
        }
        std::fputs("]}", out);
    }
    std::fputs("]\n", out);
    // A full disk must not pass for a written log.
    const bool failed = std::ferror(out) != 0;
    // fclose stands first in the test so that the file is closed even after an earlier write
    // error. It can also fail itself, when buffered output is written at last.
    if (std::fclose(out) != 0 || failed)
        return -1;
    return static_cast<int>(n);
}

int overlay_loader_set_diff_mode(int on) { return g_diff.mode = on ? 1 : 0; }
// Nonzero during the interpreted run as well as the native replay.
int psx_overlay_shadow_diff_active(void) { return g_shadow.running; }

// Returns 1 only inside a native replay, where it ends the run instead of letting the thread
// switch go ahead. g_psx_call_bail stops the replay loop, and the bail flag makes shadow_compare
// blacklist the candidate.
int overlay_loader_shadow_native_thread_switch_bail(void)
{
    if (!g_shadow.running || g_shadow.cand < 0)
        return 0;
    g_shadow.bail = 1;
    g_psx_call_bail = 1;
    return 1;
}

void overlay_loader_shadow_escape_fixup(uint64_t target_epoch)
{
    // The flush comes first because the steps below restore the cycle batch and may replace the
    // flush hook.
    flush_pending();
    // A target above the comparison's epoch lies inside it, so the comparison goes on: with epoch
    // 4, a jump to 5 leaves it running and a jump to 4 ends it. The units are unwound last, so
    // their saved state has the final word.
    if (g_shadow.running && target_epoch <= g_shadow.epoch)
        shadow_escape();
    units_unwind(target_epoch);
}

void overlay_loader_shadow_scheduler_escape_fixup(void)
{
    flush_pending();
    if (g_shadow.running)
        shadow_escape();
    // Epochs are unsigned, so target 0 pops every unit frame.
    units_unwind(0);
}

}  // extern "C"
