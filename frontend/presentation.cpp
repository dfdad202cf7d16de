// Host presentation state. There is no window yet: every run presents
// nothing, and the pacing keeps the guest's own period.
#include "frontend/presentation.h"

#include "frontend/pacing.h"
#include "frontend/vblank.h"
#include "runtime/gpu/gpu.h"

extern "C" {

int32_t g_video_renderer = 1;
int32_t g_fullscreen = 0;
uint8_t g_gl_active = 0;
int32_t g_render_thread = 0;
int32_t g_frame_generation = 0;

int present_has_window(void) { return 0; }
int present_window_has_focus(void) { return 0; }
const uint8_t* present_keyboard_state(void) { return nullptr; }
void present_pump_events(void) {}
void refresh_host_display_cadence(int, int) {}
void present_set_swap_interval(int) {}
int present_disable_renderer_vsync(void) { return 0; }
void present_vblank_frame(void) {}

void present_session_reset(void)
{
    vblank_session_reset();
    smooth_60_forget();
    g_smooth_60_state.pixels.clear();
    gpu_vblank_clear_deferred_present();
}
}
