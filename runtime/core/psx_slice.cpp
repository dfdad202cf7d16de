// Precise slices: a translated block whose run would carry an interrupt past
// the instruction it falls due at is interpreted instead, one instruction at
// a time with the interrupt tested after each, until execution reaches an
// address the dispatcher can enter again.
#include "runtime/core/psx_slice.h"

#include <cstdlib>

#include "runtime/core/psx_dirty_dispatch.h"
#include "runtime/core/psx_dirty_ram.h"
#include "runtime/core/psx_dispatch.h"
#include "runtime/core/psx_interp.h"
#include "runtime/core/psx_interrupts.h"
#include "runtime/core/psx_translated.h"

extern "C" {
// Set while a slice runs; psx_slice_block_impl then declines further requests, which keeps slices
// from nesting.
int32_t g_precise_mode = 0;

uint64_t g_slice_fired = 0;
uint64_t g_slice_irq_taken = 0;
uint32_t g_slice_entry_deliverable = 0;
uint32_t g_slice_last_block = 0;
uint32_t g_slice_last_first_pc = 0;
uint32_t g_slice_last_first_insn = 0;
uint32_t g_slice_last_committed = 0;
uint32_t g_slice_last_istat = 0;
uint32_t g_slice_last_imask = 0;
uint32_t g_slice_last_sr = 0;
uint32_t g_slice_exit_pc = 0;
uint32_t g_slice_exit_reason = 0;
uint32_t g_slice_exit_iter = 0;
uint32_t g_slice_exit_dispatchable = 0;
uint32_t g_slice_exit_dirty = 0;
uint32_t g_slice_exit_in_text = 0;
uint32_t g_slice_exit_want = 0;
}

namespace {

// Bounds loop turns, not instructions: an interrupt taken at the head uses a turn without
// executing anything.
constexpr uint32_t k_step_limit = 200000;

// Read on the first call that gets past the entry tests: -1 unread.
int s_slice_always = -1;
uint32_t s_slice_margin = 0;

void read_settings()
{
    const char* a = std::getenv("PSX_PRECISE_ALWAYS");
    s_slice_always = a && a[0] == '1';
    // Decimal; anything that is not a non-negative number gives 0.
    s_slice_margin = 0;
    if (const char* m = std::getenv("PSX_PRECISE_MARGIN")) {
        char* end = nullptr;
        const long long v = std::strtoll(m, &end, 10);
        // Larger values saturate: 5000000000 becomes 0xFFFFFFFF, which makes every eligible block
        // a slice.
        if (end != m && v > 0)
            s_slice_margin = v > 0xFFFFFFFFll ? 0xFFFFFFFFu : static_cast<uint32_t>(v);
    }
}

bool deliverable(const CPUState* ctx) { return psx_irq_deliverable(ctx, psx_get_in_exception()) != 0; }

// Where the dispatcher takes over again: outside the game's text, code
// written to, or the entry of a translated function.
bool dispatchable(uint32_t pc)
{
    return !psx_game_address_in_text(pc) || dirty_ram_is_dirty(pc) || psx_game_is_function_entry(pc);
}

// Takes the deliverable interrupt with pc as the resume address; returns
// where execution goes on (0: an asynchronous return found nothing).
uint32_t take_interrupt(CPUState* ctx, uint32_t pc)
{
    // Recorded before psx_check_interrupts, which may change these registers and ctx->pc.
    g_slice_last_committed = pc;
    g_slice_last_istat = i_stat;
    g_slice_last_imask = i_mask;
    g_slice_last_sr = ctx->cop0[PSX_COP0_SR];
    dirty_ram_ld_delay_flush(ctx);
    ctx->pc = pc;
    // The pump site and resume address describe this one check only: the former gets its old value
    // back, the latter returns to 0.
    const uint32_t site = g_cosim_dirty_pump_site;
    g_cosim_dirty_pump_site = PSX_PUMP_SLICE;
    g_dirty_safe_resume_pc = pc;
    dirty_ram_pump_mark();
    psx_check_interrupts(ctx);
    g_cosim_dirty_pump_site = site;
    g_dirty_safe_resume_pc = 0;
    g_slice_irq_taken++;
    return ctx->pc;
}

// Interprets from block on and leaves the next address in ctx->pc. At most one interrupt is taken
// per slice: once handler is set, both tests are off and each new address is checked for a way
// out.
int run_slice(CPUState* ctx, uint32_t block)
{
    g_slice_fired++;
    g_slice_entry_deliverable = deliverable(ctx);
    g_slice_last_block = block;
    g_slice_last_first_pc = block;
    g_slice_last_first_insn = interp_fetch_word(block);
    g_slice_exit_reason = g_slice_exit_iter = g_slice_exit_want = 0;
    g_slice_exit_dirty = static_cast<uint32_t>(dirty_ram_is_dirty(block) != 0);
    g_slice_exit_in_text = static_cast<uint32_t>(psx_game_address_in_text(block) != 0);
    ctx->pc = block;
    // Kept in locals so that the caller's mode, activity flag and phase return on every exit path.
    const int32_t saved_mode = g_precise_mode, saved_active = g_dirty_interp_active, saved_phase = g_exec_phase;
    g_precise_mode = 1;
    g_dirty_interp_active = 1;
    g_exec_phase = PSX_PHASE_INTERP;

    uint32_t pc = block, iter = 0, steps = 0, reason = 0, want = 0;
    bool handler = false;
    for (; iter < k_step_limit; iter++) {
        // Catches an interrupt already due at the block's head; one that falls due later is caught
        // right after its instruction.
        if (!handler && deliverable(ctx)) {
            const uint32_t to = take_interrupt(ctx, pc);
            // With 0 returned, pc stays at the interrupted address and execution goes on from
            // there.
            if (to != 0)
                pc = to;
            else
                g_async_rfe_fire_count++;
            if (dispatchable(pc)) {
                reason = 1;
                want = 1;
                break;
            }
            handler = true;
            continue;
        }
        g_unsupported_seen = 0;
        uint32_t next = pc + 4;
        const int st = exec_one_fetched(ctx, pc, interp_fetch_word(pc), &next);
        g_dirty_ram_insns_run++;
        steps++;
        // pc has not moved yet, so the slice exits on the refused instruction itself.
        if (g_unsupported_seen) {
            g_unsupported_seen = 0;
            reason = 2;
            break;
        }
        bool transfer = st == 1;
        // A status of 1 means control moved and ctx->pc holds the target; otherwise next, preset
        // to pc + 4, is the address to follow.
        pc = transfer ? ctx->pc : next;
        if (!handler && deliverable(ctx)) {
            const uint32_t to = take_interrupt(ctx, pc);
            if (to != 0)
                pc = to;
            handler = true;
            // Counts as a transfer, so the address after the interrupt is tested for dispatch in
            // this same turn.
            transfer = true;
            want = 1;
        }
        ctx->pc = pc;
        if (g_psx_call_bail) {
            reason = 3;
            break;
        }
        want = 0;
        // Straight-line code runs on without the dispatch test, even across a function entry.
        // Otherwise a slice could end before its block had passed the due instruction.
        if (!handler && !transfer)
            continue;
        if (dispatchable(pc)) {
            reason = 1;
            want = 1;
            break;
        }
    }
    if (iter >= k_step_limit && reason == 0)
        reason = 4;

    // No load delay may stay pending when the interpreter hands over.
    dirty_ram_ld_delay_flush(ctx);
    ctx->pc = pc;
    g_slice_exit_pc = pc;
    g_slice_exit_reason = reason;
    g_slice_exit_iter = steps;
    g_slice_exit_want = want;
    g_slice_exit_dispatchable = dispatchable(pc);
    g_slice_exit_dirty = static_cast<uint32_t>(dirty_ram_is_dirty(pc) != 0);
    g_slice_exit_in_text = static_cast<uint32_t>(psx_game_address_in_text(pc) != 0);
    g_precise_mode = saved_mode;
    g_dirty_interp_active = saved_active;
    g_exec_phase = saved_phase;
    // 1 for every exit reason, so the caller goes on from ctx->pc and does not run the block
    // natively.
    return 1;
}

}  // namespace

extern "C" {

const char* psx_precise_slice_init_from_env(void)
{
    const char* v = std::getenv("PSX_PRECISE_SLICE");
    g_psx_precise_slice = v && v[0] == '1';
    return v;
}

int psx_slice_block_impl(CPUState* ctx, uint32_t block, uint32_t block_cycles, int32_t force)
{
    // Tested first, so that with slices off a block costs only this check and the settings stay
    // unread.
    if (!g_psx_precise_slice || g_precise_mode || psx_get_in_exception())
        return 0;
    if (s_slice_always < 0)
        read_settings();
    bool slice = s_slice_always || force != 0 || deliverable(ctx);
    if (!slice) {
        // Summed in 64 bits so that a large margin cannot wrap. With 40 block cycles and a margin
        // of 10, an event 50 cycles away slices the block and one 51 away does not.
        const uint64_t reach = static_cast<uint64_t>(block_cycles) + s_slice_margin;
        slice = reach >= 0xFFFFFFFFull || cycles_to_next_event() <= reach;
    }
    return slice ? run_slice(ctx, block) : 0;
}

}  // extern "C"
