// Where the front end meets the netplay layer: the start-failure line, the
// soft exit that ends a session, the split local viewport (each player sees
// their own half of a vertical split screen), the held present that keeps
// the window alive while the simulation waits, and the timing switches of
// the admit barrier. This build has no netplay engine, so no session is
// ever active: everything that needs one stops at its early return, and
// what start-up reaches (the refused start) prints exactly what a player
// would see.
//
// Emulation thread only.
#pragma once

#include <cstddef>
#include <cstdint>

#include "runtime/gpu/gpu.h"
#include "state/netplay.h"

extern "C" {

// From game.toml: 1 when the title shows a vertical split screen of which
// each peer presents its own half; the display aspect that half takes (0
// off, 1 16:9, 2 21:9, 3 adaptive 16:9..21:9, 4 21:9 when the display
// already is 21:9, else 16:9).
extern int32_t g_netplay_local_viewport;
extern int32_t g_netplay_local_viewport_aspect;
// The player's text of the reason the last session ended; null for none.
extern const char* g_netplay_exit_reason_text;

// "kestravin: netplay start failed (code) — text (slot=.. bind=.. peer=..)"
// on standard error.
void netplay_start_failure(int code, const PsxNetplayConfig* cfg);

// The local viewport of a netplay game: off unless enabled and configured;
// otherwise the widescreen layer's local port and the display aspect of the
// configured choice, each announced on standard output.
void apply_netplay_local_viewport_aspect(bool enabled);

// The engine's rectangle of this peer's view of the display; 0 for a
// disabled, 24-bit or empty display, and always 0 here.
int netplay_game_local_view(const GpuDisplayInfo& info, int* x, int* y, int* w, int* h);
// The local port (0 or 1) while a session presents one half of a split
// frame; else -1.
int netplay_local_viewport_slot(void);
// Keeps the local half of a split frame of `rows` rows, `*width` ARGB
// pixels wide: the rows packed at the start of argb, *width halved; 1 when
// it cropped. Nothing to do outside such a session.
int crop_present_to_netplay_local_viewport(uint32_t* argb, int* width, int rows);
// With netplay timing on in a session: notes the gap since the last present.
void netplay_note_present(void);
// Presents the last frame again, at most once per frame period (clamped to
// 8..33 ms).
void netplay_hold_last_present_tick(void);
// During rollback catch-up: whether this re-simulated frame is shown live
// (more than 24 frames to go and 150 ms since the last live one).
bool netplay_replay_catchup_should_live_present(uint32_t frames_left);

// PSX_NET_ADMIT_STALL_MS (decimal, read once): 2000..600000 ms, else 20000.
uint32_t netplay_admit_stall_limit_ms(void);
uint32_t netplay_admit_stall_limit_from(const char* text);  // the rule itself
// PSX_NETPLAY_TIMING, read once: on unless unset, empty or starting with 0.
bool netplay_timing_enabled(void);

// The present gaps netplay timing recorded (at most 128 ms values).
size_t netplay_present_gaps(const uint32_t** gaps);
void netplay_present_gaps_reset(void);

// Ends the process after a session ended for `reason` (a peer's
// disconnect while a boot-digest mismatch is pending counts as that
// mismatch): records it as the exit origin, restores the present cadence,
// shuts netplay down, prints the player's text when the reason has one,
// then the runtime, and exits with status 0.
[[noreturn]] void netplay_soft_exit(const char* reason);

}  // extern "C"
