// The second dispatcher: routing to translated, overlay or interpreted code,
// the interpreted run with its per-step rules and interrupt pumps, guest
// spans, and the statistics of interpreted entries.
//
// The interpreter hands back control at decoded-block ends only (a control
// transfer, a page boundary, a game dispatch row, the caller's return
// address, the instruction guard); every rule of the run is applied there.
#include "runtime/core/psx_dirty_dispatch.h"

#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "debug/debug_hooks.h"
#include "mods/mod_runtime.h"
#include "overlay/overlay_loader.h"
#include "platform/stack.h"
#include "runtime/core/psx_bios_registry.h"
#include "runtime/core/psx_dirty_ram.h"
#include "runtime/core/psx_dispatch.h"
#include "runtime/core/psx_fntrace.h"
#include "runtime/core/psx_interp.h"
#include "runtime/core/psx_interrupts.h"
#include "runtime/core/psx_kernel_bless.h"
#include "runtime/core/psx_lockstep.h"
#include "runtime/core/psx_memory.h"
#include "runtime/core/psx_mmio.h"
#include "runtime/core/psx_relaxed.h"
#include "runtime/core/psx_segment_miss.h"
#include "runtime/core/psx_timing.h"
#include "runtime/core/psx_traps.h"
#include "runtime/core/psx_xprobe.h"

extern "C" {
// ---- phase and activity -----------------------------------------------------------------
PsxExecPhase g_exec_phase{};
// Set to 1 by dirty_ram_dispatch around a dispatch and put back to the caller's value afterwards,
// so a nested dispatch does not clear it for the outer one.
int32_t g_dirty_interp_active = 0;
// Depth of translated game functions entered through run_compiled; it rises before the call and
// falls after it.
int32_t g_mixed_depth = 0;
// How the last dispatch_nonlocal_call went: 11 for a bail, 12 when pc was left for the enclosing
// dispatcher, 13 when the callee returned with pc 0. call_rule passes it on as the watch's
// outcome.
int32_t g_nl_exit_code = 0;

// ---- entries and their statistics -----------------------------------------------------------
uint32_t g_dirty_interp_chain_target = 0;
// Open-addressed table keyed by physical address, where an address of 0 marks a free slot.
// stats_slot finds and claims the slots.
DirtyPcSlot g_dirty_ram_pc_table[PSX_DIRTY_PC_SLOTS];

// ---- counters -----------------------------------------------------------------------------------
uint64_t g_dirty_ram_blocks_run = 0, g_dirty_ram_native_handoffs = 0, g_dirty_ram_guard_yields = 0,
         g_dirty_window_dispatches = 0, g_dirty_pump_count = 0, g_dirty_pump_max_gap_insns = 0,
         g_sentinel_reach_dirty = 0, g_pczero_count = 0, g_dirty_ram_unsupported_midblock = 0,
         g_dirty_ram_fresh_entries = 0;
// Where a dispatch of the exception-return sentinel resumes when no exception is being handled; 0
// means there is no such place.
uint32_t g_async_rfe_resume_pc = 0;
uint64_t g_async_rfe_fire_count = 0;
uint64_t g_sentinel_reach_traps = 0;
// Details of the first dispatch that ended with pc 0. Once g_pczero_latched is set, later cases
// only raise g_pczero_count.
uint32_t g_pczero_latched = 0, g_pczero_addr = 0, g_pczero_ra = 0, g_pczero_in_exc = 0, g_pczero_async_rfe = 0,
         g_pczero_dirty_safe = 0;
DirtyMidblockRecord g_dirty_ram_last_unsupported_entry{};
DirtyBlockLogRecord g_dirty_ram_block_log{};
// Number the next block record will take, so the newest record carries this value minus 1.
// dirty_ram_block_log_latest relies on that to tell a settled record.
uint64_t g_dirty_ram_block_log_seq = 0;
DirtyFlowLogRecord g_dirty_ram_flow_log{};
uint64_t g_dirty_ram_flow_log_seq = 0;
DirtyInsnLogRecord g_dirty_ram_insn_log{};
uint64_t g_dirty_ram_insn_log_seq = 0;
}

// ---- spans ------------------------------------------------------------------------------------------
static uint32_t s_span_lo = 0, s_span_hi = 0;
// Written when dirty_ram_run_span fails and left alone when it succeeds, so it can describe a run
// older than the last one.
static DirtySpanFailure s_span_failure{};

// ---- the interrupt pump -------------------------------------------------------------------------------
static uint64_t s_last_dirty_irq_pump_insns = 0;
// Counts entries for the poll in step 9; every 64th counted entry checks for interrupts even when
// none looks due.
static uint32_t s_interp_entry_poll = 0;

// ---- switches: -1 unread --------------------------------------------------------------------------------
static int32_t s_rec_limit = -1;
// Once set, neither dirty_ram_dispatch nor dirty_ram_direct_row tests the dispatch depth again.
static uint8_t s_rec_guard = 0;
static int s_entry_poll = -1;
static int s_mixed_owner = -1;
// Host stack limit in KiB for entering translated code from interpreted code. It is read together
// with s_mixed_owner, whose -1 stands for both being unread.
static int32_t s_mixed_stack_kb = -1;

namespace {

constexpr uint32_t k_phys = 0x1FFFFFFFu;
constexpr uint32_t k_kernel_end = 0x10000u;
constexpr uint32_t k_ra = 31, k_sp = 29;
constexpr uint32_t k_site_954 = 0x8001A954u, k_site_264 = 0x80046264u;
// A pump is forced when more than this many interpreted instructions have run since the last one,
// that is from a gap of 4096 on.
constexpr uint32_t k_pump_gap = 4095;

// Folds RAM mirrors onto the installed RAM. Addresses beyond the RAM buffer keep all their bits,
// so ROM or scratchpad addresses are not mistaken for low RAM.
uint32_t mirror_mask(uint32_t phys) { return phys < PSX_RAM_BUFFER_SIZE ? g_psx_ram_mask : 0xFFFFFFFFu; }

// The upper bound is exclusive. With both bounds 0, which is how "no span" is stored, no address
// matches.
bool in_span(uint32_t phys) { return s_span_lo <= phys && phys < s_span_hi; }

bool local_dirty_target(uint32_t addr)
{
    // The mirror is folded before the comparison, so a mirrored address of the low 64 KiB counts
    // as kernel and is refused even when it is dirty.
    const uint32_t p = addr & k_phys;
    return (p & mirror_mask(p)) > 0xFFFFu && dirty_ram_is_dirty_fast(addr);
}

// Words of the instructions the CPU has, by primary opcode, SPECIAL function
// and REGIMM rt (bit n set: n decodes).
constexpr uint64_t k_decodable_primary = 0x5054F7F0005FFFCull;
constexpr uint64_t k_decodable_special = 0xCFF0F0F33DDull;
constexpr uint32_t k_decodable_regimm = 0x30003u;

inline int word_looks_decodable(uint32_t w)
{
    // For example 0x03E00008 (jr ra) has primary opcode 0 and function 8, and bit 8 of the SPECIAL
    // mask is set, so it decodes; function 1 has its bit clear and does not. An all-zero word is a
    // valid shift, so zeroed memory passes this test.
    const uint32_t op = w >> 26;
    if (op == 0)
        return static_cast<int>((k_decodable_special >> (w & 63u)) & 1u);
    if (op == 1)
        return static_cast<int>((k_decodable_regimm >> ((w >> 16) & 31u)) & 1u);
    return static_cast<int>((k_decodable_primary >> op) & 1u);
}

bool entry_poll_on()
{
    // Only a value that starts with '0' turns the poll off. The environment is read once, so a
    // later change has no effect.
    if (s_entry_poll < 0) {
        const char* v = std::getenv("PSX_DIRTY_ENTRY_POLL");
        s_entry_poll = !(v && v[0] == '0');
    }
    return s_entry_poll != 0;
}

// The pending load lands in its register (the end of every run).
void commit_pending(CPUState* ctx) { dirty_ram_ld_delay_flush(ctx); }

// Finds the statistics slot of an address or claims the first free one, trying up to 128
// consecutive slots from the hashed position. The index is masked, which needs PSX_DIRTY_PC_SLOTS
// to be a power of two. When all 128 belong to other addresses the result is null, and the caller
// then runs without statistics.
DirtyPcSlot* stats_slot(uint32_t phys)
{
    for (uint32_t k = 0; k < 128; k += 2) {
        for (uint32_t j = 0; j < 2; j++) {
            DirtyPcSlot& s = g_dirty_ram_pc_table[(phys * 227761u + k + j) & (PSX_DIRTY_PC_SLOTS - 1u)];
            if (s.addr == phys)
                return &s;
            if (s.addr == 0) {
                s.addr = phys;
                return &s;
            }
        }
    }
    return nullptr;
}

// Marks the address in a bitmap with one bit per RAM word, and again in the bitmap of its segment.
// For 0x80012340 the word index is 0x48D0, so bit 0 of byte 0x91A is set, and the segment number 4
// selects plane 1. Segments 6 and 7 have no plane and reach the common bitmap only.
void note_dispatch_bits(uint32_t addr)
{
    const uint32_t phys = addr & k_phys;
    if (phys >= PSX_RAM_BUFFER_SIZE)
        return;
    const uint32_t w = (phys & g_psx_ram_mask) >> 2;
    g_dirty_ram_dispatch_pc_bitmap[w >> 3] |= static_cast<uint8_t>(1u << (w & 7u));
    const uint32_t seg = addr >> 29;
    const int plane = seg < 4 ? 0 : seg == 4 ? 1 : seg == 5 ? 2 : -1;
    if (plane >= 0)
        g_dirty_ram_dispatch_seg_bitmap[plane][w >> 3] |= static_cast<uint8_t>(1u << (w & 7u));
}

// Counts a dispatch that ended with pc 0 and keeps the circumstances of the first one, since later
// ones may only be consequences of it.
void latch_pczero(CPUState* ctx, uint32_t addr)
{
    g_pczero_count++;
    if (g_pczero_latched)
        return;
    g_pczero_latched = 1;
    g_pczero_addr = addr;
    g_pczero_ra = ctx->gpr[k_ra];
    g_pczero_in_exc = static_cast<uint32_t>(psx_get_in_exception());
    g_pczero_async_rfe = g_async_rfe_resume_pc;
    g_pczero_dirty_safe = g_dirty_safe_resume_pc;
}

// A pump whose check left pc at 0 resumes where it ran (an asynchronous
// return from an exception handler found nothing to return to).
void pump_site(CPUState* ctx, uint32_t pc, uint32_t site)
{
    // Both values are put back after the check because a pump can run inside another one, whose
    // site and resume address must still stand when it continues.
    const uint32_t saved_pc = g_dirty_safe_resume_pc, saved_site = g_cosim_dirty_pump_site;
    g_dirty_safe_resume_pc = pc;
    g_cosim_dirty_pump_site = site;
    psx_check_interrupts(ctx);
    g_dirty_safe_resume_pc = saved_pc;
    g_cosim_dirty_pump_site = saved_site;
}

// Whether a check that would find nothing may be skipped at all: in the
// fast form, not while time is frozen or a local accumulator runs (the
// check's own rules apply then).
inline bool pump_may_skip()
{
    return !g_psx_guest_time_frozen && !g_psx_cyc_local_acc && g_psx_fast_form;
}

// Whether an interrupt check now would find nothing to deliver.
inline bool irq_quiet(const CPUState* ctx) { return !psx_tc_irq_pending(ctx); }

// With the charges made, whether a check would find nothing (the fast form
// then skips it, as translated block ends do).
inline bool pump_quiet(CPUState* ctx)
{
    if (!pump_may_skip())
        return false;
    // Batched cycles must be charged first: an event that falls due within them would otherwise
    // not be seen as pending, and the check would be skipped wrongly.
    psx_cyc_batch_flush();
    return irq_quiet(ctx);
}

// Delivers due interrupts at a boundary (dirty_ram_pump_boundary).
inline int pump_boundary(CPUState* ctx, uint32_t pc, int32_t site)
{
    // The mark moves even when the check is then skipped, because finding nothing to deliver
    // counts as a pump. The gap tests elsewhere measure from here.
    s_last_dirty_irq_pump_insns = g_dirty_ram_insns_run;
    if (!pump_quiet(ctx) && !psx_interrupts_checked_at_current_cycle(pc))
        pump_site(ctx, pc, static_cast<uint32_t>(site));
    if (g_psx_call_bail)
        return 1;
    if (ctx->pc == 0) {
        // A dispatch to address 0 also ends up here, so only a nonzero pc counts as an
        // asynchronous return.
        if (pc != 0)
            g_async_rfe_fire_count++;
        ctx->pc = pc;
        return 0;
    }
    // Only the physical address is compared: 0x80012340 and 0x00012340 differ in the segment bits
    // alone and are the same place. The caller's form is then written back to pc, so the segment
    // does not change under the run.
    if (((ctx->pc ^ pc) & k_phys) == 0) {
        ctx->pc = pc;
        return 0;
    }
    // The check moved execution elsewhere; the caller must leave its run and let pc be dispatched.
    return 1;
}

// The debugger's poll, every 4096 interpreted instructions or so.
__attribute__((noinline, cold)) void debug_poll()
{
    debug_server_poll();
    debug_server_wait_if_paused();
}

// dirty_ram_chain_transfer's last rules where they need calls: a target
// whose dirtiness takes the bitmaps, the debugger's poll.
__attribute__((noinline)) int chain_transfer_tail(uint32_t t, uint32_t block_steps, const DirtyChain* chain)
{
    if (!dirty_ram_is_dirty_fast(t))
        return 0;
    // The low 12 bits are smaller than the block's length just when the count passed a multiple of
    // 4096 in this block. A block of 10 ending at 4100 leaves 4, which is below 10, so it polls; a
    // following block of 20 ends at 4120, leaving 24, and does not.
    if (((g_dirty_ram_insns_run - chain->insns0) & 0xFFF) < block_steps)
        debug_poll();
    return 1;
}

[[noreturn]] void recursion_trip()
{
    // Set before the crash report, so that any dispatch made while reporting does not trip the
    // guard again.
    s_rec_guard = 1;
    trap_crash("dispatch recursion guard tripped \xE2\x80\x94 runaway self-call (see dispatch_depth + dirty_block cycle "
               "for the recursing PC)");
}

// The translated game function at addr, counted as native nesting, with
// its function-level lockstep entry when one is armed.
int run_compiled(CPUState* ctx, uint32_t addr)
{
    g_mixed_depth++;
    const int lockstep = __builtin_expect(g_ls_func_armed != 0, 0) ? ls_func_enter(addr, 1) : 0;
    // The phase is put back afterwards because the caller may be interpreted code, which continues
    // in its own phase when the function returns.
    const int32_t phase = g_exec_phase;
    g_exec_phase = PSX_PHASE_TRANSLATED;
    const int ran = psx_dispatch_game_compiled(ctx, addr);
    g_exec_phase = phase;
    if (lockstep)
        ls_func_exit(addr, ctx, ran);
    g_mixed_depth--;
    return ran;
}

// The instruction guard: the run yields with pc at the next address.
void guard_yield(CPUState* ctx, uint32_t pc, uint32_t insn)
{
    g_unsupported_pc = pc;
    g_unsupported_insn = insn;
    g_unsupported_reason = "instruction guard";
    g_dirty_ram_guard_yields++;
    ctx->pc = pc;
    // A yield alone does not pump; only a long enough gap does. The pending load is committed
    // first, so an interrupt handler sees the register as the guest program would.
    if (g_dirty_ram_insns_run - s_last_dirty_irq_pump_insns > k_pump_gap) {
        commit_pending(ctx);
        dirty_ram_pump_boundary(ctx, pc, PSX_PUMP_GUARD);
    }
}

// Step 10: the interpreted run. Leaves the next address in pc; false when
// the very first step was refused.
bool interpret(CPUState* ctx, uint32_t addr, uint32_t ret, bool span, bool in_text, DirtyPcSlot* slot)
{
    const uint32_t phys = addr & k_phys;
    const uint32_t m = mirror_mask(phys);
    // Page of the code being run. Together with page_dirty it lets sequential flow within a dirty
    // page continue without another lookup.
    uint32_t cur_page = phys >> PSX_DIRTY_PAGE_SHIFT;
    bool page_dirty = dirty_ram_is_dirty(addr);
    // Spans and kernel code return to the dispatcher at every control transfer, so their next
    // address goes through all the routing again.
    const bool stop_on_transfer = span || (phys & m) < k_kernel_end;
    // Inside a span everything must stay interpreted, so translated code is entered from this run
    // only outside spans and only when the run began in game text.
    const bool handoff_ok = !span && in_text;
    const uint64_t insns0 = g_dirty_ram_insns_run;
    uint32_t steps = 0;
    uint32_t pc = addr;
    InterpExit ex;
    // Where no rule below can stop the run at a transfer by what the run is,
    // the interpreter goes on through the quiet ones itself.
    const DirtyChain chain{ret, insns0};
    const DirtyChain* const chained = stop_on_transfer || handoff_ok ? nullptr : &chain;
    const uint32_t* r = ctx->gpr;
    // Recorded before the first step, so the registers are those at entry. The sequence number is
    // taken and advanced in the same statement.
    g_dirty_ram_block_log = {g_dirty_ram_block_log_seq++, addr, r[k_ra], r[4], r[5], r[6], r[7], r[8], r[9], r[10],
                             r[k_sp], static_cast<uint32_t>(s_frame_count)};

    for (;;) {
        // The instruction guard covers the whole run: each call gets only what earlier calls have
        // left of it.
        const int kind = interp_run_chain(ctx, pc, ret, PSX_DIRTY_INSN_GUARD - steps, &ex, chained);
        steps += ex.steps;
        // The interpreter went through transfers by itself. dirty_ram_chain_transfer lets it do so
        // only for dirty targets, so the page it reached is known to be dirty.
        if (ex.chained_to != 0) {
            page_dirty = true;
            cur_page = (ex.chained_to & k_phys) >> PSX_DIRTY_PAGE_SHIFT;
        }

        if (kind == INTERP_REFUSED) {
            // Nothing has run yet, so the whole dispatch can still be refused and the caller can
            // try something else.
            if (steps <= 1)
                return false;
            // Instructions before this one have already taken effect, so the dispatch cannot be
            // refused any more. The place is recorded and pc becomes 0, which the dispatcher then
            // latches.
            g_dirty_ram_unsupported_midblock++;
            g_dirty_ram_last_unsupported_entry = {addr, ctx->gpr[k_ra], ctx->gpr[k_sp], g_dirty_ram_insns_run - insns0,
                                                  g_unsupported_pc, g_unsupported_insn, g_unsupported_reason};
            ctx->pc = 0;
            break;
        }

        if (kind == INTERP_SEQUENTIAL) {
            pc = ex.next;
            const uint32_t p = pc & k_phys;
            // Translated code is preferred as soon as flow reaches an address where it is valid.
            // This comes before the test for the return address, so such an address is entered
            // natively even when it is ret.
            if (handoff_ok && psx_game_text_native_ok_full(pc) && interp_enter_compiled(ctx, pc)) {
                g_dirty_ram_native_handoffs++;
                break;
            }
            // A ret of 0 means the caller gave no return address. Otherwise the run ends here with
            // the pending load committed, and due interrupts are delivered at the return address.
            if (ret != 0 && pc == ret) {
                ctx->pc = ret;
                commit_pending(ctx);
                dirty_ram_pump_boundary(ctx, ret, PSX_PUMP_RETURN);
                break;
            }
            // Just past a patched kernel range, where the translated kernel may take over again. A
            // load still in its delay slot keeps the run interpreted, since native code would not
            // see it land.
            if (!interp_ld_delay_pending() && p < k_kernel_end && psx_kernel_patch_range_ends_at(p) &&
                psx_kernel_bless_dispatchable(p)) {
                g_dirty_ram_native_handoffs++;
                ctx->pc = pc;
                break;
            }
            const uint32_t page = p >> PSX_DIRTY_PAGE_SHIFT;
            bool go_on = false;
            // Still in the same dirty page, so no lookup is needed. When page_dirty is false, as
            // in a page that is only partly dirty, each block end asks again.
            if (page_dirty && page == cur_page) {
                go_on = true;
            } else if (dirty_ram_is_dirty_fast(pc)) {
                go_on = true;
                if (page != cur_page)
                    page_dirty = true;
            } else if (psx_game_address_in_text(pc) && !psx_game_text_native_ok(pc)) {
                // Clean game text whose translation does not hold here must still be interpreted.
                // Clearing page_dirty makes the next block end look it up again.
                go_on = true;
                page_dirty = false;
            }
            cur_page = page;
            // Clean code outside these cases is not this run's business: the dispatcher gets the
            // address back after a pump.
            if (!go_on) {
                commit_pending(ctx);
                ctx->pc = pc;
                dirty_ram_pump_boundary(ctx, pc, PSX_PUMP_SEQUENTIAL);
                break;
            }
            if (steps >= PSX_DIRTY_INSN_GUARD) {
                guard_yield(ctx, pc, ex.last_insn);
                break;
            }
            continue;
        }

        // A control transfer.
        if (g_psx_call_bail)
            break;
        // Handled before pc is read, because the check may change where execution goes on.
        if (g_rfe_escape_pending)
            psx_rfe_escape_check(ctx);
        const uint32_t t = ctx->pc;
        // The result is not used: the condition below tests the bail flag and a moved pc itself,
        // along with the other reasons to stop.
        if (t != 0)
            pump_boundary(ctx, t, PSX_PUMP_TRANSFER);
        const uint32_t tp = t & k_phys;
        // Execution goes on in this loop only at a dirty address outside the kernel that is not
        // the return address. Everything else is left in pc for the dispatcher.
        // dirty_ram_chain_transfer applies the same stops, so a change here must be made there as
        // well.
        if (g_psx_call_bail || ((ctx->pc ^ t) & k_phys) != 0 || stop_on_transfer || t == 0 || t == ret ||
            (tp & mirror_mask(tp)) < k_kernel_end || !dirty_ram_is_dirty_fast(t))
            break;
        // From here the target is known to be interpretable, but native overlay code, translated
        // game code and mod hooks still come first, in this order.
        if (g_overlay_native_candidates != 0 && overlay_loader_is_candidate(tp) && overlay_loader_dispatch(ctx, t)) {
            g_dirty_ram_native_handoffs++;
            break;
        }
        if (handoff_ok && interp_enter_compiled(ctx, t))
            break;
        if (g_psx_mod_function_entry_hooks != 0 && psx_mod_function_entry(ctx, t))
            break;
        page_dirty = true;
        cur_page = tp >> PSX_DIRTY_PAGE_SHIFT;
        if (((g_dirty_ram_insns_run - insns0) & 0xFFF) < ex.last_steps)
            debug_poll();
        if (steps >= PSX_DIRTY_INSN_GUARD) {
            guard_yield(ctx, t, ex.last_insn);
            break;
        }
        // pc still holds the address the last interpreter call started from, so the record shows
        // where flow came from and where it goes.
        g_dirty_ram_flow_log = {g_dirty_ram_flow_log_seq++, pc, t, r[k_ra], r[4], r[5], r[6], r[7], r[k_sp],
                                static_cast<uint32_t>(s_frame_count)};
        pc = t;
    }

    g_dirty_ram_blocks_run++;
    if (slot)
        slot->insns += g_dirty_ram_insns_run - insns0;
    // The next dispatch compares its address with this one; when they match it continues this run
    // and is not counted as a fresh entry.
    g_dirty_interp_chain_target = ctx->pc;
    return true;
}

}  // namespace

extern "C" {

// The rules of interpret() at a transfer, in their order, where each is
// quiet; whatever is done before a 0 the dispatcher does again to the same
// effect (the pump's count). Charges still in the batch (a run nested in
// translated code) are left to the pump, which makes them first.
int dirty_ram_chain_transfer(CPUState* ctx, uint32_t block_steps, const DirtyChain* chain)
{
    const uint32_t t = ctx->pc;
    // Joined with | instead of || so that the usual case costs a single branch. A set flag, a pc
    // of 0 or the caller's return address all need the dispatcher's own handling.
    if (g_psx_call_bail | g_rfe_escape_pending | (t == 0) | (t == chain->ret))
        return 0;
    s_last_dirty_irq_pump_insns = g_dirty_ram_insns_run;
    if (!pump_may_skip() || g_psx_cyc_batch != 0 || !irq_quiet(ctx))
        return 0;
    const uint32_t tp = t & k_phys;
    // The mirror is folded before the kernel test, as in interpret(). Any registered overlay
    // candidate or mod hook ends chaining altogether, because only the dispatcher asks them.
    const uint32_t o = tp & mirror_mask(tp);
    if (o < k_kernel_end || (g_overlay_native_candidates | g_psx_mod_function_entry_hooks) != 0)
        return 0;
    // RAM from the overlay floor up to the installed size is accepted without a dirtiness lookup,
    // provided no debugger poll falls due in this block. All other targets take the slower tail.
    if (tp < PSX_RAM_BUFFER_SIZE && o >= g_overlay_region_floor && o < g_psx_ram_size &&
        ((g_dirty_ram_insns_run - chain->insns0) & 0xFFF) >= block_steps)
        return 1;
    return chain_transfer_tail(t, block_steps, chain);
}

int32_t dirty_ram_recursion_limit(void)
{
    // Read once and kept. An unset or empty variable gives the default, and values at or below the
    // minimum give the minimum.
    if (s_rec_limit < 0) {
        const char* v = std::getenv("PSX_RECURSION_LIMIT");
        int32_t n = PSX_RECURSION_LIMIT_DEFAULT;
        if (v && *v) {
            n = std::atoi(v);
            if (n < PSX_RECURSION_LIMIT_MIN + 1)
                n = PSX_RECURSION_LIMIT_MIN;
        }
        s_rec_limit = n;
    }
    return s_rec_limit;
}

// Steps 5 to 13 of a dispatch, with the phase set.
static int dispatch_interpreted(CPUState* ctx, uint32_t addr, uint32_t ret);

int dirty_ram_dispatch(CPUState* ctx, uint32_t addr, uint32_t ret)
{
    // 1. Runaway recursion stops the process once.
    if (!s_rec_guard && g_psx_dispatch_depth > dirty_ram_recursion_limit())
        recursion_trip();
    // 2-3.
    fntrace_maybe_mark_game_started(ctx, addr);
    if (addr == k_site_264)
        site_step(&g_site_dd264);
    else if (addr == k_site_954)
        site_step(&g_site_dd954);
    // 4. A jump to the scheduler or an exception frame may leave from inside;
    // whoever it reaches sets the phase again, so no frame here needs undoing.
    const int32_t phase = g_exec_phase, active = g_dirty_interp_active;
    // Set before routing, so whatever is reached from here sees the interpreter's phase unless it
    // sets another, as run_compiled does.
    g_exec_phase = PSX_PHASE_INTERP;
    g_dirty_interp_active = 1;
    const int handled = dispatch_interpreted(ctx, addr, ret);
    g_exec_phase = phase;
    g_dirty_interp_active = active;
    return handled;
}

// Gives the dispatch row of addr when a full dispatch would do nothing before reaching translated
// code: no depth trip, watched site, sentinel, span or marking by the function trace, and a valid
// translation. Each test stands for a step of dirty_ram_dispatch, so a step added ahead of the
// translated code there needs a test here too.
const GameDispatchRow* dirty_ram_direct_row(uint32_t addr)
{
    if ((!s_rec_guard && g_psx_dispatch_depth > dirty_ram_recursion_limit()) || addr == k_site_264 ||
        addr == k_site_954 || addr == PSX_EXC_RETURN_SENTINEL || in_span(addr & k_phys) ||
        !fntrace_entry_is_plain(addr) || !psx_game_text_native_ok(addr))
        return nullptr;
    return psx_game_lookup(addr);
}

void dirty_ram_note_pc_zero(CPUState* ctx, uint32_t addr) { latch_pczero(ctx, addr); }

static int dispatch_interpreted(CPUState* ctx, uint32_t addr, uint32_t ret)
{
    const uint32_t phys = addr & k_phys;
    const uint32_t m = mirror_mask(phys);

    // 5. The exception-return sentinel.
    if (addr == PSX_EXC_RETURN_SENTINEL) {
        g_sentinel_reach_dirty++;
        // Cleared first, so pc stays 0 and is latched below unless one of the two ways out
        // supplies an address.
        ctx->pc = 0;
        if (psx_get_in_exception()) {
            psx_exception_longjmp();
        } else if (g_async_rfe_resume_pc != 0) {
            g_async_rfe_fire_count++;
            ctx->pc = g_async_rfe_resume_pc;
        }
        if (ctx->pc == 0)
            latch_pczero(ctx, addr);
        return 1;
    }

    // 6. Outside a span: translated code, then native overlay code.
    const bool span = in_span(phys);
    bool in_text = true;
    if (!span) {
        if (psx_game_text_native_ok(addr) && run_compiled(ctx, addr)) {
            if (ctx->pc == 0)
                latch_pczero(ctx, addr);
            return 1;
        }
        // Game text that was not run natively is noted as a miss, with its caller. The answer is
        // also kept for admission in step 7 and for the handoffs in interpret().
        in_text = psx_game_address_in_text(addr) != 0;
        if (in_text)
            psx_segment_miss_note(addr, psx_game_is_function_entry, ctx->gpr[k_ra], ctx->gpr[k_sp],
                                  static_cast<uint32_t>(s_frame_count));
        if (g_overlay_native_candidates != 0 && overlay_loader_dispatch(ctx, addr))
            return 1;
    }

    // 7. Admission: dirty or game text; clean RAM only where a word that
    // decodes is declared code.
    if (!dirty_ram_is_dirty(addr) && !in_text) {
        // Clean RAM is admitted at or above the overlay floor, or between the end of the kernel
        // and the start of the text image. The kernel, the stretch from the text image to the
        // floor, and anything past installed RAM are refused.
        const uint32_t p = phys & m;
        if (p >= g_psx_ram_size || (p < g_overlay_region_floor && (p < k_kernel_end || p >= g_text_image_lo)))
            return 0;
        uint32_t w;
        if (!interp_fetch(addr, &w) || !dirty_ram_word_looks_decodable(w))
            return 0;
        // Only the one word that was checked is declared code, not the block that follows it.
        dirty_ram_mark_executable_range(p, 4);
    }

    // 8. Entry bookkeeping.
    DirtyPcSlot* slot = nullptr;
    // Dispatches inside a span leave the statistics, mod hooks and chain target alone; they only
    // clear the record of an unsupported instruction.
    if (!span) {
        if (phys < k_kernel_end || phys >= g_overlay_region_floor || dirty_ram_is_dirty(addr))
            g_dirty_window_dispatches++;
        g_unsupported_seen = 0;
        if (g_psx_mod_function_entry_hooks != 0 && psx_mod_function_entry(ctx, addr))
            return 1;
        slot = stats_slot(phys);
        if (slot)
            slot->dispatches++;
        note_dispatch_bits(addr);
        // A fresh entry is one that does not continue where the previous run stopped. The CRC of
        // the resident code and the caller are taken only then, so they describe the latest fresh
        // entry of the slot.
        if (addr != g_dirty_interp_chain_target) {
            g_dirty_ram_fresh_entries++;
            if (slot) {
                slot->fresh++;
                uint32_t valid = 0;
                slot->crc = psx_overlay_resident_crc_at(phys, &valid);
                slot->crc_valid = static_cast<uint8_t>(valid != 0);
                slot->r31 = ctx->gpr[k_ra];
            }
        }
        // Used up by this dispatch, so a later entry to the same address counts as fresh unless a
        // run ends there again.
        g_dirty_interp_chain_target = 0;
    } else {
        g_unsupported_seen = 0;
    }

    // 9. Entry poll.
    bool interrupted = false;
    if (entry_poll_on()) {
        const uint32_t sr = ctx->cop0[PSX_COP0_SR];
        // Bits 0 and 10 of SR (0x401) are the interrupt enable and the mask bit of the hardware
        // interrupt line; both must be set for delivery. The counter on the right advances only
        // when the left side is false, so entries that poll for a pending interrupt do not count
        // towards the 64.
        if (((i_stat & i_mask) != 0 && !psx_get_in_exception() && (sr & 0x401u) == 0x401u) ||
            (++s_interp_entry_poll & 63u) == 0) {
            // pc must hold the entry address during the check, so that a changed pc afterwards can
            // only mean the check moved execution.
            ctx->pc = addr;
            s_last_dirty_irq_pump_insns = g_dirty_ram_insns_run;
            psx_check_interrupts_at(ctx, addr);
            if (ctx->pc == 0)
                ctx->pc = addr;
            // An interrupt took over before the first instruction, so the run is skipped and pc is
            // left for the dispatcher. It becomes the chain target, so the next dispatch there is
            // not counted as fresh.
            if (((ctx->pc ^ addr) & k_phys) != 0) {
                g_dirty_ram_blocks_run++;
                g_dirty_interp_chain_target = ctx->pc;
                interrupted = true;
            }
        }
    }

    // 10-11. The run.
    if (!interrupted && !interpret(ctx, addr, ret, span, in_text, slot)) {
        // Even a refused run commits, so that a load left pending from before does not linger.
        commit_pending(ctx);
        return 0;
    }
    commit_pending(ctx);

    // 12-13.
    if (ctx->pc == 0)
        latch_pczero(ctx, addr);
    // Taken after the run, so it is the stretch of interpreted instructions since the last pump.
    // The maximum is kept even when the gap is too short to force one.
    const uint64_t gap = g_dirty_ram_insns_run - s_last_dirty_irq_pump_insns;
    if (gap > g_dirty_pump_max_gap_insns)
        g_dirty_pump_max_gap_insns = gap;
    if (gap > k_pump_gap) {
        s_last_dirty_irq_pump_insns = g_dirty_ram_insns_run;
        g_dirty_pump_count++;
        const uint32_t pc = ctx->pc;
        pump_site(ctx, pc, PSX_PUMP_PERIODIC);
        // The check came back with no address, so execution continues where the run had left it. A
        // pc that was 0 before is not an asynchronous return and stays 0.
        if (ctx->pc == 0 && pc != 0) {
            g_async_rfe_fire_count++;
            ctx->pc = pc;
        }
    }
    return 1;
}

int dirty_ram_pump_boundary(CPUState* ctx, uint32_t pc, int32_t site) { return pump_boundary(ctx, pc, site); }
void dirty_ram_pump_mark(void) { s_last_dirty_irq_pump_insns = g_dirty_ram_insns_run; }


void dirty_ram_irq_ambient_resync_after_restore(void)
{
    // The gap is an unsigned difference, so a mark above the restored counter would wrap to a huge
    // gap and force a pump at once.
    s_last_dirty_irq_pump_insns = g_dirty_ram_insns_run;
    s_interp_entry_poll = 0;
}

int dirty_ram_interp_is_active(void) { return g_dirty_interp_active; }
uint32_t psx_exec_phase(void) { return static_cast<uint32_t>(g_exec_phase); }

// ---- spans ---------------------------------------------------------------------------------------------

int dirty_ram_in_span(uint32_t phys) { return in_span(phys) ? 1 : 0; }
void dirty_ram_span_get(uint32_t* lo, uint32_t* hi)
{
    // Either pointer may be null when the caller wants only one bound.
    if (lo)
        *lo = s_span_lo;
    if (hi)
        *hi = s_span_hi;
}
void dirty_ram_span_set(uint32_t lo, uint32_t hi)
{
    s_span_lo = lo;
    s_span_hi = hi;
    // Whether an address runs natively depends on the bounds, as dirty_ram_direct_row shows, so
    // the generation moves with each change of them.
    g_text_guard_gen++;
}
void dirty_ram_span_last_failure(DirtySpanFailure* out)
{
    if (out)
        *out = s_span_failure;
}

// Runs guest code from start until pc equals end, keeping everything inside the range interpreted
// while calls out of it go through the normal dispatcher. Returns 1 when end was reached;
// otherwise 0, with the reason in s_span_failure and pc where execution stopped. For a rejected
// range pc is not touched.
int dirty_ram_run_span(CPUState* ctx, uint32_t start, uint32_t end, uint64_t budget)
{
    // Both ends must be word-aligned, lie in the same segment and be in ascending order. A nonzero
    // s_span_hi means a span is already running, and spans do not nest.
    if (!ctx || s_span_hi != 0 || (start ^ end) > k_phys || ((start | end) & 3u) || (start & k_phys) >= (end & k_phys)) {
        s_span_failure = {PSX_SPAN_INVALID, start, start, end, 0, 0, 0};
        return 0;
    }
    s_span_lo = start & k_phys;
    s_span_hi = end & k_phys;
    g_text_guard_gen++;
    ctx->pc = start;
    const uint64_t insns0 = g_dirty_ram_insns_run;
    int32_t reason = PSX_SPAN_OK;
    uint32_t callee_pc = 0;
    for (;;) {
        const uint32_t pc = ctx->pc, ra = ctx->gpr[k_ra];
        if (pc == end)
            break;
        if (pc == 0) {
            reason = PSX_SPAN_PC_ZERO;
            break;
        }
        if (g_psx_call_bail) {
            reason = PSX_SPAN_BAIL;
            break;
        }
        if (in_span(pc & k_phys)) {
            // Tested between dispatches only, so a run may exceed the budget by what one dispatch
            // executes.
            if (g_dirty_ram_insns_run - insns0 > budget) {
                reason = PSX_SPAN_BUDGET;
                break;
            }
            // end is passed as the return address, so the interpreter also stops when flow simply
            // falls through to it.
            if (!dirty_ram_dispatch(ctx, pc, end)) {
                reason = PSX_SPAN_REFUSED;
                break;
            }
            continue;
        }
        // Left the span: only as a call made from inside it, run natively.
        uint32_t call = 0;
        // A call leaves the address after its delay slot in ra, so the calling instruction lies 8
        // bytes before it. With ra at 0x80012348 the word at 0x80012340 must be a JAL (opcode 3)
        // or a JALR (function 9), and it must lie in the span.
        const bool site_in = in_span((ra - 8) & k_phys);
        if (!site_in || !(ra == end || in_span(ra & k_phys)) || !interp_fetch(ra - 8, &call) ||
            !((call >> 26) == 3 || ((call >> 26) == 0 && (call & 63u) == 9))) {
            reason = PSX_SPAN_LEFT;
            break;
        }
        // Cleared so that a nonzero pc after the call can only come from the callee. Both 0 and
        // the return address count as a normal return.
        ctx->pc = 0;
        psx_dispatch_call(ctx, pc, ra);
        if (g_psx_call_bail) {
            reason = PSX_SPAN_BAIL;
            break;
        }
        if (ctx->pc != 0 && ctx->pc != ra) {
            reason = PSX_SPAN_CALLEE_ESCAPED;
            callee_pc = ctx->pc;
            break;
        }
        ctx->pc = ra;
    }
    // The bounds are released on every way out of the loop; otherwise the next span would be
    // rejected and the range would stay interpreted.
    s_span_lo = s_span_hi = 0;
    g_text_guard_gen++;
    commit_pending(ctx);
    if (reason == PSX_SPAN_OK)
        return 1;
    s_span_failure = {reason, ctx->pc, start, end, ctx->gpr[k_ra], callee_pc, g_dirty_ram_insns_run - insns0};
    return 0;
}

// ---- calls between interpreted and native code ----------------------------------------------------------

int is_local_dirty_target(uint32_t addr) { return local_dirty_target(addr); }

int dirty_ram_word_looks_decodable(uint32_t w) { return word_looks_decodable(w); }


// Checks after a native call that the callee came back to ret with the stack pointer it was given.
// Returns 0 when the caller may go on and 1 when it must unwind with pc as the next address.
int psx_call_contract(CPUState* ctx, uint32_t ret, uint32_t sp)
{
    uint32_t* r = ctx->gpr;
    if (g_psx_call_bail) {
        // A bail is under way and has reached the frame it was looking for: same return address
        // and same stack pointer. It ends here and the caller continues as after a normal return.
        if (ctx->pc == ret && r[k_sp] == sp) {
            g_psx_bail_resolved++;
            g_psx_call_bail = 0;
            ctx->pc = 0;
            return 0;
        }
        return 1;
    }
    // The callee came back somewhere else, as after a thread switch or a non-local jump. The bail
    // starts here, and the frames above unwind until one of them matches.
    if (r[k_sp] != sp || r[k_ra] != ret) {
        g_psx_call_bail = 1;
        g_psx_bail_first++;
        psx_bail_record(ret, sp, r[k_ra], r[k_sp]);
        ctx->pc = r[k_ra];
        return 1;
    }
    return 0;
}

// Delivers due interrupts at the return address of a call. Returns 0 with the address in *next and
// pc as it was on entry, or 1 when execution moved elsewhere and pc or the bail flag says where to
// go. It follows pump_boundary but has to keep the caller's pc.
int dirty_ram_finish_call_return(CPUState* ctx, uint32_t ret, uint32_t* next)
{
    const uint32_t saved = ctx->pc;
    ctx->pc = ret;
    s_last_dirty_irq_pump_insns = g_dirty_ram_insns_run;
    if (!pump_quiet(ctx) && !psx_interrupts_checked_at_current_cycle(ret))
        pump_site(ctx, ret, PSX_PUMP_CALL_RETURN);
    if (g_psx_call_bail)
        return 1;
    if (ctx->pc == 0 && ret != 0) {
        ctx->pc = ret;
        g_async_rfe_fire_count++;
    }
    if (((ctx->pc ^ ret) & k_phys) != 0)
        return 1;
    ctx->pc = saved;
    *next = ret;
    return 0;
}

}  // extern "C"

namespace {

// interp_enter_compiled past the test whether target is runnable natively.
__attribute__((noinline)) int enter_compiled(CPUState* ctx, uint32_t target)
{
    // Both settings are read on first use. Without a value the stack limit is 700 KiB; anything
    // below 65, including text that atoi turns into 0, gives 64.
    if (s_mixed_owner < 0) {
        const char* v = std::getenv("PSX_MIXED_OWNER");
        s_mixed_owner = !(v && v[0] == '0');
        const char* kb = std::getenv("PSX_MIXED_STACK_KB");
        int32_t n = kb && *kb ? std::atoi(kb) : 700;
        s_mixed_stack_kb = n < 65 ? 64 : n;
    }
    // Too deep on the host stack: the dispatcher runs the callee from a
    // shallow one instead.
    if (s_mixed_owner && KestravinV4::host_stack_in_use() > static_cast<size_t>(s_mixed_stack_kb) * 1024u) {
        // Reported as handled with the bail flag set, so the callers unwind their host frames; the
        // target has not run yet and waits in pc.
        ctx->pc = target;
        g_psx_call_bail = 1;
        return 1;
    }
    return run_compiled(ctx, target);
}

inline int enter_compiled_if_native(CPUState* ctx, uint32_t target)
{
    if (target == k_site_954)
        site_step(&g_site_interp);
    // 0 means the target was not entered and the caller must find another way to run it.
    return psx_game_text_native_ok(target) ? enter_compiled(ctx, target) : 0;
}

}  // namespace

extern "C" {

int interp_enter_compiled(CPUState* ctx, uint32_t target) { return enter_compiled_if_native(ctx, target); }

int dispatch_nonlocal_call(CPUState* ctx, uint32_t target, uint32_t ret, uint32_t* next)
{
    // Without a BIOS back end nothing can run a nested call: the enclosing
    // dispatcher takes the callee from pc.
    if (!psx_bios_active || !psx_bios_active->dispatch_call) {
        ctx->pc = target;
        g_nl_exit_code = 12;
        return 1;
    }
    // Cleared so that a nonzero pc afterwards shows that the callee did not return to its caller.
    ctx->pc = 0;
    const int32_t phase = g_exec_phase;
    g_exec_phase = PSX_PHASE_TRANSLATED;
    psx_dispatch_call(ctx, target, ret);
    g_exec_phase = phase;
    if (g_psx_call_bail) {
        g_nl_exit_code = 11;
        return 1;
    }
    // The callee left for another address, which the enclosing dispatcher takes from pc.
    if (ctx->pc != 0) {
        g_nl_exit_code = 12;
        return 1;
    }
    g_nl_exit_code = 13;
    const int st = dirty_ram_finish_call_return(ctx, ret, next);
    if (st == 0)
        ctx->pc = 0;
    return st;
}

}  // extern "C"

namespace {

// The call rule; code, when given, gets the call/return watch's outcome.
inline __attribute__((always_inline)) int call_rule(CPUState* ctx, uint32_t pc, uint32_t target, int jalr,
                                                    uint32_t* next, int32_t* code)
{
    // The return address is past the call and its delay slot. The stack pointer is taken before
    // the callee runs, for psx_call_contract to compare afterwards.
    const uint32_t ret = pc + 8, sp = ctx->gpr[k_sp];
    // Lockstep replay, precise mode and spans never nest a call on the host stack: the target goes
    // to pc and the run ends as at a plain jump.
    if (g_ls_replay_active || g_precise_mode || in_span(pc & k_phys)) {
        ctx->pc = target;
        if (code)
            *code = 1;
        return 1;
    }
    // Native code sees the registers as they are after the call.
    dirty_ram_ld_delay_flush(ctx);
    ctx->pc = 0;
    const int compiled = enter_compiled_if_native(ctx, target);
    if (compiled || (g_overlay_native_candidates != 0 && overlay_loader_call_native(ctx, target))) {
        const int32_t base = compiled ? 2 : 7;
        // The order matters: the contract is checked only when there is no bail and pc is 0. The
        // values 0, 1 and 2 name a bail, a stray pc and a broken contract; -1 means the callee
        // returned properly.
        const int32_t left = g_psx_call_bail ? 0 : ctx->pc != 0 ? 1 : psx_call_contract(ctx, ret, sp) ? 2 : -1;
        if (left >= 0) {
            if (code)
                *code = base + left;
            return 1;
        }
        const int st = dirty_ram_finish_call_return(ctx, ret, next);
        // Outcomes start at 2 for translated code and at 7 for overlay code. A clean return is
        // thus 5 or 10, and 256 is added when the pump at the return address moved execution: 261
        // or 266.
        if (code)
            *code = base + 3 + 256 * st;
        return st;
    }
    const bool local = local_dirty_target(target);
    // A JAL to dirty RAM whose first word does not decode goes to the general dispatcher. For a
    // JALR the word is not tested, so a dirty target above the kernel is interpreted in any case.
    if (!local || (!jalr && !word_looks_decodable(interp_fetch_word(target)))) {
        const int st = dispatch_nonlocal_call(ctx, target, ret, next);
        if (code)
            *code = g_nl_exit_code + (g_nl_exit_code == 13 && st == 1 ? 256 : 0);
        return st;
    }
    // The callee is interpreted by the enclosing run, without a host frame of its own; its later
    // return is an ordinary jump.
    ctx->pc = target;
    if (code)
        *code = 14;
    return 1;
}

// A JALR from the call/return watch's window, kept with its outcome.
__attribute__((noinline)) int call_rule_watched(CPUState* ctx, uint32_t pc, uint32_t target, uint32_t* next)
{
    const int32_t slot = callret_begin(ctx, pc, target);
    int32_t code = 0;
    const int st = call_rule(ctx, pc, target, 1, next, &code);
    callret_end(slot, ctx, code);
    return st;
}

}  // namespace

extern "C" {

int interp_call_rule(CPUState* ctx, uint32_t pc, uint32_t target, int jalr, uint32_t* next)
{
    // The watch is off when its window is empty. A JAL never goes through it.
    if (__builtin_expect(jalr && g_callret_lo < g_callret_hi, 0))
        return call_rule_watched(ctx, pc, target, next);
    return call_rule(ctx, pc, target, jalr, next, nullptr);
}

// ---- diagnostics ------------------------------------------------------------------------------------------

void dirty_ram_log_marker(uint32_t pc, uint32_t value, uint32_t a)
{
    // A frozen log keeps its last record and its sequence number.
    if (g_insn_log_frozen)
        return;
    DirtyInsnLogRecord& e = g_dirty_ram_insn_log;
    e = {};
    e.seq = g_dirty_ram_insn_log_seq++;
    e.pc = pc;
    e.insn = value;
    e.target = a - 56u;
    e.frame = static_cast<uint32_t>(s_frame_count);
}

int dirty_ram_block_log_latest(DirtyBlockLogRecord* out)
{
    const DirtyBlockLogRecord& r = g_dirty_ram_block_log;
    const uint64_t n = psx_relaxed_load(g_dirty_ram_block_log_seq);
    // With the counter at 8 the newest record must carry number 7. A counter of 0 means nothing
    // has been logged yet, and any other number means a record is being written.
    if (n == 0 || psx_relaxed_load(r.seq) != n - 1)
        return 0;
    *out = {n - 1,
            psx_relaxed_load(r.target),
            psx_relaxed_load(r.ra),
            psx_relaxed_load(r.a0),
            psx_relaxed_load(r.a1),
            psx_relaxed_load(r.a2),
            psx_relaxed_load(r.a3),
            psx_relaxed_load(r.t0),
            psx_relaxed_load(r.t1),
            psx_relaxed_load(r.t2),
            psx_relaxed_load(r.sp),
            psx_relaxed_load(r.frame)};
    // A record written meanwhile may have mixed its fields with these.
    return psx_relaxed_load(g_dirty_ram_block_log_seq) == n && psx_relaxed_load(r.seq) == n - 1;
}

}  // extern "C"
