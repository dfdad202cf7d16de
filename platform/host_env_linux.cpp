// The shared environment on Linux: the C library's setenv and getenv under
// one mutex.
#include "platform/host_env.h"

#include <cstdio>
#include <cstdlib>
#include <mutex>

namespace KestravinV4 {

namespace {
std::mutex s_env_lock;
}

void host_env_set(const char* name, const char* value)
{
    const std::lock_guard<std::mutex> lock(s_env_lock);
    setenv(name, value, 1);
}

bool host_env_copy(const char* name, char* out, std::size_t size)
{
    const std::lock_guard<std::mutex> lock(s_env_lock);
    const char* v = std::getenv(name);
    if (size > 0)
        std::snprintf(out, size, "%s", v ? v : "");
    return v != nullptr;
}

}  // namespace KestravinV4
