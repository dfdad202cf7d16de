// Frame generation's recording through the render thread on llvmpipe: a
// scene drawn into two display buffers in turn, each triangle preceded by
// its vertices' sources as the GPU's triangle preparation sends them, is
// recorded frame by frame by the replay, and the camera fit between the
// two recorded frames finds the pan between them; generated frames are
// timed with GL timer queries for the cost model.
#include <gtest/gtest.h>

#include <cmath>
#include <vector>

#include "render/framegen/fg_camfit.h"
#include "render/framegen/fg_record.h"
#include "render/framegen/fg_state.h"
#include "render/framegen/frame_generation.h"
#include "render/gl/gl_renderer.h"
#include "runtime/gpu/gpu.h"
#include "tests/render/fg_scene.h"
#include "tests/render/gl_draw.h"
#include "tests/render/gl_fg_keep.h"

namespace {

class GlFgRecord : public kv_gl_test::GlDraw {
protected:
    void SetUp() override
    {
        GlDraw::SetUp();
        init_at(1);
        gr_set_backend(1);
        s_fg_nbuf = 0;
        fg_record_enable(1);
    }
    void TearDown() override
    {
        gl_renderer_render_thread_stop();
        fg_record_enable(0);
        s_fg_nbuf = 0;
        gpu_write_gp1(0x08000000);
        keep.restore();
        GlDraw::TearDown();
        gr_set_backend(0);
    }
    const kv_gl_test::FgThrottleKeep keep;
};

// The scene (fg_scene.h) into the display buffer at y0, each triangle
// after its vertices' sources.
void draw_scene(const GrBackend& t, double yaw, int y0)
{
    t.set_draw_area(0, y0, 319, y0 + 239);
    const kv_gl_test::FgScene sc = kv_gl_test::fg_scene(yaw, y0);
    const auto tri = [&](int a, int b, int c) {
        const int v[3] = {a, b, c};
        uint32_t ids[3];
        int32_t camera[3][3], proj[3], xs[3], ys[3];
        for (int k = 0; k < 3; k++) {
            ids[k] = uint32_t(1 + v[k]);
            for (int w = 0; w < 3; w++)
                camera[k][w] = sc.cam[v[k]][w];
            proj[k] = int32_t(kv_gl_test::k_fg_h);
            xs[k] = sc.sx[v[k]], ys[k] = sc.sy[v[k]];
        }
        gl_renderer_fg_source(ids, camera, proj, xs, ys);
        t.draw_flat_triangle(xs[0], ys[0], xs[1], ys[1], xs[2], ys[2], uint16_t(0x1F + a));
    };
    kv_gl_test::fg_scene_triangles(tri);
}

TEST_F(GlFgRecord, TwoFramesOfAPanAreRecordedThroughTheRingAndFitted)
{
    ASSERT_EQ(gl_renderer_render_thread_start(2), 1);
    EXPECT_EQ(gl_renderer_frame_generation(), 1);
    const GrBackend& t = *gr_active_table();
    // The game shows both buffers: the table learns them from the presents.
    ASSERT_EQ(gl_renderer_present_vram(0, 0, 320, 240, 0, 0), 1);
    ASSERT_EQ(gl_renderer_present_vram(0, 256, 320, 240, 0, 0), 1);
    const double pan = 0.04;
    draw_scene(t, 0, 0);
    gl_renderer_render_thread_frame_boundary();
    draw_scene(t, pan, 256);
    gl_renderer_render_thread_frame_boundary();
    t.set_draw_area(0, 0, 319, 239);
    t.fill_rect(0, 0, 320, 240, 0);  // the next frame into the first buffer
    gl_renderer_render_thread_frame_boundary();
    rt_drain();

    EXPECT_EQ(s_fg_nbuf, 2);
    EXPECT_EQ(s_fg_src_seen, 100u);
    const FgFrame& older = s_fg_l[s_fg_older];
    const FgFrame& newer = s_fg_l[s_fg_newer];
    ASSERT_EQ(older.valid, 1);
    ASSERT_EQ(newer.valid, 1);
    EXPECT_EQ(older.display[1], 0);
    EXPECT_EQ(newer.display[1], 256);
    ASSERT_EQ(older.prims.count, 50u);
    ASSERT_EQ(newer.prims.count, 50u);
    EXPECT_EQ(newer.prims.items[0].src[1], 2u);
    EXPECT_LT(newer.prims.items[0].sy[0], 120.f) << "relative to its buffer";

    FgCamParams prm;
    fg_cam_defaults(&prm);
    FgCamFit fit;
    std::vector<FgVertexFit> verts(3 * newer.prims.count);
    ASSERT_EQ(fg_cam_fit(&older.prims, &newer.prims, &prm, &fit, verts.data()), 1) << fit.reason;
    ASSERT_EQ(fit.nviews, 1u);
    const FgCamView& v = fit.views[0];
    EXPECT_EQ(v.pairs, 36u);
    EXPECT_EQ(v.inliers, 36u);
    EXPECT_NEAR(2 * std::acos(v.rot[0]), pan, 2e-3);
    EXPECT_NEAR(v.rot[2], std::sin(pan / 2), 1e-3) << "about the vertical axis";
    EXPECT_NEAR(v.rot[1], 0, 1e-3);
    EXPECT_NEAR(v.rot[3], 0, 1e-3);
    EXPECT_EQ(fit.n_camera, 150u);
}

TEST_F(GlFgRecord, GeneratedFramesAreTimedOnTheGpuAndSampledOnceTheirResultIsIn)
{
    const uint64_t measured = s_fg_gen_measured.load(), cost = s_fg_gen_cost_ns.load();
    s_fg_fit_s = 0.01;
    // Five frames without a flip between: four queries are in flight at most.
    for (int i = 0; i < 5; i++) {
        fg_gen_time_begin();
        GL_BACKEND.fill_rect(0, 0, 256, 256, uint16_t(0x1F + i));
        flush_batches_at(1, 1);
        fg_gen_time_end(2000000);  // 2 ms on the CPU
    }
    glFinish();
    fg_gen_cost_collect();
    EXPECT_EQ(s_fg_gen_measured.load(), measured + 4);
    EXPECT_GE(s_fg_gen_cost_ns.load(), cost + 4 * 2000000) << "the larger of CPU and GPU time";
    EXPECT_EQ(s_fg_gen_cost_seq.load() % 2, 0u);
    EXPECT_DOUBLE_EQ(s_fg_gen_cpu_ms, 2.0);
    EXPECT_GT(s_fg_gen_gpu_ms, 0);
    EXPECT_GE(s_fg_cost_ema_pub.load(), 0.002);
    fg_gen_cost_collect();
    EXPECT_EQ(s_fg_gen_measured.load(), measured + 4) << "each read back once";
}

}  // namespace
