// Text helpers of the input files and replacing one (see input_files.h).
#include "frontend/input/input_files.h"

#include <cctype>
#include <climits>
#include <cstdio>
#include <cstdlib>

#include "platform/file_replace.h"

// Trims, lowercases and reads numbers from text, and reads or replaces whole files; the functions
// share no state and need no order of calls.
std::string_view input_trim(std::string_view s)
{
    size_t a = 0, b = s.size();
    while (a < b && std::isspace(static_cast<unsigned char>(s[a])))
        a++;
    while (b > a && std::isspace(static_cast<unsigned char>(s[b - 1])))
        b--;
    return s.substr(a, b - a);
}

std::string input_lower(std::string_view text)
{
    std::string s(text);
    for (char& c : s)
        c = char(std::tolower(static_cast<unsigned char>(c)));
    return s;
}

int input_leading_number(std::string_view text)
{
    // strtoll needs a terminated string, which a view does not promise.
    const std::string s(text);
    const long long v = std::strtoll(s.c_str(), nullptr, 10);
    // Text without a leading number gives 0, and "99999999999" gives INT_MAX.
    return v < INT_MIN ? INT_MIN : v > INT_MAX ? INT_MAX : int(v);
}

bool input_file_read(const std::string& path, std::string& out)
{
    std::FILE* f = std::fopen(path.c_str(), "rb");
    if (!f)
        return false;
    char buf[4096];
    size_t n;
    // Appends, so anything out already held stays in front of the file's text.
    while ((n = std::fread(buf, 1, sizeof buf, f)) > 0)
        out.append(buf, n);
    std::fclose(f);
    return true;
}

bool input_file_replace(const std::string& path, std::string_view text)
{
    return KestravinV4::host_file_replace(path, text);
}
