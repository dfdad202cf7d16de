// The GPU's diagnostic records through its GP0 port and GPUREAD: the upload
// history that stops after 128, the download ring that keeps the last 256,
// the shaded-quad capture and the inert GP0 word ring.
#include <gtest/gtest.h>

#include <initializer_list>

#include "debug/debug_hooks.h"
#include "runtime/core/psx_cpu.h"
#include "runtime/core/psx_memory.h"
#include "runtime/gpu/gpu.h"
#include "runtime/gpu/gpu_diag.h"
#include "runtime/gpu/gpu_renderer.h"

// The frame number stamped into the records. The tests set it by hand, so an entry's frame tells
// which transfer made it.
extern "C" uint64_t s_frame_count;

namespace {

void gp0(std::initializer_list<uint32_t> words)
{
    for (uint32_t w : words) {
        gpu_set_gp0_source(GPU_GP0_PORT_ADDR);
        gpu_write_gp0(w);
    }
}

class GpuDiag : public ::testing::Test {
protected:
    void SetUp() override
    {
        gr_set_backend(GR_BACKEND_SOFTWARE);
        gpu_set_power_on_video_mode(0);
        gpu_init();
        gpu_diag_reset();
        s_frame_count = 0;
    }
    void TearDown() override
    {
        // The pointer may still lead to a CPUState on the finished test's stack, so it is cleared
        // before anything later can follow it.
        debug_cpu_ptr = nullptr;
        gpu_diag_reset();
        s_frame_count = 0;
    }
};

// A 2 x 1 upload at (n, 3): one data word.
void upload(uint32_t n) { gp0({0xA0000000u, 3u << 16 | n, 0x00010002u, 0xBEEF0000u | n}); }

// The first upload is checked with its registers, stack and frame. 127 more then fill the history,
// and one beyond that must leave the last entry as it was.
TEST_F(GpuDiag, UploadsAreKeptWithTheirContextUntil128WereSeen)
{
    CPUState ctx{};
    // Register 29 is the stack pointer, 31 the return address, 17 is s1 and 5 is a1. From
    // 0x801FFFF0 four words reach 0x80200000, where the 2 MB of RAM end, so stack[4] has nothing
    // to read and stays 0.
    ctx.gpr[29] = 0x801FFFF0u;   // four words below the end of RAM
    ctx.gpr[31] = 0x80012345u;
    ctx.gpr[17] = 0x17;
    ctx.gpr[5] = 0x55;
    for (uint32_t k = 0; k < 4; k++)
        psx_write_word(0x801FFFF0u + 4 * k, 0x1000u + k);
    debug_cpu_ptr = &ctx;
    s_frame_count = 7;
    // Position and size words hold x or width in the low half and y or height in the high half:
    // (4, 5), 4 x 1. Four 16-bit pixels make two data words.
    gp0({0xA0000000u, 0x00050004u, 0x00010004u, 0x11112222u, 0x33334444u});
    ASSERT_EQ(gpu_get_a0_count(), 1);
    uint16_t x, y, w, h;
    uint32_t first, second, func, sp, ra, s1, s2, a0, a1, frame, stack[10] = {};
    int32_t words;
    ASSERT_EQ(gpu_get_a0_history(0, &x, &y, &w, &h, &first, &second, &words), 1);
    EXPECT_EQ(x, 4);
    EXPECT_EQ(y, 5);
    EXPECT_EQ(w, 4);
    EXPECT_EQ(h, 1);
    EXPECT_EQ(first, 0x11112222u);
    EXPECT_EQ(second, 0x33334444u);
    EXPECT_EQ(words, 2);
    ASSERT_EQ(gpu_get_a0_extra(0, &func, &sp, &ra, &s1, stack), 1);
    EXPECT_EQ(ra, 0x80012345u);
    EXPECT_EQ(s1, 0x17u);
    EXPECT_EQ(stack[0], 0x1000u);
    EXPECT_EQ(stack[3], 0x1003u);
    EXPECT_EQ(stack[4], 0u) << "nothing read past the end of RAM";
    ASSERT_EQ(gpu_get_a0_src(0, &s2, &a0, &a1, &frame), 1);
    EXPECT_EQ(a1, 0x55u);
    EXPECT_EQ(frame, 7u);

    // Starts at 1 because the upload above holds entry 0. Each upload's x is then also its index,
    // up to 127.
    for (uint32_t n = 1; n < GPU_A0_HISTORY; n++)
        upload(n);
    EXPECT_EQ(gpu_get_a0_count(), GPU_A0_HISTORY);
    // Had this replaced entry 127 or added to it, the checks below would find x 200 or two words
    // instead of x 127 and one word.
    upload(200);
    EXPECT_EQ(gpu_get_a0_count(), GPU_A0_HISTORY) << "the 129th is not recorded";
    ASSERT_EQ(gpu_get_a0_history(GPU_A0_HISTORY - 1, &x, &y, &w, &h, &first, &second, &words), 1);
    EXPECT_EQ(x, GPU_A0_HISTORY - 1);
    EXPECT_EQ(first, 0xBEEF0000u | (GPU_A0_HISTORY - 1));
    EXPECT_EQ(words, 1) << "nor are its words captured";
    EXPECT_EQ(gpu_get_a0_history(GPU_A0_HISTORY, &x, &y, &w, &h, &first, &second, &words), 0);
    EXPECT_EQ(gpu_get_a0_history(-1, &x, &y, &w, &h, &first, &second, &words), 0);
}

TEST_F(GpuDiag, TheDownloadRingKeepsTheLast256)
{
    // Each pass is one 2 x 1 download, which is a single word. 300 go into 256 places, so the
    // first 44 are lost and index 0 holds number 45.
    for (uint32_t n = 1; n <= 300; n++) {
        s_frame_count = n;
        gp0({0xC0000000u, n & 0x3FFu, 0x00010002u});
        gpu_read_gpuread();
        gpu_read_gpuread();   // past the end: the latch, not counted
    }
    EXPECT_EQ(gpu_get_c0_total(), 300u);
    EXPECT_EQ(gpu_get_c0_count(), 256u);
    EXPECT_EQ(gpu_get_c0_frame(0), 45u) << "the oldest held";
    EXPECT_EQ(gpu_get_c0_frame(255), 300u);
    // Frames count from 1 here, so 0 can only mean that no such entry exists.
    EXPECT_EQ(gpu_get_c0_frame(256), 0u);
    uint16_t x, y, w, h;
    uint32_t func, sp, s1, first, second;
    int32_t words;
    ASSERT_EQ(gpu_get_c0_history(0, &x, &y, &w, &h, &func, &sp, &s1, &first, &second, &words), 1);
    EXPECT_EQ(x, 45);
    EXPECT_EQ(w, 2);
    EXPECT_EQ(words, 1);
    EXPECT_EQ(gpu_get_c0_history(-1, &x, &y, &w, &h, &func, &sp, &s1, &first, &second, &words), 0);
}

TEST_F(GpuDiag, TheCaptureTakesShadedQuadsThatPassTheDrawingArea)
{
    const GpuShadedQuad* q = nullptr;
    gpu_arm_shaded_quad_capture();
    EXPECT_EQ(gpu_get_shaded_quad_capture(&q), 0);
    // The drawing area is opened to the whole of VRAM, since the capture takes only quads that
    // pass it.
    gp0({0xE3000000u, 0xE4000000u | 511u << 10 | 1023u, 0xE5000000u | 10u});   // offset x 10
    // Armed again because reading the capture disarms it, as the last check of this test shows.
    gpu_arm_shaded_quad_capture();
    // Colour and vertex words alternate, the first colour being the command word's low 24 bits.
    // The corners are (0, 0), (16, 0), (0, 16) and (16, 16). The capture holds them with the
    // drawing offset added, so x becomes 10 and 26 while y stays.
    gp0({0x380000FFu, 0x00000000u, 0x0000FF00u, 0x00000010u, 0x00FF0000u, 0x00100000u, 0x00123456u,
         0x00100010u});
    gp0({0x30FFFFFFu, 0, 0x00FFFFFFu, 0x00000010u, 0x00FFFFFFu, 0x00100000u});   // a shaded triangle
    ASSERT_EQ(gpu_get_shaded_quad_capture(&q), 1);
    EXPECT_EQ(q[0].x[0], 10);
    EXPECT_EQ(q[0].x[1], 26);
    EXPECT_EQ(q[0].y[2], 16);
    EXPECT_EQ(q[0].colour[0], 0xFFu);
    EXPECT_EQ(q[0].colour[3], 0x123456u);
    gp0({0x380000FFu, 0, 0, 0x00000010u, 0, 0x00100000u, 0, 0x00100010u});
    EXPECT_EQ(gpu_get_shaded_quad_capture(&q), 1) << "disarmed by the read";
}

TEST_F(GpuDiag, CountersAndTheInertWordRing)
{
    // The counters are compared with their values from before the fill, so the test does not need
    // them to start at 0. A fill is three words but one opcode.
    const uint64_t before = gpu_get_gp0_count();
    const uint32_t fills = gpu_get_opcode_count(0x02);
    gp0({0x02000000u, 0, 0x00010001u});
    EXPECT_EQ(gpu_get_gp0_count(), before + 3);
    EXPECT_EQ(gpu_get_opcode_count(0x102), fills + 1) << "the opcode's low 8 bits";
    uint64_t nop = 0, fill = 0, draw = 0, env = 0, copy = 0;
    gpu_get_gp0_stats(&nop, &fill, &draw, &env, &copy);
    EXPECT_GE(fill, 1u);
    gpu_gp0_ring_set_frozen(1);
    EXPECT_EQ(gpu_gp0_ring_total(), 0u);
    EXPECT_EQ(gpu_gp0_ring_capacity(), 0u);
    EXPECT_EQ(gpu_gp0_ring_max_words(), 12u);
    // The nines show who writes: the dump must leave its buffer alone, while the frame span must
    // set both results to 0.
    uint32_t out[4] = {9, 9, 9, 9}, first = 9, last = 9;
    EXPECT_EQ(gpu_gp0_ring_dump_frame(0, out, 4), 0u);
    EXPECT_EQ(out[0], 9u);
    gpu_gp0_ring_frame_span(&first, &last);
    EXPECT_EQ(first, 0u);
    EXPECT_EQ(last, 0u);
}

}  // namespace
