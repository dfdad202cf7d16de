// Host presentation: the frontend's video settings and the present path's
// per-session state, as start-up and the per-frame work use them.
// Emulation thread only.
#pragma once

#include <cstdint>

extern "C" {

// ---- video settings (filled by start-up) -------------------------------------------
extern int32_t g_video_renderer;  // requested renderer: 0 software, 1 OpenGL, 2 Vulkan
extern int32_t g_fullscreen;      // 0 windowed, 1 borderless, 2 exclusive

// ---- per session ---------------------------------------------------------------------
// Clears what the present path remembers of the previous game session.
void present_session_reset(void);

}  // extern "C"
