/* Precise slices: translated blocks that ask, at their head, whether to run
 * interpreted instead (PSX_PRECISE_SLICE), and the run statistics of those
 * requests that start-up prints when the scheduler returns.
 *
 * Minimal form until slices are built: no block is ever sliced.
 */
#ifndef PSX_SLICE_H
#define PSX_SLICE_H

#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

/* ---- run statistics --------------------------------------------------------- */
extern uint64_t g_slice_fired;      /* slice requests that ran interpreted */
extern uint64_t g_slice_irq_taken;  /* of those, ones that delivered an interrupt */
extern uint32_t g_slice_exit_pc;    /* the last slice's exit: pc, reason, iterations */
extern uint32_t g_slice_exit_reason;
extern uint32_t g_slice_exit_iter;
extern uint32_t g_slice_exit_dispatchable; /* ... and what the exit address was */
extern uint32_t g_slice_exit_dirty;
extern uint32_t g_slice_exit_in_text;
extern uint32_t g_slice_exit_want;

#ifdef __cplusplus
}
#endif

#endif
