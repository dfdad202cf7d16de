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
#include "debug/debug_server_state.h"
#include "runtime/core/psx_memory.h"
#include "runtime/core/psx_segment_miss.h"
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
        {"ping\n", "{\"id\":0,\"ok\":true,\"frame\":"},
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

// The emulation thread's ping: its frame and the dispatches nothing could
// run so far.
TEST_F(DebugServer, EmulationThreadPingCountsDispatchMisses)
{
    // The guest program dispatches nowhere unrunnable: these are the misses.
    psx_unknown_dispatch_record(0x80123450u, 0x00123450u, 0, 0, 0);
    psx_unknown_dispatch_record(0x80123450u, 0x00123450u, 0, 0, 0);
    const unsigned long long total = crash_trace_unknown_seq_get();
    uint32_t unique = 0;
    KestravinV4::dbg::unknown_unique(&unique);
    const std::string reply = request(h.port(), "ping\n");
    unsigned long long frame = 0, misses = 0, segment = 0;
    int id = -1, distinct = -1;
    ASSERT_EQ(std::sscanf(reply.c_str(),
                          "{\"id\":%d,\"ok\":true,\"frame\":%llu,\"dispatch_miss_total\":%llu,"
                          "\"dispatch_miss_unique\":%d,\"segment_miss_total\":%llu}\n",
                          &id, &frame, &misses, &distinct, &segment),
              5)
        << reply;
    EXPECT_EQ(id, 0);
    EXPECT_GT(frame, 0u);
    EXPECT_EQ(misses, total);
    EXPECT_GE(misses, 2u);
    EXPECT_EQ(static_cast<uint32_t>(distinct), unique);
    EXPECT_EQ(segment, psx_segment_miss_total());
}

// Guest memory through the bus: the program's own code at its entry, as a
// quoted hexadecimal address and as a bare decimal one, and the length's
// limits.
TEST_F(DebugServer, ReadRamAndDumpRamReadThroughTheBus)
{
    std::string want;
    char hex[3];
    for (uint32_t i = 0; i < 16; i++) {
        std::snprintf(hex, sizeof hex, "%02x", psx_read_byte(0x80010000u + i));  // code: never rewritten
        want += hex;
    }
    const std::string head = "\"addr\":\"0x80010000\",\"len\":16,\"hex\":\"" + want + "\"}\n";
    EXPECT_EQ(request(h.port(), "{\"cmd\":\"read_ram\",\"id\":3,\"addr\":\"80010000\",\"len\":16}\n"),
              "{\"id\":3,\"ok\":true," + head);
    EXPECT_EQ(request(h.port(), "{\"cmd\":\"dump_ram\",\"id\":4,\"addr\":2147549184,\"len\":\"0x10\"}\n"),
              "{\"id\":4,\"ok\":true," + head);

    struct Case {
        const char* args;
        size_t len;
    } cases[] = {{"", 1}, {",\"len\":0", 1}, {",\"len\":-5", 1}, {",\"len\":\"many\"", 1},
                 {",\"len\":99999999", g_psx_ram_size}};
    for (const Case& c : cases) {
        const std::string reply =
            request(h.port(), std::string("{\"cmd\":\"read_ram\",\"addr\":\"80010000\"") + c.args + "}\n");
        const std::string prefix = "{\"id\":0,\"ok\":true,\"addr\":\"0x80010000\",\"len\":" + std::to_string(c.len) + ",\"hex\":\"";
        ASSERT_EQ(reply.rfind(prefix, 0), 0u) << c.args << " -> " << reply.substr(0, 120);
        EXPECT_EQ(reply.size(), prefix.size() + 2 * c.len + 3) << c.args;
        EXPECT_EQ(reply.substr(prefix.size(), 2), want.substr(0, 2)) << c.args;
    }
    // At the top of the address space the read wraps round, in the bus's
    // map all the way.
    EXPECT_EQ(request(h.port(), "{\"cmd\":\"read_ram\",\"addr\":\"FFFFFFFF\",\"len\":2}\n").rfind(
                  "{\"id\":0,\"ok\":true,\"addr\":\"0xFFFFFFFF\",\"len\":2,\"hex\":\"", 0),
              0u);
    EXPECT_EQ(request(h.port(), "{\"cmd\":\"read_ram\",\"id\":6,\"len\":4}\n"),
              "{\"id\":6,\"ok\":false,\"error\":\"missing addr\"}\n");
}

// The write-trace range table, from the 22 ranges every start arms: added
// ranges are physical, a full table and bad slots are refused, a removal
// closes the gap; the paired names share their handler.
TEST_F(DebugServer, WriteTraceRangesAreAddedRemovedAndCleared)
{
    namespace dbg = KestravinV4::dbg;
    auto error = [](int id, const char* text) {
        return "{\"id\":" + std::to_string(id) + ",\"ok\":false,\"error\":\"" + text + "\"}\n";
    };
    ASSERT_EQ(dbg::g_ranges.wtrace_count, 22);
    const dbg::AddrRange second = dbg::g_ranges.wtrace[1];
    EXPECT_EQ(request(h.port(), "{\"cmd\":\"wtrace_add\",\"id\":1,\"lo\":\"0x80010000\",\"hi\":\"80010010\"}\n"),
              "{\"id\":1,\"ok\":true,\"slot\":22,\"lo\":\"0x00010000\",\"hi\":\"0x00010010\"}\n");
    // lo need not be below hi.
    EXPECT_EQ(request(h.port(), "{\"cmd\":\"wtrace_arm\",\"id\":2,\"lo\":\"A0000020\",\"hi\":16}\n"),
              "{\"id\":2,\"ok\":true,\"slot\":23,\"lo\":\"0x00000020\",\"hi\":\"0x00000010\"}\n");
    EXPECT_EQ(request(h.port(), "{\"cmd\":\"wtrace_add\",\"id\":3,\"hi\":\"10\"}\n"), error(3, "missing lo"));
    EXPECT_EQ(request(h.port(), "{\"cmd\":\"wtrace_add\",\"id\":4,\"lo\":\"10\"}\n"), error(4, "missing hi"));
    for (int i = 24; i < 64; i++)
        ASSERT_EQ(request(h.port(), "{\"cmd\":\"wtrace_add\",\"lo\":\"0\",\"hi\":\"4\"}\n").rfind("{\"id\":0,\"ok\":true,\"slot\":" + std::to_string(i) + ",", 0), 0u);
    EXPECT_EQ(request(h.port(), "{\"cmd\":\"wtrace_add\",\"id\":5,\"lo\":\"0\",\"hi\":\"4\"}\n"),
              error(5, "max ranges reached"));
    EXPECT_EQ(dbg::g_ranges.wtrace_count, 64);

    EXPECT_EQ(request(h.port(), "{\"cmd\":\"wtrace_del\",\"id\":6,\"slot\":0}\n"), "{\"id\":6,\"ok\":true}\n");
    EXPECT_EQ(dbg::g_ranges.wtrace_count, 63);
    EXPECT_EQ(dbg::g_ranges.wtrace[0].lo, second.lo);
    EXPECT_EQ(dbg::g_ranges.wtrace[0].hi, second.hi);
    EXPECT_EQ(dbg::g_ranges.wtrace[21].lo, 0x00010000u);
    for (const char* bad : {"\"slot\":63", "\"slot\":-1", "\"slot\":\"x\"", "\"other\":0"})
        EXPECT_EQ(request(h.port(), std::string("{\"cmd\":\"wtrace_disarm\",\"id\":7,") + bad + "}\n"),
                  error(7, "invalid slot"))
            << bad;
    EXPECT_EQ(request(h.port(), "{\"cmd\":\"wtrace_disarm\",\"id\":8,\"slot\":\"62\"}\n"), "{\"id\":8,\"ok\":true}\n");
    EXPECT_EQ(dbg::g_ranges.wtrace_count, 62);

    // A reset clears the trace, never the ranges.
    ASSERT_NE(dbg::g_traces.wtrace.entries, nullptr);
    for (const char* name : {"wtrace_reset", "wtrace_clear"})
        EXPECT_EQ(request(h.port(), std::string("{\"cmd\":\"") + name + "\",\"id\":9}\n"), "{\"id\":9,\"ok\":true}\n");
    EXPECT_EQ(dbg::g_ranges.wtrace_count, 62);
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

// A start while running changes nothing, its port included; a start after
// a shutdown keeps the trace buffers but clears the watchpoints and the RAM
// snapshots and arms the default ranges again.
TEST(DebugServerLifecycle, ASecondStartKeepsTheBuffersAndARunningOneItsPort)
{
    namespace dbg = KestravinV4::dbg;
    const uint16_t port = debug_test::free_port();
    debug_server_init(port);
    const dbg::TraceEntry* wtrace_all = dbg::g_traces.wtrace_all.entries;
    ASSERT_NE(wtrace_all, nullptr);
    for (const dbg::TraceBuffer* b : {&dbg::g_traces.wtrace, &dbg::g_traces.fn_exit, &dbg::g_traces.evcb,
                                      &dbg::g_traces.gp1, &dbg::g_traces.mmio_read})
        EXPECT_NE(b->entries, nullptr);
    const uint16_t other = debug_test::free_port();
    debug_server_init(other);
    unsigned got = 0;
    debug_server_get_status(nullptr, &got, nullptr);
    EXPECT_EQ(got, port);
    EXPECT_TRUE(Client(port).connected());
    EXPECT_FALSE(Client(other).connected());
    debug_server_shutdown();

    dbg::g_watchpoints[3] = {0x80010000u, 0x12, 1};
    dbg::g_snapshots.addr[1] = 0x80020000u;
    dbg::g_snapshots.enabled[1] = true;
    dbg::g_ranges.wtrace_count = 5;
    debug_server_init(other);
    debug_server_get_status(nullptr, &got, nullptr);
    EXPECT_EQ(got, other);
    EXPECT_EQ(dbg::g_traces.wtrace_all.entries, wtrace_all);
    EXPECT_EQ(dbg::g_watchpoints[3].active, 0u);
    EXPECT_EQ(dbg::g_watchpoints[3].addr, 0u);
    EXPECT_EQ(dbg::g_snapshots.addr[1], 0u);
    EXPECT_FALSE(dbg::g_snapshots.enabled[1]);
    EXPECT_EQ(dbg::g_ranges.wtrace_count, 22);
    debug_server_shutdown();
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
