// Start-up's netplay mod commit under a title profile: the aspect it
// chooses from the display (falling back to what the profile allows) and
// fixes after the commit, and the aspect indices of display ratios.
#include <gtest/gtest.h>

#include <string>

#include "frontend/display.h"
#include "frontend/netplay_mods.h"
#include "mods/mod_netplay_profile.h"
#include "mods/mod_plugin_registry.h"
#include "mods/mod_runtime.h"
#include "mods/mod_runtime_state.h"
#include "tests/support/scratch_dir.h"

namespace {

// Two tests around the aspect index. The first checks the pure mapping from a ratio to an index;
// the second takes a registered profile through repeated commits, with the display globals as both
// input and result. The runtime, the plugin and the profile have to be set up in that order before
// a commit, and this function is the plugin's empty activation.
void noop() {}

TEST(NetplayMods, DisplayRatiosGiveTheirAspectIndex)
{
    // Equal ratios share an index, so 32:18 counts as 16:9 and 7:3 as 21:9. 64:27 is about 2.37
    // against 2.33 and gets 0, as do zero or negative terms, even -16:-9.
    const struct {
        int64_t num, den;
        uint32_t index;
    } cases[] = {{4, 3, 0}, {16, 9, 1}, {32, 18, 1}, {21, 9, 2}, {7, 3, 2}, {64, 27, 0},
                 {0, 9, 0}, {16, 0, 0},  {-16, -9, 0}, {-21, 9, 0}};
    for (const auto& c : cases)
        EXPECT_EQ(netplay_aspect_index(c.num, c.den), c.index) << c.num << ":" << c.den;
}

TEST(NetplayMods, AProfileCommitFixesTheAspectItWasPlayedIn)
{
    kv_test::ScratchDir dir("kv_netplay_mods_", KV_TEST_OUT);
    std::filesystem::create_directories(dir.path() / "mods");
    std::string error;
    ASSERT_TRUE(KestravinV4::mod_runtime_initialize(dir.path() / "mods", "GAME", 0, dir.path() / "none", &error));
    ASSERT_TRUE(KestravinV4::mod_register_activation_plugin("title.sim", noop));
    PSXModNetplayProfile profile{};
    profile.simulation_plugin = "title.sim";
    profile.version = "1";
    // Bit n allows aspect index n: 6 is binary 110, so indices 1 and 2 are set and index 0 is not.
    profile.aspect_mask = 6;  // 16:9 and 21:9
    ASSERT_EQ(psx_mod_register_netplay_profile(&profile), 1);

    // The order matters: the 4:3 row expects the 16:9 that the row before it left chosen.
    const struct {
        int32_t num, den;
        const char* line;
    } cases[] = {{21, 9, "kestravin: mod selected fixed display aspect 21:9\n"},
                 {16, 9, "kestravin: mod selected fixed display aspect 16:9\n"},
                 // 4:3 is not allowed: 0 is refused too, and the last choice stays.
                 {4, 3, "kestravin: mod selected fixed display aspect 16:9\n"}};
    for (const auto& c : cases) {
        g_video_aspect_num = c.num;
        g_video_aspect_den = c.den;
        testing::internal::CaptureStdout();
        EXPECT_TRUE(netplay_commit_mods("", &error)) << error;
        const std::string out = testing::internal::GetCapturedStdout();
        EXPECT_NE(out.find(c.line), std::string::npos) << out;
        EXPECT_NE(out.find("kestravin: title netplay profile 1 (title.sim)\n"), std::string::npos) << out;
    }
    // The loop last wrote 4:3 here, so reading 16:9 shows that the commit itself overwrote the
    // globals.
    EXPECT_EQ(g_video_aspect_num, 16);
    EXPECT_EQ(g_video_aspect_den, 9);

    // Profile, plugins and runtime state are process-wide, so they are reset for whichever test
    // runs next.
    KestravinV4::mod_netplay_profile_clear_for_tests();
    KestravinV4::mod_clear_plugins_for_tests();
    KestravinV4::state().initialized = false;
    KestravinV4::state().plan = KestravinV4::ModResolution{};
}

}  // namespace
