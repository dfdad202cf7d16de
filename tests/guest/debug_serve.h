// A debug client for guest tests that run the machine on their own thread:
// the server listens on a free loopback port, and a request is sent from a
// client thread while this (the emulation) thread polls the server, as the
// game's safe points do.
#pragma once

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <cstdint>
#include <string>
#include <thread>

#include "debug/debug_hooks.h"

namespace kv_test {

inline sockaddr_in debug_loopback(uint16_t port)
{
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(port);
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    return a;
}

// Starts the server on a port the kernel picks; 0 when none could be had.
inline uint16_t debug_server_start_free()
{
    const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in a = debug_loopback(0);
    socklen_t n = sizeof a;
    const bool ok = fd >= 0 && ::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0 &&
                    ::getsockname(fd, reinterpret_cast<sockaddr*>(&a), &n) == 0;
    if (fd >= 0)
        ::close(fd);
    if (!ok)
        return 0;
    const uint16_t port = ntohs(a.sin_port);
    debug_server_init(port);
    return port;
}

// One request on its own connection and the whole reply.
inline std::string debug_request(uint16_t port, const std::string& line)
{
    const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in a = debug_loopback(port);
    std::string out;
    if (fd >= 0 && ::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0) {
        ::send(fd, line.data(), line.size(), MSG_NOSIGNAL);
        char buf[4096];
        for (ssize_t n; (n = ::recv(fd, buf, sizeof buf, 0)) > 0;)
            out.append(buf, static_cast<size_t>(n));
    }
    if (fd >= 0)
        ::close(fd);
    return out;
}

// The request answered by this thread's polls.
inline std::string debug_serve(uint16_t port, const std::string& line)
{
    std::atomic<bool> done{false};
    std::string reply;
    std::thread client([&] {
        reply = debug_request(port, line);
        done.store(true);
    });
    while (!done.load())
        debug_server_poll();
    client.join();
    return reply;
}

}  // namespace kv_test
