// Host path rules for Linux: only a leading '/' makes a path absolute.
#include "platform/host_path.h"

namespace KestravinV4 {

bool host_path_is_absolute(const std::filesystem::path& p)
{
    const auto& s = p.native();
    return !s.empty() && s[0] == '/';
}

}  // namespace KestravinV4
