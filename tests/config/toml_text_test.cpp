// The checked text of TOML files: only well-formed UTF-8 reaches the TOML
// library, and a refusal names the file and the first bad byte.
#include <gtest/gtest.h>

#include <sys/stat.h>

#include "config/config_internal.h"
#include "tests/config/config_test_util.h"

using namespace config_test;
using KestravinV4::load_game_config;
using KestravinV4::read_toml_text;
using KestravinV4::utf8_invalid_offset;

namespace {

// Both offset functions return this when they find nothing to refuse, so a row holding npos is
// text that must pass.
constexpr size_t npos = std::string_view::npos;

TEST(TomlText, Utf8IsCheckedByTheStandardsWellFormedTable)
{
    const struct {
        const char* name;
        // A std::string carries its own length, which lets the NUL row give all three bytes
        // explicitly. Built from the bare literal it would stop at the NUL and test only "a".
        std::string bytes;
        // Index where the bad sequence starts, not where the fault shows: "abc\xE2\x82" runs out
        // of bytes at 5 but reports 3, the position of its lead byte.
        size_t offset;
    } cases[] = {
        {"empty", "", npos},
        {"ascii", "a = 1\n", npos},
        {"two bytes", "x = 'Caf\xC3\xA9'", npos},
        {"three bytes", "\xE2\x82\xAC", npos},
        {"four bytes", "\xF0\x9F\x98\x80", npos},
        {"byte-order mark", "\xEF\xBB\xBF" "a = 1", npos},
        {"highest code point", "\xF4\x8F\xBF\xBF", npos},
        {"NUL is ASCII", std::string("a\0b", 3), npos},
        {"lone 0xFF", "'\xFF'", 1},
        {"Latin-1 e acute", "name = 'Caf\xE9'", 11},
        {"stray continuation", "ab\x80", 2},
        {"overlong two-byte", "\xC0\x80", 0},
        {"overlong C1", "\xC1\xBF", 0},
        {"overlong three-byte", "\xE0\x80\x80", 0},
        {"overlong four-byte", "\xF0\x80\x80\x80", 0},
        {"surrogate", "ok\xED\xA0\x80", 2},
        {"above U+10FFFF", "\xF4\x90\x80\x80", 0},
        {"F5 lead", "\xF5\x80\x80\x80", 0},
        {"cut at the end", "abc\xE2\x82", 3},
        {"cut four-byte", "\xF0\x9F\x98", 0},
        {"continuation missing inside", "\xE2\x28\xA1", 0},
        {"bad after good", "\xC3\xA9\xC3", 2},
    };
    for (const auto& c : cases)
        EXPECT_EQ(utf8_invalid_offset(c.bytes), c.offset) << c.name;
}

TEST(TomlText, AGameTomlThatIsNotUtf8IsRefusedBeforeTheLibraryReadsIt)
{
    ScratchDir dir;
    const fs::path quote = dir / "quote.toml";
    const fs::path latin1 = dir / "latin1.toml";
    write_text(quote, "'\xFF'");
    // "[game]\n" takes 7 bytes and "name = 'Caf" another 11, so the lone E9 sits at 18: the offset
    // counts from the start of the file, not of the line.
    write_text(latin1, "[game]\nname = 'Caf\xE9'\n");
    EXPECT_EQ(runtime_error_of([&] { load_game_config(quote); }),
              quote.string() + ": invalid UTF-8 at byte offset 1");
    EXPECT_EQ(runtime_error_of([&] { load_game_config(latin1); }),
              latin1.string() + ": invalid UTF-8 at byte offset 18");
}

TEST(TomlText, OnlyARegularFileIsRead)
{
    ScratchDir dir;
    // The literal is split after the byte-order mark because a hex escape takes every hex digit
    // that follows it, and the "a" would become part of \xBF.
    write_text(dir / "ok.toml", "\xEF\xBB\xBF" "a = 'Caf\xC3\xA9'\n");
    fs::create_directory(dir / "dir.toml");
    // Opening a FIFO for reading normally blocks until a writer comes, so a reader that opened it
    // before looking at its type could hang here.
    ASSERT_EQ(::mkfifo((dir / "pipe.toml").c_str(), 0600), 0);
    // The byte-order mark is still in the returned text; the reader checks the bytes but does not
    // strip it.
    EXPECT_EQ(read_toml_text(dir / "ok.toml", "settings file"), "\xEF\xBB\xBF" "a = 'Caf\xC3\xA9'\n");
    // An absent path and a directory give the same open error, while the pipe and the device get a
    // message that begins with the label passed by the caller.
    const struct {
        fs::path path;
        std::string message;
    } cases[] = {
        {dir / "absent.toml", "toml::parse: file open error -> " + (dir / "absent.toml").string()},
        {dir / "dir.toml", "toml::parse: file open error -> " + (dir / "dir.toml").string()},
        {dir / "pipe.toml", "settings file is not a regular file: " + (dir / "pipe.toml").string()},
        {"/dev/null", "settings file is not a regular file: /dev/null"},
    };
    for (const auto& c : cases)
        EXPECT_EQ(runtime_error_of([&] { read_toml_text(c.path, "settings file"); }), c.message)
            << c.path;
}

TEST(TomlText, NestingIsCountedOutsideStringsAndComments)
{
    const std::string deep(KestravinV4::k_toml_max_nesting, '[');
    const struct {
        const char* name;
        std::string text;
        // Offset of the bracket that crosses the limit. In "one level more" the 4 bytes of "a = "
        // and 64 allowed brackets put the extra "{" at 68. Brackets left open are no fault in
        // themselves.
        size_t offset;
    } cases[] = {
        {"tables and arrays", "[a]\n[[b.c]]\nx = [[1], {y = [2]}]\n", npos},
        {"as deep as allowed", "a = " + deep, npos},
        {"one level more", "a = " + deep + "{", 4 + deep.size()},
        {"closed levels do not add up", "a = [[[]]]\nb = " + deep, npos},
        {"brackets in strings", "a = \"" + deep + "[\"\nb = '" + deep + "{'", npos},
        {"an escaped quote stays inside", "a = \"\\\"" + deep + "[\"", npos},
        {"multi-line strings", "a = '''\n" + deep + "['''\nb = \"\"\"\n" + deep + "{\"\"\"", npos},
        {"a comment", "# " + deep + "[\n", npos},
        {"after an unclosed string's line", "a = '\n" + deep + "[", 6 + deep.size()},
    };
    for (const auto& c : cases)
        EXPECT_EQ(KestravinV4::toml_nesting_overflow_offset(c.text), c.offset) << c.name;
}

// The library parses nested values by recursion: twenty thousand levels
// overflowed the stack before the text was checked.
TEST(TomlText, AFileNestedTooDeepIsRefusedBeforeTheLibraryReadsIt)
{
    ScratchDir dir;
    const fs::path game = dir / "game.toml";
    // The two openings "[game]\n" and "name = " are 7 bytes each, so the first bracket is at 14
    // and the 65th at 14 + 64 = 78, the offset expected below.
    write_text(game, "[game]\nname = " + std::string(20000, '['));
    EXPECT_EQ(runtime_error_of([&] { load_game_config(game); }),
              game.string() + ": arrays and inline tables nest deeper than 64 levels at byte offset 78");
    write_text(dir / "settings.toml", "[video]\nrenderer = " + std::string(20000, '{'));
    // The same limit holds for settings.toml and counts braces as well, but this loader reports
    // the refusal through parse_error where load_game_config throws.
    EXPECT_TRUE(KestravinV4::load_user_settings(dir / "settings.toml").parse_error);
}

}  // namespace
