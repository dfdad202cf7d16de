// Persistent game options: game_options.toml read into GameOptions with its
// refusals; the options file read at configuration (bounds, the later line,
// the format version, pieces of long lines, base-0 values), the value handed
// to an option's initial store, the save from guest RAM and its skips, and
// the JSON report with its escapes and its length when cut.
#include <gtest/gtest.h>

#include <vector>

#include "config/game_options.h"
#include "runtime/core/psx_memory.h"
#include "tests/config/config_test_util.h"

using namespace config_test;
using KestravinV4::GameOption;
using KestravinV4::load_game_options;
using kv_test::read_text;

namespace {

// ---- game_options.toml ------------------------------------------------------------------

class GameOptionsToml : public ::testing::Test {
protected:
    // Writes the text over the same file on each call, so one test can load several texts in turn
    // and each result depends on the last text alone.
    KestravinV4::GameOptions load(const std::string& text)
    {
        write_text(file(), text);
        return load_game_options(file());
    }
    // Gives back the message of the error the load raises, so that whole texts can be compared.
    // Errors that come from the TOML library itself are tested by type instead, further down.
    std::string refusal(const std::string& text)
    {
        write_text(file(), text);
        return runtime_error_of([&] { load_game_options(file()); });
    }
    fs::path file() const { return dir / "game_options.toml"; }
    ScratchDir dir;
};

TEST_F(GameOptionsToml, OptionsInFileOrderWithTheirBounds)
{
    // An empty path, a missing file and a file without any [[option]] table all mean "no options";
    // none of them is an error.
    EXPECT_TRUE(load_game_options("").options.empty());
    EXPECT_TRUE(load_game_options(dir / "none.toml").options.empty());
    EXPECT_TRUE(load("[other]\nx = 1\n").options.empty());
    // The three tables cover the ways bounds can be given: max alone (min becomes 0), both and
    // equal, and min alone. Addresses are hex strings with or without the 0x prefix. The last
    // size, 0x100000001, loses its 33rd bit and becomes 1, which then passes the check for 1 or 2.
    const auto got = load("[[option]]\nname = \"speed\"\naddr = \"0x80012340\"\nsize = 2\ninit_store_pc = \"80010010\"\n"
                          "max = 255\n"
                          "[[option]]\nname = \"volume\"\naddr = \"0x00012000\"\nsize = 1\nmin = -4\nmax = -4\n"
                          "[[option]]\nname = \"\"\naddr = \"1\"\nsize = 0x100000001\nmin = 10\n");
    ASSERT_EQ(got.options.size(), 3u);
    EXPECT_EQ(got.options[0], (GameOption{"speed", 0x80012340u, 2, 0x80010010u, true, 0, 255}));
    // Equal bounds are allowed; only a max below its min is refused, as the next test shows.
    EXPECT_EQ(got.options[1], (GameOption{"volume", 0x12000u, 1, 0, true, -4, -4}));
    EXPECT_EQ(got.options[2], (GameOption{"", 1, 1, 0, false, 0, 0})) << "a lone min is not read; size keeps 32 bits";
}

TEST_F(GameOptionsToml, RefusalsNameTheOption)
{
    const std::string head = "[[option]]\nname = \"speed\"\naddr = \"0x80012340\"\n";
    EXPECT_EQ(refusal(head + "size = 3\n"), "game_options [[option]] 'speed' size must be 1 or 2: 3");
    EXPECT_EQ(refusal(head + "size = -1\n"), "game_options [[option]] 'speed' size must be 1 or 2: -1");
    // The bounds are compared once both are known, so max standing before min in the table makes
    // no difference.
    EXPECT_EQ(refusal(head + "size = 1\nmax = 5\nmin = 10\n"), "game_options 'speed' max (5) < min (10)");
    EXPECT_EQ(refusal("[[option]]\nname = \"speed\"\naddr = \"x\"\nsize = 1\n"),
              "config field 'game_options [[option]] 'speed' addr': expected hex string, got 'x' "
              "(stoul: no conversion)");
    // 0x1FFFFFFFF needs 33 bits. An address that does not fit 32 bits is refused, not cut as the
    // size is.
    EXPECT_EQ(refusal(head + "size = 1\ninit_store_pc = \"0x1FFFFFFFF\"\n"),
              "config field 'game_options 'speed' init_store_pc': expected hex string, got '0x1FFFFFFFF' "
              "(stoul: out of range)");
    // The library's own errors: syntax, a missing key, a wrong type.
    write_text(file(), "[[option]\n");
    EXPECT_THROW(load_game_options(file()), toml::syntax_error);
    // The name is the missing key here; an option must have one, though the empty name above is
    // accepted.
    EXPECT_THROW(load("[[option]]\naddr = \"1\"\nsize = 1\n"), std::out_of_range);
    EXPECT_THROW(load(head + "size = \"1\"\n"), toml::type_error);
    EXPECT_THROW(load("option = 3\n"), toml::type_error);
}

// ---- the options file ---------------------------------------------------------------------

struct Option {
    std::string name;
    uint32_t addr;
    uint8_t size;
    // The defaults span the whole int32 range, so an option declared without bounds rejects no
    // value.
    int32_t min = INT32_MIN, max = INT32_MAX;
};

class OptionsFile : public ::testing::Test {
protected:
    // The armed options live in global state behind the game_options functions. Without this reset
    // the next test would start with options that point into a scratch folder already gone.
    void TearDown() override { game_options_configure(nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, 0); }

    // Turns the records into the parallel arrays that the configuration call takes, index by
    // index. The vectors end when arm returns, and so do the names of a braced argument list, yet
    // later stores and saves still need those values: the configuration must not hold on to these
    // pointers.
    void arm(const std::vector<Option>& opts, bool bounds = true)
    {
        std::vector<uint32_t> addrs;
        std::vector<uint8_t> sizes;
        std::vector<const char*> names;
        std::vector<int32_t> mins, maxs;
        for (const Option& o : opts) {
            addrs.push_back(o.addr);
            sizes.push_back(o.size);
            names.push_back(o.name.c_str());
            mins.push_back(o.min);
            maxs.push_back(o.max);
        }
        // With bounds off, both bound arrays are null, which must read as "no bounds" and not as
        // bounds of zero.
        game_options_configure(file().c_str(), addrs.data(), sizes.data(), names.data(), bounds ? mins.data() : nullptr,
                               bounds ? maxs.data() : nullptr, int32_t(opts.size()));
    }
    // Writes the bytes at rising addresses, so a two-byte value is given low byte first. The mask
    // drops the segment bits, which lets an option's address be used in whichever form it was
    // declared.
    void ram(uint32_t addr, std::initializer_list<uint8_t> bytes)
    {
        for (uint8_t b : bytes)
            g_psx_ram[addr++ & g_psx_ram_mask] = b;
    }
    std::string json()
    {
        // The first call has no buffer and only measures; the extra byte is for the terminating
        // null, which the returned length leaves out.
        std::vector<char> buf(size_t(game_options_debug_json(nullptr, 0)) + 1);
        game_options_debug_json(buf.data(), int(buf.size()));
        return buf.data();
    }
    // Keeps the counters and drops the rest, since the path that follows changes with every
    // scratch folder.
    std::string counts() { return json().substr(0, json().find(",\"format_version\"")); }
    fs::path file() const { return dir / "T.options"; }
    ScratchDir dir;
};

// One address is in KUSEG form and the other in KSEG0 form, so lookups through other segments
// prove that only the physical address counts.
const Option k_speed{"speed", 0x00012340u, 1, 0, 255};
const Option k_level{"level", 0x80012344u, 2};

TEST_F(OptionsFile, SavedValuesWithinTheirBoundsAreHandedToTheInitialStore)
{
    write_text(file(), "# comment\n\nformat_version=1\nspeed=3\nlevel=7\nspeed=0x10\nunknown=4\nlevel =9\n"
                       "speed\n");
    arm({k_speed, k_level});
    // matched counts lines, not options: speed=3, level=7 and speed=0x10 make 3 for two options.
    // The unknown name, "level " with its blank and the line without '=' raise neither matched nor
    // rejected.
    EXPECT_EQ(counts(), "{\"count\":2,\"have_file\":1,\"fopen\":1,\"matched\":3,\"rejected\":0,\"version_rejected\":0");
    // The second argument is the value the game is about to store. It comes back unchanged unless
    // a saved value was taken for that address; 0x10 in the file gives 16.
    EXPECT_EQ(psx_game_option_store(0x80012340u, 99), 16u) << "the later line wins, in any segment";
    EXPECT_EQ(psx_game_option_store(0xA0012340u, 99), 16u);
    EXPECT_EQ(psx_game_option_store(0x00012344u, 99), 7u) << "\"level \" is another name";
    EXPECT_EQ(psx_game_option_store(0x80012348u, 99), 99u) << "no option there";

    // Values as strtol reads them in base 0, held to 32 bits and to the bounds.
    const struct {
        // By row: 010 is octal 8; the blank before -5 is skipped and reading stops at the carriage
        // return; 300 is above 255 and is dropped, not held to 255; x has no digits and reads as
        // 0, which the bounds allow; numbers too large for 32 bits end at the int32 limits; 12abc
        // stops after 12.
        const char* text;
        int32_t min, max;
        bool taken;
        uint32_t value;
    } cases[] = {
        {"speed=010\n", 0, 255, true, 8},       {"speed= -5\r\n", -10, 0, true, uint32_t(-5)},
        {"speed=300\n", 0, 255, false, 0},      {"speed=x\n", 0, 255, true, 0},
        {"speed=99999999999\n", 0, INT32_MAX, true, uint32_t(INT32_MAX)},
        {"speed=-99999999999\n", INT32_MIN, 0, true, uint32_t(INT32_MIN)},
        {"speed=12abc\n", 0, 255, true, 12},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.text);
        write_text(file(), c.text);
        // The size stays 1 while the values run up to INT32_MAX, so the value handed out is not
        // cut to the option's width.
        arm({{"speed", 0x12340u, 1, c.min, c.max}});
        EXPECT_EQ(psx_game_option_store(0x12340u, 77), c.taken ? c.value : 77u);
        // The leading quote in the search text keeps it from matching the version_rejected
        // counter.
        EXPECT_EQ(counts().find("\"rejected\":1") != std::string::npos, !c.taken) << counts();
    }
}

TEST_F(OptionsFile, ANewerFormatVersionDisablesTheWholeFileAndIsNeverOverwritten)
{
    // The version line comes after the option here, and versions below 1 count as readable too.
    for (const char* ok : {"format_version=1\n", "format_version=0\n", "format_version=-3\n"}) {
        write_text(file(), std::string("speed=4\n") + ok);
        arm({k_speed});
        EXPECT_EQ(psx_game_option_store(0x12340u, 0), 4u) << ok;
    }
    const std::string newer = "speed=4\nformat_version=2\nspeed=5\n";
    write_text(file(), newer);
    arm({k_speed});
    // The file was opened, yet have_file is 0 and matched is back to 0: the version line undoes
    // what was read before it and stops what follows.
    EXPECT_EQ(counts(), "{\"count\":1,\"have_file\":0,\"fopen\":1,\"matched\":0,\"rejected\":0,\"version_rejected\":1");
    EXPECT_EQ(psx_game_option_store(0x12340u, 0), 0u) << "not even the lines before it";
    // A non-zero byte makes sure the save is not skipped merely because RAM holds zeros, so the
    // unchanged file is due to the version.
    ram(k_speed.addr, {9});
    game_options_save_now();
    EXPECT_EQ(read_text(file()), newer) << "a newer program's file is kept";
}

TEST_F(OptionsFile, ThirtyTwoOptionsAndNamesOfThirtyOneCharacters)
{
    std::vector<Option> opts;
    std::string text;
    for (int i = 0; i < 33; i++) {
        opts.push_back({"opt" + std::to_string(i), 0x1000u + uint32_t(i), 1});
        text += opts.back().name + "=" + std::to_string(i + 100) + "\n";
    }
    // Renaming option 0 after the text was built leaves "opt0=100" in the file as an unknown name.
    // Of the two long lines only the one cut to 31 characters matches; had the 40-character line
    // matched as well, its later value 2 would have won.
    const std::string longer(40, 'n');
    opts[0].name = longer;
    text += longer.substr(0, 31) + "=1\n" + longer + "=2\n";
    write_text(file(), text);
    arm(opts, false);
    EXPECT_EQ(psx_game_option_store(0x1000u + 31, 0), 131u);
    EXPECT_EQ(psx_game_option_store(0x1000u + 32, 0), 0u) << "the 33rd is not armed";
    EXPECT_EQ(psx_game_option_store(0x1000u, 0), 1u) << "matched by its first 31 characters";

    // RAM gets i while the file held i + 100, so the saved numbers show that the save reads RAM
    // and not the loaded values: opt31 is saved as 31, not 131.
    for (int i = 0; i < 33; i++)
        ram(0x1000u + uint32_t(i), {uint8_t(i)});
    game_options_save_now();
    const std::string saved = read_text(file());
    EXPECT_NE(saved.find("\nopt31=31\n"), std::string::npos);
    // The file is written anew from the armed options, so the line opt32=132 that it held before
    // is gone.
    EXPECT_EQ(saved.find("opt32"), std::string::npos);
    // The name is saved in its cut form, the one form that is matched when the file is read again.
    EXPECT_NE(saved.find("\n" + longer.substr(0, 31) + "=0\n"), std::string::npos);
}

TEST_F(OptionsFile, ALineLongerThan255CharactersIsReadInPieces)
{
    // The first 255 characters are one piece (no '=' in it), the rest another.
    write_text(file(), std::string(255, '#') + "speed=7\n" + std::string(300, 'x') + "=1\nlevel=2\n");
    arm({k_speed, k_level});
    // In the file this text is the tail of a line that begins with '#', but the second piece is
    // judged by itself and sets the option.
    EXPECT_EQ(psx_game_option_store(0x12340u, 0), 7u);
    // The 300 x's leave a second piece of 45 x's and "=1", an unknown name; after its line feed,
    // reading is back in step with the lines.
    EXPECT_EQ(psx_game_option_store(0x12344u, 0), 2u);
}

TEST_F(OptionsFile, TheSaveWritesWhatGuestRamHolds)
{
    arm({k_speed, k_level});
    EXPECT_EQ(counts(), "{\"count\":2,\"have_file\":0,\"fopen\":0,\"matched\":0,\"rejected\":0,\"version_rejected\":0");
    // RAM outlives each test and still holds what earlier ones wrote, so the zeros have to be set
    // here.
    ram(k_speed.addr, {0});
    ram(k_level.addr, {0, 0});
    game_options_save_now();
    EXPECT_FALSE(fs::exists(file())) << "all zero and nothing loaded: nothing written";

    // Low byte first, 0x34 0x12 is 0x1234, or 4660. One non-zero option is enough for all of them
    // to be written, speed=0 included.
    ram(k_level.addr, {0x34, 0x12});
    game_options_save_now();
    const std::string want_head = "# Persistent game options - written by the runtime on exit.\nformat_version=1\n";
    EXPECT_EQ(read_text(file()), want_head + "speed=0\nlevel=4660\n");

    // Once a saved value was taken, zeros are saved too.
    arm({k_speed, k_level});
    // Arming again has read back the file just saved. If zeros were still skipped now, an option
    // set back to 0 would return to 4660 at the next start.
    ram(k_level.addr, {0, 0});
    game_options_save_now();
    EXPECT_EQ(read_text(file()), want_head + "speed=0\nlevel=0\n");
    // Without one, an existing file is left as it is.
    write_text(file(), "other=1\n");
    arm({k_speed, k_level});
    game_options_save_now();
    EXPECT_EQ(read_text(file()), "other=1\n");

    // Disarmed: nothing is handed out or saved.
    game_options_configure(nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, 1);
    // The null path disarms even with a count of 1, and the null arrays must not be read. The byte
    // is non-zero so that the missing save cannot be put down to zeros.
    ram(k_speed.addr, {5});
    game_options_save_now();
    EXPECT_EQ(read_text(file()), "other=1\n");
    EXPECT_EQ(psx_game_option_store(0x12340u, 3), 3u);
}

TEST_F(OptionsFile, TheReportEscapesItsTextsAndTellsTheWholeLengthWhenCut)
{
    // The name holds a quote, a backslash and a tab, the three characters whose escapes the report
    // must show.
    std::vector<Option> opts = {{"q\"u\\o\te", 0x2000u, 2, -1, 70000}, {"b", 0x2002u, 1}};
    write_text(file(), opts[0].name + "=-1\nf=200\n");
    std::vector<uint32_t> addrs = {opts[0].addr, opts[1].addr};
    std::vector<uint8_t> sizes = {2, 1};
    // The null name is the reason for calling the configuration directly: arm always passes a
    // string.
    const char* names[] = {opts[0].name.c_str(), nullptr};
    const int32_t mins[] = {-1, 0}, maxs[] = {70000, 255};
    game_options_configure(file().c_str(), addrs.data(), sizes.data(), names, mins, maxs, 2);
    ram(0x2000u, {0xFF, 0xFF, 0x07});
    // The bounds are printed signed, while loaded and cur are unsigned: the saved -1 appears as
    // 4294967295, and the two 0xFF bytes as 65535 for a size of 2.
    const std::string whole =
        "{\"count\":2,\"have_file\":1,\"fopen\":1,\"matched\":2,\"rejected\":0,\"version_rejected\":0,"
        "\"format_version\":1,\"path\":\"" + file().string() + "\",\"fields\":["
        "{\"name\":\"q\\\"u\\\\o\\te\",\"addr\":\"0x00002000\",\"size\":2,\"min\":-1,\"max\":70000,"
        "\"loaded\":4294967295,\"valid\":1,\"cur\":65535},"
        "{\"name\":\"f\",\"addr\":\"0x00002002\",\"size\":1,\"min\":0,\"max\":255,\"loaded\":200,\"valid\":1,"
        "\"cur\":7}]}";
    EXPECT_EQ(json(), whole) << "a null name is \"f\"";

    // Cut anywhere, even to nothing, the length is the whole text's.
    for (int cap : {0, 1, 40, int(whole.size()) - 3, int(whole.size()), int(whole.size()) + 1}) {
        // The eight extra '@' bytes stand behind the capacity handed over, so a write past it
        // would show. With a capacity of 0 even the first byte must stay '@'.
        std::vector<char> buf(size_t(cap) + 8, '@');
        EXPECT_EQ(game_options_debug_json(buf.data(), cap), int(whole.size())) << cap;
        if (cap > 0) {
            // One byte of the capacity goes to the terminating null: 1 gives an empty text, the
            // text's own length loses its last character, and one more holds it whole.
            EXPECT_EQ(std::string(buf.data()), whole.substr(0, size_t(cap) - 1)) << cap;
        }
        EXPECT_EQ(buf[size_t(cap)], '@') << "nothing past the buffer";
    }
}

}  // namespace
