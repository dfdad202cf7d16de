// Start-up's netplay steps that a title's netplay profile decides: the
// renderer and texture-bank refusals and the netplay form of the BIOS
// shortcut request.
#include <gtest/gtest.h>

#include <string>

#include "frontend/netplay_launch.h"
#include "mods/mod_netplay_profile.h"

namespace {

TEST(NetplayLaunch, ATitleProfileDecidesRendererTextureBanksAndBoot)
{
    BiosHlePlanRequest req{1, 1, 0, 1, 1, 1};
    // Without a profile every renderer is fine and the boot is the player's.
    for (int renderer : {0, 1, 2})
        EXPECT_TRUE(netplay_launch_renderer_allowed(renderer));
    EXPECT_TRUE(netplay_launch_texture_banks_ok());
    netplay_launch_bios_request(&req, true);
    EXPECT_EQ(req.kernel_calls, 1u);
    EXPECT_EQ(req.boot_skip, 0u);

    static const PSXModNetplayProfile profile = {"title.sim", "1", 0, 0, 1, 0, nullptr, nullptr, 1,
                                                 nullptr,     nullptr, nullptr, nullptr};
    ASSERT_EQ(psx_mod_register_netplay_profile(&profile), 1);
    testing::internal::CaptureStderr();
    EXPECT_FALSE(netplay_launch_renderer_allowed(0));
    EXPECT_TRUE(netplay_launch_renderer_allowed(1));
    // No back end of this build draws texture banks.
    EXPECT_FALSE(netplay_launch_texture_banks_ok());
    EXPECT_EQ(testing::internal::GetCapturedStderr(),
              "kestravin: this title's netplay profile requires OpenGL retained textures; select the OpenGL renderer\n"
              "kestravin: this title's netplay profile requires OpenGL retained texture banks; the backend is "
              "unavailable\n");

    netplay_launch_bios_request(&req, false);  // offline: as configured
    EXPECT_EQ(req.kernel_calls, 1u);
    netplay_launch_bios_request(&req, true);
    EXPECT_EQ(req.kernel_calls, 0u);
    EXPECT_EQ(req.keep_intro, 0u);
    EXPECT_EQ(req.boot_skip, 1u);
    EXPECT_EQ(req.has_shell_entry, 1u);
    KestravinV4::mod_netplay_profile_clear_for_tests();
}

}  // namespace
