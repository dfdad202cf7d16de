// The phase sampler: a thread of the debug server that looks at the
// emulation thread once a millisecond and counts, per second in 64 buckets,
// where it was (interpreter, native overlay code, translated code, GPU
// work, inside an exception), with a hot table of the functions seen in
// native and translated code. Started by the first debug_server_init and
// never stopped. Its counters are its own, written and read as relaxed
// atomics; readers tolerate stale values.
#include <thread>

#include "debug/debug_hooks.h"
#include "debug/debug_server_state.h"
#include "overlay/overlay_loader.h"
#include "platform/clock.h"
#include "runtime/core/psx_dirty_dispatch.h"
#include "runtime/core/psx_interrupts.h"
#include "runtime/core/psx_relaxed.h"

namespace KestravinV4::dbg {

PhaseSampler g_phase;

namespace {

// The sampler is the only writer; the commands read on the emulation thread.
template <typename T>
void bump(T& counter)
{
    psx_relaxed_store(counter, T(psx_relaxed_load(counter) + 1));
}

}  // namespace

void phot_add_to(HotTable& t, uint32_t address)
{
    if (address == 0)
        return;
    const uint32_t start = (address / 4) * 2481u;
    for (uint32_t i = 0; i < 16; i++) {
        HotSlot& s = t.slots[(start + i) & (k_hot_slots - 1)];
        const uint32_t held = psx_relaxed_load(s.addr);
        if (held == address) {
            bump(s.count);
            return;
        }
        if (held == 0) {
            // The count first, so that a reader never pairs the address
            // with the count of an earlier one.
            psx_relaxed_store(s.count, uint64_t{1});
            psx_relaxed_store(s.addr, address);
            return;
        }
    }
    bump(t.drops);
}

void phase_sample(uint64_t ms)
{
    PhaseSampler& p = g_phase;
    const uint64_t second = ms / 1000;
    const uint32_t b = static_cast<uint32_t>(second & 63);
    if (psx_relaxed_load(p.sec[b]) != second) {
        for (uint32_t* c : {&p.total[b], &p.interp[b], &p.native[b], &p.stat[b], &p.gpu[b], &p.exc[b]})
            psx_relaxed_store(*c, 0u);
        psx_relaxed_store(p.sec[b], second);
    }
    bump(p.total[b]);
    bump(p.samples_all);
    switch (psx_exec_phase()) {
    case 1:
        bump(p.interp[b]);
        bump(p.interp_all);
        break;
    case 2:
        bump(p.native[b]);
        bump(p.native_total);
        phot_add_to(p.native_hot, overlay_loader_native_inprogress());
        break;
    case 3:
        bump(p.stat[b]);
        bump(p.static_total);
        phot_add_to(p.static_hot, psx_relaxed_load(g_psx_last_fn_entry));
        break;
    case 4: bump(p.gpu[b]); break;
    default: break;
    }
    if (psx_get_in_exception())
        bump(p.exc[b]);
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
