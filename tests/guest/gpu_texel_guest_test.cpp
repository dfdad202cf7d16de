// Which texel and which palette colour the GPU draws, as guest programs see
// them through the whole machine (translated by gcc and by tcc, and
// interpreted), with the software rasteriser behind the renderer layer:
// texture coordinates from the triangle's plane, and the CLUT cache.
#include <gtest/gtest.h>

#include <algorithm>
#include <memory>
#include <string>

#include "runtime/core/psx_interrupts.h"
#include "runtime/core/psx_timers.h"
#include "runtime/core/psx_timing.h"
#include "runtime/gpu/gpu.h"
#include "tests/harness/guest_harness.h"
#include "tests/support/gpu_reference.h"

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

// The coordinates a texel of gpu_uv's texture encodes.
int texel_u(uint16_t p) { return (p & 31) | ((p >> 10) & 1) << 5; }
int texel_v(uint16_t p) { return ((p >> 5) & 31) | ((p >> 13) & 1) << 5; }

TEST_P(GuestGpuTexel, TexturedTrianglesTakeTheirCoordinatesFromTheirPlaneRounded)
{
    run("gpu_uv");
    const uint32_t table = m->symbol("tri");
    for (uint32_t i = 0; i < m->out(1); i++) {
        int x[3], y[3], u[3], v[3];
        for (int k = 0; k < 3; k++) {
            const uint32_t at = table + 4 * (12 * i + 4 * k);
            x[k] = static_cast<int>(m->word(at));
            y[k] = static_cast<int>(m->word(at + 4));
            u[k] = static_cast<int>(m->word(at + 8));
            v[k] = static_cast<int>(m->word(at + 12));
        }
        int drawn = 0, wrong = 0;
        for (int py = *std::min_element(y, y + 3); py <= *std::max_element(y, y + 3); py++)
            for (int px = *std::min_element(x, x + 3); px <= *std::max_element(x, x + 3); px++) {
                const uint16_t p = vram(px, py);
                if (p == 0)
                    continue;
                drawn++;
                const int want_u = gpuref::plane_texel(x, y, u, px, py), want_v = gpuref::plane_texel(x, y, v, px, py);
                if (texel_u(p) != want_u || texel_v(p) != want_v) {
                    if (wrong++ < 4)
                        ADD_FAILURE() << "triangle " << i << " at " << px << "," << py << ": (" << texel_u(p) << ", "
                                      << texel_v(p) << ") not (" << want_u << ", " << want_v << ")";
                }
            }
        EXPECT_GT(drawn, 900) << "triangle " << i;
        EXPECT_EQ(wrong, 0) << "triangle " << i << ", of " << drawn << " pixels";
    }
    // A stretched upright quad is two triangles on the console.
    int differ = 0;
    for (int py = 100; py < 140; py++)
        for (int px = 10; px < 58; px++)
            differ += vram(px, py) == 0 || vram(px, py) != vram(px + 70, py);
    EXPECT_EQ(differ, 0) << "the quad against its two triangles";
}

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
