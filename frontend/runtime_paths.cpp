// Runtime file paths: the executable's directory and the searches anchored
// on it.
#include "frontend/runtime_paths.h"

#include <algorithm>
#include <cstdlib>
#include <fstream>
#include <string>
#include <system_error>

#include "config/config.h"
#include "platform/host_path.h"

namespace fs = std::filesystem;

// Longest executable file name taken from the host; a longer one counts as
// unavailable and the fallbacks below decide.
static constexpr size_t k_exe_path_max_chars = 1040;

// Uses the error_code form so that an unreadable path gives false instead of throwing. Links are
// followed, so a link whose target is gone counts as not existing.
static bool path_exists(const fs::path& p)
{
    std::error_code ec;
    fs::file_status st = fs::status(p, ec);
    return !ec && fs::status_known(st) && st.type() != fs::file_type::not_found;
}

// Absolute form of p, or empty when the library cannot make one.
static fs::path absolute_or_empty(const fs::path& p)
{
    if (KestravinV4::host_path_is_absolute(p))
        return p;
    std::error_code ec;
    fs::path a = fs::absolute(p, ec);
    return ec ? fs::path() : a;
}

fs::path exe_dir_from_argv(const char* argv0)
{
    fs::path dir = KestravinV4::host_executable_path(k_exe_path_max_chars).parent_path();
    if (dir.empty()) {
        const char* appimage = std::getenv("APPIMAGE");
        // An empty variable counts as unset. The path is made absolute before its parent is taken,
        // here and for argv0: a bare "game" has an empty parent, but in /opt/x it becomes
        // /opt/x/game and gives /opt/x.
        if (appimage && *appimage)
            dir = absolute_or_empty(fs::path(appimage)).parent_path();
    }
    if (dir.empty() && argv0 && *argv0)
        dir = absolute_or_empty(fs::path(argv0)).parent_path();
    return dir.empty() ? fs::path(".") : dir;
}

namespace KestravinV4 {

fs::path host_resolve(const fs::path& base, const fs::path& p)
{
    fs::path r = host_path_is_absolute(p) ? p : base / p;
    // Still relative when base is, as with the "." that exe_dir_from_argv falls back to.
    return host_path_is_absolute(r) ? r : fs::absolute(r);
}

}  // namespace KestravinV4

fs::path anchor_on_exe_dir(const char* argv0, const fs::path& p)
{
    // Joining an empty path would give the directory itself, and an unset path would then look
    // like a real one.
    if (p.empty())
        return {};
    return KestravinV4::host_resolve(exe_dir_from_argv(argv0), p);
}

fs::path find_upward(const fs::path& start, const fs::path& rel)
{
    // The climb needs an absolute path: the parents of a relative one run out before the root.
    fs::path dir = absolute_or_empty(start);
    if (dir.empty()) {
        std::error_code ec;
        dir = fs::current_path(ec);
    }
    std::error_code ec;
    if (!fs::is_directory(dir, ec))
        dir = dir.parent_path();
    // From /a/b this tests /a/b, /a, then /. The root is its own parent, which ends the loop. The
    // result is the directory alone, so the caller joins rel to it again.
    for (;;) {
        if (path_exists(dir / rel))
            return dir;
        fs::path parent = dir.parent_path();
        if (parent.empty() || parent == dir)
            return {};
        dir = parent;
    }
}

fs::path resolve_existing_runtime_path(const char* text, const char* argv0)
{
    if (!text || !*text)
        return {};
    fs::path p(text);
    if (path_exists(p)) {
        fs::path a = absolute_or_empty(p);
        return a.empty() ? p : a;
    }
    if (KestravinV4::host_path_is_absolute(p))
        return {};
    fs::path exe_dir = exe_dir_from_argv(argv0);
    if (path_exists(exe_dir / p))
        return absolute_or_empty(exe_dir / p);
    fs::path found = find_upward(exe_dir, p);
    return found.empty() ? fs::path() : absolute_or_empty(found / p);
}

fs::path sidecar_cfg_path(const char* argv0, const char* name) { return exe_dir_from_argv(argv0) / name; }

fs::path read_cached_path(const char* argv0, const char* name)
{
    std::ifstream f(sidecar_cfg_path(argv0, name));
    if (!f)
        return {};
    std::string line;
    std::getline(f, line);
    // getline already drops the LF, but a file with CRLF endings leaves a CR that would become
    // part of the file name.
    while (!line.empty() && (line.back() == '\r' || line.back() == '\n'))
        line.pop_back();
    if (line.empty())
        return {};
    // Undoes the relative form write_cached_path stores: "discs/a.cue" becomes that file under the
    // executable's present directory, so the entry survives moving the whole folder.
    return anchor_on_exe_dir(argv0, fs::path(line));
}

void write_cached_path(const char* argv0, const char* name, const fs::path& p)
{
    std::ofstream f(sidecar_cfg_path(argv0, name), std::ios::trunc);
    if (!f)
        return;
    std::string text = KestravinV4::relative_to_folder(p, exe_dir_from_argv(argv0)).string();
    std::replace(text.begin(), text.end(), '\\', '/');
    f << text << '\n';
}
