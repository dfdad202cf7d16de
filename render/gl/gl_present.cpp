// Presenting through the renderer's context: a CPU-side image (the
// display the frontend builds from the CPU copy of VRAM) letterboxed into
// the window with the present program, or a black frame, then the swap.
// The window has no SDL renderer while the OpenGL back end owns it, so
// every present goes through here.
#include <algorithm>
#include <cstdint>
#include <cstdlib>
#include <cstring>

#include "render/gl/gl_internal.h"
#include "render/gl/gl_renderer.h"

// ---- present state -------------------------------------------------------------------
static int s_aspect_num = 4, s_aspect_den = 3;  // the display aspect
static float s_present_gamma = 1.0f;

namespace {

struct Rect {
    int x, y, w, h;  // from the drawable's top left
};

bool fill_screen()
{
    const char* v = std::getenv("PS1_TOLVANE_FILL_SCREEN");
    return v && v[0] == '1';
}

// The image rectangle of a num:den picture in a dw x dh drawable: fitted
// and centred, PS1_TOLVANE_OUTPUT_ASPECT's "16:9" or "21:9" in place of the
// aspect, the whole drawable when filling or for an aspect below 1.
Rect letterbox_rect_aspect(int dw, int dh, int num, int den)
{
    const char* aspect = std::getenv("PS1_TOLVANE_OUTPUT_ASPECT");
    if (aspect && !std::strcmp(aspect, "16:9"))
        num = 16, den = 9;
    else if (aspect && !std::strcmp(aspect, "21:9"))
        num = 21, den = 9;
    if (fill_screen() || num < 1 || den < 1)
        return {0, 0, dw, dh};
    int64_t w = dw, h = int64_t(dw) * den / num;
    if (dh < h) {
        h = dh;
        w = int64_t(num) * dh / den;
    }
    return {int((dw - w) / 2), int((dh - h) / 2), int(w), int(h)};
}

void clear_drawable(int dw, int dh)
{
    p_glBindFramebuffer(GL_FRAMEBUFFER, 0);
    glDisable(GL_SCISSOR_TEST);
    glViewport(0, 0, dw, dh);
    glClearColor(0.0f, 0.0f, 0.0f, 1.0f);
    glClear(GL_COLOR_BUFFER_BIT);
}

void upload_image(const uint32_t* pixels, int w, int h)
{
    p_glActiveTexture(GL_TEXTURE0);
    glBindTexture(GL_TEXTURE_2D, s_present_tex);
    if (w != s_present_w || h != s_present_h) {
        glTexImage2D(GL_TEXTURE_2D, 0, GL_RGBA8, w, h, 0, GL_BGRA, GL_UNSIGNED_BYTE, pixels);
        s_present_w = w;
        s_present_h = h;
    } else {
        glTexSubImage2D(GL_TEXTURE_2D, 0, 0, 0, w, h, GL_BGRA, GL_UNSIGNED_BYTE, pixels);
    }
}

}  // namespace

extern "C" {

void gl_renderer_present(const uint32_t* pixels, int w, int h, int aa, int force_4_3, int crop_w)
{
    if (!s_ctx || !s_raster_ok || !s_win)
        return;
    int dw = 0, dh = 0;
    SDL_GL_GetDrawableSize(s_win, &dw, &dh);
    clear_drawable(dw, dh);
    Rect r = force_4_3 ? letterbox_rect_aspect(dw, dh, 4, 3) : letterbox_rect_aspect(dw, dh, s_aspect_num, s_aspect_den);
    // A short picture keeps its own height of a 240-line frame.
    if (h >= 1 && h <= 191 && !fill_screen()) {
        const int shown = std::max(1, int(int64_t(r.h) * h / 240));
        r.y += (r.h - shown) / 2;
        r.h = shown;
    }
    float u1 = 1.0f;
    if (crop_w > 0 && crop_w < w) {
        r.w = std::max(1, int(int64_t(r.w) * crop_w / w));
        u1 = float(crop_w) / float(w);
    }

    const bool empty = !pixels || w < 1 || h < 1;
    if (!empty)
        upload_image(pixels, w, h);
    glBindTexture(GL_TEXTURE_2D, s_present_tex);
    const GLint filter = aa ? GL_LINEAR : GL_NEAREST;
    glTexParameteri(GL_TEXTURE_2D, GL_TEXTURE_MIN_FILTER, filter);
    glTexParameteri(GL_TEXTURE_2D, GL_TEXTURE_MAG_FILTER, filter);

    glViewport(r.x, dh - r.y - r.h, r.w, r.h);
    p_glUseProgram(s_present_prog);
    p_glUniform1i(s_present_uTex, 0);
    p_glUniform1f(s_present_uGamma, s_present_gamma);
    p_glUniform1i(s_present_uSharp, 0);
    p_glUniform1i(s_present_uChroma, 0);
    p_glUniform1i(s_present_uScanline, 0);
    // The image's own edges on the rectangle's edges: with clamping at the
    // texture's edge nothing bleeds in, and every output pixel samples where
    // it lies (an inset of half a texel would stretch w - 1 texels over the
    // rectangle and move the picture by up to half a texel).
    p_glUniform4f(s_present_uUvRect, 0.0f, 0.0f, empty ? 1.0f : u1, 1.0f);
    p_glBindVertexArray(s_present_vao);
    glDrawArrays(GL_TRIANGLES, 0, 3);
    p_glBindVertexArray(0);
    p_glUseProgram(0);
    glBindTexture(GL_TEXTURE_2D, 0);
    SDL_GL_SwapWindow(s_win);
}

void gl_renderer_present_blank(void)
{
    if (!s_ctx || !s_win)
        return;
    int dw = 0, dh = 0;
    SDL_GL_GetDrawableSize(s_win, &dw, &dh);
    clear_drawable(dw, dh);
    SDL_GL_SwapWindow(s_win);
}

void gl_renderer_set_display_aspect(int num, int den)
{
    s_aspect_num = num;
    s_aspect_den = den;
}

}  // extern "C"
