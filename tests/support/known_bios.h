// A "known" user BIOS image for tests: no console BIOS dump is available,
// so a test takes an image of its own (our BIOS, or any 512 KiB) and sets
// its last four bytes, unused by our BIOS, so that the whole image's CRC-32
// is a known dump's. The CRC arithmetic is this file's own, independent of
// the product's.
#pragma once

#include <array>
#include <cstdint>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

namespace kv_test {

inline const std::array<uint32_t, 256>& crc32_table()
{
    static const std::array<uint32_t, 256> t = [] {
        std::array<uint32_t, 256> a{};
        for (uint32_t i = 0; i < 256; i++) {
            uint32_t c = i;
            for (int k = 0; k < 8; k++)
                c = c & 1 ? (c >> 1) ^ 0xEDB88320u : c >> 1;
            a[i] = c;
        }
        return a;
    }();
    return t;
}

inline uint32_t crc32_forward(uint32_t reg, const uint8_t* p, size_t n)
{
    for (size_t i = 0; i < n; i++)
        reg = (reg >> 8) ^ crc32_table()[(reg ^ p[i]) & 0xFFu];
    return reg;
}

// The register before the bytes, from the register after them: every
// table entry has a different top byte, which names the entry used.
inline uint32_t crc32_backward(uint32_t reg, const uint8_t* p, size_t n)
{
    for (size_t i = n; i-- > 0;) {
        uint32_t e = 0;
        while ((crc32_table()[e] >> 24) != (reg >> 24))
            e++;
        reg = ((reg ^ crc32_table()[e]) << 8) | (e ^ p[i]);
    }
    return reg;
}

inline uint32_t crc32_of(const std::vector<uint8_t>& b) { return ~crc32_forward(0xFFFFFFFFu, b.data(), b.size()); }

// Sets the last four bytes of image (at least 4 long) so that its CRC-32 is crc.
inline void forge_crc32(std::vector<uint8_t>& image, uint32_t crc)
{
    const size_t at = image.size() - 4;
    const uint32_t before = crc32_forward(0xFFFFFFFFu, image.data(), at);
    const uint8_t zeros[4] = {};
    const uint32_t w = crc32_backward(~crc, zeros, 4) ^ before;
    for (int k = 0; k < 4; k++)
        image[at + k] = static_cast<uint8_t>(w >> (8 * k));
}

// The file at from, forged to crc, written to to.
inline bool write_known_image(const std::string& from, const std::string& to, uint32_t crc)
{
    std::ifstream in(from, std::ios::binary);
    std::vector<uint8_t> image((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    if (image.size() < 4)
        return false;
    forge_crc32(image, crc);
    std::ofstream out(to, std::ios::binary);
    out.write(reinterpret_cast<const char*>(image.data()), static_cast<std::streamsize>(image.size()));
    return static_cast<bool>(out) && crc32_of(image) == crc;
}

}  // namespace kv_test
