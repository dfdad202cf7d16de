// Host paths: the few path rules that start-up, the cue sheet parser and the
// configuration loaders share. On this host a path is absolute by POSIX
// rules alone (a leading '/'); drive letters and network forms are plain
// relative names here.
#pragma once

#include <filesystem>

namespace KestravinV4 {

// True when `p` begins with '/'. Touches no file system and never fails.
bool host_path_is_absolute(const std::filesystem::path& p);

// The full path of the running executable, from the kernel's record of the
// process; empty when it cannot be read or is longer than max_chars.
std::filesystem::path host_executable_path(size_t max_chars);

}  // namespace KestravinV4
