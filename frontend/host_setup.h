// The two start-up phases that prepare the host side: the renderer back end
// with the GPU and the video settings (right after memory), and SDL, audio,
// the window and the SDL renderer with the present buffers (after the
// devices). Main thread only.
#pragma once

#include <string>

// Chooses and installs the renderer back end, initialises the GPU and
// settles the internal resolution and the video switches.
void host_setup_renderer_and_gpu();

// Headless: the audio pumps only. Otherwise SDL video, audio, the window,
// the SDL renderer and the present buffers; false after the failure's
// message. Without a display the run goes on headless.
bool host_setup_window_and_audio(const char* argv0, const std::string& window_title);
