// The high-resolution window on llvmpipe: a forced window at 2x prints its
// lines and, for a script of draws, fills, copies and uploads that keeps
// its high-resolution content inside the tile, reads back the very pixels
// a full surface at 2x holds; tiles re-placed when the display moves keep
// that content (seeded from the old tiles); the GPU limit and the budget
// refuse merges and a fifth tile, once per run, and that display presents
// from the 1x surface; guest display rectangles of any shape give tiles
// inside VRAM or none; the capture size of window-mode captures.
#include <gtest/gtest.h>

#include <cstdlib>
#include <functional>
#include <string>
#include <vector>

#include "enhance/widescreen_hooks.h"
#include "tests/render/gl_draw.h"

namespace {

using kv_gl_test::Script;

// A 32 x 32 15-bit texture at (512, 0): a diagonal ramp, bit 15 on every
// third texel, one transparent corner.
constexpr uint32_t k_page15 = 8 | 2u << 7;

std::vector<uint16_t> texture_words()
{
    std::vector<uint16_t> t(32 * 32);
    for (int y = 0; y < 32; y++)
        for (int x = 0; x < 32; x++) {
            uint16_t c = uint16_t(((x + y) & 31) | ((x * 3) & 31) << 5 | ((31 - y) & 31) << 10);
            if ((x + 32 * y) % 3 == 0)
                c |= 0x8000;
            t[size_t(y) * 32 + x] = x < 4 && y < 4 ? 0 : c;
        }
    return t;
}

// High-resolution content only inside columns 0..319 (diagonal edges,
// a line, a textured sprite, shading, blending, the mask bit through the
// stencil), copies between places that hold it there or hold flat content,
// fills and uploads anywhere.
void scene(const GrBackend& b)
{
    const std::vector<uint16_t> tex = texture_words();
    b.vram_transfer_in(512, 0, 32, 32, tex.data());
    b.fill_rect(0, 0, 320, 240, 0x1084);
    b.fill_rect(1000, 300, 100, 20, 0x7C1F);  // wraps into columns 0..75
    b.draw_flat_triangle(10, 10, 300, 40, 60, 200, 0x03E0);
    b.draw_gouraud_triangle(200, 20, 0x0000FF, 310, 230, 0x00FF00, 120, 180, 0xFF0000);
    b.draw_line(5, 235, 315, 3, 0x00FFFFFF);
    b.draw_textured_rect(40, 150, 32, 32, 0, 0, 0, 0, k_page15);
    b.set_semi_transparency(1, 1);
    b.draw_flat_triangle(150, 100, 318, 120, 250, 220, 0x7C00);
    b.set_semi_transparency(0, 0);
    // Set-mask, then a check-mask draw over it: the masked pixels stay.
    b.set_mask_bits(1, 0);
    b.draw_flat_triangle(20, 90, 140, 95, 70, 140, 0x001F);
    b.set_mask_bits(0, 1);
    b.draw_flat_rect(30, 100, 100, 30, 0x7FFF);
    // The sprite's STP texels went to alpha alone: a check-mask draw over
    // them rebuilds the stencil first.
    b.draw_flat_rect(36, 146, 40, 40, 0x3DEF);
    b.set_mask_bits(0, 0);
    // Copies: overlapping within the tile, out of the wrapped fill's flat
    // colour, and one whose source passes the right edge of VRAM.
    b.copy_rect(10, 10, 30, 60, 120, 80);
    b.copy_rect(0, 300, 250, 200, 60, 20);
    b.copy_rect(1010, 300, 200, 5, 40, 10);
    const std::vector<uint16_t> strip(64 * 4, 0x5294);
    b.vram_transfer_in(100, 230, 64, 4, strip.data());
    b.draw_flat_triangle(90, 225, 200, 228, 180, 239, 0x4210);
}

class GlHiresWindow : public kv_gl_test::GlDraw {
protected:
    void TearDown() override
    {
        for (const char* v : {"PSX_GL_MAX_DIM", "PSX_GL_VRAM_BUDGET_MB", "PSX_GL_HIRES_WINDOW"})
            unsetenv(v);
        GlDraw::TearDown();
    }

    // init at 2x (a forced window when windowed) and its printed lines.
    std::string start(bool windowed)
    {
        if (windowed)
            setenv("PSX_GL_HIRES_WINDOW", "1", 1);
        else
            unsetenv("PSX_GL_HIRES_WINDOW");
        GL_BACKEND.set_scale(2);
        const kv_gl_test::Init r = kv_gl_test::init_context();
        EXPECT_EQ(r.ok, 1) << r.out;
        return r.out;
    }

    // The script on GL, then the display rectangle read at the output scale.
    std::vector<uint32_t> run(const Script& script, int x, int y, int w, int h)
    {
        reset_state(GL_BACKEND);
        script(GL_BACKEND);
        std::vector<uint32_t> px(size_t(w) * 2 * h * 2);
        int ow = 0, oh = 0;
        const int n = gl_renderer_read_display_hires(x, y, w, h, px.data(), int64_t(px.size()), &ow, &oh);
        EXPECT_EQ(n, w * 2 * h * 2);
        return px;
    }

    static size_t differing(const std::vector<uint32_t>& a, const std::vector<uint32_t>& b, std::string* first)
    {
        size_t n = 0;
        for (size_t i = 0; i < a.size() && i < b.size(); i++)
            if (a[i] != b[i] && n++ == 0)
                *first = "at pixel " + std::to_string(i);
        return n;
    }

    static std::string captured(const std::function<void()>& f)
    {
        testing::internal::CaptureStdout();
        f();
        return testing::internal::GetCapturedStdout();
    }
};

TEST_F(GlHiresWindow, AForcedWindowAt2xPrintsItsLinesAndHoldsTheFullSurfacesPixels)
{
    const std::string init = start(true);
    EXPECT_NE(init.find("(internal scale 2x windowed,"), std::string::npos) << init;
    EXPECT_EQ(s_hr_scale, 1);
    EXPECT_EQ(s_out_scale, 2);

    const HiwTile* t = nullptr;
    const std::string made = captured([&] { t = hiw_ensure(0, 320); });
    ASSERT_NE(t, nullptr);
    EXPECT_EQ(made, "kestravin: GL high-resolution window x=[0,320) at 2x: 640x1024 (5 MiB; 1 tile)\n");
    const std::string again = captured([&] { EXPECT_EQ(hiw_ensure(0, 320), t); });
    EXPECT_EQ(again, "");
    EXPECT_EQ(s_hiw_grows, 1);
    GlScaleInfo info;
    ASSERT_EQ(gl_renderer_scale_info(&info), 1);
    EXPECT_EQ(info.windowed, 1);
    EXPECT_EQ(info.hires_window_tiles, 1);
    EXPECT_EQ(info.hires_window_w, 320);
    EXPECT_EQ(info.hires_fbo_h, 1024);
    EXPECT_EQ(info.hires_window_mib, 5);

    const std::vector<uint32_t> windowed = run(scene, 0, 0, 320, 240);
    EXPECT_EQ(glGetError(), GLenum(GL_NO_ERROR));
    gl_renderer_shutdown();

    start(false);
    ASSERT_EQ(s_hiw, 0);
    const std::vector<uint32_t> full = run(scene, 0, 0, 320, 240);
    std::string first;
    EXPECT_EQ(differing(windowed, full, &first), 0u) << first;
}

// The display moves across a tile boundary the limit will not merge: the
// readback across the two tiles is refused, the present makes a third
// tile around the display, seeded from both (colour and the mask stencil),
// and its pixels are those of the full surface.
TEST_F(GlHiresWindow, ADisplayMovedAcrossTwoTilesGetsATileSeededFromBoth)
{
    // Drawn before the move: the mask bit set across the old boundary.
    const Script left = [](const GrBackend& b) {
        b.fill_rect(0, 0, 640, 240, 0x0C63);
        b.draw_flat_triangle(10, 10, 630, 60, 200, 230, 0x03FF);
        b.draw_gouraud_triangle(300, 0, 0xFF00FF, 340, 239, 0x00FF00, 280, 120, 0x0000FF);
        b.set_mask_bits(1, 0);
        b.draw_flat_triangle(250, 150, 400, 170, 330, 235, 0x7C00);
        b.set_mask_bits(0, 0);
    };
    // Drawn after it, into the new tile: check-mask keeps the masked pixels.
    const Script after = [](const GrBackend& b) {
        b.set_mask_bits(0, 1);
        b.draw_flat_triangle(160, 100, 479, 140, 300, 239, 0x7FE0);
        b.set_mask_bits(0, 0);
    };
    setenv("PSX_GL_MAX_DIM", "1024", 1);  // tiles of at most 512 columns at 2x
    start(true);
    ASSERT_NE(hiw_ensure(0, 320), nullptr);
    const std::string second = captured([] { EXPECT_NE(hiw_ensure(320, 640), nullptr); });
    EXPECT_NE(second.find("x=[320,640) at 2x: 640x1024 (5 MiB; 2 tiles)"), std::string::npos) << second;
    ASSERT_EQ(s_hiw_n, 2);
    reset_state(GL_BACKEND);
    left(GL_BACKEND);
    std::vector<uint32_t> px(640 * 480);
    EXPECT_EQ(gl_renderer_read_display_hires(160, 0, 320, 240, px.data(), int64_t(px.size()), nullptr, nullptr), 0)
        << "a readback across two tiles";

    ASSERT_EQ(gl_renderer_present_vram(160, 0, 320, 240, 0, 1), 1);
    const HiwTile* t = hiw_tile_holding(160, 480);
    ASSERT_NE(t, nullptr) << "the present's tile holds the display";
    EXPECT_EQ(t->x0, 128);
    EXPECT_EQ(t->x1, 512);
    EXPECT_EQ(s_hiw_n, 3);
    after(GL_BACKEND);
    ASSERT_EQ(gl_renderer_read_display_hires(160, 0, 320, 240, px.data(), int64_t(px.size()), nullptr, nullptr),
              640 * 480);
    gl_renderer_shutdown();

    unsetenv("PSX_GL_MAX_DIM");
    start(false);
    const std::vector<uint32_t> full = [&] {
        reset_state(GL_BACKEND);
        left(GL_BACKEND);
        after(GL_BACKEND);
        std::vector<uint32_t> f(640 * 480);
        gl_renderer_read_display_hires(160, 0, 320, 240, f.data(), int64_t(f.size()), nullptr, nullptr);
        return f;
    }();
    std::string first;
    EXPECT_EQ(differing(px, full, &first), 0u) << first;
}

// The limit (512 columns at 2x) and the budget (320 columns) refuse every
// merge; three ranges go beside the first, a fifth is refused once with
// its line, and that display presents from the 1x surface.
TEST_F(GlHiresWindow, AFifthTileIsRefusedOnceAndItsDisplayPresentsAt1x)
{
    setenv("PSX_GL_MAX_DIM", "1024", 1);
    setenv("PSX_GL_VRAM_BUDGET_MB", "5", 1);
    start(true);
    ASSERT_EQ(s_hiw, 1);
    for (int x0 : {0, 448, 896, 640})
        ASSERT_NE(hiw_ensure(x0, x0 + 64), nullptr) << x0;
    ASSERT_EQ(s_hiw_n, 4);
    for (int i = 0; i < 4; i++)
        EXPECT_EQ(s_hiw_t[i].x1 - s_hiw_t[i].x0, 64) << "tile " << i;
    const std::string refused = captured([] {
        EXPECT_EQ(hiw_ensure(192, 256), nullptr);
        EXPECT_EQ(gl_renderer_present_vram(200, 0, 40, 240, 0, 1), 1);
        EXPECT_EQ(gl_renderer_present_vram(200, 0, 48, 240, 0, 1), 1);
    });
    const std::string line = "kestravin: GL high-resolution window [192,256) at 2x does not fit beside 4 tiles (GPU "
                             "limit 1024, 5 MiB budget); that display presents at 1x\n";
    EXPECT_NE(refused.find(line), std::string::npos) << refused;
    EXPECT_EQ(refused.find(line), refused.rfind(line)) << "printed once";
    EXPECT_NE(refused.find("TOLVANE_PRESENT path=0"), std::string::npos) << refused;
    EXPECT_EQ(s_hiw_n, 4);
}

// Display rectangles as the guest may set them: every tile lies inside
// VRAM on 64-column bounds and holds the part of the range inside VRAM;
// an empty range has none.
TEST_F(GlHiresWindow, AnyDisplayRangeGivesATileInsideVramOrNone)
{
    start(true);
    struct Case {
        int x0, x1;
        bool tile;
        int want0, want1;
    } cases[] = {
        {5, 7, true, 0, 64},        {1000, 1030, true, 960, 1024}, {-50, 10, true, 0, 64},
        {500, 500, false, 0, 0},    {1024, 1100, false, 0, 0},     {700, 650, false, 0, 0},
        {-2000, 4000, true, 0, 1024},
    };
    for (const Case& c : cases) {
        hiw_free_all();
        const HiwTile* t = hiw_ensure(c.x0, c.x1);
        EXPECT_EQ(t != nullptr, c.tile) << c.x0 << ".." << c.x1;
        if (t) {
            EXPECT_EQ(t->x0, c.want0) << c.x0 << ".." << c.x1;
            EXPECT_EQ(t->x1, c.want1) << c.x0 << ".." << c.x1;
        }
        EXPECT_EQ(glGetError(), GLenum(GL_NO_ERROR)) << c.x0 << ".." << c.x1;
    }
}

// Fast native-wide mode in window mode: the band of a wide read comes from
// the display's tile, at the output scale.
TEST_F(GlHiresWindow, TheFastWideBandIsTheTilesPicture)
{
    constexpr int k_w = 426, k_m = 53;
    start(true);
    ASSERT_NE(hiw_ensure(0, 320), nullptr);
    gl_renderer_set_wide_fast(1);
    const int stretch = g_ws_bd_stretch_on;
    g_ws_bd_stretch_on = 0;
    reset_state(GL_BACKEND);
    GL_BACKEND.wide_configure(k_w, k_m);
    GL_BACKEND.wide_set_target(0);
    GL_BACKEND.wide_clear(0, 0, 512, 0);
    GL_BACKEND.draw_flat_triangle(10, 10, 300, 40, 60, 200, 0x03E0);
    GL_BACKEND.draw_gouraud_triangle(200, 20, 0x0000FF, 310, 230, 0x00FF00, 120, 180, 0xFF0000);
    std::vector<uint32_t> wide(size_t(k_w) * 2 * 480);
    const int n = GL_BACKEND.render_wide_display(wide.data(), k_w * 2 * 4, 0, 0, 240);
    gl_renderer_set_wide_fast(0);
    g_ws_bd_stretch_on = stretch;
    ASSERT_EQ(n, k_w * 2 * 480);
    std::vector<uint32_t> tile(640 * 480);
    ASSERT_EQ(gl_renderer_read_display_hires(0, 0, 320, 240, tile.data(), int64_t(tile.size()), nullptr, nullptr),
              640 * 480);
    size_t differ = 0;
    for (int y = 0; y < 480; y++)
        for (int x = 0; x < 640; x++)
            differ += (wide[size_t(y) * k_w * 2 + k_m * 2 + x] & 0xFFFFFFu) != (tile[size_t(y) * 640 + x] & 0xFFFFFFu);
    EXPECT_EQ(differ, 0u);
}

TEST_F(GlHiresWindow, ACaptureTakesTheLetterboxOnlyWhenItIsSmaller)
{
    struct Case {
        int w, h, is43, want_w, want_h;
    } cases[] = {
        {1920, 1080, 1, 1440, 1080},  // larger than the 4:3 letterbox
        {640, 480, 1, 640, 480},      // smaller: unchanged
        {1920, 1080, 0, 1920, 1080},  // a 16:9 display fills the window: no fewer pixels
        {2560, 1440, 0, 1920, 1080},
    };
    gl_renderer_set_display_aspect(16, 9);
    for (const Case& c : cases) {
        int w = 0, h = 0;
        hiw_capture_size_in(1920, 1080, c.w, c.h, c.is43, &w, &h);
        EXPECT_EQ(w, c.want_w) << c.w << "x" << c.h << " 4:3 " << c.is43;
        EXPECT_EQ(h, c.want_h) << c.w << "x" << c.h << " 4:3 " << c.is43;
    }
    gl_renderer_set_display_aspect(4, 3);
    start(false);
    int w = 0, h = 0;
    hiw_capture_size(1920, 1080, 1, &w, &h);
    EXPECT_EQ(w, 1920) << "outside window mode nothing changes";
    EXPECT_EQ(h, 1080);
}

}  // namespace
