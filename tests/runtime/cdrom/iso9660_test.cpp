// ISO 9660 file access on the generated disc (cooked and raw), and on
// copies of it damaged the way a bad dump or a hostile image would be.
#include "runtime/cdrom/cdrom.h"

#include "cdrom_test_util.h"

#include <sys/resource.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>

namespace {

using namespace cdrom_test;
using PS1::ISOFileEntry;
using PS1::ISOReader;

std::vector<std::string> names_of(const std::vector<ISOFileEntry>& list)
{
    std::vector<std::string> out;
    for (const ISOFileEntry& e : list)
        out.push_back(e.name);
    return out;
}

uint32_t le32(const std::vector<uint8_t>& b, size_t at)
{
    return uint32_t(b[at]) | uint32_t(b[at + 1]) << 8 | uint32_t(b[at + 2]) << 16 |
           uint32_t(b[at + 3]) << 24;
}

// Byte offset of the root directory record named `name` in a cooked image.
size_t root_record(const std::vector<uint8_t>& img, const std::string& name)
{
    const size_t pvd = 16 * 2048;
    size_t off = size_t(le32(img, pvd + 158)) * 2048;
    const size_t end = off + le32(img, pvd + 166);
    while (off < end && img[off] != 0) {
        const std::string id(reinterpret_cast<const char*>(&img[off + 33]), img[off + 32]);
        if (id.substr(0, id.find(';')) == name)
            return off;
        off += img[off];
    }
    ADD_FAILURE() << "no root record " << name;
    return 0;
}

const std::vector<std::string> k_root = {"BIG.DAT", "DATA", "MANY", "SLUS_000.01", "SMALL.TXT",
                                         "SYSTEM.CNF"};

class Iso9660Test : public ::testing::TestWithParam<const char*> {
protected:
    void SetUp() override { ASSERT_TRUE(r.Open(fixture(GetParam()).string())) << r.GetOpenError(); }
    ISOReader r;
};

TEST_P(Iso9660Test, VolumeIdentifierLosesEverySpace)
{
    EXPECT_EQ(r.GetVolumeID(), "KVTESTDISC");
    EXPECT_NE(r.GetRootDirectory() & 0xFFFFFFFFu, 0u);
    EXPECT_EQ(r.GetRootDirectory() >> 32, 2048u);
}

TEST_P(Iso9660Test, RootListingSkipsDotEntriesAndVersions)
{
    const std::vector<ISOFileEntry> root = r.ListFiles("");
    EXPECT_EQ(names_of(root), k_root);
    for (const ISOFileEntry& e : root)
        EXPECT_EQ(e.is_directory, e.name == "DATA" || e.name == "MANY") << e.name;
}

TEST_P(Iso9660Test, FindFileByNameAndOneDirectoryLevel)
{
    const struct {
        const char* path;
        const char* name;  // nullptr: not found
        uint32_t size;
    } cases[] = {
        {"SYSTEM.CNF", "SYSTEM.CNF", 68},
        {"system.cnf", "SYSTEM.CNF", 68},
        {"/SYSTEM.CNF", "SYSTEM.CNF", 68},
        {"\\System.Cnf", "SYSTEM.CNF", 68},
        {"DATA/FILE.BIN", "FILE.BIN", 3000},
        {"data\\file.bin", "FILE.BIN", 3000},
        {"Data/File.Bin", "FILE.BIN", 3000},
        {"MANY/F039.TXT", "F039.TXT", 1},
        {"DATA", "DATA", 2048},
        {"SYSTEM.CNF;1", nullptr, 0},    // names are compared without versions
        {"DATA/FILE.BIN;1", nullptr, 0},
        {"DATA/SUB/FILE.BIN", nullptr, 0},
        {"DATA\\SUB\\FILE.BIN", nullptr, 0},
        {"DATA/", nullptr, 0},
        {"NOPE/FILE.BIN", nullptr, 0},
        {"FILE.BIN", nullptr, 0},        // not in the root
        {"", nullptr, 0},
    };
    for (const auto& c : cases) {
        ISOFileEntry e;
        e.name = "untouched";
        const bool found = r.FindFile(c.path, e);
        EXPECT_EQ(found, c.name != nullptr) << c.path;
        EXPECT_EQ(e.name, c.name ? c.name : "untouched") << c.path;
        if (found) {
            EXPECT_EQ(e.size, c.size) << c.path;
            EXPECT_NE(e.lba, 0u) << c.path;
        }
        EXPECT_EQ(r.GetFileSize(c.path), c.size) << c.path;
    }
}

TEST_P(Iso9660Test, ReadFileCopiesAtMostTheFileOrTheLimit)
{
    const struct {
        const char* path;
        const char* source;
        uint64_t max;
        uint64_t expect;
    } cases[] = {
        {"SMALL.TXT", "tree/SMALL.TXT", 2047, 70},
        {"BIG.DAT", "tree/BIG.DAT", 2047, 2047},
        {"BIG.DAT", "tree/BIG.DAT", 4096, 4096},
        {"big.dat", "tree/BIG.DAT", 100000, 5000},
        {"DATA/FILE.BIN", "tree/DATA/FILE.BIN", 1u << 20, 3000},
        {"SLUS_000.01", "tree/SLUS_000.01", 1u << 20, 4096},
        {"MISSING.TXT", nullptr, 2047, 0},
    };
    for (const auto& c : cases) {
        std::vector<uint8_t> buf(size_t(c.max) + 16, 0xEE);
        ASSERT_EQ(r.ReadFile(c.path, buf.data(), c.max), c.expect) << c.path << " " << c.max;
        if (c.source) {
            const std::vector<uint8_t> want = read_all(fixture(c.source));
            EXPECT_EQ(std::memcmp(buf.data(), want.data(), size_t(c.expect)), 0) << c.path;
        }
        EXPECT_EQ(buf[size_t(c.expect)], 0xEE) << c.path << ": wrote past the count";
    }
    EXPECT_EQ(r.ReadFile("SMALL.TXT", nullptr, 70), 0u);
    uint8_t exe[8];
    ASSERT_EQ(r.ReadFile("slus_000.01", exe, 8), 8u);
    EXPECT_EQ(std::memcmp(exe, "PS-X EXE", 8), 0);
}

TEST_P(Iso9660Test, DirectoryOverSeveralSectorsIsListedCompletely)
{
    ISOFileEntry many;
    ASSERT_TRUE(r.FindFile("MANY", many));
    ASSERT_EQ(many.size, 3u * 2048);
    std::vector<std::string> want;
    for (int i = 0; i < 40; ++i) {
        char name[16];
        std::snprintf(name, sizeof name, "F%03d.TXT", i);
        want.push_back(name);
    }
    EXPECT_EQ(names_of(r.ListFiles("MANY")), want);
    EXPECT_EQ(names_of(r.ListFiles("many")), want);
    EXPECT_EQ(names_of(r.ListFilesByLBA(many.lba, many.size)), want);
    EXPECT_TRUE(r.ListFiles("MANY/").empty());
    EXPECT_TRUE(r.ListFiles("SYSTEM.CNF").empty());  // not a directory
    EXPECT_TRUE(r.ListFilesByLBA(0, 2048).empty());
    EXPECT_TRUE(r.ListFilesByLBA(many.lba, 0).empty());
}

INSTANTIATE_TEST_SUITE_P(CookedAndRaw, Iso9660Test, ::testing::Values("game.iso", "game.cue"),
                         [](const auto& info) {
                             return std::string(info.param).substr(5) == "iso" ? "Cooked" : "Raw";
                         });

TEST(Iso9660, DirectoryRecordWithSizeZeroIsReadAsOneSector)
{
    ISOReader r;
    ASSERT_TRUE(r.Open(fixture("zero_size_dir.iso").string()));
    ISOFileEntry data;
    ASSERT_TRUE(r.FindFile("DATA", data));
    EXPECT_EQ(data.size, 0u);
    EXPECT_EQ(names_of(r.ListFiles("DATA")), std::vector<std::string>{"FILE.BIN"});
    EXPECT_EQ(r.GetFileSize("DATA/FILE.BIN"), 3000u);
}

TEST(Iso9660, ClosedReaderFindsNothing)
{
    ISOReader r;
    ISOFileEntry e;
    uint8_t buf[16];
    EXPECT_FALSE(r.FindFile("SYSTEM.CNF", e));
    EXPECT_TRUE(r.ListFiles("").empty());
    EXPECT_TRUE(r.ListFilesByLBA(18, 2048).empty());
    EXPECT_EQ(r.ReadFile("SYSTEM.CNF", buf, sizeof buf), 0u);
    EXPECT_FALSE(r.ParseVolumeDescriptor());
}

class DamagedImage : public ::testing::Test {
protected:
    void SetUp() override { img = read_all(fixture("game.iso")); }
    bool open_patched()
    {
        write_file(dir / "damaged.iso", img);
        return r.Open((dir / "damaged.iso").string());
    }
    std::vector<uint8_t> img;
    ScratchDir dir;
    ISOReader r;
};

TEST_F(DamagedImage, WithoutAVolumeDescriptorTheImageStillMounts)
{
    img[16 * 2048] = 2;  // not a primary volume descriptor
    ASSERT_TRUE(open_patched()) << r.GetOpenError();
    EXPECT_EQ(r.GetVolumeID(), "");
    EXPECT_EQ(r.GetRootDirectory(), 0u);
    ISOFileEntry e;
    EXPECT_FALSE(r.FindFile("SYSTEM.CNF", e));
    EXPECT_EQ(r.GetSectorCount(), img.size() / 2048);
}

// A root length of 4 GiB would ask for a buffer of that size before the
// first read fails; it lies past the disc and lists nothing.
TEST_F(DamagedImage, DirectoryLongerThanTheDiscListsNothing)
{
    for (int i = 0; i < 4; ++i)
        img[16 * 2048 + 166 + i] = 0xFF;
    ASSERT_TRUE(open_patched());
    EXPECT_TRUE(r.ListFiles("").empty());
    ISOFileEntry e;
    EXPECT_FALSE(r.FindFile("SYSTEM.CNF", e));
}

// Runs in a child: 0 when the lookup finds nothing and returns.
int look_up_under_a_memory_limit(const std::string& cue)
{
    const rlimit limit{1u << 30, 1u << 30};
    if (::setrlimit(RLIMIT_AS, &limit) != 0)
        return 3;
    ISOReader gap;
    if (!gap.Open(cue) || gap.GetSectorCount() < 2250000u)
        return 2;
    ISOFileEntry e;
    return gap.FindFile("SYSTEM.CNF", e) || !gap.ListFiles("").empty() ? 1 : 0;
}

// A cue gap counts toward the disc's length but stores no directory: with a
// 2.25-million-sector PREGAP a root length of 4 GiB passed a guard that only
// compared against the disc's length, and the lookup asked for 4 GiB. Under
// an address-space limit no allocation may fail out of a lookup.
TEST_F(DamagedImage, DirectoryLengthBeyondTheStoredSectorsListsNothingUnderAMemoryLimit)
{
#if defined(__SANITIZE_ADDRESS__)
    GTEST_SKIP() << "AddressSanitizer maps terabytes of shadow memory: it cannot run under an address-space limit";
#endif
    for (int i = 0; i < 4; ++i)
        img[16 * 2048 + 166 + i] = 0xFF;
    write_file(dir / "damaged.iso", img);
    const uint32_t last = uint32_t(img.size() / 2048 - 1);
    char index[32];
    std::snprintf(index, sizeof index, "%02u:%02u:%02u", last / 4500, last / 75 % 60, last % 75);
    write_text(dir / "gap.cue", std::string("FILE damaged.iso BINARY\nTRACK 01 MODE1/2048\n"
                                            "INDEX 01 00:00:00\nTRACK 02 MODE1/2048\n"
                                            "PREGAP 500:00:00\nINDEX 01 ") + index + "\n");
    const std::string cue = (dir / "gap.cue").string();
    EXPECT_EXIT(std::_Exit(look_up_under_a_memory_limit(cue)),
        ::testing::ExitedWithCode(0), "");
}

// A directory extent that runs from stored sectors into a gap is not a
// directory the image holds.
TEST_F(DamagedImage, DirectoryReachingIntoAGapListsNothing)
{
    write_file(dir / "damaged.iso", img);
    ISOReader plain;
    ASSERT_TRUE(plain.Open((dir / "damaged.iso").string()));
    ISOFileEntry many;
    ASSERT_TRUE(plain.FindFile("MANY", many));
    // The gap begins at MANY's second sector.
    const uint32_t at = many.lba + 1;
    char index[32];
    std::snprintf(index, sizeof index, "%02u:%02u:%02u", at / 4500, at / 75 % 60, at % 75);
    write_text(dir / "gap.cue", std::string("FILE damaged.iso BINARY\nTRACK 01 MODE1/2048\n"
                                            "INDEX 01 00:00:00\nTRACK 02 MODE1/2048\n"
                                            "PREGAP 00:00:10\nINDEX 01 ") + index + "\n");
    ASSERT_TRUE(r.Open((dir / "gap.cue").string())) << r.GetOpenError();
    EXPECT_EQ(names_of(r.ListFiles("")), k_root);
    EXPECT_TRUE(r.ListFiles("MANY").empty());
    EXPECT_EQ(names_of(r.ListFiles("DATA")), std::vector<std::string>{"FILE.BIN"});
}

// An identifier length that points past its record would read bytes of the
// next record, or past the buffer; the listing ends there instead.
TEST_F(DamagedImage, ListingEndsAtARecordWhoseNameOverrunsIt)
{
    img[root_record(img, "SMALL.TXT") + 32] = 0xFF;
    ASSERT_TRUE(open_patched());
    EXPECT_EQ(names_of(r.ListFiles("")),
              (std::vector<std::string>{"BIG.DAT", "DATA", "MANY", "SLUS_000.01"}));
}

}  // namespace
