/*
 * Each output is written to a temporary file and renamed into place; a split module sends its
 * parts through that same step in order, and the first failed write ends the run before the main
 * file is touched.
 */
#include "tools/translator/output_file.h"

#include <cstdio>
#include <cstdlib>
#include <fstream>

bool write_output_file(const std::string& path, const std::string& data)
{
    std::string tmp = path + ".tmp";
    {
        std::ofstream f(tmp, std::ios::binary | std::ios::trunc);
        if (!f || !f.write(data.data(), (std::streamsize)data.size()) || !f.flush()) {
            std::remove(tmp.c_str());
            return false;
        }
    }
    // The inner scope has ended, so the stream is closed before its file is renamed.
    if (std::rename(tmp.c_str(), path.c_str()) != 0) {
        std::remove(tmp.c_str());
        return false;
    }
    return true;
}

static std::string part_path(const std::string& path, size_t k) { return path + "." + std::to_string(k) + ".c"; }

bool write_module_files(const std::string& path, const std::string& whole, const std::vector<std::string>& parts)
{
    for (size_t k = 0; k < parts.size(); k++)
        if (!write_output_file(part_path(path, k), parts[k]))
            return false;
    // Only the unbroken run of numbers after the last part is a former run's.
    for (size_t k = parts.size();; k++) {
        std::string stale = part_path(path, k);
        if (std::remove(stale.c_str()) != 0)
            break;
    }
    return write_output_file(path, whole);
}

bool parse_split(const char* s, unsigned& n)
{
    char* end = nullptr;
    unsigned long v = std::strtoul(s, &end, 10);
    // Text without digits leaves end at s, and "8x" leaves it on the x; both fail with n
    // unchanged.
    if (end == s || *end != '\0' || v < 1 || v > 256)
        return false;
    n = (unsigned)v;
    return true;
}
