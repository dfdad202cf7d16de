// The widescreen engine's settings, its culling-site tables and what a site
// computes: the margin and offset each configuration gives, the lists as the
// interpreter sees them, and every widened result against the game's own.
#include <gtest/gtest.h>

#include <cstdlib>
#include <cstring>
#include <functional>
#include <vector>

#include "debug/debug_hooks.h"
#include "enhance/widescreen.h"
#include "enhance/widescreen_hooks.h"
#include "runtime/core/psx_memory.h"
#include "runtime/gpu/gpu.h"

namespace {

// Guest word that the gameplay-gate tests hand to gpu_ws_set_gameplay_state_gate and then poke
// through put_word. reset() sets it back to 0 so a value from one test can't open the gate in the
// next.
constexpr uint32_t k_gate_addr = 0x80010000u;
// Width and height compare immediates that clear_lists() restores. The detection tests count on
// them: 320 or 321 marks a width compare, 224 or 241 a height compare.
const uint32_t k_default_w[] = {320, 321}, k_default_h[] = {224, 241};

// The mask keeps the low 21 bits, so 0x80010000 lands at offset 0x10000 of the 2 MiB RAM array,
// whichever segment the address names. memcpy stores the word in host byte order and needs no
// alignment.
void put_word(uint32_t addr, uint32_t v) { std::memcpy(g_psx_ram + (addr & 0x1FFFFFu), &v, 4); }

// Empties the tables one setter at a time. Afterwards g_ws_interp_hooks must read 0, which the
// site-list test asserts before and after its loop; a newly added list has to be cleared here too
// or that check fails.
void clear_lists()
{
    // One call replaces three lists, in the order bias, slti, range. Setting one of them therefore
    // empties the other two unless they are passed again.
    gpu_ws_set_explicit_cull_sites(nullptr, 0, nullptr, 0, nullptr, 0);
    gpu_ws_set_bias_lower_cull_sites(nullptr, 0);
    gpu_ws_set_slti_lower_cull_sites(nullptr, 0);
    gpu_ws_set_negsub_cull_sites(nullptr, 0);
    gpu_ws_set_vxrange_cull_sites(nullptr, 0);
    gpu_ws_set_depth_cull_sites(nullptr, 0);
    gpu_ws_set_plane_nx_sites(nullptr, 0);
    gpu_ws_set_xclip_load_sites(nullptr, 0);
    gpu_ws_set_branch_cull_sites(nullptr, 0, nullptr, 0, nullptr, 0);
    gpu_ws_set_clip_edge_x_load_sites(nullptr, 0, 0);
    gpu_ws_set_signed_x_bound_sites(nullptr, nullptr, 0);
    // Automatic detection raises g_ws_interp_hooks just as a stored site does, so it has to be
    // switched off along with the lists.
    gpu_ws_set_auto_hooks(0, 0);
    // A null table leaves the current immediates in place, so the defaults have to be written back
    // by value instead of being cleared like the site lists.
    gpu_ws_set_cull_imms(k_default_w, 2, k_default_h, 2);
}

// The engine keeps its settings in process-wide state, so the fixture resets them both before and
// after each test. The display mode is not part of reset(); SetUp writes it, and a test that
// changes it inside a loop must write it again.
class Widescreen : public ::testing::Test {
protected:
    void SetUp() override
    {
        gpu_init();
        // The margin is derived from the display width. At 320 pixels 16:9 shows 320 * 4/3 =
        // 426.67 pixels, and half of the extra 106.67 rounds to the 53 used throughout.
        gpu_write_gp1(0x08000001u);  // 320 pixels wide
        reset();
    }
    void TearDown() override { reset(); }

    static void reset()
    {
        gpu_ws_configure(4, 3, 0, 0, WS_MODE_OFF);
        gpu_ws_set_full_2d(0);
        gpu_ws_set_gte_game_mode(0);
        // A gate with no values is no gate, so game mode falls back to the other settings.
        gpu_ws_set_gameplay_state_gate(0, nullptr, 0);
        // Any override from 0 up is taken as the margin itself; -1 stands for no override.
        gpu_ws_set_margin_override(-1);
        gpu_ws_set_cull_guard_pixels(0);
        gpu_ws_set_activation_guard_pixels(0);
        gpu_ws_set_local_view_only(0);
        gpu_ws_set_local_view_scope(0);
        // An address of 0 for the camera means no view anchor. A leftover anchor would double the
        // native-wide margin in later tests.
        gpu_ws_set_view_anchor(0, 0, 0, 0);
        put_word(k_gate_addr, 0);
        clear_lists();
        s_frame_count++;  // the movie test is asked again
    }

    // 16:9 native-wide at 320 pixels: M = O = 53 whatever the picture shows.
    static void wide_16_9() { gpu_ws_configure(16, 9, 0, 0, WS_MODE_NATIVE_WIDE); }
};

// ---- configuration, offset and margin --------------------------------------------------------------

TEST_F(Widescreen, EachAspectAndModeGivesItsSqueezeOffsetAndMargin)
{
    // The squeeze is 4:3 divided by the configured aspect, in lowest terms: 16:9 gives 36/48 = 3/4
    // and 21:9 gives 36/63 = 4/7. Scaled mode squeezes and has offset 0, while native-wide keeps
    // 1/1 and moves the picture by the offset. The margin is rounded to nearest: at 256 pixels
    // 16:9 adds 85.33, whose half, 42.67, becomes 43.
    struct Case {
        const char* what;
        int32_t num, den, mode;
        std::function<void()> extra;
        int32_t xnum, xden, offset, margin;
    } cases[] = {
        {"16:9 scaled", 16, 9, WS_MODE_SCALED, nullptr, 3, 4, 0, 53},
        {"21:9 scaled", 21, 9, WS_MODE_SCALED, nullptr, 4, 7, 0, 120},
        {"4:3 scaled", 4, 3, WS_MODE_SCALED, nullptr, 1, 1, 0, 0},
        {"0:0 is 4:3", 0, 0, WS_MODE_SCALED, nullptr, 1, 1, 0, 0},
        {"16:9 scaled, 5 guard pixels", 16, 9, WS_MODE_SCALED, [] { gpu_ws_set_cull_guard_pixels(5); }, 3, 4, 0, 58},
        {"16:9 native-wide", 16, 9, WS_MODE_NATIVE_WIDE, nullptr, 1, 1, 53, 53},
        {"21:9 native-wide", 21, 9, WS_MODE_NATIVE_WIDE, nullptr, 1, 1, 120, 120},
        {"16:9 native-wide with a view camera", 16, 9, WS_MODE_NATIVE_WIDE,
         [] { gpu_ws_set_view_anchor(0x80020000u, 0, 0, 0); }, 1, 1, 53, 106},
        {"16:9 native-wide, camera and 5 guard pixels", 16, 9, WS_MODE_NATIVE_WIDE,
         [] {
             // With a view camera the margin is twice the offset, 2 * 53 = 106, because a camera
             // near the edge of its level shifts the reveal towards one side. Guard pixels are
             // added after the doubling, giving 106 + 5 = 111 and not 116.
             gpu_ws_set_view_anchor(0x80020000u, 0, 0, 0);
             gpu_ws_set_cull_guard_pixels(5);
         },
         1, 1, 53, 111},
        {"16:9 native-wide at 256 pixels", 16, 9, WS_MODE_NATIVE_WIDE, [] { gpu_write_gp1(0x08000000u); }, 1, 1, 43,
         43},
        {"4:3 native-wide", 4, 3, WS_MODE_NATIVE_WIDE, nullptr, 1, 1, 0, 0},
        {"1:1 native-wide", 1, 1, WS_MODE_NATIVE_WIDE, nullptr, 1, 1, 0, 0},
        {"16:9 off", 16, 9, WS_MODE_OFF, nullptr, 1, 1, 0, 0},
    };
    // Settings are rebuilt for every row, so a guard, an anchor or a display width set by one
    // row's extra step does not reach the next.
    for (const Case& c : cases) {
        reset();
        // Needed inside the loop because the 256-pixel row changes the display mode and reset()
        // leaves that alone.
        gpu_write_gp1(0x08000001u);
        gpu_ws_set_full_2d(1);  // every frame a game frame: the picture is not held at 4:3
        // An empty std::function converts to false; calling it would throw std::bad_function_call.
        // The extra step runs before gpu_ws_configure, so configuring must not discard what it
        // set.
        if (c.extra)
            c.extra();
        gpu_ws_configure(c.num, c.den, 0, 0, c.mode);
        int32_t xnum = 0, xden = 0;
        gpu_ws_get_squeeze(&xnum, &xden);
        EXPECT_EQ(xnum, c.xnum) << c.what;
        EXPECT_EQ(xden, c.xden) << c.what;
        EXPECT_EQ(ws_nw_configured_offset(), c.offset) << c.what;
        EXPECT_EQ(gpu_ws_configured_x_reveal(), c.offset) << c.what;
        EXPECT_EQ(psx_ws_x_margin(), c.margin) << c.what;
    }
}

TEST_F(Widescreen, OverridesLocalViewsAndGuardsRankAsConfigured)
{
    wide_16_9();
    // Zero is a real override, distinct from -1, and takes the place of the computed 53.
    gpu_ws_set_margin_override(0);
    EXPECT_EQ(psx_ws_x_margin(), 0) << "an override of 0 holds even in native-wide mode";
    gpu_ws_set_cull_guard_pixels(7);
    gpu_ws_set_margin_override(10);
    EXPECT_EQ(psx_ws_x_margin(), 10) << "no guard pixels on an override";
    gpu_ws_set_margin_override(-1);
    // With the override gone the guard set earlier counts again: 53 + 7 = 60.
    EXPECT_EQ(psx_ws_x_margin(), 60);

    // While local-view-only is on, the margin is 0 unless the scope flag is also set. The scope
    // flag stays at 1 after this block and no longer matters once local-view-only is cleared.
    gpu_ws_set_local_view_only(1);
    EXPECT_EQ(psx_ws_x_margin(), 0) << "outside a local-view pass";
    gpu_ws_set_local_view_scope(1);
    EXPECT_EQ(psx_ws_x_margin(), 60) << "inside one";
    EXPECT_EQ(gpu_ws_local_view_only(), 1);
    gpu_ws_set_local_view_only(0);

    // The activation margin adds its own guard, and only to a positive margin.
    gpu_ws_set_margin_override(5);
    // 5 + 8 = 13. The next check has the same guard on a margin of 0, and the result must stay 0,
    // otherwise an unwidened game would still activate objects early.
    gpu_ws_set_activation_guard_pixels(8);
    EXPECT_EQ(psx_ws_activation_margin(), 13);
    gpu_ws_set_margin_override(0);
    EXPECT_EQ(psx_ws_activation_margin(), 0);

    // Guard pixels are kept within 0..256; the result is clamped below only.
    gpu_ws_set_margin_override(-1);
    // The setter hands back 300 unchanged, yet the margin uses 256, so the return value is not the
    // number of pixels in effect above the limit. Below zero the two agree: -5 comes back as 0.
    EXPECT_EQ(gpu_ws_set_cull_guard_pixels(300), 300);
    EXPECT_EQ(psx_ws_x_margin(), 53 + 256);
    EXPECT_EQ(gpu_ws_set_cull_guard_pixels(-5), 0);
    EXPECT_EQ(psx_ws_x_margin(), 53);
}

// Scaled culling follows the picture: outside game mode (a menu, a movie) it
// is 4:3 and so is the margin. Native-wide culling stays widened.
TEST_F(Widescreen, ScaledMarginsFollowGameModeAndTheGameplayGate)
{
    // With no gate and full 2D off, no frame counts as a game frame, so the picture is held at 4:3
    // and the scaled margin drops from 53 to 0.
    gpu_ws_configure(16, 9, 0, 0, WS_MODE_SCALED);
    EXPECT_EQ(ws_game_mode(), 0);
    EXPECT_EQ(gpu_ws_present_native_43(), 1);
    EXPECT_EQ(psx_ws_x_margin(), 0);

    gpu_ws_set_full_2d(1);
    EXPECT_EQ(gpu_ws_present_native_43(), 0);
    EXPECT_EQ(psx_ws_x_margin(), 53);

    // A gate decides alone: values past the 16th are not kept.
    std::vector<int32_t> values;
    // Twenty values, 100 to 119. The first sixteen end at 115, which is why the steps below try
    // 115 and 116 as the last kept and the first dropped value.
    for (int32_t i = 0; i < 20; i++)
        values.push_back(100 + i);
    gpu_ws_set_gameplay_state_gate(k_gate_addr, values.data(), 20);
    struct Step {
        uint32_t word;
        int game;
    } steps[] = {{0, 0}, {100, 1}, {115, 1}, {116, 0}, {119, 0}};
    // Full 2D is still on here, so the steps expecting 0 also show that a gate whose word matches
    // none of its values overrules that setting.
    for (const Step& s : steps) {
        put_word(k_gate_addr, s.word);
        EXPECT_EQ(ws_game_mode(), s.game) << s.word;
        EXPECT_EQ(psx_ws_x_margin(), s.game ? 53 : 0) << s.word;
    }

    // A gate without values is no gate.
    gpu_ws_set_gameplay_state_gate(k_gate_addr, nullptr, 5);
    // The gate word holds 0, which matched nothing above. Game mode is 1 all the same, because
    // without a gate full 2D decides again.
    put_word(k_gate_addr, 0);
    EXPECT_EQ(ws_game_mode(), 1);

    // Off is never held at 4:3; native-wide culling ignores the hold.
    gpu_ws_set_full_2d(0);
    gpu_ws_configure(16, 9, 0, 0, WS_MODE_OFF);
    EXPECT_EQ(gpu_ws_present_native_43(), 0);
    // Full 2D is off, so the picture is held at 4:3 and native-wide presentation is inactive, but
    // the culling margin remains 53. Code that needs the presentation state must not infer it from
    // the margin.
    wide_16_9();
    EXPECT_EQ(gpu_ws_present_native_43(), 1);
    EXPECT_EQ(ws_native_wide_active(), 0);
    EXPECT_EQ(psx_ws_x_margin(), 53);
}

TEST_F(Widescreen, AMovieHoldsTheScaledPictureAt4By3)
{
    gpu_ws_set_full_2d(1);
    gpu_ws_configure(16, 9, 0, 0, WS_MODE_SCALED);
    // The movie test is answered once per frame and remembered. Advancing the frame counter makes
    // the next query read the display mode afresh.
    s_frame_count++;
    EXPECT_EQ(psx_ws_x_margin(), 53);
    // Bit 4 selects 24-bit colour and the low bits still say 320 pixels, so the later change from
    // 53 to 0 comes from the colour depth and not from the width.
    gpu_write_gp1(0x08000011u);  // 24-bit display
    EXPECT_EQ(psx_ws_x_margin(), 53) << "asked once a frame";
    s_frame_count++;
    EXPECT_EQ(gpu_ws_present_native_43(), 1);
    EXPECT_EQ(psx_ws_x_margin(), 0);
}

// The switch is read once, so each case runs in a fresh process of its own.
TEST_F(Widescreen, Force2dMakesGameModeUnlessTheGateSaysOtherwise)
{
    // The threadsafe style re-executes the test binary for each EXPECT_EXIT, whereas a plain fork
    // would inherit a switch value the parent had already read. The setenv calls happen in the
    // child and leave this process's environment alone.
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    // The result travels back as the exit code, since an EXPECT failing in the child would not be
    // reported here. 53 shows that the switch makes a game frame without full 2D or a gate.
    EXPECT_EXIT(
        {
            setenv("PSX_WS_FORCE_2D", "1", 1);
            gpu_ws_configure(16, 9, 0, 0, WS_MODE_SCALED);
            std::exit(psx_ws_x_margin() == 53 ? 0 : 1);
        },
        ::testing::ExitedWithCode(0), "");
    // The gate accepts 7 and its word is 3, so the gate says no and wins over the switch: game
    // mode 0, margin 0.
    EXPECT_EXIT(
        {
            setenv("PSX_WS_FORCE_2D", "1", 1);
            const int32_t playing = 7;
            gpu_ws_set_gameplay_state_gate(k_gate_addr, &playing, 1);
            put_word(k_gate_addr, 3);
            gpu_ws_configure(16, 9, 0, 0, WS_MODE_SCALED);
            std::exit(ws_game_mode() == 0 && psx_ws_x_margin() == 0 ? 0 : 1);
        },
        ::testing::ExitedWithCode(0), "");
    // The value of the variable counts and not merely its presence: "0" leaves the switch off.
    EXPECT_EXIT(
        {
            setenv("PSX_WS_FORCE_2D", "0", 1);
            gpu_ws_configure(16, 9, 0, 0, WS_MODE_SCALED);
            std::exit(ws_game_mode() == 0 ? 0 : 1);
        },
        ::testing::ExitedWithCode(0), "");
}

// ---- site tables ------------------------------------------------------------------------------------------

// Every list is reached through its own setter and answers through its own
// predicate only.
TEST_F(Widescreen, EachSiteListAnswersForItsOwnKindOnly)
{
    using Set = std::function<void(const uint32_t*, int32_t)>;
    // Pairs a setter with the predicate that must answer for it. Setters that take several lists
    // are wrapped so that just one receives the site. Signed-bound sites are absent because their
    // predicate also wants the instruction word; they have their own test.
    struct Kind {
        const char* name;
        Set set;
        int (*is)(uint32_t);
    } kinds[] = {
        {"bias", [](const uint32_t* s, int32_t n) { gpu_ws_set_explicit_cull_sites(s, n, nullptr, 0, nullptr, 0); },
         psx_ws_is_cull_bias_site},
        {"slti", [](const uint32_t* s, int32_t n) { gpu_ws_set_explicit_cull_sites(nullptr, 0, s, n, nullptr, 0); },
         psx_ws_is_cull_slti_site},
        {"range", [](const uint32_t* s, int32_t n) { gpu_ws_set_explicit_cull_sites(nullptr, 0, nullptr, 0, s, n); },
         psx_ws_is_cull_range_site},
        {"bias_lower", gpu_ws_set_bias_lower_cull_sites, psx_ws_is_cull_bias_lower_site},
        {"slti_lower", gpu_ws_set_slti_lower_cull_sites, psx_ws_is_cull_slti_lower_site},
        {"negsub", gpu_ws_set_negsub_cull_sites, psx_ws_is_cull_negsub_site},
        {"vxrange", gpu_ws_set_vxrange_cull_sites, psx_ws_is_cull_vxrange_site},
        {"depth", gpu_ws_set_depth_cull_sites, psx_ws_is_cull_depth_site},
        {"plane_nx", gpu_ws_set_plane_nx_sites, psx_ws_is_cull_plane_nx_site},
        {"xclip_load", gpu_ws_set_xclip_load_sites, psx_ws_is_cull_xclip_load_site},
        {"bltz", [](const uint32_t* s, int32_t n) { gpu_ws_set_branch_cull_sites(s, n, nullptr, 0, nullptr, 0); },
         psx_ws_is_cull_bltz_site},
        {"bgez", [](const uint32_t* s, int32_t n) { gpu_ws_set_branch_cull_sites(nullptr, 0, s, n, nullptr, 0); },
         psx_ws_is_cull_bgez_site},
        {"branch_keep",
         [](const uint32_t* s, int32_t n) { gpu_ws_set_branch_cull_sites(nullptr, 0, nullptr, 0, s, n); },
         psx_ws_is_cull_branch_keep_site},
        {"clip_edge", [](const uint32_t* s, int32_t n) { gpu_ws_set_clip_edge_x_load_sites(s, n, 0); },
         psx_ws_is_cull_clip_edge_x_load_site},
    };
    const uint32_t site = 0x80012340u;
    for (const Kind& k : kinds) {
        // Without this the previous kind's site, at the same address, would still answer and the
        // cross-check below would fail.
        clear_lists();
        EXPECT_EQ(g_ws_interp_hooks, 0) << k.name;
        k.set(&site, 1);
        EXPECT_EQ(g_ws_interp_hooks, 1) << k.name;
        // Identity of the table rows gives the expected answer: 1 when the predicate belongs to
        // the list just filled, 0 for the rest. A setter that wrote into a neighbour's table would
        // show up here.
        for (const Kind& other : kinds)
            EXPECT_EQ(other.is(site), &other == &k) << k.name << " asked as " << other.name;
    }
    clear_lists();
    EXPECT_EQ(g_ws_interp_hooks, 0);
}

TEST_F(Widescreen, SitesMatchEveryViewOfTheirPhysicalAddressOnce)
{
    // The first and third entries are both physical 0x12340, so four entries make three sites. The
    // list is also not in ascending order, which callers are free to do.
    const uint32_t sites[] = {0x80012340u, 0xA0012348u, 0x00012340u, 0x80012344u};
    EXPECT_EQ(gpu_ws_set_slti_lower_cull_sites(sites, 4), 3) << "one address given through two views";
    for (uint32_t view : {0x80012340u, 0xA0012340u, 0x00012340u, 0x80012348u, 0x00012344u})
        EXPECT_EQ(psx_ws_is_cull_slti_lower_site(view), 1) << std::hex << view;
    // The words just before and after the listed run, an address in the middle of an instruction,
    // and zero: a match must be exact and not a range test.
    for (uint32_t other : {0x8001233Cu, 0x8001234Cu, 0x80012342u, 0u})
        EXPECT_EQ(psx_ws_is_cull_slti_lower_site(other), 0) << std::hex << other;

    // Absent or negative counts store nothing.
    EXPECT_EQ(gpu_ws_set_slti_lower_cull_sites(nullptr, 3), 0);
    // A setter replaces its list instead of adding to it, so these empty calls also drop the sites
    // stored above, as the next line confirms.
    EXPECT_EQ(gpu_ws_set_slti_lower_cull_sites(sites, -1), 0);
    EXPECT_EQ(psx_ws_is_cull_slti_lower_site(0x80012340u), 0);
}

// The title's first 256 are kept, not its lowest 256: the list is given
// highest address first.
TEST_F(Widescreen, AListPastTheCapKeepsItsFirst256AndSaysSo)
{
    // Entry i has address 0x80040000 + 4 * (299 - i). The 256th entry, i = 255, is therefore word
    // 44, so words 44 to 299 must be found and 0 to 43 must not.
    std::vector<uint32_t> sites;
    for (uint32_t i = 0; i < 300; i++)
        sites.push_back(0x80040000u + 4 * (299 - i));
    ::testing::internal::CaptureStderr();
    const int32_t kept = gpu_ws_set_explicit_cull_sites(nullptr, 0, sites.data(), 300, nullptr, 0);
    const std::string err = ::testing::internal::GetCapturedStderr();
    EXPECT_EQ(kept, 256);
    EXPECT_EQ(err,
              "[widescreen] slti_sites: 300 sites exceed the interpreter cap of 256; sites past the cap stay vanilla "
              "in interpreted code\n");
    EXPECT_EQ(psx_ws_is_cull_slti_site(0x80040000u + 4 * 299), 1);
    EXPECT_EQ(psx_ws_is_cull_slti_site(0x80040000u + 4 * 44), 1);
    EXPECT_EQ(psx_ws_is_cull_slti_site(0x80040000u + 4 * 43), 0);
    EXPECT_EQ(psx_ws_is_cull_slti_site(0x80040000u), 0);
    for (uint32_t i = 44; i < 300; i++)
        ASSERT_EQ(psx_ws_is_cull_slti_site(0x80040000u + 4 * i), 1) << i;

    ::testing::internal::CaptureStderr();
    // Exactly at the cap: the same count is returned as for 300 sites, and the empty stderr is
    // what tells the two apart.
    EXPECT_EQ(gpu_ws_set_explicit_cull_sites(nullptr, 0, sites.data(), 256, nullptr, 0), 256);
    EXPECT_EQ(::testing::internal::GetCapturedStderr(), "") << "256 is within the cap";
}

TEST_F(Widescreen, SignedBoundRowsNeedTheirWordAndClipEdgesTheirWidth)
{
    // Seventy rows against a cap of 64, so row 63 is the last kept and row 64 the first dropped.
    // Each row has a different word, which lets a lookup with a neighbour's word be told from a
    // correct one.
    std::vector<uint32_t> addrs, words;
    for (uint32_t i = 0; i < 70; i++) {
        addrs.push_back(0x80050000u + 4 * i);
        words.push_back(0x24080000u + i);  // addiu t0, zero, i
    }
    EXPECT_EQ(gpu_ws_set_signed_x_bound_sites(addrs.data(), words.data(), 70), 64);
    // Looked up through another view of the address, with the matching word: the address is
    // compared physically, the word exactly.
    EXPECT_EQ(psx_ws_is_signed_x_bound_site(0xA0050000u, 0x24080000u), 1);
    EXPECT_EQ(psx_ws_is_signed_x_bound_site(0x80050000u, 0x24080001u), 0) << "code changed at the site";
    EXPECT_EQ(psx_ws_is_signed_x_bound_site(0x80050000u + 4 * 63, 0x24080000u + 63), 1);
    EXPECT_EQ(psx_ws_is_signed_x_bound_site(0x80050000u + 4 * 64, 0x24080000u + 64), 0);
    EXPECT_EQ(g_ws_interp_hooks, 1);

    const uint32_t edge = 0x80060000u;
    // This setter returns the width in effect and not a site count as most of its siblings do. A
    // width of 0 selects 320.
    EXPECT_EQ(gpu_ws_set_clip_edge_x_load_sites(&edge, 1, 0), 320);
    EXPECT_EQ(psx_ws_clip_edge_width(), 320);
    EXPECT_EQ(gpu_ws_set_clip_edge_x_load_sites(&edge, 1, 256), 256);
    EXPECT_EQ(psx_ws_clip_edge_width(), 256);
}

// ---- results -------------------------------------------------------------------------------------------------

TEST_F(Widescreen, SitesWidenTheGamesTestsByTheMargin)
{
    // Upper bounds move out by 53 and lower bounds by -53. A `< 320` test becomes `< 373`, so 372
    // passes and 373 does not; a `< 0` test becomes `< -53`, so -53 is still on screen and -54 is
    // culled. The tables try both sides of each edge.
    wide_16_9();
    // The expected numbers below are worked out for a margin of 53, so a different margin stops
    // the test here instead of failing row after row.
    ASSERT_EQ(psx_ws_x_margin(), 53);
    const auto u = [](int32_t v) { return static_cast<uint32_t>(v); };
    // The unsigned range tests widen both ends at once: -53 to 372 is 426 values, so -53 counts as
    // 0 and 372 as 425, while 373 gives 426 and fails. int64_t holds signed and unsigned results
    // without changing them, hence the cast to int32_t where an unsigned result stands for a
    // negative number. Player positions carry 16 fraction bits: 160 is 0x00A00000 and 160 + 53 =
    // 213 is 0x00D50000.
    struct Case {
        const char* what;
        int64_t got, want;
    } cases[] = {
        {"slti 350 < 320", psx_ws_cull_slti(350, 320), 1},
        {"slti 372 < 320", psx_ws_cull_slti(372, 320), 1},
        {"slti 373 < 320", psx_ws_cull_slti(373, 320), 0},
        {"slti -5 < -16", psx_ws_cull_slti(-5, 0xFFF0u), 1},
        {"slti_lower -53 < 0", psx_ws_cull_slti_lower(-53, 0), 0},
        {"slti_lower -54 < 0", psx_ws_cull_slti_lower(-54, 0), 1},
        {"sltiu -53 in [0, 320)", psx_ws_cull_sltiu(u(-53), 320), 1},
        {"sltiu -54", psx_ws_cull_sltiu(u(-54), 320), 0},
        {"sltiu 372", psx_ws_cull_sltiu(372, 320), 1},
        {"sltiu 373", psx_ws_cull_sltiu(373, 320), 0},
        {"sltiu takes x as 16 bits", psx_ws_cull_sltiu(0x10005u, 320), 1},
        {"vxrange -53", psx_ws_cull_vxrange(u(-53), 320), 1},
        {"vxrange -54", psx_ws_cull_vxrange(u(-54), 320), 0},
        {"vxrange 372", psx_ws_cull_vxrange(372, 320), 1},
        {"vxrange 373", psx_ws_cull_vxrange(373, 320), 0},
        {"bltz -53", psx_ws_cull_bltz(-53), 0},
        {"bltz -54", psx_ws_cull_bltz(-54), 1},
        {"bgez -53", psx_ws_cull_bgez(-53), 1},
        {"bgez -54", psx_ws_cull_bgez(-54), 0},
        {"depth 300", psx_ws_depth_bound(300), 400},
        {"depth -300", psx_ws_depth_bound(-300), -400},
        {"plane nx 4096", static_cast<int32_t>(psx_ws_plane_nx(4096)), 3072},
        {"plane nx -4096", static_cast<int32_t>(psx_ws_plane_nx(u(-4096))), -3072},
        {"plane nx 2 rounds its half up", static_cast<int32_t>(psx_ws_plane_nx(2)), 2},
        {"plane nx -2 rounds its half down", static_cast<int32_t>(psx_ws_plane_nx(u(-2))), -2},
        {"xclip 100", psx_ws_xclip_bound(100), 0x7FFFFFFF},
        {"clip edge 0", psx_ws_clip_edge_x(0, 320), -53},
        {"clip edge 320", psx_ws_clip_edge_x(320, 320), 373},
        {"clip edge 100", psx_ws_clip_edge_x(100, 320), 100},
        {"clip edge 256 of 256", psx_ws_clip_edge_x(256, 256), 309},
        {"screen x 0", psx_ws_screen_x_bound(0), 0},
        {"screen x -160", psx_ws_screen_x_bound(0xFF60u), -213},
        {"screen x 160", psx_ws_screen_x_bound(160), 213},
        {"player x 160.0", psx_ws_player_x_bound(0x00A00000u), 0x00D50000},
        {"player x -160.0", static_cast<int32_t>(psx_ws_player_x_bound(0xFF600000u)), -0x00D50000},
    };
    for (const Case& c : cases)
        EXPECT_EQ(c.got, c.want) << c.what;

    // Halves of a depth bound round away from zero: at 21:9 it grows by 7/4.
    gpu_ws_configure(21, 9, 0, 0, WS_MODE_NATIVE_WIDE);
    // 2 * 7/4 = 3.5 goes to 4 and -3.5 to -4, so the bound stays symmetric about zero. A bound of
    // 1 gives 1.75, which is nearest to 2 anyway.
    EXPECT_EQ(psx_ws_depth_bound(2), 4);
    EXPECT_EQ(psx_ws_depth_bound(-2), -4);
    EXPECT_EQ(psx_ws_depth_bound(1), 2);
    EXPECT_EQ(psx_ws_depth_bound(-1), -2);
}

// With no positive margin every site computes what the instruction does.
TEST_F(Widescreen, WithoutAPositiveMarginEverySiteIsTheInstructionItself)
{
    // Four different ways to reach a margin of 0 or less: a 4:3 aspect, the mode off, an override,
    // and an aspect narrower than 4:3.
    const std::function<void()> configs[] = {
        [] { gpu_ws_configure(4, 3, 0, 0, WS_MODE_SCALED); },
        [] { gpu_ws_configure(16, 9, 0, 0, WS_MODE_OFF); },
        [] {
            gpu_ws_configure(16, 9, 0, 0, WS_MODE_NATIVE_WIDE);
            gpu_ws_set_margin_override(0);
        },
        [] {  // narrower than 4:3: a negative margin
            // Without full 2D the scaled picture would be held at 4:3 and the margin would be 0,
            // so the negative case would never be reached.
            gpu_ws_set_full_2d(1);
            gpu_ws_configure(1, 1, 0, 0, WS_MODE_SCALED);
        },
    };
    // Holds the edges of both the original and the widened windows, the int32_t limits, and
    // 0x10005. The widened sltiu reads that last value as 16 bits, 5, but the plain instruction
    // must compare the whole register.
    const int32_t xs[] = {-54, -53, -1, 0, 5, 319, 320, 372, 373, 0x10005, INT32_MIN, INT32_MAX};
    const uint32_t imms[] = {0, 320, 0xFFF0u, 0x7FFFu, 0x8000u};
    for (size_t k = 0; k < std::size(configs); k++) {
        // Clears the override and the full 2D flag of the previous configuration, so each one
        // reaches its margin by its own route.
        reset();
        configs[k]();
        ASSERT_LE(psx_ws_x_margin(), 0) << k;
        for (int32_t x : xs) {
            const uint32_t ux = static_cast<uint32_t>(x);
            for (uint32_t imm : imms) {
                // SLTI sign-extends its 16-bit immediate: 0xFFF0 is -16 and 0x8000 is -32768.
                const int32_t simm = static_cast<int16_t>(imm);
                EXPECT_EQ(psx_ws_cull_slti(x, imm), x < simm) << k << " " << x << " " << imm;
                EXPECT_EQ(psx_ws_cull_slti_lower(x, imm), x < simm) << k << " " << x << " " << imm;
                // SLTIU also sign-extends first and then compares unsigned, so 0xFFF0 becomes
                // 0xFFFFFFF0: 5 is below it, while -1, as 0xFFFFFFFF, is not.
                EXPECT_EQ(psx_ws_cull_sltiu(ux, imm), ux < static_cast<uint32_t>(simm)) << k << " " << x << " " << imm;
                EXPECT_EQ(psx_ws_cull_vxrange(ux, imm), ux < static_cast<uint32_t>(simm)) << k << " " << x << " " << imm;
                EXPECT_EQ(psx_ws_screen_x_bound(imm), simm) << k << " " << imm;
            }
            EXPECT_EQ(psx_ws_cull_bltz(x), x < 0) << k << " " << x;
            EXPECT_EQ(psx_ws_cull_bgez(x), x >= 0) << k << " " << x;
            EXPECT_EQ(psx_ws_depth_bound(x), x) << k << " " << x;
            EXPECT_EQ(psx_ws_plane_nx(ux), ux) << k << " " << x;
            EXPECT_EQ(psx_ws_xclip_bound(ux), ux) << k << " " << x;
            EXPECT_EQ(psx_ws_clip_edge_x(x, 320), x) << k << " " << x;
            EXPECT_EQ(psx_ws_player_x_bound(ux), ux) << k << " " << x;
        }
        // Exactly 0 here even for the narrow aspect, whose x margin may be negative.
        EXPECT_EQ(psx_ws_activation_margin(), 0) << k;
    }
}

// ---- automatic detection ---------------------------------------------------------------------------------

constexpr uint32_t slti(uint32_t rt, uint32_t rs, uint32_t imm) { return (10u << 26) | (rs << 21) | (rt << 16) | imm; }
constexpr uint32_t sltiu(uint32_t rt, uint32_t rs, uint32_t imm)
{
    return (11u << 26) | (rs << 21) | (rt << 16) | imm;
}
constexpr uint32_t addiu(uint32_t rt, uint32_t rs, uint32_t imm) { return (9u << 26) | (rs << 21) | (rt << 16) | imm; }
// BLTZ and BGEZ share major opcode 1 and differ in the rt field, 0 against 1. A detector that
// looked at the opcode alone would take one for the other, which the BGEZ case below guards
// against.
constexpr uint32_t bltz(uint32_t rs, uint32_t off) { return (1u << 26) | (rs << 21) | off; }
constexpr uint32_t bgez(uint32_t rs, uint32_t off) { return (1u << 26) | (rs << 21) | (1u << 16) | off; }
// Opcode 0 instructions are told apart by the low six bits, 0x21 for ADDU and 0x23 for SUBU.
constexpr uint32_t addu(uint32_t rd, uint32_t rs, uint32_t rt) { return (rs << 21) | (rt << 16) | (rd << 11) | 0x21; }
constexpr uint32_t subu(uint32_t rd, uint32_t rs, uint32_t rt) { return (rs << 21) | (rt << 16) | (rd << 11) | 0x23; }
constexpr uint32_t k_nop = 0;

TEST_F(Widescreen, AScreenCullComparesAgainstAWidthAndAHeight)
{
    // Both kinds of compare must occur somewhere in the words, in either order and as SLTI or
    // SLTIU. Two widths or two heights are not enough, and the same numbers in an ADDIU do not
    // count.
    struct Case {
        const char* what;
        std::vector<uint32_t> words;
        int want;
    } cases[] = {
        {"width and height", {k_nop, slti(2, 4, 320), k_nop, sltiu(2, 5, 241)}, 1},
        {"height first", {sltiu(2, 5, 224), slti(2, 4, 321)}, 1},
        {"width alone", {slti(2, 4, 320), sltiu(2, 5, 321)}, 0},
        {"height alone", {slti(2, 4, 224), sltiu(2, 5, 241)}, 0},
        {"immediates outside a compare", {addiu(2, 4, 320), addiu(2, 5, 224)}, 0},
        {"nothing", {}, 0},
    };
    for (const Case& c : cases)
        EXPECT_EQ(psx_ws_func_has_screen_cull(c.words.data(), int32_t(c.words.size())), c.want) << c.what;

    // Configured immediates replace the defaults; an absent table keeps them.
    const uint32_t w[] = {256}, h[] = {240};
    // Replaces the widths with 256 alone and keeps the default heights, so 256 with 224 is now a
    // screen cull and 320 with 224 no longer is.
    gpu_ws_set_cull_imms(w, 1, nullptr, 0);
    const uint32_t mixed[] = {slti(2, 4, 256), slti(2, 4, 224)}, old[] = {slti(2, 4, 320), slti(2, 4, 224)};
    EXPECT_EQ(psx_ws_func_has_screen_cull(mixed, 2), 1);
    EXPECT_EQ(psx_ws_func_has_screen_cull(old, 2), 0);
    // The reverse: the widths stay at 256 and the heights become 240 alone. The mixed words stop
    // matching because of their 224.
    gpu_ws_set_cull_imms(nullptr, 0, h, 1);
    EXPECT_EQ(psx_ws_func_has_screen_cull(mixed, 2), 0);
    EXPECT_EQ(psx_ws_is_cull_w_imm(256), 1);
    EXPECT_EQ(psx_ws_is_cull_w_imm(320), 0);

    const uint32_t many[] = {1, 2, 3, 4, 5, 6, 7, 8, 9};
    gpu_ws_set_cull_imms(many, 9, nullptr, 0);
    EXPECT_EQ(psx_ws_is_cull_w_imm(8), 1);
    EXPECT_EQ(psx_ws_is_cull_w_imm(9), 0) << "eight are kept";
}

TEST_F(Widescreen, ABltzTestsAScreenXByItsDelaySlotOrItsSumAndDifference)
{
    // index is the position of the branch in words. One route needs a width compare in its delay
    // slot. The other needs an ADDU before the branch that writes the tested register, a SUBU of
    // the same two operands shortly after, and then a width compare. With the branch at 1, a SUBU
    // at word 3 is found and one at word 6 is too far.
    struct Case {
        const char* what;
        std::vector<uint32_t> words;
        int32_t index;
        int want;
    } cases[] = {
        {"width compare in the delay slot", {bltz(4, 8), slti(2, 4, 320)}, 0, 1},
        {"nothing after it", {k_nop, bltz(4, 8)}, 1, 0},
        {"first word, no delay-slot compare", {bltz(4, 8), k_nop}, 0, 0},
        {"ADDU sum, SUBU difference, width compare",
         {addu(8, 4, 5), bltz(8, 8), k_nop, subu(9, 4, 5), slti(2, 9, 320)}, 1, 1},
        {"compare two after the SUBU", {addu(8, 4, 5), bltz(8, 8), subu(9, 4, 5), k_nop, sltiu(2, 9, 321)}, 1, 1},
        {"SUBU of other registers", {addu(8, 4, 5), bltz(8, 8), subu(9, 4, 6), slti(2, 9, 320)}, 1, 0},
        {"ADDU of another register", {addu(7, 4, 5), bltz(8, 8), subu(9, 4, 5), slti(2, 9, 320)}, 1, 0},
        {"SUBU five words on", {addu(8, 4, 5), bltz(8, 8), k_nop, k_nop, k_nop, k_nop, subu(9, 4, 5), slti(2, 9, 320)},
         1, 0},
        {"a BGEZ", {bgez(4, 8), slti(2, 4, 320)}, 0, 0},
        {"index past the words", {bltz(4, 8), slti(2, 4, 320)}, 2, 0},
        {"negative index", {bltz(4, 8), slti(2, 4, 320)}, -1, 0},
    };
    // The last two rows pass an index of 2 for two words and an index of -1; both must give 0
    // instead of reading outside the array.
    for (const Case& c : cases)
        EXPECT_EQ(psx_ws_cull_bltz_at(c.words.data(), int32_t(c.words.size()), c.index), c.want) << c.what;
}

TEST_F(Widescreen, AutomaticDetectionTurnsTheInterpretersHooksOn)
{
    EXPECT_EQ(g_ws_interp_hooks, 0);
    // The return value reflects the second argument, reduced to 0 or 1, and not the hook state:
    // here it is 0 although the hooks have just come on, and below a 5 comes back as 1.
    EXPECT_EQ(gpu_ws_set_auto_hooks(1, 0), 0);
    EXPECT_EQ(psx_ws_auto_cull_on(), 1);
    EXPECT_EQ(g_ws_interp_hooks, 1);
    EXPECT_EQ(gpu_ws_set_auto_hooks(0, 5), 1);
    EXPECT_EQ(g_ws_interp_hooks, 1) << "backdrop preload is detected by the interpreter too";
    // The hooks go off once both arguments are 0, given that SetUp left every site list empty.
    EXPECT_EQ(gpu_ws_set_auto_hooks(0, 0), 0);
    EXPECT_EQ(g_ws_interp_hooks, 0);
}

}  // namespace
