// Split viewports through the GPU: drawing areas traced against the
// display's halves and aged at each vblank, the netplay local viewport
// layout, and the viewport width the game loads at its sites.
#include <gtest/gtest.h>

#include "enhance/widescreen_internal.h"
#include "tests/enhance/widescreen_frames.h"

namespace {

using wstest::put_word;

class WsSplit : public ::testing::Test {
protected:
    void SetUp() override
    {
        wstest::start_scene();
        gpu_ws_configure(16, 9, 0, 0, WS_MODE_NATIVE_WIDE);
        gpu_write_gp1(0x03000000u);  // display on
        display(3);                  // 640 x 240
    }
    void TearDown() override
    {
        gpu_ws_set_netplay_local_viewport(0, 0);
        gpu_ws_set_local_viewport_state_gate(0, nullptr, 0);
        wstest::end_scene();
    }

    // GP1(08h) horizontal resolution code: 0 256, 1 320, 2 512, 3 640.
    static void display(uint32_t hres) { gpu_write_gp1(0x08000000u | hres); }

    static void area(int left, int right)
    {
        gpu_write_gp0(0xE3000000u | uint32_t(left));
        gpu_write_gp0(0xE4000000u | (239u << 10) | uint32_t(right));
    }

    // One frame drawing into the given halves, then its vblank.
    static void frame(bool left, bool right)
    {
        if (left)
            area(0, 319);
        if (right)
            area(320, 639);
        gpu_vblank_tick();
    }

    static void ages(int* left, int* right) { gpu_vertical_split_debug(nullptr, left, right); }
};

TEST_F(WsSplit, BothHalvesDrawnKeepTheSplitForEightFrames)
{
    int l = 0, r = 0;
    ages(&l, &r);
    EXPECT_EQ(l, 255) << "never seen";
    frame(true, true);
    ages(&l, &r);
    EXPECT_EQ(l, 0);
    EXPECT_EQ(r, 0);
    for (int i = 0; i < 8; i++) {
        frame(false, false);
        EXPECT_EQ(ws_vertical_split_active(), 1) << "frame " << i + 1;
    }
    frame(false, false);
    EXPECT_EQ(ws_vertical_split_active(), 0) << "the 9th frame without";

    // An area across the whole display is neither half.
    area(0, 639);
    gpu_vblank_tick();
    ages(&l, &r);
    EXPECT_EQ(l, 10);
    EXPECT_EQ(r, 10);

    // A size change in the middle resets both ages.
    frame(true, true);
    display(2);
    area(0, 255);
    gpu_vblank_tick();
    ages(&l, &r);
    EXPECT_EQ(l, 0) << "512 wide: the left half seen anew";
    EXPECT_EQ(r, 255);
}

TEST_F(WsSplit, TheLocalViewportLayoutShowsOneHalfAtTheOutputAspect)
{
    frame(true, true);
    int32_t base = -1, local = 0, present = 0, offset = 0;
    EXPECT_EQ(ws_local_viewport_layout(&base, &local, &present, &offset), 0) << "netplay viewport off";
    gpu_ws_set_netplay_local_viewport(1, 1);
    ASSERT_EQ(ws_local_viewport_layout(&base, &local, &present, &offset), 1);
    EXPECT_EQ(base, 320) << "the right half";
    EXPECT_EQ(local, 320);
    EXPECT_EQ(offset, 266);
    EXPECT_EQ(present, 852);
    EXPECT_EQ(gpu_ws_netplay_local_viewport_width(), 852u);
    EXPECT_EQ(ws_disp_w(), 320);
    EXPECT_EQ(ws_nw_offset(), 266);

    // A state gate whose word does not match turns it off.
    const int32_t value = 7;
    put_word(0x80011000u, 6);
    gpu_ws_set_local_viewport_state_gate(0x80011000u, &value, 1);
    EXPECT_EQ(ws_local_viewport_layout(nullptr, nullptr, nullptr, nullptr), 0);
    EXPECT_EQ(gpu_ws_netplay_local_viewport_width(), 0u);
    put_word(0x80011000u, 7);
    EXPECT_EQ(ws_local_viewport_layout(nullptr, nullptr, nullptr, nullptr), 1);

    gpu_ws_configure(4, 3, 0, 0, WS_MODE_NATIVE_WIDE);
    EXPECT_EQ(ws_local_viewport_layout(nullptr, nullptr, nullptr, nullptr), 0) << "no wider than 4:3";
}

TEST_F(WsSplit, ViewportWidthSitesGrowThePlayersViewByTheSqueeze)
{
    gpu_ws_configure(32, 9, 0, 0, WS_MODE_SCALED);  // a squeeze of 3/8
    gpu_ws_set_netplay_local_viewport(1, 0);
    frame(true, true);
    EXPECT_EQ(psx_ws_local_viewport_width(320), 854u);
    EXPECT_EQ(psx_ws_local_viewport_width(300), 300u) << "not half the display";
    display(2);
    frame(true, false);
    frame(false, true);
    EXPECT_EQ(psx_ws_local_viewport_width(320), 320u) << "a 512-wide display";

    const uint32_t sites[2] = {0x80012345u, 0xA0012348u};
    gpu_ws_set_local_viewport_width_sites(sites, 2);
    EXPECT_EQ(psx_ws_is_local_viewport_width_site(0x00012345u), 1);
    EXPECT_EQ(psx_ws_is_local_viewport_width_site(0x80012348u), 1);
    EXPECT_EQ(psx_ws_is_local_viewport_width_site(0x8001234Cu), 0);
    EXPECT_NE(g_ws_interp_hooks, 0);
    gpu_ws_set_local_viewport_width_sites(nullptr, 3);
    EXPECT_EQ(psx_ws_is_local_viewport_width_site(0x00012345u), 0);
}

}  // namespace
