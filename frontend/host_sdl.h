// The one thin layer between the frontend and SDL2, which stands in for the
// SDL3 calls the presentation is written against. The differences it hides:
// SDL2 names displays by index (SDL3 by id), has no per-display pixel
// density (a display mode is in pixels already), sets the logical
// presentation as a logical size that SDL2 always letterboxes, names the
// high-density window flag "allow high DPI", and copies textures with
// integer rectangles.
#pragma once

#include <SDL.h>

// Display of a window (the primary one, index 0, when SDL cannot tell or
// there is no window); -1 when there is no display at all.
inline int host_sdl_display_of(SDL_Window* window)
{
    if (SDL_GetNumVideoDisplays() < 1)
        return -1;
    const int i = window ? SDL_GetWindowDisplayIndex(window) : 0;
    return i < 0 ? 0 : i;
}

// Letterboxed logical presentation of w x h; 0 x 0 switches to pixel
// coordinates of the output. Setting what is already set does nothing (the
// software present asks for pixel coordinates every frame).
inline int host_sdl_set_logical_presentation(SDL_Renderer* r, int w, int h)
{
    int cw = 0, ch = 0;
    SDL_RenderGetLogicalSize(r, &cw, &ch);
    if (cw == w && ch == h)
        return 0;
    return SDL_RenderSetLogicalSize(r, w, h);
}

// The renderer's output in pixels; false when unknown.
inline bool host_sdl_output_size(SDL_Renderer* r, int* w, int* h)
{
    return SDL_GetRendererOutputSize(r, w, h) == 0 && *w > 0 && *h > 0;
}

inline int host_sdl_set_render_vsync(SDL_Renderer* r, int on) { return SDL_RenderSetVSync(r, on ? 1 : 0); }

// The window flag that asks for a high pixel density back buffer.
inline constexpr Uint32 k_host_sdl_high_pixel_density = SDL_WINDOW_ALLOW_HIGHDPI;
