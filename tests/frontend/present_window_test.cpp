// A guest program that draws, booted on our BIOS, shown in a real window on
// a virtual display (the test runs under Xvfb): the start-up's host set-up
// opens the window and the renderer, the per-frame work paces and presents
// every vblank, and the picture of a fixed frame is read back as it is
// presented and searched for the scene. Once with the software back end,
// presented by the SDL renderer, once with the OpenGL back end, which
// presents through its own context (each in a process of its own).
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdlib>
#include <vector>

#include <GL/gl.h>
#include <GL/glext.h>
#include <SDL.h>

#include "frontend/display.h"
#include "frontend/host_setup.h"
#include "frontend/presentation.h"
#include "frontend/startup.h"
#include "frontend/vblank.h"
#include "render/gl/gl_renderer.h"
#include "runtime/core/psx_interrupts.h"
#include "runtime/core/psx_timers.h"
#include "runtime/gpu/gpu.h"
#include "tests/harness/guest_harness.h"

namespace shot {
constexpr int k_frame = 60;  // the presented frame that is read back
int presents = 0;
int w = 0, h = 0;
std::vector<uint32_t> pixels;
}  // namespace shot

extern "C" {
void __real_SDL_RenderPresent(SDL_Renderer* r);
void __wrap_SDL_RenderPresent(SDL_Renderer* r)
{
    if (++shot::presents == shot::k_frame && SDL_GetRendererOutputSize(r, &shot::w, &shot::h) == 0) {
        shot::pixels.assign(size_t(shot::w) * shot::h, 0);
        if (SDL_RenderReadPixels(r, nullptr, SDL_PIXELFORMAT_ARGB8888, shot::pixels.data(), shot::w * 4) != 0)
            shot::pixels.clear();
    }
    __real_SDL_RenderPresent(r);
}

// The OpenGL back end's frame, from its back buffer before the swap (GL's
// rows run bottom up). It swaps only when the picture changed, so the last
// swap up to the frame is the one read back.
void __real_SDL_GL_SwapWindow(SDL_Window* window);
void __wrap_SDL_GL_SwapWindow(SDL_Window* window)
{
    if (++shot::presents <= shot::k_frame) {
        SDL_GL_GetDrawableSize(window, &shot::w, &shot::h);
        std::vector<uint32_t> rows(size_t(shot::w) * shot::h);
        glReadBuffer(GL_BACK);
        glReadPixels(0, 0, shot::w, shot::h, GL_BGRA, GL_UNSIGNED_BYTE, rows.data());
        shot::pixels.resize(rows.size());
        for (int y = 0; y < shot::h; y++)
            std::copy_n(&rows[size_t(shot::h - 1 - y) * shot::w], shot::w, &shot::pixels[size_t(y) * shot::w]);
    }
    __real_SDL_GL_SwapWindow(window);
}
}

namespace {

struct Rgb {
    int r, g, b;
};

Rgb at(int x, int y)
{
    const uint32_t p = shot::pixels[size_t(y) * shot::w + x];
    return {int((p >> 16) & 0xFF), int((p >> 8) & 0xFF), int(p & 0xFF)};
}

}  // namespace

class PresentWindow : public ::testing::TestWithParam<int> {};

TEST_P(PresentWindow, TheGuestsSceneIsInTheWindow)
{
    ASSERT_NE(std::getenv("DISPLAY"), nullptr) << "run under xvfb-run";
    setenv("SDL_AUDIODRIVER", "dummy", 1);
    guest::BiosMachine m("draw_scene", "draw_scene", "gcc");
    g_headless = 0;
    g_video_renderer = GetParam();
    host_setup_renderer_and_gpu();
    interrupts_init();
    timers_init();
    ASSERT_TRUE(host_setup_window_and_audio("test_present_window", "Kestravin presentation test"));
    ASSERT_NE(sdl_window, nullptr);
    ASSERT_EQ(g_gl_active, GetParam() == 1);
    gpu_set_vblank_callback(sdl_vblank_present);
    m.run();
    gpu_set_vblank_callback(nullptr);

    EXPECT_EQ(m.out(1), 1u) << "the program drew its scene";
    if (GetParam() == 1) {
        // The scene is drawn once: after its first frames every vblank is a
        // clean repeat that is neither drawn nor swapped.
        uint64_t skipped = 0;
        gl_renderer_present_probe_take(&skipped, nullptr, nullptr, nullptr);
        EXPECT_GT(skipped, 0u);
        EXPECT_GE(skipped + uint64_t(shot::presents), uint64_t(shot::k_frame));
    } else {
        EXPECT_GE(shot::presents, shot::k_frame);
    }
    ASSERT_FALSE(shot::pixels.empty());

    // The window the start-up chose on a 1280 x 1024 screen: 640 x 480, the
    // 320 x 240 picture at twice its size.
    int ww = 0, wh = 0;
    SDL_GetWindowSize(sdl_window, &ww, &wh);
    EXPECT_EQ(ww, 640);
    EXPECT_EQ(wh, 480);
    EXPECT_EQ(shot::w, 640);
    EXPECT_EQ(shot::h, 480);

    size_t lit = 0;
    for (uint32_t p : shot::pixels)
        lit += (p & 0xFFFFFFu) != 0;
    EXPECT_GT(lit, shot::pixels.size() * 9 / 10) << "the background covers the window";

    struct Probe { int x, y; Rgb want; const char* what; } probes[] = {
        {20, 20, {0x10, 0x20, 0x40}, "background"},
        {160, 140, {0xF8, 0, 0}, "red rectangle"},
        {480, 140, {0, 0xF8, 0}, "green rectangle"},
        {320, 360, {0xF8, 0xF8, 0xF8}, "white triangle"},
        {620, 460, {0x10, 0x20, 0x40}, "background, bottom right"},
    };
    for (const auto& p : probes) {
        const Rgb c = at(p.x, p.y);
        EXPECT_NEAR(c.r, p.want.r, 12) << p.what;
        EXPECT_NEAR(c.g, p.want.g, 12) << p.what;
        EXPECT_NEAR(c.b, p.want.b, 12) << p.what;
    }
    present_host_shutdown();
}

INSTANTIATE_TEST_SUITE_P(Renderer, PresentWindow, ::testing::Values(0, 1),
                         [](const ::testing::TestParamInfo<int>& i) { return i.param ? "OpenGL" : "Software"; });
