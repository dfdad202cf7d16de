/* Function-entry trace and game-start detection.
 *
 * Every guest dispatch passes fntrace_record before the address is looked
 * up; it keeps the recent-dispatch rings and notices when the game proper
 * (past the BIOS and the boot loader) starts running.
 *
 * Minimal form until the trace is built: the hook records nothing and the
 * game never starts by itself; only a savestate can set the flag.
 */
#ifndef PSX_FNTRACE_H
#define PSX_FNTRACE_H

#include <stdint.h>
#include "psx_cpu.h"

#ifdef __cplusplus
extern "C" {
#endif

/* ---- the per-dispatch hook --------------------------------------------------- */
void fntrace_record(CPUState* ctx, uint32_t addr);

/* ---- game start (savestate section 18 carries the flag) ----------------------- */
int fntrace_is_game_started(void);
/* Stores flag != 0 and returns it. */
int fntrace_restore_game_started(int flag);

#ifdef __cplusplus
}
#endif

#endif
