// Replacing a file on Linux: a temporary opened exclusively beside the file,
// written, fsync'ed and renamed over it (rename is atomic within a folder).
// Moving without replacing is renameat2's RENAME_NOREPLACE: the test for the
// name and the move are one step.
#include "platform/file_replace.h"

#include <cerrno>
#include <cstdio>
#include <random>
#include <string>

#include <fcntl.h>
#include <unistd.h>

namespace KestravinV4 {

namespace {

// Names tried before giving up on a folder that holds every one of them.
constexpr int k_temp_attempts = 8;

bool write_all(int fd, std::string_view bytes)
{
    while (!bytes.empty()) {
        const ssize_t n = ::write(fd, bytes.data(), bytes.size());
        if (n < 0 && errno == EINTR)
            continue;
        if (n <= 0)
            return false;
        bytes.remove_prefix(size_t(n));
    }
    return true;
}

// A new temporary "<path>.<8 hex digits>.tmp", open for writing; -1 when
// none can be made.
int open_temporary(const std::string& path, std::string& tmp)
{
    std::random_device rd;
    for (int i = 0; i < k_temp_attempts; i++) {
        char suffix[16];
        std::snprintf(suffix, sizeof suffix, ".%08x.tmp", unsigned(rd()));
        tmp = path + suffix;
        const int fd = ::open(tmp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0666);
        if (fd >= 0 || errno != EEXIST)
            return fd;
    }
    return -1;
}

}  // namespace

bool host_file_replace(const std::filesystem::path& path, std::string_view bytes)
{
    if (path.empty())
        return false;
    std::string tmp;
    const int fd = open_temporary(path.native(), tmp);
    if (fd < 0)
        return false;
    bool ok = write_all(fd, bytes);
    ok = ok && ::fsync(fd) == 0;
    ok = ::close(fd) == 0 && ok;
    if (ok && ::rename(tmp.c_str(), path.c_str()) == 0)
        return true;
    ::unlink(tmp.c_str());  // ours: it was created exclusively above
    return false;
}

int host_file_move_new(const std::filesystem::path& from, const std::filesystem::path& to)
{
    if (::renameat2(AT_FDCWD, from.c_str(), AT_FDCWD, to.c_str(), RENAME_NOREPLACE) == 0)
        return 1;
    return errno == EEXIST ? 0 : -1;
}

}  // namespace KestravinV4
