/* Function-entry trace and game-start detection.
 *
 * Every guest dispatch passes fntrace_record before the address is looked
 * up. It hands the dispatch to the mod runtime, the text translator and the
 * parity trace, keeps two small rings of recent dispatches and stack
 * switches for crash reports, keeps the full function-entry trace while it
 * is armed, and notices when the game proper (past the BIOS and the boot
 * loader) starts running: the first dispatch of the game executable's entry
 * address, or the first into its translated text once the text image is
 * registered. The dirty-RAM baseline is taken then, the low boot scratch is
 * cleared and the CD-ROM goes to game speed, once per boot.
 *
 * Direct entries between game functions pass no dispatcher: they are made
 * only where entering the target records nothing in the function-entry ring
 * and starts nothing (fntrace_entry_is_plain), and leave no entry in the
 * dispatch and stack-switch rings.
 *
 * All rings are zero-initialised static storage indexed by a sequence
 * modulo their size, never cleared at run time (the function-entry sequence
 * alone goes back to 0 on fntrace_clear). Emulation thread only; crash
 * reports and the debug server read the rings with plain loads, sequences
 * first.
 */
#ifndef PSX_FNTRACE_H
#define PSX_FNTRACE_H

#include <stdint.h>
#include "psx_cpu.h"

#ifdef __cplusplus
extern "C" {
#endif

/* ---- the dispatch tail ring: every dispatch ------------------------------------ */
#define PSX_DISP_TAIL_SIZE 128u
typedef struct DispTailEntry {
    uint64_t cycle; /* psx_get_cycle_count() at the dispatch */
    uint32_t addr;
    uint32_t r31;
    uint32_t sp;
} DispTailEntry;
extern DispTailEntry g_disp_tail[PSX_DISP_TAIL_SIZE];
extern uint64_t g_disp_tail_seq;

/* ---- the stack-switch ring: an sp that differs from the last above its low 16 bits */
#define PSX_SPDOM_RING_SIZE 512u
typedef struct SpdomEntry {
    uint64_t seq;   /* g_spdom_seq when appended */
    uint64_t cycle;
    uint32_t prev_sp;
    uint32_t new_sp;
    uint32_t addr;  /* the dispatch that saw the new sp */
    uint32_t r31;
    uint32_t tcb;   /* the current thread control block (the word 0x108 points at), 0 when none */
    uint32_t frame;
} SpdomEntry;
extern SpdomEntry g_spdom_ring[PSX_SPDOM_RING_SIZE];
extern uint64_t g_spdom_seq;

/* ---- the function-entry ring: while armed --------------------------------------- */
#define PSX_FNTRACE_RING_SIZE 4194304u

typedef struct FnTraceRecord {
    uint32_t frame; /* s_frame_count at the dispatch */
    uint32_t addr;  /* dispatched guest address */
    uint32_t r31;
    uint32_t a0, a1, a2, a3;
    uint32_t s3;
    uint32_t sp;
} FnTraceRecord;

extern FnTraceRecord g_fntrace_ring[PSX_FNTRACE_RING_SIZE];
extern uint64_t g_fntrace_seq; /* records written so far */

/* The interpreter's instruction log and the function-entry ring stop once
 * this is set: a dispatch below physical 0x40 (a jump to the reset or
 * exception vectors' neighbourhood, almost always a wild pointer) sets it,
 * so that what led there stays in the rings. */
extern int32_t g_insn_log_frozen;

/* ---- the per-dispatch hook ------------------------------------------------------- */
/* In order: the mod runtime's hook, the dispatch tail, the stack-switch
 * ring, the text translator, the parity trace (while armed), the bail
 * ledger (when a bail was flattened since the last call), the start test,
 * the instruction-log freeze, and the function-entry record (while
 * PSX_FNTRACE_ALL is on - read once, set and not starting with "0" - or the
 * list records all or holds addr, unless the log was frozen before). */
void fntrace_record(CPUState* ctx, uint32_t addr);

/* ---- the arm list ------------------------------------------------------------------ */
#define PSX_FNTRACE_ARM_MAX 32u
/* 0xFFFFFFFF (-1) records all, 0 clears the list and record-all, any other
 * address is added when absent and fewer than 32 are listed. */
void fntrace_arm(uint32_t pc);
void fntrace_arm_clear(void);
uint32_t fntrace_arm_count(void);
/* The i-th listed address; 0 beyond the count. */
uint32_t fntrace_arm_get(uint32_t i);
/* Arms from the variable's text (PSX_FNTRACE_ARM for the debug server):
 * tokens split at tab, newline, carriage return, blank, comma and
 * semicolon; "all" in any case records all; numbers in C notation
 * (decimal, 0x hexadecimal, 0 octal) go to fntrace_arm, -1 as record-all;
 * anything else, a number past 32 bits included, is skipped. */
void fntrace_arm_from_env(const char* variable);
/* The function-entry sequence back to 0. */
void fntrace_clear(void);

/* ---- game start (savestate section 18 carries the flag) ------------------------------ */
/* Start-up passes the game executable's entry address: its physical address
 * is then watched for, and the started flag is cleared. second is ignored. */
void fntrace_set_game_range(uint32_t entry, uint32_t second);
/* The start test, also made by the dirty-RAM dispatcher: nothing once
 * started or without an entry address. */
void fntrace_maybe_mark_game_started(CPUState* ctx, uint32_t addr);
/* Starts unconditionally when not started yet. */
void fntrace_mark_game_started(CPUState* ctx);
int fntrace_is_game_started(void);
/* Stores flag != 0 and returns it. */
int fntrace_restore_game_started(int flag);
/* 1 when dispatching addr would record nothing in the function-entry ring,
 * freeze nothing and start nothing: a direct entry may skip the hook. */
int fntrace_entry_is_plain(uint32_t addr);

/* ---- time stamps and the word reader of the parity and device traces ---------------- */
uint32_t parity_host_frame(void);
uint64_t parity_host_cycle(void);
uint32_t parity_rw_cb(CPUState* ctx, uint32_t addr);

#ifdef __cplusplus
}
#endif

#endif
