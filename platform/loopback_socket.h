// A TCP listener on the loopback interface and the connections it accepts,
// for local developer tools. Nothing here ever binds another address: a
// listener made here is reachable from this machine only. Descriptors are
// close-on-exec (a child process must not keep a port open) and sends never
// raise SIGPIPE on a peer that went away.
#pragma once

#include <cstddef>
#include <cstdint>

namespace KestravinV4 {

// A listener on 127.0.0.1 with a wake pipe: host_loopback_wake makes a
// blocked accept return at once, from any thread (close() alone does not
// wake a thread blocked in accept on Linux).
struct HostLoopbackListener {
    int fd = -1;
    int wake_rd = -1, wake_wr = -1;
};

// Binds 127.0.0.1:port (SO_REUSEADDR, the given backlog) and listens. 0 on
// success; otherwise the errno of the step that failed, and *stage names it
// ("socket" or "bind"; a failed listen is reported as "listen").
int host_loopback_listen(HostLoopbackListener& l, uint16_t port, int backlog, const char** stage);
// Waits for a connection: its descriptor, or -1 after a wake or an error.
int host_loopback_accept(HostLoopbackListener& l);
// Wakes every accept now blocked or started later (until closed).
void host_loopback_wake(HostLoopbackListener& l);
// Closes the listener and its wake pipe; safe on one never opened.
void host_loopback_close(HostLoopbackListener& l);

// Receives at most n bytes from a connection of the listener, waiting at
// most timeout_ms (negative: without limit): the count, 0 when the peer
// closed, -1 on an error, a time-out or a wake of the listener.
long host_loopback_recv(const HostLoopbackListener& l, int fd, char* data, std::size_t n, int timeout_ms);
// One send of at most n bytes, blocking, giving up after timeout_ms: the
// count sent, 0 or -1 when nothing could be sent.
long host_socket_send(int fd, const char* data, std::size_t n, int timeout_ms);
void host_socket_close(int fd);

}  // namespace KestravinV4
