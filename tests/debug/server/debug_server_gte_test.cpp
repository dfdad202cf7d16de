// The GPU transfer-history, quad-capture and GTE commands through real TCP
// clients, with the guest program running on the harness's emulation
// thread.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <string>
#include <thread>

#include "debug/debug_hooks.h"
#include "runtime/core/psx_cpu.h"
#include "runtime/gpu/gpu_diag.h"
#include "tests/debug/server/debug_server_requests.h"

using debug_test::Harness;
using debug_test::cmd;
using debug_test::count_of;

namespace {

class GteCommands : public ::testing::Test {
protected:
    Harness h;
};

// A projection ring that holds records, wrapped around the GTE's own dump
// (which records nothing in this build) while a test fills it: it hands the
// server as many records as asked for, up to what it holds, and notes the
// filters it was asked with.
std::atomic<int> s_ring_held{-1};  // -1: the GTE's own ring
std::atomic<int> s_ring_count{0}, s_ring_render{0}, s_ring_offset{0};

// The wrapped ring for one test.
struct FilledRing {
    explicit FilledRing(int records) { s_ring_held.store(records); }
    ~FilledRing() { s_ring_held.store(-1); }
};

}  // namespace

extern "C" int __real_gte_rtp_ring_dump_json(char* buf, size_t size, int count, int newest, int frame, int offset,
                                             int render);
extern "C" int __wrap_gte_rtp_ring_dump_json(char* buf, size_t size, int count, int newest, int frame, int offset,
                                             int render)
{
    const int held = s_ring_held.load();
    if (held < 0)
        return __real_gte_rtp_ring_dump_json(buf, size, count, newest, frame, offset, render);
    s_ring_count.store(count);
    s_ring_render.store(render);
    s_ring_offset.store(offset);
    size_t at = 0;
    int n = 0;
    buf[0] = '\0';
    for (; n < count && n < held; n++)
        at += size_t(std::snprintf(buf + at, size - at, "%s{\"seq\":%d}", n ? "," : "", n));
    return n;
}

namespace {

// The registers are the CPU context's, control first; without a context
// the command refuses.
TEST_F(GteCommands, GteStateListsTheContextsRegisters)
{
    EXPECT_EQ(cmd(h, "gte_state"), "{\"id\":1,\"ok\":false,\"error\":\"no cpu\"}\n");
    h.hold(true);
    std::string expected = "{\"id\":1,\"ok\":true,\"gte_exec\":0,\"gte_ctrl\":[";
    h.on_emulation([&] {
        CPUState* c = h.cpu();
        debug_server_set_cpu(c);
        c->gte_ctrl[0] = 0x12345678u;
        c->gte_data[31] = 0x0000ABCDu;
        char word[16];
        for (int i = 0; i < 32; i++) {
            std::snprintf(word, sizeof word, "%s\"0x%08X\"", i ? "," : "", c->gte_ctrl[i]);
            expected += word;
        }
        expected += "],\"gte_data\":[";
        for (int i = 0; i < 32; i++) {
            std::snprintf(word, sizeof word, "%s\"0x%08X\"", i ? "," : "", c->gte_data[i]);
            expected += word;
        }
    });
    const std::string state = cmd(h, "gte_state");
    EXPECT_EQ(state, expected + "]}\n");
    EXPECT_NE(state.find("[\"0x12345678\","), std::string::npos);
    EXPECT_NE(state.find(",\"0x0000ABCD\"]}"), std::string::npos);
    h.on_emulation([] { debug_server_set_cpu(nullptr); });
    h.hold(false);
}

// The rings are not recorded in this build: each answers its empty form,
// whatever its filters (count 0 and an out-of-range render included).
TEST_F(GteCommands, GteRingsAnswerTheirEmptyForms)
{
    const struct {
        const char* name;
        const char* args;
        const char* reply;
    } cases[] = {
        {"gte_ring_dump", ",\"count\":0,\"render\":2",
         "{\"id\":1,\"ok\":true,\"total\":0,\"emitted\":0,\"entries\":[]}\n"},
        {"gte_ring_dump", ",\"count\":100000,\"newest\":0,\"frame\":3",
         "{\"id\":1,\"ok\":true,\"total\":0,\"emitted\":0,\"entries\":[]}\n"},
        {"gte_intpl_dump", ",\"offset\":-5", "{\"id\":1,\"ok\":true,\"total\":0,\"emitted\":0,\"offset\":0,\"entries\":[]}\n"},
        {"gte_intpl_dump", ",\"offset\":7", "{\"id\":1,\"ok\":true,\"total\":0,\"emitted\":0,\"offset\":7,\"entries\":[]}\n"},
        {"gte_frame_stats", ",\"frames\":0", "{\"id\":1,\"ok\":true,\"emitted\":0,\"frames\":[]}\n"},
        {"gte_latch_dump", ",\"count\":9999", "{\"id\":1,\"ok\":true,\"latch_total\":0,\"emitted\":0,\"entries\":[]}\n"},
    };
    for (const auto& c : cases)
        EXPECT_EQ(cmd(h, c.name, c.args), c.reply) << c.name << c.args;
}

// The count is clamped to 1..4096 before the ring is asked: count 0 takes
// one record, 100000 at most 4096; render other than 0 or 1 asks with no
// render filter, and a negative offset starts at 0.
TEST_F(GteCommands, ProjectionRingDumpTakesTheClampedCountOfRecords)
{
    FilledRing ring(5000);
    const struct {
        const char* args;
        int count, render, offset;
    } cases[] = {
        {",\"count\":0,\"render\":2", 1, -1, 0},
        {",\"count\":100000,\"render\":1,\"offset\":-3", 4096, 1, 0},
        {",\"render\":0,\"offset\":9", 64, 0, 9},
    };
    for (const auto& c : cases) {
        const std::string reply = cmd(h, "gte_ring_dump", c.args);
        EXPECT_EQ(reply.rfind("{\"id\":1,\"ok\":true,\"total\":0,\"emitted\":" + std::to_string(c.count) +
                                  ",\"entries\":[{\"seq\":0}",
                              0),
                  0u)
            << c.args << ": " << reply.substr(0, 120);
        EXPECT_EQ(count_of(reply, "{\"seq\":"), size_t(c.count)) << c.args;
        EXPECT_EQ(s_ring_count.load(), c.count) << c.args;
        EXPECT_EQ(s_ring_render.load(), c.render) << c.args;
        EXPECT_EQ(s_ring_offset.load(), c.offset) << c.args;
    }
    EXPECT_EQ(cmd(h, "gte_ring_dump", ",\"count\":0"),
              "{\"id\":1,\"ok\":true,\"total\":0,\"emitted\":1,\"entries\":[{\"seq\":0}]}\n");
}

// The histories list what the GPU holds; a capture is taken once.
TEST_F(GteCommands, TransferHistoriesAndTheQuadCapture)
{
    h.hold(true);
    int32_t uploads = 0;
    unsigned long long reads = 0, read_total = 0;
    h.on_emulation([&] {
        uploads = gpu_get_a0_count();
        reads = gpu_get_c0_count();
        read_total = gpu_get_c0_total();
    });
    const std::string a0 = cmd(h, "a0_history");
    EXPECT_EQ(a0.rfind("{\"id\":1,\"ok\":true,\"count\":" + std::to_string(uploads) + ",\"uploads\":[", 0), 0u) << a0;
    if (a0.size() < 65000) {
        EXPECT_EQ(count_of(a0, "{\"i\":"), size_t(uploads));
    }
    EXPECT_EQ(a0.substr(a0.size() - 3), "]}\n");
    const std::string c0 = cmd(h, "c0_history");
    EXPECT_EQ(c0.rfind("{\"id\":1,\"ok\":true,\"count\":" + std::to_string(reads) +
                           ",\"total\":" + std::to_string(read_total) + ",\"reads\":[",
                       0),
              0u)
        << c0;
    h.hold(false);

    EXPECT_EQ(cmd(h, "capture_quads"), "{\"id\":1,\"ok\":true}\n");
    const uint64_t from = h.frames();
    while (h.frames() < from + 3)
        std::this_thread::sleep_for(std::chrono::milliseconds(2));
    const std::string first = cmd(h, "get_quads");
    EXPECT_EQ(first.rfind("{\"id\":1,\"ok\":true,\"count\":", 0), 0u) << first;
    EXPECT_EQ(cmd(h, "get_quads"), "{\"id\":1,\"ok\":true,\"count\":0,\"quads\":[]}\n");
}

}  // namespace
