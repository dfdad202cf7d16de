// Untextured geometry through GL_BACKEND's slots on llvmpipe, read back
// through the raw VRAM texture and compared with the software rasteriser:
// flat triangles and rectangles cover its pixels exactly, Gouraud shading
// is within one step of a 5-bit channel, lines reach both end points at 1x
// and are quads a native pixel wide above it, the draw area and both mask
// bits hold on every path (check-mask through stencil bit 0), and the
// batches keep the submission order and their capacity.
#include <gtest/gtest.h>

#include <cstdint>
#include <vector>

#include "tests/render/gl_draw.h"

namespace {

using kv_gl_test::diff;
using kv_gl_test::Diff;
using kv_gl_test::k_vram_words;

class GlGeometry : public kv_gl_test::GlDraw {
protected:
    // Stencil bit 0 equals the alpha mask bit at every surface pixel of the
    // rectangle.
    int stencil_mismatches(int x, int y, int w, int h)
    {
        const std::vector<uint8_t> st = surface_stencil(x, y, w, h);
        const std::vector<uint32_t> px = surface_rgba(x, y, w, h);
        int wrong = 0;
        for (size_t i = 0; i < st.size(); i++)
            wrong += (st[i] & 1) != ((px[i] >> 24) >= 128 ? 1 : 0);
        return wrong;
    }
};

struct Tri {
    int x[3], y[3];
};

// Every kind of edge inside VRAM: long and shallow, steep, vertical,
// horizontal tops and bottoms, both windings, slivers, single pixels.
const Tri k_tris[] = {
    {{10, 200, 50}, {10, 30, 100}},     {{200, 10, 50}, {30, 10, 100}},    {{0, 300, 0}, {0, 0, 7}},
    {{5, 6, 300}, {40, 41, 42}},        {{100, 101, 100}, {100, 100, 101}}, {{20, 20, 60}, {10, 90, 50}},
    {{700, 1000, 640}, {300, 500, 470}}, {{50, 220, 130}, {80, 160, 300}},  {{3, 900, 450}, {3, 5, 480}},
    {{400, 401, 800}, {10, 480, 240}},  {{30, 90, 60}, {200, 200, 140}},   {{30, 90, 60}, {140, 140, 200}},
};

uint16_t next_colour(uint16_t c) { return uint16_t(c * 5 + 0x0421) & 0x7FFF; }

TEST_F(GlGeometry, FlatTrianglesAndRectanglesCoverTheSoftwareRasterisersPixels)
{
    const std::vector<uint16_t> black(k_vram_words, 0);
    const kv_gl_test::Script scene = [](const GrBackend& b) {
        uint16_t c = 0x1234;
        for (const Tri& t : k_tris) {
            b.draw_flat_triangle(t.x[0], t.y[0], t.x[1], t.y[1], t.x[2], t.y[2], c);
            c = next_colour(c);
        }
        b.draw_flat_rect(600, 20, 37, 11, 0x7FFF);
        b.draw_flat_rect(1000, 500, 40, 40, 0x001F);
        b.draw_flat_rect(-4, 480, 9, 3, 0x03E0);
        b.draw_flat_rect(50, 50, 0, 10, 0x7C00);
    };
    // At 4x the pack reads each block's top-left sub-pixel: the 1x sample.
    for (int scale : {1, 4}) {
        init_at(scale);
        both(black, scene);
        const Diff d = diff(gl_picture, sw_vram);
        EXPECT_EQ(d.count, 0) << "scale " << scale << d.first;
        gl_renderer_shutdown();
    }
}

// A triangle reaching past the surface stays whole inside the viewport:
// GL would cut it at the viewport's edge, at points of its own, and the
// pixels along the long shallow cut edges would fall the other way. Each
// stays inside the GPU's size limits (1023 x 511), as every drawn one does.
TEST_F(GlGeometry, TrianglesReachingOutsideVramCoverTheSoftwareRasterisersPixels)
{
    const std::vector<uint16_t> black(k_vram_words, 0);
    for (int scale : {1, 4}) {
        init_at(scale);
        both(black, [](const GrBackend& b) {
            b.draw_flat_triangle(-50, -20, 120, 60, 30, 200, 0x7FFF);
            b.draw_flat_triangle(900, 400, 1300, 450, 950, 700, 0x03FF);
            b.draw_flat_triangle(624, 406, 661, 514, 1185, 312, 0x1111);
            b.draw_flat_triangle(469, 108, -111, 177, 372, 294, 0x2222);
            b.draw_flat_triangle(823, 227, 1323, 383, 1680, 570, 0x3333);
            b.draw_flat_triangle(1077, 164, 1295, 371, 711, -106, 0x4444);
            b.draw_flat_triangle(679, 566, 560, 223, 91, 606, 0x5555);
        });
        const Diff d = diff(gl_picture, sw_vram);
        EXPECT_EQ(d.count, 0) << "scale " << scale << d.first;
        gl_renderer_shutdown();
    }
}

TEST_F(GlGeometry, GouraudTrianglesAgreeWithinOneStepPerChannel)
{
    init_at(1);
    const std::vector<uint16_t> black(k_vram_words, 0);
    for (int dither : {0, 1}) {
        both(black, [dither](const GrBackend& b) {
            b.set_dither(dither);
            uint32_t seed = 7;
            auto rnd = [&seed] {
                seed = seed * 1103515245u + 12345u;
                return seed >> 8;
            };
            for (const Tri& t : k_tris)
                b.draw_gouraud_triangle(t.x[0], t.y[0], rnd() & 0xFFFFFF, t.x[1], t.y[1], rnd() & 0xFFFFFF, t.x[2],
                                        t.y[2], rnd() & 0xFFFFFF);
        });
        const Diff d = diff(gl_picture, sw_vram);
        EXPECT_LE(d.worst, 1) << "dither " << dither << d.first;
    }
}

struct Line {
    int x0, y0, x1, y1;
};

// Lines whose minor axis never lands exactly between two pixels, and a
// point.
const Line k_lines[] = {{0, 0, 4, 0},       {10, 10, 10, 30},    {20, 20, 60, 35},    {100, 100, 70, 180},
                        {200, 50, 190, 50}, {300, 300, 300, 300}, {400, 10, 500, 110}, {600, 200, 500, 192}};

TEST_F(GlGeometry, LinesAt1xDrawBothEndPointsAsTheSoftwareRasteriserDoes)
{
    init_at(1);
    const std::vector<uint16_t> black(k_vram_words, 0);
    both(black, [](const GrBackend& b) {
        for (const Line& l : k_lines)
            b.draw_line(l.x0, l.y0, l.x1, l.y1, 0xFFFFFF);
    });
    Diff d = diff(gl_picture, sw_vram);
    EXPECT_EQ(d.count, 0) << d.first;

    // A shaded line ends in its second colour; on the way it is shaded
    // within a step of the software rasteriser's.
    both(black, [](const GrBackend& b) {
        b.draw_shaded_line(700, 300, 0x0000FF, 760, 330, 0xFF0000);
        b.draw_shaded_line(700, 400, 0x00FF00, 700, 400, 0x0000FF);
    });
    d = diff(gl_picture, sw_vram);
    EXPECT_LE(d.worst, 1) << d.first;
    EXPECT_EQ(gl_picture[330 * 1024 + 760], 0x7C00);
    EXPECT_EQ(gl_picture[400 * 1024 + 700], 0x03E0);
}

TEST_F(GlGeometry, ALineAtScale2IsAQuadHalfAPixelPastItsEndsAndToItsSides)
{
    init_at(2);
    reset_state(GL_BACKEND);
    gl_renderer_flush_cpu_uploads();
    GL_BACKEND.draw_line(0, 0, 4, 0, 0xFFFFFF);
    ASSERT_EQ(s_fb_n, 6);
    float lo_x = 1e9f, hi_x = -1e9f, lo_y = 1e9f, hi_y = -1e9f;
    for (int i = 0; i < 6; i++) {
        lo_x = std::min(lo_x, s_fb[i].x), hi_x = std::max(hi_x, s_fb[i].x);
        lo_y = std::min(lo_y, s_fb[i].y), hi_y = std::max(hi_y, s_fb[i].y);
    }
    EXPECT_EQ(lo_x, 0.0f);
    EXPECT_EQ(hi_x, 5.0f);
    EXPECT_EQ(lo_y, 0.0f);
    EXPECT_EQ(hi_y, 1.0f);
    flush_flat_at(1);
    // On the surface: ten pixels by two, nothing around them.
    const std::vector<uint32_t> px = surface_rgba(0, 0, 8, 2);
    int wrong = 0;
    for (int row = 0; row < 4; row++)
        for (int col = 0; col < 16; col++)
            wrong += px[size_t(row) * 16 + col] != (row < 2 && col < 10 ? 0x00F8F8F8u : 0u);
    EXPECT_EQ(wrong, 0);
}

// Each path under a draw area, set-mask, and check-mask over a background
// whose mask bits form a checkerboard of 8 x 8 blocks.
TEST_F(GlGeometry, TheDrawAreaAndBothMaskBitsHoldOnEveryPath)
{
    std::vector<uint16_t> start(k_vram_words);
    for (int i = 0; i < k_vram_words; i++)
        start[i] = uint16_t((((i % 1024) / 8 + (i / 1024) / 8) & 1) ? 0x8000 | 0x0C63 : 0x0421);
    const kv_gl_test::Script scene = [](const GrBackend& b) {
        b.set_draw_area(16, 8, 300, 200);
        for (int set = 0; set < 2; set++)
            for (int check = 0; check < 2; check++) {
                b.set_mask_bits(set, check);
                const int ox = 70 * (set * 2 + check);
                b.draw_flat_triangle(ox + 0, 0, ox + 60, 30, ox + 20, 90, 0x7FFF);
                b.draw_gouraud_triangle(ox + 10, 100, 0xF8F8F8, ox + 60, 120, 0xF8F8F8, ox + 30, 190, 0xF8F8F8);
                b.draw_flat_rect(ox + 5, 190, 50, 30, 0x001F);
                b.draw_line(ox + 2, 10, ox + 60, 10, 0x00FF00);
                b.draw_line(ox + 40, 0, ox + 40, 220, 0xFF00FF);
            }
        b.set_mask_bits(0, 0);
        b.set_draw_area(0, 0, 1023, 511);
    };
    for (int scale : {1, 2}) {
        init_at(scale);
        both(start, scene);
        const Diff d = diff(gl_picture, sw_vram);
        EXPECT_EQ(d.count, 0) << "scale " << scale << d.first;
        EXPECT_EQ(stencil_mismatches(0, 0, 320, 240), 0) << "scale " << scale;
        gl_renderer_shutdown();
    }
}

TEST_F(GlGeometry, PrimitivesLandInSubmissionOrderAcrossFlushes)
{
    init_at(1);
    const std::vector<uint16_t> black(k_vram_words, 0);
    both(black, [](const GrBackend& b) {
        // A flat triangle over a Gouraud one in one batch, then the reverse
        // across a change of keys (opaque to semi-transparent and back).
        b.draw_gouraud_triangle(10, 10, 0x0000FF, 100, 10, 0x00FF00, 10, 100, 0xFF0000);
        b.draw_flat_triangle(20, 20, 80, 20, 20, 80, 0x7C00);
        b.draw_flat_triangle(210, 10, 300, 10, 210, 100, 0x03E0);
        b.set_semi_transparency(1, 1);
        b.draw_gouraud_triangle(220, 20, 0x202020, 280, 20, 0x404040, 220, 80, 0x606060);
        b.set_semi_transparency(0, 0);
        b.draw_flat_triangle(230, 30, 260, 30, 230, 60, 0x001F);
    });
    const Diff d = diff(gl_picture, sw_vram);
    EXPECT_LE(d.worst, 1) << d.first;
    EXPECT_EQ(gl_picture[25 * 1024 + 25], 0x7C00);
    EXPECT_EQ(gl_picture[35 * 1024 + 235], 0x001F);
}

TEST_F(GlGeometry, FlushingAnEmptyBatchNotesNothingAndMakesNoGLCall)
{
    init_at(1);
    gl_renderer_flush_cpu_uploads();
    EXPECT_EQ(gl_renderer_batch_sites(GL_BATCH_FLAT, nullptr, nullptr, 0), 0) << "max 0 writes nothing";
    // A state no flush would leave behind.
    p_glBindFramebuffer(GL_FRAMEBUFFER, s_raw_fbo);
    p_glUseProgram(s_pack_prog);
    flush_flat_at(777);
    flush_tex_at(778);
    batch_site_note(GL_BATCH_FLAT, 779);
    GLint fbo = 0, prog = 0;
    glGetIntegerv(GL_FRAMEBUFFER_BINDING, &fbo);
    glGetIntegerv(GL_CURRENT_PROGRAM, &prog);
    EXPECT_EQ(GLuint(fbo), s_raw_fbo);
    EXPECT_EQ(GLuint(prog), s_pack_prog);
    p_glUseProgram(0);
    p_glBindFramebuffer(GL_FRAMEBUFFER, 0);
    int ids[128];
    uint64_t counts[128];
    const int n = gl_renderer_batch_sites(GL_BATCH_FLAT, ids, counts, 128);
    for (int i = 0; i < n; i++)
        EXPECT_TRUE(ids[i] != 777 && ids[i] != 779);
}

TEST_F(GlGeometry, AFullFlatBatchFlushesBeforeItOverflows)
{
    init_at(1);
    reset_state(GL_BACKEND);
    gl_renderer_flush_cpu_uploads();
    auto full_flushes = [] {
        int ids[128];
        uint64_t counts[128];
        const int n = gl_renderer_batch_sites(GL_BATCH_FLAT, ids, counts, 128);
        for (int i = 0; i < n; i++)
            if (ids[i] == GL_SITE_TRI_FULL)
                return counts[i];
        return uint64_t(0);
    };
    const uint64_t before = full_flushes();
    for (int i = 0; i < 2730; i++)
        GL_BACKEND.draw_flat_triangle(0, 0, 2, 0, 0, 2, 0x7FFF);
    EXPECT_EQ(s_fb_n, 8190);
    EXPECT_EQ(full_flushes(), before);
    GL_BACKEND.draw_flat_triangle(0, 0, 2, 0, 0, 2, 0x7FFF);
    EXPECT_EQ(s_fb_n, 3);
    EXPECT_EQ(full_flushes(), before + 1);
    // Quads need six places: a batch one triangle short of full takes none.
    init_at(2);
    reset_state(GL_BACKEND);
    for (int i = 0; i < 2729; i++)
        GL_BACKEND.draw_flat_triangle(0, 0, 2, 0, 0, 2, 0x7FFF);
    GL_BACKEND.draw_line(0, 0, 5, 0, 0xFFFFFF);
    EXPECT_EQ(s_fb_n, 6);
}

// A Gouraud primitive with the draw mode's dither bit is dithered only
// while dithering is on at all; flat ones never are.
TEST_F(GlGeometry, TheDitherCodeIsEmittedOnlyWhenDitheringIsOn)
{
    init_at(2);
    reset_state(GL_BACKEND);
    GL_BACKEND.set_dither(1);
    struct Case {
        int mode;
        bool gouraud;
        bool coded;
    };
    for (const Case& c : {Case{1, true, true}, Case{2, true, true}, Case{0, true, false}, Case{1, false, false}}) {
        gl_renderer_set_dithering(c.mode);
        flush_flat_at(1);
        if (c.gouraud) {
            GL_BACKEND.draw_gouraud_triangle(0, 0, 0x102030, 10, 0, 0x405060, 0, 10, 0x708090);
            GL_BACKEND.draw_shaded_line(0, 20, 0x102030, 10, 25, 0x405060);
        } else {
            GL_BACKEND.draw_flat_triangle(0, 0, 10, 0, 0, 10, 0x1234);
            GL_BACKEND.draw_line(0, 20, 10, 25, 0x102030);
        }
        ASSERT_EQ(s_fb_n, 9);
        for (int i = 0; i < s_fb_n; i++)
            EXPECT_EQ(s_fb[i].code >= GPU_GEO_DITHER_CODE, c.coded) << "mode " << c.mode << " vertex " << i;
    }
}

TEST_F(GlGeometry, AFillOnTheSurfaceWrapsAtTheEdgesOfVramAsTheSoftwareRasteriserDoes)
{
    init_at(2);
    std::vector<uint16_t> start(k_vram_words);
    for (int i = 0; i < k_vram_words; i++)
        start[i] = uint16_t((i * 37) & 0x7FFF) | (i % 3 == 0 ? 0x8000 : 0);
    for (int accurate : {1, 0}) {
        gl_renderer_set_accurate_blending(accurate);
        both(start, [](const GrBackend& b) {
            b.fill_rect(1000, 500, 100, 20, 0x1234);  // wraps right and down: four segments
            b.fill_rect(40, 40, 16, 8, 0x7FFF);
            b.fill_rect(-24, 30, 2000, 2, 0x001F);    // the whole width, from x 1000
        });
        const Diff d = diff(gl_picture, sw_vram);
        EXPECT_EQ(d.count, 0) << "accurate " << accurate << ":" << d.first;
        auto at = [&](int x, int y) { return gl_picture[size_t(y) * 1024 + x]; };
        EXPECT_EQ(at(1000, 505), 0x1234);
        EXPECT_EQ(at(1023, 505), 0x1234);
        EXPECT_EQ(at(0, 505), 0x1234);
        EXPECT_EQ(at(75, 505), 0x1234);
        EXPECT_EQ(at(76, 505), start[505 * 1024 + 76]) << "columns 1000-1023 and 0-75 only";
        EXPECT_EQ(at(75, 7), 0x1234) << "rows 500-511 and 0-7";
        EXPECT_EQ(at(75, 8), start[8 * 1024 + 75]);
        EXPECT_EQ(at(999, 31), 0x001F);
    }
    // The fill cleared the mask stencil with the mask bit.
    const std::vector<uint8_t> st = surface_stencil(0, 500, 2, 1);
    for (uint8_t v : st)
        EXPECT_EQ(v & 1, 0);
}

TEST_F(GlGeometry, AFillSegmentClearsColourMaskAndStencilAndTracksItsRectangle)
{
    init_at(2);
    std::vector<uint16_t> marked(k_vram_words, 0x8000 | 0x7FFF);
    GL_BACKEND.vram_transfer_in(0, 0, 1024, 512, marked.data());
    gl_renderer_flush_cpu_uploads();
    s_pack_dirty = s_cpu_dirty = GlRect{};
    hr_begin(0);
    fill_segment(10, 20, 0, 5, 1.0f, 0.0f, 0.0f);
    fill_segment(10, 20, 5, 0, 1.0f, 0.0f, 0.0f);
    EXPECT_EQ(s_pack_dirty.valid, 0);
    EXPECT_EQ(s_cpu_dirty.valid, 0);
    fill_segment(10, 20, 3, 2, 0.0f, 1.0f, 0.0f);
    draw_state_clean();
    EXPECT_EQ(s_pack_dirty.valid, 1);
    EXPECT_EQ(s_pack_dirty.x0, 10);
    EXPECT_EQ(s_pack_dirty.y1, 21);
    EXPECT_EQ(s_cpu_dirty.x1, 12);
    const std::vector<uint32_t> px = surface_rgba(9, 20, 5, 2);
    const std::vector<uint8_t> st = surface_stencil(9, 20, 5, 2);
    for (int row = 0; row < 4; row++)
        for (int col = 0; col < 10; col++) {
            const bool inside = col >= 2 && col < 8;
            const size_t i = size_t(row) * 10 + col;
            EXPECT_EQ(px[i], inside ? 0x0000FF00u : 0xFFF8F8F8u) << row << "," << col;
            EXPECT_EQ(st[i] & 1, inside ? 0 : 1) << row << "," << col;
        }
}

// The vertex stage's x mapping: the whole primitive stretched about the
// centre, or (u_xscale < 0) only what lies outside the centre band of
// 2·u_xhalf / s.
TEST_F(GlGeometry, TheVertexStageStretchesXAboutItsCentre)
{
    init_at(1);
    reset_state(GL_BACKEND);
    struct Case {
        float xscale, xcenter;
        int x0, x1;    // the rectangle drawn
        int lo, hi;    // the columns it covers
    };
    const Case cases[] = {{2.0f, 100.0f, 100, 140, 100, 180}, {0.5f, 0.0f, 100, 140, 50, 70},
                          {-2.0f, 512.0f, 100, 140, 0, 24},   {-2.0f, 512.0f, 300, 340, 300, 340},
                          {-2.0f, 512.0f, 800, 820, 832, 872}};
    for (const Case& c : cases) {
        const std::vector<uint16_t> black(k_vram_words, 0);
        GL_BACKEND.vram_transfer_in(0, 0, 1024, 512, black.data());
        gl_renderer_flush_cpu_uploads();
        p_glUseProgram(s_geo_prog);
        p_glUniform1f(s_geo_uXscale, c.xscale);
        p_glUniform1f(s_geo_uXcenter, c.xcenter);
        GL_BACKEND.draw_flat_rect(c.x0, 10, c.x1 - c.x0, 4, 0x7FFF);
        flush_flat_at(1);
        const std::vector<uint32_t> row = surface_rgba(0, 11, 1024, 1);
        p_glUseProgram(s_geo_prog);
        p_glUniform1f(s_geo_uXscale, 1.0f);
        p_glUniform1f(s_geo_uXcenter, 0.0f);
        p_glUseProgram(0);
        int lo = -1, hi = -1;
        for (int x = 0; x < 1024; x++)
            if (row[x] & 0xFFFFFF) {
                lo = lo < 0 ? x : lo;
                hi = x + 1;
            }
        EXPECT_EQ(lo, c.lo) << c.xscale << " " << c.x0;
        EXPECT_EQ(hi, c.hi) << c.xscale << " " << c.x0;
    }
}

// The precision inputs hold for one triangle: every triangle slot consumes
// them, except an untextured one while the pipeline is not ready (the twin
// alone draws then, and the inputs wait for a GPU draw).
TEST_F(GlGeometry, ATriangleConsumesTheNextTrianglesPrecisionInputs)
{
    struct Case {
        bool ready, textured, consumed;
    };
    for (const Case& c : {Case{true, false, true}, Case{true, true, true}, Case{false, true, true},
                          Case{false, false, false}}) {
        if (c.ready)
            init_at(1);
        else
            gl_renderer_shutdown();
        reset_state(GL_BACKEND);
        s_pc_valid = s_pq_valid = s_pz_valid = 1;
        s_projected_uv_valid = 1;
        if (c.textured)
            GL_BACKEND.draw_textured_triangle(0, 0, 0, 0, 8, 0, 8, 0, 0, 8, 0, 8, 0, 480, 10);
        else
            GL_BACKEND.draw_flat_triangle(0, 0, 8, 0, 0, 8, 0x7FFF);
        const bool left = s_pc_valid || s_pq_valid || s_pz_valid || s_projected_uv_valid;
        EXPECT_EQ(!left, c.consumed) << "ready " << c.ready << " textured " << c.textured;
        s_pc_valid = s_pq_valid = s_pz_valid = 0;
        s_projected_uv_valid = 0;
    }
}

// A flat rectangle across the current wide target's whole native width
// clears the wide surface's band, margins included, in the rows it covers;
// one pixel narrower it is an ordinary rectangle.
TEST_F(GlGeometry, AFullWidthFlatRectangleClearsTheWideSurfacesBand)
{
    init_at(1);
    reset_state(GL_BACKEND);
    g_wide_w = 448, g_wide_off = 64;
    const GLuint fbo = wide_fbo_for(0);
    ASSERT_NE(fbo, 0u);
    g_wide_cur = fbo, g_wide_cur_base = 0;
    auto wide_row = [fbo](int y) {
        std::vector<uint32_t> px(448);
        p_glBindFramebuffer(GL_READ_FRAMEBUFFER, fbo);
        glReadPixels(0, y, 448, 1, GL_RGBA, GL_UNSIGNED_BYTE, px.data());
        p_glBindFramebuffer(GL_READ_FRAMEBUFFER, 0);
        return px;
    };
    GL_BACKEND.draw_flat_rect(0, 10, 319, 20, 0x7FFF);
    flush_flat_at(1);
    EXPECT_EQ(wide_row(15)[0] & 0xFFFFFF, 0u) << "one pixel narrower";
    GL_BACKEND.draw_flat_rect(0, 10, 320, 20, 0x001F);
    EXPECT_EQ(s_fb_n, 0) << "drawn at once";
    for (const int y : {10, 29}) {
        const std::vector<uint32_t> row = wide_row(y);
        EXPECT_EQ(row[0] & 0xFFFFFF, 0x0000F8u) << "row " << y;
        EXPECT_EQ(row[447] & 0xFFFFFF, 0x0000F8u) << "row " << y;
    }
    EXPECT_EQ(wide_row(30)[0] & 0xFFFFFF, 0u);
    EXPECT_EQ(wide_row(9)[447] & 0xFFFFFF, 0u);
    wide_free_all();
    g_wide_w = g_wide_off = 0;
}

}  // namespace
