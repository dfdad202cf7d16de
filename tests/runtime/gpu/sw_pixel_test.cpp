// The software rasteriser's pixel and texel rules: texture depths and CLUTs,
// texture windows, modulation, the four blending modes at 5-bit precision,
// the mask bit, bilinear sampling, rectangles and lines.
#include <functional>
#include <string>

#include "tests/runtime/gpu/sw_fixture.h"

namespace {

constexpr uint32_t page(int x64, int y256, int depth) { return uint32_t(x64 | y256 << 4 | depth << 7); }

class SwPixel : public SwFixture {
protected:
    // 1x1 textured rectangles sample exactly one texel.
    uint16_t sample(int u, int v, int clut_x, int clut_y, uint32_t texpage)
    {
        px(0, 0) = 0;
        sw_draw_textured_rect(0, 0, 1, 1, u, v, clut_x, clut_y, texpage);
        return at(0, 0);
    }
};

TEST_P(SwPixel, EveryTextureDepthAddressesItsPageAndClut)
{
    // A CLUT of 256 entries at (992, 500): it wraps to column 0 after 32.
    for (int i = 0; i < 256; ++i)
        px((992 + i) & 1023, 500) = uint16_t(0x100 + i);
    // Page 2 (x 128), lower half (y 256).
    px(128 + 1, 256 + 3) = 0x4321;  // 4-bit: u 4..7 read nibbles 1, 2, 3, 4
    px(128 + 2, 256 + 3) = 0xBEEF;  // 8-bit: u 4 and 5 read the low and high byte
    px(128 + 7, 256 + 3) = 0x1234;  // 15-bit: u 7 reads the pixel

    EXPECT_EQ(sample(4, 3, 992, 500, page(2, 1, 0)), 0x101);
    EXPECT_EQ(sample(5, 3, 992, 500, page(2, 1, 0)), 0x102);  // nibble 1 of the pixel at x base + 1
    EXPECT_EQ(sample(7, 3, 992, 500, page(2, 1, 0)), 0x104);
    EXPECT_EQ(sample(4, 3, 992, 500, page(2, 1, 1)), 0x100 + 0xEF);  // CLUT column 992 + 0xEF wraps to 207
    EXPECT_EQ(sample(5, 3, 992, 500, page(2, 1, 1)), 0x100 + 0xBE);
    EXPECT_EQ(sample(7, 3, 992, 500, page(2, 1, 2)), 0x1234);
    EXPECT_EQ(sample(7, 3, 992, 500, page(2, 1, 3)), 0x1234);  // depth 3 reads as 15-bit
    // Page columns wrap at 1024: page 15 at u 255 of a 15-bit texture reads x 1215 & 1023.
    px(191, 0) = 0x0042;
    EXPECT_EQ(sample(255, 0, 0, 0, page(15, 0, 2)), 0x0042);
}

TEST_P(SwPixel, TexelZeroIsTransparentAndBlackWithBit15IsDrawnBlendedOnlyWhenSemiTransparent)
{
    const uint32_t p15 = page(8, 0, 2);
    px(512, 0) = 0x0000;
    px(513, 0) = 0x8000;
    px(514, 0) = 0x8000 | rgb(8, 8, 8);
    for (int x = 0; x < 3; ++x)
        px(x, 10) = rgb(20, 20, 20);
    sw_draw_textured_rect(0, 10, 3, 1, 0, 0, 0, 0, p15);
    EXPECT_EQ(at(0, 10), rgb(20, 20, 20));  // transparent
    EXPECT_EQ(at(1, 10), 0x0000);           // black, and bit 15 is not copied from the texel
    EXPECT_EQ(at(2, 10), rgb(8, 8, 8));

    for (int x = 0; x < 3; ++x)
        px(x, 11) = rgb(20, 20, 20);
    px(515, 0) = rgb(8, 8, 8);  // no bit 15: never blended
    sw_set_semi_transparency(1, 1);
    sw_draw_textured_rect(0, 11, 4, 1, 0, 0, 0, 0, p15);
    EXPECT_EQ(at(0, 11), rgb(20, 20, 20));
    EXPECT_EQ(at(1, 11), rgb(20, 20, 20));  // 20 + 0
    EXPECT_EQ(at(2, 11), rgb(28, 28, 28));  // 20 + 8
    EXPECT_EQ(at(3, 11), rgb(8, 8, 8));
}

TEST_P(SwPixel, TextureWindowsReplaceTheMaskedBitsWithTheOffset)
{
    for (int u = 0; u < 32; ++u)
        px(512 + u, 0) = uint16_t(u + 1);
    // Mask x 1, offset x 1: u 0..7 read 8..15, u 8..15 as well.
    sw_set_texture_window(1u | 1u << 10);
    for (int u = 0; u < 16; ++u)
        EXPECT_EQ(sample(u, 0, 0, 0, page(8, 0, 2)), (u & 7) + 8 + 1) << u;
    // Mask y works on rows the same way: v 0 reads row 8 with mask 1, offset 1.
    px(512, 8) = 0x7777;
    sw_set_texture_window(1u << 5 | 1u << 15);
    EXPECT_EQ(sample(0, 0, 0, 0, page(8, 0, 2)), 0x7777);
    sw_set_texture_window(0);
    EXPECT_EQ(sample(3, 0, 0, 0, page(8, 0, 2)), 4);
}

TEST_P(SwPixel, ModulationMultipliesByTheEightBitColourOver128AndSaturates)
{
    px(512, 0) = rgb(31, 10, 1);
    const uint32_t p15 = page(8, 0, 2);
    struct Case {
        int r, g, b, raw;
        uint16_t want;
    };
    const Case cases[] = {
        {128, 128, 128, 0, rgb(31, 10, 1)},        // neutral
        {255, 255, 255, 0, rgb(31, 19, 1)},        // 31*255>>7 saturates, 10*255>>7 = 19, 255>>7 = 1
        {64, 0, 248, 0, rgb(15, 0, 1)},            // 31*64>>7 = 15; 0; 248>>7 = 1
        {7, 7, 7, 0, rgb(1, 0, 0)},                // 31*7>>7 = 1, where the colour's top five bits are 0
        {12, 200, 100, 0, rgb(2, 15, 0)},          // the colour's low three bits count: 31*12>>7 = 2
        {0, 0, 0, 1, rgb(31, 10, 1)},              // raw: unmodulated
    };
    for (const Case& c : cases) {
        sw_set_color_modulation(c.r, c.g, c.b, c.raw);
        px(0, 0) = 0x1111;
        sw_draw_textured_rect(0, 0, 1, 1, 0, 0, 0, 0, p15);
        EXPECT_EQ(at(0, 0), c.want) << c.r << " " << c.g << " " << c.b;
    }
}

// Per-channel reference of the four modes on 5-bit values.
int blend_ref(int b, int f, int mode)
{
    switch (mode) {
    case 0: return (b + f) / 2;
    case 1: return std::min(b + f, 31);
    case 2: return std::max(b - f, 0);
    default: return std::min(b + f / 4, 31);
    }
}

TEST_P(SwPixel, TheFourBlendModesWorkOnFiveBitChannelsForEveryPair)
{
    // Each channel of a 32-pixel row takes one back value; the three channels
    // carry different back values so lanes cannot leak into each other.
    for (int mode = 0; mode < 4; ++mode) {
        sw_set_semi_transparency(1, mode);
        for (int f = 0; f < 32; ++f) {
            for (int b = 0; b < 32; ++b)
                px(b, 0) = rgb(b, 31 - b, (b * 7) & 31) | (b & 1 ? 0x8000 : 0);
            sw_draw_flat_rect(0, 0, 32, 1, rgb(f, (f * 3) & 31, 31 - f));
            for (int b = 0; b < 32; ++b) {
                const uint16_t want = rgb(blend_ref(b, f, mode), blend_ref(31 - b, (f * 3) & 31, mode),
                                          blend_ref((b * 7) & 31, 31 - f, mode));
                ASSERT_EQ(at(b, 0), want) << "mode " << mode << " back " << b << " front " << f;
            }
        }
    }
}

TEST_P(SwPixel, EveryPrimitiveBlendsWhenSemiTransparent)
{
    const uint32_t p15 = page(8, 0, 2);
    for (int v = 0; v < 32; ++v)
        std::fill_n(&px(512, v), 64, 0x8000 | rgb(4, 4, 4));
    sw_set_semi_transparency(1, 2);  // back - front
    auto run = [&](auto draw) {
        for (int y = 10; y < 30; ++y)
            std::fill_n(&px(0, y), 40, rgb(10, 10, 10));
        draw();
        return at(5, 15);
    };
    EXPECT_EQ(run([] { sw_draw_flat_triangle(0, 10, 30, 10, 0, 30, rgb(4, 4, 4)); }), rgb(6, 6, 6));
    EXPECT_EQ(run([] { sw_draw_gouraud_triangle(0, 10, rgb24(4, 4, 4), 30, 10, rgb24(4, 4, 4), 0, 30, rgb24(4, 4, 4)); }),
              rgb(6, 6, 6));
    EXPECT_EQ(run([&] { sw_draw_textured_triangle(0, 10, 0, 0, 30, 10, 30, 0, 0, 30, 0, 20, 0, 0, p15); }),
              rgb(6, 6, 6));
    EXPECT_EQ(run([&] {
                  sw_draw_shaded_textured_triangle(0, 10, 0, 0, 0x808080, 30, 10, 30, 0, 0x808080, 0, 30, 0, 20,
                                                   0x808080, 0, 0, p15, 0);
              }),
              rgb(6, 6, 6));
    EXPECT_EQ(run([] { sw_draw_flat_rect(0, 10, 30, 10, rgb(4, 4, 4)); }), rgb(6, 6, 6));
    EXPECT_EQ(run([&] { sw_draw_textured_rect(0, 10, 30, 10, 0, 0, 0, 0, p15); }), rgb(6, 6, 6));
    EXPECT_EQ(run([&] { sw_draw_textured_rect_scaled(0, 10, 30, 10, 0, 0, 60, 1, 0, 0, p15); }), rgb(6, 6, 6));
    EXPECT_EQ(run([] { sw_draw_line(0, 15, 30, 15, rgb24(4, 4, 4)); }), rgb(6, 6, 6));
    EXPECT_EQ(run([] { sw_draw_shaded_line(0, 15, rgb24(4, 4, 4), 30, 15, rgb24(4, 4, 4)); }), rgb(6, 6, 6));
}

TEST_P(SwPixel, CheckMaskProtectsPixelsFromEveryPrimitiveAndSetMaskMarksEveryWrite)
{
    const uint32_t p15 = page(8, 0, 2);
    for (int v = 0; v < 32; ++v)  // texel bit 15 set: semi-transparent texels
        std::fill_n(&px(512, v), 64, 0x8000 | rgb(4, 4, 4));
    const std::function<void()> draws[] = {
        [] { sw_draw_flat_triangle(0, 10, 30, 10, 0, 30, rgb(4, 4, 4)); },
        [] { sw_draw_gouraud_triangle(0, 10, rgb24(4, 4, 4), 30, 10, rgb24(4, 4, 4), 0, 30, rgb24(4, 4, 4)); },
        [&] { sw_draw_textured_triangle(0, 10, 0, 0, 30, 10, 30, 0, 0, 30, 0, 20, 0, 0, p15); },
        [&] {
            sw_draw_shaded_textured_triangle(0, 10, 0, 0, 0x808080, 30, 10, 30, 0, 0x808080, 0, 30, 0, 20, 0x808080,
                                             0, 0, p15, 0);
        },
        [] { sw_draw_flat_rect(0, 10, 30, 10, rgb(4, 4, 4)); },
        [&] { sw_draw_textured_rect(0, 10, 30, 10, 0, 0, 0, 0, p15); },
        [&] { sw_draw_textured_rect_scaled(0, 10, 30, 10, 0, 0, 60, 1, 0, 0, p15); },
        [] { sw_draw_line(0, 15, 30, 15, rgb24(4, 4, 4)); },
        [] { sw_draw_shaded_line(0, 15, rgb24(4, 4, 4), 30, 15, rgb24(4, 4, 4)); },
    };
    for (int semi = 0; semi < 2; ++semi) {
        sw_set_semi_transparency(semi, 1);
        for (size_t i = 0; i < std::size(draws); ++i) {
            SCOPED_TRACE(testing::Message() << "draw " << i << " semi " << semi);
            // Check: the protected pixel survives, its neighbour does not.
            for (int y = 10; y < 30; ++y)
                std::fill_n(&px(0, y), 40, rgb(10, 10, 10));
            px(5, 15) = 0x8000 | rgb(1, 2, 3);
            sw_set_mask_bits(0, 1);
            draws[i]();
            EXPECT_EQ(at(5, 15), 0x8000 | rgb(1, 2, 3));
            EXPECT_EQ(at(6, 15), semi ? rgb(14, 14, 14) : rgb(4, 4, 4));
            // Set: every written pixel has bit 15, blended ones included.
            sw_set_mask_bits(1, 0);
            draws[i]();
            EXPECT_EQ(at(5, 15), 0x8000 | (semi ? rgb(5, 6, 7) : rgb(4, 4, 4)));
            EXPECT_EQ(at(6, 15), 0x8000 | (semi ? rgb(18, 18, 18) : rgb(4, 4, 4)));
            sw_set_mask_bits(0, 0);
        }
    }
    // Fills and transfers do not test the mask.
    sw_set_mask_bits(0, 1);
    px(0, 40) = 0x8000;
    sw_fill_rect(0, 40, 1, 1, 0x1234);
    EXPECT_EQ(at(0, 40), 0x1234);
    px(0, 40) = 0x8000;
    const uint16_t one = 0x4321;
    sw_vram_transfer_in(0, 40, 1, 1, &one);
    EXPECT_EQ(at(0, 40), 0x4321);
}

TEST_P(SwPixel, ShadedModulatedAndLinePixelsAreDitheredWhenAskedAndRectanglesNever)
{
    // One 8-bit grey of 0x43 (67): the console's offsets move it across a
    // 5-bit step, 67 + (-4..3) >> 3 is 7 or 8.
    const uint32_t grey = 0x434343, p15 = page(8, 0, 2);
    for (int v = 0; v < 8; ++v)
        std::fill_n(&px(512, v), 64, rgb(16, 16, 16));  // modulated by 67: 16 * 67 >> 4 = 67
    const std::function<void()> draws[] = {
        [&] { sw_draw_gouraud_triangle(0, 0, grey, 40, 0, grey, 0, 40, grey); },
        [&] { sw_draw_shaded_textured_triangle(0, 0, 0, 0, grey, 40, 0, 40, 0, grey, 0, 40, 0, 4, grey, 0, 0, p15, 0); },
        [&] {
            sw_set_color_modulation(0x43, 0x43, 0x43, 0);
            sw_draw_textured_triangle(0, 0, 0, 0, 40, 0, 40, 0, 0, 40, 0, 4, 0, 0, p15);
        },
        [&] {
            for (int y = 0; y < 4; ++y)
                sw_draw_line(0, y, 8, y, grey);
        },
    };
    static const int offsets[4][4] = {{-4, 0, -3, 1}, {2, -2, 3, -1}, {-3, 1, -4, 0}, {3, -1, 2, -2}};
    EXPECT_NE(SW_BACKEND.set_dither, nullptr);
    for (size_t i = 0; i < std::size(draws); ++i) {
        SCOPED_TRACE(testing::Message() << "draw " << i);
        sw_set_dither(0);
        draws[i]();
        EXPECT_EQ(at(2, 2), rgb(8, 8, 8));
        sw_set_dither(1);
        draws[i]();
        for (int y = 0; y < 4; ++y)
            for (int x = 0; x < 4; ++x) {
                const int c = (67 + offsets[y][x]) >> 3;
                EXPECT_EQ(at(x, y), rgb(c, c, c)) << x << "," << y;
            }
    }
    // Rectangles, flat triangles and raw textures are never dithered.
    sw_set_dither(1);
    sw_set_color_modulation(0x43, 0x43, 0x43, 0);
    sw_draw_textured_rect(0, 10, 8, 4, 0, 0, 0, 0, p15);
    sw_draw_flat_triangle(0, 20, 8, 20, 0, 28, rgb(8, 8, 8));
    sw_set_color_modulation(0x43, 0x43, 0x43, 1);
    sw_draw_textured_triangle(0, 30, 0, 0, 40, 30, 40, 0, 0, 70, 0, 4, 0, 0, p15);
    for (int y : {10, 11, 20, 21, 30, 31})
        EXPECT_EQ(row_mask(0, y, 4), "####") << y;
    EXPECT_EQ(at(0, 10), rgb(8, 8, 8));
    EXPECT_EQ(at(0, 21), rgb(8, 8, 8));
    EXPECT_EQ(at(0, 30), rgb(16, 16, 16));
    sw_set_dither(0);
}

TEST_P(SwPixel, BilinearSamplingAtATexelCentreReturnsItAndFaithfulAuthorityForbidsFiltering)
{
    const uint32_t p15 = page(8, 0, 2);
    for (int v = 0; v < 8; ++v)
        for (int u = 0; u < 8; ++u)
            px(512 + u, v) = rgb(u * 4, v * 4, 31);
    EXPECT_EQ(sw_set_texture_filter(1), 1);
    EXPECT_EQ(sw_texture_filter(), 1);
    // One texel stretched over 64 pixels: pixel 1 samples 1/64 + 0.484375,
    // the centre of texel (3, 5), and gets it unmixed.
    sw_draw_textured_rect_scaled(0, 20, 64, 64, 3, 5, 4, 6, 0, 0, p15);
    EXPECT_EQ(at(1, 21), rgb(12, 20, 31));
    // At scale 1 each pixel samples at 0.484375 into its texel: fractions
    // 124, so the lower neighbours weigh 4/256 each and every channel drops
    // by a sixteenth, truncated to one unit; the rectangle's first row and
    // column clamp their neighbour to themselves.
    sw_draw_textured_rect(0, 0, 6, 6, 1, 1, 0, 0, p15);
    for (int v = 0; v < 6; ++v)
        for (int u = 0; u < 6; ++u)
            EXPECT_EQ(at(u, v), rgb((u + 1) * 4 - (u > 0 ? 1 : 0), (v + 1) * 4 - (v > 0 ? 1 : 0), 31))
                << u << "," << v;

    EXPECT_EQ(sw_set_faithful_authority(1), 0);
    EXPECT_EQ(sw_set_texture_filter(1), 1);
    EXPECT_EQ(sw_texture_filter(), 0);
    sw_draw_textured_rect(0, 0, 6, 6, 1, 1, 0, 0, p15);
    for (int v = 0; v < 6; ++v)
        for (int u = 0; u < 6; ++u)
            EXPECT_EQ(at(u, v), rgb((u + 1) * 4, (v + 1) * 4, 31));
    EXPECT_EQ(sw_set_faithful_authority(0), 1);
    EXPECT_EQ(sw_faithful_authority(), 0);
}

TEST_P(SwPixel, TexturedRectanglesStepTexelsAndStretchedOnesMirrorWhenReversed)
{
    for (int u = 0; u < 16; ++u)
        px(512 + u, 0) = uint16_t(u + 1);
    const uint32_t p15 = page(8, 0, 2);
    px(512 + 254, 0) = 0x0AAA;  // u wraps at 256 within the page
    px(512 + 255, 0) = 0x0BBB;
    sw_draw_textured_rect(0, 1, 4, 1, 254, 0, 0, 0, p15);
    EXPECT_EQ(at(0, 1), 0x0AAA);
    EXPECT_EQ(at(1, 1), 0x0BBB);
    EXPECT_EQ(at(2, 1), 1);
    EXPECT_EQ(at(3, 1), 2);

    // 8 texels onto 4 pixels: every second one; reversed: 8, 6, 4, 2.
    sw_draw_textured_rect_scaled(0, 2, 4, 1, 0, 0, 8, 1, 0, 0, p15);
    sw_draw_textured_rect_scaled(0, 3, 4, 1, 8, 0, 0, 1, 0, 0, p15);
    // 3 texels over 7 pixels: u = 0 + trunc(j * 3 / 7).
    sw_draw_textured_rect_scaled(0, 4, 7, 1, 0, 0, 3, 1, 0, 0, p15);
    for (int j = 0; j < 4; ++j) {
        EXPECT_EQ(at(j, 2), 2 * j + 1);
        EXPECT_EQ(at(j, 3), 8 - 2 * j + 1);
    }
    for (int j = 0; j < 7; ++j)
        EXPECT_EQ(at(j, 4), j * 3 / 7 + 1) << j;
    // Empty sizes draw nothing.
    sw_draw_textured_rect(100, 100, 0, 5, 0, 0, 0, 0, p15);
    sw_draw_textured_rect_scaled(100, 100, 5, 0, 0, 0, 4, 4, 0, 0, p15);
    sw_draw_flat_rect(100, 100, -3, 5, 0x7FFF);
    EXPECT_EQ(count_nonzero(90, 90, 20, 20), 0);
}

TEST_P(SwPixel, FlippedRectanglesRunTheirTextureBackwards)
{
    for (int v = 0; v < 4; ++v)
        for (int u = 0; u < 8; ++u)
            px(512 + u, v) = uint16_t(v << 8 | (u + 1));
    px(512 + 255, 0) = 0x0BBB;
    px(512, 255) = 0x0CCC;
    const uint32_t p15 = page(8, 0, 2), flip_x = 0x1000u, flip_y = 0x2000u;
    // x: one texel past u, then down through 0 and round to 255.
    sw_draw_textured_rect(0, 10, 4, 1, 0, 0, 0, 0, p15 | flip_x);
    EXPECT_EQ(at(0, 10), 2);
    EXPECT_EQ(at(1, 10), 1);
    EXPECT_EQ(at(2, 10), 0x0BBB);
    sw_draw_textured_rect(0, 11, 3, 1, 4, 2, 0, 0, p15 | flip_x);
    EXPECT_EQ(at(0, 11), 0x0206);
    EXPECT_EQ(at(2, 11), 0x0204);
    // y: from v itself upwards.
    sw_draw_textured_rect(0, 12, 1, 3, 2, 1, 0, 0, p15 | flip_y);
    EXPECT_EQ(at(0, 12), 0x0103);
    EXPECT_EQ(at(0, 13), 0x0003);
    sw_draw_textured_rect(1, 12, 1, 2, 0, 0, 0, 0, p15 | flip_y);
    EXPECT_EQ(at(1, 13), 0x0CCC);
}

TEST_P(SwPixel, LinesPlotBothEndsAndShadedLinesStepEachChannel)
{
    sw_draw_line(0, 0, 3, 1, 0x7FFF);
    EXPECT_EQ(count_nonzero(0, 0, 8, 4), 4);
    EXPECT_EQ(row_mask(0, 0, 5), "##...");
    EXPECT_EQ(row_mask(0, 1, 5), "..##.");
    sw_draw_line(10, 10, 10, 10, 0x7FFF);
    EXPECT_EQ(count_nonzero(8, 8, 5, 5), 1);
    // Steep line, drawn from the bottom up.
    sw_draw_line(20, 8, 19, 0, 0x7FFF);
    EXPECT_EQ(count_nonzero(15, 0, 10, 10), 9);
    EXPECT_NE(at(20, 8), 0);
    EXPECT_NE(at(19, 0), 0);

    // 8-bit channels step from half a unit: red 0 -> 248 over 4 steps is
    // 0.5, 62.5, ... 248.5, cut to 0, 7, 15, 23, 31; blue 80 -> 0 is 80.5,
    // 60.5, 40.5, 20.5, 0.5: 10, 7, 5, 2, 0.
    sw_draw_shaded_line(0, 20, rgb24(0, 5, 10), 4, 20, rgb24(31, 5, 0));
    const int r[] = {0, 7, 15, 23, 31}, b[] = {10, 7, 5, 2, 0};
    for (int n = 0; n < 5; ++n)
        EXPECT_EQ(at(n, 20), rgb(r[n], 5, b[n])) << n;
    // Lines are clipped point by point to VRAM and the drawing area.
    sw_set_draw_area(0, 0, 1023, 100);
    sw_draw_line(0, 104, 6, 98, 0x7FFF);
    EXPECT_EQ(count_nonzero(0, 95, 8, 10), 3);
    sw_draw_line(-3, 50, 3, 50, 0x7FFF);
    EXPECT_EQ(row_mask(0, 50, 5), "####.");
}

SW_ISA_SUITE(SwPixel);

// The box a filtered sprite samples in: a..b-1 growing, b+1..a flipped; a
// box across two 256-texel blocks (a flipped sprite starting below 0
// included) is the whole page's range.
TEST(SwUvLimits, ASpritesBoxRunsAlongItsTexelsAndFallsBackToThePage)
{
    struct Case {
        int a, b, lo, hi;
    };
    for (const Case& c : {Case{0, 16, 0, 15}, Case{16, 0, 1, 16}, Case{17, -3, 0, 255}, Case{250, 266, 0, 255},
                          Case{300, 310, 44, 53}, Case{5, 5, 5, 5}}) {
        int box[4];
        sw_rect_uv_limits(c.a, 0, c.b, 1, box);
        EXPECT_EQ(box[0], c.lo) << c.a << ".." << c.b;
        EXPECT_EQ(box[2], c.hi) << c.a << ".." << c.b;
    }
}

}  // namespace
