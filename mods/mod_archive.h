// A ZIP package archive held in memory, read through libzip but judged by
// the manager's own rules before any entry is expanded: no more than 4096
// entries, stored and deflated entries only, nothing encrypted, every name
// one that stays inside the folder it is extracted to, and at most 256 MiB of
// declared content. Each entry then expands to exactly its declared size and
// checksum or is refused.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

struct zip;

namespace KestravinV4 {

inline constexpr uint32_t k_zip_entry_limit = 4096;
inline constexpr uint64_t k_zip_expanded_limit = 0x10000000;

// One accepted central-directory entry. name has every '\' turned into '/';
// a directory entry keeps its trailing '/'.
struct ZipEntry {
    std::string name;
    uint16_t method = 0;
    uint32_t crc32 = 0;
    uint32_t compressed_size = 0;
    uint32_t uncompressed_size = 0;
    uint32_t local_header_offset = 0;
    bool is_directory = false;
    uint64_t index = 0;  // libzip's index of the entry
};

class ZipArchive {
public:
    ZipArchive() = default;
    ZipArchive(const ZipArchive&) = delete;
    ZipArchive& operator=(const ZipArchive&) = delete;
    ~ZipArchive();

    // Reads the directory of bytes, which must outlive the archive, and
    // checks every entry. False with the first refusal's text.
    bool open(const std::vector<uint8_t>& bytes, std::string* error);
    const std::vector<ZipEntry>& entries() const { return list; }
    // The whole content of a file entry, exactly its declared size with its
    // declared CRC-32.
    bool read_entry(const ZipEntry& entry, std::vector<uint8_t>& content, std::string* error) const;

private:
    zip* archive = nullptr;
    const std::vector<uint8_t>* data = nullptr;
    std::vector<ZipEntry> list;
};

}  // namespace KestravinV4
