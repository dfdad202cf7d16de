// The front end's netplay glue: start failures and the soft exit, the split
// local viewport and the presents a waiting session makes.
#include "frontend/netplay_glue.h"

#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "enhance/widescreen.h"
#include "enhance/widescreen_hooks.h"
#include "frontend/crash_report.h"
#include "frontend/display.h"
#include "frontend/mod_host.h"
#include "frontend/pacing.h"
#include "frontend/presentation.h"
#include "frontend/startup.h"
#include "render/gl/gl_renderer.h"
#include "runtime/core/psx_scheduler.h"
#include "state/netplay_agreement.h"
#include "state/netplay_rollback.h"

// Connects the frame presentation to a netplay session. The viewport functions pick this peer's
// half of a split frame and crop the pixels to it, and the hold and catch-up functions pace what
// is shown while the simulation waits or replays. Live and held presents share one clock and one
// gap buffer, so the recorded gaps cover both kinds. The environment switches are read once and
// cached, and netplay_soft_exit tears the session down before ending the process.
int32_t g_netplay_local_viewport = 0;
int32_t g_netplay_local_viewport_aspect = 0;
const char* g_netplay_exit_reason_text = nullptr;

namespace {

constexpr size_t k_present_gaps = 128;
uint32_t s_present_gaps_ms[k_present_gaps];
size_t s_present_gaps_n = 0;
uint64_t s_present_last_ms = 0;  // 0: no present yet
uint64_t s_hold_last_ms = 0;
bool s_hold_presented = false;
// The time is meaningful once s_catchup_live_seen is set; the separate flag allows a clock value
// of 0.
uint64_t s_catchup_live_ms = 0;
bool s_catchup_live_seen = false;
uint32_t s_catchup_logged_tick = UINT32_MAX;

int s_timing = -1;  // -1 unread
// Negative means unread. Accepted limits start at 2000, so a cached value cannot look unread.
int64_t s_stall_limit = -1;

void note_present_gap(uint64_t now)
{
    // The first present has no predecessor and records no gap. Once 128 gaps are stored, later
    // ones are dropped until netplay_present_gaps_reset.
    if (s_present_last_ms != 0 && s_present_gaps_n < k_present_gaps)
        s_present_gaps_ms[s_present_gaps_n++] = static_cast<uint32_t>(now - s_present_last_ms);
    // A clock value of 0 is stored as 1, because 0 means that nothing has been presented yet.
    s_present_last_ms = now ? now : 1;
}

bool split_session(void)
{
    return g_netplay_local_viewport == 1 && psx_netplay_active() && gpu_last_frame_vertical_split_screen();
}

}  // namespace

extern "C" {

void netplay_start_failure(int code, const PsxNetplayConfig* cfg)
{
    char text[192];
    netplay_start_failure_text(code, 0, cfg->bind, cfg->peer, -1, 0, "", text, sizeof text);
    // A system error text would follow in brackets; this build has none.
    const char* system_text = "";
    // With the system text empty, the three bracket pieces print as empty strings and the line
    // runs straight on to the slot.
    const bool bracket = system_text[0] != '\0';
    std::fprintf(stderr, "kestravin: netplay start failed (%d) — %s%s%s%s (slot=%d bind=%s peer=%s)\n", code, text,
                 bracket ? " [system: " : "", system_text, bracket ? "]" : "", cfg->slot, cfg->bind, cfg->peer);
}

void apply_netplay_local_viewport_aspect(bool enabled)
{
    // Clears the engine's local viewport but leaves the display aspect as it stands.
    if (!enabled || g_netplay_local_viewport != 1 || g_netplay_local_viewport_aspect == 0) {
        gpu_ws_set_netplay_local_viewport(0, 0);
        return;
    }
    gpu_ws_set_netplay_local_viewport(1, psx_netplay_local_port());
    switch (g_netplay_local_viewport_aspect) {
    case 1:
        psx_mod_set_fixed_display_aspect(16, 9);
        break;
    case 2:
        psx_mod_set_fixed_display_aspect(21, 9);
        break;
    case 3:
        psx_mod_set_fixed_display_aspect(16, 9);
        // Must follow the fixed call, which clears the adaptive flag. The result starts at 16:9
        // and may widen up to 21:9.
        psx_mod_set_adaptive_display_aspect(21, 9);
        break;
    case 4: {
        // Cross-multiplied, so an equal ratio in other terms counts too: 7:3 gives 63 on both
        // sides.
        const bool wide21 = int64_t(g_video_aspect_num) * 9 == int64_t(g_video_aspect_den) * 21;
        psx_mod_set_fixed_display_aspect(wide21 ? 21 : 16, 9);
        break;
    }
    default:
        break;  // the viewport alone
    }
}

int netplay_game_local_view(const GpuDisplayInfo& info, int* x, int* y, int* w, int* h)
{
    if (info.disabled || info.depth24 || info.width <= 0 || info.height <= 0)
        return 0;
    return psx_netplay_local_view(x, y, w, h);
}

int netplay_local_viewport_slot(void)
{
    if (!split_session())
        return -1;
    // A session port outside 0..1 has no half in a two-way split, so it answers -1 and the frame
    // stays uncropped.
    const int port = psx_netplay_local_port();
    return port == 0 || port == 1 ? port : -1;
}

int crop_present_to_netplay_local_viewport(uint32_t* argb, int* width, int rows)
{
    if (!argb || !width || rows <= 0 || *width < 2)
        return 0;
    const int port = netplay_local_viewport_slot();
    if (port < 0)
        return 0;
    const int w = *width, half = w / 2;
    // The right half is measured from the right edge. With w = 641, half is 320 and port 1 starts
    // at 321, leaving out the middle column; with w = 640 it starts at 320.
    const int first = port == 0 ? 0 : w - half;
    // Ascending rows never overwrite a row not yet moved: row r lands at
    // r * half, before its own start r * w + first.
    for (int r = 0; r < rows; r++)
        std::memmove(argb + size_t(r) * half, argb + size_t(r) * w + first, size_t(half) * 4);
    *width = half;
    return 1;
}

void netplay_note_present(void)
{
    if (!psx_netplay_active() || !netplay_timing_enabled())
        return;
    note_present_gap(psx_host_mono_ms());
}

void netplay_hold_last_present_tick(void)
{
    // Rounds to whole milliseconds: 16.67 becomes 17. An uncapped period of 0 is raised to 8, so
    // holding cannot turn into a busy stream of presents.
    int64_t interval = static_cast<int64_t>(g_frame_period_ms + 0.5);
    interval = interval < 8 ? 8 : interval > 33 ? 33 : interval;
    const uint64_t now = psx_host_mono_ms();
    // The next live present ends the suspension.
    present_suspend_blending(1);
    if (s_hold_presented && now - s_hold_last_ms < uint64_t(interval))
        return;
    if (g_gl_active) {
        // A failed present leaves s_hold_last_ms untouched, so the next call may try again without
        // waiting out the interval.
        if (!gl_renderer_present_hold_last())
            return;
    } else {
        if (!sdl_renderer || !sdl_texture)
            return;
        present_held_frame();
    }
    if (psx_netplay_active() && netplay_timing_enabled())
        note_present_gap(now);
    s_hold_last_ms = now;
    s_hold_presented = true;
}

bool netplay_replay_catchup_should_live_present(uint32_t frames_left)
{
    const uint64_t now = psx_host_mono_ms();
    // The flag lets the first qualifying frame through at once. With 25 frames left it can be
    // shown, with 24 it cannot.
    if (frames_left <= 24 || (s_catchup_live_seen && now - s_catchup_live_ms < 150))
        return false;
    // Answering true starts the next 150 ms window, so ask once per frame and act on that answer.
    s_catchup_live_ms = now;
    s_catchup_live_seen = true;
    const uint32_t sim = psx_netplay_sim_tick();
    // Limits the log to one line while the simulation tick stays the same.
    if (sim != s_catchup_logged_tick) {
        s_catchup_logged_tick = sim;
        std::fprintf(stderr, "kestravin: rb catchup frontier_rem=%u sim=%u target=%u present=live\n", frames_left, sim,
                     psx_netplay_rb_episode_target());
    }
    return true;
}

uint32_t netplay_admit_stall_limit_from(const char* text)
{
    if (!text || !*text)
        return 20000;
    char* end = nullptr;
    // Parsing stops at the first non-digit, so "5000ms" gives 5000. Text without a number gives 0,
    // and strtoll saturates on overflow; both fall outside the range and yield 20000.
    const long long v = std::strtoll(text, &end, 10);
    return v >= 2000 && v <= 600000 ? static_cast<uint32_t>(v) : 20000;
}

uint32_t netplay_admit_stall_limit_ms(void)
{
    if (s_stall_limit < 0)
        s_stall_limit = netplay_admit_stall_limit_from(std::getenv("PSX_NET_ADMIT_STALL_MS"));
    return static_cast<uint32_t>(s_stall_limit);
}

bool netplay_timing_enabled(void)
{
    if (s_timing < 0) {
        const char* v = std::getenv("PSX_NETPLAY_TIMING");
        // Only the first character is examined: "0" and "01" are off, while "off" turns timing on.
        s_timing = v && v[0] && v[0] != '0';
    }
    return s_timing != 0;
}

size_t netplay_present_gaps(const uint32_t** gaps)
{
    // Hands out the live buffer, not a copy, so values recorded after a reset overwrite what the
    // pointer shows.
    if (gaps)
        *gaps = s_present_gaps_ms;
    return s_present_gaps_n;
}

// The last present time is kept, so the first gap after a reset is measured from the present
// before it.
void netplay_present_gaps_reset(void) { s_present_gaps_n = 0; }

void netplay_soft_exit(const char* reason)
{
    // This substitution comes first because both the player's text and the exit origin below are
    // taken from reason.
    if (reason && std::strcmp(reason, "netplay_peer_disconnect") == 0 &&
        psx_netplay_rb_boot_dig0_mismatch_since_ms() != 0)
        reason = "netplay_boot_mismatch";
    g_netplay_exit_reason_text = netplay_exit_reason_text(reason);
    psx_crash_trace_set_exit_origin(reason);
    if (g_netplay_vsync_forced_off) {
        // Cleared before the cadence is reapplied, so apply_present_cadence runs with the
        // forced-off state already gone.
        g_netplay_vsync_forced_off = 0;
        apply_present_cadence();
    }
    psx_netplay_shutdown();
    if (g_netplay_exit_reason_text)
        std::fprintf(stderr, "kestravin: %s\n", g_netplay_exit_reason_text);
    shutdown_runtime();
    std::exit(0);
}

}  // extern "C"
