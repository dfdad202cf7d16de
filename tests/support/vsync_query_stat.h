// One counter of the VSync-query shortcut's statistics, read from its JSON
// (~0 when the key is missing).
#pragma once

#include <cstdint>
#include <cstdlib>
#include <string>

#include "runtime/core/psx_vsync_query.h"

namespace support {

inline uint64_t vsync_query_stat(const char* key)
{
    char json[512];
    psx_vsync_query_hle_stats_json(json, sizeof json);
    const std::string s(json), k = std::string("\"") + key + "\":";
    const size_t at = s.find(k);
    return at == std::string::npos ? ~0ull : std::strtoull(s.c_str() + at + k.size(), nullptr, 10);
}

}  // namespace support
