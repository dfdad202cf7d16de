// The on-screen display's entry points (see host_osd.h).
#include "frontend/input/host_osd.h"

#include <cmath>
#include <cstring>

#include "state/netplay.h"
#include "state/savestate.h"

namespace {

// The renderer the overlay textures were made on, and the textures.
SDL_Renderer* s_sdl_ren = nullptr;
// Each texture is kept between frames with the size it was made for; sdl_blit_argb compares the
// size and updates all three.
SDL_Texture* s_sdl_rw_tex = nullptr;
int s_sdl_rw_tw = 0, s_sdl_rw_th = 0;
SDL_Texture* s_sdl_ssm_tex = nullptr;
int s_sdl_ssm_tw = 0, s_sdl_ssm_th = 0;

int no_image(const uint32_t** pixels, int* width, int* height)
{
    // Each output is optional; those given are cleared so that the caller never reads a stale
    // image.
    if (pixels)
        *pixels = nullptr;
    if (width)
        *width = 0;
    if (height)
        *height = 0;
    return 0;
}

void target_size(SDL_Renderer* renderer, int* w, int* h)
{
    // SDL reports 0 x 0 when no logical size is set, and the output size is asked for instead.
    SDL_RenderGetLogicalSize(renderer, w, h);
    if (*w <= 0 || *h <= 0) {
        if (SDL_GetRendererOutputSize(renderer, w, h) != 0)
            *w = *h = 0;
    }
    if (*w <= 0)
        *w = 640;
    if (*h <= 0)
        *h = 480;
}

}  // namespace

extern "C" {

void host_osd_push(const char*, int) {}
void host_osd_set_status(const char*) {}
void host_osd_set_diagnostics(void) {}
void host_osd_show_volume(void) {}
void host_osd_present_done(void) {}
int host_osd_image(const uint32_t** pixels, int* width, int* height) { return no_image(pixels, width, height); }
int host_osd_volume_image(const uint32_t** pixels, int* width, int* height)
{
    return no_image(pixels, width, height);
}

int host_osd_needs_present(void) { return psx_rewind_needs_present() || psx_savestate_menu_needs_present(); }

void host_osd_draw_sdl(SDL_Renderer* renderer)
{
    if (!renderer)
        return;
    if (renderer != s_sdl_ren) {
        // Textures of another renderer went with it (SDL destroys a
        // renderer's textures with it): forget them, never destroy them.
        s_sdl_rw_tex = s_sdl_ssm_tex = nullptr;
        s_sdl_rw_tw = s_sdl_rw_th = s_sdl_ssm_tw = s_sdl_ssm_th = 0;
        // Must be set before the blits below: sdl_blit_argb compares against it to tell whether a
        // cached texture may be reused or destroyed.
        s_sdl_ren = renderer;
    }
    int W = 0, H = 0;
    target_size(renderer, &W, &H);

    const uint32_t* px = nullptr;
    int w = 0, h = 0;
    psx_rewind_overlay_image(&px, &w, &h);
    if (px && w > 0 && h > 0) {
        // Scales the strip from a 480-line screen: h = 64 on H = 960 gives 64 * 960 / 480 = 128.
        // Where the result would be under 8 lines (3840 / 480), the image's own height is used.
        const int g = int64_t(h) * H < 3840 ? h : int(int64_t(h) * H / 480);
        // The slide moves the strip up from the bottom edge: at 0, y is H and nothing shows; at
        // 0.5 with g = 128 and H = 960, y is 896; at 1 the whole strip shows.
        const int y = H - static_cast<int>(std::trunc(psx_rewind_slide() * g + 0.5));
        sdl_blit_argb(renderer, &s_sdl_rw_tex, &s_sdl_rw_tw, &s_sdl_rw_th, px, w, h, y, W, g);
    }
    // Cleared so that the strip's image cannot be taken for the menu's.
    px = nullptr;
    w = h = 0;
    // Drawn last, so the menu covers the strip, stretched over the whole target.
    if (psx_savestate_menu_overlay_image(&px, &w, &h) && px && w > 0 && h > 0)
        sdl_blit_argb(renderer, &s_sdl_ssm_tex, &s_sdl_ssm_tw, &s_sdl_ssm_th, px, w, h, 0, W, H);
}

void sdl_blit_argb(SDL_Renderer* renderer, SDL_Texture** texture, int* texture_w, int* texture_h,
                   const uint32_t* pixels, int width, int height, int y, int dst_w, int dst_h)
{
    if (!renderer || !texture || !pixels || width <= 0 || height <= 0)
        return;
    if (!*texture || *texture_w != width || *texture_h != height || renderer != s_sdl_ren) {
        // Only a texture of the current renderer is destroyed; a pointer from another one may
        // already be dead.
        if (*texture && renderer == s_sdl_ren)
            SDL_DestroyTexture(*texture);
        *texture = SDL_CreateTexture(renderer, SDL_PIXELFORMAT_ARGB8888, SDL_TEXTUREACCESS_STREAMING, width, height);
        *texture_w = *texture ? width : 0;
        *texture_h = *texture ? height : 0;
        if (!*texture)
            return;
        SDL_SetTextureBlendMode(*texture, SDL_BLENDMODE_BLEND);
    }
    void* dst = nullptr;
    int pitch = 0;
    if (SDL_LockTexture(*texture, nullptr, &dst, &pitch) != 0)
        return;
    // Copied row by row, because the texture's pitch may be wider than width * 4 bytes.
    for (int r = 0; r < height; r++)
        std::memcpy(static_cast<uint8_t*>(dst) + size_t(r) * pitch, pixels + size_t(r) * width, size_t(width) * 4);
    SDL_UnlockTexture(*texture);
    const SDL_Rect rect{0, y, dst_w > 0 ? dst_w : width, dst_h > 0 ? dst_h : height};
    SDL_RenderCopy(renderer, *texture, nullptr, &rect);
}

}  // extern "C"
