// What the machine core uses of the mod runtime: guest-function replacements
// offered every dispatch, and the function-entry hook state that long jumps
// save and restore. No mod is loaded in this build.
#pragma once

#include <cstdint>

#include "runtime/core/psx_cpu.h"

extern "C" {

// Number of active guest-function replacements; the dispatcher asks only
// while it is non-zero.
extern uint32_t g_psx_mod_guest_functions;
// Runs the replacement registered for addr, sets pc to ra and returns 1; 0
// when there is none.
int psx_mod_dispatch_guest_function(CPUState* ctx, uint32_t addr);

// The function-entry hook nesting state; all zero when no hook runs.
typedef struct ModFunctionEntryContext {
    int32_t depth;
    const void* plugin;
    CPUState* ctx;
    int32_t finished;
} ModFunctionEntryContext;
void mod_runtime_function_entry_context_save(ModFunctionEntryContext* out);
void mod_runtime_function_entry_context_restore(const ModFunctionEntryContext* in);

// The word-aligned physical address of a GPU packet the DMA walk reads: a
// RAM word (addr & RAM mask & 0x7FFFFC), or a word of a mod's GPU-DMA arena
// (none is ever allocated in this build).
uint32_t psx_mod_gpu_dma_resolve_address(uint32_t addr);
// Once per vblank, before the vblank interrupt: the plugins' vblank hooks.
void mod_runtime_on_vblank(void);

}  // extern "C"
