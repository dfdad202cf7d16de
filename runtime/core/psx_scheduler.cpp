// The scheduler loop, the BIOS thread switch and the host fibers and clock it
// runs on.
//
// Control reaches the loop again by longjmp from deep inside translated code
// (a thread switch, a savestate resume, the lobby request). Translated code
// holds no host resources across runtime calls, so its frames are simply
// abandoned; the loop then puts back every counter those frames would have
// unwound. The frames that set or take a jump hold only plain data: no
// object with a destructor may live across one.
#include "runtime/core/psx_scheduler.h"

#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "debug/debug_hooks.h"
#include "mods/mod_runtime.h"
#include "overlay/overlay_loader.h"
#include "platform/clock.h"
#include "platform/fiber.h"
#include "runtime/core/psx_cyc.h"
#include "runtime/core/psx_dispatch.h"
#include "runtime/core/psx_interrupts.h"
#include "runtime/core/psx_lockstep.h"
#include "runtime/core/psx_traps.h"
#include "runtime/core/psx_timing.h"
#include "state/netplay.h"

extern "C" {

// ---- the loop ---------------------------------------------------------------------------
SchedEscape g_sched_escape = {0, 0, 0};
// The jump target of the innermost running loop. psx_scheduler_run saves the outer value and puts
// it back when it ends, so loops can nest.
jmp_buf g_scheduler_jmpbuf;
uint8_t g_in_scheduler_run = 0;
// The thread that last switched away in HLE mode. It is a single slot: a later switch overwrites
// it, and the loop clears it once it has given that thread its turn back.
uint32_t g_sched_return_tcb = 0;
uint8_t g_sched_top_level_resume = 0;
int32_t g_return_to_lobby_req = 0;
// Set in legacy mode next to a guest pc of 0: 1 for a switch to the same thread, 2 for a thread
// that was switched back to. A new thread fiber sets it to 0 before dispatch.
uint32_t g_pc0_reason = 0;

// ---- rings --------------------------------------------------------------------------------
ThreadContextRecord g_thread_ctx_ring[PSX_SCHED_RING_SIZE];
// Counts every record written and is not reduced at the ring's end; the slot is the count modulo
// the ring size, so the newest record is at count - 1.
uint64_t g_thread_ctx_ring_seq = 0;
ThreadSwitchRecord g_sched_escape_ring[PSX_SCHED_RING_SIZE];
uint64_t g_sched_escape_seq = 0;

// ---- mode ----------------------------------------------------------------------------------
static int s_hle_default = 1;
// -1 until psx_hle_scheduler_enabled is first asked; the answer then stays for the process.
static int s_hle_mode = -1;

// ---- legacy mode ---------------------------------------------------------------------------
static HostThreadRecord s_host_threads[PSX_HOST_THREADS];
static void* s_main_fiber = nullptr;
static void* s_loop_fiber = nullptr;  // the fiber the loop runs on; null: the main fiber
static int64_t s_fiber_stack_kb = -1;

}  // extern "C"

namespace {

// This address marks a return from an exception and is no guest code, so it must not end up as a
// thread's resume address. Save, restore, fiber entry and the loop each check for it.
constexpr uint32_t k_sentinel = PSX_EXC_RETURN_SENTINEL;
constexpr uint32_t k_k0 = 26, k_sp = 29, k_ra = 31;

// Thread events handed to the debug server's hook.
enum : uint32_t {
    EV_SAVED = 1, EV_RESTORED = 2, EV_CHANGE = 3, EV_INVALID = 4, EV_SAME = 5, EV_OLD_NOT_SAVED = 6,
    EV_NOT_IN_USE = 7, EV_SWITCHED = 8, EV_BACK = 9, EV_FIBER_ENTRY = 10, EV_FIBER_ENDED = 11,
    EV_FIBER_RETURNS = 12, EV_FIBER_ENDED_OUTSIDE = 13, EV_CHANGE_OUTSIDE = 20, EV_CHANGE_INSIDE = 24,
    EV_FIBER_ENDED_INSIDE = 26,
};

uint32_t rd(CPUState* ctx, uint32_t a) { return ctx->read_word(a); }
void wr(CPUState* ctx, uint32_t a, uint32_t v) { ctx->write_word(a, v); }
uint32_t frame_now() { return static_cast<uint32_t>(s_frame_count); }

void thread_event(uint32_t kind, CPUState* ctx, uint32_t from, uint32_t to, uint32_t pc)
{
    debug_server_log_thread_event(kind, ctx, from, to, pc);
}

// With a site, fmt must take two integers and then a string; without one, just the two integers.
[[noreturn]] void sched_fatal(const char* fmt, uint32_t a, uint32_t b, const char* site = nullptr)
{
    char line[160];
    if (site)
        std::snprintf(line, sizeof line, fmt, a, b, site);
    else
        std::snprintf(line, sizeof line, fmt, a, b);
    trap_crash(line);
}

[[noreturn]] void sentinel_fatal(uint32_t tcb, const char* site)
{
    sched_fatal("fatal: exception sentinel 0x%08X persisted in TCB 0x%08X resume PC (%s)", k_sentinel, tcb, site);
}

// The subtraction is unsigned, so one comparison covers both ends: an address 4 below the table
// gives the offset 0xFFFFFFFC, which fails off < size. The remainder test refuses addresses inside
// an entry. A null table or size, as before the kernel has set them up, makes every address
// invalid.
bool tcb_valid(CPUState* ctx, uint32_t tcb)
{
    const uint32_t table = rd(ctx, PSX_KERNEL_TCB_TABLE), size = rd(ctx, PSX_KERNEL_TCB_SIZE);
    const uint32_t off = tcb - table;
    return table != 0 && size != 0 && off < size && off % PSX_TCB_BYTES == 0;
}

// Moves the two older pairs of mode and interrupt-enable bits down by one pair: low bits 0x14
// become 0x05. It undoes the push made by psx_save_context_to_tcb.
uint32_t sr_pop(uint32_t v) { return (v & ~0x3Fu) | ((v >> 2) & 0xFu); }

void ctx_ring(CPUState* ctx, uint8_t op, uint32_t tcb, uint32_t resume_pc)
{
    ThreadContextRecord& r = g_thread_ctx_ring[g_thread_ctx_ring_seq % PSX_SCHED_RING_SIZE];
    r = {static_cast<uint32_t>(g_thread_ctx_ring_seq), frame_now(), op, tcb, resume_pc, ctx->gpr[k_sp],
         ctx->gpr[k_ra], ctx->cop0[PSX_COP0_SR], ctx->cop0[PSX_COP0_EPC]};
    g_thread_ctx_ring_seq++;
}

void escape_ring(CPUState* ctx, uint32_t from, uint32_t to)
{
    ThreadSwitchRecord& r = g_sched_escape_ring[g_sched_escape_seq % PSX_SCHED_RING_SIZE];
    r = {static_cast<uint32_t>(g_sched_escape_seq), frame_now(), 1, from, to, 0, ctx->pc, ctx->gpr[k_ra],
         ctx->gpr[k_sp]};
    g_sched_escape_seq++;
}

KestravinV4::HostFiber* loop_fiber()
{
    return static_cast<KestravinV4::HostFiber*>(s_loop_fiber ? s_loop_fiber : s_main_fiber);
}

// Every jump to the loop goes through here, so the fiber layer hears of it.
[[noreturn]] void long_jump_to_loop()
{
    // Must come before the longjmp, since nothing in this frame runs after it; land_on_loop_fiber
    // makes the matching arrive call on the other side.
    KestravinV4::host_fiber_jump_leave(loop_fiber());
    longjmp(g_scheduler_jmpbuf, 1);
}

// A jump from a guest-thread fiber lands on the loop's stack without a
// switch: the loop's fiber is the running one again, or the next switch would
// save the loop into the guest fiber's record. The fiber left behind has
// abandoned frames; it is recreated before its thread runs again, and a
// thread that would have returned to it returns to the loop instead.
void land_on_loop_fiber()
{
    KestravinV4::HostFiber* loop = loop_fiber();
    void* left = KestravinV4::host_fiber_jump_arrive(loop);
    if (!left)
        return;
    for (HostThreadRecord& r : s_host_threads) {
        if (!r.in_use)
            continue;
        // A finished record makes change_thread_fiber build a new fiber instead of switching into
        // the abandoned frames.
        if (r.fiber == left)
            r.finished = 1;
        if (r.return_fiber == left)
            r.return_fiber = loop;
    }
}

// What the abandoned frames would have unwound. Cycles still batched are
// dropped: the code that charged them is re-entered from its TCB.
void reset_after_escape()
{
    land_on_loop_fiber();
    psx_snapshot_host_call_reset();
    psx_cycle_uncharged_abandon();
    // An all-zero context replaces whatever function entry the abandoned frames were in, as their
    // own restore will not run.
    const ModFunctionEntryContext empty{};
    mod_runtime_function_entry_context_restore(&empty);
    overlay_loader_shadow_scheduler_escape_fixup();
    ls_escape_fixup();
    g_psx_dispatch_depth = 0;
    g_psx_call_bail = 0;
    psx_in_device_service = 0;
    g_call_unit_depth = 0;
    if (g_psx_cyc_local_acc)
        *g_psx_cyc_local_acc = 0;
    g_psx_cyc_local_acc = nullptr;
    g_psx_cyc_bb_defer = 0;
    g_psx_cyc_batch = 0;
    g_psx_cyc_batch_limit = 0;
}

// The kernel's own way back when a switch cannot happen: the current thread
// resumes from its TCB as if the exception that saved it returned.
int change_thread_fallback(CPUState* ctx, uint32_t cur)
{
    uint32_t& sr = ctx->cop0[PSX_COP0_SR];
    // Without a process block or a current thread there is no TCB to load, so only the live status
    // register is popped and execution goes on at EPC. Unlike sr_pop, this pop keeps bits 4 and 5:
    // 0x14 becomes 0x15.
    if (rd(ctx, PSX_KERNEL_PCB_PTR) == 0 || cur == 0) {
        sr = (sr & ~0xFu) | ((sr >> 2) & 0xFu);
        ctx->pc = ctx->cop0[PSX_COP0_EPC];
        return 1;
    }
    ctx->pc = rd(ctx, cur + PSX_TCB_EPC);
    sr = sr_pop(rd(ctx, cur + PSX_TCB_SR));
    // Register 26 (k0) is loaded from its slot here too, whereas psx_restore_context_from_tcb
    // skips the slot and puts the resume address there.
    for (uint32_t n = 1; n < 32; n++)
        ctx->gpr[n] = rd(ctx, cur + PSX_TCB_GPR + 4 * n);
    ctx->hi = rd(ctx, cur + PSX_TCB_HI);
    ctx->lo = rd(ctx, cur + PSX_TCB_LO);
    // Inside an exception the handler's host frames must be left as well, so control leaves by the
    // exception's own jump and does not return here. The guest state therefore has to be complete
    // by this point.
    if (psx_get_in_exception()) {
        g_exc_escape_reason = 2;
        g_rfe_escape_pending = 0;
        psx_exception_longjmp();
    }
    return 1;
}

}  // namespace

extern "C" [[noreturn]] void psx_scheduler_jump_to_loop(const char* what)
{
    // Outside a run the jump buffer has no live frame to land in, so this ends in a crash report
    // that names the request.
    if (!g_in_scheduler_run) {
        char line[96];
        std::snprintf(line, sizeof line, "scheduler: %s outside the scheduler loop", what);
        trap_crash(line);
    }
    long_jump_to_loop();
}

namespace {

// Does not run the next thread itself: it stores the current one in its TCB, makes next the
// current TCB and jumps to the loop, which loads next from there. A successful switch never
// returns to the caller; a return means that no switch took place.
int change_thread_hle(CPUState* ctx, uint32_t cur, uint32_t next)
{
    // Tested before anything is saved, so on refusal the fallback loads the current TCB as it was
    // before this call.
    if (rd(ctx, next + PSX_TCB_STATUS) != PSX_TCB_IN_USE) {
        thread_event(EV_NOT_IN_USE, ctx, cur, next, ctx->pc);
        return change_thread_fallback(ctx, cur);
    }
    if (overlay_loader_shadow_native_thread_switch_bail())
        return 1;
    // The caller of the SYSCALL wrapper resumes after it.
    if (rd(ctx, cur + PSX_TCB_STATUS) == PSX_TCB_IN_USE)
        psx_save_context_to_tcb(ctx, cur, ctx->gpr[k_ra]);
    // This write is what selects the thread: the loop reads the current TCB from the kernel's
    // tables and not the target in g_sched_escape.
    psx_sched_set_current_tcb(ctx, next);
    g_sched_return_tcb = cur;
    g_sched_escape = {PSX_SCHED_SWITCH, next, 0};
    escape_ring(ctx, cur, next);
    thread_event(EV_SWITCHED, ctx, cur, next, ctx->pc);
    if (parity_trace_is_armed())
        parity_trace_record(3, ctx->pc, ctx->gpr[k_ra], ctx->gpr[k_sp], next, traps_parity_rw, ctx);
    psx_scheduler_jump_to_loop("thread switch");
}

// The size in KiB comes from the environment once and is then kept. Unset or empty gives 1024;
// anything under 257 gives 256, so "100", a negative number and text without digits (read as 0)
// all end at 256.
size_t fiber_stack_bytes()
{
    if (s_fiber_stack_kb < 0) {
        const char* v = std::getenv("PSX_FIBER_STACK_KB");
        long long kb = (v && *v) ? std::strtoll(v, nullptr, 10) : 1024;
        s_fiber_stack_kb = kb < 257 ? 256 : kb;
    }
    return static_cast<size_t>(s_fiber_stack_kb) * 1024u;
}

// Switches host stacks along with guest threads. The call parks inside psx_fiber_switch and comes
// back only when another fiber switches to this one, so everything after that line runs in a later
// turn of the same thread.
int change_thread_fiber(CPUState* ctx, uint32_t cur, uint32_t next)
{
    if (overlay_loader_shadow_native_thread_switch_bail())
        return 1;
    if (!s_main_fiber && !(s_main_fiber = psx_fiber_convert_thread()))
        trap_crash("psx_fiber_convert_thread failed");

    // The calling fiber now stands for the current TCB.
    void* self = psx_fiber_current();
    HostThreadRecord* rec = psx_find_host_thread(cur);
    if (!rec)
        rec = psx_alloc_host_thread();
    // Filled in again on every switch, because the thread may be on another fiber than at its last
    // one.
    rec->tcb = cur;
    rec->fiber = self;
    rec->ctx = ctx;
    rec->in_use = 1;
    // The main fiber was converted from the host thread, not created for a BIOS thread, so it must
    // not be destroyed with a record.
    rec->owns_fiber = self != s_main_fiber;
    rec->finished = 0;
    const uint32_t cur_state = rd(ctx, cur + PSX_TCB_STATUS);
    // Kept on this fiber's stack until the thread runs again, where it decides whether the TCB
    // holds a context worth loading.
    const bool saved = cur_state == PSX_TCB_IN_USE;
    if (saved) {
        psx_save_context_to_tcb(ctx, cur, ctx->gpr[k_ra]);
    } else {
        // A free TCB means that this thread has ended. Marking its fiber finished gives the next
        // thread that uses the same TCB a new fiber.
        if (cur_state == PSX_TCB_FREE)
            rec->finished = 1;
        thread_event(EV_OLD_NOT_SAVED, ctx, cur, next, ctx->pc);
    }

    // If the current thread was saved above, the fallback loads that very context, so the thread
    // goes on at its return address as if the call had simply returned.
    if (!tcb_valid(ctx, next) || rd(ctx, next + PSX_TCB_STATUS) != PSX_TCB_IN_USE) {
        thread_event(EV_NOT_IN_USE, ctx, cur, next, ctx->pc);
        return change_thread_fallback(ctx, cur);
    }
    HostThreadRecord* target = psx_find_host_thread(next);
    if (!target) {
        target = psx_alloc_host_thread();
        target->tcb = next;
    }
    // A live fiber is parked in its own psx_fiber_switch call and can be continued. A missing or
    // finished one is replaced, and the old one is destroyed first, unless it is not owned or is
    // the stack this code is running on.
    if (!target->fiber || target->finished) {
        if (target->fiber && target->owns_fiber && target->fiber != self)
            psx_fiber_destroy(target->fiber);
        target->fiber = psx_fiber_create(fiber_stack_bytes(), psx_thread_fiber_entry, target);
        if (!target->fiber)
            trap_crash("psx_fiber_create failed for BIOS thread");
        target->owns_fiber = 1;
        target->finished = 0;
    }
    target->ctx = ctx;
    // Where the target goes if it ends: psx_thread_fiber_entry makes return_tcb current again and
    // switches to return_fiber.
    target->return_fiber = self;
    target->return_tcb = cur;
    psx_sched_set_current_tcb(ctx, next);
    // Done before the switch, because a parked fiber that had not saved its context loads nothing
    // itself and runs on with what is set here.
    psx_restore_context_from_tcb(ctx, next);
    thread_event(EV_SWITCHED, ctx, cur, next, ctx->pc);
    psx_fiber_switch(target->fiber);

    // Running again: someone switched back to this thread.
    if (saved && tcb_valid(ctx, cur)) {
        // Other threads have run on the same CPU state since, so the current TCB and the registers
        // are set again from this thread's own entry.
        psx_sched_set_current_tcb(ctx, cur);
        psx_restore_context_from_tcb(ctx, cur);
    }
    // An exception exit left pending for this fiber is taken now, since a longjmp may only land in
    // frames of the stack it runs on. The flag is cleared first because the jump does not return.
    if (g_pending_exception_longjmp && g_exception_owner_fiber == psx_fiber_current()) {
        g_pending_exception_longjmp = 0;
        psx_exception_longjmp();
    }
    thread_event(EV_BACK, ctx, cur, next, ctx->pc);
    g_pc0_reason = 2;
    ctx->pc = 0;
    return 0;
}

}  // namespace

extern "C" {

// ---- TCBs -----------------------------------------------------------------------------------

uint32_t psx_sched_current_tcb(CPUState* ctx)
{
    // The first word of the process block is the address of the current TCB.
    const uint32_t pcb = rd(ctx, PSX_KERNEL_PCB_PTR);
    return pcb ? rd(ctx, pcb) : 0;
}

void psx_sched_set_current_tcb(CPUState* ctx, uint32_t tcb)
{
    const uint32_t pcb = rd(ctx, PSX_KERNEL_PCB_PTR);
    // Without a process block the write is dropped, so the current TCB stays 0.
    if (pcb)
        wr(ctx, pcb, tcb);
}

uint32_t psx_tcb_state(CPUState* ctx, uint32_t tcb)
{
    return tcb_valid(ctx, tcb) ? rd(ctx, tcb + PSX_TCB_STATUS) : 0;
}

// Stores the CPU state so that psx_restore_context_from_tcb can resume it at resume_pc, which the
// caller chooses: both switch modes pass ra. ctx itself is left unchanged.
void psx_save_context_to_tcb(CPUState* ctx, uint32_t tcb, uint32_t resume_pc)
{
    // Checked before the first write, so the TCB still holds its earlier contents when the crash
    // is reported.
    if (resume_pc == k_sentinel)
        sentinel_fatal(tcb, "save_context_to_tcb");
    // Register 0 is constant and k0 belongs to the kernel, so neither is stored.
    for (uint32_t n = 1; n < 32; n++)
        if (n != k_k0)
            wr(ctx, tcb + PSX_TCB_GPR + 4 * n, ctx->gpr[n]);
    wr(ctx, tcb + PSX_TCB_EPC, resume_pc);
    wr(ctx, tcb + PSX_TCB_HI, ctx->hi);
    wr(ctx, tcb + PSX_TCB_LO, ctx->lo);
    const uint32_t sr = ctx->cop0[PSX_COP0_SR];
    // Pushes the mode bits as an exception entry would, because the restore pops them: low bits
    // 0x05 are stored as 0x14 and come back as 0x05. The oldest pair, bits 4 and 5, is lost.
    wr(ctx, tcb + PSX_TCB_SR, (sr & ~0x3Fu) | ((sr << 2) & 0x3Fu));
    wr(ctx, tcb + PSX_TCB_CAUSE, ctx->cop0[PSX_COP0_CAUSE]);
    ctx_ring(ctx, 0, tcb, resume_pc);
    thread_event(EV_SAVED, ctx, tcb, 0, resume_pc);
}

int psx_sched_save_context(CPUState* ctx, uint32_t tcb, uint32_t resume_pc)
{
    psx_save_context_to_tcb(ctx, tcb, resume_pc);
    return 0;
}

// Loads everything but ctx->pc. The resume address is returned, and the caller must set pc or
// dispatch to it.
uint32_t psx_restore_context_from_tcb(CPUState* ctx, uint32_t tcb)
{
    for (uint32_t n = 1; n < 32; n++)
        if (n != k_k0)
            ctx->gpr[n] = rd(ctx, tcb + PSX_TCB_GPR + 4 * n);
    ctx->hi = rd(ctx, tcb + PSX_TCB_HI);
    ctx->lo = rd(ctx, tcb + PSX_TCB_LO);
    // The same pop translated code performs at RFE: bits 4-5 become 0.
    ctx->cop0[PSX_COP0_SR] = sr_pop(rd(ctx, tcb + PSX_TCB_SR));
    ctx->cop0[PSX_COP0_CAUSE] = rd(ctx, tcb + PSX_TCB_CAUSE);
    // The Cause value just loaded dates from when the thread was saved; its interrupt-pending bit
    // has to follow the interrupt state of now, so this must come after the load.
    psx_irq_refresh_cause_ip2();
    // The kernel returns to a thread through k0.
    const uint32_t resume_pc = rd(ctx, tcb + PSX_TCB_EPC);
    ctx->gpr[k_k0] = resume_pc;
    if (resume_pc == k_sentinel)
        sentinel_fatal(tcb, "restore_context_from_tcb");
    ctx_ring(ctx, 1, tcb, resume_pc);
    thread_event(EV_RESTORED, ctx, 0, tcb, resume_pc);
    return resume_pc;
}

// ---- ChangeThread -------------------------------------------------------------------------

int psx_sched_change_thread(CPUState* ctx, uint32_t next)
{
    const bool hle = psx_hle_scheduler_enabled() != 0;
    if (!hle)
        ds_note_thread_switch();
    const uint32_t cur = psx_sched_current_tcb(ctx);
    thread_event(EV_CHANGE, ctx, cur, next, ctx->pc);
    // No thread is switched while an exception is being handled: the fallback reloads the current
    // TCB and leaves through the exception's jump.
    if (psx_get_in_exception()) {
        thread_event(EV_CHANGE_INSIDE, ctx, cur, next, ctx->pc);
        return change_thread_fallback(ctx, cur);
    }
    thread_event(EV_CHANGE_OUTSIDE, ctx, cur, next, ctx->pc);
    if (!tcb_valid(ctx, cur) || !tcb_valid(ctx, next)) {
        thread_event(EV_INVALID, ctx, cur, next, ctx->pc);
        return change_thread_fallback(ctx, cur);
    }
    // A switch to the running thread saves and loads nothing; it only leaves pc at 0, as a
    // completed fiber switch does.
    if (cur == next) {
        thread_event(EV_SAME, ctx, cur, next, ctx->pc);
        if (!hle)
            g_pc0_reason = 1;
        ctx->pc = 0;
        return 0;
    }
    return hle ? change_thread_hle(ctx, cur, next) : change_thread_fiber(ctx, cur, next);
}

// ---- the loop ---------------------------------------------------------------------------------

void psx_scheduler_run(CPUState* ctx)
{
    // Plain data only in this frame: it is re-entered by longjmp.
    jmp_buf outer;
    // The setjmp below overwrites the shared buffer, so a nested run must keep the outer loop's
    // target and put it back at the end.
    std::memcpy(outer, g_scheduler_jmpbuf, sizeof outer);
    const uint8_t outer_running = g_in_scheduler_run;
    void* const outer_loop_fiber = s_loop_fiber;
    s_loop_fiber = psx_fiber_current();
    g_in_scheduler_run = 1;
    // Drops a reason left by an earlier run, which could otherwise end this loop at once. The
    // first pass thus starts from the current TCB or, without a valid one, from ctx->pc.
    g_sched_escape.reason = PSX_SCHED_NONE;

    for (;;) {
        // Set anew on each pass. Whoever jumps here has filled in g_sched_escape beforehand; being
        // a global, it survives the jump and tells the lines below what to do.
        if (setjmp(g_scheduler_jmpbuf) != 0)
            reset_after_escape();

        const uint32_t reason = g_sched_escape.reason;
        if (reason == PSX_SCHED_ENDED || reason == PSX_SCHED_LOBBY)
            break;
        if (reason == PSX_SCHED_FATAL) {
            g_in_scheduler_run = 0;
            trap_crash("scheduler: structured FATAL escape");
        }
        // A resume takes the registers as they stand in ctx and loads no TCB, since its state is
        // already in place. Every other case that stays in the loop starts from the current TCB.
        if (reason == PSX_SCHED_RESUME && g_sched_escape.resume_pc != 0) {
            const uint32_t pc = g_sched_escape.resume_pc;
            ctx->pc = pc;
            g_sched_escape.reason = PSX_SCHED_NONE;
            psx_irq_arm_compiled_resume_pc(pc);
            // A state taken at an interrupt check resumes with that check: an
            // interrupt it would have delivered is taken before pc runs, as
            // it was in the run that took the state.
            psx_check_interrupts_dispatch_entry(ctx, pc);
            psx_dispatch(ctx, pc);
        } else {
            const uint32_t tcb = psx_sched_current_tcb(ctx);
            uint32_t pc = ctx->pc;
            // Without a valid current TCB, as before the kernel has built its tables, ctx->pc is
            // used unchanged.
            if (tcb_valid(ctx, tcb)) {
                pc = psx_restore_context_from_tcb(ctx, tcb);
                if (pc == 0 || pc == k_sentinel)
                    sched_fatal("scheduler: TCB 0x%08X has non-dispatchable resume PC 0x%08X", tcb, pc);
            }
            ctx->pc = pc;
            g_sched_escape.reason = PSX_SCHED_NONE;
            psx_dispatch(ctx, pc);
        }

        // The chain ended: a thread that switched away gets its turn back.
        const uint32_t back = g_sched_return_tcb, cur = psx_sched_current_tcb(ctx);
        // The slot is cleared before the switch, so one switch away earns one turn back. The next
        // pass then loads this thread from its TCB.
        if (tcb_valid(ctx, back) && back != cur) {
            g_sched_return_tcb = 0;
            psx_sched_set_current_tcb(ctx, back);
            g_sched_escape = {PSX_SCHED_SWITCH, back, 0};
            escape_ring(ctx, cur, back);
            continue;
        }
        uint32_t recovered = 0;
        // A recovered address other than 0 restarts the loop there with the registers as they are;
        // otherwise the run is over and the function returns to its caller.
        if (psx_netplay_rb_recover_null_pc(ctx, &recovered) && recovered != 0) {
            g_sched_escape = {PSX_SCHED_RESUME, 0, recovered};
            continue;
        }
        g_sched_escape.reason = PSX_SCHED_ENDED;
        break;
    }

    g_in_scheduler_run = outer_running;
    s_loop_fiber = outer_loop_fiber;
    std::memcpy(g_scheduler_jmpbuf, outer, sizeof outer);
}

void psx_scheduler_resume_at(uint32_t pc)
{
    // The loop treats a resume address of 0 as no resume and would load the current TCB instead,
    // so such an address is refused here.
    if (pc == 0 || pc == k_sentinel) {
        char line[96];
        std::snprintf(line, sizeof line, "savestate restore: non-dispatchable resume PC 0x%08X", pc);
        trap_crash(line);
    }
    g_sched_escape = {PSX_SCHED_RESUME, 0, pc};
    // Stays set after the jump until psx_scheduler_top_level_resume_clear is called.
    g_sched_top_level_resume = 1;
    psx_irq_arm_compiled_resume_pc(pc);
    psx_scheduler_jump_to_loop("savestate resume");
}

int psx_scheduler_top_level_resume_active(void) { return g_sched_top_level_resume; }
void psx_scheduler_top_level_resume_clear(void) { g_sched_top_level_resume = 0; }

// Within a run this does not return: it jumps to the loop, which then ends. Outside a run it only
// sets the flag, which callers have to poll and clear.
void psx_request_return_to_lobby(void)
{
    g_return_to_lobby_req = 1;
    if (g_in_scheduler_run) {
        g_sched_escape = {PSX_SCHED_LOBBY, 0, 0};
        long_jump_to_loop();
    }
}

int psx_return_to_lobby_requested(void) { return g_return_to_lobby_req; }
void psx_clear_return_to_lobby(void) { g_return_to_lobby_req = 0; }

// Has an effect only before the first psx_hle_scheduler_enabled call, which fixes the mode, and
// only when the environment variable is unset or empty.
int psx_hle_scheduler_set_default(int on)
{
    s_hle_default = on != 0;
    return s_hle_default;
}

int psx_hle_scheduler_enabled(void)
{
    if (s_hle_mode < 0) {
        const char* v = std::getenv("PSX_HLE_SCHEDULER");
        // Only the first character counts: "0" and "01" turn the mode off, while any other text,
        // even "off", turns it on.
        s_hle_mode = (v && *v) ? v[0] != '0' : s_hle_default;
    }
    return s_hle_mode;
}

// ---- legacy mode ----------------------------------------------------------------------------

HostThreadRecord* psx_find_host_thread(uint32_t tcb)
{
    for (HostThreadRecord& r : s_host_threads)
        if (r.in_use && r.tcb == tcb)
            return &r;
    return nullptr;
}

// Returns a zeroed record that is already marked in use; the caller must set its tcb, or
// psx_find_host_thread will not find it. The result is never null, as a full table ends the run.
HostThreadRecord* psx_alloc_host_thread(void)
{
    for (HostThreadRecord& r : s_host_threads)
        if (!r.in_use) {
            r = HostThreadRecord{};
            r.in_use = 1;
            return &r;
        }
    trap_crash("BIOS thread fiber table full");
}

// The first function on a new thread fiber, run at the first switch to it. It must not return:
// once the thread's code ends, it hands control to return_fiber.
void psx_thread_fiber_entry(void* param)
{
    HostThreadRecord* rec = static_cast<HostThreadRecord*>(param);
    CPUState* ctx = rec->ctx;
    thread_event(EV_FIBER_ENTRY, ctx, 0, rec->tcb, 0);
    psx_sched_set_current_tcb(ctx, rec->tcb);
    if (rd(ctx, rec->tcb + PSX_TCB_EPC) == k_sentinel)
        sentinel_fatal(rec->tcb, "thread_fiber_entry dispatch");
    const uint32_t pc = psx_restore_context_from_tcb(ctx, rec->tcb);
    g_pc0_reason = 0;
    if (pc != 0)
        psx_dispatch(ctx, pc);

    thread_event(psx_get_in_exception() ? EV_FIBER_ENDED_INSIDE : EV_FIBER_ENDED_OUTSIDE, ctx, rec->tcb, 0, ctx->pc);
    thread_event(EV_FIBER_ENDED, ctx, rec->tcb, 0, ctx->pc);
    // Set before the switch below, as this fiber is not meant to run again; the mark makes
    // change_thread_fiber replace it.
    rec->finished = 1;
    if (rec->return_fiber) {
        if (tcb_valid(ctx, rec->return_tcb)) {
            psx_sched_set_current_tcb(ctx, rec->return_tcb);
            psx_restore_context_from_tcb(ctx, rec->return_tcb);
        }
        thread_event(EV_FIBER_RETURNS, ctx, rec->tcb, rec->return_tcb, ctx->pc);
        psx_fiber_switch(rec->return_fiber);
    }
    // A finished fiber is recreated before it runs again; being resumed
    // here means a switch bypassed that.
    trap_crash("BIOS thread fiber returned with no scheduler target");
}

void* psx_fiber_convert_thread(void)
{
    // Whether the thread was a fiber before makes no difference here, so the flag is not passed
    // on.
    bool already = false;
    return KestravinV4::host_fiber_convert_thread(&already);
}

void* psx_fiber_current(void) { return KestravinV4::host_fiber_current(); }

void* psx_fiber_create(size_t stack_bytes, void (*entry)(void*), void* parameter)
{
    return KestravinV4::host_fiber_create(stack_bytes, entry, parameter);
}

void psx_fiber_switch(void* fiber) { KestravinV4::host_fiber_switch(static_cast<KestravinV4::HostFiber*>(fiber)); }

void psx_fiber_destroy(void* fiber) { KestravinV4::host_fiber_destroy(static_cast<KestravinV4::HostFiber*>(fiber)); }

// ---- host clock and sleeps ---------------------------------------------------------------------

uint64_t psx_host_mono_ms(void) { return KestravinV4::host_clock_mono_ns() / 1000000u; }

void psx_host_sleep_micros(uint32_t us)
{
    if (us == 0)
        return;
    // Widened before the multiplication: 5000000 microseconds are 5000000000 ns, more than 32 bits
    // hold.
    KestravinV4::host_sleep_ns(static_cast<uint64_t>(us) * 1000u);
}

void psx_host_sleep_ms(uint32_t ms)
{
    if (ms == 0)
        return;
    // Longer sleeps are cut to 1000000 ms (1000 seconds), which keeps the product at 1000000000 or
    // less; 5000000 ms would overflow 32 bits.
    psx_host_sleep_micros((ms < 1000000u ? ms : 1000000u) * 1000u);
}

}  // extern "C"
