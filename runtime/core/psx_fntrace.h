/* Function-entry trace and game-start detection.
 *
 * Every guest dispatch passes fntrace_record before the address is looked
 * up; it keeps the function-entry ring (when armed) and notices when the
 * game proper (past the BIOS and the boot loader) starts running: the first
 * dispatch of the game executable's entry address.
 *
 * Minimal form until the trace is built: only the function-entry ring and
 * the entry-address test exist; the recent-dispatch and stack-switch rings,
 * the arm list and the text-image start test come with the trace.
 */
#ifndef PSX_FNTRACE_H
#define PSX_FNTRACE_H

#include <stdint.h>
#include "psx_cpu.h"

#ifdef __cplusplus
extern "C" {
#endif

/* ---- the function-entry ring (read by the exit trace and crash reports) ------ */

#define PSX_FNTRACE_RING_SIZE 4194304u /* entries; index = sequence mod size */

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

/* ---- the per-dispatch hook --------------------------------------------------- */
/* Records every dispatch in the ring while PSX_FNTRACE_ALL (read once; set
 * and not starting with "0") is on. */
void fntrace_record(CPUState* ctx, uint32_t addr);

/* ---- game start (savestate section 18 carries the flag) ----------------------- */
/* Start-up passes the game executable's entry address: its physical address
 * is then watched for, and the started flag is cleared. second is ignored. */
void fntrace_set_game_range(uint32_t entry, uint32_t second);
/* Offered every interpreted entry: marks the start when addr is the game's. */
void fntrace_maybe_mark_game_started(CPUState* ctx, uint32_t addr);
int fntrace_is_game_started(void);
/* 1 when entering addr records nothing and detects no game start. */
int fntrace_entry_is_plain(uint32_t addr);
/* Stores flag != 0 and returns it. */
int fntrace_restore_game_started(int flag);

#ifdef __cplusplus
}
#endif

#endif
