// A guest program's 2D frame at native-wide 16:9 with HUD corners on,
// presented by the per-frame work into a window on the virtual display and
// read back from the display server: the background reaches both widened
// edges and the HUD sprites sit at them, through the OpenGL renderer's wide
// surface (its band mirrored, or in fast mode taken from the picture) and
// through the software rasteriser's wide CPU image alike.
#include <gtest/gtest.h>

#include <cstdlib>
#include <string>
#include <vector>

#include <SDL.h>

#include "enhance/widescreen.h"
#include "frontend/display.h"
#include "frontend/mod_host.h"
#include "frontend/presentation.h"
#include "render/gl/gl_renderer.h"
#include "runtime/gpu/gpu.h"
#include "runtime/gpu/gpu_renderer.h"
#include "tests/harness/guest_harness.h"
#include "tests/support/x11_grab.h"

namespace {

// 16:9 exactly: the 426-column wide picture fills it at 3x.
constexpr int k_win_w = 1280, k_win_h = 720;

struct Shot {
    int w = 0, h = 0;
    std::vector<uint32_t> rgb;
    PresentRingEntry ring{};
    uint32_t at(int x, int y) const { return rgb[size_t(y) * w + x]; }
};

bool near(uint32_t got, uint32_t want)
{
    for (int s : {16, 8, 0}) {
        const int d = int((got >> s) & 0xFF) - int((want >> s) & 0xFF);
        if (d > 24 || d < -24)
            return false;
    }
    return true;
}

struct Case {
    bool opengl, fast;
};

// Runs ws_hud on the given back end and presents its frame into a window
// of its own.
Shot present_ws_hud(Case c)
{
    const bool opengl = c.opengl;
    Shot shot;
    if (SDL_InitSubSystem(SDL_INIT_VIDEO) != 0) {
        ADD_FAILURE() << SDL_GetError();
        return shot;
    }
    if (opengl)
        gl_renderer_request_context_attributes();
    SDL_Window* win = SDL_CreateWindow("kestravin wide present", SDL_WINDOWPOS_UNDEFINED, SDL_WINDOWPOS_UNDEFINED,
                                       k_win_w, k_win_h, opengl ? SDL_WINDOW_OPENGL : 0);
    if (!win) {
        ADD_FAILURE() << SDL_GetError();
        return shot;
    }
    guest::Machine m("ws_hud", "gcc");
    testing::internal::CaptureStdout();
    if (opengl) {
        gr_set_backend(GR_BACKEND_OPENGL);
        EXPECT_EQ(gl_renderer_init_context(win), 1);
        g_gl_active = 1;
    } else {
        gr_set_backend(GR_BACKEND_SOFTWARE);
        SDL_SetHint(SDL_HINT_RENDER_DRIVER, "software");
        sdl_window = win;
    }
    testing::internal::GetCapturedStdout();
    // What start-up and a mod's aspect leave for a title with HUD corners.
    gpu_ws_set_full_2d(1);
    gpu_ws_set_nw_hud_corners(1);
    gl_renderer_set_wide_fast(c.fast ? 1 : 0);
    g_ws_native_wide = 1;
    g_video_aspect_num = 16;
    g_video_aspect_den = 9;
    gpu_ws_configure(16, 9, 0, 0, WS_MODE_NATIVE_WIDE);
    EXPECT_TRUE(m.run()) << m.error();
    present_vblank_frame();
    present_ring_get(present_ring_total() - 1, &shot.ring);
    SDL_Delay(50);
    EXPECT_TRUE(kv_test::grab_x11_window(win, &shot.w, &shot.h, &shot.rgb));

    gpu_ws_configure(4, 3, 0, 0, WS_MODE_OFF);
    gpu_ws_set_nw_hud_corners(0);
    gl_renderer_set_wide_fast(0);
    gpu_ws_set_full_2d(0);
    g_ws_native_wide = 0;
    g_video_aspect_num = 4;
    g_video_aspect_den = 3;
    if (opengl) {
        gl_renderer_shutdown();
        g_gl_active = 0;
    } else {
        SDL_DestroyTexture(sdl_texture);
        SDL_DestroyRenderer(sdl_renderer);
        sdl_texture = nullptr;
        sdl_renderer = nullptr;
        sdl_texture_width = sdl_texture_height = 0;
        sdl_window = nullptr;
    }
    gr_set_backend(GR_BACKEND_SOFTWARE);
    SDL_DestroyWindow(win);
    return shot;
}

class GuestWidePresent : public ::testing::TestWithParam<Case> {};

TEST_P(GuestWidePresent, TheHudSitsAtTheWidenedEdges)
{
    ASSERT_NE(std::getenv("DISPLAY"), nullptr) << "run under the virtual display";
    const Shot s = present_ws_hud(GetParam());
    ASSERT_EQ(s.w, k_win_w);
    ASSERT_EQ(s.h, k_win_h);
    EXPECT_EQ(s.ring.path, 2) << "presented wide";
    EXPECT_EQ(s.ring.present_width, 320 + 2 * 53);
    EXPECT_EQ(s.ring.wide_fallback, 0);

    // Wide x maps to window x at 1280 / 426, rows at 3.
    auto wx = [](double x) { return int(x * k_win_w / 426.0); };
    struct Probe {
        int x, y;
        uint32_t want;
        const char* what;
    } probes[] = {
        {2, 600, 0x0000FF, "the background at the left edge"},
        {k_win_w - 3, 600, 0x0000FF, "and at the right edge"},
        {wx(12), 48, 0xFF0000, "the red sprite (x 4) moved by -53 to wide x 4"},
        {wx(12 + 53), 48, 0x0000FF, "nothing where it was drawn"},
        {wx(308 + 106), 48, 0x00FF00, "the green sprite (x 300) moved by +53"},
        {wx(160 + 53), 324, 0xFFFFFF, "the white sprite in the middle stays"},
    };
    for (const Probe& p : probes)
        EXPECT_TRUE(near(s.at(p.x, p.y), p.want))
            << p.what << " at " << p.x << "," << p.y << ": " << std::hex << s.at(p.x, p.y) << " not " << p.want;
}

// Fast mode matters to the OpenGL renderer only: the band skips the mirror
// and is blitted from the picture at present.
INSTANTIATE_TEST_SUITE_P(Renderers, GuestWidePresent,
                         ::testing::Values(Case{false, false}, Case{true, false}, Case{true, true}),
                         [](const testing::TestParamInfo<Case>& i) {
                             return !i.param.opengl ? "Software" : i.param.fast ? "OpenGLFast" : "OpenGL";
                         });

}  // namespace
