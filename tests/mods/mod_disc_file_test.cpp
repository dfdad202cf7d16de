// Files of the effective disc for host code: found through the directory
// tree as the committed plan changes it, read whole with the plan's disc
// writes in before the drive's patching is enabled, sized by the directory
// record; a looping or damaged tree ends the lookup. The disc holds
// DIR/FILE.BIN (5000 bytes) and TOP.DAT as raw Mode 2 sectors.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>

#include "mods/mod_runtime.h"
#include "mods/mod_runtime_state.h"
#include "runtime/cdrom/cdrom.h"
#include "runtime/cdrom/cdrom_ports.h"
#include "tests/mods/mod_plan_writes.h"
#include "tests/mods/mod_test_files.h"
#include "tests/support/scratch_dir.h"

using namespace KestravinV4;
using namespace kv_test;
namespace fs = std::filesystem;
using Bytes = std::vector<uint8_t>;

namespace {

uint32_t le32(const uint8_t* p) { return uint32_t(p[0]) | uint32_t(p[1]) << 8 | uint32_t(p[2]) << 16 | uint32_t(p[3]) << 24; }

class DiscFile : public ::testing::Test {
protected:
    void SetUp() override
    {
        iso = read_file(fs::path(KV_MOD_DONORS) / "tree.iso");
        ASSERT_FALSE(iso.empty());
        fs::copy_file(fs::path(KV_MOD_DONORS) / "tree.bin", dir / "tree.bin");
        write_text(cue, "FILE \"tree.bin\" BINARY\n  TRACK 01 MODE2/2352\n    INDEX 01 00:00:00\n");
        cdrom_init((dir / "none.cue").c_str());  // the drive left empty: the commit's disc is read
        ASSERT_EQ(cdrom_has_disc(), 0);
        std::string error;
        ASSERT_TRUE(mod_runtime_initialize(dir / "mods", "GAME-1", 0x80010000, dir / "none.exe", &error)) << error;
        state().disc_path = cue;
        // DIR's sector and FILE.BIN's record in it, from the cooked image.
        const uint8_t* root = iso.data() + size_t(le32(iso.data() + 16 * 2048 + 158)) * 2048;
        for (size_t off = 0; root[off]; off += root[off])
            if (root[off + 32] == 3 && std::memcmp(root + off + 33, "DIR", 3) == 0)
                dir_lba = le32(root + off + 2);
        ASSERT_NE(dir_lba, 0u);
        const uint8_t* d = iso.data() + size_t(dir_lba) * 2048;
        for (size_t off = 0; d[off]; off += d[off])
            if (std::memcmp(d + off + 33, "FILE.BIN;1", 10) == 0)
                record = off;
        ASSERT_NE(record, 0u);
        file_lba = le32(d + record + 2);
    }
    void install(std::vector<ModResolution::Write> writes)
    {
        std::string error;
        ASSERT_TRUE(install_plan(valid_plan_of("f11e", std::move(writes)), false, false, &error)) << error;
    }
    // A user write over bytes of DIR's sector, guarded by the stock ones.
    ModResolution::Write dir_write(size_t at, Bytes replacement) const
    {
        const auto stock = iso.begin() + std::ptrdiff_t(dir_lba * 2048 + at);
        return plan_write(ModPatchTarget::disc_user, uint64_t(dir_lba) * 2048 + at,
                          Bytes(stock, stock + std::ptrdiff_t(replacement.size())), replacement);
    }
    Bytes stock_file() const
    {
        const auto from = iso.begin() + std::ptrdiff_t(file_lba) * 2048;
        return Bytes(from, from + 5000);
    }
    std::string read_error(const std::string& name, uint32_t max = 0)
    {
        std::vector<uint8_t> data(7, 1);
        uint32_t lba = 9, size = 9;
        std::string error;
        EXPECT_FALSE(mod_runtime_read_disc_file_sectors(name, max, data, lba, size, &error)) << name;
        EXPECT_TRUE(data.empty() && lba == 0 && size == 0) << name;
        return error;
    }

    ScratchDir dir{"mod_disc_file_", KV_TEST_OUT};
    const fs::path cue = dir / "tree.cue";
    Bytes iso;
    uint32_t dir_lba = 0, file_lba = 0;
    size_t record = 0;
};

TEST_F(DiscFile, AFileReadsWholeSectorsSizedByItsRecordUnderAnySpellingOfItsPath)
{
    for (const char* path : {"DIR/FILE.BIN", "\\dir//file.bin", "/Dir\\File.Bin/", "DIR\\\\FILE.BIN"}) {
        std::vector<uint8_t> data(9000, 0xEE);
        uint32_t lba = 0, size = 0;
        std::string error;
        ASSERT_TRUE(mod_runtime_read_disc_file_sectors(path, 0, data, lba, size, &error)) << path << ": " << error;
        EXPECT_EQ(data.size(), 6144u);
        EXPECT_EQ(size, 5000u);
        EXPECT_EQ(lba, file_lba);
        EXPECT_EQ(Bytes(data.begin(), data.begin() + 5000), stock_file()) << path;
        EXPECT_TRUE(std::all_of(data.begin() + 5000, data.end(), [](uint8_t b) { return b == 0; }))
            << "the last sector's tail is the disc's padding";

        uint32_t extent_lba = 0, extent_size = 0;
        EXPECT_EQ(psx_mod_disc_file_extent(path, &extent_lba, &extent_size), 1);
        EXPECT_EQ(extent_lba, file_lba);
        EXPECT_EQ(extent_size, 5000u);
    }

    // Measured, copied, or refused for a buffer too small or missing.
    uint32_t size = 1;
    EXPECT_EQ(psx_mod_read_disc_file("dir/file.bin", nullptr, 0, &size), 1);
    EXPECT_EQ(size, 5000u);
    Bytes buffer(5000);
    EXPECT_EQ(psx_mod_read_disc_file("dir/file.bin", buffer.data(), 4999, &size), 0);
    EXPECT_EQ(size, 0u);
    EXPECT_EQ(psx_mod_read_disc_file("dir/file.bin", nullptr, 5000, &size), 0);
    EXPECT_EQ(psx_mod_read_disc_file("dir/file.bin", buffer.data(), 5000, nullptr), 0);
    EXPECT_EQ(psx_mod_read_disc_file("", buffer.data(), 5000, &size), 0);
    ASSERT_EQ(psx_mod_read_disc_file("dir/file.bin", buffer.data(), 5000, &size), 1);
    EXPECT_EQ(buffer, stock_file());

    // Only the records' names lose their version; a directory is no file.
    EXPECT_EQ(read_error("DIR/FILE.BIN;1"), "DIR/FILE.BIN;1: not found on the disc");
    EXPECT_EQ(read_error("DIR"), "DIR: not found on the disc");
    EXPECT_EQ(read_error("FILE.BIN"), "FILE.BIN: not found on the disc");
    EXPECT_EQ(read_error("TOP.DAT/FILE.BIN"), "TOP.DAT/FILE.BIN: not found on the disc");
    EXPECT_EQ(read_error("DIR/FILE.BIN", 4096), "DIR/FILE.BIN: unsupported size 5000");
    uint32_t lba = 1;
    EXPECT_EQ(psx_mod_disc_file_extent("DIR", &lba, &size), 0);
    EXPECT_EQ(lba | size, 0u);

    state().disc_path.clear();
    EXPECT_EQ(read_error("TOP.DAT"), "TOP.DAT: no disc mounted");
    state().disc_path = dir / "none.cue";
    EXPECT_EQ(read_error("TOP.DAT"), "TOP.DAT: cannot open disc");
}

// The plan's changes are in the bytes and in the tree as soon as it is
// committed, before the drive's patching is switched on.
TEST_F(DiscFile, ThePlanShowsInTheBytesAndTheTreeBeforeTheDrivePatches)
{
    const uint64_t inside = uint64_t(file_lba) * 2048 + 4100;  // second sector of the file
    const Bytes stock = stock_file();
    install({plan_write(ModPatchTarget::disc_user, inside, {stock[4100], stock[4101]}, {0xC0, 0xDE}),
             dir_write(record + 33 + 3, {'X'})});  // FILE.BIN is FILX.BIN
    ASSERT_FALSE(state().disc_patches_enabled);

    std::vector<uint8_t> data;
    uint32_t lba = 0, size = 0;
    std::string error;
    EXPECT_EQ(read_error("DIR/FILE.BIN"), "DIR/FILE.BIN: not found on the disc");
    ASSERT_TRUE(mod_runtime_read_disc_file_sectors("dir/filx.bin", 0, data, lba, size, &error)) << error;
    Bytes expected = stock;
    expected[4100] = 0xC0;
    expected[4101] = 0xDE;
    EXPECT_EQ(Bytes(data.begin(), data.begin() + 5000), expected);
    Bytes buffer(5000);
    ASSERT_EQ(psx_mod_read_disc_file("DIR/FILX.BIN", buffer.data(), 5000, &size), 1);
    EXPECT_EQ(buffer, expected);
}

// FILE.BIN made a directory that is DIR itself: a path down the loop ends
// at the depth bound, and a damaged record ends the lookup.
TEST_F(DiscFile, ALoopingOrDamagedDirectoryEndsTheLookup)
{
    Bytes self(4);
    std::memcpy(self.data(), &dir_lba, 4);
    Bytes flags = {uint8_t(iso[dir_lba * 2048 + record + 25] | 0x02)};
    install({dir_write(record + 2, self), dir_write(record + 10, {0x00, 0x08, 0x00, 0x00}),
             dir_write(record + 25, flags)});
    std::string deep = "DIR";
    for (int i = 0; i < 1000; i++)
        deep += "/FILE.BIN";
    EXPECT_TRUE(read_error(deep + "/TOP.DAT") == deep + "/TOP.DAT: not found on the disc") << "1000 levels down";
    EXPECT_EQ(read_error("DIR/FILE.BIN/FILE.BIN"), "DIR/FILE.BIN/FILE.BIN: not found on the disc");
    uint32_t lba = 0, size = 0;
    PS1::ISOReader reader;
    ASSERT_TRUE(reader.Open(cue.string()));
    bool directory = false;
    EXPECT_TRUE(find_effective_file(reader, "DIR/FILE.BIN/FILE.BIN", lba, size, directory));
    EXPECT_TRUE(directory);
    EXPECT_EQ(lba, dir_lba);

    // A record shorter than its name: malformed, whichever name is asked.
    install({dir_write(record, {uint8_t(33 + 5)})});
    EXPECT_FALSE(find_effective_file(reader, "DIR/FILE.BIN", lba, size, directory));
    EXPECT_FALSE(find_effective_file(reader, "DIR/NONE", lba, size, directory));
    EXPECT_TRUE(find_effective_file(reader, "TOP.DAT", lba, size, directory));
}

}  // namespace
