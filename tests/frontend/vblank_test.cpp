// The per-frame host work driven vblank by vblank on a fake clock: the
// present decimation of fast-forward and accelerated loads, the pacer's
// catch-up and restart, the slow-present vsync fallback, headless runs that
// are never paced, the field of view handed on, the guest-standard cadence
// and smooth 60.
//
// The host clock, its sleep, the pacer's wait (observed, then run for real),
// the drive's loading state, the present, the renderer's vsync switch and the
// OpenGL renderer's upload flush, the keyboard's state and its modifiers
// and frame generation's counters are link-time doubles (__wrap_).
#include <gtest/gtest.h>

#include <cmath>
#include <cstdlib>
#include <regex>
#include <string>
#include <vector>

#include <SDL.h>

#include "frontend/input/host_keymap.h"
#include "frontend/pacing.h"
#include "frontend/presentation.h"
#include "frontend/startup.h"
#include "frontend/vblank.h"
#include "frontend/vblank_diag.h"
#include "runtime/core/gte_enhance.h"
#include "debug/debug_hooks.h"
#include "runtime/core/psx_fntrace.h"
#include "runtime/gpu/gpu.h"
#include "runtime/gpu/gpu_renderer.h"

// ---- the doubles ---------------------------------------------------------------------------
namespace fake {
// The fake clock starts at one second rather than zero. Clock reads and sleeps move it on, and
// tests also set it directly to simulate a stall. SetUp leaves it alone, so tests measure
// differences from a value they noted.
uint64_t now_ns = 1'000'000'000;
uint64_t slept_ms = 0;
std::vector<double> waits;  // period_ms of every pacer wait
int presents = 0;
int loading = 0;
// Handed back by the vsync switch double: 1 stands for a switch that worked, 0 for one that failed
// and has to be tried again.
int vsync_switch_result = 1;
int vsync_switch_calls = 0;
int upload_flushes = 0;
std::vector<int> flushes_at_present;  // upload_flushes at each present
// Indexed by SDL scancode; read through the keyboard double only while `keyboard` is true,
// otherwise that double reports no keyboard by returning null.
uint8_t keys[512];
bool keyboard = false;
SDL_Keymod mods = KMOD_NONE;
// Frame generation's counters, grown at every present by so many frames.
uint64_t generated = 0, real_presents = 0;
// Both stay 0 unless a test sets them, so the counters above stand still and the frame report
// shows rates of 0.0.
int generated_per_present = 0, real_per_present = 0;
}  // namespace fake

extern "C" {
// The monotonic clock moves by a microsecond per read, so spins end.
uint64_t __wrap__ZN11KestravinV418host_clock_mono_nsEv() { return fake::now_ns += 1000; }
// A sleep takes exactly the time asked for and moves the clock itself. Without that step a 16 ms
// wait would have to be spun out in some 16,000 clock reads of a microsecond each.
void __wrap_psx_host_sleep_ms(uint32_t ms)
{
    fake::slept_ms += ms;
    fake::now_ns += uint64_t(ms) * 1'000'000;
}
// With the linker's wrap option, calls to the pacer's wait land in the __wrap_ function, and the
// __real_ name reaches the original. That lets the double record the period and still run the true
// pacing code against the fake clock.
uint64_t __real_frame_pacer_wait(FramePacer* pacer, double period_ms);
uint64_t __wrap_frame_pacer_wait(FramePacer* pacer, double period_ms)
{
    fake::waits.push_back(period_ms);
    return __real_frame_pacer_wait(pacer, period_ms);
}
int __wrap_cdrom_load_in_progress(void) { return fake::loading; }
// Nothing is drawn. The flush count is noted at the moment of the present, which is what lets a
// test prove that the flush came first and not merely that it happened.
void __wrap_present_vblank_frame(void)
{
    fake::presents++;
    fake::flushes_at_present.push_back(fake::upload_flushes);
    fake::generated += uint64_t(fake::generated_per_present);
    fake::real_presents += uint64_t(fake::real_per_present);
}
// The parameters hide the counters of the same names, hence the fake:: qualification. Either
// pointer may be null, and that count is then left out.
void __wrap_gl_renderer_frame_gen_counts(uint64_t* generated, uint64_t* real_presents)
{
    if (generated)
        *generated = fake::generated;
    if (real_presents)
        *real_presents = fake::real_presents;
}
void __wrap_gl_renderer_flush_cpu_uploads(void) { fake::upload_flushes++; }
const uint8_t* __wrap_present_keyboard_state(void) { return fake::keyboard ? fake::keys : nullptr; }
SDL_Keymod __wrap_SDL_GetModState(void) { return fake::mods; }
int __wrap_present_disable_renderer_vsync(void)
{
    fake::vsync_switch_calls++;
    return fake::vsync_switch_result;
}
}

namespace {

constexpr uint64_t kMs = 1'000'000;

// Each test starts from a fresh present session at the NTSC period, with turbo, accelerated loads
// and headless mode off. VBlanks are then driven by hand, without a guest running.
class VblankWork : public ::testing::Test {
protected:
    // The clock, the upload flush count, the keyboard, the modifiers, the field of view and the
    // back end are not reset here. A test that changes one of them puts it back, or compares
    // against a value read beforehand.
    void SetUp() override
    {
        fake::waits.clear();
        fake::presents = 0;
        fake::flushes_at_present.clear();
        fake::loading = 0;
        fake::slept_ms = 0;
        g_headless = 0;
        g_manual_turbo_latched = 0;
        g_turbo_loads_enabled = 0;
        g_turbo_load_wall_multiplier = 0;
        g_turbo_loads_frames = 0;
        g_guest_frame_period_ms = g_frame_period_ms = PSX_NTSC_FRAME_PERIOD_MS;
        fntrace_restore_game_started(0);
        present_session_reset();
    }
    static void vblanks(int n)
    {
        for (int i = 0; i < n; i++)
            sdl_vblank_present();
    }
};

// Runs a fast-forward of `speed` for eight vblanks in a child process (the
// speed is read once per process) and checks the presents and waits there.
void expect_fast_forward(const char* speed, int presents, double wait_divisor)
{
    // A wait_divisor of 0 means uncapped, where no wait at all is expected. Otherwise each of the
    // eight vblanks has to wait once, for the frame period over the divisor: at 3, about 16.68 / 3
    // = 5.56 ms. The result travels back as the exit code, since the counters changed in the child
    // are not seen by the parent.
    EXPECT_EXIT(
        {
            setenv("PSX_FAST_FORWARD_SPEED", speed, 1);
            g_manual_turbo_latched = 1;
            sdl_vblank_present();  // the phase starts with the first vblank
            fake::presents = 0;
            fake::waits.clear();
            for (int i = 0; i < 8; i++)
                sdl_vblank_present();
            bool ok = fake::presents == presents;
            for (double w : fake::waits)
                ok = ok && wait_divisor > 0 && std::abs(w - g_frame_period_ms / wait_divisor) < 1e-9;
            ok = ok && (wait_divisor > 0 ? fake::waits.size() == 8 : fake::waits.empty());
            if (!ok)
                std::fprintf(stderr, "speed %s: %d presents, %zu waits\n", speed, fake::presents,
                             fake::waits.size());
            std::_Exit(ok ? 0 : 1);
        },
        ::testing::ExitedWithCode(0), "");
}

}  // namespace

// Whole numbers from 2 to 16 are taken as they are, and -1 stands for unlimited. Other texts give
// the default of 4, so 17 is not clamped to 16 but falls back.
TEST(FastForwardSpeed, TextRules)
{
    // The unlimited words are matched exactly: "max", "MAX" and "0" count, while "Max" and "00" do
    // not. A null text is what an unset variable gives.
    struct Case { const char* text; int want; } cases[] = {
        {"3", 3}, {"2", 2}, {"16", 16}, {"17", 4}, {"1", 4}, {"max", -1}, {"MAX", -1}, {"0", -1},
        {"Max", 4}, {"00", 4}, {"", 4}, {nullptr, 4}, {"4x", 4}, {"-3", 4},
    };
    for (const auto& c : cases)
        EXPECT_EQ(fast_forward_speed_from_text(c.text), c.want) << (c.text ? c.text : "(unset)");
}

TEST_F(VblankWork, FastForwardPresentsEverySecondVblankUpTo4xAndEveryFourthBeyond)
{
    // The "fast" style forks without starting the binary again, so the child carries on with the
    // fixture's state. It also inherits what the parent has already read, so the parent must not
    // have run a fast-forward before this point.
    GTEST_FLAG_SET(death_test_style, "fast");
    // Eight vblanks at 3x present every second one, 4 in all; at 8x and at unlimited speed every
    // fourth, 2 in all. "17" is refused and behaves as 4x: 4 presents, each wait a quarter of the
    // period.
    expect_fast_forward("3", 4, 3.0);
    expect_fast_forward("8", 2, 8.0);
    expect_fast_forward("max", 2, 0.0);
    expect_fast_forward("17", 4, 4.0);
}

TEST_F(VblankWork, TheTurboKeyFastForwardsWhileHeldWithItsOwnModifiers)
{
    host_keymap_load(nullptr);  // Turbo: Tab
    fake::keyboard = true;
    // The divisor 4 is the default speed. Caps Lock does not count as a modifier, so Tab still
    // works with it on, whereas Shift makes it a different key combination and the vblank is paced
    // normally.
    const struct {
        bool tab;
        SDL_Keymod mods;
        double divisor;  // of the period waited for
    } cases[] = {
        {false, KMOD_NONE, 1.0},
        {true, KMOD_NONE, 4.0},
        {true, KMOD_CAPS, 4.0},
        {true, KMOD_LSHIFT, 1.0},
    };
    for (const auto& c : cases) {
        fake::keys[SDL_SCANCODE_TAB] = c.tab;
        fake::mods = c.mods;
        fake::waits.clear();
        sdl_vblank_present();
        // Asserted rather than expected, because the next line reads the first element.
        ASSERT_EQ(fake::waits.size(), 1u) << c.tab << " " << c.mods;
        EXPECT_DOUBLE_EQ(fake::waits[0], g_frame_period_ms / c.divisor) << c.tab << " " << c.mods;
    }
    // SetUp does not clear the keyboard doubles, so a Tab left held here would fast-forward the
    // tests that follow.
    fake::keyboard = false;
    fake::keys[SDL_SCANCODE_TAB] = 0;
    fake::mods = KMOD_NONE;
}

TEST_F(VblankWork, TheFourthConsecutiveLoadingVblankAccelerates)
{
    // Acceleration is set up with three conditions: the option on, the game started and the drive
    // loading. The fixture clears all three, so each has to be set here.
    g_turbo_loads_enabled = 1;
    fntrace_restore_game_started(1);
    fake::loading = 1;
    // The log's total runs on through the process, so only its growth from here is compared.
    const uint64_t records = load_transition_total();
    vblanks(3);
    EXPECT_EQ(g_turbo_loads_frames, 0u) << "three loading vblanks are not accelerated";
    EXPECT_EQ(fake::presents, 3);
    vblanks(1);
    EXPECT_EQ(g_turbo_loads_frames, 1u) << "the fourth is";
    EXPECT_EQ(fake::presents, 3) << "an accelerated vblank presents one frame in 30";
    // One accelerated vblank has passed already; 28 more make 29, still one short of the next
    // present.
    vblanks(28);
    EXPECT_EQ(fake::presents, 3);
    vblanks(1);
    EXPECT_EQ(g_turbo_loads_frames, 30u);
    EXPECT_EQ(fake::presents, 4) << "the 30th accelerated vblank is presented";

    // The load ends: acceleration holds for the release window.
    fake::loading = 0;
    // The release window is six vblanks long: the accelerated count goes from 30 to 36, and the
    // seventh vblank after the load runs at normal speed.
    vblanks(6);
    EXPECT_EQ(g_turbo_loads_frames, 36u);
    vblanks(1);
    EXPECT_EQ(g_turbo_loads_frames, 36u);
    // Changes of the loading state were logged: start, acceleration, end,
    // end of the release window.
    EXPECT_GE(load_transition_total() - records, 4u);
    LoadTransitionEntry e{};
    // The newest record sits at the total minus one. It has to show both the load and the
    // acceleration as over, which is the state after the release window.
    ASSERT_TRUE(load_transition_get(load_transition_total() - 1, &e));
    EXPECT_EQ(e.loading, 0);
    EXPECT_EQ(e.accelerated, 0);
}

// The pacer keeps a deadline per vblank. Being late moves the deadline on by a single period, so
// the lost time is made up over the following vblanks; from twelve periods late the debt is
// dropped and the timeline starts again from now.
TEST_F(VblankWork, ThePacerCatchesUpShortStallsAndRestartsTwelvePeriodsLate)
{
    const uint64_t period = static_cast<uint64_t>(g_frame_period_ms / 1000.0 * 1e9);
    vblanks(1);
    const uint64_t start = s_frame_pacer.next_deadline;
    // The tolerance of 1e5 ns leaves room for a hundred clock reads, since each read moves the
    // fake clock by a microsecond.
    EXPECT_NEAR(double(start), double(fake::now_ns + period), 1e5) << "an unstarted pacer starts without waiting";
    vblanks(1);
    EXPECT_GE(fake::now_ns, start) << "the next vblank waits for the deadline";
    // Of a period of about 16.68 ms at least 14 ms must be slept; the remainder may be spun, which
    // the fake clock permits because reading it moves it on.
    EXPECT_GE(fake::slept_ms, 14u) << "in whole-millisecond sleeps";
    EXPECT_EQ(s_frame_pacer.next_deadline, start + period);

    // Eleven periods late: one period on, no wait.
    fake::now_ns = s_frame_pacer.next_deadline + 11 * period;
    const uint64_t slept = fake::slept_ms;
    const uint64_t before = s_frame_pacer.next_deadline;
    vblanks(1);
    EXPECT_EQ(s_frame_pacer.next_deadline, before + period);
    EXPECT_EQ(fake::slept_ms, slept);

    // Twelve periods late: a restart from now.
    fake::now_ns = s_frame_pacer.next_deadline + 12 * period;
    // Noted before the vblank, because the new deadline is measured from the time of the restart
    // and not from the old deadline.
    const uint64_t late_now = fake::now_ns;
    vblanks(1);
    EXPECT_NEAR(double(s_frame_pacer.next_deadline), double(late_now + period), 1e5);
    EXPECT_EQ(fake::slept_ms, slept);
}

TEST_F(VblankWork, HeadlessRunsAreNeverPacedOrPresented)
{
    g_headless = 1;
    const uint64_t before = fake::now_ns;
    vblanks(600);
    EXPECT_TRUE(fake::waits.empty());
    EXPECT_EQ(fake::presents, 0);
    EXPECT_EQ(fake::slept_ms, 0u);
    // Without sleeps the clock moves only by its reads, so 600 vblanks in under 10 ms means fewer
    // than 10,000 reads, or about 16 a vblank. A single paced frame would already exceed the
    // limit.
    EXPECT_LT(fake::now_ns - before, 10 * kMs);
}

// With the OpenGL back end the GPU images catch up with the frame's CPU
// writes before each present; the software back end has none to flush.
TEST_F(VblankWork, TheOpenGLBackEndsUploadsAreFlushedBeforeEachPresent)
{
    // The flush count is not reset between tests, so everything below is relative to this value.
    const int before = fake::upload_flushes;
    gr_set_backend(GR_BACKEND_OPENGL);
    ASSERT_EQ(gr_backend(), GR_BACKEND_OPENGL);
    vblanks(3);
    // The first present seeing before + 1 shows that one flush had run by then; the steps of one
    // show that there is exactly one flush for each present.
    EXPECT_EQ(fake::flushes_at_present, (std::vector<int>{before + 1, before + 2, before + 3}));
    // Going back to software also restores the back end for later tests. The two vblanks after it
    // are presented, 3 + 2 = 5, without a further flush.
    gr_set_backend(GR_BACKEND_SOFTWARE);
    vblanks(2);
    EXPECT_EQ(fake::upload_flushes, before + 3);
    EXPECT_EQ(fake::presents, 5);
}

TEST_F(VblankWork, EveryVblankOfTheGameHandsTheFieldOfViewToTheProjection)
{
    // Headless on purpose: the scale has to reach the projection even when nothing is presented.
    g_headless = 1;
    fntrace_restore_game_started(1);
    g_fov_scale = 1.5;
    vblanks(1);
    // 512000 / 1500 is 341.33, and the fraction is dropped.
    EXPECT_EQ(gte_h_scaled(512), 341u) << "H 512 divides as 512 * 1000 / 1500";
    g_fov_scale = 1.0;
    vblanks(1);
    EXPECT_EQ(gte_h_scaled(512), 512u);
}

TEST_F(VblankWork, AnUncappedPeriodIsNotWaitedFor)
{
    // A period of zero means uncapped. Presentation does not depend on pacing, so each of the five
    // vblanks still shows its frame.
    g_frame_period_ms = 0.0;
    vblanks(5);
    EXPECT_TRUE(fake::waits.empty());
    EXPECT_EQ(fake::presents, 5);
}

TEST(SlowPresents, ThreeOf251MsOrMoreTurnVsyncOffForGood)
{
    // This test has no fixture, so it sets the counters and flags it relies on itself.
    g_present_vsync_disabled = 0;
    g_present_slow_count = 0;
    fake::vsync_switch_calls = 0;
    fake::vsync_switch_result = 1;
    // 251 and 300 ms count as slow, 250 ms does not, so after these three calls the count is 2 and
    // the switch has not been tried.
    present_note_present_time(251.0);
    present_note_present_time(250.0);
    present_note_present_time(300.0);
    EXPECT_EQ(g_present_vsync_disabled, 0) << "a 250 ms present does not count";
    EXPECT_EQ(fake::vsync_switch_calls, 0);
    present_note_present_time(251.0);
    EXPECT_EQ(g_present_vsync_disabled, 1) << "the third slow present, not necessarily in a row";
    EXPECT_EQ(present_effective_swap_interval(), 0);
    present_note_present_time(400.0);
    EXPECT_EQ(fake::vsync_switch_calls, 1) << "once off, for good";

    // A switch that fails is tried again at the next slow present.
    g_present_vsync_disabled = 0;
    // Two slow presents are taken as already seen, so the next one reaches the limit of three at
    // once.
    g_present_slow_count = 2;
    fake::vsync_switch_calls = 0;
    fake::vsync_switch_result = 0;
    // The switch reports failure, so the flag must stay 0; setting it regardless would claim vsync
    // is off while the renderer still has it on. The next slow present tries again, which makes
    // two calls.
    present_note_present_time(260.0);
    EXPECT_EQ(g_present_vsync_disabled, 0);
    fake::vsync_switch_result = 1;
    present_note_present_time(260.0);
    EXPECT_EQ(g_present_vsync_disabled, 1);
    EXPECT_EQ(fake::vsync_switch_calls, 2);
    // The effective swap interval depends on this flag, and the cadence test expects an interval
    // of 1 where vsync owns the cadence.
    g_present_vsync_disabled = 0;
}

TEST(Cadence, GuestStandardAndTheVsyncRule)
{
    // The video standard is process-wide state. It is set to PAL first so that the sync below has
    // a change to report, and is put back to NTSC further down.
    psx_video_timing_set_pal(1);
    testing::internal::CaptureStdout();
    sync_guest_cadence_to_video_standard();
    EXPECT_EQ(testing::internal::GetCapturedStdout(), "kestravin: guest video standard PAL: pacing 50.00 Hz\n");
    EXPECT_EQ(g_frame_period_ms, 20.0);
    psx_video_timing_set_pal(0);
    sync_guest_cadence_to_video_standard();
    EXPECT_DOUBLE_EQ(g_guest_frame_period_ms, 1000.0 / 59.94);

    g_video_vsync = 1;
    // Vsync paces the guest only if the panel's rate is close to the guest's: 60 Hz against 59.94,
    // or 50.5 against 50. A 144 Hz panel, a 60 Hz one for a 50 Hz guest and an unknown rate of 0
    // leave the pacing to the pacer.
    struct Case { double panel; double guest_period; int owns; } cases[] = {
        {60.0, 1000.0 / 59.94, 1}, {144.0, 1000.0 / 59.94, 0}, {60.0, 20.0, 0}, {0.0, 1000.0 / 59.94, 0},
        {50.5, 20.0, 1},
    };
    for (const auto& c : cases) {
        g_host_refresh_hz = c.panel;
        g_guest_frame_period_ms = g_frame_period_ms = c.guest_period;
        EXPECT_EQ(psx_present_vsync_owns_cadence(), c.owns) << c.panel << " Hz";
        EXPECT_EQ(present_effective_swap_interval(), c.owns ? 1 : 0);
    }
    // The same matching 60 Hz pair as in the table's first row, so the changed vsync mode alone
    // accounts for the different answer.
    g_host_refresh_hz = 60.0;
    g_guest_frame_period_ms = g_frame_period_ms = 1000.0 / 59.94;
    g_video_vsync = 2;
    EXPECT_EQ(psx_present_vsync_owns_cadence(), 0) << "variable refresh never owns the cadence";
    g_video_vsync = 1;
    g_host_refresh_hz = 0.0;
}

// The frame is changed in place, so `f` is filled afresh before each call. The sequence matters: a
// frame, its repeat, then a new one, which is the case that gets blended.
TEST(Smooth60, TheFirstNewFrameAfterARepeatIsBlendedHalfAndHalf)
{
    g_smooth_60fps = 1;
    smooth_60_forget();
    std::vector<uint32_t> a(64 * 64, 0xFF204060u), b(64 * 64, 0xFF6080A0u);
    std::vector<uint32_t> f = a;
    smooth_60_present(f.data(), 64, 64, 1);
    EXPECT_EQ(f, a) << "the first frame is shown as it is";
    f = a;
    smooth_60_present(f.data(), 64, 64, 1);
    EXPECT_EQ(f, a) << "a repeat is shown unchanged";
    f = b;
    testing::internal::CaptureStdout();
    smooth_60_present(f.data(), 64, 64, 1);
    testing::internal::GetCapturedStdout();
    // Each channel is averaged: 20 and 60 give 40, 40 and 80 give 60, 60 and A0 give 80
    // (hexadecimal), with alpha staying at FF.
    EXPECT_EQ(f[0], 0xFF406080u) << "50 % of each";
    f = b;
    smooth_60_present(f.data(), 64, 64, 1);
    EXPECT_EQ(f[0], 0xFF6080A0u) << "after a new frame that was not a repeat: unchanged";

    // A scene cut after a repeat is not blended.
    std::vector<uint32_t> black(64 * 64, 0xFF000000u), white(64 * 64, 0xFFFFFFFFu);
    // Two black frames make the repeat, so the white one would qualify for blending. The
    // difference is too large, though, and a mix would flash a grey frame that belongs to neither
    // scene.
    f = black;
    smooth_60_present(f.data(), 64, 64, 1);
    f = black;
    smooth_60_present(f.data(), 64, 64, 1);
    f = white;
    smooth_60_present(f.data(), 64, 64, 1);
    EXPECT_EQ(f[0], 0xFFFFFFFFu);

    // Disabled: the previous frame is forgotten and nothing changes.
    f = a;
    // The global option is still on here; the last argument of 0 is enough to disable the blend
    // and drop the stored frame.
    smooth_60_present(f.data(), 64, 64, 0);
    EXPECT_FALSE(g_smooth_60_state.valid);
    g_smooth_60fps = 0;
}

// ---- the diagnostics and the FPS readout -----------------------------------------------------
// Their switches are read at the first VBlank of a process: each run is a
// child of its own (a fresh process), from frame 0, that checks what it
// printed and exits 0.

TEST(VblankDiagSwitches, IntervalAndBenchWindowTexts)
{
    // Numbers outside the range are clamped to 250 and 600000 ms, whereas text that is not wholly
    // a number is refused and leaves the output at its initial 0.
    struct Interval { const char* text; int ok; uint32_t ms; } intervals[] = {
        {"5000", 1, 5000}, {"100", 1, 250}, {"250", 1, 250}, {"600001", 1, 600000}, {"10x", 0, 0},
        {"", 0, 0},        {"x", 0, 0},
    };
    for (const auto& c : intervals) {
        uint32_t ms = 0;
        EXPECT_EQ(runtime_perf_parse_interval(c.text, &ms), c.ok) << c.text;
        EXPECT_EQ(ms, c.ms) << c.text;
    }
    // A window needs a start of at least 1 and an end after it, with nothing left over behind the
    // second number. A sign, a missing side or a number too large for 64 bits refuses the whole
    // text.
    struct Window { const char* text; int ok; } windows[] = {
        {"100:200", 1}, {"1:2", 1}, {"5:5", 0}, {"0:10", 0}, {"10:5", 0}, {"1:2x", 0},
        {"1:", 0},      {":5", 0},  {"", 0},    {"1:2:3", 0}, {"-1:5", 0}, {"99999999999999999999:1", 0},
    };
    for (const auto& c : windows) {
        uint64_t a = 0, b = 0;
        EXPECT_EQ(runtime_perf_parse_bench_window(c.text, &a, &b), c.ok) << c.text;
    }
    uint64_t a = 0, b = 0;
    ASSERT_EQ(runtime_perf_parse_bench_window("100:200", &a, &b), 1);
    EXPECT_EQ(a, 100u);
    EXPECT_EQ(b, 200u);
}

class VblankDiag : public VblankWork {
protected:
    void SetUp() override
    {
        VblankWork::SetUp();
        // The "threadsafe" style starts the test binary again for the child, which then runs this
        // test from its beginning. Its switches are therefore still unread when the child sets the
        // environment.
        GTEST_FLAG_SET(death_test_style, "threadsafe");
    }
    // In the child: frame 0, then n VBlanks; what they printed.
    static std::string run_out(int n)
    {
        s_frame_count = 0;
        testing::internal::CaptureStdout();
        vblanks(n);
        return testing::internal::GetCapturedStdout();
    }
};

// Searching resumes one character after each match, so overlapping matches would be counted too.
size_t count_of(const std::string& text, const std::string& what)
{
    size_t n = 0;
    for (size_t at = text.find(what); at != std::string::npos; at = text.find(what, at + 1))
        n++;
    return n;
}

// What the child checks last printed, shown when a check fails.
std::string s_seen;
// A gtest expectation failing inside the child would not fail the parent's test, so a failed check
// prints its condition with the last stored output and exits with 1, which the parent's exit code
// test rejects. Storing the output in s_seen first makes that message useful.
#define CHILD_CHECK(cond)                                                                          \
    do {                                                                                           \
        if (!(cond)) {                                                                             \
            std::fprintf(stderr, "failed: %s (line %d) in:\n%s\n", #cond, __LINE__, s_seen.c_str()); \
            std::_Exit(1);                                                                         \
        }                                                                                          \
    } while (0)

TEST_F(VblankDiag, TheFrameReportIsOffUnlessItsIntervalIsPositive)
{
    // The cast gives the list one element type, const char*. Null stands for the variable being
    // unset, which is a different case from the empty text.
    for (const char* v : {static_cast<const char*>(nullptr), "0", "-5", ""}) {
        EXPECT_EXIT(
            {
                if (v)
                    setenv("PSX_FRAME_REPORT_MS", v, 1);
                else
                    unsetenv("PSX_FRAME_REPORT_MS");
                const std::string out = run_out(200);
                CHILD_CHECK(out.find("frame report") == std::string::npos);
                CHILD_CHECK(out.find("frames=") == std::string::npos);
                std::_Exit(0);
            },
            ::testing::ExitedWithCode(0), "")
            << (v ? v : "(unset)");
    }
}

// The pacer's first waits start its timeline, so the first second holds a
// VBlank or two more than the guest's rate; the figures are checked on the
// next windows.
TEST_F(VblankDiag, TheFirstFrameReportComesAfterItsInterval)
{
    // A report is due after about 1000 / 16.68 = 60 vblanks. After 1 + 57 there must be none, and
    // within the next five exactly one, since the expression has to match the whole output. It
    // comes at the first vblank past the interval, hence an elapsed time from 1000 to below 1020
    // ms.
    EXPECT_EXIT(
        {
            setenv("PSX_FRAME_REPORT_MS", "1000", 1);
            CHILD_CHECK(run_out(1) == "kestravin: frame report every 1000 ms\n");
            testing::internal::CaptureStdout();
            vblanks(57);
            s_seen = testing::internal::GetCapturedStdout();
            CHILD_CHECK(s_seen.empty());
            testing::internal::CaptureStdout();
            vblanks(5);
            s_seen = testing::internal::GetCapturedStdout();
            const std::regex line("kestravin: frames=(\\d+) elapsed_ms=(\\d+) fps=([0-9.]+) avg_fps=([0-9.]+) "
                                  "emu_busy=([-0-9.]+)% render_busy=0.0% dynres=0 load=0.00 gen_fps=0.0 "
                                  "real_fps=0.0\n");
            std::smatch m;
            CHILD_CHECK(std::regex_match(s_seen, m, line));
            CHILD_CHECK(std::stoi(m[2]) >= 1000 && std::stoi(m[2]) < 1020);
            testing::internal::CaptureStdout();
            vblanks(61);
            s_seen = testing::internal::GetCapturedStdout();
            CHILD_CHECK(std::regex_match(s_seen, m, line));
            CHILD_CHECK(m[3] == "59.9" || m[3] == "60.0");
            // Nearly all of the wall time is the pacer's sleep.
            CHILD_CHECK(std::stod(m[5]) < 5.0);
            std::_Exit(0);
        },
        ::testing::ExitedWithCode(0), "");
}

// Frame generation's counters give the generated and real rates: two
// in-between frames and one held real frame a guest frame, from counts
// that did not start at zero.
TEST_F(VblankDiag, TheFrameReportGivesFrameGenerationsRatesSinceTheLastReport)
{
    // The starting counts of 1000 and 500 would inflate the rates if totals were used instead of
    // differences. In a full window at 59.9 fps, two generated frames a present give about 119.9
    // and one real frame 59.9. The tolerances cover the rounding of the printed figures to one
    // decimal.
    EXPECT_EXIT(
        {
            fake::generated = 1000;
            fake::real_presents = 500;
            fake::generated_per_present = 2;
            fake::real_per_present = 1;
            setenv("PSX_FRAME_REPORT_MS", "1000", 1);
            run_out(1);
            testing::internal::CaptureStdout();
            vblanks(62);  // the first report
            s_seen = testing::internal::GetCapturedStdout();
            CHILD_CHECK(s_seen.find("gen_fps=") != std::string::npos);
            testing::internal::CaptureStdout();
            vblanks(61);
            s_seen = testing::internal::GetCapturedStdout();
            std::smatch m;
            const std::regex line("kestravin: frames=\\d+ .* fps=([0-9.]+) avg_fps=[0-9.]+ .* gen_fps=([0-9.]+) "
                                  "real_fps=([0-9.]+)\n");
            CHILD_CHECK(std::regex_match(s_seen, m, line));
            const double fps = std::stod(m[1]);
            const double gen = std::stod(m[2]);
            const double real = std::stod(m[3]);
            CHILD_CHECK(fps > 59 && fps < 61);
            CHILD_CHECK(std::abs(gen - 2 * fps) < 0.3);
            CHILD_CHECK(std::abs(real - fps) < 0.2);
            std::_Exit(0);
        },
        ::testing::ExitedWithCode(0), "");
}

TEST_F(VblankDiag, TheRuntimeDiagnosticsRefuseABadIntervalAndPrintOneBenchLineAtItsEnd)
{
    // The bad interval costs only itself: the diagnostics stay on with 5000 ms and the bench
    // window is kept. Counting from frame 0, 199 vblanks stop just short of the window's end, and
    // the single vblank after them must print the bench line, whose 100 frames last about 1668.3
    // ms.
    EXPECT_EXIT(
        {
            setenv("PSX_RUNTIME_PERF_DIAG", "1", 1);
            setenv("PSX_RUNTIME_PERF_DIAG_MS", "10x", 1);
            setenv("PSX_BENCH_WINDOW", "100:200", 1);
            testing::internal::CaptureStderr();
            std::string out = run_out(199);
            const std::string err = testing::internal::GetCapturedStderr();
            CHILD_CHECK(err == "kestravin: ignoring invalid PSX_RUNTIME_PERF_DIAG_MS='10x'\n");
            CHILD_CHECK(out == "kestravin: runtime perf diagnostics enabled: interval=5000 ms, bench=100:200\n");
            testing::internal::CaptureStdout();
            vblanks(1);
            out = testing::internal::GetCapturedStdout();
            std::smatch m;
            const std::regex bench("\\[BENCH\\] window=100:200 frames=100 wall_ms=([0-9.]+) guest_work_ms=[0-9.]+ "
                                   "pacer_ms=([0-9.]+) autocapture_main_ms=0.000 provider_poll_ms=0.000 .*\n");
            CHILD_CHECK(std::regex_match(out, m, bench));
            // 100 NTSC periods, nearly all of them the pacer's.
            CHILD_CHECK(std::abs(std::stod(m[1]) - 1668.3) < 20);
            CHILD_CHECK(std::stod(m[2]) > 1600);
            // No second bench line; a cadence line each 5 s (the first
            // VBlank took the baseline).
            testing::internal::CaptureStdout();
            vblanks(420);
            out = testing::internal::GetCapturedStdout();
            s_seen = out;
            CHILD_CHECK(count_of(out, "[BENCH]") == 0);
            CHILD_CHECK(count_of(out, "kestravin: runtime cadence: guest=") == 2);
            CHILD_CHECK(count_of(out, "kestravin: runtime cadence: guest=59.9") == 1);
            CHILD_CHECK(out.find(" pacer=99") != std::string::npos);
            std::_Exit(0);
        },
        ::testing::ExitedWithCode(0), "");
}

TEST_F(VblankDiag, ABadBenchWindowIsRefusedWithItsMessage)
{
    for (const char* v : {"5:5", "0:10"}) {
        // The interval of 100 is raised to 250 ms, and the refused window is left out of the
        // opening line. Twenty vblanks last about 334 ms, long enough for a cadence line to
        // follow, so only the start of the output is compared.
        EXPECT_EXIT(
            {
                setenv("PSX_RUNTIME_PERF_DIAG", "1", 1);
                setenv("PSX_RUNTIME_PERF_DIAG_MS", "100", 1);
                setenv("PSX_BENCH_WINDOW", v, 1);
                testing::internal::CaptureStderr();
                const std::string out = run_out(20);
                const std::string err = testing::internal::GetCapturedStderr();
                CHILD_CHECK(err == std::string("kestravin: ignoring invalid PSX_BENCH_WINDOW='") + v +
                                       "' (expected start:end, start >= 1, end > start)\n");
                CHILD_CHECK(out.rfind("kestravin: runtime perf diagnostics enabled: interval=250 ms\n", 0) == 0);
                CHILD_CHECK(count_of(out, "[BENCH]") == 0);
                std::_Exit(0);
            },
            ::testing::ExitedWithCode(0), "")
            << v;
    }
}

TEST_F(VblankDiag, TheFpsReadoutShowsFullSpeedForNtscAndPal)
{
    // 130 NTSC vblanks last about 2.17 s and 110 PAL ones 2.2 s, so each part prints two lines.
    // The speed is looked for after the first line break, because the first line may cover the
    // start of the pacer or the change of standard. The test only switches the standard; the
    // vblank itself has to take up the new cadence.
    EXPECT_EXIT(
        {
            setenv("PSX_FPS_TELEMETRY", "1", 1);
            testing::internal::CaptureStderr();
            run_out(130);
            std::string err = testing::internal::GetCapturedStderr();
            s_seen = err;
            // The first VBlank takes the sample; a line a second after it.
            CHILD_CHECK(count_of(err, "[FPS] game: ") == 2);
            CHILD_CHECK(err.find("[FPS] game: 59.9 fps (1.00x) | frames: ", err.find('\n')) != std::string::npos);
            psx_video_timing_set_pal(1);
            testing::internal::CaptureStderr();
            vblanks(110);
            err = testing::internal::GetCapturedStderr();
            s_seen = err;
            CHILD_CHECK(count_of(err, "[FPS]") == 2);
            CHILD_CHECK(err.find("[FPS] game: 50.0 fps (1.00x) | frames: ", err.find('\n')) != std::string::npos);
            std::_Exit(0);
        },
        ::testing::ExitedWithCode(0), "");
}
