/* BIOS shortcuts in front of the translated BIOS: the dispatcher offers every
 * target to g_psx_bios_hle_hook first.
 *
 * Minimal form until the shortcuts are built: configuring turns both tiers
 * off and leaves the hook empty.
 */
#ifndef PSX_BIOS_HLE_H
#define PSX_BIOS_HLE_H

#include <stdint.h>
#include "psx_cpu.h"

#ifdef __cplusplus
extern "C" {
#endif

/* Non-zero: handled natively, the dispatcher continues at ra. */
typedef int (*PsxBiosHleHook)(CPUState* ctx, uint32_t phys);
extern PsxBiosHleHook g_psx_bios_hle_hook;

/* Returns whether the kernel-call tier is on. */
int psx_bios_hle_configure(int kernel_calls, int boot_skip);

#ifdef __cplusplus
}
#endif

#endif
