// The shared environment on Linux: the C library's setenv and getenv under
// one mutex.
#include "platform/host_env.h"

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <mutex>

// One mutex guards setting a variable, copying one out and merging the environment into a child's
// block. Values leave as copies made under the lock, so no caller holds a pointer into storage
// that a later setenv may change.
extern char** environ;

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

std::vector<std::string> host_env_block(const std::vector<std::pair<std::string, std::string>>& set)
{
    std::vector<std::string> block;
    {
        const std::lock_guard<std::mutex> lock(s_env_lock);
        for (char** e = environ; e && *e; e++) {
            bool replaced = false;
            for (const auto& [name, value] : set) {
                const std::size_t n = name.size();
                // The '=' test makes the match cover the whole name: for a set entry PATH,
                // "PATHEXT=x" agrees in four characters but has 'E' at index 4, so it is kept.
                if (std::strncmp(*e, name.c_str(), n) == 0 && (*e)[n] == '=') {
                    replaced = true;
                    break;
                }
            }
            if (!replaced)
                block.emplace_back(*e);
        }
    }
    for (const auto& [name, value] : set)
        block.push_back(name + "=" + value);
    return block;
}

}  // namespace KestravinV4
