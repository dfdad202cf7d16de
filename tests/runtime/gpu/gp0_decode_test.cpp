// GP0 command decoding: what each command hands the renderer layer. A
// recording table stands in for the back end (installed through the
// OpenGL table lookup double); it logs the draw slots with their arguments
// and leaves everything else to the software rasteriser. The widescreen
// engine's placement of 2D elements is seen here too.
#include <gtest/gtest.h>

#include <cstring>
#include <initializer_list>
#include <string>
#include <vector>

#include "debug/debug_hooks.h"
#include "enhance/widescreen.h"
#include "enhance/widescreen_hooks.h"
#include "runtime/core/psx_memory.h"
#include "runtime/gpu/gpu.h"
#include "tests/runtime/core/core_fixture.h"
#include "tests/runtime/gpu/renderer_doubles.h"

using rdouble::log;
using rdouble::rec;

namespace {

void r_flat_tri(int x0, int y0, int x1, int y1, int x2, int y2, uint16_t c) { rec("tri", x0, y0, x1, y1, x2, y2, c); }
void r_gouraud(int x0, int y0, uint32_t c0, int x1, int y1, uint32_t c1, int x2, int y2, uint32_t c2)
{
    rec("gouraud", x0, y0, c0, x1, y1, c1, x2, y2, c2);
}
void r_tex_tri(int x0, int y0, int u0, int v0, int x1, int y1, int u1, int v1, int x2, int y2, int u2, int v2, int cx,
               int cy, uint32_t page)
{
    rec("textri", x0, y0, u0, v0, x1, y1, u1, v1, x2, y2, u2, v2, cx, cy, page);
}
void r_shaded_tex_tri(int x0, int y0, int u0, int v0, uint32_t c0, int x1, int y1, int u1, int v1, uint32_t c1, int x2,
                      int y2, int u2, int v2, uint32_t c2, int cx, int cy, uint32_t page, int raw)
{
    rec("stextri", x0, y0, u0, v0, c0, x1, y1, u1, v1, c1, x2, y2, u2, v2, c2, cx, cy, page, raw);
}
void r_flat_rect(int x, int y, int w, int h, uint16_t c) { rec("rect", x, y, w, h, c); }
void r_tex_rect(int x, int y, int w, int h, int u, int v, int cx, int cy, uint32_t page)
{
    rec("texrect", x, y, w, h, u, v, cx, cy, page);
}
void r_tex_rect_scaled(int x, int y, int w, int h, int u0, int v0, int u1, int v1, int cx, int cy, uint32_t page)
{
    rec("scaledrect", x, y, w, h, u0, v0, u1, v1, cx, cy, page);
}
void r_line(int x0, int y0, int x1, int y1, uint32_t c) { rec("line", x0, y0, x1, y1, c); }
void r_shaded_line(int x0, int y0, uint32_t c0, int x1, int y1, uint32_t c1) { rec("sline", x0, y0, c0, x1, y1, c1); }
void r_fill(int x, int y, int w, int h, uint16_t c) { rec("fill", x, y, w, h, c); }
void r_copy(int sx, int sy, int dx, int dy, int w, int h) { rec("copy", sx, sy, dx, dy, w, h); }
void r_semi(int on, int mode) { rec("semi", on, mode); }
void r_wide_configure(int width, int offset) { rec("wide", width, offset); }
void r_wide_target(int base) { rec("target", base); }
void r_wide_untarget(void) { rec("untarget"); }
void r_mod(int r, int g, int b, int raw) { rec("mod", r, g, b, raw); }
void r_wide_margins(int base, int y, int h, uint16_t c, int sides) { rec("margins", base, y, h, c, sides); }

GrBackend make_recorder()
{
    GrBackend t = SW_BACKEND;
    t.name = "recorder";
    t.draw_flat_triangle = r_flat_tri;
    t.draw_gouraud_triangle = r_gouraud;
    t.draw_textured_triangle = r_tex_tri;
    t.draw_shaded_textured_triangle = r_shaded_tex_tri;
    t.draw_flat_rect = r_flat_rect;
    t.draw_textured_rect = r_tex_rect;
    t.draw_textured_rect_scaled = r_tex_rect_scaled;
    t.draw_line = r_line;
    t.draw_shaded_line = r_shaded_line;
    t.fill_rect = r_fill;
    t.copy_rect = r_copy;
    t.set_semi_transparency = r_semi;
    t.set_color_modulation = r_mod;
    t.wide_configure = r_wide_configure;
    t.wide_set_target = r_wide_target;
    t.wide_disable_target = r_wide_untarget;
    t.wide_clear_margins = r_wide_margins;
    return t;
}
const GrBackend k_recorder = make_recorder();

void gp0(std::initializer_list<uint32_t> words)
{
    for (uint32_t w : words) {
        gpu_set_gp0_source(GPU_GP0_PORT_ADDR);
        gpu_write_gp0(w);
    }
}

// Only the draw calls (and, when asked, blending and modulation).
std::vector<std::string> draws(bool with_state = false)
{
    std::vector<std::string> out;
    for (const std::string& s : log)
        if (with_state || (s.rfind("semi", 0) != 0 && s.rfind("mod", 0) != 0 && s.rfind("wide", 0) != 0 &&
                           s.rfind("target", 0) != 0 && s.rfind("untarget", 0) != 0))
            out.push_back(s);
    log.clear();
    return out;
}

using V = std::vector<std::string>;

constexpr uint32_t vtx(int x, int y) { return (static_cast<uint32_t>(y) & 0x7FFu) << 16 | (static_cast<uint32_t>(x) & 0x7FFu); }

class Gp0Decode : public ::testing::Test {
protected:
    void SetUp() override
    {
        rdouble::reset();
        rdouble::select_as_opengl(&k_recorder);
        gpu_init();
        gp0({0xE3000000u, 0xE4000000u | (511u << 10) | 1023u});
        log.clear();
    }
    void TearDown() override
    {
        gr_set_backend(GR_BACKEND_SOFTWARE);
        rdouble::reset();
    }
};

TEST_F(Gp0Decode, TrianglesOfEachClassGetTheirVerticesColoursAndTextureWords)
{
    gp0({0xE5000000u | (10u << 11) | 5u});  // offset (5, 10)
    gp0({0x200000F8u, vtx(0, 0), vtx(10, 0), vtx(0, 10)});
    gp0({0x300000F8u, vtx(0, 0), 0x0000F800u, vtx(10, 0), 0x00F80000u, vtx(0, 10)});
    gp0({0x24808080u, vtx(0, 0), 0x7FC01020u, vtx(10, 0), 0x01953040u, vtx(0, 10), 0x00005060u});
    gp0({0x36102030u, vtx(0, 0), 0x00010203u | (3u << 22) | (2u << 16), 0x00405060u, vtx(10, 0), 0x00880000u | 0x0708u,
         0x00708090u, vtx(0, 10), 0x0A0Bu});
    EXPECT_EQ(draws(), (V{
                           "tri 5 10 15 10 5 20 31",
                           "gouraud 5 10 248 15 10 63488 5 20 16252928",
                           "textri 5 10 32 16 15 10 64 48 5 20 96 80 0 511 405",
                           "stextri 5 10 3 2 1056816 15 10 8 7 4214880 5 20 11 10 7372944 48 3 136 0",
                       }));
}

TEST_F(Gp0Decode, FlatTexturedPolygonsModulateByTheirCommandColourAndBlendByBit25)
{
    gp0({0x27102030u, vtx(0, 0), 0, vtx(10, 0), 0x00200000u, vtx(0, 10), 0});
    EXPECT_EQ(draws(true), (V{"mod 48 32 16 1", "semi 1 1", "textri 0 0 0 0 10 0 0 0 0 10 0 0 0 0 32"}))
        << "the page's blend mode 1 is the one blending uses";
}

TEST_F(Gp0Decode, QuadsSplitIntoP0P1P2AndP2P1P3)
{
    gp0({0x280000F8u, vtx(0, 0), vtx(10, 0), vtx(0, 10), vtx(10, 10)});
    EXPECT_EQ(draws(), (V{"tri 0 0 10 0 0 10 31", "tri 0 10 10 0 10 10 31"}));
    gp0({0x380000F8u, vtx(0, 0), 0x0000F800u, vtx(10, 0), 0x00F80000u, vtx(0, 10), 0xF8u, vtx(10, 12)});
    EXPECT_EQ(draws(), (V{"gouraud 0 0 248 10 0 63488 0 10 16252928", "gouraud 0 10 16252928 10 0 63488 10 12 248"}));
}

TEST_F(Gp0Decode, ASemiTransparentAxisAlignedFlatQuadIsOneRectangleAnOpaqueOneTwoTriangles)
{
    gp0({0x2A0000F8u, vtx(2, 3), vtx(12, 3), vtx(2, 9), vtx(12, 9)});
    EXPECT_EQ(draws(), (V{"rect 2 3 10 6 31"}));
    gp0({0x280000F8u, vtx(2, 3), vtx(12, 3), vtx(2, 9), vtx(12, 9)});
    EXPECT_EQ(draws().size(), 2u);
}

TEST_F(Gp0Decode, UprightTexturedQuadsAreRectanglesAndAMirroredOneIsScaled)
{
    // u 16..32, v 8..24 over 16 x 16 pixels: the texture span equals the size.
    gp0({0x2C808080u, vtx(0, 0), 0x7FC00810u, vtx(16, 0), 0x00050820u, vtx(0, 16), 0x1810u, vtx(16, 16), 0x1820u});
    EXPECT_EQ(draws(), (V{"texrect 0 0 16 16 16 8 0 511 5"}));
    // The same with u running right to left: one mirrored scaled rectangle.
    gp0({0x2C808080u, vtx(0, 0), 0x7FC00820u, vtx(16, 0), 0x00050810u, vtx(0, 16), 0x1820u, vtx(16, 16), 0x1810u});
    EXPECT_EQ(draws(), (V{"scaledrect 0 0 16 16 32 8 16 24 0 511 5"}));
    // Not upright (P1 lower than P0): two triangles.
    gp0({0x2C808080u, vtx(0, 0), 0, vtx(16, 1), 0, vtx(0, 16), 0, vtx(16, 16), 0});
    EXPECT_EQ(draws().size(), 2u);
}

TEST_F(Gp0Decode, TheSizeTestRejectsTrianglesButTheirPageStillChangesGpustat)
{
    // 1023 wide passes, 1024 is rejected; 511 high passes, 512 is rejected.
    gp0({0x200000F8u, vtx(-512, 0), vtx(511, 0), vtx(0, 10)});
    gp0({0x200000F8u, vtx(-512, 0), vtx(512, 0), vtx(0, 10)});
    gp0({0x200000F8u, vtx(0, -256), vtx(10, 255), vtx(0, 10)});
    gp0({0x200000F8u, vtx(0, -256), vtx(10, 256), vtx(0, 10)});
    EXPECT_EQ(draws(), (V{"tri -512 0 511 0 0 10 31", "tri 0 -256 10 255 0 10 31"}));

    gp0({0x24808080u, vtx(-512, 0), 0, vtx(512, 0), 0x01BF0000u, vtx(0, 10), 0});
    EXPECT_TRUE(draws().empty());
    EXPECT_EQ(gpu_read_gpustat() & 0x1FFu, 0x1BFu) << "page x 15, y 1, blend 1, depth 3 (2 bits)";
}

TEST_F(Gp0Decode, AQuadWithOneOversizedTriangleDrawsTheOther)
{
    gp0({0x280000F8u, vtx(0, 0), vtx(10, 0), vtx(0, 10), vtx(1000, -510)});
    EXPECT_EQ(draws(), (V{"tri 0 0 10 0 0 10 31"}));
}

TEST_F(Gp0Decode, PrimitivesWhollyOutsideTheDrawingAreaAreDropped)
{
    gp0({0xE3000000u | (100u << 10) | 100u, 0xE4000000u | (200u << 10) | 200u});
    gp0({0x200000F8u, vtx(0, 0), vtx(99, 0), vtx(0, 99)});     // left of and above the area
    gp0({0x200000F8u, vtx(90, 90), vtx(100, 90), vtx(90, 100)}); // touches its corner
    gp0({0x600000F8u, vtx(90, 150), 0x0001000Au});              // ends just before x = 100
    gp0({0x600000F8u, vtx(90, 150), 0x0001000Bu});
    EXPECT_EQ(draws(), (V{"tri 90 90 100 90 90 100 31", "rect 90 150 11 1 31"}));
}

TEST_F(Gp0Decode, LinesFartherApartThanAVramAreDropped)
{
    gp0({0x400000F8u, vtx(-1024, 0), vtx(0, 0)});
    gp0({0x400000F8u, vtx(-1023, 0), vtx(0, 0)});
    gp0({0x500000F8u, vtx(0, 0), 0x0000F800u, vtx(0, 511)});
    gp0({0x500000F8u, vtx(0, -1), 0x0000F800u, vtx(0, 511)});
    EXPECT_EQ(draws(), (V{"line -1023 0 0 0 248", "sline 0 0 248 0 511 63488"}));
}

TEST_F(Gp0Decode, RectanglesBySizeCode)
{
    gp0({0xE1000000u | (2u << 7) | (1u << 5) | 3u});  // page x 3, blend 1, 15-bit
    gp0({0x600000F8u, vtx(1, 2), 0xFFFFFFFFu});         // capped at 1023 x 511
    gp0({0x680000F8u, vtx(3, 4)});
    gp0({0x700000F8u, vtx(5, 6)});
    gp0({0x780000F8u, vtx(7, 8)});
    gp0({0x64808080u, vtx(1, 2), 0x7FC00201u, 0x00050006u});
    gp0({0x6C808080u, vtx(3, 4), 0x7FC00201u});
    gp0({0x74808080u, vtx(5, 6), 0x7FC00201u});
    gp0({0x7C808080u, vtx(7, 8), 0x7FC00201u});
    gp0({0x600000F8u, vtx(1, 2), 0x00000005u});  // zero height: dropped
    EXPECT_EQ(draws(), (V{"rect 1 2 1023 511 31", "rect 3 4 1 1 31", "rect 5 6 8 8 31", "rect 7 8 16 16 31",
                          "texrect 1 2 6 5 1 2 0 511 291", "texrect 3 4 1 1 1 2 0 511 291",
                          "texrect 5 6 8 8 1 2 0 511 291", "texrect 7 8 16 16 1 2 0 511 291"}));
}

TEST_F(Gp0Decode, TheDrawModesTextureFlipReachesRectanglesOnly)
{
    gp0({0xE1000000u | (3u << 12) | (2u << 7) | 3u});  // flip x and y
    gp0({0x7C808080u, vtx(7, 8), 0x7FC00201u});
    // An upright textured quad is drawn as a rectangle, with its own page.
    gp0({0x2C808080u, vtx(0, 0), 0x7FC00000u, vtx(8, 0), 0x01830008u, vtx(0, 8), 0x0800u, vtx(8, 8), 0x0808u});
    gp0({0x7C808080u, vtx(7, 8), 0x7FC00201u});  // the quad's page leaves the flips alone
    EXPECT_EQ(draws(), (V{"texrect 7 8 16 16 1 2 0 511 12547", "texrect 0 0 8 8 0 0 0 511 387",
                          "texrect 7 8 16 16 1 2 0 511 12675"}));
    gp0({0xE1000000u});
    gp0({0x7C808080u, vtx(7, 8), 0x7FC00201u});
    EXPECT_EQ(draws(), (V{"texrect 7 8 16 16 1 2 0 511 0"}));
}

TEST_F(Gp0Decode, FillsAlignToSixteenPixelsAndIgnoreTheDrawingArea)
{
    gp0({0xE3000000u | (100u << 10) | 100u, 0xE4000000u | (200u << 10) | 200u, 0xE5000000u | 7u});
    gp0({0x020000F8u, 0x0005001Fu, 0x00030001u});
    gp0({0x020000F8u, 0x00000000u, 0x000203F1u});
    EXPECT_EQ(draws(), (V{"fill 16 5 16 3 31", "fill 0 0 1024 2 31"}));
}

TEST_F(Gp0Decode, CopiesAndTransfersTakeZeroSizesAsTheWholeVram)
{
    gp0({0x80000000u, 0x00020001u, 0x00040003u, 0x00000000u});
    gp0({0x80000000u, 0x00020001u, 0x00040003u, 0x00060005u});
    EXPECT_EQ(draws(), (V{"copy 1 2 3 4 1024 512", "copy 1 2 3 4 5 6"}));
}

TEST_F(Gp0Decode, EnvironmentCommandsSetWhatGpustatAndGp1QueriesReport)
{
    gp0({0xE1000FFFu, 0xE20FFFFFu, 0xE3000000u | (7u << 10) | 6u, 0xE4000000u | (9u << 10) | 8u,
         0xE5000000u | (0x400u << 11) | 0x3FFu, 0xE6000002u});
    EXPECT_EQ(gpu_read_gpustat() & 0xFFFFu, 0x97FFu) << "draw mode bits 0-10, check mask, texture disable";
    GpuDrawArea a;
    gpu_get_draw_area(&a);
    EXPECT_EQ(a.left, 6);
    EXPECT_EQ(a.top, 7);
    EXPECT_EQ(a.right, 8);
    EXPECT_EQ(a.bottom, 9);
    EXPECT_EQ(a.offset_x, 1023);
    EXPECT_EQ(a.offset_y, -1024);
    gpu_write_gp1(0x10000002u);
    EXPECT_EQ(gpu_read_gpuread(), 0xFFFFFu);
}

TEST_F(Gp0Decode, Opcode1FStopsAsUnimplemented)
{
    EXPECT_CRASH_LINE(gp0({0x1F00ABCDu}), "GPU GP0 unimplemented command 0x1F (word 0x1F00ABCD)\n");
}

}  // namespace

// ---- widescreen placement ------------------------------------------------------------------------

class Gp0Widescreen : public Gp0Decode {
protected:
    void SetUp() override
    {
        Gp0Decode::SetUp();
        gpu_write_gp1(0x03000000u);  // display on
        gpu_write_gp1(0x08000001u);  // 320 x 240
        gpu_ws_set_full_2d(1);       // widened without further evidence
    }
    void TearDown() override
    {
        gpu_ws_set_nw_hud_corners(0);
        gpu_ws_set_full_2d(0);
        gpu_ws_configure(4, 3, 0, 0, WS_MODE_OFF);
        Gp0Decode::TearDown();
    }
};

TEST_F(Gp0Widescreen, ScaledSpritesAreSqueezedAboutTheThirdTheySitIn)
{
    gpu_ws_configure(16, 9, 0, 1, WS_MODE_SCALED);
    log.clear();
    for (int x : {300, 4, 152})
        gp0({0x780000F8u, vtx(x, 20)});
    gp0({0x7C808080u, vtx(300, 40), 0x00002010u});
    gp0({0x7C808080u, vtx(152, 40), 0x00002010u});
    EXPECT_EQ(draws(), (V{"rect 305 20 12 16 31", "rect 3 20 12 16 31", "rect 154 20 12 16 31",
                          "scaledrect 305 40 12 16 16 32 32 48 0 0 0", "scaledrect 154 40 12 16 16 32 32 48 0 0 0"}));
    gpu_ws_configure(16, 9, 0, 0, WS_MODE_SCALED);
    log.clear();
    gp0({0x780000F8u, vtx(300, 20)});
    EXPECT_EQ(draws(), (V{"rect 300 20 16 16 31"})) << "without HUD sprites";
}

TEST_F(Gp0Widescreen, NativeWideHudCornersShiftByTheRevealAndFullScreenShapesWiden)
{
    gpu_ws_configure(16, 9, 0, 0, WS_MODE_NATIVE_WIDE);
    log.clear();
    gp0({0x780000F8u, vtx(12, 20)});   // centred at 20
    gp0({0x780000F8u, vtx(292, 20)});  // at 300
    gp0({0x780000F8u, vtx(152, 20)});  // at 160
    EXPECT_EQ(draws(), (V{"rect 12 20 16 16 31", "rect 292 20 16 16 31", "rect 152 20 16 16 31"}))
        << "corners off: nothing moves";
    gpu_ws_set_nw_hud_corners(1);
    gp0({0x780000F8u, vtx(12, 20)});
    gp0({0x780000F8u, vtx(292, 20)});
    gp0({0x780000F8u, vtx(152, 20)});
    gp0({0x20000010u, vtx(0, 0), vtx(30, 0), vtx(0, 30)});      // a triangle at the left edge
    gp0({0x40FFFFFFu, vtx(300, 5), vtx(318, 5)});                // a line at the right
    EXPECT_EQ(draws(), (V{"rect -41 20 16 16 31", "rect 345 20 16 16 31", "rect 152 20 16 16 31",
                          "tri -53 0 -23 0 -53 30 2", "line 353 5 371 5 16777215"}));

    gpu_ws_set_nw_hud_corners(0);
    // The wide target follows the drawing area: the displayed frame buffer,
    // a known base, or none.
    gpu_write_gp1(0x05000000u | 320u);  // frame buffers at x 320 and 0, 0 shown
    gpu_write_gp1(0x05000000u);
    log.clear();
    gp0({0xE3000000u | 320u, 0xE4000000u | (239u << 10) | 639u});
    gp0({0xE3000000u | (256u << 10) | 512u, 0xE4000000u | (400u << 10) | 700u});
    gp0({0xE3000000u, 0xE4000000u | (239u << 10) | 319u});
    V targets;
    for (const std::string& e : log)
        if (e.rfind("target", 0) == 0 || e.rfind("untarget", 0) == 0 || e.rfind("wide", 0) == 0)
            targets.push_back(e);
    log.clear();
    EXPECT_EQ(targets, (V{"wide 426 53", "target 320", "wide 426 53", "target 320", "wide 426 53", "untarget",
                          "wide 426 53", "untarget", "wide 426 53", "target 0", "wide 426 53", "target 0"}));
    gp0({0x60000000u, vtx(0, 0), (240u << 16) | 320u});                      // a full-screen rectangle
    gp0({0x28000000u, vtx(0, 0), vtx(320, 0), vtx(0, 240), vtx(320, 240)});  // and quad
    gp0({0x60000000u, vtx(0, 0), (200u << 16) | 320u});                      // not the full height
    EXPECT_EQ(draws(), (V{"rect -53 0 426 240 0", "rect -53 0 426 240 0", "rect 0 0 320 200 0"}));
}

// The packet at p: its link word, then the command, sent as DMA would.
static void send_packet(uint32_t p, std::initializer_list<uint32_t> words)
{
    uint32_t at = p + 4;
    for (uint32_t w : words) {
        std::memcpy(g_psx_ram + (at & 0x1FFFFFu), &w, 4);
        at += 4;
    }
    gpu_set_gp0_source(p + 4);
    for (uint32_t w : words)
        gpu_write_gp0(w);
    gpu_set_gp0_source(0xFFFFFFFFu);
}

// Packets a mod tagged: a HUD role moves an element by its side even with
// corners off, a radial screen mask grows about the screen centre (and is
// neither stretched nor shifted), a black-reveal rectangle clears the wide
// margins of its rows. Each tag holds only for the packet it was made for.
TEST_F(Gp0Widescreen, TaggedHudRolesRadialMasksAndRevealsTakeEffect)
{
    gpu_ws_configure(16, 9, 0, 0, WS_MODE_NATIVE_WIDE);
    gp0({0xE3000000u, 0xE4000000u | (239u << 10) | 319u, 0xE5000000u});
    constexpr uint32_t k_hud = 0x80070000u, k_mask = 0x80070100u, k_reveal = 0x80070200u;
    const std::initializer_list<uint32_t> sprite = {0x780000F8u, vtx(152, 20)};
    const std::initializer_list<uint32_t> mask = {0x28000000u, vtx(100, 80), vtx(220, 80), vtx(100, 160),
                                                  vtx(220, 160)};
    const std::initializer_list<uint32_t> reveal = {0x64808080u, vtx(0, 10), 0, (20u << 16) | 64u};
    send_packet(k_hud, sprite);
    send_packet(k_mask, mask);
    send_packet(k_reveal, reveal);
    log.clear();
    EXPECT_EQ(gpu_ws_tag_hud_primitive(k_hud, 1), 1);
    EXPECT_EQ(gpu_ws_tag_radial_screen_mask_quad(k_mask + 4, 2.0f), 1);
    EXPECT_EQ(gpu_ws_tag_black_reveal_rect(k_reveal + 4), 1);
    send_packet(k_hud, sprite);
    send_packet(k_mask, mask);
    send_packet(k_reveal, reveal);
    EXPECT_EQ(draws(), (V{"rect 205 20 16 16 31", "tri 40 40 280 40 40 200 0", "tri 40 200 280 40 280 200 0",
                          "margins 0 10 20 0 3", "texrect 0 10 64 20 0 0 0 0 0"}));
    // Other packets with the same words are untouched.
    send_packet(k_hud + 0x400, sprite);
    send_packet(k_mask + 0x400, mask);
    send_packet(k_reveal + 0x400, reveal);
    EXPECT_EQ(draws(), (V{"rect 152 20 16 16 31", "tri 100 80 220 80 100 160 0", "tri 100 160 220 80 220 160 0",
                          "texrect 0 10 64 20 0 0 0 0 0"}));
}

// A tagged screen mask fills the revealed sides beside it in its colour
// (and is not moved), a tagged rectangle is copied every step into both
// revealed sides; the same words in other packets draw as they are.
TEST_F(Gp0Widescreen, ScreenMasksFillTheRevealedSidesAndRepeatRectanglesReachIntoThem)
{
    gpu_ws_configure(16, 9, 0, 0, WS_MODE_NATIVE_WIDE);
    gp0({0xE3000000u, 0xE4000000u | (239u << 10) | 319u, 0xE5000000u});
    constexpr uint32_t k_mask = 0x80070000u, k_repeat = 0x80070100u;
    const std::initializer_list<uint32_t> mask = {0x28000010u, vtx(0, 40), vtx(320, 40), vtx(0, 200), vtx(320, 200)};
    const std::initializer_list<uint32_t> rect = {0x64808080u, vtx(0, 10), 0, (16u << 16) | 16u};
    send_packet(k_mask, mask);
    send_packet(k_repeat, rect);
    log.clear();
    ASSERT_EQ(gpu_ws_tag_screen_mask_quad(k_mask + 4), 1);
    ASSERT_EQ(gpu_ws_tag_repeat_rect(k_repeat + 4, 16), 1);
    send_packet(k_mask, mask);
    send_packet(k_repeat, rect);
    V want = {"rect -53 40 53 160 2", "rect 320 40 53 160 2", "tri 0 40 320 40 0 200 2", "tri 0 200 320 40 320 200 2",
              "texrect 0 10 16 16 0 0 0 0 0"};
    for (int x : {-16, -32, -48, -64, 320, 336, 352, 368})
        want.push_back("texrect " + std::to_string(x) + " 10 16 16 0 0 0 0 0");
    EXPECT_EQ(draws(), want);
    send_packet(k_mask + 0x400, mask);
    send_packet(k_repeat + 0x400, rect);
    EXPECT_EQ(draws(), (V{"tri 0 40 320 40 0 200 2", "tri 0 200 320 40 320 200 2", "texrect 0 10 16 16 0 0 0 0 0"}));
}

// In the split screen of a native-wide local viewport, its black divider
// down the middle is drawn with the wide target off, which comes back
// after it; any other shape there keeps the target.
TEST_F(Gp0Widescreen, TheSplitScreensDividerIsDrawnWithoutTheWideTarget)
{
    gpu_ws_configure(16, 9, 0, 0, WS_MODE_NATIVE_WIDE);
    gpu_write_gp1(0x08000003u);  // 640 x 240
    gp0({0xE3000000u, 0xE4000000u | (239u << 10) | 319u});
    gp0({0xE3000000u | 320u, 0xE4000000u | (239u << 10) | 639u});
    gpu_vblank_tick();
    gpu_ws_set_netplay_local_viewport(1, 0);
    gp0({0xE3000000u, 0xE4000000u | (239u << 10) | 639u, 0xE5000000u});
    log.clear();
    struct Case {
        std::vector<uint32_t> words;
        bool divider;
    } cases[] = {
        {{0x40000000u, vtx(320, 0), vtx(320, 239)}, true},
        {{0x60000000u, vtx(319, 0), (240u << 16) | 1u}, true},
        {{0x28000000u, vtx(321, 0), vtx(322, 0), vtx(321, 240), vtx(322, 240)}, true},
        {{0x400000F8u, vtx(320, 0), vtx(320, 239)}, false},   // red
        {{0x42000000u, vtx(320, 0), vtx(320, 239)}, false},   // blended
        {{0x40000000u, vtx(320, 10), vtx(320, 239)}, false},  // short of the top
        {{0x40000000u, vtx(300, 0), vtx(300, 239)}, false},   // off the centre
    };
    for (const Case& c : cases) {
        for (uint32_t w : c.words)
            gp0({w});
        V targets;
        for (const std::string& e : log)
            if (e.rfind("target", 0) == 0 || e.rfind("untarget", 0) == 0)
                targets.push_back(e);
        log.clear();
        const V want = c.divider ? V{"untarget", "target 0"} : V{};
        EXPECT_EQ(targets, want) << std::hex << c.words[0];
    }
    gpu_ws_set_netplay_local_viewport(0, 0);
}

// A tiled strip's sprite is drawn every step across the squeezed screen,
// each copy squeezed about the tag's anchor.
TEST_F(Gp0Widescreen, ATiledStripIsRepeatedAcrossTheSqueezedScreen)
{
    gpu_ws_configure(16, 9, 0, 0, WS_MODE_SCALED);  // 3/4 about the anchor
    gp0({0xE3000000u, 0xE4000000u | (239u << 10) | 319u, 0xE5000000u});
    constexpr uint32_t k_strip = 0x80070200u;
    // The tag's tile decides each copy's width and texels, whatever the
    // sprite's own width (one tile, or a strip of them).
    struct Case {
        uint32_t sprite_w, tile, squeezed;
    };
    for (const Case c : {Case{32, 32, 24}, Case{128, 32, 24}, Case{32, 16, 12}}) {
        SCOPED_TRACE("sprite " + std::to_string(c.sprite_w) + ", tile " + std::to_string(c.tile));
        const std::initializer_list<uint32_t> rect = {0x64808080u, vtx(64, 200), 0, (8u << 16) | c.sprite_w};
        send_packet(k_strip, rect);
        gpu_ws_tag_tiled_strip(k_strip, 160, 64, int32_t(c.tile));
        log.clear();
        send_packet(k_strip, rect);
        // Game x -54..373 is the screen once squeezed about 160: copies at
        // -64, 0, ..., 320, the first reaching onto it.
        V want;
        for (int x = -64; x <= 320; x += 64)
            want.push_back("scaledrect " + std::to_string(ws_squeeze(x, 160)) + " 200 " + std::to_string(c.squeezed) +
                           " 8 0 0 " + std::to_string(c.tile) + " 8 0 0 0");
        EXPECT_EQ(draws(), want);
    }
}

// A view shifted by the level's camera moves what the command draws: the
// widened clip reaches that much further on the side the shift opens.
TEST_F(Gp0Widescreen, TheViewShiftWidensTheClip)
{
    constexpr uint32_t k_cam = 0x80010100u, k_min = 0x80010102u, k_max = 0x80010104u, k_active = 0x80010106u;
    auto put_half = [](uint32_t addr, int16_t v) { std::memcpy(g_psx_ram + (addr & 0x1FFFFFu), &v, 2); };
    gpu_ws_configure(16, 9, 0, 0, WS_MODE_NATIVE_WIDE);
    gp0({0xE3000000u, 0xE4000000u | (239u << 10) | 319u, 0xE5000000u});
    put_half(k_cam, 10);  // near the level's left end: the view shifts by -43
    put_half(k_min, 0);
    put_half(k_max, 1000);
    put_half(k_active, 1);
    const std::initializer_list<uint32_t> far_right = {0x60000000u, vtx(400, 10), (4u << 16) | 4u};
    gp0(far_right);
    EXPECT_EQ(draws(), V{}) << "past the widened right edge (x 372)";
    gpu_ws_set_view_anchor(k_cam, k_min, k_max, k_active);
    s_frame_count++;
    psx_ws_bg2d_cols(21);  // the frame's first hook samples the view
    gp0(far_right);
    EXPECT_EQ(draws(), V{"rect 400 10 4 4 0"}) << "inside it by the view's 43";
    gpu_ws_set_view_anchor(0, 0, 0, 0);
}
