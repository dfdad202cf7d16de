// Configuration intake: settings.toml over game.toml with its clamps and
// deprecations, the values mods own, the environment after them, the disc
// roster and its selection, netplay's disc requirements, the clamp and
// dome sites, a broken settings file set aside, and the pads and the gate's RAM
// reader.
#include <gtest/gtest.h>

#include <cstdlib>
#include <cstring>
#include <fstream>
#include <sstream>
#include <vector>

#include "enhance/widescreen.h"
#include "enhance/widescreen_hooks.h"
#include "frontend/config_intake.h"
#include "frontend/display.h"
#include "frontend/input/host_input.h"
#include "frontend/input/input_map.h"
#include "frontend/launch_guards.h"
#include "frontend/launch_media.h"
#include "frontend/mod_host.h"
#include "frontend/pacing.h"
#include "frontend/presentation.h"
#include "frontend/startup.h"
#include "frontend/vblank.h"
#include "render/gl/gl_renderer.h"
#include "runtime/core/psx_interp_sites.h"
#include "runtime/core/psx_memory.h"
#include "runtime/sio/sio.h"
#include "tests/support/scratch_dir.h"

namespace fs = std::filesystem;
using KestravinV4::GameConfig;
using KestravinV4::UserSettings;

// The dome sites the intake hands the GTE, seen on their way.
static std::vector<uint32_t> s_dome_sites_given;
// The linker's wrap option sends calls of the plain name to __wrap_ and resolves __real_ to the
// engine's own function. The names must match exactly, so both are extern "C"; in a link without
// the option the __real_ symbol stays undefined.
extern "C" void __real_gte_ws_configure_dome_sites(const uint32_t* sites, int32_t count);
extern "C" void __wrap_gte_ws_configure_dome_sites(const uint32_t* sites, int32_t count)
{
    // A null list or a count of zero or less gives an empty range, so clearing the sites is
    // recorded as an empty list. The arguments are then passed on unchanged, and the engine
    // behaves as it does in the program.
    s_dome_sites_given.assign(sites, sites + (sites && count > 0 ? count : 0));
    __real_gte_ws_configure_dome_sites(sites, count);
}

namespace {

// The intake writes much of its result into global variables, which outlive a test. SetUp puts
// those named here back to known values; a test that changes other engine state has to undo that
// itself.
class Intake : public ::testing::Test {
protected:
    void SetUp() override
    {
        g_headless = 1;  // launch messages on standard error only
        g_video_scale = 1;
        g_video_internal_res = 0;
        g_video_renderer = 1;
        g_video_aspect_num = 4;
        g_video_aspect_den = 3;
        g_frame_interpolation = 0;
        g_frame_interpolation_fps = 0;
        g_auto_skip_fmv = 0;
        // 1272 is also the default that a refused rewind code restores, so a test has to store
        // another code first to tell restoring from leaving alone.
        g_hotkey_pad_rewind = 1272;
        g_hotkey_pad_fast_forward_toggle = 0;
        // A value exported in the shell that runs the tests would otherwise override the settings
        // under test.
        unsetenv("PSX_FRAME_INTERPOLATION");
    }
    // The environment belongs to the process, so a variable set by one test would reach the next
    // ones.
    void TearDown() override { unsetenv("PSX_FRAME_INTERPOLATION"); }
    // Applies settings over the game's configuration; returns standard output.
    std::string apply(const UserSettings& s, const GameConfig* game = nullptr, bool disc_given = false)
    {
        ::testing::internal::CaptureStdout();
        // The three steps run in this order on purpose: settings first, then the reset of what
        // mods own, then the environment. With the last two swapped, the reset would wipe out what
        // the environment asked for. The member in is not cleared here, so a second apply builds
        // on the first unless the test assigns a new LaunchIntake.
        intake_user_settings(s, game, nullptr, disc_given, false, in);
        intake_mod_owned_values();
        intake_environment_overrides();
        return ::testing::internal::GetCapturedStdout();
    }
    LaunchIntake in;
};

TEST_F(Intake, SupersamplingSwitchesAResolutionPresetOffUnlessBothAreGiven)
{
    // The settings give only a supersampling factor, so the preset from the game's configuration
    // has to give way; otherwise two sizes would compete. Once the settings name a preset as well,
    // it is kept, as the 720 below shows.
    g_video_internal_res = 1080;  // from game.toml
    UserSettings s;
    s.has_supersampling = true;
    s.supersampling = 2;
    apply(s);
    EXPECT_EQ(g_video_scale, 2);
    EXPECT_EQ(g_video_internal_res, 0);

    g_video_internal_res = 1080;
    s.has_internal_resolution = true;
    s.internal_resolution = 720;
    apply(s);
    EXPECT_EQ(g_video_internal_res, 720);
}

TEST_F(Intake, PadHotkeyCodesAreCheckedAndInvalidOnesRestoreTheirDefault)
{
    // The same code goes to both hotkeys. 0 is accepted and unbinds, even for rewind, whose
    // default is not 0. 26 and 111 are accepted while 27 and 50 are not, and controller codes
    // begin at 1001, so 1000 is refused.
    const struct {
        int32_t given, rewind, toggle;
    } cases[] = {{1000, 1272, 0}, {1001, 1001, 1001}, {50, 1272, 0}, {0, 0, 0},
                 {26, 26, 26},     {27, 1272, 0},     {111, 111, 111}, {-3, 1272, 0}};
    // The globals are not reset between rows. Row 50 follows 1001 and still expects 1272 and 0,
    // which shows that a refused code brings back the default and does not keep the previous
    // binding.
    for (const auto& c : cases) {
        SCOPED_TRACE(c.given);
        UserSettings s;
        s.has_rewind_pad = s.has_fast_forward_toggle_pad = true;
        s.rewind_pad = s.fast_forward_toggle_pad = c.given;
        apply(s);
        EXPECT_EQ(g_hotkey_pad_rewind, c.rewind);
        EXPECT_EQ(g_hotkey_pad_fast_forward_toggle, c.toggle);
    }
}

TEST_F(Intake, ModOwnedValuesAreResetAndTheEnvironmentComesAfter)
{
    // All three values are valid settings. They are dropped because mods own them, and each is
    // reported so that the player learns why the option has no effect.
    UserSettings s;
    s.has_aspect_ratio = true;
    s.aspect_w = 16;
    s.aspect_h = 9;
    s.has_frame_interpolation = true;
    s.frame_interpolation = true;
    s.has_auto_skip_fmv = true;
    s.auto_skip_fmv = true;
    const std::string out = apply(s);
    EXPECT_EQ(g_video_aspect_num, 4);
    EXPECT_EQ(g_video_aspect_den, 3);
    EXPECT_EQ(g_frame_interpolation, 0);
    EXPECT_EQ(g_auto_skip_fmv, 0);
    EXPECT_NE(out.find("kestravin: widescreen is mod-owned on PSX; clamping display aspect 16:9 -> 4:3\n"),
              std::string::npos)
        << out;
    EXPECT_NE(out.find("kestravin: Frame interpolation is mod-owned for this title; ignoring the legacy Settings "
                       "value\n"),
              std::string::npos);
    EXPECT_NE(out.find("kestravin: Skip FMVs is mod-owned on PSX; ignoring the legacy Settings value\n"),
              std::string::npos);

    // The same settings are applied again, so the reset runs once more, and the variable is read
    // only after it.
    setenv("PSX_FRAME_INTERPOLATION", "1", 1);
    apply(s);
    EXPECT_EQ(g_frame_interpolation, 1) << "the environment switches it back on";
}

TEST_F(Intake, RequestsThisBuildCannotHonourAreSaidAndReplaced)
{
    // Without a game configuration nothing offers Vulkan, so renderer 2 falls back to 1. The field
    // of view factor must be above 0 and at most 8; 9.5 is refused as a whole and not clamped to
    // 8, so the factor stays at 1.0.
    UserSettings s;
    s.has_renderer = true;
    s.renderer = 2;
    s.has_fov_scale = true;
    s.fov_scale = 9.5;
    ::testing::internal::CaptureStderr();
    // apply captures standard output itself, so only standard error is captured around it. The two
    // messages go to different streams.
    const std::string out = apply(s);
    const std::string err = ::testing::internal::GetCapturedStderr();
    EXPECT_EQ(g_video_renderer, 1);
    EXPECT_NE(out.find("kestravin: settings requested Vulkan, but this game does not offer Vulkan in the launcher; "
                       "using OpenGL.\n"),
              std::string::npos);
    EXPECT_NE(err.find("kestravin: settings.toml [video] fov_scale 9.5 ignored (must be > 0 and <= 8)\n"),
              std::string::npos)
        << err;
    EXPECT_EQ(in.fov_scale, 1.0);

    // The same request is honoured once the game offers the renderer, so the fallback hangs on
    // this flag alone.
    GameConfig g;
    g.runtime.offer_vulkan = true;
    apply(s, &g);
    EXPECT_EQ(g_video_renderer, 2);
}

TEST_F(Intake, TheSelectedDiscIsClampedToTheRosterAndMatchedByStem)
{
    GameConfig g;
    g.discs = {"/discs/Game (Disc 1).cue", "/discs/Game (Disc 2).cue", "/discs/Game (Disc 3).cue"};
    // Selections count from 1, so 0 and negative numbers become the first disc and 7 becomes the
    // last of the three.
    const struct {
        int32_t selected;
        int32_t want;
    } cases[] = {{7, 3}, {0, 1}, {-2, 1}, {2, 2}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.selected);
        in = LaunchIntake{};
        // A new LaunchIntake and the roster come first in each round, because a selection left
        // over from the previous row could hide a failed one.
        intake_game_config(g, nullptr, in);
        UserSettings s;
        s.has_disc_selected = true;
        s.disc_selected = c.selected;
        apply(s, &g);
        EXPECT_EQ(in.disc_selected, c.want);
        // The roster vector counts from 0, hence the minus 1.
        EXPECT_EQ(in.disc_current, g.discs[size_t(c.want - 1)].string());
    }

    // The player's own copy of a disc (another folder and extension) is kept
    // for it, and found in the roster without a selection.
    in = LaunchIntake{};
    intake_game_config(g, nullptr, in);
    UserSettings s;
    s.has_disc_path = true;
    // Only the name without folder and extension is compared, and letter case is ignored, so this
    // file is recognised as disc 2.
    s.disc_path = "/elsewhere/GAME (DISC 2).chd";
    apply(s, &g);
    EXPECT_EQ(in.disc_current, "/elsewhere/GAME (DISC 2).chd");
    EXPECT_EQ(in.disc_selected, 2);
    // Selecting the disc that the player's file already stands for keeps that file. Switching to
    // the roster path would lose the player's own copy.
    s.has_disc_selected = true;
    s.disc_selected = 2;
    apply(s, &g);
    EXPECT_EQ(in.disc_current, "/elsewhere/GAME (DISC 2).chd");

    // --disc wins over both; an empty path clears game.toml's disc.
    in = LaunchIntake{};
    intake_game_config(g, nullptr, in);
    // With a disc named on the command line the settings' path and selection are both left out,
    // and the first disc of the roster set by the game's configuration remains.
    apply(s, &g, true);
    EXPECT_EQ(in.disc_current, g.discs[0].string());
    // The path is marked as given but is empty. That is different from a path not given at all,
    // which would leave the game's disc in place.
    UserSettings cleared;
    cleared.has_disc_path = true;
    apply(cleared, &g);
    EXPECT_EQ(in.disc_current, "");
}

TEST_F(Intake, LockModeKeepsTheGamesPadModes)
{
    // The lock makes the settings' mode 1 for the first player ineffective. In these fields 2 is
    // digital and 1 is analog, as the pad test near the end shows.
    GameConfig g;
    g.runtime.has_pad_modes = true;
    g.runtime.p1_mode = g.runtime.p2_mode = 2;
    g.runtime.lock_mode = true;
    intake_game_config(g, nullptr, in);
    // Switched on beforehand so that the check below can see the intake switch it off.
    sio_set_multitap_analog(1);
    UserSettings s;
    s.has_pad_mode[0] = true;
    s.pad_mode[0] = 1;
    apply(s, &g);
    EXPECT_EQ(in.pad_mode[0], 2);
    EXPECT_EQ(sio_get_multitap_analog(), 0) << "both digital: the multitap's analog mode goes off";
}

TEST_F(Intake, TheDirectShortcutBindsOneButton)
{
    GameConfig g;
    g.runtime.direct_shortcut = "fast_forward_toggle";
    g.runtime.direct_shortcut_button = "a";
    intake_game_config(g, nullptr, in);
    // Controller codes are 1001 plus SDL's button number, and button "a" is number 0. Plain 1000
    // therefore names no button.
    EXPECT_EQ(g_hotkey_pad_fast_forward_toggle, 1000 + 1);

    // An unknown button name is reported and the earlier binding is left alone, unlike a refused
    // code in the settings, which restores the default.
    g.runtime.direct_shortcut_button = "nosuchbutton";
    ::testing::internal::CaptureStderr();
    intake_game_config(g, nullptr, in);
    EXPECT_EQ(::testing::internal::GetCapturedStderr(),
              "kestravin: [controller] direct_shortcut 'fast_forward_toggle' / button 'nosuchbutton' not recognised; "
              "ignored\n");
    EXPECT_EQ(g_hotkey_pad_fast_forward_toggle, 1001);
}

TEST_F(Intake, GameTomlGivesPerDiscSerialsByStem)
{
    GameConfig g;
    g.id = "SLUS-00001";
    g.discs = {"/d/Game (Disc 1).cue", "/d/Game (Disc 2).bin"};
    // This list runs parallel to the discs. An empty entry means the disc has no serial of its
    // own, and the lookup then returns the serial passed as its second argument.
    g.disc_serials = {"", "SLUS-00002"};
    intake_game_config(g, nullptr, in);
    // The folder, the extension and the letter case all differ from the roster entry; the stem
    // alone finds disc 2.
    EXPECT_EQ(expected_serial_for_disc("/other/game (disc 2).chd", g.id), "SLUS-00002");
    EXPECT_EQ(expected_serial_for_disc("/d/Game (Disc 1).cue", g.id), "SLUS-00001");
}

TEST_F(Intake, GameTomlGivesNetplayDiscRequirementsByStemAndGuestCodeSitesToTheMachineCore)
{
    GameConfig g;
    g.discs = {"/d/Game (Disc 1).cue", "/d/Game (Disc 2).cue"};
    g.netplay_require_cue = true;
    g.netplay_required_tracks = 2;
    g.netplay_has_required_leadout_lba = true;
    g.netplay_required_leadout_lba = 1234;
    // The common fingerprint applies to a disc whose entry in the parallel list below is empty.
    // Disc 1 therefore gets "aaaa" and disc 2 its own "bbbb".
    g.netplay_required_disc_fp = "aaaa";
    g.netplay_required_disc_fps = {"", "bbbb"};
    // ADDIU $4,$5,1 reads 5.
    g.draw_distance_clamp = {{0x80010000u, 0x24A40001u, 5, 100}, {0x80010008u, 0x24A40001u, 5, -1}};
    // One address carries segment bits and the other has none. The wrapper at the top of the file
    // records them before the engine sees them, so a mask applied by the intake would fail the
    // comparison.
    g.widescreen_dome_call_sites = {0xA0012340u, 0x00012344u};
    g.widescreen_auto_ui_squash = true;
    intake_game_config(g, nullptr, in);
    EXPECT_EQ(s_dome_sites_given, g.widescreen_dome_call_sites);  // as written: the GTE masks its copy
    EXPECT_EQ(gpu_ws_auto_ui_squash(), 1);
    const KestravinV4::NetplayDiscExpect first = netplay_expect_for_disc("/d/Game (Disc 1).cue");
    EXPECT_TRUE(first.require_cue);
    EXPECT_EQ(first.required_tracks, 2);
    EXPECT_TRUE(first.has_required_leadout_lba);
    EXPECT_EQ(first.required_leadout_lba, 1234u);
    EXPECT_EQ(first.required_disc_fp, "aaaa");  // no fingerprint of its own
    EXPECT_EQ(netplay_expect_for_disc("/mine/GAME (DISC 2).bin").required_disc_fp, "bbbb");
    EXPECT_EQ(psx_draw_distance_clamp_site_count(), 2);
    // The site was configured at 0x80010008 and is looked up at 0xA0010008: the segment bits do
    // not count. The instruction word is passed as well.
    const KestravinV4::DrawDistanceClampSite* s = psx_draw_distance_clamp_find(0xA0010008u, 0x24A40001u);
    ASSERT_NE(s, nullptr);
    // A limit of -1 must arrive as a signed number and not as a marker for a missing one.
    EXPECT_EQ(s->max, -1);

    // A second configuration replaces what the first gave.
    intake_game_config(GameConfig{}, nullptr, in);
    // An empty configuration has to clear each table. Requirements left from a previous game would
    // otherwise be applied to a disc with the same name.
    EXPECT_EQ(netplay_expect_for_disc("/d/Game (Disc 2).cue").required_disc_fp, "");
    EXPECT_FALSE(netplay_expect_for_disc("/d/Game (Disc 2).cue").require_cue);
    EXPECT_EQ(psx_draw_distance_clamp_site_count(), 0);
    EXPECT_TRUE(s_dome_sites_given.empty());
    EXPECT_EQ(gpu_ws_auto_ui_squash(), 0);
}

// Each [widescreen.cull] list reaches the engine's list of its kind, and a
// second configuration replaces the first.
TEST_F(Intake, GameTomlGivesTheWidescreenEngineItsSitesAndGameMode)
{
    GameConfig g;
    // Pairs a list in the configuration with the query that should answer for it. The reference
    // lets the loop below fill g through the table. A new kind of cull list needs one row here to
    // be covered by all three loops.
    struct List {
        std::vector<uint32_t>& sites;
        int (*is)(uint32_t);
    } lists[] = {
        {g.widescreen_cull_bias_sites, psx_ws_is_cull_bias_site},
        {g.widescreen_cull_slti_sites, psx_ws_is_cull_slti_site},
        {g.widescreen_cull_range_sites, psx_ws_is_cull_range_site},
        {g.widescreen_cull_bias_lower_sites, psx_ws_is_cull_bias_lower_site},
        {g.widescreen_cull_slti_lower_sites, psx_ws_is_cull_slti_lower_site},
        {g.widescreen_cull_negsub_sites, psx_ws_is_cull_negsub_site},
        {g.widescreen_cull_vxrange_sites, psx_ws_is_cull_vxrange_site},
        {g.widescreen_cull_depth_sites, psx_ws_is_cull_depth_site},
        {g.widescreen_cull_plane_nx_sites, psx_ws_is_cull_plane_nx_site},
        {g.widescreen_cull_xclip_load_sites, psx_ws_is_cull_xclip_load_site},
        {g.widescreen_cull_bltz_sites, psx_ws_is_cull_bltz_site},
        {g.widescreen_cull_bgez_sites, psx_ws_is_cull_bgez_site},
        {g.widescreen_cull_branch_keep_sites, psx_ws_is_cull_branch_keep_site},
        {g.widescreen_cull_clip_edge_x_load_sites, psx_ws_is_cull_clip_edge_x_load_site},
    };
    // Each list gets one address of its own, 16 bytes apart: list 3 gets 0xA0010030.
    for (size_t i = 0; i < std::size(lists); i++)
        lists[i].sites = {0xA0010000u + 16 * uint32_t(i)};
    g.widescreen_signed_x_bound = {{0x80020000u, 0x24080010u}};
    g.widescreen_cull_screen_w_imms = {256};
    // The game counts as being in gameplay while the word at this address holds one of the listed
    // values, here only 7.
    g.widescreen_gameplay_state_addr = 0x80030000u;
    g.widescreen_gameplay_state_values = {7};
    g.widescreen_cull_guard_pixels = 4;
    intake_game_config(g, nullptr, in);
    // Asks each query about each address, so two lists swapped in the intake show up as a pair of
    // failures. The queries use the 0x80 segment although the sites were given in 0xA0, so the
    // match has to ignore the segment.
    for (size_t i = 0; i < std::size(lists); i++)
        for (size_t j = 0; j < std::size(lists); j++)
            EXPECT_EQ(lists[j].is(0x80010000u + 16 * uint32_t(i)), i == j) << i << " asked as " << j;
    EXPECT_EQ(psx_ws_is_signed_x_bound_site(0x80020000u, 0x24080010u), 1);
    EXPECT_EQ(psx_ws_clip_edge_width(), 256) << "the first width immediate";
    EXPECT_EQ(psx_ws_is_cull_w_imm(256), 1);
    EXPECT_EQ(g_ws_interp_hooks, 1);

    // The gate decides game mode; the guard widens the margin.
    gpu_ws_configure(16, 9, 0, 0, WS_MODE_SCALED);
    // Writes the value the gate waits for straight into guest RAM, through the mask that turns a
    // guest address into an offset.
    uint32_t word = 7;
    std::memcpy(g_psx_ram + (0x80030000u & g_psx_ram_mask), &word, 4);
    g.widescreen_full_2d = true;
    intake_game_config(g, nullptr, in);
    // A 240-line picture at 16:9 is about 426.7 wide. Less 320 and halved that is 53 pixels for
    // each side, and the 4 guard pixels come on top.
    EXPECT_EQ(psx_ws_x_margin(), 53 + 4);
    word = 1;
    std::memcpy(g_psx_ram + (0x80030000u & g_psx_ram_mask), &word, 4);
    // Nothing is configured again between the two checks: the gate reads guest RAM at each
    // question. Outside gameplay the guard is not added either, so the margin is 0 and not 4.
    EXPECT_EQ(psx_ws_x_margin(), 0);
    gpu_ws_configure(4, 3, 0, 0, WS_MODE_OFF);

    intake_game_config(GameConfig{}, nullptr, in);
    for (size_t i = 0; i < std::size(lists); i++)
        EXPECT_EQ(lists[i].is(0x80010000u + 16 * uint32_t(i)), 0) << i;
    // Without a list the width falls back to 320, which also counts as a width immediate again.
    EXPECT_EQ(psx_ws_clip_edge_width(), 320);
    EXPECT_EQ(psx_ws_is_cull_w_imm(320), 1);
    EXPECT_EQ(g_ws_interp_hooks, 0);
    EXPECT_EQ(ws_game_mode(), 0);
}

// Each row table reaches the engine with its fields, and precise NCLIP.
TEST_F(Intake, GameTomlGivesTheWidescreenEngineItsRowTables)
{
    GameConfig g;
    // Each row starts with the address and the instruction word expected there; the fields after
    // them belong to its kind.
    g.widescreen_cull_masked_reject = {{0x80010000u, 0x14800004u, 0x03u}};
    g.widescreen_cull_keep = {{0x80010010u, 0x0085102Au, 1}};
    g.widescreen_cull_scale = {{0x80010020u, 0x0085102Au, 1, 160}};
    g.widescreen_cull_angle = {{0x80010030u, 0x24080200u}};
    g.widescreen_cull_aspect_cone.sites = {{0x80010040u, 0x0085102Au, 724, 4, 5, 6, 7, true}};
    g.widescreen_precise_nclip = true;
    g.widescreen_full_2d = true;
    intake_game_config(g, nullptr, in);
    gpu_ws_configure(16, 9, 0, 0, WS_MODE_SCALED);
    EXPECT_EQ(g_ws_interp_hooks, 1);
    int32_t out = -1;
    // The branch arrives as taken (1). The value 0x0C has none of the bits in the row's mask 0x03,
    // so the rejection is cancelled and 0 comes back. Without a row the same call returns the 1
    // unchanged, as checked after the second intake.
    EXPECT_EQ(psx_ws_masked_reject_site(0x80010000u, 0x14800004u, 0x0C, 1), 0);
    // The comparison came out as 0, and the row replaces that with its own value, 1. The return
    // value says whether a row matched, and the result is in out.
    ASSERT_EQ(psx_ws_cull_keep_site(0x80010010u, 0x0085102Au, 0, &out), 1);
    EXPECT_EQ(out, 1);
    // Taken as they are, 200 < 160 is false. 16:9 shows 4/3 of the width of 4:3, and 200 x 3/4 =
    // 150 is below 160, so the object counts as visible.
    ASSERT_EQ(psx_ws_cull_scale_site(0x80010020u, 0x0085102Au, 200, 160, &out), 1);
    EXPECT_EQ(out, 1);
    ASSERT_EQ(psx_ws_angle_site(0x80010030u, 0x24080200u, &out), 1);
    // The immediate 0x0200 is 512, and with 4096 to a full turn that is 45 degrees. The tangent is
    // widened by 4/3, and atan(4/3) = 53.13 degrees is 604.5 units, cut to 604. Scaling the angle
    // itself by 4/3 would give 682.
    EXPECT_EQ(out, 604);
    EXPECT_EQ(gpu_ws_get_aspect_cone_site_debug(0x80010040u, nullptr), 1);
    EXPECT_EQ(gpu_ws_precise_nclip_enabled(), 1);
    gpu_ws_configure(4, 3, 0, 0, WS_MODE_OFF);

    // Passing an empty configuration must empty the row tables, or the patched comparisons would
    // go on in the next game.
    intake_game_config(GameConfig{}, nullptr, in);
    EXPECT_EQ(psx_ws_masked_reject_site(0x80010000u, 0x14800004u, 0x0C, 1), 1);
    EXPECT_EQ(psx_ws_angle_site(0x80010030u, 0x24080200u, &out), 0);
    EXPECT_EQ(gpu_ws_get_aspect_cone_site_debug(0x80010040u, nullptr), 0);
    EXPECT_EQ(g_ws_interp_hooks, 0);
}

// The native-wide, HUD, backdrop and local viewport options reach the
// engine, and a configuration without them takes them back.
TEST_F(Intake, GameTomlGivesTheWidescreenEngineItsViewOptions)
{
    GameConfig g;
    g.widescreen_full_2d = true;
    g.widescreen_sprite_anchor_addr = 0x80040000u;
    g.widescreen_hud_sprt_squash = true;
    // Set to false because true is the default, so this is the value that shows the option
    // arriving.
    g.widescreen_native_wide = false;
    g.widescreen_nw_hud_corners = true;
    g.widescreen_nw_flat_backdrop = true;
    g.widescreen_nw_textured_edges = true;
    g.widescreen_nw_textured_edge_scale = 150;
    g.widescreen_nw_full_mirror = true;
    g.widescreen_backdrop_x_sites = {0x80012000u};
    g.netplay_local_viewport = "vertical_split";
    g.netplay_local_viewport_renderer = "projection";
    g.netplay_local_viewport_width_sites = {0x80013000u};
    intake_game_config(g, nullptr, in);
    EXPECT_EQ(g_ws_anchor_addr, 0x80040000u);
    EXPECT_EQ(g_ws_hud_sprt, 1);
    EXPECT_EQ(g_ws_native_wide, 0);
    EXPECT_EQ(gpu_ws_nw_flat_backdrop_enabled(), 1);
    EXPECT_EQ(g_ws_tex_edge_pct, 150);
    EXPECT_EQ(gl_renderer_get_wide_fast(), 0) << "the full mirror draws the band on the wide surface too";
    // The site was given with its segment bits and is asked for without them.
    EXPECT_EQ(psx_ws_is_backdrop_site(0x00012000u), 1);
    EXPECT_EQ(psx_ws_is_local_viewport_width_site(0x80013000u), 1);
    EXPECT_EQ(g_ws_interp_hooks, 1) << "the sites want the interpreter's hooks";

    // HUD corners: an element in the left third moves out by O, one in
    // the middle stays.
    gpu_ws_configure(16, 9, 0, 0, WS_MODE_NATIVE_WIDE);
    // An element 12 wide that starts 6 left of the centre sits exactly in the middle.
    const int32_t o = gpu_ws_configured_x_reveal(), middle = gpu_ws_display_width() / 2 - 6;
    // With a reveal of 0 the shifted and the unshifted case would look alike, so the test stops
    // here if the view was not widened.
    ASSERT_GT(o, 0);
    EXPECT_EQ(ws_nw_hud_shift(14, 12), -o);
    EXPECT_EQ(ws_nw_hud_shift(middle, 12), 0);

    intake_game_config(GameConfig{}, nullptr, in);
    // Asked while the native-wide view is still configured, so the 0 comes from the cleared HUD
    // option and not from a narrow view.
    EXPECT_EQ(ws_nw_hud_shift(14, 12), 0);
    gpu_ws_configure(4, 3, 0, 0, WS_MODE_OFF);
    EXPECT_EQ(g_ws_anchor_addr, 0u);
    EXPECT_EQ(g_ws_hud_sprt, 0);
    EXPECT_EQ(g_ws_native_wide, 1) << "native-wide unless the title says otherwise";
    EXPECT_EQ(gpu_ws_nw_flat_backdrop_enabled(), 0);
    EXPECT_EQ(g_ws_tex_edge_pct, 0);
    EXPECT_EQ(gl_renderer_get_wide_fast(), 1) << "fast native-wide mode unless the title asks for the full mirror";
    EXPECT_EQ(psx_ws_is_local_viewport_width_site(0x80013000u), 0);
    EXPECT_EQ(g_ws_interp_hooks, 1) << "backdrop sites are kept: an empty list is not handed over";
    // The intake passes on no empty backdrop list, so the site has to be removed by hand.
    // Otherwise it would keep the interpreter's hooks on in later tests, some of which expect them
    // off. The pointer is valid although the count is 0.
    const uint32_t none = 0;
    psx_ws_set_backdrop_sites(&none, 0);
    // The empty configuration left both modes at 1, so they are switched off here by hand.
    g_ws_native_wide = 0;
    gl_renderer_set_wide_fast(0);
}

TEST_F(Intake, TheOverlayCacheGetsItsConfigurationKey)
{
    GameConfig g;
    g.widescreen_sprite_tag_funcs = {0x80010000u};
    intake_game_config(g, nullptr, in);
    // With the overlay cache off no key is computed, and the flag tells that apart from a hash
    // that happens to be 0.
    EXPECT_FALSE(in.has_overlay_codegen_hash);
    g.runtime.overlay_cache = true;
    intake_game_config(g, nullptr, in);
    EXPECT_TRUE(in.has_overlay_codegen_hash);
    // The key must equal the hash of the whole configuration, so a title with other code
    // generation options does not share cached overlays by mistake.
    EXPECT_EQ(in.overlay_codegen_hash, KestravinV4::overlay_codegen_config_hash(g));
}

TEST(SettingsFile, ASyntaxErrorSetsTheFileAsideAndTheLaunchGoesOn)
{
    // This test does not use the fixture, so it has to ask for messages on standard error itself.
    g_headless = 1;
    kv_test::ScratchDir dir;
    // The temporary stream closes at the end of the statement, so the file is complete before it
    // is loaded. The missing bracket after video is the syntax error.
    std::ofstream(dir / "settings.toml") << "[video\nrenderer = 2\n";
    std::ofstream(dir / "settings.toml.bad") << "older";
    ::testing::internal::CaptureStderr();
    const UserSettings s = load_settings_for_launch(dir / "settings.toml");
    const std::string err = ::testing::internal::GetCapturedStderr();
    // Nothing of the broken file is used, not even lines that would parse by themselves: the
    // result equals the defaults.
    EXPECT_EQ(s, UserSettings{});
    EXPECT_FALSE(fs::exists(dir / "settings.toml"));
    std::stringstream bad;
    bad << std::ifstream(dir / "settings.toml.bad").rdbuf();
    // The contents are compared and not just the name, because an older .bad file was already
    // there and must not survive in place of the new one.
    EXPECT_EQ(bad.str(), "[video\nrenderer = 2\n") << "the new copy replaced the old one";
    EXPECT_EQ(err, "Settings file ignored: settings.toml has a TOML syntax error, so ALL settings in it were ignored "
                   "this run (renderer, BIOS/disc paths, everything).\n\nThe broken file was preserved as:\n" +
                       (dir / "settings.toml.bad").string() +
                       "\n\nFix the syntax error and restore the file, or set your options again from the launcher "
                       "(a fresh settings.toml will be written).\n");

    // A missing file is no error and says nothing.
    ::testing::internal::CaptureStderr();
    // The broken file has been moved away, so the same path now stands for a first start without
    // settings.
    EXPECT_EQ(load_settings_for_launch(dir / "settings.toml"), UserSettings{});
    EXPECT_EQ(::testing::internal::GetCapturedStderr(), "");
}

TEST(Pads, DeviceTextsGiveTheirKind)
{
    // Blanks around the text are cut and letter case is ignored. 0 is no device, 1 the keyboard
    // and 2 a controller. Text that is none of the known words is taken as the id of one
    // particular controller, and the last row shows that 39 characters of it are kept.
    const struct {
        const char* text;
        int32_t kind;
        const char* id;
    } cases[] = {{"", 0, ""},          {" None ", 0, ""},          {"KEYBOARD", 1, ""},
                 {"auto", 2, ""},      {"Controller", 2, ""},      {"  03000000de280000ff11000001000000 ", 2,
                                                                     "03000000de280000ff11000001000000"},
                 {"x1234567890123456789012345678901234567890", 2, "x12345678901234567890123456789012345678"}};
    for (const auto& c : cases) {
        // Starts with a value no case expects, so a call that forgets to clear the id for a plain
        // word is noticed.
        std::string id = "stale";
        EXPECT_EQ(pad_device_kind(c.text, &id), c.kind) << c.text;
        EXPECT_EQ(id, c.id) << c.text;
    }
}

TEST_F(Intake, ThePlayersTakeTheirDevicesModesAndDeadzonesAndThePortsFollow)
{
    const std::string guid = "03000000de280000ff11000001000000";
    in.device[0] = "  Gamepad ";
    in.device[1] = guid;
    in.pad_mode[0] = 2;
    in.pad_mode[1] = 1;
    in.deadzone[0] = -1;  // unset: the common one
    // Above the range of a stick axis, so it is held to 32767. A player's own value comes before
    // the common one; only the unset -1 takes the common 5000.
    in.deadzone[1] = 40000;
    in.common_deadzone = 5000;
    // Old device numbers, as if a controller had been open before. The intake has to set both back
    // to -1, or the player would stay tied to a device the new settings did not choose.
    g_players[0].instance_id = g_players[0].preferred_instance_id = 3;
    intake_connect_pads(in);
    EXPECT_EQ(g_players[0].kind, k_player_gamepad);
    EXPECT_STREQ(g_players[0].guid, "");
    EXPECT_EQ(g_players[0].mode, 2);
    EXPECT_EQ(g_players[0].deadzone, 5000);
    EXPECT_EQ(g_players[0].instance_id, -1);
    EXPECT_EQ(g_players[0].preferred_instance_id, -1);
    // The second player's text is an id, so it is kept for finding that controller. The plain word
    // "Gamepad" leaves the id empty, which names no particular one.
    EXPECT_EQ(g_players[1].guid, guid);
    EXPECT_EQ(g_players[1].deadzone, 32767);
    EXPECT_EQ(sio_get_pad_connected(0), 1);
    // Mode 2 gives a digital pad and mode 1 an analog one, so the numbers do not run in the order
    // of the port's constants by accident.
    EXPECT_EQ(sio_get_pad_analog(0), SIO_PAD_DIGITAL);
    EXPECT_EQ(sio_get_pad_analog(1), SIO_PAD_ANALOG);

    in.device[0] = "keyboard";
    in.device[1] = "none";
    // Now neither the player nor the common value is set, and the built-in 3277 applies, about a
    // tenth of the axis range of 32767.
    in.common_deadzone = -1;
    intake_connect_pads(in);
    EXPECT_EQ(g_players[0].kind, k_player_keyboard);
    EXPECT_EQ(g_players[0].deadzone, 3277);
    EXPECT_EQ(g_players[1].kind, k_player_none);
    EXPECT_EQ(sio_get_pad_connected(1), 0);
    // The players are global, so they go back to their initial state for the tests that follow.
    for (PlayerInput& p : g_players)
        p = PlayerInput{};
}

TEST(GcsGate, ReadsGuestRamLittleEndianWithTheAddressMirrored)
{
    uint8_t* ram = memory_get_ram_ptr();
    const uint32_t size = memory_get_ram_bytes();
    ASSERT_NE(ram, nullptr);
    // Bytes 34 12 CD AB read as one word give 0xABCD1234, lowest address in the lowest bits. All
    // four differ, so a swapped order cannot go unnoticed.
    ram[0x100] = 0x34;
    ram[0x101] = 0x12;
    ram[0x102] = 0xCD;
    ram[0x103] = 0xAB;
    EXPECT_EQ(gcs_gate_read_ram(0x80000100u, 4), 0xABCD1234u);
    // The address lies one RAM size above 0x100 and wraps round to the same bytes, where a width
    // of 2 takes only the lower half.
    EXPECT_EQ(gcs_gate_read_ram(0x100u + size, 2), 0x1234u) << "above the RAM size it mirrors";
    EXPECT_EQ(gcs_gate_read_ram(0x101u, 1), 0x12u);
    // A width of 0 reads nothing and gives 0, although the byte at that address is 0x34.
    EXPECT_EQ(gcs_gate_read_ram(0x100u, 0), 0u);
}

}  // namespace
