// The overlay pipeline's set-up at start, when game.toml switches the
// overlay cache on: where the capture file lives, the capture store and its
// history, the loader on the cache beside the executable, the native-block
// list, the toolchain folder and compiler back end, and the autocompile
// command. Start-up runs it once on a thread of its own and waits for it.
#pragma once

#include <cstdint>
#include <filesystem>
#include <string>
#include <vector>

namespace kv_overlay {

// What start-up hands the set-up, all from the launch's configuration.
struct OverlaySetupInputs {
    std::filesystem::path exe_dir;
    std::filesystem::path project_root;
    std::string game_id;  // one directory name below the cache and capture roots
    bool capture_history = false;
    std::string capture_persist_dir;
    uint32_t config_hash = 0;
    std::vector<uint32_t> native_block;
    std::string backend;               // empty: none
    std::filesystem::path game_toml;   // empty: none
    bool has_gcc_command = false;
    std::string gcc_command;
    bool has_tcc_command = false;
    std::string tcc_command;
};

// Sets the pipeline up. Throws std::runtime_error when no capture path is
// accepted ("overlay capture path exceeds runtime limit") or the game id is
// not one directory name; the loader then stays inactive.
void prepare_overlay_cache(const OverlaySetupInputs& in);

// The capture file from PSX_OVERLAY_CAPTURES or PSX_OVERLAY_CAPTURE_ROOT,
// in the environment or else in the first environment file that sets one,
// relative values resolved against the project root or that file's
// directory; else overlay_captures.json beside the executable.
std::filesystem::path resolve_overlay_capture_path(const std::filesystem::path& project_root,
                                                   const std::filesystem::path& exe_dir, const std::string& game_id);

// The toolchain folder's default command line for compiler "gcc" or "tcc"
// (gcc_path empty: gcc from PATH). Every path is quoted for /bin/sh.
std::string build_autocompile_command(const char* compiler, const std::filesystem::path& toolchain_dir,
                                      const std::filesystem::path& exe_dir, const std::string& capture_file,
                                      const std::filesystem::path& game_toml, const std::string& gcc_path);
// text as one /bin/sh word: in single quotes, each quote inside as '\''.
std::string quote_path_argument(const std::string& text);

}  // namespace kv_overlay
