// CPU-authority dual mode on llvmpipe: turning it on brings over what only
// the GPU drew; while it is on every draw reaches the CPU copy through the
// software twin, nothing is read back and the CPU copy equals the software
// rasteriser's picture.
#include <gtest/gtest.h>

#include <vector>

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

}  // namespace
