// The phase sampler: a thread of the debug server that looks at the
// emulation thread once a millisecond and counts, per second in 64 buckets,
// where it was (interpreter, native overlay code, translated code, GPU
// work, inside an exception), with a hot table of the functions seen in
// native and translated code. Started by the first debug_server_init and
// never stopped. Its counters are its own; readers tolerate stale values.
#include <thread>

#include "debug/debug_hooks.h"
#include "debug/debug_server_state.h"
#include "overlay/overlay_loader.h"
#include "platform/clock.h"
#include "runtime/core/psx_dirty_dispatch.h"
#include "runtime/core/psx_interrupts.h"

namespace KestravinV4::dbg {

PhaseSampler g_phase;

void phot_add_to(HotTable& t, uint32_t address)
{
    if (address == 0)
        return;
    const uint32_t start = (address / 4) * 2481u;
    for (uint32_t i = 0; i < 16; i++) {
        HotSlot& s = t.slots[(start + i) & (k_hot_slots - 1)];
        if (s.addr == address) {
            s.count++;
            return;
        }
        if (s.addr == 0) {
            s.addr = address;
            s.count = 1;
            return;
        }
    }
    t.drops++;
}

void phase_sample(uint64_t ms)
{
    PhaseSampler& p = g_phase;
    const uint64_t second = ms / 1000;
    const uint32_t b = static_cast<uint32_t>(second & 63);
    if (p.sec[b] != second) {
        p.sec[b] = second;
        p.total[b] = p.interp[b] = p.native[b] = p.stat[b] = p.gpu[b] = p.exc[b] = 0;
    }
    p.total[b]++;
    p.samples_all++;
    switch (psx_exec_phase()) {
    case 1:
        p.interp[b]++;
        p.interp_all++;
        break;
    case 2:
        p.native[b]++;
        p.native_total++;
        phot_add_to(p.native_hot, overlay_loader_native_inprogress());
        break;
    case 3:
        p.stat[b]++;
        p.static_total++;
        phot_add_to(p.static_hot, __atomic_load_n(&g_psx_last_fn_entry, __ATOMIC_RELAXED));
        break;
    case 4: p.gpu[b]++; break;
    default: break;
    }
    if (psx_get_in_exception())
        p.exc[b]++;
}

void phase_sampler_start()
{
    static bool started = false;
    if (started)
        return;
    started = true;
    try {
        std::thread([] {
            for (;;) {
                host_sleep_ns(1'000'000);
                phase_sample(host_clock_mono_ns() / 1'000'000u);
            }
        }).detach();
    } catch (...) {
        started = false;
    }
}

}  // namespace KestravinV4::dbg
