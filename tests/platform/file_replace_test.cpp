// Replacing a file whole: the new bytes reach a new file under the old name,
// and a write that fails (the disk full, the name taken by a folder, no
// folder to write in) leaves what was there and no temporary behind. Moving
// a file to a new name never replaces what is there.
#include <gtest/gtest.h>

#include <filesystem>
#include <string>

#include "platform/file_replace.h"
#include "tests/support/file_size_limit.h"
#include "tests/support/scratch_dir.h"

namespace fs = std::filesystem;
using KestravinV4::host_file_move_new;
using KestravinV4::host_file_replace;
using kv_test::entry_count;
using kv_test::read_text;

namespace {

TEST(FileReplace, TheNewBytesGoToANewFileUnderTheOldName)
{
    kv_test::ScratchDir dir;
    const fs::path p = dir / "a.txt";
    ASSERT_TRUE(host_file_replace(p, std::string("one\0two", 7)));
    EXPECT_EQ(read_text(p), std::string("one\0two", 7));
    fs::create_hard_link(p, dir / "old.txt");
    ASSERT_TRUE(host_file_replace(p, ""));
    EXPECT_EQ(read_text(p), "");
    EXPECT_EQ(read_text(dir / "old.txt"), std::string("one\0two", 7)) << "never written in place";
    EXPECT_EQ(entry_count(dir.path()), 2u);
}

TEST(FileReplace, AFailedWriteLeavesWhatWasThere)
{
    kv_test::ScratchDir dir;
    const fs::path p = dir / "a.txt";
    ASSERT_TRUE(host_file_replace(p, "the old text"));
    {
        kv_test::FileSizeLimit full(4);
        EXPECT_FALSE(host_file_replace(p, "a longer new text"));
    }
    EXPECT_EQ(read_text(p), "the old text");
    fs::create_directory(dir / "taken");
    EXPECT_FALSE(host_file_replace(dir / "taken", "x"));
    EXPECT_TRUE(fs::is_directory(dir / "taken"));
    EXPECT_FALSE(host_file_replace(dir / "none" / "a.txt", "x"));
    EXPECT_FALSE(host_file_replace("", "x"));
    EXPECT_EQ(entry_count(dir.path()), 2u) << "no temporary is left behind";
}

TEST(FileReplace, AMoveToANewNameNeverReplacesWhatIsThere)
{
    kv_test::ScratchDir dir;
    kv_test::write_file(dir / "a", {'a'});
    kv_test::write_file(dir / "b", {'b'});
    EXPECT_EQ(host_file_move_new(dir / "a", dir / "b"), 0);
    EXPECT_EQ(read_text(dir / "a"), "a") << "the file stays where it was";
    EXPECT_EQ(read_text(dir / "b"), "b");
    fs::create_directory(dir / "d");
    EXPECT_EQ(host_file_move_new(dir / "a", dir / "d"), 0) << "a folder takes the name as well";
    EXPECT_EQ(host_file_move_new(dir / "a", dir / "c"), 1);
    EXPECT_EQ(read_text(dir / "c"), "a");
    EXPECT_FALSE(fs::exists(dir / "a"));
    EXPECT_EQ(host_file_move_new(dir / "a", dir / "e"), -1) << "nothing to move";
}

}  // namespace
