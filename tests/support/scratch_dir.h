// A private directory for one test's files, removed with everything in it
// when the test ends, and reading and writing the files in it.
#pragma once

#include <cstdint>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <random>
#include <string>
#include <system_error>
#include <vector>

namespace kv_test {

class ScratchDir {
public:
    // Below base, or the system's temporary folder when base is empty.
    explicit ScratchDir(const std::string& prefix = "kv_", const std::filesystem::path& base = {})
    {
        std::random_device rd;
        path_ = (base.empty() ? std::filesystem::temp_directory_path() : base) /
                (prefix + std::to_string(rd()) + "_" + std::to_string(rd()));
        std::filesystem::create_directories(path_);
    }
    ~ScratchDir()
    {
        std::error_code ec;
        std::filesystem::remove_all(path_, ec);
    }
    ScratchDir(const ScratchDir&) = delete;
    ScratchDir& operator=(const ScratchDir&) = delete;

    std::filesystem::path operator/(const std::string& name) const { return path_ / name; }
    const std::filesystem::path& path() const { return path_; }

private:
    std::filesystem::path path_;
};

// The working directory moved to dir for the life of the object.
class InDir {
public:
    explicit InDir(const std::filesystem::path& dir) : was_(std::filesystem::current_path())
    {
        std::filesystem::current_path(dir);
    }
    ~InDir()
    {
        std::error_code ec;
        std::filesystem::current_path(was_, ec);
    }
    InDir(const InDir&) = delete;
    InDir& operator=(const InDir&) = delete;

private:
    std::filesystem::path was_;
};

// Writes bytes to p, creating its parent directories.
inline void write_file(const std::filesystem::path& p, const std::vector<uint8_t>& bytes)
{
    if (p.has_parent_path())
        std::filesystem::create_directories(p.parent_path());
    std::ofstream f(p, std::ios::binary | std::ios::trunc);
    f.write(reinterpret_cast<const char*>(bytes.data()), std::streamsize(bytes.size()));
}

// The whole content of p; empty when it cannot be read.
inline std::string read_text(const std::filesystem::path& p)
{
    std::ifstream f(p, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(f), std::istreambuf_iterator<char>());
}

// The whole content of p as bytes; empty when it cannot be read.
inline std::vector<uint8_t> read_file(const std::filesystem::path& p)
{
    std::ifstream f(p, std::ios::binary);
    return std::vector<uint8_t>(std::istreambuf_iterator<char>(f), std::istreambuf_iterator<char>());
}

// The number of entries in dir.
inline size_t entry_count(const std::filesystem::path& dir)
{
    return size_t(std::distance(std::filesystem::directory_iterator(dir), std::filesystem::directory_iterator()));
}

}  // namespace kv_test
