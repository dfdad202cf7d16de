// The frontend half of the mod host interface: every setter's accepted and
// refused values with the exact lines it prints, the values start-up resets
// and applies at launch, and the widescreen projection handed to the GTE
// and the widescreen engine once per change (both observed through
// link-time wrappers). The debug providers that read and change the same
// state are here too.
#include <gtest/gtest.h>

#include <cstdlib>
#include <cstring>
#include <string>
#include <tuple>
#include <vector>

#include <SDL.h>

#include "frontend/config_intake.h"
#include "frontend/debug_providers.h"
#include "frontend/display.h"
#include "frontend/mod_host.h"
#include "frontend/pacing.h"
#include "frontend/presentation.h"
#include "frontend/startup.h"
#include "frontend/vblank.h"
#include "frontend/vblank_diag.h"
#include "mods/mod_builtin_plugins.h"
#include "runtime/core/psx_fntrace.h"
#include "state/netplay.h"

namespace rec {
// Holds the width and height of each GTE aspect call in call order. The projection test compares
// whole lists, so a repeated call fails it just as a missing one does.
std::vector<std::pair<int32_t, int32_t>> gte_aspects;
// The fields follow the argument order of gpu_ws_configure: num, den, anchor, hud, mode. Nearly
// all are plain integers, so an expected tuple with two of them swapped would still compile.
std::vector<std::tuple<int32_t, int32_t, uint32_t, int32_t, int32_t>> ws_configs;
// Both lists last for the whole process and the fixture does not empty them, so a test calls this
// just before the calls it wants to count.
void clear()
{
    gte_aspects.clear();
    ws_configs.clear();
}
}  // namespace rec

extern "C" {
// Under the linker's symbol wrapping, callers of gte_set_display_aspect land in the __wrap_
// function and this name reaches the wrapped one. C linkage keeps the names unmangled, which the
// wrapping depends on.
void __real_gte_set_display_aspect(int32_t width, int32_t height);
void __wrap_gte_set_display_aspect(int32_t width, int32_t height)
{
    // Recorded first and then forwarded, so the GTE still receives the aspect while the test
    // watches.
    rec::gte_aspects.push_back({width, height});
    __real_gte_set_display_aspect(width, height);
}
// The widescreen engine's entry, wherever it comes from.
void __wrap_gpu_ws_configure(int32_t num, int32_t den, uint32_t anchor, int32_t hud, int32_t mode)
{
    // Recorded and not passed on: the call ends here, so the tests see what the engine would be
    // told without configuring it.
    rec::ws_configs.push_back({num, den, anchor, hud, mode});
}
}

namespace {

struct Lines {
    std::string out, err;
};

// What one call printed on standard output and standard error.
template <typename F>
Lines printed(F&& f)
{
    // Both streams are captured together, so a test can show that a line went to one and that the
    // other stayed empty. GoogleTest allows one capture per stream at a time, so calls to this
    // helper must not be nested. A failed expectation inside f prints into the capture too and
    // then also upsets the text comparison that follows.
    testing::internal::CaptureStdout();
    testing::internal::CaptureStderr();
    f();
    Lines l;
    l.out = testing::internal::GetCapturedStdout();
    l.err = testing::internal::GetCapturedStderr();
    return l;
}

// Puts back four video globals before each test: 4:3, vsync on, renderer 0. Other globals keep
// what an earlier test in the same process left, so a test that relies on one sets or resets it
// itself.
class ModHost : public ::testing::Test {
protected:
    void SetUp() override
    {
        g_video_aspect_num = 4;
        g_video_aspect_den = 3;
        g_video_vsync = 1;
        g_video_renderer = 0;
    }
};

// The cases sit on the edges of the rule. 99:74 is barely wide enough (99*3 = 297 against 74*4 =
// 296), while 5:4 falls short (15 against 16). 99:99 has terms in range but is too narrow, and
// 100:9 is wide enough but has a term over 99.
TEST_F(ModHost, DisplayAspectsMustBeAtLeast4To3WithTermsUpTo99)
{
    struct Case {
        uint32_t num, den;
        int ok;
    } cases[] = {{16, 9, 1}, {21, 9, 1}, {4, 3, 1}, {99, 99, 0}, {5, 4, 0}, {1, 1, 0}, {0, 3, 0}, {100, 9, 0},
                 {16, 0, 0}, {99, 74, 1}};
    for (const Case& c : cases) {
        // Raised before every case so both outcomes show: an accepted fixed aspect must clear it,
        // and a refusal must leave it at 1.
        g_ws_adaptive_view = 1;
        const Lines l = printed([&] { EXPECT_EQ(psx_mod_set_fixed_display_aspect(c.num, c.den), c.ok); });
        const std::string text = std::to_string(c.num) + ":" + std::to_string(c.den) + "\n";
        if (c.ok) {
            EXPECT_EQ(l.out, "kestravin: mod selected fixed display aspect " + text);
            EXPECT_EQ(l.err, "");
            EXPECT_EQ(g_video_aspect_num, int32_t(c.num));
            EXPECT_EQ(g_video_aspect_den, int32_t(c.den));
            EXPECT_EQ(g_ws_adaptive_view, 0);
        } else {
            EXPECT_EQ(l.err, "kestravin: mod rejected invalid display aspect " + text);
            EXPECT_EQ(l.out, "");
            EXPECT_EQ(g_ws_adaptive_view, 1) << "nothing changed";
        }
    }
    // The adaptive setter prints the current aspect as its initial one, and its arguments are the
    // upper limit. The 16:9 in both expected lines therefore comes from these two globals, not
    // from the call.
    g_video_aspect_num = 16;
    g_video_aspect_den = 9;
    Lines l = printed([] { EXPECT_EQ(psx_mod_set_adaptive_display_aspect(0, 0), 1); });
    EXPECT_EQ(l.out, "kestravin: mod selected adaptive display aspect (initial 16:9, fit to window, no upper aspect "
                     "limit)\n");
    EXPECT_EQ(g_ws_adaptive_view, 1);
    l = printed([] { EXPECT_EQ(psx_mod_set_adaptive_display_aspect(21, 9), 1); });
    EXPECT_EQ(l.out, "kestravin: mod selected adaptive display aspect (initial 16:9, range 4:3 through 21:9)\n");
    EXPECT_EQ(g_ws_adaptive_max_num, 21);
    // One zero term is refused, although 0:0 was accepted above as "no limit"; 5:4 is refused for
    // being narrower than 4:3. Only the first element spells out its type, and the list takes its
    // element type from it.
    for (auto [n, d] : {std::pair{5u, 4u}, {0u, 9u}, {9u, 0u}}) {
        l = printed([&] { EXPECT_EQ(psx_mod_set_adaptive_display_aspect(n, d), 0); });
        EXPECT_EQ(l.err, "kestravin: mod rejected invalid adaptive display aspect " + std::to_string(n) + ":" +
                             std::to_string(d) + "\n");
    }
    EXPECT_EQ(g_ws_adaptive_max_num, 21) << "a refusal keeps the limit";
    EXPECT_EQ(g_ws_adaptive_max_den, 9);
}

// The accepted calls build on each other: 60 gives 1000/60 ms, 61 gives 1000/61 ms and switches
// vsync off, and 0 means uncapped, stored as a period of 0.
TEST_F(ModHost, TheNativeVblankRateFixesBothPeriodsAndTurnsVsyncOffAbove60)
{
    Lines l = printed([] { EXPECT_EQ(psx_mod_set_native_vblank_rate(60), 1); });
    EXPECT_EQ(l.out, "kestravin: mod selected native guest VBlank pacing at 60 FPS (16.6667 ms/frame)\n");
    EXPECT_EQ(g_video_vsync, 1) << "60 keeps vsync";
    EXPECT_EQ(g_mod_native_vblank_rate, 1);
    EXPECT_DOUBLE_EQ(g_frame_period_ms, 1000.0 / 60);
    EXPECT_DOUBLE_EQ(g_guest_frame_period_ms, 1000.0 / 60);
    l = printed([] { EXPECT_EQ(psx_mod_set_native_vblank_rate(61), 1); });
    EXPECT_EQ(g_video_vsync, 0);
    // Vsync is raised again before each refused rate, since the accepted 61 had cleared it; a
    // refusal that touched it would show. The period must still be the 1000/61 left by that last
    // accepted call. 1 is refused even though 0 is a valid request.
    for (uint32_t bad : {59u, 1001u, 1u}) {
        g_video_vsync = 1;
        l = printed([&] { EXPECT_EQ(psx_mod_set_native_vblank_rate(bad), 0); });
        EXPECT_EQ(l.err, "kestravin: mod rejected invalid native VBlank rate " + std::to_string(bad) + " FPS\n");
        EXPECT_EQ(g_video_vsync, 1);
        EXPECT_DOUBLE_EQ(g_frame_period_ms, 1000.0 / 61);
    }
    l = printed([] { EXPECT_EQ(psx_mod_set_native_vblank_rate(0), 1); });
    EXPECT_EQ(l.out, "kestravin: mod selected uncapped native guest VBlank pacing\n");
    EXPECT_EQ(g_frame_period_ms, 0.0);
    EXPECT_EQ(g_video_vsync, 0);
    // The pacing globals outlive the test, so the uncapped setting is undone here; otherwise later
    // tests in the process would start with a period of 0.
    g_mod_native_vblank_rate = 0;
    g_guest_frame_period_ms = g_frame_period_ms = PSX_NTSC_FRAME_PERIOD_MS;
}

TEST_F(ModHost, PresentationSettersPrintTheirChoiceOrTheirRefusal)
{
    // The rows run in order against the same globals, and the checks after the loop read what the
    // last accepted row of each setter left. Moving or adding a row can change those expected
    // values.
    struct Case {
        int (*call)(uint32_t);
        uint32_t value;
        const char* out;
        const char* err;
    } cases[] = {
        {psx_mod_set_frame_interpolation, 120,
         "kestravin: mod selected presentation-only temporal blending at 120 presents/s; guest timing remains stock "
         "(no motion vectors)\n",
         ""},
        {psx_mod_set_frame_interpolation, 0,
         "kestravin: mod selected display-refresh presentation-only temporal blending; guest timing remains stock (no "
         "motion vectors)\n",
         ""},
        {psx_mod_set_frame_interpolation, 59, "", "kestravin: mod rejected invalid interpolated frame rate 59 FPS\n"},
        {psx_mod_set_frame_interpolation_blend, 0, "kestravin: frame-interpolation blend = linear crossfade\n", ""},
        {psx_mod_set_frame_interpolation_blend, 1, "kestravin: frame-interpolation blend = motion-adaptive clarity\n",
         ""},
        {psx_mod_set_frame_interpolation_blend, 2,
         "kestravin: frame-interpolation blend = hold (render passes supply in-between frames)\n", ""},
        {psx_mod_set_frame_interpolation_blend, 3, "", "kestravin: mod rejected invalid frame-interpolation blend 3\n"},
        {psx_mod_set_frame_interpolation_source, 1, "kestravin: frame-interpolation source = guest frame flips\n", ""},
        {psx_mod_set_frame_interpolation_source, 0, "kestravin: frame-interpolation source = every guest VBlank\n", ""},
        {psx_mod_set_frame_interpolation_source, 2, "", "kestravin: mod rejected invalid frame-interpolation source 2\n"},
    };
    for (const Case& c : cases) {
        // The expected return value is derived from the row: an empty error text means the call
        // must return 1, any other text means 0.
        const Lines l = printed([&] { EXPECT_EQ(c.call(c.value), c.err[0] ? 0 : 1) << c.out << c.err; });
        EXPECT_EQ(l.out, c.out);
        EXPECT_EQ(l.err, c.err);
    }
    // What remains after the whole table: the rate is 0 because 120 was replaced by 0 and 59 was
    // refused, the blend is 2 because 3 was refused, and the source is 0 because 2 was refused.
    EXPECT_EQ(g_frame_interpolation, 1);
    EXPECT_EQ(g_frame_interpolation_fps, 0);
    EXPECT_EQ(g_video_renderer, 1) << "blending asks for the OpenGL renderer";
    EXPECT_EQ(g_video_vsync, 0);
    EXPECT_EQ(g_frame_interpolation_blend, 2);
    EXPECT_EQ(g_frame_interpolation_source, 0);

    Lines l = printed([] { EXPECT_EQ(psx_mod_set_auto_skip_fmv(1), 1); });
    EXPECT_EQ(l.out, "kestravin: mod enabled automatic FMV skipping\n");
    EXPECT_EQ(g_auto_skip_fmv, 1);
    l = printed([] { EXPECT_EQ(psx_mod_set_auto_skip_fmv(0), 1); });
    EXPECT_EQ(l.out, "kestravin: mod disabled automatic FMV skipping\n");
    l = printed([] { EXPECT_EQ(psx_mod_set_auto_skip_fmv(-1), 0); });
    EXPECT_EQ(l.err, "kestravin: mod rejected invalid auto-skip-FMV value -1\n");

    // Interpolation has already set the renderer to 1. It goes back to 0 so the checks below show
    // that an empty path leaves it alone and that a real path is what raises it.
    g_video_renderer = 0;
    // The cast gives both elements the type const char*; a bare nullptr has a type of its own and
    // the list's element type could not be deduced.
    for (const char* empty : {static_cast<const char*>(nullptr), ""}) {
        l = printed([&] { EXPECT_EQ(psx_mod_set_bezel_artwork(empty), 0); });
        EXPECT_EQ(l.err, "kestravin: mod rejected empty bezel artwork path\n");
    }
    EXPECT_EQ(g_video_renderer, 0);
    l = printed([] { EXPECT_EQ(psx_mod_set_bezel_artwork("art/frame.png"), 1); });
    EXPECT_EQ(l.out, "kestravin: mod selected bezel artwork art/frame.png\n");
    EXPECT_EQ(g_bezel_path, "art/frame.png");
    EXPECT_EQ(g_video_renderer, 1);
}

// Works in two stages: the setters fill the g_mod_ values, and intake_apply_mod_owned_values
// carries the load acceleration over to the g_turbo_ values in use. -1 marks a value no mod has
// set, because 0 is itself a request, namely uncapped.
TEST_F(ModHost, LoadAccelerationAndDiscSpeedAreOnlyStoredUntilStartUpAppliesThem)
{
    LaunchIntake in;
    intake_reset_mod_owned_state(in);
    EXPECT_EQ(g_mod_load_wall_multiplier, -1);
    EXPECT_EQ(g_mod_disc_speed_divisor, -1);

    // The two refused calls come first, each with one argument just over its limit (1024 and 60).
    // The 0 and 60 checked afterwards can then only come from the third call.
    Lines l = printed([] {
        EXPECT_EQ(psx_mod_set_load_acceleration(1025, 0), 0);
        EXPECT_EQ(psx_mod_set_load_acceleration(4, 61), 0);
        EXPECT_EQ(psx_mod_set_load_acceleration(0, 60), 1);
    });
    EXPECT_EQ(l.out + l.err, "") << "no line either way";
    EXPECT_EQ(g_mod_load_wall_multiplier, 0);
    EXPECT_EQ(g_mod_load_release_frames, 60);
    EXPECT_EQ(g_turbo_loads_enabled, 0) << "not before start-up applies it";
    l = printed(intake_apply_mod_owned_values);
    EXPECT_EQ(l.out, "kestravin: mod selected uncapped load acceleration (60 release frames)\n");
    EXPECT_EQ(g_turbo_loads_enabled, 1);
    EXPECT_EQ(g_turbo_load_wall_multiplier, 0);
    EXPECT_EQ(g_turbo_load_release_frames, 60);
    ASSERT_EQ(psx_mod_set_load_acceleration(8, 3), 1);
    l = printed(intake_apply_mod_owned_values);
    EXPECT_EQ(l.out, "kestravin: mod selected 8x load acceleration (3 release frames)\n");

    // The wanted values carry over from row to row: a refused row repeats what the last accepted
    // one stored. With divisor 0 the budget counts, so 32 is stored while 0 and 257 are refused.
    // With a non-zero divisor the budget is not used: 4 with 999 is accepted and stores a rate of
    // -1.
    struct Disc {
        uint32_t divisor, budget;
        int ok;
        int32_t want_divisor, want_rate;
    } discs[] = {{0, 32, 1, 0, 32}, {4, 999, 1, 4, -1}, {1024, 0, 1, 1024, -1}, {0, 0, 0, 1024, -1},
                 {0, 257, 0, 1024, -1}, {1025, 5, 0, 1024, -1}};
    for (const Disc& d : discs) {
        l = printed([&] { EXPECT_EQ(psx_mod_set_disc_speed(d.divisor, d.budget), d.ok); });
        const std::string refusal = "kestravin: mod rejected disc speed (divisor " + std::to_string(d.divisor) +
                                    ", instant budget " + std::to_string(d.budget) + ")\n";
        EXPECT_EQ(l.err, d.ok ? "" : refusal);
        EXPECT_EQ(g_mod_disc_speed_divisor, d.want_divisor) << d.divisor << "/" << d.budget;
        EXPECT_EQ(g_mod_disc_instant_rate, d.want_rate) << d.divisor << "/" << d.budget;
    }

    // The next launch starts with nothing set.
    g_mod_rumble[1].dirty = 1;
    // The rumble slot, the shortcut bits and the rewind block are moved off their defaults first;
    // otherwise the checks after the reset would pass even if it did nothing to them.
    g_direct_shortcut_allowed = 5;
    psx_mod_set_rewind_blocked(1);
    intake_reset_mod_owned_state(in);
    EXPECT_EQ(g_mod_load_wall_multiplier, -1);
    EXPECT_EQ(g_mod_load_release_frames, -1);
    EXPECT_EQ(g_mod_disc_speed_divisor, -1);
    EXPECT_EQ(g_mod_disc_instant_rate, -1);
    EXPECT_EQ(g_mod_texfilter, -1);
    EXPECT_EQ(g_mod_rumble[1].dirty, 0);
    EXPECT_EQ(g_direct_shortcut_allowed, 0u);
    EXPECT_EQ(psx_rewind_title_blocked(), 0);
    // In a full run the earlier tests have left a bezel path and a 21:9 adaptive limit behind, so
    // these checks also show that the reset clears those, with 16:9 as the limit it returns to.
    EXPECT_TRUE(g_bezel_path.empty());
    EXPECT_EQ(g_ws_adaptive_max_num, 16);
    EXPECT_EQ(g_ws_adaptive_max_den, 9);
    EXPECT_EQ(g_turbo_loads_enabled, 0);
    l = printed(intake_apply_mod_owned_values);
    EXPECT_EQ(l.out, "") << "nothing to apply";
}

TEST_F(ModHost, APluginsResolutionRequestReplacesTheConfiguredOneButNotThePlayers)
{
    // The first row lets the request replace the configured 720. The second marks 720 as the
    // player's choice, which wins over the request. In the third a request of 0 asks for nothing,
    // so 720 stays.
    const struct {
        uint8_t chosen;
        uint32_t request;
        int32_t lines;
    } cases[] = {{0, 1440, 1440}, {1, 1440, 720}, {0, 0, 720}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.request);
        g_video_internal_res = 720;
        g_video_internal_res_chosen = c.chosen;
        // Drops the previous row's request, so that each row is judged on its own request alone.
        psx_mod_internal_resolution_reset();
        // The setter accepts the request even in the row where the player's choice wins; which of
        // the two counts is settled only when the values are applied below.
        ASSERT_EQ(psx_mod_set_internal_resolution(c.request), 1);
        // Used here just to keep the printed lines out of the test's output; the result is not
        // looked at.
        printed(intake_apply_mod_owned_values);
        EXPECT_EQ(g_video_internal_res, c.lines);
    }
    psx_mod_internal_resolution_reset();
    g_video_internal_res = 0;
    g_video_internal_res_chosen = 0;
}

TEST_F(ModHost, SmallSettersKeepTheirRanges)
{
    // This setter returns nothing, so a refusal can be seen only by the stored value staying at 2.
    psx_mod_set_texture_filter(2);
    EXPECT_EQ(g_mod_texfilter, 2);
    psx_mod_set_texture_filter(3);
    EXPECT_EQ(g_mod_texfilter, 2) << "ignored silently";

    g_direct_shortcut_allowed = 0;
    // Each accepted index sets its own bit: 0 gives 0x1 and 3 gives 0x8, together 0x9. Index 4 is
    // refused and adds none.
    EXPECT_EQ(psx_mod_allow_direct_shortcut(0), 1);
    EXPECT_EQ(psx_mod_allow_direct_shortcut(3), 1);
    EXPECT_EQ(psx_mod_allow_direct_shortcut(4), 0);
    EXPECT_EQ(g_direct_shortcut_allowed, 0x9u);

    // A recognisable counter value: the setter stamps the request with the VBlank count at the
    // time of the call, so 77 must turn up in the slot.
    g_rumble_vblank = 77;
    EXPECT_EQ(psx_mod_set_host_rumble(0, 5, 300), 1);
    EXPECT_EQ(g_mod_rumble[0].on, 1);
    EXPECT_EQ(g_mod_rumble[0].strength, 255) << "capped";
    EXPECT_EQ(g_mod_rumble[0].dirty, 1);
    EXPECT_EQ(g_mod_rumble[0].stamp, 77);
    // The refused slot 2 must not spill into a neighbour, hence the look at slot 1 straight after.
    EXPECT_EQ(psx_mod_set_host_rumble(2, 1, 10), 0);
    EXPECT_EQ(g_mod_rumble[1].dirty, 0);

    EXPECT_EQ(psx_mod_set_widescreen_hud_size(1), 1);
    EXPECT_EQ(psx_mod_set_widescreen_hud_size(2), 0);
    // The return value here is the resulting state, not a success flag: 7 is reduced to 1, and the
    // 0 returned when unblocking is no refusal.
    EXPECT_EQ(psx_mod_set_rewind_blocked(7), 1);
    EXPECT_EQ(psx_rewind_title_blocked(), 1);
    EXPECT_EQ(psx_mod_set_rewind_blocked(0), 0);
    EXPECT_EQ(psx_smooth_60fps_set(9), 1);
    EXPECT_EQ(g_smooth_60fps, 1);
    psx_smooth_60fps_set(0);
}

// Follows one projection through its states, and each step starts from what the last one left, so
// the order of the steps matters. The recorded mode is 0 for plain 4:3, 1 when the GTE itself is
// given the wide aspect, and 2 for native wide.
TEST_F(ModHost, TheProjectionIsHeldAt4To3BeforeTheGameAndAppliedOncePerChange)
{
    fntrace_restore_game_started(0);
    // Cleared so that the first refresh has to put the hold in place itself; the flag reads 1
    // while the 4:3 hold lasts and 0 once the game runs.
    g_ws_engaged = 0;
    g_ws_native_wide = 0;
    g_ws_anchor_addr = 0x80012340u;
    g_ws_hud_sprt = 1;
    rec::clear();
    refresh_widescreen_projection();
    EXPECT_EQ(g_ws_engaged, 1);
    EXPECT_EQ(rec::gte_aspects, (decltype(rec::gte_aspects){{4, 3}}));
    ASSERT_EQ(rec::ws_configs.size(), 1u);
    // The HUD field is 0 although g_ws_hud_sprt was set to 1 above, while the anchor address is
    // passed through as it is.
    EXPECT_EQ(rec::ws_configs[0], std::make_tuple(4, 3, 0x80012340u, 0, 0)) << "no HUD tagging before the game";
    psx_mod_set_fixed_display_aspect(16, 9);
    refresh_widescreen_projection();
    // The list was not cleared, so the one entry is still that of the first refresh: the 16:9
    // choice is stored but not yet applied.
    EXPECT_EQ(rec::ws_configs.size(), 1u) << "nothing while the hold is in place";

    // The game starts: the per-frame work lifts the hold.
    fntrace_restore_game_started(1);
    rec::clear();
    // No window is created in this test, so the per-frame body runs headless; the flag is put back
    // at the end.
    g_headless = 1;
    // Run twice on purpose: the first call lifts the hold and applies 16:9, and the second finds
    // nothing changed and must add no entry to either list.
    sdl_vblank_present_body();
    sdl_vblank_present_body();
    EXPECT_EQ(g_ws_engaged, 0);
    EXPECT_EQ(rec::gte_aspects, (decltype(rec::gte_aspects){{16, 9}})) << "the X squash, once";
    EXPECT_EQ(rec::ws_configs, (decltype(rec::ws_configs){{16, 9, 0x80012340u, 1, 1}}));

    // Native wide: the GTE keeps 4:3 and the engine presents 1:1; the
    // setter applies at once, the next refresh has nothing to do.
    rec::clear();
    psx_ws_set_native_wide(1);
    refresh_widescreen_projection();
    EXPECT_EQ(rec::gte_aspects, (decltype(rec::gte_aspects){{4, 3}}));
    EXPECT_EQ(rec::ws_configs, (decltype(rec::ws_configs){{16, 9, 0x80012340u, 1, 2}}));
    EXPECT_EQ(psx_ws_get_native_wide(), 1);

    // The debug aspect applies again even when nothing changed; a plain 4:3
    // is mode 0 whatever the native switch says.
    rec::clear();
    printed([] { EXPECT_EQ(psx_debug_display_aspect(16, 9, 0), 1); });
    // The aspect was 16:9 already, so a plain refresh would have recorded nothing; the entry shows
    // that the debug call applies regardless.
    EXPECT_EQ(rec::ws_configs.size(), 1u);
    printed([] { EXPECT_EQ(psx_debug_display_aspect(4, 3, 0), 1); });
    ASSERT_EQ(rec::ws_configs.size(), 2u);
    // The HUD field stays 1 here, unlike in the 4:3 entry recorded before the game: it follows
    // whether the game has started, not the aspect.
    EXPECT_EQ(rec::ws_configs[1], std::make_tuple(4, 3, 0x80012340u, 1, 0));
    refresh_widescreen_projection();
    EXPECT_EQ(rec::ws_configs.size(), 2u);
    const Lines l = printed([] { EXPECT_EQ(psx_debug_display_aspect(5, 4, 0), 0); });
    EXPECT_EQ(l.err, "kestravin: mod rejected invalid display aspect 5:4\n");
    EXPECT_EQ(rec::ws_configs.size(), 2u);
    psx_ws_set_native_wide(0);
    g_headless = 0;
}

// ---- the debug providers ------------------------------------------------------------------------

TEST(DebugProviders, TheStackProfileAlwaysClosesAndKeepsTheNewestSamples)
{
    // The sequence number counts all samples ever written, so 0 makes the ring empty whatever its
    // slots still hold.
    g_stack_prof_seq = 0;
    g_stack_frame_now = 7;
    g_stack_used_now_kb = 12;
    g_stack_used_max_kb = 40;
    char buf[4096];
    int n = stack_profile_json(buf, sizeof buf);
    EXPECT_STREQ(buf, "{\"now\":{\"f\":7,\"kb\":12},\"max_kb\":40,\"stride\":128,\"count\":0,\"samples\":[]}");
    EXPECT_EQ(n, int(std::strlen(buf)));

    // 514 samples written: the ring holds the last 512, oldest first.
    for (uint32_t i = 0; i < 514; i++)
        g_stack_prof[i % PSX_STACK_PROF_SAMPLES] = {i * 128, i};
    // With 514 written into 512 slots, samples 0 and 1 have been overwritten. The oldest left is
    // number 2, at frame 2*128 = 256 with 2 KB, and the newest is number 513, at frame 513*128 =
    // 65664.
    g_stack_prof_seq = 514;
    // All 512 samples need more than the 4096 bytes of buf: at 17 to 21 characters each they come
    // to between about 8,700 and 10,800. Static storage keeps the large buffer off the stack.
    static char big[65536];
    n = stack_profile_json(big, sizeof big);
    const std::string all(big);
    EXPECT_EQ(n, int(all.size()));
    EXPECT_NE(all.find("\"count\":512,\"samples\":[{\"f\":256,\"kb\":2},{\"f\":384,\"kb\":3}"), std::string::npos);
    EXPECT_TRUE(all.ends_with(",{\"f\":65664,\"kb\":513}]}")) << all.substr(all.size() - 40);

    // A small buffer gets fewer samples and still closes.
    n = stack_profile_json(buf, 200);
    const std::string cut(buf);
    EXPECT_LT(cut.size(), 200u);
    EXPECT_EQ(cut.substr(cut.size() - 2), "]}");
    // When samples are left out for lack of room, the return value is the length actually written,
    // not the length the full list would need.
    EXPECT_EQ(n, int(cut.size()));
    EXPECT_NE(cut.find("\"count\":512,"), std::string::npos) << "count is what the ring holds";
    // Too small even for the fixed part: cut, and the length it needed.
    char tiny[16];
    // Below the size of the fixed part the meaning changes: the text is cut at 15 characters plus
    // the terminator, and the return value is the length needed, so it exceeds the buffer size.
    n = stack_profile_json(tiny, sizeof tiny);
    EXPECT_EQ(std::strlen(tiny), sizeof tiny - 1);
    EXPECT_GT(n, int(sizeof tiny));
    EXPECT_EQ(stack_profile_json(nullptr, 100), n) << "a null buffer only counts";
    g_stack_prof_seq = 0;
}

TEST(DebugProviders, TheWindowSizeStaysWithin64To16384AndTheOtherReaders)
{
    EXPECT_EQ(psx_debug_window_size(640, 480), 0) << "no window";
    // Has to come before the video subsystem is started, since SDL picks its driver then; the
    // offscreen driver needs no display.
    setenv("SDL_VIDEODRIVER", "offscreen", 1);
    ASSERT_EQ(SDL_InitSubSystem(SDL_INIT_VIDEO), 0) << SDL_GetError();
    sdl_window = SDL_CreateWindow("t", 0, 0, 320, 240, 0);
    ASSERT_NE(sdl_window, nullptr) << SDL_GetError();
    // Each pair has one side a single step outside the range and the other well inside, so each of
    // the four limits is tested by itself.
    for (auto [w, h] : {std::pair{63, 480}, {640, 63}, {16385, 480}, {640, 16385}})
        EXPECT_EQ(psx_debug_window_size(w, h), 0) << w << "x" << h;
    int w = 0, h = 0;
    SDL_GetWindowSize(sdl_window, &w, &h);
    EXPECT_EQ(w, 320) << "untouched";
    // The width is exactly the lower limit, which shows that 64 itself is allowed.
    EXPECT_EQ(psx_debug_window_size(64, 100), 1);
    SDL_GetWindowSize(sdl_window, &w, &h);
    EXPECT_EQ(w, 64);
    EXPECT_EQ(h, 100);
    // Filled with -1, a value no size can have, so an output the call failed to write would be
    // noticed.
    int32_t out[8] = {-1, -1, -1, -1, -1, -1, -1, -1};
    psx_video_resolution_info(&out[0], &out[1], &out[2], &out[3], &out[4], &out[5], &out[6], &out[7]);
    EXPECT_EQ(out[4], 64);
    EXPECT_EQ(out[5], 100);
    EXPECT_EQ(out[6], 64) << "no high-density window: points are pixels";
    psx_video_resolution_info(nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr);
    SDL_DestroyWindow(sdl_window);
    // The reader looks at this global, so it must not keep pointing at the destroyed window. The
    // array still holds the earlier size, so the zeros below show that the outputs are written
    // even without a window.
    sdl_window = nullptr;
    psx_video_resolution_info(&out[0], &out[1], &out[2], &out[3], &out[4], &out[5], &out[6], &out[7]);
    EXPECT_EQ(out[4], 0);
    EXPECT_EQ(out[7], 0);

    // Both variables start with values other than the expected ones: the path must come back as
    // the literal text "(null)", not as a null pointer, and the hold as 4.
    const char* path = nullptr;
    int32_t hold = 0;
    debug_get_fmv_config(nullptr, nullptr, nullptr, &hold, &path);
    EXPECT_EQ(hold, 4);
    EXPECT_STREQ(path, "(null)");
    char text[64] = "x";
    EXPECT_EQ(psx_debug_toggle_key("any", text, sizeof text), 0);
    EXPECT_STREQ(text, "unavailable (debug tools not built)");
    // A null text buffer with a non-zero size must be tolerated and give the same result, with no
    // message written.
    EXPECT_EQ(psx_debug_toggle_key("any", nullptr, 10), 0);
}

}  // namespace
