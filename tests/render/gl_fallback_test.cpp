// A context whose textured program does not build (a broken source fed
// through the wrap of build_program_ex, gl_program_wrap.h): the driver's log, cut
// to its buffer, then the fallback line; nothing is left of the context,
// and asking the renderer layer for OpenGL again gives software. Each test
// runs in this process after the renderer has withdrawn, as a run's
// start-up would see it.
#include <gtest/gtest.h>

#include <string>

#include "render/gl/gl_backend.h"
#include "render/gl/gl_internal.h"
#include "render/gl/gl_renderer.h"
#include "tests/render/gl_program_wrap.h"
#include "tests/render/gl_window.h"

namespace {

const std::string k_fallback = "kestravin: GL pipeline init failed \xE2\x80\x94 falling back to software renderer\n";

// A fragment stage with an error on each of 200 lines: a log far longer
// than the buffer.
std::string many_errors()
{
    std::string s = "#version 330\nout vec4 frag;\nvoid main() {\n";
    for (int i = 0; i < 200; i++)
        s += "    frag = vec4(missing_" + std::to_string(i) + ");\n";
    return s + "}\n";
}

// The text between a line's prefix and its end.
std::string log_after(const std::string& out, const std::string& prefix)
{
    const size_t at = out.find(prefix);
    if (at == std::string::npos)
        return {};
    const size_t from = at + prefix.size();
    const size_t end = out.find("\nkestravin:", from);
    return out.substr(from, end == std::string::npos ? std::string::npos : end - from);
}

class GlFallback : public ::testing::Test {
protected:
    void SetUp() override { ASSERT_NE(kv_gl_test::window(), nullptr) << SDL_GetError(); }
    void TearDown() override
    {
        kv_gl_test::g_broken_vs = kv_gl_test::g_broken_fs = nullptr;
        EXPECT_EQ(s_raster_ok, 0);
        EXPECT_EQ(s_ctx, nullptr);
        EXPECT_EQ(s_conv, nullptr);
        EXPECT_EQ(s_hr_fbo, 0u);
        EXPECT_EQ(p_glCreateShader, nullptr);
        EXPECT_EQ(gl_backend_get(), nullptr) << "no table once the context failed";
        gr_set_backend(GR_BACKEND_OPENGL);
        EXPECT_EQ(gr_backend(), GR_BACKEND_SOFTWARE);
        EXPECT_EQ(gr_active_table(), &SW_BACKEND);
    }
};

TEST_F(GlFallback, AFailedCompilePrintsTheDriversLogCutToItsBuffer)
{
    const std::string fs = many_errors();
    kv_gl_test::g_broken_fs = fs.c_str();
    const kv_gl_test::Init r = kv_gl_test::init_context();
    EXPECT_EQ(r.ok, 0);
    const std::string log = log_after(r.out, "kestravin: GL shader compile failed: ");
    EXPECT_FALSE(log.empty()) << r.out;
    EXPECT_LE(log.size(), 1023u + 1u) << "the log and at most the line's own end";
    EXPECT_GE(log.size(), 1000u) << "a long log fills the buffer";
    EXPECT_NE(log.find("missing_0"), std::string::npos) << log;
    ASSERT_GE(r.out.size(), k_fallback.size());
    EXPECT_EQ(r.out.substr(r.out.size() - k_fallback.size()), k_fallback) << r.out;
    EXPECT_EQ(r.out.find("GL program link failed"), std::string::npos);
}

TEST_F(GlFallback, AFailedLinkPrintsTheDriversLog)
{
    // Each stage compiles; the vertex stage has no main.
    kv_gl_test::g_broken_vs = "#version 330\nvoid nowhere() {}\n";
    kv_gl_test::g_broken_fs = "#version 330\nout vec4 frag;\nout vec4 blend_factor;\n"
                  "void main() { frag = vec4(1.0); blend_factor = vec4(1.0); }\n";
    const kv_gl_test::Init r = kv_gl_test::init_context();
    EXPECT_EQ(r.ok, 0);
    EXPECT_EQ(r.out.find("GL shader compile failed"), std::string::npos) << r.out;
    const std::string log = log_after(r.out, "kestravin: GL program link failed: ");
    EXPECT_NE(log.find("main"), std::string::npos) << r.out;
    ASSERT_GE(r.out.size(), k_fallback.size());
    EXPECT_EQ(r.out.substr(r.out.size() - k_fallback.size()), k_fallback) << r.out;
}

}  // namespace
