// OpenGL renderer fill rate, beside the software rasteriser's
// (kestravin-bench): the scene of raster_scene.h through GL_BACKEND's
// slots, flat, Gouraud, textured (4-bit CLUT) and textured Gouraud, at
// internal scale 1 and 4, on a hidden window's
// context (`make bench` runs it on a virtual display, so the driver is
// Mesa's llvmpipe). A frame is the whole scene, its batches drawn and the
// GPU finished. Reports triangles and surface pixels per second of wall
// time (the driver draws on threads of its own). The windowed rows draw
// at 4x through the high-resolution window instead of a full surface; the
// wide rows draw with a native-wide target current (16:9, every batch
// mirrored), the mixed rows alternate flat and textured triangles, a batch
// each. The replay rows send the scene through the render thread's ring.
#include <benchmark/benchmark.h>

#include <SDL.h>
#include <fcntl.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "render/framegen/fg_record.h"
#include "render/gl/gl_internal.h"
#include "render/gl/gl_postfx.h"
#include "render/gl/gl_renderer.h"
#include "render/gl/gl_rt.h"
#include "tests/bench/raster_scene.h"

namespace {

using kv_bench::Tri;

enum Kind { FLAT, GOURAUD, TEXTURED, TEXTURED_GOURAUD, MIXED };

std::vector<uint16_t> s_vram(1024 * 512, 0);

SDL_Window* window()
{
    static SDL_Window* w = [] {
        if (SDL_InitSubSystem(SDL_INIT_VIDEO) != 0)
            return static_cast<SDL_Window*>(nullptr);
        gl_renderer_request_context_attributes();
        return SDL_CreateWindow("kestravin GL bench", SDL_WINDOWPOS_UNDEFINED, SDL_WINDOWPOS_UNDEFINED, 640, 480,
                                SDL_WINDOW_OPENGL | SDL_WINDOW_HIDDEN);
    }();
    return w;
}

// The pipeline at the scale, its lines kept out of the figures; windowed:
// the high-resolution window forced, with its tile over the first 320
// columns (the 1x surface draws everything, the tile again).
bool start(int scale, bool windowed)
{
    gl_renderer_shutdown();
    if (windowed)
        setenv("PSX_GL_HIRES_WINDOW", "1", 1);
    GL_BACKEND.init(s_vram.data());
    GL_BACKEND.set_scale(scale);
    std::fflush(stdout);
    const int saved = dup(1), quiet = open("/dev/null", O_WRONLY);
    dup2(quiet, 1);
    const int ok = window() && gl_renderer_init_context(window()) && (!windowed || hiw_ensure(0, 320));
    unsetenv("PSX_GL_HIRES_WINDOW");
    std::fflush(stdout);
    dup2(saved, 1);
    close(quiet);
    close(saved);
    if (!ok)
        return false;
    GL_BACKEND.set_draw_area(0, 0, 1023, 511);
    GL_BACKEND.set_draw_offset(0, 0);
    GL_BACKEND.set_semi_transparency(0, 0);
    GL_BACKEND.set_mask_bits(0, 0);
    GL_BACKEND.set_color_modulation(128, 128, 128, 0);
    const std::vector<uint16_t> texels = kv_bench::scene_texels(), clut = kv_bench::scene_clut();
    GL_BACKEND.vram_transfer_in(640, 256, 16, 64, texels.data());
    GL_BACKEND.vram_transfer_in(kv_bench::k_clut_x, kv_bench::k_clut_y, 16, 1, clut.data());
    gl_renderer_flush_cpu_uploads();
    return true;
}

void draw(Kind kind, const Tri& t, int index)
{
    using kv_bench::k_clut_x, kv_bench::k_clut_y, kv_bench::k_page;
    if (kind == MIXED)
        kind = index & 1 ? TEXTURED : FLAT;
    switch (kind) {
    case FLAT:
        GL_BACKEND.draw_flat_triangle(t.x[0], t.y[0], t.x[1], t.y[1], t.x[2], t.y[2], t.c15[0]);
        break;
    case GOURAUD:
        GL_BACKEND.draw_gouraud_triangle(t.x[0], t.y[0], t.c24[0], t.x[1], t.y[1], t.c24[1], t.x[2], t.y[2],
                                         t.c24[2]);
        break;
    case TEXTURED:
        GL_BACKEND.draw_textured_triangle(t.x[0], t.y[0], t.u[0], t.v[0], t.x[1], t.y[1], t.u[1], t.v[1], t.x[2],
                                          t.y[2], t.u[2], t.v[2], k_clut_x, k_clut_y, k_page);
        break;
    case TEXTURED_GOURAUD:
        GL_BACKEND.draw_shaded_textured_triangle(t.x[0], t.y[0], t.u[0], t.v[0], t.c24[0], t.x[1], t.y[1], t.u[1],
                                                 t.v[1], t.c24[1], t.x[2], t.y[2], t.u[2], t.v[2], t.c24[2],
                                                 k_clut_x, k_clut_y, k_page, 0);
        break;
    case MIXED:
        break;
    }
}

// Native pixels the scene covers, each triangle counted on its own.
uint64_t covered(const std::vector<Tri>& tris)
{
    uint64_t n = 0;
    std::vector<uint16_t> vram(1024 * 512);
    for (const Tri& t : tris) {
        std::fill(vram.begin(), vram.end(), 0);
        sw_renderer_init(vram.data());
        sw_draw_flat_triangle(t.x[0], t.y[0], t.x[1], t.y[1], t.x[2], t.y[2], 0x7FFF);
        for (uint16_t p : vram)
            n += p != 0;
    }
    sw_renderer_init(s_vram.data());
    return n;
}

void gl_fill_rate(benchmark::State& state, Kind kind, int scale, bool windowed = false, bool wide = false)
{
    const std::vector<Tri> tris = kv_bench::scene();
    const uint64_t pixels = covered(tris);
    if (!start(scale, windowed)) {
        state.SkipWithError("no GL context");
        return;
    }
    if (wide) {
        GL_BACKEND.wide_configure(426, 53);
        GL_BACKEND.wide_set_target(0);
    }
    for (auto _ : state) {
        for (size_t i = 0; i < tris.size(); i++)
            draw(kind, tris[i], int(i));
        flush_batches_at(1, 1);
        glFinish();
    }
    const double frames = double(state.iterations());
    state.counters["triangles_per_s"] = benchmark::Counter(frames * double(tris.size()), benchmark::Counter::kIsRate);
    state.counters["pixels_per_s"] =
        benchmark::Counter(frames * double(pixels) * scale * scale, benchmark::Counter::kIsRate);
    state.counters["scale"] = scale;
    gl_renderer_shutdown();
}

// The same scene recorded through the render thread's ring and replayed
// there, frames alternating between two display buffers; with frame
// generation's recording on, the replay also records every frame. A frame
// ends when the render thread has replayed it (the GPU is not waited for).
void gl_replay_rate(benchmark::State& state, bool recording)
{
    const std::vector<Tri> tris = kv_bench::scene();
    if (!start(1, false)) {
        state.SkipWithError("no GL context");
        return;
    }
    gr_set_backend(1);
    fg_record_enable(recording);
    fg_display_note(0, 0, 320, 240);
    fg_display_note(0, 256, 320, 240);
    if (!gl_renderer_render_thread_start(2)) {
        state.SkipWithError("no render thread");
        return;
    }
    const GrBackend& b = *gr_active_table();
    int y0 = 0;
    for (auto _ : state) {
        b.set_draw_area(0, y0, 319, y0 + 239);
        for (const Tri& t : tris)
            b.draw_flat_triangle(t.x[0], y0 + t.y[0], t.x[1], y0 + t.y[1], t.x[2], y0 + t.y[2], t.c15[0]);
        gl_renderer_render_thread_frame_boundary();
        rt_drain();
        y0 ^= 256;
    }
    state.counters["triangles_per_s"] =
        benchmark::Counter(double(state.iterations()) * double(tris.size()), benchmark::Counter::kIsRate);
    gl_renderer_render_thread_stop();
    fg_record_enable(0);
    gr_set_backend(0);
    gl_renderer_shutdown();
}

// One VRAM present of a 320 x 240 display into the 640 x 480 window at 1x,
// the GPU finished, with no post effect or with a two-pass user chain (a
// half-size copy of the image, then its inversion written into the
// window); the present is forced so that none is skipped as a repeat.
void gl_present_cost(benchmark::State& state, bool chain)
{
    if (!start(1, false)) {
        state.SkipWithError("no GL context");
        return;
    }
    const std::string dir = KV_BENCH_SCRATCH;
    const std::string preset = dir + "/bench_chain.pfx";
    if (chain) {
        auto put = [](const std::string& path, const char* text) {
            if (FILE* f = std::fopen(path.c_str(), "wb")) {
                std::fputs(text, f);
                std::fclose(f);
            }
        };
        put(preset, "pfx 1\npass half\nshader bench_half.glsl\ninput u_tex source\nscale 0.5\n"
                    "pass invert\nshader bench_invert.glsl\ninput u_prev previous\n");
        put(dir + "/bench_half.glsl", "void main() { o = texture(u_tex, v_uv); }\n");
        put(dir + "/bench_invert.glsl", "void main() { o = vec4(1.0 - texture(u_prev, v_uv).rgb, 1.0); }\n");
    }
    std::fflush(stdout);
    const int saved = dup(1), quiet = open("/dev/null", O_WRONLY);
    dup2(quiet, 1);
    gl_renderer_set_post_shader(chain ? preset.c_str() : nullptr);
    for (auto _ : state) {
        gl_renderer_invalidate_present();
        gl_renderer_present_vram(0, 0, 320, 240, 0, 1);
        glFinish();
    }
    std::fflush(stdout);
    dup2(saved, 1);
    close(quiet);
    close(saved);
    gl_renderer_set_post_shader(nullptr);
    gl_renderer_shutdown();
}

}  // namespace

BENCHMARK_CAPTURE(gl_replay_rate, flat_scale1, false)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK_CAPTURE(gl_replay_rate, flat_scale1_recording, true)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK_CAPTURE(gl_fill_rate, flat_scale1, FLAT, 1)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK_CAPTURE(gl_fill_rate, gouraud_scale1, GOURAUD, 1)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK_CAPTURE(gl_fill_rate, textured_scale1, TEXTURED, 1)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK_CAPTURE(gl_fill_rate, textured_gouraud_scale1, TEXTURED_GOURAUD, 1)
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime();
BENCHMARK_CAPTURE(gl_fill_rate, flat_scale4, FLAT, 4)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK_CAPTURE(gl_fill_rate, gouraud_scale4, GOURAUD, 4)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK_CAPTURE(gl_fill_rate, textured_scale4, TEXTURED, 4)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK_CAPTURE(gl_fill_rate, textured_gouraud_scale4, TEXTURED_GOURAUD, 4)
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime();
BENCHMARK_CAPTURE(gl_fill_rate, flat_scale4_windowed, FLAT, 4, true)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK_CAPTURE(gl_fill_rate, textured_scale4_windowed, TEXTURED, 4, true)
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime();
BENCHMARK_CAPTURE(gl_fill_rate, mixed_scale1, MIXED, 1)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK_CAPTURE(gl_fill_rate, flat_scale1_wide, FLAT, 1, false, true)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK_CAPTURE(gl_fill_rate, textured_scale1_wide, TEXTURED, 1, false, true)
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime();
BENCHMARK_CAPTURE(gl_fill_rate, mixed_scale1_wide, MIXED, 1, false, true)
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime();
BENCHMARK_CAPTURE(gl_present_cost, no_post_effect, false)->Unit(benchmark::kMicrosecond)->UseRealTime();
BENCHMARK_CAPTURE(gl_present_cost, two_pass_chain, true)->Unit(benchmark::kMicrosecond)->UseRealTime();
