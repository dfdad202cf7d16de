// A textured, lit cube turning through the GTE and an ordering table, drawn
// by the software rasteriser: the displayed frame after N frames has the
// same hash on every run and from the gcc and the tcc build, and it is a
// real picture (the cube covers the centre, lit faces differ).
#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <set>
#include <string>

#include "runtime/core/psx_interrupts.h"
#include "runtime/core/psx_timers.h"
#include "runtime/core/psx_timing.h"
#include "runtime/gpu/gpu.h"
#include "tests/guest/cube_run.h"
#include "tests/harness/guest_harness.h"

namespace {

using guest::Machine;

constexpr uint32_t k_frames = 20;  // ends on a view with two faces, one in shadow

struct Frame {
    uint64_t hash = 0;
    GpuDisplayInfo info{};
    std::set<uint32_t> colours;
    uint32_t centre = 0, corner = 0, faces = 0;
};

// FNV-1a over the displayed pixels as 0xFFRRGGBB.
Frame run_cube(const char* variant, uint32_t frames)
{
    Frame f;
    Machine m("gpu_cube", variant);
    cube_run::devices(frames);
    EXPECT_TRUE(m.run()) << m.error();
    gpu_get_display_info(&f.info);
    uint64_t h = 0xcbf29ce484222325ull;
    for (int y = 0; y < f.info.height; y++)
        for (int x = 0; x < f.info.width; x++) {
            const uint32_t p = gpu_display_pixel_argb(&f.info, x, y);
            f.colours.insert(p);
            for (int b = 0; b < 4; b++) {
                h ^= (p >> (8 * b)) & 0xFFu;
                h *= 0x100000001b3ull;
            }
        }
    f.hash = h;
    f.centre = gpu_display_pixel_argb(&f.info, f.info.width / 2, f.info.height / 2);
    f.corner = gpu_display_pixel_argb(&f.info, 1, 1);
    f.faces = m.out(2);
    if (const char* dump = std::getenv("KV_CUBE_DUMP")) {
        // Portable pixmap of the displayed frame, for looking at it.
        if (std::FILE* out = std::fopen((std::string(dump) + "." + variant + ".ppm").c_str(), "wb")) {
            std::fprintf(out, "P6 %d %d 255\n", f.info.width, f.info.height);
            for (int y = 0; y < f.info.height; y++)
                for (int x = 0; x < f.info.width; x++) {
                    const uint32_t p = gpu_display_pixel_argb(&f.info, x, y);
                    const unsigned char rgb[3] = {static_cast<unsigned char>(p >> 16),
                                                  static_cast<unsigned char>(p >> 8), static_cast<unsigned char>(p)};
                    std::fwrite(rgb, 1, 3, out);
                }
            std::fclose(out);
        }
    }
    return f;
}

TEST(GuestGpuCube, TheDisplayedFrameIsTheSameOnEveryRunAndFromBothCompilers)
{
    const Frame a = run_cube("gcc", k_frames);
    const Frame b = run_cube("gcc", k_frames);
    const Frame c = run_cube("tcc", k_frames);
    EXPECT_EQ(a.info.width, 320);
    EXPECT_EQ(a.info.height, 240);
    EXPECT_EQ(a.info.display_y, 256) << "the last frame was drawn into the second buffer";
    EXPECT_EQ(a.hash, b.hash) << "two runs";
    EXPECT_EQ(a.hash, c.hash) << "gcc and tcc";

    EXPECT_EQ(a.corner, 0xFF081030u) << "the clear colour";
    EXPECT_NE(a.centre, a.corner) << "the cube covers the centre";
    EXPECT_GT(a.colours.size(), 4u) << "textured, lit faces";
    EXPECT_GE(a.faces, k_frames) << "one to three faces face the camera";
    EXPECT_LE(a.faces, k_frames * 3);

    const Frame next = run_cube("gcc", k_frames + 1);
    EXPECT_NE(next.hash, a.hash) << "the cube turns";
}

}  // namespace
