// Host raw files on Linux: the system calls themselves.
#include "platform/raw_file.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>

namespace KestravinV4 {

// Thin wrappers that turn each system call's result into a descriptor or a bool and leave errno to
// tell why one failed. Only host_raw_write_file opens and closes its own descriptor; the others
// leave that pairing to the caller.
int host_raw_create(const char* path)
{
    int fd;
    do
        fd = open(path, O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
    while (fd < 0 && errno == EINTR);
    return fd;
}

bool host_raw_write(int fd, const void* data, std::size_t len)
{
    const char* p = static_cast<const char*>(data);
    while (len > 0) {
        const ssize_t n = write(fd, p, len);
        if (n < 0) {
            if (errno == EINTR)
                continue;
            return false;
        }
        // A write that takes nothing makes no progress, so it counts as a failure rather than
        // looping for ever.
        if (n == 0)
            return false;
        p += n;
        len -= static_cast<std::size_t>(n);
    }
    return true;
}

bool host_raw_sync(int fd) { return fsync(fd) == 0; }

bool host_raw_close(int fd) { return close(fd) == 0; }

bool host_raw_write_file(const char* path, const void* data, std::size_t len)
{
    const int fd = host_raw_create(path);
    if (fd < 0)
        return false;
    const bool written = host_raw_write(fd, data, len);
    // The close stands first so that it runs after a failed write too.
    return host_raw_close(fd) && written;
}

bool host_raw_rename(const char* from, const char* to) { return std::rename(from, to) == 0; }

bool host_raw_remove(const char* path) { return unlink(path) == 0; }

}  // namespace KestravinV4
