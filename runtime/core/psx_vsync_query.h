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

#ifdef __cplusplus
}
#endif

#endif
