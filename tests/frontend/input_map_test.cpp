// The gamepad mapping and input.ini: the default file written where none is
// and read back into the same maps, source lists with their case, signs and
// dropped items, comments inside values, device sections before and after
// [mapping], enabled switched off, the dead zone's clamp, and files that
// are not what they should be.
#include <gtest/gtest.h>

#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "frontend/input/input_files.h"
#include "frontend/input/input_map.h"
#include "frontend/input/keybinds.h"
#include "tests/support/scratch_dir.h"

namespace fs = std::filesystem;
using Sources = std::vector<ControllerSource>;

namespace {

constexpr ControllerSource button(uint32_t b) { return {k_source_button, b}; }
constexpr ControllerSource plus(uint32_t a) { return {k_source_axis_positive, a}; }
constexpr ControllerSource minus(uint32_t a) { return {k_source_axis_negative, a}; }

std::string read_text(const fs::path& p)
{
    std::ifstream f(p, std::ios::binary);
    std::stringstream s;
    s << f.rdbuf();
    return s.str();
}

void write_text(const fs::path& p, const std::string& text) { std::ofstream(p, std::ios::binary) << text; }

const PsxButtonMap& entry(const ControllerMap& map, const char* name)
{
    for (const PsxButtonMap& e : map)
        if (std::string(e.name) == name)
            return e;
    ADD_FAILURE() << "no entry " << name;
    return map[0];
}

class InputIni : public ::testing::Test {
protected:
    void SetUp() override { controller_deadzone = 3277; }
    // Loads the text as input.ini (keybinds.ini lands beside it).
    void load(const std::string& text)
    {
        write_text(ini(), text);
        ::testing::internal::CaptureStdout();
        load_input_config_file(ini());
        ::testing::internal::GetCapturedStdout();
    }
    fs::path ini() const { return dir / "input.ini"; }
    kv_test::ScratchDir dir{"kv_input_"};
};

}  // namespace

TEST(SourceList, ItemsAreTrimmedLowercasedAndSignedAsTheSyntaxSays)
{
    const struct {
        const char* text;
        Sources want;
    } cases[] = {
        // The unsigned stick axis and none are dropped; case does not matter.
        {"a, B, none, lefty", {button(0), button(1)}},
        // A trigger's negative half, which a trigger never reaches.
        {"lefttrigger-", {minus(k_axis_left_trigger)}},
        {"RT", {plus(k_axis_right_trigger)}},
        // A named stick half ignores its sign; a button strips it.
        {"lsleft+", {minus(k_axis_left_x)}},
        {"rsdown", {plus(k_axis_right_y)}},
        {"start+, dpadup-", {button(6), button(11)}},
        {"leftx-, righty+", {minus(k_axis_left_x), plus(k_axis_right_y)}},
        // SDL's own names.
        {"paddle1, touchpad", {button(16), button(20)}},
        // One character never has a direction; "+" names nothing.
        {"+, -, x", {button(2)}},
        // Only an ASCII sign after a word character counts.
        {"lefty\xe2\x88\x92, lefty -", {}},
        // Unknown, empty and disabled items are skipped; duplicates stay.
        {"bogus,, disabled, a, a", {button(0), button(0)}},
        {"", {}},
    };
    for (const auto& c : cases)
        EXPECT_EQ(parse_source_list(c.text), c.want) << c.text;
}

TEST(SourceList, ApplyReplacesTheWholeListOfTheExactName)
{
    ControllerMap map = controller_map;
    apply_sources_to_map(map, "cross", "b, y");
    EXPECT_EQ(entry(map, "cross").sources, (Sources{button(1), button(3)}));
    const ControllerMap before = map;
    apply_sources_to_map(map, "Cross", "a");  // names are exact
    apply_sources_to_map(map, "nothing", "a");
    for (int i = 0; i < k_map_inputs; i++)
        EXPECT_EQ(map[i].sources, before[i].sources) << map[i].name;
}

TEST_F(InputIni, AMissingFileIsWrittenWithTheDefaultTextAndReadsBackIntoTheSameMaps)
{
    ::testing::internal::CaptureStdout();
    load_input_config_file(ini());
    ::testing::internal::GetCapturedStdout();
    const std::string text = read_text(ini());
    EXPECT_EQ(text, k_input_ini_default_text);
    EXPECT_EQ(text.size(), 872u);
    EXPECT_TRUE(fs::exists(dir / "keybinds.ini"));
    // No temporary is left beside them.
    int files = 0;
    for ([[maybe_unused]] const auto& f : fs::directory_iterator(dir.path()))
        files++;
    EXPECT_EQ(files, 2);

    const ControllerMap defaults = controller_map;
    EXPECT_EQ(entry(defaults, "cross").sources, Sources{button(0)});
    EXPECT_EQ(entry(defaults, "l2").sources, Sources{plus(k_axis_left_trigger)});
    EXPECT_EQ(entry(defaults, "ls_up").sources, Sources{minus(k_axis_left_y)});
    EXPECT_EQ(entry(defaults, "rs_right").sources, Sources{plus(k_axis_right_x)});
    // Read back: the same maps, and the file is left as it was.
    load(text);
    for (int i = 0; i < k_map_inputs; i++)
        EXPECT_EQ(controller_map[i].sources, defaults[i].sources) << controller_map[i].name;
    EXPECT_TRUE(controller_maps_by_guid.empty());
    EXPECT_EQ(controller_deadzone, 3277);
    EXPECT_EQ(read_text(ini()), text);
}

TEST_F(InputIni, CommentsCutValuesAndLinesOutsideASectionDoNothing)
{
    load("cross = b\n"  // before any section
         "[mapping]\n"
         "circle = x ; the west button\n"
         "square = y# the north one\n"
         "  TRIANGLE   =   A , b  \n"
         "l1 = \n"
         "nonsense line\n"
         "unknown = a\n"
         "[elsewhere]\n"
         "r1 = a\n");
    EXPECT_EQ(entry(controller_map, "cross").sources, Sources{button(0)});
    EXPECT_EQ(entry(controller_map, "circle").sources, Sources{button(2)});
    EXPECT_EQ(entry(controller_map, "square").sources, Sources{button(3)});
    EXPECT_EQ(entry(controller_map, "triangle").sources, (Sources{button(0), button(1)}));
    // An empty value leaves the input with no source at all.
    EXPECT_TRUE(entry(controller_map, "l1").sources.empty());
    EXPECT_EQ(entry(controller_map, "r1").sources, Sources{button(10)});
}

TEST_F(InputIni, ADeviceSectionInheritsTheMappingOverridesReadBeforeIt)
{
    const std::string before = "00000000000000000000000000000001", after = "00000000000000000000000000000002";
    load("[mapping." + before + "]\n"
         "circle = y\n"
         "[mapping]\n"
         "cross = x\n"
         "[Mapping.00000000000000000000000000000002]\n"  // the whole name is lowercased
         "circle = a\n"
         "[controller]\n"
         "square = a\n");  // a header ends the device section
    ASSERT_EQ(controller_maps_by_guid.size(), 2u);
    const ControllerMap& first = controller_maps_by_guid.at(before);
    const ControllerMap& second = controller_maps_by_guid.at(after);
    EXPECT_EQ(entry(first, "cross").sources, Sources{button(0)});
    EXPECT_EQ(entry(first, "circle").sources, Sources{button(3)});
    EXPECT_EQ(entry(second, "cross").sources, Sources{button(2)});
    EXPECT_EQ(entry(second, "circle").sources, Sources{button(0)});
    EXPECT_EQ(entry(second, "square").sources, Sources{button(2)});
    EXPECT_EQ(entry(controller_map, "circle").sources, Sources{button(1)});

    PlayerInput p;
    EXPECT_EQ(&controller_map_for(p), &controller_map);
    std::snprintf(p.guid, sizeof p.guid, "%s", after.c_str());
    EXPECT_EQ(&controller_map_for(p), &second);
    std::snprintf(p.guid, sizeof p.guid, "%s", "ffffffffffffffffffffffffffffffff");
    EXPECT_EQ(&controller_map_for(p), &controller_map);
}

TEST_F(InputIni, EnabledOffEmptiesEveryMapAndOtherWordsLeaveItOn)
{
    const struct {
        const char* value;
        bool enabled;
    } cases[] = {{"OFF", false}, {"no", false}, {"0", false}, {"False", false},
                 {"maybe", true}, {"", true},   {"on", true}};
    for (const auto& c : cases) {
        load(std::string("[mapping.abc]\ncross = b\n[controller]\nenabled = ") + c.value + "\n");
        EXPECT_EQ(entry(controller_map, "start").sources.empty(), !c.enabled) << c.value;
        EXPECT_EQ(entry(controller_maps_by_guid.at("abc"), "cross").sources.empty(), !c.enabled) << c.value;
    }
    // The last word wins.
    load("[controller]\nenabled = off\nenabled = yes\n");
    EXPECT_FALSE(entry(controller_map, "start").sources.empty());
}

TEST_F(InputIni, TheDeadzoneIsReadAsALeadingNumberAndClamped)
{
    const struct {
        const char* value;
        int32_t want;
    } cases[] = {{"5000", 5000},   {"99999", 32767}, {"-20", 0},
                 {"1200abc", 1200}, {"abc", 0},      {"99999999999999999999999", 32767}};
    for (const auto& c : cases) {
        load(std::string("[controller]\ndeadzone = ") + c.value + "\n");
        EXPECT_EQ(controller_deadzone, c.want) << c.value;
    }
}

TEST_F(InputIni, LongLinesOddBytesAndLongGuidsAreReadWithoutHarm)
{
    const std::string long_guid(300, 'f');
    load("[mapping]\n"
         "cross = " + std::string(400, ' ') + "b" + std::string(400, ',') + "\n"
         "\xff\xfe = a\n"
         "circle = \xc3\x28, y\n"
         "[mapping." + long_guid + "]\n"
         "square = a\n"
         "[\xe2\x82\xac]\nsquare = b\n");
    EXPECT_EQ(entry(controller_map, "cross").sources, Sources{button(1)});
    EXPECT_EQ(entry(controller_map, "circle").sources, Sources{button(3)});
    EXPECT_EQ(entry(controller_map, "square").sources, Sources{button(2)});
    ASSERT_EQ(controller_maps_by_guid.count(long_guid), 1u);
    EXPECT_EQ(entry(controller_maps_by_guid.at(long_guid), "square").sources, Sources{button(0)});
    // A player's GUID field holds 39 characters: such a map is never its own.
    PlayerInput p;
    std::snprintf(p.guid, sizeof p.guid, "%s", long_guid.c_str());
    EXPECT_EQ(&controller_map_for(p), &controller_map);
}

TEST_F(InputIni, AnUnreadableFileLeavesTheDefaults)
{
    fs::create_directory(ini());  // exists, reads nothing
    load_input_config_file(ini());
    EXPECT_EQ(entry(controller_map, "cross").sources, Sources{button(0)});
    EXPECT_TRUE(fs::is_directory(ini()));
}

TEST(InputFiles, AFailedReplaceLeavesTheOldFileWhole)
{
    kv_test::ScratchDir dir{"kv_input_"};
    const fs::path file = dir / "keybinds.ini";
    write_text(file, "old text\n");
    EXPECT_TRUE(input_file_replace(file.string(), "new text\n"));
    EXPECT_EQ(read_text(file), "new text\n");
    // The rename cannot replace a directory: the write fails and nothing
    // but the directory remains.
    const fs::path folder = dir / "folder";
    fs::create_directory(folder);
    EXPECT_FALSE(input_file_replace(folder.string(), "text"));
    EXPECT_TRUE(fs::is_directory(folder));
    EXPECT_EQ(std::distance(fs::directory_iterator(dir.path()), fs::directory_iterator()), 2);
    EXPECT_FALSE(input_file_replace((dir / "missing" / "input.ini").string(), "text"));
}
