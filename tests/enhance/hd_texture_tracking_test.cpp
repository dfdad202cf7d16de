// Upload tracking of the hash-list pack, seen through its "HDT1" blob (the
// fragments each upload keeps), and the blob's own rules.
#include <gtest/gtest.h>

#include <cstdlib>
#include <cstring>
#include <tuple>
#include <vector>

#include "enhance/hd_texture_pack.h"
#include "tests/enhance/hd_texture_pack_fixture.h"
#include "tests/support/image_bytes.h"
#include "tests/support/scratch_dir.h"

namespace {

using hd_pack_test::Pack;
using image_bytes::le;
using image_bytes::put_le;
using kv_test::ScratchDir;

// Uploads and writes are fed to a pack's tracking, and the outcome is checked by saving the state
// and decoding the blob into State, Up and Frag. A fragment is a rectangle of VRAM together with
// the place in the upload it came from, so a piece that survives a cut still tells which texels it
// holds. The fixture opens a fresh pack for each test, track() feeds it words with a known CRC,
// and state() takes the snapshot. Expected fragments are compared in blob order, so a change in
// how pieces are split or ordered fails too. The last tests load blobs back, whole and damaged.
struct Frag {
    uint32_t x, y, w, h, src_x, src_y;
    bool operator==(const Frag&) const = default;
};
// One upload record. width and height are those of the whole upload and stay so after cuts; frags
// lists what is left of it.
struct Up {
    uint64_t id;
    uint32_t crc, width, height;
    std::vector<Frag> frags;
};
struct State {
    uint64_t next_id = 0;
    std::vector<Up> uploads;
};

// Lets GoogleTest print a fragment that differs as readable numbers instead of raw bytes.
std::ostream& operator<<(std::ostream& os, const Frag& f)
{
    return os << "{" << f.x << "," << f.y << "," << f.w << "," << f.h << ",src " << f.src_x << "," << f.src_y << "}";
}

// The pack allocates the buffer and the caller releases it with free, so the bytes are copied out
// first. A null pack is accepted as well.
std::vector<uint8_t> save(const HdTexturePack* pack)
{
    uint8_t* bytes = nullptr;
    size_t size = 0;
    EXPECT_EQ(hd_texture_pack_tracking_state_save(pack, &bytes, &size), 1);
    std::vector<uint8_t> blob(bytes, bytes + size);
    std::free(bytes);
    return blob;
}

// Reads a blob the pack wrote (trusted: the test's own reader).
State read(const std::vector<uint8_t>& b)
{
    State s;
    // 64-bit values are read as two 32-bit halves, the low one first. The header is the magic at
    // 0, version at 4, next id at 8, upload count at 16 and a reserved word at 20.
    s.next_id = le(b, 8, 4) | uint64_t(le(b, 12, 4)) << 32;
    size_t at = 24;
    for (uint32_t i = 0, n = le(b, 16, 4); i < n; i++) {
        Up u;
        u.id = le(b, at, 4) | uint64_t(le(b, at + 4, 4)) << 32;
        u.crc = le(b, at + 8, 4);
        u.width = le(b, at + 12, 2);
        u.height = le(b, at + 14, 2);
        const uint32_t frags = le(b, at + 16, 4);
        at += 20;
        // A record is 20 bytes and 12 more for each fragment, so an upload cut into four pieces
        // takes 68.
        for (uint32_t k = 0; k < frags; k++, at += 12)
            u.frags.push_back(Frag{le(b, at, 2), le(b, at + 2, 2), le(b, at + 4, 2), le(b, at + 6, 2),
                                   le(b, at + 8, 2), le(b, at + 10, 2)});
        s.uploads.push_back(u);
    }
    // Ending anywhere else means that a count or a record size was misread.
    EXPECT_EQ(at, b.size());
    return s;
}

class HdTextureTracking : public ::testing::Test {
protected:
    void SetUp() override
    {
        // A pack opens only if it has a PNG named by a key. Its contents play no part here.
        kv_test::write_file(dir_ / "1-2.png", {0});
        pack_ = hd_pack_test::open(dir_.path().string());
        // A fatal failure in SetUp keeps the test body from running with a null pack.
        ASSERT_TRUE(pack_);
    }
    // A w x h upload of distinct words; its CRC.
    uint32_t track(uint32_t x, uint32_t y, uint32_t w, uint32_t h, uint16_t seed = 1)
    {
        std::vector<uint16_t> words(size_t(w) * h);
        // Seven is odd, so no word repeats within 65536. The seed gives uploads of the same size
        // different CRCs.
        for (size_t i = 0; i < words.size(); i++)
            words[i] = uint16_t(i * 7 + seed);
        uint32_t crc = 0;
        EXPECT_EQ(hd_texture_pack_track_upload(pack_.get(), x, y, w, h, words.data(), words.size(), &crc), 1);
        EXPECT_EQ(crc, hd_texture_crc32_words_le(words.data(), words.size()));
        return crc;
    }
    State state() { return read(save(pack_.get())); }

    // Declared before pack_, so it is destroyed after it and the pack is closed first.
    ScratchDir dir_{"hdtrack_", KV_TEST_OUT};
    Pack pack_;
};

TEST_F(HdTextureTracking, UploadsWrapAtBothVramEdges)
{
    // 24 columns fit before the right edge at 1024. The other 40 continue at column 0, and their
    // source starts at column 24 of the upload.
    track(1000, 100, 64, 64);
    EXPECT_EQ(state().uploads[0].frags, (std::vector<Frag>{{1000, 100, 24, 64, 0, 0}, {0, 100, 40, 64, 24, 0}}));
    hd_texture_pack_reset_tracking(pack_.get());
    // 12 rows fit above the bottom edge at 512; the remaining 8 go to row 0 with source row 12.
    track(300, 500, 16, 20);
    EXPECT_EQ(state().uploads[0].frags, (std::vector<Frag>{{300, 500, 16, 12, 0, 0}, {300, 0, 16, 8, 0, 12}}));
    hd_texture_pack_reset_tracking(pack_.get());
    // Crossing both edges gives four pieces of 4 x 2: the upper pair first, then the lower pair.
    track(1020, 510, 8, 4);
    EXPECT_EQ(state().uploads[0].frags, (std::vector<Frag>{{1020, 510, 4, 2, 0, 0},
                                                           {0, 510, 4, 2, 4, 0},
                                                           {1020, 0, 4, 2, 0, 2},
                                                           {0, 0, 4, 2, 4, 2}}));
    // Coordinates beyond VRAM are taken modulo its size.
    hd_texture_pack_reset_tracking(pack_.get());
    track(1024 + 8, 512 + 4, 2, 2);
    EXPECT_EQ(state().uploads[0].frags, (std::vector<Frag>{{8, 4, 2, 2, 0, 0}}));
}

TEST_F(HdTextureTracking, WritesCutUploadsDownToWhatIsIntact)
{
    track(100, 100, 64, 64);
    // The hole leaves four pieces: 30 full-width rows above it, 26 below, then 20 columns to its
    // left and 36 to its right. Each source position is the piece's place minus (100, 100).
    hd_texture_pack_invalidate(pack_.get(), 120, 130, 8, 8);
    EXPECT_EQ(state().uploads[0].frags, (std::vector<Frag>{{100, 100, 64, 30, 0, 0},
                                                           {100, 138, 64, 26, 0, 38},
                                                           {100, 130, 20, 8, 0, 30},
                                                           {128, 130, 36, 8, 28, 30}}));
    // A write beside it, and one over untracked VRAM, change nothing.
    hd_texture_pack_invalidate(pack_.get(), 164, 100, 10, 64);
    hd_texture_pack_invalidate(pack_.get(), 600, 300, 100, 100);
    EXPECT_EQ(state().uploads[0].frags.size(), 4u);
    // A write that wraps round onto the upload cuts it too.
    hd_texture_pack_invalidate(pack_.get(), 1000, 100, 130, 10);
    EXPECT_EQ(state().uploads[0].frags[0], (Frag{100, 110, 64, 20, 0, 10}));
    EXPECT_EQ(state().uploads[0].frags[1], (Frag{106, 100, 58, 10, 6, 0}));
    hd_texture_pack_invalidate(pack_.get(), 90, 90, 100, 100);
    // An upload with no fragment left is dropped altogether, not kept as an empty record.
    EXPECT_EQ(hd_texture_pack_tracking_upload_count(pack_.get()), 0u);
    EXPECT_EQ(state().uploads.size(), 0u);
}

TEST_F(HdTextureTracking, AWrappedUploadIsCutOnBothSides)
{
    track(1000, 0, 64, 16);
    hd_texture_pack_invalidate(pack_.get(), 0, 0, 8, 16);  // the wrapped part's first columns
    EXPECT_EQ(state().uploads[0].frags, (std::vector<Frag>{{1000, 0, 24, 16, 0, 0}, {8, 0, 32, 16, 32, 0}}));
    // This removes the first fragment entirely; the upload lives on in the other one.
    hd_texture_pack_invalidate(pack_.get(), 1000, 0, 24, 16);
    EXPECT_EQ(state().uploads[0].frags, (std::vector<Frag>{{8, 0, 32, 16, 32, 0}}));
}

TEST_F(HdTextureTracking, ANewUploadReplacesTheOneUnderIt)
{
    // The second upload covers the first completely, so id 1 disappears and only id 2 remains.
    track(0, 0, 16, 16, 1);
    const uint32_t second = track(0, 0, 16, 16, 2);
    const State s = state();
    ASSERT_EQ(s.uploads.size(), 1u);
    EXPECT_EQ(s.uploads[0].id, 2u);
    EXPECT_EQ(s.uploads[0].crc, second);
    EXPECT_EQ(s.next_id, 3u);
    // Ids keep counting across a reset.
    hd_texture_pack_reset_tracking(pack_.get());
    track(0, 0, 1, 1);
    EXPECT_EQ(state().uploads[0].id, 3u);
}

TEST_F(HdTextureTracking, UploadsOutsideTheLimitsAreRefused)
{
    // Large enough for the biggest size tried, so those cases are refused for their width or
    // height and not for missing words. The last case is the opposite: a valid 4 x 4 with 15 words
    // instead of 16.
    std::vector<uint16_t> words(1025 * 513);
    const std::tuple<uint32_t, uint32_t, size_t> cases[] = {
        {0, 1, words.size()}, {1025, 1, words.size()}, {1, 0, words.size()}, {1, 513, words.size()},
        {0x10000 + 1025, 1, words.size()}, {4, 4, 15}};
    for (const auto& [w, h, n] : cases) {
        // A value that is no result, to show that a refusal sets the CRC to 0.
        uint32_t crc = 99;
        EXPECT_EQ(hd_texture_pack_track_upload(pack_.get(), 0, 0, w, h, words.data(), n, &crc), 0) << w << "x" << h;
        EXPECT_EQ(crc, 0u);
    }
    EXPECT_EQ(hd_texture_pack_track_upload(pack_.get(), 0, 0, 1, 1, nullptr, 1, nullptr), 0);
    EXPECT_EQ(hd_texture_pack_track_upload(nullptr, 0, 0, 1, 1, words.data(), 1, nullptr), 0);
    EXPECT_EQ(hd_texture_pack_tracking_upload_count(pack_.get()), 0u);
    // The width is taken as 16 bits: 0x10000 + 4 is 4.
    EXPECT_EQ(hd_texture_pack_track_upload(pack_.get(), 0, 0, 0x10004, 4, words.data(), 16, nullptr), 1);

    track(0, 0, 64, 64);
    // Writes with a size outside the limits are ignored, neither clamped nor taken as all of VRAM.
    // Either would have cut the upload that starts at (0, 0).
    for (const auto& [w, h] : {std::pair{0u, 8u}, {1025u, 8u}, {8u, 513u}})
        hd_texture_pack_invalidate(pack_.get(), 0, 0, w, h);
    EXPECT_EQ(state().uploads[0].frags.size(), 1u);
}

TEST_F(HdTextureTracking, EmptyStateIs24BytesAndLoadingItClearsTheTracking)
{
    const std::vector<uint8_t> fresh = save(pack_.get());
    ASSERT_EQ(fresh.size(), 24u);
    EXPECT_EQ(0, memcmp(fresh.data(), "HDT1", 4));
    EXPECT_EQ(le(fresh, 4, 4), 1u);
    EXPECT_EQ(le(fresh, 8, 4), 1u);
    EXPECT_EQ(le(fresh, 16, 4), 0u);
    // Saving without a pack gives the same bytes as a pack that has tracked nothing.
    EXPECT_EQ(save(nullptr), fresh);

    std::vector<uint8_t> empty = fresh;
    put_le(empty, 8, 4, 40);
    // Something must be tracked for the load to clear.
    track(0, 0, 8, 8);
    ASSERT_EQ(hd_texture_pack_tracking_state_load(pack_.get(), empty.data(), empty.size()), 1);
    EXPECT_EQ(hd_texture_pack_tracking_upload_count(pack_.get()), 0u);
    track(0, 0, 8, 8);
    EXPECT_EQ(state().uploads[0].id, 40u);  // ids continue from the saved next id

    // A single byte after the last record makes the blob invalid, and the upload tracked just
    // before survives the refused load.
    std::vector<uint8_t> longer = fresh;
    longer.push_back(0);
    EXPECT_EQ(hd_texture_pack_tracking_state_check(longer.data(), longer.size()), 0);
    EXPECT_EQ(hd_texture_pack_tracking_state_load(pack_.get(), longer.data(), longer.size()), 0);
    EXPECT_EQ(hd_texture_pack_tracking_upload_count(pack_.get()), 1u);
    // Without a pack there is nothing to fill, but the blob is still judged: a valid one gives 1,
    // a damaged one 0.
    EXPECT_EQ(hd_texture_pack_tracking_state_load(nullptr, fresh.data(), fresh.size()), 1);
    EXPECT_EQ(hd_texture_pack_tracking_state_load(nullptr, longer.data(), longer.size()), 0);
}

TEST_F(HdTextureTracking, StateRoundTripsIntoAnotherPack)
{
    // This one wraps at both edges and the next gets a hole, so the blob carries several fragments
    // for each upload.
    track(1000, 500, 64, 20, 1);
    track(200, 200, 32, 32, 2);
    hd_texture_pack_invalidate(pack_.get(), 210, 210, 4, 4);
    const std::vector<uint8_t> blob = save(pack_.get());
    Pack other = hd_pack_test::open(dir_.path().string());
    ASSERT_EQ(hd_texture_pack_tracking_state_load(other.get(), blob.data(), blob.size()), 1);
    // Equal bytes mean that ids, CRCs, fragment order and the next id all came through the load.
    EXPECT_EQ(save(other.get()), blob);
    // The loaded uploads are indexed: a write finds and cuts them.
    hd_texture_pack_invalidate(other.get(), 0, 0, 1024, 16);
    const State s = read(save(other.get()));
    ASSERT_EQ(s.uploads.size(), 2u);
    // What wrapped onto rows 0 to 7 is gone; what lies above the bottom edge stays.
    EXPECT_EQ(s.uploads[0].frags, (std::vector<Frag>{{1000, 500, 24, 12, 0, 0}, {0, 500, 40, 12, 24, 0}}));
}

TEST_F(HdTextureTracking, DamagedStatesAreRefusedWholeAndChangeNothing)
{
    track(0, 0, 16, 16, 1);
    track(100, 0, 16, 16, 2);
    // The hole splits the second upload into four fragments, which the overlap case below needs;
    // the first keeps its single one.
    hd_texture_pack_invalidate(pack_.get(), 104, 4, 4, 4);
    const std::vector<uint8_t> good = save(pack_.get());
    ASSERT_EQ(hd_texture_pack_tracking_state_check(good.data(), good.size()), 1);
    // Byte offsets in the blob: the first record at 24 with its only fragment at 44, the second
    // record at 56.
    const size_t up0 = 24, frag0 = up0 + 20, up1 = frag0 + 12;
    // This is the top piece, rows 0 to 3. Raising its height to 8 makes it cover rows 4 to 7 as
    // well, where the left and right pieces lie.
    const size_t frag1 = up1 + 20;  // the second upload's first fragment
    // Each case overwrites width bytes at offset at with value, low byte first. The magic
    // 0x32544448 thus reads "HDT2", and a fragment moved to column 1020 would end at 1036, past
    // 1024.
    const struct {
        const char* what;
        size_t at;
        int width;
        uint32_t value;
    } spoils[] = {
        {"magic", 0, 4, 0x32544448},
        {"version", 4, 4, 2},
        {"next id 0", 8, 4, 0},
        {"largest id equal to the next id", up1, 4, 3},
        {"reserved", 20, 4, 1},
        {"count above the records", 16, 4, 3},
        {"count below the records", 16, 4, 1},
        {"count above 8192", 16, 4, 8193},
        {"id 0", up0, 4, 0},
        {"repeated id", up1, 4, 1},
        {"width 0", up0 + 12, 2, 0},
        {"width 1025", up0 + 12, 2, 1025},
        {"height 513", up0 + 14, 2, 513},
        {"no fragment", up0 + 16, 4, 0},
        {"fragment past the right edge", frag0, 2, 1020},
        {"fragment of width 0", frag0 + 4, 2, 0},
        {"fragment outside its upload", frag0 + 8, 2, 1},
        {"overlapping fragments", frag1 + 6, 2, 8},  // the top piece grown into the bottom piece
    };
    for (const auto& s : spoils) {
        // A fresh copy each time, so only one field is wrong and no case can hide behind another.
        std::vector<uint8_t> bad = good;
        put_le(bad, s.at, s.width, s.value);
        EXPECT_EQ(hd_texture_pack_tracking_state_check(bad.data(), bad.size()), 0) << s.what;
        EXPECT_EQ(hd_texture_pack_tracking_state_load(pack_.get(), bad.data(), bad.size()), 0) << s.what;
        // A refusal must come before anything is replaced. Comparing the whole saved state would
        // show even a partly applied load.
        EXPECT_EQ(save(pack_.get()), good) << s.what << ": the tracking is unchanged";
    }
    // One byte less cuts into the last fragment, and 23 bytes cannot even hold the header.
    EXPECT_EQ(hd_texture_pack_tracking_state_check(good.data(), good.size() - 1), 0);
    EXPECT_EQ(hd_texture_pack_tracking_state_check(good.data(), 23), 0);
    EXPECT_EQ(hd_texture_pack_tracking_state_check(nullptr, 24), 0);
}

}  // namespace
