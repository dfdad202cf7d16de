// Backdrops: x sites widened about the centre, the preload policies, the
// event ring and its JSON, the classification of the frame's draws and the
// stretch of full-width backdrop quads.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "enhance/widescreen_internal.h"
#include "runtime/gpu/gpu_renderer.h"
#include "tests/enhance/widescreen_frames.h"

namespace {

class WsBackdrop : public ::testing::Test {
protected:
    void SetUp() override
    {
        wstest::start_scene();
        gpu_write_gp1(0x03000000u);  // display on
        gpu_ws_set_full_2d(1);       // widened without further evidence
        gpu_ws_configure(16, 9, 0, 0, WS_MODE_NATIVE_WIDE);  // 320 wide: O = 53
    }
    void TearDown() override
    {
        gpu_ws_set_auto_hooks(0, 0);
        gpu_ws_set_adaptive_backdrop_preload(0);
        gpu_ws_set_nw_backdrop(0);
        gpu_ws_set_nw_phase_backdrop(0);
        gpu_ws_set_nw_textured_edges(0, 0);
        gpu_ws_set_full_2d(0);
        wstest::end_scene();
    }
};

TEST_F(WsBackdrop, BackdropXIsWidenedAboutTheCentre)
{
    ASSERT_EQ(ws_nw_offset(), 53);
    struct Case {
        int mode, num, den;
        int16_t x;
        int32_t want;
    };
    const Case cases[] = {
        {WS_MODE_NATIVE_WIDE, 16, 9, 0, -53}, {WS_MODE_NATIVE_WIDE, 16, 9, 320, 373},
        {WS_MODE_NATIVE_WIDE, 16, 9, 160, 160}, {WS_MODE_NATIVE_WIDE, 16, 9, -32768, -43675},
        {WS_MODE_SCALED, 16, 9, 0, 40},          {WS_MODE_SCALED, 16, 9, 320, 280},
        {WS_MODE_SCALED, 4, 3, 17, 17},          {WS_MODE_OFF, 16, 9, 0, 0},
    };
    for (const Case& c : cases) {
        gpu_ws_configure(c.num, c.den, 0, 0, c.mode);
        EXPECT_EQ(psx_ws_backdrop_x(c.x), c.want) << "mode " << c.mode << " x " << c.x;
    }
}

TEST_F(WsBackdrop, PreloadValuesFollowThePolicy)
{
    EXPECT_EQ(psx_ws_backdrop_value(100, 1, -64), 100) << "preload off";
    gpu_ws_set_auto_hooks(0, 1);
    EXPECT_NE(g_ws_interp_hooks, 0);
    ASSERT_EQ(psx_ws_backdrop_preload(), 1);
    EXPECT_EQ(psx_ws_backdrop_value(100, 0, 0), 100) << "policy 0";
    gpu_ws_set_adaptive_backdrop_preload(1);
    struct Case {
        uint32_t value;
        int right;
        int32_t step, want;
    };
    const Case cases[] = {
        {100, 0, -64, 89}, {100, 1, -64, 111}, {100, 1, 64, 111}, {5, 0, -64, 0},
        {0x7FFA, 1, -64, 0x7FFF}, {100, 1, 0, 100},
    };
    for (const Case& c : cases)
        EXPECT_EQ(psx_ws_backdrop_value(c.value, c.right, c.step), c.want) << c.value << " " << c.step;
    gpu_ws_configure(16, 9, 0, 0, WS_MODE_SCALED);
    EXPECT_EQ(psx_ws_backdrop_value(100, 1, -64), 100) << "native-wide only";
}

TEST_F(WsBackdrop, TheRingKeepsTheLast512EntriesOldestFirst)
{
    // The ring runs for the whole process: what earlier tests wrote counts.
    char head[300];
    psx_ws_backdrop_ring_json(head, sizeof head);
    const unsigned before = unsigned(std::stoul(std::string(head).substr(6)));
    gpu_ws_set_auto_hooks(0, 1);
    gpu_ws_set_adaptive_backdrop_preload(1);
    // Compiled code's calls note themselves; the interpreter notes its own.
    g_ws_bd_from_interp = 0;
    psx_ws_backdrop_value(100, 1, -64);
    for (uint32_t i = 1; i < 600; i++)
        psx_ws_backdrop_ring_note(0x80020000u + 4 * i, 1, -8, i, int32_t(i) - 1, 3, -4, 5, 0x80030000u, 0x80040000u);
    std::string json(200000, '\0');
    const int n = psx_ws_backdrop_ring_json(json.data(), int(json.size()));
    json.resize(size_t(n));
    const std::string want = "\"seq\":" + std::to_string(before + 600) + ",\"n\":512,\"ents\":[{";
    EXPECT_EQ(json.rfind(want, 0), 0u) << json.substr(0, 60);
    // Entry 89 (the 88th noted by the loop) is the oldest kept.
    EXPECT_NE(json.find("{\"f\":"), std::string::npos);
    const size_t first = json.find("\"pc\":\"");
    EXPECT_EQ(json.substr(first, 15), "\"pc\":\"80020160\"");
    EXPECT_NE(json.find("\"k\":1,\"wc\":-8,\"o\":88,\"fin\":87,\"ext\":3,\"cam\":-4,\"cnt\":5,\"base\":\"80030000\","
                        "\"dl\":\"80040000\"}"),
              std::string::npos);
    EXPECT_EQ(json.back(), ']');

    // A small buffer stops the entries while fewer than 200 bytes remain.
    char small[300];
    const int m = psx_ws_backdrop_ring_json(small, sizeof small);
    EXPECT_LT(m, int(sizeof small));
    EXPECT_EQ(std::string(small).back(), ']');
}

TEST_F(WsBackdrop, TheFramesBackdropPhaseEndsAtTheFirstShadedPolygon)
{
    EXPECT_EQ(psx_ws_prim_in_backdrop(), 0) << "no option: the tag test alone";
    gpu_ws_set_nw_phase_backdrop(1);
    s_frame_count++;
    EXPECT_EQ(psx_ws_prim_in_backdrop(), 1);
    ws_bg_phase_note(0x28);
    EXPECT_EQ(psx_ws_prim_in_backdrop(), 1);
    ws_bg_phase_note(0x38);
    EXPECT_EQ(psx_ws_prim_in_backdrop(), 0) << "after a shaded polygon";
    s_frame_count++;
    EXPECT_EQ(psx_ws_prim_in_backdrop(), 1) << "a new frame";

    // Textured polygons are textured edges.
    gpu_ws_set_nw_textured_edges(1, 150);
    EXPECT_EQ(g_ws_tex_edge_pct, 150);
    gpu_write_gp0(0x24808080u);
    for (int i = 0; i < 6; i++)
        gpu_write_gp0(0);
    EXPECT_EQ(psx_ws_prim_in_backdrop(), 2);
}

TEST_F(WsBackdrop, OnlyFullWidthQuadsWithCornersAtTheirExtremesAreStretched)
{
    gpu_ws_set_nw_backdrop(1);
    struct Case {
        int32_t xs[4], ys[4];
        int32_t want[4];
    };
    const Case cases[] = {
        {{0, 319, 0, 319}, {0, 0, 64, 64}, {-53, 372, -53, 372}},
        {{30, 290, 30, 290}, {0, 0, 64, 64}, {30, 290, 30, 290}},  // extremes inside the edges
        {{0, 319, 0, 319}, {0, 0, 63, 63}, {0, 319, 0, 319}},      // too short
        {{0, 319, 160, 319}, {0, 0, 64, 64}, {0, 319, 160, 319}},  // a corner in the middle
    };
    for (const Case& c : cases) {
        int32_t xs[4] = {c.xs[0], c.xs[1], c.xs[2], c.xs[3]};
        ws_nw_backdrop_stretch_quad(xs, c.ys);
        for (int i = 0; i < 4; i++)
            EXPECT_EQ(xs[i], c.want[i]) << "vertex " << i << " of " << c.xs[2];
    }
}

}  // namespace

// The display turned off clears both revealed sides of every frame buffer
// the game has shown, with the option on, and only then.
TEST_F(WsBackdrop, TurningTheDisplayOffClearsTheRevealedSidesWhenAsked)
{
    static constexpr int k_w = 320 + 2 * 53;
    auto paint = [] {
        gpu_write_gp1(0x03000000u);
        gpu_write_gp1(0x05000000u);  // frame buffer at 0
        for (uint32_t w : {0xE3000000u, 0xE4000000u | (239u << 10) | 319u, 0xE5000000u})
            gpu_write_gp0(w);
        gpu_write_gp0(0x600000F8u);  // a full-screen red rectangle: widened over both sides
        gpu_write_gp0(0);
        gpu_write_gp0((240u << 16) | 320u);
    };
    auto row = [] {
        std::vector<uint32_t> px(k_w * 1, 0u);
        EXPECT_EQ(gr_render_wide_display(px.data(), k_w * 4, 0, 100, 1), k_w);
        return px;
    };
    for (int option : {0, 1}) {
        gpu_ws_set_clear_reveal(option);
        paint();
        ASSERT_EQ(row()[0] & 0xFFFFFFu, 0xFF0000u) << "the side is drawn";
        gpu_write_gp1(0x03000001u);
        const std::vector<uint32_t> px = row();
        const uint32_t side = option ? 0u : 0xFF0000u;
        EXPECT_EQ(px[0] & 0xFFFFFFu, side) << "left side, option " << option;
        EXPECT_EQ(px[k_w - 1] & 0xFFFFFFu, side) << "right side, option " << option;
        EXPECT_EQ(px[160 + 53] & 0xFFFFFFu, 0xFF0000u) << "the 4:3 band stays";
        gpu_write_gp1(0x03000001u);  // already off: nothing more
    }
    gpu_ws_set_clear_reveal(0);
}

// An opaque polygon's packet tagged as background is a backdrop while its
// tag is fresh and its words are the tagged ones; other packets, modes and
// translucent polygons are not tagged.
TEST_F(WsBackdrop, ATaggedBackgroundPolygonIsABackdropWhileItsTagHolds)
{
    using namespace wstest;
    WsTagStats before, after;
    gpu_ws_get_tag_stats(nullptr, &before);
    EXPECT_EQ(gpu_ws_background_requires_full_composite(), 0) << "nothing tagged yet";
    quad_at(k_packet, 0x102030u);
    EXPECT_EQ(gpu_ws_tag_background_prim(k_packet + 2), 0) << "not word-aligned";
    gpu_ws_configure(16, 9, 0, 0, WS_MODE_SCALED);
    EXPECT_EQ(gpu_ws_tag_background_prim(k_packet), 0) << "scaled mode";
    gpu_ws_configure(16, 9, 0, 0, WS_MODE_NATIVE_WIDE);
    put_word(k_packet + 4, 0x2A102030u);
    EXPECT_EQ(gpu_ws_tag_background_prim(k_packet), 0) << "semi-transparent";
    put_word(k_packet + 4, 0x28102030u);
    ASSERT_EQ(gpu_ws_tag_background_prim(k_packet), 1);
    EXPECT_EQ(gpu_ws_background_requires_full_composite(), 1);
    EXPECT_EQ(gpu_ws_background_stretch_active(), 1);

    send(k_packet);
    EXPECT_EQ(psx_ws_prim_in_backdrop(), 1) << "the tagged packet";
    send(k_packet + 0x40);
    EXPECT_EQ(psx_ws_prim_in_backdrop(), 0) << "an untagged one";
    put_word(k_packet + 8, vertex(1, 5));
    send(k_packet);
    EXPECT_EQ(psx_ws_prim_in_backdrop(), 0) << "new words at the tagged address";
    put_word(k_packet + 8, vertex(0, 5));
    s_frame_count += 3;
    send(k_packet);
    EXPECT_EQ(gpu_ws_background_stretch_active(), 0);
    EXPECT_EQ(psx_ws_prim_in_backdrop(), 0) << "three frames on";

    gpu_ws_get_tag_stats(nullptr, &after);
    EXPECT_EQ(after.calls - before.calls, 4u);
    EXPECT_EQ(after.rejected - before.rejected, 3u);
    EXPECT_EQ(after.hits - before.hits, 1u);
    EXPECT_EQ(after.guard_mismatches - before.guard_mismatches, 1u);
}

// Textured rectangles drawn before the frame's first polygon are the
// backdrop the coverage grid sees: one covering exactly the 4:3 screen is
// full and short, twice within 6 frames stable, and the 4:3 decision holds
// the picture for 7 frames; one covering the widened screen is not short.
TEST_F(WsBackdrop, AStableShortBackdropHoldsThePictureAt43)
{
    gpu_ws_set_full_2d(0);  // game mode from the gameplay gate, which the veto may overrule
    auto frame = [](int32_t x, int32_t w) {
        s_frame_count++;
        gpu_write_gp0(0x64808080u);  // a textured rectangle of w x 240
        gpu_write_gp0(static_cast<uint32_t>(x) & 0xFFFFu);
        gpu_write_gp0(0);
        gpu_write_gp0((240u << 16) | static_cast<uint32_t>(w));
        wstest::triangles(4, -120, 40);  // the world, overhanging: the frame is evaluated
        WsBackdropCoverage r;
        ws_bdx_results(&r);
        return r;
    };
    WsBackdropCoverage r = frame(-53, 426);
    r = frame(-53, 426);  // two overhanging frames: a widened world
    EXPECT_EQ(r.rects, 1u);
    EXPECT_EQ(r.reveal, 53);
    EXPECT_TRUE(r.full);
    EXPECT_FALSE(r.is_short) << "the widened screen is covered";
    EXPECT_EQ(gpu_ws_present_native_43(), 0);

    r = frame(0, 320);
    EXPECT_TRUE(r.full);
    EXPECT_EQ(r.canon_pct, 100u);
    EXPECT_TRUE(r.is_short);
    EXPECT_EQ(r.left_pct, 0u);
    EXPECT_FALSE(r.stable) << "one short frame";
    EXPECT_EQ(gpu_ws_present_native_43(), 0);
    r = frame(0, 320);
    EXPECT_TRUE(r.stable) << "a second within 6 frames";
    EXPECT_EQ(r.prev_short, static_cast<uint32_t>(s_frame_count));
    EXPECT_EQ(gpu_ws_present_native_43(), 1) << "held at 4:3 though the world overhangs";
    s_frame_count += 6;
    EXPECT_EQ(ws_bdx_veto(), 1) << "6 frames on";
    s_frame_count += 1;
    EXPECT_EQ(ws_bdx_veto(), 0) << "7 frames on";

    // A snapshot read starts the scene again: the backdrop's history and
    // extents go with it, though the frame count runs on.
    frame(0, 320);
    frame(0, 320);
    ASSERT_EQ(ws_bdx_veto(), 1);
    std::vector<uint8_t> image(gpu_snapshot_bytes());
    ASSERT_NE(gpu_snapshot_write(image.data()), 0);
    ASSERT_EQ(gpu_snapshot_read(image.data(), static_cast<uint32_t>(image.size())), 1);
    EXPECT_EQ(ws_bdx_veto(), 0);
    ws_bdx_results(&r);
    EXPECT_EQ(r.rects, 0u);
    EXPECT_EQ(r.x_max, 0);
    EXPECT_EQ(r.evaluations, 0u);
}
