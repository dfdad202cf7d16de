// Internal resolution and the host window.
#include "frontend/display.h"

#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <string>
#include <system_error>
#include <vector>

#define STB_IMAGE_STATIC
#define STB_IMAGE_IMPLEMENTATION
#define STBI_ONLY_PNG
#include <stb/stb_image.h>

#include "frontend/host_sdl.h"
#include "frontend/pacing.h"
#include "frontend/presentation.h"
#include "frontend/runtime_paths.h"

namespace fs = std::filesystem;

extern "C" {

// Two entries hold something other than a line count: 1 for native, which
// psx_resolve_internal_scale_ss turns into scale 1, and -1 for the display's own height.
const PsxIrPreset k_psx_ir_presets[8] = {
    {"native", "Native", 1},    {"720p", "720p", 720}, {"1080p", "1080p", 1080}, {"1440p", "1440p", 1440},
    {"4k", "4K", 2160},         {"5k", "5K", 2880},    {"8k", "8K", 4320},       {"display", "Match display", -1},
};

// ---- video settings ----------------------------------------------------------------------
int32_t g_video_internal_res = 0;
// When not 0 this wins over g_video_internal_res; when both are 0, apply_internal_resolution
// leaves the scale alone.
int32_t g_video_internal_res_env = 0;
uint8_t g_video_internal_res_chosen = 0;
int32_t g_video_ref_lines = 240;
// Supersampling factor in thousandths: 1000 is none, 1500 is 1.5 times.
int32_t g_video_ss_milli = 1000;
int32_t g_video_scale = 1;
int32_t g_video_requested_scale = 1;
uint8_t g_video_scale_applies = 1;
uint8_t g_video_aa = 1;
int32_t g_video_aspect_num = 4, g_video_aspect_den = 3;
int32_t g_video_win_w = 0;
int32_t g_logical_w = 640;
int32_t g_video_depth24_trailing_margin = 8;
int32_t g_video_texfilter = 0;
int32_t g_video_post_aa = 0;
float g_video_bloom = 0.0f;
char g_video_post_shader[4096] = "";
PGXPSessionRequest g_video_pgxp_request = {};
int32_t g_video_screen = 0;
uint8_t g_video_pgxp_depth_buffer = 0;
uint8_t g_video_fmv_chroma = 0;
int32_t g_video_texture_lod = 0;
int32_t g_video_aniso = 1;
uint8_t g_video_accurate_blending = 1;
int32_t g_video_dithering = 1;
uint8_t g_video_pgxp_color_correction = 0;
int32_t g_video_pgxp_seam = 0;
float g_video_pgxp_depth_threshold = 4096.0f;

// ---- the window and the software present's objects ----------------------------------------
PsxWindowFullscreen s_window_fullscreen = {0, 0, 0, 0, 0, false, true, true, true};
SDL_Window* sdl_window = nullptr;
SDL_Window* s_headless_gl_window = nullptr;
SDL_Renderer* sdl_renderer = nullptr;
SDL_Texture* sdl_texture = nullptr;
// Allocated size, which may be larger than the frame shown, since ensure_sdl_present_texture does
// not shrink it.
int32_t sdl_texture_width = 0, sdl_texture_height = 0;
uint32_t* sdl_pixel_buf = nullptr;
// Counted in pixels of four bytes, not in bytes.
size_t sdl_pixel_buf_capacity = 0;
}

// ---- cadence probe state -------------------------------------------------------------------
static int s_host_refresh_display_idx = -2;  // -2: the first probe counts as a change
// 0 means not probed yet.
static uint64_t s_host_refresh_last_probe_ms = 0;

// The longest integer part, preset value and target the parsers accept.
static constexpr int32_t k_ir_max_lines = 8640;
// The largest line count times the largest factor: 8640 * 4.
static constexpr int64_t k_ss_target_cap = 34560;

// Folds ASCII letters only. The loop stops at the end of the shorter text, and the last comparison
// is true only when both ended there, so "4" does not match "4k".
static bool equal_ignoring_case(const char* a, const char* b)
{
    for (; *a && *b; a++, b++) {
        char x = *a, y = *b;
        if (x >= 'A' && x <= 'Z')
            x = static_cast<char>(x - 'A' + 'a');
        if (y >= 'A' && y <= 'Z')
            y = static_cast<char>(y - 'A' + 'a');
        if (x != y)
            return false;
    }
    return *a == *b;
}

extern "C" {

// ---- internal resolution --------------------------------------------------------------------

int psx_ir_parse(const char* text, int32_t* lines)
{
    // Every refusal returns before *lines is written, so the caller's value survives bad input.
    if (!text || !*text)
        return 0;
    // The names go first because the digit loop below would refuse "720p" at its last letter.
    for (const PsxIrPreset& p : k_psx_ir_presets)
        if (equal_ignoring_case(text, p.key)) {
            *lines = p.lines;
            return 1;
        }
    int32_t v = 0;
    for (const char* c = text; *c; c++) {
        if (*c < '0' || *c > '9')
            return 0;
        v = v * 10 + (*c - '0');
        // Testing after each digit also keeps v from overflowing, however long the text is.
        if (v > k_ir_max_lines)
            return 0;
    }
    // 0 and 1 are not taken as line counts; native is reached by its name.
    if (v < 2)
        return 0;
    *lines = v;
    return 1;
}

// An unset or empty variable changes nothing. A value that cannot be parsed is reported, and
// *lines keeps what it had.
void psx_ir_read_switch(const char* name, int32_t* lines)
{
    const char* v = std::getenv(name);
    if (!v || !*v)
        return;
    if (!psx_ir_parse(v, lines))
        std::fprintf(stderr,
                     "kestravin: %s=%s not understood (native, 720p, 1080p, 1440p, 4k, 5k, 8k, display, or lines)\n",
                     name, v);
}

// Null for a count that is no preset, such as 900, so the caller has to be ready for it.
const char* psx_ir_label_for(int32_t lines)
{
    for (const PsxIrPreset& p : k_psx_ir_presets)
        if (p.lines == lines)
            return p.label;
    return nullptr;
}

// Reads a factor such as "1.5x" into thousandths without floating point: whole 1 and frac 500 give
// 1500. Accepted values lie in 1000..4000, so 0 is free to mean refused.
int32_t psx_ss_parse_milli(const char* text)
{
    if (!text || *text < '0' || *text > '9')
        return 0;
    int64_t whole = 0;
    const char* c = text;
    for (; *c >= '0' && *c <= '9'; c++) {
        whole = whole * 10 + (*c - '0');
        // Stops long numbers before they can overflow; the real range is checked at the end.
        if (whole > 100)
            return 0;
    }
    int64_t frac = 0;
    if (*c == '.') {
        c++;
        int digits = 0;
        // Digits after the third are read but dropped, so "1.2345" gives 1234.
        for (; *c >= '0' && *c <= '9'; c++, digits++)
            if (digits < 3)
                frac = frac * 10 + (*c - '0');
        // Fills up to three digits: the 5 of "2.5" becomes 500.
        for (; digits < 3; digits++)
            frac *= 10;
    }
    if (*c == 'x' || *c == 'X')
        c++;
    if (*c)
        return 0;
    const int64_t milli = whole * 1000 + frac;
    return milli >= 1000 && milli <= 4000 ? static_cast<int32_t>(milli) : 0;
}

// Turns a wish for lines into a whole multiple of the reference lines, rounded up so that the
// picture has at least the lines asked for unless max_scale cuts it. 1080 over 240 is 4.5 and
// gives 5; with a factor of 1500 the target is 1620, which gives 7.
int32_t psx_resolve_internal_scale_ss(int32_t request, int32_t reference_lines, int32_t display_height,
                                      int32_t max_scale, int32_t ss_milli)
{
    const bool ss = ss_milli > 1000;
    const int64_t factor = ss_milli < 1000 ? 1000 : ss_milli > 4000 ? 4000 : ss_milli;
    const int64_t reference = reference_lines < 1 ? 240 : reference_lines;
    int64_t target;
    if (request == -1) {
        target = display_height;
        // An unknown display height of 0 is not above the reference, so it ends in scale 1 below.
        if (ss && display_height > 0)
            target = (static_cast<int64_t>(display_height) * factor + 999) / 1000;
    } else if (request >= 2) {
        target = request;
        if (ss)
            target = static_cast<int64_t>(request) * factor > k_ss_target_cap * 1000
                         ? k_ss_target_cap
                         : (static_cast<int64_t>(request) * factor + 999) / 1000;
    } else {
        // Native, an unset request and negative values other than -1 end here.
        return 1;
    }
    if (target <= reference)
        return 1;
    int64_t scale = (target + reference - 1) / reference;
    if (scale > max_scale)
        scale = max_scale;
    return scale < 2 ? 1 : static_cast<int32_t>(scale);
}

void apply_internal_resolution(int32_t display_height)
{
    // The environment's choice comes first. The scale is capped at 32 for renderer 1 and at 4
    // otherwise, so 2160 lines over 240 give 9 or 4.
    const int32_t pick = g_video_internal_res_env ? g_video_internal_res_env : g_video_internal_res;
    if (pick == 0)
        return;
    g_video_scale = psx_resolve_internal_scale_ss(pick, g_video_ref_lines, display_height,
                                                  g_video_renderer == 1 ? 32 : 4, g_video_ss_milli);
}

// Each failure gives 0, which psx_resolve_internal_scale_ss turns into scale 1 when the request is
// to match the display.
int32_t psx_sdl_display_pixel_height(SDL_Window* window)
{
    if (!SDL_WasInit(SDL_INIT_VIDEO))
        return 0;
    const int display = host_sdl_display_of(window);
    SDL_DisplayMode mode;
    if (display < 0 || SDL_GetCurrentDisplayMode(display, &mode) != 0 || mode.h <= 0)
        return 0;
    return mode.h;  // SDL2 display modes are in pixels: the density is 1
}

// ---- the window ---------------------------------------------------------------------------

void clamp_window_aspect_in(int32_t usable_w, int32_t usable_h, int32_t* width, int32_t* height, int32_t num,
                            int32_t den)
{
    // Only the width is worked out; the height is derived from it at the end, so the two keep the
    // aspect up to rounding. The height passed in is not read.
    int32_t w = *width;
    if (usable_w > 0) {
        if (w > 0) {
            w = w < 640 ? 640 : w;
        } else if (usable_h > 0) {
            // With no width given, the window takes a multiple of 240 lines, at least two. A
            // usable height of 1440 gives k 4, which at 4:3 is 1280x960.
            int32_t k = usable_h / 360;
            k = k < 3 ? 2 : k;
            w = num * k * 240 / den;
            w = w < 640 ? 640 : w;
        } else {
            w = num * 480 / den;
            w = w < 640 ? 640 : w;
        }
        // The usable area is applied after the 640 minimum, so on a small screen the window may
        // end up narrower than that. At 4:3 a width of 1600 needs 1200 lines; with 1000 usable it
        // becomes 1333x999.
        if (usable_h > 0) {
            w = w > usable_w ? usable_w : w;
            if (den * w / num > usable_h)
                w = usable_h * num / den;
        }
    } else {
        // With the usable area unknown, only the 640 minimum applies and there is no upper limit.
        w = w > 0 ? (w < 640 ? 640 : w) : (num * 480 / den < 640 ? 640 : num * 480 / den);
    }
    *width = w;
    *height = den * w / num;
}

void clamp_window_aspect(int32_t* width, int32_t* height, int32_t num, int32_t den)
{
    // An empty rectangle stands for an unknown area, the case clamp_window_aspect_in handles
    // without an upper limit. Display 0 is the one measured, wherever a window may be.
    SDL_Rect usable{0, 0, 0, 0};
    if (!SDL_WasInit(SDL_INIT_VIDEO) || SDL_GetNumVideoDisplays() < 1 || SDL_GetDisplayUsableBounds(0, &usable) != 0)
        usable = SDL_Rect{0, 0, 0, 0};
    clamp_window_aspect_in(usable.w, usable.h, width, height, num, den);
}

// Mode 0 is the plain window, 1 a borderless window over the whole display, 2 SDL's exclusive
// fullscreen. Returns 0 when the mode is reached or already set and -1 on failure; st.mode is
// written only on success, so it keeps naming the last mode that was reached.
int psx_window_fullscreen_set(SDL_Window* window, int mode)
{
    PsxWindowFullscreen& st = s_window_fullscreen;
    if (!window || mode < 0 || mode > 2)
        return -1;
    if (mode == st.mode)
        return 0;
    // The window's state is saved only when leaving mode 0. Going from 1 to 2 must not replace the
    // remembered geometry with that of the borderless window.
    if (st.mode == 0) {
        const Uint32 flags = SDL_GetWindowFlags(window);
        st.was_bordered = !(flags & SDL_WINDOW_BORDERLESS);
        st.was_maximised = (flags & SDL_WINDOW_MAXIMIZED) != 0;
        st.was_resizable = (flags & SDL_WINDOW_RESIZABLE) != 0;
        // Restored first, so that the position and size read next are not the maximised ones;
        // was_maximised brings the window back to that state later.
        if (st.was_maximised)
            SDL_RestoreWindow(window);
        SDL_GetWindowPosition(window, &st.windowed_x, &st.windowed_y);
        SDL_GetWindowSize(window, &st.windowed_w, &st.windowed_h);
        st.cursor_was_visible = SDL_ShowCursor(SDL_QUERY) == SDL_ENABLE;
    }
    // The display's bounds or mode are asked for before the fullscreen state is touched, so a
    // failing query returns without having changed it.
    const int display = host_sdl_display_of(window);
    SDL_Rect bounds;
    SDL_DisplayMode chosen;
    if (mode == 1) {
        if (display < 0 || SDL_GetDisplayBounds(display, &bounds) != 0)
            return -1;
    } else if (mode == 2) {
        SDL_DisplayMode desktop;
        if (display < 0 || SDL_GetDesktopDisplayMode(display, &desktop) != 0 ||
            !SDL_GetClosestDisplayMode(display, &desktop, &chosen))
            return -1;
        const char* r = std::getenv("PS1_TOLVANE_REFRESH_HZ");
        const int want = r ? std::atoi(r) : 0;
        if (want > 0) {
            SDL_DisplayMode ask = desktop, got;
            ask.refresh_rate = want;
            // SDL answers with the closest mode, which may have another rate, so the result is
            // checked. SDL2 rates are whole numbers: 59 offered for 60 is 1 off and refused, and
            // the desktop's mode stays chosen.
            if (SDL_GetClosestDisplayMode(display, &ask, &got) && std::fabs(double(got.refresh_rate) - want) <= 0.6) {
                chosen = got;
                std::printf("Fenwarrow: requested refresh %d Hz accepted at %dx%d\n", want, got.w, got.h);
            } else {
                std::printf("Fenwarrow: refresh %d Hz unsupported at %dx%d; using desktop %.2f Hz\n", want, desktop.w,
                            desktop.h, double(desktop.refresh_rate));
            }
        }
    }
    // Any earlier fullscreen is left first, so each mode starts from the same state. A null mode
    // gives up the one chosen for mode 2.
    if (SDL_SetWindowFullscreen(window, 0) != 0 || SDL_SetWindowDisplayMode(window, mode == 2 ? &chosen : nullptr) != 0)
        return -1;
    SDL_RestoreWindow(window);
    if (mode == 1) {
        SDL_SetWindowBordered(window, SDL_FALSE);
        SDL_SetWindowResizable(window, SDL_FALSE);
        SDL_SetWindowPosition(window, bounds.x, bounds.y);
        SDL_SetWindowSize(window, bounds.w, bounds.h);
        st.mode = 1;
        SDL_ShowCursor(SDL_DISABLE);
        return 0;
    }
    // Modes 0 and 2 both put the saved borders and geometry back; mode 2 then goes fullscreen from
    // there.
    SDL_SetWindowBordered(window, st.was_bordered ? SDL_TRUE : SDL_FALSE);
    SDL_SetWindowResizable(window, st.was_resizable ? SDL_TRUE : SDL_FALSE);
    if (st.windowed_w > 0 && st.windowed_h > 0)
        SDL_SetWindowSize(window, st.windowed_w, st.windowed_h);
    SDL_SetWindowPosition(window, st.windowed_x, st.windowed_y);
    if (mode == 2 && SDL_SetWindowFullscreen(window, SDL_WINDOW_FULLSCREEN) != 0)
        return -1;
    // Maximised only after the saved size is set, so that restoring the window later leads back to
    // that size.
    if (mode == 0 && st.was_maximised)
        SDL_MaximizeWindow(window);
    st.mode = mode;
    // The cursor comes back only in mode 0, and only if it was visible when the window was left.
    SDL_ShowCursor(mode == 0 && st.cursor_was_visible ? SDL_ENABLE : SDL_DISABLE);
    return 0;
}

// Works through two gates. The display is probed at most once a second unless it changed or
// force_probe is set; the pacing is then decided anew only when the display changed, the rate
// moved by more than 0.05 Hz, or force_decision is set. Each flag opens its own gate, so
// force_decision alone can still be stopped by the first.
void refresh_host_display_cadence(int force_decision, int force_probe)
{
    if (!sdl_window)
        return;
    const int display = host_sdl_display_of(sdl_window);
    const uint64_t now = SDL_GetTicks64();
    if (!force_probe && display == s_host_refresh_display_idx && s_host_refresh_last_probe_ms != 0 &&
        now - s_host_refresh_last_probe_ms < 1000)
        return;
    // A clock reading of 0 is stored as 1, because 0 means not probed yet.
    s_host_refresh_last_probe_ms = now ? now : 1;

    double refresh = 0.0, max_refresh = 0.0;
    SDL_DisplayMode cur;
    if (display >= 0 && SDL_GetCurrentDisplayMode(display, &cur) == 0 && cur.refresh_rate > 0) {
        refresh = cur.refresh_rate;
        max_refresh = refresh;
        const int modes = SDL_GetNumDisplayModes(display);
        // Only modes with the current width and height count, so a higher rate at another
        // resolution does not raise the maximum.
        for (int i = 0; i < modes; i++) {
            SDL_DisplayMode m;
            if (SDL_GetDisplayMode(display, i, &m) == 0 && m.w == cur.w && m.h == cur.h && m.refresh_rate > max_refresh)
                max_refresh = m.refresh_rate;
        }
    }
    // The overrides come after the probe, so they also supply a rate when SDL reports none. Zero,
    // negative and non-numeric values are ignored.
    if (const char* v = std::getenv("PSX_HOST_REFRESH_HZ"); v && std::atof(v) > 0.0)
        refresh = std::atof(v);
    if (const char* v = std::getenv("PSX_HOST_REFRESH_MAX_HZ"); v && std::atof(v) > 0.0)
        max_refresh = std::atof(v);
    // Set before the return below, so the maximum stays current even when the pacing is kept. It
    // is not allowed under the rate in use.
    g_host_refresh_max_hz = refresh > max_refresh ? refresh : max_refresh;

    if (!force_decision && display == s_host_refresh_display_idx && std::fabs(refresh - g_host_refresh_hz) <= 0.05)
        return;
    s_host_refresh_display_idx = display;
    g_host_refresh_hz = refresh;
    // Starts again from the guest's period, so that a match with an earlier display does not
    // linger.
    g_frame_period_ms = g_guest_frame_period_ms;
    const double guest_hz = g_guest_frame_period_ms > 0.0 ? 1000.0 / g_guest_frame_period_ms : 0.0;
    // Within 2 percent the host's rate takes over. A guest at 59.94 Hz on a 60 Hz panel is paced
    // at 16.6667 ms per frame, while a 144 Hz panel leaves the guest's own period in place.
    if (refresh > 0.0 && guest_hz > 0.0 && std::fabs(refresh - guest_hz) <= 0.02 * guest_hz) {
        g_frame_period_ms = 1000.0 / refresh;
        std::printf("kestravin: sync-to-host-refresh: pacing to %.1f Hz panel (%.4f ms/frame)\n", refresh,
                    g_frame_period_ms);
    } else if (refresh > 0.0) {
        std::printf("kestravin: host panel %.1f Hz does not match guest cadence; keeping %.2f Hz pacing\n", refresh,
                    guest_hz);
    } else {
        std::printf("kestravin: host refresh unknown; keeping %.2f Hz pacing\n", guest_hz);
    }
    apply_present_cadence();
}

// ---- the software present's SDL objects ---------------------------------------------------

SDL_Renderer* psx_sdl_create_renderer(SDL_Window* window, int present_flags)
{
    // Vsync is not asked for at creation but set afterwards, for flags of 2 and up. A failed
    // creation comes back as null.
    SDL_Renderer* r = SDL_CreateRenderer(window, -1, 0);
    if (r && present_flags >= 2)
        host_sdl_set_render_vsync(r, 1);
    return r;
}

// Returns 0 when the texture is large enough, -1 when a new one could not be made. Each side grows
// on its own: 640x480 followed by a request for 320x512 gives 640x512. The old picture is not
// carried over.
int ensure_sdl_present_texture(int32_t w, int32_t h)
{
    if (sdl_texture && sdl_texture_width >= w && sdl_texture_height >= h)
        return 0;
    const int32_t nw = w > sdl_texture_width ? w : sdl_texture_width;
    const int32_t nh = h > sdl_texture_height ? h : sdl_texture_height;
    SDL_Texture* t = SDL_CreateTexture(sdl_renderer, SDL_PIXELFORMAT_ARGB8888, SDL_TEXTUREACCESS_STREAMING, nw, nh);
    // The old texture is destroyed only after the new one exists, so a failure leaves it and its
    // recorded size usable.
    if (!t) {
        std::fprintf(stderr, "kestravin: SDL_CreateTexture %dx%d failed: %s\n", nw, nh, SDL_GetError());
        return -1;
    }
    SDL_SetTextureScaleMode(t, g_video_aa ? SDL_ScaleModeLinear : SDL_ScaleModeNearest);
    if (sdl_texture)
        SDL_DestroyTexture(sdl_texture);
    sdl_texture = t;
    sdl_texture_width = nw;
    sdl_texture_height = nh;
    return 0;
}

bool ensure_sdl_pixel_buf_capacity(size_t n)
{
    if (sdl_pixel_buf_capacity >= n)
        return true;
    // realloc leaves the old block alone when it fails, so its result is kept apart until it is
    // known to be good; the buffer and its capacity still match then.
    void* p = std::realloc(sdl_pixel_buf, n * sizeof(uint32_t));
    if (!p) {
        std::fprintf(stderr, "kestravin: failed to allocate %zu present pixels\n", n);
        return false;
    }
    sdl_pixel_buf = static_cast<uint32_t*>(p);
    sdl_pixel_buf_capacity = n;
    return true;
}

// ---- the window icon ------------------------------------------------------------------------

const char* psx_window_icon_path(const char* argv0)
{
    static std::string s_path;
    static bool s_done = false;
    // The search runs once. Later calls return the first answer whatever argv0 they bring, and an
    // empty text when no file was found.
    if (s_done)
        return s_path.c_str();
    s_done = true;
    const fs::path base = exe_dir_from_argv(argv0);
    for (const fs::path& c : {base / "assets" / "kestravin.png", base / "kestravin.png",
                              base / ".." / "assets" / "kestravin.png"}) {
        // With an error code passed in, a path that cannot be examined counts as not found instead
        // of throwing.
        std::error_code ec;
        if (fs::is_regular_file(c, ec)) {
            s_path = c.string();
            break;
        }
    }
    return s_path.c_str();
}

void psx_apply_window_icon(SDL_Window* window, const char* argv0)
{
    const char* path = psx_window_icon_path(argv0);
    if (!window || !*path)
        return;
    // Opened at its end, so that the position is the file's size; the read below has to seek back
    // to the start.
    std::ifstream f(path, std::ios::binary | std::ios::ate);
    const std::streamoff size = f ? static_cast<std::streamoff>(f.tellg()) : 0;
    if (size < 1)
        return;
    std::vector<unsigned char> bytes(static_cast<size_t>(size));
    f.seekg(0);
    if (!f.read(reinterpret_cast<char*>(bytes.data()), size))
        return;
    int w = 0, h = 0, channels = 0;
    // The final 4 asks for RGBA whatever the PNG holds, which the surface's 32 bits and pitch of 4
    // * w depend on.
    unsigned char* px = stbi_load_from_memory(bytes.data(), static_cast<int>(size), &w, &h, &channels, 4);
    if (!px)
        return;
    // The surface borrows px without copying it, so the pixels are freed only after the surface is
    // gone.
    SDL_Surface* s = SDL_CreateRGBSurfaceWithFormatFrom(px, w, h, 32, 4 * w, SDL_PIXELFORMAT_RGBA32);
    if (s) {
        SDL_SetWindowIcon(window, s);
        SDL_FreeSurface(s);
    }
    stbi_image_free(px);
}
}
