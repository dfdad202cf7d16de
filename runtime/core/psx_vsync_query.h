/* VSync-query shortcut: a configured guest function that polls for the
 * vertical blank may be answered natively instead of running its body.
 *
 * Minimal form: nothing is configured, so no address is taken.
 */
#ifndef PSX_VSYNC_QUERY_H
#define PSX_VSYNC_QUERY_H

#include <stdint.h>
#include "psx_cpu.h"

#ifdef __cplusplus
extern "C" {
#endif

/* 1: handled, the compiled body must not run; 0: run it. */
int psx_vsync_query_hle_try(CPUState* ctx, uint32_t addr);
/* 1 when a try at addr could answer 1. Translated code enters the others
 * directly without asking, so a configuration that changes the answer
 * must move the text guard's generation. */
int psx_vsync_query_hle_claims(uint32_t addr);

#ifdef __cplusplus
}
#endif

#endif
