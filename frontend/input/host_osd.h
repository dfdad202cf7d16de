// The on-screen display's entry points. Text messages, the status line and
// the OSD's own images show nothing in this build; what the SDL-renderer
// present path does draw through here is the save-state menu's image (and
// the rewind strip's, which is never open), scaled over the frame.
//
// Emulation thread only.
#pragma once

#include <cstdint>

#include <SDL.h>

extern "C" {

// A message for ms milliseconds; the texts are part of the interface.
void host_osd_push(const char* text, int ms);
void host_osd_set_status(const char* text);
void host_osd_set_diagnostics(void);
void host_osd_show_volume(void);
void host_osd_present_done(void);
// The OSD's images: none (null, 0 x 0, result 0).
int host_osd_image(const uint32_t** pixels, int* width, int* height);
int host_osd_volume_image(const uint32_t** pixels, int* width, int* height);
// 1 while the rewind view or the save-state menu wants to be drawn.
int host_osd_needs_present(void);

// Draws the rewind strip and the save-state menu over what renderer holds
// (its logical size, else its output size; 640 x 480 when neither is
// known). Nothing for a null renderer.
void host_osd_draw_sdl(SDL_Renderer* renderer);

// Draws a width x height image of 32-bit ARGB pixels (rows without
// padding) at (0, y), dst_w x dst_h (the image's size for values of 0 or
// less), through the streaming texture in *texture: reused when it was
// made for this size on this renderer, else made anew (ARGB8888, blended).
// A texture that cannot be made draws nothing.
void sdl_blit_argb(SDL_Renderer* renderer, SDL_Texture** texture, int* texture_w, int* texture_h,
                   const uint32_t* pixels, int width, int height, int y, int dst_w, int dst_h);

}  // extern "C"
