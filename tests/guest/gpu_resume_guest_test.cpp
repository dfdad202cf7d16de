// A guest program stopped in the middle of its drawing, over and over: at
// every step of device time the GPU and DMA are snapshotted, reset as at
// power-on and restored from their images (VRAM copied back apart, as
// savestates keep it), and the program goes on. It must end as a run that
// was never stopped - the same VRAM, the same images, the same cycle count -
// and the stops must have fallen inside a command's words, an open
// CPU-to-VRAM upload, a VRAM-to-CPU read, each kind of polyline and a node
// of a walk. Translated by gcc and tcc, and interpreted.
//
// The stop is made from a __wrap_ of timers_advance, which the device
// service calls right after DMA has advanced (see CMakeLists.txt). A walk
// holds the CPU inside the store that started it, so the transfer in
// progress (which a savestate's safe point never has) is kept aside across
// the reset.
#include <gtest/gtest.h>

#include <cstring>
#include <memory>
#include <vector>

#include "runtime/core/psx_dma.h"
#include "runtime/core/psx_dma_internal.h"
#include "runtime/core/psx_interrupts.h"
#include "runtime/core/psx_timers.h"
#include "runtime/core/psx_timing.h"
#include "runtime/gpu/gpu_internal.h"
#include "state/snapshot_cursor.h"
#include "tests/harness/guest_harness.h"

namespace {

bool s_stopping = false;

// Where the stops fell.
struct Seen {
    bool collecting = false, uploading = false, reading = false, polyline = false, shaded_polyline = false,
         in_node = false;
    int stops = 0;
};
Seen s_seen;

void stop_and_restore()
{
    static std::vector<uint8_t> vram(GPU_VRAM_BYTES), gpu(GPU_SNAPSHOT_BYTES), dma(PSX_DMA_SNAPSHOT_BYTES);
    const GpuState& g = g_gpu_state;
    const DmaLinkedListWalk& w = g_dma_state.gpu_linked_list;
    s_seen.collecting |= g.gp0_state == GP0_COLLECTING && g.gp0_words_collected > 1;
    s_seen.uploading |= g.gp0_state == GP0_CPU_TO_VRAM && (g.vram_write_col | g.vram_write_row) != 0;
    s_seen.reading |= g.vram_read_active && g.vram_read_row > 0;
    s_seen.polyline |= g.gp0_state == GP0_POLYLINE && g.polyline_has_prev != 0;
    s_seen.shaded_polyline |= g.gp0_state == GP0_POLYLINE_SHADED && g.polyline_has_prev != 0;
    s_seen.in_node |= w.active && w.state == 3 && w.index > 0 && w.index < w.count;
    s_seen.stops++;

    ASSERT_EQ(gpu_snapshot_write(gpu.data()), 1);
    ASSERT_EQ(dma_snapshot_write(dma.data()), 1);
    std::memcpy(vram.data(), gpu_get_vram(), GPU_VRAM_BYTES);
    const int32_t depth = g_dma_exec_depth, ch = g_dma_cur_ch;
    const uint32_t madr = g_dma_cur_madr, bcr = g_dma_cur_bcr, pc = g_dma_initiator_pc;

    gpu_reset_state(1);
    dma_init();

    std::memcpy(gpu_get_vram(), vram.data(), GPU_VRAM_BYTES);
    ASSERT_EQ(gpu_snapshot_read(gpu.data(), GPU_SNAPSHOT_BYTES), 1);
    ASSERT_EQ(dma_snapshot_read(dma.data(), PSX_DMA_SNAPSHOT_BYTES), 1);
    g_dma_exec_depth = depth;
    g_dma_cur_ch = ch;
    g_dma_cur_madr = madr;
    g_dma_cur_bcr = bcr;
    g_dma_initiator_pc = pc;
}

}  // namespace

extern "C" {
void __real_timers_advance(uint32_t cycles);
void __wrap_timers_advance(uint32_t cycles)
{
    if (s_stopping)
        stop_and_restore();
    __real_timers_advance(cycles);
}
}

namespace {

enum Fn : unsigned { k_cpu_scene = 1, k_dma_scene };
constexpr unsigned k_read_sum = 10;

struct Outcome {
    uint64_t vram_hash = 0, cycles = 0;
    uint32_t read_sum = 0;
    std::vector<uint8_t> gpu, dma;
};

Outcome run_scene(const char* variant, unsigned fn, bool stopping)
{
    guest::Machine m("gpu_resume", variant);
    psx_cycles_reset_for_boot();
    psx_video_timing_set_pal(0);
    interrupts_init();
    timers_init();
    gpu_init();
    Outcome o;
    EXPECT_TRUE(m.run()) << m.error();
    s_stopping = stopping;
    EXPECT_TRUE(m.run_out(fn)) << m.error();
    s_stopping = false;
    o.cycles = m.cycles();
    o.read_sum = m.out(k_read_sum);
    o.vram_hash = kv_snap::fnv1a64(reinterpret_cast<const uint8_t*>(gpu_get_vram()), GPU_VRAM_BYTES);
    o.gpu.resize(GPU_SNAPSHOT_BYTES);
    o.dma.resize(PSX_DMA_SNAPSHOT_BYTES);
    gpu_snapshot_write(o.gpu.data());
    dma_snapshot_write(o.dma.data());
    return o;
}

void expect_same(const Outcome& whole, const Outcome& stopped)
{
    EXPECT_EQ(stopped.vram_hash, whole.vram_hash);
    EXPECT_EQ(stopped.cycles, whole.cycles);
    EXPECT_EQ(stopped.read_sum, whole.read_sum);
    EXPECT_EQ(stopped.gpu, whole.gpu);
    EXPECT_EQ(stopped.dma, whole.dma);
    std::vector<uint8_t> blank(GPU_VRAM_BYTES, 0);
    EXPECT_NE(whole.vram_hash, kv_snap::fnv1a64(blank.data(), blank.size())) << "the scene drew nothing";
}

class GuestGpuResume : public ::testing::TestWithParam<const char*> {
protected:
    void SetUp() override { s_seen = {}; }
};

INSTANTIATE_TEST_SUITE_P(Variants, GuestGpuResume, ::testing::Values("gcc", "tcc", guest::k_interp),
                         [](const auto& info) { return std::string(info.param); });

TEST_P(GuestGpuResume, CpuDrawingStoppedInsideCommandsUploadsReadsAndPolylinesEndsAsIfNeverStopped)
{
    const Outcome whole = run_scene(GetParam(), k_cpu_scene, false);
    const Outcome stopped = run_scene(GetParam(), k_cpu_scene, true);
    expect_same(whole, stopped);
    EXPECT_TRUE(s_seen.collecting);
    EXPECT_TRUE(s_seen.uploading);
    EXPECT_TRUE(s_seen.reading);
    EXPECT_TRUE(s_seen.polyline);
    EXPECT_TRUE(s_seen.shaded_polyline);
}

TEST_P(GuestGpuResume, AnOrderingTableWalkStoppedInsideItsNodesEndsAsIfNeverStopped)
{
    const Outcome whole = run_scene(GetParam(), k_dma_scene, false);
    const Outcome stopped = run_scene(GetParam(), k_dma_scene, true);
    expect_same(whole, stopped);
    EXPECT_TRUE(s_seen.in_node);
    EXPECT_TRUE(s_seen.collecting);
    EXPECT_TRUE(s_seen.uploading);
}

}  // namespace
