// Debug-server hooks of the machine core. Nothing starts the server in this
// build, so every hook is empty and every ring reads as empty.
#include "debug/debug_hooks.h"

extern "C" {
void debug_server_trace_dispatch(uint32_t) {}
void debug_server_log_thread_event(uint32_t, CPUState*, uint32_t, uint32_t, uint32_t) {}
void psx_unknown_dispatch_record(uint32_t, uint32_t, uint32_t, uint32_t, uint32_t) {}
uint64_t crash_trace_dispatch_seq_get(void) { return 0; }
uint32_t crash_trace_dispatch_ring_get(uint16_t) { return 0; }
void event_ring_record_aux(uint16_t, uint8_t, uint32_t) {}
void gpu_timeline_note(uint32_t, uint32_t, uint32_t) {}
int parity_trace_is_armed(void) { return 0; }
void parity_trace_record(uint32_t, uint32_t, uint32_t, uint32_t, uint32_t, ParityReadFn, CPUState*) {}
}
