// The recording table against the direct one on llvmpipe: a scene drawn
// through the recording table, replayed on a render thread that holds the
// GL context, reads back the same VRAM as the scene drawn directly; peeks
// in command order fill the caller's buffer before they return, also when
// the ring refuses them; the readers take the renderer with their reasons.
#include <gtest/gtest.h>

#include <algorithm>
#include <vector>

#include "runtime/gpu/gpu.h"
#include "state/state_digest.h"
#include "tests/render/gl_draw.h"
#include "tests/render/gl_rt_fixture.h"

namespace {

using kv_gl_test::k_vram_words;
using kv_gl_test::last_acquire;

void replay(void*, const RtCommandHeader* h, const void* payload) { rth_exec_record(h, payload); }

// The context moves between threads only through here.
void context(void*, int32_t take)
{
    if (!take)
        glFlush();
    SDL_GL_MakeCurrent(s_win, take ? s_ctx : nullptr);
}

std::vector<uint16_t> patterned()
{
    std::vector<uint16_t> v(k_vram_words);
    for (int i = 0; i < k_vram_words; i++)
        v[i] = uint16_t((i * 37 + i / 1024 * 11) & 0x7FFF);
    return v;
}

// CPU writes land in the GPU's own VRAM (the public copy) before the back
// end hears of them, as the GPU's transfers do.
void cpu_write(const GrBackend& b, uint16_t* gpu_vram, int x, int y, int w, int h, const uint16_t* px)
{
    for (int r = 0; r < h; r++)
        std::copy(px + r * w, px + (r + 1) * w, gpu_vram + (y + r) * 1024 + x);
    if (w == 1 && h == 1)
        b.vram_write(x, y, px[0]);
    else
        b.vram_transfer_in(x, y, w, h, px);
}

// A 4-bit texture at x 512 with its CLUT at (512, 256), both uploaded by
// the scene itself; fills, copies, blending, the mask bits, dithering and
// the drawing area on the way.
void scene(const GrBackend& b, uint16_t* gpu_vram)
{
    std::vector<uint16_t> tex(16 * 64), clut(16);
    for (size_t i = 0; i < tex.size(); i++)
        tex[i] = uint16_t(0x1111 * (i % 16) + i / 16);
    for (int i = 0; i < 16; i++)
        clut[i] = uint16_t(i == 0 ? 0 : (i * 2) | ((31 - i) << 5) | (i << 10) | (i & 1 ? 0x8000 : 0));
    cpu_write(b, gpu_vram, 512, 0, 16, 64, tex.data());
    cpu_write(b, gpu_vram, 512, 256, 16, 1, clut.data());
    b.fill_rect(0, 0, 320, 240, 0x1084);
    b.set_draw_area(8, 8, 300, 220);
    b.set_draw_offset(4, 2);
    b.draw_flat_triangle(10, 10, 200, 30, 50, 180, 0x7C1F);
    b.draw_gouraud_triangle(20, 200, 0x0000FF, 280, 190, 0x00FF00, 150, 20, 0xFF0000);
    b.set_semi_transparency(1, 1);
    b.draw_flat_rect(40, 40, 100, 60, 0x03E0);
    b.set_semi_transparency(0, 0);
    b.set_color_modulation(100, 128, 160, 0);
    b.draw_textured_rect(120, 100, 64, 64, 0, 0, 512, 256, 8);
    b.draw_textured_triangle(200, 120, 0, 0, 290, 130, 60, 0, 230, 210, 30, 63, 512, 256, 8);
    b.set_dither(1);
    b.draw_shaded_line(0, 0, 0x808080, 250, 200, 0x202020);
    b.set_dither(0);
    b.set_mask_bits(1, 0);
    b.draw_line(5, 230, 290, 12, 0xFFFFFF);
    b.set_mask_bits(0, 1);
    b.draw_flat_rect(0, 200, 300, 30, 0x001F);
    b.set_mask_bits(0, 0);
    b.set_draw_area(0, 0, 1023, 511);
    b.set_draw_offset(0, 0);
    b.copy_rect(0, 0, 600, 300, 128, 64);
    const uint16_t word = 0x8421;
    cpu_write(b, gpu_vram, 700, 400, 1, 1, &word);
}

class GlRtReplay : public kv_gl_test::GlDraw {
protected:
    kv_gl_test::Threaded th;
    void TearDown() override
    {
        th.end();
        GlDraw::TearDown();
    }
    // The starting picture in the CPU copy and queued, uploaded before the
    // render thread takes over.
    void begin_threaded(const std::vector<uint16_t>& start)
    {
        vram = start;
        GL_BACKEND.vram_transfer_in(0, 0, 1024, 512, start.data());
        reset_state(GL_BACKEND);
        flush_batches_at(GL_SITE_UPLOAD_FLAT, GL_SITE_UPLOAD_TEX);
        flush_cpu_upload();
        th.begin(replay, context, nullptr, 32 * RT_RING_MIN);
    }
};

TEST_F(GlRtReplay, RecordedSceneReadsBackAsTheDirectOne)
{
    init_at(2);
    const std::vector<uint16_t> start = patterned();
    const std::vector<uint16_t> direct = gl_only(start, [this](const GrBackend& b) { scene(b, vram.data()); });
    ASSERT_NE(direct, start);

    begin_threaded(start);
    scene(GL_RT_BACKEND, vram.data());
    EXPECT_EQ(rt_held(), 0) << "the whole scene was recorded";
    std::vector<uint16_t> out(k_vram_words);
    GL_RT_BACKEND.vram_transfer_out(0, 0, 1024, 512, out.data());
    EXPECT_EQ(last_acquire(), "vram_transfer_out");
    RtStats st;
    rt_get_stats(&st);
    EXPECT_GE(st.records, 25u);
    th.end();

    const kv_gl_test::Diff d = kv_gl_test::diff(out, direct);
    EXPECT_EQ(d.count, 0) << d.first;
    EXPECT_EQ(SDL_GL_GetCurrentContext(), s_ctx) << "the context is back on this thread";
}

TEST_F(GlRtReplay, DeferredPeekIsFilledWhenItReturns)
{
    init_at(1);
    begin_threaded(std::vector<uint16_t>(k_vram_words, 0));
    GL_RT_BACKEND.draw_flat_rect(30, 40, 8, 4, 0x7C00);
    std::vector<uint16_t> peek(8 * 4, 0xDEAD);
    ASSERT_EQ(gl_renderer_fbo_peek_deferred(30, 40, 8, 4, peek.data()), 1);
    EXPECT_EQ(peek, std::vector<uint16_t>(32, 0x7C00));
    EXPECT_EQ(rt_held(), 0) << "the peek ran on the render thread, in command order";

    // Refused by the ring (a record is open): the direct peek after an acquire.
    GL_RT_BACKEND.draw_flat_rect(30, 40, 8, 4, 0x03E0);
    void* open = rt_cmd_begin(35, 0, 0);
    ASSERT_NE(open, nullptr);
    std::fill(peek.begin(), peek.end(), 0xDEAD);
    ASSERT_EQ(gl_renderer_fbo_peek_deferred(30, 40, 8, 4, peek.data()), 1);
    EXPECT_EQ(last_acquire(), "fbo_peek");
    EXPECT_EQ(peek, std::vector<uint16_t>(32, 0x03E0));
    rt_cmd_commit();
    th.release();

    EXPECT_EQ(gl_renderer_fbo_peek_deferred(-1, 0, 8, 4, peek.data()), 0) << "outside VRAM";
    uint32_t count = 0;
    EXPECT_GE(gl_renderer_vram_diff(&count, nullptr, nullptr, nullptr), 1);
    EXPECT_EQ(last_acquire(), "vram_diff");
    th.release();
    gl_renderer_sync_cpu();
    EXPECT_EQ(last_acquire(), "sync_cpu");
}

// Nothing takes the renderer at the vblank while the render thread runs,
// so what it drew is in the CPU copy only once a reader asks for it.
TEST_F(GlRtReplay, TheStateDigestReadsWhatTheRenderThreadDrew)
{
    // The GPU's own VRAM is the public copy, as in a run.
    uint16_t* gpu = gpu_get_vram();
    std::fill(gpu, gpu + k_vram_words, 0);
    GL_BACKEND.init(gpu);
    init_at(1);
    reset_state(GL_BACKEND);
    th.begin(replay, context, nullptr, 32 * RT_RING_MIN);
    const uint32_t blank = netplay_av_digest();
    th.release();

    GL_RT_BACKEND.draw_flat_rect(30, 40, 8, 4, 0x7C00);
    ASSERT_EQ(rt_held(), 0) << "the rectangle was recorded";
    ASSERT_EQ(gpu[40 * 1024 + 30], 0) << "drawn on the GPU only";
    const uint32_t drawn = netplay_av_digest();
    EXPECT_EQ(last_acquire(), "sync_cpu");
    EXPECT_EQ(gpu[40 * 1024 + 30], 0x7C00);
    EXPECT_EQ(gpu[43 * 1024 + 37], 0x7C00);
    EXPECT_NE(drawn, blank);
}

}  // namespace
