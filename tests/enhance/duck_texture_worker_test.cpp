// The name-keyed pack's decode worker over real image files: requests by
// entry id, the budget and its evictions, leases that outlive eviction,
// failed files, the queue and record limits, and destruction with work
// still queued.
#include <gtest/gtest.h>

#include <chrono>
#include <cstdio>
#include <string>
#include <thread>
#include <vector>

#include "enhance/duck_texture_pack_internal.h"
#include "tests/enhance/duck_texture_pack_fixture.h"
#include "tests/enhance/texture_fixtures.h"

namespace {

using duck_pack_test::info;
using duck_pack_test::open;
using duck_pack_test::Pack;
using duck_pack_test::write_text;
using kv_test::ScratchDir;
using kv_test::write_file;

// The stem of entry n: names sort in n's order.
std::string name(int n)
{
    // 16 hex digits and the terminator. Zero padding to a fixed width makes text order equal
    // number order, and n + 1 keeps the hash from being zero.
    char hash[17];
    std::snprintf(hash, sizeof hash, "%016X", n + 1);
    return std::string("texupload-C16-") + hash + "-8x8-0-0-8x8";
}

// Builds a pack directory file by file. Each test writes its images before calling open, and entry
// n then has the id n + 1, since ids start at 1.
struct Images {
    ScratchDir dir{"duckwork_", KV_TEST_OUT};
    // The pattern is seeded with n, so decoded pixels tell which file they came from.
    void png(int n, int w, int h)
    {
        write_file(dir / ("replacements/" + name(n) + ".png"), texture_fixtures::png(w, h, 4, texture_fixtures::pattern(w, h, 4, uint8_t(n))));
    }
    void raw(int n, const std::string& bytes) { write_text(dir / ("replacements/" + name(n) + ".png"), bytes); }
    // The inner call is qualified because this member hides the free function of the same name.
    Pack open(const std::string& config = "")
    {
        write_text(dir / "config.yaml", config);
        return duck_pack_test::open(dir.path().string());
    }
};

// Polls as the renderer does, until the request settles.
int settle(DuckTexturePack* pack, uint64_t id)
{
    // Waits 5000 times for at least a millisecond, about five seconds or more. A request still
    // pending then yields 0, which fails callers that expect 1 or -1.
    for (int i = 0; i < 5000; i++) {
        const int r = duck_texture_pack_request_decode(pack, id);
        if (r != 0)
            return r;
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    return 0;
}

TEST(DuckTexturePackWorker, ARequestedImageBecomesReadyAndIsLent)
{
    Images files;
    files.png(0, 4, 2);
    files.png(1, 3, 3);
    Pack pack = files.open();
    ASSERT_TRUE(pack);
    // Two files give the ids 1 and 2, so 0 and 3 lie just outside the range at either end.
    EXPECT_EQ(duck_texture_pack_request_decode(pack.get(), 0), -1);
    EXPECT_EQ(duck_texture_pack_request_decode(pack.get(), 3), -1);
    DuckTexturePixels px{};
    EXPECT_EQ(duck_texture_pack_acquire_decoded(pack.get(), 2, &px), 0) << "never requested";
    EXPECT_EQ(duck_texture_pack_request_decode(pack.get(), 2), 0);
    EXPECT_EQ(duck_texture_pack_request_decode(pack.get(), 2), 0);
    ASSERT_EQ(settle(pack.get(), 2), 1);
    EXPECT_EQ(info(pack.get()).decodes_done, 1u) << "asked twice, decoded once";
    ASSERT_EQ(duck_texture_pack_acquire_decoded(pack.get(), 2, &px), 1);
    EXPECT_EQ(px.width, 3u);
    EXPECT_EQ(px.height, 3u);
    // 3 pixels of 4 bytes make a row of 12 bytes, and 3 such rows make the 36 bytes compared and
    // counted below.
    EXPECT_EQ(px.stride, 12u);
    const std::vector<uint8_t> want = texture_fixtures::pattern(3, 3, 4, 1);
    EXPECT_EQ(std::vector<uint8_t>(px.pixels, px.pixels + 36), want);
    EXPECT_EQ(info(pack.get()).decoded_bytes, 36u);
    // Release clears the caller's struct, so the pointer cannot be used by mistake afterwards. It
    // also accepts null.
    duck_texture_pixels_release(&px);
    EXPECT_EQ(px.pixels, nullptr);
    EXPECT_EQ(px.lease, nullptr);
    duck_texture_pixels_release(nullptr);
    EXPECT_EQ(duck_texture_pack_acquire_decoded(pack.get(), 2, nullptr), -1);
    EXPECT_EQ(duck_texture_pack_acquire_decoded(nullptr, 2, &px), -1);
    EXPECT_EQ(duck_texture_pack_request_decode(nullptr, 1), -1);
}

TEST(DuckTexturePackWorker, TheBudgetBoundsImagesAndEvictsLeastRecentlyUsed)
{
    Images files;
    files.png(0, 4, 4);
    files.png(1, 512, 512);
    files.png(2, 1024, 512);
    files.png(3, 8, 8);
    // At 4 bytes a pixel the ids 1 to 4 take 64 bytes, 1 MiB, 2 MiB and 256 bytes, against a
    // budget of 1 MiB.
    Pack pack = files.open("MaxReplacementCacheVRAMUsage: 1\n");
    ASSERT_TRUE(pack);
    ASSERT_EQ(settle(pack.get(), 1), 1);
    ASSERT_EQ(settle(pack.get(), 4), 1);
    // This lease is taken before the eviction and read after it, to show that the pixels do not
    // depend on the cache entry.
    DuckTexturePixels lent{};
    ASSERT_EQ(duck_texture_pack_acquire_decoded(pack.get(), 1, &lent), 1);

    // Exactly 1 MiB of RGBA: fits only once every other image is out.
    ASSERT_EQ(settle(pack.get(), 2), 1);
    DuckTexturePackInfo i = info(pack.get());
    EXPECT_EQ(i.decoded_bytes, 1u << 20);
    // Ids 1 and 4 both had to go, although together they held only 320 bytes.
    EXPECT_EQ(i.decode_evictions, 2u);
    EXPECT_EQ(settle(pack.get(), 3), -1) << "2 MiB can never fit";
    EXPECT_EQ(info(pack.get()).decoded_bytes, 1u << 20) << "a refused image evicts nothing it cannot use";

    // The lent image was evicted, its pixels are still the caller's.
    EXPECT_EQ(std::vector<uint8_t>(lent.pixels, lent.pixels + 64), texture_fixtures::pattern(4, 4, 4, 0));
    duck_texture_pixels_release(&lent);
    EXPECT_EQ(duck_texture_pack_request_decode(pack.get(), 1), 0) << "an evicted image is requested anew";
    // Bringing back these 64 bytes pushes out the 1 MiB image, which had filled the budget alone.
    ASSERT_EQ(settle(pack.get(), 1), 1);

    // Lowering the budget takes effect at once: what is held is evicted without waiting for
    // another request.
    duck_texture_pack_set_decode_budget(pack.get(), 0);
    EXPECT_EQ(info(pack.get()).decoded_bytes, 0u);
    EXPECT_EQ(duck_texture_pack_request_decode(pack.get(), 4), -1) << "decoding off";
}

TEST(DuckTexturePackWorker, UnreadableFilesAndAmbiguousNamesFail)
{
    Images files;
    files.raw(0, "");
    files.raw(1, "not an image at all");
    files.png(2, 2, 2);
    // The same stem with a second extension. Both files fall under one entry, which is why the
    // count below is 3 and not 4.
    write_text(files.dir / ("replacements/" + name(2) + ".webp"), "x");
    Pack pack = files.open();
    ASSERT_TRUE(pack);
    ASSERT_EQ(info(pack.get()).entry_count, 3u);
    EXPECT_EQ(settle(pack.get(), 1), -1);
    EXPECT_EQ(settle(pack.get(), 2), -1);
    EXPECT_EQ(duck_texture_pack_request_decode(pack.get(), 3), -1) << "ambiguous";
    DuckTexturePixels px{};
    // A failed decode answers -1 here, unlike an image never requested, which answers 0.
    EXPECT_EQ(duck_texture_pack_acquire_decoded(pack.get(), 1, &px), -1);
    // Failed attempts do not add to decodes_done.
    EXPECT_EQ(info(pack.get()).decodes_done, 0u);

    Images off;
    off.png(0, 2, 2);
    // The config can switch decoding off from the start, with the same refusal as a budget set to
    // 0 later.
    Pack no_decodes = off.open("MaxReplacementCacheVRAMUsage: 0\n");
    EXPECT_EQ(duck_texture_pack_request_decode(no_decodes.get(), 1), -1);
}

TEST(DuckTexturePackWorker, FullQueueOrRecordTableDefersTheRequest)
{
    Images files;
    files.png(0, 2, 2);
    files.png(1, 2, 2);
    Pack pack = files.open();
    ASSERT_TRUE(pack);
    duck_pack::Worker& w = pack->worker;
    // Stand-ins the worker never sees: it is not started until a request queues.
    for (uint64_t i = 0; i < 32; i++)
        w.decode_queue.push_back(1000 + i);
    // With 32 ids waiting the queue is full. The answer is the same 0 as for a pending decode, so
    // the caller just asks again, and only the record table shows that nothing was queued.
    EXPECT_EQ(duck_texture_pack_request_decode(pack.get(), 1), 0);
    EXPECT_FALSE(w.decodes.count(1)) << "not queued";
    EXPECT_FALSE(w.thread.joinable());
    w.decode_queue.clear();

    // 512 records fill the table, with stamps 1 to 512. A record that is still queued may not be
    // dropped to make room.
    for (uint64_t i = 0; i < 512; i++)
        w.decodes[1000 + i].stamp = i + 1;  // all still queued
    EXPECT_EQ(duck_texture_pack_request_decode(pack.get(), 1), 0);
    EXPECT_FALSE(w.decodes.count(1)) << "no finished record to make room";
    // Record 1005 has stamp 6 and 1009 has stamp 10. Both are finished, so the lower stamp decides
    // which one gives way.
    w.decodes[1005].state = duck_pack::k_decode_failed;
    w.decodes[1009].state = duck_pack::k_decode_failed;
    EXPECT_EQ(duck_texture_pack_request_decode(pack.get(), 1), 0);
    {
        // The accepted request has started the worker, so from here on the table is read under the
        // mutex. The block frees it before settle calls into the pack again.
        std::lock_guard<std::mutex> lock(w.mutex);
        EXPECT_TRUE(w.decodes.count(1));
        EXPECT_FALSE(w.decodes.count(1005)) << "the least recently used finished record";
        EXPECT_TRUE(w.decodes.count(1009));
    }
    EXPECT_EQ(settle(pack.get(), 1), 1);
}

TEST(DuckTexturePackWorker, DestroyingWithDecodesQueuedJoinsTheWorker)
{
    Images files;
    for (int n = 0; n < 40; n++)
        files.png(n, 64, 64);
    Pack pack = files.open();
    ASSERT_TRUE(pack);
    int queued = 0;
    // A request turned away by the full queue also answers 0, so this counts unsettled requests
    // and not the length of the queue.
    for (uint64_t id = 1; id <= 40; id++)
        queued += duck_texture_pack_request_decode(pack.get(), id) == 0;
    // The bound is the queue limit of 32 and not 40, which leaves room for answers other than 0.
    EXPECT_GE(queued, 32);
    pack.reset();  // joins; the sanitizer build sees any leak or late access
}

}  // namespace
