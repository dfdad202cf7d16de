// The register-read rule of render passes. The passes themselves, and the
// count of refused reads, come with frame generation.
#include "render/framegen/render_pass.h"

#include "runtime/core/psx_timing.h"

extern "C" int render_pass_mmio_read_allowed(uint32_t addr, uint32_t)
{
    if (!g_psx_render_pass_active)
        return 1;
    bool consuming = (addr >= 0x1F801040u && addr <= 0x1F80105Fu) ||  // SIO
                     (addr >= 0x1F801800u && addr <= 0x1F801803u) ||  // CD-ROM
                     (addr >= 0x1F801820u && addr <= 0x1F801827u) ||  // MDEC
                     (addr >= 0x1F801C00u && addr <= 0x1F801FFFu);    // SPU
    return consuming ? 0 : 1;
}
