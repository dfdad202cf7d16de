// Whether the picture falls back to native 4:3: menus, movies and 2D
// screens were drawn for exactly 320 pixels and are not widened. This build
// decides from the configuration and the guest's state alone: outside game
// mode the picture is 4:3; in game mode it is widened when the
// configuration holds game mode (forced 2D, every frame a game frame, GTE
// game mode), unless a movie plays. The evidence that would widen other
// game frames (polygons overhanging the 4:3 screen, projection bursts,
// backdrop coverage) and the mods' scene predicates are not gathered, so
// without such a setting a game frame stays 4:3.
#include "enhance/widescreen.h"
#include "enhance/widescreen_hooks.h"
#include "enhance/widescreen_internal.h"
#include "debug/debug_hooks.h"
#include "runtime/gpu/gpu.h"
#include "runtime/mdec/mdec.h"

namespace {

// The movie test runs once a frame: a 24-bit display or a recent colour
// decode. Frame -1: not yet run.
uint32_t s_fmv_frame = 0xFFFFFFFFu;
int s_fmv_cached = 0;

int movie_playing()
{
    const uint32_t frame = static_cast<uint32_t>(s_frame_count);
    if (frame != s_fmv_frame) {
        s_fmv_frame = frame;
        s_fmv_cached = gpu_display_is_depth24() || mdec_recently_active(30);
    }
    return s_fmv_cached;
}

}  // namespace

extern "C" int gpu_ws_present_native_43(void)
{
    if (ws_mode == WS_MODE_OFF)
        return 0;
    if (!ws_game_mode() || !ws_game_mode_configured())
        return 1;
    return movie_playing();
}
