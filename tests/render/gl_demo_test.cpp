// The demo as a player starts it with the OpenGL renderer, in a hidden
// window on the virtual display, against the software renderer's run: the
// same picture in VRAM at the end (the run summary's display hash), and the
// renderer's lines at internal scale 4; the same again at 1x on the hidden
// context of a headless run. Without a display the request falls back to
// software with its line and the run goes on.
#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <random>
#include <regex>
#include <string>
#include <system_error>

#include "tests/support/run_program.h"

namespace fs = std::filesystem;

namespace {

// The run's folder (memory cards, its files), under the build folder.
struct RunDir {
    fs::path path;
    explicit RunDir(const std::string& name)
    {
        std::random_device rd;
        path = fs::path(KV_TEST_SCRATCH) / (name + std::to_string(rd()));
        fs::create_directories(path);
    }
    ~RunDir()
    {
        std::error_code ec;
        fs::remove_all(path, ec);
    }
};

std::string frame_hash(const std::string& out)
{
    std::smatch m;
    static const std::regex k_summary("kestravin: run summary: .* frame_hash=([0-9a-f]{16})\n");
    return std::regex_search(out, m, k_summary) ? m[1].str() : std::string();
}

kv_test::ProgramResult run_demo(const RunDir& dir, std::vector<std::string> extra,
                                std::map<std::string, std::string> env)
{
    std::vector<std::string> args = {KV_RUN_PROGRAM, "--game", KV_RUN_GAME, "--bios", KV_RUN_BIOS, "--memcard-dir",
                                     dir.path.string()};
    args.insert(args.end(), extra.begin(), extra.end());
    env.emplace("SDL_AUDIODRIVER", "dummy");
    env.emplace("PSX_HEADLESS", "");
    return kv_test::run_program(args, env, dir.path);
}

TEST(GlDemo, TheOpenGLRendererLeavesTheSoftwareRenderersPicture)
{
    RunDir dir("gl_demo_");
    const kv_test::ProgramResult gl =
        run_demo(dir, {"--renderer", "opengl", "--hidden-window"}, {{"PSX_INTERNAL_RESOLUTION", "960"}});
    ASSERT_EQ(gl.status, 0) << gl.err;
    EXPECT_NE(gl.out.find("kestravin: GL GPU pipeline ready (internal scale 4x, mask-bit stencil, texture window, "
                          "GPU copy/upload)\nkestravin: GL textured batching = LLE\n"),
              std::string::npos)
        << gl.out;
    EXPECT_TRUE(std::regex_search(gl.out, std::regex("\nTOLVANE_DISPLAY renderer=opengl requested_scale=4 "
                                                     "effective_scale=4 drawable=640x480 max_scale=[0-9]+ "
                                                     "clamp_reason=0\n")))
        << gl.out;
    const kv_test::ProgramResult hidden = run_demo(dir, {"--headless-opengl"}, {});
    ASSERT_EQ(hidden.status, 0) << hidden.err;
    EXPECT_NE(hidden.out.find("GL GPU pipeline ready (internal scale 1x,"), std::string::npos) << hidden.out;
    const kv_test::ProgramResult sw = run_demo(dir, {"--headless"}, {});
    ASSERT_EQ(sw.status, 0) << sw.err;
    ASSERT_FALSE(frame_hash(sw.out).empty()) << sw.out;
    EXPECT_EQ(frame_hash(gl.out), frame_hash(sw.out));
    EXPECT_EQ(frame_hash(hidden.out), frame_hash(sw.out));
}

// The render and present threads asked for in the game's settings (2
// slots from the environment): both started at the first vblank, and the
// picture at the end the direct run's. Uploads the guest queued while the
// thread runs are the thread's to flush, and counted for the diagnostics.
// Nothing takes the renderer back at the vblanks, so the GL work is the
// render thread's: the frame report shows it busy.
TEST(GlDemo, TheRenderThreadLeavesTheDirectRunsPicture)
{
    RunDir dir("gl_rt_demo_");
    const fs::path game = dir.path / "game.toml";
    fs::copy_file(KV_RUN_GAME, game);
    std::ofstream(game, std::ios::app) << "\n[video]\nrender_thread = true\npresent_thread = true\n";
    const kv_test::ProgramResult direct = run_demo(dir, {"--renderer", "opengl", "--hidden-window"}, {});
    ASSERT_EQ(direct.status, 0) << direct.err;
    std::vector<std::string> args = {KV_RUN_PROGRAM, "--game", game.string(), "--bios", KV_RUN_BIOS,
                                     "--memcard-dir", dir.path.string(), "--renderer", "opengl", "--hidden-window"};
    const kv_test::ProgramResult rt = kv_test::run_program(
        args,
        {{"SDL_AUDIODRIVER", "dummy"},
         {"PSX_HEADLESS", ""},
         {"PSX_PRESENT_THREAD_SLOTS", "2"},
         {"PSX_RUNTIME_PERF_DIAG", "1"},
         {"PSX_RUNTIME_PERF_DIAG_MS", "250"},
         {"PSX_FRAME_REPORT_MS", "500"}},
        dir.path);
    ASSERT_EQ(rt.status, 0) << rt.err;
    EXPECT_NE(rt.out.find("kestravin: present thread on (2 slots)\nkestravin: render thread on (OpenGL, 2 frame(s) "
                          "in flight)\n"),
              std::string::npos)
        << rt.out;
    ASSERT_FALSE(frame_hash(direct.out).empty()) << direct.out;
    EXPECT_EQ(frame_hash(rt.out), frame_hash(direct.out));
    // The render thread's upload flushes reach the diagnostics' cadence line.
    std::smatch m;
    const std::regex k_uploads("GL upload=([0-9.]+) calls/s ([0-9.]+) rect/s");
    double calls = 0;
    for (auto it = rt.out.cbegin(); std::regex_search(it, rt.out.cend(), m, k_uploads); it = m.suffix().first)
        calls += std::stod(m[1].str());
    EXPECT_GT(calls, 0.0) << rt.out;
    // Taken back every frame, the thread replayed next to nothing (under
    // 3 % of the wall time); left alone it draws the whole scene.
    const std::regex k_busy(" render_busy=([0-9.]+)% ");
    double busiest = 0;
    for (auto it = rt.out.cbegin(); std::regex_search(it, rt.out.cend(), m, k_busy); it = m.suffix().first)
        busiest = std::max(busiest, std::stod(m[1].str()));
    EXPECT_GT(busiest, 5.0) << rt.out;
}

// Smooth motion asked for in the game's settings on a 144 Hz panel: on
// once the render thread runs, the guest's picture untouched by it, and
// in-between frames made from the demo's moving camera (its vertices
// paired across frames by their sources). How many a run makes depends on
// the machine's spare time; the frame report counts them.
TEST(GlDemo, SmoothMotionLeavesTheGuestsPicture)
{
    RunDir dir("gl_fg_demo_");
    const fs::path game = dir.path / "game.toml";
    fs::copy_file(KV_RUN_GAME, game);
    std::ofstream(game, std::ios::app) << "\n[video]\nrender_thread = true\nframe_generation = true\n";
    const kv_test::ProgramResult direct = run_demo(dir, {"--renderer", "opengl", "--hidden-window"}, {});
    ASSERT_EQ(direct.status, 0) << direct.err;
    std::vector<std::string> args = {KV_RUN_PROGRAM, "--game", game.string(), "--bios", KV_RUN_BIOS,
                                     "--memcard-dir", dir.path.string(), "--renderer", "opengl", "--hidden-window"};
    const kv_test::ProgramResult fg = kv_test::run_program(
        args,
        {{"SDL_AUDIODRIVER", "dummy"}, {"PSX_HEADLESS", ""}, {"PSX_HOST_REFRESH_HZ", "144"}, {"PSX_FRAME_REPORT_MS", "1000"}},
        dir.path);
    ASSERT_EQ(fg.status, 0) << fg.err;
    EXPECT_NE(fg.out.find("kestravin: render thread on (OpenGL, 2 frame(s) in flight)\nkestravin: Smooth motion "
                          "(frame generation) on (render thread, from surplus only)\n"),
              std::string::npos)
        << fg.out;
    ASSERT_FALSE(frame_hash(direct.out).empty()) << direct.out;
    EXPECT_EQ(frame_hash(fg.out), frame_hash(direct.out));
    // In-between frames come only from spare time: a report where the guest
    // kept its pace shows the machine had some.
    std::smatch m;
    const std::regex k_report(" fps=([0-9.]+) .* gen_fps=([0-9.]+) ");
    double generated = 0;
    int paced = 0;
    for (auto it = fg.out.cbegin(); std::regex_search(it, fg.out.cend(), m, k_report); it = m.suffix().first) {
        paced += std::stod(m[1].str()) >= 59.0;
        generated += std::stod(m[2].str());
    }
    if (generated == 0.0 && paced < 3)
        GTEST_SKIP() << "the guest never kept its pace here, so no frame had spare time\n" << fg.out;
    EXPECT_GT(generated, 0.0) << fg.out;
}

TEST(GlDemo, WithoutADisplayTheRequestFallsBackToSoftware)
{
    RunDir dir("gl_nodisplay_");
    const kv_test::ProgramResult r =
        run_demo(dir, {"--renderer", "opengl"}, {{"DISPLAY", ""}, {"WAYLAND_DISPLAY", ""}});
    ASSERT_EQ(r.status, 0) << r.err;
    EXPECT_NE(r.out.find("kestravin: renderer = opengl requested but unavailable \xE2\x80\x94 falling back to "
                         "software\n"),
              std::string::npos)
        << r.out;
    EXPECT_EQ(r.out.find("GL GPU pipeline ready"), std::string::npos);
    EXPECT_FALSE(frame_hash(r.out).empty()) << "the run went on to its end";
}

}  // namespace
