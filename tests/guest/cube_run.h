// What the runs of the cube program (guest/tests/gpu/gpu_cube.c) share: the
// devices it needs reset for a boot, the number of frames it draws, and
// precision geometry armed as start-up arms it without a configured
// tolerance.
#pragma once

#include <cstdint>
#include <cstring>

#include "enhance/pgxp_hooks.h"
#include "runtime/core/gte_enhance.h"
#include "runtime/core/psx_interrupts.h"
#include "runtime/core/psx_memory.h"
#include "runtime/core/psx_timers.h"
#include "runtime/core/psx_timing.h"
#include "runtime/gpu/gpu.h"

namespace cube_run {

// The GPU draws through the renderer selected before.
inline void devices(uint32_t frames)
{
    psx_cycles_reset_for_boot();
    psx_video_timing_set_pal(0);
    interrupts_init();
    timers_init();
    gpu_init();
    std::memcpy(g_psx_ram + (0x801F0004u & g_psx_ram_mask), &frames, 4);
}

inline void arm_precision()
{
    gte_geometry_correction_set(1);
    pgxp_set_tolerance(-1.0f);
}

inline void disarm_precision()
{
    gte_geometry_correction_set(0);
    pgxp_set_tolerance(0.5f);
}

}  // namespace cube_run
