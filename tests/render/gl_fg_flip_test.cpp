// Guest flips and in-between frames on llvmpipe, fed as gl_fg_feed.h
// describes.
#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <string>
#include <vector>

#include "render/framegen/fg_flip.h"
#include "render/framegen/fg_record.h"
#include "render/framegen/fg_replay.h"
#include "render/framegen/fg_state.h"
#include "render/framegen/frame_generation.h"
#include "render/gl/gl_rt.h"
#include "tests/render/gl_fg_feed.h"
#include "tests/render/gl_fg_keep.h"
#include "tests/render/gl_draw.h"

namespace {

using kv_gl_test::k_ms;

void exec(uint16_t op, const std::vector<int32_t>& words) { kv_gl_test::fg_exec(op, words); }
void present(int x, int y, int w, int h) { kv_gl_test::fg_present(x, y, w, h); }
void draw_scene(double yaw, int y0) { kv_gl_test::fg_draw_scene(yaw, y0); }

class GlFgFlip : public kv_gl_test::GlDraw {
protected:
    void SetUp() override
    {
        GlDraw::SetUp();
        init_at(1);
        // The drawing state is the GPU's, not the renderer's: it outlives a
        // context, and the frames here draw without setting it.
        reset_state(GL_BACKEND);
        s_fg_nbuf = 0;
        unsetenv("PSX_FRAME_GEN_FORCE");
        gl_renderer_set_frame_generation(1);
        gl_renderer_frame_gen_configure(144.0, 59.94);
        // Each test a while after the last: no cadence carries over.
        static uint64_t start = 0;
        start += 10000 * k_ms;
        kv_gl_test::g_fg_clock = start;
        generated0 = s_fg_generated.load();
        real0 = s_fg_real_presents.load();
    }
    void TearDown() override
    {
        kv_gl_test::g_fg_clock = 0;
        s_fg_pending = 0;
        gl_renderer_set_frame_generation(0);
        s_fg_nbuf = 0;
        keep.restore();
        GlDraw::TearDown();
    }
    const kv_gl_test::FgThrottleKeep keep;
    uint64_t generated0 = 0, real0 = 0;
};

TEST_F(GlFgFlip, APanAt144HzIsShownAfterTheInBetweenFramesLeadingUpToIt)
{
    present(0, 0, 320, 240);
    present(0, 256, 320, 240);
    draw_scene(0, 0);
    kv_gl_test::g_fg_clock += 16 * k_ms;
    const uint64_t flips = s_fg_flips;
    present(0, 0, 320, 240);
    EXPECT_STREQ(s_fg_noplan_why, "older list invalid");
    const uint64_t swaps = s_swaps_total;
    draw_scene(0.03, 256);
    kv_gl_test::g_fg_clock += 16 * k_ms;
    present(0, 256, 320, 240);
    ASSERT_STREQ(s_fg_noplan_why, "") << "the pair is usable";
    EXPECT_EQ(s_fg_last_slots, 3) << "a 59.94 Hz frame covers three 144 Hz refreshes";
    ASSERT_GE(s_fg_last_n, 1) << s_fg_reject_why;
    EXPECT_EQ(s_fg_fit.ok, 1);
    EXPECT_EQ(s_fg_pending, 1) << "the real frame is held";
    EXPECT_EQ(s_fg_generated.load(), generated0 + 1) << "the first in-between frame is shown at once";
    EXPECT_EQ(s_fg_real_presents.load(), real0);
    EXPECT_EQ(s_swaps_total, swaps + 1) << "only the in-between frame was swapped: the real one is kept";

    // A tick before its deadline returns the deadline and draws nothing.
    const uint64_t due = s_fg_due;
    EXPECT_EQ(fg_tick(nullptr, due - 1), due);
    EXPECT_EQ(s_fg_generated.load(), generated0 + 1);
    // At the deadlines the rest are drawn, then the held frame is shown.
    uint64_t t = due;
    for (int i = 0; i < 8 && s_fg_pending; i++) {
        kv_gl_test::g_fg_clock = t;
        const uint64_t next = fg_tick(nullptr, t);
        if (!next)
            break;
        t = next;
    }
    EXPECT_EQ(s_fg_pending, 0);
    EXPECT_EQ(s_fg_generated.load(), generated0 + uint64_t(s_fg_last_n));
    EXPECT_EQ(s_fg_real_presents.load(), real0 + 1);
    EXPECT_EQ(s_fg_flips, flips + 2);

    char json[4096];
    ASSERT_GT(gl_renderer_frame_gen_json(json, sizeof json), 0);
    const std::string j = json;
    EXPECT_NE(j.find("\"enabled\":1"), std::string::npos) << j;
    EXPECT_NE(j.find("\"verdict_ok\":1"), std::string::npos) << j;
}

TEST_F(GlFgFlip, AHeightChangeIsReportedAndTheRealFramePresentedAtOnce)
{
    present(0, 0, 320, 240);
    present(0, 256, 320, 240);
    draw_scene(0, 0);
    present(0, 0, 320, 240);
    present(0, 256, 320, 240);  // nothing drawn there: not this pair's newer
    EXPECT_STREQ(s_fg_noplan_why, "newer list is another buffer");
    draw_scene(0.03, 0);
    const uint64_t swaps = s_swaps_total;
    present(0, 0, 320, 224);
    EXPECT_STREQ(s_fg_noplan_why, "display size changed 320x240@0,0 -> 320x224@0,0");
    EXPECT_EQ(s_fg_last_n, 0);
    EXPECT_EQ(s_fg_pending, 0);
    EXPECT_EQ(s_swaps_total, swaps + 1) << "presented as without frame generation";
}

TEST_F(GlFgFlip, ARepeatedPresentOnlyCountsWhileASequenceIsPending)
{
    present(0, 0, 320, 240);
    present(0, 256, 320, 240);
    draw_scene(0, 0);
    present(0, 0, 320, 240);
    draw_scene(0.03, 256);
    present(0, 256, 320, 240);
    ASSERT_EQ(s_fg_pending, 1) << s_fg_noplan_why << s_fg_reject_why;
    const uint64_t swaps = s_swaps_total, dups = s_fg_dups;
    present(0, 256, 320, 240);
    EXPECT_EQ(s_fg_dups, dups + 1);
    EXPECT_EQ(s_swaps_total, swaps) << "swallowed";
    EXPECT_EQ(s_fg_pending, 1);
    // The next flip ends the sequence with the held frame first.
    const uint64_t real = s_fg_real_presents.load(), flushed = s_fg_flushed;
    const bool left = s_fg_k <= s_fg_n;
    present(0, 0, 320, 240);
    EXPECT_EQ(s_fg_real_presents.load(), real + 1);
    EXPECT_EQ(s_fg_flushed, flushed + (left ? 1u : 0u)) << "counted when in-between frames were left";
}

// A renderer started again in the same process (a renderer switch, a
// context lost and made again) plans with what its own frames cost: a
// slow scene and a slow swap measured on the context before leave no
// trace. Frame generation itself stays on, as the user asked.
TEST_F(GlFgFlip, AContextMadeAgainPlansWithoutTheCostsMeasuredBeforeIt)
{
    // A 40 ms real frame, its CPU time taken at once (no GPU timer), and a
    // 10 ms swap.
    setenv("PSX_DYNRES_GPU_TIMER", "0", 1);
    exec(RTH_DRAW_AREA, {0, 0, 319, 239});
    kv_gl_test::g_fg_clock += 40 * k_ms;
    exec(RTH_FRAME_BOUNDARY, {0});
    unsetenv("PSX_DYNRES_GPU_TIMER");
    ASSERT_GT(s_fg_real_ema, 0.035);
    s_fg_swap_ema = 0.010;

    gl_renderer_shutdown();
    init_at(1);
    reset_state(GL_BACKEND);
    ASSERT_EQ(gl_renderer_frame_generation(), 1);
    EXPECT_EQ(s_fg_real_ema, 0.0);
    EXPECT_EQ(s_fg_real_gpu_ema, 0.0);
    EXPECT_EQ(s_fg_swap_ema, 0.0);
    present(0, 0, 320, 240);
    present(0, 256, 320, 240);
    draw_scene(0, 0);
    kv_gl_test::g_fg_clock += 16 * k_ms;
    present(0, 0, 320, 240);
    draw_scene(0.03, 256);
    kv_gl_test::g_fg_clock += 16 * k_ms;
    present(0, 256, 320, 240);
    ASSERT_STREQ(s_fg_noplan_why, "");
    EXPECT_GE(s_fg_last_n, 1) << "room for in-between frames";
    EXPECT_EQ(s_fg_pending, 1);
    EXPECT_EQ(s_fg_generated.load(), generated0 + 1);
}

// A frame that begins by clearing its buffer: the in-between frame keeps
// the newer real frame's picture as its background and draws only what
// moved over it, a flat triangle half-way between its two positions, at
// positions finer than a pixel.
TEST_F(GlFgFlip, TheClearsAFrameBeginsWithAreNotReplayed)
{
    setenv("PSX_FRAME_GEN_FORCE", "1", 1);  // no sources: the camera cannot be fitted
    gl_renderer_set_frame_generation(1);
    unsetenv("PSX_FRAME_GEN_FORCE");
    constexpr int k_blue = 0x7C00, k_green = 0x03E0;
    present(0, 0, 320, 240);
    present(0, 256, 320, 240);
    exec(RTH_DRAW_AREA, {0, 0, 319, 239});
    exec(RTH_FILL, {0, 0, 320, 240, k_blue});
    exec(RTH_FLAT_TRI, {10, 10, 60, 10, 10, 60, k_green});
    present(0, 0, 320, 240);
    exec(RTH_DRAW_AREA, {0, 256, 319, 495});
    exec(RTH_FILL, {0, 256, 320, 240, k_blue});
    exec(RTH_FLAT_TRI, {20, 266, 70, 266, 20, 316, k_green});
    kv_gl_test::g_fg_precise_calls = 0;
    present(0, 256, 320, 240);
    ASSERT_EQ(s_fg_pending, 1) << s_fg_noplan_why;
    ASSERT_EQ(s_fg_generated.load(), generated0 + 1);
    ASSERT_EQ(kv_gl_test::g_fg_precise_calls, 1);
    const double x0 = kv_gl_test::g_fg_precise_x0 / 65536.0;
    EXPECT_GT(x0, 10.0);
    EXPECT_LT(x0, 20.0);
    EXPECT_NE(kv_gl_test::g_fg_precise_x0 % 65536, 0) << "between whole pixels";

    const std::vector<uint8_t> gen = kv_gl_test::texture<uint8_t>(s_fg_hr_tex, GL_RGBA, GL_UNSIGNED_BYTE, 4);
    const auto at = [&](int x, int y) { return &gen[4 * (size_t(y) * 1024 + x)]; };
    // Inside the newer frame's triangle, outside the in-between one: the
    // copied background, not the clear colour.
    EXPECT_GT(at(68, 267)[1], 200);
    EXPECT_LT(at(68, 267)[2], 50);
    // Inside the in-between triangle.
    EXPECT_GT(at(int(x0) + 1, 300)[1], 200);
    EXPECT_LT(at(200, 400)[1], 50) << "the rest is the newer frame's clear";
    EXPECT_GT(at(200, 400)[2], 200);
}

}  // namespace
