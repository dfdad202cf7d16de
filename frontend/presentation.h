// Host presentation: the frontend's video settings, the host window and the
// present of one frame, as start-up and the per-frame work use them.
// Emulation thread only.
#pragma once

#include <cstdint>

#include "runtime/gpu/gpu.h"

extern "C" {

// ---- video settings (filled by start-up) -------------------------------------------
extern int32_t g_video_renderer;  // requested renderer: 0 software, 1 OpenGL, 2 Vulkan
extern int32_t g_fullscreen;      // 0 windowed, 1 borderless, 2 exclusive
extern uint8_t g_gl_active;       // the OpenGL renderer owns the window: it presents
extern int32_t g_render_thread;   // render thread requested
extern int32_t g_render_thread_frames;  // guest frames it may run behind
extern int32_t g_present_thread;  // swaps on a present thread of their own
extern int32_t g_present_thread_slots;
extern int32_t g_frame_generation;
extern int32_t g_frame_generation_method;  // 0 redraw, 1 depth reprojection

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
// Shows the guest's current display (the per-frame work's last step); a
// disabled display is shown black once.
void present_vblank_frame(void);

// The last frame presented, shown again with the on-screen overlays (the
// pause loops' present while the guest stands still); black after a blank
// frame.
void present_held_frame(void);

// While the guest stands still (a pause menu, the rewind view, a netplay
// hold) temporal blending must not pace in-betweens from it: 1 suspends it
// on the OpenGL path, 0 resumes it. The next picture present sets the
// frame's own suspension again.
void present_suspend_blending(int on);

// The picture as 32-bit ARGB: the software rasteriser's high-resolution
// surface at scale 2 and more, a staged 24-bit frame, or the displayed
// 15-bit pixels; buf holds width x rows x scale² pixels.
void present_cpu_image(const GpuDisplayInfo* info, uint32_t rows, uint32_t scale, uint32_t* buf);

// One record per present decision, in a ring of 4096.
typedef struct PresentRingEntry {
    uint32_t frame;
    uint16_t width, height;     // display width, rows presented
    uint16_t present_width;     // 0 for blank
    uint16_t native_wide_offset;
    uint8_t path;               // 0 blank, 1 native 4:3, 2 wide, 3 canonical
    uint8_t wide_fallback;
    uint8_t ws_game_mode;
    uint8_t native_43;
    int32_t frames_since_tag;
    uint16_t prev_vertices, prev_overhead;
    uint8_t background;
} PresentRingEntry;
#define PSX_PRESENT_RING 4096u
PresentRingEntry* present_ring_commit(uint8_t path, uint16_t width, uint16_t height, uint16_t present_width);
uint64_t present_ring_total(void);
int present_ring_get(uint64_t seq, PresentRingEntry* out);

// 24-bit (movie) frames: the cut-over that blacks two frames when decoding
// starts again after a pause, and the staging of a frame into out (width x
// frame height pixels) with its black trailing margin.
void depth24_cutover_tick(int is_24bit);
void depth24_stage_scanout(const GpuDisplayInfo* info, uint32_t* out, uint32_t width);

// ---- set-up and teardown ------------------------------------------------------------
// Clears what the present path and the pacing remember of the previous
// game session.
void present_session_reset(void);
// After a savestate load: the picture behind the present paths is another
// one, so nothing they remember of the last frames holds. The next frame is
// presented (blank or not), the in-between and 24-bit cut-over histories
// start again (the cut-over from the loaded display's depth), the pacer
// restarts from now, pending audio is dropped, and the renderers take the
// loaded VRAM whole and redraw their next present.
void present_after_savestate_load(void);
// Shuts the renderers down, destroys the texture, the SDL renderer and the
// windows, and quits SDL.
void present_host_shutdown(void);

}  // extern "C"
