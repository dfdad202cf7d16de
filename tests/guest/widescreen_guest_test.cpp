// A game's own screen culls, run interpreted with their first instruction
// made a widescreen site: at 16:9 each gives the widened result, at 4:3 the
// instruction's own, and a site given through KSEG1 is the KSEG0 code it
// names; rows of masked rejects, angles and view cones likewise. A game's
// frames, judged 4:3 or widened from what they draw.
#include <gtest/gtest.h>

#include <cstring>
#include <functional>

#include "debug/debug_hooks.h"
#include "enhance/widescreen.h"
#include "enhance/widescreen_hooks.h"
#include "runtime/core/psx_dma.h"
#include "runtime/core/psx_interrupts.h"
#include "runtime/core/psx_timers.h"
#include "runtime/core/psx_timing.h"
#include "runtime/gpu/gpu.h"
#include "tests/harness/guest_harness.h"

using guest::Machine;

namespace {

constexpr uint32_t k_edge = 0x80100000u;  // the word cull_clip_edge loads
constexpr uint32_t k_kseg1 = 0xA0000000u;

void unconfigure()
{
    gpu_ws_configure(4, 3, 0, 0, WS_MODE_OFF);
    gpu_ws_set_full_2d(0);
    gpu_ws_set_explicit_cull_sites(nullptr, 0, nullptr, 0, nullptr, 0);
    gpu_ws_set_depth_cull_sites(nullptr, 0);
    gpu_ws_set_negsub_cull_sites(nullptr, 0);
    gpu_ws_set_branch_cull_sites(nullptr, 0, nullptr, 0, nullptr, 0);
    gpu_ws_set_clip_edge_x_load_sites(nullptr, 0, 0);
    gpu_ws_set_masked_reject_sites(nullptr, nullptr, nullptr, 0);
    gpu_ws_set_angle_sites(nullptr, nullptr, 0);
    gpu_ws_set_aspect_cone(nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, 0, 0, 0, 0, 0,
                           nullptr, nullptr, nullptr);
}

class GuestWidescreen : public ::testing::Test {
protected:
    void TearDown() override { unconfigure(); }

    // Runs fn with a0 and returns v0.
    static uint32_t run(Machine& m, uint32_t fn, uint32_t a0)
    {
        m.ctx.gpr[4] = a0;
        m.ctx.gpr[2] = 0xDEADBEEFu;
        m.call(fn);
        return m.ctx.gpr[2];
    }
};

TEST_F(GuestWidescreen, SitesWidenTheGamesCullsAt16By9AndKeepThemAt4By3)
{
    Machine m("ws_cull", guest::k_interp);
    ASSERT_TRUE(m.interpreted());
    std::memcpy(g_psx_ram + (k_edge & g_psx_ram_mask), "\0\0\0\0", 4);
    const auto edge = [&](uint32_t v) {
        std::memcpy(g_psx_ram + (k_edge & g_psx_ram_mask), &v, 4);
        return k_edge;
    };
    const uint32_t slti = m.symbol("cull_slti"), depth = m.symbol("cull_depth"), bltz = m.symbol("cull_bltz"),
                   clip = m.symbol("cull_clip_edge"), negsub = m.symbol("cull_negsub");
    ASSERT_NE(slti, 0u);
    // Sites of every kind given through their KSEG1 views.
    const uint32_t slti_site = (slti & 0x1FFFFFFFu) | k_kseg1, bltz_site = (bltz & 0x1FFFFFFFu) | k_kseg1;
    gpu_ws_set_explicit_cull_sites(nullptr, 0, &slti_site, 1, nullptr, 0);
    gpu_ws_set_depth_cull_sites(&depth, 1);
    gpu_ws_set_branch_cull_sites(&bltz_site, 1, nullptr, 0, nullptr, 0);
    gpu_ws_set_clip_edge_x_load_sites(&clip, 1, 320);
    gpu_ws_set_negsub_cull_sites(&negsub, 1);
    gpu_ws_set_full_2d(1);

    struct Case {
        const char* what;
        uint32_t fn;
        std::function<uint32_t()> a0;
        int32_t at_4_3, at_16_9;
    } cases[] = {
        {"slti 350 < 320", slti, [] { return 350u; }, 0, 1},
        {"slti 372 < 320", slti, [] { return 372u; }, 0, 1},
        {"slti 373 < 320", slti, [] { return 373u; }, 0, 0},
        {"slti 100 < 320", slti, [] { return 100u; }, 1, 1},
        {"depth 350 < 300", depth, [] { return 350u; }, 0, 1},
        {"depth 400 < 300", depth, [] { return 400u; }, 0, 0},
        {"bltz -40", bltz, [] { return static_cast<uint32_t>(-40); }, 1, 0},
        {"bltz -54", bltz, [] { return static_cast<uint32_t>(-54); }, 1, 1},
        {"clip edge 0", clip, [&] { return edge(0); }, 0, -53},
        {"clip edge 320", clip, [&] { return edge(320); }, 320, 373},
        {"clip edge 200", clip, [&] { return edge(200); }, 200, 200},
        {"negsub 10", negsub, [] { return 10u; }, -10, -63},
    };
    struct Config {
        const char* name;
        int32_t num, den, mode;
        bool wide;
    } configs[] = {
        {"4:3 scaled", 4, 3, WS_MODE_SCALED, false},
        {"16:9 scaled", 16, 9, WS_MODE_SCALED, true},
        {"widescreen off", 16, 9, WS_MODE_OFF, false},
    };
    for (const Config& cfg : configs) {
        gpu_ws_configure(cfg.num, cfg.den, 0, 0, cfg.mode);
        ASSERT_EQ(psx_ws_x_margin(), cfg.wide ? 53 : 0) << cfg.name;
        for (const Case& c : cases)
            EXPECT_EQ(static_cast<int32_t>(run(m, c.fn, c.a0())), cfg.wide ? c.at_16_9 : c.at_4_3)
                << cfg.name << ": " << c.what;
    }

    // Without sites the interpreter does not ask: the same code is vanilla
    // even at 16:9.
    unconfigure();
    gpu_ws_set_full_2d(1);
    gpu_ws_configure(16, 9, 0, 0, WS_MODE_SCALED);
    EXPECT_EQ(g_ws_interp_hooks, 0);
    EXPECT_EQ(run(m, slti, 350), 0u);
    EXPECT_EQ(static_cast<int32_t>(run(m, negsub, 10)), -10);
}

// Rows matched by address and word: a BNE on an outcode (also a branch-keep
// site), a branch-keep BNE alone, a cone angle and a view cone, all given
// the words the guest's code holds.
TEST_F(GuestWidescreen, RowSitesWidenMaskedRejectsAnglesAndConesAt16By9)
{
    Machine m("ws_cull", guest::k_interp);
    ASSERT_TRUE(m.interpreted());
    const uint32_t masked = m.symbol("cull_masked"), keep = m.symbol("cull_branch_keep"),
                   angle = m.symbol("cull_angle"), cone = m.symbol("cull_cone");
    ASSERT_NE(masked, 0u);
    const uint32_t bne = m.word(masked), addiu = m.word(angle), slt = m.word(cone), mask = 0x03;
    gpu_ws_set_masked_reject_sites(&masked, &bne, &mask, 1);
    const uint32_t keeps[2] = {masked, keep};
    gpu_ws_set_branch_cull_sites(nullptr, 0, nullptr, 0, keeps, 2);
    gpu_ws_set_angle_sites(&angle, &addiu, 1);
    // The camera looks along z; the object's registers a2, t0, t1, t2.
    constexpr uint32_t forward = 0x80100100u;
    const uint16_t fwd[3] = {0, 4096, 0};
    std::memcpy(g_psx_ram + (forward & g_psx_ram_mask), fwd, sizeof fwd);
    const int32_t cosine = 724, obj = 6, x = 8, z = 9, y = 10;
    gpu_ws_set_aspect_cone(&cone, &slt, &cosine, &obj, &x, &z, &y, nullptr, 1, forward, 0, 0, 0, nullptr, nullptr,
                           nullptr);
    gpu_ws_set_full_2d(1);
    const auto cone_at = [&](Machine& mm, int32_t px) {
        mm.ctx.gpr[5] = 724;  // the threshold the game compares with
        mm.ctx.gpr[6] = 0x80100200u;
        mm.ctx.gpr[8] = static_cast<uint32_t>(px);
        mm.ctx.gpr[9] = 1000;
        mm.ctx.gpr[10] = 0;
        return run(mm, cone, 500);  // cosine 500: the game rejects it
    };

    struct Case {
        const char* what;
        std::function<uint32_t()> run;
        uint32_t at_4_3, at_16_9;
    } cases[] = {
        {"outcode 0x0C, mask 0x03", [&] { return run(m, masked, 0x0C); }, 1, 0},
        {"outcode 0x01 still rejects, branch keep or not", [&] { return run(m, masked, 0x01); }, 1, 1},
        {"outcode 0", [&] { return run(m, masked, 0); }, 0, 0},
        {"branch keep", [&] { return run(m, keep, 5); }, 1, 0},
        {"angle 512", [&] { return run(m, angle, 0); }, 512, 604},
        {"cone, 1.2 half-widths out", [&] { return cone_at(m, 1200); }, 1, 0},
        {"cone, far outside", [&] { return cone_at(m, 3000); }, 1, 1},
    };
    for (const bool wide : {false, true, false}) {
        gpu_ws_configure(wide ? 16 : 4, wide ? 9 : 3, 0, 0, WS_MODE_SCALED);
        for (const Case& c : cases)
            EXPECT_EQ(c.run(), wide ? c.at_16_9 : c.at_4_3) << (wide ? "16:9 " : "4:3 ") << c.what;
    }
}

// A game's frames under 16:9 in game mode (a HUD sprite tagged each frame,
// no gate): 4:3 until untagged polygons overhang the 4:3 screen in two
// frames running, then widened until the hold after the last of them ends.
class GuestWidescreenFrames : public ::testing::TestWithParam<const char*> {
protected:
    void SetUp() override
    {
        m = std::make_unique<Machine>("ws_frames", GetParam());
        psx_cycles_reset_for_boot();
        interrupts_init();
        timers_init();
        gpu_init();
        gpu_write_gp1(0x08000001u);  // 320 pixels wide
        ASSERT_TRUE(m->run()) << m->error();
        hud = m->symbol("hud");
        draw = m->symbol("draw_frame");
        ASSERT_NE(hud, 0u);
        s_frame_count += 1000;
        gpu_ws_scene_reset();
        gpu_ws_configure(16, 9, k_anchor_word, 0, WS_MODE_SCALED);
    }
    void TearDown() override
    {
        gpu_ws_configure(4, 3, 0, 0, WS_MODE_OFF);
        s_frame_count += 1000;
        gpu_ws_scene_reset();
    }
    // One frame: the HUD tagged (when tag), n overhanging triangles, the
    // verdict (1: 4:3).
    int frame(uint32_t n, bool tag = true)
    {
        s_frame_count++;
        if (tag) {
            CPUState cpu{};
            cpu.gpr[4] = hud;
            psx_ws_sprite_tag(&cpu);
        }
        m->ctx.gpr[4] = n;
        m->call(draw);
        return gpu_ws_present_native_43();
    }
    static constexpr uint32_t k_anchor_word = 0x80100300u;
    std::unique_ptr<Machine> m;
    uint32_t hud = 0, draw = 0;
};

INSTANTIATE_TEST_SUITE_P(Compilers, GuestWidescreenFrames, ::testing::Values("gcc", guest::k_interp),
                         [](const auto& info) { return std::string(info.param); });

TEST_P(GuestWidescreenFrames, FramesAre4By3UntilOverhangInTwoFramesRunning)
{
    const struct Step {
        const char* what;
        uint32_t overhanging;
        int want;
    } steps[] = {
        {"no overhang, only the tagged HUD", 0, 1},
        {"three and the HUD", 3, 1},
        {"three and the HUD again", 3, 1},
        {"four: one frame is no evidence", 4, 1},
        {"no overhang", 0, 1},
        {"four", 4, 1},
        {"four, the second frame running", 4, 0},
    };
    for (const Step& s : steps)
        EXPECT_EQ(frame(s.overhanging), s.want) << s.what;
    for (int i = 1; i <= 12; i++)
        EXPECT_EQ(frame(0), 0) << "held, frame " << i;
    EXPECT_EQ(frame(0), 1) << "the hold ends";

    // Without the HUD's tag the game is not in game mode: 4:3 whatever it draws.
    for (int i = 0; i < 6; i++)
        frame(0, false);
    for (int i = 0; i < 4; i++)
        EXPECT_EQ(frame(5, false), 1) << i;
}

// The ordering-table prepass on a game's own tables sent by DMA, scaled
// 16:9 with automatic UI squash: the front entry's sprites are the HUD and
// pass the walk's checks; a table that loops ends at the caps, prepass and
// walk alike, and the program goes on.
class GuestWidescreenPrepass : public ::testing::TestWithParam<const char*> {
protected:
    void SetUp() override
    {
        m = std::make_unique<Machine>("ws_prepass", GetParam());
        psx_cycles_reset_for_boot();
        interrupts_init();
        timers_init();
        gpu_init();
        gpu_write_gp1(0x08000001u);
        ASSERT_TRUE(m->run()) << m->error();
        gpu_ws_set_full_2d(1);
        gpu_ws_configure(16, 9, 0, 0, WS_MODE_SCALED);
        gpu_ws_set_auto_ui_squash(1);
    }
    void TearDown() override
    {
        gpu_ws_set_auto_ui_squash(0);
        gpu_ws_set_full_2d(0);
        unconfigure();
    }
    static WsUiPrepassStats stats()
    {
        WsUiPrepassStats s{};
        gpu_ws_get_ui_prepass(&s);
        return s;
    }
    std::unique_ptr<Machine> m;
};

INSTANTIATE_TEST_SUITE_P(Compilers, GuestWidescreenPrepass, ::testing::Values("gcc", guest::k_interp),
                         [](const auto& info) { return std::string(info.param); });

TEST_P(GuestWidescreenPrepass, TheFrontEntrysSpritesAreTheHudAndALoopEndsAtTheCaps)
{
    m->call(m->symbol("draw_hud"));
    WsUiPrepassStats s = stats();
    EXPECT_EQ(s.items, 3u);
    EXPECT_EQ(s.rank, 3) << "four entries: the front one is the fourth empty node";
    EXPECT_EQ(s.rej_stale, 0u) << "the walk found the table as read";
    EXPECT_EQ(s.rej_too_big, 1u) << "the world triangle";
    uint32_t n = 0;
    const WsUiItem* it = gpu_ws_ui_prepass_items(&n);
    ASSERT_EQ(n, 3u);
    EXPECT_EQ(it[1].root, 0u);
    EXPECT_EQ(it[2].root, 2u);
    EXPECT_EQ(it[0].anchor_x, 0);
    EXPECT_EQ(it[2].anchor_x, 320);

    m->call(m->symbol("draw_loop"));
    s = stats();
    EXPECT_EQ(s.items, 0u);
    EXPECT_EQ(s.rank, -1);
    EXPECT_GE(s.rej_cap, 1u);
    GpuOtStats ot{};
    dma_debug_get_gpu_ot_stats(&ot);
    EXPECT_EQ(ot.last_nodes, PSX_DMA_GPU_LL_NODE_LIMIT);
    EXPECT_EQ(ot.walk_active, 0);
    // The machine goes on: the next table is read again.
    m->call(m->symbol("draw_hud"));
    EXPECT_EQ(stats().items, 3u);
}

}  // namespace
