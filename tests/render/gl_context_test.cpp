// The renderer's context on llvmpipe: what creation prints at a requested
// scale, the scale it reaches under the environment's limits, the state it
// keeps from before, what the context offers the programs, and a clean
// shutdown.
#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <regex>
#include <string>

#include "render/gl/gl_backend.h"
#include "render/gl/gl_internal.h"
#include "render/gl/gl_renderer.h"
#include "runtime/gpu/gpu_renderer.h"
#include "tests/render/gl_program_wrap.h"
#include "tests/render/gl_window.h"

namespace {

using kv_gl_test::init_context;

class GlContext : public ::testing::Test {
protected:
    void SetUp() override
    {
        ASSERT_NE(kv_gl_test::window(), nullptr) << SDL_GetError() << "; run under the virtual display";
        for (const char* v : {"PSX_GL_MAX_DIM", "PSX_GL_VRAM_BUDGET_MB", "PSX_GL_HIRES_WINDOW"})
            unsetenv(v);
    }
    void TearDown() override
    {
        gl_renderer_shutdown();
        EXPECT_EQ(s_raster_ok, 0);
        EXPECT_EQ(s_ctx, nullptr);
        EXPECT_EQ(s_conv, nullptr);
    }
};

TEST_F(GlContext, AtScale4ItIsReadyWithTheStateSetBeforeIt)
{
    // What start-up sets before the window exists.
    GL_BACKEND.set_scale(4);
    GL_BACKEND.set_texture_filter(2);
    GL_BACKEND.set_dither(1);
    GL_BACKEND.set_semi_transparency(1, 3);

    const kv_gl_test::Init r = init_context();
    ASSERT_EQ(r.ok, 1) << r.out;
    EXPECT_TRUE(std::regex_match(r.out, std::regex("kestravin: OpenGL context created \\(.+\\)\n"
                                                   "kestravin: GL GPU pipeline ready \\(internal scale 4x, mask-bit "
                                                   "stencil, texture window, GPU copy/upload\\)\n"
                                                   "kestravin: GL textured batching = LLE\n")))
        << r.out;
    EXPECT_EQ(s_raster_ok, 1);
    EXPECT_EQ(GL_BACKEND.scale(), 4);
    EXPECT_EQ(s_hr_alloc, 4);
    EXPECT_EQ(s_scale_clamp_reason, 0);
    EXPECT_EQ(GL_BACKEND.texture_filter(), 2);
    EXPECT_EQ(s_dither_bit, 1);
    EXPECT_EQ(s_semi_en, 1);
    EXPECT_EQ(s_semi_mode, 3);
    EXPECT_FLOAT_EQ(s_shift_hr, 0.125f);

    GLint w = 0, h = 0;
    glBindTexture(GL_TEXTURE_2D, s_hr_tex);
    glGetTexLevelParameteriv(GL_TEXTURE_2D, 0, GL_TEXTURE_WIDTH, &w);
    glGetTexLevelParameteriv(GL_TEXTURE_2D, 0, GL_TEXTURE_HEIGHT, &h);
    EXPECT_EQ(w, 4096);
    EXPECT_EQ(h, 2048);
    glBindTexture(GL_TEXTURE_2D, s_raw_tex);
    GLint raw_format = 0;
    glGetTexLevelParameteriv(GL_TEXTURE_2D, 0, GL_TEXTURE_INTERNAL_FORMAT, &raw_format);
    EXPECT_EQ(raw_format, GL_R16UI);
    glBindTexture(GL_TEXTURE_2D, 0);
    for (GLuint name : {s_present_prog, s_interp_prog, s_geo_prog, s_tex_prog, s_blit_prog, s_blit_hi_prog,
                        s_pack_prog, s_stencil_prog, s_hr_fbo, s_raw_fbo, s_scratch_fbo, s_geo_vao, s_tex_vao,
                        s_blit_vao, s_empty_vao})
        EXPECT_NE(name, 0u);
    EXPECT_EQ(p_glBindFramebuffer, gl_bind_fb_redirect) << "every framebuffer bind goes through the redirect";
    EXPECT_NE(p_glBindFramebuffer_raw, nullptr);

    // The context asks for no version: the default one must run GLSL 3.30
    // with dual-source blending, the textured program's two outputs on
    // colour 0's indices 0 and 1.
    const char* glsl = reinterpret_cast<const char*>(glGetString(GL_SHADING_LANGUAGE_VERSION));
    ASSERT_NE(glsl, nullptr);
    EXPECT_GE(std::atof(glsl), 3.3);
    GLint dual = 0, profile = 0;
    glGetIntegerv(GL_MAX_DUAL_SOURCE_DRAW_BUFFERS, &dual);
    glGetIntegerv(GL_CONTEXT_PROFILE_MASK, &profile);
    EXPECT_GE(dual, 1);
    auto frag_index = reinterpret_cast<PFNGLGETFRAGDATAINDEXPROC>(SDL_GL_GetProcAddress("glGetFragDataIndex"));
    ASSERT_NE(frag_index, nullptr);
    EXPECT_EQ(frag_index(s_tex_prog, "frag"), 0);
    EXPECT_EQ(frag_index(s_tex_prog, "blend_factor"), 1);
    GLint stencil = 0;
    SDL_GL_GetAttribute(SDL_GL_STENCIL_SIZE, &stencil);
    EXPECT_EQ(stencil, 8);
    std::printf("context: %s, GLSL %s, %s profile, %d dual-source draw buffer(s)\n", glGetString(GL_VERSION), glsl,
                (profile & GL_CONTEXT_CORE_PROFILE_BIT) ? "core" : "compatibility", dual);
}

// The limit lowered to 4096 stops the full surface at 4x; with the window
// forbidden that is the output scale and the line names the texture limit.
TEST_F(GlContext, ALoweredLimitClampsTheScaleWithItsLine)
{
    setenv("PSX_GL_MAX_DIM", "4096", 1);
    setenv("PSX_GL_HIRES_WINDOW", "0", 1);
    GL_BACKEND.set_scale(8);
    const kv_gl_test::Init r = init_context();
    ASSERT_EQ(r.ok, 1) << r.out;
    EXPECT_NE(r.out.find("kestravin: GL internal scale 8x clamped to 4x (texture limit ; GPU max texture 4096, "
                         "budget 2048 MiB)\n"
                         "kestravin: GL GPU pipeline ready (internal scale 4x,"),
              std::string::npos)
        << r.out;
    EXPECT_EQ(s_gl_max_dim, 4096);
    EXPECT_EQ(s_scale_clamp_reason, 1);
    EXPECT_EQ(s_hr_alloc, 4);
    EXPECT_EQ(s_hiw, 0);
}

// Automatic, the same limit keeps VRAM at 1x and shows the display at 8x.
TEST_F(GlContext, WhereTheFullSurfaceStopsTheWindowTakesTheScale)
{
    setenv("PSX_GL_MAX_DIM", "4096", 1);
    GL_BACKEND.set_scale(8);
    const kv_gl_test::Init r = init_context();
    ASSERT_EQ(r.ok, 1) << r.out;
    EXPECT_NE(r.out.find("keeping VRAM at 1x and the displayed area at 8x (high-resolution window)\n"), std::string::npos)
        << r.out;
    EXPECT_NE(r.out.find("GL GPU pipeline ready (internal scale 8x windowed,"), std::string::npos) << r.out;
    EXPECT_EQ(s_hiw, 1);
    EXPECT_EQ(s_hr_scale, 1);
    EXPECT_EQ(s_hr_alloc, 1);
    EXPECT_EQ(GL_BACKEND.scale(), 8);
    EXPECT_NE(s_hiw_scratch_fbo, 0u);
    EXPECT_EQ(s_hiw_scratch_w, 64);
}

TEST_F(GlContext, ShutdownWithoutAContextAndASecondInitAreSafe)
{
    gl_renderer_shutdown();
    GL_BACKEND.set_scale(1);
    ASSERT_EQ(init_context().ok, 1);
    gl_renderer_shutdown();
    const kv_gl_test::Init again = init_context();
    EXPECT_EQ(again.ok, 1) << again.out;
    EXPECT_EQ(GL_BACKEND.scale(), 1);
}

// A renderer started again after a failed start (a renderer switch, a
// window made again) offers its table once its context is ready: the
// failure withdrew it for that context alone.
TEST_F(GlContext, AContextMadeAfterAFailedOneIsOfferedAgain)
{
    GL_BACKEND.set_scale(1);
    kv_gl_test::g_broken_fs = "#version 330\nvoid main() { broken }\n";
    const kv_gl_test::Init failed = init_context();
    kv_gl_test::g_broken_fs = nullptr;
    ASSERT_EQ(failed.ok, 0) << failed.out;
    ASSERT_EQ(gl_backend_get(), nullptr);

    ASSERT_EQ(init_context().ok, 1);
    EXPECT_EQ(gl_backend_get(), &GL_BACKEND);
    testing::internal::CaptureStdout();
    gr_set_backend(GR_BACKEND_OPENGL);
    const std::string line = testing::internal::GetCapturedStdout();
    EXPECT_EQ(gr_backend(), GR_BACKEND_OPENGL) << line;
    gr_set_backend(GR_BACKEND_SOFTWARE);
}

}  // namespace
