// The mask stencil rebuilt from colour alpha, on llvmpipe: above 1x only
// where primitives drew since the last rebuild on the full-VRAM surface and
// only the stale rectangle of a native-wide surface (its 4:3 band left for
// later when asked), at 1x everything; the bloom bit never touched; a
// mirrored draw's stale rectangle; and (suite GlWideStencilFull, its own
// process) the switch that rebuilds wide surfaces whole.
#include <gtest/gtest.h>

#include <cstdlib>
#include <vector>

#include "tests/render/gl_draw.h"
#include "tests/render/gl_switches.h"

namespace {

using kv_gl_test::k_vram_words;

class GlStencil : public kv_gl_test::GlDraw {
protected:
    // Stencil values of a framebuffer's rectangle, in its own pixels.
    static std::vector<uint8_t> stencil_of(GLuint fbo, int x, int y, int w, int h)
    {
        std::vector<uint8_t> st(size_t(w) * h);
        p_glBindFramebuffer(GL_READ_FRAMEBUFFER, fbo);
        glPixelStorei(GL_PACK_ALIGNMENT, 1);
        glReadPixels(x, y, w, h, GL_STENCIL_INDEX, GL_UNSIGNED_BYTE, st.data());
        glPixelStorei(GL_PACK_ALIGNMENT, 4);
        p_glBindFramebuffer(GL_READ_FRAMEBUFFER, 0);
        return st;
    }

    // Colour (alpha 1, every mask bit set) and stencil (2: bloom tag, bit 0
    // clear) of a whole framebuffer.
    static void masked_but_stale(GLuint fbo)
    {
        p_glBindFramebuffer(GL_FRAMEBUFFER, fbo);
        glDisable(GL_SCISSOR_TEST);
        glColorMask(GL_TRUE, GL_TRUE, GL_TRUE, GL_TRUE);
        glStencilMask(0xFF);
        glClearColor(0.0f, 0.0f, 0.0f, 1.0f);
        glClearStencil(2);
        glClear(GL_COLOR_BUFFER_BIT | GL_STENCIL_BUFFER_BIT);
        p_glBindFramebuffer(GL_FRAMEBUFFER, 0);
    }

    // A native-wide surface of 64 pixels with a 4:3 band [8, 56), masked
    // but stale, its stale rectangle empty.
    GLuint wide_surface()
    {
        reset_state(GL_BACKEND);
        g_wide_w = 64;
        g_wide_off = 8;
        const GLuint fbo = wide_fbo_for(0);
        EXPECT_NE(fbo, 0u);
        masked_but_stale(fbo);
        return fbo;
    }

    // Columns [x0, x1) of row y of the wide surface whose bit 0 is set, in
    // native pixels (the surface is at 2x).
    static std::vector<int> wide_row_bits(GLuint fbo, int y)
    {
        const std::vector<uint8_t> st = stencil_of(fbo, 0, y * 2, 128, 1);
        std::vector<int> set;
        for (int x = 0; x < 64; x++)
            if (st[size_t(x) * 2] & 1)
                set.push_back(x);
        return set;
    }

    static std::vector<int> range(int a, int b)
    {
        std::vector<int> v;
        for (int x = a; x < b; x++)
            v.push_back(x);
        return v;
    }
};

TEST_F(GlStencil, AboveOneXOnlyWhatPrimitivesDrewIsRebuiltAndAtOneXEverything)
{
    for (int scale : {2, 1}) {
        init_at(scale);
        reset_state(GL_BACKEND);
        GL_BACKEND.draw_flat_rect(100, 100, 20, 10, 0x001F);  // mask bit clear
        flush_batches_at(1, 1);
        EXPECT_EQ(s_stencil_stale.valid, scale > 1);
        masked_but_stale(s_hr_fbo);
        // Only the rectangle's pixels lost their mask bit since.
        p_glBindFramebuffer(GL_FRAMEBUFFER, s_hr_fbo);
        glEnable(GL_SCISSOR_TEST);
        glScissor(100 * scale, 100 * scale, 20 * scale, 10 * scale);
        glClearColor(1.0f, 0.0f, 0.0f, 0.0f);
        glClear(GL_COLOR_BUFFER_BIT);
        glDisable(GL_SCISSOR_TEST);
        p_glBindFramebuffer(GL_FRAMEBUFFER, 0);
        s_stencil_valid = 0;
        GL_BACKEND.set_mask_bits(0, 1);
        EXPECT_EQ(s_stencil_valid, 1);
        EXPECT_EQ(s_stencil_stale.valid, 0);
        const int s = scale;
        const std::vector<uint8_t> st = surface_stencil(96, 96, 32, 32);
        auto at = [&](int x, int y) { return st[size_t(y - 96) * s * 32 * s + size_t(x - 96) * s]; };
        EXPECT_EQ(at(100, 100), 2) << scale << "x: drawn, mask bit clear";
        EXPECT_EQ(at(119, 109), 2) << scale << "x";
        EXPECT_EQ(at(120, 110), 3) << scale << "x: the box's last column and row, not drawn";
        EXPECT_EQ(at(99, 99), scale > 1 ? 2 : 3) << scale << "x: outside the box";
        EXPECT_EQ(at(127, 127), scale > 1 ? 2 : 3) << scale << "x";
        gl_renderer_shutdown();
    }
}

TEST_F(GlStencil, AWideSurfaceRebuildsItsStaleRectangleAndCanLeaveItsBandForLater)
{
    init_at(2);
    const GLuint fbo = wide_surface();
    wst_add(4, 0, 0, 64, 512);  // no such slot
    wst_add(0, 4, 10, 60, 20);
    wst_rebuild(0, 1);
    std::vector<int> want = range(4, 8), right = range(56, 60);
    want.insert(want.end(), right.begin(), right.end());
    EXPECT_EQ(wide_row_bits(fbo, 10), want);
    EXPECT_EQ(wide_row_bits(fbo, 20), std::vector<int>{}) << "rows [10, 20)";
    EXPECT_EQ(s_wst_x0[0], 8);
    EXPECT_EQ(s_wst_x1[0], 56);
    EXPECT_EQ(s_wst_y0[0], 10);
    EXPECT_EQ(s_wst_y1[0], 20);
    wst_rebuild(0, 0);
    EXPECT_EQ(wide_row_bits(fbo, 19), range(4, 60));
    EXPECT_GE(s_wst_x0[0], s_wst_x1[0]) << "emptied";
    const std::vector<uint8_t> st = stencil_of(fbo, 0, 0, 128, 1024);
    int bloom_lost = 0;
    for (uint8_t v : st)
        bloom_lost += (v & 2) == 0;
    EXPECT_EQ(bloom_lost, 0);

    // Outside the band alone: nothing left stale.
    wst_add(0, 0, 30, 6, 31);
    wst_rebuild(0, 1);
    EXPECT_EQ(wide_row_bits(fbo, 30), range(0, 6));
    EXPECT_GE(s_wst_x0[0], s_wst_x1[0]);

    // Before a check-mask draw on the current target.
    g_wide_cur = fbo;
    wst_add(0, 30, 40, 34, 44);
    wide_stencil_ready();
    EXPECT_EQ(wide_row_bits(fbo, 40), std::vector<int>{}) << "no check-mask";
    GL_BACKEND.set_mask_bits(0, 1);
    wide_stencil_ready();
    EXPECT_EQ(wide_row_bits(fbo, 40), range(30, 34));

    // A full rebuild takes the stale rectangle, band and all.
    wst_add(0, 20, 50, 40, 51);
    s_stencil_valid = 0;
    rebuild_mask_stencils();
    EXPECT_EQ(wide_row_bits(fbo, 50), range(20, 40));
    EXPECT_EQ(wide_row_bits(fbo, 51), std::vector<int>{});

    // In fast mode the band is the full-VRAM surface's: a full rebuild
    // leaves it stale, and a check-mask draw does not ask for it.
    gl_renderer_set_wide_fast(1);
    wst_add(0, 4, 60, 60, 61);
    s_stencil_valid = 0;
    rebuild_mask_stencils();
    EXPECT_EQ(wide_row_bits(fbo, 60), want);
    EXPECT_EQ(s_wst_x0[0], 8);
    EXPECT_EQ(s_wst_x1[0], 56);
    wide_stencil_ready();
    EXPECT_EQ(wide_row_bits(fbo, 60), want);
    gl_renderer_set_wide_fast(0);
    wide_stencil_ready();
    EXPECT_EQ(wide_row_bits(fbo, 60), range(4, 60));
    g_wide_cur = 0;
}

TEST_F(GlStencil, AMirroredDrawGrowsItsTargetsStaleRectangle)
{
    init_at(2);
    const GLuint fbo = wide_surface();
    struct Case {
        const char* what;
        float xs[2], ys[2];
        int xoff;
        float scale, centre;
        int check;
        int x0, y0, x1, y1;  // the stale rectangle after, x0 = x1 for none
    };
    const Case cases[] = {
        {"as drawn", {10.5f, 30.0f}, {20.2f, 40.7f}, 0, 1.0f, 0.0f, 0, 8, 18, 33, 44},
        {"offset", {10.5f, 30.0f}, {20.2f, 40.7f}, 4, 1.0f, 0.0f, 0, 12, 18, 37, 44},
        {"near the edges", {1.0f, 70.0f}, {2.0f, 510.0f}, 0, 1.0f, 0.0f, 0, 0, 0, 64, 512},
        {"stretched", {10.5f, 30.0f}, {20.2f, 40.7f}, 0, 2.0f, 32.0f, 0, 0, 18, 31, 44},
        {"stretched outside the band", {0.0f, 60.0f}, {100.0f, 101.0f}, 0, -2.0f, 32.0f, 0, 0, 98, 64, 104},
        {"under check-mask", {10.5f, 30.0f}, {20.2f, 40.7f}, 0, 1.0f, 0.0f, 1, 0, 0, 0, 0},
    };
    for (const Case& c : cases) {
        s_wst_x0[0] = s_wst_y0[0] = s_wst_x1[0] = s_wst_y1[0] = 0;
        // Vertices of three floats: x, y and something else.
        const float v[6] = {c.xs[0], c.ys[0], 9.0f, c.xs[1], c.ys[1], 9.0f};
        wst_note_draw(fbo, v, 2, 3, c.xoff, c.scale, c.centre, c.check);
        EXPECT_EQ(s_wst_x0[0], c.x0) << c.what;
        EXPECT_EQ(s_wst_x1[0], c.x1) << c.what;
        if (c.x0 < c.x1) {
            EXPECT_EQ(s_wst_y0[0], c.y0) << c.what;
            EXPECT_EQ(s_wst_y1[0], c.y1) << c.what;
        }
    }
    s_wst_x0[0] = s_wst_x1[0] = 0;
    wst_note_draw(s_hr_fbo, nullptr, 2, 3, 0, 1.0f, 0.0f, 0);  // not a wide target
    EXPECT_EQ(s_wst_x1[0], 0);
}

class GlWideStencilFull : public GlStencil {};

TEST_F(GlWideStencilFull, WideSurfacesAreRebuiltWhole)
{
    const kv_gl_test::EnvSwitches env{{"PSX_GL_WIDE_STENCIL_FULL", "1"}};
    init_at(2);
    const GLuint fbo = wide_surface();
    g_wide_cur = fbo;
    GL_BACKEND.set_mask_bits(0, 1);
    wst_add(0, 30, 40, 34, 44);
    wide_stencil_ready();
    EXPECT_EQ(wide_row_bits(fbo, 40), std::vector<int>{}) << "left to the full rebuild";
    s_stencil_valid = 0;
    rebuild_mask_stencils();
    EXPECT_EQ(wide_row_bits(fbo, 40), range(0, 64));
    EXPECT_EQ(wide_row_bits(fbo, 511), range(0, 64));
    g_wide_cur = 0;
}

}  // namespace
