// The transport and the mailbox under ThreadSanitizer: the server's own
// files built instrumented with an emulation thread of this test that polls
// the way the runtime's safe points do, real loopback clients, and the
// shutdowns that must come back promptly. The runtime around the server is
// replaced by the few stand-ins below.
#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

#include "debug/debug_hooks.h"
#include "debug/debug_server_internal.h"

extern "C" {
uint64_t s_frame_count = 0;
void starvation_watchdog_heartbeat(void) {}
void ls_suppress_begin(void) {}
int32_t ls_suppress_end(void) { return 0; }
}
namespace KestravinV4::dbg {
void arm_before_listen() {}
void arm_after_listen() {}
void phase_sampler_start() {}
// A table of one command in place of the server's, whose handlers reach
// into the whole runtime.
void frame_counter(int id, const char*)
{
    debug_server_send_fmt("{\"id\":%d,\"ok\":true,\"frame\":%llu}", id,
                          static_cast<unsigned long long>(s_frame_count));
}
constexpr Command k_table[] = {{"frame", frame_counter}, {nullptr, nullptr}};
const Command* commands() { return k_table; }
const Command* find_command(const char* name) { return std::strcmp(name, "frame") == 0 ? k_table : nullptr; }
}  // namespace KestravinV4::dbg

namespace {

uint16_t free_port()
{
    const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t n = sizeof a;
    ::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a);
    ::getsockname(fd, reinterpret_cast<sockaddr*>(&a), &n);
    ::close(fd);
    return ntohs(a.sin_port);
}

int connect_to(uint16_t port)
{
    const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(port);
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) {
        ::close(fd);
        return -1;
    }
    return fd;
}

std::string request(uint16_t port, const std::string& line)
{
    const int fd = connect_to(port);
    if (fd < 0)
        return "";
    ::send(fd, line.data(), line.size(), MSG_NOSIGNAL);
    std::string out;
    char buf[4096];
    for (;;) {
        pollfd p{fd, POLLIN, 0};
        if (::poll(&p, 1, 10000) <= 0)
            break;
        const ssize_t n = ::recv(fd, buf, sizeof buf, 0);
        if (n <= 0)
            break;
        out.append(buf, static_cast<size_t>(n));
    }
    ::close(fd);
    return out;
}

TEST(DebugServerThreads, RequestsFromSeveralClientsWhileTheEmulationPolls)
{
    const uint16_t port = free_port();
    debug_server_init(port);
    std::atomic<bool> stop{false};
    std::thread emu([&] {
        while (!stop.load()) {
            debug_server_poll();
            std::this_thread::sleep_for(std::chrono::microseconds(200));
        }
    });
    std::vector<std::thread> clients;
    std::atomic<int> good{0};
    for (int c = 0; c < 4; c++)
        clients.emplace_back([&, c] {
            for (int i = 0; i < 5; i++) {
                const std::string id = std::to_string(c * 10 + i);
                if (request(port, "{\"cmd\":\"frame\",\"id\":" + id + "}\n")
                        .rfind("{\"id\":" + id + ",\"ok\":true,\"frame\":", 0) == 0)
                    good++;
                if (request(port, "{\"cmd\":\"ping\"}\n").find("\"pong\":true") != std::string::npos)
                    good++;
            }
        });
    for (auto& t : clients)
        t.join();
    EXPECT_EQ(good.load(), 40);
    stop.store(true);
    emu.join();
    debug_server_shutdown();
}

TEST(DebugServerThreads, ShutdownReturnsPromptly)
{
    using clock = std::chrono::steady_clock;
    for (int mode = 0; mode < 3; mode++) {
        const uint16_t port = free_port();
        debug_server_init(port);
        int fd = -1;
        std::thread waiting;
        if (mode == 1)
            fd = connect_to(port);  // connected, silent
        if (mode == 2) {
            // A request nobody polls for: the IO thread waits for the reply.
            waiting = std::thread([port] { request(port, "frame\n"); });
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
        const auto t0 = clock::now();
        debug_server_shutdown();
        EXPECT_LT(clock::now() - t0, std::chrono::milliseconds(1000)) << mode;
        if (waiting.joinable())
            waiting.join();
        if (fd >= 0)
            ::close(fd);
    }
}

}  // namespace
