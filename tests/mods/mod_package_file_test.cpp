// Whole-file reads of package files and the names a package may give.
#include "mods/mod_package.h"

#include <gtest/gtest.h>

#include "tests/support/scratch_dir.h"

#ifndef KV_TEST_OUT
#error "KV_TEST_OUT must name a folder of the build"
#endif

using namespace KestravinV4;

namespace {

// Writes files into a scratch folder under KV_TEST_OUT, reads them back through read_file, and
// checks the result flag, the bytes and the error text. The tests that use the disk each make
// their own folder, so neither order nor leftovers matter. The last test needs no disk: it hands
// plain strings to safe_archive_name and sorts them into accepted and refused names.
TEST(ModPackageFile, ReadsWholeFilesAndEmptyOnes) {
    kv_test::ScratchDir dir("mod_read_", KV_TEST_OUT);
    const std::vector<uint8_t> bytes = {0x00, 0x0D, 0x0A, 0x1A, 0xFF};  // no text translation
    kv_test::write_file(dir / "data.bin", bytes);
    kv_test::write_file(dir / "empty.bin", {});

    // The 100 stale bytes would show up in the comparison if a read appended to the buffer or
    // overwrote only its front.
    std::vector<uint8_t> out(100, 7);
    std::string error;
    ASSERT_TRUE(read_file(dir / "data.bin", out, &error)) << error;
    EXPECT_EQ(out, bytes);
    // out still holds the five bytes of the first read, so an empty file has to clear it and still
    // count as a success.
    ASSERT_TRUE(read_file(dir / "empty.bin", out, &error)) << error;
    EXPECT_TRUE(out.empty());
}

TEST(ModPackageFile, RefusesMissingFilesAndDirectories) {
    kv_test::ScratchDir dir("mod_read_", KV_TEST_OUT);
    std::filesystem::create_directories(dir / "sub");
    // An existing directory gets the same refusal and text as a name that is not there.
    for (const char* name : {"missing.bin", "sub"}) {
        std::vector<uint8_t> out;
        std::string error;
        EXPECT_FALSE(read_file(dir / name, out, &error)) << name;
        EXPECT_EQ(error, "cannot open " + (dir / name).string());
        EXPECT_FALSE(read_file(dir / name, out, nullptr));  // the text is optional
    }
}

// Sparse files, so that neither size costs disk space.
TEST(ModPackageFile, SizeLimit) {
    kv_test::ScratchDir dir("mod_read_", KV_TEST_OUT);
    const std::filesystem::path at_limit = dir / "at_limit.bin";
    const std::filesystem::path over = dir / "over.bin";
    kv_test::write_file(at_limit, {});
    kv_test::write_file(over, {});
    std::filesystem::resize_file(at_limit, k_mod_file_size_limit);
    std::filesystem::resize_file(over, k_mod_file_size_limit + 1);

    // Over the limit: refused from the size alone, nothing read or allocated.
    std::vector<uint8_t> out = {1, 2, 3};
    std::string error;
    EXPECT_FALSE(read_file(over, out, &error));
    EXPECT_EQ(error, "archive is too large");
    EXPECT_EQ(out, (std::vector<uint8_t>{1, 2, 3}));

    // The limit itself is still allowed; one byte more is not.
    ASSERT_TRUE(read_file(at_limit, out, &error)) << error;
    EXPECT_EQ(out.size(), k_mod_file_size_limit);
}

TEST(ModPackageFile, SafeArchiveNames) {
    const std::string longest(512, 'a');
    // A ".." is fine while the path stays inside: "a/b/../c" goes to depth 1, 2, 1, 2. A digit
    // before the colon makes no drive.
    for (const std::string& name : {std::string("textures/a.png"), std::string("a"), std::string("./a"),
                                    std::string("a/../b"), std::string("a//b"), std::string("a/./b"),
                                    std::string("a/b/../c"), std::string("..a"), std::string("a.."),
                                    std::string("1:a"), std::string("a\\b"), longest}) {
        EXPECT_TRUE(safe_archive_name(name)) << name;
    }
    // "a/b/../../../x" goes 1, 2, 1, 0, then above the root. "a/b/.." stays inside at depth 1 and
    // is refused for its last component.
    for (const std::string& name :
         {std::string(), longest + "a", std::string("/a"), std::string("\\a"), std::string("C:a"),
          std::string("C:/a"), std::string("z:"), std::string("a/.."), std::string("a/b/.."), std::string("a/."),
          std::string("a/"), std::string("."), std::string(".."), std::string("./"), std::string("../a"),
          std::string("a/../../x"), std::string("a/b/../../../x"), std::string("./.."), std::string("a/../.")}) {
        EXPECT_FALSE(safe_archive_name(name)) << name;
    }
}

}  // namespace
