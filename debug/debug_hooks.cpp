// Debug-server hooks of the machine core. Nothing starts the server in this
// build, so every hook is empty and every ring reads as empty.
#include "debug/debug_hooks.h"

#include <cstring>

#include "runtime/core/psx_timing.h"
#include "runtime/core/psx_translated.h"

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

// The card watches keep what they were given for the server to read.
static struct {
    uint8_t armed, byte;
    uint32_t card_state, data_index, slot;
} s_card_data_watch;

struct CardReadSummary {
    uint64_t seq, cycle;
    uint32_t func, store_pc, slot, sector, data_index;
    uint8_t command, checksum;
    uint8_t data[16];
};
static CardReadSummary s_card_reads[32];
static uint64_t s_card_read_seq = 0;

void card_data_writes_arm(uint8_t byte, uint32_t card_state, uint32_t data_index, uint32_t slot)
{
    s_card_data_watch = {1, byte, card_state, data_index, slot};
}

void card_read_summary_record(uint32_t slot, uint8_t command, uint16_t sector, uint8_t checksum,
                              uint32_t data_index, const uint8_t* data)
{
    CardReadSummary& r = s_card_reads[s_card_read_seq % 32];
    r = {s_card_read_seq, psx_get_cycle_count(), g_debug_current_func_addr, g_debug_last_store_pc, slot, sector,
         data_index, command, checksum, {}};
    if (data)
        std::memcpy(r.data, data, sizeof r.data);
    s_card_read_seq++;
}

}
