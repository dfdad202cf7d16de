// Precision geometry's seam rules without a driver: the grown triangle's
// edges lie the width outside the old ones (both windings), a sharp corner
// is capped, degenerate triangles stay, the barycentrics put the moved
// vertices back together and carry attributes and depths with them; and
// the environment numbers.
#include <gtest/gtest.h>

#include <cmath>

#include "render/gl/gl_internal.h"

namespace {

// The signed distance of (x, y) from the line through a and b, positive on
// the side away from c.
double outside(double ax, double ay, double bx, double by, double cx, double cy, double x, double y)
{
    const double ex = bx - ax, ey = by - ay, len = std::hypot(ex, ey);
    const double d = (ex * (y - ay) - ey * (x - ax)) / len;
    const double dc = (ex * (cy - ay) - ey * (cx - ax)) / len;
    return dc > 0 ? -d : d;
}

TEST(GlSeams, TheGrownTrianglesEdgesLieTheWidthOutsideTheOldOnes)
{
    struct Case {
        float x[3], y[3], w;
    } cases[] = {
        {{0, 10, 0}, {0, 0, 10}, 1.0f},          // counter-clockwise
        {{0, 0, 10}, {0, 10, 0}, 1.0f},          // clockwise
        {{3.5f, 40.25f, 20}, {7, 9, 35}, 0.25f},
    };
    for (const Case& c : cases) {
        float x[3], y[3], b[9];
        std::copy(c.x, c.x + 3, x);
        std::copy(c.y, c.y + 3, y);
        const uint64_t before = s_seam_tris;
        ASSERT_EQ(seam_expand(x, y, c.w, b), 1);
        EXPECT_EQ(s_seam_tris, before + 1);
        for (int k = 0; k < 3; k++) {
            const int j = (k + 1) % 3, o = (k + 2) % 3;
            // Both moved ends of edge k lie on the line the width outside it.
            for (int v : {k, j})
                EXPECT_NEAR(outside(c.x[k], c.y[k], c.x[j], c.y[j], c.x[o], c.y[o], x[v], y[v]), c.w, 1e-3)
                    << "edge " << k << " vertex " << v;
        }
        // The barycentrics rebuild each moved vertex from the old ones.
        for (int j = 0; j < 3; j++) {
            double px = 0, py = 0, sum = 0;
            for (int i = 0; i < 3; i++) {
                px += b[3 * j + i] * c.x[i];
                py += b[3 * j + i] * c.y[i];
                sum += b[3 * j + i];
            }
            EXPECT_NEAR(px, x[j], 1e-3);
            EXPECT_NEAR(py, y[j], 1e-3);
            EXPECT_NEAR(sum, 1.0, 1e-5);
        }
    }
}

TEST(GlSeams, ASharpCornerMovesAtMostTwiceTheWidth)
{
    // The corner at the origin is about 2.9 degrees.
    float x[3] = {0, 100, 100}, y[3] = {0, 0, 5}, b[9];
    ASSERT_EQ(seam_expand(x, y, 0.5f, b), 1);
    EXPECT_NEAR(std::hypot(x[0], y[0]), 1.0, 1e-4);
}

TEST(GlSeams, DegenerateTrianglesAndNoWidthAreLeftAlone)
{
    struct Case {
        const char* name;
        float x[3], y[3], w;
    } cases[] = {
        {"no width", {0, 10, 0}, {0, 0, 10}, 0.0f},
        {"collinear", {0, 5, 10}, {0, 5, 10}, 1.0f},
        {"a point", {3, 3, 3}, {4, 4, 4}, 1.0f},
    };
    for (const Case& c : cases) {
        float x[3], y[3], b[9];
        std::copy(c.x, c.x + 3, x);
        std::copy(c.y, c.y + 3, y);
        const uint64_t before = s_seam_tris;
        EXPECT_EQ(seam_expand(x, y, c.w, b), 0) << c.name;
        EXPECT_EQ(s_seam_tris, before) << c.name;
        EXPECT_TRUE(std::equal(x, x + 3, c.x) && std::equal(y, y + 3, c.y)) << c.name;
    }
}

TEST(GlSeams, AttributesAndDepthsFollowTheMovedVertices)
{
    const float x0[3] = {0, 10, 0}, y0[3] = {0, 0, 10};
    float x[3] = {0, 10, 0}, y[3] = {0, 0, 10}, b[9];
    ASSERT_EQ(seam_expand(x, y, 1.0f, b), 1);
    // Two components per vertex, stride 3: a plane a = 2x + 3y + 1 and a
    // constant; linear interpolation extends the plane, a weighted one
    // keeps the constant.
    float attr[9];
    for (int i = 0; i < 3; i++) {
        attr[3 * i] = 2 * x0[i] + 3 * y0[i] + 1;
        attr[3 * i + 1] = 7;
        attr[3 * i + 2] = -1;  // not a component
    }
    float linear[9];
    std::copy(attr, attr + 9, linear);
    seam_attr(b, linear, 3, 2, nullptr);
    const float q[3] = {1.0f, 0.5f, 0.25f};
    seam_attr(b, attr, 3, 2, q);
    for (int j = 0; j < 3; j++) {
        EXPECT_NEAR(linear[3 * j], 2 * x[j] + 3 * y[j] + 1, 1e-3);
        EXPECT_NEAR(attr[3 * j + 1], 7, 1e-4);
        EXPECT_EQ(attr[3 * j + 2], -1);
    }
    // 1/z is linear on the screen: a depth plane of 1/z stays one.
    const float z[3] = {1000, 2000, 4000};
    for (int j = 0; j < 3; j++) {
        const double inv = 1.0 / 1000 + (x[j] / 10) * (1.0 / 2000 - 1.0 / 1000) + (y[j] / 10) * (1.0 / 4000 - 1.0 / 1000);
        EXPECT_NEAR(seam_depth(b, j, z), 1.0 / inv, 0.5);
    }
    // Beyond the clamp.
    const float deep[3] = {65535, 65535, 65535};
    EXPECT_LE(seam_depth(b, 0, deep), 65535.0f);
}

TEST(GlPgxpEnvironment, NumbersFallBackWhenTheTextHoldsNone)
{
    struct Case {
        const char* text;
        float value;
    } cases[] = {{"2.5", 2.5f}, {"-3", -3.0f}, {"abc", 9.0f}, {"", 9.0f}, {"inf", 9.0f}, {"0.1x", 0.1f}};
    for (const Case& c : cases)
        EXPECT_FLOAT_EQ(gl_pgxp_parse_float(c.text, 9.0f), c.value) << c.text;
}

}  // namespace
