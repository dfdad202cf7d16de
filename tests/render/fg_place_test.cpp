// Vertex placement at an in-between phase and the flat-triangle matching,
// on hand-made frames and fits.
#include <gtest/gtest.h>

#include <cmath>
#include <vector>

#include "render/framegen/fg_place.h"

namespace {

// Checks where recorded triangles land on screen when drawn at a phase between a reference frame
// (0) and the recorded one (1). Small helpers build prims, per-vertex fits and a camera fit by
// hand; a test passes them to the placing call, three fits per prim in prim order, and compares
// the pixels with hand-worked values. The flat-triangle tests need no fits and pair two frames'
// prims instead. A list only points into its frame's vector, so prims must not be resized while
// that list is in use.
struct Frame {
    std::vector<FgPrim> prims;
    std::vector<FgVertexFit> fits;
    FgPrimList list() { return FgPrimList{prims.data(), uint32_t(prims.size()), uint32_t(prims.size())}; }
};

// A triangle at screen positions xy (relative) with camera positions pos
// (projection distance 100), all three vertices sourced unless flat.
FgPrim tri(std::initializer_list<float> xy, std::initializer_list<float> pos, bool flat = false, uint32_t key = 7)
{
    // Zeroed first, so a triangle given an empty pos list keeps its camera positions at 0.
    FgPrim p{};
    p.key = key;
    // xy must hold six values, x before y for each vertex, because the iterator is advanced
    // without looking for the end.
    auto it = xy.begin();
    for (int k = 0; k < 3; k++) {
        p.sx[k] = *it++;
        p.sy[k] = *it++;
        // A source of 0 is what makes a vertex flat. Sourced triangles share the ids 100 to 102.
        p.src[k] = flat ? 0 : uint32_t(100 + k);
        p.proj[k] = 100;
    }
    int i = 0;
    for (float v : pos)
        p.pos[i++] = v;
    return p;
}

// Kind 1 follows the camera fit. Kind 2 has its own motion and gives its camera position in the
// reference frame as ox, oy, oz. Kind 3 borrows the motion of its surroundings.
FgVertexFit vf(uint8_t kind, int8_t view, float ox = 0, float oy = 0, float oz = 0)
{
    return FgVertexFit{kind, view, 1, {ox, oy, oz}};
}

FgCamFit fit_with(double tx, double ty, double tz, uint32_t views = 1)
{
    FgCamFit f{};
    f.ok = 1;
    f.nviews = views;
    // Four entries are filled whatever nviews says, so a lookup past nviews must be refused by the
    // count and not because the entry is empty.
    for (uint32_t v = 0; v < 4; v++) {
        // The rotation is a quaternion with the scalar first, so a lone 1 here means no rotation.
        f.views[v].rot[0] = 1;
        f.views[v].trans[0] = tx, f.views[v].trans[1] = ty, f.views[v].trans[2] = tz;
        const float r[4] = {0, 0, 319, 239};
        for (int k = 0; k < 4; k++)
            f.views[v].rect[k] = r[k];
    }
    return f;
}

TEST(FgPlace, AtPhaseOneOrWithoutAFitEveryVertexStaysWhereItWasRecorded)
{
    Frame f;
    f.prims = {tri({10, 10, 60, 10, 10, 60}, {0, 0, 1000, 50, 0, 1000, 0, 50, 1000})};
    f.fits = {vf(1, 0), vf(1, 0), vf(1, 0)};
    FgCamFit fit = fit_with(40, 0, 0);
    FgPrimList l = f.list();
    // A phase past 1 counts as 1: nothing is extrapolated, and the positions come back bit for
    // bit.
    for (double x : {1.0, 1.5}) {
        float ox[3], oy[3];
        EXPECT_EQ(fg_cam_place(&l, &fit, f.fits.data(), x, ox, oy, nullptr), 1u);
        for (int k = 0; k < 3; k++) {
            EXPECT_EQ(ox[k], f.prims[0].sx[k]) << x;
            EXPECT_EQ(oy[k], f.prims[0].sy[k]) << x;
        }
    }
    fit.ok = 0;
    float ox[3], oy[3];
    fg_cam_place(&l, &fit, f.fits.data(), 0.5, ox, oy, nullptr);
    EXPECT_EQ(ox[1], 60.f) << "a failed fit moves nothing";
    fit.ok = 1;
    fg_cam_place(&l, &fit, f.fits.data(), 0.5, ox, oy, nullptr);
    // Half-way back along a 40-unit move at depth 1000, distance 100: 2 pixels.
    EXPECT_NEAR(ox[1], 58.f, 1e-4);
    // The camera moved along x only, so y has to stay.
    EXPECT_NEAR(oy[1], 10.f, 1e-4);
}

TEST(FgPlace, AVertexTheCameraWouldPassIsHeldAtTheNearLimitAndCounted)
{
    Frame f;
    // 10 units in front; going back to the reference the camera moves 30 forward.
    f.prims = {tri({400, 0, 10, 10, 60, 10}, {40, 0, 10, 0, 0, 1000, 50, 0, 1000})};
    f.fits = {vf(1, 0), vf(1, 0), vf(1, 0)};
    // Half of the 30 is undone at phase 0.5, which would put the first vertex at depth 10 - 15 =
    // -5, behind the camera. The other two go from 1000 to 985 and stay clear of the limit.
    FgCamFit fit = fit_with(0, 0, 30);
    FgPrimList l = f.list();
    float ox[3], oy[3];
    fg_cam_place(&l, &fit, f.fits.data(), 0.5, ox, oy, nullptr);
    EXPECT_EQ(fit.near_clamped, 1u);
    // A vertex moves by the difference of its two projections: recorded 400, less 40 x 100 / 10 =
    // 400, plus 40 x 100 / 16 = 250.
    EXPECT_NEAR(ox[0], 400.f - 400.f + 40.f * 100 / 16, 1e-3) << "projected at depth 16";
}

TEST(FgPlace, VerticesAtOnePlaceInOneViewMoveTogether)
{
    Frame f;
    // The shared corner's camera positions differ by 4 units of depth.
    f.prims = {tri({100, 100, 150, 100, 100, 150}, {0, 0, 1000, 50, 0, 1000, 0, 50, 1000}),
               tri({100, 100, 150, 150, 100, 150}, {0, 0, 1004, 50, 50, 1004, 0, 50, 1004})};
    f.fits = std::vector<FgVertexFit>(6, vf(1, 0));
    // Half of 10 units is 0.5 pixels at depth 1000 but about 0.498 at depth 1004, so placing each
    // vertex alone would pull the shared corner apart.
    FgCamFit fit = fit_with(10, 0, 0);
    FgPrimList l = f.list();
    float ox[6], oy[6];
    fg_cam_place(&l, &fit, f.fits.data(), 0.5, ox, oy, nullptr);
    // Compared exactly, since even a tiny difference would open a gap between the two triangles.
    EXPECT_EQ(ox[0], ox[3]);
    EXPECT_EQ(oy[0], oy[3]);
    // Guards against passing merely because neither corner moved.
    EXPECT_LT(ox[0], 100.f);
}

TEST(FgPlace, ABorrowedVertexTakesTheMotionOfTheEdgeItLiesInsideElseItsTriangles)
{
    Frame f;
    // Own-motion vertices at depth 100 (distance 100): half-way back from a
    // position 20 (40, 4) units to the left moves them 10 (20, 2) pixels.
    f.prims = {tri({0, 0, 100, 0, 0, 100}, {0, 0, 100, 0, 0, 100, 0, 0, 100}),
               tri({50, 0, 200, 200, 210, 200}, {0, 0, 100, 0, 0, 100, 0, 0, 100}),
               tri({0, 0, 220, 220, 230, 220}, {0, 0, 100, 0, 0, 100, 0, 0, 100})};
    f.fits = {vf(2, 0, -20, 0, 100), vf(2, 0, -40, 0, 100), vf(2, 0, -4, 0, 100),
              vf(3, 0),              vf(2, 0, -4, 0, 100),  vf(2, 0, -4, 0, 100),
              vf(3, 1),              vf(2, 1, -4, 0, 100),  vf(2, 1, -4, 0, 100)};
    // The camera itself stands still, so any movement comes from the vertices' own motion. Two
    // views are needed because the third triangle's fits name view 1.
    FgCamFit fit = fit_with(0, 0, 0, 2);
    FgPrimList l = f.list();
    float ox[9], oy[9];
    fg_cam_place(&l, &fit, f.fits.data(), 0.5, ox, oy, nullptr);
    EXPECT_NEAR(ox[0], -10.f, 1e-4);
    EXPECT_NEAR(ox[1], 80.f, 1e-4);
    EXPECT_NEAR(ox[3], 50.f - 15.f, 1e-4) << "the middle of an edge moving 10 and 20";
    // At the edge's end (in another view, so not merged with it) only its
    // own triangle's motion applies.
    EXPECT_NEAR(ox[6], -2.f, 1e-4);
    EXPECT_EQ(fit.spread, 0u);
}

TEST(FgPlace, ViewMotionRunsFromTheReferenceAtZeroToThePlacedFrameAtOne)
{
    FgCamFit fit = fit_with(1, 2, 3);
    const double half = 0.1;  // 0.2 rad about y
    // A quaternion holds half the angle, which is why the check below uses cos and sin of 0.2.
    fit.views[0].rot[0] = std::cos(half), fit.views[0].rot[2] = std::sin(half);
    float m[9], t[3];
    ASSERT_EQ(fg_view_affine(&fit, 0, 1, m, t), 1);
    // The matrix is 3 x 3 by rows, so indices 0, 4 and 8 are its diagonal; at phase 1 it must be
    // the identity.
    for (int i = 0; i < 9; i++)
        EXPECT_NEAR(m[i], i % 4 == 0 ? 1 : 0, 1e-6);
    for (float v : t)
        EXPECT_NEAR(v, 0, 1e-6);
    // At 0 a placed point b = R a + T goes back to a.
    ASSERT_EQ(fg_view_affine(&fit, 0, 0, m, t), 1);
    const double a[3] = {10, -5, 100}, c = std::cos(0.2), s = std::sin(0.2);
    // Applies the fit's forward motion by hand: the turn about y, then the shift by (1, 2, 3).
    const double b[3] = {c * a[0] + s * a[2] + 1, a[1] + 2, -s * a[0] + c * a[2] + 3};
    for (int r = 0; r < 3; r++)
        EXPECT_NEAR(m[3 * r] * b[0] + m[3 * r + 1] * b[1] + m[3 * r + 2] * b[2] + t[r], a[r], 1e-3);
    EXPECT_EQ(fg_view_affine(&fit, 1, 0.5, m, t), 0) << "past nviews";
    EXPECT_EQ(fg_view_affine(nullptr, 0, 0.5, m, t), 0);
}

// The tolerance of 24 is inclusive in both directions: a move of 24 gives 10 + 12 = 22 at
// half-way, while 25 leaves the vertex at 10.
TEST(FgPlace, FlatTrianglesMovedWithinTheToleranceAreInterpolated)
{
    struct Case {
        float move;
        float at_half;  // x of the first vertex at phase 0.5
    } cases[] = {{0, 10}, {10, 15}, {24, 22}, {25, 10}, {-24, -2}};
    for (const Case& c : cases) {
        Frame a, b;
        a.prims = {tri({10, 10, 30, 10, 10, 30}, {}, true)};
        b.prims = {tri({10 + c.move, 10, 30 + c.move, 10, 10 + c.move, 30}, {}, true)};
        FgPrimList la = a.list(), lb = b.list();
        // The positions go in as the first frame's and are changed in place, so each case needs
        // fresh arrays.
        float xs[3] = {10, 30, 10}, ys[3] = {10, 10, 30};
        fg_hud_lerp(&la, &lb, 0.5, xs, ys, 24);
        EXPECT_EQ(xs[0], c.at_half) << "moved " << c.move;
    }
}

TEST(FgPlace, MatchingFlagsSmallMovingFlatTrianglesOnly)
{
    Frame a, b;
    // Keys 1 to 4 pair the triangles across the frames. Each of the last three breaks just one
    // condition: too wide, not moving, or sourced.
    a.prims = {tri({10, 10, 50, 10, 10, 50}, {}, true, 1), tri({0, 0, 100, 0, 0, 20}, {}, true, 2),
               tri({200, 200, 210, 200, 200, 210}, {}, true, 3), tri({60, 60, 70, 60, 60, 70}, {}, false, 4)};
    b.prims = {tri({20, 10, 60, 10, 20, 50}, {}, true, 1), tri({10, 0, 110, 0, 10, 20}, {}, true, 2),
               tri({200, 200, 210, 200, 200, 210}, {}, true, 3), tri({70, 60, 80, 60, 70, 70}, {}, false, 4)};
    FgPrimList la = a.list(), lb = b.list();
    // Filled with 9 so that a flag left unwritten shows.
    uint8_t flags[4] = {9, 9, 9, 9};
    EXPECT_EQ(fg_hud_match(&la, &lb, 24, flags), 1u);
    EXPECT_EQ(flags[0], 1) << "40 x 40 and moving";
    EXPECT_EQ(flags[1], 0) << "100 wide";
    EXPECT_EQ(flags[2], 0) << "still";
    EXPECT_EQ(flags[3], 0) << "not flat";
    // Without a second frame nothing can match, and flags from the call before must be cleared.
    EXPECT_EQ(fg_hud_match(&la, nullptr, 24, flags), 0u);
    EXPECT_EQ(flags[0], 0);
}

}  // namespace
