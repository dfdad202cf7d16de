// game.toml's [localization], [tamboro_timing], [timing], [audio],
// [controller] and [video] tables: what each key stores, every refusal with
// its message, and the TOML library's own errors for wrong types.
#include <gtest/gtest.h>

#include "config/config_internal.h"
#include "tests/config/config_test_util.h"

using namespace config_test;
using KestravinV4::RuntimeConfig;

namespace {


// Builds a gate array of count identical predicates; gate_of(2) holds the same inline table twice.
// Repeats are allowed, so only the number can be refused: 8 passes and 9 does not. Size and mask
// are left out and take their defaults, and the address is aligned for the default size of 4.
std::string gate_of(int count)
{
    std::string s = "[timing]\nguest_cycle_scale_gate = [";
    for (int i = 0; i < count; ++i)
        s += std::string(i ? ", " : "") + "{addr = 0x80010000, value = 1}";
    return s + "]\n";
}

TEST(RuntimeTables, EveryRefusalHasItsKeysOwnMessage)
{
    const std::string ir = " must be native, 720p, 1080p, 1440p, 4k, 5k, 8k, display, or a number of lines";
    const std::string gate = "[timing] guest_cycle_scale_gate: ";
    // One message covers three faults: misalignment, an address outside main RAM and a bad size.
    // 0x80012346 is refused because the absent size means 4 and the address leaves a remainder of
    // 2. 0x00800000 is refused because it lies just past the last RAM address, 0x7FFFFF.
    const std::string gate_place = gate + "addr must be an aligned main-RAM address and size 1, 2 or 4";
    // The value, size and mask cases use address 4, which is aligned and in RAM, so only the field
    // under test can be at fault. An address of -1 gets the 32-bit range message and not the
    // placement one. An internal_resolution of the wrong TOML type, such as 1080.0 or true, is
    // answered with the key's own message, while other keys let the library's type error through.
    // The plain number 1 is refused although "native" is stored as 1.
    const struct {
        std::string toml;
        std::string message;
    } cases[] = {
        // [tamboro_timing], [timing], [audio]
        {"[tamboro_timing]\nextra_early = 61", "[tamboro_timing] extra_early out of range (0..60): 61"},
        {"[tamboro_timing]\nextra_late = -1", "[tamboro_timing] extra_late out of range (0..60): -1"},
        {"[timing]\nguest_cycle_scale = 0", "[timing] guest_cycle_scale must be 1..64"},
        {"[timing]\nguest_cycle_scale = 65", "[timing] guest_cycle_scale must be 1..64"},
        {gate_of(9), gate + "at most 8 predicates"},
        {"[timing]\nguest_cycle_scale_gate = {addr = 0x80012346, value = 1}", gate_place},
        {"[timing]\nguest_cycle_scale_gate = {addr = 0x80012344, value = 1, size = 3}", gate_place},
        {"[timing]\nguest_cycle_scale_gate = {addr = 0x1F800000, value = 1, size = 1}", gate_place},
        {"[timing]\nguest_cycle_scale_gate = {addr = 0x00800000, value = 1}", gate_place},
        {"[timing]\nguest_cycle_scale_gate = {addr = -1, value = 1}", gate + "addr must be 0..0xFFFFFFFF"},
        {"[timing]\nguest_cycle_scale_gate = {addr = 4, value = 0x100000000}", gate + "value must be 0..0xFFFFFFFF"},
        {"[timing]\nguest_cycle_scale_gate = {addr = 4, value = 1, size = -4}", gate + "size must be 0..0xFFFFFFFF"},
        {"[timing]\nguest_cycle_scale_gate = {addr = 4, value = 1, mask = -1}", gate + "mask must be 0..0xFFFFFFFF"},
        {"[audio]\nbuffer_ms = 29", "[audio] buffer_ms out of range (30..500): 29"},
        {"[audio]\nbuffer_ms = 501", "[audio] buffer_ms out of range (30..500): 501"},
        // [controller]
        {"[controller]\np1_mode = \"hybrid\"",
         "[controller] pad mode \"hybrid\" is not selectable. Hybrid is a game-owned mod policy, not a game.toml "
         "value. Use \"analog\" or \"digital\" here."},
        {"[controller]\ndefault_mode = \"HyBrid\"",
         "[controller] pad mode \"hybrid\" is not selectable. Hybrid is a game-owned mod policy, not a game.toml "
         "value. Use \"analog\" or \"digital\" here."},
        {"[controller]\ndeadzone = 32768", "[controller] deadzone out of range (0..32767): 32768"},
        {"[controller]\nanti_deadzone = -1", "[controller] anti_deadzone out of range (0..32767): -1"},
        {"[controller]\nmultitap_port = 0", "[controller] multitap_port must be 1 or 2, got 0"},
        {"[controller]\nmultitap_port = 3", "[controller] multitap_port must be 1 or 2, got 3"},
        {"[controller]\ndirect_shortcut = \"Rewind\"\ndirect_shortcut_button = \"a\"",
         "[controller] direct_shortcut must be rewind, save_state_menu, fast_forward or fast_forward_toggle, got "
         "'Rewind'"},
        {"[controller]\ndirect_shortcut = \"rewind\"", "[controller] direct_shortcut needs direct_shortcut_button"},
        // [video]
        {"[video]\nsupersampling = 33", "[video] supersampling out of range (1..32): 33"},
        {"[video]\ndepth24_trailing_margin = 65", "[video] depth24_trailing_margin out of range (0..64): 65"},
        {"[video]\ninternal_resolution = 1", "[video] internal_resolution" + ir},
        {"[video]\ninternal_resolution = \"1\"", "[video] internal_resolution" + ir},
        {"[video]\ninternal_resolution = 8641", "[video] internal_resolution" + ir},
        {"[video]\ninternal_resolution = \"8641\"", "[video] internal_resolution" + ir},
        {"[video]\ninternal_resolution = 1080.0", "[video] internal_resolution" + ir},
        {"[video]\ninternal_resolution = true", "[video] internal_resolution" + ir},
        {"[video]\ninternal_resolution = \"4K \"", "[video] internal_resolution" + ir},
        {"[video]\ndynamic_resolution_min = [720]", "[video] dynamic_resolution_min" + ir},
        {"[video]\nresolution_reference_lines = 119",
         "[video] resolution_reference_lines out of range (120..1024): 119"},
        {"[video]\nwindow_width = 7681", "[video] window_width out of range (640..7680): 7681"},
        {"[video]\nwindow_width = 0", "[video] window_width out of range (640..7680): 0"},
        {"[video]\nantialiasing_mode = \"FXAA\"",
         "[video] antialiasing_mode must be \"off\", \"fxaa\" or \"fxaa_hq\": FXAA"},
        {"[video]\nbloom = 2.5", "[video] bloom out of range (0.0..2.0): 2.5"},
        {"[video]\nbloom = -0.1", "[video] bloom out of range (0.0..2.0): -0.1"},
        {"[video]\nbloom = nan", "[video] bloom out of range (0.0..2.0): nan"},
        {"[video]\nsupersample = 4.5", "[video] supersample out of range (1.0..4.0): 4.5"},
        {"[video]\nsupersample = 0.5", "[video] supersample out of range (1.0..4.0): 0.5"},
        {"[video]\ntexture_filtering = \"trilinear\"",
         "[video] texture_filtering must be \"nearest\", \"bilinear\" or \"xbr\": trilinear"},
        {"[video]\nfmv_filter = \"Sharp\"",
         "[video] fmv_filter must be \"nearest\", \"bilinear\", \"sharp\" or \"bicubic\": Sharp"},
        {"[video]\nrenderer = \"OpenGL\"", "[video] renderer must be \"software\", \"opengl\" or \"vulkan\": OpenGL"},
        {"[video]\ntexture_lod = \"on\"", "[video] texture_lod must be \"off\" or \"mipmap\": on"},
        {"[video]\nanisotropic_filtering = 17", "[video] anisotropic_filtering must be 1..16: 17"},
        {"[video]\nanisotropic_filtering = 0", "[video] anisotropic_filtering must be 1..16: 0"},
        {"[video]\ndithering = \"On\"", "[video] dithering must be \"on\", \"fine\" or \"off\": On"},
        {"[video]\npgxp_seam = \"thin\"", "[video] pgxp_seam must be \"off\", \"fine\" or \"wide\""},
        {"[video]\ncrt_filter = \"pvm\"", "[video] crt_filter must be \"raw\"|\"crt\"|\"composite\"|\"trinitron\": pvm"},
        {"[video]\nfmv_skip_no_xa_hold = 3", "[video] fmv_skip_no_xa_hold must be between 4 and 3600 vblanks"},
        {"[video]\nfmv_skip_no_xa_hold = 3601", "[video] fmv_skip_no_xa_hold must be between 4 and 3600 vblanks"},
        {"[video]\nframe_generation_method = \"warp\"",
         "[video] frame_generation_method must be \"redraw\"|\"reprojection\": warp"},
        {"[video]\nvsync = \"Off\"", "[video] vsync must be \"on\"|\"off\"|\"immediate\"|\"adaptive\"|\"vrr\": Off"},
        {"[video]\nframe_interpolation_fps = 89", "[video] frame_interpolation_fps must be 0 (display) or >= 90"},
        {"[video]\nframe_interpolation_fps = 1", "[video] frame_interpolation_fps must be 0 (display) or >= 90"},
        {"[video]\nframe_interpolation_fps = -5", "[video] frame_interpolation_fps must be 0 (display) or >= 90"},
        {"[video]\naspect_ratio = \"16:9:1\"",
         "[video] aspect_ratio must be \"W:H\", no narrower than 4:3 and no wider than 32:9 (e.g. \"4:3\", "
         "\"16:9\"): 16:9:1"},
        {"[video]\naspect_ratio = \"1:1\"",
         "[video] aspect_ratio must be \"W:H\", no narrower than 4:3 and no wider than 32:9 (e.g. \"4:3\", "
         "\"16:9\"): 1:1"},
    };
    // Case handling differs by key, and the messages show it: a pad mode is lowered first, so
    // "HyBrid" is reported as "hybrid", while "FXAA", "OpenGL", "On" and "Off" are refused because
    // those keys want the exact spelling. NaN needs its own bloom case because it compares false
    // with both limits, so a check for below or above would let it through.
    for (const auto& c : cases)
        EXPECT_EQ(runtime_error_of([&] { runtime_of(c.toml); }), c.message) << c.toml;
}

TEST(RuntimeTables, WrongTomlTypesEndTheReadWithTheLibrarysOwnError)
{
    // An integer is fine where a fractional number is wanted, but not the reverse: supersampling =
    // 2.0 fails although its value is whole. Text and booleans are never taken as numbers. The
    // shortcut button case must also name a shortcut, since the button is not read without one and
    // its wrong type would go unnoticed. An empty array is no substitute for a table, as the last
    // entry shows.
    for (const char* text : {
             "[localization]\nlanguages = [3]",
             "[tamboro_timing]\nmode = 1",
             "[timing]\nguest_cycle_scale = 2.0",
             "[timing]\nguest_cycle_scale_gate = 5",
             "[timing]\nguest_cycle_scale_gate = [7]",
             "[audio]\nspu_hq = \"yes\"",
             "[controller]\np1_analog = 1",
             "[controller]\ndirect_shortcut = \"rewind\"\ndirect_shortcut_button = 4",
             "[video]\nrenderer = 1",
             "[video]\nbloom = \"1\"",
             "[video]\npgxp_tolerance = \"0.5\"",
             "[video]\nscanline_strength = false",
             "[video]\nsupersampling = 2.0",
             "audio = 2",
             "controller = []",
         }) {
        SCOPED_TRACE(text);
        EXPECT_THROW(runtime_of(text), toml::type_error);
    }
    // A required key of a gate predicate is the library's lookup error.
    EXPECT_THROW(runtime_of("[timing]\nguest_cycle_scale_gate = {addr = 4}"), std::out_of_range);
}

TEST(RuntimeTables, LocalizationKeepsTheLastLanguageAndTheOptionsThatHaveACode)
{
    // Keys in a TOML table have no order, so it is the parser reading default after language that
    // makes "ja" win, not the order of the lines here.
    const RuntimeConfig rc = runtime_of(
        "[localization]\nlanguage = \"en\"\ndefault = \"ja\"\n"
        "languages = [{code = \"en\", label = \"English\"}, {code = \"ja\"}, {label = \"X\"}, {code = \"\"}]\n");
    EXPECT_EQ(rc.language, "ja");
    // Four options go in and two come out: the one without a code and the one with an empty code
    // are dropped silently. ASSERT guards the indexing below.
    ASSERT_EQ(rc.languages.size(), 2u);
    EXPECT_EQ(rc.languages[0], (RuntimeConfig::LanguageOption{"en", "English"}));
    // An option without a label shows its code instead.
    EXPECT_EQ(rc.languages[1], (RuntimeConfig::LanguageOption{"ja", "ja"}));
    // A languages value that is not an array counts as no list at all, whereas an array holding a
    // wrong element, such as [3], ends in a type error.
    EXPECT_TRUE(runtime_of("[localization]\nlanguages = \"en\"").languages.empty());
    EXPECT_TRUE(runtime_of("[localization]\nlanguages = []").languages.empty());
    // [runtime] has the last word on the language.
    EXPECT_EQ(runtime_of("[localization]\nlanguage = \"fr\"\n[runtime]\nlanguage = \"de\"").language, "de");
    // With no language key in [runtime], the value from [localization] must survive and not be
    // reset to the default "en".
    EXPECT_EQ(runtime_of("[localization]\nlanguage = \"fr\"").language, "fr");
}

TEST(RuntimeTables, TimingTamboroAndAudioStoreTheirValues)
{
    const RuntimeConfig empty = runtime_of("[tamboro_timing]\n");
    // The bare table header is enough to set the flag, even though no key follows and the mode
    // keeps its default.
    EXPECT_TRUE(empty.has_tamboro_timing);
    EXPECT_EQ(empty.tamboro_mode, "stock");
    const RuntimeConfig t = runtime_of("[tamboro_timing]\nmode = \"SLOW\"\nextra_early = 60\nextra_late = 0\n"
                                       "[timing]\nguest_cycle_scale = 64\nguest_cycle_scale_gated = true\n"
                                       "[audio]\nbuffer_ms = 30\nspu_hq = true\n");
    // The mode is stored in lower case, so code that compares it needs only one spelling.
    EXPECT_EQ(t.tamboro_mode, "slow");
    EXPECT_EQ(t.tamboro_extra_early, 60);
    EXPECT_EQ(t.guest_cycle_scale, 64);
    EXPECT_TRUE(t.guest_cycle_scale_gated);
    EXPECT_EQ(t.buffer_ms, 30);
    EXPECT_TRUE(t.spu_hq);
    // Together with the 30 above, this shows that both ends of the range 30..500 are allowed.
    EXPECT_EQ(runtime_of("[audio]\nbuffer_ms = 500").buffer_ms, 500);

    using Pred = RuntimeConfig::GuestCycleScaleGatePred;
    // A single inline table is taken as a list of one. The absent size becomes 4 and the absent
    // mask has all 32 bits set.
    EXPECT_EQ(runtime_of("[timing]\nguest_cycle_scale_gate = {addr = 0x80012344, value = 1}").guest_cycle_scale_gate,
              (std::vector<Pred>{{0x80012344u, 4, 0xFFFFFFFFu, 1}}));
    // 0x80012346 is refused at size 4 but valid at size 2, and an odd address is valid at size 1,
    // so alignment is judged against the predicate's own size. Addresses keep their segment bits,
    // and an unknown key such as extra is ignored.
    EXPECT_EQ(runtime_of("[timing]\nguest_cycle_scale_gate = [{addr = 0x80012346, value = 2, size = 2, mask = 0xFF},"
                         " {addr = 0xA01FFFFF, value = 3, size = 1, extra = 9}]")
                  .guest_cycle_scale_gate,
              (std::vector<Pred>{{0x80012346u, 2, 0xFFu, 2}, {0xA01FFFFFu, 1, 0xFFFFFFFFu, 3}}));
    // An empty list is valid and simply means no predicates, unlike an empty warm route list.
    EXPECT_TRUE(runtime_of("[timing]\nguest_cycle_scale_gate = []").guest_cycle_scale_gate.empty());
    EXPECT_EQ(runtime_of(gate_of(8)).guest_cycle_scale_gate.size(), 8u);
}

TEST(RuntimeTables, ControllerModesApplyInListOrderAndDevicesNeedText)
{
    // default_analog = false sets both pads to 2, digital, and p1_mode then puts the first pad
    // back to 1, analog. The second pad keeps the 2, which shows that a later key overrides only
    // the pad it names.
    const RuntimeConfig a = runtime_of("[controller]\ndefault_analog = false\np1_mode = \"analog\"\n");
    EXPECT_TRUE(a.has_pad_modes);
    EXPECT_EQ(a.p1_mode, 1);
    EXPECT_EQ(a.p2_mode, 2);
    EXPECT_EQ(runtime_of("[controller]\np2_mode = \"Digital\"").p2_mode, 2);
    // Text that is no known mode is not refused but counts as analog: default_analog gives 2, then
    // "foo" turns it into 1. Only "hybrid" is an error.
    EXPECT_EQ(runtime_of("[controller]\ndefault_analog = false\np2_mode = \"foo\"").p2_mode, 1);
    // p1_analog first gives 2, then default_mode replaces it with 1, so the general key beats the
    // specific one here because it is applied later.
    EXPECT_EQ(runtime_of("[controller]\np1_analog = false\ndefault_mode = \"analog\"").p1_mode, 1)
        << "default_mode comes after the analog switches";

    // Both dead zones sit on their upper limit, and several switches are written as false so that
    // their has_ flags can be told from their values.
    const RuntimeConfig d = runtime_of("[controller]\np1_device = \"\"\np2_device = \"pad2\"\nlock_mode = true\n"
                                       "lock_device = true\ndeadzone = 32767\nanti_deadzone = 32767\n"
                                       "multitap_port = 2\nmultitap = false\nmultitap_analog = false\n"
                                       "legacy_pad_config = true\ndirect_shortcut_button = \"x\"\n");
    EXPECT_EQ(d.p1_device, "");
    // An empty device name leaves the flag unset, so it reads the same as a key that was never
    // written.
    EXPECT_FALSE(d.has_p1_device);
    EXPECT_EQ(d.p2_device, "pad2");
    EXPECT_TRUE(d.has_p2_device);
    EXPECT_TRUE(d.lock_mode && d.lock_device && d.legacy_pad_config);
    // multitap and multitap_analog are false in the document, yet their flags are set, because the
    // flags report presence.
    EXPECT_TRUE(d.has_deadzone && d.has_anti_deadzone && d.has_multitap_port && d.has_multitap &&
                d.has_multitap_analog);
    EXPECT_EQ(d.deadzone, 32767);
    EXPECT_EQ(d.anti_deadzone, 32767);
    EXPECT_EQ(d.multitap_port, 2);
    EXPECT_FALSE(d.multitap || d.multitap_analog);
    // The pairing is one-sided: a button without a shortcut is ignored, while a shortcut without a
    // button is refused.
    EXPECT_EQ(d.direct_shortcut_button, "") << "the button is read only with its shortcut";
    const RuntimeConfig s =
        runtime_of("[controller]\ndirect_shortcut = \"fast_forward\"\ndirect_shortcut_button = \"r2\"");
    EXPECT_EQ(s.direct_shortcut, "fast_forward");
    EXPECT_EQ(s.direct_shortcut_button, "r2");
}

TEST(RuntimeTables, VideoKeysStoreTheirCodesAndConvertedNumbers)
{
    // One document sets many keys at once, so each must be read without disturbing its neighbours.
    // Several values sit on a limit that must be accepted, such as 32 for supersampling, 1024 for
    // the reference lines, 640 for the window width and 3600 for the hold.
    const RuntimeConfig v = runtime_of(
        "[video]\nsupersampling = 32\ndepth24_trailing_margin = 0\ninternal_resolution = \"1080P\"\n"
        "dynamic_resolution = true\nresolution_reference_lines = 1024\nwindow_width = 640\nantialiasing = false\n"
        "antialiasing_mode = \"fxaa_hq\"\nbloom = 2\npost_shader = \"shaders/crt.glsl\"\nsupersample = 1.25\n"
        "texture_filtering = \"xbr\"\nfmv_filter = \"bicubic\"\nrenderer = \"software\"\noffer_vulkan = true\n"
        "pgxp_tolerance = 2\npgxp_position_fallback = false\ntexture_lod = \"mipmap\"\n"
        "anisotropic_filtering = 16\ndithering = \"scaled\"\npgxp_depth_threshold = 100\npgxp_seam = \"wide\"\n"
        "crt_filter = \"trinitron\"\nscanline_strength = 3\nfmv_skip_total_table = 0x100000005\n"
        "fmv_skip_no_xa_hold = 3600\nframe_generation_method = \"reprojection\"\nvsync = \"adaptive\"\n"
        "frame_interpolation_fps = 90\naspect_ratio = \"16:9\"\n");
    EXPECT_EQ(v.supersampling, 32);
    EXPECT_EQ(v.depth24_trailing_margin, 0);
    EXPECT_EQ(v.internal_resolution, 1080);
    EXPECT_TRUE(v.dynamic_resolution);
    EXPECT_EQ(v.dynamic_resolution_min, 720) << "kept when absent, also with dynamic resolution on";
    EXPECT_EQ(v.resolution_reference_lines, 1024);
    EXPECT_EQ(v.window_width, 640);
    EXPECT_FALSE(v.antialiasing);
    // The mode is stored even though antialiasing is false; the two keys are read independently.
    EXPECT_EQ(v.antialiasing_mode, 2);
    // An integer is accepted for a fractional key, and 2 is the highest bloom allowed. The value
    // is exact in a float, so comparing for equality is sound.
    EXPECT_EQ(v.bloom, 2.0f);
    EXPECT_EQ(v.post_shader, k_root / "shaders/crt.glsl");
    // The factor is kept as an integer in thousandths, so 1.25 becomes 1250.
    EXPECT_EQ(v.supersample_milli, 1250);
    // The code is not the position in the refusal message's list: "xbr" is named third there but
    // stored as 3, not 2.
    EXPECT_EQ(v.texture_filtering, 3);
    EXPECT_EQ(v.fmv_filter, 3);
    EXPECT_EQ(v.renderer, 0);
    EXPECT_TRUE(v.offer_vulkan);
    EXPECT_EQ(v.pgxp_tolerance, 2.0);
    EXPECT_TRUE(v.has_pgxp_tolerance);
    EXPECT_FALSE(v.pgxp_position_fallback);
    EXPECT_TRUE(v.has_pgxp_position_fallback);
    EXPECT_EQ(v.texture_lod, 1);
    EXPECT_EQ(v.anisotropic_filtering, 16);
    // "scaled" is another spelling of "on" and gives the same code, although the refusal message
    // does not list it.
    EXPECT_EQ(v.dithering, 1);
    EXPECT_EQ(v.pgxp_depth_threshold, 100.0);
    EXPECT_EQ(v.pgxp_seam, 2);
    EXPECT_EQ(v.crt_filter, 3);
    // An out-of-range scanline strength is clamped and not refused: 3 becomes 1.0 here and -2
    // becomes 0.0 further down. Bloom, in contrast, is refused outside its range.
    EXPECT_EQ(v.scanline_strength, 1.0);
    EXPECT_EQ(v.fmv_skip_total_table, 5) << "kept as its low 32 bits";
    EXPECT_EQ(v.fmv_skip_no_xa_hold, 3600);
    EXPECT_EQ(v.frame_generation_method, 1);
    // The stored vsync is signed: adaptive is -1, immediate 0, plain vsync 1 and vrr 2. Code that
    // tests it as a plain yes or no would mix these up.
    EXPECT_EQ(v.vsync, -1);
    EXPECT_EQ(v.frame_interpolation_fps, 90);
    EXPECT_EQ(v.aspect_w, 16);
    EXPECT_EQ(v.aspect_h, 9);

    // Resolutions, numbers and choices with more than one spelling.
    const struct {
        std::string toml;
        int32_t RuntimeConfig::*member;
        int32_t want;
    } ints[] = {
        {"internal_resolution = 1080", &RuntimeConfig::internal_resolution, 1080},
        {"internal_resolution = \"1080\"", &RuntimeConfig::internal_resolution, 1080},
        {"internal_resolution = \"native\"", &RuntimeConfig::internal_resolution, 1},
        {"internal_resolution = \"Display\"", &RuntimeConfig::internal_resolution, -1},
        {"internal_resolution = 8640", &RuntimeConfig::internal_resolution, 8640},
        {"internal_resolution = \"8640\"", &RuntimeConfig::internal_resolution, 8640},
        {"dynamic_resolution_min = \"4k\"", &RuntimeConfig::dynamic_resolution_min, 2160},
        {"supersample = 1", &RuntimeConfig::supersample_milli, 1000},
        {"supersample = 1.2345", &RuntimeConfig::supersample_milli, 1235},
        {"supersample = 1.0004", &RuntimeConfig::supersample_milli, 1000},
        {"supersample = 4.0", &RuntimeConfig::supersample_milli, 4000},
        {"dithering = \"on\"", &RuntimeConfig::dithering, 1},
        {"dithering = \"fine\"", &RuntimeConfig::dithering, 2},
        {"dithering = \"off\"", &RuntimeConfig::dithering, 0},
        {"vsync = \"vrr\"", &RuntimeConfig::vsync, 2},
        {"vsync = \"immediate\"", &RuntimeConfig::vsync, 0},
        {"vsync = \"vsync\"", &RuntimeConfig::vsync, 1},
        {"frame_interpolation_fps = 0", &RuntimeConfig::frame_interpolation_fps, 0},
        {"fmv_skip_no_xa_hold = 4", &RuntimeConfig::fmv_skip_no_xa_hold, 4},
        {"anisotropic_filtering = 1", &RuntimeConfig::anisotropic_filtering, 1},
    };
    for (const auto& c : ints)
        EXPECT_EQ(runtime_of("[video]\n" + c.toml).*c.member, c.want) << c.toml;
    EXPECT_EQ(runtime_of("[video]\nscanline_strength = -2").scanline_strength, 0.0);
    EXPECT_EQ(runtime_of("[video]\nbloom = 0.0").bloom, 0.0f);
    // An empty path must stay empty; joining it to the project root would name a directory as the
    // shader.
    EXPECT_EQ(runtime_of("[video]\npost_shader = \"\"").post_shader, fs::path());
    EXPECT_EQ(runtime_of("[video]\npost_shader = \"/abs/fx.glsl\"").post_shader, fs::path("/abs/fx.glsl"));
    // Both ends of the allowed range, 4:3 and 32:9, are included.
    for (const char* ratio : {"21:9", "32:9", "4:3"})
        EXPECT_NO_THROW(runtime_of(std::string("[video]\naspect_ratio = \"") + ratio + "\"")) << ratio;
}

}  // namespace
