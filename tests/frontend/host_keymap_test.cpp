// The host key map read from config.ini fixtures: the defaults, what a
// [KeyMap] line changes (bindings, None, modifiers, the fifth binding, bad
// names), the lines the reader skips, matching against key presses and the
// labels the save-state menu shows.
#include <gtest/gtest.h>

#include <SDL.h>

#include <string>

#include "frontend/input/host_keymap.h"
#include "tests/support/scratch_dir.h"

namespace {

// Each test writes a config.ini into its own scratch directory, loads it and questions the key map
// through the free functions, by action number. The map is held behind those functions and not in
// the fixture, so a test has to load before it asks, and the answers are those of the latest load.
// A load starts again from the defaults: an action that one file unbound has its default back
// after a file that does not name it.
class KeyMap : public ::testing::Test {
protected:
    // Loads a config.ini of text; returns what the reader printed on
    // standard error.
    std::string load(const std::string& text)
    {
        const auto path = dir / "config.ini";
        kv_test::write_file(path, std::vector<uint8_t>(text.begin(), text.end()));
        ::testing::internal::CaptureStderr();
        // Only this call stands between the start and the end of the capture, so the returned text
        // holds the reader's messages and nothing from writing the file.
        host_keymap_load(path.string().c_str());
        return ::testing::internal::GetCapturedStderr();
    }
    static std::string label(int action)
    {
        char buf[64];
        // The returned characters may lie in buf, which ends with this function; the conversion to
        // std::string copies them first.
        return host_keymap_label(action, buf, sizeof buf);
    }
    kv_test::ScratchDir dir{"kv_keymap_"};
};

TEST_F(KeyMap, WithoutAFileEveryActionButRewindHasItsDefault)
{
    host_keymap_load(nullptr);
    // Fullscreen has two rows because it has two defaults. F alone and Ctrl+F belong to different
    // actions, so the modifiers decide between them.
    const struct {
        int action;
        SDL_Keycode key;
        SDL_Scancode scancode;
        Uint16 mods;
    } defaults[] = {
        {HOST_KEY_FULLSCREEN, SDLK_RETURN, SDL_SCANCODE_RETURN, KMOD_LALT},
        {HOST_KEY_FULLSCREEN, SDLK_f, SDL_SCANCODE_F, KMOD_RCTRL},
        {HOST_KEY_TURBO, SDLK_TAB, SDL_SCANCODE_TAB, 0},
        {HOST_KEY_VOLUME_UP, SDLK_KP_PLUS, SDL_SCANCODE_KP_PLUS, 0},
        {HOST_KEY_VOLUME_DOWN, SDLK_KP_MINUS, SDL_SCANCODE_KP_MINUS, 0},
        {HOST_KEY_DISPLAY_PERF, SDLK_f, SDL_SCANCODE_F, 0},
        {HOST_KEY_SAVE_STATE_MENU, SDLK_F7, SDL_SCANCODE_F7, 0},
        {HOST_KEY_SCANLINES, SDLK_F6, SDL_SCANCODE_F6, 0},
        {HOST_KEY_TURBO_TOGGLE, SDLK_F9, SDL_SCANCODE_F9, 0},
        {HOST_KEY_CAPTURE_MARK, SDLK_m, SDL_SCANCODE_M, KMOD_LCTRL},
    };
    for (const auto& d : defaults) {
        SCOPED_TRACE(d.action);
        EXPECT_EQ(host_keymap_match_event(d.action, d.key, d.scancode, d.mods), 1);
        // By the scancode alone (another layout's key code), and not by the
        // key code without its modifiers when it has some.
        EXPECT_EQ(host_keymap_match_event(d.action, 0x7E, d.scancode, d.mods), 1);
        // A row without modifiers would only ask the first question again and get 1, so it is left
        // out here.
        if (d.mods) {
            EXPECT_EQ(host_keymap_match_event(d.action, d.key, d.scancode, 0), 0);
        }
    }
    for (int key : {SDLK_r, SDLK_F5, SDLK_BACKSPACE})
        EXPECT_EQ(host_keymap_match_event(HOST_KEY_REWIND, key, SDL_GetScancodeFromKey(key), 0), 0);
    // The loop above tries only three keys; the empty label shows that no first binding exists at
    // all.
    EXPECT_EQ(label(HOST_KEY_REWIND), "");
    EXPECT_EQ(label(HOST_KEY_SAVE_STATE_MENU), "F7");
    // With two bindings the label names the first, and it does not tell the left Alt from the
    // right.
    EXPECT_EQ(label(HOST_KEY_FULLSCREEN), "Alt+RETURN");
    EXPECT_EQ(label(HOST_KEY_CAPTURE_MARK), "Ctrl+M");
}

TEST_F(KeyMap, ModifiersMatchAsASetOfShiftCtrlAndAltOfEitherSide)
{
    // The pressed modifiers are reduced to Shift, Ctrl and Alt before they are compared, and the
    // sets must then be equal. Right Alt with Num Lock and the left GUI key reduces to Alt and
    // matches; left Alt with left Ctrl keeps one modifier too many and does not.
    load("[KeyMap]\nFullscreen = Alt+Return\n");
    const struct {
        Uint16 mods;
        int want;
    } cases[] = {
        {KMOD_LALT, 1},
        {KMOD_RALT, 1},
        {KMOD_LALT | KMOD_CAPS, 1},
        {KMOD_RALT | KMOD_NUM | KMOD_LGUI, 1},
        {KMOD_LALT | KMOD_LCTRL, 0},
        {KMOD_LALT | KMOD_RSHIFT, 0},
        {0, 0},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.mods);
        EXPECT_EQ(host_keymap_match_event(HOST_KEY_FULLSCREEN, SDLK_RETURN, SDL_SCANCODE_RETURN, c.mods), c.want);
        // This form gets no scancode, so the key code alone has to give the same answer.
        EXPECT_EQ(host_keymap_match(HOST_KEY_FULLSCREEN, SDLK_RETURN, c.mods), c.want);
    }
    // The file replaced both defaults: Ctrl+F no longer toggles.
    EXPECT_EQ(host_keymap_match_event(HOST_KEY_FULLSCREEN, SDLK_f, SDL_SCANCODE_F, KMOD_LCTRL), 0);
    // The key and modifiers are those that match Fullscreen, so the 0 here and below comes from
    // the action number being out of range.
    EXPECT_EQ(host_keymap_match_event(99, SDLK_RETURN, SDL_SCANCODE_RETURN, KMOD_LALT), 0);
    EXPECT_EQ(host_keymap_match_event(-1, SDLK_RETURN, SDL_SCANCODE_RETURN, KMOD_LALT), 0);
}

TEST_F(KeyMap, ALineSetsItsActionsBindingsAndTheLabelShowsTheFirst)
{
    const struct {
        const char* line;
        int action;
        const char* label;
        // A binding matches one key under one modifier set, so the sum of matches counts bindings.
        // For the first case, Up matches with Ctrl+Shift and keypad plus with no modifier, which
        // makes 2. In "None, a, , b" the None and the empty item take no place, which leaves 2.
        int bindings;  // keys of the list below that match
    } cases[] = {
        {"VolumeUp = ctrl+shift+Up, Keypad +", HOST_KEY_VOLUME_UP, "Ctrl+Shift+UP", 2},
        {"volumeup=SHIFT+ALT+CTRL+Up", HOST_KEY_VOLUME_UP, "Ctrl+Alt+Shift+UP", 1},
        {"SaveStateMenu = None", HOST_KEY_SAVE_STATE_MENU, "", 0},
        {"SaveStateMenu = (UNBOUND)", HOST_KEY_SAVE_STATE_MENU, "", 0},
        {"SaveStateMenu =", HOST_KEY_SAVE_STATE_MENU, "", 0},
        {"Scanlines = \\", HOST_KEY_SCANLINES, "BSLH", 1},
        {"Scanlines = Shift+'", HOST_KEY_SCANLINES, "Shift+APOS", 1},
        {"Scanlines = [", HOST_KEY_SCANLINES, "LBRK", 1},
        {"Scanlines = `", HOST_KEY_SCANLINES, "GRAVE", 1},
        {"Rewind = Backspace", HOST_KEY_REWIND, "BACKSPACE", 1},
        {"Rewind = a, b, c, d, e", HOST_KEY_REWIND, "A", 4},
        {"Rewind = None, a, , b", HOST_KEY_REWIND, "A", 2},
    };
    // F7 and keypad plus are here as defaults too: if a line failed to replace them, the unbound
    // menu would count 1 and the second VolumeUp case 2.
    const SDL_Keycode keys[] = {SDLK_UP, SDLK_KP_PLUS, SDLK_a, SDLK_b, SDLK_c, SDLK_d, SDLK_e, SDLK_BACKSLASH,
                                SDLK_QUOTE, SDLK_LEFTBRACKET, SDLK_BACKQUOTE, SDLK_BACKSPACE, SDLK_F7};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.line);
        EXPECT_EQ(load(std::string("[KeyMap]\n") + c.line + "\n"), "");
        EXPECT_EQ(label(c.action), c.label);
        int matched = 0;
        // The + 0 below turns the enumerator into an int, since a braced list in a range-for needs
        // a single type.
        for (SDL_Keycode k : keys)
            for (int mods : {0, KMOD_LSHIFT + 0, KMOD_LCTRL | KMOD_LSHIFT, KMOD_LCTRL | KMOD_LSHIFT | KMOD_LALT})
                matched += host_keymap_match_event(c.action, k, SDL_GetScancodeFromKey(k), mods);
        EXPECT_EQ(matched, c.bindings);
    }
    // The fifth binding is dropped.
    load("[KeyMap]\nRewind = a, b, c, d, e\n");
    // The count of 4 above does not say which key was lost; these two show that the earlier ones
    // stay.
    EXPECT_EQ(host_keymap_match_event(HOST_KEY_REWIND, SDLK_d, SDL_SCANCODE_D, 0), 1);
    EXPECT_EQ(host_keymap_match_event(HOST_KEY_REWIND, SDLK_e, SDL_SCANCODE_E, 0), 0);
}

TEST_F(KeyMap, UnknownKeysAreReportedAndSkippedWhileUnknownActionsAndOtherSectionsAreIgnored)
{
    // The ignored lines use letters other than G, so a wrongly read line shows up as a match. The
    // section name is found in any case, and the carriage return does not become part of the key
    // name G.
    const std::string err = load(
        "Turbo = T\n"  // before any section
        "[Video]\n"
        "Turbo = Y\n"
        "[keymap]\n"
        "\t  # Turbo = U\n"
        "; Turbo = U\n"
        "Teleport = Q\n"
        "Turbo T\n"
        "Turbo = Ctrl+NoSuchKey, G\r\n"
        "DisplayPerf = Shift+\n"
        "[Other]\n"
        "TurboToggle = H\n");
    // The whole output is compared, so the unknown action and the line without an equals sign must
    // stay silent. A bad key is named without its modifiers, which leaves an empty name for
    // "Shift+".
    EXPECT_EQ(err, "host_keymap: unknown key 'NoSuchKey'\nhost_keymap: unknown key ''\n");
    EXPECT_EQ(host_keymap_match_event(HOST_KEY_TURBO, SDLK_g, SDL_SCANCODE_G, 0), 1);
    // Tab is in the list because one good binding, G, is enough to replace the default.
    for (SDL_Keycode k : {SDLK_t, SDLK_y, SDLK_u, SDLK_q, SDLK_TAB})
        EXPECT_EQ(host_keymap_match_event(HOST_KEY_TURBO, k, SDL_GetScancodeFromKey(k), 0), 0) << k;
    // A line whose every binding failed leaves the action unbound: no default.
    EXPECT_EQ(host_keymap_match_event(HOST_KEY_DISPLAY_PERF, SDLK_f, SDL_SCANCODE_F, 0), 0);
    EXPECT_EQ(host_keymap_match_event(HOST_KEY_TURBO_TOGGLE, SDLK_F9, SDL_SCANCODE_F9, 0), 1);
    EXPECT_EQ(host_keymap_match_event(HOST_KEY_TURBO_TOGGLE, SDLK_h, SDL_SCANCODE_H, 0), 0);
}

TEST_F(KeyMap, ALineIsReadToIts511thCharacterAndItsRestIsDropped)
{
    // "Turbo =", blanks, then the key names: G is the 511th character.
    const std::string head = "[KeyMap]\nTurbo =" + std::string(503, ' ');
    // "Turbo =" is 7 characters and the blanks 503, so G is number 511, while the comma and K,
    // numbers 512 and 513, are lost.
    load(head + "G,K\n");
    EXPECT_EQ(host_keymap_match_event(HOST_KEY_TURBO, SDLK_g, SDL_SCANCODE_G, 0), 1);
    EXPECT_EQ(host_keymap_match_event(HOST_KEY_TURBO, SDLK_k, SDL_SCANCODE_K, 0), 0);
    // One blank more puts G past the cut: the line binds nothing, and Tab
    // is not given back.
    load(head + " G\n");
    EXPECT_EQ(host_keymap_match_event(HOST_KEY_TURBO, SDLK_g, SDL_SCANCODE_G, 0), 0);
    EXPECT_EQ(host_keymap_match_event(HOST_KEY_TURBO, SDLK_TAB, SDL_SCANCODE_TAB, 0), 0);

    // A long comment's tail is not read as a line of its own.
    load("[KeyMap]\n#" + std::string(510, '-') + "Turbo = J\nScanlines = Z");
    // The # and 510 dashes fill exactly 511 characters, so "Turbo = J" begins right at the cut,
    // where a reader that went on from there would take it for a new line.
    EXPECT_EQ(host_keymap_match_event(HOST_KEY_TURBO, SDLK_j, SDL_SCANCODE_J, 0), 0);
    EXPECT_EQ(host_keymap_match_event(HOST_KEY_TURBO, SDLK_TAB, SDL_SCANCODE_TAB, 0), 1);
    // The last line needs no line end.
    EXPECT_EQ(host_keymap_match_event(HOST_KEY_SCANLINES, SDLK_z, SDL_SCANCODE_Z, 0), 1);
}

TEST_F(KeyMap, HeldKeysCountByScancodeWithTheSameModifiers)
{
    load("[KeyMap]\nTurbo = Tab, Shift+Space\n");
    // The array is indexed by scancode, as SDL's keyboard state is, and a nonzero entry means
    // held.
    uint8_t keys[512] = {};
    EXPECT_EQ(host_keymap_down(HOST_KEY_TURBO, keys, 0), 0);
    keys[SDL_SCANCODE_TAB] = 1;
    EXPECT_EQ(host_keymap_down(HOST_KEY_TURBO, keys, 0), 1);
    // Tab is still held, but its binding has no modifiers, so an added Shift refuses it.
    EXPECT_EQ(host_keymap_down(HOST_KEY_TURBO, keys, KMOD_LSHIFT), 0);
    keys[SDL_SCANCODE_TAB] = 0;
    keys[SDL_SCANCODE_SPACE] = 1;
    EXPECT_EQ(host_keymap_down(HOST_KEY_TURBO, keys, KMOD_RSHIFT), 1);
    // Space with Shift matched just above, so the 0 comes from the null array here and from the
    // action number below.
    EXPECT_EQ(host_keymap_down(HOST_KEY_TURBO, nullptr, KMOD_RSHIFT), 0);
    EXPECT_EQ(host_keymap_down(HOST_KEY_ACTIONS, keys, KMOD_RSHIFT), 0);
}

TEST_F(KeyMap, ALabelIsCutToItsBufferAndABufferOfNothingGetsAnEmptyText)
{
    load("[KeyMap]\nVolumeUp = ctrl+shift+Up\n");
    char buf[8];
    // The full label, "Ctrl+Shift+UP", has 13 characters; 7 of them and the terminator fill the 8
    // bytes.
    EXPECT_STREQ(host_keymap_label(HOST_KEY_VOLUME_UP, buf, sizeof buf), "Ctrl+Sh");
    // EXPECT_STREQ tells a null pointer from an empty string, so even with nowhere to write the
    // result must be a real, empty text.
    EXPECT_STREQ(host_keymap_label(HOST_KEY_VOLUME_UP, nullptr, 8), "");
    EXPECT_STREQ(host_keymap_label(HOST_KEY_VOLUME_UP, buf, 0), "");
    EXPECT_STREQ(host_keymap_label(42, buf, sizeof buf), "");
}

}  // namespace
