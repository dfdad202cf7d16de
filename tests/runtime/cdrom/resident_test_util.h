// What the resident pack tests share.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <string>
#include <vector>

#include "runtime/cdrom/cdrom.h"

// The largest allocation asked of operator new since it was last set to 0
// (largest_new.cpp and replaced_new.cpp replace the global operator new of
// the test program): a cache file must never make the reader ask for more
// than the file holds.
extern size_t g_largest_new;

namespace resident_test {

// SHA-256 of the bytes as 64 lowercase hex digits.
inline std::string sha_hex(const std::vector<uint8_t>& v)
{
    uint8_t d[32];
    psx_sha256_compute(v.data(), v.size(), d);
    char text[65];
    for (int i = 0; i < 32; i++)
        std::snprintf(text + 2 * i, 3, "%02x", d[i]);
    return text;
}

}  // namespace resident_test
