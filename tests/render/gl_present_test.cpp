// Presenting on llvmpipe in a 1920 x 1080 window of the virtual display:
// every swap is read back from the back buffer just before it happens, so
// the tests see exactly the frame the window gets. An asymmetric picture in
// VRAM shows orientation and mapping; the report lines show the letterbox;
// the probe and the swap count show the skip rule. The OSD's image and its
// say over skipping are the test's.
//
// Screenshot bursts and shots of generated frames read their switches once
// per process: their suites run in processes of their own.
#include <gtest/gtest.h>

#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <string>
#include <vector>

#include "enhance/widescreen_hooks.h"
#include "render/framegen/fg_replay.h"
#include "frontend/screenshot.h"
#include "render/gl/gl_dynres.h"
#include "render/gl/gl_internal.h"
#include "render/gl/gl_pass.h"
#include "render/gl/gl_postfx.h"
#include "render/gl/gl_renderer.h"
#include "runtime/core/psx_timing.h"
#include "tests/render/gl_window.h"
#include "tests/support/png.h"
#include "tests/support/scratch_dir.h"

namespace {

// Every swap: the count and the back buffer as 0xRRGGBB, rows top first.
struct Frame {
    // Filled by the swap wrapper below and overwritten at each swap. at() checks no bounds, so a
    // test must know the window size before it picks a pixel.
    int w = 0, h = 0;
    std::vector<uint32_t> px;
    uint32_t at(int x, int y) const { return px[size_t(y) * w + x]; }
};
// Counts on through the whole process and is never set back, so tests compare it with a value
// taken earlier.
int s_swaps = 0;
Frame s_frame;

// The OSD the test shows: an image (bytes B, G, R, A) and whether it asks
// for a present.
std::vector<uint32_t> s_osd;
// The size is kept apart from the pixels: a test that fills s_osd must set both to match, width
// times height values.
int s_osd_w = 0, s_osd_h = 0;
int s_osd_needs = 0;

}  // namespace

extern "C" {
// With the linker's wrap option, calls to SDL_GL_SwapWindow arrive at the __wrap_ function and the
// __real_ name reaches SDL itself. The names must be unmangled for that, hence extern "C".
void __real_SDL_GL_SwapWindow(SDL_Window* window);
void __wrap_SDL_GL_SwapWindow(SDL_Window* window)
{
    s_swaps++;
    SDL_GL_GetDrawableSize(window, &s_frame.w, &s_frame.h);
    std::vector<uint32_t> rows(size_t(s_frame.w) * s_frame.h);
    // Framebuffer 0 is the window. The renderer may have left another one bound for reading, and
    // the pixels would then come from there.
    p_glBindFramebuffer(GL_READ_FRAMEBUFFER, 0);
    glReadBuffer(GL_BACK);
    // On a little-endian host the bytes B, G, R, A read as 0xAARRGGBB. Four bytes a pixel also
    // keep the rows free of padding at GL's default pack alignment.
    glReadPixels(0, 0, s_frame.w, s_frame.h, GL_BGRA, GL_UNSIGNED_BYTE, rows.data());
    s_frame.px.resize(rows.size());
    // GL returns the bottom row first, so the rows are turned over here. The mask drops alpha,
    // which lets tests compare plain 0xRRGGBB values.
    for (int y = 0; y < s_frame.h; y++)
        for (int x = 0; x < s_frame.w; x++)
            s_frame.px[size_t(y) * s_frame.w + x] = rows[size_t(s_frame.h - 1 - y) * s_frame.w + x] & 0xFFFFFFu;
    // The real swap comes last because the content of the back buffer is undefined after it.
    __real_SDL_GL_SwapWindow(window);
}

// The caller gets a pointer into s_osd itself, good only until a test changes the vector. An empty
// vector means that there is no OSD.
int __wrap_host_osd_image(const uint32_t** pixels, int* width, int* height)
{
    *pixels = s_osd.empty() ? nullptr : s_osd.data();
    *width = s_osd_w;
    *height = s_osd_h;
    return !s_osd.empty();
}

int __wrap_host_osd_needs_present(void) { return s_osd_needs; }
}

namespace {

namespace fs = std::filesystem;

// VRAM pixels hold red in the low five bits, then green, then blue. The blue carries a green part
// of 8, which becomes 0x40 in 0x0040F8, so exchanged channels would show.
constexpr uint16_t k_blue = 0x7C00 | 0x0100, k_red = 0x001F, k_green = 0x03E0;
constexpr uint32_t k_blue_rgb = 0x0040F8, k_red_rgb = 0xF80000, k_green_rgb = 0x00F800;

// Each five-bit channel is moved up by three and the low bits stay 0, so full red is 0xF8 and not
// 0xFF. Bit 15 is left out of the colour.
uint32_t rgb_of(uint16_t v)
{
    return uint32_t(v & 31) << 19 | uint32_t((v >> 5) & 31) << 11 | uint32_t((v >> 10) & 31) << 3;
}

// 320 x 240: blue, a red block at the top left, a green one at the bottom
// right, and a yellow column at x 100: nothing about it is symmetric.
std::vector<uint16_t> picture()
{
    std::vector<uint16_t> p(320 * 240, k_blue);
    for (int y = 0; y < 240; y++)
        for (int x = 0; x < 320; x++) {
            // Yellow at x 100 is red and green both full, 0x03FF. The column crosses neither
            // block, so the order of the branches decides nothing there.
            if (x < 32 && y < 24)
                p[y * 320 + x] = k_red;
            else if (x >= 288 && y >= 216)
                p[y * 320 + x] = k_green;
            else if (x == 100)
                p[y * 320 + x] = 0x03FF;
        }
    return p;
}

// Each test gets a renderer context of its own on a shared window. SetUp leaves the picture
// uploaded but not presented, so the first present of a test finds a changed display and swaps.
class GlPresent : public ::testing::Test {
protected:
    void SetUp() override
    {
        ASSERT_NE(kv_gl_test::window(), nullptr) << SDL_GetError();
        // The letterbox reads its two variables at every present, so a value left in the shell or
        // by an earlier test would move the image rectangle.
        for (const char* v : {"PSX_GL_MAX_DIM", "PSX_GL_VRAM_BUDGET_MB", "PSX_GL_HIRES_WINDOW",
                              "PS1_TOLVANE_OUTPUT_ASPECT", "PS1_TOLVANE_FILL_SCREEN"})
            unsetenv(v);
        // The coordinates in the tests below assume this size. A 4:3 image is then 1440 wide, from
        // 240 to 1679, and one texel of a 320 x 240 display covers 4.5 window pixels.
        resize(1920, 1080);
        vram.assign(1024 * 512, 0);
        // The backend is handed a pointer to this memory. It is a member, so it outlives the
        // shutdown in TearDown.
        GL_BACKEND.init(vram.data());
        // The scale is chosen before the context is made. Derived suites override scale() to start
        // at another one.
        GL_BACKEND.set_scale(scale());
        const kv_gl_test::Init r = kv_gl_test::init_context();
        ASSERT_EQ(r.ok, 1) << r.out;
        gl_renderer_set_display_aspect(4, 3);
        // Both corners are inclusive, so this is the whole of VRAM and no drawing in the tests is
        // clipped.
        GL_BACKEND.set_draw_area(0, 0, 1023, 511);
        GL_BACKEND.set_draw_offset(0, 0);
        upload(0, 0, picture());
        // The OSD variables are globals that outlive a test, unlike the fixture's members.
        s_osd.clear();
        s_osd_w = s_osd_h = 0;
        s_osd_needs = 0;
    }
    void TearDown() override
    {
        // The bezel goes while the context still exists. The shutdown follows, and then the shared
        // window gets a neutral size again.
        gl_renderer_set_bezel(nullptr, 0, 0);
        gl_renderer_shutdown();
        resize(640, 480);
    }
    virtual int scale() const { return 1; }

    static void resize(int w, int h) { kv_gl_test::resize_window(w, h); }

    static void upload(int x, int y, const std::vector<uint16_t>& p)
    {
        // The size is fixed, so p must hold 320 * 240 pixels, and the place must leave room for
        // them.
        GL_BACKEND.vram_transfer_in(x, y, 320, 240, p.data());
    }

    // A present's report lines.
    static std::string present_vram(int x, int y, int w, int h, int aa = 0, int force_4_3 = 1)
    {
        // gtest allows one capture of stdout at a time, so a test must not call this helper while
        // a capture of its own is open.
        testing::internal::CaptureStdout();
        gl_renderer_present_vram(x, y, w, h, aa, force_4_3);
        return testing::internal::GetCapturedStdout();
    }

    // Every window pixel of the image rectangle (top-left x, y) shows the
    // picture's texel under its centre; the rest of the window is `outside`.
    // An inset of the source rectangle would move columns across the image.
    static int mismatches(const std::vector<uint16_t>& p, int pw, int ph, int x0, int y0, int w, int h,
                          uint32_t outside)
    {
        // Counts rather than expecting each pixel, so that a wrong frame gives one failure and not
        // two million.
        int bad = 0;
        for (int y = 0; y < s_frame.h; y++)
            for (int x = 0; x < s_frame.w; x++) {
                uint32_t want = outside;
                if (x >= x0 && x < x0 + w && y >= y0 && y < y0 + h) {
                    // The centre of the window pixel is mapped back into the picture. Five pixels
                    // in, at 1440 wide, (4 + 0.5) * 320 / 1440 is exactly 1, a texel edge, and the
                    // pixel is left out.
                    const double fu = (x - x0 + 0.5) * pw / w, fv = (y - y0 + 0.5) * ph / h;
                    // A centre exactly on a texel edge may go either way.
                    if (fu - int(fu) < 1e-6 || fv - int(fv) < 1e-6)
                        continue;
                    want = rgb_of(p[size_t(fv) * pw + size_t(fu)]);
                }
                bad += s_frame.at(x, y) != want;
            }
        return bad;
    }

    std::vector<uint16_t> vram;
};

TEST_F(GlPresent, AVramPresentDrawsTheDisplayInItsLetterboxTopRowUpAndBlackAroundIt)
{
    const int before = s_swaps;
    EXPECT_EQ(present_vram(0, 0, 320, 240), "TOLVANE_PRESENT path=0 source=320x240 drawable=1920x1080 "
                                            "image_rect=240,0,1440,1080\n");
    ASSERT_EQ(s_swaps, before + 1);
    ASSERT_EQ(s_frame.w, 1920);
    ASSERT_EQ(s_frame.h, 1080);
    // The red block is 32 x 24 texels, 144 x 108 window pixels from (240, 0). The green one starts
    // at 240 + 288 * 4.5 = 1536 and 216 * 4.5 = 972, so both points lie well inside.
    EXPECT_EQ(s_frame.at(250, 10), k_red_rgb) << "VRAM's top row at the window's top";
    EXPECT_EQ(s_frame.at(1670, 1070), k_green_rgb);
    EXPECT_EQ(s_frame.at(960, 540), k_blue_rgb);
    // The last column of the left pillar and the first of the image: (1920 - 1440) / 2 = 240.
    EXPECT_EQ(s_frame.at(239, 540), 0u);
    EXPECT_EQ(s_frame.at(240, 540), k_blue_rgb);
    EXPECT_EQ(mismatches(picture(), 320, 240, 240, 0, 1440, 1080, 0), 0)
        << "every texel exactly where it lies, the edges on the image's edges";

    // The same lines again from elsewhere in VRAM: the report names the
    // source and the rectangle, not the place.
    upload(400, 200, picture());
    EXPECT_EQ(present_vram(400, 200, 320, 240), "") << "an unchanged rectangle is not reported again";
    EXPECT_EQ(mismatches(picture(), 320, 240, 240, 0, 1440, 1080, 0), 0);
}

TEST_F(GlPresent, ACleanRepeatIsSkippedUntilSomethingInsideTheDisplayChanges)
{
    // The first present shows the picture and clears its dirty cells. The probe is reset after it,
    // so the counts below belong to the repeat alone.
    present_vram(0, 0, 320, 240);
    gl_renderer_present_probe_reset();
    const int swaps = s_swaps;
    present_vram(0, 0, 320, 240);
    // Starting at 9 shows that the call writes each of them, as the expected values are 0 and 1.
    uint64_t skip = 9, swap = 9, dirty = 9;
    int forced = 9;
    gl_renderer_present_probe_take(&skip, &swap, &dirty, &forced);
    EXPECT_EQ(skip, 1u);
    EXPECT_EQ(swap, 0u);
    EXPECT_EQ(forced, 0);
    EXPECT_EQ(s_swaps, swaps) << "a skipped present makes no swap";

    // A write outside the display area leaves the next one clean; inside it
    // the next one runs, and what it shows is the write.
    GL_BACKEND.vram_write(600, 300, k_red);
    present_vram(0, 0, 320, 240);
    EXPECT_EQ(s_swaps, swaps);
    // The display's last texel, so a dirty test one column or row too small would miss it. It
    // covers the window from (1675.5, 1075.5) to the corner at (1680, 1080).
    GL_BACKEND.vram_write(319, 239, k_red);
    present_vram(0, 0, 320, 240);
    EXPECT_EQ(s_swaps, swaps + 1);
    EXPECT_EQ(s_frame.at(1678, 1078), k_red_rgb);
    EXPECT_EQ(gl_renderer_present_rect_dirty(0, 0, 320, 240), 0) << "the present cleared its cells";
    // The write outside the display is still marked: a present clears only the cells it showed.
    EXPECT_EQ(gl_renderer_present_rect_dirty(600, 300, 1, 1), 1);

    // The rectangle is clamped to VRAM; an empty one is never dirty.
    GL_BACKEND.vram_write(1020, 510, k_red);
    // No present comes between the write and the query, so the upload is flushed by hand first.
    gl_renderer_flush_cpu_uploads();
    // The rectangle runs past both 1024 and 512, yet the part inside still covers (1020, 510).
    EXPECT_EQ(gl_renderer_present_rect_dirty(1000, 500, 100, 100), 1);
    EXPECT_EQ(gl_renderer_present_rect_dirty(1020, 510, 0, 5), 0);
    // This one ends at -40 on both axes, so nothing is left of it inside VRAM.
    EXPECT_EQ(gl_renderer_present_rect_dirty(-50, -50, 10, 10), 0);

    // Another rectangle, an OSD that must be shown, and an invalidation
    // each make a clean frame present.
    present_vram(0, 0, 320, 200);
    EXPECT_EQ(s_swaps, swaps + 2);
    present_vram(0, 0, 320, 200);
    EXPECT_EQ(s_swaps, swaps + 2);
    s_osd_needs = 1;
    present_vram(0, 0, 320, 200);
    EXPECT_EQ(s_swaps, swaps + 3);
    s_osd_needs = 0;
    gl_renderer_invalidate_present();
    // One call more than is forced: the first eight swap and the ninth is skipped, which proves
    // the end of the countdown as well.
    for (int i = 0; i < 9; i++)
        present_vram(0, 0, 320, 200);
    EXPECT_EQ(s_swaps, swaps + 3 + 8) << "8 forced presents, then the skip again";
}

// The widescreen engine's backdrop-gate record holds the last frame's
// primitives and the wide target, each present starting the count again
// (a skipped one too).
TEST_F(GlPresent, EachPresentPublishesTheFramesBackdropGateRecord)
{
    // Publishes and restarts the count, so that the three triangles are the only primitives in the
    // next record.
    present_vram(0, 0, 320, 240);
    for (int i = 0; i < 3; i++)
        GL_BACKEND.draw_flat_triangle(10 + i, 10, 40, 10, 10, 40, k_red);
    // Set by hand with no wide surface behind them. The record copies the width, offset and base
    // while its current flag stays 0.
    g_wide_w = 400, g_wide_off = 40, g_wide_cur_base = 512;
    present_vram(0, 0, 320, 240);
    EXPECT_EQ(g_bdg_prims, 3);
    EXPECT_EQ(g_bdg_applied, 0) << "nothing mirrored";
    EXPECT_EQ(g_bdg_cur, 0) << "no wide target current";
    EXPECT_EQ(g_bdg_w, 400);
    EXPECT_EQ(g_bdg_off, 40);
    EXPECT_EQ(g_bdg_base, 512);
    // Nothing was drawn since the last present, so this one is a clean repeat. It must publish all
    // the same, or the count would still read 3.
    present_vram(0, 0, 320, 240);
    EXPECT_EQ(g_bdg_prims, 0);
    // The fixture doesn't reset these globals, and a later test would otherwise start with a wide
    // target set.
    g_wide_w = g_wide_off = g_wide_cur_base = 0;
    gpu_ws_scene_reset();
    EXPECT_EQ(g_bdg_w, 0) << "a new scene forgets the record";
}

TEST_F(GlPresent, TheLetterboxFollowsTheEnvironmentAtEveryPresent)
{
    // A null string leaves the variable unset, which is a different case from the empty string in
    // the last row.
    struct Case {
        const char *aspect, *fill;
        int dw, dh, num, den;
        // 21:9 across 1920 gives 1920 * 9 / 21 = 822 rows after rounding down, and (1080 - 822) /
        // 2 = 129 above them. Filling wins over the named aspect, "1x" counts as on, and "0"
        // counts as off.
        GlPresentRect want;
    } cases[] = {
        {nullptr, nullptr, 1920, 1080, 4, 3, {240, 0, 1440, 1080}},
        {"21:9", nullptr, 1920, 1080, 4, 3, {0, 129, 1920, 822}},
        {"16:9", nullptr, 1440, 1080, 4, 3, {0, 135, 1440, 810}},
        {nullptr, "1", 1920, 1080, 4, 3, {0, 0, 1920, 1080}},
        {"21:9", "1x", 1920, 1080, 4, 3, {0, 0, 1920, 1080}},
        {nullptr, "0", 1920, 1080, 4, 3, {240, 0, 1440, 1080}},
        {nullptr, nullptr, 1000, 1000, 4, 3, {0, 125, 1000, 750}},
        {nullptr, nullptr, 1920, 1080, 0, 3, {0, 0, 1920, 1080}},  // an aspect below 1 fills
        {nullptr, nullptr, 1920, 1080, 4, -3, {0, 0, 1920, 1080}},
        // Anything but the two names is ignored.
        {"16:10", nullptr, 1920, 1080, 4, 3, {240, 0, 1440, 1080}},
        {"0:9", nullptr, 1920, 1080, 4, 3, {240, 0, 1440, 1080}},
        {"-21:9", nullptr, 1920, 1080, 4, 3, {240, 0, 1440, 1080}},
        {"21:9 ", nullptr, 1920, 1080, 4, 3, {240, 0, 1440, 1080}},
        {"", nullptr, 1920, 1080, 4, 3, {240, 0, 1440, 1080}},
    };
    for (const Case& c : cases) {
        c.aspect ? setenv("PS1_TOLVANE_OUTPUT_ASPECT", c.aspect, 1) : unsetenv("PS1_TOLVANE_OUTPUT_ASPECT");
        c.fill ? setenv("PS1_TOLVANE_FILL_SCREEN", c.fill, 1) : unsetenv("PS1_TOLVANE_FILL_SCREEN");
        // Asks for the rectangle alone. No present is needed, so window sizes the real window
        // doesn't have can be tried too.
        const GlPresentRect r = letterbox_rect_aspect(c.dw, c.dh, c.num, c.den);
        EXPECT_EQ(r.x, c.want.x) << (c.aspect ? c.aspect : "-") << " " << (c.fill ? c.fill : "-") << " " << c.dw
                                 << "x" << c.dh << " " << c.num << ":" << c.den;
        EXPECT_EQ(r.y, c.want.y) << (c.aspect ? c.aspect : "-") << " " << c.num << ":" << c.den;
        EXPECT_EQ(r.w, c.want.w) << (c.aspect ? c.aspect : "-") << " " << c.num << ":" << c.den;
        EXPECT_EQ(r.h, c.want.h) << (c.aspect ? c.aspect : "-") << " " << c.num << ":" << c.den;
    }
    unsetenv("PS1_TOLVANE_FILL_SCREEN");
    unsetenv("PS1_TOLVANE_OUTPUT_ASPECT");

    // Reports the normal letterbox first, so that the next line printed is due to the new aspect
    // alone.
    present_vram(0, 0, 320, 240);
    setenv("PS1_TOLVANE_OUTPUT_ASPECT", "21:9", 1);
    // A write inside the display keeps the next present from being skipped as clean. The texel
    // lies away from the pixels checked below.
    GL_BACKEND.vram_write(5, 5, k_green);
    EXPECT_EQ(present_vram(0, 0, 320, 240),
              "TOLVANE_PRESENT path=0 source=320x240 drawable=1920x1080 image_rect=0,129,1920,822\n");
    // The 822 rows run from 129 to 950, so the four checks take the rows just inside and just
    // outside both edges.
    EXPECT_EQ(s_frame.at(100, 128), 0u);
    EXPECT_EQ(s_frame.at(100, 129), k_red_rgb);
    EXPECT_EQ(s_frame.at(960, 950), k_blue_rgb);
    EXPECT_EQ(s_frame.at(960, 951), 0u);
    unsetenv("PS1_TOLVANE_OUTPUT_ASPECT");
}

TEST_F(GlPresent, ACpuImageKeepsItsOwnHeightOfAFrameAndABlankFrameIsBlack)
{
    // 320 x 176 in a 4:3 letterbox 1080 high: 792 rows, centred.
    std::vector<uint32_t> img(320 * 176, 0xFF0040F8u);
    // A single red row shows which way up the image is drawn: a flipped one would have it at the
    // bottom.
    for (int x = 0; x < 320; x++)
        img[x] = 0xFFF80000u;  // the top row red
    testing::internal::CaptureStdout();
    // The height is taken as a share of 240 lines: 1080 * 176 / 240 = 792, with 144 rows left
    // above and below.
    gl_renderer_present(img.data(), 320, 176, 0, 1, 0);
    EXPECT_EQ(testing::internal::GetCapturedStdout(),
              "TOLVANE_PRESENT path=2 source=320x176 drawable=1920x1080 image_rect=240,144,1440,792\n");
    // One image row covers 4.5 window rows. Red begins at 144 and still shows at 148, while 150
    // belongs to the second row.
    EXPECT_EQ(s_frame.at(960, 143), 0u);
    EXPECT_EQ(s_frame.at(960, 144), 0xF80000u) << "the image's top row at the top";
    EXPECT_EQ(s_frame.at(960, 148), 0xF80000u);
    EXPECT_EQ(s_frame.at(960, 150), 0x0040F8u);
    EXPECT_EQ(s_frame.at(960, 935), 0x0040F8u);
    EXPECT_EQ(s_frame.at(960, 936), 0u);

    // Cropped to its first 160 columns: half as wide.
    testing::internal::CaptureStdout();
    // The last argument is the number of columns to show, and 0 means all. The cropped image keeps
    // its left edge at 240 and isn't centred again, and the report still gives the full source
    // size.
    gl_renderer_present(img.data(), 320, 176, 0, 1, 160);
    EXPECT_EQ(testing::internal::GetCapturedStdout(),
              "TOLVANE_PRESENT path=2 source=320x176 drawable=1920x1080 image_rect=240,144,720,792\n");

    const int swaps = s_swaps;
    testing::internal::CaptureStdout();
    gl_renderer_present_blank();
    EXPECT_EQ(testing::internal::GetCapturedStdout(),
              "TOLVANE_PRESENT path=3 source=0x0 drawable=1920x1080 image_rect=0,0,1920,1080\n");
    EXPECT_EQ(s_swaps, swaps + 1);
    // A single lit pixel anywhere fails this, which covers the old image as well as the pillars.
    size_t lit = 0;
    for (uint32_t p : s_frame.px)
        lit += p != 0;
    EXPECT_EQ(lit, 0u);
}

TEST_F(GlPresent, TheHeldFrameSurvivesAResizeButNotAnInvalidation)
{
    EXPECT_EQ(gl_renderer_present_hold_last(), 0) << "nothing held yet";
    present_vram(0, 0, 320, 240);
    // The invalidation also drops the held copy, so there is nothing to show until another present
    // has stored one.
    gl_renderer_invalidate_present();
    EXPECT_EQ(gl_renderer_present_hold_last(), 0);

    present_vram(0, 0, 320, 240);
    // Resized between the present and the hold, so the copy has another size than the window and
    // must be scaled into it.
    resize(800, 600);
    const int swaps = s_swaps;
    ASSERT_EQ(gl_renderer_present_hold_last(), 1);
    EXPECT_EQ(s_swaps, swaps + 1);
    ASSERT_EQ(s_frame.w, 800);
    ASSERT_EQ(s_frame.h, 600);
    // The 1920 x 1080 copy at 800 x 450, 75 rows down: its pillars, then
    // the picture scaled by 800 / 1920.
    EXPECT_EQ(s_frame.at(400, 74), 0u);
    // A window point maps back by 1920 / 800 = 2.4 after taking off the 75 rows. (110, 80) becomes
    // (264, 12) in the red block, and (690, 520) becomes (1656, 1068) in the green one.
    EXPECT_EQ(s_frame.at(400, 300), k_blue_rgb);
    EXPECT_EQ(s_frame.at(110, 80), k_red_rgb) << "still top up";
    EXPECT_EQ(s_frame.at(690, 520), k_green_rgb);
    // x 50 maps back to 120, left of the image's start at 240: the copy is of the whole window and
    // not just of the picture.
    EXPECT_EQ(s_frame.at(50, 300), 0u) << "the copy's own pillar";
    EXPECT_EQ(s_frame.at(400, 526), 0u);
}

TEST_F(GlPresent, ABezelFillsWhatTheImageLeavesUntilAnEmptyOneRemovesIt)
{
    const uint8_t magenta[2 * 2 * 4] = {255, 0, 255, 255, 255, 0, 255, 255, 255, 0, 255, 255, 255, 0, 255, 255};
    ASSERT_EQ(gl_renderer_set_bezel(magenta, 2, 2), 1);
    EXPECT_EQ(gl_renderer_has_bezel(), 1);
    present_vram(0, 0, 320, 240);
    // One point in each pillar, so the bezel is seen to cover both sides of the image.
    EXPECT_EQ(s_frame.at(100, 540), 0xFF00FFu);
    EXPECT_EQ(s_frame.at(1800, 20), 0xFF00FFu);
    EXPECT_EQ(s_frame.at(960, 540), k_blue_rgb) << "the image drawn over it";

    // The first round passes null with a valid size, the second valid pixels with a width of 0.
    // The bezel is set again before each, so both removals have something to remove.
    for (const uint8_t* px : {static_cast<const uint8_t*>(nullptr), magenta}) {
        ASSERT_EQ(gl_renderer_set_bezel(magenta, 2, 2), 1);
        EXPECT_EQ(gl_renderer_set_bezel(px, px ? 0 : 2, 2), 1) << "null or 0 wide removes it";
        EXPECT_EQ(gl_renderer_has_bezel(), 0);
    }
    // The display itself is clean, so the present after the removal has to be forced.
    gl_renderer_invalidate_present();
    present_vram(0, 0, 320, 240);
    EXPECT_EQ(s_frame.at(100, 540), 0u);
}

TEST_F(GlPresent, TheOsdImageIsDrawnAtTwiceItsSizeInA1080Window)
{
    // 4 x 2 pixels, each its own colour; at scale 2 with a margin of 16.
    s_osd_w = 4;
    s_osd_h = 2;
    for (int i = 0; i < 8; i++)
        s_osd.push_back(0xFF000000u | uint32_t(30 * i + 10) << 16 | uint32_t(200 - 20 * i) << 8 | 0x40u);
    present_vram(0, 0, 320, 240, 0, 0);
    // d counts the four window pixels of one OSD pixel: its low bit is the column and its high bit
    // the row. An exact match in all four rules out smoothing between neighbours.
    for (int j = 0; j < 2; j++)
        for (int i = 0; i < 4; i++)
            for (int d = 0; d < 4; d++)
                EXPECT_EQ(s_frame.at(16 + 2 * i + (d & 1), 16 + 2 * j + (d >> 1)), s_osd[j * 4 + i] & 0xFFFFFFu)
                    << i << "," << j;
    // The OSD covers x 16 to 23 and y 16 to 19, which lies in the black pillar, so the pixels just
    // beyond each tested edge must still be 0.
    EXPECT_EQ(s_frame.at(15, 16), 0u);
    EXPECT_EQ(s_frame.at(24, 16), 0u);
    EXPECT_EQ(s_frame.at(16, 20), 0u);
}

TEST_F(GlPresent, AScreenshotIsTheDisplayedFrameAndAnUnwritablePathIsReportedAsAFailure)
{
    // Shots are written under "screenshots" in the current directory, so the test moves into a
    // scratch one. The two objects are destroyed in reverse order, cwd before the directory it
    // stands in.
    kv_test::ScratchDir dir("kv_shot_", KV_TEST_SCRATCH);
    kv_test::InDir cwd(dir.path());
    // One OSD pixel in a colour the picture doesn't have, so the file can prove that overlays are
    // part of the shot.
    s_osd_w = 1;
    s_osd_h = 1;
    s_osd.assign(1, 0xFF123456u);
    const std::string path = (dir / "screenshots" / "shot.png").string();
    // The sequence number goes up by one when a request is finished, whether it succeeded or not.
    // present_shot_ok() then tells which.
    uint32_t seq = present_shot_seq();
    ASSERT_EQ(present_shot_request("shot.png"), 1);
    present_vram(0, 0, 320, 240);
    EXPECT_EQ(present_shot_seq(), seq + 1);
    EXPECT_EQ(present_shot_ok(), 1u);
    kv_test::PngImage img;
    std::string error;
    ASSERT_TRUE(kv_test::png_read(path, img, error)) << error;
    ASSERT_EQ(img.width, s_frame.w);
    ASSERT_EQ(img.height, s_frame.h);
    size_t bad = 0;
    // The file holds bytes R, G, B, A with the top row first, the same order of rows as
    // s_frame.px, so one index serves both.
    for (int i = 0; i < img.width * img.height; i++) {
        const uint32_t p = uint32_t(img.rgba[i * 4]) << 16 | uint32_t(img.rgba[i * 4 + 1]) << 8 | img.rgba[i * 4 + 2];
        bad += p != s_frame.px[size_t(i)];
    }
    EXPECT_EQ(bad, 0u) << "the shot is the swapped frame, overlays and all";
    // The OSD pixel starts at (16, 16), and 0x12 is its red.
    EXPECT_EQ(img.rgba[(16 * img.width + 16) * 4 + 0], 0x12);

    seq = present_shot_seq();
    // The request itself is accepted, as the failure only shows when the file is written. The
    // missing folder isn't created.
    ASSERT_EQ(present_shot_request("none/shot.png"), 1);
    // The display is clean by now, and a skipped present would leave the request waiting.
    gl_renderer_invalidate_present();
    present_vram(0, 0, 320, 240);
    EXPECT_EQ(present_shot_seq(), seq + 1);
    EXPECT_EQ(present_shot_ok(), 0u);
    EXPECT_FALSE(fs::exists(dir / "screenshots" / "none"));
    char left[512];
    EXPECT_EQ(present_shot_take(left, sizeof left), 0) << "the request was served";
}

// A 400-column wide surface of base 0 (40 columns each side), all green;
// its framebuffer, or 0.
GLuint green_wide_surface()
{
    // The width and offset must be set before the surface is asked for. They stay set afterwards,
    // so the caller ends by zeroing g_wide_w and calling wide_free_all().
    g_wide_w = 400;
    g_wide_off = 40;
    const GLuint fbo = wide_fbo_for(0);
    if (!fbo)
        return 0;
    p_glBindFramebuffer(GL_FRAMEBUFFER, fbo);
    // A scissor rectangle left on by the renderer would confine the clear to a part of the
    // surface.
    glDisable(GL_SCISSOR_TEST);
    glClearColor(0.0f, 1.0f, 0.0f, 1.0f);
    glClear(GL_COLOR_BUFFER_BIT);
    p_glBindFramebuffer(GL_FRAMEBUFFER, 0);
    return fbo;
}

TEST_F(GlPresent, AWidePresentShowsItsSurfaceAndAnUnknownBaseIsRefused)
{
    ASSERT_NE(green_wide_surface(), 0u);

    // The refusal is a return of 0 with nothing drawn, which lets a caller fall back to another
    // present.
    EXPECT_EQ(gl_renderer_present_wide_fbo(512, 0, 240, 0), 0) << "no surface of that base";
    // 400 x 240 is 5:3, so the surface keeps square proportions: 1080 * 5 / 3 = 1800 columns with
    // 60 left on each side.
    gl_renderer_set_display_aspect(5, 3);
    testing::internal::CaptureStdout();
    EXPECT_EQ(gl_renderer_present_wide_fbo(0, 0, 240, 0), 1);
    EXPECT_EQ(testing::internal::GetCapturedStdout(),
              "TOLVANE_PRESENT path=1 source=400x240 drawable=1920x1080 image_rect=60,0,1800,1080\n");
    EXPECT_EQ(s_frame.at(960, 540), 0x00FF00u);
    EXPECT_EQ(s_frame.at(59, 540), 0u);
    const int swaps = s_swaps;
    EXPECT_EQ(gl_renderer_present_wide_fbo(0, 0, 240, 0), 1) << "a clean repeat counts as presented";
    EXPECT_EQ(s_swaps, swaps);
    // With the width at 0 a surface is refused even though one for that base is still allocated.
    g_wide_w = 0;
    EXPECT_EQ(gl_renderer_present_wide_fbo(0, 0, 240, 0), 0);
    wide_free_all();
}

TEST_F(GlPresent, AWideAspectIsCappedToWhatTheLargestTextureHolds)
{
    // The limits are the live renderer's own. They are replaced for each case and must be back
    // before the fixture shuts the context down.
    const int max_dim = s_gl_max_dim, out = s_out_scale;
    struct Case {
        // The columns needed are width * num * 3 / (den * 4), rounded up: 640 at 16:9 needs 854.
        // With 1600 / 2 = 800 columns available, the result is built from 799, so 4 * 799 : 3 *
        // 640 reduces to 799:480.
        int max_dim, out_scale, width, num, den;
        int changed, want_num, want_den;
    } cases[] = {
        {16384, 1, 320, 16, 9, 0, 16, 9},  // 426 native pixels fit
        {1708, 2, 640, 16, 9, 0, 16, 9},   // exactly the 854 a 16:9 640 needs
        {1706, 2, 640, 16, 9, 1, 71, 40},  // 853: 4 x 852 : 1920
        {1600, 2, 640, 16, 9, 1, 799, 480},
        {1600, 2, 640, 4, 3, 0, 4, 3},     // not wider than 4:3: 640 fit
        {1600, 2, 900, 4, 3, 1, 4, 3},     // not even the picture fits
        {1000, 2, 320, 16, 9, 1, 4, 3},    // below 512 per scale step: one pixel
        {1600, 2, 0, 16, 9, 0, 16, 9},
        {1600, 2, 640, 16, 0, 0, 16, 0},   // no aspect: no division by it
    };
    for (const Case& c : cases) {
        s_gl_max_dim = c.max_dim;
        s_out_scale = c.out_scale;
        int num = c.num, den = c.den;
        // num and den are changed in place, so each case works on copies. The return value only
        // says whether the request had to be cut.
        EXPECT_EQ(gl_renderer_fit_wide_aspect(c.width, &num, &den), c.changed) << c.max_dim << " " << c.width;
        EXPECT_EQ(num, c.want_num) << c.max_dim << " " << c.width;
        EXPECT_EQ(den, c.want_den) << c.max_dim << " " << c.width;
    }
    EXPECT_EQ(gl_renderer_fit_wide_aspect(320, nullptr, nullptr), 0);
    s_gl_max_dim = max_dim;
    s_out_scale = out;
}

// At 4x the surface is shown through the area filter when it is drawn
// smaller than 1.25 of its own pixels per window pixel, and flat areas
// keep their colour through it.
class GlPresentAt4 : public GlPresent {
    // SetUp reads this through the virtual call, so the context is made at 4x from the start.
    int scale() const override { return 4; }
};

TEST_F(GlPresentAt4, TheSurfaceAtItsInternalScaleShowsTheSamePicture)
{
    // The 320 x 240 display is 1280 x 960 on the surface. At 1440 wide that is 0.89 surface pixels
    // per window pixel, and at 1000 wide below it is 1.28, so the two presents lie on either side
    // of 1.25.
    present_vram(0, 0, 320, 240);
    EXPECT_EQ(s_frame.at(250, 10), k_red_rgb);
    EXPECT_EQ(s_frame.at(1670, 1070), k_green_rgb);
    EXPECT_EQ(s_frame.at(960, 540), k_blue_rgb);
    // 1000 x 750 is exactly 4:3, so there are no bars and the window's corner is the image's
    // corner.
    resize(1000, 750);
    gl_renderer_invalidate_present();
    present_vram(0, 0, 320, 240);
    EXPECT_EQ(s_frame.at(10, 10), k_red_rgb);
    EXPECT_EQ(s_frame.at(990, 740), k_green_rgb);
    EXPECT_EQ(s_frame.at(500, 400), k_blue_rgb);
    EXPECT_EQ(s_frame.at(0, 0), k_red_rgb) << "no bleed from outside the display area";
}

// A burst of n frames per request; the switch is read once.
class GlShotBurst : public GlPresent {};

TEST_F(GlShotBurst, AResizeEndsABurstEarlyWithWhatItCapturedReportedAsAFailure)
{
    // Set before the first present or request of the test, since the value is kept once it has
    // been read.
    setenv("PSX_PRESENT_SHOT_BURST", "4", 1);
    kv_test::ScratchDir dir("kv_burst_", KV_TEST_SCRATCH);
    kv_test::InDir cwd(dir.path());
    const std::string prefix = (dir / "screenshots" / "b").string();

    uint32_t seq = present_shot_seq();
    ASSERT_EQ(present_shot_request("b"), 1);
    // An invalidation forces the next eight presents, so four repeats of the same display all swap
    // and each gives the burst a frame.
    gl_renderer_invalidate_present();
    for (int i = 0; i < 4; i++)
        present_vram(0, 0, 320, 240);
    // The number goes up once for the whole burst, not once for each file.
    EXPECT_EQ(present_shot_seq(), seq + 1);
    EXPECT_EQ(present_shot_ok(), 1u);
    for (int i = 0; i < 4; i++)
        EXPECT_TRUE(fs::exists(prefix + "_0" + std::to_string(i) + "_r_f0.png")) << i;

    seq = present_shot_seq();
    const std::string second = (dir / "screenshots" / "c").string();
    ASSERT_EQ(present_shot_request("c"), 1);
    gl_renderer_invalidate_present();
    present_vram(0, 0, 320, 240);
    present_vram(0, 0, 320, 240);
    EXPECT_EQ(present_shot_seq(), seq) << "the burst runs";
    // Two of the four frames are captured at this point. The next present finds another window
    // size, which ends the burst instead of mixing sizes in it.
    resize(1280, 720);
    present_vram(0, 0, 320, 240);
    EXPECT_EQ(present_shot_seq(), seq + 1);
    EXPECT_EQ(present_shot_ok(), 0u);
    EXPECT_TRUE(fs::exists(second + "_00_r_f0.png"));
    EXPECT_TRUE(fs::exists(second + "_01_r_f0.png"));
    EXPECT_FALSE(fs::exists(second + "_02_r_f0.png"));
    kv_test::PngImage img;
    std::string error;
    ASSERT_TRUE(kv_test::png_read(second + "_01_r_f0.png", img, error)) << error;
    // The files have the size the window had when their frames were captured, not the size it has
    // when the burst ends.
    EXPECT_EQ(img.width, 1920);
    EXPECT_EQ(img.height, 1080);
    // Row 10, column 250 lies in the red block at the top left. In a file stored bottom first the
    // same place would be blue.
    EXPECT_EQ(img.rgba[(10 * 1920 + 250) * 4], 0xF8) << "top first";
}

// Single shots only of generated frames; the switch is read once.
class GlShotGenerated : public GlPresent {};

TEST_F(GlShotGenerated, ASingleShotWaitsForAGeneratedFrame)
{
    // Must be in place before the first shot of the process, as the value is not read again.
    setenv("PSX_PRESENT_SHOT_GENERATED", "1", 1);
    kv_test::ScratchDir dir("kv_gen_", KV_TEST_SCRATCH);
    kv_test::InDir cwd(dir.path());
    const std::string path = (dir / "screenshots" / "g.png").string();
    const uint32_t seq = present_shot_seq();
    ASSERT_EQ(present_shot_request("g.png"), 1);
    // Forces both repeats below to swap, so the request is left waiting because of what they show
    // and not because they were skipped.
    gl_renderer_invalidate_present();
    present_vram(0, 0, 320, 240);
    present_vram(0, 0, 320, 240);
    EXPECT_EQ(present_shot_seq(), seq) << "no frame generation runs: the request stays pending";
    // Marks the next present as a generated one by hand. It is cleared at once, or later presents
    // would count as generated too.
    s_fg_presenting = 1;
    present_vram(0, 0, 320, 240);
    s_fg_presenting = 0;
    EXPECT_EQ(present_shot_seq(), seq + 1);
    EXPECT_EQ(present_shot_ok(), 1u);
    EXPECT_TRUE(fs::exists(path));
}

// ---- post effects ------------------------------------------------------------------------------------

class GlPostfx : public GlPresent {
protected:
    // The effects are switched off while the context is still there, before the base class shuts
    // it down.
    void TearDown() override
    {
        gl_renderer_set_bloom(0.0f);
        gl_renderer_set_post_aa(0);
        gl_renderer_set_post_shader(nullptr);
        GlPresent::TearDown();
    }
    // Writes one file into the scratch directory and returns its path. The preset names its
    // shaders without a folder, so they are written beside it.
    std::string preset(const std::string& name, const std::string& text)
    {
        const fs::path p = dir / name;
        kv_test::write_file(p, std::vector<uint8_t>(text.begin(), text.end()));
        return p.string();
    }
    kv_test::ScratchDir dir{"pfx_", KV_TEST_SCRATCH};
};

TEST_F(GlPostfx, BloomWithoutBloomSourcesLeavesThePictureUnchanged)
{
    gl_renderer_set_bloom(0.8f);
    // The counter runs on between tests, so only its increase is compared.
    const uint64_t before = s_bloom_passes;
    present_vram(0, 0, 320, 240);
    EXPECT_EQ(s_bloom_passes, before + 1) << "the chain ran";
    EXPECT_EQ(mismatches(picture(), 320, 240, 240, 0, 1440, 1080, 0), 0)
        << "the mask is empty, so the composite discards every fragment";
}

TEST_F(GlPostfx, AUserChainOfTwoPassesDrawsItsLastPassIntoTheImageOnly)
{
    // The first pass draws the image at half size and the second reads that result as "previous".
    // The shader texts declare neither o, v_uv nor their samplers, so those must come from the
    // chain.
    const std::string path = preset("invert.pfx", "pfx 1\n"
                                                  "pass half\nshader half.glsl\ninput u_tex source\nscale 0.5\n"
                                                  "pass invert\nshader invert.glsl\ninput u_prev previous\n");
    preset("half.glsl", "void main() { o = texture(u_tex, v_uv); }\n");
    preset("invert.glsl", "void main() { o = vec4(1.0 - texture(u_prev, v_uv).rgb, 1.0); }\n");
    testing::internal::CaptureStdout();
    gl_renderer_set_post_shader(path.c_str());
    EXPECT_NE(testing::internal::GetCapturedStdout().find("(2 passes)"), std::string::npos);
    present_vram(0, 0, 320, 240);
    // Inverting a channel is 255 minus its value, which is the same as flipping its bits: 0x0040F8
    // becomes 0xFFBF07.
    EXPECT_EQ(s_frame.at(960, 540), ~k_blue_rgb & 0xFFFFFFu) << "the image through both passes";
    EXPECT_EQ(s_frame.at(100, 540), 0u) << "the letterbox is not the chain's";
    // The passes must leave these two off, or the drawing that follows a chain would be blended or
    // cut.
    EXPECT_EQ(glIsEnabled(GL_BLEND), GL_FALSE);
    EXPECT_EQ(glIsEnabled(GL_SCISSOR_TEST), GL_FALSE);

    // A pass that does not compile turns its stage off with one line; the
    // picture is then shown as it is.
    preset("invert.glsl", "void main() { o = nonsense; }\n");
    // Setting the same path again reads the changed file. The compile error is looked for in the
    // output of the present and not of this call.
    gl_renderer_set_post_shader(path.c_str());
    gl_renderer_invalidate_present();
    testing::internal::CaptureStdout();
    gl_renderer_present_vram(0, 0, 320, 240, 0, 1);
    const std::string out = testing::internal::GetCapturedStdout();
    // The message cuts the effect's name to 31 characters, so the expected text is cut the same
    // way.
    EXPECT_NE(out.find("kestravin: post effect '" + path.substr(0, 31) + "' pass 'invert' did not compile; effect off"),
              std::string::npos)
        << out;
    // A second present after the failure shows that the stage stays off and that nothing of the
    // broken chain is left in the image.
    gl_renderer_invalidate_present();
    present_vram(0, 0, 320, 240);
    EXPECT_EQ(mismatches(picture(), 320, 240, 240, 0, 1440, 1080, 0), 0);
}

// An in-between frame composed like a present of the display: bloom
// reuses the real frame's passes and the user chain runs over the image,
// but anti-aliasing stays on real frames.
TEST_F(GlPostfx, AGeneratedFrameRunsBloomAndTheUserChainButNotAntiAliasing)
{
    // The inversion makes the chain visible in the pixels. Bloom and anti-aliasing are followed by
    // their pass counters instead.
    const std::string path =
        preset("invert.pfx", "pfx 1\npass invert\nshader invert.glsl\ninput u_tex source\n");
    preset("invert.glsl", "void main() { o = vec4(1.0 - texture(u_tex, v_uv).rgb, 1.0); }\n");
    gl_renderer_set_post_shader(path.c_str());
    gl_renderer_set_bloom(0.8f);
    gl_renderer_set_post_aa(1);
    const uint64_t bloom = s_bloom_passes, aa = gl_renderer_post_aa_passes();
    present_vram(0, 0, 320, 240);
    EXPECT_EQ(s_bloom_passes, bloom + 1);
    EXPECT_EQ(gl_renderer_post_aa_passes(), aa + 1) << "a real frame";
    EXPECT_EQ(s_frame.at(960, 540), ~k_blue_rgb & 0xFFFFFFu);

    // Only the display rectangle is filled in, the rest of the record stays zero.
    FgFrame q{};
    const int32_t display[4] = {0, 0, 320, 240};
    std::memcpy(q.display, display, sizeof display);
    const uint64_t reused = s_pfx_reused;
    // Composing draws into the back buffer without showing it. The swap is made by hand after it,
    // so that the wrapper reads the composed frame.
    fg_compose(&q, 0, 0, 0, 1);
    gl_swap_now();
    EXPECT_EQ(s_bloom_passes, bloom + 2) << "bloom runs its composite";
    EXPECT_GT(s_pfx_reused, reused) << "over the real frame's bright and blur passes";
    EXPECT_EQ(gl_renderer_post_aa_passes(), aa + 1) << "no anti-aliasing on a generated frame";
    EXPECT_EQ(s_frame.at(960, 540), ~k_blue_rgb & 0xFFFFFFu) << "the user chain ran";
    // The top left is checked as well as the middle, so a generated frame drawn upside down would
    // fail.
    EXPECT_EQ(s_frame.at(250, 10), ~k_red_rgb & 0xFFFFFFu);
    EXPECT_EQ(s_frame.at(100, 540), 0u) << "the letterbox is not the chain's";
}

TEST_F(GlPostfx, AntiAliasingRunsOnRealFramesOverRectanglesOfEightPixelsOrMore)
{
    gl_renderer_set_post_aa(1);
    const uint64_t before = gl_renderer_post_aa_passes();
    // The second argument tells a real frame (1) from a generated one (0), and the last four are
    // the rectangle. 8 x 8 is the smallest that runs.
    postfx_present(1, 1, 0, 0, 8, 8);
    EXPECT_EQ(gl_renderer_post_aa_passes(), before + 1);
    postfx_present(1, 0, 0, 0, 64, 64);
    EXPECT_EQ(gl_renderer_post_aa_passes(), before + 1) << "not on a generated frame";
    postfx_present(1, 1, 0, 0, 7, 200);
    EXPECT_EQ(gl_renderer_post_aa_passes(), before + 1) << "7 pixels wide";
    // The size is judged after clipping: -100 + 108 leaves 8 pixels inside the window on each
    // axis.
    postfx_present(1, 1, -100, -100, 108, 108);
    EXPECT_EQ(gl_renderer_post_aa_passes(), before + 2) << "clipped to 8 x 8 inside the window";
    // A mode it doesn't know turns anti-aliasing off and isn't clamped to a known one.
    gl_renderer_set_post_aa(3);
    EXPECT_EQ(gl_renderer_post_aa(), 0);
}

// ---- dynamic resolution --------------------------------------------------------------------------------

class GlDynres : public GlPresent {
protected:
    void SetUp() override
    {
        // Both switches are set before the base class makes the context, which then starts with
        // its scale of 4 as the ceiling.
        setenv("PSX_DYNRES_TIMING", "1", 1);
        gl_renderer_set_dynamic_resolution(1);
        GlPresent::SetUp();
    }
    void TearDown() override
    {
        // The context goes first here. Switching off while one is alive would leave a step back to
        // the ceiling pending, as the last test of this suite shows.
        GlPresent::TearDown();
        gl_renderer_set_dynamic_resolution(0);
    }
    int scale() const override { return 4; }
    static GlDynresStats stats()
    {
        GlDynresStats st;
        gl_renderer_dynres_stats(&st);
        return st;
    }
};

TEST_F(GlDynres, AStepKeepsThePictureAndClampsToItsLevels)
{
    ASSERT_EQ(gl_renderer_dynamic_resolution_ceiling(), 4);
    testing::internal::CaptureStdout();
    ASSERT_EQ(gl_renderer_step_internal_scale_now(2), 1);
    // rfind with position 0 is a test for the start of the line. What follows "in " is left open,
    // as it is measured at run time.
    const std::string out = testing::internal::GetCapturedStdout();
    EXPECT_EQ(out.rfind("kestravin: dynamic resolution 4x -> 2x in ", 0), 0u) << out;
    EXPECT_EQ(s_hr_scale, 2);
    EXPECT_EQ(stats().steps, 1u);
    EXPECT_EQ(stats().last_from, 4);
    EXPECT_EQ(stats().last_to, 2);
    // The step replaced the surface, so an exact match shows that its content was carried over
    // from VRAM and not lost.
    present_vram(0, 0, 320, 240);
    EXPECT_EQ(mismatches(picture(), 320, 240, 240, 0, 1440, 1080, 0), 0) << "reseeded at 2x";

    EXPECT_EQ(gl_renderer_step_internal_scale_now(2), 1);
    EXPECT_EQ(stats().steps, 1u) << "the current scale: no step";
    // Requests are clamped to 1 at the bottom and to the ceiling at the top, so 0 gives 1x and 9
    // gives 4x.
    EXPECT_EQ(gl_renderer_step_internal_scale_now(0), 1);
    EXPECT_EQ(s_hr_scale, 1);
    EXPECT_EQ(gl_renderer_step_internal_scale_now(9), 1);
    EXPECT_EQ(s_hr_scale, 4);
    // The steps wrote nothing to VRAM, so the present is forced in order to check the picture.
    gl_renderer_invalidate_present();
    present_vram(0, 0, 320, 240);
    EXPECT_EQ(mismatches(picture(), 320, 240, 240, 0, 1440, 1080, 0), 0) << "back at 4x through 1x";
}

TEST_F(GlDynres, AStepInsideAPassWaitsForTheNextPresentAndOffStepsBackToTheCeiling)
{
    // Stands in for an open pass. A step at this point would replace the surface under the pass,
    // so the call returns 0 and keeps the scale for later.
    s_pass_active = 1;
    EXPECT_EQ(gl_renderer_step_internal_scale_now(2), 0);
    s_pass_active = 0;
    EXPECT_EQ(stats().deferred, 1u);
    EXPECT_EQ(stats().pending, 2);
    EXPECT_EQ(s_hr_scale, 4);
    present_vram(0, 0, 320, 240);
    EXPECT_EQ(s_hr_scale, 2) << "applied at the end of the present";
    EXPECT_EQ(stats().pending, 0);

    // Switching off doesn't change the scale on the spot: it leaves the return to 4 pending for a
    // present to apply.
    gl_renderer_set_dynamic_resolution(0);
    EXPECT_EQ(stats().ceiling, 0);
    EXPECT_EQ(stats().pending, 4);
    gl_renderer_invalidate_present();
    present_vram(0, 0, 320, 240);
    EXPECT_EQ(s_hr_scale, 4) << "off at 2 with a ceiling of 4 presents at 4 next";
}

// ---- temporal blending ------------------------------------------------------------------------------------

class GlInterp : public GlPresent {
protected:
    // Blending is switched off before the context goes, and the line it prints about that is
    // caught to keep the test log clean.
    void TearDown() override
    {
        testing::internal::CaptureStdout();
        gl_renderer_set_interpolation(0, 60, 0, 60, 0);
        testing::internal::GetCapturedStdout();
        GlPresent::TearDown();
    }
};

TEST_F(GlInterp, AGuestFrameAt60IsShownAsBlendsAtTheHostRate)
{
    testing::internal::CaptureStdout();
    // A host at 240 Hz and a source of 60 make four presents for each guest frame. The target of 0
    // means the host rate.
    gl_renderer_set_interpolation(1, 240, 0, 60, 0);
    testing::internal::GetCapturedStdout();
    EXPECT_EQ(gl_renderer_interpolation_owns_cadence(), 1);
    const uint64_t seq = gl_renderer_pres_total();
    uint64_t swaps0 = 0, swaps = 0;
    gl_renderer_interpolation_diag(nullptr, nullptr, nullptr, nullptr, nullptr, &swaps0);
    // The second call shows an unchanged display, which the normal path would skip. Blending takes
    // it as a frame all the same.
    present_vram(0, 0, 320, 240);
    present_vram(0, 0, 320, 240);
    int valid = 0;
    gl_renderer_interpolation_diag(nullptr, nullptr, &valid, nullptr, nullptr, &swaps);
    EXPECT_EQ(valid, 2) << "two frames captured, an unchanged one too";
    // Two guest frames would ideally give eight presents. The test asks for only half of that, as
    // pacing depends on the machine.
    EXPECT_GE(swaps - swaps0, 4u) << "about four presents per guest frame";
    GlPresentRecord r{};
    ASSERT_EQ(gl_renderer_pres_get(gl_renderer_pres_total() - 1, &r), 1);
    EXPECT_EQ(r.path, GL_PRESENT_INTERP);
    EXPECT_GT(gl_renderer_pres_total(), seq);
    EXPECT_EQ(mismatches(picture(), 320, 240, 240, 0, 1440, 1080, 0), 0) << "a blend of two equal frames";

    gl_renderer_set_interpolation_suspended(1);
    EXPECT_EQ(gl_renderer_interpolation_owns_cadence(), 0);
    gl_renderer_interpolation_diag(nullptr, nullptr, &valid, nullptr, nullptr, nullptr);
    EXPECT_EQ(valid, 0) << "suspension drops the captures";
    // The total is also the number the next record will get, so the record is read back at exactly
    // this number.
    const uint64_t before = gl_renderer_pres_total();
    gl_renderer_invalidate_present();
    present_vram(0, 0, 320, 240);
    ASSERT_EQ(gl_renderer_pres_get(before, &r), 1);
    EXPECT_EQ(r.path, GL_PRESENT_VRAM) << "the normal path again";
    // The fixture's TearDown doesn't touch the suspension, so it is lifted here.
    gl_renderer_set_interpolation_suspended(0);
}

// The wide surface is offered to blending as the VRAM display is: its
// presents become path-4 blends of the wide picture, the frame taken is
// held for showing again, and a blank present drops what blending held. With dynamic resolution on, the host ledger gets
// each swap once: in-between presents count their swaps in the swap fields
// and only the rest of their time as their own.
TEST_F(GlInterp, AWidePresentIsBlendedAndABlankOneResetsBlending)
{
    ASSERT_NE(green_wide_surface(), 0u);
    gl_renderer_set_display_aspect(5, 3);
    // Switched on for the host ledger, which the second half of the test compares with the
    // wrapper's own count.
    gl_renderer_set_dynamic_resolution(1);
    testing::internal::CaptureStdout();
    gl_renderer_set_interpolation(1, 240, 0, 60, 0);
    testing::internal::GetCapturedStdout();

    GlHostLedger l0{}, l1{};
    gl_renderer_host_ledger(&l0);
    uint64_t swaps0 = 0, swaps1 = 0;
    gl_renderer_interpolation_diag(nullptr, nullptr, nullptr, nullptr, nullptr, &swaps0);
    const uint64_t seq = gl_renderer_pres_total();
    // The wrapper sees each swap that really happens, which makes it the independent count for the
    // ledger.
    const int window_swaps = s_swaps;
    EXPECT_EQ(gl_renderer_present_wide_fbo(0, 0, 240, 0), 1);
    EXPECT_EQ(gl_renderer_present_wide_fbo(0, 0, 240, 0), 1);
    int valid = 0;
    gl_renderer_interpolation_diag(nullptr, nullptr, &valid, nullptr, nullptr, &swaps1);
    EXPECT_EQ(valid, 2);
    EXPECT_EQ(s_interp_source_path, int(GL_PRESENT_WIDE));
    EXPECT_EQ(s_interp_w, 400);
    EXPECT_GE(swaps1 - swaps0, 4u);
    // Each present since the start must be a blend. A record with the wide path itself would mean
    // that a frame was also shown the normal way.
    for (uint64_t i = seq; i < gl_renderer_pres_total(); i++) {
        GlPresentRecord r{};
        ASSERT_EQ(gl_renderer_pres_get(i, &r), 1);
        EXPECT_EQ(r.path, GL_PRESENT_INTERP) << "record " << i - seq;
    }
    EXPECT_EQ(s_frame.at(960, 540), 0x00FF00u) << "the wide picture";
    EXPECT_EQ(s_frame.at(59, 540), 0u) << "in the display's letterbox";

    gl_renderer_host_ledger(&l1);
    EXPECT_EQ(l1.presents - l0.presents, swaps1 - swaps0);
    EXPECT_EQ(l1.swaps - l0.swaps, uint64_t(s_swaps - window_swaps)) << "every swap once";
    EXPECT_GT(l1.swap, l0.swap);
    EXPECT_GT(l1.paced_wait, l0.paced_wait) << "the waits between in-between presents";

    // The frame blending took is what a hold shows again.
    p_glBindFramebuffer(GL_FRAMEBUFFER, 0);
    // Paints the back buffer red first, so that the hold passes only if it really draws the kept
    // frame and its black borders.
    glClearColor(1.0f, 0.0f, 0.0f, 1.0f);
    glClear(GL_COLOR_BUFFER_BIT);
    EXPECT_EQ(gl_renderer_present_hold_last(), 1);
    EXPECT_EQ(s_frame.at(960, 540), 0x00FF00u);
    EXPECT_EQ(s_frame.at(59, 540), 0u);

    // Taken again because the hold has swapped too. The blank present is then the only thing
    // between l1 and l2.
    gl_renderer_host_ledger(&l1);
    gl_renderer_present_blank();
    gl_renderer_interpolation_diag(nullptr, nullptr, &valid, nullptr, nullptr, nullptr);
    EXPECT_EQ(valid, 0) << "the blank present drops the captures";
    EXPECT_EQ(s_interp_source_path, -1);
    GlHostLedger l2{};
    gl_renderer_host_ledger(&l2);
    EXPECT_EQ(l2.swaps, l1.swaps + 1);
    EXPECT_EQ(l2.presents, l1.presents) << "not an in-between present";

    gl_renderer_set_dynamic_resolution(0);
    g_wide_w = 0;
    wide_free_all();
}

// Following flips, a new guest frame promotes the oldest fresh slot of
// render-pass images made for it: of its size, planned for the flip's
// cadence, and at its display origin unless the pass drew the shown
// buffer. A slot stamped ahead of the guest clock is stale and dropped;
// with no match the slot shown so far is dropped as unmatched.
TEST_F(GlInterp, AFlipPromotesTheOldestSlotMadeForIt)
{
    testing::internal::CaptureStdout();
    gl_renderer_set_interpolation(1, 240, 0, 60, 0);
    gl_renderer_set_interpolation_source(1);
    testing::internal::GetCapturedStdout();
    // Gives blending its first frame, which fixes the capture size and the flip cadence that the
    // slots below have to match.
    present_vram(0, 0, 320, 240);
    ASSERT_GT(s_interp_w, 0);
    const int w = s_interp_w, h = s_interp_h;
    ASSERT_EQ(s_interp_flip.cadence, 1u);

    struct Slot {
        // The geometry is given as differences from a slot that fits: dw is added to the capture
        // width, and x and y are the display origin where the present uses 0, 0.
        int flip, x, y, dw, period;
        uint64_t order;
        int ahead;  // stamped this far ahead of the guest clock
    };
    const Slot match{0, 0, 0, 0, 1, 5, 0};
    struct Case {
        const char* what;
        Slot a;
        bool second;  // slot 1: a match of order 4
        // The index of the slot that must be promoted, or -1 for none. Lower orders are older:
        // against the order 4 in slot 1, a first slot of order 3 wins and one of order 5 loses.
        int promoted;
    } cases[] = {
        {"a match", match, false, 0},
        {"moved", {0, 0, 256, 0, 1, 5, 0}, false, -1},
        {"moved, the shown buffer", {1, 0, 256, 0, 1, 5, 0}, false, 0},
        {"another size", {0, 0, 0, -2, 1, 5, 0}, false, -1},
        {"planned for two vblanks a flip", {0, 0, 0, 0, 2, 5, 0}, false, -1},
        {"the older of two", {0, 0, 0, 0, 1, 3, 0}, true, 0},
        {"the newer of two", match, true, 1},
        {"stale", {0, 0, 0, 0, 1, 5, 1000}, false, -1},
    };
    const auto fill = [&](int i, const Slot& d) {
        // ASSERT leaves only this lambda when it fails and not the test. The record is reset after
        // the reservation, so fields not set below keep their defaults.
        ASSERT_EQ(pass_gen_reserve(i, 1, w, h), 1);
        PassGenSlot& g = s_pgen[i];
        g = PassGenSlot{};
        g.valid = 1;
        g.order = d.order;
        // The stamp is the guest clock as it stands now, so a slot with ahead 0 is not stale while
        // one with 1000 lies in the future.
        g.guest_cycle = psx_get_cycle_count() + uint64_t(d.ahead);
        g.src_x = d.x, g.src_y = d.y, g.src_w = 320, g.src_h = 240;
        g.cap_w = w + d.dw, g.cap_h = h;
        g.count = 1;
        g.plan_period = uint32_t(d.period);
        g.flip_shown = uint32_t(d.flip);
    };
    for (const Case& c : cases) {
        for (PassGenSlot& g : s_pgen)
            g = PassGenSlot{};
        // The slot shown so far, stale for any later flip's promotion.
        s_pgen_cur = 2;
        s_pgen[2].valid = 1;
        s_pgen[2].promoted = 1;
        fill(0, c.a);
        if (c.second)
            fill(1, {0, 0, 0, 0, 1, 4, 0});
        // The counters run on from case to case, so each case compares its own increase.
        const uint64_t promotions = s_pgen_promotions, unmatched = s_pgen_unmatched, expired = s_pgen_expired;
        // The same pixels again, but the write makes the display dirty, which the flip needs to
        // count as a new guest frame.
        upload(0, 0, picture());  // a new frame
        present_vram(0, 0, 320, 240);
        if (c.promoted >= 0) {
            EXPECT_EQ(s_pgen_cur, c.promoted) << c.what;
            EXPECT_EQ(s_pgen_promotions, promotions + 1) << c.what;
            // The old slot is dropped with or without a match, so images of an earlier frame can't
            // be shown after the flip.
            EXPECT_EQ(s_pgen[2].valid, 0) << c.what << ": the old current slot";
        } else {
            EXPECT_EQ(s_pgen_promotions, promotions) << c.what;
            EXPECT_EQ(s_pgen_unmatched, unmatched + 1) << c.what;
            EXPECT_EQ(s_pgen[2].valid, 0) << c.what;
        }
        // A stale slot counts twice: as expired itself, and through the flip it leaves without a
        // match.
        if (c.a.ahead) {
            EXPECT_EQ(s_pgen_expired - expired, 1u) << c.what;
        }
    }
    // The slots were filled by hand and hold no rendered images, so none may stay valid or current
    // for the teardown and later tests.
    for (PassGenSlot& g : s_pgen)
        g = PassGenSlot{};
    s_pgen_cur = -1;
}

}  // namespace
