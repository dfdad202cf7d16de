// VRAM dirty rows: the record a VRAM mirror synchronises against. Off, it
// reports everything changed whatever is marked or cleared; on, it reports
// exactly the rows marked since the last clear, wrapping at row 512.
#include <gtest/gtest.h>

#include <cstdlib>

#include "runtime/gpu/gpu.h"

namespace {

class VramDirty : public ::testing::Test {
protected:
    // Tracking is global to the process, so it is switched off again after each test.
    void TearDown() override { gpu_vram_dirty_set_tracking(0); }
    // Reads the raw mask, 64 rows to a word: row 510 is bit 62 of word 7. It bypasses the count
    // and any queries, which report all rows while tracking is off.
    static bool row(uint32_t r) { return (gpu_vram_dirty_mask()[r >> 6] >> (r & 63)) & 1u; }
};

TEST_F(VramDirty, OffEveryQueryReportsAllRows)
{
    gpu_vram_dirty_set_tracking(0);
    gpu_vram_dirty_clear();
    EXPECT_EQ(gpu_vram_dirty_row_count(), 512u);
    EXPECT_EQ(gpu_vram_dirty_any(), 1);
    gpu_vram_dirty_mark_rect(0, 5, 1, 1);
    EXPECT_FALSE(row(5)) << "marking is skipped while off";
}

TEST_F(VramDirty, TurningOnMarksEverythingUntilTheFirstClear)
{
    // Any non-zero value switches tracking on, and it reads back as 1. Marks made while off were
    // not recorded, so a mirror has to begin with every row dirty.
    EXPECT_EQ(gpu_vram_dirty_set_tracking(7), 1);
    EXPECT_EQ(gpu_vram_dirty_tracking(), 1);
    EXPECT_EQ(gpu_vram_dirty_row_count(), 512u);
    gpu_vram_dirty_clear();
    EXPECT_EQ(gpu_vram_dirty_row_count(), 0u);
    EXPECT_EQ(gpu_vram_dirty_any(), 0);
}

TEST_F(VramDirty, RectanglesAndRowRunsWrapAtTheBottom)
{
    gpu_vram_dirty_set_tracking(1);
    gpu_vram_dirty_clear();
    // Rows 510 to 513 wrap to 510, 511, 0 and 1. Only rows are recorded, so the x position does
    // not matter, though a width of zero makes the rectangle empty.
    gpu_vram_dirty_mark_rect(900, 510, 10, 4);
    EXPECT_EQ(gpu_vram_dirty_row_count(), 4u);
    for (uint32_t r : {510u, 511u, 0u, 1u})
        EXPECT_TRUE(row(r)) << r;
    gpu_vram_dirty_mark_rect(0, 100, 0, 10);
    gpu_vram_dirty_mark_rect(0, 100, 10, 0);
    EXPECT_EQ(gpu_vram_dirty_row_count(), 4u) << "an empty rectangle marks nothing";
    gpu_vram_dirty_mark_rows(1023, 2);  // rows 511 and 0 again, then nothing new
    EXPECT_EQ(gpu_vram_dirty_row_count(), 4u);
    gpu_vram_dirty_mark_rows(200, 0);
    EXPECT_EQ(gpu_vram_dirty_any(), 1);
    EXPECT_EQ(gpu_vram_dirty_row_count(), 4u);
}

TEST_F(VramDirty, MarkingAWholeFrameLeavesTheMaskIncompleteUntilTheNextClear)
{
    gpu_vram_dirty_set_tracking(1);
    // Three ways to mark a whole frame: a rectangle 512 rows high, a run of 600 rows, and
    // mark_all. The run is longer than the frame and must still count 512, not 600.
    for (int which = 0; which < 3; which++) {
        gpu_vram_dirty_clear();
        if (which == 0)
            gpu_vram_dirty_mark_rect(0, 3, 1, 512);
        else if (which == 1)
            gpu_vram_dirty_mark_rows(3, 600);
        else
            gpu_vram_dirty_mark_all();
        EXPECT_EQ(gpu_vram_dirty_row_count(), 512u) << which;
        // One clear must undo the whole-frame mark completely, whichever call made it.
        gpu_vram_dirty_clear();
        EXPECT_EQ(gpu_vram_dirty_row_count(), 0u) << which;
    }
}

TEST(VramDirtyVerify, OnlyANonEmptyValueNotStartingWithZeroSwitchesItOn)
{
    // The answer is read once per process, so each value runs in its own child.
    struct Case {
        const char* value;
        // The answer expected from the first query; nullptr as the value stands for an unset
        // variable.
        int want;
    };
    for (Case c : {Case{"0", 0}, Case{"", 0}, Case{"0yes", 0}, Case{"1", 1}, Case{"yes", 1}, Case{nullptr, 0}}) {
        // The child asks once, sets the variable to give the opposite answer and asks again; it
        // exits with 0 only if both answers match the expected one. For "0yes" the first answer is
        // 0, the variable becomes "1", and the second must still be 0. The parent must not ask
        // beforehand, since a forked child would inherit the stored answer.
        EXPECT_EXIT(
            {
                if (c.value)
                    setenv("PSX_NET_VRAM_DIRTY_VERIFY", c.value, 1);
                else
                    unsetenv("PSX_NET_VRAM_DIRTY_VERIFY");
                const int first = gpu_vram_dirty_verify_enabled();
                setenv("PSX_NET_VRAM_DIRTY_VERIFY", c.want ? "0" : "1", 1);
                std::exit(first == c.want && gpu_vram_dirty_verify_enabled() == first ? 0 : 1);
            },
            ::testing::ExitedWithCode(0), "")
            << (c.value ? c.value : "(unset)");
    }
}

}  // namespace
