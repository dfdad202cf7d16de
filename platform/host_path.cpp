// Host path rules for Linux: only a leading '/' makes a path absolute.
#include "platform/host_path.h"

#include <cctype>
#include <system_error>

namespace KestravinV4 {

namespace fs = std::filesystem;

// Answers path questions and finds a BIOS image when the given path is not an existing file.
// resolve_bios_rom reduces the path to a model token, then bios_in_folder scans the path's folder
// and after it the "bios" folder, with bios_name_matches comparing tokens.
bool host_path_is_absolute(const fs::path& p)
{
    const auto& s = p.native();
    return !s.empty() && s[0] == '/';
}

fs::path host_executable_path(size_t max_chars)
{
    std::error_code ec;
    fs::path p = fs::read_symlink("/proc/self/exe", ec);
    if (ec || p.native().size() >= max_chars)
        return {};
    return p;
}

// ---- BIOS images under similar names ------------------------------------------------

namespace {

bool exists_on_disk(const fs::path& p)
{
    std::error_code ec;
    const fs::file_status st = fs::status(p, ec);
    return !ec && fs::status_known(st) && st.type() != fs::file_type::not_found;
}

// The first regular file of dir, in listing order, named for token.
fs::path bios_in_folder(const fs::path& dir, const std::string& token)
{
    std::error_code ec;
    if (!fs::is_directory(dir, ec))
        return {};
    fs::directory_iterator it(dir, ec), end;
    // An entry whose type cannot be read sets only fe and is passed over; a failure of the listing
    // itself sets ec and ends the scan.
    for (; !ec && it != end; it.increment(ec)) {
        std::error_code fe;
        if (it->is_regular_file(fe) && bios_name_matches(it->path(), token))
            return dir / it->path().filename();
    }
    return {};
}

}  // namespace

std::string bios_model_token(const fs::path& p)
{
    std::string stem = p.stem().string();
    // Only the last hyphen counts: "a-b-1001.bin" gives "1001". A stem ending in a hyphen gives an
    // empty token, which bios_name_matches refuses.
    const size_t dash = stem.rfind('-');
    if (dash != std::string::npos)
        stem = stem.substr(dash + 1);
    for (char& c : stem)
        c = char(std::toupper(static_cast<unsigned char>(c)));
    return stem;
}

bool bios_name_matches(const fs::path& p, const std::string& token)
{
    if (token.empty())
        return false;
    std::string ext = p.extension().string();
    for (char& c : ext)
        c = char(std::tolower(static_cast<unsigned char>(c)));
    return (ext == ".bin" || ext == ".rom") && bios_model_token(p) == token;
}

fs::path resolve_bios_rom(const fs::path& p)
{
    std::error_code ec;
    // A folder at p does not count as an image, so it goes on to the search too.
    if (p.empty() || (exists_on_disk(p) && !fs::is_directory(p, ec)))
        return p;
    const std::string token = bios_model_token(p);
    fs::path found = bios_in_folder(p.parent_path(), token);
    if (found.empty())
        found = bios_in_folder(p.parent_path() / "bios", token);
    return found.empty() ? p : found;
}

}  // namespace KestravinV4
