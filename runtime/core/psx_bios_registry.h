/* BIOS back-end registry.
 *
 * Every BIOS module - the built-in translated BIOS carried in the executable,
 * or a user module loaded at run time - describes itself with one constant
 * PsxBiosBackend (psx_translated.h). The registry keeps up to 8 of them;
 * start-up activates one, after which psx_dispatch and psx_dispatch_call go
 * to that module's dispatcher and the kernel copy check and the BIOS
 * shortcuts use its tables and anchors.
 *
 * The registry only grows: descriptors are never removed. It is seeded from
 * the executable's built-in list once, before any other registry operation.
 *
 * Emulation thread only (start-up runs on it).
 */
#ifndef PSX_BIOS_REGISTRY_H
#define PSX_BIOS_REGISTRY_H

#include <stdint.h>
#include "psx_translated.h"

#ifdef __cplusplus
extern "C" {
#endif

#define PSX_BIOS_REGISTRY_MAX 8u

/* ---- the executable's built-in modules (psx_bios_builtin.cpp) --------------- */
/* Entries may be null; seeding copies the non-null ones in order. */
extern const PsxBiosBackend* const psx_bios_builtin_registry[];
extern const uint32_t psx_bios_builtin_registry_count;

/* ---- the registry ----------------------------------------------------------- */
extern const PsxBiosBackend* psx_bios_registry[PSX_BIOS_REGISTRY_MAX];
extern uint32_t psx_bios_registry_count;

/* Seeds the registry (no-op when seeded); run by static initialisation. */
void psx_bios_registry_ctor(void);
/* Seeds and returns the number of registered descriptors. */
uint32_t psx_bios_registry_seeded_count(void);
/* 0 for a null descriptor, one without image, or a full registry; 1 when
 * appended or already registered. */
int psx_bios_register(const PsxBiosBackend* backend);

/* ---- lookup ----------------------------------------------------------------- */
/* First descriptor whose image id equals id; null for a null id. */
const PsxBiosBackend* psx_bios_find(const char* id);
/* First descriptor carried in the executable. */
const PsxBiosBackend* psx_bios_bundled(void);
/* 1 when a user module is registered. */
int psx_bios_has_selectable(void);

/* ---- the active back end ----------------------------------------------------- */
extern const PsxBiosBackend* psx_bios_active;
extern PsxBiosImage psx_bios_image;  /* copy of the active image */
extern const KernelBodyRow* psx_bios_kernel_bodies;
extern uint32_t psx_bios_kernel_body_count;
extern const KernelPatchRange* psx_bios_kernel_patch_ranges;
extern uint32_t psx_bios_kernel_patch_range_count;

/* 0 for null or a descriptor without image. Switches the BIOS shortcuts off;
 * start-up configures them afterwards. */
int psx_bios_activate(const PsxBiosBackend* backend);

#ifdef __cplusplus
}
#endif

#endif
