// Card images on disk: a fresh card's layout, files that are not cards, the
// slot choice, and flushes that replace the file through a temporary name so
// that a failed write leaves the previous card whole.
#include <gtest/gtest.h>

#include <cstring>
#include <filesystem>
#include <fstream>
#include <iterator>

#include "runtime/sio/sio.h"
#include "tests/support/file_size_limit.h"
#include "tests/support/scratch_dir.h"

namespace fs = std::filesystem;

namespace {

using Bytes = std::vector<uint8_t>;

// A file that cannot be opened gives an empty vector rather than an error, so a missing card shows
// up as a size or content mismatch in the caller.
Bytes read_all(const fs::path& p)
{
    std::ifstream f(p, std::ios::binary);
    return Bytes((std::istreambuf_iterator<char>(f)), std::istreambuf_iterator<char>());
}

Bytes pattern(uint8_t seed)
{
    // Byte i is i * 7 + seed modulo 256, so neighbouring 128-byte sectors differ: with seed 1,
    // sector 0 starts with 1 and sector 1 with 129 (128 * 7 + 1 = 897). A sector read from one
    // place too early or too late is therefore noticed.
    Bytes b(MEMCARD_SIZE);
    for (size_t i = 0; i < b.size(); i++)
        b[i] = static_cast<uint8_t>(i * 7 + seed);
    return b;
}

class Cards : public ::testing::Test {
protected:
    // Runs after a test has laid out its files, since the slots take up what is on disk at that
    // moment. With no choice given they use card1.mcd and card2.mcd in the scratch directory.
    void init(const MemcardSlotPaths* choice = nullptr) { memcard_init_slots(dir.path().c_str(), choice); }
    fs::path card(int n) const { return dir / ("card" + std::to_string(n) + ".mcd"); }
    kv_test::ScratchDir dir{"kv_memcard_"};
};

// The formatted layout, frame by frame, as the format documents it.
TEST_F(Cards, MissingFilesAreCreatedAsFreshlyFormattedCards)
{
    init();
    for (int n : {1, 2}) {
        const Bytes img = read_all(card(n));
        ASSERT_EQ(img.size(), MEMCARD_SIZE) << n;
        auto frame = [&](int f) { return Bytes(img.begin() + f * 128, img.begin() + f * 128 + 128); };
        Bytes header(128, 0);
        header[0] = 'M';
        header[1] = 'C';
        // The last byte of a frame is the XOR of the ones before it: 'M' ^ 'C' is 0x4D ^ 0x43 =
        // 0x0E.
        header[127] = 0x0E;
        EXPECT_EQ(frame(0), header);
        EXPECT_EQ(frame(63), header);
        Bytes dir_frame(128, 0);
        dir_frame[0] = 0xA0;
        dir_frame[8] = dir_frame[9] = 0xFF;
        // The two 0xFF bytes cancel in the XOR, which leaves the 0xA0 of byte 0 as the checksum.
        dir_frame[127] = 0xA0;
        for (int f = 1; f <= 15; f++)
            EXPECT_EQ(frame(f), dir_frame) << "directory frame " << f;
        // Six 0xFF bytes XOR to zero, so byte 127 stays 0 here.
        Bytes bad(128, 0);
        bad[0] = bad[1] = bad[2] = bad[3] = 0xFF;
        bad[8] = bad[9] = 0xFF;
        for (int f = 16; f <= 35; f++)
            EXPECT_EQ(frame(f), bad) << "bad-sector frame " << f;
        for (int f = 36; f <= 62; f++)
            EXPECT_EQ(frame(f), Bytes(128, 0)) << "frame " << f;
        // The 64 frames checked above fill the first 8192 bytes (64 * 128); the rest of a new card
        // is 0xFF.
        EXPECT_EQ(Bytes(img.begin() + 8192, img.end()), Bytes(MEMCARD_SIZE - 8192, 0xFF));
        // Slots count from 0 while the file names count from 1.
        EXPECT_EQ(memcard_is_present(n - 1), 1);
    }
}

TEST_F(Cards, AFileOfAnyOtherSizeIsNoCardAndIsNeverWritten)
{
    // An empty file and the two sizes next to the right one, so neither a "large enough" nor a
    // "small enough" check would pass.
    for (size_t size : {size_t{0}, size_t{MEMCARD_SIZE - 1}, size_t{MEMCARD_SIZE + 1}}) {
        SCOPED_TRACE(size);
        const Bytes odd(size, 0x5A);
        kv_test::write_file(card(1), odd);
        init();
        EXPECT_EQ(memcard_is_present(0), 0);
        const uint8_t sector[128] = {1};
        // The sector differs from the 0x5A fill, and the flush follows, so a write wrongly
        // accepted here would reach the file and fail the comparison below.
        EXPECT_EQ(memcard_write_sector(0, 0, sector), -1);
        memcard_flush_all();
        EXPECT_EQ(read_all(card(1)), odd);
        EXPECT_EQ(memcard_is_present(1), 1) << "the other slot is unaffected";
    }
}

TEST_F(Cards, TheSlotChoiceNamesFilesAndDisablesSlots)
{
    const fs::path mine = dir / "saves" / "mine.mcd";
    fs::create_directories(mine.parent_path());
    kv_test::write_file(mine, pattern(3));
    const std::string p = mine.string();
    // A path and an enable flag for slot 0, then the same for slot 1. The first path points into
    // p, which has to stay alive through init.
    const MemcardSlotPaths choice = {p.c_str(), 1, nullptr, 0};
    init(&choice);
    EXPECT_EQ(memcard_is_present(0), 1);
    EXPECT_EQ(memcard_is_present(1), 0);
    EXPECT_FALSE(fs::exists(card(2))) << "a disabled slot creates nothing";
    uint8_t s[128];
    // Sector 1023 is the last of the card, so its bytes are the final 128 of the image; 1024 is
    // the first number refused.
    ASSERT_EQ(memcard_read_sector(0, 1023, s), 0);
    const Bytes img = pattern(3);
    EXPECT_EQ(Bytes(s, s + 128), Bytes(img.end() - 128, img.end()));
    EXPECT_EQ(memcard_read_sector(0, 1024, s), -1);
    EXPECT_EQ(memcard_read_sector(2, 0, s), -1);
}

TEST_F(Cards, AFlushReplacesTheFileAndAFailedOneLeavesThePreviousCardWhole)
{
    kv_test::write_file(card(1), pattern(1));
    init();
    // A second name for the old file: a write in place would show through it.
    const fs::path old_link = dir / "old.mcd";
    fs::create_hard_link(card(1), old_link);
    // Counted after init has made card 2 and the link exists, so that an extra entry later can
    // only come from a flush.
    const size_t files = kv_test::entry_count(dir.path());

    // The disk fills up part way through the image: the write cannot finish.
    uint8_t s[128];
    std::memset(s, 0xC3, sizeof s);
    ASSERT_EQ(memcard_write_sector(0, 5, s), 0);
    {
        // The limit is half an image, and the changed sector 5 (bytes 640 to 767) lies below it: a
        // write in place would have altered the card before failing. The limit ends with this
        // block, which lets the next flush succeed.
        kv_test::FileSizeLimit full(MEMCARD_SIZE / 2);
        memcard_flush_all();
    }
    EXPECT_EQ(read_all(card(1)), pattern(1)) << "the failed flush left the card as it was";
    int present = 0, dirty = 0;
    memcard_debug_info(0, nullptr, nullptr, &present, &dirty);
    EXPECT_EQ(dirty, 1) << "still to be written";
    EXPECT_EQ(kv_test::entry_count(dir.path()), files) << "no temporary is left behind";

    // No sector is written in between. This flush has work to do only because the failed one left
    // the slot dirty.
    memcard_flush_all();
    Bytes want = pattern(1);
    std::memset(want.data() + 5 * 128, 0xC3, 128);
    EXPECT_EQ(read_all(card(1)), want);
    EXPECT_EQ(read_all(old_link), pattern(1)) << "the new image went to a new file";
    EXPECT_EQ(kv_test::entry_count(dir.path()), files);
    memcard_debug_info(0, nullptr, nullptr, &present, &dirty);
    EXPECT_EQ(dirty, 0);
}

}  // namespace
