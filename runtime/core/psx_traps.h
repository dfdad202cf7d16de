/* CPU traps and the unknown-address stop.
 *
 * The runtime side of what translated code cannot express itself: SYSCALL,
 * BREAK, ADD/ADDI/SUB overflow, misaligned accesses (the five traps are
 * declared in psx_translated.h), and targets no table, hook or interpreter
 * can run. Most of them end the process through the crash line: one reason
 * line (a report for address errors and bad targets) in psx_crash.txt beside
 * the last-run report, then the fatal halt with status 1.
 *
 * Also here: the call-bail ledger and the ra tripwire (diagnostics of the
 * dispatch-call contract), and the inactive debug-interpreter interface.
 *
 * Emulation thread; the ledger is read unlocked by the freeze watchdog.
 */
#ifndef PSX_TRAPS_H
#define PSX_TRAPS_H

#include <stdint.h>
#include "psx_cpu.h"

#ifdef __cplusplus
extern "C" {
#define PSX_NORETURN [[noreturn]]
#else
#define PSX_NORETURN _Noreturn
#endif

/* ---- the crash line ---------------------------------------------------------- */
/* Writes text and a newline to psx_crash.txt (replacing it; nothing when it
 * cannot be created), then halts with text as the fatal reason. */
PSX_NORETURN void trap_crash(const char* text);

/* ---- call-bail ledger -------------------------------------------------------- */
#define PSX_BAIL_LEDGER_SLOTS 1024u
#define PSX_BAIL_LEDGER_PROBES 16u

typedef struct BailLedgerSlot {
    uint32_t site_ra;
    uint32_t wild_pc;
    uint32_t site_sp;
    uint32_t guest_sp;
    uint64_t count;
    uint32_t frame;
    uint8_t used;
} BailLedgerSlot;

void psx_bail_record(uint32_t site_ra, uint32_t site_sp, uint32_t wild_pc, uint32_t guest_sp);
/* The used slot with the largest count (zeros when empty) and the number of
 * slots in use; null outputs are skipped. */
void psx_bail_ledger_top(uint32_t* site_ra, uint32_t* wild_pc, uint32_t* site_sp, uint32_t* guest_sp,
                         uint64_t* count, uint32_t* unique);

/* The first bail seen, latched once. */
extern uint32_t g_bail_first_site_ra, g_bail_first_wild_pc, g_bail_first_site_sp, g_bail_first_guest_sp;
extern uint32_t g_bail_first_frame, g_bail_first_in_exc;

/* ---- ra tripwire (entry point for instrumented translated code) -------------- */
void psx_ra_tripwire(CPUState* ctx, uint32_t prev_ra, uint32_t pc, uint32_t site);
extern uint32_t g_ra_tw_latched, g_ra_tw_site, g_ra_tw_pc, g_ra_tw_prev_ra, g_ra_tw_frame, g_ra_tw_in_exc,
    g_ra_tw_sp;

/* ---- the parity trace's memory reader ------------------------------------------ */
uint32_t traps_parity_rw(CPUState* ctx, uint32_t addr);

/* ---- debug-interpreter interface (inactive: nothing calls it) ------------------- */
void interp_init(void);
void interp_break_clear_all(void);
void interp_trace_enable(void);
int interp_step(void);
int interp_run(void);
int interp_hit_breakpoint(void);
int interp_break_remove(void);
int interp_trace_count(void);
int interp_trace_get(void);
int interp_break_add(void);

#ifdef __cplusplus
}
#endif

#endif
