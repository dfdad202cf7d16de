// The camera fit between two recorded frames, on lists made here: a
// scene of sourced vertices moved by a known rigid motion, with outliers,
// ambiguous identities, small views and too many of them.
#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <vector>

#include "render/framegen/fg_camfit.h"

namespace {

struct V3 {
    double x, y, z;
};

// Rotation by angle about a unit axis, then translation.
struct Motion {
    V3 axis{0, 1, 0};
    double angle = 0;
    V3 t{0, 0, 0};
    V3 operator()(V3 p) const
    {
        // Rotation matrix from axis and angle (Rodrigues), applied about the origin before t is
        // added; the axis must have unit length, as nothing here normalises it. With axis y and a
        // quarter turn, c = 0 and s = 1, so (0, 0, 1) goes to (1, 0, 0).
        const double c = std::cos(angle), s = std::sin(angle), k = 1 - c;
        const V3 a = axis;
        const V3 r{(c + a.x * a.x * k) * p.x + (a.x * a.y * k - a.z * s) * p.y + (a.x * a.z * k + a.y * s) * p.z,
                   (a.y * a.x * k + a.z * s) * p.x + (c + a.y * a.y * k) * p.y + (a.y * a.z * k - a.x * s) * p.z,
                   (a.z * a.x * k - a.y * s) * p.x + (a.z * a.y * k + a.x * s) * p.y + (c + a.z * a.z * k) * p.z};
        return {r.x + t.x, r.y + t.y, r.z + t.z};
    }
};

// Points in front of the camera, from a fixed generator.
std::vector<V3> points(int n, uint32_t seed = 7)
{
    std::vector<V3> v;
    for (int i = 0; i < n; i++) {
        // Bits 8 to 23 of the state give a value from 0 to 1, both ends included. The seed is held
        // by reference, so each draw moves it on, and the unsigned product simply wraps.
        const auto next = [&seed] {
            seed = seed * 1103515245u + 12345u;
            return double((seed >> 8) & 0xFFFF) / 65535.0;
        };
        // The declarators are evaluated left to right, which fixes the order of the three draws; x
        // and y fall in -500 to 500, z in 800 to 1500.
        const double x = next() * 1000 - 500, y = next() * 1000 - 500, z = 800 + next() * 700;
        v.push_back({x, y, z});
    }
    return v;
}

// One view's triangles over the points (i, i+1, i+2 cyclic), identities
// from first; tris triangles.
struct Scene {
    FgPrimList list{};
    std::vector<FgPrim> prims;
    // With 30 points and 30 triangles each point sits in three of them: triangle 29 takes points
    // 29, 0 and 1, with identities 30, 1 and 2. Identities start at 1 because a source of 0 means
    // the vertex has none.
    void view(const std::vector<V3>& p, uint32_t view_id, int tris, uint32_t first = 1)
    {
        for (int t = 0; t < tris; t++) {
            FgPrim q{};
            q.view = view_id;
            for (int k = 0; k < 3; k++) {
                const size_t i = size_t(t + k) % p.size();
                q.src[k] = first + uint32_t(i);
                q.pos[3 * k] = float(p[i].x), q.pos[3 * k + 1] = float(p[i].y), q.pos[3 * k + 2] = float(p[i].z);
                q.proj[k] = 300;
            }
            prims.push_back(q);
        }
    }
    // Sets the pointer and counts anew on each call, since adding triangles can move the vector's
    // storage. Adding more after the call leaves the returned list stale.
    const FgPrimList* get()
    {
        list.items = prims.data();
        list.count = list.capacity = uint32_t(prims.size());
        return &list;
    }
};

std::vector<V3> moved(const std::vector<V3>& p, const Motion& m)
{
    std::vector<V3> out;
    for (const V3& v : p)
        out.push_back(m(v));
    return out;
}

// Fits frame a, the older, to frame b. verts holds three entries for each triangle of b, so corner
// k of triangle t is verts[3 * t + k]; the spare entry keeps the array from being empty.
struct Fit {
    FgCamFit fit{};
    std::vector<FgVertexFit> verts;
    int32_t ok = 0;
    Fit(Scene& a, Scene& b, const FgCamParams* prm = nullptr)
    {
        FgCamParams d;
        fg_cam_defaults(&d);
        verts.resize(3 * b.prims.size() + 1);
        ok = fg_cam_fit(a.get(), b.get(), prm ? prm : &d, &fit, verts.data());
    }
    // The first quaternion component is the cosine of half the angle. Its sign is dropped because
    // a quaternion and its negative are the same rotation.
    double turn() const { return 2 * std::acos(std::fabs(fit.views[0].rot[0])); }
};

TEST(FgCamFit, RigidMotionIsRecoveredExactly)
{
    const std::vector<V3> p = points(5);
    Motion m;
    m.axis = {0.6, 0.8, 0};
    m.angle = 0.3;
    m.t = {5, -3, 12};
    const std::vector<V3> q = moved(p, m);
    std::vector<FgSrcPoint> a, b;
    for (size_t i = 0; i < p.size(); i++) {
        a.push_back({uint32_t(i), float(p[i].x), float(p[i].y), float(p[i].z), 0});
        b.push_back({uint32_t(i), float(q[i].x), float(q[i].y), float(q[i].z), 0});
    }
    const uint32_t idx[] = {0, 1, 2, 3, 4};
    FgRigid r;
    ASSERT_EQ(fg_cam_fit_rigid(a.data(), b.data(), idx, 5, &r), 1);
    // Half of the 0.3 turn is 0.15, so the quaternion is cos 0.15 followed by the axis times sin
    // 0.15.
    EXPECT_NEAR(r.rot[0], std::cos(0.15), 1e-6);
    EXPECT_NEAR(r.rot[1], 0.6 * std::sin(0.15), 1e-6);
    EXPECT_NEAR(r.rot[2], 0.8 * std::sin(0.15), 1e-6);
    EXPECT_NEAR(r.rot[3], 0, 1e-6);
    EXPECT_NEAR(r.trans[0], 5, 1e-3);
    EXPECT_NEAR(r.trans[1], -3, 1e-3);
    EXPECT_NEAR(r.trans[2], 12, 1e-3);
}

TEST(FgCamFit, TurnsUpToTheLimitFitAndFurtherOnesFail)
{
    const std::vector<V3> p = points(30);
    // The limit lies between the two angles. All 30 pairs agree in both runs, so the second fails
    // by its angle and not for want of inliers.
    for (double angle : {0.35, 0.36}) {
        Motion m;
        m.axis = {0, 0.6, 0.8};
        m.angle = angle;
        Scene a, b;
        a.view(p, 9, 30);
        b.view(moved(p, m), 9, 30);
        const Fit f(a, b);
        SCOPED_TRACE(angle);
        EXPECT_EQ(f.fit.views[0].pairs, 30u);
        EXPECT_EQ(f.fit.views[0].inliers, 30u);
        if (angle == 0.35) {
            ASSERT_EQ(f.ok, 1) << (f.fit.reason ? f.fit.reason : "");
            EXPECT_NEAR(f.turn(), 0.35, 1e-6);
            EXPECT_EQ(f.fit.n_camera, 90u);
        } else {
            EXPECT_EQ(f.ok, 0);
            EXPECT_STREQ(f.fit.reason, "camera turned too far");
            EXPECT_EQ(f.fit.n_camera, 0u);
            EXPECT_EQ(f.verts[0].kind, FG_VERT_NONE) << "a failed fit places nothing";
        }
    }
}

TEST(FgCamFit, TranslationWithinHalfTheMedianDepthFits)
{
    const std::vector<V3> p = points(30);
    // Depths in the first frame run from 800 to 1500, so half their median is between 400 and 750:
    // 40 stays under it, 1500 goes past it.
    for (double dz : {40.0, 1500.0}) {
        Motion m;
        m.angle = 0.05;
        m.t = {10, 0, dz};
        Scene a, b;
        a.view(p, 9, 30);
        b.view(moved(p, m), 9, 30);
        const Fit f(a, b);
        if (dz == 40.0) {
            ASSERT_EQ(f.ok, 1) << (f.fit.reason ? f.fit.reason : "");
            EXPECT_NEAR(f.fit.views[0].trans[0], 10, 1e-2);
            EXPECT_NEAR(f.fit.views[0].trans[2], 40, 1e-2);
        } else {
            EXPECT_STREQ(f.fit.reason, "camera moved too far");
        }
    }
}

TEST(FgCamFit, HalfThePairsAgreeingIsTooFewWhenThatIsUnder24)
{
    // 24 pairs, 12 of them thrown far off: the ratio passes (24 x 0.5 is
    // not above 12), the count does not.
    std::vector<V3> p = points(24);
    Motion m;
    m.angle = 0.1;
    // The shifts run from 150 to 370, each 20 more than the last, so the outliers have no common
    // shift that could win.
    std::vector<V3> q = moved(p, m);
    for (int i = 0; i < 24; i += 2)
        q[size_t(i)].x += 150 + 10 * i;
    Scene a, b;
    a.view(p, 9, 24);
    b.view(q, 9, 24);
    const Fit f(a, b);
    EXPECT_EQ(f.fit.views[0].pairs, 24u);
    EXPECT_EQ(f.fit.views[0].inliers, 12u);
    EXPECT_EQ(f.ok, 0);
    EXPECT_STREQ(f.fit.reason, "few inliers");
    EXPECT_STREQ(f.fit.views[0].reason, "few inliers");
}

TEST(FgCamFit, SameFramesGiveTheSameFit)
{
    std::vector<V3> p = points(40, 3);
    Motion m;
    m.axis = {1, 0, 0};
    m.angle = 0.2;
    m.t = {3, 4, 5};
    // Every fifth point, 8 of 40, is thrown off, which leaves the 32 inliers expected below.
    std::vector<V3> q = moved(p, m);
    for (int i = 0; i < 40; i += 5)
        q[size_t(i)].y += 300;  // outliers make the sampling matter
    Scene a, b;
    a.view(p, 9, 40);
    b.view(q, 9, 40);
    const Fit f1(a, b), f2(a, b);
    ASSERT_EQ(f1.ok, 1) << (f1.fit.reason ? f1.fit.reason : "");
    EXPECT_EQ(std::memcmp(&f1.fit, &f2.fit, sizeof f1.fit), 0);
    EXPECT_EQ(std::memcmp(f1.verts.data(), f2.verts.data(), f1.verts.size() * sizeof(FgVertexFit)), 0);
    EXPECT_EQ(f1.fit.views[0].inliers, 32u);
    EXPECT_NEAR(f1.turn(), 0.2, 1e-5);
}

TEST(FgCamFit, ViewsWithoutSourcesTooManyViewsAndSmallFailures)
{
    const std::vector<V3> p = points(30);
    Motion m;
    m.angle = 0.05;
    {
        Scene a, b;
        a.view(p, 9, 30);
        b.view(p, 9, 30);
        for (FgPrim& t : b.prims)
            std::memset(t.src, 0, sizeof t.src);
        const Fit f(a, b);
        EXPECT_EQ(f.ok, 0);
        EXPECT_STREQ(f.fit.reason, "no projections");
    }
    {
        Scene a, b;
        // Identities start at 100, 200 and so on, so the 30 points of one view never overlap
        // another's and only the number of views is too much.
        for (uint32_t v = 1; v <= 5; v++) {
            a.view(p, v, 30, 100 * v);
            b.view(moved(p, m), v, 30, 100 * v);
        }
        const Fit f(a, b);
        EXPECT_EQ(f.ok, 0);
        EXPECT_STREQ(f.fit.reason, "too many views");
    }
    {
        // A view of 5 triangles without a counterpart fails alone.
        Scene a, b;
        a.view(p, 9, 30);
        b.view(moved(p, m), 9, 30);
        // Five triangles use points 0 to 6, hence 7 of the 8, and identities from 1000 on do not
        // occur in a.
        b.view(points(8, 11), 4, 5, 1000);
        const Fit f(a, b);
        ASSERT_EQ(f.ok, 1) << (f.fit.reason ? f.fit.reason : "");
        EXPECT_EQ(f.fit.nviews, 2u);
        EXPECT_STREQ(f.fit.views[1].reason, "few pairs");
        EXPECT_EQ(f.fit.views[1].points, 7u);
        EXPECT_EQ(f.verts[3 * 30].kind, FG_VERT_NONE);
        EXPECT_EQ(f.verts[3 * 30].view, -1);
        EXPECT_EQ(f.fit.n_camera, 90u);
        EXPECT_EQ(f.fit.n_none, 15u);
        // Reprojection keeps what fitted when a large view fails.
        Scene c, d;
        c.view(p, 9, 30);
        d.view(moved(p, m), 9, 30);
        // Thirty points without a counterpart make this view large enough to fail the whole fit,
        // unless partial_ok is set.
        d.view(points(30, 5), 4, 30, 1000);
        FgCamParams prm;
        fg_cam_defaults(&prm);
        EXPECT_EQ(Fit(c, d, &prm).ok, 0);
        prm.partial_ok = 1;
        const Fit g(c, d, &prm);
        EXPECT_EQ(g.ok, 1);
        EXPECT_EQ(g.fit.n_camera, 90u);
    }
}

TEST(FgCamFit, PointsPairByIdentityAndAClearlyNearestPosition)
{
    // Equal identity at equal position counts once.
    Scene s;
    s.view({{1, 2, 900}, {3, 4, 900}, {5, 6, 900}}, 9, 3);
    std::vector<FgSrcPoint> out(9);
    // The second argument is the view, not a capacity: three triangles over three points give nine
    // corners but 3 distinct points, and view 8 holds nothing.
    EXPECT_EQ(fg_cam_gather(s.get(), 9, out.data()), 3u);
    EXPECT_EQ(fg_cam_gather(s.get(), 8, out.data()), 0u);

    // Two candidates of one identity: paired only with one at most half as
    // far as the other.
    std::vector<V3> p = points(30);
    Scene a, b;
    a.view(p, 9, 30);
    FgPrim extra{};
    extra.view = 9;
    // Identities 1 and 2 get a second position in a; 31 occurs only there and pairs with nothing.
    const uint32_t dup[3] = {1, 2, 31};
    const V3 at[3] = {{p[0].x + 3, p[0].y, p[0].z}, {p[1].x + 1.5, p[1].y, p[1].z}, {0, 0, 900}};
    std::vector<V3> q = p;
    q[0].x += 0.5;   // 0.5 from one candidate, 2.5 from the other
    q[1].x += 0.75;  // 0.75 from both
    for (int k = 0; k < 3; k++) {
        extra.src[k] = dup[k];
        extra.pos[3 * k] = float(at[k].x), extra.pos[3 * k + 1] = float(at[k].y), extra.pos[3 * k + 2] = float(at[k].z);
        extra.proj[k] = 300;
    }
    a.prims.push_back(extra);
    b.view(q, 9, 30);
    const Fit f(a, b);
    ASSERT_EQ(f.ok, 1) << (f.fit.reason ? f.fit.reason : "");
    // Of the 30 identities in b, only 2 stays unpaired: its candidates are equally far, while
    // identity 1 has 0.5 against 2.5.
    EXPECT_EQ(f.fit.views[0].pairs, 29u);
    EXPECT_EQ(f.verts[0].paired, 1) << "the nearer at most half as far";
    EXPECT_EQ(f.verts[1].kind, FG_VERT_CAMERA);
    EXPECT_EQ(f.verts[1].paired, 0) << "two candidates as near";
}

TEST(FgCamFit, VerticesThatMoveAloneAndTheirNeighboursBorrow)
{
    std::vector<V3> p = points(30);
    Motion m;
    m.angle = 0.05;
    std::vector<V3> q = moved(p, m);
    // Triangle 0's first point moved by 20 beyond the camera: its own
    // motion (20 < 0.25 x depth + 1), not the camera's.
    Scene a, b;
    a.view(p, 9, 30);
    b.view(q, 9, 30);
    // Every copy of point 1 has to move, in triangles 0, 28 and 29, or the identity would stand at
    // two positions in b.
    for (FgPrim& t : b.prims)
        for (int k = 0; k < 3; k++)
            if (t.src[k] == 1)
                t.pos[3 * k] += 20;
    // A triangle with one unsourced vertex and one sourced without a pair.
    FgPrim t{};
    t.view = 9;
    t.src[0] = 1;
    // Identity 500 does not occur in a, and src[2] stays 0 from the initialiser, so that corner
    // has no source.
    t.src[1] = 500;
    for (int k = 0; k < 3; k++)
        t.pos[3 * k + 2] = 900;
    std::memcpy(t.pos, b.prims[0].pos, 3 * sizeof(float));  // point 1 as moved
    b.prims.push_back(t);
    const Fit f(a, b);
    ASSERT_EQ(f.ok, 1) << (f.fit.reason ? f.fit.reason : "");
    EXPECT_EQ(f.verts[0].kind, FG_VERT_OWN);
    // old_pos is the place in a, so the extra 20 is undone together with the camera's motion.
    EXPECT_NEAR(f.verts[0].old_pos[0], p[0].x, 1e-3);
    const FgVertexFit* last = &f.verts[3 * 30];
    EXPECT_EQ(last[0].kind, FG_VERT_OWN);
    EXPECT_EQ(last[1].kind, FG_VERT_BORROWED) << "sourced, unpaired, beside an own-motion vertex";
    EXPECT_EQ(last[2].kind, FG_VERT_BORROWED) << "no source: its neighbours' view";
    // An index into fit.views, not the view id 9; a vertex without a view has -1.
    EXPECT_EQ(last[2].view, 0);
    EXPECT_EQ(f.fit.n_own, 4u);  // point 1 is in triangles 0, 28, 29 and the extra
    EXPECT_EQ(f.fit.n_borrowed, 2u);
}

}  // namespace
