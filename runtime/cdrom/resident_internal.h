// What the resident packs' files share: the registry, the builder's steps,
// the pack file and the cache folder. Not for callers of resident.h.
#pragma once

#include <cstdint>
#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include "runtime/cdrom/resident.h"

namespace resident {

// One per (title, format), in order of first preparation, never removed.
struct Record {
    std::string title;
    std::string format;
    std::string state;  // empty until the first preparation ends
    std::string error;
    std::string path;   // the pack file, empty while caching is off
    std::unique_ptr<PSXResidentPack> pack;
    double ms = 0;  // the last preparation
};
std::vector<Record>& records();

// Largest data area of a pack (and largest pack file).
constexpr uint64_t k_pack_data_max = uint64_t(1) << 31;

// The index of the blob holding these bytes, added when no blob has them;
// throws "pack size limit" when the data area would pass 2^31 bytes.
uint32_t add_blob(PSXResidentSink* sink, const uint8_t* bytes, uint32_t length);
// Rebuilds lba_index and modified.
void index_lba(PSXResidentPack& pack);
void put32(std::vector<uint8_t>& out, uint32_t v);

// ---- the pack file (resident_file.cpp) ---------------------------------------------
// The cache folder of a title: PSX_RESIDENT_CACHE/title, else the per-user
// cache's title/seamless; empty with *error "no cache directory" when
// neither is set.
std::filesystem::path cache_dir(const std::string& title, std::string* error);
// The pack loaded from path when the file passes every check against key
// and file_count (layout, sizes, the records' digest, every blob's hash);
// null otherwise. Nothing beyond the file's size is allocated.
std::unique_ptr<PSXResidentPack> load_pack(const std::filesystem::path& path, const uint8_t key[32],
                                           uint32_t file_count);
// Writes the pack to a temporary beside path, flushed, and renames it into
// place; false with *error ("cannot write <temporary>" or "cannot publish
// <path>") and no temporary left when that fails.
bool publish_pack(const std::filesystem::path& path, const uint8_t key[32], const PSXResidentPack& pack,
                  std::string* error);
// Removes all but the `keep` newest other packs of format beside path.
void prune(const std::filesystem::path& path, const std::string& format, uint32_t keep);

}  // namespace resident
