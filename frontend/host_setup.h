// The two start-up phases that prepare the host side: the renderer back end
// with the GPU and the video settings (right after memory), and SDL, audio,
// the window and the SDL renderer with the present buffers (after the
// devices). Main thread only.
#pragma once

#include <cstdint>
#include <string>

// Chooses and installs the renderer back end, initialises the GPU and
// settles the internal resolution and the video switches.
void host_setup_renderer_and_gpu();

// Headless: the audio pumps only. Otherwise SDL video, audio, the window,
// the SDL renderer and the present buffers; false after the failure's
// message. Without a display the run goes on headless.
bool host_setup_window_and_audio(const char* argv0, const std::string& window_title);

// The window's size at start: the configured width against the primary
// display's usable area (clamp_window_aspect), replaced by
// PS1_TOLVANE_WINDOW_WIDTH x PS1_TOLVANE_WINDOW_HEIGHT when both are set and
// within 640..7680 x 480..4320; a pair outside those ranges is reported and
// the default kept.
void host_window_size(int32_t* w, int32_t* h);
