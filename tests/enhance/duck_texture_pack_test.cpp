// The name-keyed pack's loading over small pack folders: where the root and
// the replacements are, the catalogue's names and ambiguity, config.yaml's
// keys, values, aliases and notes, and the errors of opening.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "enhance/duck_texture_pack_internal.h"
#include "tests/enhance/duck_texture_pack_fixture.h"

namespace {

using duck_pack_test::info;
using duck_pack_test::k_page_stem;
using duck_pack_test::k_upload_stem;
using duck_pack_test::open;
using duck_pack_test::Pack;
using duck_pack_test::write_text;
using kv_test::ScratchDir;

// Opens a root that must fail and returns the error text. The pointer starts as a non-null dummy
// to show that failure sets it to null; it must never be used or destroyed.
std::string create_error(const char* root)
{
    DuckTexturePack* pack = reinterpret_cast<DuckTexturePack*>(1);
    char error[64];
    EXPECT_EQ(duck_texture_pack_create(root, &pack, error, sizeof error), 0);
    EXPECT_EQ(pack, nullptr);
    return error;
}

// A pack whose config.yaml is text, with one upload image to alias to.
Pack with_config(const ScratchDir& dir, const std::string& text)
{
    // The image sits in a subfolder, so alias targets are written as sub/ plus the name. It is the
    // first entry of the catalogue, and aliases come after it.
    write_text(dir / ("replacements/sub/" + k_upload_stem + ".png"), "x");
    write_text(dir / "config.yaml", text);
    return open(dir.path().string());
}

TEST(DuckTexturePackLoad, ReplacementsFolderAsRootMeansItsParent)
{
    ScratchDir dir("duckpack_", KV_TEST_OUT);
    // The capital letter and the trailing slash below are deliberate: the folder must be
    // recognised with both.
    write_text(dir / ("Replacements/" + k_upload_stem + ".png"), "x");
    Pack pack = open((dir / "Replacements/").string());
    ASSERT_TRUE(pack);
    EXPECT_EQ(info(pack.get()).root, dir.path().string());
    // Dumps go beside the replacements folder, not into it, because the root became its parent.
    EXPECT_EQ(pack->dumps_dir, (dir / "dumps").string());
    EXPECT_EQ(info(pack.get()).entry_count, 1u);

    // A folder with neither replacements nor config.yaml still opens, as an empty pack without
    // notes.
    ScratchDir bare("duckpack_", KV_TEST_OUT);
    Pack empty = open(bare.path().string());
    ASSERT_TRUE(empty);
    EXPECT_EQ(info(empty.get()).entry_count, 0u);
    EXPECT_EQ(info(empty.get()).ignored_count, 0u);
    EXPECT_STREQ(info(empty.get()).message, "");
}

TEST(DuckTexturePackLoad, OneStemIsOneEntryAndMoreFilesMakeItAmbiguous)
{
    ScratchDir dir("duckpack_", KV_TEST_OUT);
    std::string lower_hex = k_upload_stem;
    // Just the texture hash changes to lower case. The digits are read as a number, so this is the
    // same key as the upper-case name.
    lower_hex.replace(lower_hex.find("ABCDEF"), 6, "abcdef");
    write_text(dir / ("replacements/a/" + k_upload_stem + ".png"), "x");
    write_text(dir / ("replacements/b/" + lower_hex + ".png"), "x");
    // The third file of the key, with an extension in mixed case, which is accepted as well.
    write_text(dir / ("replacements/c/" + k_upload_stem + ".WebP"), "x");
    write_text(dir / ("replacements/" + k_page_stem + ".jpeg"), "x");
    // Of this file and the next two, none of which is a replacement, just two are counted as
    // ignored.
    write_text(dir / "replacements/texupload-readme.txt", "x");
    write_text(dir / "replacements/notes.png", "x");
    write_text(dir / "replacements/vram-write-0000.png", "x");
    Pack pack = open(dir.path().string());
    ASSERT_TRUE(pack);
    const DuckTexturePackInfo i = info(pack.get());
    EXPECT_EQ(i.entry_count, 2u);
    EXPECT_EQ(i.ambiguous_count, 1u) << "a third file of the same stem counts once";
    EXPECT_EQ(i.ignored_count, 2u);
    EXPECT_STREQ(i.message, "unsupported replacement image format; invalid or unsupported replacement filename");
    // Path order, component by component: folder a/ first, the page image last.
    ASSERT_EQ(pack->entries.size(), 2u);
    EXPECT_TRUE(pack->entries[0].ambiguous);
    EXPECT_NE(pack->entries[0].path.find("/a/"), std::string::npos) << "the first file keeps the name";
    EXPECT_EQ(pack->entries[1].key.page, DUCK_TEXTURE_PAGE);
    EXPECT_FALSE(pack->entries[1].ambiguous);
    // The three files share one key, so the index by format and texture hash holds a single entry.
    EXPECT_EQ(pack->upload_index[DUCK_TEXTURE_P4].at(0x0123456789ABCDEFull).size(), 1u);
    // Pages are found by a size group first and then by hash. The group key packs two 16-bit
    // numbers into one, here 256 << 16 | 256 = 16777472.
    EXPECT_EQ(pack->page_groups[DUCK_TEXTURE_C16].at(uint64_t(256) << 16 | 256).hash.at(0xDEADBEEFull).size(), 1u);
}

TEST(DuckTexturePackLoad, DeepNestingIsNotedAndNotEntered)
{
    ScratchDir dir("duckpack_", KV_TEST_OUT);
    // Seventeen folders below replacements, one more than the limit. The image in the last one is
    // not catalogued, yet the pack opens.
    std::string deep = "replacements";
    for (int i = 0; i < 17; i++)
        deep += "/d";
    write_text(dir / (deep + "/" + k_upload_stem + ".png"), "x");
    Pack pack = open(dir.path().string());
    ASSERT_TRUE(pack);
    EXPECT_EQ(info(pack.get()).entry_count, 0u);
    EXPECT_STREQ(info(pack.get()).message, "replacement nesting exceeds 16 levels");
}

TEST(DuckTexturePackLoad, OpeningFailsOnlyForTheRoot)
{
    ScratchDir dir("duckpack_", KV_TEST_OUT);
    // A plain file and a missing path give the same message, as neither is a directory.
    write_text(dir / "file", "x");
    EXPECT_EQ(create_error(nullptr), "texture pack root is unset");
    EXPECT_EQ(create_error(""), "texture pack root is unset");
    EXPECT_EQ(create_error((dir / "file").c_str()), "texture pack root is not a directory");
    EXPECT_EQ(create_error((dir / "missing").c_str()), "texture pack root is not a directory");
    // Seven characters and the terminator fit, so the message is cut after its first word. The
    // root is a directory here, and the failure comes from the null output pointer.
    char error[8] = "x";
    EXPECT_EQ(duck_texture_pack_create("/", nullptr, error, sizeof error), 0);
    EXPECT_STREQ(error, "texture") << "cut to the buffer";
}

TEST(DuckTexturePackConfig, ValuesAreTakenOrNotedLineByLine)
{
    // The expected config is made by a plain function pointer, so the lambdas in the table cannot
    // capture; they reach the defaults because those are static.
    struct Case {
        std::string yaml;
        const char* notes;
        DuckTexturePackConfig (*expect)();
    };
    // Each case starts from the defaults and changes what it names.
    static auto defaults = [] {
        // Fields not set here are 0. The texture thresholds are 16, the VRAM write thresholds 128,
        // and two switches start on.
        DuckTexturePackConfig c{};
        c.dump_texture_width_threshold = c.dump_texture_height_threshold = 16;
        c.dump_vram_write_width_threshold = c.dump_vram_write_height_threshold = 128;
        c.dump_vram_write_force_alpha_channel = c.reduce_palette_range = 1;
        return c;
    };
    // yes and OFF count as booleans and a carriage return is tolerated, but Y is refused and keys
    // are case-sensitive. A trailing comment is cut from a bare number; after a quoted one it
    // spoils the value. Integers stop at 65535: of 2, 65536 and -1 the 2 stays, because a refused
    // value changes nothing and is noted each time. Comments and blank lines pass without a note.
    const Case cases[] = {
        {"DumpTexturePages: yes\nReducePaletteRange: OFF\r\n", "",
         [] { auto c = defaults(); c.dump_texture_pages = 1; c.reduce_palette_range = 0; return c; }},
        {"DumpTexturePages: Y\n", "invalid config.yaml boolean: DumpTexturePages", [] { return defaults(); }},
        {"dumptexturepages: true\n", "unsupported config.yaml option: dumptexturepages", [] { return defaults(); }},
        {"MaxVRAMWriteSplits: 3 # cut\nMaxVRAMWriteCoalesceWidth: '64'\n", "",
         [] { auto c = defaults(); c.max_vram_write_splits = 3; c.max_vram_write_coalesce_width = 64; return c; }},
        {"MaxVRAMWriteSplits: \"3\" # cut\n", "invalid config.yaml integer: MaxVRAMWriteSplits",
         [] { return defaults(); }},
        {"MaxVRAMWriteSplits: 2\nMaxVRAMWriteSplits: 65536\nMaxVRAMWriteSplits: -1\n",
         "invalid config.yaml integer: MaxVRAMWriteSplits; invalid config.yaml integer: MaxVRAMWriteSplits",
         [] { auto c = defaults(); c.max_vram_write_splits = 2; return c; }},
        {"# comment\n\n   \nno colon here\n  Nested: 1\n", "unsupported config.yaml syntax; unsupported nested config.yaml option: Nested",
         [] { return defaults(); }},
        {"MaxHashCacheEntries: x\n", "invalid config.yaml cache limit: MaxHashCacheEntries", [] { return defaults(); }},
        {"DumpC16Textures: " + std::string(5000, '1') + "\n", "oversized config.yaml line",
         [] { return defaults(); }},
    };
    for (const Case& c : cases) {
        ScratchDir dir("duckpack_", KV_TEST_OUT);
        Pack pack = with_config(dir, c.yaml);
        ASSERT_TRUE(pack) << c.yaml;
        DuckTexturePackConfig got{};
        duck_texture_pack_get_config(pack.get(), &got);
        const DuckTexturePackConfig want = c.expect();
        // Compared as bytes, so a field that the case does not name must still hold its default.
        EXPECT_EQ(0, memcmp(&got, &want, sizeof got)) << c.yaml;
        // The notes are compared whole: their order is that of the lines, repeats are kept, and a
        // semicolon separates them.
        EXPECT_EQ(pack->notes, c.notes) << c.yaml;
    }
}

TEST(DuckTexturePackConfig, LimitsAreClampedToTheirBounds)
{
    struct Case {
        const char* yaml;
        uint16_t entries;
        uint64_t snapshot, decode;
    };
    // The ceilings are 4096 entries and 64 MiB for each budget, so 10000 becomes 4096 and 100
    // becomes 64 MiB, without a check for notes. Zero is a valid snapshot budget and is kept.
    // 4294967296 is 2 to the power 32 and must be clamped to 64 MiB; cut to 32 bits it would turn
    // into 0.
    const Case cases[] = {
        {"", 256, 64ull << 20, 64ull << 20},
        {"MaxHashCacheEntries: 10000\nMaxHashCacheVRAMUsageMB: 100\nMaxReplacementCacheVRAMUsage: 64\n", 4096,
         64ull << 20, 64ull << 20},
        {"MaxHashCacheEntries: 12\nMaxHashCacheVRAMUsageMB: 0\nMaxReplacementCacheVRAMUsage: 63\n", 12, 0,
         63ull << 20},
        {"MaxHashCacheVRAMUsageMB: 1\nMaxReplacementCacheVRAMUsage: 4294967296\n", 256, 1ull << 20, 64ull << 20},
    };
    for (const Case& c : cases) {
        ScratchDir dir("duckpack_", KV_TEST_OUT);
        Pack pack = with_config(dir, c.yaml);
        ASSERT_TRUE(pack) << c.yaml;
        EXPECT_EQ(pack->hash_cache_entries, c.entries) << c.yaml;
        EXPECT_EQ(pack->snapshot_budget, c.snapshot) << c.yaml;
        // The replacement cache limit ends up in the worker, as its budget for decoding, while the
        // other two stay in the pack.
        EXPECT_EQ(pack->worker.decode_budget, c.decode) << c.yaml;
    }
}

TEST(DuckTexturePackConfig, AliasesNameFilesInsideTheReplacements)
{
    ScratchDir dir("duckpack_", KV_TEST_OUT);
    const std::string a = "texupload-C16-0000000000000001-8x8-0-0-8x8";
    const std::string b = "texupload-C16-0000000000000002-8x8-0-0-8x8";
    const std::string c = "texupload-C16-0000000000000003-8x8-0-0-8x8";
    // This file exists, so the alias that climbs out to it is refused for its path and not for a
    // missing target.
    write_text(dir / "outside.png", "x");
    // The block goes on after a garbage line and after a blank one. A target may stand on the line
    // below a | marker, but >- is not supported. The unindented DumpC16Textures line closes the
    // block, so the last line, a correct alias by itself, is read as a nested option.
    Pack pack = with_config(dir, "Aliases:\n"
                                 "  " + a + ": sub/" + k_upload_stem + ".png\n"
                                 "garbage without colon\n"
                                 "\n"
                                 "  " + b + ": |\n"
                                 "      sub/" + k_upload_stem + ".png\n"
                                 "  " + c + ": >-\n"
                                 "   sub/x.png\n"
                                 "  " + k_upload_stem + ": sub/" + k_upload_stem + ".png\n"
                                 "  not-a-key: sub/x.png\n"
                                 "  " + c + ": ../outside.png\n"
                                 "  " + c + ": C:/x.png\n"
                                 "  " + c + ": /etc/passwd.png\n"
                                 "  " + c + ": sub/" + k_upload_stem + ".txt\n"
                                 "  " + c + ": sub/missing.png\n"
                                 "DumpC16Textures: 1\n"
                                 "  " + c + ": sub/" + k_upload_stem + ".png\n");
    ASSERT_TRUE(pack);
    // In order: the garbage line, the >- marker, its orphaned target line, the key that is no
    // texture name, four paths (parent folder, drive letter, absolute, wrong extension), the
    // missing target, and the alias after the block. The alias whose name already exists as a file
    // gives no note.
    EXPECT_EQ(pack->notes, "unsupported config.yaml syntax; unsupported alias block; unsupported config.yaml syntax; "
                           "invalid alias key; unsupported alias path; unsupported alias path; "
                           "unsupported alias path; unsupported alias path; alias target missing; "
                           "unsupported nested config.yaml option: " + c);
    ASSERT_EQ(pack->entries.size(), 3u) << "the file, then the two aliases; an existing name adds nothing";
    // stem writes a key back as a file name, which shows that the alias was parsed into the key it
    // names.
    EXPECT_EQ(stem(pack->entries[1].key), a);
    EXPECT_EQ(stem(pack->entries[2].key), b);
    EXPECT_EQ(pack->entries[2].path, pack->entries[0].path);
    // Two names for one file are not ambiguous; that takes several files for one name.
    EXPECT_EQ(info(pack.get()).ambiguous_count, 0u);
    EXPECT_EQ(pack->config.dump_c16_textures, 1);
}

TEST(DuckTexturePackConfig, NotesStopGrowingButKeepCounting)
{
    ScratchDir dir("duckpack_", KV_TEST_OUT);
    std::string yaml;
    // Each line gives a note of 40 to 42 characters, about 12,000 in all, far more than the text
    // may hold.
    for (int i = 0; i < 300; i++)
        yaml += "Unknown" + std::to_string(i) + ": 1\n";
    Pack pack = with_config(dir, yaml);
    ASSERT_TRUE(pack);
    EXPECT_EQ(info(pack.get()).ignored_count, 300u);
    // A note is added whole while the text is short enough, so the end may pass 2047, but by less
    // than one note and its separator. The count above goes on to 300 regardless.
    EXPECT_GT(pack->notes.size(), 2047u);
    EXPECT_LT(pack->notes.size(), 2047u + 64);

    ScratchDir big("duckpack_", KV_TEST_OUT);
    // The first line is 20 bytes long, which makes the file 1048577 bytes, one more than 1 MiB.
    // The file is refused as a whole: even the valid first line has no effect, and the pack still
    // opens.
    Pack oversized = with_config(big, "DumpTexturePages: 1\n" + std::string(1048577 - 20, '#'));
    ASSERT_TRUE(oversized);
    EXPECT_EQ(oversized->notes, "config.yaml exceeds 1 MiB");
    EXPECT_EQ(oversized->config.dump_texture_pages, 0);
}

TEST(DuckTexturePackLoad, AbsentPackAnswersZero)
{
    DuckTexturePackInfo i{};
    // Set beforehand, so that the 0 below proves the struct was cleared and not just left alone.
    // The config is checked the same way.
    i.entry_count = 5;
    duck_texture_pack_get_info(nullptr, &i);
    EXPECT_EQ(i.entry_count, 0u);
    DuckTexturePackConfig c{};
    c.dump_texture_pages = 1;
    duck_texture_pack_get_config(nullptr, &c);
    EXPECT_EQ(c.dump_texture_pages, 0);
    EXPECT_EQ(duck_texture_pack_linear_filter(nullptr), 0);
    EXPECT_EQ(duck_texture_pack_revision(nullptr), 0u);
    // Nothing to compare: the test passes if destroying a null pack simply returns.
    duck_texture_pack_destroy(nullptr);
}

}  // namespace
