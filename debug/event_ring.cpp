// The runtime event ring: a fixed ring of interrupt and device-timing events
// that the devices fill whether or not the debug server runs.
#include "debug/debug_hooks.h"

#include <cstring>

#include "runtime/core/psx_mmio.h"
#include "runtime/core/psx_timing.h"

extern "C" {
extern uint32_t g_debug_last_store_pc;
}

static EventRingRecord s_ring[EVENT_RING_RECORDS];
static uint64_t s_seq = 0;

extern "C" {

void event_ring_record_aux(uint16_t kind, uint8_t detail, uint32_t aux)
{
    EventRingRecord& r = s_ring[s_seq % EVENT_RING_RECORDS];
    r.seq = s_seq++;
    r.cycle = psx_get_cycle_count();
    r.pc = g_debug_last_store_pc;
    r.func = g_debug_current_func_addr;
    r.ovl = 0;  // no native overlay code runs in this build
    r.istat = i_stat;
    r.imask = i_mask;
    r.aux = aux;
    r.kind = kind;
    r.mode = 1;
    r.detail = detail;
}

void event_ring_record(uint16_t kind, uint8_t detail) { event_ring_record_aux(kind, detail, 0); }

void event_ring_clear(void)
{
    std::memset(s_ring, 0, sizeof s_ring);
    s_seq = 0;
}

uint64_t event_ring_get(const EventRingRecord** out)
{
    if (out)
        *out = s_ring;
    return s_seq;
}

}
