// The GPU core's ports with the software back end behind them: the
// CPU-to-VRAM and VRAM-to-CPU streams, GP1 queries and resets, polyline
// terminators, GPUSTAT's poll shortcut, the stops on unknown commands, and
// the vblank hand-off.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <initializer_list>
#include <type_traits>
#include <vector>

#include "runtime/core/psx_cyc.h"
#include "runtime/core/psx_interrupts.h"
#include "runtime/core/psx_mmio.h"
#include "runtime/gpu/gpu.h"
#include "runtime/gpu/gpu_internal.h"
#include "runtime/gpu/sw_internal.h"
#include "tests/runtime/core/core_fixture.h"

namespace {

void gp0(std::initializer_list<uint32_t> words)
{
    for (uint32_t w : words) {
        gpu_set_gp0_source(GPU_GP0_PORT_ADDR);
        gpu_write_gp0(w);
    }
}

uint16_t px(uint32_t x, uint32_t y) { return gpu_get_vram()[y * GPU_VRAM_WIDTH + x]; }

class GpuCore : public ::testing::Test {
protected:
    void SetUp() override
    {
        gr_set_backend(GR_BACKEND_SOFTWARE);
        gpu_set_power_on_video_mode(0);
        gpu_init();
        i_stat = 0;
    }
    void TearDown() override { gpu_set_vblank_callback(nullptr); }
};

// GPUSTAT bits 25, 26 and 28 (bits 0, 1 and 3 here): DMA request, ready for
// a command word, ready for a DMA block.
uint32_t busy_bits() { return (gpu_read_gpustat() >> 25) & 0xBu; }

TEST_F(GpuCore, GpustatShowsTheGpuBusyWhileItDrawsAndItsFifoFullWhileACommandWaits)
{
    psx_cycle_count = 1000;
    gpu_write_gp1(0x04000002u);  // DMA direction: to GP0; the request follows bit 28
    gp0({0xE3000000u, 0xE4000000u | 511u << 10 | 1023u});  // the whole of VRAM is drawn into
    EXPECT_EQ(busy_bits(), 0xBu);
    // 100 x 100 pixels at the GPU's clock, 11/7 the CPU's: about 6370 cycles.
    gp0({0x60000080u, 0, 0x00640064u});
    EXPECT_EQ(busy_bits(), 0x9u) << "drawing, the FIFO empty";
    gp0({0x60000080u, 0, 0x00640064u});
    EXPECT_EQ(busy_bits(), 0x0u) << "the second waits behind the first";
    psx_cycle_count = 1000 + 6400;
    EXPECT_EQ(busy_bits(), 0x9u) << "the second now draws";
    psx_cycle_count = 1000 + 12800;
    EXPECT_EQ(busy_bits(), 0xBu);
    // Off: no request; to the FIFO: a request whatever the GPU does.
    gp0({0x60000080u, 0, 0x00640064u});
    gpu_write_gp1(0x04000000u);
    EXPECT_EQ(busy_bits(), 0x8u);
    gpu_write_gp1(0x04000001u);
    EXPECT_EQ(busy_bits(), 0x9u);
    gpu_write_gp1(0x01000000u);  // a command-buffer reset drops the drawing
    EXPECT_EQ(busy_bits(), 0xBu);
    psx_cycle_count = 0;
}

TEST_F(GpuCore, UploadWordsFromDmaWaitInTheFifoAndOneThatFindsItFullIsLost)
{
    auto pair = [](uint32_t i) { return (2 * i + 2) << 16 | (2 * i + 1); };
    psx_cycle_count = 1000;
    gpu_write_gp1(0x04000001u);  // DMA direction 1: the request is the FIFO's room
    gp0({0xA0000000u, 0, 0x00010040u});  // a 64 x 1 upload: 32 words
    // The GPU writes a pixel a GPU cycle: a word leaves every 14/11 cycles.
    for (uint32_t i = 0; i < 16; i++)
        EXPECT_EQ(gpu_dma_write_gp0(pair(i), 1000), 1);
    EXPECT_EQ(busy_bits(), 0x0u) << "full, busy, not ready for a block";
    EXPECT_EQ(gpu_dma_write_gp0(0xFFFFFFFFu, 1000), 0) << "a seventeenth word is lost";
    EXPECT_EQ(gpu_dma_block_ready_at(), 1020u) << "the sixteenth word starts 19.1 cycles on";
    psx_cycle_count = 1002;
    EXPECT_EQ(busy_bits(), 0x1u) << "the first word has left: room";
    EXPECT_EQ(gpu_dma_write_gp0(pair(16), 1002), 1);
    psx_cycle_count = 1022;
    EXPECT_EQ(busy_bits(), 0x9u) << "the FIFO is empty, and the upload waits for 15 words";
    for (uint32_t i = 17; i < 32; i++)
        EXPECT_EQ(gpu_dma_write_gp0(pair(i), 1100), 1);
    psx_cycle_count = 1119;
    EXPECT_EQ(busy_bits(), 0x9u) << "the last word is still being written";
    psx_cycle_count = 1120;
    EXPECT_EQ(busy_bits(), 0xBu);
    EXPECT_EQ(px(0, 0), 1u);
    EXPECT_EQ(px(32, 0), 33u) << "the lost word left no trace";
    EXPECT_EQ(px(63, 0), 64u);

    // A clock set back (a savestate, the end of a render pass) drops the
    // timeline: nothing left from the future waits or fills the FIFO.
    psx_cycle_count = 2000;
    gp0({0xA0000000u, 0, 0x00010040u});
    for (uint32_t i = 0; i < 16; i++)
        gpu_dma_write_gp0(pair(i), 2000);
    psx_cycle_count = 1500;
    EXPECT_EQ(busy_bits(), 0x9u) << "the FIFO is empty; the upload waits for its words";
    EXPECT_EQ(gpu_dma_write_gp0(pair(16), 1500), 1);
    psx_cycle_count = 0;
}

TEST_F(GpuCore, AOnePixelWideUploadFillsTwoRowsPerWordAndIgnoresTheLastHighHalf)
{
    gp0({0xA0000000u, 0x00100020u, 0x00030001u});  // at (32, 16), 1 x 3
    EXPECT_EQ(gpu_read_gpustat() & (1u << 27), 0u);
    gp0({0x22221111u, 0x44443333u});
    EXPECT_EQ(px(32, 16), 0x1111u);
    EXPECT_EQ(px(32, 17), 0x2222u);
    EXPECT_EQ(px(32, 18), 0x3333u);
    EXPECT_EQ(px(32, 19), 0u) << "the high half of the last word is ignored";
    EXPECT_EQ(px(33, 16), 0u);
    // The transfer has ended: the next word is a command again.
    gp0({0xE1000000u | 0x0Au});
    EXPECT_EQ(gpu_read_gpustat() & 0x7FFu, 0x0Au);
}

TEST_F(GpuCore, UploadsWrapAtTheEdgesOfVram)
{
    gp0({0xA0000000u, 0x01FF03FFu, 0x00020002u});  // at (1023, 511), 2 x 2
    gp0({0x00020001u, 0x00040003u});
    EXPECT_EQ(px(1023, 511), 1u);
    EXPECT_EQ(px(0, 511), 2u);
    EXPECT_EQ(px(1023, 0), 3u);
    EXPECT_EQ(px(0, 0), 4u);
}

TEST_F(GpuCore, FillsAndCopiesWrapAroundVram)
{
    gp0({0x020000FFu, 0x01FE03F0u, 0x00040020u});  // 32 x 4 at (1008, 510)
    EXPECT_EQ(px(1008, 510), 0x001Fu);
    EXPECT_EQ(px(15, 511), 0x001Fu) << "x wraps";
    EXPECT_EQ(px(1023, 1), 0x001Fu) << "y wraps";
    EXPECT_EQ(px(15, 1), 0x001Fu);
    EXPECT_EQ(px(16, 1), 0u);
    EXPECT_EQ(px(1023, 2), 0u);
    gp0({0x80000000u, 0x01FF03FFu, 0x00640064u, 0x00020002u});  // 2 x 2 from (1023, 511)
    EXPECT_EQ(px(100, 100), 0x001Fu);
    EXPECT_EQ(px(101, 101), 0x001Fu) << "the source wraps to (0, 0)";
}

TEST_F(GpuCore, MaskedPixelsAreSkippedButStillAdvanceTheUpload)
{
    gpu_get_vram()[5 * GPU_VRAM_WIDTH + 11] = 0x8123u;
    gr_vram_write(11, 5, 0x8123u);
    gp0({0xE6000003u});  // set and check the mask bit
    gp0({0xA0000000u, 0x0005000Au, 0x00010004u, 0x00020001u, 0x00040003u});
    EXPECT_EQ(px(10, 5), 0x8001u) << "set-mask forces bit 15";
    EXPECT_EQ(px(11, 5), 0x8123u) << "a masked pixel stays";
    EXPECT_EQ(px(12, 5), 0x8003u);
    EXPECT_EQ(px(13, 5), 0x8004u);
}

TEST_F(GpuCore, GpuReadStreamsPixelsInPairsThenReturnsTheLatch)
{
    gp0({0xA0000000u, 0x00000000u, 0x00010003u, 0x00BB00AAu, 0x000000CCu});
    gp0({0xC0000000u, 0x00000000u, 0x00010003u});
    EXPECT_NE(gpu_read_gpustat() & (1u << 27), 0u) << "ready to send VRAM";
    EXPECT_EQ(gpu_read_gpuread(), 0x00BB00AAu);
    EXPECT_EQ(gpu_read_gpuread(), 0x000000CCu) << "a transfer ending on a low half leaves the high half 0";
    EXPECT_EQ(gpu_read_gpustat() & (1u << 27), 0u);
    EXPECT_EQ(gpu_read_gpuread(), 0x000000CCu) << "afterwards the latch";
}

TEST_F(GpuCore, Gp1InfoLatchesTheEnvironmentAndOtherCodesKeepIt)
{
    gp0({0xE20ABCDEu, 0xE3000000u | (20u << 10) | 10u, 0xE4000000u | (200u << 10) | 300u,
         0xE5000000u | ((0x7FFu & static_cast<uint32_t>(-5)) << 11) | 7u});
    struct Case {
        uint32_t code, want;
    };
    for (Case c : {Case{2, 0x0ABCDEu}, Case{3, (20u << 10) | 10u}, Case{4, (200u << 10) | 300u},
                   Case{5, (0x7FBu << 11) | 7u}, Case{7, 2u}, Case{8, 0u}}) {
        gpu_write_gp1(0x10000000u | c.code);
        EXPECT_EQ(gpu_read_gpuread(), c.want) << "code " << c.code;
    }
    gpu_write_gp1(0x10000007u);
    gpu_write_gp1(0x10000006u);
    gpu_write_gp1(0x10000000u);
    gpu_write_gp1(0x1F000000u);  // 0x1F with sub-code 0
    EXPECT_EQ(gpu_read_gpuread(), 2u) << "sub-codes 6 and 0 leave the latch";
}

TEST_F(GpuCore, ResetGoesBackToNtscWhateverThePowerOnStandard)
{
    gpu_set_power_on_video_mode(1);
    gpu_init();
    EXPECT_EQ(psx_video_timing_is_pal(), 1);
    EXPECT_NE(gpu_read_gpustat() & (1u << 20), 0u);
    gpu_write_gp1(0x00000000u);
    EXPECT_EQ(psx_video_timing_is_pal(), 0);
    EXPECT_EQ(gpu_read_gpustat() & (1u << 20), 0u);
    gpu_set_power_on_video_mode(0);
}

// Whatever the GPU's records held (its state, its timeline and the software
// rasteriser's drawing state), a reset leaves the same values in them: no
// field outlives it. (The padding between fields, which no assignment
// writes, is cleared before comparing.)
template <class T>
std::vector<uint8_t> bytes_after_reset(T* record, int fill)
{
    std::memset(static_cast<void*>(record), fill, sizeof *record);
    gpu_reset_state(0);
    __builtin_clear_padding(record);
    const uint8_t* p = reinterpret_cast<const uint8_t*>(record);
    return std::vector<uint8_t>(p, p + sizeof *record);
}

template <class T>
void expect_reset_whole(T* record, const char* what)
{
    static_assert(std::is_trivially_copyable_v<T>);
    const std::vector<uint8_t> zeros = bytes_after_reset(record, 0x00), ones = bytes_after_reset(record, 0xFF);
    const auto at = std::mismatch(zeros.begin(), zeros.end(), ones.begin()).first - zeros.begin();
    EXPECT_EQ(size_t(at), zeros.size()) << "byte " << at << " of " << what << " survived the reset";
}

TEST_F(GpuCore, AResetLeavesNothingOfWhatTheGpusRecordsHeld)
{
    expect_reset_whole(&g_gpu_state, "GpuState");
    expect_reset_whole(&g_gpu_timeline, "GpuTimeline");
    expect_reset_whole(&sw::g_draw, "sw::DrawState");
}

TEST_F(GpuCore, Gp1ResetOfTheCommandBufferDropsAHalfCollectedCommand)
{
    gp0({0x20FFFFFFu, 0x00000000u});  // a flat triangle missing two vertices
    gpu_write_gp1(0x01000000u);
    gp0({0xE1000005u});
    EXPECT_EQ(gpu_read_gpustat() & 0xFu, 5u) << "the next word was a command";
}

TEST_F(GpuCore, PolylinesTakeTheirFirstVerticesAsDataAndEndAtTheTerminator)
{
    gp0({0xE3000000u, 0xE4000000u | (511u << 10) | 1023u});
    // Monochrome: the first two words are vertices even in the terminator's
    // pattern ((0, 0) and (4, 0)); the third such word ends the polyline.
    gp0({0x480000FFu, 0x50005000u, 0x50005004u, 0x55555555u});
    EXPECT_EQ(px(2, 0), 0x001Fu);
    gp0({0xE1000003u});
    EXPECT_EQ(gpu_read_gpustat() & 0xFu, 3u) << "the polyline ended";

    // A segment whose ends are 1024 apart ((1023, 16) to (-1, 16)) is not
    // drawn but moves the line on.
    gp0({0x480000FFu, 0x001003FFu, 0x001007FFu, 0x00100003u, 0x50005000u});
    EXPECT_EQ(px(500, 16), 0u);
    EXPECT_EQ(px(2, 16), 0x001Fu) << "the next segment is drawn";
    EXPECT_EQ(px(4, 16), 0u);

    // Shaded: vertex, then colour/vertex pairs; the terminator counts only in
    // the colour position after the first segment.
    gp0({0x580000FFu, 0x00200000u, 0x000000FFu, 0x00200004u, 0x50005000u});
    EXPECT_EQ(px(0, 32), 0x001Fu);
    gp0({0xE1000006u});
    EXPECT_EQ(gpu_read_gpustat() & 0xFu, 6u);
}

TEST_F(GpuCore, PollingGpustatAThousandTimesInAFrameRaisesAVblankWhenAsked)
{
    EXPECT_EXIT(
        {
            setenv("PSX_POLLHACK_VBLANK", "1", 1);
            i_stat = 0;
            const uint32_t lcf = gpu_read_gpustat() >> 31;
            for (int k = 1; k < 999; k++)
                gpu_read_gpustat();
            const bool none_yet = (i_stat & 1u) == 0;
            const uint32_t lcf_after = gpu_read_gpustat() >> 31;  // the 1000th
            std::exit(none_yet && (i_stat & 1u) && lcf_after != lcf && g_pollhack_vblank_count == 1 ? 0 : 1);
        },
        ::testing::ExitedWithCode(0), "");
    // Off by default: the count only wraps.
    for (int k = 0; k < 1000; k++)
        gpu_read_gpustat();
    EXPECT_EQ(i_stat & 1u, 0u);
}

TEST_F(GpuCore, UnknownCommandsStopTheProcessWithTheirWord)
{
    EXPECT_CRASH_LINE(gp0({0xF5123456u}), "GPU GP0 unknown command 0xF5 (word 0xF5123456)\n");
    EXPECT_CRASH_LINE(gpu_write_gp1(0x49000001u), "GPU GP1 unknown command 0x09 (word 0x49000001)\n");
    EXPECT_CRASH_LINE(gpu_write_gp1(0x20000000u), "GPU GP1 unknown command 0x20 (word 0x20000000)\n");
}

int s_callbacks = 0;
uint32_t s_istat_in_callback = 0;
void on_vblank()
{
    s_callbacks++;
    s_istat_in_callback = i_stat;
}

TEST_F(GpuCore, EachVblankTogglesTheLineFlagRaisesTheInterruptAndThenCallsTheHost)
{
    s_callbacks = 0;
    gpu_set_vblank_callback(on_vblank);
    const uint32_t lcf = gpu_read_gpustat() >> 31;
    gpu_vblank_tick();
    EXPECT_EQ(s_callbacks, 1);
    EXPECT_EQ(s_istat_in_callback & 1u, 1u) << "the interrupt is raised before the callback";
    EXPECT_NE(gpu_read_gpustat() >> 31, lcf);
    gp0({0xE5000000u | (3u << 11), 0xE5000000u | (9u << 11)});
    gpu_vblank_tick();
    EXPECT_EQ(g_doff_min_last, 3);
    EXPECT_EQ(g_doff_max_last, 9);
    EXPECT_EQ(g_doff_cnt_last, 2);
    EXPECT_EQ(g_doff_cnt_this, 0);

    // A deferred present is paid once by the flush.
    gpu_vblank_arm_deferred_present();
    gpu_vblank_flush_present();
    EXPECT_EQ(s_callbacks, 3);
    EXPECT_EQ(gpu_vblank_present_pending(), 0);
}

}  // namespace
