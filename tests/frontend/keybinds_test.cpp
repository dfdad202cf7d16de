// Keyboard bindings and keybinds.ini: where the file goes, the default file
// and its read-back, second bindings, mouse buttons, an all-None player,
// the stick directions, suppression, rebinding, and files that are not what
// they should be. SDL's mouse state is a double (SDL_GetMouseState is
// wrapped at link time).
#include <gtest/gtest.h>

#include <cstring>
#include <fstream>
#include <sstream>
#include <string>

#include "frontend/input/keybinds.h"
#include "tests/support/scratch_dir.h"

namespace fs = std::filesystem;

static uint32_t s_mouse_buttons = 0;
extern "C" uint32_t __wrap_SDL_GetMouseState(int* x, int* y)
{
    if (x)
        *x = 0;
    if (y)
        *y = 0;
    return s_mouse_buttons;
}

namespace {

constexpr int k_up = 82, k_down = 81, k_return = 40, k_x = 27, k_s = 22, k_z = 29;
constexpr uint16_t k_cross = 0x4000, k_circle = 0x2000, k_start = 0x0008, k_dpad_up = 0x0010;

std::string read_text(const fs::path& p)
{
    std::ifstream f(p, std::ios::binary);
    std::stringstream s;
    s << f.rdbuf();
    return s.str();
}

class Keybinds : public ::testing::Test {
protected:
    void SetUp() override
    {
        s_mouse_buttons = 0;
        for (int p = 1; p <= PSX_KEYBINDS_PLAYERS; p++) {
            psx_keybinds_reset_player(p);
            for (int c = 1; c < PSX_KEYBINDS_CONTROLS; c++)
                psx_keybinds_release_control(p, c);
        }
        std::memset(keys, 0, sizeof keys);
    }
    // Loads text as the keybinds.ini beside an input.ini in the scratch folder.
    std::string load(const std::string& text)
    {
        std::ofstream(dir / "keybinds.ini", std::ios::binary) << text;
        return init();
    }
    std::string init()
    {
        ::testing::internal::CaptureStdout();
        psx_keybinds_init((dir / "input.ini").c_str());
        return ::testing::internal::GetCapturedStdout();
    }
    uint16_t word(int player = 1) { return psx_keybinds_pad_word(keys, player); }
    uint8_t keys[PSX_KEYBINDS_KEYS];
    kv_test::ScratchDir dir{"kv_keybinds_"};
};

}  // namespace

TEST_F(Keybinds, TheFileLiesBesideTheMappingFileOrInTheNamedFolder)
{
    const struct {
        const char* given;
        const char* path;
        bool written;  // else no folder to write into, and nothing said
    } cases[] = {
        {"/games/input.ini", "/games/keybinds.ini", false},
        {"/games", "/games/keybinds.ini", false},  // no '.' in the last part: a folder
        {"/games/", "/games/keybinds.ini", false},
        {"C:\\games\\input.ini", "C:\\games\\keybinds.ini", true},  // a plain name on this host
        {"input.ini", "keybinds.ini", true},
        {"", "keybinds.ini", false},  // read back: written by the case before
        {nullptr, "keybinds.ini", false},
    };
    // The working folder is the scratch folder, where the relative ones land.
    const fs::path cwd = fs::current_path();
    fs::current_path(dir.path());
    for (const auto& c : cases) {
        ::testing::internal::CaptureStdout();
        psx_keybinds_init(c.given);
        const std::string said = ::testing::internal::GetCapturedStdout();
        const char* given = c.given ? c.given : "(null)";
        EXPECT_STREQ(psx_keybinds_path(), c.path) << given;
        EXPECT_EQ(said.rfind("[Keybinds] Wrote ", 0) == 0, c.written) << given << ": " << said;
    }
    fs::current_path(cwd);
    // A long folder is kept whole.
    const std::string deep = "/" + std::string(1500, 'd') + "/input.ini";
    psx_keybinds_init(deep.c_str());
    EXPECT_EQ(std::string(psx_keybinds_path()), "/" + std::string(1500, 'd') + "/keybinds.ini");
}

TEST_F(Keybinds, AMissingFileIsWrittenWithTheHeaderAndFiveSectionsAndReadsBackTheSame)
{
    psx_keybinds_set_button_alt(2, 4, PSX_KEYBINDS_MOUSE1);
    EXPECT_EQ(init(), "[Keybinds] Wrote " + (dir / "keybinds.ini").string() + "\n");
    const std::string text = read_text(dir / "keybinds.ini");
    ASSERT_EQ(text.compare(0, std::strlen(k_keybinds_header), k_keybinds_header), 0);
    EXPECT_EQ(std::strlen(k_keybinds_header), 934u);
    const std::string body = text.substr(std::strlen(k_keybinds_header));
    EXPECT_EQ(body.rfind("[player1]\nup        = Up\ndown      = Down\nleft      = Left\nright     = Right\n"
                         "cross     = X\n",
                         0),
              0u)
        << body.substr(0, 120);
    EXPECT_NE(body.find("[player2]\nup        = Up\n"), std::string::npos);
    EXPECT_NE(body.find("cross     = X, Mouse1\n"), std::string::npos);
    EXPECT_NE(body.find("select    = Right Shift\n"), std::string::npos);
    EXPECT_NE(body.find("rs_right  = None\n\n[player5]"), std::string::npos);

    PsxKeybindRow before[PSX_KEYBINDS_PLAYERS], after_alt[PSX_KEYBINDS_PLAYERS];
    std::memcpy(before, psx_keybinds_get(), sizeof before);
    for (int p = 1; p <= PSX_KEYBINDS_PLAYERS; p++)
        psx_keybinds_reset_player(p);
    EXPECT_EQ(init(), "[Keybinds] Loaded " + (dir / "keybinds.ini").string() + "\n");
    EXPECT_EQ(std::memcmp(psx_keybinds_get(), before, sizeof before), 0);
    for (int p = 0; p < PSX_KEYBINDS_PLAYERS; p++)
        for (int i = 0; i < PSX_KEYBINDS_INPUTS; i++)
            after_alt[p][i] = psx_keybinds_get_button_alt(p + 1, i);
    EXPECT_EQ(after_alt[1][4], PSX_KEYBINDS_MOUSE1);
    EXPECT_EQ(after_alt[0][4], 0);
}

TEST_F(Keybinds, ASecondBindingPressesTooAndNoneUnbinds)
{
    load("[player1]\ncross = X, Mouse1\ncircle = None\n[player2]\nCROSS=lmb,space\n");
    keys[k_x] = 1;
    EXPECT_EQ(word(), 0xFFFF & ~k_cross);
    keys[k_x] = 0;
    s_mouse_buttons = 1;  // left
    EXPECT_EQ(word(), 0xFFFF & ~k_cross);
    EXPECT_EQ(psx_keybinds_get_button(2, 4), PSX_KEYBINDS_MOUSE1);
    EXPECT_EQ(psx_keybinds_get_button_alt(2, 4), 44);
    s_mouse_buttons = 0;
    keys[k_s] = 1;  // circle's default key, unbound now
    EXPECT_EQ(word(), 0xFFFF);
    EXPECT_EQ(psx_keybinds_get_button(1, 5), 0);
}

TEST_F(Keybinds, ControlNamesAndAliases)
{
    const struct {
        const char* value;
        int32_t main, second;
    } cases[] = {
        {"Left Shift", 225, 0}, {"keypad +", 87, 0},      {"F1", 58, 0},        {"enter", 40, 0},
        {"ESC", 41, 0},         {"Mouse3", 515, 0},    {"mouse x2", 517, 0}, {"mouse6", 0, 0},
        {"nothing", 0, 0},      {"A, B", 4, 5},        {", Mouse2", 0, 514}, {"A,", 4, 0},
        // A comma is also a key's name.
        {",", 54, 0},           {",, Mouse1", 54, 513}, {"Keypad ,, X", 133, 27},
    };
    for (const auto& c : cases) {
        load(std::string("[player3]\nl1 = ") + c.value + "\n");
        EXPECT_EQ(psx_keybinds_get_button(3, 8), c.main) << c.value;
        EXPECT_EQ(psx_keybinds_get_button_alt(3, 8), c.second) << c.value;
    }
    // Comma bindings survive a save and a load.
    psx_keybinds_set_button(4, 0, 54);
    psx_keybinds_set_button_alt(4, 0, 133);
    psx_keybinds_save();
    psx_keybinds_reset_player(4);
    init();
    EXPECT_EQ(psx_keybinds_get_button(4, 0), 54);
    EXPECT_EQ(psx_keybinds_get_button_alt(4, 0), 133);
}

TEST_F(Keybinds, APlayerWithNothingBoundGetsTheDefaultsBack)
{
    std::string text = "[player2]\n";
    for (int i = 0; i < PSX_KEYBINDS_INPUTS; i++)
        text += std::string(psx_keybinds_button_name(i)) + " = None\n";
    text += "[player3]\ncross = Z\n";
    load(text);
    EXPECT_EQ(psx_keybinds_get_button(2, 4), k_x);
    EXPECT_EQ(psx_keybinds_get_button(2, 0), k_up);
    EXPECT_EQ(psx_keybinds_get_button(3, 4), k_z);
}

TEST_F(Keybinds, SectionsOtherThanThePlayersMakeTheirSettingsInert)
{
    load("cross = Z\n"             // before any section
         "[player9]\ncross = Z\n"  // no such player
         "[Player1]\ncross = Z\n"  // the name is case-sensitive
         "[keys]\ncross = Z\n"
         "[player1\ncircle = Z\n"  // no ']': the rest of the line is the name
         "[player2]junk\n"
         "  # comment\n; comment\n"
         "circle = Z\n"
         "\xff\xfe = \xc3\x28\n");
    EXPECT_EQ(psx_keybinds_get_button(1, 4), k_x);
    EXPECT_EQ(psx_keybinds_get_button(1, 5), k_z);
    EXPECT_EQ(psx_keybinds_get_button(2, 5), k_z);
}

TEST_F(Keybinds, LinesLongerThan255CharactersAreReadInPieces)
{
    // The comment's first 255 characters are one piece; the rest is a line
    // of its own.
    load("[player1]\n#" + std::string(254, 'x') + "cross = Z\n" + "circle = " + std::string(300, ' ') + "Z\n" +
         std::string(5000, '[') + "\n");
    EXPECT_EQ(psx_keybinds_get_button(1, 4), k_z);
    EXPECT_EQ(psx_keybinds_get_button(1, 5), 0);  // its value was cut off
}

TEST_F(Keybinds, UpPressesTheDpadAndTheLeftStickAndRightAndDownWin)
{
    keys[k_up] = 1;
    EXPECT_EQ(word(), 0xFFFF & ~k_dpad_up);
    uint8_t sticks[4] = {0x80, 0x80, 0x80, 0x80};
    psx_keybinds_sticks(keys, 1, sticks);
    EXPECT_EQ(sticks[0], 0x80);
    EXPECT_EQ(sticks[1], 0);
    keys[k_down] = 1;
    psx_keybinds_sticks(keys, 1, sticks);
    EXPECT_EQ(sticks[1], 255);
    EXPECT_EQ(sticks[2], 0x80);
    EXPECT_EQ(psx_keybinds_dpad_active(keys, 1), 1);
    keys[k_up] = keys[k_down] = 0;
    EXPECT_EQ(psx_keybinds_dpad_active(keys, 1), 0);
    // No state, or no such player: nothing.
    EXPECT_EQ(psx_keybinds_pad_word(nullptr, 1), 0xFFFF);
    EXPECT_EQ(psx_keybinds_pad_word(keys, 6), 0xFFFF);
    EXPECT_EQ(psx_keybinds_dpad_active(keys, 0), 0);
}

TEST_F(Keybinds, ASuppressedKeyCountsAgainOnlyAfterItWasSeenReleased)
{
    keys[k_return] = 1;
    psx_keybinds_suppress_control(1, k_return);
    EXPECT_EQ(psx_keybinds_control_suppressed(1, k_return), 1);
    EXPECT_EQ(word(), 0xFFFF);
    uint8_t host[PSX_KEYBINDS_KEYS];
    psx_keybinds_host_keys(keys, host);
    EXPECT_EQ(host[k_return], 0);
    EXPECT_EQ(word(2), 0xFFFF & ~k_start);  // another player's Return is its own
    keys[k_return] = 0;
    EXPECT_EQ(word(), 0xFFFF);
    EXPECT_EQ(psx_keybinds_control_suppressed(1, k_return), 0);
    keys[k_return] = 1;
    EXPECT_EQ(word(), 0xFFFF & ~k_start);
    psx_keybinds_host_keys(keys, host);
    EXPECT_EQ(host[k_return], 1);
    psx_keybinds_host_keys(nullptr, host);
    EXPECT_EQ(host[k_return], 0);
    // Codes outside 1..517 are ignored.
    psx_keybinds_suppress_control(1, 518);
    psx_keybinds_suppress_control(1, 0);
    EXPECT_EQ(psx_keybinds_control_suppressed(1, 518), 0);
    EXPECT_EQ(psx_keybinds_control_suppressed(1, 0), 0);
}

TEST_F(Keybinds, ABoundCodeMovesOffThePlayersOtherBindings)
{
    psx_keybinds_set_button(1, 4, k_s);  // S was circle's
    EXPECT_EQ(psx_keybinds_get_button(1, 4), k_s);
    EXPECT_EQ(psx_keybinds_get_button(1, 5), 0);
    EXPECT_EQ(psx_keybinds_get_button(2, 5), k_s);  // another player keeps it
    psx_keybinds_set_button_alt(1, 7, k_s);          // off every main binding
    EXPECT_EQ(psx_keybinds_get_button(1, 4), 0);
    EXPECT_EQ(psx_keybinds_get_button_alt(1, 7), k_s);
    psx_keybinds_set_button(1, 4, k_s);  // and off the second ones
    EXPECT_EQ(psx_keybinds_get_button_alt(1, 7), 0);
    psx_keybinds_set_button_alt(1, 4, k_s);  // this input's own main too
    EXPECT_EQ(psx_keybinds_get_button(1, 4), 0);
    EXPECT_EQ(psx_keybinds_get_button_alt(1, 4), k_s);
    // Bad arguments.
    psx_keybinds_set_button(0, 4, 1);
    psx_keybinds_set_button(1, 24, 1);
    psx_keybinds_set_button_alt(9, 3, 77);  // player 1's second binding, no removal
    EXPECT_EQ(psx_keybinds_get_button_alt(1, 3), 77);
    EXPECT_EQ(psx_keybinds_get_button_alt(9, 3), 77);
    EXPECT_EQ(psx_keybinds_get_button(9, 3), 0);
    EXPECT_EQ(psx_keybinds_get_button(1, -1), 0);
    EXPECT_STREQ(psx_keybinds_button_name(24), "?");
    EXPECT_STREQ(psx_keybinds_button_label(4), "Cross (X)");
    EXPECT_EQ(psx_keybinds_button_count(), 24);
}
