// The name-keyed pack's texture dumps over a VRAM the test paints: names and
// pixels of the PNG files (read back with stb_image), palette ranges, what is
// not due, merged draws, checkpoints, page snapshots, files already on disk,
// dump folders that refuse the file, the record budget and reloaded packs.
#include <gtest/gtest.h>

#include <cstdio>
#include <filesystem>
#include <memory>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include <sys/inotify.h>
#include <unistd.h>

#include "enhance/duck_texture_pack_internal.h"
#include "tests/enhance/duck_texture_pack_fixture.h"
#include "tests/support/file_size_limit.h"
#include "tests/support/png.h"

namespace {

namespace fs = std::filesystem;
using duck_pack_test::hex;
using duck_pack_test::info;
using duck_pack_test::k_words;
using duck_pack_test::Pack;
using duck_pack_test::write_text;
using kv_test::ScratchDir;

// Paints 16-bit words into a test VRAM, has a pack record draws of them, and compares the PNG
// files and counters that result with names worked out from the same words. A test builds a
// Dumping, or a Standard with its texture ready, on a scratch folder; upload() announces painted
// words, draw() records what a draw uses, and flush() gets the due records written. Painting has
// to come before the upload and the draw, because expected names hash the VRAM as it stands when
// they are built. Queries read their palette at (0, 500) unless a test moves it.
constexpr uint16_t k_clut_x = 0, k_clut_y = 500;

// The pack under test together with the VRAM it reads. The scratch folder is declared before the
// pack, so it is destroyed after it.
struct Dumping {
    ScratchDir dir{"duckdump_", KV_TEST_OUT};
    Pack pack;
    duck_pack_test::Vram vram;
    explicit Dumping(const std::string& config = "", const fs::path& root = {})
    {
        // An explicit root lets two packs share a folder, or puts a pack in a folder that another
        // object owns; the scratch folder then stays unused.
        const fs::path at = root.empty() ? dir.path() : root;
        // The config has to be on disk before the pack is opened, since the options under test
        // come from it.
        write_text(at / "config.yaml", config);
        pack = duck_pack_test::open(at.string());
    }
    // This follows the scratch folder even when the constructor got another root, so a test with
    // its own root has to look there itself.
    fs::path dumps() const { return dir / "dumps"; }
    // Rows are 1024 words apart. The reference lets tests write through it, and there is no bounds
    // check.
    uint16_t& at(uint32_t x, uint32_t y) { return vram.words[y * 1024 + x]; }
    // A 4-bit texture of 16 x 16 texels at (x, y) whose texel (c, r) has
    // palette index index(c, r).
    template <class F>
    void paint4(uint32_t x, uint32_t y, F index)
    {
        for (uint32_t r = 0; r < 16; r++)
            for (uint32_t c = 0; c < 16; c++) {
                // Four 4-bit texels share a word, so 16 texels span 4 words.
                uint16_t& w = at(x + c / 4, y + r);
                // Replaces one nibble and keeps the other three. Texel column 6 lands in word x +
                // 1 with a shift of 8, so the mask clears 0x0F00.
                w = uint16_t((w & ~(15u << (c % 4 * 4))) | (index(c, r) & 15u) << (c % 4 * 4));
            }
    }
    int upload(uint16_t x, uint16_t y, uint16_t w, uint16_t h)
    {
        // The rectangle is in VRAM words, not texels: a 4-bit texture of 16 x 16 texels is an
        // upload of 4 x 16.
        return duck_texture_pack_track_upload(pack.get(), x, y, w, h, vram.words.data(), k_words);
    }
    HdTextureDrawQuery query(uint16_t page_x, uint16_t page_y, uint8_t depth, uint8_t u0, uint8_t u1, uint8_t v0,
                             uint8_t v1) const
    {
        // The u and v bounds are inclusive, so 0 to 15 means 16 texels. The query points into this
        // object's VRAM: palette words changed after it was built are seen by a later draw.
        return HdTextureDrawQuery{page_x, page_y, depth, u0, u1, v0, v1,
                                  k_clut_x, k_clut_y, vram.words.data(), k_words};
    }
    int draw(const HdTextureDrawQuery& q, int semi = 0, std::string* message = nullptr)
    {
        // Prefilled so that a call that leaves the buffer alone shows up as "stale" instead of
        // passing for an empty message.
        char msg[256] = "stale";
        const int r = duck_texture_pack_dump_draw(pack.get(), &q, semi, msg, sizeof msg);
        if (message)
            *message = msg;
        return r;
    }
    int flush(std::string* message = nullptr)
    {
        char msg[256] = "stale";
        const int r = duck_texture_pack_flush_dumps(pack.get(), msg, sizeof msg);
        if (message)
            *message = msg;
        return r;
    }
    std::set<std::string> files() const
    {
        std::set<std::string> out;
        // With the error code, a missing folder or a plain file in its place gives an empty set
        // instead of an exception.
        std::error_code ec;
        for (const auto& e : fs::directory_iterator(dumps(), ec))
            out.insert(e.path().filename().string());
        return out;
    }
};

// The texture most tests dump: 16 x 16 texels at (640, 256) with indices 0,
// 1, 2 over a palette of transparent black, black with bit 15 and the
// channel values 1, 16 and 31.
struct Standard : Dumping {
    explicit Standard(const std::string& config = "") : Dumping(config)
    {
        // Row 0 runs 0, 1, 2, 0 and so on, and row 1 starts at index 1. Pixels (0, 0), (1, 0) and
        // (2, 0) therefore show the three palette entries.
        paint4(640, 256, [](uint32_t c, uint32_t r) { return (c + r) % 3; });
        at(k_clut_x, k_clut_y) = 0x0000;
        at(k_clut_x + 1, k_clut_y) = 0x8000;
        // Red sits in the low five bits, then green, then blue: 1 + 512 + 31744 = 0x7E01, with bit
        // 15 clear.
        at(k_clut_x + 2, k_clut_y) = uint16_t(1 | 16 << 5 | 31 << 10);
        EXPECT_EQ(upload(640, 256, 4, 16), 1);
    }
    HdTextureDrawQuery whole() const { return query(640, 256, 0, 0, 15, 0, 15); }
    std::string name(bool semi) const
    {
        // The first hash covers the 4 x 16 uploaded words, the second the three palette entries in
        // use. Both are taken from the VRAM at the time of the call, so a test that alters the
        // palette has to restore it first.
        return std::string("texupload-") + (semi ? "ST" : "") + "P4-" + hex(vram.hash(640, 256, 4, 16)) + "-" +
               hex(vram.hash(k_clut_x, k_clut_y, 3, 1)) + "-4x16-0-0-16x16-P0-2.png";
    }
};

kv_test::PngImage read_png(const fs::path& p)
{
    kv_test::PngImage image;
    std::string error;
    EXPECT_TRUE(kv_test::png_read(p.string(), image, error)) << error;
    return image;
}

std::vector<uint8_t> pixel(const kv_test::PngImage& image, int x, int y)
{
    // Four bytes per pixel, rows from the top: (2, 0) starts at byte 8 and, in a 16 wide image,
    // (0, 1) at byte 64. The position must lie inside an image that was read successfully.
    const size_t at = (size_t(y) * image.width + x) * 4;
    return std::vector<uint8_t>(image.rgba.begin() + at, image.rgba.begin() + at + 4);
}

using Rgba = std::vector<uint8_t>;

// The length field of the file's IDAT chunk.
uint32_t idat_length(const fs::path& p)
{
    const std::string bytes = kv_test::read_text(p);
    // In a PNG chunk the four length bytes come right before the type, hence the check that at
    // least four bytes precede it. The first IDAT found is the one measured.
    const size_t at = bytes.find("IDAT");
    if (at == std::string::npos || at < 4)
        return 0;
    uint32_t n = 0;
    // The length is big-endian: bytes 0, 0, 4, 27 give 4 x 256 + 27 = 1051. The cast keeps a byte
    // above 127 from being sign-extended over the higher bits.
    for (size_t i = at - 4; i < at; i++)
        n = n << 8 | uint8_t(bytes[i]);
    return n;
}

// What inotify saw created and moved in a folder: "+name" created, ">name"
// moved in, "<name" moved out.
struct FolderWatch {
    // The folder must exist before the watch is made, and only what happens afterwards is seen.
    // The object owns the descriptor and closes it, so it must not be copied.
    int fd = -1;
    explicit FolderWatch(const fs::path& dir)
    {
        // Non-blocking, so that events() ends when the queue is empty instead of waiting for
        // another event.
        fd = inotify_init1(IN_NONBLOCK | IN_CLOEXEC);
        EXPECT_GE(fd, 0);
        EXPECT_GE(inotify_add_watch(fd, dir.c_str(), IN_CREATE | IN_MOVED_FROM | IN_MOVED_TO), 0);
    }
    ~FolderWatch() { close(fd); }
    std::vector<std::string> events() const
    {
        std::vector<std::string> out;
        // Aligned because the bytes are read as inotify_event records, of which one read can
        // return several. Reading takes them off the queue, so a second call reports only newer
        // events.
        alignas(inotify_event) char buffer[8192];
        for (ssize_t n; (n = read(fd, buffer, sizeof buffer)) > 0;)
            for (char* p = buffer; p < buffer + n;) {
                const auto* e = reinterpret_cast<const inotify_event*>(p);
                const char kind = e->mask & IN_CREATE ? '+' : e->mask & IN_MOVED_TO ? '>' : '<';
                out.push_back(kind + std::string(e->name));
                // Records vary in size: len counts the name along with its padding of null bytes,
                // so the next record starts right behind it.
                p += sizeof(inotify_event) + e->len;
            }
        return out;
    }
};

TEST(DuckTextureDump, ADrawnTextureBecomesAPngOfItsPaletteColours)
{
    struct Case {
        const char* config;
        int semi;
        // Whether the name carries "ST". The forced alpha case expects a name without it although
        // the draw is semi-transparent.
        bool st;
        Rgba index0, index1;
    };
    // Index 0 is the word 0x0000 and index 1 is 0x8000. Bit 15 lowers alpha to 143 in the
    // semi-transparent dump only, and forcing alpha makes both entries opaque.
    const Case cases[] = {
        {"", 1, true, {0, 0, 0, 0}, {0, 0, 0, 143}},
        {"", 0, false, {0, 0, 0, 0}, {0, 0, 0, 255}},
        {"DumpTextureForceAlphaChannel: true\n", 1, false, {0, 0, 0, 255}, {0, 0, 0, 255}},
    };
    bool first = true;
    for (const Case& c : cases) {
        SCOPED_TRACE(std::string(c.config) + " semi " + std::to_string(c.semi));
        Standard t(c.config);
        // inotify cannot watch a folder that does not exist yet, so it is made here instead of
        // being left to the dump.
        fs::create_directories(t.dumps());
        FolderWatch watch(t.dumps());
        EXPECT_EQ(t.draw(t.whole(), c.semi), 1);
        EXPECT_EQ(info(t.pack.get()).dirty_observations, 1u);
        EXPECT_EQ(t.flush(), 1);
        const std::string name = t.name(c.st);
        ASSERT_EQ(t.files(), std::set<std::string>{name});
        const kv_test::PngImage image = read_png(t.dumps() / name);
        ASSERT_EQ(image.width, 16);
        ASSERT_EQ(image.height, 16);
        EXPECT_EQ(pixel(image, 0, 0), c.index0);
        EXPECT_EQ(pixel(image, 1, 0), c.index1);
        // 270 / 31 gives 8, 4095 / 31 gives 132 and 7920 / 31 gives 255, with the fractions
        // dropped.
        EXPECT_EQ(pixel(image, 2, 0), (Rgba{8, 132, 255, 255})) << "(c x 255 + 15) / 31 for 1, 16 and 31";
        EXPECT_EQ(pixel(image, 0, 1), c.index1);
        // Stored: the zlib header, one block header, 16 rows of a filter
        // byte and 64 bytes, the checksum.
        EXPECT_EQ(idat_length(t.dumps() / name), 2u + 5 + 16 * 65 + 4);

        // Written under a temporary name of its own, then moved into place.
        const std::vector<std::string> seen = watch.events();
        // Has to be an assertion that stops the test, because the three entries are indexed below.
        ASSERT_EQ(seen.size(), 3u);
        const std::string temp = seen[0].substr(1);
        EXPECT_EQ(seen[0], "+" + temp);
        // Searching backwards from position 0 can match only at the start, so this is a prefix
        // test.
        EXPECT_EQ(temp.rfind(name + ".partial-", 0), 0u) << temp;
        EXPECT_EQ(seen[1], "<" + temp);
        EXPECT_EQ(seen[2], ">" + name);
        // The counter is the process's: only a process that dumps nothing
        // else starts at 1.
        if (first && ::testing::UnitTest::GetInstance()->test_to_run_count() == 1) {
            EXPECT_EQ(temp, name + ".partial-1");
        }
        first = false;
    }
}

TEST(DuckTextureDump, ThePaletteRangeNamesTheIndicesUsedAndHashesFromEntryZero)
{
    struct Case {
        const char* config;
        const char* range;
        // The number of palette entries hashed, max - min + 1. For P3-9 that is 7, and they are
        // read from entry 0, so the hash covers entries 0 to 6; with the full range it covers 16.
        uint32_t hashed;
    };
    for (const Case& c : {Case{"", "P3-9", 7}, Case{"ReducePaletteRange: false\n", "P0-15", 16}}) {
        SCOPED_TRACE(c.config);
        Dumping t(c.config);
        // Seven values shifted by 3, so the indices in use are exactly 3 to 9.
        t.paint4(640, 256, [](uint32_t col, uint32_t row) { return (col + row) % 7 + 3; });
        ASSERT_EQ(t.upload(640, 256, 4, 16), 1);
        EXPECT_EQ(t.draw(t.query(640, 256, 0, 0, 15, 0, 15)), 1);
        EXPECT_EQ(t.flush(), 1);
        const std::string name = "texupload-P4-" + hex(t.vram.hash(640, 256, 4, 16)) + "-" +
                                 hex(t.vram.hash(k_clut_x, k_clut_y, c.hashed, 1)) + "-4x16-0-0-16x16-" + c.range +
                                 ".png";
        EXPECT_EQ(t.files(), std::set<std::string>{name});
    }
}

TEST(DuckTextureDump, OnlyWideEnoughTexturesOfTheDumpedDepthsAreWritten)
{
    {
        Standard t;
        // The size threshold does not stop a draw from being recorded, since later draws may widen
        // the area. It shows at the flush, which still returns 1 with nothing to write.
        EXPECT_EQ(t.draw(t.query(640, 256, 0, 0, 7, 0, 15)), 1) << "recorded";
        EXPECT_EQ(t.draw(t.query(640, 256, 3, 0, 7, 0, 15)), 0) << "no such depth";
        // The page columns that work in these tests, 64 and 640, are multiples of 64; 32 is not.
        EXPECT_EQ(t.draw(t.query(32, 256, 0, 0, 7, 0, 15)), 0) << "no such page";
        EXPECT_EQ(t.flush(), 1);
        EXPECT_TRUE(t.files().empty()) << "8 texels wide is below the threshold";
        EXPECT_EQ(info(t.pack.get()).dumps_queued, 0u);
    }
    for (const bool c16 : {false, true}) {
        Dumping t(c16 ? "DumpC16Textures: true\n" : "");
        ASSERT_EQ(t.upload(100, 0, 16, 16), 1);
        // At depth 2 a texel is a whole word, so u 36 to 51 on the page at 64 are columns 100 to
        // 115, exactly the upload. Without the option the draw returns 0 because nothing is
        // recorded.
        EXPECT_EQ(t.draw(t.query(64, 0, 2, 36, 51, 0, 15), 1), c16 ? 1 : 0);
        EXPECT_EQ(t.pack->sources.front()->drawn, 1) << "drawn all the same";
        EXPECT_EQ(t.pack->sources.front()->observations.size(), c16 ? 1u : 0u);
        EXPECT_EQ(t.flush(), 1);
        if (!c16) {
            EXPECT_TRUE(t.files().empty());
            continue;
        }
        // A 16-bit texture has no palette, so its name has neither a palette hash nor a palette
        // range.
        const std::string name = "texupload-STC16-" + hex(t.vram.hash(100, 0, 16, 16)) + "-16x16-0-0-16x16.png";
        ASSERT_EQ(t.files(), std::set<std::string>{name});
        const kv_test::PngImage image = read_png(t.dumps() / name);
        // Texel (3, 2) of an upload at (100, 0).
        const uint16_t word = t.at(103, 2);
        const auto ch = [](uint32_t c) { return uint8_t((c * 255 + 15) / 31); };
        const uint8_t alpha = word == 0 ? 0 : (word & 0x8000) ? 143 : 255;
        EXPECT_EQ(pixel(image, 3, 2), (Rgba{ch(word & 31), ch(word >> 5 & 31), ch(word >> 10 & 31), alpha}));
    }
}

TEST(DuckTextureDump, DrawsOfOneTextureAndPaletteMergeIntoOneDump)
{
    Standard t;
    EXPECT_EQ(t.draw(t.query(640, 256, 0, 0, 7, 0, 15)), 1);
    // The record widens from u 0-7 to 0-15. A draw returns 1 when it adds something to the records
    // and 0 when they already cover it.
    EXPECT_EQ(t.draw(t.query(640, 256, 0, 8, 15, 0, 15)), 1) << "the area grows";
    EXPECT_EQ(t.draw(t.query(640, 256, 0, 8, 15, 0, 15)), 0) << "nothing new";
    // Semi-transparency sticks to the record once seen: the merged dump is expected under the "ST"
    // name although its first draws were opaque.
    EXPECT_EQ(t.draw(t.query(640, 256, 0, 8, 15, 0, 15), 1), 1) << "first semi-transparent draw";
    EXPECT_EQ(t.draw(t.query(640, 256, 0, 8, 15, 0, 15), 1), 0);
    ASSERT_EQ(t.pack->sources.front()->observations.size(), 1u);
    // Flipping one colour bit of an entry in use is enough to change the palette hash.
    t.at(k_clut_x + 1, k_clut_y) ^= 1;
    EXPECT_EQ(t.draw(t.query(640, 256, 0, 0, 15, 0, 15)), 1) << "another palette is another record";
    EXPECT_EQ(t.pack->live_observations, 2u);
    // Put back before the flush so that name(true) hashes the first palette again. The second
    // record is still written under a name of its own.
    t.at(k_clut_x + 1, k_clut_y) ^= 1;
    EXPECT_EQ(t.flush(), 1);
    EXPECT_EQ(t.files().count(t.name(true)), 1u);
    EXPECT_EQ(t.files().size(), 2u);
    EXPECT_EQ(t.pack->live_observations, 0u);
    EXPECT_EQ(info(t.pack.get()).dirty_sources, 0u);
}

TEST(DuckTextureDump, CheckpointsDumpGrownRecordsAgainUnderTheirNewNames)
{
    Standard t("DumpTextureHeightThreshold: 8\n");
    // Makes the time condition true from the start, so that the number of draws alone decides when
    // the checkpoint comes.
    t.pack->next_checkpoint = std::chrono::steady_clock::now();
    for (int i = 0; i < 255; i++)
        t.draw(t.query(640, 256, 0, 0, 15, 0, 7));
    EXPECT_EQ(info(t.pack.get()).dumps_queued, 0u);
    t.draw(t.query(640, 256, 0, 0, 15, 0, 7));
    EXPECT_EQ(info(t.pack.get()).dumps_queued, 1u) << "the 256th draw past the time checkpoints";
    EXPECT_EQ(t.pack->live_observations, 1u) << "kept";
    EXPECT_EQ(info(t.pack.get()).dirty_sources, 0u);
    EXPECT_GT(t.pack->next_checkpoint, std::chrono::steady_clock::now());

    // The area grows from 16 x 8 to 16 x 16, which makes the kept record due again under a
    // different region size.
    EXPECT_EQ(t.draw(t.whole()), 1);
    EXPECT_EQ(info(t.pack.get()).dirty_sources, 1u);
    char msg[64];
    EXPECT_EQ(duck_texture_pack_checkpoint_dumps(t.pack.get(), msg, sizeof msg), 1);
    // Repeated on purpose: with nothing grown since, it succeeds without queueing anything, and
    // the count below stays at 2.
    EXPECT_EQ(duck_texture_pack_checkpoint_dumps(t.pack.get(), msg, sizeof msg), 1);
    EXPECT_EQ(info(t.pack.get()).dumps_queued, 2u);
    EXPECT_EQ(t.flush(), 1);
    EXPECT_EQ(info(t.pack.get()).dumps_queued, 2u) << "every name once";
    const std::string half = "texupload-P4-" + hex(t.vram.hash(640, 256, 4, 16)) + "-" +
                             hex(t.vram.hash(k_clut_x, k_clut_y, 3, 1)) + "-4x16-0-0-16x8-P0-2.png";
    EXPECT_EQ(t.files(), (std::set<std::string>{half, t.name(false)})) << "the smaller file stays";
    EXPECT_EQ(duck_texture_pack_checkpoint_dumps(nullptr, msg, sizeof msg), -1);
}

TEST(DuckTextureDump, TexturePagesAreSnapshottedAndDumpedByTheirRegion)
{
    for (const bool full : {false, true}) {
        Dumping t(full ? "DumpTexturePages: true\nDumpFullTexturePages: true\n" : "DumpTexturePages: true\n");
        // No upload is tracked here, so the draw falls back to the page. Word 644 is 4 words into
        // the page at 640, which is texel 16, matching u 16 to 31 and v 32 to 47 below.
        t.paint4(644, 32, [](uint32_t c, uint32_t) { return c; });
        EXPECT_EQ(t.draw(t.query(640, 0, 0, 16, 31, 32, 47)), 1);
        EXPECT_EQ(t.draw(t.query(640, 0, 0, 16, 31, 32, 47)), 0) << "the page is snapshotted once";
        ASSERT_EQ(t.pack->page_sources.size(), 1u);
        EXPECT_EQ(t.pack->sources.front()->kind, 1);
        const uint64_t page_hash = t.vram.hash(640, 0, 64, 256);
        EXPECT_EQ(t.pack->sources.front()->hash, page_hash);

        // A write over the palette the page was drawn with ends the
        // snapshot, and its draws are dumped.
        duck_texture_pack_invalidate(t.pack.get(), k_clut_x + 15, k_clut_y, 1, 1);
        EXPECT_TRUE(t.pack->page_sources.empty());
        EXPECT_TRUE(t.pack->sources.empty());
        EXPECT_EQ(info(t.pack.get()).dumps_queued, 1u);
        EXPECT_EQ(t.flush(), 1);
        const std::string palette = hex(t.vram.hash(k_clut_x, k_clut_y, 16, 1));
        // A full dump is named by the hash of the whole page and region 0-0-256x256. Otherwise the
        // name hashes the 4 x 16 words drawn and gives their place in the page, 16-32.
        const std::string name = full ? "texpage-P4-" + hex(page_hash) + "-" + palette + "-64x256-0-0-256x256-P0-15.png"
                                      : "texpage-P4-" + hex(t.vram.hash(644, 32, 4, 16)) + "-" + palette +
                                            "-64x256-16-32-16x16-P0-15.png";
        ASSERT_EQ(t.files(), std::set<std::string>{name});
        if (full) {
            const size_t raw = 256 * (256 * 4 + 1);
            // 256 rows of 1025 bytes are 262400, which needs 5 blocks since 4 hold only 262140.
            // The chunk is 2 + 25 + 262400 + 4 = 262431 bytes.
            EXPECT_EQ(idat_length(t.dumps() / name), 2 + 5 * ((raw + 65534) / 65535) + raw + 4)
                << "stored blocks of at most 65535 bytes";
            EXPECT_EQ(read_png(t.dumps() / name).width, 256);
        }
    }
}

TEST(DuckTextureDump, AFileOnDiskIsNeverReplacedAndANameIsDumpedOnce)
{
    Standard t;
    const fs::path final_path = t.dumps() / t.name(false);
    write_text(final_path, "keep");
    EXPECT_EQ(t.draw(t.whole()), 1);
    EXPECT_EQ(t.flush(), 1);
    EXPECT_EQ(kv_test::read_text(final_path), "keep");
    EXPECT_EQ(t.files(), std::set<std::string>{t.name(false)}) << "no temporary stays";
    // The dump counts as queued even though the existing file is kept.
    EXPECT_EQ(info(t.pack.get()).dumps_queued, 1u);

    EXPECT_EQ(t.draw(t.whole()), 1);
    EXPECT_EQ(t.flush(), 1);
    EXPECT_EQ(info(t.pack.get()).dumps_queued, 1u) << "a second flush queues nothing";

    fs::remove(final_path);
    EXPECT_EQ(t.draw(t.whole()), 1);
    EXPECT_EQ(t.flush(), 1);
    EXPECT_TRUE(t.files().empty()) << "the history, not the disk, says what was dumped";
    duck_texture_pack_reset_dump(t.pack.get());
    EXPECT_EQ(t.draw(t.whole()), 1);
    EXPECT_EQ(t.flush(), 1);
    EXPECT_EQ(t.files(), std::set<std::string>{t.name(false)}) << "a new history";
}

TEST(DuckTextureDump, ADumpFolderThatRefusesTheFileFailsDumpingWithItsReason)
{
    enum Way { k_file_in_the_way, k_read_only, k_full };
    struct Case {
        Way way;
        const char* message;
    };
    const Case cases[] = {
        {k_file_in_the_way, "cannot create texture dump directory: "},
        {k_read_only, "cannot create temporary texture dump PNG"},
        {k_full, "cannot write texture dump PNG"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.message);
        Standard t;
        // A plain file under the folder's name makes creating the folder impossible.
        if (c.way == k_file_in_the_way)
            write_text(t.dumps(), "in the way");
        if (c.way == k_read_only)
            fs::create_directory_symlink("/proc/self", t.dumps());  // nobody, root included, creates files there
        if (c.way == k_full)
            fs::create_directories(t.dumps());
        EXPECT_EQ(t.draw(t.whole()), 1);
        std::string message;
        {
            // Files stop at 512 bytes: a disk that fills up, even for root.
            std::unique_ptr<kv_test::FileSizeLimit> full(c.way == k_full ? new kv_test::FileSizeLimit(512) : nullptr);
            EXPECT_EQ(t.flush(&message), -1);
        }
        EXPECT_EQ(message.rfind(c.message, 0), 0u) << message;
        EXPECT_NE(std::string(info(t.pack.get()).message).find(message), std::string::npos);
        std::string again;
        EXPECT_EQ(t.draw(t.whole(), 0, &again), -1) << "dumping stays failed";
        EXPECT_EQ(again, message);
        char cut[8];
        const HdTextureDrawQuery whole = t.whole();
        EXPECT_EQ(duck_texture_pack_dump_draw(t.pack.get(), &whole, 0, cut, sizeof cut), -1);
        // Eight bytes hold seven characters and the terminating null, so a long message is cut but
        // still ends properly.
        EXPECT_STREQ(cut, "cannot ");
        // In the read-only case the folder is a link to /proc/self, whose own entries would be
        // listed.
        if (c.way != k_read_only) {
            EXPECT_TRUE(t.files().empty()) << "no image, whole or partial";
        }

        // Once the folder takes files and the error is forgotten, the same
        // texture is dumped.
        fs::remove(t.dumps());
        duck_texture_pack_reset_dump(t.pack.get());
        EXPECT_EQ(t.draw(t.whole()), 1);
        EXPECT_EQ(t.flush(&message), 1) << message;
        EXPECT_EQ(message, "");
        EXPECT_EQ(t.files(), std::set<std::string>{t.name(false)});
    }
    EXPECT_EQ(duck_texture_pack_flush_dumps(nullptr, nullptr, 0), -1);
}

TEST(DuckTextureDump, ASlowWriterStallsTheDrawsOnceEightDumpsWait)
{
    Standard t;
    for (uint16_t row = 0; row < 10; row++) {
        HdTextureDrawQuery q = t.whole();
        q.clut_y = row;  // ten palettes, ten names
        ASSERT_EQ(t.draw(q), 1);
    }
    duck_pack::Worker& w = t.pack->worker;
    int flushed = 0;
    {
        // The worker can take one dump and then blocks on this mutex. Eight more fill the queue,
        // so the tenth keeps the flush waiting; that is why ten palettes are needed.
        std::unique_lock<std::mutex> writer(duck_pack::png_writer_mutex);  // the disk stops
        std::thread flusher([&] { flushed = t.flush(); });
        auto waiting = [&] {
            std::lock_guard<std::mutex> lock(w.mutex);
            return w.dump_queue.size() == 8 && w.busy;
        };
        for (int i = 0; i < 5000 && !waiting(); i++)
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
        ASSERT_TRUE(waiting());
        // Leaves the flush time to push a ninth entry if it did not wait, which the size check
        // below would catch.
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
        {
            std::lock_guard<std::mutex> lock(w.mutex);
            EXPECT_EQ(w.dump_queue.size(), 8u) << "the producer waits for room";
            // Eight queued images and the one being written, 1024 bytes each: 9216.
            EXPECT_EQ(w.pending_dump_bytes, 9u * 16 * 16 * 4);
        }
        // The flush ends only after the writer gets going again, so joining before this would
        // hang.
        writer.unlock();
        flusher.join();
    }
    EXPECT_EQ(flushed, 1);
    EXPECT_EQ(t.files().size(), 10u);
    EXPECT_EQ(w.pending_dump_bytes, 0u);
}

TEST(DuckTextureDump, AFullRecordBudgetIsFreedByFinalizingTheOldestSources)
{
    // Nothing is due for writing: the records are only counted.
    Dumping t("DumpTextureWidthThreshold: 65535\n");
    ASSERT_EQ(t.upload(640, 256, 4, 16), 1);
    ASSERT_EQ(t.upload(0, 0, 4, 16), 1);
    HdTextureDrawQuery q = t.query(640, 256, 0, 0, 15, 0, 15);
    EXPECT_EQ(t.draw(t.query(0, 0, 0, 0, 15, 0, 15)), 1);
    // 64 palettes of 16 entries to a row, filling rows 0 to 127. With the one record of the other
    // Source this makes 8192.
    for (int i = 0; i < 8191; i++) {
        q.clut_x = uint16_t(i % 64 * 16);
        q.clut_y = uint16_t(i / 64);
        ASSERT_EQ(t.draw(q), 1) << i;
    }
    EXPECT_EQ(t.pack->live_observations, 8192u);
    // A row the loop did not reach, so the draw needs a new record when the budget is full.
    q.clut_y = 200;
    EXPECT_EQ(t.draw(q), 1) << "the oldest Source makes room";
    // The 8191 records of the oldest Source are gone; the new one and the single record of the
    // other Source remain.
    EXPECT_EQ(t.pack->live_observations, 2u);
    EXPECT_EQ(t.pack->sources[0]->observations.size(), 1u) << "only the new record";
    EXPECT_EQ(t.pack->sources[1]->observations.size(), 1u) << "the newer Source is left alone";
}

TEST(DuckTextureDump, AReloadedPackDumpsAgainOnlyIntoAnotherRoot)
{
    for (const bool same_root : {true, false}) {
        SCOPED_TRACE(same_root ? "same root" : "another root");
        Standard old;
        EXPECT_EQ(old.draw(old.whole()), 1);
        EXPECT_EQ(duck_texture_pack_checkpoint_dumps(old.pack.get(), nullptr, 0), 1);
        // Declared before the pack that may use it, so the folder outlives that pack.
        ScratchDir other("duckdump_", KV_TEST_OUT);
        Dumping fresh("", same_root ? old.dir.path() : other.path());
        ASSERT_EQ(duck_texture_pack_copy_tracking(fresh.pack.get(), old.pack.get()), 1);
        EXPECT_EQ(fresh.pack->live_observations, 1u) << "the records come along";
        // With the same root the old pack's checkpoint already covers the name, so nothing is due.
        // In another root the copied record has yet to be dumped.
        EXPECT_EQ(info(fresh.pack.get()).dirty_sources, same_root ? 0u : 1u);
        EXPECT_EQ(old.flush(), 1);
        EXPECT_EQ(fresh.flush(), 1);
        EXPECT_EQ(info(fresh.pack.get()).dumps_queued, same_root ? 0u : 1u) << "one history per root";
        EXPECT_EQ(old.files(), std::set<std::string>{old.name(false)});
        if (!same_root) {
            // Looked up by path because fresh.files() lists its own scratch folder, not the root
            // it was given.
            EXPECT_TRUE(fs::exists(other / ("dumps/" + old.name(false))));
        }
    }
}

}  // namespace
