// Host path rules for Linux: only a leading '/' makes a path absolute.
#include "platform/host_path.h"

#include <system_error>

namespace KestravinV4 {

bool host_path_is_absolute(const std::filesystem::path& p)
{
    const auto& s = p.native();
    return !s.empty() && s[0] == '/';
}

std::filesystem::path host_executable_path(size_t max_chars)
{
    std::error_code ec;
    std::filesystem::path p = std::filesystem::read_symlink("/proc/self/exe", ec);
    if (ec || p.native().size() >= max_chars)
        return {};
    return p;
}

}  // namespace KestravinV4
