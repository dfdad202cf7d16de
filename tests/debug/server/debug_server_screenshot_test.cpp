// Screenshots and the display ring through real clients while the guest
// runs: a written PNG read back with the tests' reference decoder equals the
// display area's pixels (at native and internal scale) or the wide
// surface's, every client path stays inside the output folder,
// and the pictures nothing in this build produces are refused.
#include <gtest/gtest.h>

#include <atomic>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <string>

#include <unistd.h>

#include "enhance/widescreen.h"
#include "enhance/widescreen_hooks.h"
#include "frontend/startup.h"
#include "runtime/gpu/gpu.h"
#include "runtime/gpu/gpu_renderer.h"
#include "tests/debug/server/debug_server_harness.h"
#include "tests/debug/server/debug_server_requests.h"
#include "tests/support/png.h"

using debug_test::Harness;
using debug_test::cmd;
using debug_test::request;

// A close that fails, for the file whose name ends in this while it is set:
// the file is closed, but the close reports an error as a full disk would.
std::atomic<const char*> s_failing_close{nullptr};

extern "C" int __real_fclose(FILE* f);
extern "C" int __wrap_fclose(FILE* f)
{
    const char* suffix = s_failing_close.load();
    if (suffix && f) {
        char link[64], target[4096];
        std::snprintf(link, sizeof link, "/proc/self/fd/%d", fileno(f));
        const ssize_t n = readlink(link, target, sizeof target - 1);
        const size_t len = std::strlen(suffix);
        if (n >= 0 && size_t(n) >= len && std::memcmp(target + n - len, suffix, len) == 0) {
            __real_fclose(f);
            errno = ENOSPC;
            return EOF;
        }
    }
    return __real_fclose(f);
}

namespace {

namespace fs = std::filesystem;

std::string error(const std::string& text) { return "{\"id\":1,\"ok\":false,\"error\":\"" + text + "\"}\n"; }

// A 15-bit colour as the renderer's surfaces widen it: each channel c to
// c << 3 | c >> 2.
uint32_t surface_rgb(uint16_t v)
{
    const auto widen = [](uint32_t c) { return c << 3 | c >> 2; };
    return widen(v & 31) << 16 | widen((v >> 5) & 31) << 8 | widen((v >> 10) & 31);
}

uint32_t rgb_at(const kv_test::PngImage& image, int x, int y)
{
    const uint8_t* p = &image.rgba[(size_t(y) * image.width + x) * 4];
    return uint32_t(p[0]) << 16 | uint32_t(p[1]) << 8 | p[2];
}

// The picture's pixels that differ from expect(x, y).
template <typename Expect>
int wrong_pixels(const kv_test::PngImage& image, Expect expect)
{
    int wrong = 0;
    for (int y = 0; y < image.height; y++)
        for (int x = 0; x < image.width; x++)
            wrong += rgb_at(image, x, y) != expect(x, y);
    return wrong;
}

kv_test::PngImage read_png(const std::string& file)
{
    kv_test::PngImage image;
    std::string why;
    EXPECT_TRUE(kv_test::png_read(file, image, why)) << file << ": " << why;
    EXPECT_FALSE(image.has_alpha);
    return image;
}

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
    // A quote in a path arrives escaped, names the file as meant and is
    // echoed escaped.
    EXPECT_EQ(cmd(h, "screenshot_file", ",\"path\":\"dbg_shots/q\\\"uote.png\""),
              "{\"id\":1,\"ok\":true,\"path\":\"dbg_shots/q\\\"uote.png\"" + size);
    expect_pixels("debug/dbg_shots/q\"uote.png", d, w, hgt);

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

TEST_F(DebugScreenshots, HiresIsTheDisplayAreaAtTheInternalScale)
{
    folder = "dbg_hires";
    GpuDisplayInfo d{};
    h.on_emulation([&] { gpu_get_display_info(&d); });
    ASSERT_TRUE(d.width > 0 && d.width <= 640 && d.height > 0 && d.height <= 512);
    const uint16_t* vram = gpu_get_vram();
    const auto display = [&](int scale) {
        return [&, scale](int x, int y) {
            return surface_rgb(vram[(d.display_y + y / scale) * 1024 + d.display_x + x / scale]);
        };
    };
    const auto reply = [&](const char* file, int scale) {
        return "{\"id\":1,\"ok\":true,\"path\":\"dbg_hires/" + std::string(file) + "\",\"width\":" +
               std::to_string(d.width * scale) + ",\"height\":" + std::to_string(d.height * scale) +
               ",\"scale\":" + std::to_string(scale) + "}\n";
    };

    // Scale 1 on the software back end: the native picture.
    ASSERT_EQ(cmd(h, "screenshot_hires", ",\"path\":\"dbg_hires/1.png\""), reply("1.png", 1));
    kv_test::PngImage image = read_png("debug/dbg_hires/1.png");
    ASSERT_EQ(image.width, d.width);
    ASSERT_EQ(image.height, d.height);
    EXPECT_EQ(wrong_pixels(image, display(1)), 0);

    // Scale 2: the scaled surface holds what was drawn since, each native
    // pixel as a 2 x 2 block.
    h.on_emulation([&] {
        gr_set_scale(2);
        for (int y = 0; y < d.height; y += 16)
            for (int x = 0; x < d.width; x += 16)
                gr_fill_rect(d.display_x + x, d.display_y + y, 16, 16, uint16_t((x * 37 + y * 11) & 0x7FFF));
    });
    ASSERT_EQ(cmd(h, "screenshot_hires", ",\"path\":\"dbg_hires/2.png\""), reply("2.png", 2));
    image = read_png("debug/dbg_hires/2.png");
    ASSERT_EQ(image.width, 2 * d.width);
    ASSERT_EQ(image.height, 2 * d.height);
    EXPECT_EQ(wrong_pixels(image, display(2)), 0);
    EXPECT_NE(rgb_at(image, 0, 0), rgb_at(image, 2 * 16, 0)) << "a picture of one colour shows nothing";

    // A movie frame's 24-bit scanout and a switched-off display are refused.
    h.on_emulation([] { gpu_write_gp1(0x08000011u); });
    EXPECT_EQ(cmd(h, "screenshot_hires", ",\"path\":\"dbg_hires/24.png\""), error("24bpp scanout (unsupported)"));
    h.on_emulation([] {
        gpu_write_gp1(0x08000001u);
        gpu_write_gp1(0x03000001u);
    });
    EXPECT_EQ(cmd(h, "screenshot_hires", ",\"path\":\"dbg_hires/off.png\""), error("display disabled"));
    EXPECT_EQ(cmd(h, "screenshot_wide_hires", ",\"path\":\"dbg_hires/off.png\""), error("display disabled"));
    EXPECT_FALSE(fs::exists("debug/dbg_hires/24.png"));
    EXPECT_FALSE(fs::exists("debug/dbg_hires/off.png"));
    h.on_emulation([] { gr_set_scale(1); });
}

TEST_F(DebugScreenshots, WideSurfacesAreWrittenWholeAndAsTheDisplayedBand)
{
    folder = "dbg_wide";
    // A 400-column surface for the frame buffer at x 0: 40 columns of
    // margin each side, a band of rows 16 to 23, and the display moved down
    // to row 8 so that the displayed band starts there.
    constexpr int k_w = 400, k_margin = 40;
    constexpr uint16_t k_back = 0x1234, k_band = 0x7C1F, k_side = 0x03E0;
    GpuDisplayInfo d{};
    h.on_emulation([&] {
        gpu_write_gp1(0x05000000u | 8u << 10);
        gr_wide_configure(k_w, k_margin);
        gr_wide_set_target(0);
        gr_wide_clear(0, 0, 512, k_back);
        gr_wide_clear(0, 16, 8, k_band);
        gr_wide_clear_margins(0, 0, 512, k_side, 3);
        gr_wide_disable_target();
        gpu_get_display_info(&d);
    });
    ASSERT_EQ(d.display_y, 8);
    ASSERT_GT(d.height, 24);
    const auto surface = [&](int x, int y) {
        if (x < k_margin || x >= k_w - k_margin)
            return surface_rgb(k_side);
        return surface_rgb(y >= 16 && y < 24 ? k_band : k_back);
    };

    ASSERT_EQ(cmd(h, "wide_full", ",\"path\":\"dbg_wide/full.png\""),
              "{\"id\":1,\"ok\":true,\"path\":\"dbg_wide/full.png\",\"width\":400,\"height\":512}\n");
    kv_test::PngImage image = read_png("debug/dbg_wide/full.png");
    ASSERT_EQ(image.width, k_w);
    ASSERT_EQ(image.height, 512);
    EXPECT_EQ(wrong_pixels(image, surface), 0);

    ASSERT_EQ(cmd(h, "screenshot_wide_hires", ",\"path\":\"dbg_wide/band.png\""),
              "{\"id\":1,\"ok\":true,\"path\":\"dbg_wide/band.png\",\"width\":400,\"height\":" +
                  std::to_string(d.height) + ",\"scale\":1}\n");
    image = read_png("debug/dbg_wide/band.png");
    ASSERT_EQ(image.width, k_w);
    ASSERT_EQ(image.height, d.height);
    EXPECT_EQ(wrong_pixels(image, [&](int x, int y) { return surface(x, y + 8); }), 0);

    // Another frame buffer has no surface.
    EXPECT_EQ(cmd(h, "wide_full", ",\"path\":\"dbg_wide/none.png\",\"base_x\":320"),
              error("no wide surface (SW backend? native-wide engaged?)"));
    EXPECT_EQ(cmd(h, "screenshot_wide_hires", ",\"path\":\"dbg_wide/none.png\",\"base_x\":320"),
              error("no wide surface (native-wide not engaged?)"));
    EXPECT_FALSE(fs::exists("debug/dbg_wide/none.png"));
    h.on_emulation([] { gr_wide_configure(0, 0); });
}

// A picture whose file cannot be closed was not written: every writer
// answers ok:false, the native-wide shot too.
TEST_F(DebugScreenshots, AFailedCloseIsNotOk)
{
    folder = "dbg_close";
    // Native-wide on screen: side columns beside the display and a wide
    // surface for its frame buffer.
    int extra = 0;
    h.on_emulation([&] {
        gpu_ws_set_full_2d(1);
        gpu_ws_configure(16, 9, 0, 0, WS_MODE_NATIVE_WIDE);
        extra = ws_nw_extra();
        gr_wide_configure(320 + extra, extra / 2);
        gr_wide_set_target(0);
        gr_wide_clear(0, 0, 512, 0x1234);
        gr_wide_disable_target();
    });
    ASSERT_GT(extra, 0);
    ASSERT_EQ(cmd(h, "wide_shot", ",\"path\":\"dbg_close/ok.png\""),
              "{\"id\":1,\"ok\":true,\"path\":\"dbg_close/ok.png\",\"width\":" + std::to_string(320 + extra) +
                  ",\"height\":240}\n")
        << "the fixture shows a wide frame";
    const struct {
        const char* command;
        const char* file;
    } cases[] = {
        {"wide_shot", "w.png"},
        {"screenshot_file", "s.png"},
        {"screenshot_hires", "h.png"},
        {"wide_full", "f.png"},
    };
    for (const auto& c : cases) {
        const std::string name = std::string("dbg_close/") + c.file;
        s_failing_close = c.file;
        const std::string reply = cmd(h, c.command, ",\"path\":\"" + name + "\"");
        s_failing_close = nullptr;
        EXPECT_EQ(reply, error("png encode failed")) << c.command;
    }
    h.on_emulation([] {
        gr_wide_configure(0, 0);
        gpu_ws_configure(4, 3, 0, 0, WS_MODE_OFF);
        gpu_ws_set_full_2d(0);
    });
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
        {"screenshot_hires", ",\"path\":\"/tmp/kv_shot.png\"", error(refused)},
        {"wide_full", ",\"path\":\"dbg_refused/..\"", error(refused)},
        {"screenshot_wide_hires", ",\"path\":\"..\\u002Fkv_shot.png\"", error(refused)},
        {"screenshot_file", ",\"path\":\"dbg_refused/folder.png\"", error("cannot open file")},
        {"screenshot_hires", ",\"path\":\"dbg_refused/folder.png\"", error("cannot open file")},
        {"wide_full", ",\"path\":\"dbg_refused/w.png\"", error("no wide surface (SW backend? native-wide engaged?)")},
        {"screenshot_wide_hires", ",\"path\":\"dbg_refused/w.png\"",
         error("no wide surface (native-wide not engaged?)")},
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
    EXPECT_FALSE(fs::exists("debug/dbg_refused/w.png")) << "nor for a missing wide surface";
}

}  // namespace
