// A render pass through the whole road with the OpenGL renderer: a plugin's
// frame call plans the pass over temporal blending's present schedule, the
// transaction checkpoints the machine, the renderer backs up the pass
// rectangle, a span of the guest program fills a red square through GP0 on
// the GPU images, and the end rolls everything back. The frame is left as
// it was (the surface, the raw words and the CPU copy), and the pass image
// is in its generation slot beside the base image. On the virtual display,
// with PSX_RENDER_PASS_VERIFY on.
#include <gtest/gtest.h>

#include <vector>

#include "render/framegen/render_pass.h"
#include "render/framegen/render_pass_gl.h"
#include "render/framegen/render_pass_plan.h"
#include "render/gl/gl_internal.h"
#include "render/gl/gl_pass.h"
#include "runtime/gpu/gpu.h"
#include "runtime/gpu/gpu_renderer.h"
#include "tests/harness/guest_harness.h"
#include "tests/render/gl_window.h"

namespace {

constexpr int k_scale = 2, k_rect = 64;

struct Span {
    uint32_t start = 0, end = 0;
    int32_t ran = -1;
    uint16_t drawn = 0;  // the GPU's word at (20, 20) after the span
};

int32_t run_span(CPUState* ctx, void* user, uint32_t)
{
    auto* s = static_cast<Span*>(user);
    s->ran = psx_mod_run_guest_span(ctx, s->start, s->end);
    gl_renderer_fbo_peek(20, 20, 1, 1, &s->drawn);
    return s->ran;
}

std::vector<uint32_t> surface()
{
    const int w = 1024 * k_scale, h = 512 * k_scale;
    std::vector<uint32_t> px(size_t(w) * h);
    p_glBindFramebuffer(GL_READ_FRAMEBUFFER, s_hr_fbo);
    glReadPixels(0, 0, w, h, GL_RGBA, GL_UNSIGNED_BYTE, px.data());
    p_glBindFramebuffer(GL_READ_FRAMEBUFFER, 0);
    return px;
}

std::vector<uint16_t> raw_words()
{
    std::vector<uint16_t> v(1024 * 512);
    EXPECT_EQ(gl_renderer_fbo_peek(0, 0, 1024, 512, v.data()), 1);
    return v;
}

std::vector<uint32_t> slot_image(int slot, int image)
{
    const PassGenSlot& g = s_pgen[slot];
    std::vector<uint32_t> px(size_t(g.cap_w) * g.cap_h);
    glBindTexture(GL_TEXTURE_2D, s_pgen_tex[slot][image]);
    glGetTexImage(GL_TEXTURE_2D, 0, GL_RGBA, GL_UNSIGNED_BYTE, px.data());
    glBindTexture(GL_TEXTURE_2D, 0);
    return px;
}

TEST(GuestRenderPassGl, AGuestPassLeavesTheFrameAsItWasAndItsImageInTheSlot)
{
    ASSERT_NE(kv_gl_test::window(), nullptr) << SDL_GetError();
    guest::Machine m("render_pass", guest::k_interp);
    gr_set_backend(GR_BACKEND_OPENGL);
    ASSERT_EQ(gr_backend(), GR_BACKEND_OPENGL);
    gpu_init();  // onto the OpenGL table
    gr_active_table()->set_scale(k_scale);
    const kv_gl_test::Init init = kv_gl_test::init_context();
    ASSERT_EQ(init.ok, 1) << init.out;
    ASSERT_TRUE(m.run()) << m.error();
    render_pass_reset_session();

    // A frame: blue over all of VRAM, a grey square across the pass
    // rectangle's corner.
    const GrBackend* b = gr_active_table();
    b->fill_rect(0, 0, 1024, 512, 0x7C00);
    b->fill_rect(40, 40, 60, 60, 0x4210);
    gl_renderer_sync_cpu();
    const std::vector<uint16_t> cpu0(gpu_get_vram(), gpu_get_vram() + 1024 * 512);
    const std::vector<uint16_t> raw0 = raw_words();
    const std::vector<uint32_t> hr0 = surface();

    // Temporal blending at 240 presents a second from 60 guest frames,
    // with a pair captured and 5 ms left idle since the last plan.
    s_interp_enabled = 1;
    s_interp_source = 1;
    s_interp_source_hz = 60.0;
    s_interp_valid = 2;
    s_interp_w = s_interp_h = k_rect * k_scale;
    s_interp_source_path = GL_PRESENT_VRAM;
    const double f = double(gl_renderer_perf_frequency());
    s_interp_schedule.frame_end = 1e9;
    s_interp_schedule.period = f / 240.0;
    s_interp_schedule.next_slot = 1e9 + 1000.0;
    s_intervals_since_plan = 1;
    s_idle_ticks_accum = uint64_t(f * 0.005);

    Span s{m.symbol("draw_span"), m.symbol("draw_end")};
    const RenderPassFrameRequest rq = {sizeof(RenderPassFrameRequest), 1, 0, 0, 0, k_rect, k_rect};
    testing::internal::CaptureStderr();
    EXPECT_EQ(psx_mod_render_pass_frame(&m.ctx, &rq, run_span, &s), 1u);
    const std::string err = testing::internal::GetCapturedStderr();
    EXPECT_EQ(err.find("RENDER PASS VERIFY mismatch"), std::string::npos) << err;
    EXPECT_EQ(s.ran, 1);
    EXPECT_EQ(s.drawn, 0x001F) << "the span's fill drew on the GPU inside the pass";

    RenderPassStats st;
    render_pass_get_stats(&st);
    EXPECT_EQ(st.plans, 1u);
    EXPECT_EQ(st.passes, 1u);
    EXPECT_EQ(st.verify_checks, 1u);
    EXPECT_EQ(st.verify_mismatch, 0u);

    EXPECT_TRUE(std::vector<uint16_t>(gpu_get_vram(), gpu_get_vram() + 1024 * 512) == cpu0) << "the CPU copy";
    EXPECT_TRUE(raw_words() == raw0) << "the raw words";
    EXPECT_TRUE(surface() == hr0) << "the surface";

    const int slot = s_pgen_write;
    ASSERT_GE(slot, 0);
    const PassGenSlot& g = s_pgen[slot];
    ASSERT_EQ(g.count, 2u);
    EXPECT_NEAR(g.alpha_q16[1] / 65536.0, 0.5, 0.001) << "the plan's middle present";
    const int at = 20 * k_scale * g.cap_w + 20 * k_scale;
    EXPECT_EQ(slot_image(slot, 0)[at], 0x00F80000u) << "the base: the frame's blue";
    EXPECT_EQ(slot_image(slot, 1)[at], 0x000000F8u) << "the pass's red";

    s_interp_enabled = s_interp_valid = 0;
    gl_renderer_shutdown();
    gr_set_backend(GR_BACKEND_SOFTWARE);
}

}  // namespace
