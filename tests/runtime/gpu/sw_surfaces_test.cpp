// The scaled surfaces: the high-resolution copy against replicated native
// VRAM, precise vertices, and the wide canvases with their geometry, view,
// slots, clears and scan-out.
#include <functional>
#include <string>

#include "enhance/widescreen_hooks.h"

#include "runtime/gpu/sw_internal.h"
#include "tests/runtime/gpu/renderer_doubles.h"
#include "tests/runtime/gpu/sw_fixture.h"

namespace {

class SwSurfaces : public SwFixture {};

// The displayed rectangle at the internal resolution, and native VRAM with
// each pixel replicated into its s x s block.
std::vector<uint32_t> hires(int x, int y, int w, int h)
{
    const int s = sw_renderer_scale();
    std::vector<uint32_t> out(size_t(w) * s * h * s);
    EXPECT_EQ(sw_render_display_hires(out.data(), w * s * 4, x, y, w, h), w * s * h * s);
    return out;
}

std::vector<uint32_t> replicated(int x, int y, int w, int h, int s)
{
    std::vector<uint32_t> native(size_t(w) * h), out(size_t(w) * s * h * s);
    sw_render_display(native.data(), w * 4, x, y, w, h);
    for (int r = 0; r < h * s; ++r)
        for (int c = 0; c < w * s; ++c)
            out[size_t(r) * w * s + c] = native[size_t(r / s) * w + c / s];
    return out;
}

TEST_P(SwSurfaces, ScaleIsClampedAndAFreshSurfaceStartsBlack)
{
    sw_renderer_set_scale(7);
    EXPECT_EQ(sw_renderer_scale(), 4);
    sw_renderer_set_scale(0);
    EXPECT_EQ(sw_renderer_scale(), 1);
    uint32_t one = 0;
    EXPECT_EQ(sw_render_display_hires(&one, 4, 0, 0, 1, 1), 1);  // no surface: native

    px(3, 3) = 0x7FFF;
    sw_renderer_set_scale(2);
    EXPECT_EQ(hires(3, 3, 1, 1), std::vector<uint32_t>(4, 0xFF000000u));
    // A whole-VRAM transfer rebuilds it.
    sw_vram_transfer_in(0, 0, 1024, 512, std::vector<uint16_t>(vram).data());
    EXPECT_EQ(hires(3, 3, 1, 1), std::vector<uint32_t>(4, 0xFFFFFFFFu));
}

// Rectangles, textured rectangles (texels step by 1/s), lines (s x s
// blocks), fills, copies, transfers and single pixels all agree with their
// native result replicated, whatever was under them.
TEST_P(SwSurfaces, RectanglesLinesAndVramOperationsAgreeWithReplicationAtScales2And4)
{
    for (int s : {2, 4}) {
        SCOPED_TRACE(testing::Message() << "scale " << s);
        std::fill(vram.begin(), vram.end(), 0);
        sw_renderer_set_scale(s);
        sw_renderer_init(vram.data());
        // A 4-bit texture with its CLUT, uploaded.
        std::vector<uint16_t> tex(16 * 16), clut(16);
        for (int i = 0; i < 256; ++i)
            tex[i] = uint16_t(i * 0x1111 * 7);
        for (int i = 0; i < 16; ++i)
            clut[i] = uint16_t(i ? (i * 2047) | (i & 1 ? 0x8000 : 0) : 0);
        sw_vram_transfer_in(640, 256, 16, 16, tex.data());
        sw_vram_transfer_in(0, 480, 16, 1, clut.data());
        const uint32_t p4 = 10 | 0x10;

        sw_fill_rect(0, 0, 96, 64, rgb(3, 6, 9));
        sw_fill_rect(1020, 10, 8, 4, rgb(31, 0, 0));  // wraps
        sw_draw_flat_rect(5, 5, 40, 20, rgb(10, 20, 30));
        sw_set_semi_transparency(1, 0);
        sw_draw_flat_rect(30, 15, 30, 30, rgb(31, 31, 0));
        sw_draw_textured_rect(8, 30, 64, 16, 0, 0, 0, 480, p4);
        sw_set_semi_transparency(1, 3);
        sw_draw_textured_rect(40, 8, 20, 20, 3, 5, 0, 480, p4);
        sw_set_semi_transparency(0, 0);
        sw_draw_line(0, 63, 95, 0, rgb24(0, 31, 0));
        sw_draw_shaded_line(10, 2, rgb24(31, 0, 0), 80, 50, rgb24(0, 0, 31));
        sw_set_mask_bits(1, 0);
        sw_draw_flat_rect(60, 40, 10, 10, rgb(1, 1, 1));
        sw_set_mask_bits(0, 1);
        sw_draw_flat_rect(55, 35, 20, 20, rgb(2, 2, 2));  // skips the masked block
        sw_copy_rect(50, 30, 70, 45, 30, 18);             // a masked destination too
        sw_set_mask_bits(0, 0);
        sw_copy_rect(0, 0, 1, 0, 40, 3);
        sw_vram_write(90, 60, 0x7C1F);
        const uint16_t row[3] = {rgb(5, 5, 5), rgb(6, 6, 6), rgb(7, 7, 7)};
        sw_vram_transfer_in(1023, 62, 3, 1, row);  // wraps

        EXPECT_EQ(hires(0, 0, 96, 64), replicated(0, 0, 96, 64, s));
        EXPECT_EQ(hires(1016, 8, 8, 56), replicated(1016, 8, 8, 56, s));
    }
}

TEST_P(SwSurfaces, TrianglesUsePreciseVerticesOnScaledSurfacesOnly)
{
    sw_renderer_set_scale(3);
    // x = 10.5 at scale 3 is 31.5, which rounds up to 32; the native triangle
    // uses the integer vertices.
    sw_set_precise_triangle(1, 10 << 16 | 0x8000, 0, 40 << 16, 0, 10 << 16 | 0x8000, 20 << 16);
    sw_draw_flat_triangle(10, 0, 40, 0, 10, 20, 0x7FFF);
    const std::vector<uint32_t> row0 = hires(10, 0, 2, 1);
    EXPECT_EQ(row0[1], 0xFF000000u);  // column 31
    EXPECT_EQ(row0[2], 0xFFFFFFFFu);  // column 32
    EXPECT_EQ(at(10, 0), 0x7FFF);
    // The precise vertices lived for that triangle only.
    sw_draw_flat_triangle(10, 30, 40, 30, 10, 50, 0x7FFF);
    EXPECT_EQ(hires(10, 30, 1, 1)[0], 0xFFFFFFFFu);

    // Halves away from zero on both sides.
    EXPECT_EQ(sw::scale_precise(10 << 16 | 0x8000, 3), 32);
    EXPECT_EQ(sw::scale_precise(-(10 << 16 | 0x8000), 3), -32);
    EXPECT_EQ(sw::scale_precise(0x8000, 1), 1);
    EXPECT_EQ(sw::scale_precise(0x7FFF, 1), 0);
    EXPECT_EQ(sw::scale_precise(-0x7FFF, 1), 0);
}

// ---- wide surfaces ---------------------------------------------------------------

class SwWide : public SwFixture {
protected:
    // The wide surface of base as 15-bit pixels (through the dump).
    std::vector<uint32_t> dump(int base, uint32_t* w = nullptr, uint32_t* h = nullptr)
    {
        const int s = sw_renderer_scale();
        std::vector<uint32_t> out(size_t(sw_wide_width()) * s * 512 * s);
        uint32_t ww = 0, hh = 0;
        const int n = sw_wide_dump_full(out.data(), uint32_t(out.size()), &ww, &hh, base);
        if (w)
            *w = ww;
        if (h)
            *h = hh;
        if (n == 0)
            out.clear();
        return out;
    }
};

TEST_P(SwWide, DrawsLandShiftedIntoTheTargetAndClipOnlyAtTheViewPads)
{
    sw_wide_configure(400, 40);  // 4:3 area of 320 at x 40
    sw_wide_set_target(320);     // the frame buffer at x 320
    sw_set_draw_area(320, 0, 639, 239);
    // D = shift + offset - base = 0 + 40 - 320: native x 320 lands at 40.
    sw_draw_flat_rect(320, 10, 4, 2, 0x7FFF);
    std::vector<uint32_t> w = dump(320);
    ASSERT_EQ(w.size(), 400u * 512);
    EXPECT_EQ(w[10 * 400 + 39], 0xFF000000u);
    EXPECT_EQ(w[10 * 400 + 40], 0xFFFFFFFFu);
    EXPECT_EQ(w[11 * 400 + 43], 0xFFFFFFFFu);
    EXPECT_EQ(w[11 * 400 + 44], 0xFF000000u);

    // Geometry left of the drawing area survives on the wide surface.
    sw_draw_flat_triangle(290, 20, 330, 20, 290, 30, 0x7FFF);
    w = dump(320);
    EXPECT_EQ(w[20 * 400 + 10], 0xFFFFFFFFu);  // native x 290
    EXPECT_EQ(at(290, 20), 0);                 // clipped natively

    // An enabled view shifts and clips at its pads; a disabled one reads 0.
    sw_wide_set_view(1, 5, 30, 30);
    sw_draw_flat_rect(280, 40, 20, 1, 0x7FFF);  // wide x 5 .. 24 + 5: all in the left pad
    sw_draw_flat_rect(330, 41, 1, 1, 0x7FFF);   // wide x 55
    w = dump(320);
    for (int x = 0; x < 400; ++x)
        EXPECT_EQ(w[40 * 400 + x], 0xFF000000u) << x;
    EXPECT_EQ(w[41 * 400 + 55], 0xFFFFFFFFu);
    sw_wide_set_view(0, 5, 30, 30);
    sw_draw_flat_rect(280, 42, 1, 1, 0x7FFF);
    w = dump(320);
    EXPECT_EQ(w[42 * 400 + 0], 0xFFFFFFFFu);
}

TEST_P(SwWide, AFlatRectangleOverTheWhole43FrameClearsTheWholeWidth)
{
    sw_renderer_set_scale(2);
    sw_wide_configure(400, 40);
    sw_wide_set_target(0);
    sw_draw_flat_rect(0, 0, 320, 240, rgb(0, 0, 31));
    uint32_t w = 0, h = 0;
    const std::vector<uint32_t> px = dump(0, &w, &h);
    EXPECT_EQ(w, 800u);
    EXPECT_EQ(h, 1024u);
    for (int x = 0; x < 800; ++x)
        ASSERT_EQ(px[479 * 800 + x], 0xFF0000FFu) << x;
    EXPECT_EQ(px[480 * 800], 0xFF000000u);
}

TEST_P(SwWide, FourSlotsServeFourBasesAndAFifthGetsNone)
{
    sw_wide_configure(64, 8);
    for (int base : {0, 320, 640, 960}) {
        sw_wide_set_target(base);
        sw_wide_clear(base, 0, 512, uint16_t(base / 320 + 1));
    }
    sw_wide_set_target(100);
    sw_draw_flat_rect(100, 0, 10, 10, 0x7FFF);  // native only
    EXPECT_EQ(at(100, 0), 0x7FFF);
    std::vector<uint32_t> out(64);
    EXPECT_EQ(sw_render_wide_display(out.data(), 256, 100, 0, 1), 0);
    EXPECT_EQ(sw_render_wide_display(out.data(), 256, 640, 0, 1), 64);
    EXPECT_EQ(out[0], 0xFF000000u | 0x18 << 16);  // red 3
    // Same width: only the offset changes and the surfaces stay.
    sw_wide_configure(64, 4);
    EXPECT_EQ(sw_render_wide_display(out.data(), 256, 640, 0, 1), 64);
    // Another width drops them.
    sw_wide_configure(80, 4);
    EXPECT_EQ(sw_render_wide_display(out.data(), 256, 640, 0, 1), 0);
    sw_wide_configure(0, 4);
    EXPECT_EQ(sw_wide_width(), 0);
}

TEST_P(SwWide, MarginsAreClearedOnlyWhenTheyExist)
{
    sw_wide_configure(100, 10);
    sw_wide_clear(0, 0, 512, 1);
    sw_wide_clear_margins(0, 5, 2, 0x7FFF, 2);  // right margin, rows 5 and 6
    std::vector<uint32_t> out(100 * 3);
    EXPECT_EQ(sw_render_wide_display(out.data(), 400, 0, 4, 3), 300);
    EXPECT_EQ(out[0 * 100 + 95], 0xFF080000u);   // row 4 untouched
    EXPECT_EQ(out[1 * 100 + 89], 0xFF080000u);   // inside the 4:3 area
    EXPECT_EQ(out[1 * 100 + 90], 0xFFFFFFFFu);
    EXPECT_EQ(out[2 * 100 + 99], 0xFFFFFFFFu);
    EXPECT_EQ(out[1 * 100 + 0], 0xFF080000u);    // left margin not asked for

    for (int off : {0, 50, 60}) {
        sw_wide_configure(100, off);
        sw_wide_clear(0, 0, 512, 1);
        sw_wide_clear_margins(0, 0, 512, 0x7FFF, 3);
        sw_render_wide_display(out.data(), 400, 0, 0, 1);
        EXPECT_EQ(out[0], 0xFF080000u) << off;
        EXPECT_EQ(out[99], 0xFF080000u) << off;
    }
    // Rows past the surface repeat its last row; a short dump buffer gets nothing.
    EXPECT_EQ(sw_render_wide_display(out.data(), 400, 0, 600, 1), 100);
    EXPECT_EQ(sw_render_wide_display(out.data(), 400, 0, 0, 0), 0);
    uint32_t small[10];
    EXPECT_EQ(sw_wide_dump_full(small, 10, nullptr, nullptr, 0), 0);
}

TEST_P(SwWide, BackdropPrimitivesStretchAboutTheFrameCentreButPreciseTrianglesDoNot)
{
    sw_wide_configure(400, 40);  // 4:3 width 320, centre 160, stretch 400 / 320
    sw_wide_set_target(0);
    rdouble::backdrop = 1;
    // x 100..120 becomes 85..110, then shifted by the offset 40.
    sw_draw_flat_rect(100, 5, 20, 1, 0x7FFF);
    // Triangles stretch their vertices the same way: 100 -> 85, 140 -> 135.
    sw_draw_flat_triangle(100, 10, 140, 10, 100, 12, 0x7FFF);
    // With precise vertices the precise positions win.
    sw_set_precise_triangle(1, 100 << 16, 20 << 16, 140 << 16, 20 << 16, 100 << 16, 22 << 16);
    sw_draw_flat_triangle(100, 20, 140, 20, 100, 22, 0x7FFF);
    g_ws_bd_stretch_pct = 200;  // by this many percent instead
    sw_draw_flat_rect(150, 30, 10, 1, 0x7FFF);  // 150..160 becomes 140..160
    g_ws_bd_stretch_pct = 0;
    g_ws_bd_stretch_on = 0;
    sw_draw_flat_rect(100, 40, 20, 1, 0x7FFF);
    g_ws_bd_stretch_on = 1;
    rdouble::backdrop = 0;
    const std::vector<uint32_t> w = dump(0);
    auto lit = [&](int y) {
        std::string s;
        for (int x = 0; x < 400; ++x)
            if (w[y * 400 + x] == 0xFFFFFFFFu && (x == 0 || w[y * 400 + x - 1] != 0xFFFFFFFFu))
                s += std::to_string(x) + "..";
            else if (w[y * 400 + x] != 0xFFFFFFFFu && x > 0 && w[y * 400 + x - 1] == 0xFFFFFFFFu)
                s += std::to_string(x - 1) + " ";
        return s;
    };
    EXPECT_EQ(lit(5), "125..149 ");
    EXPECT_EQ(lit(10), "125..174 ");
    EXPECT_EQ(lit(20), "140..179 ");
    EXPECT_EQ(lit(30), "180..199 ");
    EXPECT_EQ(lit(40), "140..159 ");
}

TEST_P(SwWide, TilesDrawSixteenTexelsAtTheTargetWithinTheirRows)
{
    for (int v = 0; v < 16; ++v)
        std::fill_n(&px(512, v), 16, rgb(16, 16, 16));
    sw_wide_configure(64, 0);
    sw_wide_set_target(0);
    sw_wide_emit_tile(10, 4, 2, 0, 0, 0, 0, 8 | 2 << 7, 0x000000F8, 0, 0, 0);
    std::vector<uint32_t> w = dump(0);
    // Red modulated by 31, the others by 0; rows from 10 on only.
    EXPECT_EQ(w[10 * 64 + 4], 0xFF000000u | 0xFF << 16);
    EXPECT_EQ(w[17 * 64 + 19], 0xFF000000u | 0xFF << 16);
    EXPECT_EQ(w[9 * 64 + 4], 0xFF000000u);
    EXPECT_EQ(w[18 * 64 + 4], 0xFF000000u);
    EXPECT_EQ(w[10 * 64 + 20], 0xFF000000u);
    EXPECT_EQ(at(4, 10), 0);  // native VRAM untouched
    sw_wide_disable_target();
    sw_wide_emit_tile(10, 30, 2, 0, 0, 0, 0, 8 | 2 << 7, 0x808080, 0, 0, 0);
    EXPECT_EQ(dump(0)[10 * 64 + 30], 0xFF000000u);
}

SW_ISA_SUITE(SwSurfaces);
SW_ISA_SUITE(SwWide);

}  // namespace
