// The tests' PNG reader takes every colour type and bit depth, interlaced or
// not, and says whether the file carried alpha (an alpha channel or a tRNS
// chunk): each case is a small file made here from its raw image data.
#include <gtest/gtest.h>

#include <zlib.h>

#include <cstdio>
#include <filesystem>
#include <string>
#include <vector>

#include "tests/support/png.h"

namespace {

using Bytes = std::vector<uint8_t>;

// type is PNG's colour type number: 0 grey, 2 RGB, 3 palette, 4 grey with alpha, 6 RGBA. An empty
// plte or trns leaves that chunk out of the file; has_alpha and rgba are what png_read must
// return.
struct Case {
    const char* name;
    int width, height, depth, type, interlace;
    Bytes scanlines;  // the inflated image data: each line's filter byte (0) and samples
    Bytes plte, trns;
    bool has_alpha;
    Bytes rgba;
};

void put32(Bytes& out, uint32_t v)
{
    for (int s = 24; s >= 0; s -= 8)
        out.push_back(uint8_t(v >> s));
}

// Type and data are joined in body first because the CRC runs over both, but not over the length.
void chunk(Bytes& out, const char* type, const Bytes& data)
{
    put32(out, uint32_t(data.size()));
    Bytes body(type, type + 4);
    body.insert(body.end(), data.begin(), data.end());
    out.insert(out.end(), body.begin(), body.end());
    put32(out, uint32_t(crc32(0, body.data(), uInt(body.size()))));
}

// Each case in a file of its own name: the tests may run at once.
std::string write_case(const Case& c, const std::string& file_name)
{
    Bytes file = {0x89, 'P', 'N', 'G', '\r', '\n', 0x1A, '\n'};
    Bytes ihdr;
    put32(ihdr, uint32_t(c.width));
    put32(ihdr, uint32_t(c.height));
    ihdr.insert(ihdr.end(), {uint8_t(c.depth), uint8_t(c.type), 0, 0, uint8_t(c.interlace)});
    chunk(file, "IHDR", ihdr);
    // PNG wants PLTE before tRNS, and both before IDAT.
    if (!c.plte.empty())
        chunk(file, "PLTE", c.plte);
    if (!c.trns.empty())
        chunk(file, "tRNS", c.trns);
    uLongf n = compressBound(uLong(c.scanlines.size()));
    Bytes z(n);
    // The ASSERT macros return void and cannot be used in a function returning a string, so a
    // failure here is only recorded.
    EXPECT_EQ(compress(z.data(), &n, c.scanlines.data(), uLong(c.scanlines.size())), Z_OK);
    z.resize(n);
    chunk(file, "IDAT", z);
    chunk(file, "IEND", {});
    std::string path = (std::filesystem::current_path() / file_name).string();
    std::FILE* f = std::fopen(path.c_str(), "wb");
    EXPECT_NE(f, nullptr);
    std::fwrite(file.data(), 1, file.size(), f);
    std::fclose(f);
    return path;
}

// Samples under 8 bits are packed from the high bit down: 0x1B is 00 01 10 11, which gives 0, 85,
// 170, 255 as 2-bit grey (times 85) and entries 0 to 3 in the palette case. Each row starts on a
// new byte, so the 1-bit rows 0x80 and 0x40 use only their top two bits. For grey and RGB, tRNS
// holds one 16-bit key per channel that makes the matching pixel transparent; for a palette it
// lists alphas, and entries past its end are opaque.
const Case k_cases[] = {
    {"grey 1-bit", 2, 2, 1, 0, 0, {0, 0x80, 0, 0x40}, {}, {}, false,
     {255, 255, 255, 255, 0, 0, 0, 255, 0, 0, 0, 255, 255, 255, 255, 255}},
    {"grey 2-bit", 4, 1, 2, 0, 0, {0, 0x1B}, {}, {}, false,
     {0, 0, 0, 255, 85, 85, 85, 255, 170, 170, 170, 255, 255, 255, 255, 255}},
    {"grey 4-bit", 2, 1, 4, 0, 0, {0, 0x3C}, {}, {}, false, {0x33, 0x33, 0x33, 255, 0xCC, 0xCC, 0xCC, 255}},
    {"grey 16-bit", 2, 1, 16, 0, 0, {0, 0x12, 0x34, 0xAB, 0xCD}, {}, {}, false,
     {0x12, 0x12, 0x12, 255, 0xAB, 0xAB, 0xAB, 255}},
    {"grey 8-bit, tRNS key", 2, 1, 8, 0, 0, {0, 0x40, 0x41}, {}, {0x00, 0x40}, true,
     {0x40, 0x40, 0x40, 0, 0x41, 0x41, 0x41, 255}},
    {"grey and alpha 16-bit", 1, 1, 16, 4, 0, {0, 0xFE, 0x01, 0x7F, 0x00}, {}, {}, true, {0xFE, 0xFE, 0xFE, 0x7F}},
    {"RGB 16-bit", 1, 1, 16, 2, 0, {0, 0x11, 0x22, 0x33, 0x44, 0x55, 0x66}, {}, {}, false, {0x11, 0x33, 0x55, 255}},
    {"RGB 8-bit, tRNS key", 2, 1, 8, 2, 0, {0, 1, 2, 3, 4, 5, 6}, {}, {0, 1, 0, 2, 0, 3}, true,
     {1, 2, 3, 0, 4, 5, 6, 255}},
    {"palette 2-bit, tRNS", 4, 1, 2, 3, 0, {0, 0x1B}, {10, 11, 12, 20, 21, 22, 30, 31, 32, 40, 41, 42}, {0x80}, true,
     {10, 11, 12, 0x80, 20, 21, 22, 255, 30, 31, 32, 255, 40, 41, 42, 255}},
    {"palette 8-bit", 2, 1, 8, 3, 0, {0, 1, 0}, {1, 2, 3, 4, 5, 6}, {}, false, {4, 5, 6, 255, 1, 2, 3, 255}},
    {"RGBA 8-bit", 1, 1, 8, 6, 0, {0, 1, 2, 3, 4}, {}, {}, true, {1, 2, 3, 4}},
    // Adam7: pixel 0 in the first pass, pixel 1 in the sixth.
    {"grey 8-bit, interlaced", 2, 1, 8, 0, 1, {0, 0x10, 0, 0x20}, {}, {}, false,
     {0x10, 0x10, 0x10, 255, 0x20, 0x20, 0x20, 255}},
};

TEST(Png, EveryColourTypeAndDepthReadsAsRgba)
{
    for (const Case& c : k_cases) {
        kv_test::PngImage img;
        std::string error;
        std::string name = std::string("png_case_") + c.name + ".png";
        for (char& ch : name)
            if (ch == ' ' || ch == ',')
                ch = '_';
        // A failed read ends the whole test, as img would hold nothing worth comparing; the checks
        // after it carry on, so one run can show several mismatches.
        ASSERT_TRUE(kv_test::png_read(write_case(c, name), img, error)) << c.name << ": " << error;
        EXPECT_EQ(img.width, c.width) << c.name;
        EXPECT_EQ(img.height, c.height) << c.name;
        EXPECT_EQ(img.has_alpha, c.has_alpha) << c.name;
        EXPECT_EQ(img.rgba, c.rgba) << c.name;
    }
}

// Takes both failure paths of png_read, the file that cannot be opened and the one that cannot be
// decoded; each must put the path in its message.
TEST(Png, AMissingOrDamagedFileIsRefusedWithItsName)
{
    kv_test::PngImage img;
    std::string error;
    EXPECT_FALSE(kv_test::png_read("/nonexistent/x.png", img, error));
    EXPECT_NE(error.find("/nonexistent/x.png"), std::string::npos);
    Case broken = k_cases[0];
    // The header still says height 2 and the chunk CRCs and zlib stream are valid, so the shortage
    // of image data is what must be noticed. This needs the first case to have two rows of two
    // bytes each.
    broken.scanlines.resize(2);  // one line of two
    const std::string path = write_case(broken, "png_broken.png");
    EXPECT_FALSE(kv_test::png_read(path, img, error));
    EXPECT_NE(error.find(path), std::string::npos) << error;
}

}  // namespace
