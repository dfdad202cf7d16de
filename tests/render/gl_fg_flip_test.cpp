// Guest flips and in-between frames on llvmpipe: the replay's commands
// are fed to the render thread's execute callback on the test's thread,
// as the ring would, with the host clock injected, so that the plan and
// the phases of the in-between frames are the test's.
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
#include "tests/render/fg_scene.h"
#include "tests/render/gl_draw.h"

namespace {
uint64_t s_clock = 0;  // 0: the real clock
int32_t s_precise_x0 = 0, s_precise_calls = 0;
}

extern "C" uint64_t __real_rt_now_ns(void);
extern "C" uint64_t __wrap_rt_now_ns(void) { return s_clock ? s_clock : __real_rt_now_ns(); }
extern "C" void __real_sw_set_precise_triangle(int, int32_t, int32_t, int32_t, int32_t, int32_t, int32_t);
extern "C" void __wrap_sw_set_precise_triangle(int valid, int32_t x0, int32_t y0, int32_t x1, int32_t y1, int32_t x2,
                                               int32_t y2)
{
    if (valid)
        s_precise_x0 = x0, s_precise_calls++;
    __real_sw_set_precise_triangle(valid, x0, y0, x1, y1, x2, y2);
}

namespace {

constexpr uint64_t k_ms = 1000000;

void exec(uint16_t op, const std::vector<int32_t>& words)
{
    RtCommandHeader h{};
    h.opcode = op;
    h.payload = uint32_t(4 * words.size());
    gl_rth_exec(nullptr, &h, words.data());
}

void present(int x, int y, int w, int h)
{
    std::vector<int32_t> p(RTH_PRESENT_HEAD / 4, 0);
    const int32_t args[6] = {x, y, w, h, 0, 0};
    std::memcpy(&p[11], args, sizeof args);
    p[19] = 6;
    exec(RTH_PRESENT_VRAM, p);
}

// The scene (fg_scene.h) into the display buffer at y0, each triangle
// after its vertices' sources.
void draw_scene(double yaw, int y0)
{
    exec(RTH_DRAW_AREA, {0, y0, 319, y0 + 239});
    const kv_gl_test::FgScene sc = kv_gl_test::fg_scene(yaw, y0);
    const auto tri = [&](int a, int b, int c) {
        const int v[3] = {a, b, c};
        std::vector<int32_t> src(21);
        for (int k = 0; k < 3; k++) {
            src[k] = 1 + v[k];
            src[3 + 2 * k] = sc.sx[v[k]], src[4 + 2 * k] = sc.sy[v[k]];
            for (int w = 0; w < 3; w++)
                src[9 + 3 * k + w] = sc.cam[v[k]][w];
            src[18 + k] = int32_t(kv_gl_test::k_fg_h);
        }
        exec(RTH_FG_SOURCE, src);
        exec(RTH_FLAT_TRI, {sc.sx[a], sc.sy[a], sc.sx[b], sc.sy[b], sc.sx[c], sc.sy[c], 0x1F + a});
    };
    kv_gl_test::fg_scene_triangles(tri);
}

class GlFgFlip : public kv_gl_test::GlDraw {
protected:
    void SetUp() override
    {
        GlDraw::SetUp();
        init_at(1);
        s_fg_nbuf = 0;
        unsetenv("PSX_FRAME_GEN_FORCE");
        gl_renderer_set_frame_generation(1);
        gl_renderer_frame_gen_configure(144.0, 59.94);
        // Each test a while after the last: no cadence carries over.
        static uint64_t start = 0;
        start += 10000 * k_ms;
        s_clock = start;
        generated0 = s_fg_generated.load();
        real0 = s_fg_real_presents.load();
    }
    void TearDown() override
    {
        s_clock = 0;
        s_fg_pending = 0;
        gl_renderer_set_frame_generation(0);
        s_fg_nbuf = 0;
        GlDraw::TearDown();
    }
    uint64_t generated0 = 0, real0 = 0;
};

TEST_F(GlFgFlip, APanAt144HzIsShownAfterTheInBetweenFramesLeadingUpToIt)
{
    present(0, 0, 320, 240);
    present(0, 256, 320, 240);
    draw_scene(0, 0);
    s_clock += 16 * k_ms;
    const uint64_t flips = s_fg_flips;
    present(0, 0, 320, 240);
    EXPECT_STREQ(s_fg_noplan_why, "older list invalid");
    const uint64_t swaps = s_swaps_total;
    draw_scene(0.03, 256);
    s_clock += 16 * k_ms;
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
        s_clock = t;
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
    s_precise_calls = 0;
    present(0, 256, 320, 240);
    ASSERT_EQ(s_fg_pending, 1) << s_fg_noplan_why;
    ASSERT_EQ(s_fg_generated.load(), generated0 + 1);
    ASSERT_EQ(s_precise_calls, 1);
    const double x0 = s_precise_x0 / 65536.0;
    EXPECT_GT(x0, 10.0);
    EXPECT_LT(x0, 20.0);
    EXPECT_NE(s_precise_x0 % 65536, 0) << "between whole pixels";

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
