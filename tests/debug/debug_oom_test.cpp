// The "oom" answers of listings whose text buffer cannot be had: each ends
// as that command's other replies do. malloc is wrapped at link time so that
// one request size fails.
#include <gtest/gtest.h>

#include <atomic>
#include <cstddef>
#include <cstring>
#include <string>

#include "debug/debug_server_internal.h"

extern "C" void* __real_malloc(size_t size);

namespace {

std::atomic<size_t> s_fail_size{0};

}  // namespace

extern "C" void* __wrap_malloc(size_t size)
{
    if (size != 0 && size == s_fail_size.load(std::memory_order_relaxed))
        return nullptr;
    return __real_malloc(size);
}

namespace {

namespace dbg = KestravinV4::dbg;

std::string reply_of(const char* line, size_t fail_size = 0)
{
    s_fail_size = fail_size;
    dbg::run_line(line);
    s_fail_size = 0;
    return dbg::s_resp_buf ? std::string(dbg::s_resp_buf, dbg::s_resp_len) : std::string();
}

const std::string k_oom = "{\"id\":7,\"ok\":false,\"error\":\"oom\"}\n";

// Buffer sizes as the commands ask for them in a process whose rings are
// empty.
TEST(DebugOom, AnOomAnswerEndsAsTheCommandsRepliesDo)
{
    struct Case {
        const char* line;
        size_t size;
        bool blank_line;
    } cases[] = {
        // The card, mask and timing listings end every reply with a line
        // feed of their own, but for the read summary and the data writes.
        {"{\"cmd\":\"card_trace_dump\",\"id\":7}", 2u << 20, true},
        {"{\"cmd\":\"imask_trace\",\"id\":7}", 256, true},
        {"{\"cmd\":\"card_handoff\",\"id\":7,\"count\":0}", 256, true},
        {"{\"cmd\":\"cdrom_timing_dump\",\"id\":7,\"tail\":1}", 320 + 256, true},
        {"{\"cmd\":\"card_read_summary\",\"id\":7}", 16384, false},
        {"{\"cmd\":\"card_data_writes\",\"id\":7}", 65024 + 1024, false},
        {"{\"cmd\":\"overlay_candidates\",\"id\":7}", 65536, true},
        {"{\"cmd\":\"overlay_shadow_dump\",\"id\":7}", 262144, true},
        // The core rings answer in the common form.
        {"{\"cmd\":\"irq_exc_stats\",\"id\":7}", 2048, false},
        {"{\"cmd\":\"d44_ring\",\"id\":7}", 8192, false},
    };
    for (const Case& c : cases) {
        const std::string whole = reply_of(c.line);
        ASSERT_EQ(whole.rfind("{\"id\":7,\"ok\":true", 0), 0u) << c.line << whole;
        EXPECT_EQ(whole.size() > 1 && whole[whole.size() - 2] == '\n', c.blank_line) << c.line << whole;
        EXPECT_EQ(reply_of(c.line, c.size), c.blank_line ? k_oom + "\n" : k_oom) << c.line;
    }
}

// The native ring replies in one line, but its "oom" has a line feed of its
// own, whether the dump's buffer fails or the reply's (the dump's length and
// 128 bytes).
TEST(DebugOom, TheNativeRingsOomEndsWithALineFeedOfItsOwn)
{
    const std::string line = "{\"cmd\":\"overlay_native_ring\",\"id\":7}";
    const std::string whole = reply_of(line.c_str());
    const std::string head = "{\"id\":7,\"ok\":true,\"ring\":";
    ASSERT_EQ(whole.rfind(head, 0), 0u) << whole;
    ASSERT_EQ(whole.substr(whole.size() - 2), "}\n");
    const size_t dump = whole.size() - head.size() - 2;
    EXPECT_EQ(reply_of(line.c_str(), 2097152), k_oom + "\n");
    EXPECT_EQ(reply_of(line.c_str(), dump + 128), k_oom + "\n");
}

}  // namespace
