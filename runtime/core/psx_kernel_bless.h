/* Kernel copy check: a translated kernel body runs natively only while the
 * BIOS's RAM copy of it still equals the ROM bytes it was translated from.
 *
 * Minimal form until the check is built: PSX_KERNEL_BLESS=0 switches native
 * kernel bodies off; otherwise every body counts as intact.
 */
#ifndef PSX_KERNEL_BLESS_H
#define PSX_KERNEL_BLESS_H

#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

/* 1 when the kernel body whose dispatch address is phys may run natively. */
int psx_kernel_bless_dispatchable(uint32_t phys);

#ifdef __cplusplus
}
#endif

#endif
