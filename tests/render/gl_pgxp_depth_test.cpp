// Precision geometry's depth and seams on llvmpipe, driven through
// GL_BACKEND's precise-triangle and depth-triangle slots as the GPU's
// triangle preparation drives them: the nearer of two opaque precise
// triangles shows whatever their order (inside one batch too) while depth
// is on, and the later one while it is off; what is depth-tested and what
// clears the depth buffer (and that a clear stays inside the draw area);
// seams widen depth-tested triangles only, and only above output scale 1;
// colour may follow perspective.
// GlPgxpEnv runs in a process of its own: the environment is read once.
#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <functional>
#include <sstream>
#include <string>
#include <vector>

#include "render/gl/gl_triangle_inputs.h"
#include "tests/render/gl_draw.h"
#include "tests/render/gl_switches.h"

namespace {

using kv_gl_test::k_vram_words;

constexpr uint16_t k_red = 0x001F, k_green = 0x03E0, k_blue = 0x7C00;

// One triangle with its precise position (the integers plus a quarter
// pixel) and one depth at every vertex.
struct PreciseTri {
    int x[3], y[3];
    float z;
};

// A large far triangle and a smaller near one over its middle.
const PreciseTri k_far = {{100, 300, 100}, {100, 100, 300}, 4000.0f};
const PreciseTri k_near = {{150, 250, 150}, {150, 150, 250}, 2000.0f};

void arm(const GrBackend& b, const PreciseTri& t)
{
    b.set_precise_triangle(1, t.x[0] << 16 | 0x4000, t.y[0] << 16 | 0x4000, t.x[1] << 16 | 0x4000,
                           t.y[1] << 16 | 0x4000, t.x[2] << 16 | 0x4000, t.y[2] << 16 | 0x4000);
    b.set_depth_triangle(1, t.z, t.z, t.z);
}

void flat(const GrBackend& b, const PreciseTri& t, uint16_t c)
{
    arm(b, t);
    b.draw_flat_triangle(t.x[0], t.y[0], t.x[1], t.y[1], t.x[2], t.y[2], c);
}

// A 15-bit texture page at VRAM (0, 0) (page attribute: depth 2 in bits
// 7-8): texels u 0..31 red, 32..63 green, 64..95 blue.
constexpr uint32_t k_page15 = 2u << 7;

void textured(const GrBackend& b, const PreciseTri& t, uint16_t c)
{
    const int u = c == k_red ? 8 : c == k_green ? 40 : 72;
    arm(b, t);
    b.draw_textured_triangle(t.x[0], t.y[0], u, 8, t.x[1], t.y[1], u + 16, 8, t.x[2], t.y[2], u, 24, 0, 0,
                             k_page15);
}

std::vector<uint16_t> texture_start()
{
    std::vector<uint16_t> v(k_vram_words, 0);
    for (int y = 0; y < 32; y++)
        for (int x = 0; x < 96; x++)
            v[size_t(y) * 1024 + size_t(x)] = x < 32 ? k_red : x < 64 ? k_green : k_blue;
    return v;
}

class GlPgxpDepth : public kv_gl_test::GlDraw {
protected:
    void TearDown() override
    {
        gl_renderer_set_pgxp_depth(0);
        gl_renderer_set_pgxp_seam(0);
        gl_renderer_set_pgxp_color_perspective(0);
        gl_renderer_set_pgxp_depth_threshold(4096.0f);
        GlDraw::TearDown();
    }

    std::vector<uint16_t> run(const kv_gl_test::Script& script, const std::vector<uint16_t>& start)
    {
        return gl_only(start, script);
    }

    static uint16_t at(const std::vector<uint16_t>& v, int x, int y) { return v[size_t(y) * 1024 + size_t(x)] & 0x7FFF; }

    static uint64_t tris()
    {
        uint64_t n = 0;
        gl_renderer_pgxp_render_stats(&n, nullptr, nullptr);
        return n;
    }
    static uint64_t seams()
    {
        uint64_t n = 0;
        gl_renderer_pgxp_render_stats(nullptr, nullptr, &n);
        return n;
    }
    static std::vector<uint64_t> reasons()
    {
        std::vector<uint64_t> r(5);
        gl_renderer_pgxp_depth_clear_reasons(r.data());
        return r;
    }

    // The depth buffer at a native pixel's top-left sub-pixel.
    static float depth_at(int x, int y)
    {
        const int s = s_hr_scale;
        float d = -1.0f;
        p_glBindFramebuffer(GL_READ_FRAMEBUFFER, s_hr_fbo);
        glReadPixels(x * s, y * s, 1, 1, GL_DEPTH_COMPONENT, GL_FLOAT, &d);
        p_glBindFramebuffer(GL_READ_FRAMEBUFFER, 0);
        return d;
    }
};

// Both orders, both batch kinds, depth on and off: in one batch (two flat
// or two textured triangles) and across the two batches.
TEST_F(GlPgxpDepth, TheNearerTriangleShowsWithDepthAndTheLaterOneWithout)
{
    using Draw = void (*)(const GrBackend&, const PreciseTri&, uint16_t);
    struct Case {
        const char* name;
        Draw far_draw, near_draw;
    } cases[] = {{"flat", flat, flat}, {"textured", textured, textured}, {"flat far, textured near", flat, textured}};
    init_at(1);
    const std::vector<uint16_t> start = texture_start();
    for (const Case& c : cases)
        for (int depth : {1, 0})
            for (bool far_first : {true, false}) {
                gl_renderer_set_pgxp_depth(depth);
                const std::vector<uint16_t> pic = run(
                    [&](const GrBackend& b) {
                        if (far_first) {
                            c.far_draw(b, k_far, k_red);
                            c.near_draw(b, k_near, k_green);
                        } else {
                            c.near_draw(b, k_near, k_green);
                            c.far_draw(b, k_far, k_red);
                        }
                    },
                    start);
                const uint16_t want = depth || far_first ? k_green : k_red;
                EXPECT_EQ(at(pic, 170, 170), want) << c.name << " depth " << depth << " far first " << far_first;
                // Outside the near triangle the far one shows either way.
                EXPECT_EQ(at(pic, 120, 270), k_red) << c.name << " depth " << depth << " far first " << far_first;
            }
}

TEST_F(GlPgxpDepth, OnlyOpaqueTrianglesWithPreciseDepthsPastTheNearLimitAreDepthTested)
{
    init_at(1);
    gl_renderer_set_pgxp_depth(1);
    struct Case {
        const char* name;
        std::function<void(const GrBackend&)> draw;
        uint64_t tested;
    } cases[] = {
        {"opaque, SZ 2000", [](const GrBackend& b) { flat(b, k_near, k_green); }, 1},
        {"one SZ below 1024",
         [](const GrBackend& b) {
             arm(b, k_near);
             b.set_depth_triangle(1, 2000.0f, 1023.0f, 2000.0f);
             b.draw_flat_triangle(150, 150, 250, 150, 150, 250, k_green);
         },
         0},
        {"semi-transparent",
         [](const GrBackend& b) {
             b.set_semi_transparency(1, 1);
             flat(b, k_near, k_green);
         },
         0},
        {"no depths",
         [](const GrBackend& b) {
             b.set_precise_triangle(1, 150 << 16, 150 << 16, 250 << 16, 150 << 16, 150 << 16, 250 << 16);
             b.draw_flat_triangle(150, 150, 250, 150, 150, 250, k_green);
         },
         0},
        {"no precise position",
         [](const GrBackend& b) {
             b.set_depth_triangle(1, 2000.0f, 2000.0f, 2000.0f);
             b.draw_flat_triangle(150, 150, 250, 150, 150, 250, k_green);
         },
         0},
        {"a textured one", [](const GrBackend& b) { textured(b, k_near, k_green); }, 1},
    };
    const std::vector<uint16_t> start = texture_start();
    for (const Case& c : cases) {
        const uint64_t before = tris();
        const uint64_t clears = reasons()[0] + reasons()[1] + reasons()[2] + reasons()[3] + reasons()[4];
        gl_renderer_set_pgxp_depth(1);
        run(c.draw, start);
        EXPECT_EQ(tris() - before, c.tested) << c.name;
        // Only a depth-tested triangle draws the pending clear.
        const uint64_t after = reasons()[0] + reasons()[1] + reasons()[2] + reasons()[3] + reasons()[4];
        EXPECT_EQ(after - clears, c.tested) << c.name;
    }
}

TEST_F(GlPgxpDepth, EachResetSiteClearsOnceBeforeTheNextDepthTestedTriangle)
{
    init_at(1);
    const std::vector<uint16_t> start(k_vram_words, 0);
    gl_renderer_set_pgxp_depth_threshold(1000.0f);
    gl_renderer_set_pgxp_depth(1);
    const PreciseTri t2000 = k_near;
    PreciseTri t3000 = k_near, t2999 = k_near;
    t3000.z = 3000.0f;
    t2999.z = 2999.0f;
    struct Case {
        const char* name;
        std::function<void(const GrBackend&)> between;
        PreciseTri next;
        int reason;  // -1 none
    } cases[] = {
        {"the setting", [](const GrBackend&) { gl_renderer_set_pgxp_depth(1); }, t2000, 0},
        {"nothing", [](const GrBackend&) {}, t2000, -1},
        {"the same draw area", [](const GrBackend& b) { b.set_draw_area(0, 0, 1023, 511); }, t2000, -1},
        {"another draw area", [](const GrBackend& b) { b.set_draw_area(0, 0, 1023, 510); }, t2000, 1},
        {"a fill", [](const GrBackend& b) { b.fill_rect(600, 0, 16, 16, 0); }, t2000, 2},
        {"a depth rise by the threshold", [](const GrBackend&) {}, t3000, 3},
        {"a fall", [](const GrBackend&) {}, t2000, -1},
        {"a rise just short of it", [](const GrBackend&) {}, t2999, -1},
        {"a present", [](const GrBackend&) { gl_renderer_present_vram(0, 0, 320, 240, 0, 0); }, t2000, 4},
    };
    // The first triangle draws the clear the setting made pending.
    run([&](const GrBackend& b) { flat(b, t2000, k_green); }, start);
    for (const Case& c : cases) {
        const std::vector<uint64_t> before = reasons();
        run(
            [&](const GrBackend& b) {
                c.between(b);
                b.set_draw_area(0, 0, 1023, 511);
                flat(b, c.next, k_green);
            },
            start);
        std::vector<uint64_t> want = before;
        if (c.reason >= 0)
            want[size_t(c.reason)]++;
        // Setting the area back is itself another area for the one case
        // that changed it, but the pending clear is drawn once.
        EXPECT_EQ(reasons(), want) << c.name;
    }
}

// The clear is a rectangle inside the batch stream, cut by the draw area:
// depth outside the area survives it.
TEST_F(GlPgxpDepth, AClearStaysInsideTheDrawArea)
{
    init_at(2);
    gl_renderer_set_pgxp_depth(1);
    const std::vector<uint16_t> start(k_vram_words, 0);
    const PreciseTri wide = {{100, 400, 100}, {100, 100, 200}, 2000.0f};
    const PreciseTri small = {{10, 40, 10}, {10, 10, 40}, 3000.0f};
    run(
        [&](const GrBackend& b) {
            flat(b, wide, k_green);
            b.set_draw_area(0, 0, 199, 511);
            flat(b, small, k_red);
        },
        start);
    const float drawn = depth_at(300, 110), cleared = depth_at(150, 110);
    EXPECT_LT(drawn, 0.9f) << "the wide triangle's depth outside the area";
    EXPECT_GT(cleared, 0.999f) << "the clear's depth inside it";
    EXPECT_LT(cleared, 1.0f) << "the clear writes just inside the far plane";
}

TEST_F(GlPgxpDepth, SeamsWidenDepthTestedTrianglesAboveOutputScaleOne)
{
    const std::vector<uint16_t> start = texture_start();
    struct Case {
        const char* name;
        int scale, depth, seam, semi;
        bool widened;
    } cases[] = {
        {"depth, wide seams at 2x", 2, 1, 2, 0, true},
        {"depth, fine seams at 2x", 2, 1, 1, 0, true},
        {"no depth at 2x", 2, 0, 2, 0, false},
        {"semi-transparent at 2x", 2, 1, 2, 1, false},
        {"no seams at 2x", 2, 1, 0, 0, false},
        {"depth, wide seams at 1x", 1, 1, 2, 0, false},
    };
    for (const Case& c : cases) {
        init_at(c.scale);
        gl_renderer_set_pgxp_depth(c.depth);
        gl_renderer_set_pgxp_seam(c.seam);
        const uint64_t before = seams();
        run(
            [&](const GrBackend& b) {
                b.set_semi_transparency(c.semi, 0);
                flat(b, k_near, k_green);
                textured(b, k_far, k_red);
            },
            start);
        EXPECT_EQ(seams() - before, c.widened ? 2u : 0u) << c.name;
        // A widened triangle covers more of the surface than its own area.
        int covered = 0;
        for (uint32_t px : surface_rgba(140, 140, 120, 120))
            covered += (px & 0xFF00) != 0;
        const int own = c.scale * c.scale * (101 * 101 / 2);
        if (c.widened)
            EXPECT_GT(covered, own + 100 * c.scale) << c.name;
        else
            EXPECT_LT(covered, own + 100 * c.scale) << c.name;
        gl_renderer_shutdown();
    }
}

// A Gouraud triangle red at its near vertex (SZ 1024) and black at its two
// far ones (SZ 8192): at the centroid the screen-linear red is a third,
// with perspective the near vertex weighs eight times as much (4/5).
TEST_F(GlPgxpDepth, PerspectiveColourFollowsTheInverseDepth)
{
    init_at(1);
    const std::vector<uint16_t> start(k_vram_words, 0);
    for (int cp : {0, 1}) {
        gl_renderer_set_pgxp_color_perspective(cp);
        const std::vector<uint16_t> pic = run(
            [](const GrBackend& b) {
                b.set_precise_triangle(1, 100 << 16, 100 << 16, 400 << 16, 100 << 16, 100 << 16, 400 << 16);
                b.set_depth_triangle(1, 1024.0f, 8192.0f, 8192.0f);
                b.draw_gouraud_triangle(100, 100, 0x0000FF, 400, 100, 0, 100, 400, 0);
            },
            start);
        const int red = at(pic, 200, 200) & 31;
        EXPECT_NEAR(red, cp ? 25 : 10, 1) << "colour perspective " << cp;
    }
}

TEST_F(GlPgxpDepth, SettersClampAndReportWhetherPreciseDataIsWanted)
{
    EXPECT_EQ(gl_renderer_set_pgxp_seam(5), 1);
    EXPECT_EQ(gl_renderer_get_pgxp_seam(), 2);
    EXPECT_EQ(gl_renderer_set_pgxp_seam(-1), 0);
    EXPECT_EQ(gl_renderer_get_pgxp_seam(), 0);
    EXPECT_EQ(gl_renderer_set_pgxp_color_perspective(3), 1);
    EXPECT_EQ(gl_renderer_get_pgxp_color_perspective(), 1);
    EXPECT_EQ(gl_renderer_set_pgxp_depth(1), 1);
    EXPECT_EQ(gl_renderer_set_pgxp_color_perspective(0), 1);
    EXPECT_EQ(gl_renderer_set_pgxp_depth(0), 0);
    EXPECT_EQ(gl_renderer_pgxp_render_wanted(), 0);
}

// ---- the environment and the triangle log -----------------------------------------------------

std::string scratch(const char* name) { return std::string(KV_TEST_SCRATCH) + "/pgxp_" + name; }

std::string read_file(const std::string& path)
{
    std::ifstream in(path);
    std::stringstream s;
    s << in.rdbuf();
    return s.str();
}

class GlPgxpEnv : public GlPgxpDepth {
protected:
    static void SetUpTestSuite()
    {
        mkdir(KV_TEST_SCRATCH, 0755);
        setenv("PSX_PGXP_TRI_LOG", scratch("tri.log").c_str(), 1);
        setenv("PSX_PGXP_DEPTH_NEAR", "100", 1);
        setenv("PSX_PGXP_SEAM_PX", "3", 1);
        setenv("PSX_PGXP_DEPTH_TOL", "7", 1);
        kv_gl_test::switches_unread();
    }
    static void TearDownTestSuite()
    {
        for (const char* v : {"PSX_PGXP_TRI_LOG", "PSX_PGXP_DEPTH_NEAR", "PSX_PGXP_SEAM_PX", "PSX_PGXP_DEPTH_TOL"})
            unsetenv(v);
        kv_gl_test::switches_unread();
    }
};

TEST_F(GlPgxpEnv, TheLogFollowsItsSwitchFileAndOnlyAppends)
{
    const std::string log = scratch("tri.log"), on = log + ".on";
    std::remove(on.c_str());
    std::remove(log.c_str());
    rmdir(log.c_str());
    init_at(2);
    gl_renderer_set_pgxp_depth(1);
    gl_renderer_set_pgxp_seam(1);
    const std::vector<uint16_t> start(k_vram_words, 0);
    // SZ 500 passes the near limit of 100; the fine seam is 3 output pixels.
    PreciseTri t = {{100, 200, 100}, {100, 100, 200}, 500.0f};
    const auto draw = [&](const GrBackend& b) { flat(b, t, k_green); };

    // A log that cannot be opened (a folder in its place) is no log.
    ASSERT_EQ(mkdir(log.c_str(), 0755), 0);
    std::ofstream(on).put('\n');
    run(draw, start);
    ASSERT_EQ(rmdir(log.c_str()), 0);

    std::ofstream(log) << "kept\n";
    std::remove(on.c_str());
    run(draw, start);
    EXPECT_EQ(read_file(log), "kept\n") << "no switch file, no lines";

    std::ofstream(on).put('\n');
    gl_renderer_set_pgxp_depth(1);
    run(draw, start);
    std::remove(on.c_str());
    gl_renderer_set_pgxp_depth(1);
    run(draw, start);
    const std::string text = read_file(log);
    ASSERT_EQ(text.rfind("kept\nC\nG 1 -1 1 ", 0), 0u) << text;
    // The right-angled corner at (100.25, 100.25) moved 1.5 pixels out along
    // both axes.
    EXPECT_NE(text.find(" 98.750 98.750 500.0 "), std::string::npos) << text;
    EXPECT_NE(text.find(" area 0 0 1023 511\n"), std::string::npos) << text;
    EXPECT_EQ(std::count(text.begin(), text.end(), '\n'), 3) << "one clear and one triangle while switched on";
}

TEST_F(GlPgxpEnv, TheEnvironmentSetsTheLimitsWithinTheirRanges)
{
    EXPECT_EQ(pgxp_depth_near(), 100.0f);
    EXPECT_EQ(pgxp_depth_tolerance(), 0.5f) << "7 clamped";
    EXPECT_EQ(pgxp_seam_px(), 3.0f);
}

}  // namespace
