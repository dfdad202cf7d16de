// The second dispatcher. Minimal form: no interpreter or overlay loader yet,
// so every address is declined and the caller's unknown-address stop decides.
#include "runtime/core/psx_dirty_dispatch.h"

extern "C" {
uint32_t g_async_rfe_resume_pc = 0;
uint64_t g_async_rfe_fire_count = 0;
uint64_t g_sentinel_reach_traps = 0;

int dirty_ram_dispatch(CPUState*, uint32_t, uint32_t) { return 0; }
}
