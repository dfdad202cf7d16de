/* The second dispatcher: runs what the BIOS module's table cannot serve and
 * game text that was written to, through the game module while its text is
 * intact, the overlay loader, or the interpreter.
 *
 * Minimal form until it is built: it serves the game module only.
 */
#ifndef PSX_DIRTY_DISPATCH_H
#define PSX_DIRTY_DISPATCH_H

#include <stdint.h>
#include "psx_cpu.h"

#ifdef __cplusplus
extern "C" {
#endif

/* 1: handled, the next address is in pc; 0: nothing here can run addr. */
int dirty_ram_dispatch(CPUState* ctx, uint32_t addr, uint32_t ret);

/* Resume PC of an RFE the interpreter saw outside a delivered exception;
 * 0 = none. */
extern uint32_t g_async_rfe_resume_pc;
extern uint64_t g_async_rfe_fire_count;
/* Dispatches of the exception-return sentinel that reached the traps. */
extern uint64_t g_sentinel_reach_traps;

#ifdef __cplusplus
}
#endif

#endif
