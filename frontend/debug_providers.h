// What the debug server and the crash report read of the presentation, and
// the few presentation changes the debug server makes: the display aspect
// and the window size, the internal-resolution picture, the stack profile,
// the movie-skip configuration and the debug toggle (absent here). The
// present and load-transition rings are read through presentation.h and
// vblank.h, the screenshot request through screenshot.h. Emulation thread.
#pragma once

#include <cstdint>

extern "C" {

// adaptive: the adaptive setter's answer. Otherwise num:den (both 1..99, at
// least 4:3; else refused with the setter's line) becomes the fixed aspect
// with its line, the renderers' aspect and the SDL renderer's letterboxed
// logical size, and the projection is applied again at once.
int psx_debug_display_aspect(uint32_t num, uint32_t den, int adaptive);
// Both in 64..16384 with a window: resized, 1; else 0 and nothing changes.
int psx_debug_window_size(int32_t width, int32_t height);
// Each out may be null: the effective internal-resolution request, the
// reference lines, the requested scale, whether the window is high-density,
// and the window's size in points and in pixels (0 without a window).
void psx_video_resolution_info(int32_t* request, int32_t* ref_lines, int32_t* requested_scale, int32_t* hidpi,
                               int32_t* window_w, int32_t* window_h, int32_t* pixel_w, int32_t* pixel_h);
// The stack profile as one JSON object without blanks: "now" {"f","kb"},
// "max_kb", "stride" 128, "count", "samples" oldest first. Samples are added
// only while the text is shorter than size - 48, so it always closes; the
// result is the length the whole text took (more than size when even the
// fixed part did not fit, the text then cut).
int stack_profile_json(char* buf, int size);
// Each out may be null: the movie-skip switch, its table and movie-id
// addresses, the hold without XA and the game.toml in use ("(null)" when
// none; valid until the next call).
void debug_get_fmv_config(int32_t* auto_skip, int32_t* total_table, int32_t* movie_id, int32_t* no_xa_hold,
                          const char** config_path);
// No debug tools are built: "unavailable (debug tools not built)" into buf
// when it is given and size > 0; always 0.
int psx_debug_toggle_key(const char* name, char* buf, int size);

}  // extern "C"
