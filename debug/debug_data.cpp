// The debug globals that the runtime reads and writes across the system,
// defined once here with the debug server's data.
#include <cstdint>

#include "debug/debug_hooks.h"
#include "debug/debug_server_state.h"

extern "C" {
uint32_t g_debug_last_store_pc = 0;
uint32_t g_debug_current_func_addr = 0;
uint32_t g_psx_last_fn_entry = 0;
uint64_t s_frame_count = 0;
int g_ram_read_watch_active = 0;
CPUState* debug_cpu_ptr = nullptr;

// Start-up hands the CPU context over once; the guest cycle profile starts
// with it, whether or not the server ever runs.
void debug_server_set_cpu(CPUState* ctx)
{
    KestravinV4::dbg::s_cpu = ctx;
    debug_cpu_ptr = ctx;
    guest_cycle_profile_install();
}
}

namespace KestravinV4::dbg {
CPUState* s_cpu = nullptr;
FrameRecord* g_frame_history = nullptr;
uint64_t g_history_count = 0;
RamSnapshots g_snapshots;
}  // namespace KestravinV4::dbg
