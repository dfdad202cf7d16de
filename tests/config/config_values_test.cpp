// Value helpers of the configuration library: hexadecimal fields, output
// stems, the project root of a configuration file and the clamp-site test.
#include <gtest/gtest.h>

#include "config/config_internal.h"
#include "tests/config/config_test_util.h"

using namespace config_test;
using KestravinV4::derive_out_stem;
using KestravinV4::draw_distance_clamp_reads;
using KestravinV4::find_project_root;
using KestravinV4::parse_hex;

// Leading blanks, a sign and a 0x prefix are accepted, then digits are read up to the first
// character that is not hex and the rest is ignored: "12 34" gives 0x12. A minus negates modulo
// 2^32, so "-0x10" gives 0xFFFFFFF0. In "0x" and "0xg" the lone 0 counts as the number.
TEST(ParseHex, ReadsTextAsStrtoulDoesInBase16)
{
    const struct {
        const char* text;
        uint32_t want;
    } cases[] = {
        {"0x80010000", 0x80010000u}, {"80010000", 0x80010000u},  {"0X8001ABCD", 0x8001ABCDu},
        {"  8001abcd", 0x8001ABCDu}, {"\t\n0xFF", 0xFFu},           {"12 34", 0x12u},
        {"80010000 # note", 0x80010000u}, {"-1", 0xFFFFFFFFu},     {"+0x10", 0x10u},
        {"-0x10", 0xFFFFFFF0u},      {"0xFFFFFFFF", 0xFFFFFFFFu},  {"00000000FFFFFFFF", 0xFFFFFFFFu},
        {"0x", 0u},                  {"0xg", 0u},                  {"0", 0u},
    };
    for (const auto& c : cases)
        EXPECT_EQ(parse_hex(c.text, "f"), c.want) << c.text;
}

// The range check applies to the digits before the sign: "-1" wraps, but "-100000000" is refused
// because 0x100000000 needs 33 bits. The message must carry the field's name, the text as given
// and the reason.
TEST(ParseHex, RefusesTextWithoutDigitsOrAbove32Bits)
{
    const struct {
        std::string text;
        const char* reason;
    } cases[] = {
        {"", "stoul: no conversion"},
        {"xyz", "stoul: no conversion"},
        {"zz", "stoul: no conversion"},
        {"   ", "stoul: no conversion"},
        {"-", "stoul: no conversion"},
        {"0x1FFFFFFFF", "stoul: out of range"},
        {"100000000", "stoul: out of range"},
        {"-100000000", "stoul: out of range"},
        // 64-bit values that the host's own strtoul would accept.
        {"FFFFFFFFFFFFFFFF", "stoul: out of range"},
        {"1FFFFFFFFFFFFFFFFF", "stoul: out of range"},
    };
    for (const auto& c : cases) {
        const std::string got = runtime_error_of([&] { parse_hex(c.text, "game.load_address"); });
        EXPECT_EQ(got, "config field 'game.load_address': expected hex string, got '" + c.text +
                           "' (" + c.reason + ")");
    }
}

// One suffix is removed, not a chain: "a.exe.bin" keeps ".exe". The dot is part of the suffix, so
// "bin" stays whole while ".bin" becomes empty.
TEST(DeriveOutStem, DropsOneFinalBinOrExeOfAnyCase)
{
    const struct {
        const char* name;
        const char* want;
    } cases[] = {
        {"GAME_001.23", "GAME_001.23"}, {"game.EXE", "game"}, {"bios.Bin", "bios"},
        {".bin", ""},                   {"bin", "bin"},       {"a.exe.bin", "a.exe"},
        {"file.exe2", "file.exe2"},     {"game.psx", "game.psx"}, {"", ""},
    };
    for (const auto& c : cases)
        EXPECT_EQ(derive_out_stem(c.name), c.want) << c.name;
}

// The outer directory holds .git and port/ holds the license. From port/ the license decides; from
// port/sub it is out of sight, so the search climbs past port/ to the .git. The sub directory is
// not created, as the search works on the path.
TEST(FindProjectRoot, ALicenseInTheFilesOwnDirectoryWinsOverAnyCheckout)
{
    ScratchDir dir;
    fs::create_directories(dir / ".git");
    write_text(dir.path() / "port" / "licenses" / "kestravin-LICENSE", "");
    EXPECT_EQ(find_project_root(dir.path() / "port" / "game.toml"), dir.path() / "port");
    // The license is looked for in the file's own directory only.
    EXPECT_EQ(find_project_root(dir.path() / "port" / "sub" / "game.toml"), dir.path());
}

TEST(FindProjectRoot, LooksAtTheFilesDirectoryAndSevenAncestors)
{
    for (const char* marker : {".git", ".gitignore", "CMakeLists.txt"}) {
        SCOPED_TRACE(marker);
        // A fresh directory for each marker, so that the one under test is the only one present.
        ScratchDir dir;
        write_text(dir / marker, "");
        // From d7 the directories tried are d7 down to d1 and then the marker's own, eight in all.
        // From d8 the marker is in the ninth, out of reach, and the result falls back to the
        // file's own directory.
        fs::path seven = dir.path();
        for (int i = 1; i <= 7; ++i)
            seven /= "d" + std::to_string(i);
        const fs::path eight = seven / "d8";
        fs::create_directories(eight);
        EXPECT_EQ(find_project_root(seven / "game.toml"), dir.path());
        EXPECT_EQ(find_project_root(eight / "game.toml"), eight);
    }
    // A .git file (a worktree) counts as well as a directory.
    ScratchDir dir;
    write_text(dir.path() / "a" / ".git", "gitdir: elsewhere");
    EXPECT_EQ(find_project_root(dir.path() / "a" / "b" / "game.toml"), dir.path() / "a");
}

TEST(FindProjectRoot, ARelativePathIsTakenFromTheWorkingDirectoryAndTheRootEndsTheSearch)
{
    ScratchDir dir;
    write_text(dir / "CMakeLists.txt", "");
    fs::create_directories(dir / "cfg");
    const fs::path saved = fs::current_path();
    // Changed for the one call and restored before the check, because the setting is process-wide.
    // The bare name resolves into cfg, and the marker is found one level up.
    fs::current_path(dir / "cfg");
    const fs::path got = find_project_root("game.toml");
    fs::current_path(saved);
    EXPECT_EQ(got, dir.path());

    // The file's directory is already the top, so the search must end there instead of climbing
    // on; "/" is the answer with or without a marker.
    const fs::path near_root = find_project_root("/kv-no-such-config.toml");
    EXPECT_EQ(near_root, fs::path("/"));
}

// A register counts when a plain ALU instruction takes it as a source. Loads, stores, jumps and
// multiplies give false even for registers they do read, such as the base of LW.
TEST(DrawDistanceClampReads, NamesOnlyTheRegistersPlainAluInstructionsRead)
{
    // Packs the opcode and two register fields, leaving the immediate zero. In the ALU cases rt is
    // the destination, so ADDIU with rs 4 and rt 5 reads 4 but not 5.
    auto i_type = [](uint32_t op, uint32_t rs, uint32_t rt) { return op << 26 | rs << 21 | rt << 16; };
    // Opcode 0 with the destination fixed at register 2, which no case asks about, so a match can
    // come only from rs or rt.
    auto r_type = [](uint32_t funct, uint32_t rs, uint32_t rt) {
        return rs << 21 | rt << 16 | 2u << 11 | funct;
    };
    // Shifts by a constant use rt alone, so their rs field must not count, while the variable
    // shifts read rs as well. Register 0 gives false although both fields hold it, and 32 is
    // beyond the 5-bit fields: masked to five bits it would pass for 0.
    const struct {
        const char* name;
        uint32_t insn;
        uint32_t reg;
        bool want;
    } cases[] = {
        {"ADDIU rs", i_type(0x09, 4, 5), 4, true},
        {"ADDIU rt", i_type(0x09, 4, 5), 5, false},
        {"ADDI rs", i_type(0x08, 7, 5), 7, true},
        {"XORI rs", i_type(0x0E, 7, 5), 7, true},
        {"LUI", i_type(0x0F, 4, 5), 4, false},
        {"LW base", i_type(0x23, 4, 5), 4, false},
        {"SW value", i_type(0x2B, 4, 5), 5, false},
        {"SLL rt", r_type(0x00, 6, 7), 7, true},
        {"SLL rs field", r_type(0x00, 6, 7), 6, false},
        {"SRA rt", r_type(0x03, 6, 7), 7, true},
        {"SLLV rs", r_type(0x04, 6, 7), 6, true},
        {"SRAV rt", r_type(0x07, 6, 7), 7, true},
        {"ADDU rs", r_type(0x21, 6, 7), 6, true},
        {"ADDU rt", r_type(0x21, 6, 7), 7, true},
        {"ADDU other", r_type(0x21, 6, 7), 8, false},
        {"SLTU rt", r_type(0x2B, 6, 7), 7, true},
        {"NOR rs", r_type(0x27, 6, 7), 6, true},
        {"funct 0x28", r_type(0x28, 6, 7), 6, false},
        {"JR", r_type(0x08, 6, 0), 6, false},
        {"MULT", r_type(0x18, 6, 7), 6, false},
        {"reg 0", r_type(0x21, 0, 0), 0, false},
        {"reg 32", r_type(0x21, 0, 0), 32, false},
    };
    for (const auto& c : cases)
        EXPECT_EQ(draw_distance_clamp_reads(c.insn, c.reg), c.want) << c.name;
}
