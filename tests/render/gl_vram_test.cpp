// VRAM on the GPU, on llvmpipe: CPU writes reach both native images and the
// surface at the internal scale by the next read (nearest blocks, colour
// << 3, the mask bit in alpha and stencil bit 0 alone), a restage makes the
// GPU images the CPU copy, the native-wide slots and the scratch's growth
// keep their limits, and the scale facts describe what was made.
#include <gtest/gtest.h>

#include <cstdlib>
#include <string>
#include <vector>

#include "frontend/savestate_hooks.h"
#include "render/gl/gl_internal.h"
#include "render/gl/gl_renderer.h"
#include "render/gl/gl_scale.h"
#include "tests/render/gl_draw.h"
#include "tests/render/gl_window.h"

namespace {

using kv_gl_test::k_vram_words;
using kv_gl_test::texture;

// Each test starts with a zeroed CPU copy already handed to the back end, but with no GPU images:
// those come with init_at, so a test can fill VRAM or query the renderer before they exist.
class GlVram : public ::testing::Test {
protected:
    void SetUp() override
    {
        ASSERT_NE(kv_gl_test::window(), nullptr) << SDL_GetError();
        // These must go before the context is made, since the scale facts below expect a budget of
        // 2048 and no hires window tiles whatever the shell has set.
        for (const char* v : {"PSX_GL_MAX_DIM", "PSX_GL_VRAM_BUDGET_MB", "PSX_GL_HIRES_WINDOW"})
            unsetenv(v);
        vram.assign(k_vram_words, 0);
        GL_BACKEND.init(vram.data());
    }
    void TearDown() override { gl_renderer_shutdown(); }

    // The scale is requested before the context, so the images are made at that size from the
    // start. A failed init stops only this helper, not the test that called it.
    void init_at(int scale)
    {
        GL_BACKEND.set_scale(scale);
        const kv_gl_test::Init r = kv_gl_test::init_context();
        ASSERT_EQ(r.ok, 1) << r.out;
    }

    // The back end goes on reading this storage through the pointer given to init, so tests write
    // its elements in place; a resize could move it and leave that pointer dangling.
    std::vector<uint16_t> vram;
};

// Every fifth word carries the mask bit; the channels use all 5 bits.
uint16_t pattern(int i)
{
    // 7 and 13 are odd, so red and green step through all 32 values, as blue does counting down.
    // Word 0 has r 0, g 5, b 31 and the mask bit: 0xFCA0. Word 1 has r 7, g 18, b 30: 0x7A47. The
    // sequence repeats after 160 words, which does not divide 1024, so neighbouring VRAM rows
    // differ.
    const int r = (i * 7) & 31, g = (i * 13 + 5) & 31, b = (31 - i) & 31;
    return uint16_t(r | (g << 5) | (b << 10) | (i % 5 == 0 ? 0x8000 : 0));
}

TEST_F(GlVram, AnUploadReadsBackAsNearestBlocksWithTheMaskBitInStencilAlone)
{
    init_at(2);
    constexpr int x = 100, y = 50, w = 16, h = 8, s = 2;
    std::vector<uint16_t> words(w * h);
    for (int i = 0; i < w * h; i++)
        words[i] = pattern(i);
    GL_BACKEND.vram_transfer_in(x, y, w, h, words.data());
    // No flush in between: the read makes the GPU side catch up first.
    std::vector<uint32_t> px(w * s * h * s);
    int ow = 0, oh = 0;
    ASSERT_EQ(gl_renderer_read_display_hires(x, y, w, h, px.data(), int64_t(px.size()), &ow, &oh), w * s * h * s);
    EXPECT_EQ(ow, w * s);
    EXPECT_EQ(oh, h * s);

    std::vector<uint8_t> stencil(px.size()), rgba(px.size() * 4);
    // glReadPixels goes straight to the surface and flushes nothing, so it relies on the display
    // read above having brought the upload in. Positions are in surface pixels, hence the factor
    // s.
    p_glBindFramebuffer(GL_READ_FRAMEBUFFER, s_hr_fbo);
    glPixelStorei(GL_PACK_ALIGNMENT, 1);
    glReadPixels(x * s, y * s, w * s, h * s, GL_STENCIL_INDEX, GL_UNSIGNED_BYTE, stencil.data());
    glReadPixels(x * s, y * s, w * s, h * s, GL_RGBA, GL_UNSIGNED_BYTE, rgba.data());
    glPixelStorei(GL_PACK_ALIGNMENT, 4);
    p_glBindFramebuffer(GL_READ_FRAMEBUFFER, 0);

    int wrong = 0;
    for (int row = 0; row < h * s; row++)
        for (int col = 0; col < w * s; col++) {
            // Integer division gives all four pixels of a 2 x 2 block the same word: row 3, column
            // 5 takes words[1 * 16 + 2], word 18.
            const uint16_t p = words[(row / s) * w + col / s];
            const bool mask = p & 0x8000;
            // Five bits become eight by a plain shift, so 31 gives 0xF8 and not 0xFF. Word 18 has
            // r 30, g 15, b 13 and so 0xFFF07868. Alpha is opaque here even without the mask bit;
            // only the surface's own alpha, checked below, carries it.
            const uint32_t want =
                0xFF000000u | uint32_t((p & 31) << 3) << 16 | uint32_t(((p >> 5) & 31) << 3) << 8 | ((p >> 10) & 31) << 3;
            const size_t i = size_t(row) * w * s + col;
            wrong += px[i] != want;
            wrong += (stencil[i] & 1) != (mask ? 1 : 0);
            wrong += rgba[i * 4 + 3] != (mask ? 255 : 0);
        }
    EXPECT_EQ(wrong, 0);

    // A poke too, read back at once.
    GL_BACKEND.vram_write(x, y, 0x001F);
    // One native pixel is four at 2x, exactly the room offered; the two size outputs may be null.
    ASSERT_GT(gl_renderer_read_display_hires(x, y, 1, 1, px.data(), 4, nullptr, nullptr), 0);
    EXPECT_EQ(px[0], 0xFFF80000u);
    EXPECT_EQ(px[3], 0xFFF80000u);
}

TEST_F(GlVram, ARestageMakesTheGpuImagesTheCpuCopy)
{
    init_at(1);
    // Draining the queue first means the pattern written next can reach the GPU only through the
    // restage.
    gl_renderer_flush_cpu_uploads();
    // What a savestate load leaves in the CPU copy, behind the queue's back.
    for (int i = 0; i < k_vram_words; i++)
        vram[i] = pattern(i);
    // The result tells whether an authority mode is on, not whether the restage worked: the images
    // are checked after this 0, and the same call gives 1 once replacement textures are on.
    EXPECT_EQ(gl_renderer_restage_vram_after_savestate(), 0) << "no authority mode is on";
    EXPECT_EQ(s_up_nrects, 0);
    EXPECT_EQ(texture<uint16_t>(s_raw_tex, GL_RED_INTEGER, GL_UNSIGNED_SHORT, 1), vram);
    const std::vector<uint8_t> colour = texture<uint8_t>(s_up_tex, GL_RGBA, GL_UNSIGNED_BYTE, 4);
    int wrong = 0;
    for (int i = 0; i < k_vram_words; i++) {
        const uint16_t p = vram[i];
        wrong += colour[i * 4] != ((p & 31) << 3) || colour[i * 4 + 1] != (((p >> 5) & 31) << 3) ||
                 colour[i * 4 + 2] != (((p >> 10) & 31) << 3) || colour[i * 4 + 3] != ((p & 0x8000) ? 255 : 0);
    }
    EXPECT_EQ(wrong, 0);

    // Replacement textures keep the CPU copy exact; switching them off
    // again hands the GPU images the whole copy.
    gl_renderer_set_hd_texture_mode(1);
    EXPECT_EQ(s_hd_native_authority, 1);
    EXPECT_EQ(gl_renderer_restage_vram_after_savestate(), 1);
    // Written directly, so no rectangle is queued for it; word 0 was 0xFCA0 until now, and 0x1234
    // shows up only if switching off copies VRAM again.
    vram[0] = 0x1234;
    gl_renderer_set_hd_texture_mode(0);
    EXPECT_EQ(s_hd_native_authority, 0);
    EXPECT_EQ(texture<uint16_t>(s_raw_tex, GL_RED_INTEGER, GL_UNSIGNED_SHORT, 1)[0], 0x1234);

    // Switching on while an upload is open waits for it to close.
    s_rth_a0_open = 1;
    gl_renderer_set_hd_texture_mode(1);
    EXPECT_EQ(s_hd_native_authority, 0);
    EXPECT_EQ(s_hd_authority_pending, 1);
    s_rth_a0_open = 0;
    // Clearing the flag by hand does not carry out the waiting request; switching off is what
    // drops it.
    gl_renderer_set_hd_texture_mode(0);
    EXPECT_EQ(s_hd_authority_pending, 0);
}

// The front end's hook after a savestate load restages VRAM and makes the
// next presents redraw.
TEST_F(GlVram, TheSavestateLoadedHookRestagesAndRedrawsTheNextPresents)
{
    init_at(1);
    gl_renderer_flush_cpu_uploads();
    for (int i = 0; i < k_vram_words; i++)
        vram[i] = pattern(i + 3);
    // Both start at values other than the ones expected, so the hook has to set them.
    s_force_present_remaining = 0;
    s_last_present_path = 2;
    psx_frontend_on_savestate_loaded();
    EXPECT_EQ(texture<uint16_t>(s_raw_tex, GL_RED_INTEGER, GL_UNSIGNED_SHORT, 1), vram);
    EXPECT_EQ(s_force_present_remaining, 8);
    EXPECT_EQ(s_last_present_path, -1);
}

TEST_F(GlVram, TheFirstFlushFillsTheGpuImagesFromTheCpuCopy)
{
    for (int i = 0; i < k_vram_words; i++)
        vram[i] = pattern(i);
    init_at(1);
    // The words were stored without the queue, so this single rectangle comes from the init
    // itself.
    EXPECT_EQ(s_up_nrects, 1) << "the whole VRAM waits";
    gl_renderer_flush_cpu_uploads();
    EXPECT_EQ(texture<uint16_t>(s_raw_tex, GL_RED_INTEGER, GL_UNSIGNED_SHORT, 1), vram);
}

TEST_F(GlVram, NativeWideSurfacesAreKeptByBaseAndNeverEvicted)
{
    init_at(2);
    g_wide_w = 64;
    const GLuint first = wide_fbo_for(0);
    ASSERT_NE(first, 0u);
    EXPECT_EQ(wide_fbo_for(0), first);
    std::vector<GLuint> held = {first};
    for (int base : {320, 640, 960}) {
        held.push_back(wide_fbo_for(base));
        EXPECT_NE(held.back(), 0u) << base;
    }
    // The refusal must leave the four held surfaces alone, which the lookup of 640 after it
    // confirms.
    EXPECT_EQ(wide_fbo_for(128), 0u) << "a fifth base while four are held";
    EXPECT_EQ(wide_fbo_for(640), held[2]);
    EXPECT_EQ(s_wide_as[3], 2);
    GLint w = 0;
    glBindTexture(GL_TEXTURE_2D, s_wide_tex[1]);
    glGetTexLevelParameteriv(GL_TEXTURE_2D, 0, GL_TEXTURE_WIDTH, &w);
    glBindTexture(GL_TEXTURE_2D, 0);
    EXPECT_EQ(w, 128);

    wide_free_all();
    for (int i = 0; i < GL_WIDE_SLOTS; i++) {
        EXPECT_EQ(s_wide_fbo[i], 0u);
        // Free slots are marked -1 because 0 is a valid base.
        EXPECT_EQ(s_wide_base[i], -1);
    }
    EXPECT_NE(wide_fbo_for(128), 0u) << "free slots are used again";

    // Wider than the GPU allows: refused with one line per run.
    wide_free_all();
    const int limit = s_gl_max_dim;
    // The limit itself is too wide at 2x, where the surface needs twice that; the second call is
    // refused silently.
    g_wide_w = limit;
    testing::internal::CaptureStdout();
    EXPECT_EQ(wide_fbo_for(0), 0u);
    EXPECT_EQ(wide_fbo_for(0), 0u);
    const std::string out = testing::internal::GetCapturedStdout();
    EXPECT_EQ(out, "kestravin: GL native-wide surface " + std::to_string(2 * limit) + "x1024 at 2x exceeds the GPU limit " +
                       std::to_string(limit) + "; presenting 4:3\n");
    g_wide_w = 0;
    EXPECT_EQ(wide_fbo_for(0), 0u) << "widescreen not configured";
}

TEST_F(GlVram, AScratchGrowsUpToTheLimitAndSaysOnceWhenItCannot)
{
    init_at(1);
    EXPECT_EQ(s_scratch_w, 1024);
    EXPECT_EQ(s_scratch_h, 512);
    EXPECT_EQ(stage_tex_grow(s_scratch_tex, &s_scratch_w, &s_scratch_h, 300, 100, "copy/stencil scratch",
                             &s_scratch_refused_logged),
              1);
    EXPECT_EQ(s_scratch_w, 1024) << "already large enough";
    EXPECT_EQ(stage_tex_grow(s_scratch_tex, &s_scratch_w, &s_scratch_h, 3000, 100, "copy/stencil scratch",
                             &s_scratch_refused_logged),
              1);
    EXPECT_EQ(s_scratch_w, 3000);
    // The request asked for a height of 100, but the sides are raised separately and 512 stays.
    EXPECT_EQ(s_scratch_h, 512) << "each side only grows";

    const int limit = s_gl_max_dim;
    testing::internal::CaptureStdout();
    // Three refusals share one logged flag and print one line. It names 512 rows, not 16, because
    // the height already held is kept in the request.
    for (int i = 0; i < 3; i++)
        EXPECT_EQ(stage_tex_grow(s_scratch_tex, &s_scratch_w, &s_scratch_h, limit + 1, 16, "copy/stencil scratch",
                                 &s_scratch_refused_logged),
                  0);
    EXPECT_EQ(testing::internal::GetCapturedStdout(),
              "kestravin: GL copy/stencil scratch " + std::to_string(limit + 1) + "x512 refused (GPU limit " +
                  std::to_string(limit) + "); kept at 3000x512\n");
    EXPECT_EQ(s_scratch_w, 3000);
}

TEST_F(GlVram, TheScaleFactsDescribeWhatWasMade)
{
    GlScaleInfo info;
    // The struct is uninitialised, so the zeros below show that it is filled even when the result
    // is 0.
    EXPECT_EQ(gl_renderer_scale_info(&info), 0);
    EXPECT_EQ(info.effective_scale, 0);
    EXPECT_EQ(info.fbo_w, 0);
    init_at(2);
    ASSERT_EQ(gl_renderer_scale_info(&info), 1);
    EXPECT_EQ(info.requested_scale, 2);
    EXPECT_EQ(info.effective_scale, 2);
    EXPECT_EQ(info.hr_scale, 2);
    EXPECT_EQ(info.fbo_w, 2048);
    EXPECT_EQ(info.fbo_h, 1024);
    EXPECT_EQ(info.gl_max_dim, s_gl_max_dim);
    EXPECT_EQ(info.gl_max_scale, gl_max_scale(s_gl_max_dim, s_vram_budget));
    EXPECT_EQ(info.gl_budget_mib, 2048);
    EXPECT_EQ(info.drawable_w, 640);
    EXPECT_EQ(info.drawable_h, 480);
    EXPECT_EQ(info.windowed, 0);
    EXPECT_EQ(info.hires_window_tiles, 0);
    // A null destination is accepted and still reports that the renderer is up.
    EXPECT_EQ(gl_renderer_scale_info(nullptr), 1);
}

TEST_F(GlVram, AReadOutsideVramOrIntoTooLittleRoomReadsNothing)
{
    // At 2x an 8 x 8 read needs 16 x 16 = 256 pixels, so 255 is one short, and the null case
    // offers enough room to fail on the pointer alone.
    init_at(2);
    std::vector<uint32_t> px(64 * 64, 0);
    EXPECT_EQ(gl_renderer_read_display_hires(1020, 0, 8, 8, px.data(), int64_t(px.size()), nullptr, nullptr), 0);
    EXPECT_EQ(gl_renderer_read_display_hires(-1, 0, 8, 8, px.data(), int64_t(px.size()), nullptr, nullptr), 0);
    EXPECT_EQ(gl_renderer_read_display_hires(0, 0, 8, 8, px.data(), 255, nullptr, nullptr), 0);
    EXPECT_EQ(gl_renderer_read_display_hires(0, 0, 8, 8, nullptr, 256, nullptr, nullptr), 0);
    EXPECT_EQ(px[0], 0u) << "nothing written";
    // A caller's stride wider than the rows; a stride too narrow is refused.
    EXPECT_EQ(gl_renderer_capture_display_hires(px.data(), 64 * 4, 0, 0, 8, 8), 256);
    EXPECT_EQ(px[0] >> 24, 0xFFu);
    // The stride is in bytes: 64 * 4 puts rows 64 pixels apart, and each fills only its first 16.
    EXPECT_EQ(px[16], 0u) << "past each row's 16 pixels";
    // 32 bytes cannot hold a row of 16 pixels, which takes 64.
    EXPECT_EQ(gl_renderer_capture_display_hires(px.data(), 8 * 4, 0, 0, 8, 8), 0);
}

}  // namespace
