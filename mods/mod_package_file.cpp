// Whole-file reads of package files under a size limit, and the test that
// a name given by a package (a manifest's file name, a ZIP entry name) stays
// inside the directory it is joined to.
#include <fstream>
#include <system_error>

#include "mods/mod_package.h"

namespace KestravinV4 {

bool read_file(const std::filesystem::path& file, std::vector<uint8_t>& out, std::string* error) {
    auto fail = [&](std::string text) {
        if (error) *error = std::move(text);
        return false;
    };
    // A directory opens as a stream on Linux and reports a meaningless size.
    std::error_code ec;
    if (std::filesystem::is_directory(file, ec)) return fail("cannot open " + file.string());
    std::ifstream in(file, std::ios::binary | std::ios::ate);
    if (!in) return fail("cannot open " + file.string());
    std::streamoff size = in.tellg();
    if (size < 0) return fail("cannot read " + file.string());
    if (static_cast<uint64_t>(size) > k_mod_file_size_limit) return fail("archive is too large");
    out.resize(static_cast<size_t>(size));
    if (size == 0) return true;
    in.seekg(0);
    in.read(reinterpret_cast<char*>(out.data()), size);
    if (!in || in.gcount() != size) return fail("cannot read " + file.string());
    return true;
}

// The rules work on the name's components rather than on a library's
// normalised path, so that what is accepted does not depend on how a library
// spells the normal form: "." drops out, ".." removes the component before
// it, and what remains must be non-empty, free of "..", and must not end in
// an empty, "." or ".." component (a name for the directory, not a file).
bool safe_archive_name(const std::string& name) {
    if (name.empty() || name.size() > 512) return false;
    if (name[0] == '/' || name[0] == '\\') return false;
    char c0 = name[0];
    bool alpha = (c0 >= 'a' && c0 <= 'z') || (c0 >= 'A' && c0 <= 'Z');
    if (name.size() >= 2 && alpha && name[1] == ':') return false;

    std::vector<std::string> kept;
    std::string last;
    size_t begin = 0;
    while (true) {
        size_t end = name.find('/', begin);
        if (end == std::string::npos) end = name.size();
        last = name.substr(begin, end - begin);
        if (last == "..") {
            if (!kept.empty() && kept.back() != "..") kept.pop_back();
            else kept.push_back(last);
        } else if (!last.empty() && last != ".") {
            kept.push_back(last);
        }
        if (end == name.size()) break;
        begin = end + 1;
    }
    if (last.empty() || last == "." || last == "..") return false;
    for (const std::string& part : kept) {
        if (part == "..") return false;
    }
    return true;
}

}  // namespace KestravinV4
