/* BIOS shortcuts ("HLE") in front of the translated BIOS.
 *
 * The dispatcher offers every target to g_psx_bios_hle_hook first. When a
 * tier is on, bios_hle_dispatch is the hook and does two things natively
 * instead of running the BIOS's code: the kernel-call tier performs the B0
 * event calls (DeliverEvent, OpenEvent, CloseEvent, TestEvent, EnableEvent,
 * DisableEvent) on the guest's own event control blocks, found through the
 * kernel words 0x120/0x124; the boot skip returns at once from the first
 * call of the BIOS shell's entry. Each tier needs its anchor in the active
 * back end's image: the return address inside DeliverEvent, the shell entry.
 * Every A0, B0 and C0 call that passes the hook is recorded in a ring.
 *
 * Emulation thread only.
 */
#ifndef PSX_BIOS_HLE_H
#define PSX_BIOS_HLE_H

#include <stdint.h>
#include "psx_cpu.h"

#ifdef __cplusplus
extern "C" {
#endif

/* ---- guest kernel words (KSEG1 addresses; the console's layout) ------------ */
#define PSX_HLE_PCB_PTR     0xA0000108u /* process control block; word 0 = current TCB */
#define PSX_HLE_EVCB_TABLE  0xA0000120u /* event control block table */
#define PSX_HLE_EVCB_SIZE   0xA0000124u /* its size in bytes */
#define PSX_HLE_EVCB_BYTES  28u
#define PSX_HLE_EVCB_MAX    4096u       /* larger tables are not served natively */

/* ---- the hook ---------------------------------------------------------------- */

/* Non-zero: handled natively, the dispatcher continues at ra. */
typedef int (*PsxBiosHleHook)(CPUState* ctx, uint32_t phys);
extern PsxBiosHleHook g_psx_bios_hle_hook;

int bios_hle_dispatch(CPUState* ctx, uint32_t phys);

/* ---- plan and configure (start-up) -------------------------------------------- */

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

/* Fills and returns plan from the request. */
BiosHlePlan* psx_bios_hle_plan(BiosHlePlan* plan, const BiosHlePlanRequest* req);
/* Each tier is on when asked for and its anchor is in the active image;
 * installs or clears the hook. Returns whether the kernel-call tier is on. */
int psx_bios_hle_configure(int kernel_calls, int boot_skip);

/* ---- query state ---------------------------------------------------------------- */

int psx_bios_hle_enabled(void);               /* the kernel-call tier */
int psx_bios_hle_boot_skip_enabled(void);
/* The boot skip is on and the game has not started yet. */
int psx_bios_hle_boot_turbo_active(void);
/* "HLE (LLE fallback)" with the kernel-call tier on, else "LLE (recompiled BIOS)". */
const char* psx_bios_hle_backend_name(void);

/* ---- diagnostics: the call ring (field names are the debug server's keys) -------- */

#define PSX_HLE_RING_SIZE 16384u

enum { PSX_HLE_ROUTE_PASSED = 0, PSX_HLE_ROUTE_NATIVE = 1, PSX_HLE_ROUTE_BOOT_SKIP = 2 };

typedef struct HleCallRecord {
    uint64_t seq;
    uint64_t cycle;       /* first occurrence */
    uint64_t cycle_last;  /* last occurrence */
    uint32_t vec;         /* 0xA0, 0xB0, 0xC0 or the shell entry */
    uint32_t fn;          /* t1 */
    uint32_t a0, a1, a2, a3;
    uint32_t ra;
    uint32_t v0;
    uint32_t repeat;
    uint32_t tcb;
    uint8_t route;
    uint8_t exc;          /* inside an exception handler */
} HleCallRecord;

/* The next sequence number. */
uint64_t psx_hle_ring_seq(void);
/* The record of seq, or null when it is not yet written or was overwritten. */
const HleCallRecord* psx_hle_ring_entry(uint64_t seq);

#ifdef __cplusplus
}
#endif

#endif
