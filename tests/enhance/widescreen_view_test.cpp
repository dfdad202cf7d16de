// 2D background views in native-wide mode: the anchor's split of the
// revealed pixels with its paddings and shift, how long a sampled view
// lasts, host view packets and their slots, and the refill that streams a
// layer's widened columns into its ring.
#include <gtest/gtest.h>

#include "runtime/gpu/sw_internal.h"
#include "tests/enhance/widescreen_frames.h"

namespace {

using namespace wstest;

constexpr uint32_t k_cam = 0x80010100u, k_min = 0x80010102u, k_max = 0x80010104u, k_active = 0x80010106u;

void put_half(uint32_t addr, int16_t v) { std::memcpy(g_psx_ram + (addr & 0x1FFFFFu), &v, 2); }

class WidescreenView : public ::testing::Test {
protected:
    void SetUp() override
    {
        start_scene();
        gpu_ws_set_full_2d(1);
        gpu_ws_configure(16, 9, 0, 0, WS_MODE_NATIVE_WIDE);
        ASSERT_EQ(ws_nw_configured_offset(), 53);
    }
    void TearDown() override
    {
        gpu_ws_set_view_anchor(0, 0, 0, 0);
        gpu_ws_bg2d_set_host_arena(0, 0);
        gpu_ws_set_full_2d(0);
        end_scene();
    }
    static WsView view_at(int16_t camera, int16_t lo, int16_t hi)
    {
        put_half(k_cam, camera);
        put_half(k_min, lo);
        put_half(k_max, hi);
        s_frame_count++;
        psx_ws_bg2d_cols(21);  // the first hook of a frame samples the view
        WsView v;
        ws_view_current(&v);
        return v;
    }
};

TEST_F(WidescreenView, TheAnchorSplitsTheRevealByTheCameraInTheLevel)
{
    WsView v;
    ws_view_current(&v);
    EXPECT_EQ(v.left, 53) << "no anchor: neutral";
    EXPECT_EQ(v.shift, 0);
    gpu_ws_set_view_anchor(k_cam, k_min, k_max, k_active);
    put_word(k_active, 1);
    struct Case {
        int16_t camera, lo, hi;
        WsView want;
    } cases[] = {
        {10, 0, 1000, {10, 96, -43, 0, 0}},
        {500, 0, 1000, {53, 53, 0, 0, 0}},
        {10, 0, 30, {10, 20, -5, 38, 38}},
        {40, 0, 30, {53, 53, 0, 0, 0}},  // camera outside the level
    };
    for (const Case& c : cases) {
        v = view_at(c.camera, c.lo, c.hi);
        EXPECT_EQ(v.left, c.want.left) << c.camera << " in " << c.lo << ".." << c.hi;
        EXPECT_EQ(v.right, c.want.right) << c.camera;
        EXPECT_EQ(v.shift, c.want.shift) << c.camera;
        EXPECT_EQ(v.pad_left, c.want.pad_left) << c.camera;
        EXPECT_EQ(v.pad_right, c.want.pad_right) << c.camera;
    }
    // Camera 10 in 0..30 reveals one column left and two right.
    view_at(10, 0, 30);
    EXPECT_EQ(psx_ws_bg2d_cols(21), 24);
    EXPECT_EQ(psx_ws_bg2d_startx(160), 144);
    EXPECT_EQ(psx_ws_bg2d_stream_right(160), 192);
    EXPECT_EQ(psx_ws_bg2d_startcol(0, 0x3F), 0x3F);

    // A view sampled two frames ago is no longer current; an inactive
    // level is neutral.
    s_frame_count += 2;
    ws_view_current(&v);
    EXPECT_EQ(v.shift, 0);
    put_word(k_active, 0);
    EXPECT_EQ(view_at(10, 0, 30).pad_left, 0);
}

TEST_F(WidescreenView, HostPacketsCarryTheirOwnViewOnTheirSlotsOnly)
{
    constexpr uint32_t base = 0x80040000u;
    gpu_ws_bg2d_set_host_arena(base, 32 * 4);
    ASSERT_EQ(g_bg2d_host_size, 128u);
    const uint32_t slot = base + 4 + 32;
    put_word(slot, 0x7C808080u);
    put_word(slot + 4, vertex(-20, 10));
    put_word(slot + 8, 0);
    put_word(slot + 12, 0xFFECu);  // x = -20, 16-bit form
    put_word(slot + 16, 0);
    put_word(slot + 20, 0);
    put_word(slot + 24, 0x5A334248u);
    struct Case {
        uint32_t source;
        bool host;
    } cases[] = {{slot, true}, {slot + 4, false}, {base, false}, {base + 4 + 32 * 4, false}};
    for (const Case& c : cases) {
        gpu_set_gp0_source(c.source);
        gpu_write_gp0(0x00000000u);
        EXPECT_EQ(ws_bg2d_host_packet() != 0, c.host) << std::hex << c.source;
        WsView v;
        ws_view_packet(&v);
        if (c.host) {
            EXPECT_EQ(ws_bg2d_host_packet(), (slot - 4) & 0x1FFFFFFFu);
            EXPECT_EQ(v.left, 33);
            EXPECT_EQ(v.right, 73);
            EXPECT_EQ(v.shift, -20);
        } else {
            EXPECT_EQ(v.shift, 0);
        }
    }
    // Executed by the GPU with a view camera configured, the packet's view
    // reaches the back end; the next command from elsewhere takes the
    // current view again.
    gpu_ws_set_view_anchor(k_cam, k_min, k_max, k_active);
    gpu_set_gp0_source(slot);
    for (uint32_t i = 0; i < 3; i++)
        gpu_write_gp0(psx_read_word(slot + 4 * i));
    EXPECT_EQ(sw::g_view_shift, -20);
    gpu_set_gp0_source(0xFFFFFFFFu);
    gpu_write_gp0(0xE1000000u);
    EXPECT_EQ(sw::g_view_shift, 0);
    gpu_ws_bg2d_set_host_arena(base + 8, 64);
    EXPECT_EQ(g_bg2d_host_size, 0u) << "an arena off its 32-byte alignment is none";
}

// One layer scrolled to x = 32 over four 256-pixel pages, its blocks in a
// map and tiles the scratchpad points at; the ring starts full of 0xFFFF.
TEST_F(WidescreenView, TheRefillWritesTheWidenedColumnsIntoTheRing)
{
    constexpr uint32_t layer = 0x80080000u, ring = 0x80090000u, map_size = 0x80088000u, stride = 0x80088004u;
    constexpr uint32_t maps = 0x800A0000u, tiles = 0x800B0000u;
    gpu_ws_bg2d_configure(layer, ring, map_size, stride, 64, 1, 84, 1000);
    put_half(layer + 10, 32);
    put_half(layer + 14, 0);
    g_psx_ram[(layer + 77) & 0x1FFFFF] = 0;
    g_psx_ram[(layer + 78) & 0x1FFFFF] = 3;
    g_psx_ram[(layer + 82) & 0x1FFFFF] = 0xFF;  // bounded, no parent
    g_psx_ram[map_size & 0x1FFFFF] = 4;
    put_half(stride, 0);
    uint8_t* sp = memory_get_scratchpad_ptr();
    std::memcpy(sp + 4, &maps, 4);
    std::memcpy(sp + 8, &tiles, 4);
    const auto tile = [](uint32_t block, uint32_t row, uint32_t col) {
        return static_cast<uint16_t>(block << 8 | row << 4 | col);
    };
    for (uint32_t page = 0; page < 4; page++) {
        for (uint32_t map_row = 0; map_row < 2; map_row++)
            g_psx_ram[(maps + 4 * map_row + page) & 0x1FFFFF] = static_cast<uint8_t>(page + 1);
        for (uint32_t e = 0; e < 256; e++)
            put_half(tiles + (page + 1) * 512 + 2 * e, static_cast<int16_t>(tile(page + 1, e / 16, e % 16)));
    }
    const auto ring_at = [&](uint32_t row, uint32_t col) {
        uint16_t v;
        std::memcpy(&v, g_psx_ram + ((ring + (row * 64 + col) * 2) & 0x1FFFFF), 2);
        return v;
    };
    std::memset(g_psx_ram + (ring & 0x1FFFFF), 0xFF, 64 * 64);
    ASSERT_EQ(gpu_ws_vkz3_freshfix_get(), 1);

    psx_ws_vkz3_bg_refill_all();
    // Four columns each side of the 21 native ones; the two left of the
    // map are blank, the rest copied.
    EXPECT_EQ(gpu_ws_vkz3_refill_cols(), 27);
    EXPECT_EQ(ring_at(0, 63), 0u) << "x = -16";
    EXPECT_EQ(ring_at(16, 62), 0u) << "x = -32";
    EXPECT_EQ(ring_at(0, 3), tile(1, 0, 3)) << "x = 48";
    EXPECT_EQ(ring_at(16, 20), tile(2, 0, 4)) << "x = 320, next block after 16 rows";
    EXPECT_EQ(ring_at(17, 3), 0xFFFFu) << "17 rows for a row above the map";
    uint32_t bad = 99;
    EXPECT_EQ(gpu_ws_vkz3_validate(&bad), 21u * 17u);
    EXPECT_EQ(bad, 0u);

    // Off: nothing is written.
    std::memset(g_psx_ram + (ring & 0x1FFFFF), 0xFF, 64 * 64);
    gpu_ws_vkz3_set_freshfix(0);
    psx_ws_vkz3_bg_refill_all();
    EXPECT_EQ(ring_at(0, 3), 0xFFFFu);
    gpu_ws_vkz3_set_freshfix(1);
    gpu_ws_bg2d_configure(0x800971F8u, 0x800A21B8u, 0x800CD338u, 0x8008EC10u, 64, 3, 84, 1000);
    std::memset(sp, 0, 16);
}

}  // namespace
