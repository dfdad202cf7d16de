// The name-keyed pack's VRAM model: wrapped writes, splits, coalescing of
// strips, the snapshot budget, copies and carrying the model into a reloaded
// pack, over a VRAM the test fills.
#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "enhance/duck_texture_pack_internal.h"
#include "tests/enhance/duck_texture_pack_fixture.h"

namespace {

using duck_pack::Rect;
using duck_pack_test::info;
using duck_pack_test::k_words;
using duck_pack_test::open;
using duck_pack_test::Pack;
using duck_pack_test::write_text;
using kv_test::ScratchDir;

// Checks which rectangles of a 1024 x 512 VRAM of 16-bit words a pack still holds as intact after
// uploads, invalidations and copies. Each test opens a pack on a small config through Tracked,
// feeds it uploads taken from the helper's own VRAM, and compares the live rectangles, in list
// order, with the expected ones. Several Uploads may share one Source, which keeps the rectangle
// and hash of the data as written, so the tests look at both lists. Snapshot bytes and the
// revision counter show what else an operation changed.
struct Vram : duck_pack_test::Vram {
    uint64_t hash(const Rect& r) const { return duck_pack_test::Vram::hash(r.x, r.y, r.w, r.h); }
};

struct Tracked {
    ScratchDir dir{"ducktrack_", KV_TEST_OUT};
    Pack pack;
    Vram vram;
    // The config has to be on disk before the pack is opened on the directory. pack is declared
    // after dir, so it is also destroyed before dir.
    explicit Tracked(const std::string& config = "")
    {
        write_text(dir / "config.yaml", config);
        pack = open(dir.path().string());
    }
    // Hands over VRAM as it stands at the call, so new pixels must be in vram.words first. The
    // result is 1 when the upload is recorded and 0 when it is not.
    int upload(uint16_t x, uint16_t y, uint16_t w, uint16_t h)
    {
        return duck_texture_pack_track_upload(pack.get(), x, y, w, h, vram.words.data(), k_words);
    }
    // Gives one string per Upload, such as "0,4 8x4 s1" for a live rectangle at (0, 4) that is 8
    // wide, 4 high and split once. Expectations depend on the order of the uploads list.
    std::vector<std::string> lives() const
    {
        std::vector<std::string> out;
        for (const duck_pack::Upload& u : pack->uploads)
            out.push_back(std::to_string(u.live.x) + "," + std::to_string(u.live.y) + " " + std::to_string(u.live.w) +
                          "x" + std::to_string(u.live.h) + " s" + std::to_string(u.splits));
        return out;
    }
};

using Lives = std::vector<std::string>;

TEST(DuckTexturePackTracking, AWrappedWriteCutsFourPartsAndIsNotRecorded)
{
    Tracked t;
    // One pixel in each of the four parts, and neighbours just outside them.
    const uint16_t pixels[][2] = {{1022, 511}, {5, 511}, {1022, 5}, {5, 5}, {1019, 511}, {12, 0}, {0, 14}};
    for (const auto& p : pixels)
        ASSERT_EQ(t.upload(p[0], p[1], 1, 1), 1);
    const uint64_t revision = duck_texture_pack_revision(t.pack.get());
    // 1020 + 16 and 510 + 16 pass the edges, so the write covers x 1020..1023 and 0..11, and y
    // 510..511 and 0..13. The first four pixels lie inside; 1019, 12 and 14 are the nearest
    // coordinates outside.
    EXPECT_EQ(t.upload(1020, 510, 16, 16), 0);
    // The four parts count as one change, so the revision rises once.
    EXPECT_EQ(duck_texture_pack_revision(t.pack.get()), revision + 1);
    EXPECT_EQ(t.lives(), (Lives{"1019,511 1x1 s0", "12,0 1x1 s0", "0,14 1x1 s0"}));
    EXPECT_EQ(t.pack->sources.size(), 3u) << "the cut Sources are retired";
    // Three Sources of one pixel each, at 2 bytes a pixel.
    EXPECT_EQ(info(t.pack.get()).snapshot_bytes, 6u);
    for (const duck_pack::Upload& u : t.pack->uploads)
        EXPECT_EQ(u.source->hash, t.vram.hash(u.source->rect));
}

TEST(DuckTexturePackTracking, WritesSplitUploadsUpToTheConfiguredCount)
{
    {
        Tracked t;
        ASSERT_EQ(t.upload(0, 0, 8, 8), 1);
        duck_texture_pack_invalidate(t.pack.get(), 3, 3, 1, 1);
        EXPECT_TRUE(t.lives().empty()) << "no splits allowed: any write ends the Upload";
        EXPECT_TRUE(t.pack->sources.empty());
    }
    Tracked t("MaxVRAMWriteSplits: 1\n");
    ASSERT_EQ(t.upload(0, 0, 8, 8), 1);
    duck_texture_pack_invalidate(t.pack.get(), 3, 3, 1, 1);
    // Cutting (3, 3) out of 8 x 8 leaves rows 0..2 above, rows 4..7 below, then x 0..2 and x 4..7
    // of row 3. Each piece carries the raised split count.
    EXPECT_EQ(t.lives(), (Lives{"0,0 8x3 s1", "0,4 8x4 s1", "0,3 3x1 s1", "4,3 4x1 s1"}));
    EXPECT_EQ(t.pack->sources.size(), 1u) << "the pieces share the Source";
    // Row 5 lies in the piece 0,4 8x4, which has already used its one split. That piece ends while
    // its three siblings stay.
    duck_texture_pack_invalidate(t.pack.get(), 0, 5, 1, 1);
    EXPECT_EQ(t.lives(), (Lives{"0,0 8x3 s1", "0,3 3x1 s1", "4,3 4x1 s1"}));
    ASSERT_EQ(t.upload(100, 100, 8, 8), 1);
    // The write spans 96..111 on both axes and so covers 100..107 entirely. No remainder exists to
    // become a piece, even though this Upload still had a split left.
    duck_texture_pack_invalidate(t.pack.get(), 96, 96, 16, 16);
    EXPECT_EQ(t.lives().size(), 3u) << "a write over the whole live rectangle ends it whatever the count";
}

TEST(DuckTexturePackTracking, AdjacentWritesCoalesceOnTheSourceRectangle)
{
    Tracked t("MaxVRAMWriteCoalesceWidth: 64\nMaxVRAMWriteCoalesceHeight: 8\n");
    ASSERT_EQ(t.upload(0, 0, 64, 32), 1);
    const uint64_t first = t.pack->uploads.back().source->hash;
    // Same top row and height, starting at x 64 where the first ends, and 64 wide, just within the
    // limit. The two become one Upload whose hash is taken anew over all 128 x 32 pixels.
    ASSERT_EQ(t.upload(64, 0, 64, 32), 1);
    EXPECT_EQ(t.lives(), (Lives{"0,0 128x32 s0"}));
    EXPECT_NE(t.pack->uploads.back().source->hash, first);
    EXPECT_EQ(t.pack->uploads.back().source->hash, t.vram.hash({0, 0, 128, 32}));
    EXPECT_EQ(t.pack->sources.size(), 1u) << "the old Source is retired";
    ASSERT_EQ(t.upload(128, 0, 64, 16), 1);
    EXPECT_EQ(t.lives().size(), 2u) << "another height does not continue the strip";
    ASSERT_EQ(t.upload(128, 16, 64, 8), 1);
    EXPECT_EQ(t.lives().back(), "128,0 64x24 s0") << "rows directly below, within the height limit";
    // It starts at row 24, right below the 64x24 strip, so only its 9 rows against the limit of 8
    // keep it apart.
    ASSERT_EQ(t.upload(128, 24, 64, 9), 1);
    EXPECT_EQ(t.lives().size(), 3u) << "more rows than the limit";

    t.pack->uploads.back().source->drawn = 1;
    // This write continues the last strip to the right with equal height and an allowed width, so
    // the drawn mark alone prevents the join.
    ASSERT_EQ(t.upload(192, 24, 64, 9), 1);
    EXPECT_EQ(t.lives().size(), 4u) << "a drawn Source is never coalesced";
}

TEST(DuckTexturePackTracking, TheSnapshotBudgetEvictsOldestOrRefuses)
{
    {
        Tracked t("MaxHashCacheVRAMUsageMB: 0\n");
        EXPECT_EQ(t.upload(0, 0, 1, 1), 0);
        EXPECT_TRUE(t.lives().empty());
        EXPECT_STREQ(info(t.pack.get()).message, "; upload snapshot exceeds bounded authoring budget");
    }
    Tracked t("MaxHashCacheVRAMUsageMB: 1\n");
    ASSERT_EQ(t.upload(0, 0, 16, 16), 1);
    ASSERT_EQ(t.upload(32, 0, 16, 16), 1);
    // 1024 x 512 x 2 bytes is exactly 1 MiB, so the snapshot fits only with nothing else held. The
    // write also covers both earlier uploads.
    ASSERT_EQ(t.upload(0, 0, 1024, 512), 1);
    EXPECT_EQ(t.lives(), (Lives{"0,0 1024x512 s0"}));
    EXPECT_EQ(t.pack->sources.size(), 1u);
    EXPECT_EQ(info(t.pack.get()).snapshot_bytes, 1u << 20);
    EXPECT_EQ(t.pack->uploads[0].source->hash, t.vram.hash({0, 0, 1024, 512}));
    ASSERT_EQ(t.upload(0, 0, 4, 4), 1) << "the whole-VRAM Source is evicted for the next one";
    // 4 x 4 x 2 bytes: nothing of the 1 MiB snapshot is still counted.
    EXPECT_EQ(info(t.pack.get()).snapshot_bytes, 32u);

    // A width of 1025 is one more than VRAM has.
    duck_texture_pack_invalidate(t.pack.get(), 0, 0, 1025, 1);
    EXPECT_TRUE(t.lives().empty()) << "an oversized write resets";
    EXPECT_EQ(info(t.pack.get()).snapshot_bytes, 0u);
}

TEST(DuckTexturePackTracking, CopiesInvalidateOrRewriteTheUploadTheyPatch)
{
    for (const bool convert : {false, true}) {
        Tracked t(convert ? "ConvertCopiesToWrites: true\n" : "");
        ASSERT_EQ(t.upload(0, 0, 64, 64), 1);
        const uint64_t before = t.pack->uploads[0].source->hash;
        uint16_t* v = t.vram.words.data();
        // A copy is bracketed: begin sees VRAM before the move and end sees it afterwards. The
        // destination is dropped at begin in both modes, so nothing stale is live in between.
        ASSERT_EQ(duck_texture_pack_begin_copy(t.pack.get(), 0, 300, 10, 10, 8, 8, v, k_words), 1);
        EXPECT_TRUE(t.lives().empty()) << convert;
        // The test moves the pixels itself, 8 rows of 16 bytes, which is 8 words a row, from (0,
        // 300) to (10, 10).
        for (int y = 0; y < 8; y++)
            std::memmove(v + (10 + y) * 1024 + 10, v + (300 + y) * 1024, 16);
        ASSERT_EQ(duck_texture_pack_end_copy(t.pack.get(), v, k_words), 1);
        EXPECT_EQ(duck_texture_pack_end_copy(t.pack.get(), v, k_words), 0) << "no copy open";
        if (!convert) {
            EXPECT_TRUE(t.lives().empty());
            continue;
        }
        // With conversion on, end brings back the whole 64 x 64 Upload rather than an 8 x 8 one,
        // unsplit and hashed over the patched pixels.
        EXPECT_EQ(t.lives(), (Lives{"0,0 64x64 s0"}));
        EXPECT_NE(t.pack->uploads[0].source->hash, before);
        EXPECT_EQ(t.pack->uploads[0].source->hash, t.vram.hash({0, 0, 64, 64}));
    }
    Tracked t;
    ASSERT_EQ(t.upload(1000, 0, 8, 8), 1);
    // 1000 + 32 = 1032 passes the right edge at 1024, so no copy is opened.
    EXPECT_EQ(duck_texture_pack_begin_copy(t.pack.get(), 0, 0, 1000, 0, 32, 8, t.vram.words.data(), k_words), 0);
    EXPECT_TRUE(t.lives().empty()) << "a copy past the edge still invalidates its destination";
    // A VRAM buffer one word short is refused.
    EXPECT_EQ(duck_texture_pack_begin_copy(t.pack.get(), 0, 0, 0, 0, 8, 8, t.vram.words.data(), k_words - 1), 0);
}

TEST(DuckTexturePackTracking, TrackingCarriesIntoAReloadedPack)
{
    Tracked old;
    ASSERT_EQ(old.upload(0, 0, 16, 16), 1);
    ASSERT_EQ(old.upload(64, 0, 8, 8), 1);
    Tracked fresh;
    const uint64_t revision = duck_texture_pack_revision(fresh.pack.get());
    ASSERT_EQ(duck_texture_pack_copy_tracking(fresh.pack.get(), old.pack.get()), 1);
    EXPECT_EQ(fresh.lives(), old.lives());
    ASSERT_EQ(fresh.pack->sources.size(), 2u);
    EXPECT_NE(fresh.pack->sources[0].get(), old.pack->sources[0].get()) << "a Source of its own";
    // The copied Source has to name its new pack, because the old one may be destroyed after a
    // reload.
    EXPECT_EQ(fresh.pack->sources[0]->pack, fresh.pack.get());
    EXPECT_EQ(fresh.pack->uploads[1].source->hash, old.pack->uploads[1].source->hash);
    EXPECT_EQ(info(fresh.pack.get()).snapshot_bytes, 16u * 16 * 2 + 8 * 8 * 2);
    EXPECT_EQ(duck_texture_pack_revision(fresh.pack.get()), revision + 1);

    Tracked small("MaxHashCacheVRAMUsageMB: 0\n");
    // A budget of 0 cannot take the 640 bytes of snapshots, so the copy fails and leaves the
    // target empty.
    EXPECT_EQ(duck_texture_pack_copy_tracking(small.pack.get(), old.pack.get()), 0);
    EXPECT_TRUE(small.lives().empty());
    // Copying a pack onto itself succeeds, while a null target gives 0.
    EXPECT_EQ(duck_texture_pack_copy_tracking(old.pack.get(), old.pack.get()), 1);
    EXPECT_EQ(duck_texture_pack_copy_tracking(nullptr, old.pack.get()), 0);
}

}  // namespace
