// settings.toml written back: the worked example and the default record byte
// for byte, every value's written form, paths relative to the file's folder,
// a record with every flag set read back to itself (but for what does not
// travel), and writes that fail keeping the old file whole.
#include <gtest/gtest.h>

#include <functional>

#include "tests/config/config_test_util.h"
#include "tests/support/file_size_limit.h"

using namespace config_test;
using KestravinV4::load_user_settings;
using KestravinV4::save_user_settings;
using KestravinV4::UserSettings;
using kv_test::entry_count;
using kv_test::read_text;

namespace {

// The opening bytes expected in a written file, up to and including the blank line before [video].
// Exact comparisons depend on it, so a change to the writer's wording must be repeated here.
const std::string k_header = "# kestravin user settings - written by the launcher. Safe to hand-edit.\n"
                             "# Overrides the bundled game.toml; the command line overrides this file.\n"
                             "\n";

// Gives the tests a scratch folder and one settings path in it, with a helper that saves a record
// and hands back the raw text. Looking at the text matters because reading the file back would
// hide differences in spelling and layout.
class SettingsWriter : public ::testing::Test {
protected:
    // Uses EXPECT because GoogleTest's ASSERT macros return without a value and do not compile in
    // a function that returns a string. After a failed save the caller still gets whatever the
    // file holds.
    std::string written(const UserSettings& s)
    {
        EXPECT_TRUE(save_user_settings(file(), s));
        return read_text(file());
    }
    fs::path file() const { return dir / "settings.toml"; }
    ScratchDir dir;
};

TEST_F(SettingsWriter, TheWorkedExampleAndTheDefaultRecordByteForByte)
{
    UserSettings s;
    s.has_renderer = true;
    s.renderer = 1;
    s.has_frequency = true;
    s.frequency = 48000;
    // In [video] the names are padded to 17 characters, the length of texture_filtering, so that
    // the equals signs line up; "renderer" gets nine blanks and then the usual one. [audio] is not
    // padded.
    EXPECT_EQ(written(s), k_header + "[video]\nrenderer          = \"opengl\"\n\n[audio]\nfrequency = 48000\n");
    // The [video] and [audio] headings are written even when they have no keys. Other sections,
    // such as [controller], appear only when there is something to put in them.
    EXPECT_EQ(written(UserSettings{}), k_header + "[video]\n\n[audio]\n");
}

TEST_F(SettingsWriter, EachValueInItsWrittenForm)
{
    using Edit = std::function<void(UserSettings&)>;
    // Values outside the range are handled in two ways. Resolutions such as 0, 9000 or -7 are left
    // out, flag or no flag, whereas a bad choice number is written as a valid name: renderer 7
    // becomes "software" and vsync 5 becomes "on". fullscreen is written as it is, even -3.
    // Floating values keep six significant digits, so 1.23456789 is saved as 1.23457 and loses the
    // rest.
    const struct {
        Edit edit;
        std::string line;  // expected in the file; empty: the file is the default record's
    } cases[] = {
        {[](UserSettings& s) { s.has_internal_resolution = true, s.internal_resolution = 0; }, ""},
        {[](UserSettings& s) { s.has_internal_resolution = true, s.internal_resolution = 9000; }, ""},
        {[](UserSettings& s) { s.has_dynamic_resolution_min = true, s.dynamic_resolution_min = -7; }, ""},
        {[](UserSettings& s) { s.has_internal_resolution = true, s.internal_resolution = 960; },
         "internal_resolution = 960\n"},
        {[](UserSettings& s) { s.has_internal_resolution = true, s.internal_resolution = 2160; },
         "internal_resolution = \"4k\"\n"},
        {[](UserSettings& s) { s.has_internal_resolution = true, s.internal_resolution = 1; },
         "internal_resolution = \"native\"\n"},
        {[](UserSettings& s) { s.has_dynamic_resolution_min = true, s.dynamic_resolution_min = -1; },
         "dynamic_resolution_min = \"display\"\n"},
        {[](UserSettings& s) { s.has_vsync = true, s.vsync = -1; }, "vsync             = \"adaptive\"\n"},
        {[](UserSettings& s) { s.has_vsync = true, s.vsync = 5; }, "vsync             = \"on\"\n"},
        {[](UserSettings& s) { s.has_vsync = true, s.vsync = 0; }, "vsync             = \"immediate\"\n"},
        {[](UserSettings& s) { s.has_vsync = true, s.vsync = 2; }, "vsync             = \"vrr\"\n"},
        {[](UserSettings& s) { s.has_crt_filter = true, s.crt_filter = 0; }, "crt_filter        = \"raw\"\n"},
        {[](UserSettings& s) { s.has_crt_filter = true, s.crt_filter = 7; }, "crt_filter        = \"raw\"\n"},
        {[](UserSettings& s) { s.has_fmv_filter = true, s.fmv_filter = 9; }, "fmv_filter        = \"bicubic\"\n"},
        {[](UserSettings& s) { s.has_texture_filtering = true, s.texture_filtering = 2; },
         "texture_filtering = \"bilinear\"\n"},
        {[](UserSettings& s) { s.has_renderer = true, s.renderer = 7; }, "renderer          = \"software\"\n"},
        // The stream's default floating format: a whole number has no point.
        {[](UserSettings& s) { s.has_scanline_strength = true, s.scanline_strength = 1.0; },
         "scanline_strength = 1\n"},
        {[](UserSettings& s) { s.has_fov_scale = true, s.fov_scale = 0.5; }, "fov_scale         = 0.5\n"},
        {[](UserSettings& s) { s.has_fov_scale = true, s.fov_scale = 1e-7; }, "fov_scale         = 1e-07\n"},
        {[](UserSettings& s) { s.has_fov_scale = true, s.fov_scale = 1.23456789; }, "fov_scale         = 1.23457\n"},
        {[](UserSettings& s) { s.has_aspect_ratio = true, s.aspect_w = 16, s.aspect_h = 9; },
         "aspect_ratio      = \"16:9\"\n"},
        {[](UserSettings& s) { s.has_fullscreen = true, s.fullscreen = -3; }, "fullscreen        = -3\n"},
        {[](UserSettings& s) { s.has_turbo_loads = true, s.turbo_loads = true; }, ""},
        {[](UserSettings& s) { s.has_player_name = true, s.player_name = ""; }, ""},
        {[](UserSettings& s) { s.has_pad_mode[2] = true, s.pad_mode[2] = 0; },
         "\n[controller]\np3_mode   = \"analog\"\n"},
        {[](UserSettings& s) { s.has_pad_mode[0] = true, s.pad_mode[0] = 2; },
         "\n[controller]\np1_mode   = \"digital\"\n"},
        {[](UserSettings& s) {
             // With both set, player 1's 5000 goes out under both names and the shared 3277 is
             // lost. The next row shows that the shared value is written only when player 1 has
             // none of its own.
             s.has_pad_deadzone[0] = true, s.pad_deadzone[0] = 5000;
             s.has_deadzone = true, s.deadzone = 3277;
         },
         "\n[controller]\np1_deadzone = 5000\ndeadzone  = 5000\n"},
        {[](UserSettings& s) { s.has_deadzone = true, s.deadzone = 3277; }, "\n[controller]\ndeadzone  = 3277\n"},
        {[](UserSettings& s) { s.has_spu_hq = true, s.has_frequency = true, s.frequency = 32000; },
         "[audio]\nfrequency = 32000\nspu_hq = false\n"},
        {[](UserSettings& s) { s.has_disc_selected = true, s.disc_selected = 2; }, "\n[disc]\nselected = 2\n"},
        {[](UserSettings& s) { s.has_extra_late = true, s.extra_late = 9; }, "\n[tamboro_timing]\nextra_late = 9\n"},
    };
    // What the writer gives for a record with no flag set. A row whose key must be left out is
    // compared with this whole text.
    const std::string plain = k_header + "[video]\n\n[audio]\n";
    for (const auto& c : cases) {
        UserSettings s;
        c.edit(s);
        const std::string text = written(s);
        // The empty case needs its own branch: find returns 0 for an empty string in any text, so
        // the search below would pass whatever was written.
        if (c.line.empty())
            EXPECT_EQ(text, plain);
        else
            EXPECT_NE(text.find(c.line), std::string::npos) << "wanted " << c.line << "in\n" << text;
    }
}

TEST_F(SettingsWriter, PathsInsideTheFilesFolderAreWrittenRelativeToIt)
{
    UserSettings s;
    s.has_disc_path = s.has_bios_path = s.has_memcard_dir = s.has_card1 = s.has_card2 = true;
    // An absolute path below the settings folder loses that folder, leaving "games/x.cue", so the
    // two can be moved together.
    s.disc_path = dir / "games" / "x.cue";
    s.bios_path = "/elsewhere/bios\\scph1001.bin";  // outside, its backslash a slash
    // The settings folder itself has no name left once it is made relative, and is written as ".".
    s.memcard_dir = dir.path();
    // Beside the settings folder, not in it. Such a path stays absolute and is not turned into one
    // that climbs out with "..".
    s.card1 = dir.path().parent_path() / "sibling" / "c.mcd";
    s.card2 = "cards/../c2.mcd";  // relative: as written
    const std::string text = written(s);
    EXPECT_NE(text.find("\n[bios]\npath = \"/elsewhere/bios/scph1001.bin\"\n"), std::string::npos) << text;
    EXPECT_NE(text.find("\n[disc]\npath = \"games/x.cue\"\n"), std::string::npos) << text;
    EXPECT_NE(text.find("\n[memcard]\ndir     = \".\"\ncard1   = \"" + s.card1.string() + "\"\n"
                        "card2   = \"cards/../c2.mcd\"\n"),
              std::string::npos)
        << text;

    // A bare file name has no folder to be relative to.
    const fs::path cwd = fs::current_path();
    // The working directory belongs to the whole process, so it is put back right after the save.
    // The save is checked with EXPECT, which lets the test run on to that line even when it fails.
    fs::current_path(dir.path());
    // Clears the earlier paths, so that the disc path is the only one written.
    s = UserSettings{};
    s.has_disc_path = true;
    s.disc_path = dir / "x.cue";
    EXPECT_TRUE(save_user_settings("bare.toml", s));
    fs::current_path(cwd);
    // x.cue lies in the folder the file was written to, yet it keeps its absolute form, because
    // "bare.toml" names no folder to compare with.
    EXPECT_NE(read_text(dir / "bare.toml").find("path = \"" + (dir / "x.cue").string() + "\"\n"), std::string::npos);
}

TEST_F(SettingsWriter, ARecordWithEveryFlagReadsBackToItself)
{
    // The values are chosen to survive the trip. Rewind depth 150 and interval 8 are steps that
    // need no snapping, and the floating values fit in six digits; others would read back changed
    // and fail for a reason this test is not about.
    UserSettings s;
    s.has_renderer = true, s.renderer = 0;
    s.has_supersampling = true, s.supersampling = 4;
    s.has_internal_resolution = true, s.internal_resolution = 1440;
    s.has_dynamic_resolution = true, s.dynamic_resolution = true;
    s.has_dynamic_resolution_min = true, s.dynamic_resolution_min = 777;
    s.has_window_width = true, s.window_width = 1920;
    s.has_antialiasing = true, s.antialiasing = false;
    s.has_texture_filtering = true, s.texture_filtering = 3;
    s.has_fmv_filter = true, s.fmv_filter = 2;
    s.has_geometry_correction = true, s.geometry_correction = true;
    s.has_perspective_texturing = true, s.perspective_texturing = true;
    s.has_crt_filter = true, s.crt_filter = 3;
    s.has_scanlines = true, s.scanlines = true;
    s.has_scanline_strength = true, s.scanline_strength = 0.25;
    s.has_fov_scale = true, s.fov_scale = 2.0;
    s.has_auto_skip_fmv = true, s.auto_skip_fmv = true;
    s.has_turbo_loads = true, s.turbo_loads = true;
    s.has_fast_boot = true, s.fast_boot = true;
    s.has_bios_hle = true, s.bios_hle = true;
    s.has_fullscreen = true, s.fullscreen = 2;
    s.has_low_latency_input = true, s.low_latency_input = false;
    s.has_render_thread = true, s.render_thread = true;
    s.has_present_thread = true, s.present_thread = true;
    s.has_frame_generation = true, s.frame_generation = true;
    s.has_vsync = true, s.vsync = -1;
    s.has_frame_interpolation = true, s.frame_interpolation = true;
    s.has_frame_interpolation_fps = true, s.frame_interpolation_fps = 120;
    s.has_skip_launcher = true, s.skip_launcher = true;
    // A quote, a backslash, control characters and a line break must be escaped inside a TOML
    // string. "[x] = #1" would be taken for a heading and a comment if the string ended too soon.
    s.has_player_name = true, s.player_name = "Ada \"the\" \\ \t\x01\x7f\xc3\xa9 [x] = #1\n";
    s.has_lobby_url = true, s.lobby_url = "ws://lobby.example/ws?a=1&b='2'";
    s.has_aspect_ratio = true, s.aspect_w = 21, s.aspect_h = 9;
    s.has_adaptive_view = true, s.adaptive_view = true;
    s.has_rewind = true, s.rewind = true;
    s.has_rewind_depth = true, s.rewind_depth = 150;
    s.has_rewind_interval = true, s.rewind_interval = 8;
    s.has_rewind_pad = true, s.rewind_pad = 0;
    s.has_save_state_menu_pad = true, s.save_state_menu_pad = 2098151;
    s.has_fast_forward_pad = true, s.fast_forward_pad = 12;
    s.has_fast_forward_toggle_pad = true, s.fast_forward_toggle_pad = 105;
    s.has_spu_hq = true, s.spu_hq = true;
    s.has_frequency = true, s.frequency = 32040;
    s.has_bios_path = true, s.bios_path = "bios dir/scph 1001.bin";
    // The ".." in the middle must come back as it went in, so neither the writer nor the reader
    // may tidy up the path.
    s.has_disc_path = true, s.disc_path = "/elsewhere/../games/disc \"one\".cue";
    s.has_disc_selected = true, s.disc_selected = 3;
    s.has_memcard_dir = true, s.memcard_dir = "../cards";
    s.has_card1 = true, s.card1 = "c1.mcd";
    s.has_card2 = true, s.card2 = "/abs/c2.mcd";
    s.has_enable1 = true, s.enable1 = false;
    s.has_enable2 = true, s.enable2 = false;
    // Names and dead zones differ from player to player, so a mixed-up index shows. Modes
    // alternate between 1 and 2 and leave out 0, which would return as 1.
    for (int n = 0; n < UserSettings::k_players; ++n) {
        s.has_device[n] = true, s.device[n] = "pad " + std::to_string(n);
        s.has_pad_mode[n] = true, s.pad_mode[n] = n % 2 ? 2 : 1;
        s.has_pad_deadzone[n] = true, s.pad_deadzone[n] = 1000 * (n + 1);
    }
    // Differs on purpose from player 1's 1000, so the line that adjusts the expected record has an
    // effect. Every player has a dead zone of its own, so the shared one read back fills in none.
    s.has_deadzone = true, s.deadzone = 4000;
    s.has_multitap = true, s.multitap = false;
    s.has_multitap_analog = true, s.multitap_analog = false;
    s.has_language = true, s.language = "pt-BR";
    s.has_timing_mode = true, s.timing_mode = "permissive";
    s.has_extra_early = true, s.extra_early = 60;
    s.has_extra_late = true, s.extra_late = 1;
    ASSERT_TRUE(save_user_settings(file(), s));

    UserSettings want = s;
    want.has_turbo_loads = false, want.turbo_loads = false;  // dropped
    want.deadzone = s.pad_deadzone[0];                      // player 1's travels as the shared one
    EXPECT_EQ(load_user_settings(file()), want) << read_text(file());
}

TEST_F(SettingsWriter, AFailedWriteLeavesTheOldFileWhole)
{
    UserSettings s;
    s.has_language = true, s.language = "fr";
    write_text(file(), "[localization]\nlanguage = \"de\"\n");
    const std::string old = read_text(file());
    {
        // The header's first line alone is 72 bytes, so a limit of 64 stops the write partway. The
        // block ends the limit object's life before the later writes.
        kv_test::FileSizeLimit full(64);
        EXPECT_FALSE(save_user_settings(file(), s));
    }
    EXPECT_EQ(read_text(file()), old);
    EXPECT_EQ(entry_count(dir.path()), 1u) << "no temporary is left behind";

    // TOML holds no bytes that are not UTF-8: a file of them would be refused
    // whole, so none is written.
    s.has_player_name = true, s.player_name = "caf\xe9";
    EXPECT_FALSE(save_user_settings(file(), s));
    // Turns the bad name off so that the next refusal can come only from the path. The bytes stay
    // in player_name, which does no harm: text whose flag is off is not written.
    s.has_player_name = false;
    s.has_disc_path = true, s.disc_path = "/games/\xff.cue";
    EXPECT_FALSE(save_user_settings(file(), s));
    EXPECT_EQ(read_text(file()), old);

    // A folder in the settings file's place; a file in its folder's place.
    fs::create_directories(dir / "taken.toml");
    write_text(dir / "plain", "x");
    // The record is valid again, so the two failures that follow come from the places written to
    // and not from the path's bytes.
    s.has_disc_path = false;
    EXPECT_FALSE(save_user_settings(dir / "taken.toml", s));
    EXPECT_FALSE(save_user_settings(dir / "plain" / "settings.toml", s));
    EXPECT_TRUE(fs::is_directory(dir / "taken.toml"));
    // settings.toml, taken.toml and plain: the refused saves have added nothing to the folder.
    EXPECT_EQ(entry_count(dir.path()), 3u);

    // A folder that does not exist yet is made.
    EXPECT_TRUE(save_user_settings(dir / "new" / "deeper" / "settings.toml", s));
    // Reading the language back shows that the file was really written, not just that its folders
    // were made.
    EXPECT_EQ(load_user_settings(dir / "new" / "deeper" / "settings.toml").language, "fr");
}

}  // namespace
