// The modes in which the CPU copy is the authority, on llvmpipe.
// CPU-authority dual mode: turning it on brings over what only the GPU
// drew; while it is on every draw reaches the CPU copy through the software
// twin, nothing is read back and the CPU copy equals the software
// rasteriser's picture. HD-native authority (suite GlHdAuthority): turning
// it on brings over what only the GPU drew as well. A 24-bit display (suite GlDepth24): entering reads
// back and drops queued uploads, movie frames into the display stay in the
// CPU copy, leaving clears what they covered on the GPU and then in the CPU
// copy. A readback marks the rows it brought over as written (suite
// GlReadbackRows), as every writer of the CPU copy does for the raw saves'
// mirror.
#include <gtest/gtest.h>

#include <vector>

#include "runtime/gpu/gpu.h"
#include "tests/render/gl_draw.h"

namespace {

class GlCpuAuthDual : public kv_gl_test::GlDraw {
protected:
    void TearDown() override
    {
        gl_renderer_set_cpu_auth_dual(0);
        GlDraw::TearDown();
    }

    static uint64_t readbacks()
    {
        uint64_t n = 0;
        GlCoherenceEvent e;
        for (uint64_t seq = 0; seq < gl_renderer_coh_total(); seq++)
            if (gl_renderer_coh_get(seq, &e) && e.kind == GL_COH_READBACK)
                n++;
        return n;
    }
};

TEST_F(GlCpuAuthDual, TurningItOnFirstBringsOverWhatOnlyTheGpuDrew)
{
    init_at(2);
    reset_state(GL_BACKEND);
    GL_BACKEND.draw_flat_rect(10, 10, 11, 11, 0x1234);
    flush_batches_at(GL_SITE_READBACK_FLAT, GL_SITE_READBACK_TEX);
    ASSERT_EQ(vram[15 * 1024 + 15], 0) << "drawn on the GPU alone";
    EXPECT_EQ(gl_renderer_set_cpu_auth_dual(1), 1);
    EXPECT_EQ(gl_renderer_cpu_auth_dual(), 1);
    EXPECT_EQ(vram[15 * 1024 + 15], 0x1234);
    EXPECT_EQ(s_gpu_dirty, 0);
    EXPECT_EQ(s_cpu_dirty.valid, 0);
    EXPECT_EQ(gl_renderer_set_cpu_auth_dual(0), 0);
}

TEST_F(GlCpuAuthDual, WhileOnTheCpuCopyIsTheSoftwarePictureAndNothingIsReadBack)
{
    init_at(2);
    ASSERT_EQ(gl_renderer_set_cpu_auth_dual(1), 1);
    const std::vector<uint16_t> start(kv_gl_test::k_vram_words, 0);
    const uint64_t before = readbacks();
    vram = start;
    GL_BACKEND.vram_transfer_in(0, 0, 1024, 512, start.data());
    reset_state(GL_BACKEND);
    const kv_gl_test::Script script = [](const GrBackend& b) {
        b.draw_flat_triangle(0, 0, 300, 20, 40, 200, 0x7C1F);
        b.set_mask_bits(1, 0);
        b.draw_flat_rect(100, 100, 50, 40, 0x03E0);
        b.fill_rect(1000, 300, 100, 20, 0x4210);
        b.copy_rect(90, 90, 500, 400, 64, 64);
    };
    script(GL_BACKEND);
    EXPECT_EQ(s_gpu_dirty, 0) << "the GPU holds nothing the CPU copy lacks";
    gl_renderer_sync_cpu();
    EXPECT_EQ(readbacks(), before);
    const std::vector<uint16_t> dual = vram;

    sw_vram = start;
    SW_BACKEND.init(sw_vram.data());
    reset_state(SW_BACKEND);
    script(SW_BACKEND);
    sw_renderer_init(vram.data());
    const kv_gl_test::Diff d = kv_gl_test::diff(dual, sw_vram);
    EXPECT_EQ(d.count, 0) << d.first;
}

class GlHdAuthority : public kv_gl_test::GlDraw {
protected:
    void TearDown() override
    {
        gl_renderer_set_hd_texture_mode(0);
        GlDraw::TearDown();
    }
};

TEST_F(GlHdAuthority, TurningItOnFirstBringsOverWhatOnlyTheGpuDrew)
{
    init_at(2);
    reset_state(GL_BACKEND);
    GL_BACKEND.draw_flat_rect(10, 10, 11, 11, 0x1234);
    GL_BACKEND.draw_flat_rect(40, 40, 4, 4, 0x4321);  // still in its batch
    ASSERT_EQ(vram[15 * 1024 + 15], 0) << "drawn on the GPU alone";
    gl_renderer_set_hd_texture_mode(1);
    ASSERT_EQ(s_hd_native_authority, 1);
    EXPECT_EQ(vram[15 * 1024 + 15], 0x1234);
    EXPECT_EQ(vram[41 * 1024 + 41], 0x4321);
    EXPECT_EQ(s_gpu_dirty, 0);
    EXPECT_EQ(s_cpu_dirty.valid, 0);

    // Turned off, the GPU images are staged from the CPU copy the authority
    // kept: what was drawn before and under it.
    GL_BACKEND.draw_flat_rect(100, 100, 4, 4, 0x0F0F);
    EXPECT_EQ(vram[101 * 1024 + 101], 0x0F0F) << "the twin draws into the CPU copy";
    gl_renderer_set_hd_texture_mode(0);
    ASSERT_EQ(s_hd_native_authority, 0);
    uint16_t gpu[3] = {};
    ASSERT_EQ(gl_renderer_fbo_peek(15, 15, 1, 1, &gpu[0]), 1);
    ASSERT_EQ(gl_renderer_fbo_peek(41, 41, 1, 1, &gpu[1]), 1);
    ASSERT_EQ(gl_renderer_fbo_peek(101, 101, 1, 1, &gpu[2]), 1);
    EXPECT_EQ(gpu[0], 0x1234);
    EXPECT_EQ(gpu[1], 0x4321);
    EXPECT_EQ(gpu[2], 0x0F0F);
}

class GlDepth24 : public kv_gl_test::GlDraw {
protected:
    void TearDown() override
    {
        gpu_write_gp1(0x08000000);
        GlDraw::TearDown();
    }
};

TEST_F(GlDepth24, MovieFramesStayInTheCpuCopyAndLeavingClearsWhatTheyCovered)
{
    init_at(2);
    reset_state(GL_BACKEND);
    GL_BACKEND.draw_flat_rect(600, 300, 8, 8, 0x1234);  // on the GPU alone
    GL_BACKEND.draw_flat_rect(0, 0, 200, 200, 0x4210);  // under the movie to come
    GL_BACKEND.vram_write(700, 300, 0x0F0F);            // queued for upload
    ASSERT_GT(s_up_nrects, 0);

    gpu_write_gp1(0x08000011);  // 320 pixels wide, 24-bit colour
    GL_BACKEND.draw_flat_rect(610, 310, 4, 4, 0x2222);
    EXPECT_EQ(s_depth24_skip_up, 1);
    EXPECT_EQ(vram[300 * 1024 + 600], 0x1234) << "read back on entering";
    EXPECT_EQ(s_up_nrects, 0) << "queued uploads dropped";
    EXPECT_EQ(vram[310 * 1024 + 610], 0x2222) << "the twin draws into the CPU copy";

    // 480 words (320 24-bit pixels) by 240 rows at the display's origin.
    const std::vector<uint16_t> frame(480 * 240, 0x7FFF), small(16 * 16, 0x1111);
    GL_BACKEND.vram_transfer_in(0, 0, 480, 240, frame.data());
    EXPECT_EQ(s_up_nrects, 0) << "a movie frame is not uploaded";
    EXPECT_EQ(vram[100 * 1024 + 100], 0x7FFF);
    ASSERT_EQ(s_d24_skip_fb.valid, 1);
    EXPECT_EQ(s_d24_skip_fb.x1, 479);
    EXPECT_EQ(s_d24_skip_fb.y1, 239);
    GL_BACKEND.vram_transfer_in(800, 400, 16, 16, small.data());
    EXPECT_EQ(s_up_nrects, 1) << "a small transfer is";

    gpu_write_gp1(0x08000001);
    GL_BACKEND.draw_flat_rect(900, 500, 2, 2, 0x3333);
    EXPECT_EQ(s_depth24_skip_up, 0);
    EXPECT_EQ(s_d24_skip_fb.valid, 0);
    EXPECT_EQ(surface_rgba(100, 100, 1, 1)[0], 0u) << "black on the surface";
    EXPECT_EQ(surface_rgba(10, 10, 1, 1)[0], 0u);
    gl_renderer_sync_cpu();
    EXPECT_EQ(vram[100 * 1024 + 100], 0) << "and in the CPU copy after the readback";
    EXPECT_EQ(vram[400 * 1024 + 800], 0x1111);
    EXPECT_EQ(vram[310 * 1024 + 610], 0x2222) << "outside the movie's area";
}

class GlReadbackRows : public kv_gl_test::GlDraw {
protected:
    void TearDown() override
    {
        gpu_vram_dirty_set_tracking(0);
        GlDraw::TearDown();
    }
    static bool row_dirty(uint32_t row) { return gpu_vram_dirty_mask()[row / 64] >> (row % 64) & 1u; }
};

TEST_F(GlReadbackRows, AReadbackMarksTheRowsItBringsOver)
{
    init_at(2);
    reset_state(GL_BACKEND);
    gpu_vram_dirty_set_tracking(1);
    gpu_vram_dirty_clear();
    GL_BACKEND.draw_flat_rect(10, 200, 8, 10, 0x1234);
    gl_renderer_sync_cpu();
    ASSERT_EQ(vram[205 * 1024 + 12], 0x1234) << "read back";
    for (uint32_t row = 200; row < 210; row++)
        EXPECT_TRUE(row_dirty(row)) << row;
    EXPECT_FALSE(row_dirty(150)) << "above what was read back";
    EXPECT_FALSE(row_dirty(300)) << "below it";
}

}  // namespace
