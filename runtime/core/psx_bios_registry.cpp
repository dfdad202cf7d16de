// BIOS back-end registry: the descriptors of the BIOS modules this process
// knows and the one that is active.
#include "runtime/core/psx_bios_registry.h"

#include <cstddef>
#include <cstring>

#include "runtime/core/psx_bios_hle.h"
#include "runtime/core/psx_dispatch.h"
#include "runtime/core/psx_kernel_bless.h"

// The descriptors are addressed by offset from user modules.
static_assert(sizeof(PsxBiosImage) == 56, "PsxBiosImage is 56 bytes");
// bundled at 48 lies in the last 8 bytes of the 56, so these offsets catch a field moved inside
// the struct, which the size alone would not.
static_assert(offsetof(PsxBiosImage, sha256) == 32 && offsetof(PsxBiosImage, bundled) == 48);
static_assert(sizeof(PsxBiosBackend) == 56, "PsxBiosBackend is seven 8-byte slots");
static_assert(offsetof(PsxBiosBackend, kernel_patch_range_count) == 48);
// Modules supply arrays of these rows, and the row size is the stride from one entry to the next.
static_assert(sizeof(BiosDispatchRow) == 16 && sizeof(KernelBodyRow) == 12 && sizeof(KernelPatchRange) == 8);

extern "C" {

// ---- registry -----------------------------------------------------------------------
const PsxBiosBackend* psx_bios_registry[PSX_BIOS_REGISTRY_MAX] = {};
// Entries below this count are filled without gaps and are never removed, so loops need no null
// check.
uint32_t psx_bios_registry_count = 0;
static bool s_registry_seeded = false;

// ---- active back end ------------------------------------------------------------------
const PsxBiosBackend* psx_bios_active = nullptr;
// A copy of the active image's descriptor, while the kernel tables below are pointers into the
// back end's own data.
PsxBiosImage psx_bios_image = {};
const KernelBodyRow* psx_bios_kernel_bodies = nullptr;
uint32_t psx_bios_kernel_body_count = 0;
const KernelPatchRange* psx_bios_kernel_patch_ranges = nullptr;
uint32_t psx_bios_kernel_patch_range_count = 0;

// Runs once, from static initialisation or from whichever registry call comes first. The flag
// makes later calls harmless, whatever order the files' static objects are initialised in.
void psx_bios_registry_ctor(void)
{
    if (s_registry_seeded)
        return;
    s_registry_seeded = true;
    // Null built-in entries are skipped without using up a slot, and seeding stops when the
    // registry is full.
    for (uint32_t i = 0; i < psx_bios_builtin_registry_count && psx_bios_registry_count < PSX_BIOS_REGISTRY_MAX; i++)
        if (psx_bios_builtin_registry[i])
            psx_bios_registry[psx_bios_registry_count++] = psx_bios_builtin_registry[i];
}

uint32_t psx_bios_registry_seeded_count(void)
{
    psx_bios_registry_ctor();
    return psx_bios_registry_count;
}

// Keeps the pointer and copies nothing, so the descriptor, and the library holding it, must stay
// loaded from here on.
int psx_bios_register(const PsxBiosBackend* backend)
{
    psx_bios_registry_ctor();
    if (!backend || !backend->image)
        return 0;
    // Duplicates are looked for before the room check, so registering a known back end again
    // succeeds even when the registry is full.
    for (uint32_t i = 0; i < psx_bios_registry_count; i++)
        if (psx_bios_registry[i] == backend)
            return 1;
    if (psx_bios_registry_count >= PSX_BIOS_REGISTRY_MAX)
        return 0;
    psx_bios_registry[psx_bios_registry_count++] = backend;
    return 1;
}

// Compares the whole id, case included. A back end without an id can't be found this way; if two
// share one, the earlier registration wins.
const PsxBiosBackend* psx_bios_find(const char* id)
{
    psx_bios_registry_ctor();
    if (!id)
        return nullptr;
    for (uint32_t i = 0; i < psx_bios_registry_count; i++) {
        const char* have = psx_bios_registry[i]->image->image_id;
        if (have && std::strcmp(have, id) == 0)
            return psx_bios_registry[i];
    }
    return nullptr;
}

// Returns the first bundled entry in registration order, and null when there is none.
const PsxBiosBackend* psx_bios_bundled(void)
{
    psx_bios_registry_ctor();
    for (uint32_t i = 0; i < psx_bios_registry_count; i++)
        if (psx_bios_registry[i]->image->bundled)
            return psx_bios_registry[i];
    return nullptr;
}

int psx_bios_has_selectable(void)
{
    psx_bios_registry_ctor();
    for (uint32_t i = 0; i < psx_bios_registry_count; i++)
        if (!psx_bios_registry[i]->image->bundled)
            return 1;
    return 0;
}

// Doesn't require the back end to be registered. A null back end or image returns 0 before
// anything changes, so the previous one stays active.
int psx_bios_activate(const PsxBiosBackend* backend)
{
    psx_bios_registry_ctor();
    if (!backend || !backend->image)
        return 0;
    // Set ahead of the calls below, since the kernel copy check works from the active back end.
    psx_bios_active = backend;
    psx_dispatch_direct_refresh();
    psx_bios_image = *backend->image;
    psx_bios_kernel_bodies = backend->kernel_bodies;
    psx_bios_kernel_body_count = backend->kernel_body_count;
    psx_bios_kernel_patch_ranges = backend->kernel_patch_ranges;
    psx_bios_kernel_patch_range_count = backend->kernel_patch_range_count;
    // The kernel copy check reads its tables from the active back end.
    psx_kernel_bless_reset_for_boot();
    psx_bios_hle_configure(0, 0);
    return 1;
}

}  // extern "C"

// Seeded during static initialisation, so the built-in module is registered
// before start-up asks for anything.
[[maybe_unused]] static const bool s_registry_ctor_ran = (psx_bios_registry_ctor(), true);
