// Translated-code throughput: a CPU-bound guest kernel (integer loops,
// memory traffic, a call per iteration) run headless through the runtime.
#include <benchmark/benchmark.h>

#include "tests/harness/guest_harness.h"

static constexpr double k_console_hz = 33868800.0;
static constexpr uint64_t k_insns_per_iteration = 16;

static void translated_cpu(benchmark::State& state, const char* variant)
{
    uint64_t insns = 0;
    for (auto _ : state) {
        state.PauseTiming();
        guest::Machine m("bench_cpu", variant);
        state.ResumeTiming();
        if (!m.run()) {
            state.SkipWithError(m.error().c_str());
            return;
        }
        insns += m.out(1) * k_insns_per_iteration;
    }
    state.counters["guest_insn_per_s"] = benchmark::Counter(double(insns), benchmark::Counter::kIsRate);
    state.counters["x_console"] =
        benchmark::Counter(double(insns) / k_console_hz, benchmark::Counter::kIsRate);
}

BENCHMARK_CAPTURE(translated_cpu, gcc, "gcc")->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(translated_cpu, tcc, "tcc")->Unit(benchmark::kMillisecond);
