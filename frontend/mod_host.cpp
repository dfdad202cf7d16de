// The frontend half of the mod host interface.
//
// The widescreen engine's auto-UI setting comes with its HUD placement; until
// it is linked in, that one entry is a weak reference and the call is skipped.
#include "frontend/mod_host.h"

#include <cstdio>
#include <vector>

#include "enhance/widescreen.h"
#include "frontend/display.h"
#include "frontend/pacing.h"
#include "frontend/presentation.h"
#include "frontend/vblank.h"
#include "render/gl/gl_renderer.h"
#include "runtime/core/gte_enhance.h"
#include "runtime/core/psx_fntrace.h"
#include "runtime/gpu/gpu_renderer.h"
#include "state/netplay.h"
#include "state/savestate.h"

extern "C" {
// Holds the settings a mod can change, with the setters that check and store them. Setters that
// can refuse do so before touching a global, so a refused call leaves the earlier choice standing.
// Some also act at once: scanlines, the texture filter and the HUD size are passed on to the
// drawing side, and the native-wide switch reruns refresh_widescreen_projection. That function
// reduces the display aspect, the native-wide switch and the pre-game hold to one projection mode,
// and skips the reconfiguration when mode and aspect match what was last applied.
void gpu_ws_set_auto_ui_proportional(int32_t on) __attribute__((weak));
}

static std::vector<ModFrameHook>& mod_frame_hooks()
{
    // A function-local static is built on first use, so a hook can be registered even while other
    // globals are still being constructed.
    static std::vector<ModFrameHook> hooks;
    return hooks;
}

extern "C" {

ModControllerPolicy g_mod_controller_policy[2] = {{nullptr, 1, 0}, {nullptr, 1, 0}};
int32_t g_mod_controller_mode_override[2] = {-1, -1};
uint32_t g_direct_shortcut_allowed = 0;
int32_t g_video_scanlines = 0;
float g_video_scanline_strength = 0.5f;
int32_t g_mod_texfilter = -1;
ModRumble g_mod_rumble[2] = {};
int32_t g_rumble_vblank = 0;
uint8_t g_ws_adaptive_view = 0;
int32_t g_ws_adaptive_max_num = 16, g_ws_adaptive_max_den = 9;
uint8_t g_ws_native_wide = 0;
int32_t g_frame_interpolation_blend = 0;
int32_t g_frame_interpolation_source = 0;
int32_t g_mod_load_wall_multiplier = -1, g_mod_load_release_frames = -1;
int32_t g_mod_disc_speed_divisor = -1, g_mod_disc_instant_rate = -1;
// Mode -1 equals none of the modes 0 to 2 that the refresh computes, so the first refresh past the
// hold applies its result whatever aspect is stored here.
int32_t g_ws_projection_mode = -1, g_ws_projection_num = 4, g_ws_projection_den = 3;
uint8_t g_ws_engaged = 0;
uint32_t g_ws_anchor_addr = 0;
int32_t g_ws_hud_sprt = 0;

// The OpenGL renderer draws the scanlines; the software presentation has
// no scanline pass and only keeps the switch.
int psx_video_set_scanlines(int on, float strength)
{
    g_video_scanlines = on ? 1 : 0;
    // A NaN fails both comparisons, so it keeps the stored strength just as an out-of-range value
    // does.
    if (strength >= 0.0f && strength <= 1.0f)
        g_video_scanline_strength = strength;
    // With the OpenGL renderer inactive the values just stay in the globals; nothing is sent to
    // it.
    if (g_gl_active)
        gl_renderer_set_scanlines(g_video_scanlines, g_video_scanline_strength);
    return 1;
}

int psx_video_get_scanlines(float* strength)
{
    if (strength)
        *strength = g_video_scanline_strength;
    return g_video_scanlines;
}

void mod_register_frame_hook(ModFrameHook hook)
{
    // Null is dropped here so that mod_run_frame_hooks can call its entries unchecked. Duplicates
    // are kept: a hook registered twice runs twice per pass.
    if (hook)
        mod_frame_hooks().push_back(hook);
}

void mod_run_frame_hooks(void)
{
    // A hook must not register another one from inside this loop, because push_back may reallocate
    // the vector being walked.
    for (ModFrameHook h : mod_frame_hooks())
        h();
}

int psx_mod_set_controller_mode_override(uint32_t player, uint32_t mode)
{
    // The player check also keeps the index inside the two-entry array below.
    if (player > 1 || mode < 1 || mode > 2) {
        std::fprintf(stderr, "kestravin: mod rejected controller-mode override (player %u, mode %u)\n", player, mode);
        return 0;
    }
    g_mod_controller_mode_override[player] = int32_t(mode);
    return 1;
}

int psx_mod_set_controller_presentation_policy(uint32_t player, ModControllerPolicyFn callback,
                                               uint32_t initial_mode, uint32_t config_capable)
{
    if (!callback || player > 1 || initial_mode < 1 || initial_mode > 2) {
        std::fprintf(stderr, "kestravin: mod rejected controller-presentation policy (player %u, initial mode %u)\n",
                     player, initial_mode);
        return 0;
    }
    // Replaces the player's earlier policy as a whole. A nonzero config_capable is stored as
    // exactly 1.
    g_mod_controller_policy[player] = {callback, initial_mode, config_capable ? 1u : 0u};
    return 1;
}

// ---- texture filter, shortcuts and blocks ---------------------------------------------

void psx_mod_set_texture_filter(uint32_t filter)
{
    if (filter > 2)
        return;
    // Stored as well as sent, so the choice remains readable as a value other than -1 after the
    // renderer has been told.
    g_mod_texfilter = int32_t(filter);
    gr_set_texture_filter(int(filter));
}

int psx_mod_allow_direct_shortcut(uint32_t shortcut)
{
    if (shortcut > 3)
        return 0;
    // Bits accumulate across calls: allowing 0 and then 2 gives 1 | 4 = 5. The range check keeps
    // the shift within bits 0 to 3.
    g_direct_shortcut_allowed |= 1u << shortcut;
    return 1;
}

int psx_mod_set_rewind_blocked(int blocked) { return psx_rewind_set_title_blocked(blocked); }

int psx_mod_set_savestate_blocked(int blocked)
{
    savestate_set_title_blocked(blocked);
    // The answer is the request reduced to 0 or 1, not a result from the savestate layer, unlike
    // the rewind setter, which passes its callee's answer through.
    return blocked ? 1 : 0;
}

// ---- rumble ------------------------------------------------------------------------------

int psx_mod_set_host_rumble(uint32_t player, int on, uint32_t strength)
{
    if (player > 1)
        return 0;
    uint32_t entry = player;
    if (psx_netplay_active()) {
        // A dropped request still answers 1, so the caller gets the same reply whether or not this
        // machine is the one that rumbles.
        if (psx_netplay_is_resimulating() || int(player) != psx_netplay_local_port())
            return 1;
        // In a session the player number names a netplay port, while g_mod_rumble is indexed by
        // the local input player. A request for local port 1 with input player 0 therefore lands
        // in entry 0, and an input player outside 0..1 also falls back to entry 0.
        const int local = psx_netplay_input_player();
        entry = local == 0 || local == 1 ? uint32_t(local) : 0;
    }
    ModRumble& r = g_mod_rumble[entry];
    r.on = on ? 1 : 0;
    // Capped before narrowing: 300 becomes 255, where a bare cast to uint8_t would wrap it to 44.
    r.strength = uint8_t(strength > 255 ? 255 : strength);
    // Set even when on and strength are unchanged, so repeating a request marks it as new and
    // gives it a fresh stamp.
    r.dirty = 1;
    r.stamp = g_rumble_vblank;
    return 1;
}

// ---- the picture ---------------------------------------------------------------------------

int psx_mod_set_widescreen_hud_size(uint32_t size)
{
    if (size > 1)
        return 0;
    // An unresolved weak function has a null address, which is what this test detects. The size
    // still counts as accepted then.
    if (gpu_ws_set_auto_ui_proportional)
        gpu_ws_set_auto_ui_proportional(int32_t(size));
    return 1;
}

// Both terms in 1..99 and no narrower than 4:3.
static bool display_aspect_ok(uint32_t num, uint32_t den)
{
    // The ratio is compared by cross-multiplying, which avoids rounding: 4:3 gives 12 >= 12 and
    // passes, 5:4 gives 15 >= 16 and fails.
    return num >= 1 && num <= 99 && den >= 1 && den <= 99 && uint64_t(num) * 3 >= uint64_t(den) * 4;
}

int psx_mod_set_fixed_display_aspect(uint32_t num, uint32_t den)
{
    if (!display_aspect_ok(num, den)) {
        std::fprintf(stderr, "kestravin: mod rejected invalid display aspect %u:%u\n", num, den);
        return 0;
    }
    g_video_aspect_num = int32_t(num);
    g_video_aspect_den = int32_t(den);
    // A fixed aspect ends adaptive mode, so a caller wanting both an initial aspect and an
    // adaptive range must call this setter first and the adaptive one second.
    g_ws_adaptive_view = 0;
    std::printf("kestravin: mod selected fixed display aspect %u:%u\n", num, den);
    return 1;
}

int psx_mod_set_adaptive_display_aspect(uint32_t max_num, uint32_t max_den)
{
    // Both terms must be zero to mean no limit. A single zero, such as 0:9, goes on to
    // display_aspect_ok and is refused.
    const bool unlimited = max_num == 0 && max_den == 0;
    if (!unlimited && !display_aspect_ok(max_num, max_den)) {
        std::fprintf(stderr, "kestravin: mod rejected invalid adaptive display aspect %u:%u\n", max_num, max_den);
        return 0;
    }
    // The current aspect is left alone and serves as the starting point; this call changes just
    // the flag and the limit.
    g_ws_adaptive_view = 1;
    g_ws_adaptive_max_num = int32_t(max_num);
    g_ws_adaptive_max_den = int32_t(max_den);
    if (unlimited)
        std::printf("kestravin: mod selected adaptive display aspect (initial %d:%d, fit to window, no upper aspect "
                    "limit)\n",
                    g_video_aspect_num, g_video_aspect_den);
    else
        std::printf("kestravin: mod selected adaptive display aspect (initial %d:%d, range 4:3 through %u:%u)\n",
                    g_video_aspect_num, g_video_aspect_den, max_num, max_den);
    return 1;
}

void psx_ws_set_native_wide(int on)
{
    g_ws_native_wide = on ? 1 : 0;
    // Forgetting the applied mode forces the refresh to configure again. During the pre-game hold
    // the refresh returns before choosing a mode, so the switch takes effect at the first refresh
    // after the hold is lifted.
    g_ws_projection_mode = -1;
    refresh_widescreen_projection();
}

int psx_ws_get_native_wide(void) { return g_ws_native_wide; }

int psx_smooth_60fps_set(int on)
{
    g_smooth_60fps = on ? 1 : 0;
    return g_smooth_60fps;
}

// ---- pacing and presentation -------------------------------------------------------------

static bool rate_ok(uint32_t rate) { return rate == 0 || (rate >= 60 && rate <= 1000); }

int psx_mod_set_native_vblank_rate(uint32_t rate)
{
    if (!rate_ok(rate)) {
        std::fprintf(stderr, "kestravin: mod rejected invalid native VBlank rate %u FPS\n", rate);
        return 0;
    }
    g_mod_native_vblank_rate = 1;
    // A rate of 144 gives 1000 / 144 = 6.9444 ms. Rate 0 gives a period of 0, which stands for
    // uncapped and avoids dividing by zero.
    const double period = rate ? 1000.0 / rate : 0.0;
    g_guest_frame_period_ms = period;
    g_frame_period_ms = period;
    // At exactly 60 the vsync setting is left as it was.
    if (rate == 0 || rate > 60)
        g_video_vsync = 0;
    if (rate == 0)
        std::printf("kestravin: mod selected uncapped native guest VBlank pacing\n");
    else
        std::printf("kestravin: mod selected native guest VBlank pacing at %u FPS (%.4f ms/frame)\n", rate, period);
    return 1;
}

// The OpenGL renderer has no temporal blending in this build: the choice
// is kept for it.
int psx_mod_set_frame_interpolation(uint32_t fps)
{
    if (!rate_ok(fps)) {
        std::fprintf(stderr, "kestravin: mod rejected invalid interpolated frame rate %u FPS\n", fps);
        return 0;
    }
    g_video_renderer = 1;
    g_video_vsync = 0;
    g_frame_interpolation = 1;
    g_frame_interpolation_fps = int32_t(fps);
    if (fps == 0)
        std::printf("kestravin: mod selected display-refresh presentation-only temporal blending; guest timing "
                    "remains stock (no motion vectors)\n");
    else
        std::printf("kestravin: mod selected presentation-only temporal blending at %u presents/s; guest timing "
                    "remains stock (no motion vectors)\n",
                    fps);
    return 1;
}

int psx_mod_set_frame_interpolation_blend(uint32_t blend)
{
    static const char* const k_names[3] = {"linear crossfade", "motion-adaptive clarity",
                                           "hold (render passes supply in-between frames)"};
    // This bound also protects the k_names lookup below.
    if (blend > 2) {
        std::fprintf(stderr, "kestravin: mod rejected invalid frame-interpolation blend %u\n", blend);
        return 0;
    }
    g_frame_interpolation_blend = int32_t(blend);
    std::printf("kestravin: frame-interpolation blend = %s\n", k_names[blend]);
    return 1;
}

int psx_mod_set_frame_interpolation_source(uint32_t source)
{
    if (source > 1) {
        std::fprintf(stderr, "kestravin: mod rejected invalid frame-interpolation source %u\n", source);
        return 0;
    }
    g_frame_interpolation_source = int32_t(source);
    std::printf("kestravin: frame-interpolation source = %s\n", source ? "guest frame flips" : "every guest VBlank");
    return 1;
}

int psx_mod_set_auto_skip_fmv(int32_t on)
{
    // Unlike the on/off setters that fold nonzero values to 1, this one refuses anything but 0 and
    // 1.
    if (on != 0 && on != 1) {
        std::fprintf(stderr, "kestravin: mod rejected invalid auto-skip-FMV value %d\n", on);
        return 0;
    }
    g_auto_skip_fmv = uint8_t(on);
    std::printf("kestravin: mod %s automatic FMV skipping\n", on ? "enabled" : "disabled");
    return 1;
}

int psx_mod_set_bezel_artwork(const char* path)
{
    if (!path || !*path) {
        std::fprintf(stderr, "kestravin: mod rejected empty bezel artwork path\n");
        return 0;
    }
    // The assignment copies the text into a std::string, so the caller's buffer need not outlive
    // the call.
    g_bezel_path = path;
    g_video_renderer = 1;
    std::printf("kestravin: mod selected bezel artwork %s\n", path);
    return 1;
}

int psx_presentation_fast_forward(void) { return s_presentation_fast_forward; }

// ---- loading ---------------------------------------------------------------------------------

int psx_mod_set_load_acceleration(uint32_t multiplier, uint32_t release_frames)
{
    // The limits keep both values nonnegative after the cast, so a stored setting cannot be
    // mistaken for the unset -1.
    if (multiplier > 1024 || release_frames > 60)
        return 0;
    g_mod_load_wall_multiplier = int32_t(multiplier);
    g_mod_load_release_frames = int32_t(release_frames);
    return 1;
}

int psx_mod_set_disc_speed(uint32_t divisor, uint32_t instant_budget)
{
    // The two forms exclude each other through the divisor. Divisor 0 with budget 64 is instant,
    // divisor 0 with budget 0 matches neither and is refused.
    const bool paced = divisor >= 1 && divisor <= 1024;
    const bool instant = divisor == 0 && instant_budget >= 1 && instant_budget <= 256;
    if (!paced && !instant) {
        std::fprintf(stderr, "kestravin: mod rejected disc speed (divisor %u, instant budget %u)\n", divisor,
                     instant_budget);
        return 0;
    }
    g_mod_disc_speed_divisor = int32_t(divisor);
    // A paced choice resets the budget to -1, so an instant budget from an earlier call does not
    // linger: 0 and 64 followed by 2 and 64 ends as 2 and -1.
    g_mod_disc_instant_rate = paced ? -1 : int32_t(instant_budget);
    return 1;
}

// ---- the widescreen projection -------------------------------------------------------------

void refresh_widescreen_projection(void)
{
    // Until the game starts the picture is held at 4:3 (the per-frame work
    // lifts the hold at the first VBlank of the game).
    if (!fntrace_is_game_started() && !g_ws_engaged) {
        // Setting the flag makes this block run once per hold rather than at each refresh. The
        // mode is reset so that the first refresh after the hold cannot match an older projection
        // and return early.
        g_ws_engaged = 1;
        g_ws_projection_mode = -1;
        gte_set_display_aspect(4, 3);
        gpu_ws_configure(4, 3, g_ws_anchor_addr, 0, 0);
    }
    // Comes before the early returns, so a changed field of view reaches the GTE even during the
    // hold or when the aspect is unchanged.
    psx_projection_scale_apply(g_fov_scale);
    if (g_ws_engaged)
        return;

    // There is no netplay local viewport in this build: native presentation
    // is the switch alone.
    int32_t num = g_video_aspect_num, den = g_video_aspect_den;
    // The order of the tests matters: a 4:3 display gives mode 0 even with native wide on, and
    // native wide wins over the local-view test. For 16:9, 48 differs from 36, so the later tests
    // decide.
    int32_t mode;
    if (int64_t(num) * 3 == int64_t(den) * 4)
        mode = 0;
    else if (g_ws_native_wide)
        mode = 2;
    else if (gpu_ws_local_view_only())
        mode = 0;
    else
        mode = 1;
    // Mode and both terms must match, so going from 16:9 to 32:18 reconfigures although the ratio
    // is equal.
    if (mode == g_ws_projection_mode && num == g_ws_projection_num && den == g_ws_projection_den)
        return;
    g_ws_projection_mode = mode;
    g_ws_projection_num = num;
    g_ws_projection_den = den;
    // Squashing geometry in the GTE belongs to mode 1 alone; the other modes keep its 4:3
    // projection.
    if (mode == 1)
        gte_set_display_aspect(num, den);
    else
        gte_set_display_aspect(4, 3);
    // The widescreen engine gets the real display aspect in every mode, even where the GTE was
    // just given 4:3.
    gpu_ws_configure(num, den, g_ws_anchor_addr, g_ws_hud_sprt, mode);
}

}  // extern "C"

std::string g_bezel_path;
