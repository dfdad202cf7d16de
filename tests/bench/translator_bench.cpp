// The game translator's speed: a PS-X EXE read, discovered without seeds
// (whole-image) and emitted as C split over 16 files, reported as guest
// instructions translated per second, with the share of the text the
// discovery took as code. The demo always; the generated game-sized program
// when tests/bench/translate_big.sh has made it (make bench does).
#include <benchmark/benchmark.h>

#include <filesystem>
#include <string>

#include "tools/translator/emit_c.h"
#include "tools/translator/game_input.h"
#include "tools/translator/program.h"

using namespace KestravinV4::translator;

namespace {

void translate(benchmark::State& state, const std::string& exe)
{
    if (!std::filesystem::exists(exe)) {
        state.SkipWithError((exe + " is missing (tests/bench/translate_big.sh makes it)").c_str());
        return;
    }
    ElfImage image;
    std::string error;
    if (!read_exe_file(exe, image, error)) {
        state.SkipWithError(error.c_str());
        return;
    }
    AnalyseOptions o;
    o.jump_tables = true;
    o.discovery = Discovery::WholeImage;
    EmitOptions e;
    e.split = 16;
    uint64_t insns = 0;
    Program p;
    for (auto _ : state) {
        p = analyse(image, o);
        std::string c;
        std::vector<std::string> parts;
        if (!emit_module(p, e, c, error, &parts)) {
            state.SkipWithError(error.c_str());
            return;
        }
        benchmark::DoNotOptimize(c.data());
        insns += p.code_words;
    }
    state.counters["insns_per_s"] = benchmark::Counter((double)insns, benchmark::Counter::kIsRate);
    state.counters["code_share"] = (double)p.code_words / (double)p.text.words.size();
    state.counters["code_words"] = p.code_words;
    state.counters["functions"] = (double)p.functions.size();
}

}  // namespace

BENCHMARK_CAPTURE(translate, demo, std::string(KV_GUEST_DIR "/demo.exe"))
    ->Name("translate/demo")
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime();
BENCHMARK_CAPTURE(translate, big, std::string(KV_BIG_DIR "/big.exe"))
    ->Name("translate/big")
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime()
    ->Iterations(3);
