// The PNG writer's bytes (the stored blocks, their edges at 65535 bytes, the
// checksums), its files read back by an independent decoder (stb_image),
// its refusals and the file that a failed write leaves (none); and the
// screenshot request's handshake.
#include <gtest/gtest.h>

#include <cstdio>
#include <cstring>
#include <filesystem>
#include <string>
#include <vector>

#include <zlib.h>

#include "frontend/png_writer.h"
#include "frontend/screenshot.h"
#include "frontend/startup.h"
#include "tests/support/png.h"
#include "tests/support/scratch_dir.h"

namespace {

namespace fs = std::filesystem;

// The whole file png_write_rgb makes, through a memory stream.
std::vector<uint8_t> encode(const std::vector<uint8_t>& rgb, int w, int h, int* ok = nullptr)
{
    char* buf = nullptr;
    size_t size = 0;
    FILE* f = open_memstream(&buf, &size);
    const int r = png_write_rgb(f, rgb.data(), w, h);
    std::fclose(f);
    std::vector<uint8_t> out(buf, buf + size);
    std::free(buf);
    if (ok)
        *ok = r;
    return out;
}

uint32_t be32(const std::vector<uint8_t>& b, size_t at)
{
    return uint32_t(b[at]) << 24 | uint32_t(b[at + 1]) << 16 | uint32_t(b[at + 2]) << 8 | b[at + 3];
}

// The stored blocks of the zlib stream inside IDAT: each one's final flag
// and length, checked for LEN/NLEN as it goes.
struct Block {
    int final;
    size_t len;
};
std::vector<Block> stored_blocks(const std::vector<uint8_t>& png)
{
    std::vector<Block> blocks;
    const size_t idat = be32(png, 33);
    size_t at = 41 + 2;
    while (at < 41 + idat - 4) {
        const size_t len = png[at + 1] | png[at + 2] << 8;
        const size_t nlen = png[at + 3] | png[at + 4] << 8;
        EXPECT_EQ(len ^ 0xFFFF, nlen);
        blocks.push_back({png[at], len});
        at += 5 + len;
    }
    return blocks;
}

TEST(PngWriter, AOneByOneBlackImageIsTheSmallestFile)
{
    int ok = 0;
    const std::vector<uint8_t> png = encode({0, 0, 0}, 1, 1, &ok);
    EXPECT_EQ(ok, 1);
    ASSERT_EQ(png.size(), 72u);
    const std::vector<uint8_t> head = {0x89, 'P', 'N', 'G', 0x0D, 0x0A, 0x1A, 0x0A, 0, 0, 0, 13, 'I', 'H', 'D', 'R',
                                       0,    0,   0,   1,   0,    0,    0,    1,    8, 2, 0, 0,  0};
    EXPECT_EQ(std::vector<uint8_t>(png.begin(), png.begin() + 29), head);
    EXPECT_EQ(be32(png, 29), crc32(0, png.data() + 12, 17)) << "IHDR's CRC over type and data";
    EXPECT_EQ(be32(png, 33), 15u) << "IDAT length";
    const std::vector<uint8_t> stream = {'I', 'D', 'A', 'T', 0x78, 0x01, 0x01, 0x04, 0x00, 0xFB, 0xFF,
                                         0,   0,   0,   0,   0x00, 0x04, 0x00, 0x01};
    EXPECT_EQ(std::vector<uint8_t>(png.begin() + 37, png.begin() + 56), stream);
    EXPECT_EQ(be32(png, 56), crc32(0, png.data() + 37, 19));
    const std::vector<uint8_t> iend = {0, 0, 0, 0, 'I', 'E', 'N', 'D', 0xAE, 0x42, 0x60, 0x82};
    EXPECT_EQ(std::vector<uint8_t>(png.begin() + 60, png.end()), iend);
}

TEST(PngWriter, StoredBlocksSplitAt65535BytesWithTheFinalFlagOnTheLast)
{
    struct Case {
        int w, h;
        std::vector<Block> blocks;
    } cases[] = {
        {21845, 1, {{0, 65535}, {1, 1}}},    // R = 65536
        {1456, 15, {{1, 65535}}},            // R = 65535 exactly: no empty block after it
        {21845, 2, {{0, 65535}, {0, 65535}, {1, 2}}},
    };
    for (const Case& c : cases) {
        std::vector<uint8_t> rgb(size_t(c.w) * c.h * 3);
        for (size_t i = 0; i < rgb.size(); i++)
            rgb[i] = uint8_t(i * 31 + i / 7);
        const std::vector<uint8_t> png = encode(rgb, c.w, c.h);
        const size_t raw = size_t(c.h) * (3 * c.w + 1);
        EXPECT_EQ(be32(png, 33), 2 + 5 * c.blocks.size() + raw + 4) << c.w << "x" << c.h;
        const std::vector<Block> got = stored_blocks(png);
        ASSERT_EQ(got.size(), c.blocks.size()) << c.w << "x" << c.h;
        for (size_t i = 0; i < got.size(); i++) {
            EXPECT_EQ(got[i].final, c.blocks[i].final) << c.w << "x" << c.h << " block " << i;
            EXPECT_EQ(got[i].len, c.blocks[i].len) << c.w << "x" << c.h << " block " << i;
        }
        // The stream inflates to the rows, each behind filter byte 0.
        std::vector<uint8_t> inflated(raw);
        uLongf n = uLongf(raw);
        ASSERT_EQ(uncompress(inflated.data(), &n, png.data() + 41, be32(png, 33)), Z_OK) << c.w << "x" << c.h;
        ASSERT_EQ(n, raw);
        for (int y = 0; y < c.h; y++) {
            ASSERT_EQ(inflated[size_t(y) * (3 * c.w + 1)], 0);
            ASSERT_EQ(0, std::memcmp(&inflated[size_t(y) * (3 * c.w + 1) + 1], &rgb[size_t(y) * 3 * c.w], 3 * c.w));
        }
    }
}

TEST(PngWriter, AFileDecodesToThePixelsTopRowFirst)
{
    kv_test::ScratchDir dir("kv_png_", KV_TEST_SCRATCH);
    const int w = 5, h = 3;
    std::vector<uint8_t> rgb(w * h * 3);
    for (size_t i = 0; i < rgb.size(); i++)
        rgb[i] = uint8_t(17 * i + 3);
    const std::string path = (dir / "shot.png").string();
    ASSERT_EQ(png_write_rgb_file(path.c_str(), rgb.data(), w, h), 1);
    EXPECT_FALSE(fs::exists(path + ".part")) << "written beside and renamed";
    kv_test::PngImage img;
    std::string error;
    ASSERT_TRUE(kv_test::png_read(path, img, error)) << error;
    ASSERT_EQ(img.width, w);
    ASSERT_EQ(img.height, h);
    EXPECT_FALSE(img.has_alpha);
    for (int i = 0; i < w * h; i++)
        for (int c = 0; c < 3; c++)
            ASSERT_EQ(img.rgba[i * 4 + c], rgb[i * 3 + c]) << "pixel " << i;
}

TEST(PngWriter, RefusalsWriteNothingAndAFailedFileLeavesNoneBehind)
{
    kv_test::ScratchDir dir("kv_png_", KV_TEST_SCRATCH);
    const std::vector<uint8_t> px(12, 0x80);
    int ok = 1;
    EXPECT_TRUE(encode(px, 0, 1, &ok).empty());
    EXPECT_EQ(ok, 0) << "width 0";
    EXPECT_TRUE(encode(px, 2, -1, &ok).empty());
    EXPECT_EQ(ok, 0) << "height below 1";
    // 30000 x 30000 pixels would need an IDAT of 2.7 GB, more than a chunk
    // holds (and more than 32 bits count): refused before any allocation.
    EXPECT_TRUE(encode(px, 30000, 30000, &ok).empty());
    EXPECT_EQ(ok, 0) << "IDAT over 2^31 - 1 bytes";
    EXPECT_EQ(png_write_rgb(nullptr, px.data(), 1, 1), 0);

    const std::string missing = (dir / "no_such_dir" / "shot.png").string();
    EXPECT_EQ(png_write_rgb_file(missing.c_str(), px.data(), 2, 2), 0);
    EXPECT_EQ(png_write_rgb_file(nullptr, px.data(), 2, 2), 0);
    // A write that fails on the way leaves neither a partial image under
    // the final name nor the file beside it, and an older image stays.
    const std::string kept = (dir / "kept.png").string();
    ASSERT_EQ(png_write_rgb_file(kept.c_str(), px.data(), 2, 2), 1);
    const auto before = fs::file_size(kept);
    EXPECT_EQ(png_write_rgb_file(kept.c_str(), px.data(), 0, 2), 0);
    EXPECT_EQ(fs::file_size(kept), before);
    EXPECT_FALSE(fs::exists(kept + ".part"));
    size_t files = 0;
    for (const auto& e : fs::directory_iterator(dir.path()))
        files += e.is_regular_file();
    EXPECT_EQ(files, 1u);
}

TEST(PresentShot, ARequestIsTakenOnceAndItsOutcomeFollowsTheSequenceNumber)
{
    // A take makes the screenshot folder in the working directory.
    kv_test::ScratchDir dir("kv_shot_", KV_TEST_SCRATCH);
    kv_test::InDir cwd(dir.path());
    char buf[512];
    EXPECT_EQ(present_shot_take(buf, sizeof buf), 0) << "nothing pending";
    EXPECT_EQ(present_shot_request(nullptr), 0);
    EXPECT_EQ(present_shot_request(""), 0);
    const int headless = g_headless;
    g_headless = 1;
    EXPECT_EQ(present_shot_request("a.png"), 0) << "headless runs never present";
    g_headless = headless;

    ASSERT_EQ(present_shot_request("first.png"), 1);
    ASSERT_EQ(present_shot_request("second.png"), 1) << "a later request replaces the path";
    EXPECT_EQ(present_shot_take(nullptr, 512), 0);
    EXPECT_EQ(present_shot_take(buf, 0), 0);
    char small[17];
    ASSERT_EQ(present_shot_take(small, sizeof small), 1);
    EXPECT_STREQ(small, "screenshots/seco") << "below the screenshot folder, cut to the buffer";
    EXPECT_EQ(present_shot_take(buf, sizeof buf), 0) << "taken once";

    const std::string long_path(700, 'p');
    ASSERT_EQ(present_shot_request(long_path.c_str()), 1);
    ASSERT_EQ(present_shot_take(buf, sizeof buf), 1);
    EXPECT_EQ(std::string(buf), ("screenshots/" + long_path).substr(0, 511));

    // A client's path never leaves the screenshot folder; a refusal leaves
    // the pending request as it was.
    ASSERT_EQ(present_shot_request("kept.png"), 1);
    for (const char* outside : {"/tmp/x.png", "..", "../x.png", "a/../../x.png", "a/..", "//x.png"})
        EXPECT_EQ(present_shot_request(outside), 0) << outside;
    // The cut to 511 characters must not leave a ".." at the end either.
    const std::string cut_to_climb = std::string(496, 'd') + "/" + "...png";
    EXPECT_EQ(present_shot_request(cut_to_climb.c_str()), 0);
    ASSERT_EQ(present_shot_take(buf, sizeof buf), 1);
    EXPECT_STREQ(buf, "screenshots/kept.png");
    for (const char* inside : {"a..b.png", "sub/.../x.png", "./x.png"}) {
        ASSERT_EQ(present_shot_request(inside), 1) << inside;
        ASSERT_EQ(present_shot_take(buf, sizeof buf), 1);
        EXPECT_EQ(std::string(buf), std::string("screenshots/") + inside);
    }
    EXPECT_EQ(present_shot_take(buf, sizeof buf), 0);
    EXPECT_TRUE(fs::is_directory(dir / "screenshots"));

    const uint32_t seq = present_shot_seq();
    EXPECT_EQ(present_shot_done(1), 1);
    EXPECT_EQ(present_shot_seq(), seq + 1);
    EXPECT_EQ(present_shot_ok(), 1u);
    EXPECT_EQ(present_shot_done(0), 0);
    EXPECT_EQ(present_shot_seq(), seq + 2);
    EXPECT_EQ(present_shot_ok(), 0u);
}

}  // namespace
