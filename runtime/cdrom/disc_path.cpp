// Disc path resolution: which file to mount for the file a player chose.
// Disc dumps come as a cue sheet with one .bin per track, and players often
// pick a .bin; mounting the sheet instead keeps the audio tracks. A sheet
// that cannot be mounted falls back to a bare data file beside it, and
// otherwise the note tells the player what is wrong with it.
#include "runtime/cdrom/cdrom.h"

#include "platform/host_path.h"

#include <system_error>

namespace KestravinV4 {
namespace fs = std::filesystem;

namespace {

constexpr const char* k_image_exts[] = {".bin", ".img", ".iso", ".car"};

fs::path absolute_or_self(const fs::path& p)
{
    if (host_path_is_absolute(p))
        return p;
    std::error_code ec;
    fs::path a = fs::absolute(p, ec);
    return ec ? p : a;
}

bool exists_quietly(const fs::path& p)
{
    std::error_code ec;
    return fs::exists(p, ec);
}

bool is_dir_quietly(const fs::path& p)
{
    std::error_code ec;
    return fs::is_directory(p, ec);
}

bool same_file_path(const fs::path& a, const fs::path& b)
{
    if (exists_quietly(a) && exists_quietly(b)) {
        std::error_code ec;
        if (fs::equivalent(a, b, ec) && !ec)
            return true;
    }
    return a.lexically_normal() == b.lexically_normal();
}

bool is_image_ext(const fs::path& p)
{
    for (const char* ext : k_image_exts)
        if (path_has_extension_ci(p, ext))
            return true;
    return false;
}

// Entries of a folder in the order the file system gives them; a folder
// that cannot be listed has none.
std::vector<fs::path> entries_of(const fs::path& dir)
{
    std::vector<fs::path> out;
    std::error_code ec;
    fs::directory_iterator it(dir, ec), end;
    while (!ec && it != end) {
        out.push_back(it->path());
        it.increment(ec);
    }
    return out;
}

fs::path data_file_of(const CueSheet& sheet, const fs::path& otherwise)
{
    const size_t k = sheet.data_file_index();
    return k < sheet.files.size() ? sheet.files[k].path : otherwise;
}

std::string quoted(const std::string& s) { return "\"" + s + "\""; }

// A data file to mount in place of an unusable sheet, or empty.
fs::path fallback_for(const fs::path& cue, const CueSheet& sheet)
{
    const size_t k = sheet.data_file_index();
    if (k < sheet.files.size() && sheet.files[k].binary && sheet.files[k].exists)
        return sheet.files[k].path;
    for (const CueFileRef& f : sheet.files)
        if (f.binary && f.exists)
            return f.path;
    for (const char* ext : k_image_exts) {
        fs::path p = cue;
        p.replace_extension(ext);
        if (exists_quietly(p) && !is_dir_quietly(p))
            return p;
    }
    const fs::path dir = cue.parent_path();
    if (is_dir_quietly(dir))
        for (const fs::path& e : entries_of(dir))
            if (e.stem() == cue.stem() && is_image_ext(e))
                return e;
    return {};
}

std::string unusable_note(const fs::path& cue, const CueSheet& sheet)
{
    const std::string name = quoted(cue.filename().string());
    if (!sheet.opened)
        return "The cue sheet " + name + " could not be read.";
    if (sheet.has_non_binary_file())
        return "The cue sheet " + name +
               " references a non-BINARY track payload (WAVE/MP3), which has no fixed sector geometry and cannot "
               "be mounted.";
    if (sheet.files.empty())
        return "The cue sheet " + name + " names no FILE.";
    std::string note = "The cue sheet " + name + " references files that are not next to it: ";
    bool first = true;
    for (const CueFileRef& f : sheet.files) {
        if (f.exists)
            continue;
        note += (first ? "" : ", ") + quoted(f.name);
        first = false;
    }
    return note + ".";
}

// The usable sheet that names the chosen file: the one of its own name,
// else the first in its folder.
fs::path find_owning_cue(const fs::path& chosen)
{
    auto owns = [&chosen](const fs::path& cue) {
        const CueSheet sheet = parse_cue_sheet(cue);
        if (!sheet.usable())
            return false;
        for (const CueFileRef& f : sheet.files)
            if (same_file_path(f.path, chosen))
                return true;
        return false;
    };
    fs::path own = chosen;
    own.replace_extension(".cue");
    if (exists_quietly(own) && owns(own))
        return own;
    const fs::path dir = chosen.parent_path();
    if (!is_dir_quietly(dir))
        return {};
    for (const fs::path& e : entries_of(dir))
        if (path_has_extension_ci(e, ".cue") && !same_file_path(e, own) && owns(e))
            return e;
    return {};
}

}  // namespace

DiscPathResolution resolve_disc_path(const fs::path& chosen)
{
    DiscPathResolution r;
    if (chosen.empty())
        return r;
    r.input_path = r.mount_path = r.data_path = absolute_or_self(chosen);
    const fs::path& in = r.input_path;

    if (path_has_extension_ci(in, ".cue")) {
        const CueSheet sheet = parse_cue_sheet(in);
        if (sheet.usable()) {
            r.via_cue = true;
            r.data_path = data_file_of(sheet, in);
            return r;
        }
        const fs::path fallback = fallback_for(in, sheet);
        if (fallback.empty()) {
            r.note = unusable_note(in, sheet);
            return r;
        }
        r.mount_path = r.data_path = absolute_or_self(fallback);
        r.bare_fallback = true;
        r.note = "The cue sheet " + quoted(in.filename().string()) +
                 " does not resolve to a usable BINARY payload; falling back to " +
                 quoted(r.mount_path.filename().string()) +
                 ". CD audio tracks described by the cue will not be available.";
        return r;
    }

    if (!is_image_ext(in))
        return r;  // .chd and anything else mount as they are
    const fs::path cue = find_owning_cue(in);
    if (cue.empty())
        return r;
    const CueSheet sheet = parse_cue_sheet(cue);
    r.mount_path = absolute_or_self(cue);
    r.data_path = data_file_of(sheet, in);
    r.via_cue = true;
    r.cue_substituted = true;
    if (sheet.tracks.size() > 1)
        r.note = "Mounting " + quoted(r.mount_path.filename().string()) + " instead of " +
                 quoted(in.filename().string()) + " so the disc's " + std::to_string(sheet.tracks.size()) +
                 " tracks (including CD audio) are available.";
    return r;
}

}  // namespace KestravinV4
