// GTE throughput: commands per host second for the projection, lighting and
// matrix commands games issue most, through the same entry point as
// translated code (command, register pack/unpack and the latency charge).
#include <benchmark/benchmark.h>

#include <cstring>

#include "runtime/core/gte.h"
#include "runtime/core/gte_enhance.h"
#include "runtime/core/psx_cyc.h"
#include "runtime/core/psx_stall.h"

namespace {

// A camera, lights and three vertices of the kind a game frame feeds in:
// nothing saturates on the common path but IR0, the depth cue, as a near
// vertex's fog does.
void scene(CPUState* ctx)
{
    std::memset(ctx, 0, sizeof *ctx);
    ctx->inflight_target = PSX_LOAD_NONE;
    psx_next_service_cycle = ~0ull;
    const uint32_t ctrl[][2] = {
        {0, 0x00000F80}, {1, 0x01000000}, {2, 0x00000F80}, {3, 0xFF000000}, {4, 0x0F80},
        {5, 0x10}, {6, 0x20}, {7, 0x1000},
        {8, 0x08000000}, {9, 0x00000800}, {10, 0x08000000}, {11, 0}, {12, 0x0800},
        {13, 0x400}, {14, 0x400}, {15, 0x400},
        {16, 0x00000C00}, {17, 0x0C000000}, {18, 0x00000000}, {19, 0x0C000000}, {20, 0},
        {21, 0x100}, {22, 0x100}, {23, 0x100},
        {24, 160 << 16}, {25, 120 << 16}, {26, 0x200}, {27, (uint32_t)-0x100}, {28, 0x1400000},
        {29, 0x155}, {30, 0x100},
    };
    for (const auto& c : ctrl)
        gte_write_ctrl(ctx, (uint8_t)c[0], c[1]);
    const uint32_t data[][2] = {
        {0, 0x00400020}, {1, 0x300}, {2, 0xFFC00030}, {3, 0x380}, {4, 0x00200FC0}, {5, 0x340},
        {6, 0x2C808080}, {8, 0x800}, {9, 0x200}, {10, 0x300}, {11, 0x400},
    };
    for (const auto& d : data) {
        if (d[0] == 0 || d[0] == 2 || d[0] == 4 || d[0] == 6)
            ctx->gte_data[d[0]] = d[1];
        else
            gte_write_data(ctx, (uint8_t)d[0], d[1]);
    }
}

void gte_command(benchmark::State& state, uint32_t command)
{
    CPUState ctx;
    scene(&ctx);
    for (auto _ : state) {
        gte_execute(&ctx, command);
        benchmark::DoNotOptimize(ctx.gte_data);
    }
    state.counters["gte_cmds_per_s"] =
        benchmark::Counter(double(state.iterations()), benchmark::Counter::kIsRate);
}

// RTPT as a game's loop makes it, each instruction as translated code runs
// it with charges batched: its step, then three new vertices loaded (the
// full-word registers stored directly, the half-word ones through the move,
// each after the GTE's stall test), the command, and its three screen
// positions and depths read back early while it is busy; the block's end
// commits the batch.
void gte_rtpt_with_moves(benchmark::State& state)
{
    CPUState ctx;
    scene(&ctx);
    uint32_t xy[4][3], z[4][3];
    for (uint32_t k = 0; k < 4; k++)
        for (uint32_t i = 0; i < 3; i++) {
            xy[k][i] = ((0x40u + 8u * k + i) << 16) | (0x20u + 4u * i);
            z[k][i] = 0x300u + 0x20u * k + 0x40u * i;
        }
    uint32_t k = 0, sink = 0;
    g_psx_cyc_bb_defer = 1;
    for (auto _ : state) {
        for (uint32_t i = 0; i < 3; i++) {
            psx_cyc_step(&ctx, 0);
            psx_gte_stall(&ctx);
            ctx.gte_data[2 * i] = xy[k][i];
            psx_cyc_step(&ctx, 0);
            psx_gte_stall(&ctx);
            gte_write_data(&ctx, (uint8_t)(2 * i + 1), z[k][i]);
        }
        psx_cyc_step(&ctx, 0);
        gte_execute(&ctx, 0x0080030u);
        for (uint32_t r = 12; r < 15; r++) {
            psx_cyc_step(&ctx, 0);
            psx_gte_read(&ctx, 2);
            sink += ctx.gte_data[r];
        }
        for (uint8_t r = 17; r < 20; r++) {
            psx_cyc_step(&ctx, 0);
            psx_gte_read(&ctx, 3);
            sink += gte_read_data(&ctx, r);
        }
        psx_cyc_batch_flush();
        k = (k + 1) & 3u;
    }
    g_psx_cyc_bb_defer = 0;
    benchmark::DoNotOptimize(sink);
    state.counters["gte_cmds_per_s"] =
        benchmark::Counter(double(state.iterations()), benchmark::Counter::kIsRate);
}

// RTPT with the field-of-view scale, the 16:9 compression and geometry
// correction on: the full sequence, each vertex recorded in the map.
void gte_rtpt_enhanced(benchmark::State& state)
{
    CPUState ctx;
    scene(&ctx);
    gte_set_fov_scale(1000, 1250);
    gte_set_display_aspect(16, 9);
    gte_geometry_correction_set(1);
    for (auto _ : state) {
        gte_execute(&ctx, 0x0080030u);
        benchmark::DoNotOptimize(ctx.gte_data);
    }
    gte_geometry_correction_set(0);
    gte_set_display_aspect(4, 3);
    gte_set_fov_scale(1, 1);
    state.counters["gte_cmds_per_s"] =
        benchmark::Counter(double(state.iterations()), benchmark::Counter::kIsRate);
}

}  // namespace

// The widescreen engine is not built; the bench presents its picture wide
// so that the compression applies.
extern "C" int __wrap_gpu_ws_present_native_43(void) { return 0; }

BENCHMARK(gte_rtpt_with_moves)->Name("gte_command/RTPT_with_moves");
BENCHMARK_CAPTURE(gte_command, RTPS, 0x0080001u);
BENCHMARK_CAPTURE(gte_command, RTPT, 0x0080030u);
BENCHMARK(gte_rtpt_enhanced)->Name("gte_command/RTPT_fov_16x9_geometry");
BENCHMARK_CAPTURE(gte_command, NCDT, 0x0080416u);
BENCHMARK_CAPTURE(gte_command, MVMVA, 0x0080412u);  // RT * V0 + TR, sf, lm
