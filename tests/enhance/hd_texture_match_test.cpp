// Draw matching and the decode cache of the hash-list pack: a draw finds
// the key of the intact upload under all its texels, the first request
// queues the decode and a later one gets the pixels, within the budget.
#include <gtest/gtest.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <thread>
#include <vector>

#include "enhance/hd_texture_pack.h"
#include "tests/enhance/hd_texture_pack_fixture.h"
#include "tests/enhance/texture_fixtures.h"
#include "tests/support/image_bytes.h"
#include "tests/support/scratch_dir.h"

namespace {

using hd_pack_test::Pack;
using kv_test::ScratchDir;
namespace fx = texture_fixtures;

std::string file_name(const char* format, uint32_t tex, uint32_t pal)
{
    char name[64];
    std::snprintf(name, sizeof name, format, unsigned(tex), unsigned(pal));
    return name;
}

// Asks until the decode is no longer pending; its last answer.
int await_decode(HdTexturePack* pack, uint32_t tex, uint32_t pal)
{
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
    int r;
    while ((r = hd_texture_pack_request_decode(pack, tex, pal)) == 0 && std::chrono::steady_clock::now() < deadline)
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    return r;
}

class HdTextureMatch : public ::testing::Test {
protected:
    // An upload of distinct words; its CRC. VRAM takes the words too.
    struct Upload {
        uint32_t x, y, w, h;
        std::vector<uint16_t> words;
        uint32_t crc;
    };
    Upload upload(uint32_t x, uint32_t y, uint32_t w, uint32_t h, uint16_t seed = 1)
    {
        Upload u{x, y, w, h, std::vector<uint16_t>(size_t(w) * h), 0};
        for (size_t i = 0; i < u.words.size(); i++)
            u.words[i] = uint16_t(i * 13 + seed);
        for (uint32_t r = 0; r < h; r++)
            for (uint32_t c = 0; c < w; c++)
                vram_[((y + r) & 511) * 1024 + ((x + c) & 1023)] = u.words[r * w + c];
        u.crc = hd_texture_crc32_words_le(u.words.data(), u.words.size());
        return u;
    }
    void track(HdTexturePack* pack, const Upload& u)
    {
        ASSERT_EQ(hd_texture_pack_track_upload(pack, u.x, u.y, u.w, u.h, u.words.data(), u.words.size(), nullptr), 1);
    }
    // A palette at (0, 480); its CRC for the depth.
    uint32_t palette(uint32_t depth)
    {
        for (uint32_t i = 0; i < 256; i++)
            vram_[480 * 1024 + i] = uint16_t(0x8000 | i * 3);
        return hd_texture_hash_clut(vram_.data(), vram_.size(), 0, 480, depth);
    }
    HdTextureDrawQuery query(uint16_t page_x, uint16_t page_y, uint8_t depth, uint8_t u0, uint8_t u1, uint8_t v0,
                             uint8_t v1)
    {
        HdTextureDrawQuery q{};
        q.page_x = page_x;
        q.page_y = page_y;
        q.depth = depth;
        q.u_min = u0;
        q.u_max = u1;
        q.v_min = v0;
        q.v_max = v1;
        q.clut_x = 0;
        q.clut_y = 480;
        q.vram = vram_.data();
        q.vram_words = vram_.size();
        return q;
    }
    int match(HdTexturePack* pack, const HdTextureDrawQuery& q, HdTexturePackMatch* out = nullptr)
    {
        return hd_texture_pack_match(pack, &q, out);
    }

    ScratchDir dir_{"hdmatch_", KV_TEST_OUT};
    std::vector<uint16_t> vram_ = std::vector<uint16_t>(1024 * 512);
};

TEST_F(HdTextureMatch, ADrawOverATrackedUploadGetsItsImageFromTheWorker)
{
    // A 4-bit texture: 16 words are 64 texels.
    const Upload u = upload(640, 0, 16, 64);
    const uint32_t pal = palette(HD_TEXTURE_DEPTH_4BIT);
    const std::vector<uint8_t> rgba = fx::pattern(6, 5, 4);
    kv_test::write_file(dir_ / file_name("%X-%X.png", u.crc, pal), fx::png(6, 5, 4, rgba));
    Pack pack = hd_pack_test::open(dir_.path().string());
    ASSERT_TRUE(pack);
    track(pack.get(), u);

    HdTexturePackMatch m;
    ASSERT_EQ(match(pack.get(), query(640, 0, 0, 8, 39, 10, 20), &m), 1);
    EXPECT_EQ(m.texture_crc, u.crc);
    EXPECT_EQ(m.palette_crc, pal);
    EXPECT_EQ(std::string(m.path), (dir_ / file_name("%X-%X.png", u.crc, pal)).string());
    EXPECT_EQ(m.upload_id, 1u);
    EXPECT_EQ(m.upload_width, 16);
    EXPECT_EQ(m.upload_height, 64);
    EXPECT_EQ(m.origin_x, 2);  // texel 8 is word 2
    EXPECT_EQ(m.origin_y, 10);
    // Another palette is another key.
    HdTextureDrawQuery other = query(640, 0, 0, 0, 63, 0, 63);
    other.clut_x = 16;
    EXPECT_EQ(match(pack.get(), other, &m), 0);
    EXPECT_EQ(m.path, nullptr);

    HdTexturePixels px;
    EXPECT_EQ(hd_texture_pack_acquire_decoded(pack.get(), u.crc, pal, &px), 0) << "not requested yet";
    EXPECT_EQ(hd_texture_pack_request_decode(pack.get(), u.crc, pal), 0) << "the first request only queues";
    ASSERT_EQ(await_decode(pack.get(), u.crc, pal), 1);
    ASSERT_EQ(hd_texture_pack_acquire_decoded(pack.get(), u.crc, pal, &px), 1);
    EXPECT_EQ(px.width, 6u);
    EXPECT_EQ(px.height, 5u);
    EXPECT_EQ(px.stride, 24u);
    EXPECT_EQ(std::vector<uint8_t>(px.pixels, px.pixels + rgba.size()), rgba);
    hd_texture_pixels_release(&px);
    EXPECT_EQ(px.pixels, nullptr);
    EXPECT_EQ(px.holder, nullptr);
    hd_texture_pixels_release(nullptr);
    EXPECT_EQ(hd_texture_pack_request_decode(pack.get(), u.crc, pal ^ 1), -1) << "no such key";
}

TEST_F(HdTextureMatch, EveryTexelTheDrawSamplesMustBeIntact)
{
    const Upload u = upload(640, 0, 16, 64);
    const uint32_t pal = palette(HD_TEXTURE_DEPTH_4BIT);
    kv_test::write_file(dir_ / file_name("%X-%X.png", u.crc, pal), {0});
    Pack pack = hd_pack_test::open(dir_.path().string());
    track(pack.get(), u);
    hd_texture_pack_invalidate(pack.get(), 655, 0, 1, 1);  // the last word of the first row
    EXPECT_EQ(match(pack.get(), query(640, 0, 0, 0, 59, 0, 63)), 1);  // words 0..14
    EXPECT_EQ(match(pack.get(), query(640, 0, 0, 0, 60, 1, 63)), 1);  // word 15 below the cut
    EXPECT_EQ(match(pack.get(), query(640, 0, 0, 0, 63, 0, 63)), 0);
    EXPECT_EQ(match(pack.get(), query(640, 0, 0, 0, 67, 1, 63)), 0) << "word 16 was never uploaded";
    EXPECT_EQ(match(pack.get(), query(640, 0, 0, 0, 63, 0, 64)), 0) << "row 64 was never uploaded";
    // An 8-bit view of the same words is the same upload with two texels a word.
    EXPECT_EQ(match(pack.get(), query(640, 0, 1, 0, 29, 0, 63)), 0) << "the palette CRC differs with the depth";
}

TEST_F(HdTextureMatch, AWrappingRangeSamplesBothEnds)
{
    // An 8-bit page strip: 128 words are its 256 texels.
    const Upload u = upload(512, 256, 128, 16);
    const uint32_t pal = palette(HD_TEXTURE_DEPTH_8BIT);
    kv_test::write_file(dir_ / file_name("%08x-%08x.png", u.crc, pal), {0});
    Pack pack = hd_pack_test::open(dir_.path().string());
    track(pack.get(), u);
    // Texels 200..255 and 0..10: words 100..127 and 0..5.
    const HdTextureDrawQuery q = query(512, 256, 1, 200, 10, 0, 15);
    HdTexturePackMatch m;
    ASSERT_EQ(match(pack.get(), q, &m), 1);
    EXPECT_EQ(m.origin_x, 100);
    hd_texture_pack_invalidate(pack.get(), 512 + 50, 256, 1, 1);  // between the two ranges
    EXPECT_EQ(match(pack.get(), q), 1);
    hd_texture_pack_invalidate(pack.get(), 512 + 3, 256 + 15, 1, 1);  // inside the low range
    EXPECT_EQ(match(pack.get(), q), 0);
    // Through the attribute word: page 8 across, the lower half, 8-bit.
    EXPECT_EQ(hd_texture_pack_match_draw(pack.get(), 8 | 1 << 4 | 1 << 7, 0, 480, 200, 255, 0, 14, vram_.data(),
                                         vram_.size(), &m),
              1);
}

TEST_F(HdTextureMatch, DirectColourDrawsUsePaletteZeroAndWrapRowsToo)
{
    // 15-bit texels are words; the draw samples rows 250..255 then 0..5 of
    // page 2, which one upload of the page's whole height holds.
    const Upload whole = upload(128, 0, 32, 256, 3);
    const Upload top = upload(128, 250, 32, 6, 1);
    const Upload bottom = upload(128, 0, 32, 6, 2);
    kv_test::write_file(dir_ / file_name("%X-%X.png", whole.crc, 0), {0});
    kv_test::write_file(dir_ / file_name("%X-%X.png", top.crc, 0), {0});
    Pack pack = hd_pack_test::open(dir_.path().string());
    const uint32_t texpage = 2 | 2 << 7;
    HdTexturePackMatch m;
    track(pack.get(), whole);
    ASSERT_EQ(hd_texture_pack_match_draw(pack.get(), texpage, 0, 480, 0, 31, 250, 5, vram_.data(), vram_.size(), &m),
              1);
    EXPECT_EQ(m.texture_crc, whole.crc);
    EXPECT_EQ(m.palette_crc, 0u);
    // Uploaded again in two pieces, the draw has no single source.
    track(pack.get(), top);
    track(pack.get(), bottom);
    EXPECT_EQ(hd_texture_pack_match_draw(pack.get(), texpage, 0, 480, 0, 31, 250, 5, vram_.data(), vram_.size(), &m),
              0);
    EXPECT_EQ(hd_texture_pack_match_draw(pack.get(), texpage, 0, 480, 0, 31, 250, 255, vram_.data(), vram_.size(), &m),
              1);
    EXPECT_EQ(m.texture_crc, top.crc);
    // Depth 3 is no texture.
    m.upload_id = 7;
    EXPECT_EQ(hd_texture_pack_match_draw(pack.get(), 3 << 7, 0, 0, 0, 1, 0, 1, vram_.data(), vram_.size(), &m), -1);
    EXPECT_EQ(m.upload_id, 0u);
}

TEST_F(HdTextureMatch, AmbiguityIsReported)
{
    const Upload u = upload(0, 0, 8, 8);
    kv_test::write_file(dir_ / "a" / file_name("%X-0.png", u.crc, 0), {0});
    kv_test::write_file(dir_ / "a" / file_name("%08X-00000000.png", u.crc, 0), {0});
    kv_test::write_file(dir_ / "b" / file_name("%X-0.png", u.crc, 0), {0});
    Pack two_files = hd_pack_test::open((dir_ / "a").string());
    track(two_files.get(), u);
    EXPECT_EQ(match(two_files.get(), query(0, 0, 2, 0, 7, 0, 7)), 2);

    // Two intact uploads with the CRC under the draw: only a restored state
    // can hold them, since an upload cuts what lies under it.
    Pack pack = hd_pack_test::open((dir_ / "b").string());
    track(pack.get(), u);
    uint8_t* bytes = nullptr;
    size_t size = 0;
    ASSERT_EQ(hd_texture_pack_tracking_state_save(pack.get(), &bytes, &size), 1);
    std::vector<uint8_t> blob(bytes, bytes + size);
    std::free(bytes);
    std::vector<uint8_t> record(blob.begin() + 24, blob.end());
    image_bytes::put_le(record, 0, 4, 2);  // id 2
    blob.insert(blob.end(), record.begin(), record.end());
    image_bytes::put_le(blob, 8, 4, 3);   // next id
    image_bytes::put_le(blob, 16, 4, 2);  // count
    ASSERT_EQ(hd_texture_pack_tracking_state_load(pack.get(), blob.data(), blob.size()), 1);
    EXPECT_EQ(match(pack.get(), query(0, 0, 2, 0, 7, 0, 7)), 2);
}

TEST_F(HdTextureMatch, InvalidQueriesAreRefused)
{
    kv_test::write_file(dir_ / "1-2.png", {0});
    Pack pack = hd_pack_test::open(dir_.path().string());
    HdTextureDrawQuery q = query(0, 0, 3, 0, 1, 0, 1);
    HdTexturePackMatch m;
    m.upload_id = 5;
    EXPECT_EQ(match(pack.get(), q, &m), -1);
    EXPECT_EQ(m.upload_id, 0u);
    q.depth = 0;
    EXPECT_EQ(match(pack.get(), q, nullptr), 0);
    q.vram_words = 1024 * 512 - 1;
    EXPECT_EQ(match(pack.get(), q, nullptr), -1);
    q.vram_words = 1024 * 512;
    q.vram = nullptr;
    EXPECT_EQ(match(pack.get(), q, nullptr), -1);
    EXPECT_EQ(match(nullptr, query(0, 0, 0, 0, 1, 0, 1), nullptr), -1);
    EXPECT_EQ(hd_texture_pack_match(pack.get(), nullptr, nullptr), -1);
}

TEST_F(HdTextureMatch, AFailedDecodeStaysFailed)
{
    const std::vector<uint8_t> broken = fx::png_header(4, 4);  // no image data
    kv_test::write_file(dir_ / "10-20.png", broken);
    kv_test::write_file(dir_ / "11-20.png", {});
    kv_test::write_file(dir_ / "12-20.png", fx::png_header(8000, 8000));  // a huge claim in a tiny file
    // A sound image the decoder's limits refuse: the worker decodes through
    // them, not straight into whatever the file asks for.
    kv_test::write_file(dir_ / "13-20.png", fx::png(8193, 1, 1, std::vector<uint8_t>(8193)));
    Pack pack = hd_pack_test::open(dir_.path().string());
    for (uint32_t tex : {0x10u, 0x11u, 0x12u, 0x13u}) {
        EXPECT_EQ(await_decode(pack.get(), tex, 0x20), -1) << tex;
        HdTexturePixels px;
        EXPECT_EQ(hd_texture_pack_acquire_decoded(pack.get(), tex, 0x20, &px), -1);
        EXPECT_EQ(px.pixels, nullptr);
    }
    // Mended or not on disk, the key stays failed for the pack's life.
    kv_test::write_file(dir_ / "10-20.png", fx::png(2, 2, 4, fx::pattern(2, 2, 4)));
    EXPECT_EQ(hd_texture_pack_request_decode(pack.get(), 0x10, 0x20), -1);
}

TEST_F(HdTextureMatch, TheBudgetHoldsReadyImagesLeastRecentlyUsedFirstOut)
{
    const std::vector<uint8_t> a = fx::pattern(4, 4, 4, 1), b = fx::pattern(4, 4, 4, 2);
    kv_test::write_file(dir_ / "a-0.png", fx::png(4, 4, 4, a));
    kv_test::write_file(dir_ / "b-0.png", fx::png(4, 4, 4, b));
    kv_test::write_file(dir_ / "c-0.png", fx::png(4, 4, 4, a));
    kv_test::write_file(dir_ / "d-0.png", fx::png(4, 4, 4, a));
    Pack pack = hd_pack_test::open(dir_.path().string());
    hd_texture_pack_set_decode_budget(pack.get(), 64);  // one 4 x 4 image, exactly

    ASSERT_EQ(await_decode(pack.get(), 0xA, 0), 1);
    HdTexturePixels held;
    ASSERT_EQ(hd_texture_pack_acquire_decoded(pack.get(), 0xA, 0, &held), 1);
    ASSERT_EQ(await_decode(pack.get(), 0xB, 0), 1);  // evicts A
    HdTexturePixels px;
    EXPECT_EQ(hd_texture_pack_acquire_decoded(pack.get(), 0xA, 0, &px), 0) << "evicted: to be requested again";
    EXPECT_EQ(std::vector<uint8_t>(held.pixels, held.pixels + 64), a) << "what is held outlives eviction";
    hd_texture_pixels_release(&held);
    ASSERT_EQ(await_decode(pack.get(), 0xA, 0), 1);
    EXPECT_EQ(hd_texture_pack_acquire_decoded(pack.get(), 0xB, 0, &px), 0);

    // One byte short of the image: it can never be held.
    hd_texture_pack_set_decode_budget(pack.get(), 63);
    EXPECT_EQ(hd_texture_pack_acquire_decoded(pack.get(), 0xA, 0, &px), 0) << "evicted by the smaller budget";
    EXPECT_EQ(await_decode(pack.get(), 0xC, 0), -1);
    hd_texture_pack_set_decode_budget(pack.get(), 0);
    EXPECT_EQ(hd_texture_pack_request_decode(pack.get(), 0xD, 0), -1) << "decoding is off";
}

TEST_F(HdTextureMatch, NullArguments)
{
    HdTexturePixels px;
    px.width = 3;
    EXPECT_EQ(hd_texture_pack_acquire_decoded(nullptr, 1, 2, &px), -1);
    EXPECT_EQ(px.width, 0u);
    EXPECT_EQ(hd_texture_pack_request_decode(nullptr, 1, 2), 0);
    hd_texture_pack_set_decode_budget(nullptr, 1);
}

}  // namespace
