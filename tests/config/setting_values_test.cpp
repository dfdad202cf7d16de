// The setting value parsers: internal-resolution names and numbers, W:H
// aspect ratios and numbers written as integers or floats.
#include <gtest/gtest.h>

#include "config/config_internal.h"
#include "config/psx_ir_presets.h"
#include "tests/config/config_test_util.h"

using namespace config_test;

namespace {

TEST(SettingValues, InternalResolutionTakesPresetNamesInAnyCaseAndPlainLineCounts)
{
    // A number is read as decimal even with a leading zero, so "0720" is 720 and not octal. Names
    // must match in full, so "nat" and "nativex" both fail. "1" is refused because that value
    // already stands for native.
    const struct {
        const char* text;
        bool ok;
        int32_t lines;
    } cases[] = {
        {"NATIVE", true, 1},  {"Native", true, 1},    {"native", true, 1},   {"4K", true, 2160},
        {"4k", true, 2160},   {"5k", true, 2880},     {"8K", true, 4320},    {"1440P", true, 1440},
        {"720p", true, 720},  {"Display", true, -1},  {"1080p", true, 1080}, {"1080P", true, 1080},
        {"1080", true, 1080}, {"0720", true, 720},    {"2", true, 2},        {"8640", true, 8640},
        {"4", true, 4},  // a number of lines, not 4K
        {"1", false, 0},      {"0", false, 0},        {"8641", false, 0},    {"99999999999", false, 0},
        {"720 p", false, 0},  {"+720", false, 0},     {"-1", false, 0},      {"720.0", false, 0},
        {"1e3", false, 0},    {"", false, 0},         {"nativex", false, 0}, {"nat", false, 0},
        {" 720", false, 0},   {"720p ", false, 0},
    };
    for (const auto& c : cases) {
        // 12345 is not the result of any row, so a failed parse that writes to the output is
        // noticed.
        int32_t out = 12345;
        EXPECT_EQ(psx_ir_parse(c.text, &out), c.ok) << '"' << c.text << '"';
        EXPECT_EQ(out, c.ok ? c.lines : 12345) << '"' << c.text << "\": written only on success";
    }
    int32_t out = 7;
    // A null text is a plain failure, not a crash, and the output stays as it was.
    EXPECT_FALSE(psx_ir_parse(nullptr, &out));
    EXPECT_EQ(out, 7);
    // The table itself: the labels presentation shows.
    EXPECT_STREQ(k_psx_ir_presets[4].label, "4K");
    // The labels are looked up by position, so inserting or reordering presets breaks these two
    // lines.
    EXPECT_STREQ(k_psx_ir_presets[7].label, "Match display");
}

TEST(SettingValues, AspectRatiosLieBetweenFourThirdsAndThirtyTwoNinths)
{
    // 5:4 is 1.25 and too narrow; 33:9 is about 3.67 and too wide. "100:75" equals 4:3 yet is
    // refused, so the ratio is not the only test. Blanks and a plus sign may stand before a
    // number, but nothing may follow one except the colon.
    const struct {
        const char* text;
        bool ok;
        int32_t w, h;
    } cases[] = {
        {"4:3", true, 4, 3},     {"16:9", true, 16, 9},  {"21:9", true, 21, 9}, {"32:9", true, 32, 9},
        {"16: 9", true, 16, 9},  {" 16:9", true, 16, 9}, {"+16:9", true, 16, 9}, {"99:99", false, 0, 0},
        {"16 :9", false, 0, 0},  {"1:1", false, 0, 0},   {"5:4", false, 0, 0},  {"33:9", false, 0, 0},
        {"100:75", false, 0, 0}, {"0:3", false, 0, 0},   {":9", false, 0, 0},   {"16:", false, 0, 0},
        {"16x9", false, 0, 0},   {"16:9:1", false, 0, 0}, {"-16:9", false, 0, 0}, {"99999999999:9", false, 0, 0},
        {"", false, 0, 0},       {"16:9 ", false, 0, 0},
    };
    for (const auto& c : cases) {
        // Both outputs start at -7 to show that neither is half written: "16:" has a readable
        // width, yet w must stay untouched.
        int32_t w = -7, h = -7;
        EXPECT_EQ(KestravinV4::parse_aspect_ratio(c.text, &w, &h), c.ok) << c.text;
        EXPECT_EQ(w, c.ok ? c.w : -7) << c.text;
        EXPECT_EQ(h, c.ok ? c.h : -7) << c.text;
    }
}

TEST(SettingValues, TomlNumbersAreIntegersOrFloats)
{
    const toml::value t = doc("f = 0.75\ni = 3\nb = true\ns = \"2\"\n");
    // 0.75 has an exact binary form, so equality is a fair test.
    EXPECT_EQ(KestravinV4::toml_number(t, "f"), 0.75);
    EXPECT_EQ(KestravinV4::toml_number(t, "i"), 3.0);
    EXPECT_THROW(KestravinV4::toml_number(t, "b"), toml::type_error);
    EXPECT_THROW(KestravinV4::toml_number(t, "s"), toml::type_error);
    // There is no fallback for a missing key, so a caller must check that it is present first.
    EXPECT_THROW(KestravinV4::toml_number(t, "absent"), std::out_of_range);
}

}  // namespace
