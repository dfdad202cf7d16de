// Debug-server hooks of the machine core. Nothing starts the server in this
// build, so every hook is empty and every ring reads as empty.
#include "debug/debug_hooks.h"

extern "C" {
void debug_server_trace_dispatch(uint32_t) {}
void debug_server_poll(void) {}
void debug_server_wait_if_paused(void) {}
void debug_server_log_thread_event(uint32_t, CPUState*, uint32_t, uint32_t, uint32_t) {}
void psx_unknown_dispatch_record(uint32_t, uint32_t, uint32_t, uint32_t, uint32_t) {}
uint64_t crash_trace_dispatch_seq_get(void) { return 0; }
uint32_t crash_trace_dispatch_ring_get(uint16_t) { return 0; }
void gpu_timeline_note(uint32_t, uint32_t, uint32_t) {}

CPUState* debug_cpu_ptr = nullptr;
void debug_server_set_cpu(CPUState* ctx) { debug_cpu_ptr = ctx; }
void debug_server_shutdown(void) {}

// The traces keep their configuration; their rings are read only by the
// server, which this build never starts.
static int s_parity_armed = 0;
static int s_device_trace_armed = 0;
static struct {
    uint32_t tcb_ptr_addr, trigger_pc, state_offset, epc_offset;
    uint32_t watch[6];
    int count;
} s_parity_cfg;

void parity_trace_config(uint32_t tcb_ptr_addr, uint32_t trigger_pc, uint32_t state_offset, uint32_t epc_offset,
                         const uint32_t* watch, int count)
{
    s_parity_cfg = {};
    s_parity_cfg.tcb_ptr_addr = tcb_ptr_addr;
    s_parity_cfg.trigger_pc = trigger_pc;
    s_parity_cfg.state_offset = state_offset;
    s_parity_cfg.epc_offset = epc_offset;
    s_parity_cfg.count = count < 0 ? 0 : count > 6 ? 6 : count;
    for (int i = 0; i < s_parity_cfg.count; i++)
        s_parity_cfg.watch[i] = watch[i];
}
void parity_trace_arm(int on) { s_parity_armed = on != 0; }
int parity_trace_is_armed(void) { return s_parity_armed; }
void device_trace_arm(int on) { s_device_trace_armed = on != 0; }
void parity_trace_record(uint32_t, uint32_t, uint32_t, uint32_t, uint32_t, ParityReadFn, CPUState*) {}
}
