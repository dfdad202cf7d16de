// SPU rendering throughput: stereo frames per host second with all 24
// voices sounding (looping ADPCM, varied pitches, noise on one voice), the
// reverb writing its work area and CD audio mixed in, rendered through the
// same lazy catch-up the guest's accesses drive: once with the console-exact
// mix alone, once with the shadow mix tapped, re-mixed and verified beside
// it (PSX_AUDIO_SHADOW, when set, decides both).
#include <benchmark/benchmark.h>

#include <cstring>
#include <vector>

#include "runtime/core/psx_cyc.h"
#include "runtime/core/psx_timing.h"
#include "runtime/spu/spu.h"

namespace {

void w(uint32_t off, uint32_t v) { spu_write(SPU_REG_BASE + off, v); }

void all_voices(benchmark::State& state, bool shadow)
{
    psx_cycle_count = 0;
    g_psx_cyc_batch = 0;
    spu_set_output_gate(nullptr);
    spu_init();
    spu_shadow_set_enabled(shadow);
    uint8_t* ram = spu_get_ram();
    uint32_t seed = 1;
    for (uint32_t a = 0x1000; a < 0x9000; a += 16) {
        ram[a] = uint8_t(((a >> 4) % 5) << 4 | (6 + (a >> 4) % 6));
        ram[a + 1] = (a & 0x1FF0) == 0x1FF0 ? 0x03 : ((a & 0x1FF0) == 0 ? 0x04 : 0x00);
        for (int i = 2; i < 16; i++)
            ram[a + i] = uint8_t((seed = seed * 1103515245u + 12345u) >> 16);
    }
    static const uint16_t reverb[32] = {0x007D, 0x005B, 0x6D80, 0x54B8, 0xBED0, 0x2000, 0x1800, 0xBA80,
                                        0x5800, 0x5300, 0x04D6, 0x0333, 0x03F0, 0x0227, 0x0374, 0x01EF,
                                        0x0334, 0x01B5, 0x0200, 0x0180, 0x0120, 0x0110, 0x00F0, 0x00E0,
                                        0x00C0, 0x00B0, 0x01B4, 0x0136, 0x00B8, 0x005C, 0x8000, 0x8000};
    for (uint32_t i = 0; i < 32; i++)
        w(0x1C0 + 2 * i, reverb[i]);
    w(0x1A2, 0xF000);
    w(0x184, 0x3000);
    w(0x186, 0x3000);
    w(0x180, 0x3FFF);
    w(0x182, 0x3FFF);
    w(0x1B0, 0x4000);
    w(0x1B2, 0x4000);
    for (int v = 0; v < SPU_VOICES; v++) {
        w(16 * v + 0x0, 0x0800);
        w(16 * v + 0x2, 0x0800);
        w(16 * v + 0x4, 0x0400 + 0x0150 * v);
        w(16 * v + 0x6, (0x1000 + 0x400 * uint32_t(v)) >> 3);
        w(16 * v + 0x8, 0x8F3A);  // exponential attack, slow decay
        w(16 * v + 0xA, 0x4FC0 | 0x0A);
    }
    w(0x194, 0x0001);  // voice 0 plays noise
    w(0x198, 0xFFFF);
    w(0x19A, 0x00FF);
    w(0x1AA, 0xC085);  // enabled, reverb, CD into the reverb, CD on
    w(0x188, 0xFFFF);
    w(0x18A, 0x00FF);
    std::vector<int16_t> cd(2 * SPU_CHUNK_FRAMES, 1000);

    for (auto _ : state) {
        spu_cd_audio_push(cd.data(), SPU_CHUNK_FRAMES);
        psx_cycle_count += uint64_t(SPU_CHUNK_FRAMES) * SPU_CYCLES_PER_SAMPLE;
        spu_catch_up();
        spu_output_flush();
    }
    SpuDebugInfo info;
    spu_debug_info(&info);
    if (info.active_mask != 0xFFFFFF)
        state.SkipWithError("not every voice sounded to the end");
    state.counters["spu_frames_per_s"] =
        benchmark::Counter(double(state.iterations()) * SPU_CHUNK_FRAMES, benchmark::Counter::kIsRate);
    psx_cycle_count = 0;
    spu_shadow_set_enabled(0);
    spu_init();
}

}  // namespace

BENCHMARK_CAPTURE(all_voices, exact, false)->Name("spu_render/24_voices")->Unit(benchmark::kMicrosecond);
BENCHMARK_CAPTURE(all_voices, shadow, true)->Name("spu_render/24_voices_shadow_mix")->Unit(benchmark::kMicrosecond);
