// The software back end's whole-pixel operations: fills, copies, single
// pixels, transfers with their wrapping, dirty rows, and the scan-out.
#include <cstring>
#include <functional>
#include <numeric>

#include "runtime/gpu/gpu.h"
#include "tests/runtime/gpu/sw_fixture.h"

namespace {

// Exercises the software back end's fills, copies, pixel writes, transfers and scan-out, seeding
// VRAM pixels directly and comparing what each call leaves with worked-out values. Dirty-row
// tracking is state outside the fixture: track() turns it on and empties it, a writer then runs,
// and dirty_rows() turns the mask into row numbers. Whoever wants the marks of one write alone
// must clear first, and TearDown switches tracking off so it does not carry over to later tests.
class SwVram : public SwFixture {
protected:
    void TearDown() override
    {
        gpu_vram_dirty_set_tracking(0);
        SwFixture::TearDown();
    }
    // Rows marked since the last clear.
    std::vector<int> dirty_rows() const
    {
        std::vector<int> rows;
        // One bit per row in 64-bit words: row 300 is bit 44 of word 4. The scan goes upward, so
        // expected lists must be in ascending order.
        const uint64_t* m = gpu_vram_dirty_mask();
        for (int r = 0; r < 512; ++r)
            if (m[r >> 6] >> (r & 63) & 1)
                rows.push_back(r);
        return rows;
    }
    void track()
    {
        gpu_vram_dirty_set_tracking(1);
        gpu_vram_dirty_clear();
    }
};

TEST_P(SwVram, FillsWrapAndIgnoreTheDrawingAreaAndTheMaskBits)
{
    // Both obstacles lie in the fill's way: the area ends far from it, and the pixel at (1021,
    // 510) has bit 15 set while the mask check is on.
    sw_set_draw_area(0, 0, 10, 10);
    sw_set_mask_bits(0, 1);
    px(1021, 510) = 0x8000;
    // Eight columns from 1020 run to 1023 and then 0 to 3; four rows from 510 are 510, 511, 0 and
    // 1.
    sw_fill_rect(1020, 510, 8, 4, 0x1234);
    for (int y : {510, 511, 0, 1}) {
        for (int x : {1020, 1021, 1022, 1023, 0, 1, 2, 3})
            EXPECT_EQ(at(x, y), 0x1234) << x << "," << y;
        EXPECT_EQ(at(4, y), 0);
        EXPECT_EQ(at(1019, y), 0);
    }
    EXPECT_EQ(at(0, 2), 0);
    sw_set_mask_bits(1, 0);
    sw_fill_rect(0, 100, 1, 1, 0x0042);  // bit 15 as given, not forced
    EXPECT_EQ(at(0, 100), 0x0042);
    sw_fill_rect(0, 100, 1, 1, 0x8042);
    EXPECT_EQ(at(0, 100), 0x8042);
}

TEST_P(SwVram, CopiesReadEachRowWholeBeforeWritingIt)
{
    for (int x = 0; x < 8; ++x)
        px(x, 0) = uint16_t(x + 1);
    // A pixel-by-pixel copy going left to right would reread its own output and smear the 1 along
    // the row.
    sw_copy_rect(0, 0, 1, 0, 8, 1);  // onto itself, one to the right
    EXPECT_EQ(at(0, 0), 1);
    for (int x = 1; x < 9; ++x)
        EXPECT_EQ(at(x, 0), x) << x;
    // Wrapping source and destination.
    px(1023, 511) = 0x0777;
    sw_copy_rect(1023, 511, 1023, 20, 2, 2);
    EXPECT_EQ(at(1023, 20), 0x0777);
    EXPECT_EQ(at(0, 21), 1);  // from (0, 0)
    EXPECT_EQ(at(1023, 21), 0);  // from (1023, 0)
    EXPECT_EQ(at(0, 20), 0);  // from (0, 511)
}

TEST_P(SwVram, CopiesHonourBothMaskBits)
{
    px(0, 0) = 0x8001;
    px(1, 0) = 0x0002;
    px(11, 0) = 0x8000 | 0x0BAD;  // protected destination
    sw_copy_rect(0, 0, 10, 0, 2, 1);
    EXPECT_EQ(at(10, 0), 0x8001);  // source bit 15 copied unchanged
    EXPECT_EQ(at(11, 0), 0x0002);  // no check: overwritten
    // The unchecked copy overwrote this pixel, so its protected value is put back before the check
    // is turned on.
    px(11, 0) = 0x8BAD;
    sw_set_mask_bits(1, 1);
    sw_copy_rect(0, 0, 10, 0, 2, 1);
    EXPECT_EQ(at(10, 0), 0x8001);
    EXPECT_EQ(at(11, 0), 0x8BAD);
    sw_copy_rect(1, 0, 20, 0, 1, 1);
    EXPECT_EQ(at(20, 0), 0x8002);  // forced
}

TEST_P(SwVram, PixelsAndTransfersWrapInsideVram)
{
    // 1029 wraps to column 5 and 518 to row 6; the read reaches the same pixel from 2053 and -506.
    sw_vram_write(1024 + 5, 512 + 6, 0x1357);
    EXPECT_EQ(at(5, 6), 0x1357);
    EXPECT_EQ(sw_vram_read(5 + 2048, 6 - 512), 0x1357);

    std::vector<uint16_t> src(1024 * 512);
    // The 16-bit values repeat every 64 rows, yet the first and last source rows still differ:
    // they start with 1 and 64513.
    std::iota(src.begin(), src.end(), uint16_t(1));
    sw_vram_transfer_in(0, 1, 1024, 512, src.data());  // the wrapping path
    EXPECT_EQ(at(0, 1), src[0]);
    EXPECT_EQ(at(1023, 511), src[510 * 1024 + 1023]);
    EXPECT_EQ(at(0, 0), src[511 * 1024]);  // the last row lands on row 0

    const uint16_t block[6] = {1, 2, 3, 4, 5, 6};
    // Columns are 1022, 1023 and 0, so the third and sixth values land in column 0.
    sw_vram_transfer_in(1022, 100, 3, 2, block);
    EXPECT_EQ(at(1022, 100), 1);
    EXPECT_EQ(at(1023, 100), 2);
    EXPECT_EQ(at(0, 100), 3);
    EXPECT_EQ(at(0, 101), 6);
    uint16_t out[6] = {};
    sw_vram_transfer_out(1022, 100, 3, 2, out);
    EXPECT_TRUE(std::equal(out, out + 6, block));
    sw_vram_transfer_out(1022, 100, 2, 1, out);  // no wrap: row copies
    EXPECT_EQ(out[1], 2);

    // Nothing happens for empty sizes or null buffers.
    sw_vram_transfer_in(0, 0, 0, 5, block);
    sw_vram_transfer_in(0, 0, 5, 5, nullptr);
    sw_vram_transfer_out(0, 0, -1, 5, out);
    EXPECT_EQ(at(0, 0), src[511 * 1024]);
}

TEST_P(SwVram, EveryWriterMarksTheRowsItChanges)
{
    track();
    sw_vram_transfer_in(0, 0, 1024, 512, vram.data());
    EXPECT_EQ(gpu_vram_dirty_row_count(), 512u);  // all rows in one step

    struct Case {
        const char* what;
        std::function<void()> write;
        std::vector<int> rows;
    };
    const uint16_t two[2] = {1, 2};
    // Rows are listed ascending even where the write wraps. The triangle leaves out its bottom row
    // 13, while the line includes both end rows; a rectangle clipped away entirely marks nothing.
    const Case cases[] = {
        {"fill", [] { sw_fill_rect(0, 510, 4, 4, 1); }, {0, 1, 510, 511}},
        {"copy", [] { sw_copy_rect(0, 0, 0, 7, 3, 2); }, {7, 8}},
        {"pixel", [] { sw_vram_write(3, 300, 1); }, {300}},
        {"transfer", [&] { sw_vram_transfer_in(5, 40, 1, 2, two); }, {40, 41}},
        {"wrapping transfer", [&] { sw_vram_transfer_in(1023, 20, 2, 1, two); }, {20}},
        {"triangle", [] { sw_draw_flat_triangle(0, 10, 8, 10, 0, 13, 1); }, {10, 11, 12}},
        {"rectangle", [] { sw_draw_flat_rect(0, 30, 4, 2, 1); }, {30, 31}},
        {"line", [] { sw_draw_line(0, 50, 4, 51, 1); }, {50, 51}},
        {"clipped away", [] { sw_draw_flat_rect(2000, 30, 4, 2, 1); }, {}},
    };
    for (const Case& c : cases) {
        gpu_vram_dirty_clear();
        c.write();
        EXPECT_EQ(dirty_rows(), c.rows) << c.what;
    }
}

TEST_P(SwVram, ScanOutWidensFiveBitChannelsAndIgnoresBit15)
{
    // A five-bit channel widens by repeating its top bits below: 1 gives 8, 16 gives 0x84 and 31
    // gives 0xFF. Red ends up in bits 16 to 23 and blue in the lowest byte.
    px(0, 0) = 0x7FFF;
    px(1, 0) = 0x0001;
    px(2, 0) = 0x8000 | rgb(0, 16, 31);
    px(1023, 1) = rgb(2, 0, 0);
    uint32_t out[2][4] = {};
    // The view starts at column 1023 and wraps, so (0, 0) appears at index 1. The pitch is in
    // bytes, and the result is the pixel count, 4 by 2.
    EXPECT_EQ(sw_render_display(&out[0][0], sizeof out[0], 1023, 0, 4, 2), 8);
    EXPECT_EQ(out[0][1], 0xFFFFFFFFu);
    EXPECT_EQ(out[0][2], 0xFF080000u);
    EXPECT_EQ(out[0][3], 0xFF0084FFu);
    EXPECT_EQ(out[1][0], 0xFF100000u);  // column 1023 of row 1
    EXPECT_EQ(sw_render_display(&out[0][0], 16, 0, 0, 0, 2), 0);

    // Without a high-resolution surface the hires form is the plain one.
    uint32_t hi[2][4] = {};
    EXPECT_EQ(sw_render_display_hires(&hi[0][0], sizeof hi[0], 1023, 0, 4, 2), 8);
    EXPECT_EQ(std::memcmp(hi, out, sizeof hi), 0);
}

SW_ISA_SUITE(SwVram);

}  // namespace
