// The frontend's debug providers.
#include "frontend/debug_providers.h"

#include <cstdarg>
#include <cstdio>
#include <string>

#include <SDL.h>

#include "frontend/display.h"
#include "frontend/host_sdl.h"
#include "frontend/mod_host.h"
#include "frontend/startup.h"
#include "frontend/vblank.h"
#include "frontend/vblank_diag.h"
#include "render/gl/gl_renderer.h"
#include "render/gl/vk_renderer.h"

namespace {

// snprintf at the end of what was written so far; a text that no longer
// fits is counted, not written.
struct JsonOut {
    char* buf;
    int size;
    // Length the text needs so far, which may exceed size.
    int len = 0;
    void put(const char* fmt, ...) __attribute__((format(printf, 2, 3)))
    {
        va_list ap;
        va_start(ap, fmt);
        const int room = len < size ? size - len : 0;
        // Once the text is full the room is 0 and vsnprintf gets a null buffer with size 0. That
        // is allowed and still returns the length, so len goes on counting.
        const int n = std::vsnprintf(room > 0 ? buf + len : nullptr, size_t(room), fmt, ap);
        va_end(ap);
        if (n > 0)
            len += n;
    }
};

}  // namespace

extern "C" {

int psx_debug_display_aspect(uint32_t num, uint32_t den, int adaptive)
{
    // The adaptive setter's answer is final; the renderers and the logical size are touched on the
    // fixed path alone.
    if (adaptive)
        return psx_mod_set_adaptive_display_aspect(num, den);
    if (!psx_mod_set_fixed_display_aspect(num, den))
        return 0;
    gl_renderer_set_display_aspect(int(num), int(den));
    vk_renderer_set_display_aspect(int(num), int(den));
    if (sdl_renderer) {
        // The logical height is 480 lines times the scale and the width follows from the aspect:
        // 16:9 at scale 2 gives 960 lines and a width of 1706. The product is taken in 64 bits so
        // that it cannot overflow.
        const int32_t h = g_video_scale * 480;
        g_logical_w = int32_t(int64_t(num) * h / den);
        host_sdl_set_logical_presentation(sdl_renderer, g_logical_w, h);
    }
    g_ws_projection_mode = -1;
    refresh_widescreen_projection();
    return 1;
}

int psx_debug_window_size(int32_t width, int32_t height)
{
    if (!sdl_window || width < 64 || width > 16384 || height < 64 || height > 16384)
        return 0;
    SDL_SetWindowSize(sdl_window, width, height);
    return 1;
}

void psx_video_resolution_info(int32_t* request, int32_t* ref_lines, int32_t* requested_scale, int32_t* hidpi,
                               int32_t* window_w, int32_t* window_h, int32_t* pixel_w, int32_t* pixel_h)
{
    // The sizes stay 0 when there is no window to ask.
    int ww = 0, wh = 0, pw = 0, ph = 0;
    if (sdl_window) {
        SDL_GetWindowSize(sdl_window, &ww, &wh);
        SDL_GetWindowSizeInPixels(sdl_window, &pw, &ph);
    }
    // No mod asks for an internal resolution in this build.
    if (request)
        *request = g_video_internal_res_env ? g_video_internal_res_env : g_video_internal_res;
    if (ref_lines)
        *ref_lines = g_video_ref_lines;
    if (requested_scale)
        *requested_scale = g_video_requested_scale;
    if (hidpi)
        *hidpi = sdl_window && (SDL_GetWindowFlags(sdl_window) & k_host_sdl_high_pixel_density) ? 1 : 0;
    if (window_w)
        *window_w = ww;
    if (window_h)
        *window_h = wh;
    if (pixel_w)
        *pixel_w = pw;
    if (pixel_h)
        *pixel_h = ph;
}

int stack_profile_json(char* buf, int size)
{
    JsonOut o{buf, buf ? size : 0};
    // The sequence number is read once, so the count and the ring positions below come from the
    // same value.
    const uint32_t written = g_stack_prof_seq;
    const uint32_t count = written < PSX_STACK_PROF_SAMPLES ? written : PSX_STACK_PROF_SAMPLES;
    o.put("{\"now\":{\"f\":%u,\"kb\":%u},\"max_kb\":%u,\"stride\":%u,\"count\":%u,\"samples\":[", g_stack_frame_now,
          g_stack_used_now_kb, g_stack_used_max_kb, PSX_STACK_PROF_STRIDE, count);
    // The 48 bytes are kept for one more sample and the end. The longest sample, with both numbers
    // at ten digits, takes 33 characters, and "]}" with its NUL takes 3.
    for (uint32_t i = 0; i < count && o.len < o.size - 48; i++) {
        // written - count is the oldest sample still held. Before the ring has filled, that is
        // slot 0; three samples after it has filled, it is slot 3, and the modulo carries the walk
        // over the end.
        const StackProfSample& s = g_stack_prof[(written - count + i) % PSX_STACK_PROF_SAMPLES];
        o.put("%s{\"f\":%u,\"kb\":%u}", i ? "," : "", s.frame, s.used_kb);
    }
    o.put("]}");
    return o.len;
}

void debug_get_fmv_config(int32_t* auto_skip, int32_t* total_table, int32_t* movie_id, int32_t* no_xa_hold,
                          const char** config_path)
{
    static std::string s_path;
    if (auto_skip)
        *auto_skip = g_auto_skip_fmv;
    if (total_table)
        *total_table = g_fmv_skip_total_table;
    if (movie_id)
        *movie_id = g_fmv_skip_movie_id;
    if (no_xa_hold)
        *no_xa_hold = g_fmv_skip_no_xa_hold;
    if (config_path) {
        // The path is copied into a static string because the pointer handed out has to outlive
        // this call.
        s_path = g_active_config_path.empty() ? "(null)" : g_active_config_path.string();
        *config_path = s_path.c_str();
    }
}

int psx_debug_toggle_key(const char*, char* buf, int size)
{
    // The name is ignored. snprintf cuts the message to fit a short buffer and still ends it with
    // a NUL.
    if (buf && size > 0)
        std::snprintf(buf, size_t(size), "%s", "unavailable (debug tools not built)");
    return 0;
}

}  // extern "C"
