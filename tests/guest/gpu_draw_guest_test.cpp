// Every class of GP0 primitive as a guest program draws it, through the CPU
// port and by DMA (an ordering table walked by channel 2), with the software
// rasteriser behind the renderer layer: the pixel probes below hold for both
// roads and both compilers, and the two roads leave the same VRAM.
#include <gtest/gtest.h>

#include <cstring>
#include <memory>
#include <vector>

#include "runtime/core/psx_interrupts.h"
#include "runtime/core/psx_timers.h"
#include "runtime/core/psx_timing.h"
#include "runtime/gpu/gpu.h"
#include "tests/harness/guest_harness.h"

namespace {

using guest::Machine;

// Passed through call() to run_out to pick which of the guest program's two drawing routines runs.
enum Fn : unsigned { k_draw_cpu = 1, k_draw_dma };

// Expected colour of texel (u, v): red steps with u and green with v once every 4 texels, and blue
// stays 16. For (13, 22) red is 1 + 4 * 3 = 13 and green 1 + 4 * 5 = 21, giving 0x42AD.
// Coordinates must stay within 0 to 31 for each channel to fit its five bits.
uint16_t texel15(int u, int v) { return static_cast<uint16_t>((1 + 4 * (u >> 2)) | (1 + 4 * (v >> 2)) << 5 | 16 << 10); }

struct Probe {
    const char* what;
    int x, y;
    // Compared over all 16 bits, so a pixel with the right colour but bit 15 set fails too.
    uint16_t want;
};

// Coordinates are absolute VRAM positions, and a want of 0 means nothing was drawn there. Several
// shapes have a pair of probes that pins an edge: the 8 x 8 must fill x = 127 and leave 128 alone.
// The blend averages each channel, so red 31 over blue 31 gives 15 in both, 0x3C0F.
const Probe k_probes[] = {
    {"flat triangle", 12, 12, 0x001F},
    {"outside the flat triangle's hypotenuse", 39, 38, 0},
    {"shaded triangle", 52, 12, 0x03E0},
    {"textured triangle", 96, 16, texel15(6, 6)},
    {"shaded textured triangle (raw)", 136, 16, texel15(6, 6)},
    {"flat quad", 185, 25, 0x7C00},
    {"past the flat quad's right edge", 201, 25, 0},
    {"shaded quad", 225, 25, 0x7FFF},
    {"textured quad as a sprite", 263, 32, texel15(13, 22)},
    {"shaded textured quad", 23, 72, texel15(13, 22)},
    {"line", 65, 50, 0x001F},
    {"below the line", 65, 51, 0},
    {"shaded line", 65, 53, 0x03E0},
    {"polyline, first segment", 65, 56, 0x7C00},
    {"polyline, second segment", 80, 61, 0x7C00},
    {"shaded polyline", 65, 70, 0x7FFF},
    {"shaded polyline, second segment", 80, 74, 0x7FFF},
    {"variable rectangle", 95, 55, 0x001F},
    {"past the variable rectangle", 110, 55, 0},
    {"1 x 1", 115, 50, 0x03E0},
    {"past the 1 x 1", 116, 50, 0},
    {"8 x 8, last pixel", 127, 57, 0x7C00},
    {"past the 8 x 8", 128, 57, 0},
    {"16 x 16, last pixel", 145, 65, 0x7FFF},
    {"past the 16 x 16", 146, 65, 0},
    {"textured variable rectangle", 151, 51, texel15(5, 9)},
    {"textured 1 x 1", 170, 50, texel15(8, 12)},
    {"textured 8 x 8", 182, 57, texel15(7, 7)},
    {"textured 16 x 16", 185, 50, texel15(16, 16)},
    {"4-bit texture through its CLUT", 210, 59, 10 * 0x421},
    {"rectangle at the drawing offset", 311, 111, 0x001F},
    {"fill, last pixel", 31, 107, 0x001F},
    {"fill aligned and sized to 16", 32, 100, 0},
    {"copy of the fill", 64, 100, 0x001F},
    {"past the copy", 80, 100, 0},
    {"average of red over blue", 4, 124, 0x3C0F},
    {"blue fill beside the blend", 12, 124, 0x7C00},
    {"uploaded texture", 512 + 13, 22, texel15(13, 22)},
};

class GuestGpuDraw : public ::testing::TestWithParam<const char*> {
protected:
    void SetUp() override
    {
        // The devices are initialised after the machine is built and before main runs, because
        // main already uses them. A failed run here skips the test body.
        m = std::make_unique<Machine>("gpu_draw", GetParam());
        psx_cycles_reset_for_boot();
        interrupts_init();
        timers_init();
        gpu_init();
        ASSERT_TRUE(m->run()) << m->error();  // main builds the scene
    }

    void call(unsigned fn) { ASSERT_TRUE(m->run_out(fn)) << m->error(); }

    // VRAM is indexed in 16-bit pixels, 1024 to a row. Mismatches don't stop the loop, so one run
    // reports each wrong probe, labelled with its road.
    static void expect_probes(const char* road)
    {
        const uint16_t* vram = gpu_get_vram();
        for (const Probe& p : k_probes)
            EXPECT_EQ(vram[p.y * 1024 + p.x], p.want) << road << ": " << p.what << " at (" << p.x << ", " << p.y << ")";
    }

    std::unique_ptr<Machine> m;
};

INSTANTIATE_TEST_SUITE_P(Compilers, GuestGpuDraw, ::testing::Values("gcc", "tcc"),
                         [](const auto& info) { return std::string(info.param); });

TEST_P(GuestGpuDraw, EveryPrimitiveClassDrawsTheSameThroughTheCpuPortAndByDma)
{
    GpuGp0Counters before, after;
    gpu_get_gp0_counters(&before);
    call(k_draw_cpu);
    expect_probes("CPU port");
    // A copy is needed because gpu_get_vram() points at the live VRAM, which the DMA pass draws
    // into again.
    const std::vector<uint16_t> by_cpu(gpu_get_vram(), gpu_get_vram() + 1024 * 512);

    gpu_reset_state(1);
    call(k_draw_dma);
    expect_probes("DMA");
    // Covers the pixels no probe looks at.
    EXPECT_TRUE(std::memcmp(by_cpu.data(), gpu_get_vram(), GPU_VRAM_BYTES) == 0) << "both roads leave the same VRAM";
    gpu_get_gp0_counters(&after);
    // The difference leaves out whatever was counted before the first pass. It spans the reset
    // between the passes, so the counters have to survive gpu_reset_state for the total to reach
    // 46.
    EXPECT_EQ(after.draws - before.draws, 2u * 23u) << "23 drawing commands, twice";
}

}  // namespace
