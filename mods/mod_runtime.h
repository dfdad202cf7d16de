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

}  // extern "C"
