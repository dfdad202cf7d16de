// The port settings file: its line format, the number reader and the export
// into the environment.
#include <gtest/gtest.h>

#include <cstdlib>
#include <string>

#include "frontend/port_settings.h"
#include "tests/support/scratch_dir.h"

namespace {

// Variables the export may set; each test starts with none of them.
const char* const k_vars[] = {"PS1_TOLVANE_FILL_SCREEN", "PS1_TOLVANE_OUTPUT_ASPECT", "PS1_TOLVANE_WINDOW_WIDTH",
                              "PS1_TOLVANE_WINDOW_HEIGHT", "PS1_TOLVANE_REFRESH_HZ", "PSX_INTERNAL_RESOLUTION",
                              "PSX_AA_MODE", "PSX_POST_SHADER", "PS1_TOLVANE_TEST_ORIGINAL", "PSX_VSYNC"};

// Fixture around the global tolvane_port, which outlives each test. Nothing here clears its
// values, so every test loads a file first, and a load replaces what the last one left.
class PortSettings : public ::testing::Test {
protected:
    void SetUp() override
    {
        for (const char* v : k_vars)
            unsetenv(v);
    }
    // Clears the variables again, so what a test or the export has set does not reach later tests
    // in the same process.
    void TearDown() override { SetUp(); }

    // Writes the text byte for byte, so carriage returns and a byte-order mark reach the reader as
    // given.
    void load(const std::string& text)
    {
        kv_test::write_file(dir / "tolvane-port.ini", std::vector<uint8_t>(text.begin(), text.end()));
        tolvane_port.load(dir / "tolvane-port.ini");
    }
    // Maps a null result to a marker text, which keeps an unset variable distinct from one set to
    // an empty string.
    static std::string env(const char* name)
    {
        const char* v = std::getenv(name);
        return v ? v : "<unset>";
    }

    kv_test::ScratchDir dir;
};

}  // namespace

TEST_F(PortSettings, LinesAreStoredExactlyAsWritten)
{
    // Eight lines give four entries: the comment, the line with an empty key and the one without
    // an equals sign add none, and the two vsync lines share one.
    load("\xEF\xBB\xBFwidth=1\r\n# comment=1\naa = fxaa\nrefresh=\n=x\nno equals\nvsync=0\nvsync=1\n");
    EXPECT_EQ(tolvane_port.values.size(), 4u);
    EXPECT_EQ(tolvane_port.get("\xEF\xBB\xBFwidth", "?"), "1") << "a byte-order mark stays in the first key";
    EXPECT_EQ(tolvane_port.get("width", "?"), "?");
    EXPECT_EQ(tolvane_port.get("aa ", "?"), " fxaa");
    EXPECT_EQ(tolvane_port.get("aa", "?"), "?");
    EXPECT_EQ(tolvane_port.get("refresh", "?"), "") << "an empty value is not the fallback";
    EXPECT_EQ(tolvane_port.get("vsync", "?"), "1") << "a later line replaces an earlier one";

    // Loading a file that does not exist empties the map instead of keeping the old entries.
    tolvane_port.load(dir / "missing.ini");
    EXPECT_TRUE(tolvane_port.values.empty());
}

TEST_F(PortSettings, NumberAcceptsOnlyWholeIntegersInRange)
{
    // The accepted range runs from -1 to 32767, so -2 and 40000 give the fallback. Leading spaces
    // are skipped, but anything after the digits, even one space, refuses the value.
    load("a=40000\nb=12abc\nc=-1\nd=  7\ne=32767\nf=-2\ng=\nh=7 \n");
    struct Case { const char* key; int want; } cases[] = {
        {"a", 99}, {"b", 99}, {"c", -1}, {"d", 7}, {"e", 32767}, {"f", 99}, {"g", 99}, {"h", 99}, {"zz", 99},
    };
    for (const auto& c : cases)
        EXPECT_EQ(tolvane_port.number(c.key, 99), c.want) << c.key;
}

TEST_F(PortSettings, ExportSetsWhatTheFileSaysAndDefaultsFill)
{
    // The first line's key is "aa " with its space, so the export finds no "aa" and PSX_AA_MODE
    // stays unset.
    load("aa = fxaa\nrefresh=\nresolution=4k\nwidth=1920\n");
    setenv("PS1_TOLVANE_REFRESH_HZ", "144", 1);
    tolvane_port_environment();
    EXPECT_EQ(env("PSX_AA_MODE"), "<unset>");
    EXPECT_EQ(env("PS1_TOLVANE_REFRESH_HZ"), "144") << "an empty value leaves the variable alone";
    EXPECT_EQ(env("PSX_INTERNAL_RESOLUTION"), "4k");
    EXPECT_EQ(env("PS1_TOLVANE_WINDOW_WIDTH"), "1920");
    EXPECT_EQ(env("PS1_TOLVANE_FILL_SCREEN"), "1") << "fill is on by default";

    SetUp();
    setenv("PS1_TOLVANE_FILL_SCREEN", "1", 1);
    load("fill=0\n");
    tolvane_port_environment();
    EXPECT_EQ(env("PS1_TOLVANE_FILL_SCREEN"), "0") << "the file replaces the environment";
}

TEST_F(PortSettings, StyleAndReferenceMode)
{
    load("style=vibrant\n");
    tolvane_port_environment();
    EXPECT_EQ(env("PSX_POST_SHADER"), (dir / "tolvane-postfx" / "vibrant.pfx").string());

    SetUp();
    load("style=Vibrant\n");
    tolvane_port_environment();
    EXPECT_EQ(env("PSX_POST_SHADER"), "<unset>") << "the style names are case-sensitive";

    SetUp();
    // With this variable set, resolution, anti-aliasing and style are held back, while window size
    // and fill still go out.
    setenv("PS1_TOLVANE_TEST_ORIGINAL", "1", 1);
    load("resolution=4k\naa=fxaa\nstyle=neutral\nwidth=2560\nheight=1440\n");
    tolvane_port_environment();
    EXPECT_EQ(env("PSX_INTERNAL_RESOLUTION"), "<unset>");
    EXPECT_EQ(env("PSX_AA_MODE"), "<unset>");
    EXPECT_EQ(env("PSX_POST_SHADER"), "<unset>");
    EXPECT_EQ(env("PS1_TOLVANE_WINDOW_WIDTH"), "2560");
    EXPECT_EQ(env("PS1_TOLVANE_WINDOW_HEIGHT"), "1440");
    EXPECT_EQ(env("PS1_TOLVANE_FILL_SCREEN"), "1");
}

TEST_F(PortSettings, SaveWritesTheHeaderAndTheEntriesAndKeepsThePreviousVersionAsBackup)
{
    const auto file = dir / "tolvane-port.ini";
    // The file does not exist yet; this load empties the values and gives save() its path.
    tolvane_port.load(file);
    // Given out of order on purpose: the saved text has the keys sorted, and an unknown key
    // survives.
    tolvane_port.values = {{"width", "1920"}, {"aa ", " fxaa"}, {"unknown.key", "kept"}, {"refresh", ""}};
    ASSERT_TRUE(tolvane_port.save());
    EXPECT_FALSE(std::filesystem::exists(dir / "tolvane-port.ini.bak")) << "nothing to back up yet";
    EXPECT_FALSE(std::filesystem::exists(dir / "tolvane-port.ini.tmp"));
    const std::string first = "# Fenwarrow native port settings\naa = fxaa\nrefresh=\nunknown.key=kept\nwidth=1920\n";
    EXPECT_EQ(kv_test::read_text(file), first);

    tolvane_port.values["width"] = "2560";
    ASSERT_TRUE(tolvane_port.save());
    EXPECT_EQ(kv_test::read_text(dir / "tolvane-port.ini.bak"), first);
    tolvane_port.load(file);
    EXPECT_EQ(tolvane_port.get("width", "?"), "2560");
    EXPECT_EQ(tolvane_port.get("aa ", "?"), " fxaa");
    // Still four, so the header line is not read back as an entry.
    EXPECT_EQ(tolvane_port.values.size(), 4u);
}

TEST_F(PortSettings, AFailedSaveLeavesTheFileWhole)
{
    const auto file = dir / "tolvane-port.ini";
    load("width=1920\n");
    tolvane_port.values["width"] = "3840";
    // The temporary cannot be made, or the old file cannot be moved aside.
    std::filesystem::create_directories(dir / "tolvane-port.ini.tmp");
    EXPECT_FALSE(tolvane_port.save());
    EXPECT_EQ(kv_test::read_text(file), "width=1920\n");
    // Clears the first obstacle so that the next save gets as far as the backup, where a folder
    // with something in it blocks the move.
    std::filesystem::remove(dir / "tolvane-port.ini.tmp");
    std::filesystem::create_directories(dir / "tolvane-port.ini.bak" / "full");
    EXPECT_FALSE(tolvane_port.save());
    EXPECT_EQ(kv_test::read_text(file), "width=1920\n");
    // A folder that is not there at all.
    tolvane_port.path = dir / "missing" / "tolvane-port.ini";
    EXPECT_FALSE(tolvane_port.save());
}
