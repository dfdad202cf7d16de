// Scale steps on llvmpipe that the frame presentations cannot show: a step
// asked for while the render thread runs is recorded and replayed in
// command order with the display area the producer saw; the native-wide
// surfaces are carried to the new scale (only their used rows, on the fast
// wide path only their margins), rescaled within themselves when a new
// surface cannot be had (and presented as such), and dropped when even
// that is too small. A full-VRAM surface kept larger than the scale drawn
// into it presents every texel where it lies (suite GlDynresPresent). The
// surfaces' allocation can be made to fail; every swap is read back just
// before it happens.
#include <gtest/gtest.h>

#include <atomic>
#include <cstring>
#include <thread>
#include <vector>

#include "render/gl/gl_dynres.h"
#include "runtime/gpu/gpu.h"
#include "tests/render/gl_draw.h"
#include "tests/render/gl_rt_fixture.h"

namespace {

int s_fail_wide_alloc = 0, s_fail_hr_alloc = 0;

// Every swap's back buffer as RGBA bytes, read just before it happens.
struct Frame {
    int w = 0, h = 0;
    std::vector<uint32_t> px;
};
Frame s_frame;

}  // namespace

extern "C" {
void __real_SDL_GL_SwapWindow(SDL_Window* window);
void __wrap_SDL_GL_SwapWindow(SDL_Window* window)
{
    SDL_GL_GetDrawableSize(window, &s_frame.w, &s_frame.h);
    s_frame.px.assign(size_t(s_frame.w) * s_frame.h, 0u);
    p_glBindFramebuffer(GL_READ_FRAMEBUFFER, 0);
    glReadBuffer(GL_BACK);
    glReadPixels(0, 0, s_frame.w, s_frame.h, GL_RGBA, GL_UNSIGNED_BYTE, s_frame.px.data());
    __real_SDL_GL_SwapWindow(window);
}

int __real_hr_alloc_surface(int scale, GLuint* tex, GLuint* rb, GLuint* fbo);
int __wrap_hr_alloc_surface(int scale, GLuint* tex, GLuint* rb, GLuint* fbo)
{
    if (s_fail_hr_alloc) {
        *tex = *rb = *fbo = 0;
        return 0;
    }
    return __real_hr_alloc_surface(scale, tex, rb, fbo);
}

int __real_wide_alloc_surface(int scale, GLuint* tex, GLuint* rb, GLuint* fbo);
int __wrap_wide_alloc_surface(int scale, GLuint* tex, GLuint* rb, GLuint* fbo)
{
    if (s_fail_wide_alloc) {
        *tex = *rb = *fbo = 0;
        return 0;
    }
    return __real_wide_alloc_surface(scale, tex, rb, fbo);
}
}

namespace {

using kv_gl_test::last_acquire;

// A framebuffer's colour, w x h texels as RGBA bytes, GL row 0 (VRAM row 0)
// first.
struct Image {
    int w = 0, h = 0;
    std::vector<uint32_t> px;
    uint32_t at(int x, int y) const { return px[size_t(y) * w + x]; }
};

Image read(GLuint fbo, int w, int h)
{
    flush_batches_at(GL_SITE_UPLOAD_FLAT, GL_SITE_UPLOAD_TEX);
    hiw_flush_queue();
    Image im{w, h, std::vector<uint32_t>(size_t(w) * h)};
    p_glBindFramebuffer(GL_READ_FRAMEBUFFER, fbo);
    glPixelStorei(GL_PACK_ALIGNMENT, 4);
    glReadPixels(0, 0, w, h, GL_RGBA, GL_UNSIGNED_BYTE, im.px.data());
    p_glBindFramebuffer(GL_READ_FRAMEBUFFER, 0);
    return im;
}

GlDynresStats stats()
{
    GlDynresStats st;
    gl_renderer_dynres_stats(&st);
    return st;
}

void display_at(int x, int y) { gpu_write_gp1(0x05000000u | uint32_t(y) << 10 | uint32_t(x)); }

class GlDynresStep : public kv_gl_test::GlDraw {
protected:
    kv_gl_test::Threaded th;
    void SetUp() override
    {
        GlDraw::SetUp();
        gl_renderer_set_dynamic_resolution(1);
        init_at(4);
        ASSERT_EQ(gl_renderer_dynamic_resolution_ceiling(), 4);
        reset_state(GL_BACKEND);
        gpu_write_gp1(0x03000000u);  // display on, 320 wide
        gpu_write_gp1(0x08000001u);
    }
    void TearDown() override
    {
        th.end();
        gpu_write_gp1(0x08000000u);
        display_at(0, 0);
        s_fail_wide_alloc = s_fail_hr_alloc = 0;
        gl_renderer_set_wide_fast(0);
        GlDraw::TearDown();
        gl_renderer_set_dynamic_resolution(0);
    }
};

// ---- the step on the render thread -------------------------------------------------------------------

// The replay, held at a step until the test opens the gate.
struct Gate {
    std::atomic<int> open{1};
    std::atomic<int> steps{0};
    int32_t payload[6] = {};
};

void replay(void* user, const RtCommandHeader* h, const void* payload)
{
    auto* g = static_cast<Gate*>(user);
    if (h->opcode == RTH_DYN_STEP) {
        std::memcpy(g->payload, payload, sizeof g->payload);
        while (!g->open.load())
            std::this_thread::yield();
        g->steps++;
    }
    rth_exec_record(h, payload);
}

void context(void*, int32_t take)
{
    if (!take)
        glFlush();
    SDL_GL_MakeCurrent(s_win, take ? s_ctx : nullptr);
}

TEST_F(GlDynresStep, AStepOnTheRenderThreadKeepsTheDisplayItWasRecordedWith)
{
    display_at(0, 0);
    GpuDisplayInfo info{};
    gpu_get_display_info(&info);
    ASSERT_GE(info.width, 320);
    ASSERT_GE(info.height, 240);
    // Slanted edges leave the 4 x 4 blocks along them mixed; the second
    // triangle lies outside both the display and the drawing area.
    GL_BACKEND.draw_flat_triangle(600, 20, 900, 70, 650, 300, 0x03E0);
    GL_BACKEND.set_draw_area(0, 0, 319, 239);
    GL_BACKEND.draw_flat_triangle(3, 5, 300, 40, 60, 230, 0x7C1F);
    const Image before = read(s_hr_fbo, 4096, 2048);

    Gate gate;
    gate.open = 0;
    th.begin(replay, context, &gate);
    ASSERT_EQ(gl_renderer_step_internal_scale_now(2), 1);
    EXPECT_EQ(rt_held(), 0) << "recorded, the renderer not taken";
    EXPECT_EQ(stats().scale, 2) << "the producer answers the scale it recorded";
    EXPECT_EQ(GL_RT_BACKEND.scale(), 2);
    RtStats r0, r1;
    rt_get_stats(&r0);
    EXPECT_EQ(gl_renderer_step_internal_scale_now(2), 1);
    rt_get_stats(&r1);
    EXPECT_EQ(r1.records, r0.records) << "that scale is already on its way";
    // The GPU shows another frame before the render thread gets there.
    display_at(512, 0);
    gate.open = 1;
    rt_drain();
    EXPECT_EQ(gate.steps.load(), 1);
    const int32_t want[6] = {2, 0, info.display_x, info.display_y, info.width, info.height};
    EXPECT_EQ(std::memcmp(gate.payload, want, sizeof want), 0);
    th.end();

    EXPECT_EQ(s_hr_scale, 2);
    EXPECT_EQ(stats().steps, 1u);
    EXPECT_EQ(stats().rects, 1u) << "the drawing area lies inside the recorded display (the live one would keep two)";
    // The recorded display area resampled at full detail, the rest from the
    // 1x snapshot.
    const Image after = read(s_hr_fbo, 2048, 1024);
    int detail = 0, wrong_kept = 0, wrong_seeded = 0;
    for (int y = 0; y < 2 * info.height; y++)
        for (int x = 0; x < 2 * info.width; x++) {
            const uint32_t fine = before.at(2 * x, 2 * y), coarse = before.at(x / 2 * 4, y / 2 * 4);
            detail += fine != coarse;
            wrong_kept += after.at(x, y) != fine;
        }
    for (int y = 0; y < 2 * 320; y++)
        for (int x = 2 * 600; x < 2 * 900; x++)
            wrong_seeded += after.at(x, y) != before.at(x / 2 * 4, y / 2 * 4);
    EXPECT_GT(detail, 100) << "the picture has detail a 1x reseed loses";
    EXPECT_EQ(wrong_kept, 0);
    EXPECT_EQ(wrong_seeded, 0);

    // With a 24-bit display the step takes the renderer and runs at once.
    th.begin(replay, context, &gate);
    gpu_write_gp1(0x08000011u);
    EXPECT_EQ(gl_renderer_step_internal_scale_now(4), 1);
    EXPECT_EQ(rt_held(), 1);
    EXPECT_EQ(last_acquire(), "depth24");
    EXPECT_EQ(s_hr_scale, 4);
    EXPECT_EQ(stats().scale, 4) << "held: the scale in use";
    EXPECT_EQ(gate.steps.load(), 1) << "nothing recorded";
}

// What the render thread makes of a recorded step reaches the producer: a
// step up it refuses leaves the scale where it was (and may be asked for
// again), and a pending step a replayed present applies is seen as soon
// as that present has run, with no hold in between.
TEST_F(GlDynresStep, TheProducerSeesTheScaleTheRenderThreadLeftInForce)
{
    ASSERT_EQ(gl_renderer_step_internal_scale_now(2), 1);
    ASSERT_EQ(s_hr_alloc, 2);
    Gate gate;
    th.begin(replay, context, &gate);
    const uint64_t refused = stats().refused;
    s_fail_hr_alloc = 1;
    testing::internal::CaptureStdout();
    ASSERT_EQ(gl_renderer_step_internal_scale_now(4), 1);
    rt_drain();
    const std::string out = testing::internal::GetCapturedStdout();
    EXPECT_NE(out.find("kestravin: dynamic resolution 2x -> 4x refused"), std::string::npos) << out;
    EXPECT_EQ(gate.steps.load(), 1);
    EXPECT_EQ(rt_held(), 0);
    EXPECT_EQ(stats().refused, refused + 1);
    EXPECT_EQ(stats().scale, 2) << "refused on the render thread";
    EXPECT_EQ(GL_RT_BACKEND.scale(), 2);

    s_fail_hr_alloc = 0;
    ASSERT_EQ(gl_renderer_step_internal_scale_now(4), 1);
    rt_drain();
    EXPECT_EQ(gate.steps.load(), 2) << "recorded again, not taken for on its way";
    EXPECT_EQ(stats().scale, 4);
    EXPECT_EQ(GL_RT_BACKEND.scale(), 4);
    th.end();
    EXPECT_EQ(s_hr_scale, 4);

    // A step waiting for the end of the next present, carried out by the
    // present the render thread replays.
    ASSERT_EQ(gl_renderer_step_internal_scale_now(2), 1);
    ASSERT_EQ(gl_renderer_request_internal_scale(3), 1);
    ASSERT_EQ(s_dyn_pending, 3);
    th.begin(replay, context, &gate);
    EXPECT_EQ(GL_RT_BACKEND.scale(), 2);
    ASSERT_EQ(gl_renderer_present_vram(0, 0, 320, 240, 0, 0), 1);
    rt_drain();
    EXPECT_EQ(rt_held(), 0);
    EXPECT_EQ(stats().scale, 3) << "applied by the replayed present";
    EXPECT_EQ(GL_RT_BACKEND.scale(), 3);
    EXPECT_EQ(gate.steps.load(), 2) << "no step recorded";
    th.end();
    EXPECT_EQ(s_hr_scale, 3);
}

// A step draws on the grid context creation makes for the new scale: after
// steps down and up, shallow and steep edges still cover the software
// rasteriser's pixels.
TEST_F(GlDynresStep, AfterStepsTrianglesStillCoverTheSoftwareRasterisersPixels)
{
    const float at4 = s_shift_hr;
    ASSERT_EQ(gl_renderer_step_internal_scale_now(1), 1);
    ASSERT_EQ(gl_renderer_step_internal_scale_now(4), 1);
    EXPECT_FLOAT_EQ(s_shift_hr, at4);
    ASSERT_EQ(gl_renderer_step_internal_scale_now(2), 1);
    both(std::vector<uint16_t>(kv_gl_test::k_vram_words, 0), [](const GrBackend& b) {
        b.draw_flat_triangle(10, 10, 200, 30, 50, 100, 0x1234);
        b.draw_flat_triangle(3, 3, 900, 5, 450, 480, 0x4321);
        b.draw_flat_triangle(5, 40, 6, 41, 300, 42, 0x7FFF);
        b.draw_flat_triangle(400, 10, 401, 480, 800, 240, 0x03E0);
    });
    const kv_gl_test::Diff d = kv_gl_test::diff(gl_picture, sw_vram);
    EXPECT_EQ(d.count, 0) << d.first;
}

// ---- presenting a surface larger than its scale -------------------------------------------------------

class GlDynresPresent : public GlDynresStep {
protected:
    void SetUp() override
    {
        resize(1920, 1080);
        GlDynresStep::SetUp();
    }
    void TearDown() override
    {
        GlDynresStep::TearDown();
        resize(640, 480);
    }
    static void resize(int w, int h) { kv_gl_test::resize_window(w, h); }
};

// At 3x in a surface made for 4x the texture is 1365 1/3 VRAM pixels wide
// and 682 2/3 high: a picture near VRAM's far corner shows how far a
// rounded size would move it.
TEST_F(GlDynresPresent, ASurfaceKeptLargerThanItsScaleShowsEveryTexelWhereItLies)
{
    constexpr int px = 700, py = 270, pw = 320, ph = 240;
    std::vector<uint16_t> pic(size_t(pw) * ph);
    for (int y = 0; y < ph; y++)
        for (int x = 0; x < pw; x++)
            pic[size_t(y) * pw + x] = uint16_t((x & 31) | (y & 31) << 5 | ((x / 32 + y / 32) & 31) << 10);
    GL_BACKEND.vram_transfer_in(px, py, pw, ph, pic.data());
    display_at(px, py);
    s_fail_hr_alloc = 1;
    ASSERT_EQ(gl_renderer_step_internal_scale_now(3), 1);
    ASSERT_EQ(s_hr_scale, 3);
    ASSERT_EQ(s_hr_alloc, 4) << "the 4x surface used again";
    ASSERT_EQ(gl_renderer_present_vram(px, py, pw, ph, 0, 1), 1);
    ASSERT_EQ(s_frame.w, 1920);
    ASSERT_EQ(s_frame.h, 1080);

    // The 4:3 image is 1440 x 1080 at x 240; 4.5 window pixels a texel.
    const int x0 = 240, w = 1440, h = 1080;
    int bad = 0;
    for (int y = 0; y < h; y++)
        for (int x = 0; x < w; x++) {
            const double fu = (x + 0.5) * pw / w, fv = (y + 0.5) * ph / h;
            // A centre exactly on a texel edge may go either way.
            if (fu - int(fu) < 1e-6 || fv - int(fv) < 1e-6)
                continue;
            const uint16_t v = pic[size_t(fv) * pw + size_t(fu)];
            const uint32_t want = uint32_t(v & 31) << 3 | uint32_t((v >> 5) & 31) << 11 | uint32_t((v >> 10) & 31) << 19;
            bad += (s_frame.px[size_t(s_frame.h - 1 - y) * s_frame.w + x0 + x] & 0xFFFFFFu) != want;
        }
    EXPECT_EQ(bad, 0);
}

// ---- native-wide surfaces ------------------------------------------------------------------------------

constexpr int k_wide_w = 400, k_margin = 40;

class GlDynresWide : public GlDynresStep {
protected:
    // Base 0's surface, current, filled, with a triangle reaching into the
    // left margin and down to row 300; rows y..y+h-1 presented.
    int wide_scene(int y = 0, int h = 120)
    {
        GL_BACKEND.wide_configure(0, 0);
        GL_BACKEND.wide_configure(k_wide_w, k_margin);
        GL_BACKEND.wide_set_target(0);
        GL_BACKEND.set_draw_area(0, 0, 1023, 511);
        GL_BACKEND.wide_clear(0, 0, 512, 0x001F);
        GL_BACKEND.draw_flat_triangle(-35, 3, 350, 50, 20, 300, 0x7FE0);
        EXPECT_EQ(gl_renderer_present_wide_fbo(0, y, h, 0), 1);
        for (int i = 0; i < GL_WIDE_SLOTS; i++)
            if (s_wide_fbo[i] && s_wide_base[i] == 0)
                return i;
        ADD_FAILURE() << "no surface for base 0";
        return 0;
    }
    static Image wide(int i, int s) { return read(s_wide_fbo[i], k_wide_w * s, 512 * s); }
};

TEST_F(GlDynresWide, AStepCarriesTheUsedRowsOfEachSurfaceToANewOne)
{
    for (int fast : {0, 1}) {
        SCOPED_TRACE(fast ? "fast wide path: the margins" : "every column");
        gl_renderer_set_wide_fast(fast);
        ASSERT_EQ(gl_renderer_step_internal_scale_now(4), 1);
        const int i = wide_scene();
        const Image before = wide(i, 4);
        const uint64_t reallocs = stats().wide_reallocs;
        ASSERT_EQ(gl_renderer_step_internal_scale_now(2), 1);
        EXPECT_EQ(stats().wide_reallocs, reallocs + 1);
        EXPECT_EQ(s_wide_as[i], 2);
        EXPECT_EQ(g_wide_cur, s_wide_fbo[i]) << "still the current target";
        EXPECT_EQ(s_wst_x0[i], 0);
        EXPECT_EQ(s_wst_y0[i], 0);
        EXPECT_EQ(s_wst_x1[i], k_wide_w) << "its stencil rebuilt whole before the next masked draw";
        EXPECT_EQ(s_wst_y1[i], 512);
        const Image after = wide(i, 2);
        int detail = 0, wrong = 0, left = 0;
        for (int y = 0; y < 512 * 2; y++)
            for (int x = 0; x < k_wide_w * 2; x++) {
                const bool carried = y < 120 * 2 && (!fast || x < 2 * k_margin || x >= 2 * (k_wide_w - k_margin));
                const uint32_t want = carried ? before.at(2 * x, 2 * y) : 0u;
                detail += carried && want != before.at(x / 2 * 4, y / 2 * 4);
                wrong += after.at(x, y) != want;
                left += carried && x < 2 * k_margin && want != 0;
            }
        EXPECT_GT(detail, 50) << "the triangle's edges resampled, not reseeded";
        EXPECT_GT(left, 1000) << "the margin was drawn";
        EXPECT_EQ(wrong, 0) << "unused rows (and the fast path's centre) start clear";
    }
}

// A surface's band is the rows presented from it, wherever they start.
TEST_F(GlDynresWide, ABandBelowRowZeroIsCarriedWithoutTheRowsAboveIt)
{
    gl_renderer_set_wide_fast(0);
    const int i = wide_scene(200, 60);
    EXPECT_EQ(s_dyn_wide_y0[i], 200);
    EXPECT_EQ(s_dyn_wide_y1[i], 260);
    ASSERT_EQ(gl_renderer_present_wide_fbo(0, 150, 20, 0), 1);
    EXPECT_EQ(s_dyn_wide_y0[i], 150) << "widened by the next present";
    EXPECT_EQ(s_dyn_wide_y1[i], 260);
    const Image before = wide(i, 4);
    ASSERT_EQ(gl_renderer_step_internal_scale_now(2), 1);
    ASSERT_EQ(s_wide_as[i], 2);
    const Image after = wide(i, 2);
    int wrong = 0, carried_drawn = 0;
    for (int y = 0; y < 512 * 2; y++)
        for (int x = 0; x < k_wide_w * 2; x++) {
            const bool carried = y >= 150 * 2 && y < 260 * 2;
            const uint32_t want = carried ? before.at(2 * x, 2 * y) : 0u;
            wrong += after.at(x, y) != want;
            carried_drawn += carried && want != 0;
        }
    EXPECT_EQ(carried_drawn, k_wide_w * 2 * 110 * 2) << "the band was drawn";
    EXPECT_EQ(wrong, 0) << "only the band's rows carried";
}

TEST_F(GlDynresWide, ASurfaceThatCannotBeReplacedIsRescaledInPlaceOrDropped)
{
    const int i = wide_scene();
    const Image at4 = wide(i, 4);
    const GLuint fbo = s_wide_fbo[i];
    const uint64_t reallocs = stats().wide_reallocs;
    s_fail_wide_alloc = 1;

    struct Case {
        int to;
        const char* what;
    } steps[] = {{2, "shrinking, from the top"}, {4, "growing back, from the bottom"}};
    Image prev = at4;
    int from = 4;
    for (const Case& c : steps) {
        SCOPED_TRACE(c.what);
        ASSERT_EQ(gl_renderer_step_internal_scale_now(c.to), 1);
        EXPECT_EQ(s_wide_fbo[i], fbo) << "the same surface";
        EXPECT_EQ(s_wide_as[i], 4) << "still the size it was made at";
        EXPECT_EQ(stats().wide_reallocs, reallocs);
        const Image now = wide(i, 4);
        int wrong = 0;
        for (int y = 0; y < 120 * c.to; y++)
            for (int x = 0; x < k_wide_w * c.to; x++) {
                const int sx = x / c.to * from + (x % c.to) * from / c.to;
                const int sy = y / c.to * from + (y % c.to) * from / c.to;
                wrong += now.at(x, y) != prev.at(sx, sy);
            }
        EXPECT_EQ(wrong, 0);
        prev = now;
        from = c.to;
    }

    // Made again at 2x, it is too small to hold 4x within itself.
    s_fail_wide_alloc = 0;
    ASSERT_EQ(gl_renderer_step_internal_scale_now(2), 1);
    ASSERT_EQ(s_wide_as[i], 2);
    s_fail_wide_alloc = 1;
    ASSERT_EQ(gl_renderer_step_internal_scale_now(4), 1);
    EXPECT_EQ(s_wide_fbo[i], 0u) << "dropped";
    EXPECT_EQ(s_wide_base[i], -1);
    EXPECT_EQ(g_wide_cur, 0u) << "no longer the current target";
    s_fail_wide_alloc = 0;
    EXPECT_NE(wide_fbo_for(0), 0u) << "made again when next needed";
    EXPECT_EQ(s_wide_as[i], 4);
}

// Presented, a surface that holds a smaller scale within itself shows the
// same picture (only the slanted edges fall differently at 3x).
TEST_F(GlDynresWide, ASurfaceRescaledWithinItselfPresentsThePictureItHolds)
{
    const int i = wide_scene();
    const Frame at4 = s_frame;
    ASSERT_GT(at4.w * at4.h, 0);
    s_fail_wide_alloc = 1;
    ASSERT_EQ(gl_renderer_step_internal_scale_now(3), 1);
    ASSERT_EQ(s_wide_as[i], 4);
    gl_renderer_invalidate_present();
    ASSERT_EQ(gl_renderer_present_wide_fbo(0, 0, 120, 0), 1);
    ASSERT_EQ(s_frame.px.size(), at4.px.size());
    int differ = 0;
    for (size_t k = 0; k < at4.px.size(); k++)
        differ += s_frame.px[k] != at4.px[k];
    EXPECT_LT(differ, int(at4.px.size() / 100));
}

}  // namespace
