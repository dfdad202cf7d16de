// Host presentation: the frontend's video settings, the host window and the
// present of one frame, as start-up and the per-frame work use them.
// Emulation thread only.
#pragma once

#include <cstdint>

extern "C" {

// ---- video settings (filled by start-up) -------------------------------------------
extern int32_t g_video_renderer;  // requested renderer: 0 software, 1 OpenGL, 2 Vulkan
extern int32_t g_fullscreen;      // 0 windowed, 1 borderless, 2 exclusive
extern uint8_t g_gl_active;       // the OpenGL present path is active (never in this build)
extern int32_t g_render_thread;   // render thread requested
extern int32_t g_frame_generation;

// ---- the window ---------------------------------------------------------------------
int present_has_window(void);
int present_window_has_focus(void);
// SDL's keyboard state while a window exists, else null.
const uint8_t* present_keyboard_state(void);
// Pumps the host's events without handling them (the low-latency re-sample).
void present_pump_events(void);
// Probes the panel's refresh (at most once a second unless forced) and
// chooses between pacing to the panel and to the guest.
void refresh_host_display_cadence(int force_decision, int force_probe);

// ---- the present paths ----------------------------------------------------------------
// Hands the swap interval to the SDL renderer when one exists.
void present_set_swap_interval(int interval);
// Turns the SDL renderer's vsync off; 1 when it took.
int present_disable_renderer_vsync(void);
// Shows the guest's current display (the per-frame work's last step).
void present_vblank_frame(void);

// ---- per session ---------------------------------------------------------------------
// Clears what the present path and the pacing remember of the previous
// game session.
void present_session_reset(void);

}  // extern "C"
