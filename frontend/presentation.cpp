// Host presentation state.
#include "frontend/presentation.h"

extern "C" {

int32_t g_video_renderer = 1;
int32_t g_fullscreen = 0;

void present_session_reset(void) {}
}
