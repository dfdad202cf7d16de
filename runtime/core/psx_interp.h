/* The guest interpreter.
 *
 * Executes guest MIPS R3000A instructions for code that has no usable
 * translated form: code loaded or written into RAM at run time, game text
 * modified after the boot baseline, kernel code whose copy check failed. It
 * works on the same CPUState as translated code, charges the same cycles per
 * instruction through the same helpers (psx_cyc.h, the load, stall and cache
 * models), models the load delay slot's value where kernel and ROM code may
 * rely on it, raises address errors and the Reserved Instruction exception
 * as the CPU does, and hands calls to native code (see psx_dirty_dispatch.h).
 *
 * exec_one_fetched runs one instruction (a branch with its delay slot).
 * interp_run_block runs a straight stretch of decoded instructions from a
 * small cache of decoded blocks, keyed by address and dropped per page when
 * the code under them is stored to; the second dispatcher loops over it, and
 * interp_run_chain goes on through the transfers the dispatcher would let
 * pass.
 *
 * Instruction fetches read main RAM (and its mirrors); ROM and scratchpad
 * words come through the bus's side-effect-free word read; any other address
 * is refused.
 *
 * Emulation thread only; no allocation, locking or formatting on its paths.
 */
#ifndef PSX_INTERP_H
#define PSX_INTERP_H

#include <stdint.h>
#include "psx_cpu.h"
#include "psx_memory.h"

#ifdef __cplusplus
extern "C" {
#endif

/* ---- the pending load (render-pass checkpoints save and restore it) ------ */

typedef struct InterpLoadDelayState {
    uint32_t rt;     /* destination register */
    uint32_t value;  /* loaded value */
    uint32_t age;    /* 0: the next instruction is in its delay slot; 1: passed */
    uint32_t armed;
} InterpLoadDelayState;

void dirty_ram_ld_delay_save(InterpLoadDelayState* out);
void dirty_ram_ld_delay_restore(const InterpLoadDelayState* in);
/* Commits the pending load into the context. */
void dirty_ram_ld_delay_flush(CPUState* ctx);
/* Drops it uncommitted (a savestate load re-synchronised the machine). */
void dirty_ram_ld_delay_discard(void);
/* 1 while a load's value waits in its delay slot. */
int interp_ld_delay_pending(void);

/* ---- refusals ------------------------------------------------------------ */

/* Set when an instruction is refused (a control transfer in a delay slot, an
 * address that cannot be fetched); callers clear it before a step and test
 * it after. The record names the instruction and one of the reason texts. */
extern uint8_t g_unsupported_seen;
extern uint32_t g_unsupported_pc;
extern uint32_t g_unsupported_insn;
extern const char* g_unsupported_reason;

/* Precise slices run single instructions with calls interpreted (set by
 * the slice runner). */
extern int32_t g_precise_mode;

/* Instructions interpreted, refusals met. */
extern uint64_t g_dirty_ram_insns_run;
extern uint64_t g_dirty_ram_aborts;

/* ---- one instruction --------------------------------------------------------- */

/* Executes insn, fetched from pc; *next is pc + 4 on entry. 0: continue at
 * *next; 1: continue at ctx->pc (0 there: nothing runs next). */
int exec_one_fetched(CPUState* ctx, uint32_t pc, uint32_t insn, uint32_t* next);
/* Fetches and runs the delay slot at addr, refusing a control transfer. */
void exec_delay_slot(CPUState* ctx, uint32_t addr);
/* The word at guest address addr (0 when it cannot be fetched). */
uint32_t fetch_word(uint32_t addr);
/* The RAM offset a fetch from addr reads (main RAM and its mirrors), or ~0
 * (KSEG2 maps nothing). */
static inline uint32_t interp_ram_offset(uint32_t addr)
{
    const uint32_t p = addr & 0x1FFFFFFFu;
    if (p >= PSX_RAM_BUFFER_SIZE || addr >= PSX_KSEG2_BASE)
        return ~0u;
    return p & g_psx_ram_mask;
}
/* fetch_word, main RAM's words read in place. */
static inline uint32_t interp_fetch_word(uint32_t addr)
{
    const uint32_t off = interp_ram_offset(addr);
    uint32_t w;
    if (off == ~0u)
        return fetch_word(addr);
    __builtin_memcpy(&w, g_psx_ram + (off & ~3u), 4);
    return w;
}
/* 1 and *out when addr can be fetched from (RAM, ROM, scratchpad). */
int interp_fetch(uint32_t addr, uint32_t* out);

/* ---- stretches of decoded code (the second dispatcher's loop) ----------------- */

enum {
    INTERP_SEQUENTIAL = 0, /* stopped before next: a page, a game row, the stop address or the step limit */
    INTERP_TRANSFER = 1,   /* control moved: the next address is in ctx->pc */
    INTERP_REFUSED = 2     /* g_unsupported_seen is set; a transfer still completed (ctx->pc) */
};

typedef struct InterpExit {
    uint32_t next;        /* INTERP_SEQUENTIAL: where execution goes on */
    uint32_t last_pc;     /* the last step's address and word */
    uint32_t last_insn;
    uint32_t steps;       /* steps run (a branch and its delay slot are one) */
    uint32_t last_steps;  /* of them, the last stretch's */
    uint32_t chained_to;  /* the last transfer the run went on through (0 = none) */
} InterpExit;

struct DirtyChain;

/* Runs from pc until one of the stops above, at most max_steps steps (at
 * least one); stop_at (0 = none) ends the stretch before that address.
 * Returns the kind of stop. */
int interp_run_block(CPUState* ctx, uint32_t pc, uint32_t stop_at, uint32_t max_steps, InterpExit* out);
/* The same, going on through the transfers the dispatcher's rules let pass
 * (dirty_ram_chain_transfer; chain null: none), stop_at and max_steps
 * applying to the whole run. */
int interp_run_chain(CPUState* ctx, uint32_t pc, uint32_t stop_at, uint32_t max_steps, InterpExit* out,
                     const struct DirtyChain* chain);

/* Drops every decoded block (the per-page drops happen by themselves). */
void interp_flush_decoded(void);
/* Decoded blocks made and found, for the benchmark and diagnostics. */
void interp_decode_stats(uint64_t* made, uint64_t* found);

#ifdef __cplusplus
}
#endif

#endif
