// The present step at 1x for a 320 x 240 15-bit display: building the CPU
// image from the display (the frontend's own cost), and the whole present
// through the SDL renderer (with SDL's offscreen driver when there is no
// display, whose renderer is a software one, so that figure is an upper
// bound of what a GPU-backed renderer costs).
#include <benchmark/benchmark.h>

#include <cstdlib>
#include <vector>

#include "frontend/display.h"
#include "frontend/host_setup.h"
#include "frontend/presentation.h"
#include "frontend/startup.h"
#include "runtime/gpu/gpu.h"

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
    display_on();
    for (auto _ : state)
        present_vblank_frame();
    present_host_shutdown();
}

}  // namespace

BENCHMARK(BM_PresentImage1x)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_PresentFrame1x)->Unit(benchmark::kMillisecond);
