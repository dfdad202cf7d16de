// Presentation through an SDL texture, and the internal-resolution and
// window rules: the layout examples, the parsers and the scale rule as
// units; the present step itself on SDL's offscreen video driver (a real
// renderer without a display), counting what reaches the window.
#include <gtest/gtest.h>

#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include <SDL.h>

#include "frontend/audio/host_audio.h"
#include "frontend/display.h"
#include "frontend/host_setup.h"
#include "frontend/pacing.h"
#include "frontend/present_layout.h"
#include "frontend/presentation.h"
#include "frontend/startup.h"
#include "render/gl/gl_renderer.h"
#include "runtime/gpu/gpu.h"
#include "runtime/gpu/gpu_renderer.h"

// ---- doubles: what reached the window, and the 24-bit rows -----------------------------------
namespace shot {
// Counts up over the whole process, so a test either sets it to 0 first or compares against a
// count it took earlier.
int presents = 0;
// The number of pixels per row that the double below reports as uploaded.
uint32_t d24_limit = 0;
// The menu's image while set: the left half opaque magenta, the right clear.
bool menu = false;
// Kept at namespace scope because the double hands out a pointer to its data, which must stay
// valid after the call returns.
std::vector<uint32_t> menu_image;
// What the renderer held at the last present, when asked for.
bool read_back = false;
// Size of the last picture read back; both stay 0 until a present happens with read_back set.
int w = 0, h = 0;
std::vector<uint32_t> pixels;
}  // namespace shot

extern "C" {
// The linker's wrap option sends calls of SDL_RenderPresent to the __wrap_ function, and the
// __real_ name reaches SDL's own.
void __real_SDL_RenderPresent(SDL_Renderer* r);
void __wrap_SDL_RenderPresent(SDL_Renderer* r)
{
    shot::presents++;
    // The picture is read before the real present, since SDL does not keep the back buffer's
    // contents valid after it.
    if (shot::read_back && SDL_GetRendererOutputSize(r, &shot::w, &shot::h) == 0) {
        shot::pixels.assign(size_t(shot::w) * shot::h, 0);
        SDL_RenderReadPixels(r, nullptr, SDL_PIXELFORMAT_ARGB8888, shot::pixels.data(), shot::w * 4);
    }
    __real_SDL_RenderPresent(r);
}
int __wrap_psx_savestate_menu_overlay_image(const uint32_t** pixels, int* width, int* height)
{
    // Returning 0 means no menu image, and the output arguments are left untouched.
    if (!shot::menu)
        return 0;
    // Starts as 64 x 48 fully transparent pixels; the loop then fills columns 0 to 31, so columns
    // 32 to 63 let the frame show through.
    shot::menu_image.assign(64 * 48, 0);
    for (int y = 0; y < 48; y++)
        for (int x = 0; x < 32; x++)
            shot::menu_image[size_t(y) * 64 + x] = 0xFFFF00FFu;
    *pixels = shot::menu_image.data();
    *width = 64;
    *height = 48;
    return 1;
}
// Every 24-bit row reads as opaque white; the uploaded span is the double's.
void __wrap_gpu_depth24_present_row(const GpuDisplayInfo*, int32_t, uint32_t* out, uint32_t count)
{
    for (uint32_t i = 0; i < count; i++)
        out[i] = 0xFFFFFFFFu;
}
uint32_t __wrap_gpu_depth24_rgb_limit(uint32_t, uint32_t) { return shot::d24_limit; }
}

namespace {

// Calls the layout with a fixed 4:3 picture. The fill and aspect settings go in as text, and a
// null aspect means no override.
SDL_Rect layout(int ow, int oh, int present43, int rows, const char* fill = "0", const char* aspect = nullptr)
{
    SDL_Rect r;
    present_layout_output(ow, oh, present43, rows, 4, 3, fill, aspect, &r);
    return r;
}

void expect_rect(const SDL_Rect& r, int x, int y, int w, int h, const char* what)
{
    EXPECT_EQ(r.x, x) << what;
    EXPECT_EQ(r.y, y) << what;
    EXPECT_EQ(r.w, w) << what;
    EXPECT_EQ(r.h, h) << what;
}

}  // namespace

TEST(PresentLayout, LetterboxExamples)
{
    // 1080 lines at 4:3 are 1440 wide, which leaves (1920 - 1440) / 2 = 240 on each side. The 224
    // rows get the full 1080 lines, not 224/240 of them.
    expect_rect(layout(1920, 1080, 1, 224), 240, 0, 1440, 1080, "224 gated rows fill the height");
    // 160 of 240 rows take 1080 * 160 / 240 = 720 lines, with (1080 - 720) / 2 = 180 above.
    expect_rect(layout(1920, 1080, 1, 160), 240, 180, 1440, 720, "160 gated rows at their own height");
    // 1920 * 9 / 21 is 822.9, cut to 822, and (1080 - 822) / 2 = 129.
    expect_rect(layout(1920, 1080, 0, 240, "0", "21:9"), 0, 129, 1920, 822, "21:9 override");
    expect_rect(layout(1920, 1080, 0, 240, "1"), 0, 0, 1920, 1080, "fill screen");
    expect_rect(layout(1920, 1080, 1, 160, "1"), 0, 0, 1920, 1080, "fill wins over the short picture");
    expect_rect(layout(640, 480, 0, 240), 0, 0, 640, 480, "4:3 in 4:3");
    expect_rect(layout(800, 1000, 0, 240), 0, 200, 800, 600, "a tall window letterboxes above and below");

    SDL_Rect r;
    // The logical area is 480 lines high per scale step. At scale 1, 120 of 240 lines take 240 of
    // the 480 and start at 120; at scale 2 the full height is 960.
    present_layout_logical(640, 1, 1, 120, &r);
    expect_rect(r, 0, 120, 640, 240, "logical: 120 of 240 lines, centred");
    present_layout_logical(853, 2, 0, 240, &r);
    expect_rect(r, 0, 0, 853, 960, "logical: the whole logical area at scale 2");
}

TEST(WindowSize, DefaultSizeFromTheUsableArea)
{
    // A request of 0 asks for the default size. The chosen heights are multiples of 240 within two
    // thirds of the usable height: 1080 gives 720, 1440 gives 960, and 1040 gives 693, which holds
    // just 480. Without a usable area the result is 640 x 480.
    struct Case { int uw, uh, req, w, h; const char* what; } cases[] = {
        {1920, 1080, 0, 960, 720, "usable height 1080 chooses 3 x 240 lines"},
        {2560, 1440, 0, 1280, 960, "1440 chooses 4 x 240"},
        {1920, 1040, 0, 640, 480, "a task bar leaves 1040: 2 x 240"},
        {0, 0, 0, 640, 480, "unknown usable area"},
        {1920, 1080, 500, 640, 480, "a requested width is at least 640"},
        {1280, 720, 1600, 960, 720, "a requested width is kept inside the usable area"},
        {1920, 0, 0, 640, 480, "a usable height of 0"},
    };
    for (const auto& c : cases) {
        // The width goes in as the request and comes back as the result; the height is output
        // here.
        int32_t w = c.req, h = 0;
        clamp_window_aspect_in(c.uw, c.uh, &w, &h, 4, 3);
        EXPECT_EQ(w, c.w) << c.what;
        EXPECT_EQ(h, c.h) << c.what;
    }
}

TEST(InternalResolution, PresetsAndLines)
{
    // A result of 1 is reached by the word "native" in any case, while the digits "1" are refused.
    // The highest line count taken is 8640, and trailing characters, even a space, refuse the
    // text.
    struct Case { const char* text; int ok; int32_t lines; } cases[] = {
        {"native", 1, 1}, {"NATIVE", 1, 1}, {"Native", 1, 1}, {"display", 1, -1}, {"4K", 1, 2160},
        {"1080", 1, 1080}, {"8640", 1, 8640}, {"8641", 0, 0}, {"10000", 0, 0}, {"1", 0, 0}, {"0", 0, 0},
        {"1080p ", 0, 0}, {"720x", 0, 0}, {"", 0, 0},
    };
    for (const auto& c : cases) {
        int32_t lines = 0;
        EXPECT_EQ(psx_ir_parse(c.text, &lines), c.ok) << c.text;
        // The line count is compared for accepted texts alone; what a refused one leaves there is
        // not part of the test.
        if (c.ok) {
            EXPECT_EQ(lines, c.lines) << c.text;
        }
    }
    EXPECT_STREQ(psx_ir_label_for(-1), "Match display");
    EXPECT_STREQ(psx_ir_label_for(2160), "4K");
    EXPECT_EQ(psx_ir_label_for(1000), nullptr);
}

TEST(InternalResolution, SupersampleText)
{
    // The result is in thousandths, and 0 means refused. Digits past the third decimal are
    // dropped, so 1.2345 gives 1234, while 4.001 gives 4001, over the limit of 4000. One x may
    // follow the number; a leading digit is required.
    struct Case { const char* text; int32_t milli; } cases[] = {
        {"4", 4000}, {"4.001", 0}, {"0.9", 0}, {"100", 0}, {"101", 0}, {"2.5x", 2500}, {"2.5xx", 0},
        {"1.5", 1500}, {"2x", 2000}, {"1.25X", 1250}, {"1.2345", 1234}, {"1.", 1000}, {".5", 0}, {"", 0},
    };
    for (const auto& c : cases)
        EXPECT_EQ(psx_ss_parse_milli(c.text), c.milli) << c.text;
}

TEST(InternalResolution, ScaleRule)
{
    // The arguments are the wanted lines, the reference lines, the display height, the largest
    // scale and the supersampling in thousandths. The scale is lines times supersampling over
    // reference, rounded up and then capped: 1080 / 240 = 4.5 gives 5.
    EXPECT_EQ(psx_resolve_internal_scale_ss(1080, 240, 0, 32, 1000), 5) << "1080p: 4.5 rounded up";
    // 720 lines at 2x are 1440, and 1440 / 240 = 6; the next line caps the same request at 4.
    EXPECT_EQ(psx_resolve_internal_scale_ss(720, 240, 0, 32, 2000), 6) << "720p x2 with OpenGL";
    EXPECT_EQ(psx_resolve_internal_scale_ss(720, 240, 0, 4, 2000), 4) << "... and with software";
    // -1 takes the display height as the wanted lines: 2160 / 240 = 9.
    EXPECT_EQ(psx_resolve_internal_scale_ss(-1, 240, 2160, 32, 1000), 9) << "display on a 2160-pixel panel";
    EXPECT_EQ(psx_resolve_internal_scale_ss(-1, 240, 2160, 4, 1000), 4);
    EXPECT_EQ(psx_resolve_internal_scale_ss(1, 240, 2160, 32, 2000), 1) << "native with supersampling";
    EXPECT_EQ(psx_resolve_internal_scale_ss(8640, 240, 0, 32, 4000), 32) << "34560 lines, 144 before the cap";
    EXPECT_EQ(psx_resolve_internal_scale_ss(8640, 240, 0, 4, 4000), 4);
    EXPECT_EQ(psx_resolve_internal_scale_ss(-1, 240, 0, 32, 1000), 1) << "display height unknown";
    EXPECT_EQ(psx_resolve_internal_scale_ss(480, 0, 0, 32, 1000), 2) << "reference below 1 counts as 240";
}

// Out-of-range video switches at start: each is reported and the default
// stands; an accepted one takes effect.
TEST(BadVideoInput, AResolutionOrSupersampleOutOfRangeIsReportedAndTheDefaultKept)
{
    struct Case {
        const char* var;
        const char* value;
        const char* message;  // null: accepted
        int32_t scale, ss_milli;
    } cases[] = {
        {"PSX_INTERNAL_RESOLUTION", "720x",
         "kestravin: PSX_INTERNAL_RESOLUTION=720x not understood (native, 720p, 1080p, 1440p, 4k, 5k, 8k, display, "
         "or lines)\n",
         1, 1000},
        {"PSX_INTERNAL_RESOLUTION", "8641",
         "kestravin: PSX_INTERNAL_RESOLUTION=8641 not understood (native, 720p, 1080p, 1440p, 4k, 5k, 8k, display, "
         "or lines)\n",
         1, 1000},
        {"PSX_SUPERSAMPLE", "4.001", "kestravin: PSX_SUPERSAMPLE=4.001 not understood (1.0..4.0)\n", 1, 1000},
        {"PSX_SUPERSAMPLE", "0.9", "kestravin: PSX_SUPERSAMPLE=0.9 not understood (1.0..4.0)\n", 1, 1000},
        {"PSX_INTERNAL_RESOLUTION", "720p", nullptr, 3, 1000},
    };
    g_headless = 1;
    g_video_renderer = 0;
    for (const Case& c : cases) {
        // Set-up writes its results into these globals, so each case starts from the defaults;
        // otherwise a value accepted in one case could pass for the default in the next.
        g_video_internal_res_env = 0;
        g_video_ss_milli = 1000;
        g_video_scale = 1;
        setenv(c.var, c.value, 1);
        testing::internal::CaptureStderr();
        host_setup_renderer_and_gpu();
        const std::string err = testing::internal::GetCapturedStderr();
        unsetenv(c.var);
        // A refused value must have its message somewhere in the error output, whereas an accepted
        // one must print nothing there at all.
        if (c.message)
            EXPECT_NE(err.find(c.message), std::string::npos) << c.var << "=" << c.value << ": " << err;
        else
            EXPECT_EQ(err, "") << c.var << "=" << c.value;
        // The accepted 720p gives 720 / 240 = 3; refused values leave 1.
        EXPECT_EQ(g_video_scale, c.scale) << c.var << "=" << c.value;
        EXPECT_EQ(g_video_ss_milli, c.ss_milli) << c.var << "=" << c.value;
    }

    // 1080p: the software renderer's scale rule stops at 4x; asked of
    // OpenGL it gives 5x, which the software back end this build answers
    // with clamps to 4x with its line.
    for (int32_t renderer : {0, 1}) {
        g_video_renderer = renderer;
        g_video_internal_res_env = 0;
        g_video_scale = 1;
        setenv("PSX_INTERNAL_RESOLUTION", "1080p", 1);
        // The clamp line goes to standard output, unlike the messages for values that were not
        // understood.
        testing::internal::CaptureStdout();
        host_setup_renderer_and_gpu();
        const std::string out = testing::internal::GetCapturedStdout();
        unsetenv("PSX_INTERNAL_RESOLUTION");
        EXPECT_EQ(out.find("kestravin: supersampling 5x clamped to 4x (software maximum)\n") != std::string::npos,
                  renderer == 1)
            << "renderer " << renderer << ": " << out;
        // Both renderers end at 4, so the clamp line is what tells the two paths apart.
        EXPECT_EQ(g_video_scale, 4);
    }
    g_video_renderer = 0;
    g_video_internal_res_env = 0;
    g_video_scale = 1;
    // The back end is given its scale separately from the global, so both are put back for the
    // tests that follow.
    gr_set_scale(1);
    g_headless = 0;
}

// The configured renderer options reach the renderer at set-up, each
// environment switch over its configured value; an unset switch leaves it.
TEST(RendererOptions, TheConfiguredValuesReachTheRendererWithTheirSwitchesOverThem)
{
    g_headless = 1;
    g_video_renderer = 0;
    // These values and the switches below are chosen to differ in result, so a switch that was
    // ignored would show up.
    g_video_pgxp_depth_buffer = 1;
    g_video_pgxp_color_correction = 0;
    g_video_pgxp_seam = 1;
    g_video_accurate_blending = 0;
    g_video_dithering = 2;
    testing::internal::CaptureStdout();
    host_setup_renderer_and_gpu();
    testing::internal::GetCapturedStdout();
    EXPECT_EQ(gl_renderer_get_pgxp_depth(), 1);
    EXPECT_EQ(gl_renderer_get_pgxp_color_perspective(), 0);
    EXPECT_EQ(gl_renderer_get_pgxp_seam(), 1);
    EXPECT_EQ(gl_renderer_accurate_blending(), 0);
    EXPECT_EQ(gl_renderer_dithering(), 2);

    // Each switch changes its configured value: depth 1 to 0, colour 0 to 1, seam 1 to 2 after
    // clamping, blending 0 to 1, where "yes" counts as on, and dithering 2 to 0.
    const char* switches[][2] = {{"PSX_PGXP_DEPTH", "0"}, {"PSX_PGXP_COLOR", "1"}, {"PSX_PGXP_SEAM", "9"},
                                 {"PSX_ACCURATE_BLENDING", "yes"}, {"PSX_DITHERING", "0"}};
    for (const auto& sw : switches)
        setenv(sw[0], sw[1], 1);
    testing::internal::CaptureStdout();
    host_setup_renderer_and_gpu();
    testing::internal::GetCapturedStdout();
    for (const auto& sw : switches)
        unsetenv(sw[0]);
    EXPECT_EQ(gl_renderer_get_pgxp_depth(), 0);
    EXPECT_EQ(gl_renderer_get_pgxp_color_perspective(), 1);
    EXPECT_EQ(gl_renderer_get_pgxp_seam(), 2) << "clamped by the renderer";
    EXPECT_EQ(gl_renderer_accurate_blending(), 1);
    EXPECT_EQ(gl_renderer_dithering(), 0);

    // Writing the globals alone would not reach the renderer, so set-up runs once more, now with
    // the switches unset, to hand these values over.
    g_video_pgxp_depth_buffer = 0;
    g_video_pgxp_seam = 0;
    g_video_accurate_blending = 1;
    g_video_dithering = 1;
    g_video_pgxp_color_correction = 0;
    testing::internal::CaptureStdout();
    host_setup_renderer_and_gpu();
    testing::internal::GetCapturedStdout();
    g_headless = 0;
}

// The thread switches over the configured values; counts below 1 take
// their defaults (3 slots, 2 frames in flight).
TEST(RendererOptions, TheThreadSwitchesAndCountsFromTheEnvironment)
{
    g_headless = 1;
    g_video_renderer = 0;
    const struct {
        const char *render, *present, *slots, *frames;
        int32_t want_render, want_present, want_slots, want_frames;
    } cases[] = {
        {"1", "yes", "2", "5", 1, 1, 2, 5},
        {"0", "0", "0", "-1", 0, 0, 3, 2},
        {"1", "", "9", "20", 1, 0, 9, 20},  // the renderer clamps them
    };
    for (const auto& c : cases) {
        // Starts from the opposite of the wanted value, so the check cannot pass if the variable
        // is ignored. In the last case the empty text turns a 1 into 0.
        g_render_thread = 1 - c.want_render;
        g_present_thread = 1 - c.want_present;
        setenv("PSX_RENDER_THREAD", c.render, 1);
        setenv("PSX_PRESENT_THREAD", c.present, 1);
        setenv("PSX_PRESENT_THREAD_SLOTS", c.slots, 1);
        setenv("PSX_RENDER_THREAD_FRAMES", c.frames, 1);
        testing::internal::CaptureStdout();
        host_setup_renderer_and_gpu();
        testing::internal::GetCapturedStdout();
        EXPECT_EQ(g_render_thread, c.want_render) << c.render;
        EXPECT_EQ(g_present_thread, c.want_present) << c.present;
        // The global keeps the number as read: 9 stays 9 here, while "0" becomes the default 3.
        EXPECT_EQ(g_present_thread_slots, c.want_slots) << c.slots;
        EXPECT_EQ(g_render_thread_frames, c.want_frames) << c.frames;
    }
    for (const char* v :
         {"PSX_RENDER_THREAD", "PSX_PRESENT_THREAD", "PSX_PRESENT_THREAD_SLOTS", "PSX_RENDER_THREAD_FRAMES"})
        unsetenv(v);
    // Later tests share these globals, so the threads go off and the counts return to their
    // defaults.
    g_render_thread = g_present_thread = 0;
    g_present_thread_slots = 3;
    g_render_thread_frames = 2;
    g_headless = 0;
}

TEST(BadVideoInput, AWindowSizeOutOfRangeIsReportedAndTheDefaultKept)
{
    unsetenv("PS1_TOLVANE_WINDOW_WIDTH");
    unsetenv("PS1_TOLVANE_WINDOW_HEIGHT");
    int32_t dw = 0, dh = 0;
    // The default is measured with both variables unset and not written down as numbers, as the
    // cases below compare against it.
    host_window_size(&dw, &dh);
    struct Case {
        const char *w, *h;
        bool reported;
        int32_t want_w, want_h;  // 0: the default
    } cases[] = {
        {"1920", "1080", false, 1920, 1080}, {"640", "480", false, 640, 480}, {"7680", "4320", false, 7680, 4320},
        {"639", "480", true, 0, 0},          {"640", "479", true, 0, 0},      {"7681", "1080", true, 0, 0},
        {"1920", "4321", true, 0, 0},        {"wide", "tall", true, 0, 0},    {"1920", nullptr, false, 0, 0},
    };
    for (const Case& c : cases) {
        setenv("PS1_TOLVANE_WINDOW_WIDTH", c.w, 1);
        if (c.h)
            setenv("PS1_TOLVANE_WINDOW_HEIGHT", c.h, 1);
        int32_t w = 0, h = 0;
        testing::internal::CaptureStderr();
        host_window_size(&w, &h);
        const std::string err = testing::internal::GetCapturedStderr();
        unsetenv("PS1_TOLVANE_WINDOW_WIDTH");
        unsetenv("PS1_TOLVANE_WINDOW_HEIGHT");
        const std::string what = std::string(c.w) + " x " + (c.h ? c.h : "(unset)");
        EXPECT_EQ(w, c.want_w ? c.want_w : dw) << what;
        EXPECT_EQ(h, c.want_h ? c.want_h : dh) << what;
        // The position must be 0, so the report has to be the first thing printed. It quotes the
        // texts as they were set, which is how "wide x tall" can match too.
        EXPECT_EQ(err.find("kestravin: window size " + what + " outside 640..7680 x 480..4320") == 0, c.reported)
            << what << ": " << err;
    }
}

TEST(Depth24, TheTrailingMarginIsBlack)
{
    GpuDisplayInfo info{};
    info.width = 320;
    info.height = 240;
    info.frame_height = 240;
    info.depth24 = 1;
    // Zero is neither the double's white nor the opaque black of the margin, so a pixel that was
    // never written fails either check.
    std::vector<uint32_t> out(320 * 240, 0);
    g_video_depth24_trailing_margin = 8;
    shot::d24_limit = 320;  // the whole row was uploaded
    depth24_cutover_tick(0);
    depth24_stage_scanout(&info, out.data(), 320);
    // With a margin of 8 the picture ends at 320 - 8 = 312, so column 311 is the last white one.
    EXPECT_EQ(out[311], 0xFFFFFFFFu);
    for (int c = 312; c < 320; c++)
        EXPECT_EQ(out[c], 0xFF000000u) << "column " << c;

    shot::d24_limit = 200;  // only 200 pixels uploaded so far: black after them
    depth24_stage_scanout(&info, out.data(), 320);
    // The upload limit now comes before the margin: column 199 is the last one uploaded, and black
    // starts at 200.
    EXPECT_EQ(out[199], 0xFFFFFFFFu);
    EXPECT_EQ(out[200], 0xFF000000u);
}

// ---- the present step through a real SDL renderer ---------------------------------------------

class PresentStep : public ::testing::Test {
protected:
    // Runs once for the suite, so its tests share one window, renderer and texture. The driver
    // variables must be set before SDL starts, because it picks its drivers then.
    static void SetUpTestSuite()
    {
        setenv("SDL_VIDEODRIVER", "offscreen", 1);
        setenv("SDL_AUDIODRIVER", "dummy", 1);
        g_headless = 0;
        g_video_renderer = 0;
        host_setup_renderer_and_gpu();
        ASSERT_TRUE(host_setup_window_and_audio("test_present", "present test"));
        ASSERT_NE(sdl_renderer, nullptr);
    }
    static void TearDownTestSuite() { present_host_shutdown(); }

    // Programs the display through GP1. The horizontal range 0x260 to 0xC60 is 2560 clocks, at 8
    // per pixel 320 pixels; the vertical range 0x10 to 0x100 is 240 lines. The last command
    // enables the display with 0 and disables it with 1.
    static void display_320x240(bool on)
    {
        gpu_write_gp1(0x08000001u);
        gpu_write_gp1(0x05000000u);
        gpu_write_gp1(0x06C60260u);
        gpu_write_gp1(0x07040010u);
        gpu_write_gp1(on ? 0x03000000u : 0x03000001u);
    }
};

TEST_F(PresentStep, ADisabledDisplayIsPresentedBlackOnce)
{
    display_320x240(false);
    shot::presents = 0;
    for (int i = 0; i < 5; i++)
        present_vblank_frame();
    EXPECT_EQ(shot::presents, 1) << "a blank frame is not uploaded again every vblank";
    PresentRingEntry e{};
    // The ring is indexed by a running count, so the total minus one is the newest entry. Its path
    // is 0 for the blank frame and 3 for the picture below.
    ASSERT_TRUE(present_ring_get(present_ring_total() - 1, &e));
    EXPECT_EQ(e.path, 0);

    display_320x240(true);
    present_vblank_frame();
    EXPECT_EQ(shot::presents, 2) << "re-enabled: the picture at the next vblank";
    ASSERT_TRUE(present_ring_get(present_ring_total() - 1, &e));
    EXPECT_EQ(e.path, 3);
    EXPECT_EQ(e.width, 320);
    EXPECT_EQ(e.height, 240);

    display_320x240(false);
    present_vblank_frame();
    present_vblank_frame();
    EXPECT_EQ(shot::presents, 3) << "blank once more after a picture";

    // A savestate load puts another picture behind the screen: its first
    // frame is shown even when it is as blank as the one before.
    s_frame_pacer.next_deadline = 12345;
    present_after_savestate_load();
    EXPECT_EQ(s_frame_pacer.next_deadline, 0u) << "the pacer starts again from now";
    EXPECT_EQ(g_audio_cycle_resync, 1) << "audio from before the load is dropped";
    // Put back by hand so that the request does not stay pending for later tests.
    g_audio_cycle_resync = 0;
    // The display is still off and its blank frame was already shown, so without the load neither
    // vblank would present. One of them does now, taking the count from 3 to 4.
    present_vblank_frame();
    present_vblank_frame();
    EXPECT_EQ(shot::presents, 4);
}

TEST_F(PresentStep, SteadyPresentsDoNotReallocate)
{
    // The first frame may still create the texture and the pixel buffer, so their addresses and
    // the capacity are noted after it and must stay the same over ten more.
    display_320x240(true);
    present_vblank_frame();
    SDL_Texture* texture = sdl_texture;
    uint32_t* pixels = sdl_pixel_buf;
    const size_t capacity = sdl_pixel_buf_capacity;
    for (int i = 0; i < 10; i++)
        present_vblank_frame();
    EXPECT_EQ(sdl_texture, texture);
    EXPECT_EQ(sdl_pixel_buf, pixels);
    EXPECT_EQ(sdl_pixel_buf_capacity, capacity);
}

TEST_F(PresentStep, TheMenuImageCoversTheFrameAlsoWhenHeldAndOnARendererMadeAnew)
{
    display_320x240(true);
    shot::menu = true;
    shot::read_back = true;
    // Drops the alpha byte, so colours compare as plain RGB.
    const auto at = [](int x, int y) { return shot::pixels[size_t(y) * shot::w + x] & 0xFFFFFFu; };
    const auto check = [&](const char* what) {
        // The output must be wider than the menu's 64 pixels, or the points below would not prove
        // that the image was scaled.
        ASSERT_GT(shot::w, 64) << what;
        // Scaled to the whole output: its left half is the menu's.
        EXPECT_EQ(at(2, 2), 0xFF00FFu) << what;
        // A quarter of the width lies well inside the magenta half, and three lines from the
        // bottom shows that the image reaches down there.
        EXPECT_EQ(at(shot::w / 4, shot::h - 3), 0xFF00FFu) << what;
        EXPECT_NE(at(shot::w * 3 / 4, shot::h / 2), 0xFF00FFu) << what;
    };
    present_vblank_frame();
    check("the frame");
    // A copy, because the next present overwrites shot::pixels.
    const std::vector<uint32_t> frame = shot::pixels;
    const int presents = shot::presents;
    present_held_frame();
    EXPECT_EQ(shot::presents, presents + 1);
    check("the held frame");
    EXPECT_EQ(shot::pixels, frame) << "the held frame is the last one, overlay and all";

    // A renderer made anew (SDL freed the old one's textures with it).
    SDL_DestroyRenderer(sdl_renderer);
    // The old pointers would dangle after the destroy. Null pointers and a size of 0 make the next
    // vblank build the renderer and the texture again.
    sdl_renderer = nullptr;
    sdl_texture = nullptr;
    sdl_texture_width = sdl_texture_height = 0;
    present_vblank_frame();
    ASSERT_NE(sdl_renderer, nullptr);
    check("a new renderer");
    // Both switches are shared state; left on, the menu would cover the frames of any later test.
    shot::menu = false;
    shot::read_back = false;
}
