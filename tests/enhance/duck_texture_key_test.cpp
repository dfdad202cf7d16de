// Texture keys of the name-keyed pack format: the file name grammar both
// ways, the validity rules, and the VRAM hashes against one-shot XXH3.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include <xxhash.h>

#include "enhance/duck_texture_key.h"

namespace {

// Parses texture names into keys, prints keys back, and checks hashes of 16-bit words against the
// xxHash library. A name gives the kind and format, the data hash, a palette hash for P4 and P8,
// the source size in words, the region's offset and size in texels, and the palette range. The
// name tests go through parsed() and stem(), while the hash tests compare words from halfwords()
// with XXH3 over the same bytes. Names that break a rule must be refused without touching the
// caller's key.
const std::string k_p4_stem = "texupload-P4-0123456789ABCDEF-FEDCBA9876543210-64x32-0-0-256x32-P0-15";

// Reports a refused name as a failure but still returns, then with the zeroed key, so the caller's
// own checks go on.
DuckTextureKey parsed(const std::string& name)
{
    DuckTextureKey k{};
    EXPECT_EQ(duck_texture_parse_name(name.c_str(), &k), 1) << name;
    return k;
}

TEST(DuckTextureKey, EachFormParsesAndPrintsBackToTheSameName)
{
    // Several stems sit right on a limit. 252-255-4x1 ends at texel 256 of a page 64 words wide,
    // and 16x3 at 2-1 ends at 18 of 20 texels and at row 4 of 4.
    const char* stems[] = {
        "texupload-P4-0123456789ABCDEF-FEDCBA9876543210-64x32-0-0-256x32-P0-15",
        "texupload-STP8-00000000000000AB-0000000000000001-10x4-2-1-16x3-P3-200",
        "texpage-P8-FFFFFFFFFFFFFFFF-1234567812345678-128x256-0-16-256x240-P0-255",
        "texpage-P4-0000000000000000-0000000000000000-64x256-252-255-4x1-P15-15",
        "texupload-C16-00000000DEADBEEF-1024x512-1023-0-1x512",
        "texpage-STC16-8000000000000001-256x256-0-0-256x256",
    };
    for (const char* s : stems) {
        const DuckTextureKey k = parsed(std::string(s) + ".png");
        EXPECT_EQ(stem(k), s);
        DuckTextureKey again{};
        ASSERT_EQ(duck_texture_parse_name(stem(k).c_str(), &again), 1) << s;
        // Compares the whole struct, so fields that a form does not mention must also come out the
        // same both times.
        EXPECT_EQ(0, memcmp(&again, &k, sizeof k)) << s;
    }
}

TEST(DuckTextureKey, FieldsLandInTheKey)
{
    const DuckTextureKey k = parsed(k_p4_stem + ".png");
    EXPECT_EQ(k.page, DUCK_TEXTURE_UPLOAD);
    EXPECT_EQ(k.format, DUCK_TEXTURE_P4);
    EXPECT_EQ(k.hash, 0x0123456789ABCDEFull);
    EXPECT_EQ(k.palette_hash, 0xFEDCBA9876543210ull);
    EXPECT_EQ(k.source_width, 64);
    EXPECT_EQ(k.source_height, 32);
    // The source width is in words and the region width in texels: 64 words of four texels are
    // 256.
    EXPECT_EQ(k.region_width, 256);
    EXPECT_EQ(k.region_height, 32);
    EXPECT_EQ(k.palette_min, 0);
    EXPECT_EQ(k.palette_max, 15);
    EXPECT_EQ(k.semi_transparent, 0);

    // Also shows that a name without an extension is accepted, and that "ST" sets a flag while the
    // format stays P8.
    const DuckTextureKey st = parsed("texupload-STP8-00000000000000AB-0000000000000001-10x4-2-1-16x3-P3-200");
    EXPECT_EQ(st.semi_transparent, 1);
    EXPECT_EQ(st.format, DUCK_TEXTURE_P8);
}

TEST(DuckTextureKey, PrintingIsCanonical)
{
    // Lower-case hexadecimal and leading zeros parse; the printed stem has
    // neither.
    const DuckTextureKey k =
        parsed("texupload-C16-00000000deadbeef-0010x04-003-0-00002x1.webp");
    EXPECT_EQ(stem(k), "texupload-C16-00000000DEADBEEF-10x4-3-0-2x1");
}

TEST(DuckTextureKey, NamesThatAreNotKeysAreRefused)
{
    const std::string c16 = "texupload-C16-0000000000000001-16x16-0-0-16x16";
    // A valid name: 16 words hold 32 texels of 8 bits. One case below swaps its final 255 for 256,
    // one past the last palette entry.
    const std::string p8 = "texupload-P8-0000000000000001-0000000000000002-16x16-0-0-32x16-P0-255";
    const std::string cases[] = {
        "texupload-P4-0123456789ABCDEF-FEDCBA9876543210-64x32-0-0-256x32-P0-16.png",  // P4 ends at 15
        k_p4_stem + ".png.bak",  // the last extension decides
        k_p4_stem + ".bmp",
        "texupload-ST-0000000000000001-16x16-0-0-16x16",
        c16 + "-P0-0-0",           // C16 with ten fields
        "texupload-P8-0000000000000001-16x16-0-0-16x16",  // P8 with seven
        "texpage-P8-0000000000000001-0000000000000002-64x256-0-0-64x256-P0-255",  // P8 pages are 128 wide
        "texupload-P4-0000000000000001-0000000000000002-16x16-2-0-4x16-P0-15",    // x not a multiple of 4
        "texupload-P8-0000000000000001-0000000000000002-16x16-0-0-3x16-P0-255",   // width not a multiple of 2
        "texupload-C16-0000000000000001-16X16-0-0-16x16",  // capital X
        "texupload-C16-0000000000000001-0x16-0-0-16x16",
        "texupload-C16-000000000000001-16x16-0-0-16x16",    // 15 digits
        "texupload-C16-00000000000000001-16x16-0-0-16x16",  // 17 digits
        "texupload-C16-0000000000000001-16x16-0-0-17x16",   // wider than the source
        "texupload-C16-0000000000000001-16x16-+1-0-8x16",
        "texupload-C16-0000000000000001-16x16--0-16x16",
        "texupload-C16-0000000000000001-16x16-0-0-16x16-",
        p8.substr(0, p8.size() - 3) + "256",
        "texupload-P8-0000000000000001-0000000000000002-16x16-0-0-32x16-0-255",  // no "P"
        "texupload-P8-0000000000000001-0000000000000002-16x16-0-0-32x16-P9-8",   // min above max
        "sub/" + c16 + ".png",
        "sub\\" + c16 + ".png",
        c16 + "." + std::string(150, 'a') + ".png",  // longer than 192 bytes
        "",
    };
    for (const std::string& name : cases) {
        DuckTextureKey k{};
        // A marker value that shows whether a refused name wrote to the key.
        k.hash = 77;
        EXPECT_EQ(duck_texture_parse_name(name.c_str(), &k), 0) << name;
        EXPECT_EQ(k.hash, 77u) << "the key is left untouched: " << name;
    }
    DuckTextureKey k{};
    EXPECT_EQ(duck_texture_parse_name(nullptr, &k), 0);
    EXPECT_EQ(duck_texture_parse_name(c16.c_str(), nullptr), 0);
}

TEST(DuckTextureKey, ExtensionIsTheLastOneAndTheKeyEndsAtTheFirstDot)
{
    const std::string c16 = "texupload-C16-0000000000000000-16x16-0-0-16x16";
    EXPECT_EQ(parsed(c16 + ".PNG").hash, 0u);  // sixteen zeros is hash 0
    EXPECT_EQ(stem(parsed(c16 + ".JpEg")), c16);
    EXPECT_EQ(stem(parsed(c16 + ".v2.png")), c16);
    EXPECT_EQ(stem(parsed(c16)), c16);  // alias keys carry no extension
    // 46 bytes of stem, a dot, 141 letters and ".png" make exactly 192, the longest name accepted.
    EXPECT_EQ(stem(parsed(c16 + "." + std::string(141, 'a') + ".png")), c16);  // 192 bytes
    DuckTextureKey k{};
    EXPECT_EQ(duck_texture_parse_name((c16 + ".png.bak").c_str(), &k), 0);
}

TEST(DuckTextureKey, PrintingRefusesInvalidKeysAndShortBuffers)
{
    DuckTextureKey k = parsed("texupload-C16-0000000000000001-16x16-0-0-16x16");
    const std::string s = stem(k);
    std::vector<char> buf(s.size() + 1);
    // One byte short: the text would fit but its terminating null would not.
    EXPECT_EQ(duck_texture_format_name(&k, buf.data(), s.size()), 0);
    EXPECT_EQ(duck_texture_format_name(&k, buf.data(), buf.size()), 1);
    EXPECT_EQ(std::string(buf.data()), s);
    EXPECT_EQ(duck_texture_format_name(&k, buf.data(), 0), 0);
    EXPECT_EQ(duck_texture_format_name(&k, nullptr, 64), 0);
    k.palette_hash = 1;  // C16 has no palette
    EXPECT_EQ(duck_texture_format_name(&k, buf.data(), buf.size()), 0);
    // stem() gives an empty string for a key that cannot be printed.
    EXPECT_EQ(stem(k), "");
}

// Repeatable test data: the index plus the seed is multiplied by a large odd constant, shifted
// right by 7 and cut to 16 bits. With seed 1 the first word is 28403.
std::vector<uint16_t> halfwords(size_t n, uint32_t seed)
{
    std::vector<uint16_t> v(n);
    for (size_t i = 0; i < n; i++)
        v[i] = uint16_t((i + seed) * 2654435761u >> 7);
    return v;
}

TEST(DuckTextureHash, WordsEqualOneShotXxh3OfTheirBytes)
{
    // Longer than the bounce buffer, and not a multiple of it.
    for (size_t n : {size_t(0), size_t(1), size_t(1024), size_t(2500)}) {
        const std::vector<uint16_t> w = halfwords(n, 3);
        // Zero words are valid input even with a null pointer, and hash like an empty byte string.
        // A null pointer with a count above zero gives 0, as checked below.
        EXPECT_EQ(duck_texture_hash_words_le(n ? w.data() : nullptr, n), XXH3_64bits(w.data(), n * 2)) << n;
    }
    const std::vector<uint16_t> all = halfwords(524289, 1);
    // 524288 words are 1024 x 512, a full VRAM and the largest count accepted; one more gives 0.
    EXPECT_NE(duck_texture_hash_words_le(all.data(), 524288), 0u);
    EXPECT_EQ(duck_texture_hash_words_le(all.data(), 524289), 0u);
    EXPECT_EQ(duck_texture_hash_words_le(nullptr, 1), 0u);
}

TEST(DuckTextureHash, RectangleIsItsRowsInOrder)
{
    const std::vector<uint16_t> vram = halfwords(1024 * 512, 9);
    // 1000 + 24 = 1024 and 500 + 12 = 512, so the rectangle touches both edges without crossing
    // them.
    const uint32_t x = 1000, y = 500, w = 24, h = 12;  // up to both edges
    std::vector<uint16_t> rows;
    // Packs the rows without the gaps between them, since the rectangle's hash must equal one pass
    // over exactly these bytes.
    for (uint32_t r = 0; r < h; r++)
        rows.insert(rows.end(), vram.begin() + (y + r) * 1024 + x, vram.begin() + (y + r) * 1024 + x + w);
    EXPECT_EQ(duck_texture_hash_rect(vram.data(), vram.size(), x, y, w, h), XXH3_64bits(rows.data(), rows.size() * 2));
    EXPECT_EQ(duck_texture_hash_rect(vram.data(), vram.size(), 0, 0, 1024, 512),
              XXH3_64bits(vram.data(), vram.size() * 2));

    // Rows are never wrapped: past an edge there is no hash.
    EXPECT_EQ(duck_texture_hash_rect(vram.data(), vram.size(), 1000, 0, 25, 1), 0u);
    // 500 + 13 = 513, one row past the bottom.
    EXPECT_EQ(duck_texture_hash_rect(vram.data(), vram.size(), 0, 500, 1, 13), 0u);
    EXPECT_EQ(duck_texture_hash_rect(vram.data(), vram.size(), 0, 0, 0, 1), 0u);
    // A buffer one word short of a full VRAM is refused even though the single word asked for lies
    // inside it.
    EXPECT_EQ(duck_texture_hash_rect(vram.data(), vram.size() - 1, 0, 0, 1, 1), 0u);
    EXPECT_EQ(duck_texture_hash_rect(nullptr, vram.size(), 0, 0, 1, 1), 0u);
    // Arguments are 16-bit: 0x10000 + 8 is column 8.
    EXPECT_EQ(duck_texture_hash_rect(vram.data(), vram.size(), 0x10008, 0, 4, 1),
              duck_texture_hash_rect(vram.data(), vram.size(), 8, 0, 4, 1));
}

}  // namespace
