// Stereo pairs and projection replay through the whole machine: each eye a
// render pass whose callback moves the GTE's camera and runs a span of a
// guest program (interpreted); the renderer's half is
// render_pass_gl_double.cpp and the host clock the test's own, so that a
// pair costs what the test says. Verification is on for the process.
#include <gtest/gtest.h>

#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "debug/debug_server_internal.h"
#include "enhance/projection_track.h"
#include "render/framegen/render_stereo.h"
#include "runtime/core/gte.h"
#include "runtime/core/psx_dirty_dispatch.h"
#include "runtime/core/psx_memory.h"
#include "runtime/core/psx_timing.h"
#include "runtime/gpu/gpu.h"
#include "tests/guest/render_pass_gl_double.h"
#include "tests/harness/guest_harness.h"

namespace {

uint64_t g_now_ns = 1;

}  // namespace

extern "C" uint64_t __wrap_gl_renderer_perf_ticks(void) { return g_now_ns; }

namespace {

using guest::Machine;

const bool k_env = [] {
    setenv("PSX_RENDER_PASS_VERIFY", "1", 1);
    return true;
}();

struct Eyes {
    uint32_t start = 0, end = 0;
    std::vector<uint32_t> order;   // the eye of each callback
    int32_t keep_right = 1;
    uint64_t ns_per_eye = 1000000;  // host time an eye takes
    uint32_t out1 = 0;              // guest_out[1] as the span left it
};

int32_t eye_draw(CPUState* ctx, void* user, uint32_t eye)
{
    auto* e = static_cast<Eyes*>(user);
    e->order.push_back(eye);
    psx_mod_render_view_offset(eye ? 32 : -32, 0, 0);
    const int32_t ran = psx_mod_run_guest_span(ctx, e->start, e->end);
    uint32_t w;
    std::memcpy(&w, g_psx_ram + ((0x801F0000u + 4) & g_psx_ram_mask), 4);
    e->out1 = w;
    g_now_ns += e->ns_per_eye;
    return eye == 1 && !e->keep_right ? 0 : ran;
}

class GuestStereo : public ::testing::Test {
protected:
    GuestStereo() : m("render_pass", guest::k_interp) {}
    void SetUp() override
    {
        ASSERT_TRUE(m.run()) << m.error();
        render_pass_reset_session();
        g_rp_gl = RenderPassGlDouble{};
        eyes.start = m.symbol("draw_span");
        eyes.end = m.symbol("draw_end");
        out = m.symbol("guest_out");
        g_psx_vblank_cycles = 564480;
    }
    int32_t pair(uint32_t budget = 8, uint16_t w = 64)
    {
        const RenderPassRequest rq = {sizeof(RenderPassRequest), budget, 0, 0, w, 64};
        return psx_mod_render_stereo(&m.ctx, &rq, eye_draw, &eyes);
    }
    static RenderStereoStats stats()
    {
        RenderStereoStats st;
        render_stereo_get_stats(&st);
        return st;
    }

    Machine m;
    Eyes eyes;
    uint32_t out = 0;
};

TEST_F(GuestStereo, BothEyesRunFromOneCheckpointAndThePairIsPublished)
{
    const std::vector<uint8_t> ram(g_psx_ram, g_psx_ram + g_psx_ram_size);
    const uint64_t cycle = psx_cycle_count;
    testing::internal::CaptureStderr();
    EXPECT_EQ(pair(), 1);
    const std::string err = testing::internal::GetCapturedStderr();
    EXPECT_EQ(err.find("VERIFY mismatch"), std::string::npos) << err;

    EXPECT_EQ(eyes.order, (std::vector<uint32_t>{0, 1}));
    EXPECT_EQ(eyes.out1, 0x1234u) << "the span ran in each eye";
    EXPECT_EQ(std::memcmp(ram.data(), g_psx_ram, ram.size()), 0) << "each eye rolled back";
    EXPECT_EQ(psx_cycle_count, cycle);

    const RenderStereoStats st = stats();
    EXPECT_EQ(st.attempts, 1u);
    EXPECT_EQ(st.pairs, 1u);
    EXPECT_EQ(st.last_pair_id, 1u);
    EXPECT_EQ(st.last_guest_cycle, cycle);
    EXPECT_EQ(st.eye_cycles[0], cycle);
    EXPECT_EQ(st.eye_cycles[1], cycle);
    EXPECT_NE(st.eye_hashes[0], 0u) << "verification hashes each eye's checkpoint";
    EXPECT_EQ(st.eye_hashes[0], st.eye_hashes[1]);
    EXPECT_EQ(st.last_eye, 1);
    EXPECT_EQ(st.last_failure, nullptr);
    EXPECT_DOUBLE_EQ(st.last_pair_ms, 2.0);
    EXPECT_EQ(g_rp_gl.published, 1);
    EXPECT_EQ(g_rp_gl.published_id, 1u);
    EXPECT_EQ(g_rp_gl.published_views[0][0], -32);
    EXPECT_EQ(g_rp_gl.published_views[1][0], 32);
    EXPECT_EQ(psx_mod_render_stereo_status(), 0);
}

TEST_F(GuestStereo, AFailedEyeLeavesTheLastPairShownAndNamesItsReason)
{
    ASSERT_EQ(pair(), 1);
    eyes.keep_right = 0;
    EXPECT_EQ(pair(), 0);
    RenderStereoStats st = stats();
    EXPECT_EQ(st.failed, 1u);
    EXPECT_STREQ(st.last_failed_reason, "eye_refused_or_discarded");
    EXPECT_EQ(st.last_failed_eye, 1);
    EXPECT_EQ(st.last_failed_attempt, 2u);
    EXPECT_EQ(st.retained_pair_id, 1u);
    EXPECT_EQ(g_rp_gl.published, 1) << "nothing new published";
    EXPECT_EQ(g_rp_gl.staged, 0u) << "the staging pair emptied";

    // A capture the renderer could not make is the eye's own reason.
    eyes.keep_right = 1;
    g_rp_gl.failing_eye = 0;
    EXPECT_EQ(pair(), 0);
    st = stats();
    EXPECT_STREQ(st.last_failed_reason, "eye_capture");
    EXPECT_EQ(st.last_failed_eye, 0);
    EXPECT_EQ(st.failed, 2u);
    EXPECT_EQ(eyes.order.size(), 5u) << "the right eye did not run";
}

TEST_F(GuestStereo, PairsOverTheirBudgetAreShedAndEveryThirtiethRuns)
{
    // 20 ms a pair against 16.7 ms frames: a budget of one frame allows
    // 13.3 ms.
    eyes.ns_per_eye = 10000000;
    ASSERT_EQ(pair(1), 1);
    ASSERT_DOUBLE_EQ(stats().avg_pair_ms, 20.0);
    for (int i = 0; i < 29; i++)
        EXPECT_EQ(pair(1), 0) << i;
    EXPECT_EQ(stats().shed, 29u);
    EXPECT_EQ(eyes.order.size(), 2u) << "no shed pair ran an eye";
    EXPECT_EQ(pair(1), 1) << "the thirtieth";
    EXPECT_EQ(stats().pairs, 2u);
    EXPECT_EQ(pair(1), 0) << "and the count starts again";
    EXPECT_EQ(stats().shed, 30u);
    // Two frames allow 26.7 ms.
    EXPECT_EQ(pair(2), 1);
}

TEST_F(GuestStereo, RequestsOutOfRangeAreRefusedAsArguments)
{
    const struct {
        const char* what;
        RenderPassRequest rq;
    } cases[] = {
        {"short record", {15, 1, 0, 0, 64, 64}}, {"no width", {16, 1, 0, 0, 0, 64}},
        {"budget 0", {16, 0, 0, 0, 64, 64}},     {"budget 9", {16, 9, 0, 0, 64, 64}},
        {"past x", {16, 1, 1000, 0, 25, 64}},    {"past y", {16, 1, 0, 500, 64, 13}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        EXPECT_EQ(psx_mod_render_stereo(&m.ctx, &c.rq, eye_draw, &eyes), 0);
        EXPECT_STREQ(stats().last_failure, "arguments");
    }
    EXPECT_EQ(stats().refused, 6u);
    EXPECT_TRUE(eyes.order.empty());
}

// The debug server's stereo_stats shows each counter under its own key:
// one 20 ms pair, a request refused as arguments and one shed, which
// begins no eye (so the last eye reads -1) and keeps the refusal's text.
TEST_F(GuestStereo, StereoStatsShowsAPairARefusalAndAShedRequestApart)
{
    eyes.ns_per_eye = 10000000;
    const uint64_t cycle = psx_cycle_count;
    ASSERT_EQ(pair(1), 1);
    ASSERT_EQ(pair(1, 0), 0);
    ASSERT_EQ(pair(1), 0);
    const RenderStereoStats st = stats();
    ASSERT_EQ(st.shed, 1u);

    KestravinV4::dbg::run_line("{\"cmd\":\"stereo_stats\",\"id\":4}");
    const std::string reply(KestravinV4::dbg::s_resp_buf, KestravinV4::dbg::s_resp_len);
    char want[512];
    std::snprintf(want, sizeof want,
                  "{\"id\":4,\"ok\":true,\"attempts\":3,\"pairs\":1,\"refused\":1,\"failed\":0,\"shed\":1,\"status\":0,"
                  "\"last_pair_id\":1,\"last_guest_cycle\":%llu,\"eye_cycles\":[%llu,%llu],"
                  "\"eye_hashes\":[\"%016llx\",\"%016llx\"],\"eye_view\":[[-32,0,0],[32,0,0]],\"last_eye\":-1,"
                  "\"last_failure\":\"arguments\",\"last_failed_attempt\":0,\"last_failed_eye\":-1,"
                  "\"last_failed_reason\":\"\",\"retained_pair_id\":0,\"last_pair_ms\":20.000,\"avg_pair_ms\":20.000,",
                  static_cast<unsigned long long>(cycle), static_cast<unsigned long long>(cycle),
                  static_cast<unsigned long long>(cycle), static_cast<unsigned long long>(st.eye_hashes[0]),
                  static_cast<unsigned long long>(st.eye_hashes[1]));
    EXPECT_EQ(reply.rfind(want, 0), 0u) << reply;
}

// Projection replay inside a pass: replay at the pass's phase around the
// span that projects.
struct Replay {
    PSXProjectionSet* set;
    uint32_t start, end;
    uint32_t sxy = 0;  // guest_out[5] as the span left it
};

int32_t replay_draw(CPUState* ctx, void* user, uint32_t alpha)
{
    auto* r = static_cast<Replay*>(user);
    psx_projection_replay_begin(r->set, alpha);
    const int32_t ran = psx_mod_run_guest_span(ctx, r->start, r->end);
    psx_projection_replay_end(r->set);
    std::memcpy(&r->sxy, g_psx_ram + ((0x801F0000u + 20) & g_psx_ram_mask), 4);
    return ran;
}

TEST_F(GuestStereo, AGuestProjectionInsideAPassUsesTheCameraBlendedBetweenFrames)
{
    ASSERT_EQ(out, 0x801F0000u);
    const uint32_t start = m.symbol("project_span"), end = m.symbol("project_end");
    // Identity rotation, H 1000, no offsets, the vertex at depth 1000: it
    // lands at x = 16 + TRX.
    for (int i = 0; i < 32; i++)
        m.ctx.gte_ctrl[i] = 0;
    m.ctx.gte_ctrl[0] = m.ctx.gte_ctrl[2] = m.ctx.gte_ctrl[4] = 0x1000;
    m.ctx.gte_ctrl[7] = 1000 - 64;
    m.ctx.gte_ctrl[26] = 1000;
    m.ctx.cop0[PSX_COP0_SR] |= 1u << 30;  // the GTE usable
    PSXProjectionSet* set = psx_projection_create(16);
    ASSERT_NE(set, nullptr);
    const auto guest_frame = [&](int32_t tx) {
        m.ctx.gte_ctrl[5] = uint32_t(tx);
        psx_projection_capture_begin(set);
        EXPECT_EQ(dirty_ram_run_span(&m.ctx, start, end, 10000), 1);
        psx_projection_capture_end(set, 1, 1000.0);
        return m.word(out + 20) & 0xFFFFu;
    };
    EXPECT_EQ(guest_frame(100), 116u);
    EXPECT_EQ(guest_frame(200), 216u);
    PSXProjectionStats st;
    psx_projection_stats(set, &st);
    ASSERT_EQ(st.blended, 1u);

    Replay r{set, start, end};
    const RenderPassRequest rq = {sizeof(RenderPassRequest), 32768, 0, 0, 64, 64};
    EXPECT_EQ(psx_mod_render_pass(&m.ctx, &rq, replay_draw, &r), 1);
    EXPECT_EQ(r.sxy & 0xFFFFu, 166u) << "TRX halfway between 100 and 200";
    psx_projection_stats(set, &st);
    EXPECT_EQ(st.replays, 1u);
    EXPECT_EQ(m.word(out + 20) & 0xFFFFu, 216u) << "the pass rolled back";
    EXPECT_EQ(m.ctx.gte_ctrl[5], 200u) << "the GTE's own camera is back";
    EXPECT_EQ(g_psx_projection_command, nullptr);

    // The same span run again outside a pass keeps the GTE's camera.
    EXPECT_EQ(dirty_ram_run_span(&m.ctx, start, end, 10000), 1);
    EXPECT_EQ(m.word(out + 20) & 0xFFFFu, 216u);
    psx_projection_destroy(set);
}

}  // namespace
