// Display geometry from the display registers, the readout of displayed
// pixels (15-bit through the screen table, 24-bit from VRAM's bytes), the
// 24-bit upload guard, and the colour tables' exact values.
#include <gtest/gtest.h>

#include <cmath>
#include <cstdlib>
#include <cstring>

#include "runtime/gpu/gpu.h"

namespace {

// Tests drive the GPU only through register writes and VRAM. What info() returns is a snapshot by
// value, so a test that changes a register calls it again before checking geometry.
class Display : public ::testing::Test {
protected:
    void SetUp() override
    {
        gr_set_backend(GR_BACKEND_SOFTWARE);
        gpu_set_power_on_video_mode(0);
        gpu_init();
    }
    void TearDown() override
    {
        // The environment belongs to the whole process, so a PSX_SCREEN set by one test would
        // otherwise still be there for the next. Tear-down also runs when an ASSERT ends a test
        // early.
        gpu_set_screen_kind(0);
        unsetenv("PSX_SCREEN");
    }
    static GpuDisplayInfo info()
    {
        GpuDisplayInfo d;
        // A field that gpu_get_display_info fails to write keeps the 0x55 pattern instead of
        // passing by chance as zero.
        std::memset(&d, 0x55, sizeof d);
        gpu_get_display_info(&d);
        return d;
    }
    static void mode(uint32_t bits) { gpu_write_gp1(0x08000000u | bits); }
    // Neither range helper masks its arguments: x must fit 12 bits and y 10, or a value spills
    // into its neighbour. hrange(0x260, 0xC60) sends 0x06C60260.
    static void hrange(uint32_t x1, uint32_t x2) { gpu_write_gp1(0x06000000u | x2 << 12 | x1); }
    static void vrange(uint32_t y1, uint32_t y2) { gpu_write_gp1(0x07000000u | y2 << 10 | y1); }
};

TEST_F(Display, WidthFollowsTheHorizontalRangeInEachModesDotClock)
{
    struct Case {
        uint32_t mode, x1, x2;
        int32_t width;
    };
    // 0xC60 - 0x260 is 2560 clocks, and a pixel takes 10, 8, 5, 4 or 7 of them by mode: 2560 / 5 =
    // 512. With 7 the quotient is 365, plus 2 is 367, cut to the multiple of four, 364. A reversed
    // range counts as empty, while 5 clocks at 8 per pixel still give the minimum of 4.
    for (Case c : {Case{0, 0x260, 0xC60, 256}, Case{1, 0x260, 0xC60, 320}, Case{2, 0x260, 0xC60, 512},
                   Case{3, 0x260, 0xC60, 640}, Case{0x40, 0x260, 0xC60, 364},  // 2560 / 7 + 2, low bits cleared
                   Case{0x40, 0xC60, 0xC60, 368},                            // empty range: the mode's width
                   Case{2, 0x300, 0x200, 512}, Case{1, 0x260, 0x265, 4},    // narrower than a pixel
                   Case{3, 0x000, 0xFFF, 640}}) {                           // capped
        mode(c.mode);
        hrange(c.x1, c.x2);
        EXPECT_EQ(info().width, c.width) << "mode " << c.mode << " x " << c.x1 << ".." << c.x2;
    }
}

TEST_F(Display, HeightAndCentreFollowTheVerticalRangeInBothStandards)
{
    struct Case {
        uint32_t mode, y1, y2;
        int32_t height, offset;
    };
    // The offset is the centre of the clipped range less 136 in mode 0, or less 163 in mode 8. So
    // 30..250 centres on 140 and gives 4, and 10..30 is cut to 20..30, centre 25, giving -138. An
    // empty range falls back to 240 lines, but 260..300 is a real range wholly outside the picture
    // and gives 0.
    for (Case c : {Case{0, 16, 256, 240, 0}, Case{8, 20, 308, 288, 1}, Case{8, 100, 100, 240, 0},
                   Case{0, 100, 100, 240, 0}, Case{0, 0, 300, 240, 0},  // clipped to lines 16..256
                   Case{0, 30, 250, 220, 4}, Case{8, 10, 30, 10, -138}, Case{0, 260, 300, 0, 0},
                   Case{4, 16, 256, 480, 0}}) {  // 480-line mode doubles
        mode(c.mode);
        vrange(c.y1, c.y2);
        const GpuDisplayInfo d = info();
        EXPECT_EQ(d.height, c.height) << "mode " << c.mode << " y " << c.y1 << ".." << c.y2;
        EXPECT_EQ(d.frame_height, d.height);
        EXPECT_EQ(d.screen_offset_y, c.offset) << "mode " << c.mode << " y " << c.y1 << ".." << c.y2;
        // In 15-bit modes the picture is its own frame: even 0..300, which loses lines at the top,
        // skips no VRAM rows.
        EXPECT_EQ(d.frame_top, 0);
        EXPECT_EQ(d.vram_row_skip, 0);
    }
}

TEST_F(Display, TwentyFourBitPicturesPlaceTheirRowsInTheWholeFrame)
{
    gpu_write_gp1(0x05000000u | (3u << 10) | 8u);
    mode(0x10 | 0x08);  // 24-bit PAL
    vrange(10, 300);
    GpuDisplayInfo d = info();
    EXPECT_EQ(d.display_x, 8);
    EXPECT_EQ(d.display_y, 3);
    EXPECT_EQ(d.depth24, 1);
    EXPECT_EQ(d.frame_height, 288);
    EXPECT_EQ(d.frame_top, 0);
    EXPECT_EQ(d.vram_row_skip, 10) << "lines 10..19 lie above the visible range";
    EXPECT_EQ(d.height, 280);
    vrange(100, 308);
    d = info();
    EXPECT_EQ(d.frame_top, 80);
    EXPECT_EQ(d.height, 208);
    // No display-on command has been sent since gpu_init; the geometry is reported all the same.
    EXPECT_EQ(d.disabled, 1);
}

TEST_F(Display, FifteenBitPixelsExpandAndTwentyFourBitPixelsAreBytes)
{
    uint16_t* vram = gpu_get_vram();
    vram[2 * 1024 + 4] = 0x7C1F;  // blue and red full
    gpu_write_gp1(0x05000000u | (2u << 10) | 4u);
    GpuDisplayInfo d = info();
    // A full channel comes out as 31 << 3 = 0xF8, without the repeated high bits that the plain
    // ColorLut expansion gives.
    EXPECT_EQ(gpu_display_pixel_argb(&d, 0, 0), 0xFFF800F8u);

    // 24-bit at x 1020: bytes 2040..2045 hold two pixels, the rest is black.
    vram[0 * 1024 + 1020] = 0x2211;
    vram[0 * 1024 + 1021] = 0x4433;
    vram[0 * 1024 + 1022] = 0x6655;
    gpu_write_gp1(0x05000000u | 1020u);
    mode(0x10);
    d = info();
    // Halfwords are little-endian, so 0x2211 and 0x4433 lie in memory as 11 22 33 44, and the
    // first three bytes are red, green and blue.
    EXPECT_EQ(gpu_display_pixel_argb(&d, 0, 0), 0xFF112233u);
    EXPECT_EQ(gpu_display_pixel_argb(&d, 1, 0), 0xFF445566u);
    // This pixel would need bytes 2046..2048, but a VRAM row ends at byte 2047.
    EXPECT_EQ(gpu_display_pixel_argb(&d, 2, 0), 0xFF000000u);
    uint32_t row[4];
    gpu_depth24_present_row(&d, 0, row, 4);
    EXPECT_EQ(row[0], 0xFF112233u);
    EXPECT_EQ(row[1], 0xFF445566u);
    EXPECT_EQ(row[2], 0xFF000000u);
    EXPECT_EQ(row[3], 0xFF000000u);
}

TEST_F(Display, ARowReadsTheSamePixelsAsEachPixelAlone)
{
    uint16_t* vram = gpu_get_vram();
    // The largest value is 1023 * 37 + 0x1234 = 42511, which fits 16 bits, so no two columns are
    // equal and a misplaced read shows.
    for (int i = 0; i < 1024; i++)
        vram[5 * 1024 + i] = static_cast<uint16_t>(i * 37 + 0x1234);
    // In 15-bit the edge falls at pixel 24 of the 64; in 24-bit the 48 bytes left in the row hold
    // only 16 pixels.
    gpu_write_gp1(0x05000000u | (5u << 10) | 1000u);  // the row wraps at VRAM's right edge
    struct Case {
        const char* what;
        uint32_t screen;
        uint32_t mode;
    } cases[] = {{"15-bit, plain", 0, 0}, {"15-bit, CRT table", 1, 0}, {"24-bit", 0, 0x10}};
    for (const Case& c : cases) {
        gpu_set_screen_kind(c.screen);
        mode(c.mode);
        const GpuDisplayInfo d = info();
        uint32_t row[64];
        gpu_display_row_argb(&d, 0, row, 64);
        for (int x = 0; x < 64; x++)
            ASSERT_EQ(row[x], gpu_display_pixel_argb(&d, x, 0)) << c.what << ", x " << x;
    }
    gpu_set_screen_kind(0);
}

TEST_F(Display, TheTwentyFourBitGuardCountsUploadedPixelsAndHoldsAfterAHeightChange)
{
    mode(0x10);
    EXPECT_EQ(gpu_depth24_rgb_limit(0, 100), 0u) << "nothing uploaded yet";
    // The words are command, position (y high, x low) and size (height high, width low). Each data
    // word carries two pixels, so 300 pixels take exactly 150 words; with fewer, the transfer
    // would stay open and swallow later GP0 words.
    gpu_write_gp0(0xA0000000u);  // a 300 x 1 upload at x 10
    gpu_write_gp0(0x0000000Au);
    gpu_write_gp0(0x0001012Cu);
    for (int i = 0; i < 150; i++)
        gpu_write_gp0(0);
    EXPECT_EQ(gpu_depth24_rgb_limit(10, 1000), 200u) << "310 - 10 pixels of 16 bits are 200 of 24";
    EXPECT_EQ(gpu_depth24_rgb_limit(10, 50), 50u);
    // The upload ended at x 310, so nothing from 400 on counts.
    EXPECT_EQ(gpu_depth24_rgb_limit(400, 50), 0u);
    mode(0);
    EXPECT_EQ(gpu_depth24_rgb_limit(0, 7), 7u) << "15-bit display: no limit";

    mode(0x10);
    vrange(16, 256);
    vrange(16, 200);  // the picture's height changed
    // Each call uses up one step of the hold, so the calls can't be merged or repeated freely:
    // three report 1 after the change, the fourth 0.
    EXPECT_EQ(gpu_depth24_present_hold_tick(), 1);
    EXPECT_EQ(gpu_depth24_present_hold_tick(), 1);
    EXPECT_EQ(gpu_depth24_present_hold_tick(), 1);
    EXPECT_EQ(gpu_depth24_present_hold_tick(), 0);
}

TEST_F(Display, TheScreenKindIsClampedAndTheEnvironmentOverridesIt)
{
    // An out-of-range kind falls back to 0, not to the highest kind.
    EXPECT_EQ(gpu_set_screen_kind(7), 0u);
    EXPECT_EQ(gpu_set_screen_kind(1), 1u);
    const GpuDisplayInfo d = info();  // VRAM is black
    const uint32_t crt_black = gpu_display_pixel_argb(&d, 0, 0);
    EXPECT_NE(crt_black, 0xFF000000u) << "a CRT lifts black";
    setenv("PSX_SCREEN", "raw", 1);
    gpu_set_screen_kind(2);  // a change rebuilds, and the variable wins
    EXPECT_EQ(gpu_display_pixel_argb(&d, 0, 0), 0xFF000000u);
    setenv("PSX_SCREEN", "CRT", 1);  // not a name: the configured kind stays
    // Going from 2 to 1 is again a change, which is what makes the new PSX_SCREEN value take
    // effect; setenv alone does not rebuild the table.
    gpu_set_screen_kind(1);
    EXPECT_EQ(gpu_display_pixel_argb(&d, 0, 0), crt_black);
}

// ---- colour tables ------------------------------------------------------------------

double srgb(double v) { return v <= 0.0031308 ? 12.92 * v : 1.055 * std::pow(v, 1 / 2.4) - 0.055; }
// Rounds half up: 0.5 gives 127.5 + 0.5 = 128. The input must stay within 0..1, since a larger
// result would not fit the byte.
uint8_t byte(double v) { return static_cast<uint8_t>(std::trunc(v * 255 + 0.5)); }

struct Rgb {
    uint8_t r, g, b;
};
Rgb map(const ColorLut* t, uint16_t c)
{
    Rgb o;
    color_lut_map555(t, c, &o.r, &o.g, &o.b);
    return o;
}

TEST(ColorLut, ThePlainExpansionRepeatsTheHighBits)
{
    ColorLut* t = color_lut_create(nullptr);
    ASSERT_NE(t, nullptr);
    EXPECT_EQ(color_lut_is_passthrough(t), 1);
    // Red sits in the low five bits and green in the next five. 0xFFFF also sets bit 15.
    const Rgb w = map(t, 0xFFFF), one = map(t, 1), mid = map(t, 16u << 5);
    EXPECT_EQ((w.r + w.g + w.b), 3 * 255) << "the mask bit is ignored";
    EXPECT_EQ(one.r, 8);
    EXPECT_EQ(one.g, 0);
    EXPECT_EQ(mid.g, (16 << 3) | (16 >> 2));
    color_lut_destroy(t);
    EXPECT_EQ(color_lut_is_passthrough(nullptr), 0);
}

TEST(ColorLut, ModelledKindsLiftBlackAndFollowTheirGammaOnGrey)
{
    // Grey maps to grey (both sides share D65), so one channel shows the
    // kind's exponent, gain and black level.
    struct Case {
        int kind;
        // A strength of -1 selects the kind's own exponent. For kind 2 that is 2.5, and strength 3
        // raises it to 2.8 while gain and black level stay put.
        double strength, exponent, gain, black;
    };
    for (Case c : {Case{1, -1, 2.4, 0.92, 0.004}, Case{2, -1, 2.5, 0.9, 0.012}, Case{2, 3, 2.8, 0.9, 0.012},
                   Case{3, 0.7, 2.35, 0.95, 0.002}}) {
        const ColorLutParams p = {c.kind, c.strength, 0};
        ColorLut* t = color_lut_create(&p);
        ASSERT_NE(t, nullptr);
        EXPECT_EQ(color_lut_is_passthrough(t), 0);
        for (uint32_t v : {0u, 9u, 20u, 31u}) {
            // For kind 1, v 31 gives 0.92, which the black level lifts to 0.92 * 0.996 + 0.004 =
            // 0.9203, byte 246 after sRGB encoding. The minimum keeps the light at or below 1, as
            // byte() needs.
            const double l = std::fmin(1.0, std::pow(v / 31.0, c.exponent) * c.gain);
            const uint8_t want = byte(srgb(l * (1 - c.black) + c.black));
            const Rgb got = map(t, static_cast<uint16_t>(v | v << 5 | v << 10));
            EXPECT_NEAR(got.r, want, 1) << "kind " << c.kind << " strength " << c.strength << " v " << v;
            EXPECT_EQ(got.r, got.g);
            EXPECT_EQ(got.g, got.b);
        }
        const Rgb black = map(t, 0);
        // At v 0 the power term vanishes and only the black level is left, so no tolerance is
        // allowed here. Kind 3's 0.002 falls on the linear part of the sRGB curve and gives 7.
        EXPECT_EQ(black.r, byte(srgb(c.black))) << "black is the lifted black level exactly";
        color_lut_destroy(t);
    }
}

TEST(ColorLut, ScreenKindNamesAreExact)
{
    int kind = 9;
    EXPECT_EQ(screen_kind_from_name("trinitron", &kind), 1);
    EXPECT_EQ(kind, 3);
    EXPECT_EQ(screen_kind_from_name("composite", &kind), 1);
    EXPECT_EQ(kind, 2);
    EXPECT_EQ(screen_kind_from_name("CRT", &kind), 0);
    EXPECT_EQ(screen_kind_from_name(nullptr, &kind), 0);
    // Both failed lookups left the output alone, so it still holds the 2 from "composite".
    EXPECT_EQ(kind, 2);
}

}  // namespace
