// Where debug commands write: every file a client names lands in the
// "debug" folder below the working directory. A request is outside input,
// so an absolute path or a ".." component, which could reach any file the
// process may write, is refused.
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <system_error>

#include "debug/debug_hooks.h"

extern "C" const char* debug_output_path(const char* requested, char* out, size_t size)
{
    static const char k_refused[] = "output path must stay inside the debug folder (relative, no '..')";
    if (!requested || !*requested || !out || size == 0)
        return "output path missing";
    if (requested[0] == '/')
        return k_refused;
    for (const char* p = requested; *p;) {
        const char* end = std::strchr(p, '/');
        const size_t n = end ? static_cast<size_t>(end - p) : std::strlen(p);
        if (n == 2 && p[0] == '.' && p[1] == '.')
            return k_refused;
        p += n + (end ? 1 : 0);
    }
    const int n = std::snprintf(out, size, "debug/%s", requested);
    if (n < 0 || static_cast<size_t>(n) >= size)
        return "output path too long";
    std::error_code ec;
    std::filesystem::create_directories(std::filesystem::path(out).parent_path(), ec);
    if (ec)
        return "cannot create the debug folder";
    return nullptr;
}
