// The second dispatcher. Minimal form: it runs the game module wherever its
// text is intact; without the interpreter and the overlay loader everything
// else is declined and the caller's unknown-address stop decides.
#include "runtime/core/psx_dirty_dispatch.h"

#include "runtime/core/psx_dispatch.h"

extern "C" {
uint32_t g_async_rfe_resume_pc = 0;
uint64_t g_async_rfe_fire_count = 0;
uint64_t g_sentinel_reach_traps = 0;

int dirty_ram_dispatch(CPUState* ctx, uint32_t addr, uint32_t) { return psx_dispatch_game_compiled(ctx, addr); }
}
