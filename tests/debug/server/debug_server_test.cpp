// The debug server through real TCP clients on loopback, with a guest
// program running on the harness's emulation thread.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <future>
#include <mutex>
#include <string>
#include <thread>

#include <arpa/inet.h>
#include <cerrno>
#include <cstring>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include "debug/debug_hooks.h"
#include "debug/debug_server_internal.h"
#include "tests/debug/server/debug_server_harness.h"

using debug_test::Client;
using debug_test::Harness;
using debug_test::request;

// A command can be held in the middle of its run: the dispatcher's
// lockstep suppression comes just before the handler.
namespace {
std::mutex s_hold_mutex;
std::condition_variable s_hold_cv;
bool s_hold = false, s_held = false;
}  // namespace

extern "C" void __real_ls_suppress_begin(void);
extern "C" void __wrap_ls_suppress_begin(void)
{
    std::unique_lock<std::mutex> lock(s_hold_mutex);
    if (s_hold) {
        s_held = true;
        s_hold_cv.notify_all();
        s_hold_cv.wait(lock, [] { return !s_hold; });
        s_held = false;
    }
    lock.unlock();
    __real_ls_suppress_begin();
}

namespace {

constexpr char k_pong[] = "{\"id\":0,\"ok\":true,\"pong\":true,\"io_thread\":true}\n";

unsigned long long frame_of(const std::string& reply)
{
    unsigned long long n = ~0ull;
    int id = -1;
    if (std::sscanf(reply.c_str(), "{\"id\":%d,\"ok\":true,\"frame\":%llu}\n", &id, &n) != 2)
        return ~0ull;
    return n;
}

class DebugServer : public ::testing::Test {
protected:
    Harness h;
};

TEST_F(DebugServer, AnswersPingFrameAndUnknownCommands)
{
    EXPECT_EQ(request(h.port(), "{\"cmd\":\"ping\"}\n"), k_pong);
    // The pong comes from the IO thread itself, whatever the id, and even
    // while the game is stalled.
    h.stall(true);
    EXPECT_EQ(request(h.port(), "{\"id\":9, \"cmd\" : \"ping\"}\r\n"), k_pong);
    h.stall(false);

    const uint64_t before = h.frames();
    const std::string reply = request(h.port(), "frame\n");
    const unsigned long long n = frame_of(reply);
    EXPECT_EQ(reply.rfind("{\"id\":0,\"ok\":true,\"frame\":", 0), 0u) << reply;
    EXPECT_GE(n, before);
    EXPECT_LE(n, h.frames());
    EXPECT_GT(n, 0u);

    EXPECT_EQ(request(h.port(), "{\"cmd\":\"nope\",\"id\":5}\n"),
              "{\"id\":5,\"ok\":false,\"error\":\"unknown command\"}\n");
}

TEST_F(DebugServer, RequestLineForms)
{
    struct Case {
        const char* request;
        const char* expect_prefix;
    } cases[] = {
        {"{\"cmd\":\"frame\",\"id\":\"12\"}\n", "{\"id\":12,\"ok\":true,\"frame\":"},
        {"frame   \r\n", "{\"id\":0,\"ok\":true,\"frame\":"},
        {"{\"cmd\":\"frame\",\"id\":-3}\nextra ignored\n", "{\"id\":-3,\"ok\":true,\"frame\":"},
        // "ping" as a value, not the command, runs the command named.
        {"{\"cmd\":\"frame\",\"note\":\"ping\",\"id\":4}\n", "{\"id\":4,\"ok\":true,\"frame\":"},
        // The bare word goes to the emulation thread's command of that name.
        {"ping\n", "{\"id\":0,\"ok\":false,\"error\":\"unknown command\"}"},
        // Keys inside other values are not keys.
        {"{\"note\":\"\\\"cmd\\\":x\",\"cmd\":\"frame\",\"id\":7}\n", "{\"id\":7,\"ok\":true,\"frame\":"},
        {"{\"cmd\":\"Frame\",\"id\":1}\n", "{\"id\":1,\"ok\":false,\"error\":\"unknown command\"}"},
    };
    for (const Case& c : cases) {
        const std::string reply = request(h.port(), c.request);
        EXPECT_EQ(reply.rfind(c.expect_prefix, 0), 0u) << c.request << " -> " << reply;
        EXPECT_EQ(reply.back(), '\n') << c.request;
    }
    // An empty line runs nothing: the connection closes with no bytes.
    EXPECT_EQ(request(h.port(), "\n"), "");
    // Closed before a line feed: no reply.
    EXPECT_EQ(request(h.port(), ""), "");
}

TEST_F(DebugServer, OverlongAndSilentClientsDoNotWedgeIt)
{
    // 9000 bytes without a line feed: the first 8191 are the request.
    std::string longline = "frame" + std::string(9000 - 5, ' ');
    Client big(h.port());
    big.send(longline);
    EXPECT_EQ(big.read_all().rfind("{\"id\":0,\"ok\":true,\"frame\":", 0), 0u);

    std::string junk(8192, 'x');
    EXPECT_EQ(request(h.port(), junk), "{\"id\":0,\"ok\":false,\"error\":\"unknown command\"}\n");

    // A client that never sends is dropped with no reply; the next one is
    // served after it.
    Client silent(h.port());
    ASSERT_TRUE(silent.connected());
    auto next = std::async(std::launch::async, [&] { return request(h.port(), "frame\n"); });
    bool timed_out = true;
    EXPECT_EQ(silent.read_all(8000, &timed_out), "");
    EXPECT_FALSE(timed_out);
    EXPECT_NE(frame_of(next.get()), ~0ull);
}

TEST_F(DebugServer, LateReplyNeverReachesTheNextClient)
{
    KestravinV4::dbg::g_io_wait_budget_ms = 0;  // busy after two seconds
    {
        std::lock_guard<std::mutex> lock(s_hold_mutex);
        s_hold = true;
    }
    Client first(h.port());
    first.send("{\"cmd\":\"frame\",\"id\":1}\n");
    {
        std::unique_lock<std::mutex> lock(s_hold_mutex);
        ASSERT_TRUE(s_hold_cv.wait_for(lock, std::chrono::seconds(10), [] { return s_held; }));
    }
    EXPECT_EQ(first.read_all(), "{\"ok\":false,\"err\":\"emu busy or frozen\"}\n");

    KestravinV4::dbg::g_io_wait_budget_ms = 29000;
    auto second = std::async(std::launch::async, [&] { return request(h.port(), "{\"cmd\":\"frame\",\"id\":2}\n"); });
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
    {
        std::lock_guard<std::mutex> lock(s_hold_mutex);
        s_hold = false;
    }
    s_hold_cv.notify_all();
    EXPECT_EQ(second.get().rfind("{\"id\":2,\"ok\":true,\"frame\":", 0), 0u);
}

TEST(DebugServerLifecycle, ShutdownIsPromptWithAClientConnectedOrAcceptBlocked)
{
    using clock = std::chrono::steady_clock;
    for (bool with_client : {false, true}) {
        const uint16_t port = debug_test::free_port();
        debug_server_init(port);
        int listening = 0;
        unsigned got_port = 0;
        debug_server_get_status(&listening, &got_port, nullptr);
        EXPECT_EQ(listening, 1);
        EXPECT_EQ(got_port, port);
        Client c(port);
        ASSERT_TRUE(c.connected());
        if (!with_client) {
            c.send("{\"cmd\":\"ping\"}\n");
            EXPECT_EQ(c.read_all(), k_pong);
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
        const auto t0 = clock::now();
        debug_server_shutdown();
        EXPECT_LT(clock::now() - t0, std::chrono::milliseconds(500)) << with_client;
        debug_server_get_status(&listening, nullptr, nullptr);
        EXPECT_EQ(listening, 0);
        EXPECT_FALSE(Client(port).connected());
    }
}

// The listener's local address as the kernel lists it: only 127.0.0.1.
TEST(DebugServerLifecycle, ListensOnLoopbackOnlyAndKeepsABindError)
{
    const uint16_t port = debug_test::free_port();
    debug_server_init(port);
    std::FILE* f = std::fopen("/proc/net/tcp", "r");
    ASSERT_NE(f, nullptr);
    char line[512], want[32];
    std::snprintf(want, sizeof want, ":%04X ", port);
    int found = 0;
    while (std::fgets(line, sizeof line, f)) {
        const char* at = std::strstr(line, want);
        // "  sl  local_address rem_address   st": listening sockets are 0A.
        if (at && at < line + 24 && std::strstr(line, " 0A ")) {
            EXPECT_NE(std::strstr(line, "0100007F:"), nullptr) << line;
            found++;
        }
    }
    std::fclose(f);
    EXPECT_EQ(found, 1);
    debug_server_shutdown();

    // A port another socket listens on: bind fails, the error is kept and
    // nothing serves; a shutdown after it is harmless.
    const int other = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(port);
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ASSERT_EQ(::bind(other, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
    ASSERT_EQ(::listen(other, 1), 0);
    debug_server_init(port);
    int listening = 1, err = 0;
    debug_server_get_status(&listening, nullptr, &err);
    EXPECT_EQ(listening, 0);
    EXPECT_EQ(err, EADDRINUSE);
    debug_server_shutdown();
    ::close(other);
}

}  // namespace
