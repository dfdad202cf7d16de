// Runtime file paths: everything the program keeps beside itself (the port
// settings file, the built-in BIOS image, game.toml when it is not given,
// mods) is found from the running executable's directory, never from the
// working directory alone. The functions hold no state and may be called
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
