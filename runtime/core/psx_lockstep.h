/* Lockstep load/store verification.
 *
 * Native code (translated functions, native overlays) and the interpreter
 * must compute the same thing. The recorder keeps every guest memory access
 * a piece of native code makes; the replayer then runs the same code in the
 * interpreter on a copy of the context taken at its entry, feeding it the
 * recorded loads and comparing its stores, its final PC and its registers.
 * A replay never touches guest memory: the bus performs nothing while one
 * runs and hands the interpreter the recorded values.
 *
 * Three users share the recorder, one at a time (every begin refuses while
 * another is active): the overlay loader's shadow checks, function-level
 * checks of translated game functions entered from the second dispatcher,
 * and block-level checks at translated block leaders. Both of the last two
 * start recording in ls_at_leader, which translated code does not call, so
 * an armed function-level entry ends counted as unhandled unless its caller
 * calls ls_at_leader itself. The first divergence of each level is kept
 * once and written as JSON for the debug server.
 *
 * Emulation thread only. The bus tests g_ls_mode once per access.
 */
#ifndef PSX_LOCKSTEP_H
#define PSX_LOCKSTEP_H

#include <stdint.h>
#include "psx_cpu.h"

#ifdef __cplusplus
extern "C" {
#endif

#define LS_TRACE_CAP 65536
#define LS_DIV_TRACE 48
#define LS_FUNC_STEP_CAP 250000u
#define LS_BLOCK_STEP_CAP 511u

/* One recorded access: kind 0 read, 1 write; size 1, 2 or 4. */
typedef struct LsTraceEntry {
    uint8_t kind;
    uint8_t size;
    uint32_t addr;
    uint32_t value;
} LsTraceEntry;

/* Replay mismatch kinds. */
enum { LS_MISMATCH_NONE = 0, LS_MISMATCH_READ = 1, LS_MISMATCH_WRITE_ADDR = 2, LS_MISMATCH_WRITE_VALUE = 3 };

/* Function-level divergence kinds (names in ls_get_func_json). */
enum {
    LSF_NONE = 0, LSF_GPR = 1, LSF_HI = 2, LSF_LO = 3, LSF_PC = 4, LSF_WRITE_VAL = 5, LSF_READ_ADDR = 6,
    LSF_WRITE_ADDR = 7, LSF_TRACE_EXHAUSTED = 8, LSF_TRACE_LEFTOVER = 9, LSF_PATH_CAP = 10, LSF_UNSUPPORTED = 11
};

/* The function-level divergence record and its counters. */
typedef struct LsFuncDivergence {
    uint32_t found, kind, frame, entry, pc, addr, interp_value, native_value, reg;
    uint64_t segments_checked, skipped_irq, skipped_overflow, skipped_unhandled, skipped_conflict,
        skipped_disabled;
    uint32_t trace_ops, replay_ops, steps;
} LsFuncDivergence;

/* The block-level one. */
typedef struct LsBlockDivergence {
    uint32_t found, kind, frame, block, pc, addr, interp_value, native_value;
    uint64_t blocks_checked;
} LsBlockDivergence;

/* ---- modes (g_ls_mode and g_ls_replay_active live in psx_cyc.h) ------------- */

/* Nesting count that suspends recording (interrupt checks and handlers). */
extern int32_t g_ls_suppress_record;
/* Non-zero: block-level recording does not start. */
extern int32_t g_ls_dirty_observe;
/* 1 while a function-level window is set and nothing diverged yet: the
 * second dispatcher's one test before a translated call. */
extern int32_t g_ls_func_armed;

/* ---- bus hooks ------------------------------------------------------------------ */

/* Recording: the access is appended (a read after it was made, a write
 * before), the read's value returned. Replaying: the recorded access at the
 * replay position is compared and the recorded value returned. */
uint32_t ls_read_hook(uint32_t addr, uint32_t size, uint32_t value);
void ls_write_hook(uint32_t addr, uint32_t size, uint32_t value);

void ls_suppress_begin(void);
/* The new depth; never below 0. */
int32_t ls_suppress_end(void);

/* ---- the overlay loader's shadow ---------------------------------------------------- */

int ls_shadow_record_begin(void);
/* 1 when the trace is complete (no overflow, nothing unreplayable); 0
 * without a shadow recording, which then changes nothing. */
int ls_shadow_record_end(int32_t* entries, int32_t* saw_exception);
/* Something the replay cannot reproduce happened (a store with the cache
 * isolated). */
void ls_shadow_record_unreplayable(void);
int ls_shadow_replay_begin(void);
/* 1 when every recorded access was consumed with no mismatch and no
 * exhaustion. */
int ls_shadow_replay_end(int32_t* consumed, int32_t* kind, uint32_t* pc, uint32_t* addr, uint32_t* expected,
                         uint32_t* actual);
void ls_shadow_abort(void);
/* The PC the replaying interpreter is at (mismatches name it). */
void ls_replay_set_pc(uint32_t pc);
/* Interrupt delivery entered an exception handler. */
void ls_note_exception_entry(void);
/* An unwind to the scheduler loop abandoned the frames of a check: its
 * entry and recording end there. */
void ls_escape_fixup(void);

/* ---- function level -------------------------------------------------------------------- */

void ls_func_set_window(uint32_t first_frame, uint32_t last_frame);
void ls_func_set_record_only(int on);
/* Before a translated game function at addr runs; 1 when this call
 * activated the entry (only then does its caller call ls_func_exit). */
int ls_func_enter(uint32_t addr, int enabled);
/* After it returned (ran: its result). */
void ls_func_exit(uint32_t addr, CPUState* ctx, int ran);
void lsf_replay_and_compare(CPUState* ctx, uint32_t frame, uint32_t entry);
void ls_get_func_divergence(LsFuncDivergence* out, LsTraceEntry* trace, int32_t* trace_n);
int32_t ls_get_func_json(char* buf, int32_t size);

/* ---- block level ------------------------------------------------------------------------- */

void ls_set_window(uint32_t first_frame, uint32_t last_frame);
void ls_set_record_only(int on);
/* At a translated block leader: starts the function-level recording of an
 * active entry, and checks the block recorded since the previous leader. */
void ls_at_leader(uint32_t addr, const CPUState* ctx);
void ls_get_block_divergence(LsBlockDivergence* out);
int32_t ls_get_diverge_json(char* buf, int32_t size);

/* ---- read-outs ---------------------------------------------------------------------------- */

int32_t ls_trace_count(void);
int ls_trace_overflowed(void);
int ls_trace_get(int32_t i, LsTraceEntry* out);
/* Everything back to its state at start (tests). */
void ls_reset(void);

#ifdef __cplusplus
}
#endif

#endif
