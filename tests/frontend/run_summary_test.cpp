// The summary's frame hash is taken over the displayed area: drawing
// elsewhere in VRAM leaves it alone, moving the display to that drawing
// changes it, and a display that is off hashes no pixels.
#include <gtest/gtest.h>

#include <cstdint>

#include "frontend/run_summary.h"
#include "runtime/gpu/gpu.h"

namespace {

void fill(uint32_t bgr, uint32_t x, uint32_t y, uint32_t w, uint32_t h)
{
    gpu_write_gp0(0x02000000u | bgr);
    gpu_write_gp0(y << 16 | x);
    gpu_write_gp0(h << 16 | w);
}

// FNV-1a of count pixels of one colour, each as four little-endian bytes.
uint64_t hash_of(uint32_t argb, uint32_t count)
{
    uint64_t h = 0xcbf29ce484222325ull;
    for (uint32_t i = 0; i < count; i++)
        for (int b = 0; b < 32; b += 8) {
            h ^= (argb >> b) & 0xFFu;
            h *= 0x100000001b3ull;
        }
    return h;
}

}  // namespace

TEST(RunSummary, TheFrameHashCoversTheDisplayedAreaOnly)
{
    gr_set_backend(GR_BACKEND_SOFTWARE);
    gpu_init();
    gpu_write_gp1(0x08000001u);  // 320 x 240, 15-bit
    gpu_write_gp1(0x06C60260u);
    gpu_write_gp1(0x07040010u);
    gpu_write_gp1(0x05000000u);
    gpu_write_gp1(0x03000000u);
    fill(0x0000F8u, 0, 0, 320, 240);  // red where the display is

    GpuDisplayInfo info;
    gpu_get_display_info(&info);
    ASSERT_EQ(info.width, 320);
    ASSERT_EQ(info.height, 240);
    const uint32_t red = gpu_display_pixel_argb(&info, 0, 0);
    EXPECT_EQ(red, 0xFFF80000u);
    const uint64_t shown = run_summary_frame_hash();
    EXPECT_EQ(shown, hash_of(red, 320 * 240));

    fill(0xF80000u, 0, 256, 320, 240);  // blue in the other buffer
    fill(0x00F800u, 320, 0, 320, 240);  // green beside the display
    EXPECT_EQ(run_summary_frame_hash(), shown) << "only the displayed area counts";

    gpu_write_gp1(0x05000000u | 256u << 10);
    gpu_get_display_info(&info);
    EXPECT_EQ(run_summary_frame_hash(), hash_of(gpu_display_pixel_argb(&info, 0, 0), 320 * 240));
    EXPECT_NE(run_summary_frame_hash(), shown);

    gpu_write_gp1(0x03000001u);
    EXPECT_EQ(run_summary_frame_hash(), hash_of(0, 0)) << "a display that is off shows nothing";
}
