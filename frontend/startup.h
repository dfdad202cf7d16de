// Start-up, run and shutdown: the program's entry. SDL_main runs on the
// process's main thread, which then becomes the emulation thread: it reads
// the command line and the configuration, chooses the disc and the BIOS,
// initialises every device in a fixed order, sets up the host side, installs
// the per-frame host callback and enters the guest scheduler. There is no
// other main loop: everything per frame happens inside the guest's vblank.
// When the scheduler returns, it writes the exit trace, shuts down and
// returns the exit status: 0 for a normal end or an information option
// served, 1 for every start-up failure, 128 plus the signal for a run a
// stop request ended (frontend/stop_request.h).
#pragma once

#include <filesystem>

extern "C" {

// ---- start-up flags (set by the command line and PSX_HEADLESS) -------------------
extern int g_headless;         // no window, no pacing, no presentation
extern int g_headless_opengl;  // headless with a hidden OpenGL validation context
extern int g_hidden_window;    // a normal run whose window is never shown

// ---- entry and shutdown ---------------------------------------------------------------
int SDL_main(int argc, char** argv);
// Flushes the cards, stops the overlay pipeline, closes audio and the
// controllers and the debug server. Also run by the window-close path.
void shutdown_runtime(void);
// The window was closed (in the game or a pause loop): records the exit
// origin "sdl_window_close", shuts the runtime down and ends the process
// with status 0.
[[noreturn]] void host_window_closed(void);

}  // extern "C"

// The game.toml this launch uses (empty when none).
extern std::filesystem::path g_active_config_path;
