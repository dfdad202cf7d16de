/*
 * Runs a guest machine on a thread of its own, polls the debug server from that thread, and gives
 * tests blocking TCP clients to question it from outside. Each pass of the loop runs a frame, or
 * sleeps while held, then runs a task left by on_emulation, then polls. A stalled loop does none
 * of this, so on_emulation waits until the stall is lifted. The flags are atomics; the task
 * pointer is passed under a mutex and a condition variable.
 */
#include "tests/debug/server/debug_server_harness.h"

#include <arpa/inet.h>
#include <chrono>
#include <netinet/in.h>
#include <poll.h>
#include <stdexcept>
#include <sys/socket.h>
#include <unistd.h>

#include "debug/debug_hooks.h"
#include "tests/state/state_machine.h"

namespace debug_test {

namespace {

sockaddr_in loopback(uint16_t port)
{
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(port);
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    return a;
}

}  // namespace

uint16_t free_port()
{
    const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in a = loopback(0);
    socklen_t n = sizeof a;
    if (fd < 0 || ::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 ||
        ::getsockname(fd, reinterpret_cast<sockaddr*>(&a), &n) != 0)
        throw std::runtime_error("no free loopback port");
    ::close(fd);
    return ntohs(a.sin_port);
}

Client::Client(uint16_t port)
{
    m_fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in a = loopback(port);
    if (m_fd >= 0 && ::connect(m_fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) {
        ::close(m_fd);
        m_fd = -1;
    }
}

Client::~Client()
{
    if (m_fd >= 0)
        ::close(m_fd);
}

void Client::send(const std::string& bytes)
{
    size_t done = 0;
    while (done < bytes.size()) {
        // A send may take only part of the bytes, hence the loop; MSG_NOSIGNAL turns a closed peer
        // into an error return instead of a SIGPIPE that would end the test process.
        const ssize_t n = ::send(m_fd, bytes.data() + done, bytes.size() - done, MSG_NOSIGNAL);
        if (n <= 0)
            return;
        done += static_cast<size_t>(n);
    }
}

std::string Client::read_all(int timeout_ms, bool* timed_out)
{
    std::string out;
    // One deadline covers the whole read, so a server that trickles bytes cannot extend it.
    const auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeout_ms);
    if (timed_out)
        *timed_out = false;
    char buf[65536];
    for (;;) {
        const auto left =
            std::chrono::duration_cast<std::chrono::milliseconds>(end - std::chrono::steady_clock::now()).count();
        pollfd p{m_fd, POLLIN, 0};
        if (left <= 0 || ::poll(&p, 1, static_cast<int>(left)) <= 0) {
            if (timed_out)
                *timed_out = true;
            return out;
        }
        const ssize_t n = ::recv(m_fd, buf, sizeof buf, 0);
        if (n <= 0)
            return out;
        out.append(buf, static_cast<size_t>(n));
    }
}

std::string request(uint16_t port, const std::string& bytes)
{
    Client c(port);
    c.send(bytes);
    return c.read_all();
}

std::string value_of(const std::string& reply, const std::string& key)
{
    const size_t at = reply.find("\"" + key + "\":");
    if (at == std::string::npos)
        return "";
    // Skips the two quotes and the colon: for the key count, at + 8 is the first character of the
    // value.
    size_t from = at + key.size() + 3, to = from;
    if (reply[from] == '"')
        to = reply.find('"', ++from);
    else
        to = reply.find_first_of(",}]", from);
    return reply.substr(from, to - from);
}

Harness::Harness()
{
    m_machine = state_test::power_on("gcc");
    m_port = free_port();
    debug_server_init(m_port);
    m_thread = std::thread([this] { emulate(); });
}

Harness::~Harness()
{
    // The thread is joined before the server shuts down, since its loop polls the server until it
    // ends.
    m_stop.store(true);
    m_thread.join();
    debug_server_shutdown();
}

uint32_t Harness::symbol(const std::string& name) const { return m_machine->symbol(name); }

CPUState* Harness::cpu() const { return &m_machine->ctx; }

void Harness::on_emulation(const std::function<void()>& fn)
{
    // The caller's function is only pointed to, which holds because this waits until the loop has
    // run it and cleared the pointer. It runs with the mutex held, so it must not call
    // on_emulation itself.
    std::unique_lock<std::mutex> lock(m_task_mutex);
    m_task = &fn;
    m_task_cv.wait(lock, [this] { return m_task == nullptr; });
}

uint64_t Harness::frames() const { return __atomic_load_n(&s_frame_count, __ATOMIC_RELAXED); }

void Harness::emulate()
{
    while (!m_stop.load()) {
        if (m_stalled.load()) {
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
            continue;
        }
        if (m_held.load()) {
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
        } else {
            state_test::frame(*m_machine);
            __atomic_fetch_add(&s_frame_count, 1, __ATOMIC_RELAXED);
        }
        {
            std::lock_guard<std::mutex> lock(m_task_mutex);
            if (m_task) {
                (*m_task)();
                m_task = nullptr;
                m_task_cv.notify_all();
            }
        }
        debug_server_poll();
    }
}

}  // namespace debug_test
