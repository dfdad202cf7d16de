// DMA to the GPU as a guest program drives it, with no BIOS: an ordering
// table cleared by channel 6 and walked by channel 2 into GP0, uploads sent
// at once and in blocks, a list that never ends, GPUSTAT after every GP1
// command, the stop on an unknown GP0 command, and the event ring's file of
// a frame. Every case runs against
// the gcc and the tcc build of the same translation.
//
// Two runtime entry points are wrapped at link time to stamp the cycle of
// every CHCR store and every DMA interrupt (see CMakeLists.txt); the
// product's functions still run.
#include <gtest/gtest.h>

#include <cstring>
#include <fstream>
#include <memory>
#include <string>
#include <vector>

#include "debug/debug_hooks.h"
#include "runtime/core/psx_dma.h"
#include "runtime/core/psx_interrupts.h"
#include "runtime/core/psx_mmio.h"
#include "runtime/core/psx_timers.h"
#include "runtime/core/psx_timing.h"
#include "runtime/gpu/gpu.h"
#include "tests/harness/guest_harness.h"
#include "tests/runtime/core/core_fixture.h"
#include "tests/support/scratch_dir.h"

namespace {
std::vector<uint64_t> s_chcr_starts;  // cycles of CHCR stores with the start bit
std::vector<uint64_t> s_dma_irqs;     // cycles of interrupt 3 raises
}  // namespace

extern "C" {
void __real_dma_write(uint32_t addr, uint32_t value);
void __real_psx_irq_raise(uint32_t line, uint32_t source);
void __wrap_dma_write(uint32_t addr, uint32_t value)
{
    if ((addr & 0xFu) == 8u && addr < PSX_DMA_DPCR_ADDR && (value & PSX_DMA_CHCR_START))
        s_chcr_starts.push_back(psx_cycle_count);
    __real_dma_write(addr, value);
}
void __wrap_psx_irq_raise(uint32_t line, uint32_t source)
{
    if (line == PSX_IRQ_DMA)
        s_dma_irqs.push_back(psx_cycle_count);
    __real_psx_irq_raise(line, source);
}
}

namespace {

using guest::Machine;

enum Fn : unsigned { k_ot_frame = 1, k_block_upload, k_self_loop, k_gp1_status, k_gp0_write, k_stream_upload };
constexpr unsigned k_gpustat_after_walk = 10, k_irqs = 11, k_dicr = 12, k_madr = 13, k_gpustat_after_stream = 14,
                   k_gpustat = 20, k_gpuread = 21;

uint16_t vram(uint32_t x, uint32_t y) { return gpu_get_vram()[y * GPU_VRAM_WIDTH + x]; }

class GuestGpuDma : public ::testing::TestWithParam<const char*> {
protected:
    void SetUp() override
    {
        m = std::make_unique<Machine>("gpu_dma", GetParam());
        psx_cycles_reset_for_boot();
        psx_video_timing_set_pal(0);
        interrupts_init();
        timers_init();
        gpu_init();
        ASSERT_TRUE(m->run()) << m->error();  // main: the handler, enables and the scenarios
        s_chcr_starts.clear();
        s_dma_irqs.clear();
    }

    // Calls a published scenario through the dispatch loop.
    void call(unsigned fn, uint32_t a0 = 0, uint32_t a1 = 0)
    {
        ASSERT_TRUE(m->run_out(fn, {a0, a1})) << m->error();
        EXPECT_EQ(psx_get_in_exception(), 0);
    }

    // Cycles from the start to the interrupt of an upload into a cleared VRAM.
    uint64_t upload_cycles(unsigned fn, uint32_t chcr, uint32_t bcr)
    {
        std::memset(gpu_get_vram(), 0, GPU_VRAM_BYTES);
        s_chcr_starts.clear();
        s_dma_irqs.clear();
        call(fn, chcr, bcr);
        return start_to_irq();
    }

    // Cycles from the last CHCR start to the last DMA interrupt.
    static uint64_t start_to_irq()
    {
        EXPECT_FALSE(s_chcr_starts.empty());
        EXPECT_FALSE(s_dma_irqs.empty());
        if (s_chcr_starts.empty() || s_dma_irqs.empty())
            return 0;
        return s_dma_irqs.back() - s_chcr_starts.back();
    }

    static GpuHoldRecord last_hold()
    {
        GpuHoldStats st;
        const GpuHoldRecord* ring = nullptr;
        dma_debug_get_gpu_hold(&st, &ring);
        EXPECT_GT(st.holds, 0u);
        return ring[(st.holds - 1) % PSX_GPU_HOLD_RING];
    }

    std::unique_ptr<Machine> m;
};

INSTANTIATE_TEST_SUITE_P(Compilers, GuestGpuDma, ::testing::Values("gcc", "tcc"),
                         [](const auto& info) { return std::string(info.param); });

// The event ring's file of a frame: channel 6's clear and channel 2's walk,
// each followed by the DMA interrupt delivered to the handler, in sequence,
// each event with its mode.
TEST_P(GuestGpuDma, TheEventRingFileListsAFramesDmaAndInterruptsInOrder)
{
    event_ring_clear();
    call(k_ot_frame);
    kv_test::ScratchDir dir("kv_event_ring_");
    const std::string path = (dir / "event_ring.json").string();
    const int n = event_ring_dump_file(path.c_str());
    std::ifstream f(path);
    std::vector<std::string> lines;
    for (std::string l; std::getline(f, l);)
        lines.push_back(l);
    ASSERT_GT(n, 0);
    ASSERT_EQ(static_cast<int>(lines.size()), n);

    auto field = [](const std::string& l, const std::string& key) {
        const size_t at = l.find("\"" + key + "\":");
        if (at == std::string::npos)
            return std::string();
        const size_t v = at + key.size() + 3;
        return l.substr(v, l.find_first_of(",}", v) - v);
    };
    std::vector<std::string> order;  // kind and detail of the events this test follows
    for (int i = 0; i < n; i++) {
        const std::string& l = lines[i];
        EXPECT_EQ(field(l, "seq"), std::to_string(i)) << l;
        const std::string mode = field(l, "mode");
        EXPECT_TRUE(mode == "\"STATIC\"" || mode == "\"INTERP\"") << l;
        const std::string kind = field(l, "kind");
        if (kind == "\"DMA_KICK\"" || kind == "\"DMA_SCHED\"" || kind == "\"DMA_DONE\"")
            order.push_back(kind + field(l, "detail"));
        if (kind == "\"IRQ_DELIVER\"") {
            order.push_back(kind);
            EXPECT_NE(field(l, "aux"), "\"0x00000000\"") << "the address the interrupt was taken at";
            EXPECT_NE(std::stoul(field(l, "istat").substr(1, 10), nullptr, 16) & (1u << PSX_IRQ_DMA), 0u);
        }
    }
    EXPECT_EQ(order, (std::vector<std::string>{"\"DMA_KICK\"6", "\"DMA_DONE\"6", "\"IRQ_DELIVER\"",
                                               "\"DMA_KICK\"2", "\"DMA_SCHED\"2", "\"DMA_DONE\"2",
                                               "\"IRQ_DELIVER\""}));
}

TEST_P(GuestGpuDma, AnOrderingTableClearedByChannelSixAndWalkedByChannelTwoReachesGp0)
{
    call(k_ot_frame);
    // The clear linked each entry to the one below; the packets are linked in.
    const uint32_t ot = m->symbol("ot") & 0x1FFFFFu;
    EXPECT_EQ(m->word(ot + 4 * 7), ot + 4 * 6);
    EXPECT_EQ(m->word(ot), 0xFFFFFFu);
    EXPECT_EQ(m->word(ot + 4 * 5), m->symbol("pkt_upload") & 0xFFFFFFu);
    EXPECT_EQ(m->word(m->symbol("pkt_upload")), 0x04000000u | (ot + 4 * 4));

    // The words arrived in order: the upload's pixels, the draw mode's bits.
    EXPECT_EQ(vram(200, 100), 0x03E0u);
    EXPECT_EQ(vram(201, 100), 0x7C1Fu);
    EXPECT_EQ(m->out(k_gpustat_after_walk) & 0x7FFu, 0x20Au);

    // Eight empty entries (1 cycle each), a 4-word and a 1-word packet
    // (words + 1 each): the CPU was held for 15 cycles.
    const GpuHoldRecord h = last_hold();
    EXPECT_EQ(h.cycles, 15u);
    EXPECT_EQ(h.steps, 15u) << "ten headers and five words";
    ASSERT_EQ(s_chcr_starts.size(), 2u);
    ASSERT_EQ(s_dma_irqs.size(), 2u);
    EXPECT_EQ(s_dma_irqs[0], s_chcr_starts[0]) << "the clear completes at once";
    EXPECT_EQ(start_to_irq(), 15u) << "the walk completes when its last word is sent";
    EXPECT_EQ(m->out(k_irqs), 2u);
    EXPECT_EQ(m->out(k_dicr), 0x84C40000u) << "channel 2's flag, master flag on";
    EXPECT_EQ(m->out(k_madr), 0xFFFFFFu);
    EXPECT_EQ(dma_get_dicr(), 0x00C40000u) << "the handler acknowledged the flags";
}

TEST_P(GuestGpuDma, UploadsSentAtOnceOrInBlocksCompleteAWordACycleAndTenABlockLater)
{
    struct Case {
        const char* what;
        uint32_t chcr, bcr, cycles;
    };
    for (Case c : {Case{"at once", 0x01000001u, 9u, 9u}, Case{"three blocks of three", 0x01000201u, 0x00030003u, 39u}}) {
        SCOPED_TRACE(c.what);
        EXPECT_EQ(upload_cycles(k_block_upload, c.chcr, c.bcr), c.cycles);
        EXPECT_EQ(m->out(k_madr), (m->symbol("upload") & 0x1FFFFFu) + 36u) << "MADR after the last word";
        EXPECT_EQ(vram(300, 200), 1u);
        EXPECT_EQ(vram(303, 200), 4u);
        EXPECT_EQ(vram(303, 202), 12u);
    }
}

TEST_P(GuestGpuDma, UploadWordsThatFindTheGpusFifoFullAreLost)
{
    // 128 words, a word a cycle and one more after every 16; the GPU takes a
    // word every 14/11 cycles from its 16-word FIFO, so a stream of them at
    // DMA speed overflows it after about 75 words.
    struct Case {
        const char* what;
        uint32_t chcr, bcr, cycles, pixels;
        bool short_of_words;
    };
    for (Case c : {Case{"at once: 121 words get in", 0x01000001u, 128u, 135u, 242u, true},
                   Case{"one block of 128, the same", 0x01000201u, 0x00010080u, 145u, 242u, true},
                   Case{"two blocks of 64, the second four cycles late for the GPU's request", 0x01000201u,
                        0x00020040u, 159u, 256u, false},
                   Case{"eight blocks of 16", 0x01000201u, 0x00080010u, 215u, 256u, false}}) {
        SCOPED_TRACE(c.what);
        EXPECT_EQ(upload_cycles(k_stream_upload, c.chcr, c.bcr), c.cycles);
        uint32_t written = 0;
        for (uint32_t y = 300; y < 304; y++)
            for (uint32_t x = 0; x < 64; x++)
                written += vram(x, y) != 0;
        EXPECT_EQ(written, c.pixels);
        EXPECT_EQ(vram(0, 300), 1u);
        EXPECT_EQ(m->out(k_gpustat_after_stream) >> 26 & 1u, c.short_of_words ? 0u : 1u)
            << "an upload short of words still waits for them";
    }
}

TEST_P(GuestGpuDma, AListThatPointsAtItselfEndsAtTheNodeLimit)
{
    call(k_self_loop);
    const uint32_t node = m->symbol("loop_node") & 0xFFFFFFu;
    EXPECT_EQ(last_hold().cycles, PSX_DMA_GPU_LL_NODE_LIMIT + 1u);
    EXPECT_EQ(start_to_irq(), PSX_DMA_GPU_LL_NODE_LIMIT + 1u);
    EXPECT_EQ(m->out(k_madr), node) << "MADR is left at the node";
    EXPECT_EQ(m->out(k_dicr) & 0x04000000u, 0x04000000u) << "channel 2 completed";
}

TEST_P(GuestGpuDma, GpustatFollowsEveryGp1Command)
{
    // Bit 31 toggles at vblanks and is left out.
    constexpr uint32_t k_idle = 0x14000000u;  // ready for commands and DMA blocks
    constexpr uint32_t k_env = 0x00001FFFu;   // the drawing environment set below, until the reset
    struct Case {
        uint32_t gp1, gpustat;
    };
    const Case cases[] = {
        {0x03000001u, k_idle | k_env | 0x00800000u},  // display off
        {0x03000000u, k_idle | k_env},                // display on
        {0x04000001u, k_idle | k_env | 0x22000000u},  // DMA direction 1 (FIFO): the request bit follows
        {0x04000002u, k_idle | k_env | 0x42000000u},  // to GP0: as ready for a block
        {0x04000003u, k_idle | k_env | 0x60000000u},  // from GPUREAD: as ready to send, and nothing is
        {0x04000000u, k_idle | k_env},
        {0x05000000u | (256u << 10) | 320u, k_idle | k_env},  // display area: not in GPUSTAT
        {0x06000000u | (0xC60u << 12) | 0x260u, k_idle | k_env},
        {0x07000000u | (256u << 10) | 16u, k_idle | k_env},
        {0x0800003Fu, k_idle | k_env | 0x007E0000u},  // 640, 480 lines, PAL, 24-bit, interlaced
        {0x08000040u, k_idle | k_env | 0x00010000u},  // 368
        {0x08000080u, k_idle | k_env | 0x00004000u},  // reverse flag
        {0x02000000u, k_idle | k_env | 0x00004000u},  // acknowledge: nothing set it
        {0x01000000u, k_idle | k_env | 0x00004000u},
        {0x10000007u, k_idle | k_env | 0x00004000u},  // version query: GPUREAD 2
        {0x00000000u, k_idle | 0x00800000u},  // reset: display off, all else cleared
    };
    call(k_gp0_write, 0xE10007FFu);
    call(k_gp0_write, 0xE6000003u);
    call(k_gp1_status, 0x10000000u);
    EXPECT_EQ(m->out(k_gpustat) & 0x7FFFFFFFu, k_idle | 0x00800000u | k_env) << "after the two environment words";
    for (const Case& c : cases) {
        call(k_gp1_status, c.gp1);
        EXPECT_EQ(m->out(k_gpustat) & 0x7FFFFFFFu, c.gpustat & 0x7FFFFFFFu) << std::hex << "GP1 0x" << c.gp1;
        if (c.gp1 == 0x10000007u) {
            EXPECT_EQ(m->out(k_gpuread), 2u);
        }
    }
    EXPECT_EQ(psx_video_timing_is_pal(), 0) << "the reset went back to NTSC";
}

TEST_P(GuestGpuDma, AnUnknownGp0CommandStopsWithItsWord)
{
    EXPECT_CRASH_LINE(call(k_gp0_write, 0xF5123456u), "GPU GP0 unknown command 0xF5 (word 0xF5123456)\n");
}

}  // namespace
