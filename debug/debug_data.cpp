// Counters and hooks the debug server reads; the server itself is not started
// in this build, so its hooks are empty.
#include <cstdint>

extern "C" {
uint32_t g_debug_last_store_pc = 0;
uint32_t g_debug_current_func_addr = 0;
uint64_t s_frame_count = 0;
}
