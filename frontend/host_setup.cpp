// Host renderer, window and audio set-up at start.
//
// The back end is installed before the window exists; an OpenGL request
// gets the OpenGL table at once, on its software twins, and its window
// then opens with a GL context in place of the SDL 2D renderer. Any way
// the context cannot come up (no display, a failed init) asks the renderer
// layer again, which answers with the fallback line and the software back
// end, and the run goes on presenting through the SDL renderer. Dynamic
// resolution is set up once the context is there (frontend/dynres). The
// texture pack opens last, headless or not, so that dumping works in
// headless runs too; its failure is reported and the run goes on.
#include "frontend/host_setup.h"

#include <cstdio>
#include <cstdlib>
#include <cstring>

#include <SDL.h>

#include "enhance/hd_textures.h"
#include "frontend/audio/host_audio.h"
#include "frontend/display.h"
#include "frontend/dynres.h"
#include "frontend/host_sdl.h"
#include "frontend/input/input_map.h"
#include "frontend/input/port_players.h"
#include "frontend/launch_options.h"
#include "frontend/mod_host.h"
#include "frontend/netplay_launch.h"
#include "frontend/pacing.h"
#include "frontend/port_settings.h"
#include "frontend/presentation.h"
#include "frontend/startup.h"
#include "render/gl/gl_postfx.h"
#include "render/gl/gl_renderer.h"
#include "runtime/core/gte_enhance.h"
#include "runtime/gpu/gpu.h"
#include "runtime/gpu/gpu_renderer.h"
#include "runtime/spu/spu.h"

namespace {

// The largest internal scale of the installed back end: OpenGL allocates
// up to 32, the others 4. A requested OpenGL renderer that this build
// answers with the software one gets the software limit, so that a larger
// scale is reported rather than cut silently by the rasteriser.
int32_t scale_limit() { return gr_backend() == GR_BACKEND_OPENGL ? 32 : 4; }

// Window sizes the window-size variables may ask for.
constexpr int32_t k_window_min_w = 640, k_window_max_w = 7680;
constexpr int32_t k_window_min_h = 480, k_window_max_h = 4320;

// The staging image of the largest 24-bit frame: 640 x 576 pixels.
constexpr size_t k_stage_pixels = 640u * 576u;

// The scale the installed back end can draw, with the line that reports a
// cut.
int32_t limit_scale(int32_t scale)
{
    if (scale <= scale_limit())
        return scale;
    std::printf("kestravin: supersampling %dx clamped to %dx (%s maximum)\n", scale, scale_limit(),
                g_video_renderer == 2 ? "vulkan" : "software");
    return scale_limit();
}

// No OpenGL context this run: asked again, the renderer layer prints the
// fallback line and installs software, which then draws at its own scale.
void fall_back_to_software()
{
    gl_backend_withdraw();
    gr_set_backend(GR_BACKEND_OPENGL);
    // A netplay game's simulation stays at native scale on every peer.
    const bool netplay = netplay_present_any();
    netplay_present_gl_down();
    gr_set_scale(netplay ? 1 : limit_scale(g_video_requested_scale));
    g_video_scale = gr_scale();
}

// The OpenGL renderer on the window; false when it fell back.
bool start_gl_renderer(SDL_Window* window)
{
    gl_renderer_set_swap_interval(present_effective_swap_interval());
    if (g_video_scale_applies)
        gl_renderer_set_dynamic_resolution(dynres_requested());
    g_gl_active = static_cast<uint8_t>(gl_renderer_init_context(window));
    dynres_setup();
    if (!g_gl_active) {
        fall_back_to_software();
        return false;
    }
    g_video_scale = gr_scale();
    if (g_frame_interpolation && g_guest_frame_period_ms > 0.0)
        gl_renderer_set_interpolation(1, g_host_refresh_hz, g_frame_interpolation_fps, 1000.0 / g_guest_frame_period_ms,
                                      0);
    return true;
}

// "--headless-opengl": a hidden window whose context runs the OpenGL back
// end of a headless run; it is that or nothing.
bool set_up_hidden_gl()
{
    if (SDL_InitSubSystem(SDL_INIT_VIDEO) != 0) {
        std::fprintf(stderr, "kestravin: hidden OpenGL SDL init failed: %s\n", SDL_GetError());
        return false;
    }
    gl_renderer_request_context_attributes();
    s_headless_gl_window = SDL_CreateWindow("kestravin hidden OpenGL validation", SDL_WINDOWPOS_UNDEFINED,
                                            SDL_WINDOWPOS_UNDEFINED, 640, 480, SDL_WINDOW_OPENGL | SDL_WINDOW_HIDDEN);
    if (!s_headless_gl_window) {
        std::fprintf(stderr, "kestravin: hidden OpenGL window failed: %s\n", SDL_GetError());
        SDL_Quit();
        return false;
    }
    gl_renderer_set_swap_interval(0);
    g_gl_active = static_cast<uint8_t>(gl_renderer_init_context(s_headless_gl_window));
    if (g_gl_active && gr_backend() == GR_BACKEND_OPENGL &&
        (SDL_GetWindowFlags(s_headless_gl_window) & SDL_WINDOW_HIDDEN)) {
        g_video_scale = gr_scale();
        std::printf("kestravin: hidden OpenGL headless enabled (backend=opengl hidden=1 audio=0 controllers=0)\n");
        return true;
    }
    std::fputs("kestravin: hidden OpenGL validation unavailable; refusing fallback\n", stderr);
    gl_renderer_shutdown();
    g_gl_active = 0;
    SDL_DestroyWindow(s_headless_gl_window);
    s_headless_gl_window = nullptr;
    SDL_Quit();
    return false;
}

void read_video_switches()
{
    const char* v;
    psx_ir_read_switch("PSX_INTERNAL_RESOLUTION", &g_video_internal_res_env);
    if ((v = std::getenv("PSX_SUPERSAMPLE")) && *v) {
        const int32_t milli = psx_ss_parse_milli(v);
        if (milli)
            g_video_ss_milli = milli;
        else
            std::fprintf(stderr, "kestravin: PSX_SUPERSAMPLE=%s not understood (1.0..4.0)\n", v);
    }
    if ((v = std::getenv("PSX_AA_MODE")) && *v) {
        if (!std::strcmp(v, "off"))
            g_video_post_aa = 0;
        else if (!std::strcmp(v, "fxaa"))
            g_video_post_aa = 1;
        else if (!std::strcmp(v, "fxaa_hq"))
            g_video_post_aa = 2;
        else
            std::fprintf(stderr, "kestravin: PSX_AA_MODE=%s not understood (off, fxaa, fxaa_hq)\n", v);
    }
    if (g_video_ss_milli != 1000)
        std::printf("kestravin: supersample %.3gx on the internal-resolution target\n", g_video_ss_milli / 1000.0);
}

// The renderer options' environment switches over the configured values:
// on/off switches and integers as read, the threshold when it is a number.
void read_renderer_switches()
{
    const char* v;
    const auto on_off = [&v](const char* name, uint8_t* to) {
        if ((v = std::getenv(name)))
            *to = v[0] && v[0] != '0';
    };
    const auto integer = [&v](const char* name, int32_t* to) {
        if ((v = std::getenv(name)) && *v)
            *to = std::atoi(v);
    };
    on_off("PSX_PGXP_DEPTH", &g_video_pgxp_depth_buffer);
    on_off("PSX_PGXP_COLOR", &g_video_pgxp_color_correction);
    integer("PSX_PGXP_SEAM", &g_video_pgxp_seam);
    on_off("PSX_FMV_CHROMA", &g_video_fmv_chroma);
    integer("PSX_TEXTURE_LOD", &g_video_texture_lod);
    integer("PSX_ANISO", &g_video_aniso);
    on_off("PSX_ACCURATE_BLENDING", &g_video_accurate_blending);
    integer("PSX_DITHERING", &g_video_dithering);
    if ((v = std::getenv("PSX_PGXP_DEPTH_THRESHOLD")) && *v) {
        char* end = nullptr;
        const double t = std::strtod(v, &end);
        if (end != v)
            g_video_pgxp_depth_threshold = static_cast<float>(t);
    }
}

// The render and present threads' switches over the configured values;
// counts below 1 take their defaults.
void read_thread_switches()
{
    const char* v;
    if ((v = std::getenv("PSX_RENDER_THREAD")))
        g_render_thread = v[0] && v[0] != '0';
    if ((v = std::getenv("PSX_PRESENT_THREAD")))
        g_present_thread = v[0] && v[0] != '0';
    if ((v = std::getenv("PSX_PRESENT_THREAD_SLOTS")) && *v) {
        const int n = std::atoi(v);
        g_present_thread_slots = n < 1 ? 3 : n;
    }
    if ((v = std::getenv("PSX_RENDER_THREAD_FRAMES")) && *v) {
        const int n = std::atoi(v);
        g_render_thread_frames = n < 1 ? 2 : n;
    }
}

// The renderer options in the renderer's order. Movie chroma smoothing is
// kept as configured: the renderer has no chroma pass yet.
void apply_renderer_options()
{
    read_renderer_switches();
    gl_renderer_set_pgxp_depth(g_video_pgxp_depth_buffer);
    gl_renderer_set_texture_lod(g_video_texture_lod, g_video_aniso);
    gl_renderer_set_accurate_blending(g_video_accurate_blending);
    gl_renderer_set_dithering(g_video_dithering);
    gl_renderer_set_pgxp_color_perspective(g_video_pgxp_color_correction);
    gl_renderer_set_pgxp_seam(g_video_pgxp_seam);
    gl_renderer_set_pgxp_depth_threshold(g_video_pgxp_depth_threshold);
    gl_renderer_set_fmv_chroma_smoothing(g_video_fmv_chroma);
    gl_renderer_set_post_aa(g_video_post_aa);
    gl_renderer_set_bloom(g_video_bloom);
    gl_renderer_set_post_shader(g_video_post_shader);
    gl_renderer_set_scanlines(g_video_scanlines, g_video_scanline_strength);
    if (std::getenv("PSX_GL_TEXWIN_BATCH"))
        gl_renderer_set_texture_window_batching(launch_env_on("PSX_GL_TEXWIN_BATCH"));
    read_thread_switches();
}

// PS1_TOLVANE_HD_TEXTURE_ROOT names the pack; replacement and dumping are
// on when their switches start with "1".
void set_up_hd_textures()
{
    if (const char* root = std::getenv("PS1_TOLVANE_HD_TEXTURE_ROOT")) {
        auto on = [](const char* name) {
            const char* v = std::getenv(name);
            return v && v[0] == '1';
        };
        char err[512];
        if (!gpu_hd_textures_configure(root, on("PS1_TOLVANE_HD_REPLACEMENTS"), on("PS1_TOLVANE_HD_DUMP"), err,
                                       sizeof err))
            std::fprintf(stderr, "TOLVANE_TEXTURES failed: %s\n", err);
    }
    GpuHdTextureDiag d;
    gpu_hd_textures_get_diag(&d);
    std::printf("TOLVANE_RENDERER geometry=%d perspective=%d cpu_tracking=%d color=%d lod=%d aniso=%d hd_active=%d "
                "replacements=%d dump=%d replacement_count=%zu\n",
                int(gte_geometry_correction_enabled()), gpu_texture_correction_enabled(),
                int(g_video_pgxp_request.cpu_tracking), int(g_video_pgxp_color_correction), int(g_video_texture_lod),
                int(g_video_aniso), d.active, d.replacements, d.dump, size_t(d.replacement_count));
    std::fflush(stdout);
}

// The headless road: the audio pumps, nothing else. A run that fell back
// to it has said why in its own line already.
void set_up_headless(bool announce)
{
    audio_trace_init();
    psx_audio_install_pumps();
    if (announce)
        std::printf("kestravin: headless frontend enabled\n");
}

// SDL falls back to its window-less drivers when no display server answers;
// only when they were asked for by name do they count as a display.
bool no_real_display()
{
    const char* driver = SDL_GetCurrentVideoDriver();
    if (!driver || (std::strcmp(driver, "offscreen") != 0 && std::strcmp(driver, "dummy") != 0))
        return false;
    const char* asked = std::getenv("SDL_VIDEODRIVER");
    return !(asked && std::strcmp(asked, driver) == 0);
}

}  // namespace

void host_window_size(int32_t* w, int32_t* h)
{
    *w = g_video_win_w;
    clamp_window_aspect(w, h, g_video_aspect_num, g_video_aspect_den);
    const char* ws = std::getenv("PS1_TOLVANE_WINDOW_WIDTH");
    const char* hs = std::getenv("PS1_TOLVANE_WINDOW_HEIGHT");
    if (!ws || !hs)
        return;
    const int32_t ew = std::atoi(ws), eh = std::atoi(hs);
    if (ew >= k_window_min_w && ew <= k_window_max_w && eh >= k_window_min_h && eh <= k_window_max_h) {
        *w = ew;
        *h = eh;
    } else {
        std::fprintf(stderr,
                     "kestravin: window size %s x %s outside %d..%d x %d..%d (PS1_TOLVANE_WINDOW_WIDTH, "
                     "PS1_TOLVANE_WINDOW_HEIGHT); using %d x %d\n",
                     ws, hs, k_window_min_w, k_window_max_w, k_window_min_h, k_window_max_h, *w, *h);
    }
}

void host_setup_renderer_and_gpu()
{
    if (g_headless_opengl)
        g_video_renderer = 1;
    if (g_video_renderer == 2) {
        std::printf("kestravin: Vulkan renderer is not available in this build (PSX_ENABLE_VULKAN=OFF); using "
                    "OpenGL instead.\n");
        g_video_renderer = 1;
    }
    const int backend = (g_headless && !g_headless_opengl) ? 0 : g_video_renderer;
    // Precision geometry's request says whether this is a netplay game.
    const bool netplay = g_video_pgxp_request.netplay != 0;
    netplay_present_reset();
    if (netplay) {
        netplay_present_choose_backend(backend);
    } else {
        gr_set_backend(backend);
        const char* suffix = g_headless_opengl                       ? " (hidden context)"
                             : (g_headless && g_video_renderer != 0) ? " (headless)"
                                                                      : "";
        std::printf("kestravin: renderer backend requested: %s%s\n",
                    backend == 2 ? "vulkan" : backend == 1 ? "opengl" : "software", suffix);
    }
    g_fullscreen = tolvane_port.number("fullscreen", g_fullscreen);
    g_fullscreen = g_fullscreen < 0 ? 0 : g_fullscreen > 2 ? 2 : g_fullscreen;
    gpu_init();

    read_video_switches();
    apply_internal_resolution(psx_sdl_display_pixel_height(nullptr));
    if (g_video_scale < 1)
        g_video_scale = 1;
    dynres_read_switches();
    const int32_t scale = limit_scale(g_video_scale);
    g_video_scale_applies = 1;
    gr_set_scale(netplay ? netplay_present_scale(scale) : scale);
    g_video_requested_scale = scale;
    g_video_scale = gr_scale();

    if (const char* v = std::getenv("PSX_TEXTURE_FILTER"); v && *v)
        g_video_texfilter = std::atoi(v);
    gr_set_texture_filter(g_mod_texfilter >= 0 ? g_mod_texfilter : g_video_texfilter);
    const PGXPSessionChoice pgxp = psx_pgxp_session_arm(nullptr, &g_video_pgxp_request, nullptr);
    std::printf("TOLVANE_PRECISION geometry=%d perspective=%d cpu_tracking=%d culling=%d\n", pgxp.geometry_correction,
                pgxp.perspective_texturing, pgxp.cpu_tracking, pgxp.culling);
    std::fflush(stdout);
    apply_renderer_options();
    gl_renderer_set_display_aspect(g_video_aspect_num, g_video_aspect_den);
    gpu_set_screen_kind(static_cast<uint32_t>(g_video_screen));

    const int32_t lines = g_video_internal_res_env ? g_video_internal_res_env : g_video_internal_res;
    if (lines != 0) {
        char own[24];
        const char* label = psx_ir_label_for(lines);
        if (!label) {
            std::snprintf(own, sizeof own, "%d lines", lines);
            label = own;
        }
        const int32_t ref = g_video_ref_lines < 1 ? 240 : g_video_ref_lines;
        if (g_video_requested_scale < 2 && lines == -1)
            std::printf("kestravin: internal resolution %s (reference %d lines): measured when the game window opens\n",
                        label, ref);
        else
            std::printf("kestravin: internal resolution %s (reference %d lines): %dx requested\n", label, ref,
                        g_video_requested_scale);
    }
    if (g_video_requested_scale > 1 || g_video_texfilter)
        std::printf("kestravin: supersampling %dx (antialiasing %s, texture filter %s)\n", g_video_requested_scale,
                    g_video_aa ? "on" : "off", g_video_texfilter ? "bilinear" : "nearest");
    if (g_video_screen != 0)
        std::printf("kestravin: screen-colour model %s\n",
                    g_video_screen == 1 ? "crt" : g_video_screen == 2 ? "composite" : "trinitron");
}

bool host_setup_window_and_audio(const char* argv0, const std::string& window_title)
{
    if (g_headless) {
        set_up_headless(!g_headless_opengl);
        if (g_headless_opengl && !set_up_hidden_gl())
            return false;
        set_up_hd_textures();
        return true;
    }

    SDL_SetHint(SDL_HINT_RENDER_SCALE_QUALITY, g_video_aa ? "1" : "0");
    SDL_SetHint(SDL_HINT_JOYSTICK_ALLOW_BACKGROUND_EVENTS, "1");
    SDL_SetHint(SDL_HINT_JOYSTICK_HIDAPI, "1");
    SDL_SetHint(SDL_HINT_JOYSTICK_RAWINPUT, "0");
    SDL_SetHintWithPriority("SDL_JOYSTICK_ENHANCED_REPORTS", "1", SDL_HINT_OVERRIDE);
    SDL_SetHint(SDL_HINT_JOYSTICK_HIDAPI_XBOX, "1");
    const Uint32 wanted = SDL_INIT_VIDEO | SDL_INIT_GAMECONTROLLER;
    const bool ok = SDL_WasInit(wanted) == wanted || SDL_InitSubSystem(wanted) == 0;
    if (!ok || no_real_display()) {
        // No display at all: the run goes on without a window.
        std::printf("kestravin: no display available (%s); running headless\n",
                    ok ? "no display server" : SDL_GetError());
        if (ok)
            SDL_QuitSubSystem(SDL_INIT_VIDEO);
        g_headless = 1;
        set_up_headless(false);
        if (gr_backend() == GR_BACKEND_OPENGL)
            fall_back_to_software();
        set_up_hd_textures();
        return true;
    }

    // Input: the mapping files, player 1's deadzone as the common axis
    // threshold, then the port settings' players, which bind the gamepads.
    load_input_config(argv0);
    controller_deadzone = g_players[0].deadzone;
    tolvane_apply_players();

    psx_audio_open_device();

    const bool opengl = gr_backend() == GR_BACKEND_OPENGL;
    Uint32 flags = SDL_WINDOW_RESIZABLE;
    if (opengl) {
        gl_renderer_request_context_attributes();
        flags |= SDL_WINDOW_OPENGL;
    }
    if (g_hidden_window) {
        g_fullscreen = 0;
        flags |= SDL_WINDOW_HIDDEN;
    }
    int32_t w = 0, h = 0;
    host_window_size(&w, &h);
    sdl_window = SDL_CreateWindow(window_title.c_str(), SDL_WINDOWPOS_UNDEFINED, SDL_WINDOWPOS_UNDEFINED, w, h, flags);
    if (!sdl_window) {
        std::fprintf(stderr, "SDL_CreateWindow failed: %s\n", SDL_GetError());
        return false;
    }
    psx_apply_window_icon(sdl_window, argv0);
    s_window_fullscreen = PsxWindowFullscreen{0, 0, 0, 0, 0, false, true, true, true};
    if (psx_window_fullscreen_set(sdl_window, g_fullscreen) != 0)
        std::fprintf(stderr, "Fullscreen setup failed: %s\n", SDL_GetError());
    refresh_host_display_cadence(1, 1);

    if (!opengl || !start_gl_renderer(sdl_window)) {
        SDL_SetHint(SDL_HINT_RENDER_DRIVER, "opengl");
        sdl_renderer = psx_sdl_create_renderer(sdl_window, present_effective_swap_interval() ? 3 : 1);
        if (!sdl_renderer)
            sdl_renderer = SDL_CreateRenderer(sdl_window, -1, 0);
        if (!sdl_renderer) {
            std::fprintf(stderr, "SDL_CreateRenderer failed: %s\n", SDL_GetError());
            return false;
        }
        const int32_t logical_h = 480 * (netplay_present_any() ? 1 : g_video_scale);
        g_logical_w = g_video_aspect_num * logical_h / g_video_aspect_den;
        host_sdl_set_logical_presentation(sdl_renderer, g_logical_w, logical_h);
    }
    GlScaleInfo gl;
    if (g_gl_active && gl_renderer_scale_info(&gl))
        std::printf("TOLVANE_DISPLAY renderer=opengl requested_scale=%d effective_scale=%d drawable=%dx%d max_scale=%d "
                    "clamp_reason=%d\n",
                    gl.requested_scale, gl.effective_scale, gl.drawable_w, gl.drawable_h, gl.gl_max_scale,
                    gl.gl_clamp_reason);
    else
        std::printf("TOLVANE_DISPLAY renderer=%d requested_scale=%d\n", g_video_renderer, g_video_requested_scale);
    std::fflush(stdout);
    set_up_hd_textures();

    const int32_t s = netplay_present_any() ? 1 : g_video_scale < 4 ? g_video_scale : 4;
    if (!ensure_sdl_pixel_buf_capacity(size_t(s) * s * k_stage_pixels)) {
        std::fprintf(stderr, "failed to allocate %dx staging buffer\n", s);
        return false;
    }
    const int32_t t = netplay_present_any() ? 1 : g_video_scale;
    if (!g_gl_active && ensure_sdl_present_texture(640 * t, 576 * t) != 0) {
        std::fprintf(stderr, "SDL_CreateTexture failed: %s\n", SDL_GetError());
        return false;
    }
    log_present_cadence();
    return true;
}
