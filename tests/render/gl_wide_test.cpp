// The native-wide slots on llvmpipe: configuring frees surfaces only on a
// width change, clears of a band and of its margins read back opaque and in
// the same places as the software rasteriser's surfaces, and the two
// read-backs refuse what their destination cannot hold; background tiles
// land where the software rasteriser puts them.
#include <gtest/gtest.h>

#include <functional>
#include <vector>

#include "enhance/pgxp_hooks.h"
#include "enhance/widescreen.h"
#include "enhance/widescreen_hooks.h"
#include "runtime/core/gte.h"
#include "runtime/gpu/gpu.h"
#include "tests/render/gl_draw.h"

namespace {

// The 5-bit channels of a 0xAARRGGBB pixel and its alpha: what both back
// ends agree on (their expansion of 5 bits to 8 differs in the low bits).
uint32_t fields(uint32_t p)
{
    return (p & 0xFF000000u) | ((p >> 3) & 0x1F1F1Fu);
}

class GlWide : public kv_gl_test::GlDraw {
protected:
    // A 24-pixel surface with 4-pixel margins for base 0, current.
    void wide_at(const GrBackend& b)
    {
        reset_state(b);
        b.wide_configure(24, 4);
        b.wide_set_target(0);
    }

    // Rows y..y + h - 1 of base 0's surface (wide_w native pixels wide)
    // through the table.
    static std::vector<uint32_t> rows(const GrBackend& b, int y, int h, int* written, int wide_w = 24)
    {
        const int w = wide_w * b.scale();
        std::vector<uint32_t> px(size_t(w) * h * b.scale(), 0u);
        *written = b.render_wide_display(px.data(), w * 4, 0, y, h);
        return px;
    }

    // The script on the software table over *mem, then rows 0..h - 1 of its
    // wide surface for base 0; the GL back end's twin goes back to its own
    // copy.
    std::vector<uint32_t> software_rows(std::vector<uint16_t>* mem, const kv_gl_test::Script& script, int h,
                                        int* written, int wide_w)
    {
        SW_BACKEND.init(mem->data());
        script(SW_BACKEND);
        std::vector<uint32_t> px = rows(SW_BACKEND, 0, h, written, wide_w);
        SW_BACKEND.wide_configure(0, 0);
        sw_renderer_init(vram.data());
        return px;
    }

    // The GPU on the OpenGL back end, a 320 x 240 display at 0 at
    // native-wide 16:9, the whole screen the drawing area (with the
    // widescreen options set in between), and everything back after.
    void gpu_at_16_9(const std::function<void()>& options = [] {})
    {
        testing::internal::CaptureStdout();
        gr_set_backend(GR_BACKEND_OPENGL);
        testing::internal::GetCapturedStdout();
        gpu_init();
        init_at(1);
        gpu_write_gp1(0x03000000u);  // display on, 320 x 240 at 0
        gpu_write_gp1(0x08000001u);
        gpu_ws_set_full_2d(1);
        options();
        gpu_ws_configure(16, 9, 0, 0, WS_MODE_NATIVE_WIDE);
        gp0({0xE3000000u, 0xE4000000u | (239u << 10) | 319u, 0xE5000000u});
    }
    static void leave_16_9()
    {
        gpu_ws_configure(4, 3, 0, 0, WS_MODE_OFF);
        gpu_ws_set_full_2d(0);
        gr_set_backend(GR_BACKEND_SOFTWARE);
    }
    static void gp0(std::initializer_list<uint32_t> words)
    {
        for (uint32_t w : words)
            gpu_write_gp0(w);
    }

    // Every pixel of the two pictures alike in its 5-bit channels.
    static void expect_alike(const std::vector<uint32_t>& gl, const std::vector<uint32_t>& sw, int n, int wide_w)
    {
        int differ = 0;
        for (int i = 0; i < n; i++)
            if (fields(gl[i]) != fields(sw[i]) && differ++ < 4)
                ADD_FAILURE() << "x " << i % wide_w << " y " << i / wide_w << " gl " << std::hex << gl[i] << " sw "
                              << sw[i];
        EXPECT_EQ(differ, 0);
    }
};

TEST_F(GlWide, ClearedMarginsReadBackOpaqueWhereTheSoftwareSurfacesHaveThem)
{
    init_at(1);
    auto script = [](const GrBackend& b) {
        b.wide_clear(0, 0, 512, 0x0010);                 // red 16, no mask bit
        b.wide_clear_margins(0, 10, 2, 0x7C00, 1);       // blue, left margin only
        b.wide_clear_margins(0, 11, 1, 0x83E0, 2);       // green with the mask bit, right only
        b.wide_clear_margins(0, 12, 1, 0x7FFF, 0);       // no side: nothing
    };
    wide_at(GL_BACKEND);
    script(GL_BACKEND);
    int gl_n = 0;
    const std::vector<uint32_t> gl = rows(GL_BACKEND, 10, 3, &gl_n);

    std::vector<uint16_t> sw_mem(kv_gl_test::k_vram_words);
    SW_BACKEND.init(sw_mem.data());
    wide_at(SW_BACKEND);
    script(SW_BACKEND);
    int sw_n = 0;
    const std::vector<uint32_t> sw = rows(SW_BACKEND, 10, 3, &sw_n);
    SW_BACKEND.wide_configure(0, 0);
    sw_renderer_init(vram.data());

    ASSERT_EQ(gl_n, 24 * 3);
    EXPECT_EQ(sw_n, gl_n);
    for (int i = 0; i < gl_n; i++) {
        EXPECT_EQ(gl[i] >> 24, 0xFFu) << "pixel " << i;
        EXPECT_EQ(fields(gl[i]), fields(sw[i])) << "x " << i % 24 << " row " << 10 + i / 24;
    }
    EXPECT_EQ(fields(gl[3]) & 0x1F1F1Fu, 0x1Fu) << "left margin of row 10 is blue";
    EXPECT_EQ(fields(gl[4]) & 0x1F1F1Fu, 0x100000u) << "the band keeps red";
    EXPECT_EQ(fields(gl[24 + 20]) & 0x1F1F1Fu, 0x1F00u) << "right margin of row 11 is green";
    EXPECT_EQ(fields(gl[48 + 0]) & 0x1F1F1Fu, 0x100000u) << "row 12 untouched";
}

TEST_F(GlWide, ReadBacksRefuseWhatTheirDestinationCannotHold)
{
    init_at(2);
    wide_at(GL_BACKEND);
    GL_BACKEND.wide_clear(0, 0, 512, 0x001F);
    const int w = 48, h = 1024;  // at 2x
    std::vector<uint32_t> px(size_t(w) * h + 1, 0xDEADBEEFu);
    uint32_t ow = 0, oh = 0;

    // Limits: nothing, less than a row, three whole rows and a bit, all.
    EXPECT_EQ(GL_BACKEND.wide_dump_full(px.data(), 0, &ow, &oh, 0), 0);
    EXPECT_EQ(GL_BACKEND.wide_dump_full(px.data(), w - 1, &ow, &oh, 0), 0);
    EXPECT_EQ(px[0], 0xDEADBEEFu);
    EXPECT_EQ(GL_BACKEND.wide_dump_full(px.data(), 3 * w + 5, &ow, &oh, 0), 3 * w);
    EXPECT_EQ(ow, uint32_t(w));
    EXPECT_EQ(oh, 3u);
    EXPECT_EQ(px[3 * w], 0xDEADBEEFu) << "nothing past the rows that fit";
    EXPECT_EQ(GL_BACKEND.wide_dump_full(px.data(), uint32_t(px.size()), &ow, &oh, 0), w * h);
    EXPECT_EQ(oh, uint32_t(h));
    EXPECT_EQ(px[size_t(w) * h], 0xDEADBEEFu);
    for (size_t i = 0; i < size_t(w) * h; i += 997)
        ASSERT_EQ(px[i], 0xFFF80000u | (px[i] & 0x00070707u)) << i;

    // A pitch narrower than the wide row, a row range past the surface, and
    // a base without a surface.
    std::vector<uint32_t> two(size_t(w) * 4, 0u);
    EXPECT_EQ(GL_BACKEND.render_wide_display(two.data(), (w - 1) * 4, 0, 0, 2), 0);
    EXPECT_EQ(two[0], 0u);
    std::vector<uint16_t> sw_mem(kv_gl_test::k_vram_words);
    SW_BACKEND.init(sw_mem.data());
    wide_at(SW_BACKEND);
    EXPECT_EQ(SW_BACKEND.render_wide_display(two.data(), 23 * 4, 0, 0, 1), 0) << "nor the software surfaces";
    EXPECT_EQ(two[0], 0u);
    SW_BACKEND.wide_configure(0, 0);
    sw_renderer_init(vram.data());
    EXPECT_EQ(GL_BACKEND.render_wide_display(two.data(), w * 4, 0, 511, 2), w * 2) << "clipped to the last row";
    EXPECT_EQ(GL_BACKEND.render_wide_display(two.data(), w * 4, 0, 512, 1), 0);
    EXPECT_EQ(GL_BACKEND.render_wide_display(two.data(), w * 4, 320, 0, 1), 0);
}

TEST_F(GlWide, OnlyAWidthChangeFreesTheSurfaces)
{
    init_at(1);
    wide_at(GL_BACKEND);
    const GLuint first = g_wide_cur;
    ASSERT_NE(first, 0u);

    GL_BACKEND.wide_configure(24, 6);  // a new margin keeps the surface
    EXPECT_EQ(g_wide_cur, first);
    EXPECT_EQ(g_wide_off, 6);
    GL_BACKEND.wide_set_target(0);
    EXPECT_EQ(s_wide_fbo[0], first);

    GL_BACKEND.wide_configure(32, 6);
    EXPECT_EQ(g_wide_cur, 0u);
    for (int i = 0; i < GL_WIDE_SLOTS; i++)
        EXPECT_EQ(s_wide_fbo[i], 0u);

    GL_BACKEND.wide_set_target(0);
    GL_BACKEND.wide_set_target(640);
    EXPECT_NE(s_wide_fbo[1], 0u);
    GL_BACKEND.wide_configure(0, 0);
    EXPECT_EQ(g_wide_w, 0);
    GL_BACKEND.wide_set_target(0);
    EXPECT_EQ(g_wide_cur, 0u) << "no width: drawing stays 4:3";
    for (int i = 0; i < GL_WIDE_SLOTS; i++)
        EXPECT_EQ(s_wide_fbo[i], 0u);
}

// 16:9 for a 320-pixel frame buffer at x 0: 53 columns each side.
constexpr int k_w = 426, k_m = 53;

TEST_F(GlWide, DrawsAreMirroredWhereTheSoftwareSurfacesDrawThem)
{
    init_at(1);
    auto script = [](const GrBackend& b) {
        reset_state(b);
        b.wide_configure(k_w, k_m);
        b.wide_set_target(0);
        b.wide_clear(0, 0, 512, 0);
        b.draw_flat_rect(-40, 10, 60, 20, 0x001F);   // into the left reveal
        b.draw_flat_rect(300, 40, 60, 8, 0x03E0);    // and the right one
        b.set_semi_transparency(1, 0);
        b.draw_flat_rect(-20, 15, 30, 30, 0x7C00);   // blended over the first
        b.set_semi_transparency(0, 0);
        b.draw_line(-50, 60, 350, 60, 0xFFFFFF);
        b.wide_disable_target();
        b.draw_flat_rect(100, 100, 10, 10, 0x7FFF);  // no target: not mirrored
    };
    gl_only(std::vector<uint16_t>(kv_gl_test::k_vram_words, 0), script);
    int gl_n = 0;
    const std::vector<uint32_t> gl = rows(GL_BACKEND, 0, 120, &gl_n, k_w);

    std::vector<uint16_t> sw_mem(kv_gl_test::k_vram_words);
    int sw_n = 0;
    const std::vector<uint32_t> sw = software_rows(&sw_mem, script, 120, &sw_n, k_w);

    ASSERT_EQ(gl_n, k_w * 120);
    ASSERT_EQ(sw_n, gl_n);
    expect_alike(gl, sw, gl_n, k_w);
    EXPECT_EQ(fields(gl[20 * k_w + 13 + k_m - 40]) & 0x1F1F1Fu, 0x1F0000u) << "x -27 is in the left reveal";
    EXPECT_EQ(fields(gl[105 * k_w + 105 + k_m]) & 0x1F1F1Fu, 0u);
}

TEST_F(GlWide, InFastModeOnlyDrawsLeavingTheBandAreMirrored)
{
    init_at(1);
    gl_renderer_set_wide_fast(1);
    const int stretch = g_ws_bd_stretch_on;
    g_ws_bd_stretch_on = 0;  // untextured draws may skip only without backdrop stretching
    gl_only(std::vector<uint16_t>(kv_gl_test::k_vram_words, 0), [](const GrBackend& b) {
        b.wide_configure(k_w, k_m);
        b.wide_set_target(0);
        b.wide_clear(0, 0, 512, 0);
        // One batch each (an offset change draws the batch in hand).
        b.draw_flat_rect(0, 0, 319, 10, 0x001F);  // inside the band: skipped
        b.set_draw_offset(0, 0);
        b.draw_flat_rect(-1, 20, 10, 10, 0x001F);  // one pixel out: mirrored
        b.set_draw_offset(0, 0);
        b.draw_flat_rect(311, 40, 10, 10, 0x001F);  // x 320 is outside too
    });
    // The wide surface itself lacks the draw inside the band ...
    uint32_t band = 0;
    p_glBindFramebuffer(GL_READ_FRAMEBUFFER, wide_fbo_for(0));
    glReadPixels(100 + k_m, 5, 1, 1, GL_BGRA, GL_UNSIGNED_BYTE, &band);
    p_glBindFramebuffer(GL_READ_FRAMEBUFFER, 0);
    EXPECT_NE(fields(band) & 0x1F1F1Fu, 0x1F0000u);
    int n = 0;
    const std::vector<uint32_t> px = rows(GL_BACKEND, 0, 50, &n, k_w);
    gl_renderer_set_wide_fast(0);
    g_ws_bd_stretch_on = stretch;
    ASSERT_EQ(n, k_w * 50);
    auto red = [&](int x, int y) { return (fields(px[size_t(y) * k_w + x + k_m]) & 0x1F1F1Fu) == 0x1F0000u; };
    // ... and a read of the wide display takes the band from the VRAM
    // surface (the centre blit).
    EXPECT_TRUE(red(100, 5));
    EXPECT_TRUE(red(-1, 25));
    EXPECT_TRUE(red(5, 25));
    EXPECT_TRUE(red(319, 45));
}

// Mirrors wait in the queue through the flushes that only make room for
// the next primitive, and land before anything changes what they sample:
// a textured rectangle in the left reveal keeps the texels it was drawn
// with though an upload replaces them before the queue is replayed.
TEST_F(GlWide, QueuedMirrorsLandBeforeTheirTexelsChange)
{
    init_at(1);
    const uint16_t page = 8 | (2 << 7);  // x 512, 15-bit texels
    for (int queue : {1, 0}) {
        SCOPED_TRACE(queue ? "queued" : "drawn at once");
        s_wide_queue = queue;
        std::vector<uint16_t> start(kv_gl_test::k_vram_words, 0);
        for (int y = 0; y < 256; y++)
            for (int x = 512; x < 576; x++)
                start[size_t(y) * 1024 + x] = 0x001F;
        vram = start;
        GL_BACKEND.vram_transfer_in(0, 0, 1024, 512, start.data());
        reset_state(GL_BACKEND);
        GL_BACKEND.wide_configure(k_w, k_m);
        GL_BACKEND.wide_set_target(0);
        GL_BACKEND.wide_clear(0, 0, 512, 0);
        const uint64_t queued = s_hq_cmds;
        GL_BACKEND.draw_textured_rect(-40, 10, 60, 20, 0, 0, 0, 0, page);
        GL_BACKEND.set_draw_offset(0, 0);  // the batch drawn, its mirror held back
        GL_BACKEND.draw_flat_rect(-40, 40, 60, 20, 0x03E0);
        GL_BACKEND.set_draw_offset(0, 0);
        EXPECT_EQ(hiw_queue_pending(), queue ? 2 : 0);
        EXPECT_EQ(s_hq_cmds - queued, queue ? 2u : 0u);
        const std::vector<uint16_t> blue(64 * 256, 0x7C00);
        GL_BACKEND.vram_transfer_in(512, 0, 64, 256, blue.data());
        GL_BACKEND.draw_textured_rect(-40, 70, 60, 20, 0, 0, 0, 0, page);
        int n = 0;
        const std::vector<uint32_t> px = rows(GL_BACKEND, 0, 100, &n, k_w);
        EXPECT_EQ(hiw_queue_pending(), 0) << "a read-back replays the queue";
        ASSERT_EQ(n, k_w * 100);
        auto at = [&](int x, int y) { return fields(px[size_t(y) * k_w + x + k_m]) & 0x1F1F1Fu; };
        EXPECT_EQ(at(-30, 20), 0x1F0000u) << "the first rectangle's texels were red";
        EXPECT_EQ(at(-30, 50), 0x001F00u);
        EXPECT_EQ(at(-30, 80), 0x00001Fu) << "the later one's blue";
        EXPECT_EQ(at(10, 20), 0x1F0000u) << "the band of the surface";
    }
    s_wide_queue = -1;
}

// A depth-tested triangle starts with a depth clear over the draw area; on
// the wide surface too it writes depth alone, never colour.
TEST_F(GlWide, ADepthClearLeavesTheWideSurfacesColourAlone)
{
    init_at(1);
    gl_renderer_set_pgxp_depth(1);
    gl_only(std::vector<uint16_t>(kv_gl_test::k_vram_words, 0), [](const GrBackend& b) {
        b.wide_configure(k_w, k_m);
        b.wide_set_target(0);
        b.wide_clear(0, 0, 512, 0x03E0);
        b.set_precise_triangle(1, 100 << 16, 100 << 16, 200 << 16, 100 << 16, 100 << 16, 200 << 16);
        b.set_depth_triangle(1, 2000.0f, 2000.0f, 2000.0f);
        b.draw_flat_triangle(100, 100, 200, 100, 100, 200, 0x001F);
    });
    gl_renderer_set_pgxp_depth(0);
    ASSERT_GT(s_depth_clears, 0u);
    int n = 0;
    const std::vector<uint32_t> px = rows(GL_BACKEND, 0, 240, &n, k_w);
    ASSERT_EQ(n, k_w * 240);
    auto at = [&](int x, int y) { return fields(px[size_t(y) * k_w + x + k_m]) & 0x1F1F1Fu; };
    EXPECT_EQ(at(300, 20), 0x001F00u) << "green from the wide clear";
    EXPECT_EQ(at(-40, 150), 0x001F00u) << "in the revealed side";
    EXPECT_EQ(at(110, 110), 0x1F0000u) << "the triangle";
}

TEST_F(GlWide, AProjectedTriangleCutAtTheNearPlaneFillsTheRevealedSide)
{
    init_at(1);
    // A 15-bit texture page at x 512 of one red.
    std::vector<uint16_t> start(kv_gl_test::k_vram_words, 0);
    for (int y = 0; y < 256; y++)
        for (int x = 512; x < 576; x++)
            start[size_t(y) * 1024 + x] = 0x001F;
    gl_only(start, [](const GrBackend& b) {
        b.wide_configure(k_w, k_m);
        b.wide_set_target(0);
        b.wide_clear(0, 0, 512, 0);
    });
    ASSERT_EQ(gl_renderer_projective_supported(), 1);
    // Left of the 4:3 screen, one vertex behind the near plane.
    auto at = [](double sx, double sy, double w) { return GlProjVertex{sx * w, sy * w, w, 4, 4, 1, 1, 1}; };
    const GlProjVertex tri[3] = {at(-50, 20, 2), at(-5, 20, 2), at(-30, 200, 0.5)};
    const uint16_t page = 8 | (2 << 7);  // x 512, 15-bit texels
    gl_renderer_draw_projected_triangle(tri, page, 0, 0, 1, -1, 1);
    EXPECT_EQ(s_pc_valid, 0);
    EXPECT_EQ(s_projected_uv_valid, 0);
    int n = 0;
    const std::vector<uint32_t> px = rows(GL_BACKEND, 0, 240, &n, k_w);
    ASSERT_EQ(n, k_w * 240);
    auto red = [&](int x, int y) { return (fields(px[size_t(y) * k_w + x + k_m]) & 0x1F1F1Fu) == 0x1F0000u; };
    EXPECT_TRUE(red(-30, 22));
    EXPECT_TRUE(red(-20, 40)) << "below the first row, inside the cut";
    EXPECT_FALSE(red(-30, 200)) << "the part behind the near plane is gone";
    EXPECT_FALSE(red(10, 22));
    GL_BACKEND.wide_disable_target();
    EXPECT_EQ(gl_renderer_projective_supported(), 0) << "no wide target";
}

// A 2D frame through the GPU at native-wide 16:9 with HUD corners: the
// background widened over the revealed sides, the HUD at the wide edges.
TEST_F(GlWide, AFrameThroughTheGpuShowsItsHudAtTheWidenedEdges)
{
    gpu_at_16_9([] { gpu_ws_set_nw_hud_corners(1); });
    gp0({0x60800000u, 0, (240u << 16) | 320u});  // the background, blue
    gp0({0x780000F8u, (4u << 16) | 4u});         // HUD at the left edge, red
    gp0({0x7800F800u, (4u << 16) | 300u});       // and at the right, green
    gp0({0x78F8F8F8u, (100u << 16) | 152u});     // the centre stays
    int n = 0;
    const std::vector<uint32_t> px = rows(GL_BACKEND, 0, 240, &n, k_w);
    gpu_ws_set_nw_hud_corners(0);
    leave_16_9();
    ASSERT_EQ(n, k_w * 240);
    auto at = [&](int wx, int y) { return fields(px[size_t(y) * k_w + wx]) & 0x1F1F1Fu; };
    EXPECT_EQ(at(0, 200), 0x10u) << "the background reaches the left edge";
    EXPECT_EQ(at(k_w - 1, 200), 0x10u) << "and the right one";
    EXPECT_EQ(at(4, 8), 0x1F0000u) << "x 4 moved by -53: wide x 4";
    EXPECT_EQ(at(4 + k_m, 8), 0x10u) << "nothing left where it was";
    EXPECT_EQ(at(300 + 2 * k_m + 2, 8), 0x1F00u) << "x 300 moved by +53";
    EXPECT_EQ(at(152 + k_m + 2, 102), 0x1F1F1Fu);
}

// The GTE, the precision tracker, the GPU and the renderer together: H 256
// and a triangle in the left revealed side whose near vertex, at depth 64,
// saturated the GTE's quotient, so that its 2D word says (60, 90) where the
// projection puts (-40, 60). With native-wide projection correction the
// wide surface shows the triangle where the projection puts it (divided by
// the record's depth), without it where the 2D words do.
TEST_F(GlWide, ATriangleWithASaturatedNearVertexIsRedrawnWhereItsProjectionPutsIt)
{
    auto frame = [this](bool correction) {
        gpu_at_16_9([correction] { psx_mod_set_native_wide_projection_correction(correction); });
        gp0({0x020000FFu, 512u, (256u << 16) | 64u});  // a red 15-bit page at x 512
        // Identity rotation, no translation, H 256, the centre at (160, 120).
        CPUState ctx{};
        for (uint8_t r : {0, 2, 4})
            gte_write_ctrl(&ctx, r, 0x1000);
        gte_write_ctrl(&ctx, 24, 160u << 16);
        gte_write_ctrl(&ctx, 25, 120u << 16);
        gte_write_ctrl(&ctx, 26, 256);
        // Each vertex projected by RTPS and stored by SWC2 where the
        // packet's vertex word k lies.
        constexpr uint32_t k_packet = 0x80100000u;
        const int16_t cam[3][3] = {{-50, -15, 64}, {-200, 80, 256}, {-170, 80, 256}};
        uint32_t sxy[3];
        for (int k = 0; k < 3; k++) {
            gte_write_data(&ctx, 0, uint16_t(cam[k][0]) | uint32_t(uint16_t(cam[k][1])) << 16);
            gte_write_data(&ctx, 1, uint16_t(cam[k][2]));
            gte_execute(&ctx, 0x0080001u);
            sxy[k] = gte_read_data(&ctx, 14);
            gte_precision_store_word(k_packet + 4u + 8u * k, 14);
        }
        EXPECT_EQ(sxy[0], (90u << 16) | 60u) << "the near vertex's 2D word";
        const uint16_t page = 8 | (2 << 7);
        gpu_set_gp0_source(k_packet);
        gp0({0x25808080u, sxy[0], 0, sxy[1], uint32_t(page) << 16, sxy[2], 0});
        gpu_set_gp0_source(0xFFFFFFFFu);
        int n = 0;
        std::vector<uint32_t> px = rows(GL_BACKEND, 0, 240, &n, k_w);
        EXPECT_EQ(n, k_w * 240);
        psx_mod_set_native_wide_projection_correction(0);
        leave_16_9();
        return px;
    };
    // Spots inside the projected triangle (-40, 60), (-40, 200), (-10, 200)
    // or the 2D one (60, 90), (-40, 200), (-10, 200). Dividing by half of
    // H instead of the depth would give (-20, 30), (-80, 400), (-20, 400):
    // the second spot outside, the third inside.
    struct Spot {
        int x, y;
        bool corrected, uncorrected;  // red
        const char* what;
    } spots[] = {
        {-30, 150, true, false, "inside the projection's"},
        {-15, 190, true, true, "inside both, right of x -20"},
        {-30, 230, false, false, "below both"},
        {44, 110, false, true, "inside the 2D words'"},
    };
    for (bool correction : {true, false}) {
        SCOPED_TRACE(correction ? "corrected" : "uncorrected");
        const std::vector<uint32_t> px = frame(correction);
        ASSERT_EQ(px.size(), size_t(k_w) * 240);
        for (const Spot& s : spots) {
            const bool red = (fields(px[size_t(s.y) * k_w + s.x + k_m]) & 0x1F1F1Fu) == 0x1F0000u;
            EXPECT_EQ(red, correction ? s.corrected : s.uncorrected) << s.what << " (" << s.x << ", " << s.y << ")";
        }
    }
}

// Background tiles go to the wide target alone: at the view's place,
// over the whole width (the draw area and the view's pads do not clip
// them), in the 240 rows from their top, blended as asked; VRAM keeps
// nothing of them.
TEST_F(GlWide, BackgroundTilesLandOnTheWideSurfaceWhereTheSoftwareTwinDrawsThem)
{
    init_at(1);
    // A 15-bit page at x 512: texel (u, v) red u, green v, blue 8, its
    // semi-transparency bit set.
    std::vector<uint16_t> start(kv_gl_test::k_vram_words, 0);
    for (int y = 0; y < 32; y++)
        for (int x = 0; x < 32; x++)
            start[size_t(y) * 1024 + 512 + x] = uint16_t(0x8000 | x | (y << 5) | (8 << 10));
    const uint32_t page = 8 | (2u << 7);
    // The tiles through the renderer layer, to the back end in effect.
    auto script = [page](const GrBackend& b) {
        auto emit = gr_wide_emit_tile;
        reset_state(b);
        b.set_draw_area(0, 0, 319, 239);
        b.wide_configure(k_w, k_m);
        b.wide_set_target(0);
        b.wide_clear(0, 0, 512, 0);
        b.wide_set_view(1, -5, 20, 20);
        emit(0, -40, 10, 0, 0, 0, 0, page, 0x808080u, 0, 0, 1);     // in the left pad
        emit(0, 330, 10, 16, 16, 0, 0, page, 0x808080u, 0, 0, 1);   // right of the draw area
        emit(100, 50, 330, 0, 0, 0, 0, page, 0x808080u, 0, 0, 1);   // below it, cut after row 339
        emit(100, 50, 80, 0, 0, 0, 0, page, 0x808080u, 0, 0, 1);    // above its top: nothing
        emit(0, -30, 14, 4, 4, 0, 0, page, 0x808080u, 1, 1, 1);     // added over the first
        b.wide_set_view(0, 0, 0, 0);
    };
    testing::internal::CaptureStdout();
    gr_set_backend(GR_BACKEND_OPENGL);
    testing::internal::GetCapturedStdout();
    std::vector<uint16_t> gl_vram = gl_only(start, script);
    gr_set_backend(GR_BACKEND_SOFTWARE);
    int gl_n = 0;
    const std::vector<uint32_t> gl = rows(GL_BACKEND, 0, 360, &gl_n, k_w);

    std::vector<uint16_t> sw_mem = start;
    int sw_n = 0;
    const std::vector<uint32_t> sw = software_rows(&sw_mem, script, 360, &sw_n, k_w);

    EXPECT_EQ(gl_vram, start) << "nothing reaches VRAM";
    EXPECT_EQ(sw_mem, start);
    ASSERT_EQ(gl_n, k_w * 360);
    ASSERT_EQ(sw_n, gl_n);
    expect_alike(gl, sw, gl_n, k_w);
    // Wide x = x + shift + margin - base: -40 lands at 8, 330 at 378, 50 at 98.
    auto at = [&](int wx, int y) { return fields(gl[size_t(y) * k_w + wx]) & 0x1F1F1Fu; };
    auto texel = [](uint32_t u, uint32_t v, uint32_t b) { return u << 16 | v << 8 | b; };
    EXPECT_EQ(at(8 + 3, 10 + 2), texel(3, 2, 8)) << "in the left pad";
    EXPECT_EQ(at(20, 16), texel(12 + 6, 6 + 6, 16)) << "the added tile over the first";
    EXPECT_EQ(at(378 + 15, 10 + 15), texel(31, 31, 8));
    EXPECT_EQ(at(98, 339), texel(0, 9, 8)) << "the last row of the 240";
    EXPECT_EQ(at(98, 340), 0u);
    EXPECT_EQ(at(98, 90), 0u) << "a tile above its top is cut whole";
}

TEST_F(GlWide, AViewThatIsOffStoresNothingElse)
{
    init_at(1);
    GL_BACKEND.wide_set_view(1, 5, 6, 7);
    EXPECT_EQ(view_shift, 5);
    EXPECT_EQ(view_pad_right, 7);
    GL_BACKEND.wide_set_view(0, 5, 6, 7);
    EXPECT_EQ(view_enabled, 0);
    EXPECT_EQ(view_shift, 0);
    EXPECT_EQ(view_pad_left, 0);
    EXPECT_EQ(view_pad_right, 0);
}

}  // namespace
