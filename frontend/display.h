// Internal resolution and the host window: the internal-resolution presets
// and their parser, the supersampling parser, the rule that turns a wanted
// number of lines into the integer render scale, the host display's pixel
// height, the default window size, windowed / borderless / exclusive
// fullscreen, the probe of the panel's refresh, and the SDL renderer, its
// streaming texture and the CPU image of the software present path (both
// only grow). Emulation thread only.
#pragma once

#include <cstddef>
#include <cstdint>

#include <SDL.h>

#include "enhance/pgxp_hooks.h"

extern "C" {

// ---- internal-resolution presets ---------------------------------------------------
// Lines: 1 native (scale 1), -1 the host display's height, 0 no request,
// 2 and more a target number of output lines.
typedef struct PsxIrPreset {
    const char* key;
    const char* label;
    int32_t lines;
} PsxIrPreset;
extern const PsxIrPreset k_psx_ir_presets[8];

// A preset key (any letter case) or 2..8640 decimal lines; 0 when refused.
int psx_ir_parse(const char* text, int32_t* lines);
// The environment variable name parsed so into *lines; a text that is not
// understood is reported on standard error and changes nothing.
void psx_ir_read_switch(const char* name, int32_t* lines);
// The preset label of lines, or null.
const char* psx_ir_label_for(int32_t lines);
// "1.0".."4.0" (optional fraction of which three digits count, optional
// "x") in thousandths; 0 when refused.
int32_t psx_ss_parse_milli(const char* text);
// The integer scale (>= 1, at most max_scale) that reaches the requested
// lines from the reference lines.
int32_t psx_resolve_internal_scale_ss(int32_t request, int32_t reference_lines, int32_t display_height,
                                      int32_t max_scale, int32_t ss_milli);

// ---- video settings ----------------------------------------------------------------------
extern int32_t g_video_internal_res;      // lines; 0 = none
extern int32_t g_video_internal_res_env;  // PSX_INTERNAL_RESOLUTION; nonzero wins
// The player chose the resolution (settings.toml's preset or supersampling):
// a plugin's request then does not replace it.
extern uint8_t g_video_internal_res_chosen;
extern int32_t g_video_ref_lines;         // lines of the native picture; below 1 counts as 240
extern int32_t g_video_ss_milli;          // supersampling in thousandths; 1000 = off
extern int32_t g_video_scale;             // the integer internal render scale
extern int32_t g_video_requested_scale;
extern uint8_t g_video_scale_applies;
extern uint8_t g_video_aa;                // smoothing: the texture scale mode (0 nearest, 1 linear)
extern int32_t g_video_aspect_num, g_video_aspect_den;
extern int32_t g_video_win_w;             // requested window width; 0 = choose
extern int32_t g_logical_w;
extern int32_t g_video_depth24_trailing_margin;
extern int32_t g_video_texfilter;         // 0 nearest, 1 bilinear, 2 xBR
extern int32_t g_video_post_aa;           // post antialiasing: 0 off, 1 FXAA, 2 FXAA HQ
extern float g_video_bloom;               // bloom strength, 0 off
extern char g_video_post_shader[4096];    // the user's post-effect preset (a whole path), empty for none
// Precision geometry as configured (game.toml, then settings.toml), and
// whether a netplay game was asked for; start-up arms it once per game.
extern PGXPSessionRequest g_video_pgxp_request;
extern int32_t g_video_screen;            // screen-colour model: 0 raw, 1 CRT, 2 composite, 3 trinitron
// The OpenGL renderer's options as configured; start-up hands them over
// after its environment switches.
extern uint8_t g_video_pgxp_depth_buffer;
extern uint8_t g_video_fmv_chroma;
extern int32_t g_video_texture_lod;
extern int32_t g_video_aniso;
extern uint8_t g_video_accurate_blending;
extern int32_t g_video_dithering;
extern uint8_t g_video_pgxp_color_correction;
extern int32_t g_video_pgxp_seam;
extern float g_video_pgxp_depth_threshold;

// Stores the scale for the picked request (environment, else the setting)
// against display_height; leaves the scale alone without a request.
void apply_internal_resolution(int32_t display_height);
// The pixel height of the window's display (the primary one without a
// window); 0 when unknown.
int32_t psx_sdl_display_pixel_height(SDL_Window* window);

// ---- the window ---------------------------------------------------------------------------
// The default window size: a positive width is kept at least 640 and within
// the usable area; 0 chooses num x (k x 240) / den with k = usable height /
// 360 (at least 2). usable_w or usable_h of 0 or less: unknown.
void clamp_window_aspect_in(int32_t usable_w, int32_t usable_h, int32_t* width, int32_t* height, int32_t num,
                            int32_t den);
// The same against the primary display's usable bounds.
void clamp_window_aspect(int32_t* width, int32_t* height, int32_t num, int32_t den);

typedef struct PsxWindowFullscreen {
    int32_t mode;  // 0 windowed, 1 borderless fullscreen, 2 exclusive fullscreen
    int32_t windowed_x, windowed_y;
    int32_t windowed_w, windowed_h;
    bool was_maximised;
    bool was_bordered;
    bool was_resizable;
    bool cursor_was_visible;
} PsxWindowFullscreen;
extern PsxWindowFullscreen s_window_fullscreen;
// 0 done or unchanged, -1 on failure (a null window or a mode above 2 too).
int psx_window_fullscreen_set(SDL_Window* window, int mode);

// ---- the software present's SDL objects ---------------------------------------------------
extern SDL_Window* sdl_window;
extern SDL_Window* s_headless_gl_window;  // "--headless-opengl": the hidden window of the context
extern SDL_Renderer* sdl_renderer;
extern SDL_Texture* sdl_texture;
extern int32_t sdl_texture_width, sdl_texture_height;
extern uint32_t* sdl_pixel_buf;
extern size_t sdl_pixel_buf_capacity;  // pixels

// The SDL 2D renderer with SDL's default driver; flags >= 2 turn vsync on.
SDL_Renderer* psx_sdl_create_renderer(SDL_Window* window, int present_flags);
// 0 when a texture of at least w x h exists (grown, never shrunk); -1 on failure.
int ensure_sdl_present_texture(int32_t w, int32_t h);
// true when the CPU image holds n pixels.
bool ensure_sdl_pixel_buf_capacity(size_t n);

// ---- the window icon ------------------------------------------------------------------------
// The icon file beside the executable (computed once), or an empty text.
const char* psx_window_icon_path(const char* argv0);
void psx_apply_window_icon(SDL_Window* window, const char* argv0);

}  // extern "C"
