// A hidden SDL window able to carry the renderer's context, made once per
// test process (the GL tests run under the virtual display), and the
// context's facts as the driver reports them.
#pragma once

#include <gtest/gtest.h>

#include <string>

#include <SDL.h>

#include "render/gl/gl_renderer.h"

namespace kv_gl_test {

inline SDL_Window* window()
{
    static SDL_Window* w = [] {
        if (SDL_InitSubSystem(SDL_INIT_VIDEO) != 0)
            return static_cast<SDL_Window*>(nullptr);
        gl_renderer_request_context_attributes();
        return SDL_CreateWindow("kestravin GL test", SDL_WINDOWPOS_UNDEFINED, SDL_WINDOWPOS_UNDEFINED, 640, 480,
                                SDL_WINDOW_OPENGL | SDL_WINDOW_HIDDEN);
    }();
    return w;
}

// Resizes the test window and waits (up to half a second) until the
// drawable has the new size.
inline void resize_window(int w, int h)
{
    SDL_SetWindowSize(window(), w, h);
    int dw = 0, dh = 0;
    for (int i = 0; i < 100 && (dw != w || dh != h); i++) {
        SDL_PumpEvents();
        SDL_GL_GetDrawableSize(window(), &dw, &dh);
        if (dw != w || dh != h)
            SDL_Delay(5);
    }
}

// init's printed lines and its result.
struct Init {
    int ok;
    std::string out;
};

inline Init init_context()
{
    testing::internal::CaptureStdout();
    const int ok = gl_renderer_init_context(window());
    return {ok, testing::internal::GetCapturedStdout()};
}

}  // namespace kv_gl_test
