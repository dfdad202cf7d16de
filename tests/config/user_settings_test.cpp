// settings.toml: every key's accepted forms and what they store, the keys a
// bad value leaves unset while the rest of the file is read, and the files
// that are no TOML at all; the pad-mode conversions.
#include <gtest/gtest.h>

#include <functional>

#include <sys/stat.h>

#include "config/config_internal.h"
#include "tests/config/config_test_util.h"

using namespace config_test;
using KestravinV4::load_user_settings;
using KestravinV4::UserSettings;

namespace {

// Gives the tests one scratch folder and a way to run a piece of TOML through the real file
// reader. GoogleTest builds a new fixture object for every test, so nothing is carried from one
// test to the next.
class Settings : public ::testing::Test {
protected:
    // Writes the text to the same settings.toml on each call, replacing what an earlier call in
    // the test left there, then reads it back by path. The tests therefore cover opening and
    // checking the file as well as interpreting its keys.
    UserSettings load(const std::string& text)
    {
        write_text(dir / "settings.toml", text);
        return load_user_settings(dir / "settings.toml");
    }
    ScratchDir dir;
};

// The default record with only parse_error set. Comparing a result with this whole record, instead
// of looking at the flag alone, also catches values that were stored before the error was met and
// not taken back.
UserSettings malformed()
{
    UserSettings s;
    s.parse_error = true;
    return s;
}

using Edit = std::function<void(UserSettings&)>;

// Having no settings is not an error: an empty path, a path to nothing, an empty file and one with
// only a comment all give plain defaults, with parse_error as it stands in a new record.
TEST_F(Settings, NoFileOrAnEmptyOneGivesTheDefaults)
{
    EXPECT_EQ(load_user_settings(""), UserSettings{});
    EXPECT_EQ(load_user_settings(dir / "absent.toml"), UserSettings{});
    EXPECT_EQ(load(""), UserSettings{});
    EXPECT_EQ(load("# only a comment\n\n"), UserSettings{});
    // The comparisons above would still pass if a default changed, since both sides would change
    // together. These lines pin some of the values themselves. Player arrays are indexed from 0,
    // so device[0] is player 1 and device[4] player 5.
    const UserSettings d;
    EXPECT_EQ(d.window_width, 1280);
    EXPECT_EQ(d.device[0], "keyboard");
    EXPECT_EQ(d.device[4], "none");
    EXPECT_EQ(d.pad_deadzone[2], 3277);
    EXPECT_EQ(d.rewind_pad, 1272);
    EXPECT_EQ(d.timing_mode, "stock");
}

// A missing file means defaults, but something that exists and cannot be read as TOML must be told
// apart from it. The result is all or nothing: no key from the readable part of a broken file may
// survive.
TEST_F(Settings, AFileThatIsNoTomlSetsTheParseErrorAndFlagsNothing)
{
    // Makes a directory that is itself called settings.toml, so the path exists but has no text to
    // read.
    fs::create_directories(dir / "dir" / "settings.toml");
    ASSERT_EQ(::mkfifo((dir / "fifo.toml").c_str(), 0600), 0);
    EXPECT_EQ(load_user_settings(dir / "dir" / "settings.toml"), malformed());
    EXPECT_EQ(load_user_settings(dir / "fifo.toml"), malformed());
    // The broken spot is placed differently from text to text. The second has a good renderer line
    // before its error, and the third is good up to its last line, where a single \xff spoils
    // everything above it. In the later ones the syntax is fine but a known section name holds a
    // number, a string or an array, and the good [audio] and [hotkeys] sections after such a line
    // are dropped too.
    for (const char* text : {
             "[video\nrenderer = \"software\"\n",
             "[video]\nrenderer = \"software\"\nsupersampling = = 2\n",
             "[video]\nrenderer = \"software\"\n[audio]\nspu_hq = true\n\xff\n",
             // A section name bound to a value that is no table: read as a
             // malformed file, not an exception out of the reader.
             "video = 2\n",
             "controller = \"pad\"\n[audio]\nspu_hq = true\n[hotkeys]\nrewind_pad = 4\n",
             "localization = [\"en\"]\n",
         }) {
        // The rows have no names, so a failure prints the text that caused it.
        SCOPED_TRACE(text);
        EXPECT_EQ(load(text), malformed());
    }
    // Tables that are no section are not looked at.
    EXPECT_EQ(load("other = 2\n[audio]\nspu_hq = true\n").spu_hq, true);
}

// Covers the accepted spellings, the limits and the conversions between a written value and the
// stored one. Some numbers outside a key's range are pulled into it and others are refused; the
// refused ones are in ABadValueLeavesItsKeyUnsetAndTheRestIsRead.
TEST_F(Settings, EveryKeyStoresItsAcceptedForms)
{
    // Numeric keys differ in how they treat odd values. scanline_strength is clamped to 0 through
    // 1, so 2 stores 1.0 and -0.5 stores 0.0, while fov_scale keeps -7.5 as it is. fullscreen
    // turns 7 and -1 into 0, yet 0x100000002 stores 2: the value is cut to its low 32 bits before
    // the range is checked. rewind_interval snaps to the nearest step: 10 is 2 away from 8 and 5
    // away from 15, so it stores 8, and 6, midway between 4 and 8, stores 4.
    const struct {
        // Names are turned into numbers on the way in, and several spellings may share one: vsync
        // "immediate" and "off" both store 0. Case is handled per key. A timing mode of "EASY" is
        // stored as "easy" and pad modes match in any case, but a language tag keeps its capitals.
        std::string toml;
        // Changes made to a default record to get the expected one. A row names only what differs,
        // so a has_ flag or value that the reader sets beyond these makes the comparison fail.
        Edit want;
    } cases[] = {
        {"[video]\nrenderer = \"vulkan\"", [](UserSettings& s) { s.has_renderer = true, s.renderer = 2; }},
        {"[video]\nrenderer = \"software\"", [](UserSettings& s) { s.has_renderer = true, s.renderer = 0; }},
        {"[video]\nsupersampling = 32", [](UserSettings& s) { s.has_supersampling = true, s.supersampling = 32; }},
        {"[video]\ninternal_resolution = 8640",
         [](UserSettings& s) { s.has_internal_resolution = true, s.internal_resolution = 8640; }},
        {"[video]\ninternal_resolution = \"native\"",
         [](UserSettings& s) { s.has_internal_resolution = true, s.internal_resolution = 1; }},
        {"[video]\ninternal_resolution = \"display\"",
         [](UserSettings& s) { s.has_internal_resolution = true, s.internal_resolution = -1; }},
        {"[video]\ndynamic_resolution_min = \"1440p\"",
         [](UserSettings& s) { s.has_dynamic_resolution_min = true, s.dynamic_resolution_min = 1440; }},
        {"[video]\ndynamic_resolution = true",
         [](UserSettings& s) { s.has_dynamic_resolution = true, s.dynamic_resolution = true; }},
        {"[video]\nwindow_width = 7680", [](UserSettings& s) { s.has_window_width = true, s.window_width = 7680; }},
        {"[video]\nantialiasing = false", [](UserSettings& s) { s.has_antialiasing = true, s.antialiasing = false; }},
        {"[video]\ntexture_filtering = \"xbr\"",
         [](UserSettings& s) { s.has_texture_filtering = true, s.texture_filtering = 3; }},
        {"[video]\nfmv_filter = \"sharp\"", [](UserSettings& s) { s.has_fmv_filter = true, s.fmv_filter = 2; }},
        {"[video]\ngeometry_correction = true",
         [](UserSettings& s) { s.has_geometry_correction = true, s.geometry_correction = true; }},
        {"[video]\nperspective_texturing = true",
         [](UserSettings& s) { s.has_perspective_texturing = true, s.perspective_texturing = true; }},
        {"[video]\ncrt_filter = \"composite\"", [](UserSettings& s) { s.has_crt_filter = true, s.crt_filter = 2; }},
        {"[video]\nscanlines = true", [](UserSettings& s) { s.has_scanlines = true, s.scanlines = true; }},
        {"[video]\nscanline_strength = 2",
         [](UserSettings& s) { s.has_scanline_strength = true, s.scanline_strength = 1.0; }},
        {"[video]\nscanline_strength = -0.5",
         [](UserSettings& s) { s.has_scanline_strength = true, s.scanline_strength = 0.0; }},
        {"[video]\nscanline_strength = 0.25",
         [](UserSettings& s) { s.has_scanline_strength = true, s.scanline_strength = 0.25; }},
        {"[video]\nfov_scale = 2", [](UserSettings& s) { s.has_fov_scale = true, s.fov_scale = 2.0; }},
        {"[video]\nfov_scale = -7.5", [](UserSettings& s) { s.has_fov_scale = true, s.fov_scale = -7.5; }},
        {"[video]\nauto_skip_fmv = true", [](UserSettings& s) { s.has_auto_skip_fmv = true, s.auto_skip_fmv = true; }},
        {"[video]\nturbo_loads = true", [](UserSettings& s) { s.has_turbo_loads = true, s.turbo_loads = true; }},
        {"[video]\nfast_boot = true", [](UserSettings& s) { s.has_fast_boot = true, s.fast_boot = true; }},
        {"[video]\nbios_hle = true", [](UserSettings& s) { s.has_bios_hle = true, s.bios_hle = true; }},
        {"[video]\nfullscreen = true", [](UserSettings& s) { s.has_fullscreen = true, s.fullscreen = 1; }},
        {"[video]\nfullscreen = false", [](UserSettings& s) { s.has_fullscreen = true, s.fullscreen = 0; }},
        {"[video]\nfullscreen = 2", [](UserSettings& s) { s.has_fullscreen = true, s.fullscreen = 2; }},
        {"[video]\nfullscreen = 7", [](UserSettings& s) { s.has_fullscreen = true, s.fullscreen = 0; }},
        {"[video]\nfullscreen = -1", [](UserSettings& s) { s.has_fullscreen = true, s.fullscreen = 0; }},
        {"[video]\nfullscreen = 0x100000002", [](UserSettings& s) { s.has_fullscreen = true, s.fullscreen = 2; }},
        {"[video]\nlow_latency_input = false",
         [](UserSettings& s) { s.has_low_latency_input = true, s.low_latency_input = false; }},
        {"[video]\nrender_thread = true", [](UserSettings& s) { s.has_render_thread = true, s.render_thread = true; }},
        {"[video]\npresent_thread = true",
         [](UserSettings& s) { s.has_present_thread = true, s.present_thread = true; }},
        {"[video]\nframe_generation = true",
         [](UserSettings& s) { s.has_frame_generation = true, s.frame_generation = true; }},
        {"[video]\nvsync = \"immediate\"", [](UserSettings& s) { s.has_vsync = true, s.vsync = 0; }},
        {"[video]\nvsync = \"off\"", [](UserSettings& s) { s.has_vsync = true, s.vsync = 0; }},
        {"[video]\nvsync = \"vrr\"", [](UserSettings& s) { s.has_vsync = true, s.vsync = 2; }},
        {"[video]\nvsync = \"adaptive\"", [](UserSettings& s) { s.has_vsync = true, s.vsync = -1; }},
        {"[video]\nframe_interpolation = true",
         [](UserSettings& s) { s.has_frame_interpolation = true, s.frame_interpolation = true; }},
        {"[video]\nframe_interpolation_fps = 0",
         [](UserSettings& s) { s.has_frame_interpolation_fps = true, s.frame_interpolation_fps = 0; }},
        {"[video]\nframe_interpolation_fps = 120",
         [](UserSettings& s) { s.has_frame_interpolation_fps = true, s.frame_interpolation_fps = 120; }},
        {"[video]\naspect_ratio = \"21:9\"",
         [](UserSettings& s) { s.has_aspect_ratio = true, s.aspect_w = 21, s.aspect_h = 9; }},
        {"[video]\nadaptive_view = true", [](UserSettings& s) { s.has_adaptive_view = true, s.adaptive_view = true; }},
        {"[video]\nrewind = true", [](UserSettings& s) { s.has_rewind = true, s.rewind = true; }},
        // Snapped to the nearest allowed value; a tie goes to the smaller.
        {"[video]\nrewind_depth = 75", [](UserSettings& s) { s.has_rewind_depth = true, s.rewind_depth = 50; }},
        {"[video]\nrewind_depth = 76", [](UserSettings& s) { s.has_rewind_depth = true, s.rewind_depth = 100; }},
        {"[video]\nrewind_depth = 125", [](UserSettings& s) { s.has_rewind_depth = true, s.rewind_depth = 100; }},
        {"[video]\nrewind_depth = 1000", [](UserSettings& s) { s.has_rewind_depth = true, s.rewind_depth = 200; }},
        {"[video]\nrewind_depth = -5", [](UserSettings& s) { s.has_rewind_depth = true, s.rewind_depth = 50; }},
        {"[video]\nrewind_interval = 2",
         [](UserSettings& s) { s.has_rewind_interval = true, s.rewind_interval = 1; }},
        {"[video]\nrewind_interval = 3",
         [](UserSettings& s) { s.has_rewind_interval = true, s.rewind_interval = 4; }},
        {"[video]\nrewind_interval = 6",
         [](UserSettings& s) { s.has_rewind_interval = true, s.rewind_interval = 4; }},
        {"[video]\nrewind_interval = 10",
         [](UserSettings& s) { s.has_rewind_interval = true, s.rewind_interval = 8; }},
        {"[video]\nrewind_interval = 14",
         [](UserSettings& s) { s.has_rewind_interval = true, s.rewind_interval = 15; }},
        {"[video]\nrewind_interval = -5",
         [](UserSettings& s) { s.has_rewind_interval = true, s.rewind_interval = 1; }},
        {"[audio]\nfrequency = 32040", [](UserSettings& s) { s.has_frequency = true, s.frequency = 32040; }},
        {"[audio]\nfrequency = 48000", [](UserSettings& s) { s.has_frequency = true, s.frequency = 48000; }},
        {"[audio]\nspu_hq = true", [](UserSettings& s) { s.has_spu_hq = true, s.spu_hq = true; }},
        {"[hotkeys]\nrewind_pad = 0", [](UserSettings& s) { s.has_rewind_pad = true, s.rewind_pad = 0; }},
        {"[hotkeys]\nsave_state_menu_pad = 2098151",
         [](UserSettings& s) { s.has_save_state_menu_pad = true, s.save_state_menu_pad = 2098151; }},
        {"[hotkeys]\nfast_forward_pad = 7",
         [](UserSettings& s) { s.has_fast_forward_pad = true, s.fast_forward_pad = 7; }},
        {"[hotkeys]\nfast_forward_toggle_pad = 9",
         [](UserSettings& s) { s.has_fast_forward_toggle_pad = true, s.fast_forward_toggle_pad = 9; }},
        {"[launcher]\nskip_launcher = true",
         [](UserSettings& s) { s.has_skip_launcher = true, s.skip_launcher = true; }},
        {"[netplay]\nplayer_name = \"Ada\"\nlobby_url = \"ws://x\"",
         [](UserSettings& s) { s.has_player_name = s.has_lobby_url = true, s.player_name = "Ada", s.lobby_url = "ws://x"; }},
        {"[bios]\npath = \"bios/scph.bin\"",
         [](UserSettings& s) { s.has_bios_path = true, s.bios_path = "bios/scph.bin"; }},
        {"[disc]\npath = \"/games/t.cue\"\nselected = 2",
         [](UserSettings& s) { s.has_disc_path = s.has_disc_selected = true, s.disc_path = "/games/t.cue", s.disc_selected = 2; }},
        {"[disc]\nselected = 0", [](UserSettings& s) { s.has_disc_selected = true, s.disc_selected = 1; }},
        {"[disc]\nselected = -3", [](UserSettings& s) { s.has_disc_selected = true, s.disc_selected = 1; }},
        {"[memcard]\ndir = \"cards\"\ncard1 = \"a.mcd\"\ncard2 = \"b.mcd\"\nenable1 = false\nenable2 = false",
         [](UserSettings& s) {
             // Five keys of one section in one row, which shows that they are read independently
             // and that an explicit false still counts as set: has_enable1 becomes true while
             // enable1 is false.
             s.has_memcard_dir = s.has_card1 = s.has_card2 = s.has_enable1 = s.has_enable2 = true;
             s.memcard_dir = "cards", s.card1 = "a.mcd", s.card2 = "b.mcd", s.enable1 = s.enable2 = false;
         }},
        {"[localization]\nlanguage = \"pt-BR\"", [](UserSettings& s) { s.has_language = true, s.language = "pt-BR"; }},
        {"[tamboro_timing]\nmode = \"EASY\"", [](UserSettings& s) { s.has_timing_mode = true, s.timing_mode = "easy"; }},
        {"[tamboro_timing]\nmode = \"permissive\"\nextra_early = 60\nextra_late = 0",
         [](UserSettings& s) {
             // 60 and 0 are the two ends of the accepted range for the extra timing values. One
             // step beyond them, 61 and -1, is refused in the test of bad values.
             s.has_timing_mode = s.has_extra_early = s.has_extra_late = true;
             s.timing_mode = "permissive", s.extra_early = 60, s.extra_late = 0;
         }},
        {"[controller]\np3_device = \"pad3\"", [](UserSettings& s) { s.has_device[2] = true, s.device[2] = "pad3"; }},
        {"[controller]\np2_analog = false", [](UserSettings& s) { s.has_pad_mode[1] = true, s.pad_mode[1] = 2; }},
        {"[controller]\np2_analog = false\np2_mode = \"analog\"",
         [](UserSettings& s) { s.has_pad_mode[1] = true, s.pad_mode[1] = 1; }},
        {"[controller]\np5_mode = \"DIGITAL\"", [](UserSettings& s) { s.has_pad_mode[4] = true, s.pad_mode[4] = 2; }},
        {"[controller]\np2_mode = \"Hybrid\"", [](UserSettings& s) { s.has_pad_mode[1] = true, s.pad_mode[1] = 1; }},
        {"[controller]\np2_analog = false\np2_mode = \"joystick\"",
         [](UserSettings& s) { s.has_pad_mode[1] = true, s.pad_mode[1] = 1; }},
        {"[controller]\np4_deadzone = 32767",
         [](UserSettings& s) { s.has_pad_deadzone[3] = true, s.pad_deadzone[3] = 32767; }},
        {"[controller]\nmultitap = false\nmultitap_analog = false",
         [](UserSettings& s) { s.has_multitap = s.has_multitap_analog = true, s.multitap = s.multitap_analog = false; }},
        // The shared dead zone fills every player that has none of its own.
        {"[controller]\ndeadzone = 5000\np1_deadzone = 1000",
         [](UserSettings& s) {
             // Player 1 keeps its own 1000 and the others get 5000, with their has_pad_deadzone
             // flags set as if the file had named them. After loading, a filled-in value can't be
             // told from one written for that player.
             s.has_deadzone = true, s.deadzone = 5000;
             for (int n = 0; n < UserSettings::k_players; ++n)
                 s.has_pad_deadzone[n] = true, s.pad_deadzone[n] = n == 0 ? 1000 : 5000;
         }},
    };
    // For pad modes the rows also fix which key wins. p2_analog = false alone stores 2 (digital),
    // and p2_mode overrides it when both are present. An unknown word such as "joystick" still
    // overrides: it stores 1 (analog) and does not fall back to what p2_analog said.
    for (const auto& c : cases) {
        // A new default record for every row, so that one row's edits do not reach the next.
        UserSettings want;
        c.want(want);
        // Whole records are compared, and the TOML text is printed because it is the only thing
        // that identifies the row.
        EXPECT_EQ(load(c.toml), want) << c.toml;
    }
}

// The text here is well-formed TOML, so a bad value costs only its own key and parse_error is not
// raised. Many values lie just past a limit that the accepted forms reach: supersampling 33
// against 32, rewind_pad 2098152 against 2098151. Others have the wrong type, such as antialiasing
// = 1 for a boolean, the wrong case, such as "OpenGL", or are empty strings. A key also counts
// only in its own section, so supersampling under [audio] does nothing.
TEST_F(Settings, ABadValueLeavesItsKeyUnsetAndTheRestIsRead)
{
    // Each bad key stands between good ones of its section; only the good
    // ones are set.
    const UserSettings s = load(
        "[video]\nrenderer = \"OpenGL\"\nsupersampling = 33\ninternal_resolution = 1\n"
        "dynamic_resolution_min = 720.0\nwindow_width = 639\ntexture_filtering = \"Bilinear\"\nantialiasing = 1\n"
        "fmv_filter = 2\ncrt_filter = \"tv\"\nscanline_strength = \"0.5\"\nfov_scale = \"wide\"\nfullscreen = \"yes\"\n"
        "vsync = \"On\"\nframe_interpolation_fps = 60\naspect_ratio = \"1:1\"\nrewind_depth = 1.5\n"
        "window_title = \"not a key\"\nscanlines = true\n"
        "[audio]\nfrequency = 22050\nspu_hq = 1\nsupersampling = 2\n"
        "[hotkeys]\nrewind_pad = 2098152\nfast_forward_pad = -1\nsave_state_menu_pad = 5\n"
        "[netplay]\nplayer_name = \"\"\nlobby_url = 3\n"
        "[bios]\npath = \"\"\n[disc]\npath = 5\nselected = \"2\"\n"
        "[memcard]\ncard1 = \"\"\nenable1 = \"no\"\nenable2 = false\n"
        "[localization]\nlanguage = \"\"\n"
        "[tamboro_timing]\nmode = \"fast\"\nextra_early = 61\nextra_late = -1\n"
        "[controller]\np1_device = \"\"\np2_analog = \"yes\"\np3_mode = 1\np4_deadzone = 40000\ndeadzone = 40000\n"
        "multitap = true\n");
    // Four keys are good, and the record expected is the default one plus these. The shared
    // deadzone of 40000 is among the refused, so it must not be spread over the players either.
    // p3_mode = 1 stays unset because it is no string, unlike an unknown word, which would store
    // analog.
    UserSettings want;
    want.has_scanlines = want.scanlines = true;
    want.has_save_state_menu_pad = true, want.save_state_menu_pad = 5;
    want.has_enable2 = true, want.enable2 = false;
    want.has_multitap = true, want.multitap = true;
    EXPECT_EQ(s, want);
    // Neither the integer 1 nor the float 720.0 is a resolution.
    EXPECT_FALSE(load("[video]\ninternal_resolution = 8641").has_internal_resolution);
    // 8640 is accepted in the table above, so 8641 is the first height too many. Writing the
    // number as a string does not get round the limit.
    EXPECT_FALSE(load("[video]\ninternal_resolution = \"8641\"").has_internal_resolution);
}

// Two parsers share the same names: a strict one whose error text speaks of game.toml, and a
// lenient one for settings. They part only on "hybrid", which the first refuses by throwing and
// the second takes as analog.
TEST(PadModes, NamesAndNumbers)
{
    using KestravinV4::pad_mode_from_settings_string;
    using KestravinV4::pad_mode_from_string;
    using KestravinV4::pad_mode_to_string;
    const struct {
        const char* text;
        // The fallback passed in, then the results expected from the strict and the settings
        // parser. Unknown text returns the fallback untouched, even a 7 that stands for no mode.
        // Blanks are not trimmed: "analog " with fallback 3 gives 3.
        int fallback, strict, settings;
    } cases[] = {
        {"DIGITAL", 0, 2, 2}, {"digital", 1, 2, 2}, {"Analog", 0, 1, 1},
        {"", 7, 7, 7},        {"pad", 1, 1, 1},     {"analog ", 3, 3, 3},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(pad_mode_from_string(c.text, c.fallback), c.strict) << c.text;
        EXPECT_EQ(pad_mode_from_settings_string(c.text, c.fallback), c.settings) << c.text;
    }
    // The fallback is 0 so that the result 1 can only come from recognising the word. With a
    // fallback of 1 an unknown word would look the same.
    EXPECT_EQ(pad_mode_from_settings_string("HYBRID", 0), 1);
    // A valid fallback does not prevent the throw. The message shows the word in lower case,
    // "hybrid" for "hYbRiD", so the text is folded before it is compared and reported.
    EXPECT_EQ(runtime_error_of([] { pad_mode_from_string("hYbRiD", 1); }),
              "[controller] pad mode \"hybrid\" is not selectable. Hybrid is a game-owned mod policy, not a "
              "game.toml value. Use \"analog\" or \"digital\" here.");
    // Of the numbers tried only 2 becomes "digital"; 0 is written as "analog", so a mode of 0 that
    // is saved and loaded comes back as 1.
    EXPECT_STREQ(pad_mode_to_string(2), "digital");
    EXPECT_STREQ(pad_mode_to_string(1), "analog");
    EXPECT_STREQ(pad_mode_to_string(0), "analog");
}

}  // namespace
