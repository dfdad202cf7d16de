// Overlay code's speed: the overlay guest program's function at 0x8001A000
// called with a long loop through the second dispatcher, interpreted, and
// natively from its library, which the loader finds in a cache and loads at
// the first dispatch. Each run loads the program afresh; the library stays
// loaded from the first run on, as in the product.
#include <benchmark/benchmark.h>

#include "overlay/overlay_internal.h"
#include "overlay/overlay_loader.h"
#include "tests/guest/overlay_cache_fixture.h"
#include "tests/harness/guest_harness.h"

namespace {

constexpr uint32_t k_fn = 0x8001A000u;
constexpr uint32_t k_buffer = 0x801F0020u;
constexpr uint32_t k_iterations = 1u << 18;
// Three instructions before the loop, twelve an iteration, two after.
constexpr uint64_t k_insns_per_call = 12ull * k_iterations + 5;

void fixed_code(benchmark::State& state, bool native)
{
    kv_overlay::loader_reset();
    kv_test::ScratchDir cache("overlay_bench_", KV_BENCH_SCRATCH);
    bool started = false;
    uint64_t insns = 0;
    for (auto _ : state) {
        guest::Machine m("ovl_fixed", guest::k_interp);
        if (native && !started) {
            kv_test::overlay_cache_put(kv_test::overlay_cache_dir(cache.path(), "OVLBENCH", 0), KV_OVERLAY_FIXED_LIB,
                                       k_fn & 0x1FFFFFFFu, k_fn, m.symbol("ovl_end"));
            started = overlay_loader_init(cache.path().c_str(), "OVLBENCH", 0) != 0;
        }
        m.ctx.gpr[4] = k_iterations;
        m.ctx.gpr[5] = k_buffer;
        m.call(k_fn);
        insns += k_insns_per_call;
    }
    const uint64_t natives = kv_overlay::g_counters.native_dispatches;
    kv_overlay::loader_reset();
    if (native && natives != static_cast<uint64_t>(state.iterations())) {
        state.SkipWithError("the function did not run natively");
        return;
    }
    state.counters["guest_insn_per_s"] = benchmark::Counter(double(insns), benchmark::Counter::kIsRate);
}

}  // namespace

BENCHMARK_CAPTURE(fixed_code, interpreted, false)->Name("overlay_fixed/interpreted")->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(fixed_code, native, true)->Name("overlay_fixed/native")->Unit(benchmark::kMillisecond);
