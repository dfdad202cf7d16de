// What the machine core uses of the netplay interface. The netplay engine is
// absent from this build: no session is ever active.
#pragma once

#include <cstdint>

#include "runtime/core/psx_cpu.h"

extern "C" {

// Rollback recovery of a chain that ended with pc 0: non-zero with *out_pc
// to resume at, 0 to decline.
int psx_netplay_rb_recover_null_pc(CPUState* ctx, uint32_t* out_pc);

}  // extern "C"
