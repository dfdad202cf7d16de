/* Idle-loop skipping.
 *
 * Games wait for an interrupt handler to change a word in RAM by spinning
 * in a loop that changes nothing. The detector watches the guest at the
 * interrupt checks that find nothing to deliver: once the same PC comes
 * back with the same period, no guest store and no I/O access in between,
 * and the registers unchanged (or one register counting down by 1), it
 * charges the iterations the loop would spin before the next event that
 * can raise an interrupt the guest has enabled, in one step, and adjusts
 * the countdown register by as many. The skip stops one iteration short of
 * that event, so that the loop itself runs into it and the guest takes the
 * interrupt at the same instruction and cycle as it would have spinning.
 *
 * A loop makes several checks an iteration (one at every block end). Checks
 * at other PCs with nothing stored or accessed meanwhile leave the watched
 * PC alone, so that the loop is seen once an iteration at one of its PCs;
 * the watch moves to another PC once that one comes back without the
 * watched one in between (or after 16 others).
 *
 * Off by default: start-up switches it from the configuration, with
 * PSX_IDLE_SKIP as the override; netplay keeps it off. While it is on the
 * interrupt check is made at every block end (g_psx_irq_busy bit 1).
 *
 * Emulation thread only; the counters are plain and read by diagnostics.
 */
#ifndef PSX_IDLE_H
#define PSX_IDLE_H

#include <stdint.h>
#include "psx_cpu.h"

#ifdef __cplusplus
extern "C" {
#endif

extern int g_idle_skip_enabled;        /* -1 undecided, 0 off, 1 on */
extern int g_idle_note_suppress;       /* native overlay code's checks are not looked at */
extern uint64_t g_idle_skip_count;     /* skips made */
extern uint64_t g_idle_skip_cycles;    /* cycles they charged */
extern uint32_t g_idle_skip_last_pc;   /* the last skipped loop's PC and period */
extern uint32_t g_idle_skip_last_quantum;

/* 0 under netplay; otherwise g_idle_skip_enabled, decided on first use from
 * PSX_IDLE_SKIP (on when it starts with "1"). */
int psx_idle_skip_is_enabled(void);
/* Start-up's switch (from the configuration or the override). */
void psx_idle_skip_set_enabled(int on);
/* One observation: the check at pc found nothing to deliver. */
void psx_idle_note_check(CPUState* ctx, uint32_t pc);
/* The horizon of a skip: cycles to the next event that can raise an
 * interrupt I_MASK enables, the vblank always counted; at least 1. */
uint32_t psx_idle_cycles_to_next_observable_event(void);
/* Forgets the loop under watch (a state load put the clock at cycle). */
void psx_idle_reset(uint64_t cycle);

#ifdef __cplusplus
}
#endif

#endif
