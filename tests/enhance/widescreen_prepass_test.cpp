// The ordering-table prepass: items at the UI rank and what is rejected,
// grouping and anchors, the dense rule, the walk's checks that discard a
// plan (each stale reason), the draw-time lookup, and the caps that end a
// list that is too long or loops.
#include <gtest/gtest.h>

#include <vector>

#include "runtime/core/psx_mod_arenas.h"
#include "runtime/gpu/gpu_internal.h"
#include "tests/enhance/widescreen_frames.h"

namespace {

using namespace wstest;

constexpr uint32_t k_list = 0x80070000u;

// An ordering table built in guest RAM the way a game links it: nodes one
// after another from k_list, each a header (count, next) and its words.
struct List {
    uint32_t at = k_list;
    std::vector<uint32_t> nodes;
    // Appends a node of these words; returns its address.
    uint32_t node(const std::vector<uint32_t>& words)
    {
        const uint32_t a = at;
        if (!nodes.empty()) {
            const uint32_t prev = nodes.back();
            put_word(prev, (psx_read_word(prev) & 0xFF000000u) | (a & 0xFFFFFFu));
        }
        put_word(a, (static_cast<uint32_t>(words.size()) << 24) | 0xFFFFFFu);
        for (size_t i = 0; i < words.size(); i++)
            put_word(a + 4 + 4 * static_cast<uint32_t>(i), words[i]);
        nodes.push_back(a);
        at += 4 + 4 * static_cast<uint32_t>(words.size());
        return a;
    }
    uint32_t empty() { return node({}); }
};

// A 16x16 textured sprite (GP0 0x7C) at x, y with the CLUT given.
std::vector<uint32_t> sprite(int32_t x, int32_t y, uint32_t clut = 0x7F00)
{
    return {0x7C808080u, vertex(x, y), clut << 16};
}
std::vector<uint32_t> operator+(std::vector<uint32_t> a, const std::vector<uint32_t>& b)
{
    a.insert(a.end(), b.begin(), b.end());
    return a;
}
// A textured triangle of the 3D world.
std::vector<uint32_t> world_triangle()
{
    return {0x24808080u, vertex(0, 0), 0x7F000000u, vertex(200, 30), 0x00080000u, vertex(30, 200), 0u};
}

WsUiPrepassStats stats()
{
    WsUiPrepassStats s{};
    gpu_ws_get_ui_prepass(&s);
    return s;
}
std::vector<WsUiItem> items()
{
    uint32_t n = 0;
    const WsUiItem* it = gpu_ws_ui_prepass_items(&n);
    return {it, it + n};
}

class WidescreenPrepass : public ::testing::Test {
protected:
    void SetUp() override
    {
        start_scene();
        gpu_ws_set_full_2d(1);  // widened whatever is drawn
        gpu_ws_set_auto_ui_squash(1);
        gpu_ws_set_auto_ui_in_place(0);
    }
    void TearDown() override
    {
        gpu_ws_set_auto_ui_squash(0);
        gpu_ws_set_gte_game_mode(0);
        gpu_ws_set_full_2d(0);
        end_scene();
    }
    // The world at rank 0, the HUD nodes at rank 1.
    static int plan_of(List& l, const std::vector<std::vector<uint32_t>>& hud)
    {
        l.empty();
        l.node(world_triangle());
        l.empty();
        for (const auto& n : hud)
            l.node(n);
        return gpu_ws_prepass_linked_list(k_list);
    }
    // Sends the command at addr as the DMA walk would; the GPU keeps its
    // words and source, which the lookup reads.
    static const WsUiItem* draw(uint32_t addr, uint32_t count)
    {
        gpu_set_gp0_source(addr);
        for (uint32_t i = 0; i < count; i++)
            gpu_write_gp0(psx_read_word(addr + 4 * i));
        const WsUiItem* it = ws_auto_ui_item();
        gpu_set_gp0_source(0xFFFFFFFFu);
        return it;
    }
};

TEST_F(WidescreenPrepass, SpritesInTheLastNodeAreTheHudAndNeighboursWithOneClutGroup)
{
    List l;
    // A and C share a CLUT 10 pixels apart in one band; B, between them in
    // the list, is far away and of another CLUT.
    ASSERT_EQ(plan_of(l, {sprite(100, 200, 1) + sprite(250, 200, 2) + sprite(126, 200, 1)}), 1);
    const WsUiPrepassStats s = stats();
    EXPECT_EQ(s.items, 3u);
    EXPECT_EQ(s.rank, 1);
    EXPECT_EQ(s.dense, 0);
    const std::vector<WsUiItem> it = items();
    ASSERT_EQ(it.size(), 3u);
    EXPECT_EQ(it[0].root, 0u);
    EXPECT_EQ(it[2].root, 0u) << "same CLUT, 10 pixels apart";
    EXPECT_EQ(it[1].root, 1u);
    EXPECT_EQ(it[0].x, 100);
    EXPECT_EQ(it[0].w, 16);
    // Edges: group 100..142 is the centre third, 250..266 the right one;
    // both stand on their bottom, in the lower half.
    EXPECT_EQ(it[0].anchor_x, 160);
    EXPECT_EQ(it[1].anchor_x, 320);
    EXPECT_EQ(it[0].anchor_y, 216);

    gpu_ws_set_auto_ui_in_place(1);
    ASSERT_EQ(gpu_ws_prepass_linked_list(k_list), 1);
    EXPECT_EQ(items()[0].anchor_x, 121);
    EXPECT_EQ(items()[1].anchor_x, 258);
}

TEST_F(WidescreenPrepass, WhatIsNotAHudElementIsRejected)
{
    List l;
    const uint32_t full_screen_rect[] = {0x60000000u, vertex(0, 0), vertex(320, 240)};
    const uint32_t zero_rect[] = {0x60000000u, vertex(10, 10), 0u};
    const uint32_t line[] = {0x40FFFFFFu, vertex(0, 0), vertex(10, 10)};
    const uint32_t tilted_quad[] = {0x28FFFFFFu, vertex(10, 0), vertex(20, 10), vertex(0, 10), vertex(10, 20)};
    std::vector<uint32_t> hud = sprite(20, 20);
    for (const auto* c : {&full_screen_rect, &zero_rect, &line})
        hud.insert(hud.end(), *c, *c + 3);
    hud.insert(hud.end(), tilted_quad, tilted_quad + 5);
    ASSERT_EQ(plan_of(l, {hud}), 1);
    const WsUiPrepassStats s = stats();
    EXPECT_EQ(s.rej_too_big, 2u) << "the full-screen rectangle and the world's big triangle";
    EXPECT_EQ(s.rej_degenerate, 1u);
    EXPECT_EQ(s.rej_opcode, 1u);
    EXPECT_EQ(s.rej_not_axis, 1u);
    EXPECT_EQ(s.items, 1u) << "the tilted quad is not enclosed by the sprite";
    EXPECT_EQ(s.rej_rank, 1u);
}

TEST_F(WidescreenPrepass, FortyItemsAreDenseUnlessGameModeComesFromTheGte)
{
    std::vector<uint32_t> hud;
    for (int i = 0; i < 40; i++)
        hud = hud + sprite(8 * (i % 20), 40 * (i / 20));
    for (const int gte : {0, 1}) {
        gpu_ws_set_gte_game_mode(gte);
        List l;
        ASSERT_EQ(plan_of(l, {hud}), 1);
        EXPECT_EQ(stats().items, 40u);
        EXPECT_EQ(stats().dense, gte ? 0 : 1);
        // Dense: each its own group at the centre; else the second row
        // (another band) is one group in the left third.
        const std::vector<WsUiItem> it = items();
        EXPECT_EQ(it[39].anchor_x, gte ? 0 : 160);
        EXPECT_EQ(it[39].root, gte ? 20u : 39u);
    }
}

TEST_F(WidescreenPrepass, GroupAnchorsInPlaceAndAtTheEdges)
{
    WsUiItem g[2] = {};
    g[0].x = 20, g[0].w = 16, g[0].h = 8, g[0].family = 5;
    g[1].x = 44, g[1].w = 16, g[1].h = 8, g[1].family = 5;
    ws_ui_group_assign(g, 2, 320, 0, 1);
    EXPECT_EQ(g[0].anchor_x, 40);
    EXPECT_EQ(g[1].anchor_x, 40);
    EXPECT_EQ(g[1].root, 0u);
    ws_ui_group_assign(g, 2, 320, 0, 0);
    EXPECT_EQ(g[0].anchor_x, 0);
}

TEST_F(WidescreenPrepass, AChangedListDiscardsThePlanWithItsReason)
{
    struct Case {
        const char* what;
        uint32_t reason;
        void (*change)(uint32_t node);
        bool header;
    } cases[] = {
        {"a node the prepass never saw", 2, [](uint32_t) {}, true},
        {"a header changed", 3, [](uint32_t n) { put_word(n, psx_read_word(n) ^ 0x10u); }, true},
        {"a count changed", 4, [](uint32_t) {}, false},
        {"an edited word", 5, [](uint32_t n) { put_word(n + 8, vertex(40, 40)); }, false},
    };
    for (const Case& c : cases) {
        List l;
        ASSERT_EQ(plan_of(l, {sprite(20, 20)}), 1) << c.what;
        const uint32_t node = l.nodes.back();
        const WsUiPrepassStats before = stats();
        c.change(node);
        const uint32_t at = c.reason == 2 ? node + 0x1000 : node;
        if (c.header)
            gpu_ws_validate_linked_list_header(at, psx_read_word(at));
        else
            gpu_ws_validate_linked_list_node(at, c.reason == 4 ? 2 : 3);
        const WsUiPrepassStats s = stats();
        EXPECT_EQ(s.stale_why[c.reason - 1], before.stale_why[c.reason - 1] + 1) << c.what;
        EXPECT_EQ(s.items, 0u) << c.what;
        EXPECT_EQ(s.rank, -1) << c.what;
        EXPECT_EQ(s.rej_stale, 1u) << c.what;
        EXPECT_EQ(s.stale_addr, psx_gpu_packet_key(at)) << c.what;
    }
    // The list as read passes its checks.
    List l;
    ASSERT_EQ(plan_of(l, {sprite(20, 20)}), 1);
    for (const uint32_t n : l.nodes) {
        gpu_ws_validate_linked_list_header(n, psx_read_word(n));
        gpu_ws_validate_linked_list_node(n, psx_read_word(n) >> 24);
    }
    EXPECT_EQ(stats().items, 1u);
}

TEST_F(WidescreenPrepass, TheCommandDrawnIsCheckedAgainstItsItem)
{
    List l;
    ASSERT_EQ(plan_of(l, {sprite(20, 20)}), 1);
    const uint32_t cmd = l.nodes.back() + 4;
    const WsUiItem* it = draw(cmd, 3);
    ASSERT_NE(it, nullptr);
    EXPECT_EQ(it->x, 20);
    EXPECT_EQ(stats().transforms, 1u) << "the sprite was squeezed about its group's anchor";
    EXPECT_EQ(draw(cmd + 0x100, 3), nullptr) << "not a command of the plan";
    const uint64_t found = stats().candidates;
    EXPECT_GE(found, 1u);
    put_word(cmd + 4, vertex(30, 20));
    EXPECT_EQ(draw(cmd, 3), nullptr);
    const WsUiPrepassStats s = stats();
    EXPECT_EQ(s.stale_why[0], 1u);
    EXPECT_EQ(s.items, 0u);
}

TEST_F(WidescreenPrepass, NoPlanWithoutSquashAtOneToOneOrAtFourThree)
{
    List l;
    gpu_ws_configure(4, 3, 0, 0, WS_MODE_SCALED);
    EXPECT_EQ(plan_of(l, {sprite(20, 20)}), 0);
    gpu_ws_configure(16, 9, 0, 0, WS_MODE_SCALED);
    EXPECT_EQ(gpu_ws_prepass_linked_list(k_list), 1);
    gpu_ws_set_auto_ui_squash(0);
    EXPECT_EQ(gpu_ws_prepass_linked_list(k_list), 0);
    EXPECT_EQ(stats().items, 0u);
}

TEST_F(WidescreenPrepass, ListsPastTheNodeCapOrLoopingEndAtTheCap)
{
    for (const uint32_t n : {8191u, 8192u}) {
        List l;
        for (uint32_t i = 0; i + 1 < n; i++)
            l.empty();
        l.node(sprite(20, 20));
        EXPECT_EQ(gpu_ws_prepass_linked_list(k_list), n == 8191u ? 1 : 0) << n;
        EXPECT_EQ(stats().rej_cap, n == 8191u ? 0u : 1u) << n;
        EXPECT_EQ(stats().items, n == 8191u ? 1u : 0u) << n;
    }
    // A loop back to its start, and a node whose words run off the end of
    // RAM (they wrap as the DMA's do): both end, neither reads outside.
    List loop;
    loop.empty();
    const uint32_t hud = loop.node(sprite(20, 20));
    put_word(hud, (psx_read_word(hud) & 0xFF000000u) | (k_list & 0xFFFFFFu));
    EXPECT_EQ(gpu_ws_prepass_linked_list(k_list), 0);
    EXPECT_EQ(stats().items, 0u);
    // 4095 sprites walked before the node cap: 2047 past the items' cap,
    // then the nodes' cap itself.
    EXPECT_EQ(stats().rej_cap, 2048u);
    const uint32_t last = 0x801FFFFCu;
    put_word(last, 0xFFFFFFFFu);
    EXPECT_EQ(gpu_ws_prepass_linked_list(last), 0);
}

// With the player's own viewport on a split screen, a HUD item across the
// middle of a full-width area is drawn once in each half; the guest is
// charged for one command.
TEST_F(WidescreenPrepass, ASharedItemIsDrawnInBothHalvesForTheTimeOfOne)
{
    gpu_write_gp1(0x03000000u);  // display on, 320 wide
    gpu_ws_set_netplay_local_viewport(1, 0);
    auto area = [](uint32_t left, uint32_t right) {
        gpu_write_gp0(0xE3000000u | left);
        gpu_write_gp0(0xE4000000u | (239u << 10) | right);
    };
    area(0, 159);
    area(160, 319);
    gpu_vblank_tick();
    ASSERT_EQ(ws_vertical_split_active(), 1);
    area(0, 319);
    // Red, 16 x 8 at x 152: across the centre 160.
    List l;
    ASSERT_EQ(plan_of(l, {{0x600000FFu, vertex(152, 20), (8u << 16) | 16u}}), 1);
    ASSERT_EQ(items().size(), 1u);
    EXPECT_EQ(items()[0].shared, 1);
    EXPECT_EQ(items()[0].anchor_x, 160);
    const uint32_t cmd = l.nodes.back() + 4;
    // The GPU time the command adds, behind a pixel that keeps the GPU
    // busy past the present.
    auto send_rect = [cmd] {
        gpu_write_gp0(0x68000000u);
        gpu_write_gp0(vertex(0, 100));
        const uint64_t before = g_gpu_timeline.busy_until;
        gpu_set_gp0_source(cmd);
        for (uint32_t i = 0; i < 3; i++)
            gpu_write_gp0(psx_read_word(cmd + 4 * i));
        gpu_set_gp0_source(0xFFFFFFFFu);
        return g_gpu_timeline.busy_until - before;
    };
    auto red = [](uint32_t x) { return (gpu_vram_peek(x, 24) & 0x7FFFu) == 0x1Fu; };
    const uint64_t shared_time = send_rect();
    // Squeezed to 12 about 160 (154..165), then W/4 - W/2 and 3W/4 - W/2.
    EXPECT_TRUE(red(74) && red(85)) << "the left half's copy";
    EXPECT_FALSE(red(73) || red(86));
    EXPECT_TRUE(red(234) && red(245)) << "the right half's copy";
    EXPECT_FALSE(red(160)) << "nothing between them";
    EXPECT_EQ(ws_shared_ui_copy, -1);

    gpu_ws_set_netplay_local_viewport(0, 0);
    ASSERT_EQ(gpu_ws_prepass_linked_list(k_list), 1);
    ASSERT_EQ(items()[0].shared, 0);
    EXPECT_EQ(send_rect(), shared_time) << "one copy, the same 12 x 8 pixels";
}

// Below full size (proportional, wider than 16:9) an item also shrinks
// towards its group's anchor in y: a 16-pixel item standing on row 216
// is drawn 14 rows high, ending where it stood, as a flat rectangle and as
// a sprite.
TEST_F(WidescreenPrepass, ASmallerItemKeepsItsNewHeight)
{
    gpu_ws_configure(21, 9, 0, 0, WS_MODE_SCALED);
    gpu_ws_set_auto_ui_proportional(1);
    gpu_write_gp0(0xE3000000u);
    gpu_write_gp0(0xE4000000u | (239u << 10) | 319u);
    uint16_t* vram = gpu_get_vram();
    vram[508 * 1024] = 0x001F;  // the sprite's CLUT: texel 0 red
    struct Case {
        const char* what;
        std::vector<uint32_t> cmd;
        uint32_t x0, x1;  // the columns it lands in
    } cases[] = {
        {"flat rectangle", {0x600000FFu, vertex(20, 200), (16u << 16) | 16u}, 0, 160},
        {"sprite", sprite(250, 200, 0x7F00), 160, 320},
    };
    for (const Case& c : cases) {
        List l;
        ASSERT_EQ(plan_of(l, {c.cmd}), 1) << c.what;
        draw(l.nodes.back() + 4, static_cast<uint32_t>(c.cmd.size()));
        auto red_row = [&](uint32_t y) {
            for (uint32_t x = c.x0; x < c.x1; x++)
                if ((gpu_vram_peek(x, y) & 0x7FFFu) == 0x1Fu)
                    return true;
            return false;
        };
        EXPECT_FALSE(red_row(201)) << c.what;
        EXPECT_TRUE(red_row(202)) << c.what;
        EXPECT_TRUE(red_row(215)) << c.what;
        EXPECT_FALSE(red_row(216)) << c.what << ": past the anchor";
    }
    gpu_ws_set_auto_ui_proportional(0);
}

}  // namespace
