// The present settings and the present log without a driver: the ranges
// the setters take, the forced presents of a gamma change, the log ring's
// sequence test and the report line printed once per change.
#include <gtest/gtest.h>

#include <cmath>
#include <string>

#include "render/gl/gl_internal.h"
#include "render/gl/gl_renderer.h"

namespace {

// The setters are called with no GL context, so what is checked is the stored setting, read
// through the getters or straight from the renderer's own variables.
TEST(GlPresentSettings, OutOfRangeValuesAreClampedReplacedOrIgnored)
{
    // A bad numerator or a bad denominator replaces the pair as a whole: 0:9 becomes 4:3, not 4:9.
    // The setter returns the numerator it stored, so the denominator is checked separately.
    EXPECT_EQ(gl_renderer_set_display_aspect(0, 9), 4);
    EXPECT_EQ(s_aspect_den, 3);
    EXPECT_EQ(gl_renderer_set_display_aspect(16, -9), 4);
    EXPECT_EQ(gl_renderer_set_display_aspect(16, 9), 16);
    EXPECT_EQ(s_aspect_den, 9);

    // A value no setter can store, so the getter must have written through the pointer for the
    // check to pass.
    float strength = -1.0f;
    // The strength is kept within 0 to 1: 1.7 is stored as 1 and -0.2 as 0. The return value is
    // the on switch, not the strength.
    EXPECT_EQ(gl_renderer_set_scanlines(1, 1.7f), 1);
    EXPECT_EQ(gl_renderer_get_scanlines(&strength), 1);
    EXPECT_FLOAT_EQ(strength, 1.0f);
    gl_renderer_set_scanlines(1, -0.2f);
    EXPECT_FLOAT_EQ(s_scanline_strength, 0.0f);
    gl_renderer_set_scanlines(0, NAN);
    EXPECT_FLOAT_EQ(s_scanline_strength, 0.0f);
    EXPECT_EQ(s_scanline_on, 0);

    // 2 is stored first so that the two refused values have something to leave alone: 4 and -1
    // neither replace it nor get clamped.
    gl_renderer_set_fmv_filter(2);
    gl_renderer_set_fmv_filter(4);
    gl_renderer_set_fmv_filter(-1);
    EXPECT_EQ(s_fmv_filter_cfg, 2);
    // This is a switch, so the 5 is stored and returned as 1.
    EXPECT_EQ(gl_renderer_set_fmv_chroma_smoothing(5), 1);
    EXPECT_EQ(gl_renderer_fmv_chroma_smoothing(), 1);

    EXPECT_EQ(gl_renderer_get_swap_interval(), -2) << "no context";
}

TEST(GlPresentSettings, GammaNearOneIsOffAndAChangeForcesTwoPresents)
{
    // Cleared by hand, so that the 2 found further down can only come from the gamma change.
    s_force_present_remaining = 0;
    // 1.004 is stored as exactly 1, which is what the gamma already was. The comparison for a
    // change must therefore see the snapped value, or this call would force presents too.
    gl_renderer_set_post_gamma(1.004f);
    EXPECT_EQ(gl_renderer_get_post_gamma(), 1.0f);
    EXPECT_EQ(s_force_present_remaining, 0) << "unchanged: nothing forced";
    gl_renderer_set_post_gamma(2.2f);
    EXPECT_FLOAT_EQ(gl_renderer_get_post_gamma(), 2.2f);
    EXPECT_EQ(s_force_present_remaining, 2);
    // -1 matches no present path, so the next present can't pass for a repeat of the last one.
    EXPECT_EQ(s_last_present_path, -1);
    // The range is 0.5 to 3, and values that are not finite become 1. 0.996 is near enough to 1 to
    // be snapped and 1.01 is not.
    const struct {
        float in, out;
    } cases[] = {{9.0f, 3.0f}, {0.1f, 0.5f}, {NAN, 1.0f}, {INFINITY, 1.0f}, {0.996f, 1.0f}, {1.01f, 1.01f}};
    for (const auto& c : cases) {
        gl_renderer_set_post_gamma(c.in);
        EXPECT_FLOAT_EQ(gl_renderer_get_post_gamma(), c.out) << c.in;
    }
}

TEST(GlPresentLog, TheRingKeepsTheLast4096PresentsAndReportsChangesOnce)
{
    testing::internal::CaptureStdout();
    // The total runs on for the whole process, so the test works with differences from this start.
    const uint64_t first = gl_renderer_pres_total();
    // The loop index goes in as the source x, which makes each record recognisable. The path
    // changes at 3000 to cause one second report.
    for (int i = 0; i < 4100; i++)
        pres_record(i < 3000 ? 0 : 1, i, 2, 320, 240, 240, 0, 1440, 1080);
    const std::string out = testing::internal::GetCapturedStdout();
    // The source x changes with each call and still gives no new line. The drawable is 0x0 because
    // there is no window.
    EXPECT_EQ(out, "TOLVANE_PRESENT path=0 source=320x240 drawable=0x0 image_rect=240,0,1440,1080\n"
                   "TOLVANE_PRESENT path=1 source=320x240 drawable=0x0 image_rect=240,0,1440,1080\n");
    const uint64_t total = gl_renderer_pres_total();
    EXPECT_EQ(total - first, 4100u);
    GlPresentRecord r{};
    // 4100 records in a ring of 4096 lose the first four, i = 0 to 3. This sequence number belongs
    // to i = 3, and the next one to i = 4.
    EXPECT_EQ(gl_renderer_pres_get(total - 4097, &r), 0) << "overwritten";
    ASSERT_EQ(gl_renderer_pres_get(total - 4096, &r), 1) << "the oldest kept";
    EXPECT_EQ(r.sx, 4);
    EXPECT_EQ(r.path, 0);
    ASSERT_EQ(gl_renderer_pres_get(total - 1, &r), 1);
    EXPECT_EQ(r.path, 1);
    EXPECT_EQ(r.sx, 4099);
    EXPECT_EQ(r.iw, 1440);
    EXPECT_EQ(r.surf_valid, 0) << "no probe without PSX_GL_PRESENT_PROBE";
    // The total is the number the next record will get, so nothing can be read there yet.
    EXPECT_EQ(gl_renderer_pres_get(total, &r), 0);
    EXPECT_EQ(gl_renderer_pres_get(0, nullptr), 0);
}

TEST(GlInterpolation, TheRatesDecideAndTheLineSaysSo)
{
    // A target of 0 means the host rate. A host slower than the source, 50 against 59.94, gives
    // the source rate. Sources of 1200 and 0.5 turn blending off although the call asks for it.
    const struct {
        double host, target, source;
        int mode;
        const char* line;
        double target_hz;
    } cases[] = {
        {60, 0, 1200, 0, "kestravin: GL temporal frame blending disabled (host 60.0 Hz)\n", 0.0},
        {144, 0, 59.94, 0,
         "kestravin: GL temporal frame blending enabled: 144.0 presents/s from 59.940 guest frames/s on the render "
         "thread (linear blend; no motion vectors)\n",
         144.0},
        {50, 0, 59.94, 1,
         "kestravin: GL temporal frame blending enabled: 59.9 presents/s from 59.940 guest frames/s on the render "
         "thread (change-adaptive blend; no motion vectors)\n",
         59.94},
        {60, 240, 60, 2,
         "kestravin: GL temporal frame blending enabled: 240.0 presents/s from 60.000 guest frames/s on the render "
         "thread (hold, in-between frames from render passes; no motion vectors)\n",
         240.0},
        {60, 0, 0.5, 0, "kestravin: GL temporal frame blending disabled (host 60.0 Hz)\n", 0.0},
    };
    for (const auto& c : cases) {
        testing::internal::CaptureStdout();
        gl_renderer_set_interpolation(1, c.host, c.target, c.source, c.mode);
        EXPECT_EQ(testing::internal::GetCapturedStdout(), c.line);
        // Both start at values the call can't return, so that an output left unwritten fails the
        // checks.
        double target = -1;
        int enabled = -1;
        // Outputs that are not wanted may be passed as null.
        gl_renderer_interpolation_diag(&enabled, nullptr, nullptr, nullptr, &target, nullptr);
        EXPECT_EQ(enabled, c.target_hz > 0.0);
        EXPECT_DOUBLE_EQ(target, c.target_hz);
    }
    EXPECT_EQ(gl_renderer_interpolation_owns_cadence(), 0) << "no context";
}

}  // namespace
