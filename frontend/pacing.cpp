// Frame pacing and cadence: the swap-interval rule, the wall-pacing rule,
// the guest's video standard, the fast-forward speed, the slow-present
// vsync fallback and the smooth-60 in-between frames.
#include "frontend/pacing.h"

#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "debug/debug_hooks.h"
#include "frontend/presentation.h"
#include "render/gl/gl_renderer.h"
#include "state/netplay.h"

extern "C" {

// ---- cadence ------------------------------------------------------------------------
double g_guest_frame_period_ms = PSX_NTSC_FRAME_PERIOD_MS;
// Starts equal to the guest period, and sync_guest_cadence_to_video_standard moves both together.
// The wait, the vsync rule and the log line read this one, while the panel match reads the
// guest's.
double g_frame_period_ms = PSX_NTSC_FRAME_PERIOD_MS;
double g_host_refresh_hz = 0.0;
double g_host_refresh_max_hz = 0.0;
int32_t g_video_vsync = 1;
uint8_t g_mod_native_vblank_rate = 0;
int32_t g_frame_interpolation = 0;
int32_t g_frame_interpolation_fps = 0;
uint8_t g_netplay_vsync_forced_off = 0;
int32_t g_present_vsync_disabled = 0;
uint32_t g_present_slow_count = 0;
FramePacer s_frame_pacer = {0};

// ---- fast-forward and accelerated loads ------------------------------------------------
int32_t g_manual_turbo_latched = 0;
int32_t g_turbo_load_wall_multiplier = 0;
uint64_t g_turbo_loads_frames = 0;
int32_t g_low_latency_input = 1;
uint8_t g_smooth_60fps = 0;
int32_t s_turbo_present_skip = 0;
int32_t s_fmv_skip_present_skip = 0;
int32_t s_netplay_depth24_present_skip = 0;

// ---- smooth 60 -------------------------------------------------------------------------
Smooth60State g_smooth_60_state;
}

// The guest video timing last adopted (-1: none yet, so the first call acts).
static int64_t s_video_timing_generation_seen = -1;
// A present this slow counts towards switching vsync off.
static constexpr double k_slow_present_ms = 251.0;
// The count is cumulative, so quick presents in between do not start it again.
static constexpr uint32_t k_slow_presents_to_disable = 3;

// |panel - guest rate| within 2 % of the guest rate.
static bool panel_matches_guest()
{
    // Written as negated comparisons so that a NaN is refused along with zero and negative values.
    // An unknown panel rate therefore never matches, and the division below has a positive
    // divisor.
    if (!(g_host_refresh_hz > 0.0) || !(g_guest_frame_period_ms > 0.0))
        return false;
    // A period of 1000 / 59.94 ms gives 59.94 Hz and a tolerance of about 1.2 Hz, so a 60 Hz panel
    // matches and a 144 Hz panel does not. For PAL the accepted range is 49 to 51 Hz.
    const double guest_hz = 1000.0 / g_guest_frame_period_ms;
    return std::fabs(g_host_refresh_hz - guest_hz) <= 0.02 * guest_hz;
}

extern "C" {

// Temporal blending on the OpenGL path waits for its own in-between
// presents: the wall clock paces a positive period only without it.
int present_should_wall_pace(void)
{
    return g_frame_period_ms > 0.0 && !(g_gl_active && gl_renderer_interpolation_owns_cadence()) ? 1 : 0;
}

int psx_present_vsync_owns_cadence(void)
{
    // Each condition can veto on its own. Mode 2, variable refresh, is excluded although it is not
    // off, so the swap interval becomes 0 there and the wall clock paces. Adaptive, -1, passes and
    // reaches the swap interval as -1.
    return g_video_vsync != 0 && g_video_vsync != 2 && !g_present_vsync_disabled && g_frame_period_ms > 0.0 &&
           !g_frame_interpolation && !g_netplay_vsync_forced_off && !psx_netplay_active() && panel_matches_guest();
}

int present_effective_swap_interval(void) { return psx_present_vsync_owns_cadence() ? g_video_vsync : 0; }

void apply_present_cadence(void)
{
    // Worked out once so that the present path and the latency ring are given the same interval.
    // Call this again after changing anything the vsync rule reads, since the interval is pushed
    // and not polled here.
    const int interval = present_effective_swap_interval();
    present_set_swap_interval(interval);
    latency_ring_set_present_mode(interval);
}

void log_present_cadence(void)
{
    // The order of the tests matters: each later branch relies on the earlier ones having failed.
    // The last two are reached with vsync configured on but not owning the cadence, and differ
    // only in whether the panel rate is known.
    if (psx_present_vsync_owns_cadence())
        std::printf("kestravin: present cadence: driver vsync (%.1f Hz panel; wall-clock cap %.4f ms/frame)\n",
                    g_host_refresh_hz, g_frame_period_ms);
    else if (!(g_frame_period_ms > 0.0))
        std::printf("kestravin: present cadence: uncapped (no pacer, no vsync)\n");
    else if (g_video_vsync == 0 || g_frame_interpolation || g_netplay_vsync_forced_off)
        std::printf("kestravin: present cadence: wall-clock pacer (%.4f ms/frame)\n", g_frame_period_ms);
    else if (g_host_refresh_hz > 0.0)
        std::printf("kestravin: present cadence: wall-clock pacer (%.4f ms/frame); driver vsync off on %.0f Hz panel\n",
                    g_frame_period_ms, g_host_refresh_hz);
    else
        std::printf("kestravin: present cadence: wall-clock pacer (%.4f ms/frame); driver vsync off (host refresh "
                    "unknown)\n",
                    g_frame_period_ms);
}

void sync_guest_cadence_to_video_standard(void)
{
    const int64_t gen = psx_video_timing_generation();
    if (gen == s_video_timing_generation_seen)
        return;
    // Recorded before the tests below, so one change of timing is examined once and the per-vblank
    // call normally ends at the comparison above.
    s_video_timing_generation_seen = gen;
    if (g_mod_native_vblank_rate)
        return;
    const bool pal = psx_video_timing_is_pal() != 0;
    const double period = pal ? PSX_PAL_FRAME_PERIOD_MS : PSX_NTSC_FRAME_PERIOD_MS;
    // The periods start out as NTSC, so a guest that starts in NTSC changes nothing and prints
    // nothing. A switch to PAL sets both to 20 ms and reports 50.00 Hz.
    if (period == g_guest_frame_period_ms)
        return;
    g_guest_frame_period_ms = period;
    g_frame_period_ms = period;
    std::printf("kestravin: guest video standard %s: pacing %.2f Hz\n", pal ? "PAL" : "NTSC", 1000.0 / period);
    // The panel match depends on the guest period, so a new period can change who owns the
    // cadence. Without a window there is no display to refresh it for.
    if (present_has_window())
        refresh_host_display_cadence(1, 0);
}

// ---- fast-forward -----------------------------------------------------------------------

int fast_forward_speed_from_text(const char* text)
{
    if (!text || !*text)
        return 4;
    // Only the exact text "0" means unlimited. "00" goes through the digit loop, yields 0 and
    // falls back to 4.
    if (!std::strcmp(text, "max") || !std::strcmp(text, "MAX") || !std::strcmp(text, "0"))
        return -1;
    int v = 0;
    for (const char* p = text; *p; p++) {
        // Testing v before the next digit keeps the product from overflowing on long input. "160"
        // reaches 160 and fails the range test at the end, while "1600" is turned away at its
        // fourth digit. A sign or a space also gives 4.
        if (*p < '0' || *p > '9' || v > 16)
            return 4;
        v = v * 10 + (*p - '0');
    }
    return v >= 2 && v <= 16 ? v : 4;
}

int manual_fast_forward_multiplier(void)
{
    static int value = -2;  // -2: not read yet
    // The parser returns -1 or 2 to 16, so -2 cannot be mistaken for a result. Later changes to
    // the environment variable have no effect.
    if (value == -2)
        value = fast_forward_speed_from_text(std::getenv("PSX_FAST_FORWARD_SPEED"));
    return value;
}

// ---- slow presents ---------------------------------------------------------------------

void present_note_present_time(double ms)
{
    // Once the fallback has fired nothing more is counted. The flag it sets is read by
    // psx_present_vsync_owns_cadence, so the swap interval falls to 0 the next time the cadence is
    // applied.
    if (g_present_vsync_disabled || !(ms >= k_slow_present_ms))
        return;
    // Counted until the switch succeeds; a failed switch is retried at the
    // next slow present.
    if (++g_present_slow_count >= k_slow_presents_to_disable && present_disable_renderer_vsync())
        g_present_vsync_disabled = 1;
}

// ---- smooth 60 -------------------------------------------------------------------------

void smooth_60_forget(void)
{
    // Clearing valid is enough to make the next frame a fresh start. The pixel buffer is kept, and
    // its contents are not compared or mixed until a new frame has been stored.
    g_smooth_60_state.valid = false;
    g_smooth_60_state.prev_repeat = false;
}

void smooth_60_present(uint32_t* px, uint32_t w, uint32_t h, int enabled)
{
    Smooth60State& st = g_smooth_60_state;
    if (!enabled || !px || !g_smooth_60fps) {
        smooth_60_forget();
        return;
    }
    // Widened before multiplying, so the pixel count cannot wrap in 32 bits.
    const uint64_t n = static_cast<uint64_t>(w) * h;
    if (n == 0) {
        smooth_60_forget();
        return;
    }
    // Samples the picture instead of reading every pixel. A 320 x 240 frame has 76800 pixels,
    // giving a stride of 18 and 4267 samples. Below 4096 pixels the added 1 keeps the stride from
    // being zero, which would never end the loops.
    const uint64_t stride = n / 4096 + (n < 4096 ? 1 : 0);
    uint64_t hash = 0x14650fb0739d0383ull;
    for (uint64_t i = 0; i < n; i += stride) {
        hash ^= px[i];
        hash *= 0x100000001b3ull;
    }
    hash ^= n;
    hash *= 0x100000001b3ull;

    auto store = [&] {
        st.pixels.assign(px, px + n);
        st.hash = hash;
    };
    // A frame of another size cannot be compared or mixed with the stored one, so it becomes the
    // new reference and is shown unchanged.
    if (!st.valid || st.width != w || st.height != h) {
        store();
        st.width = w;
        st.height = h;
        st.valid = true;
        st.prev_repeat = false;
        return;
    }
    // The hash covers only the sampled pixels, so equal hashes are confirmed by a full comparison.
    // Unequal hashes already prove a difference and skip that cost.
    if (hash == st.hash && std::memcmp(px, st.pixels.data(), n * 4) == 0) {
        st.prev_repeat = true;
        return;
    }
    // Two new frames in a row mean the picture already changes at every present, so there is no
    // repeat to fill. For the sequence A, A, B, B the output is A, A, the mix of A and B, then B.
    if (!st.prev_repeat) {
        store();
        return;
    }
    // The first new frame after a repeat: a scene cut is shown as it is.
    st.prev_repeat = false;
    st.hash = hash;
    uint64_t samples = 0, changed = 0, sum = 0;
    for (uint64_t i = 0; i < n; i += stride) {
        const uint32_t a = px[i], b = st.pixels[i];
        const int dr = static_cast<int>((a >> 16) & 0xFF) - static_cast<int>((b >> 16) & 0xFF);
        const int dg = static_cast<int>((a >> 8) & 0xFF) - static_cast<int>((b >> 8) & 0xFF);
        const int db = static_cast<int>(a & 0xFF) - static_cast<int>(b & 0xFF);
        const uint64_t d = static_cast<uint64_t>(std::abs(dr) + std::abs(dg) + std::abs(db));
        samples++;
        sum += d;
        changed += d > 320;
    }
    // Both limits must be passed for a cut: more than three quarters of the samples differ by over
    // 320 out of a possible 765, and the average difference exceeds 360. A small bright object
    // moving fails the first test and is mixed.
    if (changed * 4 > samples * 3 && sum > 360 * samples) {
        st.pixels.assign(px, px + n);
        return;
    }
    if (!st.activity_reported) {
        st.activity_reported = true;
        std::printf("kestravin: 60 FPS smoothing active (guest timing preserved)\n");
    }
    for (uint64_t i = 0; i < n; i++) {
        const uint32_t cur = px[i], old = st.pixels[i];
        // The unmixed pixel is stored before px is overwritten. Keeping the mix instead would make
        // the following repeat of this frame look new.
        st.pixels[i] = cur;
        // Halving each channel first and masking off the bit shifted in from its neighbour keeps
        // the sums from carrying across channels. Two values of 0xFF give 0xFE, and alpha is
        // forced to opaque.
        px[i] = 0xFF000000u | (((cur >> 1) & 0x7F7F7Fu) + ((old >> 1) & 0x7F7F7Fu));
    }
}
}
