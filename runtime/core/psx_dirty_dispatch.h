/* The second dispatcher, guest spans, and calls between interpreted and
 * native code.
 *
 * dirty_ram_dispatch runs what the BIOS module's table cannot serve and game
 * text that was written to: the game module's translated code where its text
 * is still the image, native overlay code, and otherwise the interpreter
 * until control leaves interpreted code. It keeps devices serviced while the
 * interpreter runs (interrupt pumps at control transfers, an instruction
 * guard that yields every 1,000,000 steps), stops runaway recursion, and owns
 * the span runner render passes and mods use. Interpreted calls to native
 * code nest on the host stack, bounded by PSX_MIXED_STACK_KB, and continue
 * after the callee returns like a function.
 *
 * Emulation thread only.
 */
#ifndef PSX_DIRTY_DISPATCH_H
#define PSX_DIRTY_DISPATCH_H

#include <stdint.h>
#include "psx_cpu.h"
#include "psx_translated.h"

#ifdef __cplusplus
#include <atomic>

/* The execution phase: the emulation thread moves it, the phase sampler
 * thread reads it. Relaxed atomic accesses, plain moves on x86-64, so the
 * dispatch paths pay nothing for them. */
struct PsxExecPhase {
    std::atomic<int32_t> value;
    operator int32_t() const { return value.load(std::memory_order_relaxed); }
    PsxExecPhase& operator=(int32_t v)
    {
        value.store(v, std::memory_order_relaxed);
        return *this;
    }
};
#endif

#ifdef __cplusplus
extern "C" {
#endif

/* ---- constants ---------------------------------------------------------------- */

/* Steps one interpreted entry runs before it yields to its caller. */
#define PSX_DIRTY_INSN_GUARD 1000000u
/* Recursion limit of PSX_RECURSION_LIMIT when unset, and its floor. */
#define PSX_RECURSION_LIMIT_DEFAULT 256
#define PSX_RECURSION_LIMIT_MIN 32
/* Slots of the per-address statistics table. */
#define PSX_DIRTY_PC_SLOTS 262144u

/* Execution phases (sampled by diagnostics). */
enum { PSX_PHASE_INTERP = 1, PSX_PHASE_OVERLAY = 2, PSX_PHASE_TRANSLATED = 3, PSX_PHASE_GPU = 4 };

/* Why an interrupt pump runs. */
enum {
    PSX_PUMP_TRANSFER = 1, PSX_PUMP_RETURN = 2, PSX_PUMP_SEQUENTIAL = 3, PSX_PUMP_GUARD = 4,
    PSX_PUMP_CALL_RETURN = 5, PSX_PUMP_PERIODIC = 6, PSX_PUMP_SLICE = 7
};

/* Span failures. */
enum {
    PSX_SPAN_OK = 0, PSX_SPAN_PC_ZERO = 1, PSX_SPAN_LEFT = 2, PSX_SPAN_BAIL = 3, PSX_SPAN_BUDGET = 4,
    PSX_SPAN_REFUSED = 5, PSX_SPAN_INVALID = 6, PSX_SPAN_CALLEE_ESCAPED = 7
};

typedef struct DirtySpanFailure {
    int32_t reason;
    uint32_t pc;
    uint32_t start, end;
    uint32_t ra;
    uint32_t callee_pc;
    uint64_t insns;
} DirtySpanFailure;

typedef struct DirtyPcSlot {
    uint32_t addr;       /* physical; 0 = empty */
    uint64_t dispatches;
    uint64_t insns;
    uint64_t fresh;      /* entries that did not continue the previous run */
    uint32_t crc;
    uint8_t crc_valid;
    uint32_t r31;        /* at the last fresh entry */
} DirtyPcSlot;

/* ---- state ---------------------------------------------------------------------- */

#ifdef __cplusplus
extern PsxExecPhase g_exec_phase;    /* a PSX_PHASE_* value, 0 outside guest code */
#endif
extern int32_t g_dirty_interp_active;
extern int32_t g_mixed_depth;        /* interpreted-to-translated calls nested */
extern int32_t g_nl_exit_code;       /* 11 bail, 12 callee left a next address, 13 returned */
extern uint32_t g_dirty_interp_chain_target;
extern DirtyPcSlot g_dirty_ram_pc_table[PSX_DIRTY_PC_SLOTS];

extern uint64_t g_dirty_ram_blocks_run, g_dirty_ram_native_handoffs, g_dirty_ram_guard_yields,
    g_dirty_window_dispatches, g_dirty_pump_count, g_dirty_pump_max_gap_insns, g_sentinel_reach_dirty,
    g_pczero_count, g_dirty_ram_unsupported_midblock, g_dirty_ram_fresh_entries;

/* Resume PC of an RFE the interpreter saw outside a delivered exception;
 * 0 = none. */
extern uint32_t g_async_rfe_resume_pc;
extern uint64_t g_async_rfe_fire_count;
/* Dispatches of the exception-return sentinel that reached the traps. */
extern uint64_t g_sentinel_reach_traps;

/* The first run that ended with no next address (latched once): its entry,
 * r31, whether an exception was being handled, the asynchronous RFE and the
 * safe resume PCs then. */
extern uint32_t g_pczero_latched, g_pczero_addr, g_pczero_ra, g_pczero_in_exc, g_pczero_async_rfe,
    g_pczero_dirty_safe;
/* The last refusal after the first instruction. */
typedef struct DirtyMidblockRecord {
    uint32_t entry, r31, sp;
    uint64_t insns;
    uint32_t pc, insn;
    const char* reason;
} DirtyMidblockRecord;
extern DirtyMidblockRecord g_dirty_ram_last_unsupported_entry;

/* ---- dispatch ---------------------------------------------------------------------- */

/* Runs guest code at addr; ret is the return address the caller waits for
 * (0 = none). 1: handled, the next address is in pc (0 = none); 0: nothing
 * here can run addr. */
int dirty_ram_dispatch(CPUState* ctx, uint32_t addr, uint32_t ret);
/* Delivers due interrupts at a safe point: 0 = go on at pc; 1 = execution
 * was redirected (next address in pc) or a bail is unwinding. */
int dirty_ram_pump_boundary(CPUState* ctx, uint32_t pc, int32_t site);
/* The periodic pump counts from now (a precise slice polled by itself). */
void dirty_ram_pump_mark(void);
/* After a savestate load: the pump counts from now. */
void dirty_ram_irq_ambient_resync_after_restore(void);
int dirty_ram_interp_is_active(void);
uint32_t psx_exec_phase(void);
/* The dispatch recursion limit in use (PSX_RECURSION_LIMIT). */
int32_t dirty_ram_recursion_limit(void);
/* The game row dirty_ram_dispatch would do nothing but run natively for
 * addr (no trace, site counter, sentinel, span or text change applies), or
 * null. */
const GameDispatchRow* dirty_ram_direct_row(uint32_t addr);
/* What the second dispatcher notes when translated code at addr left pc 0. */
void dirty_ram_note_pc_zero(CPUState* ctx, uint32_t addr);

/* ---- runs that go on through transfers ------------------------------------------------------ */

/* What an interpreted run needs to go on through a control transfer by
 * itself, in place of the dispatcher's per-transfer rules: given only where
 * none of those rules can stop or redirect the run (no span, no kernel
 * stretch, no hand-off to game text). */
typedef struct DirtyChain {
    uint32_t ret;      /* the caller's return address (0 = none) */
    uint64_t insns0;   /* g_dirty_ram_insns_run at the run's start */
} DirtyChain;
/* After a stretch of block_steps steps ended with a transfer to ctx->pc:
 * 1 when every rule there is quiet (the charges are made, as the transfer's
 * interrupt pump makes them) and the run may go on at ctx->pc; 0 leaves the
 * transfer to the dispatcher, whose rules then find what was done here done. */
int dirty_ram_chain_transfer(CPUState* ctx, uint32_t block_steps, const DirtyChain* chain);

/* ---- spans ----------------------------------------------------------------------------- */

/* Interprets from start until execution reaches end; calls leaving the span
 * run natively. 1 on success, 0 with the failure record filled. */
int dirty_ram_run_span(CPUState* ctx, uint32_t start, uint32_t end, uint64_t budget);
void dirty_ram_span_get(uint32_t* lo, uint32_t* hi);
void dirty_ram_span_set(uint32_t lo, uint32_t hi);
void dirty_ram_span_last_failure(DirtySpanFailure* out);
/* 1 when the physical address lies in the active span. */
int dirty_ram_in_span(uint32_t phys);

/* ---- calls between interpreted and native code ------------------------------------------ */

/* The call rule the interpreter applies to JAL and to JALR with rd = r31
 * after the delay slot: 0 = interpretation goes on at *next (the return
 * address); 1 = the next address is in pc. */
int interp_call_rule(CPUState* ctx, uint32_t pc, uint32_t target, int jalr, uint32_t* next);
/* Runs translated game code at target: 0 = not runnable there (nothing
 * happened), otherwise it ran or a bail is unwinding. */
int interp_enter_compiled(CPUState* ctx, uint32_t target);
int dispatch_nonlocal_call(CPUState* ctx, uint32_t target, uint32_t ret, uint32_t* next);
int dirty_ram_finish_call_return(CPUState* ctx, uint32_t ret, uint32_t* next);
/* 0 when a native callee returned like a function (back at ret, same sp). */
int psx_call_contract(CPUState* ctx, uint32_t ret, uint32_t sp);
int is_local_dirty_target(uint32_t addr);
int dirty_ram_word_looks_decodable(uint32_t word);

/* ---- diagnostics ------------------------------------------------------------------------- */

/* The interpreter's three logs keep their latest record and the number of
 * records written (a record's seq is that number before it). The block log
 * notes every interpreted run at its entry, the flow log every transfer
 * the run follows on its own, the instruction log the markers below. */
typedef struct DirtyBlockLogRecord {
    uint64_t seq;
    uint32_t target, ra, a0, a1, a2, a3, t0, t1, t2, sp, frame;
} DirtyBlockLogRecord;
typedef struct DirtyFlowLogRecord {
    uint64_t seq;
    uint32_t pc, target, ra, a0, a1, a2, a3, sp, frame;
} DirtyFlowLogRecord;
typedef struct DirtyInsnLogRecord {
    uint64_t seq;
    uint32_t pc, insn, next_pc, target, before_s0, after_s0, sp, ra, v0, v1, a0, a1, a2, a3, t0, t1, t2, at, k0,
        k1, current_tcb, task_ptr, task_mode, task_submode, frame;
    uint8_t transferred;
} DirtyInsnLogRecord;
extern DirtyBlockLogRecord g_dirty_ram_block_log;
extern uint64_t g_dirty_ram_block_log_seq;
extern DirtyFlowLogRecord g_dirty_ram_flow_log;
extern uint64_t g_dirty_ram_flow_log_seq;
extern DirtyInsnLogRecord g_dirty_ram_insn_log;
extern uint64_t g_dirty_ram_insn_log_seq;

/* An instruction-log record of pc, value (as the instruction word) and
 * a - 56 (as the target), unless the log is frozen. */
void dirty_ram_log_marker(uint32_t pc, uint32_t value, uint32_t a);
/* The block log's latest record for a reader on another thread (crash
 * report, freeze dump): 1 and the record when the log holds the newest of
 * its records whole, 0 when nothing was logged or it changed while read. */
int dirty_ram_block_log_latest(DirtyBlockLogRecord* out);

#ifdef __cplusplus
}
#endif

#endif
