// Host paths: the few path rules that start-up, the cue sheet parser and the
// configuration loaders share. On this host a path is absolute by POSIX
// rules alone (a leading '/'); drive letters and network forms are plain
// relative names here.
#pragma once

#include <filesystem>
#include <string>

namespace KestravinV4 {

// True when `p` begins with '/'. Touches no file system and never fails.
bool host_path_is_absolute(const std::filesystem::path& p);

// The full path of the running executable, from the kernel's record of the
// process; empty when it cannot be read or is longer than max_chars.
std::filesystem::path host_executable_path(size_t max_chars);

// ---- BIOS images under similar names ------------------------------------------------
// The model token of a BIOS file: its stem after the last hyphen, upper-cased
// ("scph1001.bin" SCPH1001, "SCPH-1001.BIN" 1001).
std::string bios_model_token(const std::filesystem::path& p);
// A .bin or .rom file (any case) whose model token is token (not empty).
bool bios_name_matches(const std::filesystem::path& p, const std::string& token);
// p when it is an existing file; else a file with p's model token beside it
// or in its folder's "bios" folder; else p. Never fails.
std::filesystem::path resolve_bios_rom(const std::filesystem::path& p);

}  // namespace KestravinV4
