// What every triangle's preparation hands the back end: the size test with
// its native-wide rescue, precise vertices from the precision tracker or the
// GTE's records of saturated x (carried by the draw's own displacement),
// depth, perspective weights, the vertex sources frame generation records,
// the precision tracking the switches ask for, and the redraw of a textured
// polygon from its vertices' projection records.
//
// The tracker, the widened view and the GTE's word records are the test
// double of tests/runtime/core/precision_double.h; a recording table stands
// in for the OpenGL back end; frame generation, its vertex-source lookups,
// the renderer's wish for depth, the projection records and the renderer's
// projected triangles are __wrap_ doubles here.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdio>
#include <functional>
#include <initializer_list>
#include <map>
#include <string>
#include <tuple>
#include <vector>

#include "enhance/widescreen_hooks.h"
#include "render/gl/gl_triangle_inputs.h"
#include "runtime/core/gte_enhance.h"
#include "runtime/core/psx_mod_arenas.h"
#include "runtime/gpu/gpu.h"
#include "runtime/gpu/gpu_internal.h"
#include "tests/runtime/core/precision_double.h"
#include "tests/runtime/gpu/renderer_doubles.h"

using precisiondouble::state;
using rdouble::log;

namespace {

int s_depth_wanted = 0, s_frame_generation = 0;
std::vector<GteFgSourceRecord> s_sources[4];  // by the vertex word's low two bits
// Projection records by (word address, value); whether the renderer can
// draw projected triangles.
std::map<std::pair<uint32_t, uint32_t>, PgxpProjection> s_projections;
int s_projective = 1;

std::string fmt(const char* f, double a, double b, double c)
{
    char s[96];
    std::snprintf(s, sizeof s, f, a, b, c);
    return s;
}

GrBackend make_recorder()
{
    GrBackend t = SW_BACKEND;
    t.name = "recorder";
    t.set_precise_triangle = [](int v, int32_t x0, int32_t y0, int32_t x1, int32_t y1, int32_t x2, int32_t y2) {
        log.push_back(v ? "precise " + std::to_string(x0) + " " + std::to_string(y0) + " " + std::to_string(x1) +
                              " " + std::to_string(y1) + " " + std::to_string(x2) + " " + std::to_string(y2)
                        : "precise off");
    };
    t.set_perspective_triangle = [](int v, float a, float b, float c) {
        log.push_back(v ? fmt("persp %g %g %g", a, b, c) : "persp off");
    };
    t.set_depth_triangle = [](int v, float a, float b, float c) {
        log.push_back(v ? fmt("depth %g %g %g", a, b, c) : "depth off");
    };
    t.draw_flat_triangle = [](int, int, int, int, int, int, uint16_t) { log.push_back("tri"); };
    t.draw_textured_triangle = [](int, int, int, int, int, int, int, int, int, int, int, int, int, int, uint32_t) {
        log.push_back("textri");
    };
    t.draw_textured_rect = [](int, int, int, int, int, int, int, int, uint32_t) { log.push_back("sprite"); };
    return t;
}
const GrBackend k_recorder = make_recorder();

constexpr uint32_t k_packet = 0x80100000u;  // where the packets come from

constexpr uint32_t vtx(int x, int y) { return (uint32_t(y) & 0x7FFu) << 16 | (uint32_t(x) & 0x7FFu); }

// A packet from source, word i at source + 4 i (GPU_NO_SOURCE: none).
void packet(const std::vector<uint32_t>& words, uint32_t source = k_packet)
{
    uint32_t a = source;
    for (uint32_t w : words) {
        gpu_set_gp0_source(a);
        gpu_write_gp0(w);
        if (source != GPU_NO_SOURCE && source != GPU_GP0_PORT_ADDR)
            a += 4;
    }
}

// The word i of the packet at k_packet, as the GTE's records key it.
std::pair<uint32_t, uint32_t> at(int i, uint32_t word) { return {k_packet + 4u * i, word}; }

std::vector<std::string> take_log()
{
    std::vector<std::string> out = log;
    log.clear();
    return out;
}

using V = std::vector<std::string>;

// The texture-correction counters since the last call.
std::vector<uint64_t> texture_counts()
{
    static uint64_t seen[5] = {};
    uint64_t s[5];
    gpu_texture_correction_stats(&s[0], &s[1], &s[2], &s[3], &s[4]);
    std::vector<uint64_t> d(5);
    for (int i = 0; i < 5; i++) {
        d[i] = s[i] - seen[i];
        seen[i] = s[i];
    }
    return d;
}

class TrianglePrep : public ::testing::Test {
protected:
    void SetUp() override
    {
        precisiondouble::reset();
        rdouble::reset();
        rdouble::select_as_opengl(&k_recorder);
        gpu_init();
        packet({0xE3000000u, 0xE4000000u | (511u << 10) | 1023u}, GPU_GP0_PORT_ADDR);
        s_depth_wanted = s_frame_generation = 0;
        for (auto& s : s_sources)
            s.clear();
        s_projections.clear();
        s_projective = 1;
        log.clear();
    }
    void TearDown() override
    {
        psx_mod_set_native_wide_projection_correction(0);
        gpu_texture_correction_set(0);
        ws_mode = 0;
        gr_set_backend(GR_BACKEND_SOFTWARE);
        rdouble::reset();
        precisiondouble::reset();
    }

    // The native-wide view in which saturated triangles may be rescued.
    static void native_wide_view()
    {
        psx_mod_set_native_wide_projection_correction(1);
        ws_mode = 2;
        state().wide = true;
        state().nw_offset = 64;
    }
};

}  // namespace

extern "C" {
int __wrap_gl_renderer_pgxp_render_wanted(void) { return s_depth_wanted; }
int __wrap_gl_renderer_frame_generation(void) { return s_frame_generation; }
void __wrap_gl_renderer_fg_source(const uint32_t ids[3], const int32_t camera[3][3], const int32_t proj[3],
                                  const int32_t xs[3], const int32_t*)
{
    std::string s = "sources";
    for (int k = 0; k < 3; k++)
        s += " " + std::to_string(ids[k]) + ":" + std::to_string(camera[k][0]) + "," +
             std::to_string(camera[k][1]) + "," + std::to_string(camera[k][2]) + "," + std::to_string(proj[k]) +
             "@" + std::to_string(xs[k]);
    log.push_back(s);
}
int32_t __wrap_gte_fg_source_lookup(uint32_t sxy, GteFgSourceRecord* out)
{
    const std::vector<GteFgSourceRecord>& r = s_sources[sxy & 3u];
    for (size_t i = 0; i < r.size(); i++)
        out[i] = r[i];
    return static_cast<int32_t>(r.size());
}
// Tracking follows the switch the double records.
int __wrap_pgxp_projection_tracking(void) { return state().projection_tracking == 1; }
int __wrap_pgxp_load_projection(uint32_t addr, uint32_t value, PgxpProjection* out)
{
    const auto it = s_projections.find({addr, value});
    if (it == s_projections.end())
        return 0;
    *out = it->second;
    return 1;
}
int __wrap_gl_renderer_projective_supported(void) { return s_projective; }
// Each vertex as its screen position, w, texels and colour bytes.
void __wrap_gl_renderer_draw_projected_triangle(const GlProjVertex* v, uint16_t page, uint16_t cx, uint16_t cy,
                                                int raw, int semi, int perspective)
{
    std::string s = "proj";
    for (int k = 0; k < 3; k++) {
        char b[96];
        std::snprintf(b, sizeof b, " %g,%g@%g uv %g,%g rgb %d,%d,%d", v[k].x / v[k].w, v[k].y / v[k].w, v[k].w,
                      v[k].u, v[k].v, int(v[k].r * 255), int(v[k].g * 255), int(v[k].b * 255));
        s += b;
    }
    s += " page " + std::to_string(page) + " clut " + std::to_string(cx) + "," + std::to_string(cy) + " raw " +
         std::to_string(raw) + " semi " + std::to_string(semi) + " persp " + std::to_string(perspective);
    log.push_back(s);
}
}

namespace {

TEST_F(TrianglePrep, TheConsoleDrawsTrianglesUpTo1023WideAnd511High)
{
    struct Case {
        int w, h;
        bool drawn;
    };
    for (const Case c : {Case{1023, 0, true}, Case{1024, 0, false}, Case{0, 511, true}, Case{0, 512, false},
                         Case{1023, 511, true}}) {
        SCOPED_TRACE(std::to_string(c.w) + " x " + std::to_string(c.h));
        const int x = c.w ? -1 : 5, y = c.h ? -1 : 5;  // inside the drawing area either way
        packet({0x20000000u, vtx(x, y), vtx(x + c.w, y + c.h), vtx(x, y + c.h)});
        const V l = take_log();
        EXPECT_EQ(std::count(l.begin(), l.end(), "tri"), c.drawn ? 1 : 0);
    }
}

TEST_F(TrianglePrep, ASaturatedTriangleOfANativeWideViewIsDrawnWhenEveryVertexHasAnAgreeingRecord)
{
    const uint32_t v0 = vtx(-1024, 10), v1 = vtx(200, 20), v2 = vtx(1023, 30);
    int32_t x[3] = {-1024, 200, 1023}, y[3] = {10, 20, 30};
    auto load = [&] {
        GpuState& g = g_gpu_state;
        g.gp0_cmd_buf[0] = 0x20000000u;
        g.gp0_cmd_buf[1] = v0;
        g.gp0_cmd_buf[2] = v1;
        g.gp0_cmd_buf[3] = v2;
        g.gp0_cmd_source_addr = k_packet;
        state().words = {{at(1, v0), {-1500 * 65536, 10, 300}},
                         {at(2, v1), {200 * 65536 + 0x8000, 20, 300}},
                         {at(3, v2), {1100 * 65536, 30, 300}}};
    };
    struct Case {
        const char* what;
        std::function<void()> spoil;
    };
    const std::vector<Case> cases = {
        {"native-wide correction off", [] { psx_mod_set_native_wide_projection_correction(0); }},
        {"a scaled view", [] { ws_mode = 1; }},
        {"presented at 4:3", [] { state().wide = false; }},
        {"no configured offset", [] { state().nw_offset = 0; }},
        {"the software back end", [] { gr_set_backend(GR_BACKEND_SOFTWARE); }},
        {"no packet address", [] { g_gpu_state.gp0_cmd_source_addr = GPU_NO_SOURCE; }},
        {"a vertex with no record", [&] { state().words.erase(at(2, v1)); }},
        {"a record without depth", [&] { state().words[at(2, v1)].z = 0; }},
        {"a record of another y", [&] { state().words[at(2, v1)].y = 21; }},
        {"an x the word does not hold", [&] { state().words[at(2, v1)].x = 201 * 65536; }},
        {"a precise x short of the clamp", [&] { state().words[at(3, v2)].x = 1000 * 65536; }},
        {"a precise x out of reach", [&] { state().words[at(1, v0)].x = -0x10000000; }},
    };
    native_wide_view();
    load();
    EXPECT_FALSE(gpu_triangle_rejected(x, y, 0, 2));
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        native_wide_view();
        load();
        c.spoil();
        EXPECT_TRUE(gpu_triangle_rejected(x, y, 0, 2));
        if (gr_backend() != GR_BACKEND_OPENGL)
            rdouble::select_as_opengl(&k_recorder);
    }
    // A saturated y is no clamp the rescue can see past.
    native_wide_view();
    load();
    y[1] = 1023;
    g_gpu_state.gp0_cmd_buf[2] = vtx(200, 1023);
    state().words[at(2, g_gpu_state.gp0_cmd_buf[2])] = {200 * 65536, 1023, 300};
    EXPECT_TRUE(gpu_triangle_rejected(x, y, 0, 2));
}

TEST_F(TrianglePrep, WithNoCorrectionOnEveryTriangleDisarmsWhatTheLastMayHaveArmed)
{
    texture_counts();
    packet({0x20000000u, vtx(0, 0), vtx(10, 0), vtx(0, 10)});
    packet({0x24808080u, vtx(0, 0), 0, vtx(10, 0), 0, vtx(0, 10), 0});
    EXPECT_EQ(take_log(), (V{"persp off", "precise off", "tri", "persp off", "precise off", "persp off", "textri"}));
    EXPECT_EQ(texture_counts(), (std::vector<uint64_t>{1, 0, 1, 0, 0}));
}

TEST_F(TrianglePrep, GeometryCorrectionArmsPreciseVerticesMovedAsTheDrawMovedThemAndTheirDepth)
{
    gte_geometry_correction_set(1);
    ASSERT_TRUE(gte_geometry_correction_enabled());
    packet({0xE5000000u | (10u << 11) | 5u}, GPU_GP0_PORT_ADDR);  // offset (5, 10)
    const uint32_t v0 = vtx(0, 0), v1 = vtx(10, 0), v2 = vtx(0, 10);
    state().vertices = {{at(1, v0), {0x8000, 0x4000, 100}}, {at(3, v2), {0x1000, 10 * 65536 + 0x2000, 300}}};
    s_depth_wanted = 1;
    packet({0x20000000u, v0, v1, v2});
    EXPECT_EQ(take_log(), (V{"persp off", "depth off",
                             "precise " + std::to_string(5 * 65536 + 0x8000) + " " + std::to_string(10 * 65536 + 0x4000) +
                                 " " + std::to_string(15 * 65536) + " " + std::to_string(10 * 65536) + " " +
                                 std::to_string(5 * 65536 + 0x1000) + " " + std::to_string(20 * 65536 + 0x2000),
                             "tri"}))
        << "a depth missing on one vertex arms none";
    ASSERT_EQ(state().triangle_counts, (std::vector<int>{2}));
    const PgxpTriangleDetail& d = state().triangles.back();
    EXPECT_EQ(d.source, k_packet);
    EXPECT_EQ(d.opcode, 0x20u);
    EXPECT_EQ(d.precise[1], 0);
    // Each vertex with its word, where it was drawn and where the lookup found it.
    EXPECT_EQ(std::vector<uint32_t>(d.word, d.word + 3), (std::vector<uint32_t>{v0, v1, v2}));
    EXPECT_EQ(std::vector<int>(d.x, d.x + 3), (std::vector<int>{5, 15, 5}));
    EXPECT_EQ(std::vector<int>(d.y, d.y + 3), (std::vector<int>{10, 10, 20}));
    EXPECT_EQ(std::vector<int>(d.lookup, d.lookup + 3), (std::vector<int>{1, 0, 1}));

    state().vertices[at(2, v1)] = {10 * 65536, 0, 200};
    packet({0x20000000u, v0, v1, v2});
    const V l = take_log();
    ASSERT_EQ(l.size(), 5u);
    EXPECT_EQ(l[3], "depth 100 200 300");
    gte_geometry_correction_set(0);
}

// An upright textured quad a texel a pixel is a sprite, unless precise
// positions reach all four of its vertices: then its triangles carry them.
TEST_F(TrianglePrep, AnUprightQuadWithFourPreciseVerticesIsDrawnAsTriangles)
{
    const uint32_t v[4] = {vtx(10, 10), vtx(26, 10), vtx(10, 26), vtx(26, 26)};
    const uint32_t uv[4] = {0x00000000u, 0x00000010u, 0x00001000u, 0x00001010u};
    const auto quad = [&] {
        packet({0x2C808080u, v[0], uv[0], v[1], uv[1], v[2], uv[2], v[3], uv[3]});
        V drawn;
        for (const std::string& l : take_log())
            if (l == "sprite" || l == "textri")
                drawn.push_back(l);
        return drawn;
    };
    struct Case {
        const char* name;
        bool geometry;
        int precise;  // vertices with a shadow
        V drawn;
        std::vector<int> notes;
    } cases[] = {
        {"all four", true, 4, {"textri", "textri"}, {1}},
        {"two", true, 2, {"sprite"}, {0}},
        {"none", true, 0, {"sprite"}, {}},
        {"all four, correction off", false, 4, {"sprite"}, {}},
    };
    for (const Case& c : cases) {
        gte_geometry_correction_set(c.geometry);
        // Geometry correction switches tracking on (the double does not).
        gte_enhance_set(GTE_ENH_PGXP, c.geometry);
        state().vertices.clear();
        for (int k = 0; k < c.precise; k++)
            state().vertices[at(1 + 2 * k, v[k])] = {(10 + 16 * (k & 1)) * 65536 + 0x4000, (10 + 16 * (k >> 1)) * 65536, 100};
        state().rect_bypasses.clear();
        take_log();
        EXPECT_EQ(quad(), c.drawn) << c.name;
        EXPECT_EQ(state().rect_bypasses, c.notes) << c.name;
    }
    gte_geometry_correction_set(0);
    gte_enhance_set(GTE_ENH_PGXP, 0);
}

TEST_F(TrianglePrep, NativeWideCorrectionReplacesASaturatedXByTheGtesWhenItLiesBeyondTheClamp)
{
    native_wide_view();
    const uint32_t v0 = vtx(1023, 10), v1 = vtx(1000, 10), v2 = vtx(1010, 50);
    state().words = {{at(1, v0), {0x4000000, 10, 500}}};
    packet({0x20000000u, v0, v1, v2});
    uint64_t n = 0;
    EXPECT_EQ(gpu_ws_native_wide_projection_correction(&n), 1);
    EXPECT_EQ(n, 1u);
    V l = take_log();
    EXPECT_EQ(l[1], "precise " + std::to_string(0x4000000) + " " + std::to_string(10 * 65536) + " " +
                        std::to_string(1000 * 65536) + " " + std::to_string(10 * 65536) + " " +
                        std::to_string(1010 * 65536) + " " + std::to_string(50 * 65536));
    state().words = {{at(1, v0), {0x3FFFFFF, 10, 500}}};  // short of 1024 pixels
    packet({0x20000000u, v0, v1, v2});
    l = take_log();
    EXPECT_EQ(l[1], "precise off");
    psx_mod_set_native_wide_projection_correction(1);  // switching zeroes the count
    gpu_ws_native_wide_projection_correction(&n);
    EXPECT_EQ(n, 0u);
}

TEST_F(TrianglePrep, TextureCorrectionWeighsEachVertexByItsInverseDepthOverTheLargest)
{
    texture_counts();
    gpu_texture_correction_set(1);
    const uint32_t v0 = vtx(0, 0), v1 = vtx(40, 0), v2 = vtx(0, 40);
    for (auto [i, w, z] : {std::tuple{1, v0, 100}, std::tuple{3, v1, 200}, std::tuple{5, v2, 400}})
        state().words[{psx_gpu_packet_key(k_packet + 4u * i), w}] = {0, 0, uint16_t(z)};
    packet({0x24808080u, v0, 0, v1, 0, v2, 0});
    EXPECT_EQ(take_log(), (V{"persp off", "precise off", "persp off", "persp 1 0.5 0.25", "textri"}));
    packet({0x24808080u, v0, 0, v1, 0, v2, 0}, GPU_GP0_PORT_ADDR);  // the CPU's port: no record there
    packet({0x24808080u, v0, 0, v1, 0, v2, 0}, GPU_NO_SOURCE);
    gpu_texture_correction_set(0);
    packet({0x24808080u, v0, 0, v1, 0, v2, 0});
    EXPECT_EQ(texture_counts(), (std::vector<uint64_t>{4, 1, 1, 1, 1})) << "attempts, armed, off, no source, no depth";
}

TEST_F(TrianglePrep, PrecisionTrackingFollowsTextureAndNativeWideCorrection)
{
    state().switches.clear();
    gpu_texture_correction_set(1);
    gpu_texture_correction_set(0);
    psx_mod_set_native_wide_projection_correction(1);
    EXPECT_EQ(state().projection_tracking, 1);
    psx_mod_set_native_wide_projection_correction(0);
    EXPECT_EQ(state().projection_tracking, 0);
    EXPECT_EQ(state().switches, (std::vector<int>{1, 0, 1, 0}));
}

TEST_F(TrianglePrep, FrameGenerationGetsEachVertexsKeyCameraPositionAndProjectionPickedAmongTwoByItsNeighbours)
{
    s_frame_generation = 1;
    auto rec = [](uint32_t id, uint32_t key, int32_t order) {
        GteFgSourceRecord r{};
        r.id = id;
        r.key = key;
        r.return_address = id * 16;
        r.camera[0] = int32_t(id);
        r.camera[1] = order;
        r.camera[2] = int32_t(id) * 2;
        r.h = int32_t(id) * 3;
        return r;
    };
    // Vertex words end in 1, 2 and 3 (their x), which the lookup double keys.
    const uint32_t v0 = vtx(1, 0), v1 = vtx(2, 0), v2 = vtx(3, 9);
    struct Case {
        const char* what;
        std::vector<GteFgSourceRecord> a, b, c;
        uint32_t picked;  // the id the first vertex gets, 0 none
    };
    const std::vector<Case> cases = {
        {"the identity another vertex has", {rec(5, 70, 0), rec(6, 71, 0)}, {rec(7, 71, 50)}, {}, 6},
        {"else the nearer ordering word", {rec(5, 80, 10), rec(6, 81, 40)}, {}, {rec(7, 90, 35)}, 6},
        {"a tie to the first", {rec(5, 80, 10), rec(6, 81, 30)}, {rec(7, 90, 20)}, {}, 5},
        {"no single neighbour", {rec(5, 80, 10), rec(6, 81, 30)}, {}, {}, 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        s_sources[1] = c.a;
        s_sources[2] = c.b;
        s_sources[3] = c.c;
        packet({0x20000000u, v0, v1, v2});
        const V l = take_log();
        ASSERT_FALSE(l.empty());
        const GteFgSourceRecord* p = nullptr;
        for (const GteFgSourceRecord& r : c.a)
            if (r.id == c.picked)
                p = &r;
        // The identity handed on is the key, which the next frame's record
        // of the same vertex shares; the ids of two frames never match.
        const std::string first = p ? std::to_string(p->key) + ":" + std::to_string(p->camera[0]) + "," +
                                          std::to_string(p->camera[1]) + "," + std::to_string(p->camera[2]) + "," +
                                          std::to_string(p->h) + "@1"
                                    : "0:0,0,0,0@1";
        EXPECT_EQ(l[0].rfind("sources " + first + " ", 0), 0u) << l[0];
    }
    EXPECT_TRUE(gte_fg_source_enabled());
    s_frame_generation = 0;
    packet({0x20000000u, v0, v1, v2});
    EXPECT_FALSE(gte_fg_source_enabled()) << "the map follows the renderer's setting";
}


// A textured polygon with a vertex its 2D word cannot place is redrawn as
// projected triangles from its vertices' records (x and y the screen
// position times the depth z, the divisor; w half of H), the draw offset
// carried at each vertex's depth; it then draws nothing else. The
// projection here: H 256, a near vertex at depth 64 whose 2D word the
// GTE's saturated quotient put at (60, 90) for the true (40, 60).
TEST_F(TrianglePrep, APolygonTheConsoleCannotPlaceIsRedrawnFromItsProjectionRecords)
{
    packet({0xE5000000u | (10u << 11) | 5u}, GPU_GP0_PORT_ADDR);  // offset (5, 10)
    const uint32_t clut = (20u << 6 | 3u) << 16, page = (8u | 2u << 5 | 2u << 7) << 16;
    auto rec = [](double x, double y, double z) { return PgxpProjection{float(x * z), float(y * z), float(z), 128}; };
    struct Vertex {
        uint32_t word;
        PgxpProjection r;
    };
    const Vertex near{vtx(60, 90), rec(40, 60, 64)}, a{vtx(40, 200), rec(40, 200, 256)},
        b{vtx(70, 200), rec(70, 200, 256)}, c{vtx(70, 60), rec(70, 60, 256)};
    const Vertex deep{vtx(40, 60), rec(40, 60, 300)};
    // One projected triangle: its vertices (screen position at w, texels),
    // each of the command's colour, then the page, CLUT and flags.
    auto P = [](const char* a, const char* b, const char* c, const char* flags = "raw 1 semi -1 persp 0") {
        const std::string rgb = " rgb 128,64,32 ";
        return "proj " + (a + rgb + b + rgb + c + rgb) + "page 328 clut 48,20 " + flags;
    };
    const std::string proj_near = P("45,70@64 uv 1,2", "45,210@256 uv 3,4", "75,210@256 uv 5,6");
    // Opcode, vertices (each with its record unless spoilt), what is drawn.
    struct Case {
        const char* what;
        uint32_t op;
        std::vector<Vertex> v;
        std::function<void()> spoil;
        V drawn;
    };
    const std::vector<Case> cases = {
        {"the near vertex", 0x25204080u, {near, a, b}, [] {}, {proj_near}},
        {"every vertex placeable", 0x25204080u, {deep, a, b}, [] {}, {"textri"}},
        {"x saturated at 1023", 0x25204080u, {{vtx(1023, 60), rec(1500, 60, 300)}, a, b}, [] {},
         {P("1505,70@300 uv 1,2", "45,210@256 uv 3,4", "75,210@256 uv 5,6")}},
        {"x saturated at -1024", 0x25204080u, {{vtx(-1024, 60), rec(-1100, 60, 300)}, a, b}, [] {},
         {P("-1095,70@300 uv 1,2", "45,210@256 uv 3,4", "75,210@256 uv 5,6")}},
        {"y saturated at -1024", 0x25204080u, {{vtx(40, -1024), rec(40, -1200, 300)}, a, b}, [] {},
         {P("45,-1190@300 uv 1,2", "45,210@256 uv 3,4", "75,210@256 uv 5,6")}},
        {"semi-transparent and texture-corrected", 0x26204080u, {near, a, b},
         [] { gpu_texture_correction_set(1); },
         {P("45,70@64 uv 1,2", "45,210@256 uv 3,4", "75,210@256 uv 5,6", "raw 0 semi 2 persp 1")}},
        {"a quad: vertices 0 1 2, then 1 2 3", 0x2D204080u, {near, a, c, b}, [] {},
         {P("45,70@64 uv 1,2", "45,210@256 uv 3,4", "75,70@256 uv 5,6"),
          P("45,210@256 uv 3,4", "75,70@256 uv 5,6", "75,210@256 uv 7,8")}},
        {"correction off", 0x25204080u, {near, a, b}, [] { psx_mod_set_native_wide_projection_correction(0); },
         {"textri"}},
        {"tracking off", 0x25204080u, {near, a, b}, [] { state().projection_tracking = 0; }, {"textri"}},
        {"a scaled view", 0x25204080u, {near, a, b}, [] { ws_mode = 1; }, {"textri"}},
        {"presented at 4:3", 0x25204080u, {near, a, b}, [] { state().wide = false; }, {"textri"}},
        {"no native-wide offset", 0x25204080u, {near, a, b}, [] { state().nw_offset = 0; }, {"textri"}},
        {"no projected triangles on the renderer", 0x25204080u, {near, a, b}, [] { s_projective = 0; }, {"textri"}},
        {"a vertex without a record", 0x25204080u, {near, a, b},
         [&] { s_projections.erase(at(5, b.word)); }, {"textri"}},
    };
    for (const Case& k : cases) {
        SCOPED_TRACE(k.what);
        native_wide_view();
        s_projective = 1;
        std::vector<uint32_t> words = {k.op};
        s_projections.clear();
        for (size_t i = 0; i < k.v.size(); i++) {
            s_projections[at(1 + 2 * int(i), k.v[i].word)] = k.v[i].r;
            words.push_back(k.v[i].word);
            const uint32_t uv = uint32_t(2 * i + 1) | uint32_t(2 * i + 2) << 8;
            words.push_back(uv | (i == 0 ? clut : i == 1 ? page : 0u));
        }
        k.spoil();
        take_log();
        packet(words);
        V drawn;
        for (const std::string& l : take_log())
            if (l.rfind("proj", 0) == 0 || l == "textri" || l == "sprite")
                drawn.push_back(l);
        EXPECT_EQ(drawn, k.drawn);
        gpu_texture_correction_set(0);
    }
}

// A shaded polygon's redraw takes each vertex's own colour; an untextured
// one is never redrawn (the projected path samples a texture).
TEST_F(TrianglePrep, TheRedrawTakesShadedColoursAndLeavesUntexturedPolygons)
{
    native_wide_view();
    const uint32_t v[3] = {vtx(60, 90), vtx(-40, 200), vtx(-10, 200)};
    const PgxpProjection r[3] = {{-40 * 64, 60 * 64, 64, 128}, {-40 * 256, 200 * 256, 256, 128},
                                 {-10 * 256, 200 * 256, 256, 128}};
    for (int k = 0; k < 3; k++)
        s_projections[at(1 + 3 * k, v[k])] = r[k];
    packet({0x34FF0000u, v[0], 0, 0x0000FF00u, v[1], 0, 0x000000FFu, v[2], 0});
    V l = take_log();
    ASSERT_EQ(l.size(), 1u);
    EXPECT_EQ(l[0], "proj -40,60@64 uv 0,0 rgb 0,0,255 -40,200@256 uv 0,0 rgb 0,255,0 -10,200@256 uv 0,0 "
                    "rgb 255,0,0 page 0 clut 0,0 raw 0 semi -1 persp 0");
    s_projections.clear();
    for (int k = 0; k < 3; k++)
        s_projections[at(1 + k, v[k])] = r[k];
    packet({0x20000000u, v[0], v[1], v[2]});
    l = take_log();
    EXPECT_EQ(std::count(l.begin(), l.end(), "tri"), 1);
    EXPECT_EQ(std::count_if(l.begin(), l.end(), [](const std::string& s) { return s.rfind("proj", 0) == 0; }), 0);
}

}  // namespace
