// The guest cycle profile: a statistical profile of guest time. The device
// service calls the sample hook each time guest time passes a sample point;
// each sample notes where the guest was and stands for the periods since the
// previous point, so a service that comes late weighs more rather than
// losing the time. Installed at start-up whether or not the debug server
// runs; a sample is one record write into the fixed ring.
#include <cerrno>
#include <cstdio>
#include <cstdlib>

#include "debug/debug_hooks.h"
#include "overlay/overlay_loader.h"
#include "runtime/core/psx_dirty_dispatch.h"
#include "runtime/core/psx_dispatch.h"
#include "runtime/core/psx_interrupts.h"
#include "runtime/core/psx_timing.h"
#include "runtime/core/psx_translated.h"

namespace {

constexpr uint32_t k_default_period = 4096;

GcpSample s_gcp[GCP_RECORDS];
uint64_t s_gcp_total = 0;

// PSX_GCP_PERIOD in any C base; unset, empty, not a number or above 32
// bits gives the default.
uint32_t period_from_env(void)
{
    const char* v = std::getenv("PSX_GCP_PERIOD");
    if (!v || !*v)
        return k_default_period;
    char* end = nullptr;
    errno = 0;
    const unsigned long long p = std::strtoull(v, &end, 0);
    if (errno != 0 || *end != 0 || *v == '-' || p > 0xFFFFFFFFull)
        return k_default_period;
    return static_cast<uint32_t>(p);
}

}  // namespace

extern "C" {

uint32_t debug_guest_ra(void) { return debug_cpu_ptr ? debug_cpu_ptr->gpr[31] : 0; }

void gcp_record(uint64_t cycle, uint32_t weight)
{
    GcpSample& r = s_gcp[s_gcp_total % GCP_RECORDS];
    r.cycle = cycle;
    r.frame = static_cast<uint32_t>(s_frame_count);
    r.block = g_psx_last_block;
    r.fn = g_psx_last_fn_entry;
    r.ra = debug_guest_ra();
    r.native = overlay_loader_native_inprogress();
    r.disp = g_debug_current_func_addr;
    r.weight = weight ? weight : 1;
    r.phase = static_cast<uint8_t>(psx_exec_phase());
    r.flags = psx_get_in_exception() ? 1 : 0;
    s_gcp_total++;
}

uint32_t guest_cycle_profile_install(void)
{
    psx_cycle_sample_period = period_from_env();
    psx_cycle_sample_hook = gcp_record;
    return psx_cycle_sample_period;
}

uint32_t guest_cycle_profile_period(void) { return psx_cycle_sample_period; }
uint64_t guest_cycle_profile_total(void) { return s_gcp_total; }
uint32_t guest_cycle_profile_capacity(void) { return GCP_RECORDS; }
uint64_t guest_cycle_profile_oldest(void) { return s_gcp_total > GCP_RECORDS ? s_gcp_total - GCP_RECORDS : 0; }

int guest_cycle_profile_get(uint64_t sequence, GcpSample* out)
{
    // A sample is held while no newer one has taken its slot.
    if (!out || sequence >= s_gcp_total || sequence < guest_cycle_profile_oldest())
        return 0;
    *out = s_gcp[sequence % GCP_RECORDS];
    return 1;
}

int guest_cycle_profile_write_csv(const char* path, uint32_t first_frame, uint32_t last_frame, uint64_t* rows,
                                  uint64_t* weight_sum)
{
    uint64_t n = 0, w = 0;
    FILE* f = path ? std::fopen(path, "w") : nullptr;
    if (f) {
        std::fputs("seq,cycle,frame,weight,phase,flags,block,fn,ra,native,disp\n", f);
        GcpSample r;
        for (uint64_t s = guest_cycle_profile_oldest(); s < s_gcp_total; s++) {
            if (!guest_cycle_profile_get(s, &r) || r.frame < first_frame || r.frame > last_frame)
                continue;
            std::fprintf(f, "%llu,%llu,%u,%u,%u,%u,%08X,%08X,%08X,%08X,%08X\n", static_cast<unsigned long long>(s),
                         static_cast<unsigned long long>(r.cycle), r.frame, r.weight, static_cast<unsigned>(r.phase),
                         static_cast<unsigned>(r.flags), r.block, r.fn, r.ra, r.native, r.disp);
            n++;
            w += r.weight;
        }
        std::fclose(f);
    }
    if (rows)
        *rows = n;
    if (weight_sum)
        *weight_sum = w;
    return f ? 1 : 0;
}

}  // extern "C"
