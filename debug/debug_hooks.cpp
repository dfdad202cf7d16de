// Debug-server hooks of the machine core. Nothing starts the server in this
// build, so every hook is empty and every ring reads as empty.
#include "debug/debug_hooks.h"

extern "C" {
void debug_server_trace_dispatch(uint32_t) {}
void debug_server_log_probe(uint32_t, uint32_t, uint32_t) {}
void debug_server_poll(void) {}
void debug_server_wait_if_paused(void) {}
void debug_server_log_thread_event(uint32_t, CPUState*, uint32_t, uint32_t, uint32_t) {}
void psx_unknown_dispatch_record(uint32_t, uint32_t, uint32_t, uint32_t, uint32_t) {}
uint64_t crash_trace_dispatch_seq_get(void) { return 0; }
uint32_t crash_trace_dispatch_ring_get(uint16_t) { return 0; }

CPUState* debug_cpu_ptr = nullptr;
// Start-up hands the CPU context over once; the guest cycle profile starts
// with it, whether or not the server ever runs.
void debug_server_set_cpu(CPUState* ctx)
{
    debug_cpu_ptr = ctx;
    guest_cycle_profile_install();
}
void debug_server_shutdown(void) {}

}
