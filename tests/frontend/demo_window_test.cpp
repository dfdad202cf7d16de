// The program on the demo's disc, as `make run` starts it, in a real window
// on a virtual display (the windowed test runs under Xvfb). At a fixed
// vblank the window is read back from the display server, as a screenshot
// tool reads it, and the demo's scene is looked for in it: the window's
// size, colours at stated points, and every flat part of the guest's
// displayed picture at twice its size. The pacer's decisions of the run
// are checked too (its speed is a bench figure, not a test). A headless run
// of the demo is neither paced nor presented.
//
// Each test starts the program once, so each runs in a process of its own.
#include <gtest/gtest.h>

#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include <SDL.h>

#include "frontend/display.h"
#include "frontend/pacing.h"
#include "frontend/presentation.h"
#include "frontend/screenshot.h"
#include "render/gl/gl_dynres.h"
#include "render/gl/gl_renderer.h"
#include "runtime/gpu/gpu.h"
#include "runtime/gpu/gpu_renderer.h"
#include "tests/frontend/demo_program.h"
#include "tests/support/png.h"
#include "tests/support/scratch_dir.h"
#include "tests/support/x11_grab.h"

namespace {

// The vblank read back: the boot (38 vblanks), the demo's look at its card
// (a fresh one: 38 vblanks for its directory) and 82 of the demo's frames.
constexpr uint64_t k_shot_frame = 158;

struct Shot {
    bool taken = false;
    int w = 0, h = 0;
    std::vector<uint32_t> rgb;        // the window from the display server, 0xRRGGBB
    int gw = 0, gh = 0;
    std::vector<uint32_t> guest;      // the guest's displayed picture at that vblank
    int window_w = 0, window_h = 0;
    double period_ms = 0;
} s_shot;

// The window's pixels as the X server holds them.
bool grab_window(Shot& s) { return kv_test::grab_x11_window(sdl_window, &s.w, &s.h, &s.rgb); }

void after_vblank(uint64_t frame)
{
    if (frame != k_shot_frame)
        return;
    s_shot.taken = grab_window(s_shot);
    // What the GPU drew reaches the CPU copy only when a reader asks.
    gl_renderer_sync_cpu();
    GpuDisplayInfo info;
    gpu_get_display_info(&info);
    s_shot.gw = info.width;
    s_shot.gh = info.height;
    s_shot.guest.resize(size_t(info.width) * info.height);
    for (int y = 0; y < info.height; y++)
        gpu_display_row_argb(&info, y, s_shot.guest.data() + size_t(y) * info.width, static_cast<uint32_t>(info.width));
    SDL_GetWindowSize(sdl_window, &s_shot.window_w, &s_shot.window_h);
    s_shot.period_ms = g_frame_period_ms;
    kv_demo::stop();
}

int channel(uint32_t c, int shift) { return int((c >> shift) & 0xFF); }

bool near(uint32_t a, uint32_t b, int tolerance)
{
    for (int s : {16, 8, 0})
        if (std::abs(channel(a, s) - channel(b, s)) > tolerance)
            return false;
    return true;
}

void write_png(const Shot& s, const std::string& path)
{
    std::vector<uint8_t> rgba;
    rgba.reserve(s.rgb.size() * 4);
    for (uint32_t p : s.rgb)
        for (int c : {channel(p, 16), channel(p, 8), channel(p, 0), 255})
            rgba.push_back(static_cast<uint8_t>(c));
    kv_test::png_write(path, s.w, s.h, rgba, false);
}

// Every guest pixel whose neighbours all share its colour is that colour
// in its 2 x 2 block of the window, whatever the filter: the window pixels
// that are not, and the number of flat guest pixels in *flat.
size_t flat_misses(const Shot& s, int tolerance, size_t* flat)
{
    auto guest = [&](int x, int y) { return s.guest[size_t(y) * s.gw + x] & 0xFFFFFFu; };
    size_t wrong = 0;
    *flat = 0;
    for (int y = 1; y + 1 < s.gh; y++)
        for (int x = 1; x + 1 < s.gw; x++) {
            const uint32_t c = guest(x, y);
            bool same = true;
            for (int dy = -1; dy <= 1 && same; dy++)
                for (int dx = -1; dx <= 1 && same; dx++)
                    same = guest(x + dx, y + dy) == c;
            if (!same)
                continue;
            ++*flat;
            for (int dy = 0; dy < 2; dy++)
                for (int dx = 0; dx < 2; dx++)
                    wrong += !near(s.rgb[size_t(2 * y + dy) * s.w + 2 * x + dx], c, tolerance);
        }
    return wrong;
}

}  // namespace

TEST(DemoWindow, TheWindowShowsTheDemosSceneAndThePacerWaitsEveryFrame)
{
    ASSERT_NE(std::getenv("DISPLAY"), nullptr) << "run under xvfb-run";
    setenv("SDL_AUDIODRIVER", "dummy", 1);
    kv_test::ScratchDir dir("kv_demo_window_");
    const int status = kv_demo::run(dir.path().string(), {}, after_vblank);
    EXPECT_EQ(status, 0);
    ASSERT_TRUE(s_shot.taken) << "the window was read back at vblank " << k_shot_frame;
    const std::string png = std::string(KV_TEST_OUT) + "/demo_window.png";
    write_png(s_shot, png);

    // The default window on a 1280 x 1024 screen is 640 x 480, and the
    // 320 x 240 picture fills it at twice its size.
    EXPECT_EQ(s_shot.window_w, 640);
    EXPECT_EQ(s_shot.window_h, 480);
    ASSERT_EQ(s_shot.w, 640) << png;
    ASSERT_EQ(s_shot.h, 480) << png;
    ASSERT_EQ(s_shot.gw, 320);
    ASSERT_EQ(s_shot.gh, 240);

    size_t lit = 0;
    for (uint32_t p : s_shot.rgb)
        lit += p != 0;
    EXPECT_GT(lit, s_shot.rgb.size() * 9 / 10) << "not black: " << png;

    // Stated points of the scene at this vblank: the demo's clear colour,
    // its yellow title, the gem, the brick pyramid, a crate and the floor.
    struct Probe {
        int x, y;
        uint32_t want;
        int tolerance;
        const char* what;
    } probes[] = {
        {600, 100, 0x101830, 0, "the clear colour, right"},
        {20, 300, 0x101830, 0, "the clear colour, left"},
        {18, 22, 0xBEC066, 24, "the title's K"},
        {300, 200, 0x4E7866, 12, "the gem"},
        {330, 380, 0x52322C, 12, "the brick pyramid"},
        {200, 310, 0x4D311A, 12, "the crate in front"},
        {320, 470, 0x797981, 12, "the floor"},
    };
    for (const Probe& p : probes) {
        const uint32_t got = s_shot.rgb[size_t(p.y) * s_shot.w + p.x];
        EXPECT_TRUE(near(got, p.want, p.tolerance))
            << p.what << " at " << p.x << "," << p.y << ": " << std::hex << got << " not " << p.want << "; " << png;
    }

    size_t flat = 0;
    const size_t wrong = flat_misses(s_shot, 2, &flat);
    EXPECT_GT(flat, size_t(320 * 240 / 2)) << "most of the picture is flat";
    EXPECT_EQ(wrong, 0u) << "window pixels that differ from the guest's picture: " << png;

    // NTSC without a known panel rate: every vblank of the demo asks for one
    // wait of the guest's period; only the accelerated boot does not.
    EXPECT_NEAR(s_shot.period_ms, 1000.0 / 59.94, 1e-9);
    std::vector<uint64_t> waited;
    for (const kv_demo::PacerWait& w : kv_demo::g_waits) {
        EXPECT_DOUBLE_EQ(w.period_ms, s_shot.period_ms) << "vblank " << w.frame;
        waited.push_back(w.frame);
    }
    ASSERT_FALSE(waited.empty());
    EXPECT_LT(waited.front(), 60u) << "pacing starts with the boot";
    for (uint64_t f = waited.front(), i = 0; f <= k_shot_frame; f++, i++)
        ASSERT_EQ(waited[i], f) << "one wait a vblank from the first";
    EXPECT_EQ(waited.size(), k_shot_frame - waited.front() + 1);
}

// The renderer's readbacks into the CPU copy, counted from its coherence
// log: those each vblank made itself (logged with its frame number), the
// primitives the GPU drew, and the readbacks of the one reader at the shot.
struct Readbacks {
    uint64_t seen = 0;
    std::vector<uint64_t> at_vblank;  // frames whose vblank read back
    uint64_t prims = 0;
    int threaded = -1, dirty_before = -1, by_reader = -1, after_reader = -1;
} s_rb;

int readbacks_since(uint64_t* seq, uint64_t frame, uint64_t* prims)
{
    int n = 0;
    const uint64_t total = gl_renderer_coh_total();
    for (GlCoherenceEvent e{}; *seq < total; ++*seq) {
        if (!gl_renderer_coh_get(*seq, &e))
            continue;
        n += e.kind == GL_COH_READBACK && (frame == UINT64_MAX || e.frame == uint32_t(frame));
        if (prims)
            *prims += e.kind == GL_COH_PRIM;
    }
    return n;
}

void readback_after_vblank(uint64_t frame)
{
    if (readbacks_since(&s_rb.seen, frame, &s_rb.prims) > 0)
        s_rb.at_vblank.push_back(frame);
    if (frame != k_shot_frame)
        return;
    s_rb.threaded = gl_renderer_render_thread_active();
    gl_renderer_diag(&s_rb.dirty_before, nullptr, nullptr);
    s_shot.taken = grab_window(s_shot);
    // The reader: the renderer's display read, as a screenshot of the
    // software path takes it.
    GpuDisplayInfo info;
    gpu_get_display_info(&info);
    s_shot.gw = info.width;
    s_shot.gh = info.height;
    s_shot.guest.assign(size_t(info.width) * info.height, 0);
    gr_render_display(s_shot.guest.data(), info.width * 4, info.display_x, info.display_y, info.width, info.height);
    s_rb.by_reader = readbacks_since(&s_rb.seen, UINT64_MAX, nullptr);
    gl_renderer_sync_cpu();
    s_rb.after_reader = readbacks_since(&s_rb.seen, UINT64_MAX, nullptr);
    kv_demo::stop();
}

// The direct OpenGL path (no render thread): the GPU draws every frame of
// the demo, no vblank reads it back, and a reader of the CPU copy still
// finds the frame the window shows, read back once for it.
TEST(DemoWindowReadback, NoVblankReadsTheFrameBackAndTheDisplayReadFindsTheShownFrame)
{
    ASSERT_NE(std::getenv("DISPLAY"), nullptr) << "run under xvfb-run";
    setenv("SDL_AUDIODRIVER", "dummy", 1);
    kv_test::ScratchDir dir("kv_demo_readback_");
    EXPECT_EQ(kv_demo::run(dir.path().string(), {}, readback_after_vblank), 0);
    ASSERT_TRUE(s_shot.taken) << "the window was read back at vblank " << k_shot_frame;
    EXPECT_EQ(s_rb.threaded, 0) << "the direct path";
    EXPECT_GT(s_rb.prims, 10000u) << "the GPU drew the demo's frames";
    EXPECT_TRUE(s_rb.at_vblank.empty()) << s_rb.at_vblank.size() << " vblanks read back, the first "
                                        << s_rb.at_vblank.front();
    EXPECT_EQ(s_rb.dirty_before, 1) << "the CPU copy lacked the frame before the reader";
    EXPECT_EQ(s_rb.by_reader, 1);
    EXPECT_EQ(s_rb.after_reader, 0) << "current already";

    // The display read widens each channel as (c << 3) | (c >> 2), the
    // window as c << 3: up to 7 apart on top of the filter's 2.
    ASSERT_EQ(s_shot.gw, 320);
    ASSERT_EQ(s_shot.gh, 240);
    ASSERT_EQ(s_shot.w, 640);
    ASSERT_EQ(s_shot.h, 480);
    size_t flat = 0;
    const size_t wrong = flat_misses(s_shot, 9, &flat);
    EXPECT_GT(flat, size_t(320 * 240 / 2)) << "most of the picture is flat";
    EXPECT_EQ(wrong, 0u) << "window pixels that differ from the display read";
}

// The screenshot test's handshake, handed back by its child.
struct ShotRun {
    uint32_t seq0 = 0, seq1 = 0, ok1 = 0, seq2 = 0, ok2 = 0;
} s_shot_run;

// The window of a run read back at a vblank in a child process (the program
// starts once per process) working in dir, with the child's s_shot_run.
Shot window_in_child(const kv_test::ScratchDir& dir, const std::vector<std::string>& args, kv_demo::AfterVblank after,
                     ShotRun* run = nullptr)
{
    const std::string out = (dir / "window.bin").string();
    std::fflush(stdout);
    const pid_t pid = fork();
    if (pid == 0) {
        setenv("SDL_AUDIODRIVER", "dummy", 1);
        std::freopen((dir / "run.log").c_str(), "w", stdout);
        std::filesystem::current_path(dir.path());
        kv_demo::run(dir.path().string(), args, after);
        std::ofstream f(out, std::ios::binary);
        f.write(reinterpret_cast<const char*>(&s_shot_run), sizeof s_shot_run);
        f.write(reinterpret_cast<const char*>(&s_shot.w), sizeof s_shot.w);
        f.write(reinterpret_cast<const char*>(&s_shot.h), sizeof s_shot.h);
        f.write(reinterpret_cast<const char*>(s_shot.rgb.data()), std::streamsize(s_shot.rgb.size() * 4));
        f.close();
        _exit(s_shot.taken ? 0 : 1);
    }
    int status = 0;
    waitpid(pid, &status, 0);
    Shot s;
    ShotRun r;
    std::ifstream f(out, std::ios::binary);
    if (WIFEXITED(status) && WEXITSTATUS(status) == 0 && f.read(reinterpret_cast<char*>(&r), sizeof r) &&
        f.read(reinterpret_cast<char*>(&s.w), sizeof s.w) && f.read(reinterpret_cast<char*>(&s.h), sizeof s.h)) {
        s.rgb.resize(size_t(s.w) * s.h);
        s.taken = bool(f.read(reinterpret_cast<char*>(s.rgb.data()), std::streamsize(s.rgb.size() * 4)));
    }
    if (run)
        *run = r;
    return s;
}

// The window of a run with each renderer, read back at the same vblank.
Shot window_of(const std::string& renderer)
{
    kv_test::ScratchDir dir("kv_demo_renderer_", KV_TEST_OUT);
    return window_in_child(dir, {"--renderer", renderer}, after_vblank);
}

TEST(DemoWindowRenderers, TheOpenGLWindowShowsTheSoftwarePictureAt1x)
{
    ASSERT_NE(std::getenv("DISPLAY"), nullptr) << "run under xvfb-run";
    const Shot sw = window_of("software"), gl = window_of("opengl");
    ASSERT_TRUE(sw.taken);
    ASSERT_TRUE(gl.taken);
    ASSERT_EQ(gl.w, sw.w);
    ASSERT_EQ(gl.h, sw.h);
    write_png(gl, std::string(KV_TEST_OUT) + "/demo_window_opengl.png");
    write_png(sw, std::string(KV_TEST_OUT) + "/demo_window_software.png");
    // Both filter the 2x picture bilinearly; only the rounding of a blend
    // may differ. The software present's filter reaches past the picture's
    // last column and row into the black beyond (the OpenGL one keeps its
    // taps inside), so those two edges are left out.
    size_t differ = 0, worst_at = 0;
    int worst = 0;
    for (size_t i = 0; i < gl.rgb.size(); i++) {
        if (int(i % gl.w) == gl.w - 1 || int(i / gl.w) == gl.h - 1)
            continue;
        int d = 0;
        for (int s : {16, 8, 0})
            d = std::max(d, std::abs(channel(gl.rgb[i], s) - channel(sw.rgb[i], s)));
        differ += d > 1;
        if (d > worst)
            worst = d, worst_at = i;
    }
    EXPECT_EQ(differ, 0u) << "worst " << worst << " at " << worst_at % gl.w << "," << worst_at / gl.w
                          << "; see demo_window_opengl.png and demo_window_software.png";
}

// Internal scale 2 with the high-resolution window forced (the 1x surface
// and a tile around the display) against the full surface at 2x: the same
// window, pixel for pixel, and the window run's lines say it was one.
TEST(DemoWindowHiresWindow, TheWindowedRendererShowsTheFullSurfacesPictureAt2x)
{
    ASSERT_NE(std::getenv("DISPLAY"), nullptr) << "run under xvfb-run";
    setenv("PSX_INTERNAL_RESOLUTION", "480", 1);
    auto run = [](bool windowed, std::string* log) {
        if (windowed)
            setenv("PSX_GL_HIRES_WINDOW", "1", 1);
        else
            setenv("PSX_GL_HIRES_WINDOW", "0", 1);
        kv_test::ScratchDir dir("kv_demo_hiwin_", KV_TEST_OUT);
        Shot s = window_in_child(dir, {"--renderer", "opengl"}, after_vblank);
        std::ifstream f(dir / "run.log");
        log->assign(std::istreambuf_iterator<char>(f), std::istreambuf_iterator<char>());
        return s;
    };
    std::string full_log, window_log;
    const Shot full = run(false, &full_log), windowed = run(true, &window_log);
    unsetenv("PSX_GL_HIRES_WINDOW");
    unsetenv("PSX_INTERNAL_RESOLUTION");
    ASSERT_TRUE(full.taken) << full_log;
    ASSERT_TRUE(windowed.taken) << window_log;
    EXPECT_NE(full_log.find("(internal scale 2x, "), std::string::npos) << full_log;
    EXPECT_NE(window_log.find("(internal scale 2x windowed, "), std::string::npos) << window_log;
    EXPECT_NE(window_log.find("kestravin: GL high-resolution window x=[0,320) at 2x: 640x1024 (5 MiB; 1 tile)\n"),
              std::string::npos)
        << window_log;
    ASSERT_EQ(windowed.w, full.w);
    ASSERT_EQ(windowed.h, full.h);
    write_png(windowed, std::string(KV_TEST_OUT) + "/demo_window_hiwin.png");
    write_png(full, std::string(KV_TEST_OUT) + "/demo_window_2x.png");
    size_t differ = 0, first = 0;
    for (size_t i = 0; i < full.rgb.size(); i++)
        if (full.rgb[i] != windowed.rgb[i] && differ++ == 0)
            first = i;
    EXPECT_EQ(differ, 0u) << "first at " << first % full.w << "," << first / full.w
                          << "; see demo_window_hiwin.png and demo_window_2x.png";
}

// A screenshot asked for after one vblank is served by the next present;
// the window is read back from the display server after that present, a
// second request names a folder that does not exist. The child's working
// directory is its scratch folder, below which the shots land.
void shot_after_vblank(uint64_t frame)
{
    if (frame == k_shot_frame - 1) {
        s_shot_run.seq0 = present_shot_seq();
        if (present_shot_request("demo.png") != 1)
            kv_demo::stop();
    } else if (frame == k_shot_frame) {
        s_shot_run.seq1 = present_shot_seq();
        s_shot_run.ok1 = present_shot_ok();
        s_shot.taken = grab_window(s_shot);
        present_shot_request("no_such_folder/demo.png");
    } else if (frame == k_shot_frame + 1) {
        s_shot_run.seq2 = present_shot_seq();
        s_shot_run.ok2 = present_shot_ok();
        kv_demo::stop();
    }
}

TEST(DemoWindowScreenshot, TheSoftwarePathsScreenshotDecodesToThePresentedWindow)
{
    ASSERT_NE(std::getenv("DISPLAY"), nullptr) << "run under xvfb-run";
    kv_test::ScratchDir dir("kv_demo_shot_", KV_TEST_OUT);
    ShotRun run;
    const Shot win = window_in_child(dir, {"--renderer", "software"}, shot_after_vblank, &run);
    ASSERT_TRUE(win.taken) << "the window was read back";

    EXPECT_EQ(run.seq1, run.seq0 + 1) << "served by the next present";
    EXPECT_EQ(run.ok1, 1u);
    EXPECT_EQ(run.seq2, run.seq1 + 1) << "a file that cannot be opened still completes the request";
    EXPECT_EQ(run.ok2, 0u);
    EXPECT_FALSE(std::filesystem::exists(dir / "screenshots" / "no_such_folder"));

    // Decoded by a reader of its own (Python's zlib and struct), the file is
    // the window pixel for pixel.
    const std::string png = (dir / "screenshots" / "demo.png").string();
    const std::string rgb = (dir / "demo.rgb").string();
    const std::string cmd = std::string("python3 ") + KV_PNG_DECODE + " '" + png + "' '" + rgb + "'";
    ASSERT_EQ(std::system(cmd.c_str()), 0) << cmd;
    std::ifstream d(rgb, std::ios::binary);
    int w = 0, h = 0;
    d >> w >> h;
    d.get();
    ASSERT_EQ(w, win.w);
    ASSERT_EQ(h, win.h);
    std::vector<uint8_t> px(size_t(w) * h * 3);
    ASSERT_TRUE(d.read(reinterpret_cast<char*>(px.data()), std::streamsize(px.size())));
    size_t differ = 0, first = SIZE_MAX;
    for (size_t i = 0; i < win.rgb.size(); i++) {
        const uint32_t p = uint32_t(px[3 * i]) << 16 | uint32_t(px[3 * i + 1]) << 8 | px[3 * i + 2];
        if (p != win.rgb[i] && differ++ == 0)
            first = i;
    }
    size_t lit = 0;
    for (uint32_t p : win.rgb)
        lit += p != 0;
    EXPECT_GT(lit, win.rgb.size() / 2) << "the scene, not a black window";
    EXPECT_EQ(differ, 0u) << "first at " << first % size_t(w) << "," << first / size_t(w);
}

TEST(DemoHeadless, RunsToItsEndNeitherPacedNorPresented)
{
    kv_test::ScratchDir dir("kv_demo_headless_");
    uint64_t frames = 0;
    static uint64_t* s_frames = &frames;
    const int status = kv_demo::run(dir.path().string(), {"--headless"}, [](uint64_t f) { *s_frames = f; });
    EXPECT_EQ(status, 0);
    EXPECT_GT(frames, 600u) << "the boot, then the demo's 600 frames";
    EXPECT_TRUE(kv_demo::g_waits.empty()) << kv_demo::g_waits.size() << " waits, the first at vblank "
                                          << kv_demo::g_waits.front().frame;
    EXPECT_EQ(present_ring_total(), 0u) << "nothing presented";
}
