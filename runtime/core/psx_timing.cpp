// Cycle accounting and device deadlines.
// Minimal form: the clock and the deadline; devices are serviced by the full
// device loop once the devices exist.
#include "runtime/core/psx_cyc.h"

extern "C" {
uint64_t psx_cycle_count = 0;
uint64_t psx_next_service_cycle = ~0ull;
int psx_in_device_service = 0;
int g_event_step_conservative = 0;

void psx_devices_service_to_now(void)
{
    psx_next_service_cycle = psx_cycle_count + 16384;
}

void psx_advance_cycles_slow(uint32_t n)
{
    psx_cycle_count += n;
    if (!psx_in_device_service && psx_cyc_deadline_due())
        psx_devices_service_to_now();
}

uint64_t psx_get_cycle_count(void)
{
    return psx_cycle_count + g_psx_cyc_batch;
}
}
