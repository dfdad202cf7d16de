// Textured primitives through GL_BACKEND's slots on llvmpipe at 1x, read
// back through the raw VRAM texture and compared with the software
// rasteriser over the same picture: 4-bit, 8-bit and 15-bit pages through
// their CLUTs, texel 0 left out and 0x8000 drawn, texture windows, raw and
// modulated sprites and triangles, the four semi-transparency modes over a
// mix of opaque and STP texels, and dithering. Also the per-primitive
// decisions the batch carries: UV bounds of flipped sprites, the batch-full
// reason, the dither flag.
//
// The software table writes the set-mask flag alone as a textured pixel's
// bit 15; the GPU writes the console's, the texel's STP bit or set-mask, so
// the pictures are compared without bit 15 and the GPU's is checked on its
// own.
#include <gtest/gtest.h>

#include <cstdint>
#include <cstring>
#include <vector>

#include "enhance/widescreen.h"
#include "mods/mod_texture_banks.h"
#include "render/gl/gl_texture_banks.h"
#include "runtime/core/psx_memory.h"
#include "runtime/gpu/gpu.h"
#include "runtime/gpu/gpu_renderer.h"
#include "render/gl/gl_internal.h"
#include "tests/render/gl_draw.h"

namespace {

using kv_gl_test::diff;
using kv_gl_test::Diff;
using kv_gl_test::k_vram_words;

// Pages: a 4-bit one at (640, 0), an 8-bit one at (768, 0), a 15-bit one at
// (512, 256); CLUTs at rows 480 (16 entries) and 490 (256 entries).
constexpr uint32_t k_page4 = 10, k_page8 = 12 | 1u << 7, k_page15 = 8 | 0x10 | 2u << 7;
constexpr int k_clut4_y = 480, k_clut8_y = 490;

// The CLUT entries: index 0 is transparent, 1 is black with STP, the rest
// alternate opaque and STP colours.
uint16_t clut_entry(int i)
{
    if (i == 0)
        return 0;
    if (i == 1)
        return 0x8000;
    const uint16_t c = uint16_t((i * 0x0C63 + 0x1084) & 0x7FFF);
    return c ? uint16_t(c | (i & 1 ? 0x8000 : 0)) : 0x0421;
}

// A background of mid colours (bit 15 clear) to blend with, the three pages
// and their CLUTs.
std::vector<uint16_t> textured_vram()
{
    std::vector<uint16_t> v(k_vram_words);
    for (int y = 0; y < 512; y++)
        for (int x = 0; x < 1024; x++)
            v[size_t(y) * 1024 + x] = uint16_t(((x / 3) & 31) | ((y / 2) & 31) << 5 | (((x + y) / 5) & 31) << 10);
    // 4-bit texels: every index along a row, shifted per row.
    for (int y = 0; y < 256; y++)
        for (int w = 0; w < 64; w++) {
            uint16_t word = 0;
            for (int k = 0; k < 4; k++)
                word |= uint16_t(((w * 4 + k + y) & 15) << (4 * k));
            v[size_t(y) * 1024 + 640 + w] = word;
        }
    // 8-bit texels.
    for (int y = 0; y < 256; y++)
        for (int w = 0; w < 128; w++)
            v[size_t(y) * 1024 + 768 + w] =
                uint16_t(((w * 2 + y * 3) & 255) | (((w * 2 + 1 + y * 7) & 255) << 8));
    // 15-bit texels, some 0 and some 0x8000.
    for (int y = 0; y < 256; y++)
        for (int x = 0; x < 256; x++)
            v[size_t(256 + y) * 1024 + 512 + x] = clut_entry((x * 7 + y * 13) & 255);
    for (int i = 0; i < 16; i++)
        v[size_t(k_clut4_y) * 1024 + i] = clut_entry(i);
    for (int i = 0; i < 256; i++)
        v[size_t(k_clut8_y) * 1024 + i] = clut_entry(i);
    return v;
}

class GlTextured : public kv_gl_test::GlDraw {
protected:
    void SetUp() override
    {
        GlDraw::SetUp();
        init_at(1);
        start = textured_vram();
    }

    // The script on both tables; every word differing in colour is a
    // failure.
    void expect_same(const kv_gl_test::Script& script, const char* what)
    {
        both(start, script);
        const Diff d = diff(gl_picture, sw_vram, true);
        EXPECT_EQ(d.count, 0) << what << d.first;
    }

    std::vector<uint16_t> start;
};

uint16_t at(const std::vector<uint16_t>& v, int x, int y) { return v[size_t(y) * 1024 + x]; }

TEST_F(GlTextured, RawAndModulatedSpritesOfEachDepthArePixelIdentical)
{
    struct Case {
        const char* what;
        uint32_t page;
        int clut_y;
        int raw;
        int r, g, b;
    };
    const Case cases[] = {
        {"raw 4-bit", k_page4, k_clut4_y, 1, 128, 128, 128},
        {"modulated 4-bit", k_page4, k_clut4_y, 0, 200, 90, 128},
        {"white 4-bit (doubled, clamped)", k_page4, k_clut4_y, 0, 255, 255, 255},
        {"raw 8-bit", k_page8, k_clut8_y, 1, 128, 128, 128},
        {"modulated 8-bit", k_page8, k_clut8_y, 0, 60, 128, 250},
        {"raw 15-bit", k_page15, 0, 1, 128, 128, 128},
        {"modulated 15-bit", k_page15, 0, 0, 128, 40, 255},
    };
    for (const Case& c : cases)
        expect_same(
            [&c](const GrBackend& b) {
                b.set_color_modulation(c.r, c.g, c.b, c.raw);
                b.draw_textured_rect(10, 10, 64, 40, 0, 0, 0, c.clut_y, c.page);
                b.draw_textured_rect(100, 10, 33, 17, 200, 230, 0, c.clut_y, c.page);
                // Flipped along x, along y, and both.
                b.draw_textured_rect(10, 60, 20, 20, 16, 0, 0, c.clut_y, c.page | 0x1000);
                b.draw_textured_rect(40, 60, 20, 20, 0, 16, 0, c.clut_y, c.page | 0x2000);
                b.draw_textured_rect(70, 60, 20, 20, 30, 30, 0, c.clut_y, c.page | 0x3000);
                b.draw_textured_rect_scaled(100, 60, 40, 30, 0, 0, 20, 15, 0, c.clut_y, c.page);
            },
            c.what);
}

TEST_F(GlTextured, TexelZeroIsLeftOutAndBlackWithStpIsDrawn)
{
    both(start, [](const GrBackend& b) {
        b.set_color_modulation(128, 128, 128, 1);
        // Row 0 of the 4-bit page: indices 0, 1, 2, ... at u 0, 1, 2, ...
        b.draw_textured_rect(200, 100, 4, 1, 0, 0, 0, k_clut4_y, k_page4);
    });
    EXPECT_EQ(at(gl_picture, 200, 100), at(start, 200, 100)) << "index 0 is transparent";
    EXPECT_EQ(at(gl_picture, 201, 100), 0x8000) << "black with STP is drawn, its mask bit set";
    EXPECT_EQ(at(gl_picture, 202, 100), clut_entry(2));
    EXPECT_EQ(at(gl_picture, 203, 100), clut_entry(3)) << "an STP texel's mask bit";
    EXPECT_EQ(diff(gl_picture, sw_vram, true).count, 0);
}

// B - F on a known background: each channel of the background less the
// texel's, clamped at 0, only where the texel has STP; the others are drawn
// as they are.
TEST_F(GlTextured, SubtractiveBlendingGivesExactValues)
{
    std::vector<uint16_t> v = start;
    for (int x = 0; x < 16; x++)
        v[size_t(300) * 1024 + 300 + x] = uint16_t(20 | 10 << 5 | 31 << 10);
    start = v;
    both(start, [](const GrBackend& b) {
        b.set_color_modulation(128, 128, 128, 1);
        b.set_semi_transparency(1, 2);
        b.draw_textured_rect(300, 300, 16, 1, 0, 0, 0, k_clut4_y, k_page4);
    });
    for (int i = 1; i < 16; i++) {
        const uint16_t t = clut_entry(i), bg = uint16_t(20 | 10 << 5 | 31 << 10);
        uint16_t want = t;
        if (t & 0x8000) {
            want = 0x8000;
            for (int s = 0; s <= 10; s += 5)
                want |= uint16_t(std::max(int((bg >> s) & 31) - int((t >> s) & 31), 0) << s);
        }
        EXPECT_EQ(at(gl_picture, 300 + i, 300), want) << "index " << i;
    }
    EXPECT_EQ(diff(gl_picture, sw_vram, true).count, 0);
}

// Each layer blends with what the surface holds. The layers do not overlap:
// the 8-bit surface keeps the fraction a blend of modes 0 and 3 leaves
// below the 5-bit step (packing drops it), and a second blend over the same
// pixel would start from it.
TEST_F(GlTextured, EachSemiTransparencyModeAgreesWithSoftware)
{
    for (int mode = 0; mode < 4; mode++)
        for (int check = 0; check < 2; check++)
            expect_same(
                [mode, check](const GrBackend& b) {
                    b.set_semi_transparency(1, mode);
                    b.set_color_modulation(128, 128, 128, 1);
                    b.draw_textured_rect(10, 10, 64, 32, 0, 0, 0, k_clut4_y, k_page4);
                    b.set_color_modulation(170, 100, 240, 0);
                    b.draw_textured_rect(80, 10, 64, 32, 5, 9, 0, k_clut8_y, k_page8);
                    b.set_mask_bits(1, check);
                    b.draw_textured_rect(150, 10, 64, 32, 3, 1, 0, 0, k_page15);
                    b.draw_textured_triangle(10, 100, 0, 0, 90, 110, 60, 0, 30, 170, 0, 60, 0, k_clut4_y, k_page4);
                    b.draw_shaded_textured_triangle(150, 100, 0, 0, 0x808080, 230, 110, 60, 0, 0x4080FF, 170, 170,
                                                    0, 60, 0xFF8040, 0, k_clut8_y, k_page8, 1);
                    b.set_mask_bits(0, 0);
                },
                mode == 0 ? "mode 0" : mode == 1 ? "mode 1" : mode == 2 ? "mode 2" : "mode 3");
}

TEST_F(GlTextured, TexturedTrianglesAgreeWithSoftware)
{
    // Every kind of edge and texture direction: growing and shrinking u and
    // v, rotated, mirrored, magnified and minified, and steep.
    struct T {
        int x[3], y[3], u[3], v[3];
    };
    const T tris[] = {
        {{10, 90, 10}, {10, 10, 90}, {0, 80, 0}, {0, 0, 80}},
        {{100, 180, 100}, {10, 10, 90}, {80, 0, 80}, {80, 80, 0}},
        {{200, 300, 230}, {20, 40, 120}, {5, 60, 20}, {3, 10, 70}},
        {{10, 200, 60}, {120, 140, 250}, {0, 40, 10}, {0, 4, 30}},
        {{300, 320, 250}, {150, 260, 200}, {250, 255, 200}, {10, 100, 60}},
        {{400, 401, 480}, {10, 200, 100}, {0, 1, 100}, {0, 190, 90}},
        // Small, with steep gradients: the plane's integer steps, not the
        // interpolation's float rounding, pick the texel.
        {{507, 524, 504}, {46, 6, 50}, {57, 189, 195}, {83, 5, 10}},
        {{523, 537, 501}, {150, 157, 143}, {194, 207, 101}, {27, 236, 119}},
        // v grows toward the bottom edge, and the last row's value rounds up
        // to the edge's own texel (67.07): no bound may leave it out.
        {{156, 142, 151}, {106, 106, 99}, {109, 95, 95}, {67, 67, 64}},
    };
    for (int shaded = 0; shaded < 2; shaded++)
        expect_same(
            [&tris, shaded](const GrBackend& b) {
                b.set_color_modulation(150, 120, 90, 0);
                for (const T& t : tris) {
                    for (const uint32_t page : {k_page4, k_page8, k_page15}) {
                        const int clut_y = page == k_page4 ? k_clut4_y : k_clut8_y;
                        if (shaded)
                            b.draw_shaded_textured_triangle(t.x[0], t.y[0], t.u[0], t.v[0], 0x808080, t.x[1],
                                                            t.y[1], t.u[1], t.v[1], 0x2080F0, t.x[2], t.y[2],
                                                            t.u[2], t.v[2], 0xF04010, 0, clut_y, page, 0);
                        else
                            b.draw_textured_triangle(t.x[0], t.y[0], t.u[0], t.v[0], t.x[1], t.y[1], t.u[1],
                                                     t.v[1], t.x[2], t.y[2], t.u[2], t.v[2], 0, clut_y, page);
                    }
                }
            },
            shaded ? "shaded" : "flat");
}

// The window replaces the masked bits of u and v by the offset's; the UV
// bounds do not apply then.
TEST_F(GlTextured, TextureWindowsWithOffsetsAgreeWithSoftware)
{
    for (const uint32_t window : {0x00000421u, 0x000C6063u, 0x000F8000u | 3u, 0x0001FC1Fu})
        expect_same(
            [window](const GrBackend& b) {
                b.set_texture_window(window);
                b.set_color_modulation(128, 128, 128, 1);
                b.draw_textured_rect(10, 10, 100, 80, 7, 3, 0, k_clut4_y, k_page4);
                b.draw_textured_rect(120, 10, 100, 80, 0, 0, 0, k_clut8_y, k_page8);
                b.draw_textured_triangle(10, 100, 0, 0, 200, 110, 190, 0, 40, 250, 0, 150, 0, k_clut4_y, k_page4);
                b.draw_textured_rect(230, 10, 64, 64, 30, 30, 0, 0, k_page15 | 0x3000);
            },
            "window");
}

// A CLUT on the last row and reaching past the last column wraps inside
// VRAM instead of reading past it.
TEST_F(GlTextured, ACLUTAtTheEdgeOfVramStaysInside)
{
    for (int i = 0; i < 256; i++)
        start[size_t(511) * 1024 + (1008 + i) % 1024] = clut_entry(i);
    expect_same(
        [](const GrBackend& b) {
            b.set_color_modulation(128, 128, 128, 1);
            b.draw_textured_rect(10, 10, 128, 20, 0, 0, 1008, 511, k_page8);
            b.draw_textured_rect(10, 40, 64, 20, 0, 0, 1008, 511, k_page4);
        },
        "edge CLUT");
}

TEST_F(GlTextured, DitheredTexturedTrianglesMatchTheSoftwareRasteriser)
{
    for (int shaded = 0; shaded < 2; shaded++)
        expect_same(
            [shaded](const GrBackend& b) {
                b.set_dither(1);
                b.set_color_modulation(100, 140, 170, 0);
                if (shaded)
                    b.draw_shaded_textured_triangle(10, 10, 0, 0, 0x203040, 250, 20, 120, 0, 0xF0C080, 40, 200, 0,
                                                    120, 0x80FF10, 0, k_clut8_y, k_page8, 0);
                else
                    b.draw_textured_triangle(10, 10, 0, 0, 250, 20, 120, 0, 40, 200, 0, 120, 0, k_clut8_y,
                                             k_page8);
                // Sprites and raw texels are never dithered.
                b.draw_textured_rect(300, 10, 64, 64, 0, 0, 0, k_clut4_y, k_page4);
                b.set_color_modulation(128, 128, 128, 1);
                b.draw_textured_triangle(300, 100, 0, 0, 400, 100, 90, 0, 300, 200, 0, 90, 0, k_clut4_y, k_page4);
            },
            shaded ? "shaded" : "flat");
}

// The dither flag (a_semi + 8) is set only for modulated triangles with the
// draw mode's bit while dithering is on at all.
TEST_F(GlTextured, TheDitherFlagIsSetOnlyWhenDitheringApplies)
{
    reset_state(GL_BACKEND);
    struct Case {
        int dithering, bit, raw;
        bool rect, flagged;
    };
    const Case cases[] = {{1, 1, 0, false, true},  {2, 1, 0, false, true},  {0, 1, 0, false, false},
                          {1, 0, 0, false, false}, {1, 1, 1, false, false}, {1, 1, 0, true, false}};
    for (const Case& c : cases) {
        gl_renderer_set_dithering(c.dithering);
        GL_BACKEND.set_dither(c.bit);
        flush_tex_at(1);
        if (c.rect) {
            GL_BACKEND.set_color_modulation(100, 100, 100, c.raw);
            GL_BACKEND.draw_textured_rect(0, 0, 8, 8, 0, 0, 0, k_clut4_y, k_page4);
        } else {
            GL_BACKEND.draw_shaded_textured_triangle(0, 0, 0, 0, 0x808080, 8, 0, 8, 0, 0x404040, 0, 8, 0, 8,
                                                     0x202020, 0, k_clut4_y, k_page4, c.raw);
        }
        ASSERT_GE(s_tb_n, 3);
        for (int i = 0; i < s_tb_n; i++)
            EXPECT_EQ(s_tb[i].semi >= 8.0f, c.flagged)
                << "dithering " << c.dithering << " bit " << c.bit << " raw " << c.raw << " rect " << c.rect;
    }
    flush_tex_at(1);
}

TEST_F(GlTextured, SpriteBoundsAndTheBatchFullReason)
{
    reset_state(GL_BACKEND);
    GL_BACKEND.set_color_modulation(128, 128, 128, 1);
    flush_tex_at(1);
    struct Case {
        int u, w;
        uint32_t flip;
        float lo, hi;
    };
    // A sprite 16 wide from u 0 samples 0..15; flipped from u 16 (the slot
    // hands u + 1 = 17 down to 1) 16..1.
    for (const Case& c : {Case{0, 16, 0, 0.0f, 15.0f}, Case{15, 16, 0x1000, 1.0f, 16.0f},
                          Case{250, 16, 0, 0.0f, 255.0f}}) {
        GL_BACKEND.draw_textured_rect(0, 0, c.w, 4, c.u, 0, 0, k_clut4_y, k_page4 | c.flip);
        ASSERT_EQ(s_tb_n, 6);
        EXPECT_EQ(s_tb[0].limits[0], c.lo) << c.u;
        EXPECT_EQ(s_tb[0].limits[2], c.hi) << c.u;
        flush_tex_at(1);
    }

    // 2730 triangles fill the batch; the next one flushes it for reason 6.
    uint64_t before[9], after[9];
    gl_renderer_batch_diag(before);
    for (int i = 0; i < 2730; i++)
        GL_BACKEND.draw_textured_triangle(0, 0, 0, 0, 4, 0, 4, 0, 0, 4, 0, 4, 0, k_clut4_y, k_page4);
    EXPECT_EQ(s_tb_n, 8190);
    gl_renderer_batch_diag(after);
    EXPECT_EQ(after[1 + 6], before[1 + 6]);
    GL_BACKEND.draw_textured_triangle(0, 0, 0, 0, 4, 0, 4, 0, 0, 4, 0, 4, 0, k_clut4_y, k_page4);
    EXPECT_EQ(s_tb_n, 3);
    gl_renderer_batch_diag(after);
    EXPECT_EQ(after[1 + 6], before[1 + 6] + 1);
    EXPECT_EQ(after[0], before[0] + 1);
    flush_tex_at(1);
}

// Textured and untextured primitives interleaved keep their order, and a
// texture drawn by the GPU just before is sampled as drawn.
TEST_F(GlTextured, DrawOrderAndSamplingWhatWasJustDrawn)
{
    expect_same(
        [](const GrBackend& b) {
            b.set_color_modulation(128, 128, 128, 1);
            b.draw_flat_rect(10, 10, 50, 50, 0x001F);
            b.draw_textured_rect(20, 20, 30, 30, 0, 0, 0, k_clut4_y, k_page4);
            b.draw_flat_triangle(25, 25, 45, 25, 25, 45, 0x7C00);
            // Into the 15-bit page, then sampled from it.
            b.draw_flat_rect(512, 256, 16, 16, 0x03E0);
            b.draw_textured_rect(100, 100, 32, 32, 0, 0, 0, 0, k_page15);
            // Into a CLUT no primitive used yet, then sampled through it (the
            // software rasteriser's CLUT cache loads it then).
            b.draw_flat_rect(0, 470, 16, 1, 0x7FFF);
            b.draw_flat_rect(4, 470, 4, 1, 0x001F);
            b.draw_textured_rect(150, 100, 32, 32, 0, 0, 0, 470, k_page4);
        },
        "order");
}

// An opaque sprite without set-mask marks its STP texels' pixels in colour
// alpha only; turning check-mask on rebuilds the stencil from it, so a later
// draw leaves exactly those pixels.
TEST_F(GlTextured, StpTexelsSetTheMaskBitThatCheckMaskThenTests)
{
    const uint16_t red = 0x001F;
    both(start, [red](const GrBackend& b) {
        b.set_color_modulation(128, 128, 128, 1);
        b.draw_textured_rect(300, 200, 16, 1, 0, 0, 0, k_clut4_y, k_page4);
        b.set_mask_bits(0, 1);
        b.draw_flat_rect(300, 200, 16, 1, red);
        b.set_mask_bits(0, 0);
    });
    for (int i = 0; i < 16; i++) {
        const uint16_t texel = clut_entry(i);
        EXPECT_EQ(at(gl_picture, 300 + i, 200), texel & 0x8000 ? texel : red) << "index " << i;
    }
}

// ---- mod texture banks ---------------------------------------------------------------------------

int s_resolved = 0;
void define_bank5(uint64_t, int32_t*, int32_t*)
{
    s_resolved++;
    const std::vector<uint16_t> red(16 * 16, 0x001F);
    psx_mod_define_texture_bank(5, 16, 16, red.data());
}

TEST_F(GlTextured, ASelectedBankIsTheTextureOfTheNextDrawAndIsMadeOnce)
{
    psx_mod_set_texture_bank_resolver(define_bank5);
    const uint32_t page15 = 2u << 7;  // 15-bit texels from VRAM (0, 0), all 0 here: transparent
    const std::vector<uint16_t> blank(kv_gl_test::k_vram_words, 0);
    // The high 16 bits of an id are not the bank's.
    ASSERT_EQ(gl_renderer_select_texture_bank(0x10005), 1);
    EXPECT_EQ(s_resolved, 1) << "an unknown bank is offered to the plugin";
    const GLuint made = s_selected_bank_tex;
    ASSERT_NE(made, 0u);
    std::vector<uint16_t> out = gl_only(blank, [](const GrBackend& b) {
        b.set_color_modulation(128, 128, 128, 1);
        b.draw_textured_rect(100, 100, 16, 16, 0, 0, 0, 0, page15);
    });
    EXPECT_EQ(at(out, 100, 100), 0x001F);
    EXPECT_EQ(at(out, 115, 115), 0x001F);

    ASSERT_EQ(gl_renderer_select_texture_bank(0), 1);
    EXPECT_EQ(s_selected_bank_tex, 0u);
    out = gl_only(blank, [](const GrBackend& b) {
        b.set_color_modulation(128, 128, 128, 1);
        b.draw_textured_rect(100, 100, 16, 16, 0, 0, 0, 0, page15);
    });
    EXPECT_EQ(at(out, 100, 100), 0) << "VRAM's transparent texels again";

    ASSERT_EQ(gl_renderer_select_texture_bank(5), 1);
    EXPECT_EQ(s_selected_bank_tex, made) << "the second selection makes no texture";
    EXPECT_EQ(gl_renderer_select_texture_bank_live_clut(5), 1);
    EXPECT_EQ(s_selected_bank_live_clut, 1);
    EXPECT_EQ(gl_renderer_select_texture_bank_live_clut(6), 0) << "no such bank";
    EXPECT_EQ(s_selected_bank_live_clut, 0) << "a failed selection clears the live palette";

    // HD-native authority keeps banks out even with the texture made.
    s_hd_native_authority = 1;
    EXPECT_EQ(gl_renderer_texture_banks_supported(), 0);
    EXPECT_EQ(gl_renderer_select_texture_bank(5), 0);
    s_hd_native_authority = 0;
    EXPECT_EQ(gl_renderer_texture_banks_supported(), 1);
    // The mod API answers for the back end in use.
    EXPECT_EQ(psx_mod_texture_banks_supported(), 0) << "the software back end draws no banks";
    gr_set_backend(GR_BACKEND_OPENGL);
    EXPECT_EQ(psx_mod_texture_banks_supported(), 1);
    gr_set_backend(GR_BACKEND_SOFTWARE);
    gl_renderer_select_texture_bank(0);
    psx_mod_set_texture_bank_resolver(nullptr);
}

// ---- banks named by GPU packets ----------------------------------------------------------------

// The GPU on the OpenGL back end at 1x over 16 x 16 words of 0x3333 at
// (0, 0), a 4-bit page whose texels are all index 3, and a CLUT at (0, 480): 0 transparent, 1 green,
// 2 red, 3 blue. Bank 9 (left half index 1, right half index 2) holds
// 4-bit texels of its own; a bank smaller than VRAM reads 0 at the CLUT's
// place, so a sprite drawn with the bank's palette would show nothing.
class GlBankPackets : public kv_gl_test::GlDraw {
protected:
    static constexpr uint16_t k_green = 0x03E0, k_red = 0x001F, k_blue = 0x7C00;
    static constexpr uint32_t k_clut_word = (480u * 64u) << 16;

    void SetUp() override
    {
        GlDraw::SetUp();
        testing::internal::CaptureStdout();
        gr_set_backend(GR_BACKEND_OPENGL);
        testing::internal::GetCapturedStdout();
        gpu_init();
        init_at(1);
        gp0({0xE3000000u, 0xE4000000u | (511u << 10) | 1023u, 0xE5000000u, 0xE1000000u});
        gp0({0xA0000000u, 480u << 16, (1u << 16) | 16u, uint32_t(k_green) << 16, k_blue << 16 | k_red, 0, 0, 0, 0, 0,
             0});
        gp0({0xA0000000u, 0, (16u << 16) | 16u});
        for (int i = 0; i < 128; i++)
            gp0({0x33333333u});
        std::vector<uint16_t> halves(16 * 16, 0x1111);
        for (int row = 0; row < 16; row++)
            for (int w = 2; w < 4; w++)
                halves[size_t(row) * 16 + w] = 0x2222;
        ASSERT_EQ(psx_mod_define_texture_bank(9, 16, 16, halves.data()), 1);
    }
    void TearDown() override
    {
        gpu_ws_bg2d_set_host_arena(0, 0);
        gr_set_backend(GR_BACKEND_SOFTWARE);
        GlDraw::TearDown();
    }
    static void gp0(std::initializer_list<uint32_t> words, uint32_t source = 0xFFFFFFFFu)
    {
        gpu_set_gp0_source(source);
        for (uint32_t w : words)
            gpu_write_gp0(w);
        gpu_set_gp0_source(0xFFFFFFFFu);
    }
    // Guest words at addr, then the command of the first n of them from there.
    static void send(uint32_t addr, const std::vector<uint32_t>& words, size_t n)
    {
        for (size_t i = 0; i < words.size(); i++)
            psx_write_word(addr + 4 * uint32_t(i), words[i]);
        gpu_set_gp0_source(addr);
        for (size_t i = 0; i < n; i++)
            gpu_write_gp0(words[i]);
        gpu_set_gp0_source(0xFFFFFFFFu);
    }
    // The picture, colour bits only; the area around (96, 96) cleared first
    // by clear().
    std::vector<uint16_t> picture()
    {
        std::vector<uint16_t> out(kv_gl_test::k_vram_words);
        GL_BACKEND.vram_transfer_out(0, 0, 1024, 512, out.data());
        for (uint16_t& w : out)
            w &= 0x7FFF;
        return out;
    }
    static void clear() { gp0({0x02000000u, (96u << 16) | 96u, (64u << 16) | 64u}); }
};

// Host packets are 32-byte slots: the command, its view x (16-bit form:
// the high half free), two paddings and the tag word, whose 16-bit form
// is the sprite's and whose bit 31 mirrors it.
TEST_F(GlBankPackets, AHostSpriteNamingABankDrawsItWithVramsPaletteMirroredWhenTagged)
{
    constexpr uint32_t base = 0x80040000u, command = base + 4 + 32;
    gpu_ws_bg2d_set_host_arena(base, 32 * 4);
    constexpr uint32_t tag16 = 0x5A334248u, tag32 = 0x5A334247u;
    struct Case {
        const char* what;
        uint32_t view_x, tag;
        uint16_t left, right;  // at (100, 100) and (115, 100)
    } cases[] = {
        {"bank 9", 9u << 16, tag16, k_green, k_red},
        {"bank 9 mirrored", 9u << 16, tag16 | 0x80000000u, k_red, k_green},
        {"no bank: VRAM's texels", 0, tag16, k_blue, k_blue},
        {"an unknown bank draws nothing", 77u << 16, tag16, 0, 0},
        {"the 32-bit form names no bank", 9u << 16, tag32, k_blue, k_blue},
    };
    for (const Case& c : cases) {
        clear();
        send(command, {0x7D000000u, (100u << 16) | 100u, k_clut_word, c.view_x, 0, 0, c.tag}, 3);
        const std::vector<uint16_t> out = picture();
        EXPECT_EQ(at(out, 100, 100), c.left) << c.what;
        EXPECT_EQ(at(out, 115, 115), c.right) << c.what;
        EXPECT_EQ(at(out, 116, 100), 0) << c.what << ": 16 x 16, no wider";
        EXPECT_EQ(s_selected_bank_tex, 0u) << c.what << ": the selection lasts one sprite";
        EXPECT_EQ(s_selected_bank_live_clut, 0) << c.what;
    }
    // The same packet outside a host slot is the game's own sprite.
    clear();
    send(command + 4, {0x7D000000u, (100u << 16) | 100u, k_clut_word, 9u << 16, 0, 0, tag16}, 3);
    EXPECT_EQ(at(picture(), 100, 100), k_blue);
}

// A shaded textured triangle in packet memory names its bank in the spare
// high bytes of its second and third colours; behind its 36 bytes it may
// carry precise positions and perspective weights, which place it. Its
// palette would come from the bank too: a 15-bit page here, bank 12 green,
// VRAM's page 0x3333.
TEST_F(GlBankPackets, APacketTriangleIsDrawnFromItsBankAtItsPrecisePositions)
{
    const std::vector<uint16_t> green(16 * 16, k_green);
    ASSERT_EQ(psx_mod_define_texture_bank(12, 16, 16, green.data()), 1);
    constexpr uint16_t k_vram_texel = 0x3333;
    const uint32_t region = psx_mod_alloc_texture_packet_memory(80, 16);
    ASSERT_NE(region, 0u);
    auto f = [](float v) {
        uint32_t w;
        std::memcpy(&w, &v, 4);
        return w;
    };
    // Integer vertices (100, 100), (104, 100), (100, 104); precise ones
    // reach (140, 100) and (100, 140).
    auto packet = [&](uint32_t bank, bool precise) {
        return std::vector<uint32_t>{0x35808080u,
                                     (100u << 16) | 100u,
                                     k_clut_word,
                                     (bank & 0xFFu) << 24 | 0x808080u,
                                     (100u << 16) | 104u,
                                     (2u << 7) << 16 | 0x0Fu,
                                     (bank >> 8) << 24 | 0x808080u,
                                     (104u << 16) | 100u,
                                     0x00000F00u,
                                     precise ? 0x48545031u : 0u,
                                     f(1.0f),
                                     f(1.0f),
                                     f(1.0f),
                                     f(100.0f),
                                     f(100.0f),
                                     f(140.0f),
                                     f(100.0f),
                                     f(100.0f),
                                     f(140.0f)};
    };
    struct Case {
        const char* what;
        uint32_t bank;
        bool precise;
        uint16_t near, far;  // at (101, 101) and (110, 110)
    } cases[] = {
        {"bank 12, precise", 12, true, k_green, k_green},
        {"bank 12, no precise form", 12, false, k_green, 0},
        {"an unknown bank draws nothing", 11, true, 0, 0},
        {"no bank: VRAM's texels, integer vertices", 0, true, k_vram_texel, 0},
    };
    for (const Case& c : cases) {
        clear();
        send(region, packet(c.bank, c.precise), 9);
        const std::vector<uint16_t> out = picture();
        EXPECT_EQ(at(out, 101, 101), c.near) << c.what;
        EXPECT_EQ(at(out, 110, 110), c.far) << c.what;
        EXPECT_EQ(s_selected_bank_tex, 0u) << c.what;
    }
    // The same triangle outside packet memory is the game's own.
    clear();
    send(0x80050000u, packet(12, true), 9);
    EXPECT_EQ(at(picture(), 101, 101), k_vram_texel);
    // The drawing offset moves the precise positions as it moves the vertices.
    for (uint32_t dx : {8u, 0u}) {
        gp0({0xE5000000u | dx});
        clear();
        send(region, packet(12, true), 9);
        EXPECT_EQ(at(picture(), 109, 135), dx ? k_green : 0) << "offset " << dx;
    }
    // The software back end draws no bank: the triangle is left out.
    gr_set_backend(GR_BACKEND_SOFTWARE);
    const uint16_t* cpu = gpu_get_vram();
    clear();
    send(region, packet(12, true), 9);
    EXPECT_EQ(cpu[101 * 1024 + 101] & 0x7FFF, 0) << "no bank in software";
    send(region, packet(0, true), 9);
    EXPECT_EQ(cpu[101 * 1024 + 101] & 0x7FFF, k_vram_texel) << "what the software back end does draw";
}

TEST(GlRendererSwitches, AblationTakesOnlyItsFourModes)
{
    EXPECT_EQ(gl_renderer_set_ws_ablate(3), 3);
    EXPECT_EQ(gl_renderer_get_ws_ablate(), 3);
    EXPECT_EQ(gl_renderer_set_ws_ablate(4), 0);
    EXPECT_EQ(gl_renderer_set_ws_ablate(-1), 0);
    EXPECT_EQ(gl_renderer_get_ws_ablate(), 0);
    EXPECT_EQ(gl_renderer_set_wide_fast(7), 1);
    EXPECT_EQ(gl_renderer_set_wide_fast(0), 0) << "and off again for the tests after";
    EXPECT_EQ(gl_renderer_texture_banks_supported(), 0) << "no pipeline, no banks";
}

}  // namespace

namespace {

// A batch of nearest texels draws with a variant of the textured program
// that leaves the filters out; settings written into the full program
// between batches (dithering, the blending basis, the filter) reach it. The
// same script with every draw on the full program gives the same words.
TEST_F(GlTextured, AVariantProgramDrawsWhatTheFullProgramDraws)
{
    const kv_gl_test::Script script = [](const GrBackend& b) {
        b.set_dither(1);
        b.set_color_modulation(100, 140, 170, 0);
        b.draw_shaded_textured_triangle(10, 10, 0, 0, 0x203040, 250, 20, 120, 0, 0xF0C080, 40, 200, 0, 120,
                                        0x80FF10, 0, k_clut8_y, k_page8, 0);
        gl_renderer_set_dithering(2);
        b.set_semi_transparency(1, 1);
        b.draw_textured_triangle(200, 100, 0, 0, 400, 110, 120, 0, 220, 300, 0, 120, 0, k_clut4_y, k_page4);
        gl_renderer_set_accurate_blending(0);
        b.set_semi_transparency(1, 0);
        b.draw_textured_rect(300, 10, 64, 64, 0, 0, 0, k_clut8_y, k_page8);
        b.set_texture_filter(1);
        b.draw_textured_triangle(420, 200, 0, 0, 620, 210, 60, 0, 440, 400, 0, 60, 0, k_clut8_y, k_page8);
        b.set_texture_filter(0);
        b.draw_textured_triangle(10, 300, 0, 0, 200, 310, 120, 0, 30, 500, 0, 120, 0, k_clut4_y, k_page4);
    };
    const int was = tex_variants_enable(0);
    const std::vector<uint16_t> full = gl_only(start, script);
    gl_renderer_set_dithering(1);
    gl_renderer_set_accurate_blending(1);
    EXPECT_EQ(tex_variants_built(), 0);
    tex_variants_enable(1);
    const std::vector<uint16_t> variants = gl_only(start, script);
    tex_variants_enable(was);
    EXPECT_GE(tex_variants_built(), 2) << "nearest and bilinear batches";
    const Diff d = diff(variants, full, false);
    EXPECT_EQ(d.count, 0) << d.first;
}

}  // namespace

namespace {

// A setting written into the full program between two batches that use the
// same variant reaches the variant: the second batch draws under the new
// value, as it does with every draw on the full program. At 2x the dither
// cell of the output pixel is not the native pixel's.
TEST_F(GlTextured, AWriteToTheFullProgramReachesAVariantAlreadyBuilt)
{
    gl_renderer_shutdown();
    GL_BACKEND.init(vram.data());
    init_at(2);
    struct Case {
        const char* what;
        void (*change)();
        void (*restore)();
    } cases[] = {
        {"the output pixel's dither cell", [] { gl_renderer_set_dithering(2); },
         [] { gl_renderer_set_dithering(1); }},
        {"the plain blending basis", [] { gl_renderer_set_accurate_blending(0); },
         [] { gl_renderer_set_accurate_blending(1); }},
    };
    for (const Case& c : cases) {
        // Two nearest 8-bit batches, modulated, dithered and blended; the
        // change lands between them.
        const auto script = [&c](bool change) {
            return [&c, change](const GrBackend& b) {
                b.set_dither(1);
                b.set_semi_transparency(1, 0);
                b.draw_shaded_textured_triangle(10, 10, 0, 0, 0x203040, 250, 20, 120, 0, 0xF0C080, 40, 200, 0, 120,
                                                0x80FF10, 0, k_clut8_y, k_page8, 0);
                if (change)
                    c.change();
                b.draw_shaded_textured_triangle(300, 10, 0, 0, 0x203040, 540, 20, 120, 0, 0xF0C080, 330, 200, 0,
                                                120, 0x80FF10, 0, k_clut8_y, k_page8, 0);
            };
        };
        const int was = tex_variants_enable(0);
        const std::vector<uint16_t> unchanged = gl_only(start, script(false));
        const std::vector<uint16_t> full = gl_only(start, script(true));
        c.restore();
        ASSERT_GT(diff(unchanged, full, false).count, 0) << c.what << ": the change shows in the picture";
        tex_variants_enable(1);
        const std::vector<uint16_t> variants = gl_only(start, script(true));
        c.restore();
        tex_variants_enable(was);
        EXPECT_EQ(tex_variants_built(), 1) << c.what << ": both batches on one variant";
        const Diff d = diff(variants, full, false);
        EXPECT_EQ(d.count, 0) << c.what << d.first;
    }
}

int s_uniform_reads = 0;
PFNGLGETUNIFORMIVPROC s_real_iv = nullptr;
PFNGLGETUNIFORMFVPROC s_real_fv = nullptr;

void APIENTRY counted_iv(GLuint prog, GLint loc, GLint* v)
{
    s_uniform_reads++;
    s_real_iv(prog, loc, v);
}

void APIENTRY counted_fv(GLuint prog, GLint loc, GLfloat* v)
{
    s_uniform_reads++;
    s_real_fv(prog, loc, v);
}

// Uniform reads through the entry table are counted while it lives.
struct CountUniformReads {
    CountUniformReads()
    {
        s_uniform_reads = 0;
        s_real_iv = p_glGetUniformiv, s_real_fv = p_glGetUniformfv;
        p_glGetUniformiv = counted_iv, p_glGetUniformfv = counted_fv;
    }
    ~CountUniformReads() { p_glGetUniformiv = s_real_iv, p_glGetUniformfv = s_real_fv; }
};

// The full program's values are read back once, when the first variant is
// built; batches after that, with settings changed between them, read
// nothing back.
TEST_F(GlTextured, TheDrawPathReadsNoUniformBackOnceAVariantIsBuilt)
{
    const kv_gl_test::Script script = [](const GrBackend& b) {
        b.set_dither(1);
        b.draw_shaded_textured_triangle(10, 10, 0, 0, 0x203040, 250, 20, 120, 0, 0xF0C080, 40, 200, 0, 120,
                                        0x80FF10, 0, k_clut8_y, k_page8, 0);
        gl_renderer_set_dithering(2);
        b.set_semi_transparency(1, 1);
        b.draw_textured_triangle(200, 100, 0, 0, 400, 110, 120, 0, 220, 300, 0, 120, 0, k_clut4_y, k_page4);
        b.set_texture_filter(1);
        b.draw_textured_triangle(420, 200, 0, 0, 620, 210, 60, 0, 440, 400, 0, 60, 0, k_clut8_y, k_page8);
        b.set_texture_filter(0);
        gl_renderer_set_dithering(1);
        b.draw_textured_rect(300, 10, 64, 64, 0, 0, 0, k_clut8_y, k_page8);
    };
    GLint active = 0;
    p_glGetProgramiv(s_tex_prog, GL_ACTIVE_UNIFORMS, &active);
    std::vector<uint16_t> first, again;
    int first_reads = 0;
    {
        const CountUniformReads count;
        first = gl_only(start, script);
        first_reads = s_uniform_reads;
        s_uniform_reads = 0;
        again = gl_only(start, script);
    }
    EXPECT_GE(tex_variants_built(), 2) << "nearest and bilinear batches";
    EXPECT_GT(first_reads, 0) << "the values read back when the first variant is built";
    EXPECT_LE(first_reads, active) << "each uniform once";
    EXPECT_EQ(s_uniform_reads, 0) << "the same batches with the variants built";
    EXPECT_EQ(diff(again, first, false).count, 0);
}

}  // namespace
