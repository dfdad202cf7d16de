// Loopback TCP with POSIX sockets. accept runs after a poll on the listener
// and the wake pipe, so shutdown never depends on close() waking a blocked
// accept.
#include "platform/loopback_socket.h"

#include <arpa/inet.h>
#include <cerrno>
#include <fcntl.h>
#include <initializer_list>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <unistd.h>

namespace KestravinV4 {

// Pairs a loopback listener with a pipe, and has accept and recv poll both so that a byte in the
// pipe ends either wait. That byte is never read back, so later waits on the same listener end as
// well. Threads must be out of those waits before host_loopback_close, which closes the
// descriptors and resets the fields without a lock.
int host_loopback_listen(HostLoopbackListener& l, uint16_t port, int backlog, const char** stage)
{
    const char* dummy = nullptr;
    const char*& st = stage ? *stage : dummy;
    st = "socket";
    int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0)
        return errno ? errno : EIO;
    int one = 1;
    ::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(port);
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) {
        // Saved first, because close may overwrite errno.
        const int e = errno;
        st = "bind";
        ::close(fd);
        return e ? e : EIO;
    }
    int p[2];
    // Non-blocking, so a wake written to a full pipe fails at once instead of stalling its caller;
    // the bytes already there keep the read end readable.
    if (::pipe2(p, O_CLOEXEC | O_NONBLOCK) != 0) {
        const int e = errno;
        st = "socket";
        ::close(fd);
        return e ? e : EIO;
    }
    // A failed listen leaves a socket that accepts nothing; accept then
    // fails and the caller's loop goes on until shut down.
    if (::listen(fd, backlog) != 0)
        st = "listen";
    else
        st = nullptr;
    l.fd = fd;
    l.wake_rd = p[0];
    l.wake_wr = p[1];
    return 0;
}

int host_loopback_accept(HostLoopbackListener& l)
{
    if (l.fd < 0)
        return -1;
    pollfd fds[2] = {{l.fd, POLLIN, 0}, {l.wake_rd, POLLIN, 0}};
    int r;
    do
        r = ::poll(fds, 2, -1);
    while (r < 0 && errno == EINTR);
    // The pipe is tested as well as the socket, so a wake wins over a connection pending at the
    // same moment.
    if (r <= 0 || (fds[1].revents & (POLLIN | POLLHUP | POLLERR)) || !(fds[0].revents & POLLIN))
        return -1;
    return ::accept4(l.fd, nullptr, nullptr, SOCK_CLOEXEC);
}

void host_loopback_wake(HostLoopbackListener& l)
{
    if (l.wake_wr >= 0) {
        const char c = 1;
        [[maybe_unused]] ssize_t n = ::write(l.wake_wr, &c, 1);
    }
}

void host_loopback_close(HostLoopbackListener& l)
{
    for (int* fd : {&l.fd, &l.wake_rd, &l.wake_wr})
        if (*fd >= 0) {
            ::close(*fd);
            *fd = -1;
        }
}

long host_loopback_recv(const HostLoopbackListener& l, int fd, char* data, std::size_t n, int timeout_ms)
{
    // With no wake pipe only the first entry is polled, and the second keeps its initial revents
    // of 0, which reads as no wake.
    pollfd p[2] = {{fd, POLLIN, 0}, {l.wake_rd, POLLIN, 0}};
    int r;
    do
        r = ::poll(p, l.wake_rd >= 0 ? 2 : 1, timeout_ms < 0 ? -1 : timeout_ms);
    while (r < 0 && errno == EINTR);
    // A hang-up or socket error goes on to recv, which reports it as 0 or -1.
    if (r <= 0 || (p[1].revents & POLLIN) || !(p[0].revents & (POLLIN | POLLHUP | POLLERR)))
        return -1;
    ssize_t got;
    do
        got = ::recv(fd, data, n, 0);
    while (got < 0 && errno == EINTR);
    return got;
}

long host_socket_send(int fd, const char* data, std::size_t n, int timeout_ms)
{
    // 1500 ms becomes 1 s and 500000 us; 0 ms gives a zero timeval, which the socket takes as no
    // time limit.
    timeval tv{timeout_ms / 1000, (timeout_ms % 1000) * 1000};
    ::setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &tv, sizeof tv);
    ssize_t sent;
    do
        sent = ::send(fd, data, n, MSG_NOSIGNAL);
    while (sent < 0 && errno == EINTR);
    return sent;
}

void host_socket_close(int fd)
{
    if (fd >= 0)
        ::close(fd);
}

}  // namespace KestravinV4
