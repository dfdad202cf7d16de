// The name-keyed pack's draw matching over a VRAM the test paints and pack
// files named after it: query validation, upload and page parts with their
// placement and clipping, palettes, semi-transparent variants, order, the
// 64-part limit and search budgets, ambiguity, the answer cache and what
// forgets it, and dumps found again as replacements.
#include <gtest/gtest.h>

#include <cstdio>
#include <filesystem>
#include <string>
#include <vector>

#include "enhance/duck_texture_pack_internal.h"
#include "tests/enhance/duck_texture_pack_fixture.h"

namespace {

namespace fs = std::filesystem;
using duck_pack_test::hex;
using duck_pack_test::info;
using duck_pack_test::k_words;
using duck_pack_test::Pack;
using duck_pack_test::write_text;
using kv_test::ScratchDir;

// Palette entry 0 for the draws: a 4-bit query reads the 16 halfwords at columns 0 to 15 of row
// 500. Texels painted at column 640 and beyond never touch them.
constexpr uint16_t k_clut_x = 0, k_clut_y = 500;

// The pack, the tracked uploads and the queries all read the same vram.words by pointer, so a test
// can change pixels behind the pack's back and must call invalidate to announce it. The pack is
// declared last and so destroyed first, before the pixels and the folder.
struct Matching {
    ScratchDir dir{"duckmatch_", KV_TEST_OUT};
    duck_pack_test::Vram vram;
    Pack pack;
    // Files are named before the pack is opened.
    void file(const std::string& stem, const std::string& ext = ".png")
    {
        // Matching works from the file name alone, so the contents need not be an image.
        write_text(dir / ("replacements/" + stem + ext), "not decoded here");
    }
    void open(const std::string& config = "")
    {
        // The file is written even for an empty config, so opening again without an argument
        // replaces the settings of an earlier open.
        write_text(dir / "config.yaml", config);
        pack = duck_pack_test::open(dir.path().string());
    }
    int upload(uint16_t x, uint16_t y, uint16_t w, uint16_t h)
    {
        return duck_texture_pack_track_upload(pack.get(), x, y, w, h, vram.words.data(), k_words);
    }
    HdTextureDrawQuery query(uint16_t page_x, uint16_t page_y, uint8_t depth, uint8_t u0, uint8_t u1, uint8_t v0,
                             uint8_t v1, uint16_t clut_x = k_clut_x) const
    {
        // The palette row is fixed and just the column can be chosen. The word count is the whole
        // VRAM, 1024 x 512; a smaller one makes the query invalid.
        return HdTextureDrawQuery{page_x, page_y, depth, u0, u1, v0, v1, clut_x, k_clut_y, vram.words.data(), k_words};
    }
    std::vector<DuckTextureMatch> parts(const HdTextureDrawQuery& q, int semi = 0, int* result = nullptr)
    {
        // Room for exactly the 64 parts an answer may have. The count starts at 99 so that a call
        // which left it unwritten would show up as a wrong size.
        std::vector<DuckTextureMatch> out(64);
        uint64_t n = 99;
        const int r = duck_texture_pack_match_parts(pack.get(), &q, semi, out.data(), out.size(), &n);
        if (result)
            *result = r;
        // A failed or empty match reports 0 parts, which makes the returned vector empty.
        out.resize(n);
        return out;
    }
    int result(const HdTextureDrawQuery& q, int semi = 0)
    {
        int r = 0;
        parts(q, semi, &r);
        return r;
    }
};

// "64x16": a 4-bit texture of 16 x 16 texels at (640, 256) as one upload.
std::string upload_stem(const Matching& m, const char* format = "P4")
{
    // The 4x16 is the upload in halfwords and the 16x16 the image in texels: four 4-bit texels
    // share a halfword, so 16 texels are 4 halfwords. Both hashes are taken from VRAM as it is
    // now, so paint before calling this.
    return std::string("texupload-") + format + "-" + hex(m.vram.hash(640, 256, 4, 16)) + "-" +
           hex(m.vram.hash(k_clut_x, k_clut_y, 16, 1)) + "-4x16-0-0-16x16-P0-15";
}

TEST(DuckTextureMatch, AQueryOutsideEveryPageIsNoQuery)
{
    struct Case {
        uint16_t page_x, page_y;
        uint8_t depth, u0, u1, v0, v1;
        bool valid;
        duck_pack::Rect sampled;
    };
    // sampled is in halfwords, while u and v are in texels. In the second row, 8-bit texels lie
    // two to a halfword: u 3 to 4 touches halfwords 1 and 2, hence x 641 and width 2. At column
    // 832 a 16-bit page would end at 1088, past 1024, but an 8-bit page ends at 960 and fits. Page
    // columns step by 64 and rows by 256, so 32 and 128 name no page.
    const Case cases[] = {
        {640, 256, 0, 0, 15, 0, 15, true, {640, 256, 4, 16}},
        {640, 0, 1, 3, 4, 10, 10, true, {641, 10, 2, 1}},
        {768, 0, 2, 0, 255, 0, 255, true, {768, 0, 256, 256}},
        {832, 0, 2, 0, 15, 0, 15, false, {}},  // the page runs past the right edge
        {832, 0, 1, 0, 15, 0, 15, true, {832, 0, 8, 16}},
        {32, 0, 0, 0, 15, 0, 15, false, {}},
        {640, 128, 0, 0, 15, 0, 15, false, {}},
        {640, 0, 3, 0, 15, 0, 15, false, {}},
        {640, 0, 0, 15, 0, 0, 15, false, {}},  // no wrapping box
        {640, 0, 0, 0, 15, 15, 0, false, {}},
    };
    Matching m;
    m.open();
    for (const Case& c : cases) {
        SCOPED_TRACE(std::to_string(c.page_x) + "," + std::to_string(c.page_y) + " depth " + std::to_string(c.depth));
        const HdTextureDrawQuery q = m.query(c.page_x, c.page_y, c.depth, c.u0, c.u1, c.v0, c.v1);
        duck_pack::Rect r;
        ASSERT_EQ(duck_pack::query_rect(q, r), c.valid);
        // Each valid row is a different query, so each adds exactly one answer, even though the
        // pack has no files and the answer is a miss.
        const size_t cached = m.pack->match_cache.size();
        EXPECT_EQ(m.result(q), 0);
        EXPECT_EQ(m.pack->match_cache.size(), cached + (c.valid ? 1 : 0)) << "an invalid query touches no cache";
        if (c.valid) {
            EXPECT_EQ(r.x, c.sampled.x);
            EXPECT_EQ(r.y, c.sampled.y);
            EXPECT_EQ(r.w, c.sampled.w);
            EXPECT_EQ(r.h, c.sampled.h);
        }
    }
    HdTextureDrawQuery q = m.query(640, 256, 0, 0, 15, 0, 15);
    // One word short of the full VRAM is an invalid query and answers 0, like a miss. The calls
    // below reuse this query and still return -1: a null argument is an error in its own right.
    q.vram_words = k_words - 1;
    EXPECT_EQ(m.result(q), 0);
    uint64_t n = 7;
    DuckTextureMatch out[1];
    EXPECT_EQ(duck_texture_pack_match_parts(m.pack.get(), &q, 0, out, 1, nullptr), -1);
    EXPECT_EQ(duck_texture_pack_match_parts(m.pack.get(), &q, 0, nullptr, 1, &n), -1);
    // The count was 7, so a failing call clears it and does not leave the old value.
    EXPECT_EQ(n, 0u);
    EXPECT_EQ(duck_texture_pack_match_parts(nullptr, &q, 0, out, 1, &n), -1);
    EXPECT_EQ(duck_texture_pack_match(m.pack.get(), &q, nullptr), -1);
}

TEST(DuckTextureMatch, UploadsAndPageRegionsUnderTheDrawArePlacedAndClipped)
{
    Matching m;
    m.file(upload_stem(m));
    // The same texels as a region of the page: the page hash is the
    // rectangle's, which here is the upload's.
    m.file("texpage-P4-" + hex(m.vram.hash(640, 256, 4, 16)) + "-" + hex(m.vram.hash(k_clut_x, k_clut_y, 16, 1)) +
           "-64x256-0-0-16x16-P0-15");
    m.open();
    ASSERT_EQ(m.upload(640, 256, 4, 16), 1);

    int r = 0;
    // u 4 to 11 and v 2 to 20, over a texture of 16 x 16 at the page's origin. The columns lie
    // inside it and the last five rows lie below it.
    const HdTextureDrawQuery box = m.query(640, 256, 0, 4, 11, 2, 20);
    std::vector<DuckTextureMatch> parts = m.parts(box, 0, &r);
    EXPECT_EQ(r, 1);
    ASSERT_EQ(parts.size(), 2u);
    EXPECT_EQ(parts[0].key.page, DUCK_TEXTURE_PAGE) << "page parts first";
    EXPECT_EQ(parts[1].key.page, DUCK_TEXTURE_UPLOAD);
    for (const DuckTextureMatch& p : parts) {
        EXPECT_EQ(p.base_u, 0);
        EXPECT_EQ(p.base_v, 0);
        EXPECT_EQ(p.tex_width, 16);
        EXPECT_EQ(p.tex_height, 16);
        EXPECT_EQ(p.clip_u, 4);
        EXPECT_EQ(p.clip_v, 2);
        EXPECT_EQ(p.clip_width, 8);
        EXPECT_EQ(p.clip_height, 14) << "rows 2 to 15: the texture ends before the box";
    }
    // An id is the entry's index plus one, which leaves 0 to mean no match.
    EXPECT_EQ(parts[1].path, m.pack->entries[parts[1].id - 1].path.c_str());
    // Finding a part in an upload also marks that upload's source as drawn.
    EXPECT_EQ(m.pack->uploads[0].source->drawn, 1);
    DuckTextureMatch one{};
    // The single-texture call needs one part that covers the whole box: 0 when none does, 1 when
    // exactly one does, 2 when several do and the choice is open.
    EXPECT_EQ(duck_texture_pack_match(m.pack.get(), &box, &one), 0) << "neither covers rows 16 to 20";
    const HdTextureDrawQuery inside = m.query(640, 256, 0, 4, 11, 2, 12);
    EXPECT_EQ(duck_texture_pack_match(m.pack.get(), &inside, &one), 2) << "both cover the box";

    // The upload is found wherever it lies in the page.
    Matching moved;
    // The whole VRAM is copied to keep the palette the same. The texels are then repeated at (650,
    // 300), so the name made from the first VRAM also fits there.
    moved.vram = m.vram;
    for (int row = 0; row < 16; row++)
        for (int col = 0; col < 4; col++)
            moved.vram.words[(300 + row) * 1024 + 650 + col] = m.vram.words[(256 + row) * 1024 + 640 + col];
    moved.file(upload_stem(m));
    moved.open();
    ASSERT_EQ(moved.upload(650, 300, 4, 16), 1);
    const HdTextureDrawQuery q = moved.query(640, 256, 0, 0, 255, 0, 255);
    parts = moved.parts(q, 0, &r);
    EXPECT_EQ(r, 1);
    ASSERT_EQ(parts.size(), 1u);
    // Ten halfwords right of the page's column 640 are 40 4-bit texels, and row 300 is 44 rows
    // below 256.
    EXPECT_EQ(parts[0].base_u, 40);
    EXPECT_EQ(parts[0].base_v, 44);
    EXPECT_EQ(parts[0].clip_u, 40);
    EXPECT_EQ(parts[0].clip_width, 16);
    // One halfword inside columns 650 to 653 is enough; the upload need not be covered.
    duck_texture_pack_invalidate(moved.pack.get(), 651, 300, 1, 1);
    EXPECT_EQ(moved.result(q), 0) << "a write ends the upload";
}

TEST(DuckTextureMatch, ThePaletteDecidesAndTheDrawPicksItsSemiTransparentVariant)
{
    Matching m;
    // An 8-bit texture; its palette at column 896 has 128 entries before
    // the row ends.
    const uint16_t clut = 896;
    // Hashes the first n palette entries as little-endian bytes. The index is linear, so entry 128
    // comes from column 0 of the next row.
    const auto pal = [&](uint32_t n) {
        std::vector<uint8_t> bytes;
        for (uint32_t i = 0; i < n; i++) {
            const uint16_t w = m.vram.words[k_clut_y * 1024 + clut + i];  // past the row: the next one
            bytes.push_back(uint8_t(w));
            bytes.push_back(uint8_t(w >> 8));
        }
        return hex(XXH3_64bits(bytes.data(), bytes.size()));
    };
    const std::string texels = hex(m.vram.hash(640, 256, 8, 16)) + "-";
    m.file("texupload-P8-" + texels + pal(128) + "-8x16-0-0-16x16-P0-255");
    m.file("texupload-STP8-" + texels + pal(128) + "-8x16-0-0-16x16-P0-255");
    m.file("texupload-P8-" + texels + pal(201) + "-8x16-0-0-16x16-P0-200");  // reads past column 1023
    // The range 5 to 7 is three entries long. This file and the next differ just in having three
    // or four entries hashed, and the count of two parts below leaves room for one of them.
    m.file("texupload-P8-" + texels + pal(3) + "-8x16-0-0-16x16-P5-7");      // hashed from entry 0
    m.file("texupload-P8-" + texels + pal(4) + "-8x16-0-0-16x16-P5-7");
    m.open();
    ASSERT_EQ(m.upload(640, 256, 8, 16), 1);
    const HdTextureDrawQuery q = m.query(640, 256, 1, 0, 15, 0, 15, clut);
    for (const int semi : {0, 1}) {
        SCOPED_TRACE(semi);
        // One part comes from the 0 to 255 pair, whose semi-transparent or plain file is picked by
        // the flag, and one from the 5 to 7 files. Those have no semi-transparent variant, so the
        // plain file also serves the semi-transparent draw.
        std::vector<DuckTextureMatch> parts = m.parts(q, semi);
        ASSERT_EQ(parts.size(), 2u);
        // The order of the two parts is not under test here, so they are sorted by range.
        if (parts[0].key.palette_max != 255)
            std::swap(parts[0], parts[1]);
        EXPECT_EQ(parts[0].key.palette_max, 255);
        EXPECT_EQ(parts[0].key.semi_transparent, semi) << "the variant made for the draw";
        EXPECT_EQ(parts[1].key.palette_min, 5);
        EXPECT_EQ(parts[1].key.palette_hash, m.pack->entries[parts[1].id - 1].key.palette_hash);
    }
    // Entry 1 is outside the range 5 to 7, but the hashes start at entry 0, so this one bit breaks
    // both names. The invalidate is needed because the answer is cached.
    m.vram.words[k_clut_y * 1024 + clut + 1] ^= 1;
    duck_texture_pack_invalidate(m.pack.get(), clut + 1, k_clut_y, 1, 1);
    EXPECT_EQ(m.result(q), 0) << "another palette, no part";
}

TEST(DuckTextureMatch, SixtyFourPartsAreAnAnswerAndMoreAreNone)
{
    for (const int files : {64, 65}) {
        SCOPED_TRACE(files);
        Matching m;
        // File i names the single pixel at offset i of the page's first row, so a draw over that
        // row finds every file.
        for (int i = 0; i < files; i++)
            m.file("texpage-C16-" + hex(m.vram.hash(768 + i, 0, 1, 1)) + "-256x256-" + std::to_string(i) + "-0-1x1");
        m.open();
        int r = 0;
        const std::vector<DuckTextureMatch> parts = m.parts(m.query(768, 0, 2, 0, 255, 0, 0), 0, &r);
        // Too many parts is a failure with a count of 0, not an answer cut to the first 64.
        if (files == 65) {
            EXPECT_EQ(r, -1);
            EXPECT_TRUE(parts.empty());
            continue;
        }
        EXPECT_EQ(r, 1);
        ASSERT_EQ(parts.size(), 64u);
        for (size_t i = 1; i < parts.size(); i++)
            EXPECT_LT(parts[i - 1].id, parts[i].id) << "equal sizes in catalogue order";
        EXPECT_EQ(parts[0].clip_width, 1);
        EXPECT_EQ(parts[0].clip_u, int32_t(parts[0].key.region_x));
    }
}

TEST(DuckTextureMatch, ASearchPastItsBudgetFailsWholeAndIsNotedOnce)
{
    // The heights run from 256 down to 217 rows, so no two regions share a rectangle or its hash.
    // Together they are 9460 rows of 512 bytes, 4,843,520 bytes against the 4,194,304 of 4 MiB.
    Matching m;
    // 40 page regions of about 128 KiB each: more than 4 MiB to hash.
    for (int i = 0; i < 40; i++)
        m.file("texpage-C16-0000000000000001-256x256-0-0-256x" + std::to_string(256 - i));
    m.open();
    const uint64_t ignored = info(m.pack.get()).ignored_count;
    const HdTextureDrawQuery q = m.query(768, 0, 2, 0, 255, 0, 255);
    EXPECT_EQ(m.result(q), -1);
    // Tracking is reset between the two failing searches, yet the ignored count below rises by one
    // in all.
    duck_texture_pack_reset_tracking(m.pack.get());
    EXPECT_EQ(m.result(q), -1);
    EXPECT_EQ(info(m.pack.get()).ignored_count, ignored + 1);
    EXPECT_NE(std::string(info(m.pack.get()).message).find("page candidate geometry/hash budget exceeded"),
              std::string::npos);
    // A region reaches row 250 if it has more than 250 rows, which holds for heights 251 to 256.
    // Those six come to 778,752 bytes, so the search finishes and finds no match.
    EXPECT_EQ(m.result(m.query(768, 0, 2, 0, 255, 250, 255)), 0) << "rows only six regions reach are within it";
}

TEST(DuckTextureMatch, AnAmbiguousFileAmongThePartsShowsNoReplacement)
{
    Matching m;
    // The same stem with two extensions is one key with two files, and neither is preferred.
    m.file(upload_stem(m), ".png");
    m.file(upload_stem(m), ".webp");
    m.open();
    ASSERT_EQ(m.upload(640, 256, 4, 16), 1);
    int r = 0;
    EXPECT_TRUE(m.parts(m.query(640, 256, 0, 0, 15, 0, 15), 0, &r).empty());
    EXPECT_EQ(r, 2);
    DuckTextureMatch one{};
    const HdTextureDrawQuery q = m.query(640, 256, 0, 0, 15, 0, 15);
    // The flag-taking single call reports the same 2 and leaves the id at 0.
    EXPECT_EQ(duck_texture_pack_match_draw(m.pack.get(), &q, 0, &one), 2);
    EXPECT_EQ(one.id, 0u);
}

TEST(DuckTextureMatch, AnswersAreCachedUntilVramUnderTheirPageOrPaletteChanges)
{
    Matching m;
    // The region is columns 768 to 775 and rows 16 to 23, exactly what the query below samples.
    m.file("texpage-C16-" + hex(m.vram.hash(768, 16, 8, 8)) + "-256x256-0-16-8x8");
    m.open();
    const HdTextureDrawQuery q = m.query(768, 0, 2, 0, 7, 16, 23);
    DuckTextureMatch none[1];
    uint64_t n = 9;
    // The array pointer is valid and the capacity is 0, so the error is about room. The full
    // answer is cached first, and the later call with room gets its part from there.
    EXPECT_EQ(duck_texture_pack_match_parts(m.pack.get(), &q, 0, none, 0, &n), -1) << "no room";
    EXPECT_EQ(n, 0u);
    EXPECT_EQ(m.pack->match_cache.size(), 1u) << "stored all the same";
    EXPECT_EQ(duck_texture_pack_match_parts(m.pack.get(), &q, 0, none, 0, &n), -1);
    EXPECT_EQ(m.parts(q).size(), 1u);
    // Three calls, one rectangle hashed.
    EXPECT_EQ(m.pack->rect_hashes.size(), 1u);

    // A miss is answered from the cache while nothing is said to change.
    const HdTextureDrawQuery p4 = m.query(640, 0, 0, 0, 15, 0, 15);
    EXPECT_EQ(m.result(p4), 0);
    EXPECT_EQ(m.result(q, 1), 1) << "the draw flag is part of the query";
    ASSERT_EQ(m.pack->match_cache.size(), 3u);
    // The region's first pixel, so its name no longer fits once the pack looks again.
    m.vram.words[16 * 1024 + 768] ^= 1;
    EXPECT_EQ(m.result(q), 1) << "VRAM changed unannounced: the cached answer stands";

    struct Case {
        uint32_t x, y;
        // The writes add up: each count is what is left after all the earlier ones, so the order
        // of the cases matters.
        size_t kept;  // of the three answers
    };
    // Applied one after the other: nothing, below the page, beside the
    // palette, the 4-bit query's palette, then its page, then the 16-bit
    // page region itself.
    for (const Case& c : {Case{0, 0, 3}, Case{767, 256, 3}, Case{k_clut_x + 16, k_clut_y, 3},
                          Case{k_clut_x + 15, k_clut_y, 2}, Case{640, 0, 2}, Case{1000, 300, 2}, Case{770, 20, 0}}) {
        SCOPED_TRACE(std::to_string(c.x) + "," + std::to_string(c.y));
        // Single pixels test the exact edges. Column 15 is the last entry of the 4-bit palette and
        // drops that answer, column 16 drops nothing, and the two 16-bit answers survive both.
        duck_texture_pack_invalidate(m.pack.get(), c.x, c.y, 1, 1);
        EXPECT_EQ(m.pack->match_cache.size(), c.kept);
    }
    EXPECT_TRUE(m.pack->rect_hashes.empty()) << "the page region was written over";
    EXPECT_EQ(m.result(q), 0) << "asked again, from VRAM";
    EXPECT_EQ(m.pack->match_cache.size(), 1u);
    // This pixel lies under neither page and not in the palette. The answers go anyway, since a
    // new upload can itself match a file.
    EXPECT_EQ(m.upload(0, 0, 1, 1), 1);
    EXPECT_TRUE(m.pack->match_cache.empty()) << "a new upload forgets every answer";
}

TEST(DuckTextureMatch, ADumpedTextureIsFoundAgainAsItsReplacement)
{
    // The round trip must work with the default settings and with page dumping on.
    for (const char* config : {"", "DumpTexturePages: true\n"}) {
        SCOPED_TRACE(config);
        Matching m;
        // Indices 3 to 9: the name's range does not start at entry 0.
        for (uint32_t r = 0; r < 16; r++)
            for (uint32_t c = 0; c < 16; c++) {
                // Texel c is four bits of halfword c / 4. Column 5 of row 0 goes to bits 4 to 7 of
                // column 641 and gets 3 + 5 = 8; the other three texels in the halfword are kept.
                uint16_t& w = m.vram.words[(256 + r) * 1024 + 640 + c / 4];
                w = uint16_t((w & ~(15u << (c % 4 * 4))) | (3 + (c + r) % 7) << (c % 4 * 4));
            }
        const HdTextureDrawQuery q = m.query(640, 256, 0, 0, 15, 0, 15);
        {
            m.open(config);
            ASSERT_EQ(m.upload(640, 256, 4, 16), 1);
            ASSERT_EQ(duck_texture_pack_dump_draw(m.pack.get(), &q, 0, nullptr, 0), 1);
            // Flushed before the pack is closed, so that the dump is on disk when the folder is
            // listed.
            ASSERT_EQ(duck_texture_pack_flush_dumps(m.pack.get(), nullptr, 0), 1);
            m.pack.reset();
        }
        std::vector<fs::path> dumped;
        for (const auto& e : fs::directory_iterator(m.dir / "dumps"))
            dumped.push_back(e.path());
        ASSERT_EQ(dumped.size(), 1u);
        // The dot ends the range, so a longer number such as 95 would not pass.
        EXPECT_NE(dumped[0].filename().string().find("-P3-9."), std::string::npos) << dumped[0];
        fs::create_directories(m.dir / "replacements");
        fs::rename(dumped[0], m.dir / "replacements" / dumped[0].filename());
        // Opens with an empty config and so without the dump setting. The new pack knows no
        // uploads, which is why the upload is tracked again.
        m.open();
        ASSERT_EQ(m.upload(640, 256, 4, 16), 1);
        DuckTextureMatch one{};
        EXPECT_EQ(duck_texture_pack_match(m.pack.get(), &q, &one), 1);
        EXPECT_EQ(one.id, 1u);
    }
}

}  // namespace
