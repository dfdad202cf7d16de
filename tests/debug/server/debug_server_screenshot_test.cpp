// Screenshots and the display ring through real clients while the guest
// runs: a written PNG read back with the tests' reference decoder equals the
// display area's pixels, every client path stays inside the output folder,
// and the pictures nothing in this build produces are refused.
#include <gtest/gtest.h>

#include <filesystem>
#include <string>

#include "frontend/startup.h"
#include "runtime/gpu/gpu.h"
#include "tests/debug/server/debug_server_harness.h"
#include "tests/support/png.h"

using debug_test::Harness;
using debug_test::request;

namespace {

namespace fs = std::filesystem;

std::string cmd(Harness& h, const std::string& name, const std::string& args = "")
{
    return request(h.port(), "{\"cmd\":\"" + name + "\",\"id\":1" + args + "}\n");
}

std::string error(const std::string& text) { return "{\"id\":1,\"ok\":false,\"error\":\"" + text + "\"}\n"; }

class DebugScreenshots : public ::testing::Test {
protected:
    void SetUp() override
    {
        g_headless = 1;
        // The guest stands still, so that the picture and the reference read
        // the same VRAM.
        h.hold(true);
        uint64_t now;
        do {
            now = h.frames();
            cmd(h, "turbo_state");
        } while (h.frames() != now);
        // The program draws into VRAM without showing it: a 320 x 240
        // display at its origin, switched on.
        h.on_emulation([] {
            gpu_write_gp1(0x08000001u);
            gpu_write_gp1(0x05000000u);
            gpu_write_gp1(0x06C60260u);
            gpu_write_gp1(0x07040010u);
            gpu_write_gp1(0x03000000u);
            // A pattern across the area and the window dump_buffer reads.
            uint16_t* vram = gpu_get_vram();
            for (uint32_t y = 0; y < 512; y++)
                for (uint32_t x = 0; x < 1024; x++)
                    vram[y * 1024 + x] = static_cast<uint16_t>((x * 7 + y * 131) & 0x7FFF);
        });
    }
    void TearDown() override
    {
        h.hold(false);
        g_headless = 0;
        if (folder)
            fs::remove_all(std::string("debug/") + folder);
    }
    // Each test writes into a folder of its own, removed at its end: ctest
    // runs the tests of this file side by side.
    const char* folder = nullptr;
    // The file, decoded, against the pixels of info's area.
    void expect_pixels(const std::string& file, const GpuDisplayInfo& info, int w, int h)
    {
        kv_test::PngImage image;
        std::string why;
        ASSERT_TRUE(kv_test::png_read(file, image, why)) << why;
        ASSERT_EQ(image.width, w);
        ASSERT_EQ(image.height, h);
        EXPECT_FALSE(image.has_alpha);
        int wrong = 0;
        bool varied = false;
        for (int y = 0; y < h; y++)
            for (int x = 0; x < w; x++) {
                uint8_t r, g, b;
                gpu_display_pixel_rgb(&info, x, y, &r, &g, &b);
                const uint8_t* p = &image.rgba[(size_t(y) * w + x) * 4];
                wrong += p[0] != r || p[1] != g || p[2] != b;
                varied = varied || p[0] != image.rgba[0] || p[1] != image.rgba[1] || p[2] != image.rgba[2];
            }
        EXPECT_EQ(wrong, 0) << file;
        EXPECT_TRUE(varied) << "a picture of one colour shows nothing";
    }
    Harness h;
};

TEST_F(DebugScreenshots, ScreenshotFileIsTheDisplayAreaAsAnRgbPng)
{
    folder = "dbg_shots";
    GpuDisplayInfo d{};
    h.on_emulation([&] { gpu_get_display_info(&d); });
    ASSERT_FALSE(d.disabled);
    ASSERT_GT(d.width, 0);
    const int w = d.width < 640 ? d.width : 640, hgt = d.height < 512 ? d.height : 512;
    const std::string size = ",\"width\":" + std::to_string(w) + ",\"height\":" + std::to_string(hgt) + "}\n";
    EXPECT_EQ(cmd(h, "screenshot_file", ",\"path\":\"dbg_shots/a.png\""),
              "{\"id\":1,\"ok\":true,\"path\":\"dbg_shots/a.png\"" + size);
    expect_pixels("debug/dbg_shots/a.png", d, w, hgt);
    // Without a native-wide frame, screenshot is screenshot_file.
    EXPECT_EQ(cmd(h, "screenshot", ",\"path\":\"dbg_shots/s.png\""),
              "{\"id\":1,\"ok\":true,\"path\":\"dbg_shots/s.png\"" + size);
    expect_pixels("debug/dbg_shots/s.png", d, w, hgt);

    // A fixed window of VRAM rows 256 to 495, whatever the guest displays.
    ASSERT_EQ(cmd(h, "dump_buffer", ",\"path\":\"dbg_shots/v.png\",\"y\":256"),
              "{\"id\":1,\"ok\":true,\"path\":\"dbg_shots/v.png\",\"y\":256}\n");
    GpuDisplayInfo window{};
    window.display_y = 256;
    window.width = 512;
    window.height = window.frame_height = 240;
    kv_test::PngImage image;
    std::string why;
    ASSERT_TRUE(kv_test::png_read("debug/dbg_shots/v.png", image, why)) << why;
    EXPECT_EQ(image.width, 512);
    EXPECT_EQ(image.height, 240);
    uint8_t r, g, b;
    gpu_display_pixel_rgb(&window, 17, 100, &r, &g, &b);
    const uint8_t* p = &image.rgba[(100 * 512 + 17) * 4];
    EXPECT_EQ(p[0] << 16 | p[1] << 8 | p[2], r << 16 | g << 8 | b);
}

TEST_F(DebugScreenshots, PathsStayInTheOutputFolderAndFailuresAreNotOk)
{
    folder = "dbg_refused";
    const std::string refused = "output path must stay inside the debug folder (relative, no '..')";
    fs::create_directories("debug/dbg_refused/folder.png");
    const struct {
        const char* command;
        const char* args;
        std::string reply;
    } cases[] = {
        {"screenshot_file", ",\"path\":\"/tmp/kv_shot.png\"", error(refused)},
        {"screenshot_file", ",\"path\":\"dbg_refused/../../kv_shot.png\"", error(refused)},
        {"dump_buffer", ",\"path\":\"../kv_shot.png\"", error(refused)},
        {"screenshot_file", ",\"path\":\"dbg_refused/folder.png\"", error("cannot open file")},
        {"host_osd_shot", "", error("need path")},
        {"host_osd_shot", ",\"path\":\"/tmp/kv_osd.png\"", error(refused)},
        {"host_osd_shot", ",\"path\":\"dbg_refused/osd.png\"", error("no host OSD text image")},
        {"present_shot", "",
         error("present_shot unavailable (headless, or the Vulkan backend which has no present readback)")},
        {"present_shot_seq", "", "{\"id\":1,\"ok\":true,\"seq\":0,\"wrote\":0}\n"},
        {"display_ring_stats", "",
         "{\"id\":1,\"ok\":true,\"capacity\":64,\"valid\":0,\"oldest_frame\":0,\"newest_frame\":0}\n"},
        {"display_ring_get", ",\"path\":\"dbg_refused/r.png\"", error("missing frame")},
        {"display_ring_get", ",\"frame\":3", error("missing path")},
        {"display_ring_get", ",\"frame\":3,\"path\":\"dbg_refused/r.png\"", error("display ring not started")},
        {"display_ring_aux", ",\"frame\":3,\"path\":\"../r.bin\"", error(refused)},
    };
    for (const auto& c : cases)
        EXPECT_EQ(cmd(h, c.command, c.args), c.reply) << c.command << c.args;
    EXPECT_FALSE(fs::exists("/tmp/kv_shot.png"));
    EXPECT_FALSE(fs::exists("kv_shot.png"));
    EXPECT_FALSE(fs::exists("debug/dbg_refused/osd.png")) << "nothing written for a missing image";
}

}  // namespace
