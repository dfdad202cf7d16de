// The demo's headless speed: its disc booted through our BIOS and played to
// its end, its module linked in as the product links the game's, nothing
// paced or presented; reported as a multiple of real time (guest seconds run
// per host second).
#include <benchmark/benchmark.h>

#include "runtime/core/psx_idle.h"
#include "tests/harness/disc_run.h"
#include "tests/harness/guest_harness.h"

extern "C" const PsxGameModule* psx_game_module_init(void);

namespace {

constexpr double k_console_hz = 33868800.0;
constexpr uint32_t k_frame_limit = 2000;  // the demo ends by itself well before

// state.range(0): idle-loop skipping on (1) or off (0).
void demo_headless(benchmark::State& state)
{
    psx_idle_skip_set_enabled(static_cast<int>(state.range(0)));
    double guest_seconds = 0;
    for (auto _ : state) {
        const guest::DiscRun r =
            guest::run_disc(guest::program_dir() + "/demo.cue", "demo", psx_game_module_init, k_frame_limit);
        if (!r.ended) {
            state.SkipWithError("the demo did not end");
            return;
        }
        guest_seconds += double(r.cycles) / k_console_hz;
        state.counters["frames"] = r.frames;
    }
    state.counters["x_realtime"] = benchmark::Counter(guest_seconds, benchmark::Counter::kIsRate);
    state.counters["idle_skips"] = static_cast<double>(g_idle_skip_count);
    psx_idle_skip_set_enabled(0);
}

}  // namespace

// Skipping off and on, one after the other in one run.
BENCHMARK(demo_headless)
    ->Name("demo_headless/" KV_BENCH_VARIANT)
    ->ArgName("idle_skip")
    ->Arg(0)
    ->Arg(1)
    ->Unit(benchmark::kSecond)
    ->UseRealTime()
    ->Iterations(3);
