// The netplay front-end glue with a session simulated by doubles (this build
// never has one): the split-screen crop and slot, the held present and the
// live presents of catch-up on a fake clock, the local viewport's aspect,
// the admit-stall limit and the start-failure line.
#include <gtest/gtest.h>

#include <cstdint>
#include <string>
#include <tuple>
#include <utility>
#include <vector>

#include "frontend/display.h"
#include "frontend/mod_host.h"
#include "frontend/netplay_glue.h"
#include "frontend/pacing.h"
#include "frontend/presentation.h"
#include "render/gl/gl_renderer.h"

namespace fake {
// Inputs and records of the doubles below. A test sets active, split and port before calling the
// glue, then reads back held_presents and viewports.
int active = 0;
int split = 0;
int port = -1;
// The clock moves only when a test moves it, so a limit can be checked on the exact millisecond.
// SetUp does not rewind it: a test sets its own start or steps on from where the last one stopped.
uint64_t now_ms = 1000;
int held_presents = 0;
std::vector<std::pair<int32_t, int32_t>> viewports;
uint32_t mismatch_since = 0;
}  // namespace fake

extern "C" {
// The __wrap_ prefix is the GNU linker's --wrap convention: a call to the plain name lands here. C
// linkage keeps these names unmangled, without which they would not match.
int __wrap_psx_netplay_active(void) { return fake::active; }
int __wrap_gpu_last_frame_vertical_split_screen(void) { return fake::split; }
int __wrap_psx_netplay_local_port(void) { return fake::port; }
uint64_t __wrap_psx_host_mono_ms(void) { return fake::now_ms; }
uint32_t __wrap_psx_netplay_rb_boot_dig0_mismatch_since_ms(void) { return fake::mismatch_since; }
void __wrap_present_held_frame(void) { fake::held_presents++; }
void __wrap_gpu_ws_set_netplay_local_viewport(int32_t enable, int32_t slot)
{
    // Each call is kept in order, so a test comparing the whole vector also catches a repeated
    // call.
    fake::viewports.emplace_back(enable, slot);
}
}

namespace {

class NetplayGlue : public ::testing::Test {
protected:
    // Starts each test with every condition for a crop met and the player on port 1, so a test has
    // to change only the condition it is about.
    void SetUp() override
    {
        fake::active = 1;
        fake::split = 1;
        fake::port = 1;
        fake::held_presents = 0;
        fake::viewports.clear();
        g_netplay_local_viewport = 1;
        g_netplay_local_viewport_aspect = 0;
    }
    // The aspect settings are program globals that outlive the fixture. They go back to 4:3 and
    // not adaptive, so a later test does not inherit the last case's choice.
    void TearDown() override
    {
        fake::active = 0;
        g_netplay_local_viewport = 0;
        g_video_aspect_num = 4;
        g_video_aspect_den = 3;
        g_ws_adaptive_view = 0;
    }
};


// Two rows whose pixels name their column and row.
std::vector<uint32_t> frame(int width, int rows)
{
    // The row goes in the upper 16 bits and the column in the lower: row 1, column 320 is
    // 0x00010140. A pixel found after a crop thus tells where it came from.
    std::vector<uint32_t> px(size_t(width) * rows);
    for (int r = 0; r < rows; r++)
        for (int c = 0; c < width; c++)
            px[size_t(r) * width + c] = uint32_t(r) << 16 | uint32_t(c);
    return px;
}

TEST_F(NetplayGlue, EachPeerKeepsItsOwnHalfOfASplitFrame)
{
    // The field first is the source column that must end up at column 0. At width 641 each half is
    // 320 wide and port 1 starts at 321, so the middle column 320 is dropped; at width 2 the right
    // half is the single column 1.
    struct Case {
        int port, width, first;
    } cases[] = {{1, 640, 320}, {0, 640, 0}, {1, 641, 321}, {1, 2, 1}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.width);
        fake::port = c.port;
        EXPECT_EQ(netplay_local_viewport_slot(), c.port);
        // Built anew for each case because the crop rewrites the pixels in place.
        std::vector<uint32_t> px = frame(c.width, 2);
        int width = c.width;
        ASSERT_EQ(crop_present_to_netplay_local_viewport(px.data(), &width, 2), 1);
        EXPECT_EQ(width, c.width / 2);
        // Rows are indexed with the new width: they must be packed together, not left at the old
        // stride. For 640 cropped to 320, row 1 starts at index 320 and its first pixel for port 1
        // is 0x00010140.
        for (int r = 0; r < 2; r++)
            for (int k = 0; k < width; k++)
                ASSERT_EQ(px[size_t(r) * width + k], uint32_t(r) << 16 | uint32_t(c.first + k)) << r << "," << k;
    }

    // Nothing to crop: a frame too narrow, no rows, no pixels, no split,
    // no session, no viewport configured, a port that is no half.
    std::vector<uint32_t> px = frame(640, 2);
    // Half of one column would be an empty picture, so the crop is refused and the width stays 1.
    int width = 1;
    EXPECT_EQ(crop_present_to_netplay_local_viewport(px.data(), &width, 2), 0);
    EXPECT_EQ(width, 1);
    width = 640;
    EXPECT_EQ(crop_present_to_netplay_local_viewport(px.data(), &width, 0), 0);
    EXPECT_EQ(crop_present_to_netplay_local_viewport(nullptr, &width, 2), 0);
    // Each row departs from the working setup of all ones in a single field, so a refusal can only
    // come from that condition. The port has two bad values, one below and one above the valid 0
    // and 1.
    struct Off {
        int active, split, viewport, port;
    } offs[] = {{1, 0, 1, 1}, {0, 1, 1, 1}, {1, 1, 0, 1}, {1, 1, 1, -1}, {1, 1, 1, 2}};
    for (const Off& o : offs) {
        fake::active = o.active;
        fake::split = o.split;
        g_netplay_local_viewport = o.viewport;
        fake::port = o.port;
        EXPECT_EQ(netplay_local_viewport_slot(), -1);
        EXPECT_EQ(crop_present_to_netplay_local_viewport(px.data(), &width, 2), 0);
        EXPECT_EQ(width, 640);
    }
    // The refused calls above were given this same buffer, so equality with a fresh frame shows
    // that none of them moved a pixel.
    EXPECT_EQ(px, frame(640, 2));
}

TEST_F(NetplayGlue, ALocalViewNeedsAPicture)
{
    GpuDisplayInfo info{};
    info.width = 320;
    info.height = 240;
    // The -1 values make a write visible: x must still be -1 after the view is refused.
    int x = -1, y = -1, w = -1, h = -1;
    EXPECT_EQ(netplay_game_local_view(info, &x, &y, &w, &h), 0);  // the engine has none
    EXPECT_EQ(x, -1);
    info.depth24 = 1;
    EXPECT_EQ(netplay_game_local_view(info, &x, &y, &w, &h), 0);
}

TEST_F(NetplayGlue, TheHeldFrameIsPresentedAtMostOncePerFramePeriod)
{
    // Selects the software path, where the hold depends on the SDL renderer and texture set below.
    g_gl_active = 0;
    SDL_Renderer* const renderer = sdl_renderer;
    SDL_Texture* const texture = sdl_texture;
    // Never drawn through: the SDL present itself is a double.
    sdl_renderer = reinterpret_cast<SDL_Renderer*>(&fake::now_ms);
    sdl_texture = reinterpret_cast<SDL_Texture*>(&fake::now_ms);
    const double period = g_frame_period_ms;

    g_frame_period_ms = 16.7;
    fake::now_ms = 10000;
    netplay_hold_last_present_tick();
    // Only 5 ms after the present at 10000, so this tick shows nothing. It must not restart the
    // wait either: counted from here, the tick at 10017 would be just 12 ms on and would be
    // refused.
    fake::now_ms += 5;
    netplay_hold_last_present_tick();
    EXPECT_EQ(fake::held_presents, 1);
    fake::now_ms += 12;  // 17 ms after the first
    netplay_hold_last_present_tick();
    EXPECT_EQ(fake::held_presents, 2);

    // A 50 ms period holds 33 ms at most.
    g_frame_period_ms = 50.0;
    // The last present was at 10017, so this is 10049, 32 ms later and one short of the cap. The
    // next millisecond reaches 33 and presents, although the period is 50.
    fake::now_ms += 32;
    netplay_hold_last_present_tick();
    EXPECT_EQ(fake::held_presents, 2);
    fake::now_ms += 1;
    netplay_hold_last_present_tick();
    EXPECT_EQ(fake::held_presents, 3);

    // Nothing held to show: no present.
    sdl_texture = nullptr;
    // Well past the cap, so the missing texture is the only thing left to stop the present.
    fake::now_ms += 100;
    netplay_hold_last_present_tick();
    EXPECT_EQ(fake::held_presents, 3);

    g_frame_period_ms = period;
    sdl_renderer = renderer;
    sdl_texture = texture;
}

// The guest's frames stand still while netplay holds: on the OpenGL path
// blending is suspended from the first hold on (the next live present
// sets the frame's own suspension again), also when nothing is shown.
TEST_F(NetplayGlue, AHoldSuspendsTemporalBlendingOnTheOpenGLPath)
{
    const uint8_t gl = g_gl_active;
    // Reads back just the suspension flag; the other outputs of the diagnostic call are passed as
    // null.
    const auto suspended = [] {
        int s = -1;
        gl_renderer_interpolation_diag(nullptr, &s, nullptr, nullptr, nullptr, nullptr);
        return s;
    };
    gl_renderer_set_interpolation_suspended(0);
    g_gl_active = 0;
    // A full second passes before each hold, so the frame period cannot be why the flag stays
    // clear here or gets set below.
    fake::now_ms += 1000;
    netplay_hold_last_present_tick();
    EXPECT_EQ(suspended(), 0) << "software path";
    g_gl_active = 1;
    fake::now_ms += 1000;
    netplay_hold_last_present_tick();
    EXPECT_EQ(suspended(), 1);
    gl_renderer_set_interpolation_suspended(0);
    g_gl_active = gl;
}

TEST_F(NetplayGlue, CatchUpPresentsLiveOnlyFarFromTheFrontierAndSeldom)
{
    // Two conditions must both hold: at least 25 frames remaining, and at least 150 ms since the
    // last live present. With 25 remaining, 149 ms is refused and 150 accepted; with 24, even a
    // further second does not help.
    fake::now_ms = 50000;
    testing::internal::CaptureStderr();
    EXPECT_FALSE(netplay_replay_catchup_should_live_present(24));
    EXPECT_TRUE(netplay_replay_catchup_should_live_present(25));
    fake::now_ms += 149;
    EXPECT_FALSE(netplay_replay_catchup_should_live_present(25));
    fake::now_ms += 1;
    EXPECT_TRUE(netplay_replay_catchup_should_live_present(30));
    fake::now_ms += 1000;
    EXPECT_FALSE(netplay_replay_catchup_should_live_present(24));
    // One line per simulated tick (the tick never moves without an engine).
    EXPECT_EQ(testing::internal::GetCapturedStderr(),
              "kestravin: rb catchup frontier_rem=25 sim=0 target=0 present=live\n");
}

TEST_F(NetplayGlue, TheLocalViewportTakesItsConfiguredAspect)
{
    fake::port = 1;
    // Aspect 4 yields whichever wide shape the display already had, 21:9 or 16:9, while 5 prints
    // nothing and leaves the display at 4:3. Aspect 3 first fixes 16:9 and then turns the adaptive
    // view on, hence its two lines.
    struct Case {
        int32_t aspect;
        int32_t num, den;  // the display aspect before
        const char* out;
        int32_t want_num, adaptive;
    } cases[] = {
        {1, 4, 3, "kestravin: mod selected fixed display aspect 16:9\n", 16, 0},
        {2, 4, 3, "kestravin: mod selected fixed display aspect 21:9\n", 21, 0},
        {3, 4, 3,
         "kestravin: mod selected fixed display aspect 16:9\n"
         "kestravin: mod selected adaptive display aspect (initial 16:9, range 4:3 through 21:9)\n",
         16, 1},
        {4, 21, 9, "kestravin: mod selected fixed display aspect 21:9\n", 21, 0},
        {4, 16, 9, "kestravin: mod selected fixed display aspect 16:9\n", 16, 0},
        {5, 4, 3, "", 4, 0},  // the viewport alone
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.aspect);
        fake::viewports.clear();
        g_netplay_local_viewport_aspect = c.aspect;
        g_video_aspect_num = c.num;
        g_video_aspect_den = c.den;
        g_ws_adaptive_view = 0;
        testing::internal::CaptureStdout();
        apply_netplay_local_viewport_aspect(true);
        EXPECT_EQ(testing::internal::GetCapturedStdout(), c.out);
        // Exactly one call, enabling slot 1, the port set above. This holds for aspect 5 too,
        // where the display aspect is untouched.
        EXPECT_EQ(fake::viewports, (std::vector<std::pair<int32_t, int32_t>>{{1, 1}}));
        EXPECT_EQ(g_video_aspect_num, c.want_num);
        EXPECT_EQ(g_ws_adaptive_view, c.adaptive);
    }
    // Off: not enabled, no split viewport, or no aspect of its own.
    for (const auto& [enabled, viewport, aspect] : {std::tuple{false, 1, 1}, {true, 0, 1}, {true, 1, 0}}) {
        // Being off still makes one call, with enable 0 and slot 0, so a viewport set earlier is
        // cleared rather than left standing.
        fake::viewports.clear();
        g_netplay_local_viewport = viewport;
        g_netplay_local_viewport_aspect = aspect;
        testing::internal::CaptureStdout();
        apply_netplay_local_viewport_aspect(enabled);
        EXPECT_EQ(testing::internal::GetCapturedStdout(), "");
        EXPECT_EQ(fake::viewports, (std::vector<std::pair<int32_t, int32_t>>{{0, 0}}));
    }
}

TEST(NetplayTiming, AdmitStallLimit)
{
    // Values from 2000 to 600000 are accepted, both ends included. Anything outside is not clamped
    // but replaced by the default: 700000 gives 20000, not 600000. Empty, null and non-numeric
    // text give the default as well.
    struct Case {
        const char* text;
        uint32_t ms;
    } cases[] = {{"1000", 20000}, {"700000", 20000}, {"5000", 5000},  {"2000", 2000}, {"600000", 600000},
                 {"1999", 20000}, {"", 20000},       {nullptr, 20000}, {"abc", 20000}, {"-5000", 20000}};
    for (const Case& c : cases)
        EXPECT_EQ(netplay_admit_stall_limit_from(c.text), c.ms) << (c.text ? c.text : "(null)");
}

TEST(NetplaySoftExit, EndsTheProcessWithThePlayersReason)
{
    // The threadsafe style starts the test program again for each death test and reruns this body
    // up to that statement. The mismatch time assigned further down is therefore set in the child
    // as well.
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    EXPECT_EXIT(netplay_soft_exit("netplay_admit_stall"), testing::ExitedWithCode(0),
                "kestravin: The match ended: the players' games stopped running in step");
    EXPECT_EXIT(netplay_soft_exit("netplay_peer_disconnect"), testing::ExitedWithCode(0),
                "kestravin: The match ended: the other player left or stopped responding");
    // A peer that leaves while the boots disagree left because of that.
    fake::mismatch_since = 1234;
    // The same reason string as the call before, so the different message comes from the nonzero
    // mismatch time alone.
    EXPECT_EXIT(netplay_soft_exit("netplay_peer_disconnect"), testing::ExitedWithCode(0),
                "kestravin: The match ended: the players' consoles started differently");
    // The exits happen in child processes; this one carries on, so the shared value has to be
    // cleared for later tests.
    fake::mismatch_since = 0;
}

TEST(NetplayStart, TheFailureLineCarriesTheRequest)
{
    PsxNetplayConfig cfg;
    // The slot, bind and peer texts in the expected line come from these defaults, so changing a
    // default changes that line.
    psx_netplay_config_defaults(&cfg);
    testing::internal::CaptureStderr();
    netplay_start_failure(-1, &cfg);
    EXPECT_EQ(testing::internal::GetCapturedStderr(),
              "kestravin: netplay start failed (-1) — This build has no netplay: it was built without the netplay "
              "library. (slot=0 bind=0.0.0.0:7777 peer=)\n");
}

}  // namespace
