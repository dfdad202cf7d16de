// The hash-list pack over small pack folders: both layouts, Hashes.ini,
// the key rules of file names, ambiguity, the errors of opening, and the
// lookups.
#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <string>

#include "enhance/hd_texture_pack.h"
#include "platform/host_env.h"
#include "runtime/cdrom/cdrom.h"
#include "tests/enhance/hd_texture_pack_fixture.h"
#include "tests/support/scratch_dir.h"

namespace {

using hd_pack_test::Pack;
using hd_pack_test::open;
using kv_test::ScratchDir;
using kv_test::write_file;

// Small packs are written into scratch folders and opened through the C interface, then counts,
// names and lookup results are compared with values worked out by hand. Packs that should open
// mostly go through the fixture, whose owning pointer destroys them; opens that must fail go
// through create_error, which hands back the message. The CRC tests at the end need no pack and
// compare the hashes with reference computations over plain arrays. The process environment is the
// one thing shared between tests, and the test that changes it puts it back.
const std::vector<uint8_t> k_png = {0x89, 'P', 'N', 'G'};  // never decoded here

// Opens a root that must fail and returns the message up to its terminator. The buffer is one byte
// longer than the size passed on and filled with 'x', so a write past the end shows at
// error[size].
std::string create_error(const std::string& root, size_t size = 256)
{
    HdTexturePack* pack = nullptr;
    std::vector<char> error(size + 1, 'x');
    const int r = hd_texture_pack_create(root.c_str(), &pack, error.data(), size);
    EXPECT_EQ(r, 0) << root;
    EXPECT_EQ(pack, nullptr);
    EXPECT_EQ(error[size], 'x') << "nothing written past the buffer";
    // Null when the open failed as expected; if a pack was made after all, this keeps the failed
    // test from leaking it.
    hd_texture_pack_destroy(pack);
    return error.data();
}

TEST(HdTexturePackLoad, FlatFolderTakesHashesIniFromItsParent)
{
    ScratchDir dir("hdpack_", KV_TEST_OUT);
    // File name and ini line spell this key differently, 0000ABCD-12 and ABCD-12. They meet
    // because names are compared as hexadecimal numbers.
    write_file(dir / "pack/0000ABCD-12.png", k_png);
    write_file(dir / "pack/ff-0.PNG", k_png);  // an upper-case extension counts
    // The section line adds no name, and the spaces round the equals sign and the carriage return
    // must not end up in "rock".
    write_file(dir / "Hashes.ini",
               {'[', 'x', ']', '\n', 'A', 'B', 'C', 'D', '-', '1', '2', ' ', '=', ' ', 'r', 'o', 'c', 'k', '\r', '\n'});
    Pack pack = open((dir / "pack/").string());  // a trailing separator names the folder
    ASSERT_TRUE(pack);
    HdTexturePackInfo info;
    hd_texture_pack_get_info(pack.get(), &info);
    EXPECT_EQ(std::string(info.root), (dir / "pack").string());
    EXPECT_EQ(std::string(info.replacement_dir), (dir / "pack").string());
    EXPECT_EQ(info.png_files, 2u);
    EXPECT_EQ(info.replacements, 2u);
    EXPECT_EQ(info.ambiguous, 0u);
    EXPECT_EQ(info.names, 1u);

    HdTexturePackLookup hit;
    ASSERT_EQ(hd_texture_pack_lookup(pack.get(), 0xABCD, 0x12, &hit), 1);
    EXPECT_EQ(hit.texture_crc, 0xABCDu);
    EXPECT_EQ(hit.palette_crc, 0x12u);
    EXPECT_EQ(std::string(hit.path), (dir / "pack/0000ABCD-12.png").string());
    EXPECT_EQ(std::string(hit.name), "rock");
    // ff-0 has no line in Hashes.ini. The name is then an empty string, not null, so callers can
    // use it unchecked.
    ASSERT_EQ(hd_texture_pack_lookup(pack.get(), 0xFF, 0, &hit), 1);
    EXPECT_EQ(std::string(hit.name), "");
    // The palette is part of the key: texture FF is known, but not with palette 1. A miss also
    // clears the path left in hit by the lookup before.
    EXPECT_EQ(hd_texture_pack_lookup(pack.get(), 0xFF, 1, &hit), 0);
    EXPECT_EQ(hit.path, nullptr);
    // The result pointer is optional; without it the call only tells whether the key is there.
    EXPECT_EQ(hd_texture_pack_lookup(pack.get(), 0xFF, 0, nullptr), 1);
    EXPECT_EQ(hd_texture_pack_has_texture(pack.get(), 0xABCD), 1);
    // 12 occurs in this pack as a palette only, and has_texture looks at the texture half of the
    // keys.
    EXPECT_EQ(hd_texture_pack_has_texture(pack.get(), 0x12), 0);
}

TEST(HdTexturePackLoad, FlatFolderPrefersItsOwnHashesIni)
{
    ScratchDir dir("hdpack_", KV_TEST_OUT);
    write_file(dir / "pack/1-2.png", k_png);
    // Both files name the same key, so the name that comes back tells which one was read.
    const std::string outer = "1-2=outer\n", inner = "1-2=inner\n";
    write_file(dir / "Hashes.ini", std::vector<uint8_t>(outer.begin(), outer.end()));
    write_file(dir / "pack/Hashes.ini", std::vector<uint8_t>(inner.begin(), inner.end()));
    Pack pack = open((dir / "pack").string());
    ASSERT_TRUE(pack);
    HdTexturePackLookup hit;
    ASSERT_EQ(hd_texture_pack_lookup(pack.get(), 1, 2, &hit), 1);
    EXPECT_EQ(std::string(hit.name), "inner");
}

TEST(HdTexturePackLoad, FolderLayoutFindsTheReplacementDirectory)
{
    ScratchDir dir("hdpack_", KV_TEST_OUT);
    // Only two keys get a name here, 10-20 and 30-40. The numbers are hexadecimal, so zz is no
    // key, and 00000010-00000020 is 10-20 again and replaces "first" with "second".
    const std::string ini =
        "# comment\n"
        "  [Section]  \n"
        "\n"
        "no equals sign\n"
        "10-20 =\n"                 // empty value: no name
        "zz-1 = not a key\n"
        "1-2-3 = two dashes\n"
        "10-20 = first\n"
        "\t00000010-00000020\t=  second  \n"  // the same key, later wins
        "30-40=third\r\n";
    write_file(dir / "Hashes.ini", std::vector<uint8_t>(ini.begin(), ini.end()));
    // The mixed-case folder name checks that the suffix is matched without regard to case.
    write_file(dir / "Game-Texture-Replacements/10-20.png", k_png);
    write_file(dir / "Game-Texture-Replacements/30-40.png", k_png);
    write_file(dir / "Game-Texture-Replacements/sub/50-60.png", k_png);   // no recursion
    write_file(dir / "Game-Texture-Replacements/123456789-1.png", k_png); // nine digits
    write_file(dir / "Game-Texture-Replacements/1-2-3.png", k_png);
    write_file(dir / "Game-Texture-Replacements/1-2.png.bak", k_png);
    // A key needs digits on both sides of the dash.
    write_file(dir / "Game-Texture-Replacements/-2.png", k_png);
    // If this file counted as a replacement directory there would be two of them, and the open
    // would fail.
    write_file(dir / "notes-texture-replacements", k_png);  // a file, not a folder
    Pack pack = open(dir.path().string());
    ASSERT_TRUE(pack);
    HdTexturePackInfo info;
    hd_texture_pack_get_info(pack.get(), &info);
    EXPECT_EQ(std::string(info.replacement_dir), (dir / "Game-Texture-Replacements").string());
    // Seven files lie under the directory, but only 10-20.png and 30-40.png are counted; the
    // others are not even reported as ignored PNGs.
    EXPECT_EQ(info.png_files, 2u);
    EXPECT_EQ(info.names, 2u);
    HdTexturePackLookup hit;
    ASSERT_EQ(hd_texture_pack_lookup(pack.get(), 0x10, 0x20, &hit), 1);
    EXPECT_EQ(std::string(hit.name), "second");
    ASSERT_EQ(hd_texture_pack_lookup(pack.get(), 0x30, 0x40, &hit), 1);
    EXPECT_EQ(std::string(hit.name), "third");
}

TEST(HdTexturePackLoad, LeadingZerosMakeOneAmbiguousKey)
{
    ScratchDir dir("hdpack_", KV_TEST_OUT);
    // Both names parse to texture 1, palette 2. Neither file is preferred: the two count as PNG
    // files, but they make one ambiguous key and no replacement.
    write_file(dir / "pack/1-2.png", k_png);
    write_file(dir / "pack/00000001-00000002.png", k_png);
    Pack pack = open((dir / "pack").string());
    ASSERT_TRUE(pack);
    HdTexturePackInfo info;
    hd_texture_pack_get_info(pack.get(), &info);
    EXPECT_EQ(info.png_files, 2u);
    EXPECT_EQ(info.replacements, 0u);
    EXPECT_EQ(info.ambiguous, 1u);
    HdTexturePackLookup hit;
    // 2 sets an ambiguous key apart from a miss (0) and a hit (1). No path is given, as there is
    // no single file to name.
    EXPECT_EQ(hd_texture_pack_lookup(pack.get(), 1, 2, &hit), 2);
    EXPECT_EQ(hit.path, nullptr);
    EXPECT_EQ(hd_texture_pack_request_decode(pack.get(), 1, 2), -1);
}

TEST(HdTexturePackLoad, OpeningFailsWithItsReason)
{
    ScratchDir dir("hdpack_", KV_TEST_OUT);
    write_file(dir / "file", k_png);
    write_file(dir / "noini/readme.txt", k_png);
    write_file(dir / "two/Hashes.ini", {});
    // The two names differ in their first letter, not only in case, so they stay two directories
    // on a file system that ignores case.
    std::filesystem::create_directories(dir / "two/a-texture-replacements");
    std::filesystem::create_directories(dir / "two/B-TEXTURE-REPLACEMENTS");
    write_file(dir / "none/Hashes.ini", {});
    // A PNG by its extension, but "readme" is no key, so the directory still counts as empty.
    write_file(dir / "none/x-texture-replacements/readme.png", k_png);
    write_file(dir / "bare/Hashes.ini", {});
    std::filesystem::create_directories(dir / "bare/-texture-replacements");
    EXPECT_EQ(create_error((dir / "missing").string()), "HD asset root is not a directory");
    EXPECT_EQ(create_error((dir / "file").string()), "HD asset root is not a directory");
    EXPECT_EQ(create_error((dir / "noini").string()), "no numeric PNGs or Hashes.ini + replacement directory found");
    EXPECT_EQ(create_error((dir / "two").string()), "pack root must contain exactly one *-texture-replacements directory");
    EXPECT_EQ(create_error((dir / "none").string()), "replacement directory has no numeric PNGs");
    // The suffix alone is a name of 21 characters, long enough.
    EXPECT_EQ(create_error((dir / "bare").string()), "replacement directory has no numeric PNGs");
    // Eight bytes hold seven characters and the terminator.
    EXPECT_EQ(create_error((dir / "file").string(), 8), "HD asse");  // cut to the buffer

    // The old text shows that the message is written even when the missing out pointer is what
    // fails.
    char error[64] = "stale";
    EXPECT_EQ(hd_texture_pack_create(dir.path().c_str(), nullptr, error, sizeof error), 0);
    EXPECT_STREQ(error, "out_pack is null");
    HdTexturePack* pack = nullptr;
    // A caller that wants no message may pass a null buffer of size 0.
    EXPECT_EQ(hd_texture_pack_create((dir / "file").c_str(), &pack, nullptr, 0), 0);
}

TEST(HdTexturePackLoad, EmptyRootComesFromTheEnvironment)
{
    ScratchDir dir("hdpack_", KV_TEST_OUT);
    write_file(dir / "7-8.png", k_png);
    char saved[4096];
    // Taken before the first change, so that the variable can be put back at the end. Keep to
    // EXPECT until then: an ASSERT would leave the test early with the variable still changed.
    const bool had = KestravinV4::host_env_copy("KESTRAVIN_HD_TEXTURE_ROOT", saved, sizeof saved);
    unsetenv("KESTRAVIN_HD_TEXTURE_ROOT");
    EXPECT_EQ(create_error(""), "HD asset root is unset (KESTRAVIN_HD_TEXTURE_ROOT)");
    KestravinV4::host_env_set("KESTRAVIN_HD_TEXTURE_ROOT", dir.path().c_str());
    HdTexturePack* raw = nullptr;
    char error[128];
    // A null root falls back to the environment just as the empty string does.
    EXPECT_EQ(hd_texture_pack_create(nullptr, &raw, error, sizeof error), 1) << error;
    Pack pack(raw);
    EXPECT_EQ(hd_texture_pack_lookup(pack.get(), 7, 8, nullptr), 1);
    // A variable that was unset must be unset again, not left empty or pointing at the scratch
    // folder.
    if (had)
        KestravinV4::host_env_set("KESTRAVIN_HD_TEXTURE_ROOT", saved);
    else
        unsetenv("KESTRAVIN_HD_TEXTURE_ROOT");
}

TEST(HdTexturePackLoad, IdentityFollowsTheKeySetAlone)
{
    ScratchDir dir("hdpack_", KV_TEST_OUT);
    write_file(dir / "a/1-2.png", k_png);
    write_file(dir / "a/3-4.png", k_png);
    // Folder b holds the keys of folder a, 1-2 and 3-4, so the identities must agree. Folder c
    // lacks 3-4 and must differ.
    write_file(dir / "b/00000003-4.png", {1, 2, 3});  // other names and contents
    write_file(dir / "b/1-00000002.png", {4});
    write_file(dir / "c/1-2.png", k_png);
    Pack a = open((dir / "a").string()), b = open((dir / "b").string()), c = open((dir / "c").string());
    ASSERT_TRUE(a && b && c);
    EXPECT_EQ(hd_texture_pack_identity(a.get()), hd_texture_pack_identity(b.get()));
    EXPECT_NE(hd_texture_pack_identity(a.get()), hd_texture_pack_identity(c.get()));

    // FNV-1a 32 of the sorted keys' bytes, least significant first.
    uint32_t h = 0x811C9DC5u;
    // A key is the texture in the upper 32 bits and the palette in the lower. Key 1-2 therefore
    // enters the hash as the bytes 02 00 00 00 01 00 00 00.
    for (uint64_t key : {uint64_t(1) << 32 | 2, uint64_t(3) << 32 | 4})
        for (int i = 0; i < 8; i++)
            h = (h ^ uint8_t(key >> (8 * i))) * 0x01000193u;
    EXPECT_EQ(hd_texture_pack_identity(a.get()), h);
}

TEST(HdTexturePackLoad, NullPackAnswersNothing)
{
    HdTexturePackInfo info;
    // Set beforehand to show that a null pack clears the struct instead of leaving it alone.
    info.png_files = 5;
    hd_texture_pack_get_info(nullptr, &info);
    EXPECT_EQ(info.png_files, 0u);
    EXPECT_EQ(info.root, nullptr);
    hd_texture_pack_get_info(nullptr, nullptr);
    EXPECT_EQ(hd_texture_pack_identity(nullptr), 0u);
    EXPECT_EQ(hd_texture_pack_has_texture(nullptr, 0), 0);
    // -1 means there is no pack to ask, as opposed to 0 for a key the pack lacks.
    EXPECT_EQ(hd_texture_pack_lookup(nullptr, 0, 0, nullptr), -1);
    hd_texture_pack_destroy(nullptr);
}

TEST(HdTextureCrc, WordsAreHashedLowByteFirst)
{
    // 0x3412 must enter the CRC as 12, then 34, which is the order of the byte array below.
    const uint16_t words[] = {0x3412, 0x7856, 0xBC9A};
    const uint8_t bytes[] = {0x12, 0x34, 0x56, 0x78, 0x9A, 0xBC};
    EXPECT_EQ(hd_texture_crc32_words_le(words, 3), crc32_compute(bytes, 6));
    EXPECT_EQ(hd_texture_crc32_words_le(nullptr, 3), 0u);
    std::vector<uint16_t> many(1000);
    for (size_t i = 0; i < many.size(); i++)
        many[i] = uint16_t(i * 977);
    // The reference takes the words' bytes as they lie in memory, so this comparison expects a
    // little-endian host.
    EXPECT_EQ(hd_texture_crc32_words_le(many.data(), many.size()),
              crc32_compute(reinterpret_cast<const uint8_t*>(many.data()), many.size() * 2));
}

TEST(HdTextureCrc, PaletteIsReadFromItsRowWrappingAtTheRightEdge)
{
    std::vector<uint16_t> vram(1024 * 512);
    // The factor 31 is odd, so no value repeats within 65536 words, that is 64 rows. Reading from
    // a wrong column or a nearby row gives other words.
    for (size_t i = 0; i < vram.size(); i++)
        vram[i] = uint16_t(i * 31 + 7);
    // 16 entries from column 1020 of row 3: four, then twelve from column 0.
    std::vector<uint16_t> want;
    for (uint32_t i = 0; i < 16; i++)
        want.push_back(vram[3 * 1024 + ((1020 + i) & 1023)]);
    // The last argument picks the palette size: 0 reads 16 entries, 1 reads 256, and 2 and 3 have
    // no palette and give 0.
    EXPECT_EQ(hd_texture_hash_clut(vram.data(), vram.size(), 1020, 3, 0), hd_texture_crc32_words_le(want.data(), 16));
    // Rows are taken modulo 512, so row 515 is row 3.
    EXPECT_EQ(hd_texture_hash_clut(vram.data(), vram.size(), 1020, 3 + 512, 0),
              hd_texture_crc32_words_le(want.data(), 16));
    std::vector<uint16_t> row256(vram.begin() + 9 * 1024 + 100, vram.begin() + 9 * 1024 + 356);
    EXPECT_EQ(hd_texture_hash_clut(vram.data(), vram.size(), 100, 9, 1), hd_texture_crc32_words_le(row256.data(), 256));
    EXPECT_EQ(hd_texture_hash_clut(vram.data(), vram.size(), 0, 0, 2), 0u);
    EXPECT_EQ(hd_texture_hash_clut(vram.data(), vram.size(), 0, 0, 3), 0u);
    // One word short of 1024 x 512 is refused, although the row asked for would still be complete.
    EXPECT_EQ(hd_texture_hash_clut(vram.data(), vram.size() - 1, 0, 0, 0), 0u);
}

}  // namespace
