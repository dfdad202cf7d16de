// Name-keyed packs for the tests: an owning holder, an opener that fails the
// test with the pack's own message, pack files written by name, and a VRAM
// of distinct pixels with the reference hash of its rectangles.
#pragma once

#include <gtest/gtest.h>

#include <cstdio>
#include <memory>
#include <string>
#include <vector>

#include <xxhash.h>

#include "enhance/duck_texture_pack.h"
#include "tests/support/scratch_dir.h"

namespace duck_pack_test {

struct PackDeleter {
    void operator()(DuckTexturePack* p) const { duck_texture_pack_destroy(p); }
};
using Pack = std::unique_ptr<DuckTexturePack, PackDeleter>;

inline Pack open(const std::string& root)
{
    DuckTexturePack* pack = nullptr;
    char error[256];
    EXPECT_EQ(duck_texture_pack_create(root.c_str(), &pack, error, sizeof error), 1) << root << ": " << error;
    return Pack(pack);
}

inline void write_text(const std::filesystem::path& p, const std::string& text)
{
    kv_test::write_file(p, std::vector<uint8_t>(text.begin(), text.end()));
}

inline DuckTexturePackInfo info(DuckTexturePack* pack)
{
    DuckTexturePackInfo i{};
    duck_texture_pack_get_info(pack, &i);
    return i;
}

// Valid stems: an upload of a 64 x 32 P4 source and a texture page.
inline const std::string k_upload_stem = "texupload-P4-0123456789ABCDEF-FEDCBA9876543210-64x32-0-0-256x32-P0-15";
inline const std::string k_page_stem = "texpage-C16-00000000DEADBEEF-256x256-0-0-256x256";

// The 16 upper-case hexadecimal digits a file name holds.
inline std::string hex(uint64_t v)
{
    char b[17];
    std::snprintf(b, sizeof b, "%016llX", static_cast<unsigned long long>(v));
    return b;
}

constexpr uint64_t k_words = 1024 * 512;

struct Vram {
    std::vector<uint16_t> words = std::vector<uint16_t>(k_words);
    Vram()
    {
        for (size_t i = 0; i < words.size(); i++)
            words[i] = uint16_t(i * 2654435761u >> 7);
    }
    // XXH3 of the rectangle's halfwords, little-endian, rows in order.
    uint64_t hash(uint32_t x, uint32_t y, uint32_t w, uint32_t h) const
    {
        std::vector<uint8_t> bytes;
        for (uint32_t row = y; row < y + h; row++)
            for (uint32_t col = x; col < x + w; col++) {
                bytes.push_back(uint8_t(words[row * 1024 + col]));
                bytes.push_back(uint8_t(words[row * 1024 + col] >> 8));
            }
        return XXH3_64bits(bytes.data(), bytes.size());
    }
};

}  // namespace duck_pack_test
