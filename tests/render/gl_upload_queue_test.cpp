// The upload queue without a driver: what CPU writes of VRAM leave queued,
// how rectangles merge, what a seventeenth does, and how a transfer is cut
// at the VRAM edges. The flush is a link-time double that takes the queue
// as a flush would.
#include <gtest/gtest.h>

#include <vector>

#include "render/gl/gl_internal.h"
#include "render/gl/gl_renderer.h"

namespace {

struct Rect {
    int x0, y0, x1, y1;
    bool operator==(const Rect& o) const { return x0 == o.x0 && y0 == o.y0 && x1 == o.x1 && y1 == o.y1; }
};

std::ostream& operator<<(std::ostream& os, const Rect& r)
{
    return os << "(" << r.x0 << "," << r.y0 << ")-(" << r.x1 << "," << r.y1 << ")";
}

std::vector<std::vector<Rect>> s_flushed;  // what each flush took

std::vector<Rect> queued()
{
    std::vector<Rect> v;
    for (int i = 0; i < s_up_nrects; i++) {
        EXPECT_EQ(s_up_rects[i].valid, 1);
        v.push_back({s_up_rects[i].x0, s_up_rects[i].y0, s_up_rects[i].x1, s_up_rects[i].y1});
    }
    return v;
}

}  // namespace

extern "C" void __wrap_flush_cpu_upload(void)
{
    s_flushed.push_back(queued());
    s_up_nrects = 0;
}

namespace {

class UploadQueue : public ::testing::Test {
protected:
    void SetUp() override
    {
        s_up_nrects = 0;
        s_flushed.clear();
        s_raster_ok = 1;
    }
    void TearDown() override
    {
        s_raster_ok = 0;
        s_up_nrects = 0;
    }
};

TEST_F(UploadQueue, RectanglesMergeWhereOneHoldsTheOtherOrTheyShareRowsOrColumnsAndTouch)
{
    struct Case {
        const char* what;
        std::vector<Rect> added;
        std::vector<Rect> queued;
    } cases[] = {
        {"adjacent pokes on a row", {{10, 5, 10, 5}, {11, 5, 11, 5}}, {{10, 5, 11, 5}}},
        {"overlapping on a row", {{10, 5, 20, 5}, {15, 5, 30, 5}}, {{10, 5, 30, 5}}},
        {"adjacent in a column", {{10, 5, 12, 5}, {10, 6, 12, 6}}, {{10, 5, 12, 6}}},
        {"a gap of one pixel", {{10, 5, 10, 5}, {12, 5, 12, 5}}, {{10, 5, 10, 5}, {12, 5, 12, 5}}},
        {"other rows and columns", {{0, 0, 0, 0}, {5, 5, 5, 5}}, {{0, 0, 0, 0}, {5, 5, 5, 5}}},
        {"inside a queued one", {{0, 0, 100, 100}, {5, 5, 6, 6}}, {{0, 0, 100, 100}}},
        {"holding a queued one", {{5, 5, 6, 6}, {0, 0, 100, 100}}, {{0, 0, 100, 100}}},
        {"clipped into VRAM", {{-5, -5, 2000, 2000}}, {{0, 0, 1023, 511}}},
        {"wholly outside or empty", {{1100, 0, 1200, 0}, {0, 600, 0, 700}, {8, 8, 7, 8}}, {}},
    };
    for (const Case& c : cases) {
        s_up_nrects = 0;
        for (const Rect& r : c.added)
            up_add(r.x0, r.y0, r.x1, r.y1);
        EXPECT_EQ(queued(), c.queued) << c.what;
    }
    EXPECT_TRUE(s_flushed.empty());
}

TEST_F(UploadQueue, ASeventeenthDisjointRectangleFlushesTheSixteenFirst)
{
    std::vector<Rect> sixteen;
    for (int i = 0; i < 16; i++) {
        sixteen.push_back({i * 10, i, i * 10 + 3, i});
        up_add(i * 10, i, i * 10 + 3, i);
    }
    ASSERT_EQ(queued(), sixteen);
    up_add(500, 300, 501, 300);
    ASSERT_EQ(s_flushed.size(), 1u);
    EXPECT_EQ(s_flushed[0], sixteen);
    EXPECT_EQ(queued(), (std::vector<Rect>{{500, 300, 501, 300}}));

    // Before the GPU images exist there is nothing to flush into: the
    // seventeenth and the sixteen become their bounding rectangle.
    s_raster_ok = 0;
    s_up_nrects = 0;
    for (const Rect& r : sixteen)
        up_add(r.x0, r.y0, r.x1, r.y1);
    up_add(500, 300, 501, 300);
    EXPECT_EQ(s_flushed.size(), 1u);
    EXPECT_EQ(queued(), (std::vector<Rect>{{0, 0, 501, 300}}));
}

TEST_F(UploadQueue, ATransferIsCutAtTheRightAndBottomEdges)
{
    struct Case {
        const char* what;
        int x, y, w, h;
        std::vector<Rect> queued;
    } cases[] = {
        {"16 x 16 across the corner",
         1016,
         504,
         16,
         16,
         {{1016, 504, 1023, 511}, {0, 504, 7, 511}, {1016, 0, 1023, 7}, {0, 0, 7, 7}}},
        {"inside", 100, 50, 16, 8, {{100, 50, 115, 57}}},
        {"wider than VRAM: 1024 columns, which meet again", 100, 0, 2000, 1, {{0, 0, 1023, 0}}},
        {"taller than VRAM: 512 rows", 0, 8, 4, 600, {{0, 0, 3, 511}}},
        {"coordinates outside VRAM wrap", -8, 600, 16, 4, {{1016, 88, 1023, 91}, {0, 88, 7, 91}}},
        {"nothing to upload", 0, 0, 0, 5, {}},
    };
    for (const Case& c : cases) {
        s_up_nrects = 0;
        up_add_transfer(c.x, c.y, c.w, c.h);
        EXPECT_EQ(queued(), c.queued) << c.what;
    }
}

// Slot 26 writes the CPU copy at the wrapped position and queues that
// pixel; slot 28 writes the rectangle and queues its parts.
TEST_F(UploadQueue, CpuWritesLandInTheCpuCopyAndAreQueued)
{
    std::vector<uint16_t> vram(1024 * 512);
    GL_BACKEND.init(vram.data());
    GL_BACKEND.vram_write(1030, 600, 0x8123);
    EXPECT_EQ(vram[88 * 1024 + 6], 0x8123);
    EXPECT_EQ(queued(), (std::vector<Rect>{{6, 88, 6, 88}}));

    s_up_nrects = 0;
    const std::vector<uint16_t> words(16 * 2, 0x7FFF);
    GL_BACKEND.vram_transfer_in(1016, 10, 16, 2, words.data());
    EXPECT_EQ(vram[10 * 1024 + 1023], 0x7FFF);
    EXPECT_EQ(vram[11 * 1024 + 7], 0x7FFF);
    EXPECT_EQ(queued(), (std::vector<Rect>{{1016, 10, 1023, 11}, {0, 10, 7, 11}}));
}

}  // namespace
