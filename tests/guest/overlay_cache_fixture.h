// An overlay cache with one library in it, as the toolchain publishes one:
// the library copied under its cache name into the gcc tier's directory,
// beside a manifest of one function whose CRC is that of the function's
// bytes in RAM now (so call it with the program loaded).
#pragma once

#include <cstdio>
#include <filesystem>
#include <string>
#include <vector>

#include "overlay/overlay_abi.h"
#include "runtime/cdrom/cdrom.h"
#include "runtime/core/psx_memory.h"
#include "tests/support/scratch_dir.h"

namespace kv_test {

// The gcc tier's directory of game's cache below root for config hash.
inline std::filesystem::path overlay_cache_dir(const std::filesystem::path& root, const char* game, uint32_t hash)
{
    char tag[64];
    std::snprintf(tag, sizeof tag, "cg%u_%08x_gc%08x_f%u", OVERLAY_CODEGEN_VERSION, OVERLAY_CODEGEN_HASH, hash,
                  OVERLAY_CACHE_FORMAT);
    return root / game / "gcc" / "linux-x64" / tag;
}

// Places library as the one library of region (a physical address) that
// holds the function [fn, end); its path.
inline std::filesystem::path overlay_cache_put(const std::filesystem::path& dir, const char* library, uint32_t region,
                                               uint32_t fn, uint32_t end)
{
    const uint32_t crc = crc32_compute(g_psx_ram + (fn & g_psx_ram_mask), end - fn);
    char stem[32];
    std::snprintf(stem, sizeof stem, "%08X_%08X", region, crc);
    std::filesystem::create_directories(dir);
    const std::filesystem::path so = dir / (std::string(stem) + ".so");
    std::filesystem::copy_file(library, so, std::filesystem::copy_options::overwrite_existing);
    char manifest[160];
    std::snprintf(manifest, sizeof manifest, "# kestravin overlay provenance hosted-v1\nS 80000000\nF %08X %08X\nR %08X %X\n",
                  fn, crc, fn, end - fn);
    const std::string text = manifest;
    write_file(dir / (std::string(stem) + ".ranges"), std::vector<uint8_t>(text.begin(), text.end()));
    return so;
}

}  // namespace kv_test
