// The present step at 1x for a 320 x 240 15-bit display: building the CPU
// image from the display, and the whole present through the SDL renderer
// (on the display when there is one, else SDL's offscreen driver). The
// whole present's time is split into what SDL's renderer spends in its
// calls (the texture upload, the clear, the scaled copy and the swap, timed
// through link-time wrappers) and what the present step adds around them
// (`own_ms`). On a host without a GPU the renderer is Mesa's software GL,
// whose drawing and swap dominate the wall time; `own_ms` is the
// presentation's own cost and does not depend on the GPU.
//
// The PNG writer on a 640 x 480 screenshot, in MB/s of pixel bytes: the
// encoder's own work (rows, stored blocks, checksums) and its writes,
// into /dev/null so that no disk is timed.
#include <benchmark/benchmark.h>

#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include <SDL.h>

#include "frontend/display.h"
#include "frontend/png_writer.h"
#include "frontend/host_setup.h"
#include "frontend/presentation.h"
#include "frontend/startup.h"
#include "platform/clock.h"
#include "runtime/gpu/gpu.h"

namespace {

uint64_t s_sdl_ns = 0;  // time spent inside the wrapped SDL calls

struct SdlTimer {
    uint64_t t0 = KestravinV4::host_clock_mono_ns();
    ~SdlTimer() { s_sdl_ns += KestravinV4::host_clock_mono_ns() - t0; }
};

}  // namespace

extern "C" {
int __real_SDL_UpdateTexture(SDL_Texture* t, const SDL_Rect* r, const void* px, int pitch);
int __real_SDL_RenderClear(SDL_Renderer* r);
int __real_SDL_RenderCopy(SDL_Renderer* r, SDL_Texture* t, const SDL_Rect* src, const SDL_Rect* dst);
void __real_SDL_RenderPresent(SDL_Renderer* r);

int __wrap_SDL_UpdateTexture(SDL_Texture* t, const SDL_Rect* r, const void* px, int pitch)
{
    SdlTimer timer;
    return __real_SDL_UpdateTexture(t, r, px, pitch);
}
int __wrap_SDL_RenderClear(SDL_Renderer* r)
{
    SdlTimer timer;
    return __real_SDL_RenderClear(r);
}
int __wrap_SDL_RenderCopy(SDL_Renderer* r, SDL_Texture* t, const SDL_Rect* src, const SDL_Rect* dst)
{
    SdlTimer timer;
    return __real_SDL_RenderCopy(r, t, src, dst);
}
void __wrap_SDL_RenderPresent(SDL_Renderer* r)
{
    SdlTimer timer;
    __real_SDL_RenderPresent(r);
}
}

namespace {

void display_on()
{
    gpu_write_gp1(0x08000001u);
    gpu_write_gp1(0x05000000u);
    gpu_write_gp1(0x06C60260u);
    gpu_write_gp1(0x07040010u);
    gpu_write_gp1(0x03000000u);
}

void BM_PresentImage1x(benchmark::State& state)
{
    gpu_init();
    display_on();
    GpuDisplayInfo info;
    gpu_get_display_info(&info);
    std::vector<uint32_t> buf(size_t(info.width) * info.height);
    for (auto _ : state) {
        present_cpu_image(&info, static_cast<uint32_t>(info.height), 1, buf.data());
        benchmark::DoNotOptimize(buf.data());
    }
}

void BM_PresentFrame1x(benchmark::State& state)
{
    if (!std::getenv("DISPLAY"))
        setenv("SDL_VIDEODRIVER", "offscreen", 1);
    setenv("SDL_AUDIODRIVER", "dummy", 1);
    g_headless = 0;
    g_video_renderer = 0;
    host_setup_renderer_and_gpu();
    if (!host_setup_window_and_audio("kestravin-bench", "present bench") || !sdl_renderer) {
        state.SkipWithError("no SDL renderer");
        return;
    }
    SDL_RendererInfo ri{};
    SDL_GetRendererInfo(sdl_renderer, &ri);
    state.SetLabel(std::string(SDL_GetCurrentVideoDriver()) + "/" + (ri.name ? ri.name : "?"));
    display_on();
    present_vblank_frame();  // the first present sets the texture up
    s_sdl_ns = 0;
    uint64_t wall_ns = 0;
    for (auto _ : state) {
        const uint64_t t0 = KestravinV4::host_clock_mono_ns();
        present_vblank_frame();
        wall_ns += KestravinV4::host_clock_mono_ns() - t0;
    }
    const double n = double(state.iterations());
    state.counters["sdl_ms"] = double(s_sdl_ns) / n / 1e6;
    state.counters["own_ms"] = double(wall_ns - s_sdl_ns) / n / 1e6;
    present_host_shutdown();
}

void BM_PngWrite640x480(benchmark::State& state)
{
    const int w = 640, h = 480;
    std::vector<uint8_t> rgb(size_t(w) * h * 3);
    for (size_t i = 0; i < rgb.size(); i++)
        rgb[i] = uint8_t(i * 7 + i / 640);
    FILE* sink = std::fopen("/dev/null", "wb");
    if (!sink) {
        state.SkipWithError("no /dev/null");
        return;
    }
    for (auto _ : state)
        if (!png_write_rgb(sink, rgb.data(), w, h))
            state.SkipWithError("the write failed");
    std::fclose(sink);
    state.counters["MB/s"] = benchmark::Counter(double(state.iterations()) * double(rgb.size()) / 1e6,
                                                benchmark::Counter::kIsRate);
}

}  // namespace

BENCHMARK(BM_PngWrite640x480)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_PresentImage1x)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_PresentFrame1x)->Unit(benchmark::kMillisecond);
