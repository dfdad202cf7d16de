// The OpenXR layer as this build has it (no runtime: every answer is
// "unavailable"), the mod-facing checks of the records plugins hand in,
// the desktop mirror setting and the pose math; and stereo pairs' freshness
// and cost rule, as plain functions.
#include <gtest/gtest.h>

#include <cmath>
#include <string>

#include "render/framegen/openxr.h"
#include "render/framegen/render_stereo.h"
#include "render/gl/gl_pass.h"

namespace {

// Checks the headset layer as it answers without a runtime, then the plain math around it. The
// layer tests call the psx_openxr and psx_mod_openxr functions directly and share the sequence
// counters that layer keeps, so they compare a sequence with an earlier one and not with a fixed
// number. The pose tests feed quaternions, positions in metres and view angles to vr_pose_to_view
// and vr_pose_to_transform and read the results in GTE axes and units. The stereo tests work on
// plain numbers alone.
constexpr double k_deg = 3.14159265358979323846 / 180.0;
// Quaternions are in x, y, z, w order, so the 1 in the last place means no rotation.
const double k_identity[4] = {0, 0, 0, 1}, k_origin[3] = {0, 0, 0};

TEST(OpenXR, TheStubLayerAnswersUnavailable)
{
    EXPECT_EQ(psx_openxr_enable(0), 1) << "off is always possible";
    EXPECT_EQ(psx_openxr_enable(1), 0);
    OpenXRStats st;
    psx_openxr_stats(&st);
    EXPECT_EQ(std::string(st.stage), "not_compiled");
    EXPECT_EQ(psx_openxr_session_active(), 0);
    EXPECT_EQ(psx_mod_openxr_enable(1), 0);
    EXPECT_EQ(psx_mod_openxr_begin(320, 240, 0), 0);
    EXPECT_EQ(psx_mod_openxr_native_surface(2.0, 1.0, 100.0), 0) << "not compiled";
    EXPECT_EQ(psx_mod_openxr_quad(), 0);
    EXPECT_EQ(psx_mod_openxr_view(), 0);
    EXPECT_EQ(psx_mod_openxr_end(1), 0);
    EXPECT_EQ(xr_mirror_active(), 0);
    EXPECT_EQ(psx_openxr_interp_gate(1, 1, 1, 0), 0);
    EXPECT_EQ(psx_openxr_interp_gate(1, 2, 3, 4), 1);
}

TEST(OpenXR, RecordsAreCheckedByTheirSize)
{
    OpenXRInput in{};
    // One byte short of the 96 the record needs; struct_size is the caller's statement of how much
    // may be written, so it must be set before each first call.
    in.struct_size = 95;
    EXPECT_EQ(psx_mod_openxr_input(&in), 0);
    EXPECT_EQ(psx_mod_openxr_input(nullptr), 0);
    in.struct_size = 96;
    ASSERT_EQ(psx_mod_openxr_input(&in), 1);
    // The starting value depends on earlier calls in the process, so only the step of one between
    // two accepted calls is checked.
    const uint64_t first = in.sequence;
    in.active[0] = 7;
    ASSERT_EQ(psx_mod_openxr_input(&in), 1);
    EXPECT_EQ(in.sequence, first + 1);
    EXPECT_EQ(in.active[0], 0u) << "the record is cleared";
    EXPECT_EQ(in.struct_size, 96u);

    OpenXRHands h{};
    h.struct_size = 239;
    EXPECT_EQ(psx_mod_openxr_hands(&h), 0);
    h.struct_size = 240;
    // Recentering returns the sequence that the hands record then carries, and shutdown moves the
    // same counter on by one, so these three calls must stay in this order.
    const uint64_t seq = psx_mod_openxr_recenter();
    ASSERT_EQ(psx_mod_openxr_hands(&h), 1);
    EXPECT_EQ(h.sequence, seq);
    EXPECT_EQ(h.age_ms, -1) << "no data";
    EXPECT_EQ(psx_openxr_shutdown(), seq + 1);
}

TEST(OpenXR, TheDesktopMirrorSetting)
{
    // An unset or unknown value gives mode 1. A leading 0 is enough for mode 0, as "0x" shows,
    // while the other words must match whole: "2" gives 2 but "22" falls back to 1, and so does
    // "off".
    const struct {
        const char* value;
        int32_t mode;
    } cases[] = {{nullptr, 1}, {"", 1},     {"0", 0},     {"0x", 0}, {"off", 1}, {"sbs", 2}, {"both", 2},
                 {"2", 2},     {"22", 1},   {"right", 3}, {"3", 3},  {"r", 3},   {"rr", 1},  {"left", 1}};
    for (const auto& c : cases)
        EXPECT_EQ(xr_mirror_parse(c.value), c.mode) << (c.value ? c.value : "unset");
}

TEST(VrPose, TheSameAnchorAndEyeLookStraightAheadThroughTheirFieldOfView)
{
    // Angles in radians: left, right, up, down, with left and down negative.
    const double fov[4] = {-45 * k_deg, 45 * k_deg, 45 * k_deg, -45 * k_deg};
    GteRenderPose p{};
    ASSERT_EQ(vr_pose_to_view(k_identity, k_origin, k_identity, k_origin, fov, 100.0, 320, 240, &p), 1);
    EXPECT_EQ(p.size, 76u);
    // Indices 0, 4 and 8 are the diagonal of the 3x3 matrix, and 4096 is 1.0 in the GTE's fixed
    // point.
    for (int i = 0; i < 9; i++)
        EXPECT_EQ(p.rotation[i], i % 4 == 0 ? 4096 : 0) << i;
    for (int i = 0; i < 3; i++)
        EXPECT_EQ(p.view_offset[i], 0);
    EXPECT_EQ(p.project_override, 1);
    EXPECT_EQ(p.project_divisor, 0);
    // The tangents of -45 and 45 degrees span 2, so 320 / 2 = 160 pixels across and 240 / 2 = 120
    // down, both in 16.16 fixed point. The even field of view leaves the offsets at 0.
    EXPECT_EQ(p.project_scale_x, 160 * 65536);
    EXPECT_EQ(p.project_scale_y, 120 * 65536);
    EXPECT_EQ(p.project_offset_x, 0);
    EXPECT_EQ(p.project_offset_y, 0);

    // An eye 3 cm to the right and 2 cm up: x stays, y and z turn round.
    const double eye[3] = {0.03, 0.02, -0.01};
    // At 1000 units a metre, 0.03 gives 30, 0.02 gives -20 and -0.01 gives 10.
    ASSERT_EQ(vr_pose_to_view(k_identity, k_origin, k_identity, eye, fov, 1000.0, 320, 240, &p), 1);
    EXPECT_EQ(p.view_offset[0], 30);
    EXPECT_EQ(p.view_offset[1], -20);
    EXPECT_EQ(p.view_offset[2], 10);
}

TEST(VrPose, OutOfRangeInputIsRefused)
{
    const double fov[4] = {-0.5, 0.5, 0.5, -0.5};
    const double half_length[4] = {0, 0, 0, 0.5};  // |q|^2 = 0.25
    // -1.57 is just short of a quarter turn, where the tangent runs off towards infinity.
    const double wide[4] = {-1.57, 0.5, 0.5, -0.5};
    const double narrow[4] = {-0.01, 0.01, 0.5, -0.5};
    const double far[3] = {700.0, 0, 0};
    const double nan3[3] = {NAN, 0, 0};
    GteRenderPose p{};
    // Each call spoils one argument and keeps the rest, so a failure points at the check for that
    // argument. The far eye is refused by its scaled distance, 700 x 100.
    EXPECT_EQ(vr_pose_to_view(half_length, k_origin, k_identity, k_origin, fov, 100, 320, 240, &p), 0);
    EXPECT_EQ(vr_pose_to_view(k_identity, k_origin, k_identity, k_origin, wide, 100, 320, 240, &p), 0);
    EXPECT_EQ(vr_pose_to_view(k_identity, k_origin, k_identity, k_origin, narrow, 100, 320, 240, &p), 0);
    EXPECT_EQ(vr_pose_to_view(k_identity, k_origin, k_identity, far, fov, 100, 320, 240, &p), 0) << "70000 units";
    EXPECT_EQ(vr_pose_to_view(k_identity, k_origin, k_identity, nan3, fov, 100, 320, 240, &p), 0);
    EXPECT_EQ(vr_pose_to_view(k_identity, k_origin, k_identity, k_origin, fov, 0.5, 320, 240, &p), 0);
    EXPECT_EQ(vr_pose_to_view(k_identity, k_origin, k_identity, k_origin, fov, 100, 1025, 240, &p), 0);
    EXPECT_EQ(vr_pose_to_view(k_identity, k_origin, k_identity, k_origin, fov, 100, 320, 513, &p), 0);
}

TEST(VrPose, ATransformTurnsWithTheSecondPose)
{
    // B turned 90 degrees about y: A straight ahead of the origin is seen
    // to B's side, in GTE axes.
    const double qb[4] = {0, std::sin(45 * k_deg), 0, std::cos(45 * k_deg)};
    // One metre ahead of the origin, since forward is -z here. Seen from B after its quarter turn
    // the point lies on +x, which at 100 units a metre gives t = (100, 0, 0). The matrix holds
    // plain doubles, not 4096ths, and its middle element stays 1 because y is the axis of the
    // turn.
    const double pa[3] = {0, 0, -1};
    double m[9], t[3];
    ASSERT_EQ(vr_pose_to_transform(k_identity, pa, qb, k_origin, 100.0, m, t), 1);
    EXPECT_NEAR(t[0], 100.0, 1e-9);
    EXPECT_NEAR(t[1], 0.0, 1e-9);
    EXPECT_NEAR(t[2], 0.0, 1e-9);
    EXPECT_NEAR(m[0], 0.0, 1e-9);
    EXPECT_NEAR(m[4], 1.0, 1e-9);
    EXPECT_EQ(vr_pose_to_transform(k_identity, pa, qb, k_origin, 70000.0, m, t), 0);
}

TEST(StereoRules, APairIsFreshForTwentyFourFrames)
{
    const uint64_t f = 564480;
    EXPECT_EQ(render_pass_stereo_pair_fresh(1000, 1000, f), 1);
    // The limit itself still counts: 24 x 564480 = 13547520 ticks after the pair is fresh, one
    // tick more is not.
    EXPECT_EQ(render_pass_stereo_pair_fresh(1000, 1000 + 24 * f, f), 1);
    EXPECT_EQ(render_pass_stereo_pair_fresh(1000, 1001 + 24 * f, f), 0);
    EXPECT_EQ(render_pass_stereo_pair_fresh(1000, 999, f), 0) << "made after now";
    // 564480 cycles of the console's 33.8688 MHz clock last 16.667 ms, and 13.333 is four fifths
    // of that; a second argument of 8 multiplies it by 8.
    EXPECT_NEAR(render_stereo_allowed_ms(564480, 1), 13.333, 0.001);
    EXPECT_NEAR(render_stereo_allowed_ms(564480, 8), 106.667, 0.001);
}

TEST(StereoRules, AnEyeBeyond256MiBAtSixteenBytesAPixelIsNotStaged)
{
    EXPECT_EQ(gl_stereo_eye_fits(4, 1024, 512), 1) << "exactly 2^28";
    EXPECT_EQ(gl_stereo_eye_fits(8, 1024, 512), 0);
    EXPECT_EQ(gl_stereo_eye_fits(8, 320, 240), 1);
    // 32768 x 16384 pixels of 16 bytes are 2^33 bytes, which 32-bit arithmetic would wrap to 0 and
    // so accept.
    EXPECT_EQ(gl_stereo_eye_fits(32, 1024, 512), 0) << "no overflow on the way";
}

}  // namespace
