// Frame generation's switches, holds, rates and diagnostic text, without
// a GL context (each test runs in a process of its own).
#include <gtest/gtest.h>

#include <cstdlib>
#include <regex>
#include <string>
#include <vector>

#include "render/framegen/fg_record.h"
#include "render/framegen/fg_state.h"
#include "render/framegen/frame_generation.h"
#include "render/gl/gl_dynres.h"
#include "render/gl/gl_rt_ring.h"

namespace {

// Checks the frame-generation switches through two windows: the public setters and getters, and
// the module's own state variables, read or written directly. The settings live in globals, so
// each test turns the mode on itself, and those that enable it turn it off at the end. The text
// from json() is a bare member list without braces; the renderer reports its full length, which
// has to stay below the 4096 bytes here for the string built from it to be whole.
std::string json()
{
    char buf[4096];
    const int n = gl_renderer_frame_gen_json(buf, sizeof buf);
    EXPECT_LT(n, int(sizeof buf));
    return std::string(buf, size_t(n));
}

TEST(FgSettings, NeverEnabledReportsNothingInTheKeyOrder)
{
    const std::string j = json();
    const std::vector<std::string> keys = {
        "enabled", "active", "forced", "generated", "real", "flips", "dups", "flushed", "not_planned", "last_n",
        "slots", "flip_vblanks", "refresh_hz", "real_ms", "gen_ms", "gen_cpu_ms", "gen_gpu_ms", "swap_ms",
        "match_ms", "prims", "views", "pairs", "inliers", "src_triangles", "breaker_s", "trips", "last_trip",
        "held_s", "last_hold", "swaps", "gen_samples", "gen_cold", "gen_probes", "ignored_late", "ignored_bp",
        "real_cpu_ms", "real_gpu_ms", "ceiling", "trips_late", "trips_backed_up", "trips_behind", "place_camera",
        "place_object", "place_neighbour", "place_unchanged", "cam_angle_deg", "cam_shift", "clamped", "guessed",
        "verdict_ok", "rejected", "reject_why", "noplan_why", "rp_ms", "rp_zn", "reprojected",
        "reproject_fallback", "reproject", "np", "end_ahead", "end_bp", "end_phase"};
    // Splits the text into a key and a value that is a quoted string, a bracketed list or a
    // number, ending at a comma or the end. Text that fits none of these is skipped by the
    // iterator, so a malformed member shows up as a key absent from the final comparison.
    const std::regex member("\"([a-z_]+)\":(\"[^\"]*\"|\\[[^\\]]*\\]|[-0-9.]+)(,|$)");
    std::vector<std::string> got;
    for (auto it = std::sregex_iterator(j.begin(), j.end(), member); it != std::sregex_iterator(); ++it) {
        got.push_back((*it)[1]);
        const std::string v = (*it)[2];
        const std::string k = (*it)[1];
        if (k == "ceiling")
            EXPECT_EQ(v, "15") << "the ceiling starts at its top";
        else if (k == "flip_vblanks")
            EXPECT_EQ(v, "1");
        else if (v[0] == '"')
            EXPECT_EQ(v, "\"\"") << k;
        else if (v[0] == '[')
            EXPECT_TRUE(std::regex_match(v, std::regex("\\[0(\\.000)?(,0(\\.000)?)*\\]"))) << k << " " << v;
        else
            EXPECT_TRUE(std::regex_match(v, std::regex("0(\\.0+)?"))) << k << " " << v;
    }
    EXPECT_EQ(got, keys) << j;
    EXPECT_EQ(j.rfind("\"enabled\":0,\"active\":0,", 0), 0u);
    // Truncated like snprintf, with the full length returned.
    char small[16];
    // 16 bytes hold 15 characters and the terminator, while the return value still counts the
    // whole text.
    EXPECT_EQ(gl_renderer_frame_gen_json(small, sizeof small), int(j.size()));
    EXPECT_EQ(std::string(small), j.substr(0, 15));
}

TEST(FgSettings, ForcedModeIsOnExactlyWhenTheSwitchBeginsWithOne)
{
    const struct {
        const char* value;  // null: unset
        int forced;
    } cases[] = {{"1", 1}, {"1x", 1}, {"10", 1}, {"0", 0}, {"", 0}, {"x1", 0}, {"yes", 0}, {nullptr, 0}};
    for (const auto& c : cases) {
        if (c.value)
            setenv("PSX_FRAME_GEN_FORCE", c.value, 1);
        else
            unsetenv("PSX_FRAME_GEN_FORCE");
        // The variable is taken up by this call, even when the mode is already on: the loop does
        // not turn it off between cases, yet forced has to follow each new value.
        gl_renderer_set_frame_generation(1);
        EXPECT_EQ(s_fg_force, c.forced) << (c.value ? c.value : "unset");
        EXPECT_NE(json().find(c.forced ? "\"forced\":1" : "\"forced\":0"), std::string::npos);
    }
    unsetenv("PSX_FRAME_GEN_FORCE");
    gl_renderer_set_frame_generation(0);
    EXPECT_EQ(gl_renderer_frame_generation(), 0);
}

TEST(FgSettings, SettingTheCurrentMethodKeepsTheRecordedFrames)
{
    gl_renderer_set_frame_generation(1);
    // Marking the newer slot valid by hand stands in for a recorded frame; whether the mark
    // survives shows if the ring was emptied.
    s_fg_l[s_fg_newer].valid = 1;
    gl_renderer_set_frame_generation_method(0);
    EXPECT_EQ(s_fg_l[s_fg_newer].valid, 1) << "already replay";
    gl_renderer_set_frame_generation_method(1);
    EXPECT_EQ(gl_renderer_frame_generation_method(), 1);
    EXPECT_EQ(s_fg_l[s_fg_newer].valid, 0) << "a new method starts from an empty ring";
    s_fg_l[s_fg_newer].valid = 1;
    gl_renderer_set_frame_generation_method(1);
    EXPECT_EQ(s_fg_l[s_fg_newer].valid, 1);
    gl_renderer_set_frame_generation_method(7);
    EXPECT_EQ(gl_renderer_frame_generation_method(), 0) << "anything but 1 is replay";
    gl_renderer_set_frame_generation(0);
}

// The hold's remaining length in seconds.
double held_for() { return double(s_fg_hold_until.load() - rt_now_ns()) * 1e-9; }

TEST(FgSettings, HoldsFollowTheMethodAndAreNeverShortened)
{
    gl_renderer_frame_gen_hold(0, 1.0);
    EXPECT_EQ(s_fg_hold_until.load(), 0u) << "ignored while off";
    gl_renderer_set_frame_generation(1);
    gl_renderer_set_frame_generation_method(1);
    gl_renderer_frame_gen_hold(1, 1.0);
    EXPECT_EQ(s_fg_hold_until.load(), 0u) << "over budget means nothing to reprojection";
    // One second is asked for, but under method 1 at most 0.05 s is granted.
    gl_renderer_frame_gen_hold(0, 1.0);
    EXPECT_GT(held_for(), 0.0);
    EXPECT_LE(held_for(), 0.05) << "reprojection recovers fast";
    EXPECT_STREQ(s_fg_hold_reason.load(), "dynres stepped down");

    gl_renderer_set_frame_generation_method(0);
    // What is left of the earlier hold is at most 0.05 s, so the default 0.1 s reaches further and
    // replaces it.
    gl_renderer_frame_gen_hold(1, 0);
    EXPECT_GT(held_for(), 0.09) << "no length holds for 0.1 s";
    EXPECT_LE(held_for(), 0.1);
    gl_renderer_frame_gen_hold(1, 2.0);
    // The deadline is compared as an absolute time: a 0.2 s request ends before the 2 s one, so it
    // must leave this value untouched while still replacing the reason.
    const uint64_t until = s_fg_hold_until.load();
    gl_renderer_frame_gen_hold(0, 0.2);
    EXPECT_EQ(s_fg_hold_until.load(), until) << "the longer hold stays";
    EXPECT_STREQ(s_fg_hold_reason.load(), "dynres stepped down") << "the reason is the last asked for";
    gl_renderer_set_frame_generation(0);
}

TEST(FgSettings, AGuestRateOfOneHertzOrLessKeepsThePreviousOne)
{
    gl_renderer_frame_gen_configure(144, 50);
    EXPECT_EQ(s_fg_refresh_hz, 144);
    EXPECT_EQ(s_fg_guest_hz, 50);
    // The two rates are judged separately: a refresh of 0 is stored, while a guest rate of 1 is
    // dropped and 50 stays.
    gl_renderer_frame_gen_configure(0, 1);
    EXPECT_EQ(s_fg_refresh_hz, 0) << "every refresh is taken";
    EXPECT_EQ(s_fg_guest_hz, 50);
    gl_renderer_frame_gen_configure(60, -3);
    EXPECT_EQ(s_fg_guest_hz, 50);
    // Starting from 9 shows that the call writes zeros itself rather than leaving its outputs
    // alone.
    uint64_t gen = 9, measured = 9, ns = 9;
    EXPECT_EQ(gl_renderer_frame_gen_costs(&gen, &measured, &ns), 0u);
    EXPECT_EQ(gen + measured + ns, 0u);
    EXPECT_EQ(gl_renderer_frame_gen_real_share(), 1.0) << "nothing generated";
}

}  // namespace
