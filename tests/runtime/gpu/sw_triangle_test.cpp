// Triangle scan conversion of the software rasteriser: the fill rule
// (shared edges, one-row and collinear triangles, exact edge pixels) and the
// interpolation of colours and texture coordinates across spans.
#include <cmath>
#include <string>

#include "tests/runtime/gpu/sw_fixture.h"
#include "tests/support/gpu_reference.h"

namespace {

// The tests draw into VRAM and judge the stored pixels in two ways: the fill-rule tests count or
// spell out covered pixels, while the interpolation tests recompute each pixel from Ref's coverage
// and the gpuref plane formulas.
class SwTriangle : public SwFixture {};

// Additive blending of red 1 turns any pixel drawn twice into red 2.
void draw_counting(int x0, int y0, int x1, int y1, int x2, int y2)
{
    // The blending mode stays set after the call, so a later draw in the same test blends too. The
    // sum only means something if the pixels started at 0.
    sw_set_semi_transparency(1, 1);
    sw_draw_flat_triangle(x0, y0, x1, y1, x2, y2, rgb(1, 0, 0));
}

TEST_P(SwTriangle, TwoTrianglesSplittingARectangleCoverItOnceAndOnlyIt)
{
    struct Rect {
        int x, y, w, h;
    };
    // All of these lie inside the 200 x 200 area scanned below. The 1 x 5 one is a single column,
    // where an edge rule off by one pixel would lose or double everything.
    for (const Rect r : {Rect{10, 10, 10, 10}, Rect{30, 5, 7, 13}, Rect{50, 3, 1, 5}, Rect{60, 40, 17, 3},
                         Rect{100, 100, 37, 29}}) {
        // Diagonal 0 shares the edge from top right to bottom left, diagonal 1 the one from top
        // left to bottom right, so the shared edge is tried with both slopes.
        for (int diagonal = 0; diagonal < 2; ++diagonal) {
            std::fill(vram.begin(), vram.end(), 0);
            const int x0 = r.x, y0 = r.y, x1 = r.x + r.w, y1 = r.y + r.h;
            if (diagonal == 0) {
                draw_counting(x0, y0, x1, y0, x0, y1);
                draw_counting(x1, y0, x1, y1, x0, y1);
            } else {
                draw_counting(x0, y0, x1, y0, x1, y1);
                draw_counting(x0, y0, x1, y1, x0, y1);
            }
            // A gap lowers inside, an overlap raises twice and spill raises outside, so the three
            // checks together pin the coverage exactly.
            int inside = 0, twice = 0, outside = 0;
            for (int y = 0; y < 200; ++y)
                for (int x = 0; x < 200; ++x) {
                    const bool in = x >= x0 && x < x1 && y >= y0 && y < y1;
                    twice += at(x, y) > 1;
                    inside += in && at(x, y) == 1;
                    outside += !in && at(x, y) != 0;
                }
            SCOPED_TRACE(testing::Message() << r.x << "," << r.y << " " << r.w << "x" << r.h << " diagonal " << diagonal);
            EXPECT_EQ(twice, 0);
            EXPECT_EQ(inside, r.w * r.h);
            EXPECT_EQ(outside, 0);
        }
    }
}

TEST_P(SwTriangle, AFanAroundAPointTouchesNoPixelTwice)
{
    const int cx = 200, cy = 150;
    // The first point is repeated at the end to close the ring: nine entries make eight triangles.
    // Four spokes are exactly horizontal or vertical, the others slanted.
    const int ring[][2] = {{260, 150}, {243, 190}, {200, 211}, {151, 187}, {141, 150},
                           {158, 108}, {200, 93},  {239, 111}, {260, 150}};
    for (int i = 0; i + 1 < 9; ++i)
        draw_counting(cx, cy, ring[i][0], ring[i][1], ring[i + 1][0], ring[i + 1][1]);
    int twice = 0, drawn = 0;
    for (int y = 80; y < 220; ++y)
        for (int x = 130; x < 270; ++x) {
            twice += at(x, y) > 1;
            drawn += at(x, y) != 0;
        }
    EXPECT_EQ(twice, 0);
    // The ring encloses an area of 9815, so 8000 leaves slack for edge pixels but still fails if
    // one or more of the larger sectors go missing.
    EXPECT_GT(drawn, 8000);
}

TEST_P(SwTriangle, EdgePixelsFollowTheFixedPointRule)
{
    // Rows from the top vertex inclusive to the bottom one exclusive; spans
    // from the left edge inclusive to the right edge exclusive.
    sw_draw_flat_triangle(0, 0, 4, 2, 0, 4, 0x7FFF);
    // Both edges start at x 0, so the top row is empty. The upper right edge moves 2 pixels per
    // row: it stands at 2 on row 1 and at 4 on row 2, and the lower edge brings it back to 2 on
    // row 3.
    EXPECT_EQ(row_mask(0, 0, 6), "......");
    EXPECT_EQ(row_mask(0, 1, 6), "##....");
    EXPECT_EQ(row_mask(0, 2, 6), "####..");
    EXPECT_EQ(row_mask(0, 3, 6), "##....");
    EXPECT_EQ(row_mask(0, 4, 6), "......");

    sw_draw_flat_triangle(20, 0, 24, 0, 20, 4, 0x7FFF);
    EXPECT_EQ(row_mask(20, 0, 5), "####.");
    EXPECT_EQ(row_mask(20, 1, 5), "###..");
    EXPECT_EQ(row_mask(20, 2, 5), "##...");
    EXPECT_EQ(row_mask(20, 3, 5), "#....");
    EXPECT_EQ(row_mask(20, 4, 5), ".....");
}

TEST_P(SwTriangle, OneRowTrianglesDrawNothingAndOneRowHighOnesOnlyTheirTopRow)
{
    sw_draw_flat_triangle(0, 5, 10, 5, 20, 5, 0x7FFF);
    sw_draw_gouraud_triangle(0, 5, 0x7FFF, 10, 5, 0x7FFF, 20, 5, 0x7FFF);
    EXPECT_EQ(count_nonzero(0, 0, 40, 20), 0);

    // Rows run from 5 up to but not including 6, so only row 5 is drawn, from x 0 to 9 between the
    // two upper vertices.
    sw_draw_flat_triangle(0, 5, 10, 5, 5, 6, 0x7FFF);
    EXPECT_EQ(count_nonzero(0, 5, 40, 1), 10);
    EXPECT_EQ(count_nonzero(0, 6, 40, 1), 0);
}

TEST_P(SwTriangle, CollinearTexturedTrianglesDrawNothingEvenOnTheirTopRow)
{
    for (int x = 0; x < 16; ++x)
        px(512 + x, 0) = 0x7FFF;  // a 15-bit page at x 512 filled with white
    // Page 8 starts at column 8 * 64 = 512, and depth 2 in bits 7 and 8 means texels are read
    // directly, without a CLUT.
    const uint32_t page15 = 8 | (2 << 7);
    sw_draw_textured_triangle(0, 10, 0, 0, 4, 12, 4, 0, 8, 14, 8, 0, 0, 0, page15);
    sw_draw_shaded_textured_triangle(0, 10, 0, 0, 0x808080, 4, 12, 4, 0, 0x808080, 8, 14, 8, 0, 0x808080, 0, 0,
                                     page15, 0);
    // Horizontal collinear vertices with distinct x: still nothing.
    sw_draw_textured_triangle(0, 20, 0, 0, 4, 20, 4, 0, 8, 20, 8, 0, 0, 0, page15);
    EXPECT_EQ(count_nonzero(0, 5, 40, 20), 0);
    // The same vertices, not collinear, draw.
    sw_draw_textured_triangle(0, 10, 0, 0, 4, 12, 4, 0, 8, 15, 8, 0, 0, 0, page15);
    // The last vertex moved down one row. By the edge rule in Ref that opens a sliver holding the
    // single pixel (5, 13), so the check can ask for no more than something drawn.
    EXPECT_GT(count_nonzero(0, 5, 40, 20), 0);
}

TEST_P(SwTriangle, TheDrawingAreaClipsRowsAndSpans)
{
    sw_set_draw_area(5, 3, 8, 6);
    sw_draw_flat_triangle(0, 0, 40, 0, 0, 40, 0x7FFF);
    // Both ends of the drawing area are inclusive: columns 5 to 8 and rows 3 to 6 make 16 pixels.
    EXPECT_EQ(count_nonzero(0, 0, 64, 64), 4 * 4);
    EXPECT_EQ(row_mask(4, 3, 6), ".####.");
    int l, t, r, b;
    sw_get_draw_area(&l, &t, &r, &b);
    EXPECT_EQ((std::vector<int>{l, t, r, b}), (std::vector<int>{5, 3, 8, 6}));
    // Each bound is clamped to VRAM, 1024 columns by 512 rows, and the getter returns the clamped
    // values.
    sw_set_draw_area(-5, -1, 5000, 900);
    sw_get_draw_area(&l, &t, &r, &b);
    EXPECT_EQ((std::vector<int>{l, t, r, b}), (std::vector<int>{0, 0, 1023, 511}));
}

// ---- interpolation against the formulas ------------------------------------------------

// The pixels a triangle covers, the rasteriser's edges written out plainly.
struct Ref {
    struct V {
        int x, y;
    };
    // First pixel column at or right of the edge on row y, which is the edge position rounded up.
    // The slope has 32 fraction bits. Needs yb greater than ya, since it divides by the height.
    static int edge_x(int xa, int ya, int xb, int yb, int y)
    {
        const int64_t dy = yb - ya, dx = xb - xa;
        // Division truncates towards zero, so adding dy - 1 with the sign of dx rounds the slope
        // away from zero. For dx 1 and dy 3 the exact 1431655765.33 becomes 1431655766.
        const int64_t r = dx > 0 ? dy - 1 : dx < 0 ? -(dy - 1) : 0;
        const int64_t slope = (dx * (int64_t(1) << 32) + r) / dy;
        // The bias is 2048 units short of one whole pixel. It rounds fractions up, yet an edge
        // exactly on a column stays there, because the slope's rounding error is under one unit
        // per row.
        return xa + int((slope * (y - ya) + int64_t(0xFFFFF800)) >> 32);
    }
    // Calls f(x, y) for every pixel.
    template <class F>
    static void walk(V v[3], F f)
    {
        // This reorders the caller's array, so afterwards v[i] need not match vertex i of the
        // case. Vertices with equal y keep their given order.
        std::stable_sort(v, v + 3, [](const V& a, const V& b) { return a.y < b.y; });
        for (int y = v[0].y; y < v[2].y; ++y) {
            // The choice also keeps edge_x from dividing by zero: with a flat top this is false on
            // every row, with a flat bottom it is true on every row, and a triangle without height
            // never enters the loop.
            const bool above = y < v[1].y;
            const V& s0 = above ? v[0] : v[1];
            const V& s1 = above ? v[1] : v[2];
            const int xl = edge_x(v[0].x, v[0].y, v[2].x, v[2].y, y);
            const int xs = edge_x(s0.x, s0.y, s1.x, s1.y, y);
            // The long edge can lie on either side, hence min and max. Where both edges give the
            // same column the row is empty.
            for (int x = std::min(xl, xs); x < std::max(xl, xs); ++x)
                f(x, y);
        }
    }
};

TEST_P(SwTriangle, ShadedTexturedSpansFollowTheAttributePlanePixelForPixel)
{
    // A 15-bit texture whose texel encodes its own (u, v) in its colour:
    // red = u & 31, green = v & 31, blue = u >> 5 and bit 5 of v, and its
    // top bit so that no texel is black.
    auto texel = [](int u, int v) {
        // For u 40 and v 33 this gives red 8, green 1 and blue 16 | 1 | 8 = 25. The 16 in blue
        // keeps the texel nonzero even once bit 15 is dropped.
        return uint16_t((u & 31) | (v & 31) << 5 | (16 | (u >> 5) | ((v >> 5) & 1) << 3) << 10 | 0x8000);
    };
    const uint32_t page = 8 | 0x10 | (2 << 7);
    struct Case {
        int x[3], y[3], u[3], v[3];
        uint32_t c[3];
    };
    const Case cases[] = {
        {{3, 250, 40}, {2, 30, 190}, {0, 255, 17}, {3, 40, 250}, {0x102030, 0xF0E0D0, 0x08FF40}},
        {{300, 17, 499}, {100, 222, 331}, {200, 1, 99}, {0, 128, 255}, {0xFFFFFF, 0x000000, 0x7F7F7F}},
        {{0, 1, 999}, {0, 400, 401}, {255, 254, 0}, {0, 255, 128}, {0x000008, 0xFFFFFF, 0x808080}},
        // Spans cut at the right edge of VRAM, and spans a few pixels wide.
        {{900, 1100, 1010}, {3, 90, 250}, {0, 255, 40}, {0, 30, 255}, {0xFFFFFF, 0x102030, 0x808080}},
        {{500, 503, 509}, {0, 120, 255}, {10, 20, 30}, {0, 255, 9}, {0x808080, 0x102030, 0xF0F0F0}},
    };
    sw_set_draw_area(0, 0, 1023, 255);  // the texture lives below
    for (const Case& k : cases) {
        std::fill(vram.begin(), vram.begin() + 256 * 1024, 0);
        // Uploaded again for every case, because the modulated half below overwrites the page with
        // white.
        for (int v = 0; v < 256; ++v)
            for (int u = 0; u < 256; ++u)
                px(512 + u, 256 + v) = texel(u, v);
        // Raw texels show the sampled (u, v); the shaded draw shows the colour.
        sw_draw_shaded_textured_triangle(k.x[0], k.y[0], k.u[0], k.v[0], k.c[0], k.x[1], k.y[1], k.u[1], k.v[1], k.c[1],
                                         k.x[2], k.y[2], k.u[2], k.v[2], k.c[2], 0, 0, page, 1);
        Ref::V v[3];
        for (int i = 0; i < 3; ++i)
            v[i] = Ref::V{k.x[i], k.y[i]};
        int checked = 0, wrong = 0;
        Ref::walk(v, [&](int x, int y) {
            // Ref does not clip, and some cases reach x 1100 or y 401, so pixels outside the
            // drawing area are dropped here.
            if (x < 0 || x > 1023 || y < 0 || y > 255)
                return;
            const int u = gpuref::plane_texel(k.x, k.y, k.u, x, y), vv = gpuref::plane_texel(k.x, k.y, k.v, x, y);
            wrong += at(x, y) != (texel(u, vv) & 0x7FFF);
            ++checked;
        });
        // Without this, a walk that visited nothing would pass with wrong at 0.
        EXPECT_GT(checked, 100);
        EXPECT_EQ(wrong, 0);
        // The walk only looks at pixels that should be covered. Equal counts show that nothing was
        // drawn elsewhere, which works because no expected texel is 0.
        EXPECT_EQ(count_nonzero(0, 0, 1024, 256), checked);

        // Modulated by the colour: a white texture shows the channels.
        std::fill(vram.begin(), vram.begin() + 256 * 1024, 0);
        for (int vv = 0; vv < 256; ++vv)
            std::fill_n(&px(512, 256 + vv), 256, 0x7FFF);
        sw_draw_shaded_textured_triangle(k.x[0], k.y[0], k.u[0], k.v[0], k.c[0], k.x[1], k.y[1], k.u[1], k.v[1], k.c[1],
                                         k.x[2], k.y[2], k.u[2], k.v[2], k.c[2], 0, 0, page, 0);
        for (int i = 0; i < 3; ++i)
            v[i] = Ref::V{k.x[i], k.y[i]};
        wrong = 0;
        Ref::walk(v, [&](int x, int y) {
            if (x < 0 || x > 1023 || y < 0 || y > 255)
                return;
            int c[3];
            for (int ch = 0; ch < 3; ++ch) {
                const int cs[3] = {int((k.c[0] >> (8 * ch)) & 255), int((k.c[1] >> (8 * ch)) & 255),
                                   int((k.c[2] >> (8 * ch)) & 255)};
                // 128 is neutral: 31 * 128 >> 7 is 31. A channel of 64 gives 15, and 255 gives 61,
                // which saturates at 31.
                c[ch] = std::min((31 * gpuref::plane_channel(k.x, k.y, cs, x, y)) >> 7, 31);
            }
            wrong += at(x, y) != rgb(c[0], c[1], c[2]);
        });
        // No nonzero count here, since dark colours modulate to black pixels that are covered all
        // the same.
        EXPECT_EQ(wrong, 0);
    }
}

TEST_P(SwTriangle, TexturedTrianglesReadEveryDepthThroughTheWindowAndClut)
{
    // Pseudo-random page contents and a CLUT that wraps past column 1023.
    uint32_t seed = 7;
    for (int y = 256; y < 512; ++y)
        for (int x = 0; x < 1024; ++x) {
            // The upper half of the state is used because the low bits of such a generator repeat
            // after short periods.
            seed = seed * 1664525u + 1013904223u;
            px(x, y) = uint16_t(seed >> 16);
        }
    // The texel lambda captures this by reference, so the loop must set it before the expected
    // values are computed.
    int clut_x = 0;
    const int clut_y = 300;
    const uint16_t* vr = vram.data();
    // The texel rule written out: window, page, depth, CLUT.
    auto texel = [&](int u, int v, uint32_t page, uint32_t window) -> uint16_t {
        // Four 5-bit fields in units of 8 texels. The second window tested has masks 3 and 2 and
        // offsets 5 and 1: u 250 loses bits 8 and 16 to become 226, then gains 8 to become 234.
        const int mx = window & 31, my = (window >> 5) & 31, ox = (window >> 10) & 31, oy = (window >> 15) & 31;
        u = (u & ~(mx * 8)) | ((ox & mx) * 8);
        v = (v & ~(my * 8)) | ((oy & my) * 8);
        // Page 13 starts at column 832, so at 15 bits a u of 192 or more wraps round to column 0.
        const int xb = (page & 15) * 64, row = ((page & 16 ? 256 : 0) + v) & 511, depth = (page >> 7) & 3;
        if (depth >= 2)
            return vr[row * 1024 + ((xb + u) & 1023)];
        // Lower texels sit in lower bits. At 4 bits, u 6 reads the second halfword, shifted right
        // by 8.
        const int index = depth == 1 ? (vr[row * 1024 + ((xb + u / 2) & 1023)] >> ((u & 1) * 8)) & 0xFF
                                     : (vr[row * 1024 + ((xb + u / 4) & 1023)] >> ((u & 3) * 4)) & 0xF;
        return vr[(clut_y & 511) * 1024 + ((clut_x + index) & 1023)];
    };
    sw_set_draw_area(0, 0, 1023, 255);
    const int x[3] = {10, 700, 200}, y[3] = {5, 60, 250}, u[3] = {3, 250, 90}, v[3] = {0, 77, 255};
    for (int cx : {512, 960})  // 960: an 8-bit index runs past column 1023
    for (uint32_t depth = 0; depth < 3; ++depth)
        for (uint32_t window : {0u, 3u | 2u << 5 | 5u << 10 | 1u << 15}) {
            clut_x = cx;
            const uint32_t page = 13 | 0x10 | depth << 7;
            // Only the rows above 256 are cleared; the random page and the CLUT on row 300 have to
            // survive every pass.
            std::fill(vram.begin(), vram.begin() + 256 * 1024, 0);
            sw_set_texture_window(window);
            sw_draw_textured_triangle(x[0], y[0], u[0], v[0], x[1], y[1], u[1], v[1], x[2], y[2], u[2], v[2], clut_x,
                                      clut_y, page);
            Ref::V vs[3];
            for (int i = 0; i < 3; ++i)
                vs[i] = Ref::V{x[i], y[i]};
            int wrong = 0;
            Ref::walk(vs, [&](int px_, int py) {
                // A texel of 0 is transparent and leaves the cleared background; others are stored
                // without bit 15.
                const uint16_t want =
                    texel(gpuref::plane_texel(x, y, u, px_, py), gpuref::plane_texel(x, y, v, px_, py), page, window);
                wrong += at(px_, py) != (want ? want & 0x7FFF : 0);
            });
            EXPECT_EQ(wrong, 0) << "depth " << depth << " window " << window << " clut " << cx;
        }
}

TEST_P(SwTriangle, PerspectiveWeightsBendTextureCoordinatesForOneTriangle)
{
    // The value identifies u and the low six bits of v, and is never 0, so a shifted coordinate
    // shows up as a different pixel.
    for (int v = 0; v < 256; ++v)
        for (int u = 0; u < 256; ++u)
            px(512 + u, 256 + v) = uint16_t(1 + u + (v & 63) * 256);
    sw_set_draw_area(0, 0, 1023, 255);
    const uint32_t page = 8 | 0x10 | 2 << 7;
    auto draw = [&] { sw_draw_textured_triangle(0, 0, 0, 0, 200, 0, 255, 0, 0, 200, 0, 255, 0, 0, page); };
    // Nothing is cleared between draws. The vertices stay the same and no texel is transparent, so
    // each draw replaces the previous picture completely.
    auto frame = [&] { return std::vector<uint16_t>(vram.begin(), vram.begin() + 256 * 1024); };
    draw();
    const std::vector<uint16_t> affine = frame();

    // Later checks compare against this starting value, so triangles counted earlier do not
    // matter.
    const uint64_t counted = sw_perspective_triangle_count();
    sw_set_perspective_triangle(1, 1.0f, 1.0f, 1.0f);  // equal weights: the affine picture
    draw();
    EXPECT_EQ(frame(), affine);
    sw_set_perspective_triangle(1, 1.0f, 0.25f, 4.0f);
    draw();
    EXPECT_NE(frame(), affine);
    EXPECT_EQ(sw_perspective_triangle_count(), counted + 2);
    draw();  // the weights were for one triangle
    EXPECT_EQ(frame(), affine);

    // Invalid or non-positive weights are not counted; faithful authority
    // ignores valid ones but counts them.
    sw_set_perspective_triangle(0, 1.0f, 0.25f, 4.0f);
    sw_set_perspective_triangle(1, 1.0f, 0.0f, 4.0f);
    EXPECT_EQ(sw_perspective_triangle_count(), counted + 2);
    sw_set_faithful_authority(1);
    sw_set_perspective_triangle(1, 1.0f, 0.25f, 4.0f);
    draw();
    EXPECT_EQ(frame(), affine);
    EXPECT_EQ(sw_perspective_triangle_count(), counted + 3);
    sw_set_faithful_authority(0);
}

TEST_P(SwTriangle, GouraudChannelsFollowTheColourPlaneFromTheFirstVertexWithOrWithoutDither)
{
    // Indexed by row then column and added to the 8-bit channel before it is cut to 5 bits: at (0,
    // 0) a channel of 130 becomes 126 and stores 15 instead of 16.
    static const int offsets[4][4] = {{-4, 0, -3, 1}, {2, -2, 3, -1}, {-3, 1, -4, 0}, {3, -1, 2, -2}};
    struct Case {
        int x[3], y[3];
        uint32_t c[3];
        bool dither;
    };
    const Case cases[] = {
        {{5, 300, 60}, {4, 60, 250}, {0x0500FF, 0x11FF00, 0xFF0309}, false},
        {{60, 5, 300}, {250, 4, 60}, {0xFF0309, 0x0500FF, 0x11FF00}, false},  // the same, from another vertex
        {{40, 280, 160}, {223, 223, 16}, {0x0000FF, 0x00FF00, 0xFF0000}, true},
        {{700, 702, 1000}, {0, 200, 201}, {0x808080, 0x102030, 0xF0E0D0}, true},  // thin, long spans
    };
    for (const Case& k : cases) {
        std::fill(vram.begin(), vram.end(), 0);
        sw_set_dither(k.dither);
        sw_draw_gouraud_triangle(k.x[0], k.y[0], k.c[0], k.x[1], k.y[1], k.c[1], k.x[2], k.y[2], k.c[2]);
        Ref::V v[3];
        for (int i = 0; i < 3; ++i)
            v[i] = Ref::V{k.x[i], k.y[i]};
        int wrong = 0, checked = 0;
        Ref::walk(v, [&](int x, int y) {
            const int d = k.dither ? offsets[y & 3][x & 3] : 0;
            int out[3];
            for (int ch = 0; ch < 3; ++ch) {
                const int c[3] = {int((k.c[0] >> (8 * ch)) & 255), int((k.c[1] >> (8 * ch)) & 255),
                                  int((k.c[2] >> (8 * ch)) & 255)};
                // The clamp matters near the pure colours of the third case, where an offset would
                // push a channel below 0 or above 255.
                out[ch] = std::clamp(gpuref::plane_channel(k.x, k.y, c, x, y) + d, 0, 255) >> 3;
            }
            wrong += at(x, y) != rgb(out[0], out[1], out[2]);
            ++checked;
        });
        EXPECT_GT(checked, 200);
        EXPECT_EQ(wrong, 0) << k.x[0] << "," << k.y[0];
    }
    sw_set_dither(0);
}

SW_ISA_SUITE(SwTriangle);

}  // namespace
