// Projected triangles' clipping, without a driver: the near plane w = 1 and
// the widened drawing area cut a triangle into the convex polygon drawn as
// a fan.
#include <gtest/gtest.h>

#include "render/gl/gl_internal.h"

namespace {

// A vertex at screen (sx, sy) and depth w, its texture coordinates the
// screen position.
GlProjVertex at(double sx, double sy, double w) { return {sx * w, sy * w, w, sx, sy, 1.0, 0.5, 0.25}; }

constexpr double k_l = -54, k_r = 375, k_t = -1, k_b = 240;

TEST(GlProjectedClip, TheNearPlaneCutsAVertexBehindItIntoTwoFanTriangles)
{
    const GlProjVertex tri[3] = {at(100, 50, 2), at(200, 50, 2), at(150, 150, 0.5)};
    GlProjVertex out[GL_PROJ_CLIP_MAX];
    const int n = gl_projected_clip(tri, k_l, k_r, k_t, k_b, out);
    ASSERT_EQ(n, 4) << "a quad: two fan triangles";
    int on_plane = 0;
    for (int i = 0; i < n; i++) {
        EXPECT_GE(out[i].w, 1.0 - 1e-12);
        on_plane += std::abs(out[i].w - 1.0) < 1e-12;
        // Every component interpolates along the same edge: u stays the
        // screen x the vertex had before its division.
        EXPECT_NEAR(out[i].r, 1.0, 1e-12);
    }
    EXPECT_EQ(on_plane, 2);
    // Walked from the last vertex: the cut towards the first vertex, the two
    // kept ones, the cut after them; w 2 to 0.5 reaches 1 two thirds along.
    EXPECT_EQ(out[1].u, 100);
    EXPECT_EQ(out[2].u, 200);
    EXPECT_NEAR(out[3].u, 200 + (150 - 200) * (2.0 / 3.0), 1e-9);
    EXPECT_NEAR(out[0].u, 150 + (100 - 150) * (1.0 / 3.0), 1e-9);
}

TEST(GlProjectedClip, WhatLiesInsideIsKeptAndWhatLiesOutsideIsDropped)
{
    GlProjVertex out[GL_PROJ_CLIP_MAX];
    const GlProjVertex inside[3] = {at(10, 10, 4), at(300, 20, 3), at(40, 200, 5)};
    ASSERT_EQ(gl_projected_clip(inside, k_l, k_r, k_t, k_b, out), 3);
    for (int i = 0; i < 3; i++) {
        EXPECT_EQ(out[i].x, inside[i].x);
        EXPECT_EQ(out[i].w, inside[i].w);
    }
    const GlProjVertex behind[3] = {at(10, 10, 0.9), at(300, 20, 0.2), at(40, 200, 0.5)};
    EXPECT_EQ(gl_projected_clip(behind, k_l, k_r, k_t, k_b, out), 0);
    const GlProjVertex left[3] = {at(-100, 10, 2), at(-60, 20, 2), at(-80, 200, 2)};
    EXPECT_EQ(gl_projected_clip(left, k_l, k_r, k_t, k_b, out), 0);
    // Across a corner: the two planes each add a vertex.
    const GlProjVertex corner[3] = {at(-100, 100, 2), at(100, -50, 2), at(100, 100, 2)};
    const int n = gl_projected_clip(corner, k_l, k_r, k_t, k_b, out);
    EXPECT_EQ(n, 5);
    for (int i = 0; i < n; i++) {
        EXPECT_GE(out[i].x / out[i].w, k_l - 1e-9);
        EXPECT_GE(out[i].y / out[i].w, k_t - 1e-9);
    }
}

}  // namespace
