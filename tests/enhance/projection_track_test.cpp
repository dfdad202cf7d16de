// Projection sets fed the way the GTE feeds its hook: a CPU context whose
// control registers hold the camera and whose data registers hold the
// input vertices, and the render-pass flag set by hand. Pairing between
// frames, replay at a phase, the order identical projections are consumed
// in, and the hook's arming and disarming.
#include <gtest/gtest.h>

#include <cstring>
#include <initializer_list>

#include "enhance/projection_track.h"
#include "runtime/core/gte.h"
#include "runtime/core/psx_timing.h"

namespace {

constexpr uint32_t k_rtps = 0x00180001u, k_rtpt = 0x00280030u;

class Projection : public ::testing::Test {
protected:
    void SetUp() override
    {
        std::memset(&ctx, 0, sizeof ctx);
        camera(0, 0, 1000);
        ctx.gte_data[0] = 0x00100020u;  // VXY0
        ctx.gte_data[1] = 0x40;         // VZ0
        ctx.gpr[31] = 0x80012340u;
        set = psx_projection_create(8);
        ASSERT_NE(set, nullptr);
    }
    void TearDown() override
    {
        g_psx_render_pass_active = 0;
        psx_projection_destroy(set);
        EXPECT_EQ(g_psx_projection_command, nullptr);
    }

    // An identity rotation and a translation.
    void camera(int32_t tx, int32_t ty, int32_t tz)
    {
        ctx.gte_ctrl[0] = 0x1000;
        ctx.gte_ctrl[1] = 0;
        ctx.gte_ctrl[2] = 0x1000;
        ctx.gte_ctrl[3] = 0;
        ctx.gte_ctrl[4] = 0x1000;
        ctx.gte_ctrl[5] = uint32_t(tx);
        ctx.gte_ctrl[6] = uint32_t(ty);
        ctx.gte_ctrl[7] = uint32_t(tz);
    }

    // The GTE's call for one command: the hook's answer, the translation x
    // it left, and the camera put back as the GTE does.
    struct Call {
        int replaced;
        int32_t tx;
    };
    Call project(uint32_t command = k_rtps)
    {
        if (!g_psx_projection_command)
            return {0, int32_t(ctx.gte_ctrl[5])};
        uint32_t saved[8];
        std::memcpy(saved, ctx.gte_ctrl, sizeof saved);
        const int r = g_psx_projection_command(&ctx, command, 1);
        const Call c{r, int32_t(ctx.gte_ctrl[5])};
        std::memcpy(ctx.gte_ctrl, saved, sizeof saved);
        return c;
    }

    // A frame of projections at the translation tx, n times each.
    void frame(int32_t tx, int n = 1, uint32_t delta = 1, double max_move = 1000.0)
    {
        camera(tx, 0, 1000);
        psx_projection_capture_begin(set);
        for (int i = 0; i < n; i++)
            project();
        psx_projection_capture_end(set, delta, max_move);
    }

    // A frame of one projection at each translation x in turn.
    void frame_at(std::initializer_list<int32_t> txs)
    {
        psx_projection_capture_begin(set);
        for (int32_t tx : txs) {
            camera(tx, 0, 1000);
            project();
        }
        psx_projection_capture_end(set, 1, 1000.0);
    }

    PSXProjectionStats stats()
    {
        PSXProjectionStats st;
        psx_projection_stats(set, &st);
        return st;
    }

    CPUState ctx;
    PSXProjectionSet* set = nullptr;
};

TEST_F(Projection, APassMeetingItsRecordedTwinGetsTheCameraBlendedAtItsPhase)
{
    frame(100);
    EXPECT_EQ(stats().unmatched, 1u) << "no previous frame";
    frame(200);
    PSXProjectionStats st = stats();
    EXPECT_EQ(st.captured, 1u);
    EXPECT_EQ(st.blended, 1u);
    EXPECT_EQ(st.moved, 1u);

    g_psx_render_pass_active = 1;
    EXPECT_DOUBLE_EQ(psx_projection_replay_begin(set, 16384), 0.25);
    const Call c = project();
    EXPECT_EQ(c.replaced, 1);
    EXPECT_EQ(c.tx, 125);
    EXPECT_EQ(project().replaced, 0) << "each record replays once a pass";
    psx_projection_replay_end(set);
    EXPECT_EQ(stats().replays, 1u);
    EXPECT_EQ(g_psx_projection_command, nullptr);

    // Another vertex, or a camera that is not the recorded one, is not
    // its twin.
    psx_projection_replay_begin(set, 32768);
    ctx.gte_data[0] = 0x00100021u;
    EXPECT_EQ(project().replaced, 0);
    ctx.gte_data[0] = 0x00100020u;
    camera(201, 0, 1000);
    EXPECT_EQ(project().replaced, 0);
    camera(200, 0, 1000);
    EXPECT_EQ(project(k_rtpt).replaced, 0) << "RTPT is keyed by its three vertices";
    EXPECT_EQ(project().tx, 150);
    psx_projection_replay_end(set);
}

TEST_F(Projection, IdenticalProjectionsAreConsumedInRecordingOrder)
{
    // The same model twice a frame: frame 1 at 0 and 40, frame 2 at 10
    // and 50. Each record pairs with the nearest unused one of its key.
    frame_at({0, 40});
    frame_at({10, 50});
    EXPECT_EQ(stats().blended, 2u);

    g_psx_render_pass_active = 1;
    psx_projection_replay_begin(set, 32768);
    camera(10, 0, 1000);
    EXPECT_EQ(project().tx, 5);
    camera(50, 0, 1000);
    EXPECT_EQ(project().tx, 45);
    psx_projection_replay_end(set);

    // With identical cameras too, the first call takes the first record.
    g_psx_render_pass_active = 0;
    frame(300, 2);
    frame(400, 2);
    g_psx_render_pass_active = 1;
    psx_projection_replay_begin(set, 32768);
    EXPECT_EQ(project().replaced, 1);
    EXPECT_EQ(project().replaced, 1);
    EXPECT_EQ(project().replaced, 0) << "both records consumed";
    EXPECT_EQ(stats().replays, 2u);
    psx_projection_replay_end(set);
}

TEST_F(Projection, AJumpBeyondTheLimitOrAFrameGapOutsideOneToEightPairsNothing)
{
    frame(0);
    frame(5000, 1, 1, 1000.0);
    EXPECT_EQ(stats().rejected, 1u);
    EXPECT_EQ(stats().blended, 0u);
    g_psx_render_pass_active = 1;
    psx_projection_replay_begin(set, 32768);
    EXPECT_EQ(project().replaced, 0) << "the unpaired projection keeps the GTE's camera";
    psx_projection_replay_end(set);
    g_psx_render_pass_active = 0;

    for (const uint32_t delta : {0u, 9u}) {
        SCOPED_TRACE(delta);
        frame(0);
        frame(10, 1, delta);
        EXPECT_EQ(stats().unmatched, 1u);
        EXPECT_EQ(stats().blended, 0u);
    }
}

TEST_F(Projection, AnOverflowStopsRecordingAndPairsNeitherThisFrameNorTheNext)
{
    frame(0, 3);
    frame(10, 9);
    EXPECT_EQ(stats().captured, 8u);
    EXPECT_EQ(stats().overflow, 1u);
    EXPECT_EQ(stats().unmatched, 8u);
    frame(20, 3);
    EXPECT_EQ(stats().unmatched, 3u) << "the overflowed frame is no previous frame";
    frame(30, 3);
    EXPECT_EQ(stats().blended, 3u);
}

TEST_F(Projection, TheHookArmsOnlyWhereItMayAndDisarmsAfterAPass)
{
    frame(0);
    frame(10);
    // Replay outside a pass arms nothing.
    EXPECT_DOUBLE_EQ(psx_projection_replay_begin(set, 70000), 1.0);
    EXPECT_EQ(g_psx_projection_command, nullptr);
    // A capture begun inside a pass is ignored.
    g_psx_render_pass_active = 1;
    psx_projection_capture_begin(set);
    EXPECT_EQ(g_psx_projection_command, nullptr);
    EXPECT_EQ(stats().captured, 1u);
    // A projection after the pass, replay still armed, disarms it.
    psx_projection_replay_begin(set, 32768);
    g_psx_render_pass_active = 0;
    EXPECT_EQ(project().replaced, 0);
    EXPECT_EQ(g_psx_projection_command, nullptr);
    // Commands other than RTPS and RTPT are never answered.
    g_psx_render_pass_active = 1;
    psx_projection_replay_begin(set, 32768);
    EXPECT_EQ(project(0x0140006u).replaced, 0);
    EXPECT_EQ(project().replaced, 1);
    // The session's reset clears every set and the hook.
    psx_projection_reset_session();
    EXPECT_EQ(g_psx_projection_command, nullptr);
    EXPECT_EQ(stats().captured, 0u);
    EXPECT_EQ(psx_projection_create(0), nullptr);
    EXPECT_EQ(psx_projection_create(PSX_PROJECTION_CAPACITY_MAX + 1), nullptr);
}

}  // namespace
