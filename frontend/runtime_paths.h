// Runtime file paths: everything the program keeps beside itself (the port
// settings file, the built-in BIOS image, game.toml when it is not given,
// mods, and disc.cfg and bios.cfg, the one-line files that remember the last
// disc and BIOS the player picked) is found from the running executable's
// directory, never from the working directory alone. The functions hold no state and may be called
// from any thread; the executable's directory is worked out afresh each time.
#pragma once

#include <filesystem>
#include <string>

// The executable's directory: from the kernel's record of the process, else
// the "APPIMAGE" variable's parent, else argv0's parent, else ".". Never empty.
std::filesystem::path exe_dir_from_argv(const char* argv0);

namespace KestravinV4 {

// p when absolute, else base / p; made absolute against the working directory
// when still relative (that step may throw filesystem_error).
std::filesystem::path host_resolve(const std::filesystem::path& base, const std::filesystem::path& p);

}  // namespace KestravinV4

// Empty for an empty p, else host_resolve(exe_dir_from_argv(argv0), p).
std::filesystem::path anchor_on_exe_dir(const char* argv0, const std::filesystem::path& p);

// The first directory, from start upward to the root, in which rel exists
// (start itself when it is a directory, else its parent first); empty when
// none. A path exists here when its status is known and it is not "not found".
std::filesystem::path find_upward(const std::filesystem::path& start, const std::filesystem::path& rel);

// An absolute path to an existing file or directory named by text: as given
// (working directory first), then beside the executable, then in the nearest
// directory above the executable that holds it. Empty when nothing exists or
// the text is null or empty; an absolute text is never searched for.
std::filesystem::path resolve_existing_runtime_path(const char* text, const char* argv0);

// ---- remembered choices (disc.cfg, bios.cfg) -----------------------------------------
// The file name beside the executable.
std::filesystem::path sidecar_cfg_path(const char* argv0, const char* name);
// The path on the file's first line (CR and LF stripped), anchored on the
// executable's directory; empty when the file or its first line is empty or
// missing. Whether that path still exists is the caller's test.
std::filesystem::path read_cached_path(const char* argv0, const char* name);
// Writes p on one line, relative to the executable's directory when it lies
// inside it, with slashes for separators. Silent when the file cannot be
// written.
void write_cached_path(const char* argv0, const char* name, const std::filesystem::path& p);
