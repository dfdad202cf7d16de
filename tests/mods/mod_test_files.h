// The files the mods tests write: manifests, state files and payloads.
#pragma once

#include <filesystem>
#include <string>

#include "tests/support/scratch_dir.h"

namespace kv_test {

// Writes text to path as bytes, creating its parent directories.
inline void write_text(const std::filesystem::path& path, const std::string& text)
{
    write_file(path, std::vector<uint8_t>(text.begin(), text.end()));
}

}  // namespace kv_test
