// The present image ring: the thumbnail width rule, pictures through both
// pushes and back out as RGB888 (rows upside down, the box filter's
// truncated averages), the 600-picture window by sequence, the freeze, bad
// pushes, and the whole ring off from the environment.
#include <gtest/gtest.h>

#include <cstdlib>
#include <vector>

#include "debug/debug_hooks.h"

namespace {

struct Rgb {
    std::vector<uint8_t> px;
    int w = 0, h = 0;
    uint32_t frame = 0;
};

bool by_sequence(uint32_t seq, Rgb& out)
{
    uint8_t* px = nullptr;
    if (!present_image_ring_get_sequence_rgb(seq, &px, &out.w, &out.h, &out.frame))
        return false;
    out.px.assign(px, px + size_t(out.w) * out.h * 3);
    std::free(px);
    return true;
}

// A ready picture of `width` pixels whose row y is all (y, 2y, 255 - y).
std::vector<uint8_t> ramp(int width)
{
    std::vector<uint8_t> b(size_t(width) * 4 * PRESENT_IMAGE_ROWS);
    for (uint32_t y = 0; y < PRESENT_IMAGE_ROWS; y++)
        for (int x = 0; x < width; x++) {
            uint8_t* p = &b[(size_t(y) * width + x) * 4];
            p[0] = static_cast<uint8_t>(y);
            p[1] = static_cast<uint8_t>(2 * y);
            p[2] = static_cast<uint8_t>(255 - y);
        }
    return b;
}

TEST(PresentImageRing, ThumbnailWidth)
{
    const struct {
        int w, h, want;
    } cases[] = {{640, 480, 160}, {4000, 10, 720}, {1, 1000, 1}, {320, 240, 160},
                 {120, 120, 120}, {0, 10, 0},      {10, 0, 0},   {-5, 10, 0}};
    for (const auto& c : cases)
        EXPECT_EQ(present_image_ring_thumb_w(c.w, c.h), c.want) << c.w << "x" << c.h;
}

TEST(PresentImageRing, PicturesComeBackAsRgb888)
{
    ASSERT_EQ(present_image_ring_accepting(), 1);
    uint32_t before = 0;
    present_image_ring_sequence_span(nullptr, &before);

    // Ready pictures: 565 and back, and bottom-up rows.
    std::vector<uint8_t> pic = ramp(3);
    uint8_t* p0 = &pic[0];  // row 0, pixel 0
    p0[0] = 0xFF, p0[1] = 0x80, p0[2] = 0x07;
    present_image_ring_push(1001, pic.data(), 3, 3 * 4, 0);
    present_image_ring_push(1002, pic.data(), 3, 3 * 4, 1);
    Rgb top, flipped;
    ASSERT_TRUE(by_sequence(before + 1, top));
    ASSERT_TRUE(by_sequence(before + 2, flipped));
    EXPECT_EQ(top.frame, 1001u);
    EXPECT_EQ(top.w, 3);
    EXPECT_EQ(top.h, 120);
    EXPECT_EQ((std::vector<uint8_t>(top.px.begin(), top.px.begin() + 6)),
              (std::vector<uint8_t>{0xF8, 0x80, 0x00, 0x00, 0x00, 0xF8}));
    const size_t row119 = size_t(119) * 3 * 3;
    EXPECT_EQ((std::vector<uint8_t>(top.px.begin() + row119, top.px.begin() + row119 + 3)),
              (std::vector<uint8_t>{119 & 0xF8, 238 & 0xFC, 136 & 0xF8}));
    EXPECT_EQ((std::vector<uint8_t>(flipped.px.begin(), flipped.px.begin() + 3)),
              (std::vector<uint8_t>{119 & 0xF8, 238 & 0xFC, 136 & 0xF8}))
        << "bottom-up: the first row stored is the source's last";

    // A 4 x 240 frame gives a 2 x 120 picture, each pixel the truncated
    // average of a 2 x 2 box: reds 32, 32, 32, 31 average 31.75, kept as 31.
    std::vector<uint32_t> frame(4 * 240, 0xFF000000u);
    for (int y = 0; y < 2; y++)
        for (int x = 0; x < 2; x++)
            frame[y * 4 + x] = 0xFF000000u | uint32_t(x + y == 2 ? 31 : 32) << 16 | 0x00FC00u | 0x10u;
    present_image_ring_push_argb(1003, frame.data(), 4, 240, 4);
    Rgb box;
    ASSERT_TRUE(by_sequence(before + 3, box));
    EXPECT_EQ(box.w, 2);
    EXPECT_EQ(box.px[0], 31 & 0xF8) << "truncated, not rounded up to 32";
    EXPECT_EQ(box.px[1], 0xFC);
    EXPECT_EQ(box.px[2], 0x10);
    EXPECT_EQ(box.px[3], 0x00) << "the next box is black";

    // By frame number; a frame never pushed is not found.
    uint8_t* px = nullptr;
    int w = 0, h = 0;
    ASSERT_EQ(present_image_ring_get_rgb(1002, &px, &w, &h), 1);
    EXPECT_EQ(w, 3);
    std::free(px);
    EXPECT_EQ(present_image_ring_get_rgb(999999, &px, &w, &h), 0);

    // Bad pushes change nothing.
    present_image_ring_push(2000, nullptr, 3, 12, 0);
    present_image_ring_push(2000, pic.data(), 0, 12, 0);
    present_image_ring_push(2000, ramp(721).data(), 721, 721 * 4, 0);
    present_image_ring_push_argb(2000, frame.data(), 4, 0, 4);
    uint32_t hi = 0;
    EXPECT_EQ(present_image_ring_sequence_span(nullptr, &hi), before + 3);
}

TEST(PresentImageRing, TheNewest600AreHeldAndAFrozenRingStillAnswers)
{
    uint32_t base = 0;
    present_image_ring_sequence_span(nullptr, &base);
    const std::vector<uint8_t> pic = ramp(2);
    for (uint32_t i = 0; i < 601; i++)
        present_image_ring_push(5000 + i, pic.data(), 2, 8, 0);
    uint32_t lo = 0, hi = 0;
    EXPECT_EQ(present_image_ring_sequence_span(&lo, &hi), base + 601);
    EXPECT_EQ(lo, base + 2);
    Rgb r;
    EXPECT_FALSE(by_sequence(base + 1, r)) << "the first picture is gone";
    ASSERT_TRUE(by_sequence(base + 2, r));
    EXPECT_EQ(r.frame, 5001u);
    int count = 0;
    uint32_t flo = 0, fhi = 0;
    EXPECT_EQ(present_image_ring_span(&flo, &fhi, &count), 600);
    EXPECT_EQ(flo, 5001u);
    EXPECT_EQ(fhi, 5600u);

    present_image_ring_set_frozen(1);
    EXPECT_EQ(present_image_ring_frozen(), 1);
    EXPECT_EQ(present_image_ring_accepting(), 0);
    present_image_ring_push(9000, pic.data(), 2, 8, 0);
    EXPECT_EQ(present_image_ring_sequence_span(nullptr, nullptr), base + 601) << "the push was ignored";
    EXPECT_TRUE(by_sequence(base + 601, r)) << "lookups still answer";
    present_image_ring_set_frozen(0);
    EXPECT_EQ(present_image_ring_accepting(), 1);
}

// The ring off: a push is ignored and every lookup finds nothing. Exits 0
// when so.
[[noreturn]] void off_case()
{
    setenv("PSX_PRESENT_IMAGE_RING", "0ff", 1);
    const std::vector<uint8_t> pic = ramp(2);
    present_image_ring_push(1, pic.data(), 2, 8, 0);
    uint8_t* px = nullptr;
    uint32_t lo = 7, hi = 7;
    int count = 7;
    const bool off = present_image_ring_accepting() == 0 && present_image_ring_get_rgb(1, &px, nullptr, nullptr) == 0 &&
                     present_image_ring_get_sequence_rgb(1, &px, nullptr, nullptr, nullptr) == 0 &&
                     present_image_ring_span(&lo, &hi, &count) == 0 && lo == 0 && hi == 0 && count == 0 &&
                     present_image_ring_sequence_span(&lo, &hi) == 0 && lo == 0;
    std::exit(off ? 0 : 1);
}

// The switch is read once per process: the case runs in a fresh one.
TEST(PresentImageRingDeathTest, OffFromTheEnvironmentIgnoresPushesAndFindsNothing)
{
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    EXPECT_EXIT(off_case(), ::testing::ExitedWithCode(0), "");
}

}  // namespace
