/* Precise slices: translated blocks that ask, at their head, whether to run
 * interpreted instead (PSX_PRECISE_SLICE), and the run statistics of those
 * requests that start-up prints when the scheduler returns.
 *
 * A block is sliced when an interrupt is deliverable at its head or the next
 * interrupt-raising device event (cycles_to_next_event) lies within its
 * cycles plus PSX_PRECISE_MARGIN; PSX_PRECISE_ALWAYS=1 slices every block.
 * The slice interprets one instruction at a time with calls interpreted too
 * (g_precise_mode), takes an interrupt at the instruction it becomes
 * deliverable after, and stops at the first address the dispatcher can
 * enter (outside the game's text, written-to code, a function entry) once
 * control moved or an interrupt was taken. Slices do not nest: a block head
 * reached while one runs (code entered by a SYSCALL inside it) runs natively.
 */
#ifndef PSX_SLICE_H
#define PSX_SLICE_H

#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

/* g_psx_precise_slice = 1 exactly when PSX_PRECISE_SLICE starts with "1";
 * returns the variable's text (null when unset). Start-up calls it once. */
const char* psx_precise_slice_init_from_env(void);
/* psx_slice_block_impl is declared with the translated-code contract
 * (psx_translated.h): 0 run the block natively, 1 it was interpreted and pc
 * holds the next address. */

/* ---- run statistics --------------------------------------------------------- */
extern uint64_t g_slice_fired;      /* slice requests that ran interpreted */
extern uint64_t g_slice_irq_taken;  /* interrupts taken inside slices */
extern uint32_t g_slice_entry_deliverable; /* the last slice: deliverable at entry, block, first pc and word */
extern uint32_t g_slice_last_block;
extern uint32_t g_slice_last_first_pc;
extern uint32_t g_slice_last_first_insn;
extern uint32_t g_slice_last_committed; /* the last interrupt taken in a slice: pc, I_STAT, I_MASK, SR */
extern uint32_t g_slice_last_istat;
extern uint32_t g_slice_last_imask;
extern uint32_t g_slice_last_sr;
extern uint32_t g_slice_exit_pc;    /* the last slice's exit: pc, reason, iterations */
extern uint32_t g_slice_exit_reason; /* 1 dispatchable, 2 refused, 3 call bail-out, 4 step limit */
extern uint32_t g_slice_exit_iter;
extern uint32_t g_slice_exit_dispatchable; /* ... and what the exit address was */
extern uint32_t g_slice_exit_dirty;
extern uint32_t g_slice_exit_in_text;
extern uint32_t g_slice_exit_want;  /* the exit followed a control transfer or an interrupt */

#ifdef __cplusplus
}
#endif

#endif
