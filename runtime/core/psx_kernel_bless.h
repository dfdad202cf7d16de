/* Kernel copy check.
 *
 * At boot the BIOS copies its kernel from ROM into low RAM (the kernel
 * window) and runs it there. The active BIOS back end carries translated
 * functions for those kernel functions (the kernel bodies); one may run
 * natively only while its RAM copy still holds exactly the bytes the BIOS
 * copied from ROM, apart from a few declared patch ranges the BIOS itself
 * rewrites. The check compares lazily, the first time a body is about to run
 * natively, keeps the verdict per body (the body is blessed), and withdraws
 * it when a store or an outside write touches the body. A refused body is
 * interpreted instead.
 *
 * PSX_KERNEL_BLESS=0 switches the check off (no kernel body runs natively);
 * PSX_KERNEL_PATCH_RANGES=0 compares whole bodies.
 *
 * Emulation thread only.
 */
#ifndef PSX_KERNEL_BLESS_H
#define PSX_KERNEL_BLESS_H

#include <stdint.h>
#include "psx_translated.h"

#ifdef __cplusplus
extern "C" {
#endif

/* At most this many bodies; a back end with more runs with the check off. */
#define PSX_KBLESS_MAX_BODIES 4096u

/* Per-body verdicts. */
#define PSX_KBLESS_UNCHECKED 0u
#define PSX_KBLESS_BLESSED   1u
#define PSX_KBLESS_MISMATCH  2u

/* ---- init and reset --------------------------------------------------------- */

/* Not initialised again, no window, every body unchecked. memory_init
 * performs the same reset. */
void psx_kernel_bless_reset_for_boot(void);
/* Every body back to unchecked, uncounted (after a savestate load). */
void psx_kernel_bless_resync_after_restore(void);

/* ---- the dispatch test ----------------------------------------------------------- */

/* 1 when the kernel body whose dispatch address is phys may run natively. */
int psx_kernel_bless_dispatchable(uint32_t phys);

/* ---- invalidation ------------------------------------------------------------------ */

/* A store at RAM offset o below 64 KiB (the bus, through the dirty-RAM
 * tracker): bodies containing o become unchecked. */
void psx_kernel_bless_note_store(uint32_t o);
/* An outside write over [addr, addr + len): when it overlaps the window,
 * every body becomes unchecked. */
void psx_kernel_bless_note_range(uint32_t addr, uint32_t len);

/* ---- comparison helpers ------------------------------------------------------------- */

/* 1 when RAM [start, end) differs from its ROM copy outside the patch
 * ranges; ram is indexed by RAM address, rom by ROM offset; skips (may be
 * null) counts the patch ranges passed over. */
int psx_kernel_patch_cmp(const KernelPatchRange* ranges, uint32_t range_count, const uint8_t* ram, const uint8_t* rom,
                         uint32_t window_lo, uint32_t rom_off, uint32_t start, uint32_t end, uint64_t* skips);
/* 1 when some patch range ends exactly at addr. */
int psx_kernel_patch_ends_at(const KernelPatchRange* ranges, uint32_t range_count, uint32_t addr);
/* The same for the table in use (0 before initialisation or with patch
 * ranges ignored). */
int psx_kernel_patch_range_ends_at(uint32_t addr);

/* ---- diagnostics --------------------------------------------------------------------- */

/* Body count, blessed, mismatches, native hits, verifications,
 * invalidations, patch ranges in use, patch-range skips. */
void psx_kernel_bless_stats(uint64_t out[8]);

#ifdef __cplusplus
}
#endif

#endif
