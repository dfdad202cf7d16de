// Which texel and which palette colour the GPU draws, as guest programs see
// them through the whole machine (translated by gcc and by tcc, and
// interpreted), with the software rasteriser behind the renderer layer:
// the CLUT cache.
#include <gtest/gtest.h>

#include <memory>
#include <string>

#include "runtime/core/psx_interrupts.h"
#include "runtime/core/psx_timers.h"
#include "runtime/core/psx_timing.h"
#include "runtime/gpu/gpu.h"
#include "tests/harness/guest_harness.h"

namespace {

using guest::Machine;

uint16_t vram(int x, int y) { return gpu_get_vram()[y * 1024 + x]; }

class GuestGpuTexel : public ::testing::TestWithParam<const char*> {
protected:
    void run(const char* program)
    {
        m = std::make_unique<Machine>(program, GetParam());
        psx_cycles_reset_for_boot();
        interrupts_init();
        timers_init();
        gpu_init();
        ASSERT_TRUE(m->run()) << m->error();
    }

    std::unique_ptr<Machine> m;
};

INSTANTIATE_TEST_SUITE_P(Ways, GuestGpuTexel, ::testing::Values("gcc", "tcc", guest::k_interp),
                         [](const auto& info) { return std::string(info.param); });

TEST_P(GuestGpuTexel, PalettesComeFromTheClutCacheUntilAnotherClutIsUsed)
{
    run("gpu_clut");
    // The palette each primitive shows, and the texel index of column u.
    struct Case {
        const char* what;
        uint16_t palette;
        bool eight_bit;
    };
    const Case cases[] = {
        {"the first sprite loads palette A", 0x0001, false},
        {"A rewritten as B in VRAM: the cache still holds A", 0x0001, false},
        {"after GP0 0x01 as well", 0x0001, false},
        {"a triangle reads the cache too", 0x0001, false},
        {"another CLUT is loaded", 0x0300, false},
        {"back at the first place: B is loaded now", 0x0200, false},
        {"a 4-bit sprite of D", 0x1000, false},
        {"D as an 8-bit texture: all 256 entries are loaded", 0x1000, true},
    };
    for (int k = 0; k < 8; k++) {
        const Case& c = cases[k];
        for (int u = 0; u < 16; u++) {
            // The triangle covers its top-left half: row 2 up to column 13.
            if (k == 3 && u > 12)
                continue;
            const uint16_t want = static_cast<uint16_t>(c.palette + (c.eight_bit ? 17 * u : u));
            EXPECT_EQ(vram(16 * k + u, 2), want) << c.what << ", u " << u;
        }
    }
}

}  // namespace
