// Replacing a file whole. The player's files (settings, memory cards, the
// input maps, the options file, game.toml's controller switches) are never
// rewritten in place: the new bytes go to a temporary file in the same
// folder, are flushed to the disk, and the temporary is renamed over the
// old name, so that a failed or interrupted write leaves the old file whole.
#pragma once

#include <filesystem>
#include <string_view>

namespace KestravinV4 {

// True when path now holds exactly bytes. On any failure (the folder cannot
// take a new file, a write or the flush fails, the rename is refused, as by
// a folder of that name) the temporary is removed, whatever was at path
// stays as it was, and the result is false. The new file's permissions are
// those of a newly created file; two writers of one path each use their own
// temporary, and the last rename wins.
bool host_file_replace(const std::filesystem::path& path, std::string_view bytes);

// Moves the file from to the name to, within one file system, unless
// something is there already: what others publish under a name is never
// replaced. 1 moved; 0 to exists and from stays; -1 any other failure.
int host_file_move_new(const std::filesystem::path& from, const std::filesystem::path& to);

}  // namespace KestravinV4
