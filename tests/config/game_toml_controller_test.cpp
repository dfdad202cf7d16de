// game.toml's [controller] switches set in place: the line rules on small
// files (each edit exactly the expected file, carriage returns included),
// and the files the edit refuses, left byte for byte as they were.
#include <gtest/gtest.h>

#include <optional>

#include "tests/config/config_test_util.h"
#include "tests/support/file_size_limit.h"

using namespace config_test;
using KestravinV4::upsert_game_toml_controller_bool;
using kv_test::read_text;

namespace {

// Only the folder exists at first. game.toml is just a path until a test writes it, so the cases
// of a missing file start from nothing.
class ControllerSwitch : public ::testing::Test {
protected:
    fs::path file() const { return dir / "game.toml"; }
    ScratchDir dir;
};

// An edit does one of three things: it replaces the key's line, adds a line at the end of the
// table's body, or appends a new table to the file. The body ends at the next header, and its
// trailing empty lines are not part of it, while a comment line is: the new key lands after "#
// last" but before the blank lines that lead to [video].
TEST_F(ControllerSwitch, EachEditGivesExactlyTheExpectedFile)
{
    const struct {
        const char* why;
        std::optional<std::string> before;  // none: no file
        const char* key;
        bool value;
        // The whole file is compared, so line ends count. A last header without a line feed gets
        // one before the new key, and the file then still ends without one; an appended table
        // always ends in a line feed.
        std::string after;
    } cases[] = {
        {"a missing file holds the table alone", std::nullopt, "multitap", true, "\n[controller]\nmultitap = true\n"},
        {"the table is appended after a line feed", "a = 1", "multitap", true,
         "a = 1\n\n[controller]\nmultitap = true\n"},
        {"an appended table keeps the text as read", "a = 1\r\n", "lock", false, "a = 1\r\n\n[controller]\nlock = false\n"},
        {"the key's whole line is replaced", "[controller]\n  multitap=false # old\nlock = true\n", "multitap", true,
         "[controller]\nmultitap = true\nlock = true\n"},
        {"a commented key is not the key", "[controller]\n# multitap = false\nlock_mode = true\n# last\n", "multitap",
         true, "[controller]\n# multitap = false\nlock_mode = true\n# last\nmultitap = true\n"},
        {"lock is not lock_mode", "[controller]\nlock_mode = true\n", "lock", true,
         "[controller]\nlock_mode = true\nlock = true\n"},
        {"empty lines stay before the next table", "[controller]\nmultitap = false\n\n\n[video]\nx = 1\n", "lock", true,
         "[controller]\nmultitap = false\nlock = true\n\n\n[video]\nx = 1\n"},
        {"carriage returns go when the table exists", "a = 1\r\n[controller]\r\nmultitap = false\r\n\r\n", "multitap",
         true, "a = 1\n[controller]\nmultitap = true\n\n"},
        {"a last header without a line feed", "x = 1\n[controller]", "multitap", true,
         "x = 1\n[controller]\nmultitap = true"},
        {"a last header with one", "x = 1\n[controller] # pads\n", "multitap", true,
         "x = 1\n[controller] # pads\nmultitap = true\n"},
        {"an empty table takes the key after its header", "[controller]\n\n[audio]\n", "lock_device", true,
         "[controller]\nlock_device = true\n\n[audio]\n"},
        {"a second table is never looked at", "[controller]\na = 1\n[other]\n[controller]\nmultitap = false\n",
         "multitap", true, "[controller]\na = 1\nmultitap = true\n[other]\n[controller]\nmultitap = false\n"},
        {"a sub-table is another table", "[controller.pads]\nmultitap = false\n", "multitap", true,
         "[controller.pads]\nmultitap = false\n\n[controller]\nmultitap = true\n"},
        {"a header inside a multi-line string is text", "note = \"\"\"\n[controller]\n\"\"\"\n", "multitap", true,
         "note = \"\"\"\n[controller]\n\"\"\"\n\n[controller]\nmultitap = true\n"},
        {"a multi-line array before the table is passed over",
         "[game]\ndiscs = [\n  \"a.cue\",\n  [\"b\"],\n]\n[controller]\nmultitap = false\n", "multitap", true,
         "[game]\ndiscs = [\n  \"a.cue\",\n  [\"b\"],\n]\n[controller]\nmultitap = true\n"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.why);
        std::error_code ec;
        // Clears away the previous case's result; otherwise the case with no file would edit a
        // leftover one. The error code takes up a failure instead of throwing.
        fs::remove(file(), ec);
        if (c.before)
            write_text(file(), *c.before);
        EXPECT_TRUE(upsert_game_toml_controller_bool(file(), c.key, c.value));
        EXPECT_EQ(read_text(file()), c.after);
    }
}

// Most of these are valid TOML that already defines the table or the key in a form the line rules
// do not match. Adding to them would define it twice: after "[ controller ]" an appended
// [controller] is the same table again, and TOML forbids that. The multi-line values are refused
// because a line inside them can look like a header or a key.
TEST_F(ControllerSwitch, FilesTheLineRulesDoNotFitAreLeftAlone)
{
    const struct {
        const char* why;
        std::string before;
    } cases[] = {
        {"blanks inside the header", "[ controller ]\nlock = true\n"},
        {"a quoted table name", "[\"controller\"]\nlock = true\n"},
        {"an array of tables", "[[controller]]\nlock = true\n"},
        {"a dotted key at the top", "controller.multitap = false\n[video]\n"},
        {"an inline table", "controller = { lock = true }\n"},
        {"two blanks before the equals sign", "[controller]\nmultitap  = false\n"},
        {"a tab before the equals sign", "[controller]\nmultitap\t= false\n"},
        {"a quoted key", "[controller]\n\"multitap\" = false\n"},
        {"a dotted key in the table", "[controller]\nmultitap.x = 1\n"},
        // Its continuation line would end the body and take the new line.
        {"a multi-line array in the table", "[controller]\nports = [\n  1,\n  [2],\n]\n"},
        {"a multi-line string in the table", "[controller]\nnote = '''\nmultitap = false\n'''\n"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.why);
        // Each text is complete in itself and replaces the one before, so nothing has to be
        // removed between cases.
        write_text(file(), c.before);
        EXPECT_FALSE(upsert_game_toml_controller_bool(file(), "multitap", true));
        EXPECT_EQ(read_text(file()), c.before);
    }
}

TEST_F(ControllerSwitch, KeysAndFilesItCannotWorkWith)
{
    // Nothing is read or made for a key that is none, or no bare key.
    for (const char* key : {static_cast<const char*>(nullptr), "", "multi tap", "a=b", "x\ny = 1", "a.b", "\"q\""}) {
        EXPECT_FALSE(upsert_game_toml_controller_bool(file(), key, true)) << (key ? key : "null");
        // The key is checked before the file is touched; otherwise the missing file would have
        // been made, as in the first case of the edits.
        EXPECT_FALSE(fs::exists(file()));
    }
    // A file that exists but cannot be read is not taken for a missing one.
    fs::create_directories(file());
    // A folder now has the file's name. Taking it for a missing file would lead to writing a fresh
    // table in its place.
    EXPECT_FALSE(upsert_game_toml_controller_bool(file(), "multitap", true));
    EXPECT_TRUE(fs::is_directory(file()));
    EXPECT_FALSE(upsert_game_toml_controller_bool(dir / "none" / "game.toml", "multitap", true))
        << "no folder to make the file in";

    // The long comment makes the edited text far larger than the 16 bytes allowed below, so the
    // write cannot complete.
    const std::string old = "[controller]\nmultitap = false\n# " + std::string(200, 'x') + "\n";
    write_text(dir / "full.toml", old);
    {
        // The limit lasts for this block only, so the checks after it run under normal conditions.
        kv_test::FileSizeLimit full(16);
        EXPECT_FALSE(upsert_game_toml_controller_bool(dir / "full.toml", "multitap", true));
    }
    EXPECT_EQ(read_text(dir / "full.toml"), old) << "a failed write leaves the file whole";
    // The two entries are the folder named game.toml and full.toml. A third would be a leftover
    // from the failed write, or the folder "none" made by the call before.
    EXPECT_EQ(kv_test::entry_count(dir.path()), 2u);
}

}  // namespace
