// Builds PS-X EXE images in memory and a scratch directory for the tests
// that need them on disk.
#pragma once

#include "tests/support/scratch_dir.h"

#include <cstdint>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

namespace psx_exe_test {

namespace fs = std::filesystem;

struct ExeLayout {
    uint32_t load = 0x80010000u;
    uint32_t entry = 0x80010000u;
    uint32_t text_size = 4;
    uint32_t stack_base = 0x801FFF00u;
    uint32_t bss_address = 0;
    uint32_t bss_size = 0;
};

inline void put32(std::vector<uint8_t>& v, size_t at, uint32_t w)
{
    for (int b = 0; b < 4; ++b)
        v[at + b] = uint8_t(w >> (8 * b));
}

// Header plus `payload_size` bytes (the header's text size unless given);
// payload bytes are 0xA5 so that a BSS over them is visibly non-zero.
inline std::vector<uint8_t> make_exe(const ExeLayout& l, int64_t payload_size = -1,
                                     uint8_t fill = 0xA5)
{
    const size_t payload = payload_size < 0 ? l.text_size : size_t(payload_size);
    std::vector<uint8_t> v(2048 + payload, fill);
    std::memset(v.data(), 0, 2048);
    std::memcpy(v.data(), "PS-X EXE", 8);
    put32(v, 0x10, l.entry);
    put32(v, 0x18, l.load);
    put32(v, 0x1C, l.text_size);
    put32(v, 0x28, l.bss_address);
    put32(v, 0x2C, l.bss_size);
    put32(v, 0x30, l.stack_base);
    return v;
}

// Scratch directories are named kv_cfg_* for these tests.
struct ScratchDir : kv_test::ScratchDir {
    ScratchDir() : kv_test::ScratchDir("kv_cfg_") {}
};

inline void write_bytes(const fs::path& p, const std::vector<uint8_t>& bytes) { kv_test::write_file(p, bytes); }

inline void write_text(const fs::path& p, const std::string& text)
{
    fs::create_directories(p.parent_path());
    std::ofstream f(p, std::ios::binary | std::ios::trunc);
    f << text;
}

}  // namespace psx_exe_test
