// The render thread's start, frame boundary and stop with the renderer's
// own callbacks on llvmpipe: a start moves the context to the render
// thread and switches the table; a 24-bit display at a boundary holds the
// renderer until a boundary finds it eligible again; a late renderer drops
// every other present, never two in a row; stopping gives the context
// back to this thread, held or not.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <cstdlib>
#include <cstdio>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

#include "render/gl/gl_dynres.h"
#include "render/gl/gl_pass.h"
#include "render/gl/gl_renderer.h"
#include "render/gl/gl_triangle_inputs.h"
#include "runtime/core/psx_timing.h"
#include "runtime/gpu/gpu.h"
#include "tests/render/gl_draw.h"
#include "tests/render/gl_rt_fixture.h"

namespace {

using kv_gl_test::k_vram_words;
using kv_gl_test::last_acquire;

class GlRtThread : public kv_gl_test::GlDraw {
protected:
    void SetUp() override
    {
        GlDraw::SetUp();
        init_at(1);
        gr_set_backend(1);
    }
    void TearDown() override
    {
        gpu_write_gp1(0x08000000);
        GlDraw::TearDown();
        gr_set_backend(0);
    }
    static GlRenderThreadCosts costs()
    {
        GlRenderThreadCosts c;
        gl_renderer_render_thread_costs(&c);
        return c;
    }
    // Frames that each draw once, ended at their boundaries, all replayed.
    static void frames(int n)
    {
        for (int i = 0; i < n; i++) {
            GL_RT_BACKEND.fill_rect(4 * i, 0, 4, 4, 0x7C00);
            gl_renderer_render_thread_frame_boundary();
        }
        rt_drain();
    }
    static RtStats stats()
    {
        RtStats st;
        rt_get_stats(&st);
        return st;
    }
};

TEST_F(GlRtThread, StartRecordsAndStopHandsTheContextBack)
{
    ASSERT_EQ(gl_renderer_render_thread_start(20), 1);
    EXPECT_EQ(gl_renderer_render_thread_start(2), 1) << "already on";
    EXPECT_EQ(gl_renderer_render_thread_active(), 1);
    EXPECT_EQ(stats().max_frames_ahead, 8) << "frames in flight clamped";
    char json[4096];
    const int n = gl_renderer_render_thread_json(json, sizeof json);
    ASSERT_LT(n, int(sizeof json));
    EXPECT_NE(std::strstr(json, "\"active\":1,\"held\":0,\"max_frames\":8,"), nullptr) << json;
    EXPECT_NE(std::strstr(json, "],\"present_thread\":{\"active\":0,"), nullptr) << json;
    char small[16];
    EXPECT_EQ(gl_renderer_render_thread_json(small, sizeof small), n) << "the length needed";
    EXPECT_EQ(std::strlen(small), sizeof small - 1);
    EXPECT_EQ(gr_active_table(), &GL_RT_BACKEND);
    EXPECT_EQ(SDL_GL_GetCurrentContext(), nullptr) << "the render thread has the context";

    gr_active_table()->fill_rect(16, 16, 8, 8, 0x7C00);
    gl_renderer_render_thread_frame_boundary();
    EXPECT_EQ(rt_held(), 0);
    std::vector<uint16_t> out(k_vram_words);
    gr_active_table()->vram_transfer_out(0, 0, 1024, 512, out.data());
    EXPECT_EQ(out[20 * 1024 + 20], 0x7C00) << "the fill was replayed";

    gl_renderer_render_thread_stop();
    EXPECT_EQ(gl_renderer_render_thread_active(), 0);
    EXPECT_EQ(gr_active_table(), &GL_BACKEND);
    EXPECT_EQ(s_vram, vram.data()) << "the public copy in use again";
    EXPECT_EQ(SDL_GL_GetCurrentContext(), s_ctx);
}

TEST_F(GlRtThread, StartRefusedWhileIneligible)
{
    struct Case {
        const char* what;
        void (*set)();
        void (*undo)();
    } cases[] = {
        {"24-bit display", [] { gpu_write_gp1(0x08000010); }, [] { gpu_write_gp1(0x08000000); }},
        {"software back end", [] { gr_set_backend(0); }, [] { gr_set_backend(1); }},
        {"render pass", [] { s_pass_active = 1; }, [] { s_pass_active = 0; }},
        {"temporal blending", [] { s_interp_enabled = 1; }, [] { s_interp_enabled = 0; }},
    };
    for (const Case& c : cases) {
        c.set();
        EXPECT_EQ(gl_renderer_render_thread_start(2), 0) << c.what;
        EXPECT_EQ(gl_renderer_render_thread_active(), 0) << c.what;
        EXPECT_EQ(SDL_GL_GetCurrentContext(), s_ctx) << c.what;
        c.undo();
    }
    EXPECT_EQ(gl_renderer_render_thread_start(1), 1);
    EXPECT_EQ(stats().max_frames_ahead, 1);
    gl_renderer_render_thread_stop();
}

TEST_F(GlRtThread, IneligibleBoundaryHoldsUntilAnEligibleOne)
{
    ASSERT_EQ(gl_renderer_render_thread_start(2), 1);
    gpu_write_gp1(0x08000010);
    gl_renderer_render_thread_frame_boundary();
    EXPECT_EQ(last_acquire(), "ineligible");
    EXPECT_EQ(rt_held(), 1);
    EXPECT_EQ(s_vram, vram.data());

    // Held and still ineligible: the hold stays, the frame counts at once.
    const RtStats before = stats();
    GL_RT_BACKEND.fill_rect(0, 0, 4, 4, 0x03E0);
    vram[0] = 0x03E0;  // the GPU's own write to its VRAM while held
    gl_renderer_render_thread_frame_boundary();
    const RtStats held = stats();
    EXPECT_EQ(held.held, 1);
    EXPECT_EQ(held.frames_produced, before.frames_produced + 1);
    EXPECT_EQ(held.frames_consumed, before.frames_consumed + 1);
    EXPECT_EQ(held.records, before.records) << "held: drawn directly";

    // Eligible again: the render thread resumes from the public copy.
    gpu_write_gp1(0x08000000);
    gl_renderer_render_thread_frame_boundary();
    EXPECT_EQ(rt_held(), 0);
    EXPECT_NE(s_vram, vram.data()) << "the render thread's copy in use";
    EXPECT_EQ(s_vram[0], 0x03E0) << "copied from the public one";
    GL_RT_BACKEND.fill_rect(8, 0, 4, 4, 0x001F);
    EXPECT_GT(stats().records, held.records) << "recording again";
    gl_renderer_render_thread_stop();
}

// A caller outside the renderer (replacement textures, diagnostics) takes
// it with its own reason, and the hold ends at the next boundary; the
// recovery count takes it too, so the notes still in the ring count.
TEST_F(GlRtThread, SyncAndTheRecoveryCountTakeTheRenderer)
{
    GL_BACKEND.wide_configure(24, 4);
    GL_BACKEND.wide_set_target(0);
    ASSERT_NE(g_wide_cur, 0u);
    const uint64_t count0 = gl_renderer_wide_triangle_recovery_count();
    gl_renderer_note_wide_triangle_recovery(1);
    gl_renderer_note_wide_triangle_recovery(0);
    EXPECT_EQ(gl_renderer_wide_triangle_recovery_count(), count0 + 1) << "direct";

    ASSERT_EQ(gl_renderer_render_thread_start(2), 1);
    gl_renderer_render_thread_sync("hd_textures");
    EXPECT_EQ(rt_held(), 1);
    EXPECT_EQ(last_acquire(), "hd_textures");
    EXPECT_EQ(s_vram, vram.data());
    EXPECT_EQ(SDL_GL_GetCurrentContext(), s_ctx);
    gl_renderer_render_thread_frame_boundary();
    EXPECT_EQ(rt_held(), 0);

    const uint64_t records = stats().records;
    gl_renderer_note_wide_triangle_recovery(1);
    gl_renderer_note_wide_triangle_recovery(1);
    EXPECT_EQ(stats().records, records + 3) << "recorded, after the widescreen view state";
    EXPECT_EQ(gl_renderer_wide_triangle_recovery_count(), count0 + 3) << "counted at their replay";
    EXPECT_EQ(last_acquire(), "wide_triangle_recovery_count");
    gl_renderer_render_thread_stop();
    GL_BACKEND.wide_disable_target();
    GL_BACKEND.wide_configure(0, 0);
}

// The replacement-texture session's two renderer switches come from the
// emulation thread: the cache clear deletes textures recorded draws may
// still sample and the mode switch changes which VRAM copy is drawn on, so
// each takes the renderer first; from the render thread's own replay they
// take nothing.
TEST_F(GlRtThread, TheReplacementCacheClearAndTheModeSwitchTakeTheRenderer)
{
    struct Case {
        const char* reason;
        void (*call)();
    } cases[] = {
        {"clear_hd_texture_cache", [] { gl_renderer_clear_hd_texture_cache(); }},
        {"set_hd_texture_mode", [] { gl_renderer_set_hd_texture_mode(1); }},
        {"set_hd_texture_mode", [] { gl_renderer_set_hd_texture_mode(0); }},
    };
    ASSERT_EQ(gl_renderer_render_thread_start(2), 1);
    for (const Case& c : cases) {
        gl_renderer_render_thread_frame_boundary();
        ASSERT_EQ(rt_held(), 0) << c.reason;
        c.call();
        EXPECT_EQ(rt_held(), 1) << c.reason;
        EXPECT_EQ(last_acquire(), c.reason);
        EXPECT_EQ(s_vram, vram.data()) << c.reason << ": the public copy back in use";
    }
    EXPECT_EQ(s_hd_native_authority, 0);
    gl_renderer_render_thread_stop();
}

// With the GPU timer switched off every measured frame counts its CPU time
// alone; a frame in which the context left the render thread is dropped.
TEST_F(GlRtThread, FrameCostsWithoutTheGpuTimer)
{
    setenv("PSX_DYNRES_GPU_TIMER", "0", 1);
    EXPECT_EQ(gl_renderer_render_thread_measure(1), 0);
    ASSERT_EQ(gl_renderer_render_thread_start(2), 1);
    const GlRenderThreadCosts c0 = costs();
    frames(3);
    const GlRenderThreadCosts c1 = costs();
    EXPECT_EQ(c1.frames - c0.frames, 3u);
    EXPECT_EQ(c1.gpu_frames, c0.gpu_frames);
    EXPECT_GT(c1.cpu_ns, c0.cpu_ns);
    EXPECT_EQ(c1.render_ns - c0.render_ns, c1.cpu_ns - c0.cpu_ns) << "the cost is the CPU time";

    GL_RT_BACKEND.fill_rect(0, 8, 4, 4, 0x001F);
    gl_renderer_render_thread_sync("test");
    gl_renderer_render_thread_frame_boundary();  // releases, then closes the frame
    frames(1);
    const GlRenderThreadCosts c2 = costs();
    EXPECT_EQ(c2.dropped - c1.dropped, 1u);
    EXPECT_EQ(c2.frames - c1.frames, 1u) << "the next frame counts again";

    EXPECT_EQ(gl_renderer_render_thread_measure(0), 1);
    frames(2);
    EXPECT_EQ(costs().frames, c2.frames) << "measurement off";
    gl_renderer_render_thread_stop();
    unsetenv("PSX_DYNRES_GPU_TIMER");
}

// With the timer on, a frame's time waits for its queries: frames count
// once their results are in, with CPU and GPU time and the larger of the
// two as the cost. A second start makes its queries afresh. (Nothing here
// swaps, so a hold between frames flushes the GL stream in its place.)
TEST_F(GlRtThread, FrameCostsWithTheGpuTimer)
{
    gl_renderer_render_thread_measure(1);
    for (int run = 0; run < 2; run++) {
        ASSERT_EQ(gl_renderer_render_thread_start(2), 1);
        const GlRenderThreadCosts c0 = costs();
        GlRenderThreadCosts c = c0;
        for (int i = 0; i < 64 && c.gpu_frames == c0.gpu_frames; i++) {
            frames(1);
            gl_renderer_render_thread_sync("flush");
            gl_renderer_render_thread_frame_boundary();
            c = costs();
        }
        EXPECT_GT(c.gpu_frames, c0.gpu_frames) << "run " << run;
        EXPECT_GE(c.render_ns - c0.render_ns, c.cpu_ns - c0.cpu_ns);
        EXPECT_GE(c.render_ns - c0.render_ns, c.gpu_ns - c0.gpu_ns);
        EXPECT_EQ(c.dropped, c0.dropped);
        gl_renderer_render_thread_stop();
    }
    gl_renderer_render_thread_measure(0);
}

// A projected triangle is one command while the thread records (whether
// it can be drawn is answered from the mirror) and draws at its replay what
// it draws directly.
TEST_F(GlRtThread, AProjectedTriangleDrawsAtItsReplay)
{
    // A 15-bit texture page at x 512 of one red.
    const std::vector<uint16_t> red(64 * 256, 0x001F);
    for (int y = 0; y < 256; y++)
        std::copy(red.begin(), red.begin() + 64, vram.begin() + y * 1024 + 512);
    GL_BACKEND.vram_transfer_in(512, 0, 64, 256, red.data());
    auto at = [](double sx, double sy, double w) { return GlProjVertex{sx * w, sy * w, w, 4, 4, 1, 1, 1}; };
    const GlProjVertex tri[3] = {at(-50, 20, 2), at(-5, 20, 2), at(-30, 200, 0.5)};
    const uint16_t page = 8 | (2 << 7);
    auto picture = [](const GrBackend& b) {
        std::vector<uint32_t> px(24 * 240);
        EXPECT_EQ(b.render_wide_display(px.data(), 24 * 4, 0, 0, 240), 24 * 240);
        return px;
    };
    GL_BACKEND.wide_configure(24, 4);
    GL_BACKEND.wide_set_target(0);
    GL_BACKEND.wide_clear(0, 0, 512, 0);
    gl_renderer_draw_projected_triangle(tri, page, 0, 0, 1, -1, 1);
    const std::vector<uint32_t> direct = picture(GL_BACKEND);
    GL_BACKEND.wide_clear(0, 0, 512, 0);

    ASSERT_EQ(gl_renderer_render_thread_start(2), 1);
    EXPECT_EQ(gl_renderer_projective_supported(), 1) << "a wide target in the mirror";
    const uint64_t records = stats().records;
    gl_renderer_draw_projected_triangle(tri, page, 0, 0, 1, -1, 1);
    EXPECT_EQ(stats().records, records + 2) << "recorded, after the widescreen view state";
    EXPECT_EQ(picture(GL_RT_BACKEND), direct);
    EXPECT_EQ(last_acquire(), "render_wide_display");
    gl_renderer_render_thread_stop();
    GL_BACKEND.wide_disable_target();
    GL_BACKEND.wide_configure(0, 0);
}

// The present thread asked for with 0, 3 and 9 slots runs with 2, 3 and 4;
// every frame the replay swaps is submitted and shown (also those queued at
// the stop); framebuffer 0 on the thread that draws is the current slot,
// others bind as asked, and after the stop 0 is the window again.
TEST_F(GlRtThread, ThePresentThreadShowsEverySwap)
{
    const struct {
        int asked, slots;
    } cases[] = {{0, 2}, {3, 3}, {9, 4}};
    for (const auto& c : cases) {
        gl_renderer_set_present_thread(1, c.asked);
        testing::internal::CaptureStdout();
        const int started = gl_renderer_render_thread_start(1);
        std::fflush(stdout);
        const std::string out = testing::internal::GetCapturedStdout();
        ASSERT_EQ(started, 1);
        EXPECT_NE(out.find("kestravin: present thread on (" + std::to_string(c.slots) + " slots)\n"),
                  std::string::npos)
            << out;
        EXPECT_EQ(gl_renderer_present_thread_active(), 1);
        for (int i = 0; i < 6; i++) {
            GL_RT_BACKEND.fill_rect(4 * i, 0, 4, 4, 0x7C00);  // a changed picture is presented
            ASSERT_EQ(gl_renderer_present_vram(0, 0, 320, 240, 0, 0), 1);
            gl_renderer_render_thread_frame_boundary();
        }
        gl_renderer_render_thread_sync("test");
        p_glBindFramebuffer(GL_FRAMEBUFFER, 0);
        GLint fb = 0;
        glGetIntegerv(GL_FRAMEBUFFER_BINDING, &fb);
        EXPECT_NE(fb, 0);
        EXPECT_EQ(GLuint(fb), pt_target_fbo());
        p_glBindFramebuffer(GL_FRAMEBUFFER, s_hr_fbo);
        glGetIntegerv(GL_FRAMEBUFFER_BINDING, &fb);
        EXPECT_EQ(GLuint(fb), s_hr_fbo);
        gl_renderer_render_thread_stop();

        EXPECT_EQ(gl_renderer_present_thread_active(), 0);
        EXPECT_EQ(SDL_GL_GetCurrentContext(), s_ctx);
        p_glBindFramebuffer(GL_FRAMEBUFFER, 0);
        glGetIntegerv(GL_FRAMEBUFFER_BINDING, &fb);
        EXPECT_EQ(fb, 0);
        char json[512];
        gl_renderer_present_thread_json(json, sizeof json);
        const std::string want = "\"present_thread\":{\"active\":0,\"slots\":" + std::to_string(c.slots) +
                                 ",\"submits\":6,\"presents\":6,";
        EXPECT_EQ(std::string(json).rfind(want, 0), 0u) << json;
    }
    gl_renderer_set_present_thread(0, 3);
}

// A driver without sync objects keeps the swaps on the render thread, which
// starts all the same.
TEST_F(GlRtThread, WithoutSyncObjectsSwapsStayOnTheRenderThread)
{
    const auto fence = p_glFenceSync;
    p_glFenceSync = nullptr;
    gl_renderer_set_present_thread(1, 2);
    testing::internal::CaptureStdout();
    const int started = gl_renderer_render_thread_start(2);
    std::fflush(stdout);
    const std::string out = testing::internal::GetCapturedStdout();
    EXPECT_EQ(started, 1);
    EXPECT_NE(out.find("kestravin: present thread: no sync objects; swaps stay on the render thread\n"),
              std::string::npos)
        << out;
    EXPECT_EQ(gl_renderer_present_thread_active(), 0);
    gl_renderer_render_thread_stop();
    p_glFenceSync = fence;
    gl_renderer_set_present_thread(0, 3);
}

TEST_F(GlRtThread, StopWhileHeldKeepsTheContextHere)
{
    ASSERT_EQ(gl_renderer_render_thread_start(2), 1);
    GL_RT_BACKEND.fill_rect(0, 0, 4, 4, 0x7FFF);
    gl_rth_acquire("test");
    ASSERT_EQ(rt_held(), 1);
    gl_renderer_shutdown();
    EXPECT_EQ(gl_renderer_render_thread_active(), 0);
    EXPECT_EQ(s_vram, vram.data());
    EXPECT_EQ(vram[0], 0x7FFF) << "the hold's drain ran the fill; shutdown read it back";
}

// A gate in front of the replay lets frames pile up: with six frames
// recorded behind it, each holding a present, the replay finds itself 5,
// 4, 3, 2, 1 and 0 frames behind and drops the first and the third.
std::atomic<int> g_gate{0};
void gated(void* user, const RtCommandHeader* h, const void* payload)
{
    if (h->opcode == 35)
        while (!g_gate.load())
            std::this_thread::yield();
    gl_rth_exec(user, h, payload);
}

TEST_F(GlRtThread, LateRendererNeverDropsTwoPresentsInARow)
{
    kv_gl_test::Threaded th;
    g_gate = 0;
    th.begin(gated, gl_rth_ctx, nullptr, RT_RING_MIN, 8);
    ASSERT_NE(rt_cmd_begin(35, 0, 0), nullptr);
    rt_cmd_commit();
    const uint64_t stale0 = s_rth_presents_stale;
    for (int i = 0; i < 6; i++) {
        ASSERT_EQ(gl_renderer_present_vram(0, 0, 320, 240, 0, 0), 1);
        rt_frame_end();
    }
    g_gate = 1;
    rt_drain();
    EXPECT_EQ(s_rth_presents_stale - stale0, 2u);
    th.end();
}

// While the renderer records, the suspension reaches the render thread as
// a command, in order behind the presents recorded before it, without
// taking the renderer.
TEST_F(GlRtThread, TheBlendingSuspensionIsRecordedInCommandOrder)
{
    testing::internal::CaptureStdout();
    gl_renderer_set_interpolation(1, 240, 0, 60, 0);
    testing::internal::GetCapturedStdout();
    kv_gl_test::Threaded th;
    g_gate = 0;
    th.begin(gated, gl_rth_ctx, nullptr, RT_RING_MIN, 8);
    ASSERT_NE(rt_cmd_begin(35, 0, 0), nullptr);
    rt_cmd_commit();
    const uint64_t acquires0 = stats().acquires;
    for (int i = 0; i < 4; i++) {
        GL_RT_BACKEND.fill_rect(4 * i, 0, 4, 4, 0x7C00);
        ASSERT_EQ(gl_renderer_present_vram(0, 0, 320, 240, 0, 0), 1);
        rt_frame_end();
    }
    const uint64_t records = stats().records;
    gl_renderer_set_interpolation_suspended(1);
    EXPECT_EQ(stats().records, records + 1) << "recorded";
    EXPECT_EQ(gl_renderer_interpolation_owns_cadence(), 1) << "not yet replayed";
    GL_RT_BACKEND.fill_rect(0, 8, 4, 4, 0x7C00);
    ASSERT_EQ(gl_renderer_present_vram(0, 0, 320, 240, 0, 0), 1);
    rt_frame_end();
    g_gate = 1;
    rt_drain();
    EXPECT_EQ(stats().acquires, acquires0) << "nothing took the renderer";
    EXPECT_EQ(gl_renderer_interpolation_owns_cadence(), 0) << "suspended at its replay";
    int valid = -1;
    uint64_t swaps = 0;
    gl_renderer_interpolation_diag(nullptr, nullptr, &valid, nullptr, nullptr, &swaps);
    EXPECT_EQ(valid, 0);
    EXPECT_GE(swaps, 4u) << "the four frames before the suspension were blended";
    GlPresentRecord r{};
    ASSERT_EQ(gl_renderer_pres_get(gl_renderer_pres_total() - 1, &r), 1);
    EXPECT_EQ(r.path, GL_PRESENT_VRAM) << "the one after it presented normally";
    th.end();

    testing::internal::CaptureStdout();
    gl_renderer_set_interpolation_suspended(0);
    gl_renderer_set_interpolation(0, 60, 0, 60, 0);
    testing::internal::GetCapturedStdout();
}

}  // namespace
