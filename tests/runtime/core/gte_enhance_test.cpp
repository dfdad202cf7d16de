// The GTE's enhancements as the host drives them: effective H and the
// field-of-view setting, which settings leave the console's commands in
// place, the geometry-correction map with its generations and checkpoints,
// the vertex-source map, the silenced sections and the NCLIP tables. The
// projections that feed them run through gte_execute on the host; what
// guest code sees of them is tested with guest programs.
#include <gtest/gtest.h>

#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <string>

#include "debug/debug_hooks.h"
#include "runtime/core/gte.h"
#include "runtime/core/gte_enhance.h"
#include "runtime/core/psx_translated.h"
#include "tests/runtime/core/precision_double.h"
#include "tests/runtime/core/timing_fixture.h"

#ifndef KV_TEST_OUT
#error "KV_TEST_OUT must name a folder of the build"
#endif

using namespace Kestravin::GTE;
using precisiondouble::state;

namespace {

// Bit 19 in RTPS and RTPT is the GTE's sf flag, which shifts results right by 12 bits. The low six
// bits choose the command: 0x01, 0x30 and 0x06.
constexpr uint32_t k_rtps = 0x0080001u, k_rtpt = 0x0080030u, k_nclip = 0x06u;

// Packs a position as the GTE's SXY registers hold it, x in the low half and y in the high half.
// Each coordinate is cut to 16 bits first, so a negative x does not spill into y: sxy(-1025, 5) is
// 0x0005FBFF.
uint32_t sxy(int32_t x, int32_t y)
{
    return (uint16_t)x | ((uint32_t)(uint16_t)y << 16);
}

// Tests that drive the GTE through ctx. The enhancement settings and the double's state() are
// global, so both SetUp and TearDown reset them and no test inherits another's settings.
class Enhance : public TimingTest {
protected:
    void SetUp() override
    {
        TimingTest::SetUp();
        precisiondouble::reset();
        // The vertex-source map measures the age of its records against this counter, so a test
        // that sets it counts from 0.
        s_frame_count = 0;
        // Identity rotation, no translation and H = 256: a vertex at depth
        // 256 divides to 1.0, so its screen numerators are its x and y in
        // 16.16 plus OFX and OFY.
        gte_write_ctrl(&ctx, 0, 0x1000);
        // Control words 0, 2 and 4 hold RT11, RT22 and RT33 in their low halves, and 0x1000 is 1.0
        // with 12 fraction bits. Their high halves, RT12 and RT23, become 0 with the same writes.
        gte_write_ctrl(&ctx, 2, 0x1000);
        gte_write_ctrl(&ctx, 4, 0x1000);
        gte_write_ctrl(&ctx, 26, 256);
    }
    void TearDown() override
    {
        precisiondouble::reset();
        TimingTest::TearDown();
    }
    // Screen offsets in 16.16, so 0x8000 moves every projection by half a pixel. Offsets below
    // 0x10000 leave the whole pixel of a vertex with integer coordinates alone and change only its
    // sub-pixel part.
    void offset(int32_t ofx, int32_t ofy)
    {
        gte_write_ctrl(&ctx, 24, (uint32_t)ofx);
        gte_write_ctrl(&ctx, 25, (uint32_t)ofy);
    }
    // RTPS of (x, y, z); the new SXY2.
    uint32_t project(int16_t x, int16_t y, int16_t z = 256)
    {
        ctx.gte_data[0] = sxy(x, y);
        gte_write_data(&ctx, 1, (uint16_t)z);
        gte_execute(&ctx, k_rtps);
        // Data register 14 is SXY2, where RTPS puts its result after moving the two older
        // positions down.
        return ctx.gte_data[14];
    }
    // Lookups inside the map count in the correction statistics, so adding or removing a call
    // changes the totals that some tests expect.
    int32_t lookup(uint32_t at, int32_t* x = nullptr, int32_t* y = nullptr)
    {
        return gte_geometry_correction_lookup(at, x, y);
    }
};

// The expected screen positions below assume that H / SZ is exactly 0x10000, 1.0 in 16.16, at the
// default depth. If this test fails, look here before the projection tests.
TEST_F(Enhance, ADepthEqualToHDividesToOne)
{
    GTEState s{};
    ASSERT_EQ(gte_divide(s, 256, 256), 0x10000u) << "the fixture's premise";
}

// ---- effective H and the field of view ----------------------------------------------------

TEST_F(Enhance, EffectiveHScalesTruncatesAndClamps)
{
    // The result is h * num / den, cut to an integer: 512 * 1000 / 1500 is 341.3 and gives 341. A
    // non-zero H never falls below 1, an H of 0 stays 0, and the upper limit is 0xFFFF.
    const struct {
        int32_t num, den;
        uint32_t h, want;
    } cases[] = {
        {1000, 1500, 512, 341}, {1000, 1500, 1, 1}, {1000, 1500, 0, 0}, {1000, 1500, 0xFFFF, 0xAAAA},
        {1000, 100, 0x2000, 0xFFFF},  // ten times 0x2000 is past 16 bits
        {1, 1, 0x8000, 0x8000},       {0, 5, 512, 512},  // not a ratio: 1:1
        {1000, -1, 512, 512},
    };
    for (const auto& c : cases) {
        gte_set_fov_scale(c.num, c.den);
        EXPECT_EQ(gte_h_scaled(c.h), c.want) << c.num << "/" << c.den << " of " << c.h;
    }
}

TEST_F(Enhance, NetplayKeepsHAndSaysSoOnce)
{
    gte_set_fov_scale(1000, 1500);
    state().netplay = true;
    ::testing::internal::CaptureStderr();
    EXPECT_EQ(gte_h_scaled(512), 512u);
    // The second call must still return H unscaled but add no second line to the captured text.
    EXPECT_EQ(gte_h_scaled(512), 512u);
    EXPECT_EQ(::testing::internal::GetCapturedStderr(), "kestravin: fov_scale ignored while netplay is active\n");
    state().netplay = false;
    // Netplay only bypasses the ratio. The setting itself was kept, so 512 becomes 341 again
    // without another gte_set_fov_scale.
    EXPECT_EQ(gte_h_scaled(512), 341u);
}

TEST_F(Enhance, AScaleReachesTheProjectionInThousandths)
{
    // The scale becomes the ratio 1000 / round(scale * 1000). For 8.0 that is 1000/8000, and 512
    // becomes 64; for 0.0004 it is 1000/1, and 512000 is clamped to 0xFFFF. Zero and negative
    // scales mean 1:1, which must also leave the projection flag clear.
    const struct {
        double scale;
        uint32_t h512;
        bool enhanced;
    } cases[] = {
        {1.5, 341, true}, {1.0, 512, false}, {0.0, 512, false}, {-2.0, 512, false},
        {0.0004, 0xFFFF, true},  // 0.4 thousandths round to 0: at least 1, so 1000/1
        {8.0, 64, true},
    };
    for (const auto& c : cases) {
        psx_projection_scale_apply(c.scale);
        EXPECT_EQ(gte_h_scaled(512), c.h512) << c.scale;
        EXPECT_EQ((g_gte_enhance & GTE_ENH_PROJECTION) != 0, c.enhanced) << c.scale;
    }
}

// Writes one settings file below the build's test folder and returns its path. Binary mode keeps
// the bytes as given, including the invalid UTF-8 of one case, and the temporary stream is closed
// before the path goes out.
std::string write_settings(const std::string& name, const std::string& text)
{
    const std::filesystem::path dir = std::filesystem::path(KV_TEST_OUT) / "fov_config";
    std::filesystem::create_directories(dir);
    const std::filesystem::path p = dir / name;
    std::ofstream(p, std::ios::binary) << text;
    return p.string();
}

TEST(FovConfig, ReadsANumberInRangeAndSaysWhyElse)
{
    const std::string range = "kestravin: [video] fov_scale ignored (must be > 0 and <= 8); using 1.0 (faithful)\n";
    const std::string type = "kestravin: [video] fov_scale ignored (must be a number); using 1.0 (faithful)\n";
    // The upper bound 8 is accepted and the lower bound 0 is not. Integers count as numbers, but
    // booleans and strings do not. A missing key, or the key in another table, gives 1.0 without a
    // message, since nothing was ignored.
    const struct {
        const char* text;
        double want;
        std::string line;
    } cases[] = {
        {"[video]\nfov_scale = 8\n", 8.0, ""},
        {"[video]\nfov_scale = 2\n", 2.0, ""},
        {"[video]\nfov_scale = 1.25\n", 1.25, ""},
        {"[video]\nfov_scale = 8.5\n", 1.0, range},
        {"[video]\nfov_scale = 0\n", 1.0, range},
        {"[video]\nfov_scale = -0.5\n", 1.0, range},
        {"[video]\nfov_scale = nan\n", 1.0, range},
        {"[video]\nfov_scale = inf\n", 1.0, range},
        {"[video]\nfov_scale = \"wide\"\n", 1.0, type},
        {"[video]\nfov_scale = true\n", 1.0, type},
        {"[video]\nrenderer = 1\n", 1.0, ""},
        {"[audio]\nfov_scale = 2\n", 1.0, ""},
        {"", 1.0, ""},
    };
    int i = 0;
    for (const auto& c : cases) {
        // Each case has its own file name, so a failing case's settings can still be read in the
        // test folder afterwards.
        const std::string path = write_settings("case" + std::to_string(i++) + ".toml", c.text);
        ::testing::internal::CaptureStderr();
        EXPECT_EQ(psx_projection_scale_load_config(path.c_str()), c.want) << c.text;
        EXPECT_EQ(::testing::internal::GetCapturedStderr(), c.line) << c.text;
    }
}

TEST(FovConfig, AFileTheParserRefusesGivesOneLineWithItsMessage)
{
    // Files that give no usable [video] table: a plain value in its place, bad bytes, bad syntax
    // and no file. The wording comes from the parser, so the cases check a stable fragment at
    // most.
    const struct {
        const char* name;
        std::string text;
        const char* says;  // part of the parser's message
    } cases[] = {
        {"not_table.toml", "video = 3\n", ""},
        {"utf8.toml", "[video]\nfov_scale = 2 # \xFF\xFE\n", "invalid UTF-8"},
        {"syntax.toml", "[video\nfov_scale = 2\n", ""},
        {"missing.toml", "", "file open error"},
    };
    const std::string head = "kestravin: [video] fov_scale ignored (", tail = "); using 1.0 (faithful)\n";
    for (const auto& c : cases) {
        std::string path = write_settings(c.name, c.text);
        // Removed after being written, so the path is sure to name no file, even if an earlier run
        // left one there.
        if (std::string(c.name) == "missing.toml")
            std::filesystem::remove(path);
        ::testing::internal::CaptureStderr();
        EXPECT_EQ(psx_projection_scale_load_config(path.c_str()), 1.0) << c.name;
        const std::string err = ::testing::internal::GetCapturedStderr();
        // This must be an ASSERT: with a shorter text, err.size() - tail.size() would wrap around
        // and substr would throw. Being strictly longer also proves that there is a message
        // between head and tail.
        ASSERT_GT(err.size(), head.size() + tail.size()) << c.name;
        EXPECT_EQ(err.substr(0, head.size()), head) << err;
        EXPECT_EQ(err.substr(err.size() - tail.size()), tail) << err;
        // The first line break must be the last character, which catches a parser message that
        // brings line breaks of its own.
        EXPECT_EQ(err.find('\n'), err.size() - 1) << "one line: " << err;
        EXPECT_NE(err.find(c.says), std::string::npos) << err;
    }
}

// ---- which settings leave the console's commands in place --------------------------------

TEST_F(Enhance, OnlySettingsThatActTakeProjectionsOffTheConsolesPath)
{
    // A rotation of 4096 on the diagonal is 1.0, so this pose changes nothing. The variants are
    // copied after it is filled in and differ from it in one field each, which shows that each
    // such field is enough by itself to make a pose act.
    GteRenderPose identity{};
    identity.size = sizeof identity;
    identity.rotation[0] = identity.rotation[4] = identity.rotation[8] = 4096;
    GteRenderPose moved = identity, turned = identity, overriding = identity;
    moved.view_offset[2] = -8;
    turned.rotation[1] = 1;
    overriding.project_override = 1;
    // A copy of the turned pose, which would act, with only its size set to 0. That isolates the
    // size field as the reason for the pose being passed over.
    GteRenderPose unsized = turned;
    unsized.size = 0;
    // A setting acts only if it changes the result: 8:6 is the same ratio as 4:3 and 1000/1000 is
    // 1:1. The far threshold and the suppress switch by themselves do not set the flag.
    const struct {
        const char* what;
        std::function<void()> set;
        bool acts;
    } cases[] = {
        {"16:9", [] { gte_set_display_aspect(16, 9); }, true},
        {"4:3", [] { gte_set_display_aspect(4, 3); }, false},
        {"8:6", [] { gte_set_display_aspect(8, 6); }, false},
        {"0:9", [] { gte_set_display_aspect(0, 9); }, false},
        {"fov 1000/1000", [] { gte_set_fov_scale(1000, 1000); }, false},
        {"fov 1000/1500", [] { gte_set_fov_scale(1000, 1500); }, true},
        {"dome 16:9", [] { gte_ws_set_dome_expand(1, 16, 9); }, true},
        {"dome 4:3", [] { gte_ws_set_dome_expand(1, 4, 3); }, false},
        {"dome off", [] { gte_ws_set_dome_expand(0, 16, 9); }, false},
        {"dome probe", [] { gte_dome_probe(1, 0); }, true},
        {"identity pose", [&] { gte_render_pose_set(&identity); }, false},
        {"moved pose", [&] { gte_render_pose_set(&moved); }, true},
        {"turned pose", [&] { gte_render_pose_set(&turned); }, true},
        {"override", [&] { gte_render_pose_set(&overriding); }, true},
        {"turned, size 0", [&] { gte_render_pose_set(&unsized); }, false},
        {"render view", [] { gte_render_view_set(0, 1, 0); }, true},
        {"far threshold", [] { gte_ws_set_far_threshold(10); }, false},
        {"suppress", [] { gte_ws_set_suppress(1); }, false},
    };
    for (const auto& c : cases) {
        // Start each case from neutral settings; otherwise the flag could still be set by the case
        // before it.
        precisiondouble::reset();
        c.set();
        EXPECT_EQ((g_gte_enhance & GTE_ENH_PROJECTION) != 0, c.acts) << c.what;
    }
}

TEST_F(Enhance, APoseReadsBackAsSetAndItsViewIsTheRenderView)
{
    GteRenderPose p{};
    p.size = 80;
    p.rotation[0] = p.rotation[4] = p.rotation[8] = 4096;
    p.view_offset[0] = 3;
    p.view_offset[1] = -4;
    p.view_offset[2] = 5;
    p.project_scale_x = 7;
    gte_render_pose_set(&p);
    int32_t x, y, z;
    gte_render_view_get(&x, &y, &z);
    EXPECT_EQ(x, 3);
    EXPECT_EQ(y, -4);
    EXPECT_EQ(z, 5);
    // Changes the view through the other entry point. The pose read back must show the new offsets
    // and still hold the size and project_scale_x set earlier, so the two calls share one view and
    // this one leaves the other fields alone.
    gte_render_view_set(9, 8, 7);
    GteRenderPose out{};
    gte_render_pose_get(&out);
    EXPECT_EQ(out.size, 80u);
    EXPECT_EQ(out.project_scale_x, 7);
    EXPECT_EQ(out.view_offset[0], 9);
    EXPECT_EQ(out.view_offset[2], 7);
}

// ---- depth statistics, dome sites and the probe ------------------------------------------------

TEST_F(Enhance, DepthStatisticsResetOnEveryRead)
{
    state().wide = true;
    gte_set_display_aspect(16, 9);
    gte_ws_set_suppress(1);
    // Of the depths 200, 400 and 290 only 400 lies beyond 300, hence a far count of 1.
    gte_ws_set_far_threshold(300);
    for (int16_t z : {200, 400, 290})
        project(1, 1, z);
    int32_t lo, hi;
    uint32_t n, far;
    gte_ws_get_sz_stats(&lo, &hi, &n, &far);
    EXPECT_EQ(lo, 200);
    EXPECT_EQ(hi, 400);
    EXPECT_EQ(n, 3u);
    EXPECT_EQ(far, 1u);
    // The first read cleared the statistics. With no projection since, minimum and maximum read as
    // 0, not as the starting values of a search.
    gte_ws_get_sz_stats(&lo, &hi, &n, &far);
    EXPECT_EQ(lo, 0);
    EXPECT_EQ(hi, 0);
    EXPECT_EQ(n, 0u);
    EXPECT_EQ(far, 0u);
}

TEST_F(Enhance, DomeSiteCountsAreClampedAndSitesMatchTheirCallersReturnAddressLessEight)
{
    state().wide = true;
    gte_ws_set_dome_expand(1, 16, 9);  // 48:36 beyond the far threshold
    // The default depth of 256 is beyond this threshold, so whether a projection is expanded
    // depends on the site match alone.
    gte_ws_set_far_threshold(100);
    uint32_t sites[40];
    // The sites lie 0x100 apart, so site 31 is at 0x80011F00 and its callers return to 0x80011F08.
    for (uint32_t i = 0; i < 40; i++)
        sites[i] = 0x80010000u + 0x100u * i;
    // Projects as if called with this return address. The result is 120 if the address matches a
    // site and 90 if it does not. The cast keeps the low half, which is x.
    const auto sx_from = [&](uint32_t ra) {
        ctx.gpr[31] = ra;
        return (int16_t)project(90, 0);  // 90 * 48 / 36 = 120
    };
    // A jal at the site returns to the site plus 8, past its delay slot, so that is the address
    // that must match. A count of -1 acts as no sites and 40 as the first 32. The last case is
    // site 1, 0x80010100, called through its KSEG1 mirror.
    const struct {
        int32_t count;
        uint32_t ra;
        int16_t sx;
    } cases[] = {
        {-1, 0x80010008u, 90}, {40, 0x80010008u, 120}, {40, 0x80010000u + 0x100u * 31 + 8, 120},
        {40, 0x80010000u + 0x100u * 32 + 8, 90},  // the 33rd site is not kept
        {40, 0x80010000u, 90},                    // the site itself is no return address
        {2, 0xA0010108u, 120},                    // KSEG1 meets the physical site
    };
    for (const auto& c : cases) {
        gte_ws_configure_dome_sites(sites, c.count);
        EXPECT_EQ(sx_from(c.ra), c.sx) << c.count << " sites, ra " << std::hex << c.ra;
    }
}

TEST_F(Enhance, TheDomeProbeFilesDeepProjectionsUnderTheirReturnAddress)
{
    // Only projections at depth 300 or more are filed, so the one at 299 below must not appear.
    gte_dome_probe(1, 300);
    const struct {
        uint32_t ra;
        int16_t z;
    } projections[] = {{0x80020010u, 400}, {0x80020010u, 500}, {0x80030020u, 350}, {0x80040000u, 299}};
    for (const auto& p : projections) {
        ctx.gpr[31] = p.ra;
        project(1, 1, p.z);
    }
    uint32_t ra[48], count[48];
    int32_t deepest[48];
    // Four projections make two entries. Both at 0x80020010 share one, with count 2 and the deeper
    // depth, 500, and the one at 299 is left out. Keys are physical addresses, without the segment
    // bits.
    ASSERT_EQ(gte_dome_probe_dump(ra, count, deepest, 48), 2);
    EXPECT_EQ(ra[0], 0x00020010u);
    EXPECT_EQ(count[0], 2u);
    EXPECT_EQ(deepest[0], 500);
    EXPECT_EQ(ra[1], 0x00030020u);
    EXPECT_EQ(count[1], 1u);
    EXPECT_EQ(gte_dome_probe_dump(ra, count, deepest, 1), 1) << "at most n";
    gte_dome_probe(1, 0);
    EXPECT_EQ(gte_dome_probe_dump(ra, count, deepest, 48), 0) << "switching on clears";
}

// ---- the geometry-correction map -----------------------------------------------------------------

TEST_F(Enhance, CorrectionKeepsTheSubPixelPositionAndMissesWhereItIsNotOne)
{
    gte_geometry_correction_set(1);
    ASSERT_TRUE(gte_geometry_correction_enabled());
    // Half a pixel in x and a quarter in y. The screen word still says (10, 20), and the map must
    // return the lost fraction: 10.5 and 20.25 in 16.16.
    offset(0x8000, 0x4000);
    const uint32_t a = project(10, 20);
    ASSERT_EQ(a, sxy(10, 20));
    int32_t x = 0, y = 0;
    EXPECT_EQ(lookup(a, &x, &y), 1);
    EXPECT_EQ(x, 10 * 65536 + 0x8000);
    EXPECT_EQ(y, 20 * 65536 + 0x4000);
    // The same position again leaves the cell; another sub-pixel place in
    // it makes it ambiguous until the next generation.
    project(10, 20);
    EXPECT_EQ(lookup(a), 1);
    // x is now 10.75 instead of 10.5. That is the same pixel and so the same cell, but another
    // position, and the map cannot tell which one a later lookup means.
    offset(0xC000, 0x4000);
    project(10, 20);
    EXPECT_EQ(lookup(a), 0);
    // Clamped at the edge: never recorded, though the lookup may ask.
    const uint32_t edge = project(1200, 0);
    EXPECT_EQ(edge, sxy(1023, 0));
    EXPECT_EQ(lookup(edge), 0);
    EXPECT_EQ(lookup(sxy(5, 5)), 0);
    EXPECT_EQ(lookup(sxy(-1025, 5)), 0) << "outside the map";
    // Six lookups were made, but the one outside the map is not counted. The five are two hits,
    // one ambiguous cell, and two stale ones: the clamped edge and (5, 5), which was never
    // projected.
    uint32_t lookups, hits, stale, ambiguous;
    gte_geometry_correction_stats(&lookups, &hits, &stale, &ambiguous);
    EXPECT_EQ(lookups, 5u);
    EXPECT_EQ(hits, 2u);
    EXPECT_EQ(stale, 2u);
    EXPECT_EQ(ambiguous, 1u);
    EXPECT_EQ(gte_geometry_correction_hits(), 2u);
    EXPECT_EQ(gte_geometry_correction_lookup_probe(a, &x, &y), 0);
    gte_geometry_correction_stats(&lookups, nullptr, nullptr, nullptr);
    EXPECT_EQ(lookups, 5u) << "the probe counts nothing";
}

TEST_F(Enhance, EverySwitchOfCorrectionStartsAGeneration)
{
    gte_geometry_correction_set(1);
    const uint32_t a = project(3, 4);
    EXPECT_EQ(lookup(a), 1);
    // Enabling counts as a switch even while correction is already on, so the earlier position is
    // no longer found.
    gte_geometry_correction_set(1);
    EXPECT_EQ(lookup(a), 0) << "enabled again: a new generation";
    project(3, 4);
    gte_geometry_correction_set(0);
    EXPECT_EQ(lookup(a), 0) << "off answers nothing";
    // Projected while correction is off, so nothing is recorded. The lookup after the next enable
    // must miss both this position and the one recorded before the switch.
    project(3, 4);
    gte_geometry_correction_set(1);
    EXPECT_EQ(lookup(a), 0);
    uint32_t lookups;
    gte_geometry_correction_stats(&lookups, nullptr, nullptr, nullptr);
    EXPECT_EQ(lookups, 1u) << "each switch resets the counters";
}

TEST_F(Enhance, AMapThatCannotBeHadLeavesCorrectionOff)
{
    // The map is kept once made; another test program may not have made it.
    gte_geometry_correction_set(0);
    // The map has 0x400000 cells, 2048 by 2048 positions, of 16 bytes each. The double fails one
    // calloc of exactly this size and then clears the field, so the number must follow any change
    // to the map's layout.
    state().fail_calloc_bytes = 0x400000u * 16u;
    gte_geometry_correction_set(1);
    // If the field is still set, nobody asked for that memory: the map already existed and its
    // failure cannot be tried in this program.
    const bool made_before = state().fail_calloc_bytes == 0x400000u * 16u;
    if (made_before)
        GTEST_SKIP() << "this program made the map already";
    EXPECT_FALSE(gte_geometry_correction_enabled());
    EXPECT_EQ(g_gte_enhance & GTE_ENH_GEOMETRY, 0u);
    EXPECT_EQ(lookup(project(1, 1)), 0);
}

TEST_F(Enhance, ARollbackRestoresEveryTouchedCellAndTheGeneration)
{
    gte_geometry_correction_set(1);
    offset(0x1000, 0);
    // The pass below never touches kept, so finding it later depends only on the restored
    // generation. Cell changed is also projected inside the pass, so it needs its journal entry as
    // well.
    const uint32_t kept = project(1, 1), changed = project(2, 2);
    gte_precision_checkpoint_begin();
    offset(0x2000, 0);
    project(2, 2);  // ambiguous now
    const uint32_t made = project(3, 3);
    gte_precision_checkpoint_begin();  // nested: the outer one keeps the journal
    project(4, 4);
    gte_precision_checkpoint_rollback();
    EXPECT_EQ(lookup(changed), 0) << "an inner rollback restores nothing";
    EXPECT_EQ(lookup(sxy(4, 4)), 1);
    // Hides every cell recorded so far. The outer rollback must bring back the old generation
    // along with the cells, or kept would stay unreachable.
    gte_geometry_correction_set(1);  // a new generation inside the pass
    gte_precision_checkpoint_rollback();
    int32_t x;
    EXPECT_EQ(lookup(kept, &x), 1);
    EXPECT_EQ(x, 65536 + 0x1000);
    EXPECT_EQ(lookup(changed, &x), 1) << "no longer ambiguous";
    EXPECT_EQ(x, 2 * 65536 + 0x1000);
    EXPECT_EQ(lookup(made), 0);
    EXPECT_EQ(lookup(sxy(4, 4)), 0);
}

TEST_F(Enhance, AJournalThatCannotGrowTakesTheLossyRollback)
{
    gte_geometry_correction_set(1);
    const uint32_t before = project(-500, -500);
    // The journal holds 16384 cells at first; the 16385th asks for twice.
    state().fail_realloc_bytes = 2 * 16384 * 24;
    gte_precision_checkpoint_begin();
    // Runs until 16385 different cells have been touched: 20 rows of 800 and 385 cells of the
    // next. Repeated positions would not do, as the journal must be filled by distinct cells, and
    // the area leaves out (-500, -500), which is checked afterwards.
    int cells = 0;
    for (int16_t y = -400; y < 400 && cells <= 16384; y++)
        for (int16_t x = -400; x < 400 && cells <= 16384; x++, cells++)
            project(x, y);
    EXPECT_EQ(state().fail_realloc_bytes, 0u) << "the growth was asked for";
    gte_precision_checkpoint_rollback();
    // The cell was not touched in the pass, yet it is lost: without a full journal the map cannot
    // be restored, so it forgets everything instead of answering with positions from the abandoned
    // pass.
    EXPECT_EQ(lookup(before), 0) << "a lossy rollback starts a generation instead";
    EXPECT_EQ(lookup(project(-500, -500)), 1);

    // The journal works again for the next pass.
    gte_precision_checkpoint_begin();
    // Makes the cell ambiguous inside the pass. Finding it afterwards at exactly -500 * 65536,
    // without the 0x100, proves that the journal restored it.
    offset(0x100, 0);
    project(-500, -500);
    gte_precision_checkpoint_rollback();
    int32_t x;
    EXPECT_EQ(lookup(sxy(-500, -500), &x), 1);
    EXPECT_EQ(x, -500 * 65536);
}

// ---- the vertex-source map --------------------------------------------------------------------

TEST_F(Enhance, VertexSourcesAreKeptForFourFramesAndCollideWhenThreeDiffer)
{
    gte_fg_source_set(1);
    ASSERT_TRUE(gte_fg_source_enabled());
    ctx.gpr[31] = 0x80012348u;
    const uint32_t at = project(7, 8);
    // A cell holds at most two sources, so this is the size of a full answer.
    GteFgSourceRecord r[2];
    ASSERT_EQ(gte_fg_source_lookup(at, r), 1);
    EXPECT_EQ(r[0].return_address, 0x00012348u);
    EXPECT_EQ(r[0].camera[0], 7);
    EXPECT_EQ(r[0].camera[1], 8);
    EXPECT_EQ(r[0].camera[2], 256);
    EXPECT_EQ(r[0].h, 256);
    EXPECT_NE(r[0].key, 0u);
    project(7, 8);
    EXPECT_EQ(gte_fg_source_lookup(at, r), 1) << "the same vertex again is one source";
    // The records were made in frame 0, so the counter equals their age. An age of 4 is still
    // answered and 5 is not.
    s_frame_count = 4;
    EXPECT_EQ(gte_fg_source_lookup(at, r), 1) << "4 frames old";
    s_frame_count = 5;
    EXPECT_EQ(gte_fg_source_lookup(at, r), 0) << "5 frames old";

    // Two vertices far apart in camera space that land on one position.
    gte_write_ctrl(&ctx, 7, 256);  // TRZ: depth 512 for z 256
    // H rises with the depth, 512 / 512, so the factor stays 1.0 and the vertex lands on the same
    // pixel as before while its camera depth differs.
    gte_write_ctrl(&ctx, 26, 512);
    project(7, 8);
    gte_write_ctrl(&ctx, 7, 0);
    gte_write_ctrl(&ctx, 26, 256);
    project(7, 8);
    // The older source comes first: depth 512, then depth 256.
    ASSERT_EQ(gte_fg_source_lookup(at, r), 2);
    EXPECT_EQ(r[0].camera[2], 512);
    EXPECT_EQ(r[1].camera[2], 256);
    gte_write_ctrl(&ctx, 7, 1000);
    // Depth 256 + 1000 = 1256 over H = 1256 is 1.0 again, which gives a third source for the same
    // pixel.
    gte_write_ctrl(&ctx, 26, 1256);
    project(7, 8);
    EXPECT_EQ(gte_fg_source_lookup(at, r), 0) << "a third: the cell collides";

    // RTPT notes each vertex at its own screen word.
    gte_write_ctrl(&ctx, 7, 0);
    gte_write_ctrl(&ctx, 26, 256);
    const int16_t v[3][2] = {{-30, 5}, {12, -9}, {44, 60}};
    // Vertex i has its x and y in data register 2i and its z in 2i + 1. At depth 256 and with no
    // offset, each lands on its own x and y, so the three use three separate cells.
    for (int i = 0; i < 3; i++) {
        ctx.gte_data[2 * i] = sxy(v[i][0], v[i][1]);
        gte_write_data(&ctx, (uint8_t)(2 * i + 1), 256);
    }
    gte_execute(&ctx, k_rtpt);
    for (int i = 0; i < 3; i++) {
        ASSERT_EQ(gte_fg_source_lookup(ctx.gte_data[12 + i], r), 1) << i;
        EXPECT_EQ(r[0].camera[0], v[i][0]) << i;
        EXPECT_EQ(r[0].camera[1], v[i][1]) << i;
    }
    gte_fg_source_set(0);
    EXPECT_FALSE(gte_fg_source_enabled());
    EXPECT_EQ(g_gte_enhance, 0u);
}

// ---- silenced sections ------------------------------------------------------------------------------

TEST_F(Enhance, TheSandboxComputesButRecordsNothing)
{
    gte_geometry_correction_set(1);
    state().wide = true;
    gte_set_display_aspect(16, 9);
    gte_ws_set_suppress(1);
    gte_dome_probe(1, 1);
    // Returns 1 to the call that opens the section and 0 if it is already open. The calls do not
    // nest, so a caller that gets 0 should leave the end to the one that opened it.
    EXPECT_EQ(gte_replay_side_effects_begin(), 1);
    EXPECT_EQ(gte_replay_side_effects_begin(), 0);
    // 16:9 narrows x by 36/48, so 40 becomes 30 and y stays 40. This shows that the section
    // silences the records and not the result.
    const uint32_t in_sandbox = project(40, 40);
    EXPECT_EQ(in_sandbox, sxy(30, 40)) << "the compression still applies";
    EXPECT_EQ(state().projections_noted, 0);
    gte_replay_side_effects_end();
    EXPECT_EQ(lookup(in_sandbox), 0);
    uint32_t n;
    gte_ws_get_sz_stats(nullptr, nullptr, &n, nullptr);
    EXPECT_EQ(n, 0u);
    EXPECT_EQ(gte_dome_probe_dump(nullptr, nullptr, nullptr, 48), 0);
    EXPECT_EQ(lookup(project(40, 40)), 1) << "one end clears it";
    EXPECT_EQ(state().projections_noted, 1);
    gte_execute(&ctx, k_rtpt);
    EXPECT_EQ(state().projections_noted, 4) << "RTPT counts three";
}

TEST_F(Enhance, SpeculativeSectionsPauseTheMapAndDeferAnInvalidation)
{
    gte_geometry_correction_set(1);
    const uint32_t a = project(6, 6);
    // Speculative sections do nest, unlike the sandbox: two begins need two ends before the map
    // answers again.
    gte_precision_speculative_begin();
    gte_precision_speculative_begin();
    EXPECT_EQ(lookup(a), 0) << "no lookups inside";
    const uint32_t inside = project(9, 9);
    // Inside a section the map's new generation has to wait for the outermost end. Otherwise the
    // lookup after that end would still find the position recorded before the section.
    gte_precision_timeline_invalidate();
    EXPECT_EQ(state().invalidations, 1) << "the tracker's shadows go at once";
    gte_precision_speculative_end();
    EXPECT_EQ(lookup(a), 0) << "still inside";
    gte_precision_speculative_end();
    EXPECT_EQ(lookup(a), 0) << "the deferred advance";
    EXPECT_EQ(lookup(inside), 0) << "nothing was recorded inside";
    // A surplus end must not take the depth below 0, or the next begin would fail to pause the
    // map.
    gte_precision_speculative_end();  // at depth 0: nothing
    EXPECT_EQ(lookup(project(6, 6)), 1);
}

// ---- the precision tracker's reports --------------------------------------------------------

TEST_F(Enhance, TheTrackerHearsOfScreenWordsStoresMvmvaAndEveryCommandsEnd)
{
    // The same commands run three times: without a tracker, with one, and inside a replay.
    // Registers 13 and 15 are screen words and register 9 is not, so only the first two, and the
    // store from register 14, may be reported.
    const auto exercise = [&] {
        gte_write_data(&ctx, 13, 0x00050006u);
        gte_write_data(&ctx, 15, 0x00070008u);
        gte_write_data(&ctx, 9, 0x100u);  // IR1: no screen word
        gte_precision_store_word(0x80001000u, 14);
        gte_precision_store_word(0x80001004u, 9);
        gte_write_data(&ctx, 10, (uint32_t)-0x200);
        gte_write_data(&ctx, 11, 0x300u);
        // In the command word, bit 19 is sf, bit 10 is lm and bits 15 and 16 choose the vector,
        // where 3 means IR1 to IR3. Matrix and translation fields of 0 choose the rotation and TR.
        gte_execute(&ctx, 0x0080412u | (3u << 15));  // MVMVA RT * IR + TR, sf, lm
        gte_execute(&ctx, 0x0080416u);               // NCDT
        gte_execute(&ctx, k_rtps);
    };
    exercise();
    EXPECT_TRUE(state().reg_writes.empty() && state().stores.empty() && state().op_ends.empty() &&
                state().mvmva.empty())
        << "no tracker, no report";

    state().pgxp = true;
    precisiondouble::apply();
    // TRX makes the translation visible in the record: (0x10 * 0x1000 + 0x1000 * 0x100) >> 12
    // gives a MAC1 of 0x110.
    gte_write_ctrl(&ctx, 5, 0x10);
    exercise();
    using P = std::pair<uint32_t, uint32_t>;
    EXPECT_EQ(state().reg_writes, (std::vector<P>{{13, 0x00050006u}, {15, 0x00070008u}}));
    EXPECT_EQ(state().stores, (std::vector<P>{{0x80001000u, 14}}));
    // All three commands report their end, including NCDT, which has no other report. RTPS comes
    // last, so a FLAG read only at the end of the sequence would not be MVMVA's.
    EXPECT_EQ(state().op_ends, (std::vector<uint32_t>{0x12, 0x16, 0x01}));
    ASSERT_EQ(state().mvmva.size(), 1u);
    const PgxpMvmvaRecord& r = state().mvmva[0];
    EXPECT_EQ(r.mx, 0u);
    EXPECT_EQ(r.v, 3u);
    EXPECT_EQ(r.cv, 0u);
    EXPECT_EQ(r.shift, 12u);
    EXPECT_EQ(r.matrix[0], 0x1000);
    EXPECT_EQ(r.matrix[4], 0x1000);
    EXPECT_EQ(r.vector[0], 0x100) << "the vector as the command read it, before its results";
    EXPECT_EQ(r.vector[1], -0x200);
    EXPECT_EQ(r.vector[2], 0x300);
    EXPECT_EQ(r.translation[0], 0x10 * 0x1000);
    EXPECT_EQ(r.mac[0], 0x110);
    EXPECT_EQ(r.ir[1], 0) << "lm: IR2 at its lower limit";
    EXPECT_EQ(r.flag, 0x80800000u) << "FLAG as MVMVA left it: IR2 saturated";
    ASSERT_EQ(state().pushes.size(), 1u);
    EXPECT_EQ(state().pushes[0].sxy, ctx.gte_data[14]);

    // A vertex far off the screen hands over its numerator clamped to 2^28.
    gte_write_ctrl(&ctx, 24, 0x0FFF0000u);
    // The vertex's own part of the numerator, 0x7FFF0000, is already almost eight times 2^28, so
    // the value handed over is the limit, 0x0FFFFFFF.
    project(0x7FFF, 0);
    EXPECT_EQ(state().pushes.back().x, 0x0FFFFFFF);

    // A replay reports nothing but the ends of its commands.
    state() = precisiondouble::State{};
    state().pgxp = true;
    gte_replay_side_effects_begin();
    exercise();
    gte_replay_side_effects_end();
    EXPECT_TRUE(state().reg_writes.empty() && state().stores.empty() && state().mvmva.empty() &&
                state().pushes.empty());
    EXPECT_EQ(state().op_ends.size(), 3u);
}

// ---- NCLIP's tables --------------------------------------------------------------------------------

TEST_F(Enhance, ExactSignsOffAnswerTheValuesSign)
{
    // With exact signs off, the answer is 1, 0 or -1 by the value alone. Each call is still
    // counted under its site and also as one without an exact sign, hence 3 and 3 below.
    gte_nclip_exact_set_enabled(0);
    EXPECT_EQ(gte_nclip_exact_enabled(), 0);
    for (int32_t v : {5, 0, -3})
        EXPECT_EQ(gte_nclip_exact_sign(v, 0x80040000u), (v > 0) - (v < 0)) << v;
    GteNclipSiteStat rows[4];
    ASSERT_EQ(gte_nclip_site_stats(rows, 4), 1);
    EXPECT_EQ(rows[0].key, 0x80040000u);
    EXPECT_EQ(rows[0].calls, 3u);
    EXPECT_EQ(rows[0].no_exact_sign, 3u);
}

TEST_F(Enhance, AFullFunctionTableDropsTheNextKey)
{
    state().precise_nclip = true;
    precisiondouble::apply();
    // Gives the double precise positions for (0, 0), (1, 1) and (2, 4). They lie on a parabola and
    // not on a line, so NCLIP has a real sign to find: 1 * 4 - 2 * 1 = 2.
    for (uint32_t i = 0; i < 3; i++)
        state().precise[sxy((int32_t)i, (int32_t)(i * i))] = {(int32_t)i << 16, (int32_t)(i * i) << 16};
    ctx.gte_data[12] = sxy(0, 0);
    ctx.gte_data[13] = sxy(1, 1);
    ctx.gte_data[14] = ctx.gte_data[15] = sxy(2, 4);
    // The address of the last store is the key of the function table. Steps of 4 make 257
    // different keys, one more than the table holds.
    for (uint32_t key = 1; key <= 257; key++) {
        g_debug_last_store_pc = 0x80100000u + 4 * key;
        gte_execute(&ctx, k_nclip);
    }
    // One row more than the table's 256, so an entry too many would show in the count and not be
    // cut off by the array.
    GteNclipFuncStat rows[257];
    ASSERT_EQ(gte_nclip_func_stats(rows, 257), 256);
    bool last_counted = false;
    for (const auto& r : rows)
        last_counted |= r.key == 0x80100000u + 4 * 257;
    EXPECT_FALSE(last_counted);
    uint64_t hits;
    gte_nclip_precise_stats(&hits, nullptr, nullptr);
    // At least, not exactly: gte_nclip_stats_reset clears the tables but leaves these counters, so
    // earlier tests in the program may have added to them.
    EXPECT_GE(hits, 257u);
    gte_nclip_stats_reset();
    EXPECT_EQ(gte_nclip_func_stats(rows, 257), 0);
    uint64_t after;
    gte_nclip_precise_stats(&after, nullptr, nullptr);
    EXPECT_EQ(after, hits) << "the counters stay";
    // This is a global of the debug hooks, so it is put back for the tests that follow.
    g_debug_last_store_pc = 0;
}

}  // namespace
