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

/* What start-up asks for and what the active back end's anchors allow. */
typedef struct BiosHlePlanRequest {
    uint32_t kernel_calls;      /* kernel-call shortcut wanted */
    uint32_t keep_intro;        /* play the BIOS intro */
    uint32_t boot_skip;         /* boot skip wanted */
    uint32_t has_deliver_event; /* the image has a DeliverEvent anchor */
    uint32_t has_shell_entry;   /* the image has a shell-entry anchor */
    uint32_t game_loaded;       /* the game's entry address is known */
} BiosHlePlanRequest;
typedef struct BiosHlePlan {
    uint32_t enable_kernel_calls;
    uint32_t enable_boot_skip;
    uint32_t warn_no_deliver_event;
    uint32_t warn_no_shell_entry;
} BiosHlePlan;
BiosHlePlan* psx_bios_hle_plan(BiosHlePlan* plan, const BiosHlePlanRequest* req);

/* ---- query state ------------------------------------------------------------ */
int psx_bios_hle_enabled(void);
int psx_bios_hle_boot_skip_enabled(void);
/* 1 while the boot skip is on and the game has not started (loads run
 * accelerated then). */
int psx_bios_hle_boot_turbo_active(void);
/* "HLE (LLE fallback)" with the kernel-call tier on, else "LLE (recompiled BIOS)". */
const char* psx_bios_hle_backend_name(void);

#ifdef __cplusplus
}
#endif

#endif
