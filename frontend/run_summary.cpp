// The end-of-run summary line.
#include "frontend/run_summary.h"

#include <cstdio>

#include "debug/debug_hooks.h"
#include "platform/clock.h"
#include "render/gl/gl_renderer.h"
#include "runtime/core/psx_timing.h"
#include "runtime/gpu/gpu.h"
#include "runtime/gpu/gpu_renderer.h"

// ---- the run's start --------------------------------------------------------------------
static uint64_t s_run_start_ns = 0;

extern "C" {

uint64_t run_summary_frame_hash(void)
{
    GpuDisplayInfo info;
    gpu_get_display_info(&info);
    uint64_t h = 0xcbf29ce484222325ull;
    if (info.disabled)
        return h;
    for (int32_t y = 0; y < info.height; y++)
        for (int32_t x = 0; x < info.width; x++) {
            const uint32_t p = gpu_display_pixel_argb(&info, x, y);
            // Bytes go in from the lowest up, so a pixel of 0xFF112233 feeds 33, 22, 11, then FF.
            // The XOR comes before the multiply, which is what makes this FNV-1a; swapping the two
            // changes every hash of a visible picture.
            for (int b = 0; b < 32; b += 8) {
                h ^= (p >> b) & 0xFFu;
                h *= 0x100000001b3ull;
            }
        }
    return h;
}

void run_summary_start(void) { s_run_start_ns = KestravinV4::host_clock_mono_ns(); }

void run_summary_print(void)
{
    // The hash is of the CPU copy: what only the GPU drew goes there first.
    if (gr_backend() == GR_BACKEND_OPENGL)
        gl_renderer_sync_cpu();
    // The time is read before the hash is worked out among the printf arguments, so hashing the
    // picture is not counted, while the OpenGL read-back above is. Without an earlier
    // run_summary_start the start stays 0 and the figure counts from the clock's own zero.
    const double seconds = double(KestravinV4::host_clock_mono_ns() - s_run_start_ns) / 1e9;
    std::printf("kestravin: run summary: frames=%llu guest_cycles=%llu host_time=%.3fs frame_hash=%016llx\n",
                static_cast<unsigned long long>(s_frame_count),
                static_cast<unsigned long long>(psx_get_cycle_count()), seconds,
                static_cast<unsigned long long>(run_summary_frame_hash()));
    std::fflush(stdout);
}

}  // extern "C"
