// Helpers shared by the disc image tests: a scratch directory that removes
// itself, file writers, and sectors whose bytes say where they came from.
#pragma once

#include "tests/support/scratch_dir.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

namespace cdrom_test {

namespace fs = std::filesystem;

// Fixture images made by tools/discgen at build time.
inline fs::path fixture(const std::string& name) { return fs::path(KV_CDROM_FIXTURES) / name; }

using kv_test::ScratchDir;
using kv_test::write_file;

inline void write_text(const fs::path& p, const std::string& text)
{
    std::ofstream f(p, std::ios::binary | std::ios::trunc);
    f << text;
}

inline std::vector<uint8_t> read_all(const fs::path& p)
{
    std::ifstream f(p, std::ios::binary);
    return std::vector<uint8_t>(std::istreambuf_iterator<char>(f), {});
}

// Every 4-byte word of a sector's payload holds `tag` | file sector, so a
// read that lands on the wrong sector or the wrong offset is visible.
inline uint32_t tag_of(const uint8_t* p)
{
    return uint32_t(p[0]) | uint32_t(p[1]) << 8 | uint32_t(p[2]) << 16 | uint32_t(p[3]) << 24;
}

inline void put_words(std::vector<uint8_t>& v, size_t at, size_t bytes, uint32_t word)
{
    for (size_t i = 0; i < bytes; i += 4)
        for (int b = 0; b < 4; ++b)
            v[at + i + b] = uint8_t(word >> (8 * b));
}

// `count` cooked sectors tagged tag|sector.
inline std::vector<uint8_t> cooked_sectors(uint32_t count, uint32_t tag)
{
    std::vector<uint8_t> v(size_t(count) * 2048);
    for (uint32_t s = 0; s < count; ++s)
        put_words(v, size_t(s) * 2048, 2048, tag | s);
    return v;
}

// `count` raw sectors: sync pattern (unless `sync` is false), then tag|sector
// words from byte 12 on, so the user data at byte 24 carries the tag too.
inline std::vector<uint8_t> raw_sectors(uint32_t count, uint32_t tag, bool sync = true)
{
    static const uint8_t k[12] = {0, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0};
    std::vector<uint8_t> v(size_t(count) * 2352);
    for (uint32_t s = 0; s < count; ++s) {
        const size_t at = size_t(s) * 2352;
        if (sync)
            std::copy(k, k + 12, v.begin() + at);
        put_words(v, at + 12, 2340, tag | s);
    }
    return v;
}

}  // namespace cdrom_test
