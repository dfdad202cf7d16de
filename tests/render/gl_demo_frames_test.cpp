// The demo played inside a child process (the program's start-up runs once
// per process) with the OpenGL renderer, and again with the software
// renderer, frame by frame: after every vblank's host work the displayed
// picture (the CPU copy, made current first) is kept, and with OpenGL the
// context's error flag is read. The pictures of the two runs are
// compared frame by frame. The layer's Gouraud-shaded draws are watched
// on their way to the back end (the link wraps them), so that each frame is
// known to hold Gouraud shading or not.
#include <gtest/gtest.h>

#include <sys/wait.h>
#include <unistd.h>

#include <GL/gl.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <random>
#include <string>
#include <vector>

#include "render/gl/gl_renderer.h"
#include "runtime/gpu/gpu.h"
#include "tests/frontend/demo_program.h"
#include "tests/support/png_write.h"

namespace fs = std::filesystem;

namespace {

// What a run leaves: every vblank's displayed picture (0xRRGGBB, width x
// height), whether Gouraud shading was drawn since the vblank before, and
// the GL errors seen after the frames.
struct Frames {
    int status = -1;
    uint32_t gl_errors = 0;
    std::vector<int> w, h;
    std::vector<uint8_t> shaded;
    std::vector<std::vector<uint32_t>> pictures;
};

Frames s_run;
bool s_check_gl = false;
bool s_shaded_now = false;

}  // namespace

// Colours that differ across a primitive are Gouraud shading; a raw
// textured triangle's are not used.
extern "C" {
void __real_gr_draw_gouraud_triangle(int x0, int y0, uint32_t c0, int x1, int y1, uint32_t c1, int x2, int y2,
                                     uint32_t c2);
void __real_gr_draw_shaded_textured_triangle(int x0, int y0, int u0, int v0, uint32_t c0, int x1, int y1, int u1,
                                             int v1, uint32_t c1, int x2, int y2, int u2, int v2, uint32_t c2,
                                             int clut_x, int clut_y, uint32_t texpage, int raw);
void __real_gr_draw_shaded_line(int x0, int y0, uint32_t c0, int x1, int y1, uint32_t c1);

void __wrap_gr_draw_gouraud_triangle(int x0, int y0, uint32_t c0, int x1, int y1, uint32_t c1, int x2, int y2,
                                     uint32_t c2)
{
    s_shaded_now |= c0 != c1 || c1 != c2;
    __real_gr_draw_gouraud_triangle(x0, y0, c0, x1, y1, c1, x2, y2, c2);
}

void __wrap_gr_draw_shaded_textured_triangle(int x0, int y0, int u0, int v0, uint32_t c0, int x1, int y1, int u1,
                                             int v1, uint32_t c1, int x2, int y2, int u2, int v2, uint32_t c2,
                                             int clut_x, int clut_y, uint32_t texpage, int raw)
{
    s_shaded_now |= !raw && (c0 != c1 || c1 != c2);
    __real_gr_draw_shaded_textured_triangle(x0, y0, u0, v0, c0, x1, y1, u1, v1, c1, x2, y2, u2, v2, c2, clut_x,
                                            clut_y, texpage, raw);
}

void __wrap_gr_draw_shaded_line(int x0, int y0, uint32_t c0, int x1, int y1, uint32_t c1)
{
    s_shaded_now |= c0 != c1;
    __real_gr_draw_shaded_line(x0, y0, c0, x1, y1, c1);
}
}

namespace {

void after_vblank(uint64_t)
{
    // A headless run presents nothing, so nothing else reads VRAM back.
    if (s_check_gl)
        gl_renderer_sync_cpu();
    GpuDisplayInfo info;
    gpu_get_display_info(&info);
    const int w = info.disabled ? 0 : info.width, h = info.disabled ? 0 : info.height;
    std::vector<uint32_t> p(size_t(w) * size_t(h));
    for (int y = 0; y < h; y++)
        for (int x = 0; x < w; x++)
            p[size_t(y) * w + x] = gpu_display_pixel_argb(&info, x, y) & 0xFFFFFF;
    s_run.w.push_back(w);
    s_run.h.push_back(h);
    s_run.shaded.push_back(s_shaded_now);
    s_shaded_now = false;
    s_run.pictures.push_back(std::move(p));
    if (s_check_gl)
        for (int i = 0; i < 16 && glGetError() != GL_NO_ERROR; i++)
            s_run.gl_errors++;
}

// The run in a child, its frames back through a file.
Frames play(const std::vector<std::string>& args, const std::map<std::string, std::string>& env, bool gl)
{
    std::random_device rd;
    const fs::path dir = fs::path(KV_TEST_SCRATCH) / ("demo_frames_" + std::to_string(rd()));
    fs::create_directories(dir);
    const fs::path out = dir / "frames.bin";
    std::fflush(stdout);
    const pid_t pid = fork();
    if (pid == 0) {
        for (const auto& [k, v] : env)
            setenv(k.c_str(), v.c_str(), 1);
        setenv("SDL_AUDIODRIVER", "dummy", 1);
        setenv("PSX_HEADLESS", "", 1);
        // The run's lines stay out of the test's output.
        std::freopen((dir / "run.log").c_str(), "w", stdout);
        s_check_gl = gl;
        s_run.status = kv_demo::run(dir.string(), args, after_vblank);
        std::ofstream f(out, std::ios::binary);
        const uint32_t n = uint32_t(s_run.pictures.size());
        f.write(reinterpret_cast<const char*>(&s_run.status), sizeof s_run.status);
        f.write(reinterpret_cast<const char*>(&s_run.gl_errors), sizeof s_run.gl_errors);
        f.write(reinterpret_cast<const char*>(&n), sizeof n);
        for (uint32_t i = 0; i < n; i++) {
            f.write(reinterpret_cast<const char*>(&s_run.w[i]), sizeof(int));
            f.write(reinterpret_cast<const char*>(&s_run.h[i]), sizeof(int));
            f.write(reinterpret_cast<const char*>(&s_run.shaded[i]), 1);
            f.write(reinterpret_cast<const char*>(s_run.pictures[i].data()),
                    std::streamsize(s_run.pictures[i].size() * 4));
        }
        f.close();
        _exit(0);
    }
    int wstatus = 0;
    waitpid(pid, &wstatus, 0);
    Frames r;
    std::ifstream f(out, std::ios::binary);
    uint32_t n = 0;
    if (WIFEXITED(wstatus) && f.read(reinterpret_cast<char*>(&r.status), sizeof r.status) &&
        f.read(reinterpret_cast<char*>(&r.gl_errors), sizeof r.gl_errors) &&
        f.read(reinterpret_cast<char*>(&n), sizeof n)) {
        for (uint32_t i = 0; i < n; i++) {
            int w = 0, h = 0;
            uint8_t shaded = 0;
            f.read(reinterpret_cast<char*>(&w), sizeof w);
            f.read(reinterpret_cast<char*>(&h), sizeof h);
            f.read(reinterpret_cast<char*>(&shaded), 1);
            std::vector<uint32_t> p(size_t(w) * size_t(h));
            f.read(reinterpret_cast<char*>(p.data()), std::streamsize(p.size() * 4));
            r.w.push_back(w);
            r.h.push_back(h);
            r.shaded.push_back(shaded);
            r.pictures.push_back(std::move(p));
        }
    }
    std::error_code ec;
    fs::remove_all(dir, ec);
    return r;
}

// Pixels of one frame that differ, and the largest difference of a 5-bit
// channel among them.
struct FrameDiff {
    int pixels = 0, worst = 0;
};

FrameDiff compare(const std::vector<uint32_t>& a, const std::vector<uint32_t>& b)
{
    FrameDiff d;
    if (a.size() != b.size())
        return FrameDiff{int(std::max(a.size(), b.size())), 99};
    for (size_t i = 0; i < a.size(); i++) {
        if (a[i] == b[i])
            continue;
        d.pixels++;
        for (int s = 3; s < 24; s += 8)
            d.worst = std::max(d.worst, std::abs(int((a[i] >> s) & 31) - int((b[i] >> s) & 31)));
    }
    return d;
}

void save(const std::string& name, const Frames& r, size_t i)
{
    kv_test::png_write_rgb(std::string(KV_TEST_SCRATCH) + "/" + name, r.w[i], r.h[i], r.pictures[i]);
}

// At 1x a frame without Gouraud shading is the software renderer's exactly.
// In one with it (drawn since either of the two vblanks before, as the
// picture shown may be the buffer drawn a frame earlier) a few pixels may
// differ, by one step of a 5-bit channel at most: Gouraud colours are
// interpolated in floating point and may end one step apart. Every frame
// that differs is listed with its kind. At 4x the run ends with no GL error
// either.
TEST(GlDemoFrames, TheOpenGLRunsFramesAgreeWithTheSoftwareRenderersAndRaiseNoGLError)
{
    const Frames sw = play({"--headless"}, {}, false);
    const Frames gl = play({"--headless-opengl"}, {}, true);
    ASSERT_EQ(sw.status, 0);
    ASSERT_EQ(gl.status, 0);
    EXPECT_EQ(gl.gl_errors, 0u);
    ASSERT_EQ(gl.pictures.size(), sw.pictures.size());
    ASSERT_EQ(gl.shaded, sw.shaded) << "the two runs drew different scenes";
    int equal = 0, shaded = 0, worst = 0;
    size_t worst_at = 0;
    std::string unshaded_differ, shaded_beyond;
    for (size_t i = 0; i < sw.pictures.size(); i++) {
        const FrameDiff d = compare(gl.pictures[i], sw.pictures[i]);
        const bool gouraud = gl.shaded[i] || (i > 0 && gl.shaded[i - 1]);
        equal += d.pixels == 0;
        shaded += gouraud;
        if (d.pixels)
            std::printf("frame %zu (%s): %d pixels differ, by up to %d steps\n", i,
                        gouraud ? "Gouraud shading" : "no Gouraud shading", d.pixels, d.worst);
        if (d.pixels && !gouraud)
            unshaded_differ += " " + std::to_string(i);
        if (gouraud && d.worst > 1)
            shaded_beyond += " " + std::to_string(i);
        if (d.pixels > worst) {
            worst = d.pixels;
            worst_at = i;
        }
    }
    std::printf("%d of %zu frames are the software renderer's; %d hold Gouraud shading\n", equal,
                sw.pictures.size(), shaded);
    if (worst) {
        save("demo_frames_gl.png", gl, worst_at);
        save("demo_frames_sw.png", sw, worst_at);
    }
    EXPECT_EQ(unshaded_differ, "") << "frames without Gouraud shading that differ";
    EXPECT_EQ(shaded_beyond, "") << "frames with Gouraud shading that differ by more than one step";
    // A few pixels of a 320 x 240 frame.
    EXPECT_LE(worst, 64) << "frame " << worst_at << " (demo_frames_*.png in the scratch folder)";

    const Frames hi = play({"--renderer", "opengl", "--hidden-window"}, {{"PSX_INTERNAL_RESOLUTION", "960"}}, true);
    ASSERT_EQ(hi.status, 0);
    EXPECT_EQ(hi.gl_errors, 0u) << "at 4x";
    EXPECT_EQ(hi.pictures.size(), sw.pictures.size());
}

}  // namespace
