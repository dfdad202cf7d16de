// The debug server's transport: a listener on 127.0.0.1 only, one IO thread
// that reads one request line per connection and sends the reply the
// emulation thread left in the mailbox, then closes. Commands never run
// here: the IO thread only reads, answers "ping" itself (so a stalled
// emulation still answers) and sends. Nothing in the shipped program calls
// debug_server_init; a test harness does.
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <pthread.h>
#include <thread>

#include "debug/debug_hooks.h"
#include "debug/debug_server_internal.h"
#include "debug/debug_server_state.h"
#include "platform/clock.h"
#include "platform/loopback_socket.h"
#include "runtime/core/psx_timing.h"

namespace KestravinV4::dbg {

int g_io_wait_budget_ms = 29000;

Mailbox& mailbox()
{
    static Mailbox m;
    return m;
}

namespace {

constexpr unsigned k_default_port = 4370;
constexpr int k_backlog = 16;
constexpr int k_wait_step_ms = 1000;
constexpr int k_send_timeout_ms = 2000;
constexpr uint64_t k_send_total_ms = 15000;
constexpr size_t k_send_piece = 1u << 20;
// A client that connects and sends nothing is dropped after this long, so
// it never holds the one IO thread.
constexpr int k_recv_timeout_ms = 2000;

constexpr char k_pong[] = "{\"id\":0,\"ok\":true,\"pong\":true,\"io_thread\":true}\n";
constexpr char k_busy[] = "{\"ok\":false,\"err\":\"emu busy or frozen\"}\n";

unsigned s_port = k_default_port;
HostLoopbackListener s_listen;
int s_listen_err = 0;
std::atomic<int> s_io_running{0};
std::thread s_io_thread;
std::atomic<uint64_t> s_tcp_send_stall_ms{0};

uint64_t now_ms() { return host_clock_mono_ns() / 1'000'000u; }

// Reads one request line; false when the peer closed, failed or stayed
// silent before a line feed (closed with no reply).
bool read_line(int fd, char* buf, size_t* len)
{
    size_t got = 0;
    const uint64_t start = now_ms();
    for (;;) {
        const uint64_t spent = now_ms() - start;
        if (spent >= static_cast<uint64_t>(k_recv_timeout_ms) || !s_io_running.load())
            return false;
        const long n = host_loopback_recv(s_listen, fd, buf + got, k_line_max - got,
                                          static_cast<int>(k_recv_timeout_ms - spent));
        if (n <= 0)
            return false;
        got += static_cast<size_t>(n);
        buf[got] = '\0';
        if (take_line(buf, got, len))
            return true;
    }
}

void serve(int fd)
{
    static char line[k_line_max + 1];
    size_t len = 0;
    if (!read_line(fd, line, &len))
        return;
    if (is_io_ping(line)) {
        send_all_blocking(fd, k_pong, sizeof k_pong - 1);
        return;
    }
    Mailbox& m = mailbox();
    std::unique_lock<std::mutex> lock(m.mutex);
    std::memcpy(m.req, line, len + 1);
    const uint64_t number = ++m.number;
    m.state = 1;
    m.req_cv.notify_all();
    int budget = 0;
    while (m.state != 2 && s_io_running.load()) {
        if (m.resp_cv.wait_for(lock, std::chrono::milliseconds(k_wait_step_ms)) == std::cv_status::timeout) {
            if (budget > g_io_wait_budget_ms)
                break;
            budget += k_wait_step_ms;
        }
    }
    if (m.state == 2 && m.number == number) {
        if (s_resp_len)
            send_all_blocking(fd, s_resp_buf, s_resp_len);
    } else {
        send_all_blocking(fd, k_busy, sizeof k_busy - 1);
    }
    // The request is withdrawn either way: a command still running for it
    // finds another number (or none) when it finishes and its reply is
    // dropped.
    m.state = 0;
}

}  // namespace

bool take_line(char* buf, size_t got, size_t* line_len)
{
    buf[got] = '\0';
    char* lf = static_cast<char*>(std::memchr(buf, '\n', got));
    size_t n;
    if (lf)
        n = static_cast<size_t>(lf - buf);
    else if (got >= k_line_max)
        n = k_line_max;
    else
        return false;
    if (n && buf[n - 1] == '\r')
        n--;
    buf[n] = '\0';
    *line_len = n;
    return true;
}

}  // namespace KestravinV4::dbg

using namespace KestravinV4;
using namespace KestravinV4::dbg;

extern "C" {

uint64_t send_all_blocking(int fd, const char* data, uint64_t length)
{
    const uint64_t start = now_ms();
    uint64_t sent = 0;
    while (sent < length) {
        if (now_ms() - start > k_send_total_ms)
            break;
        const size_t piece = static_cast<size_t>(std::min<uint64_t>(length - sent, k_send_piece));
        const long n = host_socket_send(fd, data + sent, piece, k_send_timeout_ms);
        if (n <= 0)
            break;
        sent += static_cast<uint64_t>(n);
        starvation_watchdog_heartbeat();
    }
    const uint64_t spent = now_ms() - start;
    s_tcp_send_stall_ms.fetch_add(spent);
    return spent;
}

void io_thread_main(void)
{
    while (s_io_running.load()) {
        const int fd = host_loopback_accept(s_listen);
        if (fd < 0) {
            if (!s_io_running.load())
                break;
            host_sleep_ns(5'000'000);
            continue;
        }
        serve(fd);
        host_socket_close(fd);
    }
}

void debug_server_init(int port)
{
    // A start while running keeps the listener it has, and so its port.
    if (s_io_thread.joinable())
        return;
    if (port > 0)
        s_port = static_cast<unsigned>(port);
    arm_before_listen();
    const char* stage = nullptr;
    const int err = host_loopback_listen(s_listen, static_cast<uint16_t>(s_port), k_backlog, &stage);
    if (err) {
        s_listen_err = err;
        if (std::strcmp(stage, "bind") == 0)
            std::printf("kestravin: debug server bind(%u) FAILED\n", s_port);
        else
            std::printf("kestravin: debug server socket() FAILED\n");
        std::fflush(stdout);
        return;
    }
    s_listen_err = 0;
    std::printf("kestravin: debug server LISTENING on 127.0.0.1:%u\n", s_port);
    std::fflush(stdout);
    phase_sampler_start();
    if (!s_resp_buf) {
        s_resp_buf = static_cast<char*>(std::malloc(k_reply_start));
        s_resp_cap = s_resp_buf ? k_reply_start : 0;
    }
    if (!s_resp_buf)
        return;  // nobody serves connections; the poll stays inert
    arm_after_listen();
    s_resp_len = 0;
    mailbox().state = 0;
    s_io_running.store(1);
    try {
        s_io_thread = std::thread([] {
            pthread_setname_np(pthread_self(), "psx-dbg-io");
            io_thread_main();
        });
    } catch (...) {
        s_io_running.store(0);
        return;
    }
    mailbox().ready.store(true, std::memory_order_release);
}

void debug_server_shutdown(void)
{
    s_io_running.store(0);
    host_loopback_wake(s_listen);
    if (s_io_thread.joinable()) {
        Mailbox& m = mailbox();
        {
            std::lock_guard<std::mutex> lock(m.mutex);
            m.resp_cv.notify_all();
        }
        s_io_thread.join();
    }
    mailbox().ready.store(false, std::memory_order_release);
    host_loopback_close(s_listen);
}

void debug_server_get_status(int* listening, unsigned* port, int* listen_error)
{
    if (listening)
        *listening = s_listen.fd >= 0 ? 1 : 0;
    if (port)
        *port = s_port;
    if (listen_error)
        *listen_error = s_listen_err;
}

uint64_t debug_server_get_tcp_stall_ms(void) { return s_tcp_send_stall_ms.load(); }
uint64_t debug_server_get_tcp_drops(void) { return 0; }
int debug_server_is_connected(void) { return 0; }

}  // extern "C"
