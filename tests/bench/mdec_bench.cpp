// MDEC throughput: colour macroblocks decoded per host second, a command's
// whole stream taken through the DMA entry points and its pixels drained,
// as movie playback does for every slice of a frame.
#include <benchmark/benchmark.h>

#include <random>
#include <vector>

#include "runtime/mdec/mdec.h"
#include "tests/support/mdec_reference.h"

namespace {

void mdec_macroblocks(benchmark::State& state, uint32_t depth)
{
    mdec_init();
    std::mt19937 rng(5);
    const mdecref::Tables t = mdecref::random_tables(rng);
    mdec_write(MDEC_DATA_ADDR, 0x40000001u);
    for (const uint8_t* q : {t.luma, t.chroma})
        for (int i = 0; i < 64; i += 4)
            mdec_write(MDEC_DATA_ADDR, q[i] | q[i + 1] << 8 | q[i + 2] << 16 | uint32_t(q[i + 3]) << 24);
    mdec_write(MDEC_DATA_ADDR, 0x60000000u);
    for (int i = 0; i < 64; i += 2)
        mdec_write(MDEC_DATA_ADDR, t.scale[i] | uint32_t(t.scale[i + 1]) << 16);

    // One slice: a 16-pixel column of a 320x240 frame.
    constexpr int k_macroblocks = 15;
    mdecref::Halfwords h;
    for (int b = 0; b < 6 * k_macroblocks; b++)
        mdecref::encode_block(rng, h);
    if (h.size() % 2)
        h.push_back(0xFE00);
    std::vector<uint32_t> words;
    for (size_t i = 0; i < h.size(); i += 2)
        words.push_back(h[i] | uint32_t(h[i + 1]) << 16);
    std::vector<uint32_t> out(k_macroblocks * 192);
    const uint32_t cmd = 0x20000000u | depth << 27 | uint32_t(words.size());

    // In and out by turns, as channels 0 and 1 take what the MDEC is ready for.
    const uint32_t in_words = uint32_t(words.size()), out_words = uint32_t(out.size());
    for (auto _ : state) {
        mdec_dma_write_word(cmd);
        uint32_t in = 0, got = 0;
        for (;;) {
            const uint32_t took = mdec_dma_write_words(words.data() + in, in_words - in);
            const uint32_t read = mdec_dma_read_words(out.data() + got, out_words - got);
            in += took;
            got += read;
            if (took == 0 && read == 0)
                break;
        }
        benchmark::DoNotOptimize(got);
    }
    state.counters["mdec_macroblocks_per_s"] =
        benchmark::Counter(double(state.iterations()) * k_macroblocks, benchmark::Counter::kIsRate);
}

}  // namespace

BENCHMARK_CAPTURE(mdec_macroblocks, Depth15, MDEC_DEPTH_15BIT);
BENCHMARK_CAPTURE(mdec_macroblocks, Depth24, MDEC_DEPTH_24BIT);
