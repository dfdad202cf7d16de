// Stereo pairs on the GPU images, on llvmpipe: an eye's end takes the pass
// rectangle into the staging pair and restores the frame; a pair publishes
// only with both eyes; the VRAM present shows a fresh pair side by side
// (path 5) and a stale one no more; the dump writes the eyes and the
// side-by-side image as PNG inside the dump folder, and its folder must be
// a plain name.
#include <gtest/gtest.h>

#include <unistd.h>

#include <filesystem>
#include <string>
#include <vector>

#include "debug/debug_server_internal.h"
#include "render/framegen/render_pass_gl.h"
#include "render/framegen/render_stereo.h"
#include "render/gl/gl_pass.h"
#include "runtime/core/psx_cyc.h"
#include "tests/render/gl_draw.h"
#include "tests/support/png.h"

namespace {

constexpr int k_scale = 2, k_w = 64, k_h = 48;
constexpr uint16_t k_red = 0x001F, k_green = 0x03E0;

class GlStereo : public kv_gl_test::GlDraw {
protected:
    void SetUp() override
    {
        GlDraw::SetUp();
        init_at(k_scale);
        reset_state(GL_BACKEND);
        GL_BACKEND.fill_rect(0, 0, 1024, 512, 0x7C00);
        gl_renderer_sync_cpu();
        g_psx_vblank_cycles = 564480;
        psx_cycle_count = 1000000;
    }
    void TearDown() override
    {
        gl_renderer_stereo_reset();
        GlDraw::TearDown();
    }

    // One eye drawn in colour c over the pass rectangle.
    static int32_t eye(int e, uint16_t c, int32_t commit = 1)
    {
        EXPECT_EQ(gl_renderer_stereo_begin(0, 0, k_w, k_h, 0), 1);
        GL_BACKEND.draw_flat_triangle(0, 0, k_w - 1, 0, 0, k_h - 1, c);
        GL_BACKEND.draw_flat_triangle(k_w - 1, 0, k_w - 1, k_h - 1, 0, k_h - 1, c);
        return gl_renderer_stereo_end(e, commit);
    }

    static StereoDiag diag()
    {
        StereoDiag d;
        gl_renderer_stereo_diag(&d);
        return d;
    }

    static uint32_t texel(int eye_index, int x, int y)
    {
        GLuint tex = 0, fbo = 0;
        int w = 0, h = 0;
        if (!gl_stereo_eye(eye_index, &tex, &fbo, &w, &h))
            return 0;
        std::vector<uint32_t> px(size_t(w) * h);
        glBindTexture(GL_TEXTURE_2D, tex);
        glGetTexImage(GL_TEXTURE_2D, 0, GL_RGBA, GL_UNSIGNED_BYTE, px.data());
        glBindTexture(GL_TEXTURE_2D, 0);
        return px[size_t(y) * w + x];
    }

    const int32_t views[2][3] = {{-32, 0, 0}, {32, 0, 0}};
};

TEST_F(GlStereo, EachEyeTakesThePassRectangleAndLeavesTheFrameAsItWas)
{
    const std::vector<uint32_t> before = surface_rgba(0, 0, 1024, 512);
    EXPECT_EQ(eye(0, k_red), 1);
    EXPECT_EQ(diag().staged_mask, 1);
    EXPECT_EQ(gl_renderer_stereo_publish(1, psx_cycle_count, views), 0) << "one eye is no pair";
    EXPECT_EQ(eye(1, k_green), 1);
    EXPECT_EQ(diag().staged_mask, 3);
    EXPECT_TRUE(surface_rgba(0, 0, 1024, 512) == before) << "the frame is restored";

    ASSERT_EQ(gl_renderer_stereo_publish(7, psx_cycle_count, views), 1);
    const StereoDiag d = diag();
    EXPECT_EQ(d.valid, 1);
    EXPECT_EQ(d.pair_id, 7u);
    EXPECT_EQ(d.width, k_w * k_scale);
    EXPECT_EQ(d.height, k_h * k_scale);
    EXPECT_EQ(d.staged_mask, 0) << "the other slot stages the next pair";
    EXPECT_EQ(texel(0, 5, 5), 0x000000F8u) << "left red";
    EXPECT_EQ(texel(1, 5, 5), 0x0000F800u) << "right green";

    // An eye not kept, or no eye at all, stages nothing; only the former
    // reports success.
    EXPECT_EQ(eye(0, k_red, 0), 1);
    EXPECT_EQ(eye(2, k_red), 0);
    EXPECT_EQ(diag().staged_mask, 0);
    EXPECT_EQ(s_pass_active, 0);
    EXPECT_EQ(gl_renderer_stereo_end(0, 1), 0) << "no pass open";
}

TEST_F(GlStereo, AFreshPairIsPresentedSideBySideAndAStaleOneIsNot)
{
    eye(0, k_red);
    eye(1, k_green);
    ASSERT_EQ(gl_renderer_stereo_publish(1, psx_cycle_count, views), 1);
    gl_renderer_present_vram(0, 0, k_w, k_h, 0, 0);
    EXPECT_EQ(s_last_present_path, 0) << "stereo presentation is off";
    ASSERT_EQ(psx_mod_set_stereo_presentation(1), 1);
    EXPECT_EQ(psx_mod_set_stereo_presentation(2), 0);
    gl_renderer_present_vram(0, 0, k_w + 1, k_h, 0, 0);
    EXPECT_EQ(s_last_present_path, 0) << "a display of another size";
    gl_renderer_present_vram(0, 0, k_w, k_h, 0, 0);
    EXPECT_EQ(s_last_present_path, 5);
    EXPECT_EQ(diag().presents, 1u);

    psx_cycle_count += 24ull * g_psx_vblank_cycles;
    gl_renderer_present_vram(0, 0, k_w, k_h, 0, 0);
    EXPECT_EQ(s_last_present_path, 5) << "24 frames old";
    psx_cycle_count += 1;
    gl_renderer_present_vram(0, 0, k_w, k_h, 0, 0);
    EXPECT_EQ(s_last_present_path, 0) << "older";
    EXPECT_EQ(diag().presents, 2u);
    gl_renderer_invalidate_present();
    EXPECT_EQ(diag().valid, 0);
}

TEST_F(GlStereo, AnEyeCopiedIntoASwapchainImageStandsUprightInLinearLight)
{
    // The left eye red with a green band along its top.
    EXPECT_EQ(gl_renderer_stereo_begin(0, 0, k_w, k_h, 0), 1);
    GL_BACKEND.draw_flat_triangle(0, 0, k_w - 1, 0, 0, k_h - 1, k_red);
    GL_BACKEND.draw_flat_triangle(k_w - 1, 0, k_w - 1, k_h - 1, 0, k_h - 1, k_red);
    GL_BACKEND.draw_flat_triangle(0, 0, k_w - 1, 0, 0, 7, k_green);
    GL_BACKEND.draw_flat_triangle(k_w - 1, 0, k_w - 1, 7, 0, 7, k_green);
    ASSERT_EQ(gl_renderer_stereo_end(0, 1), 1);
    eye(1, k_green);
    EXPECT_EQ(openxr_copy_eye(0, 0, 16, 16), 0) << "no pair yet";
    ASSERT_EQ(gl_renderer_stereo_publish(1, psx_cycle_count, views), 1);

    const int w = 32, h = 24;
    const GLuint swapchain = gl_texture_new(GL_RGBA8, w, h, GL_RGBA, GL_UNSIGNED_BYTE);
    ASSERT_EQ(openxr_copy_eye(0, swapchain, w, h), 1);
    EXPECT_EQ(openxr_copy_eye(2, swapchain, w, h), 0);
    std::vector<uint8_t> px(size_t(w) * h * 4);
    glBindTexture(GL_TEXTURE_2D, swapchain);
    glGetTexImage(GL_TEXTURE_2D, 0, GL_RGBA, GL_UNSIGNED_BYTE, px.data());
    glBindTexture(GL_TEXTURE_2D, 0);
    glDeleteTextures(1, &swapchain);
    // GL's first rows are the image's bottom: red; the top rows are the
    // band. 0xF8 in sRGB is 0.938 in linear light.
    const uint8_t* bottom = px.data() + size_t(2) * w * 4 + 4 * (w / 2);
    const uint8_t* top = px.data() + size_t(h - 2) * w * 4 + 4 * (w / 2);
    EXPECT_NEAR(bottom[0], 239, 2);
    EXPECT_EQ(bottom[1], 0);
    EXPECT_EQ(top[0], 0);
    EXPECT_NEAR(top[1], 239, 2);
}

TEST_F(GlStereo, TheDumpWritesBothEyesAndTheSideBySideImageInsideTheDumpFolder)
{
    const std::string scratch = std::string(KV_TEST_SCRATCH) + "/stereo";
    std::filesystem::remove_all(scratch);
    std::filesystem::create_directories(scratch);
    const std::string cwd = std::filesystem::current_path();
    ASSERT_EQ(chdir(scratch.c_str()), 0);

    for (const char* bad : {"..", "../up", "/tmp/abs", "a/b", ".hidden", ""})
        EXPECT_EQ(gl_renderer_stereo_dump_arm(bad, 3), 0) << bad;
    EXPECT_EQ(gl_renderer_stereo_dump_arm("pairs", 500), 100) << "at most 100 pairs";
    eye(0, k_red);
    eye(1, k_green);
    ASSERT_EQ(gl_renderer_stereo_publish(9, 1234, views), 1);

    kv_test::PngImage left, right, sbs;
    std::string err;
    ASSERT_TRUE(kv_test::png_read(PASS_DUMP_ROOT "/pairs/p000009_left.png", left, err)) << err;
    ASSERT_TRUE(kv_test::png_read(PASS_DUMP_ROOT "/pairs/p000009_right.png", right, err)) << err;
    ASSERT_TRUE(kv_test::png_read(PASS_DUMP_ROOT "/pairs/p000009_sbs.png", sbs, err)) << err;
    EXPECT_EQ(left.width, k_w * k_scale);
    EXPECT_EQ(left.height, k_h * k_scale);
    EXPECT_EQ(sbs.width, 2 * k_w * k_scale);
    EXPECT_EQ(left.rgba[0], 0xF8) << "red";
    EXPECT_EQ(right.rgba[1], 0xF8) << "green";
    const size_t mid = size_t(k_w * k_scale) * 4;
    EXPECT_EQ(sbs.rgba[0], 0xF8);
    EXPECT_EQ(sbs.rgba[mid + 1], 0xF8) << "the right eye beside the left";

    StereoCaptureRecord rec[4];
    ASSERT_EQ(gl_renderer_stereo_capture_records(rec, 4), 1u);
    EXPECT_EQ(rec[0].pair_id, 9u);
    EXPECT_EQ(rec[0].guest_cycle, 1234u);
    EXPECT_EQ(rec[0].width, uint32_t(k_w * k_scale));
    EXPECT_EQ(rec[0].eye_views[1][0], 32);
    ASSERT_EQ(chdir(cwd.c_str()), 0);
}

// Through the debug server: stereo_dump arms the renderer's dump, whose
// capture and shown pair stereo_stats then reports; a name the renderer
// refuses is an error and leaves the dump disarmed.
TEST_F(GlStereo, TheDebugServerArmsTheDumpAndReportsThePublishedPair)
{
    const std::string scratch = std::string(KV_TEST_SCRATCH) + "/stereo_cmd";
    std::filesystem::remove_all(scratch);
    std::filesystem::create_directories(scratch);
    const std::string cwd = std::filesystem::current_path();
    ASSERT_EQ(chdir(scratch.c_str()), 0);
    const auto reply_of = [](const char* line) {
        KestravinV4::dbg::run_line(line);
        return std::string(KestravinV4::dbg::s_resp_buf, KestravinV4::dbg::s_resp_len);
    };

    EXPECT_EQ(reply_of("{\"cmd\":\"stereo_dump\",\"path\":\"pairs\",\"count\":2}"),
              "{\"id\":0,\"ok\":true,\"count\":2}\n");
    eye(0, k_red);
    eye(1, k_green);
    ASSERT_EQ(gl_renderer_stereo_publish(5, 777, views), 1);
    EXPECT_TRUE(std::filesystem::exists(PASS_DUMP_ROOT "/pairs/p000005_sbs.png"));
    const std::string stats = reply_of("{\"cmd\":\"stereo_stats\"}");
    char published[256];
    std::snprintf(published, sizeof published,
                  "\"published\":{\"valid\":1,\"pair_id\":5,\"guest_cycle\":777,\"width\":%d,\"height\":%d,"
                  "\"staged_mask\":0,\"mode\":0,\"presents\":0},\"captures\":[{\"pair_id\":5,\"guest_cycle\":777,"
                  "\"width\":%d,\"height\":%d,\"left_eye\":0,\"right_eye\":1,\"view_offset\":[[-32,0,0],[32,0,0]]}]}\n",
                  k_w * k_scale, k_h * k_scale, k_w * k_scale, k_h * k_scale);
    EXPECT_NE(stats.find(published), std::string::npos) << stats;

    // Inside the debug folder but not a plain name: refused, and the dump
    // armed before is off.
    EXPECT_EQ(reply_of("{\"cmd\":\"stereo_dump\",\"path\":\"a/b\"}"),
              "{\"id\":0,\"ok\":false,\"error\":\"path must be a plain folder name (no '/', '\\\\', ':' or leading "
              "'.')\"}\n");
    eye(0, k_red);
    eye(1, k_green);
    ASSERT_EQ(gl_renderer_stereo_publish(6, 778, views), 1);
    EXPECT_FALSE(std::filesystem::exists(PASS_DUMP_ROOT "/pairs/p000006_sbs.png"));
    ASSERT_EQ(chdir(cwd.c_str()), 0);
}

}  // namespace
