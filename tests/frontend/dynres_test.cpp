// Dynamic resolution on the host side, against the renderer double
// (tests/support/gl_dynres_double.h): the set-up's floor and ceiling, the
// per-VBlank step's measures, holds and their precedence, the switch
// between the controllers, applying levels, the trace file, and what the
// debug server reads.
//
// The host clock, the display's state, the movie decoder's activity, the
// overlay compiler, netplay's resimulation, the window's size and the
// pacer's wait are link-time doubles (__wrap_); the clock moves only when
// the test moves it.
#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <regex>
#include <string>
#include <vector>

#include <SDL.h>

#include "frontend/display.h"
#include "frontend/dynres.h"
#include "frontend/host_setup.h"
#include "frontend/pacing.h"
#include "frontend/presentation.h"
#include "frontend/startup.h"
#include "frontend/vblank.h"
#include "runtime/core/psx_fntrace.h"
#include "runtime/gpu/gpu.h"
#include "tests/support/gl_dynres_double.h"
#include "tests/support/scratch_dir.h"

namespace fake {
// Shared by the whole program and not put back by SetUp, so tests have to compare times with each
// other and not with fixed values. The wrapped pacer, the fixture's helpers and the renderer
// double's steps move it.
uint64_t now_ns = 1'000'000'000'000;
GpuDisplayInfo display{};
int movie = 0;
int compiling = 0;
int resim = 0;
int window_w = 0, window_h = 0;
// How long the next pacer wait lasts. It is not used up by the wait, so vblank_busy sets it anew
// each time.
uint64_t pacer_wait_ns = 0;
}  // namespace fake

extern "C" {
// The linker wraps symbols by name, so a C++ function has to be spelled here in its mangled form.
// A change to its namespace, name or parameters changes that symbol, and this double would no
// longer stand in for it.
uint64_t __wrap__ZN11KestravinV418host_clock_mono_nsEv() { return fake::now_ns; }
void __wrap_gpu_get_display_info(GpuDisplayInfo* out) { *out = fake::display; }
int __wrap_mdec_recently_active(uint32_t) { return fake::movie; }
int __wrap_autocompile_busy(void) { return fake::compiling; }
int __wrap_psx_netplay_is_resimulating(void) { return fake::resim; }
// The window is not looked at, which is why a pointer that is no real SDL window can be used
// below.
void __wrap_SDL_GetWindowSizeInPixels(SDL_Window*, int* w, int* h)
{
    *w = fake::window_w;
    *h = fake::window_h;
}
uint64_t __wrap_frame_pacer_wait(FramePacer*, double)
{
    // The wait is simulated by moving the clock, so the caller measures it just as it would a real
    // one. The period it asks for plays no part.
    fake::now_ns += fake::pacer_wait_ns;
    return fake::now_ns;
}
}

namespace {

constexpr double kP = 1.0 / 64;
// The same period in whole nanoseconds: 1,000,000,000 / 64 divides without remainder, so both
// constants describe exactly the same time.
constexpr uint64_t kPns = 15'625'000;
constexpr uint64_t kMs = 1'000'000;

// The controllers keep their deadlines in seconds, so the nanosecond clock is converted before it
// is compared with hold_until and the like.
double now_s() { return double(fake::now_ns) / 1e9; }
bool same(const char* a, const char* b) { return a && b && std::strcmp(a, b) == 0; }

// A stand-in for the window: the step only asks its size.
SDL_Window* const k_window = reinterpret_cast<SDL_Window*>(&fake::window_w);

// The fixture drives dynres through one simulated VBlank at a time. setup_running brings it to an
// ordinary running state, enter_render_thread switches controllers, and the vblank helpers move
// the clock, report costs and take the step. Settings and controller state are globals, so SetUp
// and TearDown have to put them back.
class Dynres : public ::testing::Test {
protected:
    void SetUp() override
    {
        gl_dynres_double_reset();
        // With the double on the test's clock, a step that costs step_ns moves the same time that
        // dynres reads.
        gl_dynres_double_use_clock(&fake::now_ns);
        GlDynresDouble& r = gl_dynres_double();
        r.ceiling = 4;
        // Renderer and ceiling begin at the same scale, so the controllers start with no step
        // outstanding.
        r.stats.scale = 4;
        fake::display = GpuDisplayInfo{};
        fake::display.width = 320;
        fake::movie = fake::compiling = fake::resim = 0;
        fake::window_w = fake::window_h = 0;
        fake::pacer_wait_ns = 0;
        // Environment variables outlive the test that set them, and a leftover force or trace path
        // would change the next set-up.
        for (const char* v : {"PSX_DYNRES", "PSX_DYNRES_MIN", "PSX_DYNRES_FORCE", "PSX_DYNRES_TRACE"})
            unsetenv(v);
        g_gl_active = 1;
        g_headless = 0;
        sdl_window = nullptr;
        s_presentation_fast_forward = 0;
        g_video_dynres = 1;
        // Minus one means that the environment says nothing and the setting above decides; 0 would
        // switch it off. For the minimum lines below, 0 is the value that leaves the setting in
        // charge.
        g_video_dynres_env = -1;
        g_video_dynres_min = 720;
        g_video_dynres_min_env = 0;
        g_video_internal_res = g_video_internal_res_env = 0;
        g_video_ref_lines = 240;
        g_frame_period_ms = kP * 1000.0;
        // The game counts as started already, so a test that wants the boot or the entry itself
        // has to take this back first.
        fntrace_restore_game_started(1);
    }
    void TearDown() override
    {
        // The block is global: without this, levels, holds and forces would carry over into the
        // next test.
        g_dynres = DynresBlock{};
        sdl_window = nullptr;
        g_gl_active = 0;
        gl_dynres_double_use_clock(nullptr);
    }
    // dynres_setup with its printed lines.
    static std::string setup()
    {
        testing::internal::CaptureStdout();
        dynres_setup();
        return testing::internal::GetCapturedStdout();
    }
    // A set-up whose game has entered and been held for it, with an empty
    // window open.
    static void setup_running()
    {
        setup();
        vblank();  // the baseline
        // The first step only records the counters that later ones are measured against. This
        // second one sees that the game has started and opens a hold of 5 s, which the idle time
        // below outlasts.
        vblank();  // the game's entry
        idle(6.0);
        // An ASSERT here leaves the helper, not the test that called it; the test goes on with a
        // failure recorded.
        ASSERT_TRUE(same(g_dynres.hold_reason, ""));
        // A hold of zero seconds ends at once but still discards the open window, so the caller's
        // next frame is the first of a fresh one. Both controllers get this, as a test may switch
        // to the other.
        dynres_hold(&g_dynres.ft, now_s(), 0.0);
        dynrt_hold(&g_dynres.rt, now_s(), 0.0);
    }
    // The render thread starts; its 1 s hold is over, and a window is open.
    static void enter_render_thread()
    {
        gl_dynres_double().render_thread = 1;
        vblank();
        // The first step after the start switches the mode, so idle() already feeds rendered
        // frames here, and two seconds outlast the hold.
        idle(2.0);
        dynrt_hold(&g_dynres.rt, now_s(), 0.0);
    }
    // VBlanks at half the period's load for seconds, in the mode in force.
    static void idle(double seconds)
    {
        for (int i = 0; i < int(seconds / kP); i++) {
            // Asked anew for each VBlank, so the load goes to whichever controller is active. Six
            // seconds are 384 VBlanks.
            if (g_dynres.rt_mode)
                rt_vblank(kPns / 2);
            else
                vblank_busy(kPns, kPns / 2);
        }
    }
    // One VBlank interval_ns after the last, `busy_ns` of it worked; the
    // pacer's wait makes up the rest.
    static void vblank(uint64_t interval_ns = kPns) { vblank_busy(interval_ns, interval_ns); }
    static void vblank_busy(uint64_t interval_ns, uint64_t busy_ns)
    {
        // Work comes first, then the wait, then the step, so the step sees the whole interval and
        // can take the wait out of it.
        fake::now_ns += busy_ns;
        // busy_ns must not be larger than interval_ns: both are unsigned, and the difference would
        // wrap round to an enormous wait.
        fake::pacer_wait_ns = interval_ns - busy_ns;
        dynres_pacer_wait(&s_frame_pacer, g_frame_period_ms);
        dynres_vblank_step();
    }
    // A VBlank whose render thread rendered one frame in `cost_ns`.
    static void rt_vblank(uint64_t cost_ns)
    {
        GlDynresDouble& r = gl_dynres_double();
        // The costs are running totals, and the step takes the difference from its last reading.
        // They have to grow before the VBlank to belong to it.
        r.costs.frames++;
        r.costs.render_ns += cost_ns;
        vblank();
    }
};

// Lists the names of the outermost members in order. The status text has no braces round it, so
// its own members are at depth 0 and the entries inside up_blocked are passed over. The count
// relies on string values holding no braces.
std::vector<std::string> member_keys(const std::string& json)
{
    std::vector<std::string> keys;
    static const std::regex key("\"([a-z_]+)\":");
    int depth = 0;
    for (size_t i = 0; i < json.size(); i++) {
        if (json[i] == '{')
            depth++;
        else if (json[i] == '}')
            depth--;
        std::smatch m;
        const std::string rest = json.substr(i);
        // The match must begin at this very quote and end in a colon, so string values, which are
        // followed by a comma, are not taken for names.
        if (depth == 0 && json[i] == '"' && std::regex_search(rest, m, key, std::regex_constants::match_continuous)) {
            keys.push_back(m[1]);
            // One less than the match, because the loop adds one: the scan goes on right after the
            // colon.
            i += m.length(0) - 1;
        }
    }
    return keys;
}

std::string status()
{
    char buffer[2048];
    const int n = psx_dynres_status_json(buffer, sizeof buffer);
    EXPECT_GT(n, 0);
    // A length equal to the buffer's size or above it would mean that the text was cut, and every
    // check on it would be worthless.
    EXPECT_LT(n, int(sizeof buffer));
    return buffer;
}

std::vector<std::string> lines_of(const std::filesystem::path& p)
{
    // A file that cannot be opened yields an empty list, so callers check for lines before they
    // read the first.
    std::ifstream f(p);
    std::vector<std::string> lines;
    for (std::string l; std::getline(f, l);)
        lines.push_back(l);
    return lines;
}

}  // namespace

// ---- set-up -----------------------------------------------------------------------------------

TEST_F(Dynres, TheFloorComesFromTheMinimumLinesAndTheCeilingFromTheRenderer)
{
    struct Case {
        const char* name;
        // The floor is the minimum divided by the reference lines, rounded up and kept between 1
        // and the ceiling: 1080 over 240 is 4.5 and gives 5, and 2160 over 240 is 9 and is cut to
        // 4. A minimum of -1 takes the internal resolution's lines instead, and a non-zero min_env
        // replaces min.
        int32_t min, min_env, internal_res, ref_lines, ceiling;
        bool on;
        int32_t floor;
        const char* line;
    } cases[] = {
        {"720 lines over 240", 720, 0, 0, 240, 4, true, 3,
         "kestravin: dynamic resolution on: 3x..4x (720..960 lines)\n"},
        {"floor = ceiling", 720, 0, 0, 240, 3, false, 3,
         "kestravin: dynamic resolution inert (floor = ceiling): 3x..3x (720..720 lines)\n"},
        {"the environment's floor", 720, 1080, 0, 240, 8, true, 5,
         "kestravin: dynamic resolution on: 5x..8x (1200..1920 lines)\n"},
        {"the display follows the internal resolution", -1, 0, 1440, 240, 8, true, 6,
         "kestravin: dynamic resolution on: 6x..8x (1440..1920 lines)\n"},
        {"native", 1, 0, 0, 240, 4, true, 1, "kestravin: dynamic resolution on: 1x..4x (240..960 lines)\n"},
        {"at the reference", 480, 0, 0, 480, 4, true, 1,
         "kestravin: dynamic resolution on: 1x..4x (480..1920 lines)\n"},
        {"a reference below 1 counts as 240", 720, 0, 0, 0, 4, true, 3,
         "kestravin: dynamic resolution on: 3x..4x (720..960 lines)\n"},
        {"above the ceiling", 2160, 0, 0, 240, 4, false, 4,
         "kestravin: dynamic resolution inert (floor = ceiling): 4x..4x (960..960 lines)\n"},
    };
    for (const Case& k : cases) {
        gl_dynres_double().ceiling = k.ceiling;
        g_video_dynres_min = k.min;
        g_video_dynres_min_env = k.min_env;
        g_video_internal_res = k.internal_res;
        g_video_ref_lines = k.ref_lines;
        // The set-up runs again for each row in the same fixture, so it must not depend on what
        // the row before left in the controllers.
        EXPECT_EQ(setup(), k.line) << k.name;
        EXPECT_EQ(g_dynres.on, k.on) << k.name;
        EXPECT_EQ(g_dynres.ft.floor, k.floor) << k.name;
        EXPECT_EQ(g_dynres.rt.floor, k.floor) << k.name;
        EXPECT_EQ(g_dynres.ft.level, k.ceiling) << k.name << ": it starts at the ceiling";
    }
}

TEST_F(Dynres, WithoutACeilingOrAnOpenGLPathItIsOff)
{
    // A ceiling of 1 leaves no scale to move between, so the feature goes off and says why.
    gl_dynres_double().ceiling = 1;
    EXPECT_EQ(setup(), "kestravin: dynamic resolution off: the internal scale is fixed here (1x, the "
                       "high-resolution window, or dual raster)\n");
    EXPECT_FALSE(g_dynres.on);
    g_video_dynres = 0;
    EXPECT_EQ(setup(), "") << "said only when it was asked for";
    // The setting is still 0 from above; the environment alone makes this a request, and so the
    // explanation is printed again.
    g_video_dynres_env = 1;
    EXPECT_NE(setup(), "") << "the environment's switch wins";
    gl_dynres_double().ceiling = 4;
    g_gl_active = 0;
    // Without OpenGL nothing is said, although the feature is asked for and the ceiling would
    // allow it.
    EXPECT_EQ(setup(), "");
    EXPECT_FALSE(g_dynres.on);
    // Minus one tells the caller that there is nothing to force. No step may reach the renderer
    // either, as the next line checks.
    EXPECT_EQ(psx_dynres_force(3), -1);
    EXPECT_TRUE(gl_dynres_double().step_requests.empty());
}

TEST_F(Dynres, TheSwitchesAreReadAsTheirRulesSay)
{
    struct Case {
        const char* dynres;  // null: unset
        // An empty value and 00 both read as off, while a word such as yes reads as on. Minus one
        // stays reserved for a variable that is not set.
        int32_t want;
    } cases[] = {{nullptr, -1}, {"1", 1}, {"yes", 1}, {"0", 0}, {"", 0}, {"00", 0}};
    for (const Case& k : cases) {
        g_video_dynres_env = -1;
        if (k.dynres)
            setenv("PSX_DYNRES", k.dynres, 1);
        else
            unsetenv("PSX_DYNRES");
        dynres_read_switches();
        EXPECT_EQ(g_video_dynres_env, k.want) << (k.dynres ? k.dynres : "(unset)");
    }
    // The suffix is accepted in capitals too, while 720x below is refused as a whole and not read
    // as 720.
    setenv("PSX_DYNRES_MIN", "1440P", 1);
    dynres_read_switches();
    EXPECT_EQ(g_video_dynres_min_env, 1440);
    setenv("PSX_DYNRES_MIN", "720x", 1);
    testing::internal::CaptureStderr();
    dynres_read_switches();
    EXPECT_EQ(testing::internal::GetCapturedStderr(),
              "kestravin: PSX_DYNRES_MIN=720x not understood (native, 720p, 1080p, 1440p, 4k, 5k, 8k, display, or "
              "lines)\n");
    EXPECT_EQ(g_video_dynres_min_env, 1440) << "a text not understood changes nothing";
}

TEST_F(Dynres, AForcedLevelFromTheEnvironmentTurnsItOnAndStepsAtOnce)
{
    struct Case {
        const char* force;
        int32_t ceiling;
        bool on;
        // The floor is 3 here, from 720 over 240 lines, so a force of 2 is raised to 3 and 99 is
        // lowered to 4. With a ceiling of 3 the range is a single level and would be inert, but a
        // valid force still turns it on. Text that is no number, zero and negative values force
        // nothing.
        int32_t level;  // 0: no step asked
    } cases[] = {
        {"4", 4, true, 4}, {"2", 4, true, 3}, {"99", 4, true, 4}, {"3", 3, true, 3},
        {"abc", 3, false, 0}, {"-2", 4, true, 0}, {"0", 4, true, 0},
    };
    for (const Case& k : cases) {
        // The double records each step it is asked for; without the reset, the requests of earlier
        // rows would still be in the list.
        gl_dynres_double_reset();
        gl_dynres_double().ceiling = k.ceiling;
        setenv("PSX_DYNRES_FORCE", k.force, 1);
        setup();
        EXPECT_EQ(g_dynres.on, k.on) << k.force;
        if (k.level) {
            EXPECT_EQ(gl_dynres_double().step_requests, std::vector<int32_t>{k.level}) << k.force;
            EXPECT_EQ(g_dynres.ft.forced, k.level) << k.force;
            // Both controllers take the environment's force, so it is in place whichever of them
            // runs first.
            EXPECT_EQ(g_dynres.rt.forced, k.level) << k.force;
        } else {
            EXPECT_TRUE(gl_dynres_double().step_requests.empty()) << k.force;
            EXPECT_EQ(g_dynres.ft.forced, 0) << k.force;
        }
    }
}

// ---- the per-VBlank step ----------------------------------------------------------------------

TEST_F(Dynres, TheBusyTimeIsTheIntervalLessEveryWaitAndRendererCost)
{
    setup_running();
    GlDynresDouble& r = gl_dynres_double();
    // The sum covers the open window, so the test looks at its growth. setup_running left that
    // window empty, and two more samples cannot close it.
    const double busy_before = g_dynres.ft.sum_busy;
    // 20 ms: 5 ms in the pacer, the renderer slept 1, swapped 2 and ran a
    // render pass of 1; three in-between presents of 3 ms in all count two.
    r.ledger.paced_wait += 1 * kMs;
    // The ledger holds running totals like the frame costs, so these amounts are added before the
    // VBlank they belong to.
    r.ledger.swap += 2 * kMs;
    r.ledger.render_pass += 1 * kMs;
    r.ledger.present_extra += 3 * kMs;
    r.ledger.presents += 3;
    vblank_busy(20 * kMs, 15 * kMs);
    // 20 - 5 - 1 - 2 - 1 leaves 11 ms. The three presents average 1 ms and two of them are taken
    // out, which leaves 9 ms of work.
    EXPECT_NEAR(g_dynres.ft.sum_busy - busy_before, 0.009, 1e-9);

    // A late frame without a render pass: its swap waited for the display.
    const double before = g_dynres.ft.sum_busy;
    r.ledger.swap += 2 * kMs;
    // 18 ms is longer than the period of 15.625 ms, and the pacer did not wait at all. The 2 ms of
    // swap stay in the busy time here, so the whole interval counts as work.
    vblank_busy(18 * kMs, 18 * kMs);
    EXPECT_NEAR(g_dynres.ft.sum_busy - before, 0.018, 1e-9);
}

TEST_F(Dynres, HoldsTakeTheirReasonsInOrderOfPrecedence)
{
    struct Case {
        const char* name;
        // Rows with more than one cause show which wins: a movie over fast-forward, overlay
        // compiling over resimulation, a savestate over a resize, and any of these over the render
        // thread's start.
        bool boot, entry, fast_forward, movie, compiling, resim, resize, savestate, render_thread;
        const char* reason;
        // The winning cause also sets the length, even if a beaten one would have held longer: the
        // resize row ends with 1 s although the game's entry alone would hold for 5.
        double hold_s;  // 0: none
    } cases[] = {
        {"boot", true, false, false, false, false, false, false, false, false, "boot", 0.0},
        {"game entry", false, true, false, false, false, false, false, false, false, "game entry", 5.0},
        {"fast-forward over the entry", false, true, true, false, false, false, false, false, false, "fast-forward",
         1.0},
        {"a movie over fast-forward", false, false, true, true, false, false, false, false, false,
         "FMV or no display", 1.0},
        {"overlay compile", false, false, false, true, true, false, false, false, false, "overlay compile", 1.0},
        {"resim", false, false, false, false, true, true, false, false, false, "resim", 1.0},
        {"a resize replaces the entry's hold", false, true, false, false, false, false, true, false, false,
         "window resize", 1.0},
        {"a savestate after a resize", false, true, false, false, false, false, true, true, false,
         "savestate load", 2.0},
        {"savestate", false, false, false, false, false, false, false, true, false, "savestate load", 2.0},
        {"the render thread under another reason", false, false, true, false, false, false, false, false, true,
         "fast-forward", 1.0},
        {"the render thread alone", false, false, false, false, false, false, false, false, true,
         "render thread started", 1.0},
    };
    for (const Case& k : cases) {
        setup();
        sdl_window = k_window;
        fake::window_w = 640, fake::window_h = 480;
        // The boot and entry rows begin with a game that has not started; in the others it has,
        // and its entry hold runs out during the idle time below.
        fntrace_restore_game_started(!(k.boot || k.entry));
        vblank();  // the baseline
        vblank();
        idle(6.0);
        // Closes off whatever window the idle time left, so that the frames fed next are the ones
        // found in the open window.
        dynres_hold(&g_dynres.ft, now_s(), 0.0);
        // A window with frames in it: an invalid sample or a hold discards it.
        for (int i = 0; i < 3; i++)
            vblank();
        const uint64_t held = g_dynres.ft.held_windows;
        // Before the game starts samples are not counted, so the window may well be empty, and an
        // empty window does not add to held_windows when it is discarded.
        const bool had_frames = g_dynres.ft.frames > 0;
        // In the entry row the start mark flips here, so the next VBlank is the one that sees the
        // game enter. In the boot row it stays off.
        fntrace_restore_game_started(!k.boot);
        s_presentation_fast_forward = k.fast_forward;
        fake::movie = k.movie;
        fake::compiling = k.compiling;
        fake::resim = k.resim;
        // A resize is noticed as a difference from the size seen earlier, 640 wide, so the change
        // is made after several VBlanks.
        if (k.resize)
            fake::window_w = 800;
        if (k.savestate)
            dynres_on_savestate_loaded();
        gl_dynres_double().render_thread = k.render_thread;
        vblank();
        EXPECT_TRUE(same(g_dynres.hold_reason, k.reason)) << k.name << ": " << g_dynres.hold_reason;
        EXPECT_EQ(g_dynres.rt_mode, k.render_thread) << k.name;
        // The hold goes to the active controller, which after this VBlank is the render thread's
        // if that has started.
        const double until = k.render_thread ? g_dynres.rt.hold_until : g_dynres.ft.hold_until;
        // A hold that ended in the past counts as none, which the boot row needs: it gives a
        // reason without a deadline.
        EXPECT_NEAR(until > now_s() ? until - now_s() : 0.0, k.hold_s, 1e-6) << k.name;
        if (!k.render_thread) {
            EXPECT_EQ(g_dynres.ft.frames, 0) << k.name << ": the sample was not counted";
            EXPECT_EQ(g_dynres.ft.held_windows, held + (had_frames ? 1 : 0)) << k.name;
        }
        // Undone for the next row, whose set-up and idle time would otherwise run under this row's
        // causes.
        s_presentation_fast_forward = 0;
        fake::movie = fake::compiling = fake::resim = 0;
        gl_dynres_double().render_thread = 0;
    }
}

TEST_F(Dynres, AHoldReasonClearsOnceItsHoldIsOver)
{
    setup_running();
    dynres_on_savestate_loaded();
    vblank();
    EXPECT_TRUE(same(g_dynres.hold_reason, "savestate load"));
    // The request is cleared as soon as a step has turned it into a hold; left standing, it would
    // start the hold again on each VBlank.
    EXPECT_DOUBLE_EQ(g_dynres.savestate_hold, 0.0) << "consumed";
    vblank();
    EXPECT_TRUE(same(g_dynres.hold_reason, "savestate load")) << "kept while the hold lasts";
    // The hold began two steps before the next one, so by then two seconds and two VBlanks have
    // passed and it is over.
    fake::now_ns += 2'000 * kMs;
    vblank();
    EXPECT_TRUE(same(g_dynres.hold_reason, ""));
}

TEST_F(Dynres, TheRenderThreadsStartAndStopSwitchControllers)
{
    setup_running();
    GlDynresDouble& r = gl_dynres_double();
    // Forced while the frame-time controller is active, so the renderer goes to 3. The end of the
    // test comes back to this force.
    ASSERT_EQ(psx_dynres_force(3), 3);
    r.render_thread = 1;
    r.costs.frames = 1000;  // counted before the switch: the baseline takes them
    // These totals amount to a full second for each frame. If any of it were counted after the
    // switch, the load would be far above the 0.5 expected below.
    r.costs.render_ns = 1'000'000 * kMs;
    vblank();
    ASSERT_TRUE(g_dynres.rt_mode);
    EXPECT_EQ(r.measure_switches, std::vector<int>{1});
    EXPECT_TRUE(same(g_dynres.hold_reason, "render thread started"));
    EXPECT_EQ(g_dynres.rt.forced, 0) << "the render-thread controller had no force";
    EXPECT_EQ(g_dynres.rt.level, 3) << "it starts at the renderer's scale";
    EXPECT_EQ(g_dynres.rt.floor, g_dynres.ft.floor);
    // This replaces nothing in the frame-time controller: its own force of 3 stays stored while
    // the other one runs.
    EXPECT_EQ(psx_dynres_force(4), 4) << "the force goes to the active controller";
    idle(2.0);
    for (int i = 0; i < 16; i++)
        rt_vblank(uint64_t(0.5 * kPns));
    EXPECT_EQ(g_dynres.rt.windows, 0u) << "forced: no window";
    EXPECT_EQ(psx_dynres_force(0), 4);
    // Released, the controller counts again, and sixteen frames are exactly one of its windows.
    for (int i = 0; i < 16; i++)
        rt_vblank(uint64_t(0.5 * kPns));
    EXPECT_EQ(g_dynres.rt.windows, 1u);
    EXPECT_NEAR(g_dynres.rt.load, 0.5, 1e-6) << "only the frames since the switch count";

    r.render_thread = 0;
    vblank();
    EXPECT_FALSE(g_dynres.rt_mode);
    EXPECT_EQ(r.measure_switches, (std::vector<int>{1, 0}));
    EXPECT_TRUE(same(g_dynres.hold_reason, "render thread stopped"));
    EXPECT_EQ(g_dynres.ft.forced, 3) << "the frame-time controller's force is applied again";
    // The render-thread controller left the renderer at 4, so the stored force has to be applied
    // on the way back and not merely remembered.
    EXPECT_EQ(r.stats.scale, 3);
}

TEST_F(Dynres, ASavestateLoadInRenderThreadModeHoldsHalfASecondAndArmsFastDescent)
{
    setup_running();
    gl_dynres_double().render_thread = 1;
    vblank();
    // Fast descent's window starts at the first window close after the
    // start's 1 s hold and is over 6 s later.
    idle(8.0);
    // Arming at the start would hide what the savestate does, so the test first makes sure that it
    // has run out: 1 s of hold, up to a quarter second to a window close and 6 s of descent fit
    // into the 8 s.
    ASSERT_EQ(g_dynres.rt.descent_armed, 0);

    dynres_on_savestate_loaded();
    rt_vblank(kPns / 2);
    EXPECT_TRUE(same(g_dynres.hold_reason, "savestate load"));
    // The same request holds the frame-time controller for 2 s; here it is shortened to half a
    // second.
    EXPECT_NEAR(g_dynres.rt.hold_until - now_s(), 0.5, 1e-9);
    EXPECT_EQ(g_dynres.rt.descent_armed, 1);
    EXPECT_DOUBLE_EQ(g_dynres.rt.descent_deadline, 0.0) << "its window starts at the next window close";
    const uint64_t windows = g_dynres.rt.windows;
    // Stops on the VBlank that closes the window, so the clock still shows the time from which the
    // deadline was counted.
    while (g_dynres.rt.windows == windows)
        rt_vblank(kPns / 2);
    EXPECT_NEAR(g_dynres.rt.descent_deadline, now_s() + 6.0, 1e-9);
}

TEST_F(Dynres, ADownStepHoldsFrameGenerationAndOverBudgetWindowsHoldItBriefly)
{
    setup_running();
    GlDynresDouble& r = gl_dynres_double();
    enter_render_thread();
    // Over budget but soft (0.9): the first window holds generation briefly.
    for (int i = 0; i < 16; i++)
        rt_vblank(uint64_t(0.9 * kPns));
    // Checked with ASSERT because back() on an empty list is undefined.
    ASSERT_FALSE(r.gen_holds.empty());
    // Reason 1 goes with the short hold for a window over budget that did not step; reason 0,
    // further down, goes with the longer hold of an actual down step.
    EXPECT_EQ(r.gen_holds.back().reason, 1);
    EXPECT_DOUBLE_EQ(r.gen_holds.back().seconds, 0.1);
    const size_t holds = r.gen_holds.size();
    // Stops at the step itself. More windows could add holds of their own, and back() would no
    // longer be the one for the step.
    for (int i = 0; i < 16 && g_dynres.rt.downs == 0; i++)
        rt_vblank(uint64_t(0.9 * kPns));
    ASSERT_EQ(g_dynres.rt.downs, 1u);
    ASSERT_GT(r.gen_holds.size(), holds);
    EXPECT_EQ(r.gen_holds.back().reason, 0);
    EXPECT_DOUBLE_EQ(r.gen_holds.back().seconds, 0.25);
    EXPECT_EQ(r.stats.scale, 3) << "the level was applied";
}

TEST_F(Dynres, GeneratedFramesCostIsCarriedIntoTheNextRenderedFrame)
{
    setup_running();
    GlDynresDouble& r = gl_dynres_double();
    enter_render_thread();
    const uint64_t windows = g_dynres.rt.windows;
    for (int i = 0; i < 16; i++) {
        // two generated frames, one of them timed at 2 ms
        r.gen_frames += 2;
        // One of the two generated frames is timed, so its 2 ms stand for both: 4 ms are carried
        // out of each VBlank.
        r.gen_measured += 1;
        r.gen_ns += 2 * kMs;
        rt_vblank(4 * kMs);
    }
    // Each window's frames carry the cost of the previous VBlank's two
    // generated frames (the first had nothing to carry).
    EXPECT_EQ(g_dynres.rt.windows, windows + 1);
    // All sixteen frames cost 4 ms themselves and fifteen of them carry another 4, which averages
    // 7.75 ms, or a load of about 0.496.
    const double per_frame = (4.0 + 4.0 * 15 / 16) / 1000.0;
    EXPECT_NEAR(g_dynres.rt.load, per_frame / kP, 1e-9);
    // The second figure leaves the carried cost out: 4 ms of 15.625 ms is 0.256, so the share of
    // generated frames can be told from the difference.
    EXPECT_NEAR(g_dynres.rt.load_nogen, 0.004 / kP, 1e-9);
}

// ---- applying levels --------------------------------------------------------------------------

TEST_F(Dynres, AStepTheRendererRefusesIsNotCountedAndAnAppliedOneIsTakenOutOfTheNextSample)
{
    setup_running();
    GlDynresDouble& r = gl_dynres_double();
    r.refuse_steps = true;
    // A step takes 3 ms of the shared clock whether it is refused or applied, which matters for
    // the sum at the end.
    r.step_ns = 3 * kMs;
    EXPECT_EQ(psx_dynres_force(3), 3);
    EXPECT_EQ(r.step_requests, std::vector<int32_t>{3});
    EXPECT_EQ(r.stats.scale, 4);
    EXPECT_FALSE(g_dynres.step_to_log);
    // Time that a refused step used up stays in the next sample, and the cost estimate below keeps
    // its starting value.
    EXPECT_EQ(g_dynres.excluded, 0u);
    EXPECT_DOUBLE_EQ(g_dynres.ft.step_cost_s, 0.004);
    EXPECT_EQ(g_dynres.ft.level, 3) << "the controller keeps the level it returned";

    r.refuse_steps = false;
    // The same force is asked for again because the renderer is still at 4; the controller's own
    // level of 3 does not stop the request.
    EXPECT_EQ(psx_dynres_force(3), 3);
    EXPECT_EQ(r.stats.scale, 3);
    EXPECT_TRUE(g_dynres.step_to_log);
    EXPECT_EQ(g_dynres.step_from, 4);
    EXPECT_EQ(g_dynres.step_to, 3);
    EXPECT_DOUBLE_EQ(g_dynres.step_ms, 3.0);
    // The estimate moves 30 % of the way from 4 ms to the measured 3 ms, to 3.7 ms.
    EXPECT_NEAR(g_dynres.ft.step_cost_s, 0.004 + (0.003 - 0.004) * 0.3, 1e-12);
    dynres_apply_level(3);
    // Two requests so far, the refused one and the applied one. A third would mean a pointless
    // step.
    EXPECT_EQ(r.step_requests.size(), 2u) << "the renderer is at that scale already";
    EXPECT_EQ(psx_dynres_force(0), 3);

    // The next VBlank's 22 ms hold both steps and 3 ms in the pacer: only
    // the applied step is taken out.
    vblank_busy(16 * kMs, 13 * kMs);
    // 22 ms less 3 in the pacer and 3 for the applied step is 16 ms: 13 of work and the 3 of the
    // refused step.
    EXPECT_NEAR(g_dynres.ft.sum_busy, 0.016, 1e-9);
    // The amount is used up by a single sample; kept, it would be taken out of later intervals as
    // well.
    EXPECT_EQ(g_dynres.excluded, 0u);
    EXPECT_FALSE(g_dynres.step_to_log);
    // The logged interval is the full 22 ms, step and waits included, since it shows how long the
    // frame really took.
    EXPECT_NEAR(g_dynres.step_interval_ms, 22.0, 1e-6);
}

TEST_F(Dynres, ForcingAppliesTheLevelAndReleasingKeepsIt)
{
    setup_running();
    EXPECT_EQ(psx_dynres_force(3), 3);
    EXPECT_EQ(gl_dynres_double().stats.scale, 3);
    EXPECT_EQ(psx_dynres_force(1), 3) << "clamped to the floor";
    EXPECT_EQ(psx_dynres_force(0), 3);
    EXPECT_EQ(g_dynres.ft.forced, 0);
    EXPECT_EQ(gl_dynres_double().stats.scale, 3);
    // Preset to -1, a value none of them should report, so an output that was left unwritten fails
    // its check.
    int32_t on = -1, scale = -1, floor = -1, alloc = -1;
    EXPECT_EQ(psx_dynres_summary(&on, &scale, &floor, &alloc), 4);
    EXPECT_EQ(on, 1);
    EXPECT_EQ(scale, 3);
    EXPECT_EQ(floor, 3);
    EXPECT_EQ(alloc, 4);
    // Each output may be null, and the return value does not depend on any of them.
    EXPECT_EQ(psx_dynres_summary(nullptr, nullptr, nullptr, nullptr), 4);
}

// ---- the trace --------------------------------------------------------------------------------

TEST_F(Dynres, TheTraceGetsALineForEveryWindowAndEveryAppliedStep)
{
    kv_test::ScratchDir dir("dynres_", KV_TEST_SCRATCH);
    const auto path = dir / "trace.csv";
    // Set before the set-up, which is where the path is read.
    setenv("PSX_DYNRES_TRACE", path.c_str(), 1);
    setup_running();
    for (int i = 0; i < 64; i++)
        vblank_busy(kPns, uint64_t(0.95 * kPns));
    // A step's line is written one VBlank late, because it includes the interval in which the step
    // took place.
    vblank();  // the step's line
    // Read before the switch. It includes the windows from the idle time in setup_running, which
    // are in the file too.
    const uint64_t ft_windows = g_dynres.ft.windows;
    gl_dynres_double().render_thread = 1;
    vblank();
    idle(2.0);
    const auto lines = lines_of(path);
    ASSERT_FALSE(lines.empty());
    EXPECT_EQ(lines[0], "t_s,level,load,late,vblank_hz,decision");
    // Six columns: the decision may be empty but may not contain a comma, or the columns would
    // shift.
    const std::regex window(R"(\d+\.\d{3},\d+,\d+\.\d{3},\d+,\d+\.\d{2},[^,]*)");
    // The load, late and rate columns stay empty for a step. The period is 15.625 ms, so the
    // second decimal depends on rounding and is left open.
    const std::regex step(R"(\d+\.\d{3},3,,,,step 4->3 0\.00 ms interval 15\.6\d ms)");
    const std::regex rt_window(R"(\d+\.\d{3},\d+,\d+\.\d{3},\d+\.\d{3},\d+\.\d{2},\d+\.\d{2},\d+\.\d{2},[01],[^,]*)");
    // The two controllers write different columns into one file, and this line marks where the
    // nine-column part begins.
    const std::string rt_header = "# render thread: t_s,level,load,bp_share,guest_hz,cpu_ms,gpu_ms,guest_bound,decision";
    uint64_t windows = 0, steps = 0, rt_windows = 0, headers = 0;
    bool busy = false;
    for (size_t i = 1; i < lines.size(); i++) {
        const std::string& l = lines[i];
        if (l == rt_header) {
            // The count doubles as the reader's state: with none seen yet only the frame-time
            // lines are accepted, after the first only the render thread's, and anything else is
            // reported.
            headers++;
        } else if (headers == 0 && std::regex_match(l, step)) {
            steps++;
        } else if (headers == 0 && std::regex_match(l, window)) {
            windows++;
            // The window that brings the step already shows the new level, 3, beside the load that
            // was measured at the old one. 64.00 Hz is the rate of 1/64 s VBlanks.
            busy = busy || l.find(",3,0.950,0,64.00,busy for two windows") != std::string::npos;
        } else if (headers == 1 && std::regex_match(l, rt_window)) {
            rt_windows++;
        } else {
            ADD_FAILURE() << "line " << i << ": " << l;
        }
    }
    EXPECT_EQ(windows, ft_windows);
    EXPECT_TRUE(busy);
    EXPECT_EQ(steps, 1u);
    EXPECT_EQ(headers, 1u);
    EXPECT_EQ(rt_windows, g_dynres.rt.windows);
    EXPECT_GT(rt_windows, 0u);
}

TEST_F(Dynres, ATracePathThatCannotBeOpenedLeavesTracingOffSilently)
{
    kv_test::ScratchDir dir("dynres_", KV_TEST_SCRATCH);
    // The parent directory does not exist, so opening the file for writing fails.
    setenv("PSX_DYNRES_TRACE", (dir / "missing" / "trace.csv").c_str(), 1);
    testing::internal::CaptureStderr();
    EXPECT_EQ(setup(), "kestravin: dynamic resolution on: 3x..4x (720..960 lines)\n");
    EXPECT_EQ(testing::internal::GetCapturedStderr(), "");
    EXPECT_FALSE(g_dynres.trace);
    vblank();
    vblank();
    idle(6.0);
    EXPECT_GT(g_dynres.ft.windows, 0u) << "the controller runs on";
}

// ---- what the debug server reads ----------------------------------------------------------

TEST_F(Dynres, TheStatusMembersComeInTheirOrder)
{
    setup_running();
    EXPECT_EQ(member_keys(status()),
              (std::vector<std::string>{
                  "enabled", "requested", "ceiling", "floor", "level", "internal_lines", "forced", "load", "late",
                  "vblank_hz", "scaled_share", "hold", "hold_s", "last_reason", "downs", "ups", "undos", "relapses",
                  "windows", "held_windows", "steps", "deferred", "last_from", "last_to", "last_ms",
                  "last_interval_ms", "last_prep_ms", "last_seed_ms", "last_rects_ms", "last_wide_ms", "hr_reallocs",
                  "wide_reallocs", "step_cost_ms", "down_blocked_s", "up_blocked"}));
    EXPECT_NE(status().find("\"up_blocked\":{}"), std::string::npos);
    // 960 internal lines are the level, 4, times the 240 reference lines.
    EXPECT_NE(status().find("\"enabled\":1,\"requested\":1,\"ceiling\":4,\"floor\":3,\"level\":4,\"internal_lines\":960"),
              std::string::npos)
        << status();

    gl_dynres_double().render_thread = 1;
    vblank();
    EXPECT_EQ(member_keys(status()),
              (std::vector<std::string>{
                  "mode", "enabled", "requested", "ceiling", "floor", "level", "internal_lines", "forced", "load",
                  "budget", "bp_share", "guest_hz", "cpu_ms", "gpu_ms", "guest_bound", "over", "scaled_share",
                  "hold", "hold_s", "last_reason", "downs", "ups", "undos", "relapses", "windows", "held_windows",
                  "guest_bound_windows", "thin_windows", "steps", "last_from", "last_to", "last_ms",
                  "frames_measured", "gpu_frames", "frames_dropped", "down_blocked_s", "up_blocked", "fast_downs",
                  "descent_armed"}));
    // The mode member is present only in this controller's status, so a reader can use it to tell
    // the two lists apart.
    EXPECT_NE(status().find("\"mode\":\"render_thread\""), std::string::npos);
    // The hold began with this very VBlank and the clock has not moved since, so its full length
    // is still left.
    EXPECT_NE(status().find("\"hold\":\"render thread started\",\"hold_s\":1.00"), std::string::npos) << status();
}

TEST_F(Dynres, UpBlockedListsTheBlockedLevelsOfTheRangeOnlyWhileOn)
{
    setup_running();
    // Written straight into the controller's records, as a real block would need several steps.
    // The value is printed with one decimal, so 12.34 appears as 12.3.
    g_dynres.ft.up_blocked_until[4] = now_s() + 12.34;
    g_dynres.ft.up_blocked_until[2] = now_s() + 50.0;  // below the floor
    EXPECT_NE(status().find("\"up_blocked\":{\"4\":12.3}"), std::string::npos) << status();
    // The records still hold both times; turning the feature off is enough to empty the list and
    // to report a floor of 0.
    g_dynres.on = false;
    EXPECT_NE(status().find("\"up_blocked\":{}"), std::string::npos);
    EXPECT_NE(status().find("\"enabled\":0"), std::string::npos);
    EXPECT_NE(status().find("\"floor\":0"), std::string::npos);

    // A full range of blocks stops before the text outgrows its room.
    gl_dynres_double().ceiling = 32;
    // One line over 240 gives a floor of 1, which brings all 32 levels into the range and so into
    // the list.
    g_video_dynres_min = 1;
    setup();
    for (int level = 1; level <= 32; level++)
        g_dynres.ft.up_blocked_until[level] = now_s() + 100.0 + level;
    const std::string s = status();
    // Thirteen characters on from the start of the match is the opening brace itself, so the
    // length below is the list's own plus one.
    const size_t open = s.find("\"up_blocked\":{") + 13;
    const size_t close = s.find('}', open);
    EXPECT_LT(close - open, 232u + 16u);
    // All 32 entries would take 342 characters, so a length near 232 shows that the list was cut.
    // The upper bound leaves room for the entry that crosses the mark.
    EXPECT_GE(close - open, 232u);
    // The list fills from the lowest level upwards, so the first entries are whole and the highest
    // levels are the ones left out.
    EXPECT_NE(s.find("\"1\":101.0,\"2\":102.0"), std::string::npos);
}

TEST_F(Dynres, AHeadlessRunIsOffAndSamplesNothing)
{
    // This test goes through the real start-up and present calls instead of the fixture's helpers,
    // so the block has to be in its initial state.
    g_dynres = DynresBlock{};
    g_headless = 1;
    g_gl_active = 0;
    ASSERT_TRUE(host_setup_window_and_audio("kestravin-run", "headless"));
    for (int i = 0; i < 120; i++) {
        // The clock moves as in a running game, so a step that did sample would find proper
        // intervals.
        fake::now_ns += kPns;
        sdl_vblank_present();
    }
    GlDynresDouble& r = gl_dynres_double();
    // Not even one reading of the renderer's ledger is allowed in 120 VBlanks: being off must cost
    // nothing, not just decide nothing.
    EXPECT_EQ(r.ledger_reads, 0);
    EXPECT_TRUE(r.step_requests.empty());
    int32_t on = -1;
    psx_dynres_summary(&on, nullptr, nullptr, nullptr);
    EXPECT_EQ(on, 0);
    EXPECT_EQ(psx_dynres_force(2), -1);
    EXPECT_NE(status().find("\"enabled\":0"), std::string::npos);
    g_headless = 0;
}
