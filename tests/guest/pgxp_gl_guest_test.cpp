// The cube (RTPT, an ordering table, GP0 through DMA) drawn by the OpenGL
// renderer with precision geometry armed and its depth on: every triangle
// the GPU prepares reaches the renderer with precise vertices and depths and
// is depth-tested, and each frame starts with a cleared depth buffer. Runs on
// the virtual display with PSX_PGXP_DEPTH_NEAR=1, so that no vertex of the
// cube is nearer than the limit.
#include <gtest/gtest.h>

#include "enhance/pgxp_hooks.h"
#include "runtime/gpu/gpu_renderer.h"
#include "tests/guest/cube_run.h"
#include "tests/harness/guest_harness.h"
#include "tests/render/gl_window.h"

namespace {

TEST(GuestPgxpGl, TheCubesPreciseTrianglesAreDepthTested)
{
    ASSERT_NE(kv_gl_test::window(), nullptr) << SDL_GetError();
    guest::Machine m("gpu_cube", "gcc");
    gr_set_backend(GR_BACKEND_OPENGL);
    ASSERT_EQ(gr_backend(), GR_BACKEND_OPENGL);
    const uint32_t frames = 3;
    cube_run::devices(frames);
    const kv_gl_test::Init init = kv_gl_test::init_context();
    ASSERT_EQ(init.ok, 1) << init.out;
    gl_renderer_set_pgxp_depth(1);
    cube_run::arm_precision();
    ASSERT_EQ(pgxp_active(), 1);

    PGXPStats before, after;
    pgxp_get_stats(&before);
    uint64_t tris0 = 0, clears0 = 0, tris1 = 0, clears1 = 0;
    gl_renderer_pgxp_render_stats(&tris0, &clears0, nullptr);
    EXPECT_TRUE(m.run()) << m.error();
    pgxp_get_stats(&after);
    gl_renderer_pgxp_render_stats(&tris1, &clears1, nullptr);

    cube_run::disarm_precision();
    gl_renderer_set_pgxp_depth(0);
    gl_renderer_shutdown();
    gr_set_backend(GR_BACKEND_SOFTWARE);

    const uint64_t precise = after.counter[13] - before.counter[13];
    EXPECT_GT(m.out(2), 0u) << "faces drawn";
    EXPECT_GE(precise, 2u * m.out(2));
    EXPECT_EQ(after.counter[14] - before.counter[14], 0u) << "no mixed triangles";
    EXPECT_EQ(tris1 - tris0, precise) << "every precise triangle depth-tested";
    // Each frame's fill and draw area start its depth afresh.
    EXPECT_GE(clears1 - clears0, frames);

}

}  // namespace
