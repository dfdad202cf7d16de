// Frame pacing and cadence. The guest runs only between vblank callbacks, so
// the host sets the game's speed by how long each callback lasts: this is
// where the per-frame work decides whether to wait on the wall clock, how
// long, whether to present at all (fast-forward, accelerated loads and
// skipped movies present only some frames), and when the display's vsync
// owns the cadence. Every wait of one vblank uses the same pacer, so a
// fast-forward wait and the normal wait share one timeline.
//
// Emulation thread only.
#pragma once

#include <cstdint>
#include <vector>

#include "runtime/gpu/gpu.h"

extern "C" {

// ---- cadence ------------------------------------------------------------------------
// Guest frame periods of the two video standards, in milliseconds.
#define PSX_NTSC_FRAME_PERIOD_MS (1000.0 / 59.94)
#define PSX_PAL_FRAME_PERIOD_MS 20.0

extern double g_guest_frame_period_ms;  // the guest's frame period; 0 = uncapped
extern double g_frame_period_ms;        // the period actually waited for; <= 0: no wall pacing
extern double g_host_refresh_hz;        // measured panel refresh, 0 = unknown
extern double g_host_refresh_max_hz;
extern int32_t g_video_vsync;           // 0 off, 1 on, -1 adaptive, 2 variable refresh
extern uint8_t g_mod_native_vblank_rate;  // a mod fixed the guest rate: the period stays
extern int32_t g_frame_interpolation;
extern int32_t g_frame_interpolation_fps;
extern uint8_t g_netplay_vsync_forced_off;
extern int32_t g_present_vsync_disabled;  // the slow-present fallback fired; never cleared
extern uint32_t g_present_slow_count;     // slow presents seen; never reset
extern FramePacer s_frame_pacer;          // the one deadline of every pacing wait

// ---- fast-forward and accelerated loads ------------------------------------------------
extern int32_t g_manual_turbo_latched;         // fast-forward latched by its toggle hotkey
extern int32_t g_turbo_load_wall_multiplier;   // wall-clock speed-up of accelerated loads
extern uint64_t g_turbo_loads_frames;          // vblanks run with load acceleration
extern int32_t g_low_latency_input;            // re-sample input after the pacing wait
extern uint8_t g_smooth_60fps;

// Present phases of load acceleration and of the movie skip (0..29), and the
// netplay movie decimation; cleared by the session reset.
extern int32_t s_turbo_present_skip;
extern int32_t s_fmv_skip_present_skip;
extern int32_t s_netplay_depth24_present_skip;

// ---- the rules ------------------------------------------------------------------------
// 1 when the wall-clock pacer waits: a positive period and no temporal
// blending that owns the cadence.
int present_should_wall_pace(void);
// 1 when driver vsync owns the present cadence (the panel matches the guest
// rate within 2 %, vsync is on and not disabled, no blending or netplay).
int psx_present_vsync_owns_cadence(void);
// g_video_vsync when vsync owns the cadence, else 0.
int present_effective_swap_interval(void);
// Hands the swap interval to the present paths.
void apply_present_cadence(void);
// One line naming the cadence in force.
void log_present_cadence(void);
// Adopts a change of the guest's video standard into the pacing period; at
// start-up and at every vblank.
void sync_guest_cadence_to_video_standard(void);

// ---- fast-forward -----------------------------------------------------------------------
// The fast-forward speed from PSX_FAST_FORWARD_SPEED, read at the first
// fast-forward vblank and kept: -1 unlimited ("max", "MAX", "0"), else
// 2..16; anything else 4.
int manual_fast_forward_multiplier(void);
// The rule behind it, for one text (null = unset).
int fast_forward_speed_from_text(const char* text);

// ---- the software present's vsync fallback -------------------------------------------
// A software present took ms milliseconds: three of 251 ms or more (not
// necessarily in a row) turn renderer vsync off for the process.
void present_note_present_time(double ms);

// ---- smooth 60 -------------------------------------------------------------------------
typedef struct Smooth60State {
    std::vector<uint32_t> pixels;  // the previous frame, 32-bit ARGB
    uint64_t hash;
    uint32_t width, height;
    bool valid;
    bool prev_repeat;        // the previous frame repeated the one before it
    bool activity_reported;
} Smooth60State;
extern Smooth60State g_smooth_60_state;

// In-place in-between frame of the software present path: the first new
// frame after a repeated one is shown as a 50 % mix with the previous frame.
void smooth_60_present(uint32_t* pixels, uint32_t width, uint32_t height, int enabled);
void smooth_60_forget(void);

}  // extern "C"
