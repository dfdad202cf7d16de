// The savestate menu's picture: its state and when it is drawn again, the
// colours at the panel, card and highlight positions, the page around the
// selection, and glyphs of the 8 x 8 font as drawn (bit 0 leftmost, a
// scale above 1 in 2 x 2 blocks).
#include <gtest/gtest.h>

#include <cstdint>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "frontend/input/host_keymap.h"
#include "state/savestate.h"

namespace {

namespace fs = std::filesystem;

constexpr uint32_t k_bg = 0xFF0F1118u, k_bar = 0xFF171B25u, k_gold = 0xFFFFD24Du;

class SavestateMenu : public ::testing::Test {
protected:
    void SetUp() override
    {
        // Each test runs in a process of its own, alongside the others: a
        // folder of its own, so one test's clean-up never meets another's files.
        const fs::path root =
            fs::path(KV_TEST_OUT) / "slot_menu" / ::testing::UnitTest::GetInstance()->current_test_info()->name();
        fs::remove_all(root);
        savestate_configure(root.c_str(), 0x1234u, 0x80010000u, "openbios", 0);
    }
    void TearDown() override
    {
        psx_savestate_menu_set_state(0, 0);
        host_keymap_load(nullptr);
    }

    const uint32_t* image()
    {
        const uint32_t* px = nullptr;
        int w = 0, h = 0;
        EXPECT_EQ(psx_savestate_menu_overlay_image(&px, &w, &h), 1);
        EXPECT_EQ(w, 640);
        EXPECT_EQ(h, 480);
        return px;
    }
    // The 8 x 8 cell at (x, y) of a text drawn at scale 1, one string per
    // row, '#' where the colour is.
    static std::vector<std::string> cell(const uint32_t* px, int x, int y, uint32_t colour, int scale = 1)
    {
        std::vector<std::string> rows;
        for (int r = 0; r < 8; r++) {
            std::string row;
            for (int c = 0; c < 8; c++)
                row += px[(y + r * scale) * 640 + x + c * scale] == colour ? '#' : '.';
            rows.push_back(row);
        }
        return rows;
    }
};

TEST_F(SavestateMenu, StateClampsTheSlotAndAClosedMenuHasNoPicture)
{
    const uint32_t* px = reinterpret_cast<const uint32_t*>(1);
    int w = 1, h = 1;
    EXPECT_EQ(psx_savestate_menu_overlay_image(&px, &w, &h), 0);
    EXPECT_EQ(px, nullptr);
    EXPECT_EQ(w + h, 0);
    EXPECT_EQ(psx_savestate_menu_needs_present(), 0);
    EXPECT_EQ(psx_savestate_menu_set_state(1, 15), 11);
    EXPECT_EQ(psx_savestate_menu_needs_present(), 1);
    EXPECT_EQ(psx_savestate_menu_set_state(1, -3), 0);
    EXPECT_EQ(psx_texture_filter_from_ui(3), 3);
    EXPECT_EQ(psx_texture_filter_from_ui(4), 0);
}

TEST_F(SavestateMenu, SlotZeroSelectedShowsTheFirstPageWithTheFirstCardHighlighted)
{
    psx_savestate_menu_set_state(1, 0);
    const uint32_t* px = image();
    auto at = [&](int x, int y) { return px[y * 640 + x]; };
    EXPECT_EQ(at(0, 0), k_bar);
    EXPECT_EQ(at(639, 45), k_bar);
    EXPECT_EQ(at(0, 46), k_bg);
    EXPECT_EQ(at(0, 479), k_bar) << "legend";
    // Card 0 selected: gold outline, its fill; cards 1 and 2 not.
    EXPECT_EQ(at(28, 58), k_gold);
    EXPECT_EQ(at(611, 165), k_gold);
    EXPECT_EQ(at(30, 60), 0xFF2B2830u);
    EXPECT_EQ(at(28, 58 + 114), 0xFF303746u);
    EXPECT_EQ(at(30, 60 + 114), 0xFF191D27u);
    EXPECT_EQ(at(28, 58 + 228), 0xFF303746u);
    // No thumbnails: the empty box.
    EXPECT_EQ(at(146, 61), 0xFF3A4352u);
    EXPECT_EQ(at(150, 65), 0xFF242A35u);
    // "SLOT 01" in gold on the selected card, "SLOT 02" in grey; "01-03 / 12".
    const std::vector<std::string> one = {"..##....", ".###....", "..##....", "..##....",
                                          "..##....", "..##....", "######..", "........"};
    EXPECT_EQ(cell(px, 46 + 6 * 8, 76, k_gold), one);
    EXPECT_EQ(cell(px, 24 + 1 * 8, 42, 0xFF7F8796u), one) << "page 01-03";
    const std::vector<std::string> two = {".####...", "##..##..", "....##..", "..###...",
                                          ".##.....", "##..##..", "######..", "........"};
    EXPECT_EQ(cell(px, 46 + 6 * 8, 76 + 114, 0xFFE2E5EBu), two);
    // Selecting slot 11 pages to 10-12 with the last card highlighted.
    psx_savestate_menu_set_state(1, 11);
    px = image();
    EXPECT_EQ(px[(58 + 228) * 640 + 28], k_gold);
    EXPECT_EQ(px[58 * 640 + 28], 0xFF303746u);
}

TEST_F(SavestateMenu, GlyphsAreTheFontsWithBitZeroLeftmostAndScaleTwoInBlocks)
{
    psx_savestate_menu_set_state(1, 0);
    const uint32_t* px = image();
    // "SAVE STATES" at (24, 14), scale 2: its "S" and "A".
    const std::vector<std::string> s = {".####...", "##..##..", "###.....", ".###....",
                                        "...###..", "##..##..", ".####...", "........"};
    const std::vector<std::string> a = {"..##....", ".####...", "##..##..", "##..##..",
                                        "######..", "##..##..", "##..##..", "........"};
    EXPECT_EQ(cell(px, 24, 14, k_gold, 2), s);
    EXPECT_EQ(cell(px, 24 + 16, 14, k_gold, 2), a);
    for (int dy = 0; dy < 2; dy++)
        for (int dx = 0; dx < 2; dx++)
            EXPECT_EQ(px[(14 + dy) * 640 + 24 + 2 + dx], k_gold) << "2 x 2 block of the S's top row";
    // A slot saved while open: the notice redraws the card with its date.
    EXPECT_EQ(px[100 * 640 + 306 + 1], 0xFFFFFFFFu) << "the N of NEW SLOT";
    const std::vector<uint8_t> image_bytes(64, 1);
    ASSERT_EQ(savestate_write_slot(0, image_bytes.data(), image_bytes.size()), 1);
    psx_savestate_menu_note_slots_changed();
    px = this->image();
    const std::vector<std::string> two = {".####...", "##..##..", "....##..", "..###...",
                                          ".##.....", "##..##..", "######..", "........"};
    EXPECT_EQ(cell(px, 306, 100, 0xFFFFFFFFu), two) << "the year's first digit";
}

// The title bar names the key that opens the menu, from the key map; F7
// when it has none.
TEST_F(SavestateMenu, TheTitleBarNamesTheMenusKeyFromTheKeyMap)
{
    const uint32_t grey = 0xFFB8BDC8u;
    auto label_with = [&](const char* binding) {
        const fs::path ini = fs::path(KV_TEST_OUT) / "slot_menu_keys.ini";
        if (binding)
            std::ofstream(ini) << "[KeyMap]\nSaveStateMenu = " << binding << "\n";
        host_keymap_load(binding ? ini.c_str() : nullptr);
        psx_savestate_menu_set_state(0, 0);
        psx_savestate_menu_set_state(1, 0);
        const uint32_t* px = image();
        std::vector<std::vector<std::string>> cells;
        for (int i = 0; i < 13; i++)
            cells.push_back(cell(px, 432 + 8 * i, 18, grey));
        return cells;
    };
    const auto by_default = label_with(nullptr);
    const auto shifted = label_with("Shift+F5");
    const auto unbound = label_with("None");
    const std::vector<std::string> s = {".####...", "##..##..", "###.....", ".###....",
                                        "...###..", "##..##..", ".####...", "........"};
    EXPECT_EQ(shifted[0], s) << "SHIFT+F5 MENU";
    EXPECT_EQ(shifted[9], by_default[3]) << "the M of MENU after the key's label";
    EXPECT_NE(by_default[0], s);
    EXPECT_EQ(unbound, by_default) << "an unbound key shows F7 MENU";
}

}  // namespace
