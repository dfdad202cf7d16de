// The 4:3 decision from the frame's evidence (projection counts, polygons
// overhanging the 4:3 screen, movies, mod callbacks) with its holds.
#include <gtest/gtest.h>

#include "runtime/core/gte.h"
#include "runtime/mdec/mdec.h"
#include "tests/enhance/widescreen_frames.h"

namespace {

using namespace wstest;

int g_native = 0, g_retained = 0, g_calls = 0;
int native_pred() { return g_calls++, g_native; }
int retained_pred() { return g_retained; }

class WidescreenGate : public ::testing::Test {
protected:
    void SetUp() override
    {
        mdec_init();
        start_scene();
    }
    void TearDown() override
    {
        gpu_ws_set_native_scene_predicate(nullptr);
        psx_mod_set_retained_scene_predicate(nullptr);
        gpu_ws_set_full_2d(0);
        gpu_ws_set_precise_nclip(0);
        gpu_ws_set_margin_override(-1);
        end_scene();
    }
    static void next_frame() { s_frame_count++; }
};

TEST_F(WidescreenGate, SixteenRtptInAFrameMarkItAWorldFrame)
{
    WsGateDebug d{};
    next_frame();
    const uint32_t f = static_cast<uint32_t>(s_frame_count);
    for (int i = 0; i < 15; i++)
        psx_ws_note_gte_project(3);
    gpu_ws_get_gate_debug(&d);
    EXPECT_EQ(d.gte_count, 45u);
    EXPECT_NE(d.last_world3d_stamp, f) << "15 RTPT";
    psx_ws_note_gte_project(3);
    gpu_ws_get_gate_debug(&d);
    EXPECT_EQ(d.last_world3d_stamp, f) << "16 RTPT";
    EXPECT_NE(d.sust_world3d_stamp, f);

    next_frame();
    psx_ws_note_gte_project(1);
    gpu_ws_get_gate_debug(&d);
    EXPECT_EQ(d.gte_prev_verts, 48u);
    for (int i = 0; i < 16; i++)
        psx_ws_note_gte_project(3);
    gpu_ws_get_gate_debug(&d);
    EXPECT_EQ(d.sust_world3d_stamp, f + 1) << "a second such frame in a row";

    s_frame_count += 2;
    psx_ws_note_gte_project(1);
    gpu_ws_get_gate_debug(&d);
    EXPECT_EQ(d.gte_prev_verts, 0u) << "the frame before had none";

    // The GTE notes its projections while widescreen is on, and only then.
    CPUState ctx{};
    const auto project = [&](int n) {
        next_frame();
        for (int i = 0; i < n; i++)
            gte_execute(&ctx, 0x00080030u);  // RTPT
        gpu_ws_get_gate_debug(&d);
        return d.last_world3d_stamp == static_cast<uint32_t>(s_frame_count);
    };
    EXPECT_FALSE(project(15));
    EXPECT_TRUE(project(16));
    gpu_ws_configure(16, 9, 0, 0, WS_MODE_OFF);
    EXPECT_FALSE(project(16));
}

TEST_F(WidescreenGate, OverhangInTwoFramesWidensAndTheHoldEndsSevenFramesAfterTheLast)
{
    EXPECT_EQ(frame_with(0), 1);
    EXPECT_EQ(frame_with(4), 1) << "one frame is no evidence";
    EXPECT_EQ(frame_with(3), 1) << "three do not stamp";
    EXPECT_EQ(frame_with(4), 1);
    next_frame();
    triangles(6, 10, 300);  // inside the screen plus 24
    triangles(2, 10, 345);
    EXPECT_EQ(gpu_ws_present_native_43(), 1) << "nothing overhangs past 344";
    triangles(4, 10, 345);
    EXPECT_EQ(gpu_ws_present_native_43(), 0) << "right edge, second frame";
    EXPECT_EQ(psx_ws_x_margin(), 53);

    // Widened through 6 frames of the stamp and 6 of the hold after them.
    for (int i = 1; i <= 12; i++)
        EXPECT_EQ(frame_with(0), 0) << i;
    EXPECT_EQ(frame_with(0), 1);

    // Again, now with a world of projected vertices: the hold lasts while
    // more than 47 vertices a frame keep being projected.
    frame_with(4);
    EXPECT_EQ(frame_with(4), 0);
    for (int i = 1; i <= 30; i++) {
        next_frame();
        psx_ws_note_gte_project(48);
        EXPECT_EQ(gpu_ws_present_native_43(), 0) << i;
    }
    // Two frames still count as the world's, then the hold's seven.
    for (int i = 1; i <= 8; i++)
        EXPECT_EQ(frame_with(0), 0) << i;
    EXPECT_EQ(frame_with(0), 1);
}

TEST_F(WidescreenGate, AFrameCounterRunningBackwardsDropsTheHold)
{
    frame_with(4);
    ASSERT_EQ(frame_with(4), 0);
    s_frame_count -= 50;  // an older state loaded
    EXPECT_EQ(gpu_ws_present_native_43(), 1);
    EXPECT_EQ(frame_with(0), 1);
}

TEST_F(WidescreenGate, TaggedPolygonsAreNoEvidence)
{
    // Packets of overhanging triangles, each tagged by a sprite anchor and
    // sent through the GPU with their guest address.
    gpu_ws_configure(16, 9, k_anchor, 0, WS_MODE_SCALED);
    constexpr uint32_t base = 0x80050000u;
    for (int f = 0; f < 3; f++) {
        next_frame();
        for (uint32_t i = 0; i < 4; i++) {
            const uint32_t p = base + 32u * i;
            put_word(p, 0x04FFFFFFu);
            put_word(p + 4, 0x20FFFFFFu);
            put_word(p + 8, vertex(-100, 0));
            put_word(p + 12, vertex(50, 0));
            put_word(p + 16, vertex(0, 50));
            CPUState cpu{};
            cpu.gpr[4] = p;
            psx_ws_sprite_tag(&cpu);
            gpu_set_gp0_source(p + 4);
            for (uint32_t w = 1; w <= 4; w++)
                gpu_write_gp0(psx_read_word(p + 4 * w));
            gpu_set_gp0_source(0xFFFFFFFFu);
        }
        EXPECT_EQ(gpu_ws_present_native_43(), 1) << f;
    }
}

TEST_F(WidescreenGate, AColourDecodeMakesTheFrameAMovie)
{
    gpu_ws_set_full_2d(1);
    next_frame();
    ASSERT_EQ(gpu_ws_present_native_43(), 0);
    // One 15-bit colour macroblock: six blocks of a DC term and its end.
    mdec_write(MDEC_DATA_ADDR, 0x38000006u);
    for (int i = 0; i < 6; i++)
        mdec_write(MDEC_DATA_ADDR, 0xFE000400u);
    ASSERT_EQ(mdec_get_decode_count(), 1u);
    EXPECT_EQ(gpu_ws_present_native_43(), 0) << "asked once a frame";
    next_frame();
    EXPECT_EQ(gpu_ws_present_native_43(), 1);
    EXPECT_EQ(psx_ws_x_margin(), 0);
}

TEST_F(WidescreenGate, CallbacksForceRetainOrStayUnasked)
{
    gpu_ws_set_native_scene_predicate(native_pred);
    gpu_ws_configure(16, 9, 0, 0, WS_MODE_OFF);
    g_calls = 0;
    EXPECT_EQ(gpu_ws_present_native_43(), 0);
    EXPECT_EQ(g_calls, 0) << "widescreen off asks nobody";
    gpu_ws_configure(16, 9, 0, 0, WS_MODE_NATIVE_WIDE);
    gpu_ws_set_full_2d(1);
    g_native = 1;
    EXPECT_EQ(gpu_ws_present_native_43(), 1);
    g_native = 0;
    EXPECT_EQ(gpu_ws_present_native_43(), 0);

    // A retained scene keeps the decision of before it while the display
    // origin stays.
    psx_mod_set_retained_scene_predicate(retained_pred);
    g_retained = 0;
    next_frame();
    EXPECT_EQ(gpu_ws_present_native_43(), 0);
    g_retained = 1;
    EXPECT_EQ(gpu_ws_present_native_43(), 0);
    gpu_ws_set_full_2d(0);
    const int32_t other = 2;
    gpu_ws_set_gameplay_state_gate(k_gate_addr, &other, 1);  // a menu now: would be 4:3
    g_retained = 2;
    EXPECT_EQ(gpu_ws_present_native_43(), 0) << "held";
    gpu_write_gp1(0x05000000u | (100u << 10));  // display origin moves
    EXPECT_EQ(gpu_ws_present_native_43(), 1);
}

TEST_F(WidescreenGate, PreciseNclipFollowsTheMargin)
{
    gpu_ws_set_full_2d(1);
    EXPECT_EQ(gpu_ws_precise_nclip_enabled(), 0) << "not configured";
    EXPECT_EQ(gpu_ws_set_precise_nclip(7), 1);
    EXPECT_EQ(gpu_ws_precise_nclip_enabled(), 1);
    gpu_ws_set_margin_override(0);
    EXPECT_EQ(gpu_ws_precise_nclip_enabled(), 0);
    gpu_ws_set_margin_override(-1);
    gpu_ws_configure(4, 3, 0, 0, WS_MODE_SCALED);
    EXPECT_EQ(gpu_ws_precise_nclip_enabled(), 0);
}

}  // namespace
