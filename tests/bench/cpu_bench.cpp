// Guest-code speed: guest kernels booted on our BIOS and run through the
// production dispatch path, their module linked in as the product links the
// game's; and the same program untranslated, through the second dispatcher
// and the interpreter. Each run boots afresh; the boot is a small part of a
// run.
#include <benchmark/benchmark.h>

#include <cstring>

#include "mods/mod_plugin_registry.h"
#include "mods/mod_runtime.h"
#include "mods/mod_runtime_state.h"
#include "tests/harness/guest_harness.h"

extern "C" const PsxGameModule* psx_game_module_init(void);

namespace {

constexpr double k_console_hz = 33868800.0;
constexpr uint32_t k_guest_out = 0x801F0000u;

enum Kernel : uint32_t { k_mix = 0, k_calls = 1, k_table = 2 };

// Boots the benchmark program with the kernel chosen; returns the
// iterations it ran (0 when it did not finish).
uint64_t run_machine(guest::BiosMachine& m, Kernel kernel)
{
    const uint32_t choice = kernel;
    std::memcpy(g_psx_ram + ((k_guest_out + 8) & g_psx_ram_mask), &choice, 4);
    m.run();
    return m.out(1);
}

uint64_t run_kernel(Kernel kernel)
{
    guest::BiosMachine m("bench_cpu", "bench_cpu", psx_game_module_init);
    return run_machine(m, kernel);
}

#if KV_BENCH_INTERPRETED
uint64_t run_interpreted(Kernel kernel)
{
    guest::BiosMachine m("bench_cpu", "bench_cpu", guest::k_interp);
    return run_machine(m, kernel);
}

// One plugin's entry hook on a word the kernel never enters: every guest
// function entry pays the table search and nothing else.
void idle_hook(CPUState*, uint32_t) {}
uint64_t run_interpreted_hooked(Kernel kernel)
{
    using namespace KestravinV4;
    RuntimeMods& s = state();
    if (g_psx_mod_function_entry_hooks == 0) {
        mod_register_function_entry_plugin("bench.idle-hook", 0x801E0000, idle_hook);
        s.initialized = true;
        s.plan.ok = true;
        s.plan.plugins.push_back({"bench.idle-hook", "bench", "hook"});
        mod_runtime_activate_plugins();
    }
    return run_interpreted(kernel);
}
#endif

// Instructions per host second on the instruction mix (16 per iteration).
void mix(benchmark::State& state, uint64_t (*run)(Kernel))
{
    uint64_t insns = 0;
    for (auto _ : state) {
        const uint64_t n = run(k_mix);
        if (n == 0) {
            state.SkipWithError("the kernel did not run");
            return;
        }
        insns += n * 16;
    }
    state.counters["guest_insn_per_s"] = benchmark::Counter(double(insns), benchmark::Counter::kIsRate);
    state.counters["x_console"] = benchmark::Counter(double(insns) / k_console_hz, benchmark::Counter::kIsRate);
}

// Host time of one loop iteration: a call and return (calls) or one
// jump-table jump (table), with the loop's own few instructions.
void per_iteration(benchmark::State& state, Kernel kernel, const char* counter)
{
    uint64_t iterations = 0;
    for (auto _ : state) {
        const uint64_t n = run_kernel(kernel);
        if (n == 0) {
            state.SkipWithError("the kernel did not run");
            return;
        }
        iterations += n;
    }
    state.counters[counter] =
        benchmark::Counter(double(iterations), benchmark::Counter::kIsRate | benchmark::Counter::kInvert);
}

#if KV_BENCH_INTERPRETED
// Guest function entries per host second through the interpreter, one per
// call-and-return iteration.
void entry_rate(benchmark::State& state, uint64_t (*run)(Kernel))
{
    uint64_t entries = 0;
    for (auto _ : state) {
        const uint64_t n = run(k_calls);
        if (n == 0) {
            state.SkipWithError("the kernel did not run");
            return;
        }
        entries += n;
    }
    state.counters["dispatch_per_s"] = benchmark::Counter(double(entries), benchmark::Counter::kIsRate);
}
#endif

}  // namespace

BENCHMARK_CAPTURE(mix, translated, run_kernel)->Name("translated_mix/" KV_BENCH_VARIANT)->Unit(benchmark::kMillisecond);
#if KV_BENCH_INTERPRETED
BENCHMARK_CAPTURE(mix, interpreted, run_interpreted)->Name("interpreted_mix")->Unit(benchmark::kMillisecond);
#endif
BENCHMARK_CAPTURE(per_iteration, calls, k_calls, "s_per_call_return")
    ->Name("call_return/" KV_BENCH_VARIANT)
    ->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(per_iteration, table, k_table, "s_per_table_jump")
    ->Name("jump_table/" KV_BENCH_VARIANT)
    ->Unit(benchmark::kMillisecond);
#if KV_BENCH_INTERPRETED
// Interpreted, each iteration one function entry: without a hook, then with
// one plugin hook active (last, as the hook stays for the process).
BENCHMARK_CAPTURE(entry_rate, plain, run_interpreted)
    ->Name("interpreted_call_return")
    ->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(entry_rate, hooked, run_interpreted_hooked)
    ->Name("interpreted_call_return/one_entry_hook")
    ->Unit(benchmark::kMillisecond);
#endif
