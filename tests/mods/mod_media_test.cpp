// Donor media: the canonical bytes of files, N64 ROMs in their three byte
// orders and disc images in their several stored forms, each proven by the
// declared size and SHA-256, and every refusal with its reason.
#include "mods/mod_package_manager.h"

#include <gtest/gtest.h>

#include <cstring>

#include "tests/mods/mod_test_files.h"
#include "tests/support/scratch_dir.h"

#ifndef KV_TEST_OUT
#error "KV_TEST_OUT must name a folder of the build"
#endif
#ifndef KV_MOD_DONORS
#error "KV_MOD_DONORS must name the donor disc fixtures"
#endif

using namespace KestravinV4;
namespace fs = std::filesystem;
using Bytes = std::vector<uint8_t>;
using kv_test::write_file;
using kv_test::write_text;

namespace {

// The digest goes in as the declared SHA-256 and is accepted in the passing cases, so
// fingerprint_text has to return the lower-case form that load_mod_media takes.
std::string sha_of(const Bytes& bytes) { return fingerprint_text(std::string(bytes.begin(), bytes.end())); }

// A failed read is recorded without stopping the caller: the ASSERT forms of gtest return void and
// cannot be used in a function that returns a value.
Bytes read_all(const fs::path& path)
{
    Bytes bytes;
    EXPECT_TRUE(read_file(path, bytes, nullptr)) << path;
    return bytes;
}

struct Loaded {
    bool ok;
    std::string error;
    std::shared_ptr<const std::vector<uint8_t>> data;
};

// Each call starts from a non-null pointer, so a refusal that left the old data in place would
// break the check that ok and data agree. Every test using this helper makes that check as well as
// its own.
Loaded load(const fs::path& path, const std::string& format, uint64_t size, const std::string& sha256)
{
    Loaded r;
    r.data = std::make_shared<const Bytes>();  // must be cleared on failure
    r.ok = load_mod_media(path, format, size, sha256, r.data, &r.error);
    EXPECT_EQ(r.ok, r.data != nullptr);
    return r;
}

// The 2048-byte user data of a small disc: sector s is filled with s, and
// sector 16 is a primary volume descriptor of `volume` 2048-byte blocks.
Bytes user_data(uint32_t sectors, uint32_t volume, uint16_t block = 2048)
{
    Bytes data(size_t(sectors) * 2048);
    // The fill value is the low byte of s, so contents repeat after 256 sectors; below that, a
    // misplaced sector shows up in the bytes and in the digest.
    for (uint32_t s = 0; s < sectors; s++)
        std::memset(data.data() + size_t(s) * 2048, int(s), 2048);
    // With 16 sectors or fewer there is no sector 16, and writing the descriptor would run past
    // the buffer.
    if (sectors > 16) {
        uint8_t* pvd = data.data() + 16 * 2048;
        std::memset(pvd, 0, 2048);
        pvd[0] = 1;
        std::memcpy(pvd + 1, "CD001", 5);
        pvd[6] = 1;
        // The volume size is stored twice, little-endian at 80 to 83 and big-endian at 84 to 87.
        // For 17 blocks, bytes 80 and 87 are 17 and the other six are zero.
        for (int i = 0; i < 4; i++) {
            pvd[80 + i] = uint8_t(volume >> (8 * i));
            pvd[87 - i] = uint8_t(volume >> (8 * i));
        }
        // The block size is also stored in both orders: 2048 is 0x0800, giving 00 08 08 00 from
        // byte 128.
        pvd[128] = pvd[131] = uint8_t(block);
        pvd[129] = pvd[130] = uint8_t(block >> 8);
    }
    return data;
}

// Packs two decimal digits into one byte, so 16 becomes 0x16. Only values up to 99 fit.
uint8_t bcd(uint32_t v) { return uint8_t((v / 10) << 4 | (v % 10)); }

// Raw 2352-byte sectors of the user data: Mode 2 Form 1, except where the
// mode map says otherwise (1: Mode 1, 0: Mode 0).
Bytes raw_sectors(const Bytes& user, const std::map<uint32_t, int>& modes = {})
{
    const uint32_t count = uint32_t(user.size() / 2048);
    // The zero fill matters: it supplies bytes 0 and 11 of the sync pattern, which the 0xFF run
    // leaves alone, and the rest of each sector that is not set below.
    Bytes raw(size_t(count) * 2352, 0);
    for (uint32_t s = 0; s < count; s++) {
        uint8_t* p = raw.data() + size_t(s) * 2352;
        std::memset(p + 1, 0xFF, 10);
        // Sector addresses in the header start 150 frames in, at 75 frames a second. Sector 16 is
        // frame 166, written as 00:02:16.
        const uint32_t at = s + 150;
        p[12] = bcd(at / 4500);
        p[13] = bcd(at / 75 % 60);
        p[14] = bcd(at % 75);
        const auto mode = modes.find(s);
        p[15] = uint8_t(mode == modes.end() ? 2 : mode->second);
        // Mode 2 has an 8-byte subheader after the 16 bytes of sync and header, so its user data
        // begins at 24. A Mode 0 sector still gets the data at 16 and differs from Mode 1 only in
        // its mode byte.
        const size_t data_at = p[15] == 2 ? 24 : 16;
        if (p[15] == 2)
            p[18] = p[22] = 0x08;  // submode: data
        std::memcpy(p + data_at, user.data() + size_t(s) * 2048, 2048);
    }
    return raw;
}

class ModMedia : public ::testing::Test {
protected:
    // gtest builds a new fixture for each test, so file names reused between tests do not meet.
    kv_test::ScratchDir dir{"mod_media_", KV_TEST_OUT};
};

TEST_F(ModMedia, DeclaredIdentityIsCheckedBeforeTheFile)
{
    const std::string sha = sha_of({'a'});
    std::string upper = sha;
    for (char& c : upper)
        c = char(std::toupper(static_cast<unsigned char>(c)));
    // In order: an empty file, one byte over 512 MiB, an upper-case digest, one of 63 characters
    // and an empty one.
    const struct {
        uint64_t size;
        std::string sha;
    } cases[] = {{0, sha}, {536870913, sha}, {1, upper}, {1, sha.substr(1)}, {1, ""}};
    for (const auto& c : cases) {
        // The file does not exist, so if it were opened first the error would be the file system's
        // instead.
        const Loaded r = load(dir / "missing", "file", c.size, c.sha);
        EXPECT_FALSE(r.ok);
        EXPECT_EQ(r.error, "invalid donor size or SHA-256");
    }
    // A valid declaration reaches the file system, whose text is the reason.
    EXPECT_EQ(load(dir / "missing", "file", 1, sha).error,
              std::make_error_code(std::errc::no_such_file_or_directory).message());
}

TEST_F(ModMedia, Files)
{
    const Bytes bytes = {'d', 'o', 'n', 'o', 'r'};
    write_file(dir / "d.bin", bytes);
    const Loaded good = load(dir / "d.bin", "file", 5, sha_of(bytes));
    ASSERT_TRUE(good.ok) << good.error;
    EXPECT_EQ(*good.data, bytes);
    // Each refusal changes one argument of the accepted call, so the reason can only come from
    // that argument. Format names are matched with their case.
    EXPECT_EQ(load(dir / "d.bin", "file", 4, sha_of(bytes)).error, "donor file size does not match");
    EXPECT_EQ(load(dir / "d.bin", "file", 5, sha_of({'x'})).error, "donor SHA-256 does not match");
    EXPECT_EQ(load(dir / "d.bin", "FILE", 5, sha_of(bytes)).error, "unsupported donor media format");
    EXPECT_EQ(load(dir / "d.bin", "PSX-DISC", 5, sha_of(bytes)).error, "unsupported donor media format");
}

TEST_F(ModMedia, RomsInEveryByteOrderGiveTheBigEndianBytes)
{
    Bytes big(64);
    for (size_t i = 0; i < big.size(); i++)
        big[i] = uint8_t(i * 7 + 1);
    // These four bytes decide the order: 80 37 12 40 is big-endian, 37 80 40 12 has its pairs
    // swapped and 40 12 37 80 has each word reversed.
    big[0] = 0x80, big[1] = 0x37, big[2] = 0x12, big[3] = 0x40;
    Bytes swapped = big, little = big;
    for (size_t i = 0; i < big.size(); i += 2)
        std::swap(swapped[i], swapped[i + 1]);
    for (size_t i = 0; i < big.size(); i += 4)
        std::reverse(little.begin() + i, little.begin() + i + 4);
    const std::string sha = sha_of(big);
    // One digest, that of the big-endian bytes, is declared for all three, so it must be checked
    // after reordering and not on the stored file.
    for (const Bytes* form : {&big, &swapped, &little}) {
        write_file(dir / "rom.z64", *form);
        const Loaded r = load(dir / "rom.z64", "n64-rom", 64, sha);
        ASSERT_TRUE(r.ok) << r.error;
        EXPECT_EQ(*r.data, big);
    }
    Bytes odd = big;
    odd[0] = 0x12;
    write_file(dir / "rom.z64", odd);
    EXPECT_EQ(load(dir / "rom.z64", "n64-rom", 64, sha).error, "unrecognized N64 ROM byte order");
    // The first four bytes are still valid and the declared size matches the file; 62 is refused
    // because it is not a whole number of 4-byte words.
    write_file(dir / "rom.z64", Bytes(big.begin(), big.begin() + 62));
    EXPECT_EQ(load(dir / "rom.z64", "n64-rom", 62, sha).error, "invalid N64 ROM size");
}

TEST_F(ModMedia, SmallDiscs)
{
    // The smallest accepted disc: the volume descriptor at sector 16 and
    // nothing after it.
    const Bytes smallest = user_data(17, 17);
    write_file(dir / "d17.iso", smallest);
    Loaded r = load(dir / "d17.iso", "psx-disc", 17 * 2048, sha_of(smallest));
    ASSERT_TRUE(r.ok) << r.error;
    EXPECT_EQ(*r.data, smallest);
    // Raw sectors give the same user data.
    write_file(dir / "d17.bin", raw_sectors(smallest, {{3, 1}}));
    // Sector 3 is Mode 1 among Mode 2 sectors, so the data offset has to be chosen per sector. The
    // declared size is that of the user data, 34816 bytes, not the 39984 of the raw file.
    r = load(dir / "d17.bin", "psx-disc", 17 * 2048, sha_of(smallest));
    ASSERT_TRUE(r.ok) << r.error;
    EXPECT_EQ(*r.data, smallest);

    const Bytes short_disc = user_data(16, 16);
    write_file(dir / "d16.iso", short_disc);
    EXPECT_EQ(load(dir / "d16.iso", "psx-disc", 16 * 2048, sha_of(short_disc)).error,
              "cannot read donor volume sector");

    // A data track of 16 sectors, the descriptor in the track after it.
    write_file(dir / "two.bin", raw_sectors(user_data(20, 20)));
    // Track 2 starts at frame 16, leaving sectors 0 to 15 to track 1. Those equal short_disc, so
    // the declared size and digest fit the first track's bytes and still do not get it accepted.
    write_text(dir / "two.cue", "FILE \"two.bin\" BINARY\n  TRACK 01 MODE2/2352\n    INDEX 01 00:00:00\n"
                                "  TRACK 02 MODE2/2352\n    INDEX 01 00:00:16\n");
    EXPECT_EQ(load(dir / "two.cue", "psx-disc", 16 * 2048, sha_of(short_disc)).error,
              "donor data-track size does not match");
    // The same bytes as an audio track first.
    write_text(dir / "audio.cue", "FILE \"two.bin\" BINARY\n  TRACK 01 AUDIO\n    INDEX 01 00:00:00\n");
    EXPECT_EQ(load(dir / "audio.cue", "psx-disc", 20 * 2048, sha_of(user_data(20, 20))).error,
              "donor data-track size does not match");

    // The digest declared for each row is that of its own image, so a digest mismatch cannot be
    // what refuses it.
    const struct {
        const char* name;
        Bytes image;
        uint64_t size;
        std::string error;
    } refused[] = {
        {"a 4096-byte block", user_data(17, 17, 4096), 17 * 2048, "donor disc is not a 2048-byte ISO9660 volume"},
        {"no descriptor", Bytes(17 * 2048, 0), 17 * 2048, "donor disc is not a 2048-byte ISO9660 volume"},
        {"a volume smaller than the track", user_data(18, 17), 18 * 2048, "donor data-track size does not match"},
        {"a declared size of another track", user_data(17, 17), 18 * 2048, "donor data-track size does not match"},
    };
    for (const auto& c : refused) {
        SCOPED_TRACE(c.name);
        write_file(dir / "x.iso", c.image);
        EXPECT_EQ(load(dir / "x.iso", "psx-disc", c.size, sha_of(c.image)).error, c.error);
    }
    Bytes mismatched = user_data(17, 17);
    // Byte 84 is the high byte, so the big-endian copy reads 16777233 while the little-endian one
    // stays 17. The digest is taken after the change and still matches.
    mismatched[16 * 2048 + 84] ^= 1;  // the big-endian copy of the volume size
    write_file(dir / "x.iso", mismatched);
    EXPECT_EQ(load(dir / "x.iso", "psx-disc", 17 * 2048, sha_of(mismatched)).error,
              "donor data-track size does not match");

    // Sector 5 carries the right bytes under a Mode 0 header, so the mode byte alone causes the
    // refusal.
    write_file(dir / "mode0.bin", raw_sectors(user_data(17, 17), {{5, 0}}));
    EXPECT_EQ(load(dir / "mode0.bin", "psx-disc", 17 * 2048, sha_of(smallest)).error,
              "donor volume contains a non-data sector");
    EXPECT_EQ(load(dir / "none.iso", "psx-disc", 17 * 2048, sha_of(smallest)).error, "cannot open donor disc");
}

// The same disc as an ISO, as raw sectors and as a CHD: one canonical form.
TEST_F(ModMedia, StoredFormsOfOneDiscAgree)
{
    const fs::path donors(KV_MOD_DONORS);
    const Bytes iso = read_all(donors / "donor.iso");
    ASSERT_EQ(iso.size() % 2048, 0u);
    for (const char* name : {"donor.iso", "donor.bin", "donor.chd"}) {
        SCOPED_TRACE(name);
        // The size and digest of the ISO are declared for all three forms, whatever the length of
        // the stored file.
        const Loaded r = load(donors / name, "psx-disc", iso.size(), sha_of(iso));
        ASSERT_TRUE(r.ok) << r.error;
        EXPECT_TRUE(*r.data == iso);
    }
}

}  // namespace
