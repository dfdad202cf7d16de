// What the fuzz targets share. Parsers that take a path read it from a
// memory file: each input is copied into an anonymous in-memory file, seen
// through a fixed name in the process's own scratch folder, so no execution
// writes anything to disk and the readers open exactly what the product
// would open.
#pragma once

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <string>
#include <vector>

namespace kv_fuzz {

// The process's scratch folder, made on first use and removed at exit.
const std::filesystem::path& scratch_dir();

class MemFile {
public:
    // `name` is the file's name inside scratch_dir(); its extension is what
    // readers that choose by extension see.
    explicit MemFile(const std::string& name);
    MemFile(const MemFile&) = delete;
    MemFile& operator=(const MemFile&) = delete;

    const std::string& path() const { return path_; }
    // Replaces the whole content.
    void set(const uint8_t* data, size_t size);
    void set(const std::vector<uint8_t>& bytes) { set(bytes.data(), bytes.size()); }

private:
    int fd_ = -1;
    std::string path_;
};

// A raw 2352-byte data sector at lba around 2048 bytes of user data
// (shorter data is padded with zeros): sync, the header's BCD address and
// mode, the Form 1 subheader for mode 2. Error-correction bytes stay zero;
// nothing here checks them.
void append_raw_sector(std::vector<uint8_t>& out, uint32_t lba, int mode, const uint8_t* data, size_t size);

}  // namespace kv_fuzz
