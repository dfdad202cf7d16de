// The GPU timeline through its getters: the kept window after a wrap, the
// freeze that stops recording but keeps answering, and the kind names.
#include <gtest/gtest.h>

#include "debug/debug_hooks.h"

namespace {

// Records are addressed by a running number, not by slot. The ring is shared by the whole process
// and never cleared here, so a test takes the total as its base and counts on from it.
TEST(GpuTimeline, KeptWindowAfterAWrap)
{
    const uint64_t base = gpu_timeline_total();
    // One note more than the ring holds: number base is overwritten, and base + 1, noted with i =
    // 1, becomes the oldest kept.
    for (uint32_t i = 0; i < GPU_TIMELINE_RECORDS + 1; i++)
        gpu_timeline_note(9, i, ~i);
    GpuTimelineRecord r{};
    EXPECT_EQ(gpu_timeline_get(base, &r), 0);
    ASSERT_EQ(gpu_timeline_get(base + 1, &r), 1);
    EXPECT_EQ(r.a, 1u);
    EXPECT_EQ(r.b, ~1u);
    EXPECT_EQ(r.kind, 9);
    ASSERT_EQ(gpu_timeline_get(base + GPU_TIMELINE_RECORDS, &r), 1);
    EXPECT_EQ(r.a, GPU_TIMELINE_RECORDS);
    EXPECT_EQ(gpu_timeline_get(base + GPU_TIMELINE_RECORDS + 1, &r), 0);
    // This number is still held, so the 0 can come only from the null pointer.
    EXPECT_EQ(gpu_timeline_get(base + 1, nullptr), 0);
}

TEST(GpuTimeline, FrozenKeepsItsTotalAndStillAnswers)
{
    gpu_timeline_note(1, 1, 0);
    const uint64_t total = gpu_timeline_total();
    EXPECT_EQ(gpu_timeline_set_frozen(1), 1);
    gpu_timeline_note(6, 3, 0);
    EXPECT_EQ(gpu_timeline_total(), total);
    GpuTimelineRecord r{};
    ASSERT_EQ(gpu_timeline_get(total - 1, &r), 1);
    EXPECT_EQ(r.kind, 1);
    // The freeze is global state; left on, it would stop the notes of later tests.
    EXPECT_EQ(gpu_timeline_set_frozen(0), 0);
    gpu_timeline_note(6, 3, 0);
    EXPECT_EQ(gpu_timeline_total(), total + 1);
}

TEST(GpuTimeline, KindNames)
{
    EXPECT_STREQ(gpu_timeline_kind_name(0), "?");
    EXPECT_STREQ(gpu_timeline_kind_name(1), "vblank");
    EXPECT_STREQ(gpu_timeline_kind_name(7), "present_skip");
    EXPECT_STREQ(gpu_timeline_kind_name(9), "fill");
    EXPECT_STREQ(gpu_timeline_kind_name(10), "?");
}

}  // namespace
