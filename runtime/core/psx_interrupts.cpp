// Interrupt controller and exception delivery: the pending lines and their
// CAUSE mirror, the vblank clock, the interrupt check that translated code
// runs at every block end, and the guest interrupt exception with its return
// by jump.
//
// deliver() arms exception_jmpbuf and runs the handler as a nested dispatch.
// Everything it must put back is written into its Entry record before the
// buffer is armed and only read after the jump lands, so nothing depends on
// registers a longjmp may have clobbered; no object with a destructor lives
// in the frames a jump abandons.
#include "runtime/core/psx_interrupts.h"

#include <csetjmp>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "debug/debug_hooks.h"
#include "mods/mod_runtime.h"
#include "overlay/overlay_loader.h"
#include "runtime/cdrom/cdrom_ports.h"
#include "runtime/core/psx_cycle_scale.h"
#include "runtime/core/psx_dirty_dispatch.h"
#include "runtime/core/psx_dispatch.h"
#include "runtime/core/psx_dma.h"
#include "runtime/core/psx_idle.h"
#include "runtime/core/psx_interrupts_internal.h"
#include "runtime/core/psx_lockstep.h"
#include "runtime/core/psx_memory.h"
#include "runtime/core/psx_mmio.h"
#include "runtime/core/psx_relaxed.h"
#include "runtime/core/psx_scheduler.h"
#include "runtime/core/psx_timers.h"
#include "runtime/core/psx_timing.h"
#include "runtime/core/psx_traps.h"
#include "runtime/gpu/gpu.h"
#include "runtime/sio/sio.h"
#include "runtime/spu/spu.h"
#include "state/savestate.h"
#include "state/selfcheck.h"

extern "C" {
// ---- escape state shared with the dispatchers, the scheduler and the traps ----
int32_t g_exc_escape_reason = 0;
int32_t g_rfe_escape_pending = 0;
void* g_exception_owner_fiber = nullptr;
int32_t g_pending_exception_longjmp = 0;
uint64_t g_exc_setjmp_epoch = 0;
uint32_t g_exception_real_epc = 0;
uint32_t g_dirty_safe_resume_pc = 0;
uint32_t g_cosim_dirty_pump_site = 0;
// Non-zero while an exception or a deferred thread switch is in progress,
// idle-loop skipping watches the checks, or a poller waits for its turn:
// translated code then checks interrupts at every block end.
uint32_t g_psx_irq_busy = 0;

// ---- the interrupt-context ring --------------------------------------------------
IrqContextRecord g_irqctx_ring[PSX_IRQCTX_RING_SIZE];
uint64_t g_irqctx_seq = 0;
}

// ---- the controller and delivery (psx_interrupts_internal.h) ------------------------
InterruptsState g_interrupts_state;

namespace {

// ---- the host's side: the CAUSE word mirrored into, the audio pump, the
// innermost handler's frame, host calls in progress -----------------------------------
uint32_t* s_cause_ptr = nullptr;
PsxAudioPumpFn s_midframe_audio_pump = nullptr;
jmp_buf exception_jmpbuf;
int32_t s_host_call_depth = 0;
// A vblank waits while a memory-card transfer moves, up to this many frames.
constexpr uint32_t k_card_hold_frames = 10;

// ---- environment switches: -1 unread ------------------------------------------------
int s_spu_sample_events = -1;
int s_clear_resume_latch = -1;
int s_same_thread_restore = -1;
int s_defer_switch = -1;

// ---- counters ---------------------------------------------------------------------------
uint64_t s_total_checks = 0;
uint32_t s_fast_maintenance = 0;
// What the fast paths' count skipped to bring a waiting poller's turn
// forward; the count reported leaves it out.
uint32_t s_fast_skipped = 0;
// The pollers waiting for a turn (psx_irq_want_poll), one bit each.
uint32_t s_poll_wanted = 0;
uint64_t s_path_entry = 0, s_path_fast_sr = 0, s_path_fast_none = 0, s_path_evaluation = 0;
uint64_t s_need_defer = 0, s_need_irq = 0, s_skip_none = 0, s_skip_sr = 0, s_skip_cooldown = 0, s_skip_nested = 0;
uint64_t s_gate_depth = 0, s_gate_rfe_pending = 0, s_gate_escape_reason = 0, s_gate_iec = 0;
uint64_t s_exception_entries = 0, s_reentry_blocks = 0, s_call_bail_anomalies = 0;
uint32_t dispatch_count = 0;
PsxIrqStats s_stats{};
// What the event ring last heard from the check: I_STAT, and the reason
// delivery was held back (0 after a delivery).
uint32_t s_ev_istat = 0;
uint8_t s_ev_gate = 0;
uint64_t s_spu_sample_events_run = 0;

constexpr uint32_t k_sentinel = PSX_EXC_RETURN_SENTINEL;
constexpr uint32_t k_phys = 0x1FFFFFFFu;
constexpr uint32_t k_sr_iec = 0x1u, k_sr_im2 = 0x400u, k_sr_bev = 0x400000u;
constexpr uint32_t k_cause_ip2 = 1u << 10, k_cause_exccode = 0x7Cu, k_soft_irqs = 0x300u;
constexpr uint32_t k_boot_vector = 0xBFC00180u;
constexpr uint32_t k_vector_words = 0x80000080u;
constexpr uint32_t k_watch_word = 0x80079D44u;  // the title's word the ring records
constexpr uint32_t k_spu_sample_period = 768;
constexpr uint32_t k_v0 = 2, k_v1 = 3, k_sp = 29, k_ra = 31;
// Pollers run on every 16384th check of the fast paths.
constexpr uint32_t k_poll_mask = 0x3FFFu;
// g_psx_irq_busy: bit 0 a handler or deferred switch, bit 1 the idle-loop
// watch, bit 2 a poller waiting.
constexpr uint32_t k_busy_idle = 2u, k_busy_poll = 4u;

// Outcomes of the delivery decision.
enum : int { k_none = 0, k_deliver = 0x100, k_nested = 0x201, k_cooldown = 0x202, k_iec_clear = 0x203,
             k_masked = 0x204 };

// Thread events of the debug server's thread log.
enum : uint32_t { EV_SWITCH_AT_EXIT = 30, EV_SWITCH_DEFERRED = 31, EV_DEFERRED_DONE = 32, EV_DEFERRED_DROPPED = 33 };

uint32_t enabled_pending() { return i_stat & i_mask & PSX_IRQ_LINE_MASK; }

// Event-ring kinds and the vblank's source.
enum : uint16_t { k_ev_deliver = 1, k_ev_gate = 2, k_ev_istat_raise = 3, k_ev_istat_change = 4, k_ev_enq = 9,
                  k_ev_deq = 10 };
enum : uint8_t { k_ev_src_vblank = 16 };
// Why delivery is held back: a handler is running, the post-exception delay,
// interrupts off in SR, nothing SR unmasks pending.
enum : uint8_t { k_gate_nested = 1, k_gate_cooldown = 2, k_gate_sr = 3, k_gate_none = 4 };

inline void note_gate(uint8_t reason)
{
    if (reason != s_ev_gate) [[unlikely]] {
        s_ev_gate = reason;
        event_ring_record(k_ev_gate, reason);
    }
}

// Bit 1: idle-loop skipping watches every check, so none may be skipped.
// Bit 2: a poller waits for a check to stand at.
void busy_refresh()
{
    g_psx_irq_busy = static_cast<uint32_t>(g_interrupts_state.in_exception | g_interrupts_state.defer_switch_pending) |
                     (psx_idle_skip_is_enabled() ? k_busy_idle : 0u) | (s_poll_wanted ? k_busy_poll : 0u);
}

// The fast paths poll when their count's low bits wrap: moved to the edge,
// the next fast check polls, at no cost to the checks nobody waits for.
void bring_fast_poll_forward()
{
    s_fast_skipped += k_poll_mask - (s_fast_maintenance & k_poll_mask);
    s_fast_maintenance |= k_poll_mask;
}
uint64_t now() { return psx_get_cycle_count(); }

// The card transfer is seen to move from here on.
void remember_sio_progress()
{
    g_interrupts_state.last_sio_seq_seen = sio_get_seq();
    g_interrupts_state.last_sio_progress_cycle = now();
}

int env_atoi_or(const char* name, int fallback)
{
    const char* v = std::getenv(name);
    return v && *v ? std::atoi(v) : fallback;
}

bool clear_resume_latch()
{
    if (s_clear_resume_latch < 0)
        s_clear_resume_latch = env_atoi_or("PSX_EXC_CLEAR_RESUME_LATCH", 1) != 0;
    return s_clear_resume_latch != 0;
}

int same_thread_restore_mode()
{
    if (s_same_thread_restore < 0) {
        const int v = env_atoi_or("PSX_SAME_THREAD_RESTORE", -1);
        // Netplay and the self-check, which would choose mode 3, are absent.
        s_same_thread_restore = v >= 0 && v <= 3 ? v : 1;
    }
    return s_same_thread_restore;
}

bool defer_switch_enabled()
{
    if (s_defer_switch < 0) {
        const char* v = std::getenv("PSX_DEFER_SWITCH");
        s_defer_switch = !(v && v[0] == '0');
    }
    return s_defer_switch != 0;
}

bool spu_sample_events_enabled()
{
    if (s_spu_sample_events < 0) {
        const char* v = std::getenv("PSX_SPU_SAMPLE_EVENTS");
        s_spu_sample_events = !(v && std::strcmp(v, "0") == 0);
    }
    return s_spu_sample_events != 0;
}

// The guest's SPU interrupt enable (SPU control bit 6) gates the sample
// event: only then can a sound-RAM address raise an interrupt mid-frame.
bool spu_irq_enabled() { return (spu_ctrl_read() & 0x40u) != 0; }

bool in_rom_region(uint32_t a) { return (a & 0x1FF80000u) == 0x1FC00000u; }

// The savestate, netplay, self-check and rewind pollers and the debug
// server's poll run here with the PC where execution resumes; the savestate
// and self-check pollers are the ones built. One that still waits gets the
// next check too. Kept out of line: the checks that poll are few.
[[gnu::cold, gnu::noinline]] void run_pollers(CPUState* ctx, uint32_t pc)
{
    savestate_poll(ctx, pc);
    psx_selfcheck_poll(ctx, pc);
    debug_server_poll();
    if (s_poll_wanted)
        bring_fast_poll_forward();
}

uint32_t check_resume_pc()
{
    return g_dirty_safe_resume_pc ? g_dirty_safe_resume_pc : g_interrupts_state.compiled_interrupt_resume_pc;
}

// A check with nothing to deliver is where idle-loop skipping looks at the
// guest; a skip may bring a line due. True (pending updated) when it did.
bool idle_observe(CPUState* ctx, uint32_t& pending)
{
    if (!(g_psx_irq_busy & k_busy_idle))
        return false;
    InterruptsState& st = g_interrupts_state;
    const uint32_t pc = check_resume_pc();
    st.last_interrupt_check_pc = pc;
    st.last_interrupt_check_cycle = now();
    psx_idle_note_check(ctx, pc);
    pending = enabled_pending();
    return pending != 0;
}

// Steps 7 and 8 of the check share this: the check is counted and stamped.
uint32_t count_check()
{
    const uint32_t pc = check_resume_pc();
    g_interrupts_state.last_interrupt_check_pc = pc;
    g_interrupts_state.last_interrupt_check_cycle = now();
    ls_suppress_begin();
    s_total_checks++;
    return pc;
}

void thread_event(uint32_t kind, CPUState* ctx, uint32_t from, uint32_t to, uint32_t pc)
{
    debug_server_log_thread_event(kind, ctx, from, to, pc);
}

void clear_deferral()
{
    InterruptsState& st = g_interrupts_state;
    st.defer_switch_pending = 0;
    busy_refresh();
    st.defer_switch_target = 0;
    st.defer_switch_from = 0;
}

// A guest thread switch postponed by a delivery; true when the check must end.
bool perform_deferred_switch(CPUState* ctx)
{
    InterruptsState& st = g_interrupts_state;
    const uint32_t from = st.defer_switch_from, target = st.defer_switch_target;
    if (from == 0 || target == 0 || psx_sched_current_tcb(ctx) != from) {
        clear_deferral();
        thread_event(EV_DEFERRED_DROPPED, ctx, from, target, ctx->pc);
        return false;
    }
    // The switch needs a place to resume the old thread at; wait for one.
    // The second dispatcher's pumps at a block boundary are such places
    // (interpreted code resumes anywhere through dispatch); the one after a
    // native call returned sits inside an instruction and is not, and an
    // interpreted loop must not keep the other thread waiting for good.
    const uint32_t pc = st.last_interrupt_check_pc;
    const uint32_t site = g_cosim_dirty_pump_site;
    if ((site != 0 && (site == PSX_PUMP_CALL_RETURN || site > PSX_PUMP_PERIODIC)) || pc == 0 || (pc & 3u) ||
        !psx_is_dispatchable(pc))
        return false;
    if (overlay_loader_shadow_native_thread_switch_bail())
        return true;
    clear_deferral();
    psx_save_context_to_tcb(ctx, from, pc);
    psx_sched_set_current_tcb(ctx, target);
    thread_event(EV_DEFERRED_DONE, ctx, from, target, pc);
    st.compiled_interrupt_resume_pc = 0;
    g_sched_escape = {PSX_SCHED_SWITCH, target, 0};
    psx_scheduler_jump_to_loop("deferred thread switch");
}

int decide(const CPUState* ctx, bool count_gates)
{
    InterruptsState& st = g_interrupts_state;
    const uint32_t sr = ctx->cop0[PSX_COP0_SR];
    const uint32_t pending = enabled_pending();
    const uint32_t sw = ctx->cop0[PSX_COP0_CAUSE] & sr & k_soft_irqs;
    if (!pending && !sw)
        return k_none;
    if (st.in_exception) {
        // One level of nesting at most, and only into a handler that
        // re-enabled interrupts and has not returned yet.
        uint64_t* gate = nullptr;
        if (st.exception_nest_depth > 1)
            gate = &s_gate_depth;
        else if (g_rfe_escape_pending)
            gate = &s_gate_rfe_pending;
        else if (g_exc_escape_reason != 0)
            gate = &s_gate_escape_reason;
        else if (!(sr & k_sr_iec))
            gate = &s_gate_iec;
        if (gate) {
            if (count_gates) {
                (*gate)++;
                s_reentry_blocks++;
            }
            return k_nested;
        }
    }
    if (st.post_exception_cooldown_until != 0) {
        if (now() < st.post_exception_cooldown_until)
            return k_cooldown;
        st.post_exception_cooldown_until = 0;
    }
    if (!(sr & k_sr_iec))
        return k_iec_clear;
    if (((sr & k_sr_im2) && pending) || sw)
        return k_deliver;
    return k_masked;
}

// EPC for the resume PC the check was given: the exception-return sentinel
// when there is none the dispatcher could resume at.
bool epc_usable(uint32_t pc)
{
    if (pc & 3u)
        return false;
    return (pc & k_phys) < g_psx_ram_size || (in_rom_region(pc) && psx_is_dispatchable(pc));
}

// What a delivery must put back; written before the jump buffer is armed.
struct Entry {
    uint32_t sr, istat, pending, epc, tcb;
    uint32_t gpr[32], hi, lo;
    uint8_t was_in_exception;
    uint8_t latch_cleared;
    void* owner_fiber;
    int32_t pending_unwind;
    uint32_t safe_resume_pc;
    int32_t dispatch_depth;
    int32_t bb_defer;
    int32_t host_call_depth;
    int32_t uncharged;  // an uncharged host call was running at entry
    ModFunctionEntryContext mod;
    uint64_t cycle;
    IrqContextRecord* rec;
    jmp_buf outer;
};

void put_back_registers(CPUState* ctx, const Entry& e)
{
    std::memcpy(ctx->gpr, e.gpr, sizeof e.gpr);
    ctx->hi = e.hi;
    ctx->lo = e.lo;
}

void account_handler_cycles(const Entry& e)
{
    const uint64_t c = now() - e.cycle;
    s_stats.handler_cycles += c;
    s_stats.handler_exits++;
    if (e.pending == 0)
        s_stats.line_cycles[11] += c;
    for (uint32_t l = 0; l <= PSX_IRQ_LIGHTPEN; l++)
        if (e.pending & (1u << l))
            s_stats.line_cycles[l] += c;
}

[[gnu::noinline]] void deliver(CPUState* ctx)
{
    InterruptsState& st = g_interrupts_state;
    Entry e;
    e.sr = ctx->cop0[PSX_COP0_SR];
    e.pending = enabled_pending();
    e.cycle = now();

    // 1. Count it and open its ring record.
    s_stats.delivered++;
    if (e.pending & (1u << PSX_IRQ_VBLANK))
        s_stats.vblanks_delivered++;
    if (e.pending & (1u << PSX_IRQ_CDROM))
        s_stats.cdrom_delivered++;
    if (e.pending == 0)
        s_stats.line_deliveries[11]++;
    for (uint32_t l = 0; l <= PSX_IRQ_LIGHTPEN; l++)
        if (e.pending & (1u << l))
            s_stats.line_deliveries[l]++;
    IrqContextRecord& rec = g_irqctx_ring[g_irqctx_seq % PSX_IRQCTX_RING_SIZE];
    rec = IrqContextRecord{};
    rec.seq = g_irqctx_seq++;
    rec.cycle = e.cycle;
    rec.frame = static_cast<uint32_t>(s_frame_count);
    rec.istat = i_stat;
    rec.imask = i_mask;
    rec.sr = e.sr;
    psx_peek_word(k_watch_word, &rec.d44);
    rec.cdrom_active = g_dma_exec_depth != 0 && g_dma_cur_ch == 3;
    rec.vblank = e.pending & 1u;
    rec.dma_depth = g_dma_exec_depth;
    e.rec = &rec;
    ls_note_exception_entry();

    // 2. Enter.
    e.was_in_exception = st.in_exception;
    st.exception_nest_depth++;
    psx_relaxed_store(st.in_exception, uint8_t{1});
    busy_refresh();
    s_exception_entries++;
    e.istat = i_stat;

    // 3. The R3000 entry: ExcCode 0 (interrupt), the mode stack pushed.
    ctx->cop0[PSX_COP0_CAUSE] &= ~k_cause_exccode;
    psx_irq_refresh_cause_ip2();
    ctx->cop0[PSX_COP0_SR] = (e.sr & ~0x3Fu) | ((e.sr & 0xFu) << 2);
    g_rfe_escape_pending = 0;

    // 4. EPC.
    uint32_t want = check_resume_pc();
    if (want == 0 && psx_scheduler_top_level_resume_active()) {
        const uint32_t pc = ctx->pc;
        if (pc != 0 && !(pc & 3u) && ((pc & k_phys) < g_psx_ram_size || in_rom_region(pc)))
            want = pc;
    }
    int32_t reason = 0;
    e.epc = want;
    if (!epc_usable(want)) {
        // Nothing to resume at: the sentinel's dispatch is the return.
        e.epc = k_sentinel;
        psx_host_write_word(k_sentinel, 0);
        reason = 3;
    }
    ctx->cop0[PSX_COP0_EPC] = e.epc;
    g_exception_real_epc = e.epc;
    event_ring_record_aux(k_ev_deliver, 0, e.epc);
    s_ev_gate = 0;
    g_exc_escape_reason = reason;
    rec.take_pc = want;
    rec.real_epc = e.epc;
    rec.entry_sp = ctx->gpr[k_sp];
    rec.pump_site = g_cosim_dirty_pump_site;

    // 5. The interrupted registers and thread.
    std::memcpy(e.gpr, ctx->gpr, sizeof e.gpr);
    e.hi = ctx->hi;
    e.lo = ctx->lo;
    e.tcb = psx_sched_current_tcb(ctx);

    // 6. The vector. With BEV clear the jump stub at 0x80000080 is not run:
    // its lui/addiu pair names the handler, and its register gets the address
    // the stub would have left in it.
    uint32_t vector = k_boot_vector;
    if (!(e.sr & k_sr_bev)) {
        const uint32_t w0 = ctx->read_word(k_vector_words), w1 = ctx->read_word(k_vector_words + 4);
        vector = (w0 << 16) + static_cast<uint32_t>(static_cast<int32_t>(static_cast<int16_t>(w1 & 0xFFFFu)));
        const uint32_t r = (w1 >> 16) & 31u;
        if (r != 0)
            ctx->gpr[r] = vector;
    }

    // 7. Latches the handler must not inherit.
    e.owner_fiber = g_exception_owner_fiber;
    e.pending_unwind = g_pending_exception_longjmp;
    g_exception_owner_fiber = psx_fiber_current();
    if (g_psx_call_bail) {
        s_call_bail_anomalies++;
        g_psx_call_bail = 0;
    }
    e.latch_cleared = clear_resume_latch();
    e.safe_resume_pc = g_dirty_safe_resume_pc;
    if (e.latch_cleared)
        g_dirty_safe_resume_pc = 0;
    e.dispatch_depth = g_psx_dispatch_depth;
    g_psx_dispatch_depth = 0;
    e.bb_defer = g_psx_cyc_bb_defer;
    std::memcpy(e.outer, exception_jmpbuf, sizeof e.outer);
    mod_runtime_function_entry_context_save(&e.mod);
    e.host_call_depth = s_host_call_depth;
    e.uncharged = psx_cycle_uncharged_active();
    const uint64_t epoch = ++g_exc_setjmp_epoch;

    // 8. Run the handler; a state restore inside it dispatches the new pc
    // from this same frame.
    volatile uint32_t target = vector;
    volatile uint32_t redirects = 0;
    for (;;) {
        const int jumped = setjmp(exception_jmpbuf);
        if (jumped == 0) {
            psx_dispatch(ctx, target);
            break;
        }
        mod_runtime_function_entry_context_restore(&e.mod);
        overlay_loader_shadow_escape_fixup(epoch);
        s_host_call_depth = e.host_call_depth;
        // An uncharged host call begun inside the handler was left by the
        // jump: its guest time stays charged.
        if (!e.uncharged)
            psx_cycle_uncharged_abandon();
        g_psx_dispatch_depth = 0;
        // A jump from inside a translated function (a state restore, the
        // kernel's ChangeThread fallback) skipped its exit sequence.
        g_psx_cyc_bb_defer = e.bb_defer;
        if (jumped != 2)
            break;
        redirects = redirects + 1;
        target = ctx->pc;
    }

    // Exit 1. Put back what the handler ran without.
    g_exception_owner_fiber = e.owner_fiber;
    g_pending_exception_longjmp = e.pending_unwind;
    std::memcpy(exception_jmpbuf, e.outer, sizeof e.outer);
    if (e.latch_cleared)
        g_dirty_safe_resume_pc = e.safe_resume_pc;
    g_psx_dispatch_depth = e.dispatch_depth;

    // 2. Whether the interrupted registers come back.
    reason = g_exc_escape_reason;
    const uint32_t tcb_out = psx_sched_current_tcb(ctx);
    const bool same_tcb = e.tcb != 0 && e.tcb == tcb_out;
    const bool at_epc = ((ctx->pc ^ e.epc) & k_phys) == 0;
    const bool returned = reason == 1 || reason == 2;
    bool restore = false;
    switch (same_thread_restore_mode()) {
    case 3: restore = same_tcb && returned; break;
    case 2: restore = e.epc != 0 && reason != 3 && same_tcb && at_epc; break;
    case 1: restore = e.epc != 0 && reason != 3 && at_epc; break;
    default: break;
    }
    if (same_tcb && e.epc == k_sentinel && returned) {
        restore = true;
        if (psx_scheduler_top_level_resume_active()) {
            const uint32_t pc = st.compiled_interrupt_resume_pc ? st.compiled_interrupt_resume_pc
                                                                : st.last_interrupt_check_pc;
            if (pc != 0)
                ctx->pc = pc;
        } else {
            ctx->pc = 0;
        }
    }

    // 3. Close the ring record.
    rec.exit_pc = ctx->pc;
    rec.exit_reason = static_cast<uint32_t>(reason);
    rec.same_thread = restore;
    rec.restored = restore || reason == 3;
    rec.v0_exit = ctx->gpr[k_v0];
    rec.v0_saved = e.gpr[k_v0];
    rec.v1_exit = ctx->gpr[k_v1];
    rec.v1_saved = e.gpr[k_v1];
    rec.ra_exit = ctx->gpr[k_ra];
    rec.ra_saved = e.gpr[k_ra];
    rec.redirects = redirects;
    rec.exit_cycle = now();
    account_handler_cycles(e);

    // 4-5. Registers, and the mode stack when the handler's RFE did not pop it.
    if (restore || reason == 3)
        put_back_registers(ctx, e);
    g_rfe_escape_pending = 0;
    g_exc_escape_reason = 0;
    uint32_t& sr = ctx->cop0[PSX_COP0_SR];
    if (!(sr & k_sr_iec))
        sr = (sr & ~0x3Fu) | ((sr >> 2) & 0xFu);
    psx_relaxed_store(st.in_exception, e.was_in_exception);
    busy_refresh();
    if (st.exception_nest_depth > 0)
        st.exception_nest_depth--;
    // A vblank held back while the handler ran is raised at the next charge.
    if (!st.in_exception && interrupts_cycles_to_vblank() == 0)
        psx_next_service_cycle = 0;

    // 6. A handler that acknowledged nothing would be re-entered for the
    // same lines at once: hold it off longer. A serviced pad/card port must
    // not wait, or the transfer times out.
    const uint32_t still = enabled_pending();
    if (still && i_stat == e.istat)
        st.post_exception_cooldown_until = now() + PSX_IRQ_COOLDOWN_UNACKED;
    else if ((still & (1u << PSX_IRQ_SIO0)) || ((e.istat & ~i_stat) & (1u << PSX_IRQ_SIO0)))
        st.post_exception_cooldown_until = 0;
    else
        st.post_exception_cooldown_until = now() + PSX_IRQ_COOLDOWN_NORMAL;

    // 7.
    ls_suppress_end();

    // 8. A handler that made another thread current switches to it.
    if (e.was_in_exception || !psx_hle_scheduler_enabled() || e.tcb == 0 || tcb_out == 0 || e.tcb == tcb_out ||
        ctx->read_word(tcb_out + PSX_TCB_STATUS) != PSX_TCB_IN_USE)
        return;
    if (overlay_loader_shadow_native_thread_switch_bail())
        return;
    const uint32_t epc = e.epc;
    if (defer_switch_enabled() && (epc & 0x1FFF0000u) != 0 && (g_call_unit_depth != 0 || g_psx_dispatch_depth != 0) &&
        epc != 0 && epc != k_sentinel && !(epc & 3u) && psx_is_dispatchable(epc)) {
        // Host frames of native code or an outer dispatcher are still live:
        // resume the interrupted thread and switch at a later check.
        put_back_registers(ctx, e);
        sr = e.sr;
        ctx->pc = epc;
        psx_sched_set_current_tcb(ctx, e.tcb);
        st.defer_switch_pending = 1;
        busy_refresh();
        st.defer_switch_from = e.tcb;
        st.defer_switch_target = tcb_out;
        st.compiled_interrupt_resume_pc = 0;
        thread_event(EV_SWITCH_DEFERRED, ctx, e.tcb, tcb_out, epc);
        return;
    }
    thread_event(EV_SWITCH_AT_EXIT, ctx, e.tcb, tcb_out, epc);
    st.compiled_interrupt_resume_pc = 0;
    g_sched_escape = {PSX_SCHED_SWITCH, tcb_out, 0};
    psx_scheduler_jump_to_loop("thread switch at exception exit");
}

// An unwind to the innermost exception; another fiber's frame is reached
// through that fiber, which performs the jump when it runs again.
void exception_unwind(int value)
{
    if (g_interrupts_state.exception_nest_depth == 0)
        return;
    void* owner = g_exception_owner_fiber;
    if (owner && owner != psx_fiber_current()) {
        g_pending_exception_longjmp = value;
        psx_fiber_switch(owner);
        return;
    }
    longjmp(exception_jmpbuf, value);
}

}  // namespace

extern "C" {

// ---- controller -----------------------------------------------------------------

void psx_irq_raise(uint32_t line, uint32_t source)
{
    if (g_device_trace_armed) [[unlikely]]
        device_trace_note(line, source);
    i_stat |= 1u << (line & 31u);
    psx_irq_refresh_cause_ip2();
}

void psx_irq_set_cause_ptr(uint32_t* cause)
{
    s_cause_ptr = cause;
    psx_irq_refresh_cause_ip2();
}

void psx_irq_refresh_cause_ip2(void)
{
    if (!s_cause_ptr)
        return;
    if (enabled_pending())
        *s_cause_ptr |= k_cause_ip2;
    else
        *s_cause_ptr &= ~k_cause_ip2;
}

// ---- init and savestates ------------------------------------------------------------

void interrupts_init(void)
{
    i_stat = 0;
    i_mask = 0;
    g_interrupts_state = InterruptsState{};
    remember_sio_progress();
    busy_refresh();
    g_psx_dispatch_depth = 0;
    g_exc_escape_reason = 0;
    g_rfe_escape_pending = 0;
    g_exception_owner_fiber = nullptr;
    g_pending_exception_longjmp = 0;
    g_exception_real_epc = 0;
    g_dirty_safe_resume_pc = 0;
    g_cosim_dirty_pump_site = 0;
    s_total_checks = 0;
    s_fast_maintenance = s_fast_skipped = 0;
    s_path_entry = s_path_fast_sr = s_path_fast_none = s_path_evaluation = 0;
    s_need_defer = s_need_irq = s_skip_none = s_skip_sr = s_skip_cooldown = s_skip_nested = 0;
    s_gate_depth = s_gate_rfe_pending = s_gate_escape_reason = s_gate_iec = 0;
    s_ev_istat = 0;
    s_ev_gate = 0;
    s_exception_entries = s_reentry_blocks = s_call_bail_anomalies = 0;
    dispatch_count = 0;
    s_stats = PsxIrqStats{};
    psx_irq_refresh_cause_ip2();
}

void interrupts_resync_after_restore(void)
{
    // The restore brought I_STAT, I_MASK and the vblank clock; nothing else
    // of a delivery or a check in progress survives it.
    const uint32_t since_vblank = g_interrupts_state.cycles_since_vblank;
    g_interrupts_state = InterruptsState{};
    g_interrupts_state.cycles_since_vblank = since_vblank;
    remember_sio_progress();
    busy_refresh();
    dispatch_count = 0;
    g_exc_escape_reason = 0;
    g_rfe_escape_pending = 0;
    s_fast_maintenance = s_fast_skipped = 0;
    s_total_checks = 0;
    g_dirty_safe_resume_pc = 0;
    g_ls_suppress_record = 0;
    gpu_vblank_clear_deferred_present();
    psx_irq_refresh_cause_ip2();
}

static void put_le32(uint8_t* p, uint32_t v)
{
    for (int i = 0; i < 4; i++)
        p[i] = static_cast<uint8_t>(v >> (8 * i));
}

static uint32_t get_le32(const uint8_t* p)
{
    return p[0] | (p[1] << 8) | (p[2] << 16) | (static_cast<uint32_t>(p[3]) << 24);
}

uint32_t interrupts_snapshot_save(uint8_t out[PSX_IRQ_SECTION_SIZE])
{
    put_le32(out, i_stat);
    put_le32(out + 4, i_mask);
    put_le32(out + 8, g_interrupts_state.cycles_since_vblank);
    return PSX_IRQ_SECTION_SIZE;
}

int interrupts_snapshot_load(const uint8_t* data, uint32_t size)
{
    if (!data || (size != PSX_IRQ_SECTION_SIZE && size != PSX_IRQ_SECTION_SIZE_OLD))
        return -1;
    i_stat = get_le32(data);
    i_mask = get_le32(data + 4);
    g_interrupts_state.cycles_since_vblank = size == PSX_IRQ_SECTION_SIZE ? get_le32(data + 8) : 0;
    psx_irq_refresh_cause_ip2();
    return 0;
}

// ---- vblank clock ----------------------------------------------------------------------

void interrupts_advance_cycles(uint32_t n)
{
    g_interrupts_state.cycles_since_vblank += n;
    interrupts_service_scheduled_events();
}

// Cycles a due vblank still waits for the card transfer in progress: until
// ten frames pass without a byte exchanged. 0 when it waits for nothing.
static uint32_t card_hold_cycles_left(void)
{
    if (!sio_card_protocol_active())
        return 0;
    const uint64_t limit = static_cast<uint64_t>(k_card_hold_frames) * g_psx_vblank_cycles;
    const uint64_t since = now() - g_interrupts_state.last_sio_progress_cycle;
    if (since >= limit)
        return 0;
    const uint64_t left = limit - since;
    return left > 0xFFFFFFFFu ? 0xFFFFFFFFu : static_cast<uint32_t>(left);
}

uint32_t interrupts_cycles_to_vblank(void)
{
    const uint32_t v = g_psx_vblank_cycles;
    // A held vblank is due when the hold runs out; every byte exchanged
    // before that is an event of its own that moves the hold.
    const uint32_t since = g_interrupts_state.cycles_since_vblank;
    return since >= v ? card_hold_cycles_left() : v - since;
}

uint32_t interrupts_get_cycles_since_vblank(void) { return g_interrupts_state.cycles_since_vblank; }
void interrupts_set_cycles_since_vblank(uint32_t cycles) { g_interrupts_state.cycles_since_vblank = cycles; }

void interrupts_service_scheduled_events(void)
{
    InterruptsState& st = g_interrupts_state;
    const uint32_t seq = sio_get_seq();
    if (seq != st.last_sio_seq_seen) {
        st.last_sio_seq_seen = seq;
        st.last_sio_progress_cycle = now();
    }
    // A vblank that falls inside a handler is raised once it has returned.
    if (st.in_exception || g_psx_vblank_cycles == 0)
        return;
    while (st.cycles_since_vblank >= g_psx_vblank_cycles) {
        // A card transfer that keeps moving holds the vblank back, so that
        // the guest's vblank work does not cut into it.
        if (card_hold_cycles_left() != 0)
            break;
        st.cycles_since_vblank -= g_psx_vblank_cycles;
        dispatch_count = 0;
        event_ring_record_aux(k_ev_deq, k_ev_src_vblank, static_cast<uint32_t>(psx_cycle_count));
        i_stat |= 1u << PSX_IRQ_VBLANK;
        psx_irq_refresh_cause_ip2();
        event_ring_record(k_ev_istat_raise, PSX_IRQ_VBLANK);
        event_ring_record_aux(k_ev_enq, k_ev_src_vblank,
                              static_cast<uint32_t>(psx_cycle_count + g_psx_vblank_cycles - st.cycles_since_vblank));
        if (g_device_trace_armed) [[unlikely]]
            device_trace_note(0, 0);
        s_stats.vblanks_raised++;
        gpu_vblank_tick();
        psx_guest_cycle_scale_vblank();
        if (s_midframe_audio_pump)
            s_midframe_audio_pump();
    }
}

uint32_t cycles_to_next_event(void)
{
    const uint32_t m = i_mask;
    uint32_t e = (m & (1u << PSX_IRQ_VBLANK)) ? interrupts_cycles_to_vblank() : 0xFFFFFFFFu;
    const uint32_t d[4] = {timers_cycles_to_irq(m), cdrom_cycles_to_irq(m), dma_cycles_to_irq(m), sio_cycles_to_irq(m)};
    for (uint32_t v : d)
        e = v < e ? v : e;
    // The devices answer from where they were last brought up to date.
    const uint64_t lag = psx_devices_lag();
    return e == 0xFFFFFFFFu ? e : e > lag ? e - static_cast<uint32_t>(lag) : 0;
}

// ---- SPU sample clock -------------------------------------------------------------------

void psx_set_midframe_audio_pump(PsxAudioPumpFn fn) { s_midframe_audio_pump = fn; }

uint32_t psx_spu_sample_event_cycles_to_next(void)
{
    if (!spu_sample_events_enabled() || !s_midframe_audio_pump || !spu_irq_enabled())
        return 0xFFFFFFFFu;
    return k_spu_sample_period - static_cast<uint32_t>(psx_cycle_count % k_spu_sample_period);
}

void psx_spu_sample_event_service(void)
{
    if (!spu_sample_events_enabled() || !s_midframe_audio_pump || !spu_irq_enabled() ||
        psx_cycle_count % k_spu_sample_period != 0)
        return;
    s_spu_sample_events_run++;
    s_midframe_audio_pump();
}

// ---- the check -------------------------------------------------------------------------------

void psx_check_interrupts(CPUState* ctx)
{
    InterruptsState& st = g_interrupts_state;
    if (g_psx_guest_time_frozen)
        return;
    psx_cyc_batch_flush();
    // Netplay's present and vblank-wait rules would come here; no session is
    // ever active in this build.
    s_path_entry++;
    if (i_stat != s_ev_istat) [[unlikely]] {
        s_ev_istat = i_stat;
        event_ring_record(k_ev_istat_change, 0);
    }
    const uint32_t sr = ctx->cop0[PSX_COP0_SR];
    uint32_t pending = enabled_pending();
    if (!st.in_exception && !st.defer_switch_pending && pending &&
        (sr & (k_sr_iec | k_sr_im2)) != (k_sr_iec | k_sr_im2)) {
        // Pending but masked by SR: the common state of a critical section.
        s_path_fast_sr++;
        note_gate(k_gate_sr);
        if ((++s_fast_maintenance & k_poll_mask) == 0)
            run_pollers(ctx, st.compiled_interrupt_resume_pc);
        return;
    }
    const uint32_t sw = ctx->cop0[PSX_COP0_CAUSE] & sr & k_soft_irqs;
    bool evaluate;
    if (st.in_exception) {
        if (!(sr & k_sr_iec))
            return;
        evaluate = true;
    } else if (st.defer_switch_pending) {
        evaluate = true;
    } else if (!pending && !sw && !idle_observe(ctx, pending)) {
        s_path_fast_none++;
        note_gate(k_gate_none);
        if ((++s_fast_maintenance & k_poll_mask) == 0)
            run_pollers(ctx, st.compiled_interrupt_resume_pc);
        return;
    } else {
        evaluate = !pending;  // software interrupts only
    }

    const uint32_t pc = count_check();
    if (!evaluate) {
        if ((s_total_checks & k_poll_mask) == 0 || s_poll_wanted)
            run_pollers(ctx, pc);
    } else {
        interrupts_service_scheduled_events();
        if (!st.in_exception)
            run_pollers(ctx, pc);
        if (st.defer_switch_pending && psx_hle_scheduler_enabled()) {
            if (perform_deferred_switch(ctx)) {
                ls_suppress_end();
                return;
            }
        } else {
            dispatch_count++;
        }
    }

    // A delivery's exit ends the counted check's suppression of lockstep
    // recording; a check that delivers nothing ends it here.
    s_path_evaluation++;
    const int d = decide(ctx, true);
    if (d == k_deliver) {
        deliver(ctx);
        return;
    }
    note_gate(d == k_none ? k_gate_none : d == k_nested ? k_gate_nested : d == k_cooldown ? k_gate_cooldown : k_gate_sr);
    ls_suppress_end();
}

void psx_check_interrupts_at(CPUState* ctx, uint32_t pc)
{
    InterruptsState& st = g_interrupts_state;
    const uint32_t saved = st.compiled_interrupt_resume_pc;
    st.compiled_interrupt_resume_pc = pc;
    psx_check_interrupts(ctx);
    st.compiled_interrupt_resume_pc = saved;
}

int psx_interrupts_checked_at_current_cycle(uint32_t pc)
{
    const InterruptsState& st = g_interrupts_state;
    return st.last_interrupt_check_cycle == now() && ((pc ^ st.last_interrupt_check_pc) & k_phys) == 0;
}

void psx_check_interrupts_dispatch_entry(CPUState* ctx, uint32_t pc)
{
    if (psx_interrupts_checked_at_current_cycle(pc))
        return;
    psx_check_interrupts_at(ctx, pc);
}

int psx_interrupt_delivery_needed(CPUState* ctx)
{
    if (g_psx_guest_time_frozen)
        return 0;
    if (g_interrupts_state.defer_switch_pending) {
        s_need_defer++;
        return 1;
    }
    switch (decide(ctx, false)) {
    case k_deliver: s_need_irq++; return 1;
    case k_none: s_skip_none++; break;
    case k_nested: s_skip_nested++; break;
    case k_cooldown: s_skip_cooldown++; break;
    default: s_skip_sr++; break;
    }
    return 0;
}

void psx_irq_refresh_busy(void) { busy_refresh(); }

void psx_irq_want_poll(uint32_t source, int on)
{
    const uint32_t before = s_poll_wanted;
    s_poll_wanted = on ? before | source : before & ~source;
    if (s_poll_wanted == before)
        return;
    busy_refresh();
    if (s_poll_wanted)
        bring_fast_poll_forward();
}

int psx_is_dispatchable(uint32_t pc) { return pc != 0 && pc != k_sentinel; }

// ---- escapes ---------------------------------------------------------------------------------

void psx_rfe_mark_escape(void)
{
    if (!g_interrupts_state.in_exception)
        return;
    g_rfe_escape_pending = 1;
    if (g_exc_escape_reason != 3)
        g_exc_escape_reason = 1;
}

void psx_rfe_escape_check(CPUState* ctx)
{
    if (!g_rfe_escape_pending || !g_interrupts_state.in_exception || ctx->pc == k_sentinel ||
        g_exception_owner_fiber != psx_fiber_current())
        return;
    g_rfe_escape_pending = 0;
    if (g_exc_escape_reason == 3)
        g_exc_escape_reason = 1;
    longjmp(exception_jmpbuf, 1);
}

void psx_exception_longjmp(void) { exception_unwind(1); }

void psx_restore_state_escape(void)
{
    if (g_interrupts_state.in_exception)
        exception_unwind(2);
}

// ---- resume latches ---------------------------------------------------------------------------

void psx_irq_clear_resume_latches(void)
{
    InterruptsState& st = g_interrupts_state;
    st.compiled_interrupt_resume_pc = 0;
    st.last_interrupt_check_pc = 0;
    st.last_interrupt_check_cycle = ~0ull;
}

int psx_irq_arm_compiled_resume_pc(uint32_t pc)
{
    if (pc == 0)
        return 1;
    if ((pc & 3u) == 0) {
        g_interrupts_state.compiled_interrupt_resume_pc = pc;
        g_interrupts_state.last_interrupt_check_pc = pc;
    }
    return 0;
}

// ---- host-call depth ---------------------------------------------------------------------------

void psx_snapshot_host_call_begin(void) { s_host_call_depth++; }

int32_t psx_snapshot_host_call_end(void)
{
    if (s_host_call_depth > 0)
        s_host_call_depth--;
    return s_host_call_depth;
}

void psx_snapshot_host_call_reset(void) { s_host_call_depth = 0; }
int32_t psx_snapshot_host_call_depth(void) { return s_host_call_depth; }
void psx_snapshot_host_call_restore(int32_t depth) { s_host_call_depth = depth; }

// ---- resume-context safety ------------------------------------------------------------------------

uint32_t psx_irq_resume_context_snapshot_pc(void) { return g_dirty_safe_resume_pc; }
uint32_t psx_irq_resume_context_snapshot_site(void) { return g_cosim_dirty_pump_site; }

int psx_irq_resume_context_snapshot_safe_at(uint32_t pc)
{
    ModFunctionEntryContext mod;
    mod_runtime_function_entry_context_save(&mod);
    if (mod.depth != 0 || s_host_call_depth != 0)
        return 0;
    const uint32_t site = g_cosim_dirty_pump_site;
    if (site == 0)
        return 1;
    if (g_interrupts_state.in_exception || g_call_unit_depth != 0 || g_psx_dispatch_depth > 1 || pc == 0 || (pc & 3u) ||
        g_dirty_safe_resume_pc == 0 || ((pc ^ g_dirty_safe_resume_pc) & k_phys) != 0 || site >= 7)
        return 0;
    // Site 5 resumes inside a sequence a restore cannot re-enter.
    static constexpr int k_site_safe[6] = {1, 1, 1, 1, 0, 1};
    return k_site_safe[site - 1];
}

int psx_irq_resume_context_snapshot_safe(void) { return psx_irq_resume_context_snapshot_safe_at(g_dirty_safe_resume_pc); }

// ---- query state -------------------------------------------------------------------------------------

// The phase sampler's thread asks too.
int psx_get_in_exception(void) { return psx_relaxed_load(g_interrupts_state.in_exception); }
uint64_t psx_exception_setjmp_epoch(void) { return g_exc_setjmp_epoch; }
uint32_t psx_last_irq_check_pc(void) { return g_interrupts_state.last_interrupt_check_pc; }
uint64_t psx_last_irq_check_cycle(void) { return g_interrupts_state.last_interrupt_check_cycle; }
uint32_t psx_compiled_irq_resume_pc(void) { return g_interrupts_state.compiled_interrupt_resume_pc; }
uint64_t psx_interrupt_total_checks(void) { return s_total_checks; }
uint32_t psx_interrupt_fast_maintenance(void) { return s_fast_maintenance - s_fast_skipped; }

// ---- diagnostics ---------------------------------------------------------------------------------------

void psx_get_freeze_diag(uint64_t out[6])
{
    // The freeze watchdog's thread asks while the emulation thread runs.
    const InterruptsState& st = g_interrupts_state;
    const uint64_t t = psx_relaxed_load(psx_cycle_count);
    const uint64_t until = psx_relaxed_load(st.post_exception_cooldown_until);
    out[0] = psx_relaxed_load(s_total_checks);
    out[1] = psx_relaxed_load(dispatch_count);
    out[2] = psx_relaxed_load(st.in_exception);
    out[3] = until > t ? until - t : 0;
    out[4] = psx_relaxed_load(s_exception_entries);
    out[5] = psx_relaxed_load(s_reentry_blocks);
}

void psx_interrupt_delivery_diag(uint64_t out[6])
{
    out[0] = s_need_defer;
    out[1] = s_need_irq;
    out[2] = s_skip_none;
    out[3] = s_skip_sr;
    out[4] = s_skip_cooldown;
    out[5] = s_skip_nested;
}

void psx_interrupt_check_path_diag(uint64_t out[6])
{
    out[0] = s_path_entry;
    out[1] = s_path_fast_sr;
    out[2] = s_path_fast_none;
    out[3] = s_total_checks;
    out[4] = s_path_evaluation;
    out[5] = s_stats.delivered;
}

void psx_irq_get_stats(PsxIrqStats* out)
{
    if (out)
        *out = s_stats;
}

uint64_t interrupts_cosim_hash(uint64_t seed)
{
    uint8_t bytes[13];
    put_le32(bytes, g_interrupts_state.cycles_since_vblank);
    for (int i = 0; i < 8; i++)
        bytes[4 + i] = static_cast<uint8_t>(g_interrupts_state.last_sio_progress_cycle >> (8 * i));
    bytes[12] = g_interrupts_state.in_exception;
    uint64_t h = seed;
    for (uint8_t b : bytes) {
        h ^= b;
        h *= 0x100000001B3ull;
    }
    return h;
}

void interrupts_cosim_dump(uint32_t* since_vblank, uint32_t* in_exc)
{
    if (since_vblank)
        *since_vblank = g_interrupts_state.cycles_since_vblank;
    if (in_exc)
        *in_exc = g_interrupts_state.in_exception;
}

void interrupts_log_last_vblank_irqctx(const char* tag)
{
    const uint64_t n = g_irqctx_seq < PSX_IRQCTX_RING_SIZE ? g_irqctx_seq : PSX_IRQCTX_RING_SIZE;
    for (uint64_t k = 1; k <= n; k++) {
        const IrqContextRecord& r = g_irqctx_ring[(g_irqctx_seq - k) % PSX_IRQCTX_RING_SIZE];
        if (!r.vblank)
            continue;
        std::fprintf(stderr,
                     "kestravin: rb irqctx %s vb seq=%llu cyc=%llu restored=%u same_thr=%u reason=%u exit_pc=%08x "
                     "epc=%08x v0_exit=%08x v0_saved=%08x v1_exit=%08x v1_saved=%08x\n",
                     tag ? tag : "?", static_cast<unsigned long long>(r.seq),
                     static_cast<unsigned long long>(r.cycle), r.restored, r.same_thread, r.exit_reason, r.exit_pc,
                     r.real_epc, r.v0_exit, r.v0_saved, r.v1_exit, r.v1_saved);
        return;
    }
}

}  // extern "C"
