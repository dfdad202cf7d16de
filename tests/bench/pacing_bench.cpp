// Frame pacing against the host's monotonic clock: the per-frame work of a
// windowed run (here without a window, so nothing is drawn) holds the
// guest's rate; the counters report the rate reached over ten seconds and
// its error in percent.
#include <benchmark/benchmark.h>

#include <cmath>

#include "frontend/pacing.h"
#include "frontend/presentation.h"
#include "frontend/startup.h"
#include "frontend/vblank.h"
#include "platform/clock.h"
#include "runtime/gpu/gpu.h"

namespace {

void pace(benchmark::State& state, bool pal)
{
    psx_video_timing_set_pal(pal ? 1 : 0);
    sync_guest_cadence_to_video_standard();
    const double want_hz = 1000.0 / g_guest_frame_period_ms;
    const int frames = static_cast<int>(std::lround(want_hz * 10.0));
    g_headless = 0;
    for (auto _ : state) {
        present_session_reset();
        sdl_vblank_present();  // starts the pacer
        const uint64_t t0 = KestravinV4::host_clock_mono_ns();
        for (int i = 0; i < frames; i++)
            sdl_vblank_present();
        const double seconds = double(KestravinV4::host_clock_mono_ns() - t0) / 1e9;
        state.SetIterationTime(seconds);
        state.counters["fps"] = frames / seconds;
        state.counters["error_pct"] = 100.0 * (frames / seconds - want_hz) / want_hz;
    }
    psx_video_timing_set_pal(0);
}

void BM_PacingNtsc(benchmark::State& state) { pace(state, false); }
void BM_PacingPal(benchmark::State& state) { pace(state, true); }

}  // namespace

BENCHMARK(BM_PacingNtsc)->Iterations(1)->UseManualTime()->Unit(benchmark::kSecond);
BENCHMARK(BM_PacingPal)->Iterations(1)->UseManualTime()->Unit(benchmark::kSecond);
