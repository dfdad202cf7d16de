/* VSync-query shortcut: the title's own vertical-sync query, which a game
 * polls in tight loops while it loads from CD, answered natively when called
 * in its query mode (argument -1).
 *
 * The game module's dispatcher offers every function it enters to
 * psx_vsync_query_hle_try first. The host copy of the query path has the
 * compiled body's guest-visible effects (v0 the counter word, v1 the root
 * counter 1 cache word, s0, s1, ra and sp as they were, the three stack
 * words written) and charges its cycles the same way; while a CD load is in
 * progress and the call's return address is a listed horizon site, it first
 * moves guest time on to the next device event (between 65 and 1,200,000
 * cycles away), so the loop reaches the CD-ROM's interrupt in fewer rounds.
 * A call in another mode, in a precise slice, or with pointer words that do
 * not hold the GPU status and root counter 1 addresses runs the body.
 *
 * Configured with the addresses of the title's [load_accel.vsync_query]
 * settings; nothing in the product configures it yet, so every try answers 0.
 * Emulation thread only; the debug server may read the counters unlocked.
 */
#ifndef PSX_VSYNC_QUERY_H
#define PSX_VSYNC_QUERY_H

#include <stdint.h>
#include "psx_cpu.h"

#ifdef __cplusplus
extern "C" {
#endif

/* The query function (0: none) and the guest words it reads: the vsync
 * counter, the words holding GPUSTAT's and root counter 1's addresses, and
 * the root counter 1 cache word. */
void psx_vsync_query_hle_configure(uint32_t func, uint32_t counter_addr, uint32_t gpustat_ptr_addr,
                                   uint32_t timer1_ptr_addr, uint32_t timer1_cache_addr);
/* 1: handled, the compiled body must not run; 0: run it. */
int psx_vsync_query_hle_try(CPUState* ctx, uint32_t addr);
/* 1 when a try at addr could answer 1. Translated code enters the others
 * directly without asking, so a configuration that changes the answer
 * moves the text guard's generation. */
int psx_vsync_query_hle_claims(uint32_t addr);

/* The switches (any non-zero value is 1); each returns the new value. */
int psx_vsync_query_hle_set_enabled(int on);
int psx_vsync_query_hle_set_horizon_enabled(int on);
int psx_vsync_query_hle_set_extra_horizon_enabled(int on);
/* Every call during a load may advance time, listed or not (off). */
int psx_vsync_query_hle_set_horizon_any(int on);

/* Return addresses whose calls may advance time: 0 and duplicates are
 * ignored, and at most 48 a list are kept. */
void psx_vsync_query_hle_add_event_horizon_site(uint32_t ra);
void psx_vsync_query_hle_add_extra_event_horizon_site(uint32_t ra);

/* Advances made, and their cycles, both lists together; null skips one. */
void psx_vsync_query_hle_horizon_totals(uint64_t* hits, uint64_t* cycles);
/* The switches and counters as JSON members without braces, cut to size;
 * returns what snprintf returns. */
int psx_vsync_query_hle_stats_json(char* buf, int size);

#ifdef __cplusplus
}
#endif

#endif
