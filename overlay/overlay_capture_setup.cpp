// The overlay pipeline's set-up at start (see overlay_capture_setup.h).
//
// The environment files, the capture root, the game id and the files of the
// project folder are the player's or the title's input: the game id must
// name one directory, environment files are searched no higher than the
// project root or the home directory, and every path of the default
// command line is quoted for the shell it runs through. A command the user
// configured (game.toml or PSX_OVERLAY_AUTOCOMPILE_CMD) is taken as
// written: running it is its purpose.
#include "overlay/overlay_capture_setup.h"

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <stdexcept>
#include <string>
#include <system_error>

#include "mods/launch_timing.h"
#include "overlay/autocompile.h"
#include "overlay/overlay_backend.h"
#include "overlay/overlay_cache.h"
#include "overlay/overlay_capture.h"
#include "overlay/overlay_loader.h"
#include "platform/host_path.h"
#include "runtime/core/psx_translated.h"

namespace fs = std::filesystem;

namespace kv_overlay {
namespace {

// Turns the player's and title's settings into a configured overlay pipeline: it settles the
// capture file, sets up history and the loader, picks a back end with its command line, and starts
// the code provider. prepare_overlay_cache drives the sequence, and the helpers above it each
// resolve one input. The capture path comes from the environment, then from environment files,
// then from a default beside the executable. It has to be final before the command is built,
// because the command names that file.
constexpr int k_env_file_levels = 8;
constexpr char k_captures_key[] = "PSX_OVERLAY_CAPTURES";
constexpr char k_root_key[] = "PSX_OVERLAY_CAPTURE_ROOT";
constexpr char k_capture_name[] = "overlay_captures.json";

// An unset variable and an empty one look the same to the callers.
std::string env_text(const char* name)
{
    const char* v = std::getenv(name);
    return v ? v : "";
}

std::string trim(const std::string& s)
{
    const char* ws = " \t\r\n\f\v";
    const size_t a = s.find_first_not_of(ws);
    // Text of whitespace alone ends here; substr would throw on npos.
    if (a == std::string::npos)
        return "";
    return s.substr(a, s.find_last_not_of(ws) - a + 1);
}

// An absolute value ignores the base.
fs::path resolve_on(const fs::path& base, const std::string& value)
{
    const fs::path p(value);
    return KestravinV4::host_path_is_absolute(p) ? p : base / p;
}

// The two keys of one environment file; false when it cannot be read.
bool read_env_file(const fs::path& file, std::string& captures, std::string& root)
{
    std::ifstream in(file);
    if (!in)
        return false;
    for (std::string line; std::getline(in, line);) {
        line = trim(line);
        if (line.empty() || line[0] == '#')
            continue;
        // Only the first '=' splits, so a value may contain more of them.
        const size_t eq = line.find('=');
        if (eq == std::string::npos)
            continue;
        const std::string key = trim(line.substr(0, eq));
        std::string value = trim(line.substr(eq + 1));
        // One matching pair of quotes is removed after trimming, so blanks inside them survive.
        // The size check keeps a lone quote character from underflowing the length.
        if (value.size() >= 2 && (value[0] == '"' || value[0] == '\'') && value.back() == value[0])
            value = value.substr(1, value.size() - 2);
        // When a key is repeated in one file, its last line wins, even if that line is empty.
        if (key == k_captures_key)
            captures = value;
        else if (key == k_root_key)
            root = value;
    }
    // Reaching the end of the file sets the fail bit, so only a real read error counts as failure
    // here.
    return !in.bad();
}

// Works on the text of the path without resolving symbolic links; if the current directory cannot
// be obtained, the path is normalised as given.
fs::path absolute_normal(const fs::path& p)
{
    std::error_code ec;
    fs::path a = fs::absolute(p, ec);
    return (ec ? p : a).lexically_normal();
}

bool same_dir(const fs::path& a, const fs::path& b)
{
    // An unset project root or home directory is empty and must match nothing, so it does not end
    // the upward walk.
    if (a.empty() || b.empty())
        return false;
    fs::path x = a, y = b;
    // "/a/b/" and "/a/b" are one directory.
    if (!x.has_filename())
        x = x.parent_path();
    if (!y.has_filename())
        y = y.parent_path();
    return x == y;
}

// The environment files in search order: the project root's two, then the
// executable's directory and its parents, up to eight directories and no
// higher than the project root or the home directory.
std::vector<fs::path> env_files(const fs::path& project_root, const fs::path& exe_dir)
{
    std::vector<fs::path> files;
    if (!project_root.empty()) {
        // The project root offers both file names; the walk from the executable looks for
        // .kestravin.env alone.
        files.push_back(project_root / ".kestravin.env");
        files.push_back(project_root / ".env");
    }
    const fs::path root = project_root.empty() ? fs::path() : absolute_normal(project_root);
    const std::string home_text = env_text("HOME");
    const fs::path home = home_text.empty() ? fs::path() : absolute_normal(home_text);
    fs::path dir = absolute_normal(exe_dir);
    for (int level = 0; level < k_env_file_levels; level++) {
        files.push_back(dir / ".kestravin.env");
        // Tested after the push, so the boundary directory's own file is still searched. With the
        // executable in /p/bin and the root /p, the walk adds /p/bin and /p, then stops.
        if (same_dir(dir, root) || same_dir(dir, home))
            break;
        // A path ending in a slash has no filename, and its first parent is the same directory:
        // "/a/b/" gives "/a/b", then "/a". At "/" the parent equals the directory, which ends the
        // walk.
        fs::path up = dir.has_filename() ? dir.parent_path() : dir.parent_path().parent_path();
        if (up.empty() || up == dir)
            break;
        dir = up;
    }
    return files;
}

// c_str() stops at the first zero byte, so without the search only the part before it would be
// checked while the paths use the whole id.
bool game_id_usable(const std::string& id)
{
    return id.find('\0') == std::string::npos && cache_game_id_valid(id.c_str());
}

// The first line of compiler.txt, when it names an existing file.
std::string gcc_from_compiler_txt(const fs::path& toolchain)
{
    std::ifstream in(toolchain / "compiler.txt");
    std::string line;
    if (!in || !std::getline(in, line))
        return "";
    // Trailing blanks and a carriage return from a CRLF file would otherwise become part of the
    // file name.
    while (!line.empty() && (line.back() == ' ' || line.back() == '\r' || line.back() == '\n'))
        line.pop_back();
    std::error_code ec;
    // The error_code overload turns a failed lookup into false instead of an exception, and the
    // caller then goes on without a gcc path.
    return !line.empty() && fs::is_regular_file(line, ec) ? line : "";
}

}  // namespace

// Inside single quotes a POSIX shell expands nothing, so the quote itself is the one character
// needing care: it's becomes 'it'\''s', which closes the string, adds an escaped quote and reopens
// it.
std::string quote_path_argument(const std::string& text)
{
    std::string out = "'";
    for (char c : text) {
        if (c == '\'')
            out += "'\\''";
        else
            out += c;
    }
    return out + "'";
}

// Either variable in the process environment rules out the files entirely, and relative values
// then start from the project root. The id is joined as it stands, so the caller must have checked
// it.
fs::path resolve_overlay_capture_path(const fs::path& project_root, const fs::path& exe_dir,
                                      const std::string& game_id)
{
    std::string captures = env_text(k_captures_key), root = env_text(k_root_key);
    fs::path base = project_root;
    if (captures.empty() && root.empty()) {
        for (const fs::path& file : env_files(project_root, exe_dir)) {
            std::string c, r;
            if (!read_env_file(file, c, r))
                continue;  // missing or unreadable: the next one
            // A file that sets neither key does not end the search.
            if (c.empty() && r.empty())
                continue;
            // Both values come from the same file, never mixed across files, and relative ones
            // start from that file's directory.
            captures = c;
            root = r;
            base = file.parent_path();
            break;
        }
    }
    // A capture file named outright beats a root. With only the root /data and the id GAME-1, the
    // result is /data/GAME-1/overlay_captures.json.
    if (!captures.empty())
        return resolve_on(base, captures);
    if (!root.empty())
        return resolve_on(base, root) / game_id / k_capture_name;
    return exe_dir / k_capture_name;
}

// The compiler name is appended unquoted, unlike the paths, so it must be a plain word; the
// callers here pass "gcc" or "tcc".
std::string build_autocompile_command(const char* compiler, const fs::path& toolchain_dir, const fs::path& exe_dir,
                                      const std::string& capture_file, const fs::path& game_toml,
                                      const std::string& gcc_path)
{
    const std::string name = compiler ? compiler : "gcc";
    std::string cmd = quote_path_argument((toolchain_dir / "python" / "python3").string());
    cmd += " " + quote_path_argument((toolchain_dir / "compile_overlays.py").string());
    cmd += " --captures " + quote_path_argument(capture_file);
    cmd += " --game-toml " + quote_path_argument(game_toml.empty() ? std::string("game.toml") : game_toml.string());
    cmd += " --recompiler " + quote_path_argument((toolchain_dir / "kestravin-game").string());
    cmd += " --runtime-include " + quote_path_argument((toolchain_dir / "include").string());
    cmd += " --project-root " + quote_path_argument(toolchain_dir.string());
    cmd += " --out-dir " + quote_path_argument((exe_dir / "cache").string());
    // Read while the command is built, so the mode must be settled before the set-up runs.
    if (g_psx_cps_mode)
        cmd += " --cps";
    cmd += " --compiler " + name;
    // Without a known gcc path the option is left out, and the choice of gcc is left to the
    // script.
    if (name == "gcc" && !gcc_path.empty())
        cmd += " --gcc " + quote_path_argument(gcc_path);
    if (name == "tcc")
        cmd += " --tcc " + quote_path_argument((toolchain_dir / "tcc" / "tcc").string());
    return cmd;
}

// Throws when the game id is unusable or no capture path is accepted; other problems are reported
// or fall back, and the set-up continues.
void prepare_overlay_cache(const OverlaySetupInputs& in)
{
    KestravinV4::HostLaunchTimingScope timing(KestravinV4::k_launch_stage_overlay_worker);
    // Checked before a directory is created or a path built, because the id becomes a directory
    // name in both the capture path and the cache.
    if (!game_id_usable(in.game_id))
        throw std::runtime_error("overlay cache game id is not one directory name");
    const std::string cache_root = (in.exe_dir / "cache").string();
    const fs::path fallback = in.exe_dir / k_capture_name;

    // The capture file.
    fs::path capture = resolve_overlay_capture_path(in.project_root, in.exe_dir, in.game_id);
    {
        std::error_code ec;
        const fs::path dir = capture.parent_path();
        // A bare file name has no parent, and there is nothing to create for it.
        if (!dir.empty())
            fs::create_directories(dir, ec);
        if (ec) {
            std::fprintf(stderr, "kestravin: cannot create overlay capture store %s: %s\n", dir.string().c_str(),
                         ec.message().c_str());
            capture = fallback;
        } else {
            capture = capture.lexically_normal();
        }
    }
    // A path of 768 characters or more is refused, while 767 still fits. The file beside the
    // executable is tried next, and the set-up gives up only if that fails as well.
    if (!overlay_capture_set_path(capture.string().c_str())) {
        capture = fallback;
        if (!overlay_capture_set_path(capture.string().c_str()))
            throw std::runtime_error("overlay capture path exceeds runtime limit");
    }
    // Taken after both fallbacks, so the command and the cache paths name the file the store
    // really writes.
    const std::string capture_file = capture.string();
    overlay_capture_set_enabled(1);
    std::printf("kestravin: additive overlay capture store = %s (+ .d history)\n", capture_file.c_str());

    // History, the loader and the block list.
    std::string history_dir;
    if (in.capture_history && !in.capture_persist_dir.empty()) {
        const fs::path dir = resolve_on(in.project_root, in.capture_persist_dir);
        std::error_code ec;
        // If the directory cannot be made, history_dir stays empty: history remains on, but
        // without the immutable copies.
        fs::create_directories(dir, ec);
        if (ec)
            std::fprintf(stderr, "kestravin: cannot create overlay capture history %s: %s\n", dir.string().c_str(),
                         ec.message().c_str());
        else
            history_dir = dir.string();
    }
    overlay_capture_configure_history(in.capture_history ? 1 : 0, history_dir.empty() ? nullptr : history_dir.c_str(),
                                      in.game_id.c_str());
    overlay_loader_init(cache_root.c_str(), in.game_id.c_str(), in.config_hash);
    for (uint32_t addr : in.native_block)
        overlay_loader_native_block_add(addr);
    if (!in.native_block.empty())
        std::printf("kestravin: overlay native blocklist seeded with %zu entr%s\n", in.native_block.size(),
                    in.native_block.size() == 1 ? "y" : "ies");
    // Off until a command has been configured further down, since captures for a compile run are
    // of no use without one.
    overlay_autocapture_set_enabled(0);

    // The toolchain and the back end.
    const fs::path toolchain = in.exe_dir / "overlay_toolchain";
    std::error_code ec;
    const bool toolchain_present = fs::exists(toolchain / "python" / "python3", ec);
    const std::string gcc_path = gcc_from_compiler_txt(toolchain);
    // Two things are needed: a command to run, bundled or configured, and a compiler, found by the
    // toolchain check or named in compiler.txt. A bundled toolchain with neither compiler source
    // counts as no gcc.
    const bool gcc_available =
        (toolchain_present || in.has_gcc_command) && (autocompile_toolchain_available() || !gcc_path.empty());
    const char* backend = in.backend.empty() ? nullptr : in.backend.c_str();
    const uint32_t id = overlay_backend_resolve(backend, gcc_available ? 1 : 0);
    std::string command;
    if (id == OVERLAY_BACKEND_TCC) {
        // A configured command wins over the bundled toolchain. On the tcc tier a configured gcc
        // command is not considered, and with neither source the command stays empty.
        if (in.has_tcc_command) {
            command = in.tcc_command;
        } else if (toolchain_present) {
            command = build_autocompile_command("tcc", toolchain, in.exe_dir, capture_file, in.game_toml, gcc_path);
            std::printf("kestravin: tcc tier using bundled toolchain (%s)\n", toolchain.string().c_str());
        } else {
            std::printf("kestravin: tcc tier active but no bundled toolchain at %s (overlay gaps -> interpreter)\n",
                        toolchain.string().c_str());
        }
    } else if (in.has_gcc_command) {
        command = in.gcc_command;
    } else if (toolchain_present) {
        command = build_autocompile_command("gcc", toolchain, in.exe_dir, capture_file, in.game_toml, gcc_path);
        std::printf("kestravin: gcc tier using bundled toolchain (%s) with %s\n", toolchain.string().c_str(),
                    gcc_path.empty() ? "gcc from PATH" : gcc_path.c_str());
    }
    const std::string env_command = env_text("PSX_OVERLAY_AUTOCOMPILE_CMD");
    // Replaces whatever was chosen above, on either tier, and can supply a command where there was
    // none.
    if (!env_command.empty()) {
        command = env_command;
        std::printf("kestravin: overlay autocompile command overridden by environment\n");
    }
    const std::string off = env_text("PSX_OVERLAY_AUTOCOMPILE_OFF");
    // Only the first character counts: "1" or "yes" switches autocompile off, while an empty value
    // or one starting with '0' leaves it on. This also overrides a command from the environment.
    if (!off.empty() && off[0] != '0') {
        std::printf("kestravin: overlay autocompile disabled by environment\n");
    } else if (!command.empty()) {
        autocompile_set_cache_paths(cache_root.c_str(), capture_file.c_str());
        std::string cwd = in.project_root.string();
        // The project root is the working directory unless the environment names another.
        if (const std::string c = env_text("PSX_OVERLAY_AUTOCOMPILE_CWD"); !c.empty())
            cwd = c;
        autocompile_configure(command.c_str(), cwd.c_str());
        overlay_autocapture_set_enabled(1);
        std::printf("kestravin: overlay autocompile enabled (%s); cache=%s; captures=%s\n", overlay_backend_name(id),
                    cache_root.c_str(), capture_file.c_str());
    }
    // Runs even without a command or with autocompile off, and with the same two inputs as
    // overlay_backend_resolve above, so both decide from the same facts.
    code_provider_init(backend, gcc_available ? 1 : 0);
    // Reached only when nothing threw, so an aborted set-up is not marked as successful.
    timing.set_ok(true);
}

}  // namespace kv_overlay
