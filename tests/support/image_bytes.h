// The little-endian fields of a stored byte image, for the tests that read
// device snapshots field by field and spoil them one field at a time.
#pragma once

#include <cstddef>
#include <cstdint>
#include <vector>

namespace image_bytes {

// The field of width bytes (at most 4) at offset at.
inline uint32_t le(const std::vector<uint8_t>& b, size_t at, int width)
{
    uint32_t v = 0;
    for (int i = 0; i < width; i++)
        v |= uint32_t(b[at + i]) << (8 * i);
    return v;
}

inline void put_le(std::vector<uint8_t>& b, size_t at, int width, uint32_t v)
{
    for (int i = 0; i < width; i++)
        b[at + i] = uint8_t(v >> (8 * i));
}

}  // namespace image_bytes
