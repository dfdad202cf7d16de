// The quit, dispatch-statistics and function-trace commands through real
// TCP clients, with the guest program running on the harness's emulation
// thread: what they report against the core's own records, and the orderly
// end of a quit.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <thread>
#include <vector>

#include "debug/debug_hooks.h"
#include "debug/debug_server_state.h"
#include "runtime/core/psx_dispatch.h"
#include "runtime/core/psx_segment_miss.h"
#include "runtime/sio/sio.h"
#include "tests/debug/server/debug_server_requests.h"
#include "tests/harness/guest_harness.h"

using debug_test::Harness;
using debug_test::cmd;

namespace {

class DispatchCommands : public ::testing::Test {
protected:
    Harness h;
};

// Three misses at two addresses, one of them in the BIOS tables; the guest
// is held so that the static hits cannot move between the reading and the
// reply.
TEST_F(DispatchCommands, StatisticsAndSegmentMissesReadTheCoreRecords)
{
    unsigned long long hits = 0;
    h.hold(true);
    h.on_emulation([&] {
        psx_segment_miss_reset();
        psx_segment_miss_record_kind(0x00012340u, 0x80012340u, 0x80011110u, 0x801FFF00u, 7, 0);
        psx_segment_miss_record_kind(0x00012340u, 0x80012340u, 0x80011114u, 0x801FFF00u, 8, 0);
        psx_segment_miss_record_kind(0xA0000500u, 0xBFC00500u, 0x80011118u, 0x801FFEF0u, 9, 1);
        hits = g_dispatch_static_hits;
    });
    uint32_t unique = 0;
    KestravinV4::dbg::unknown_unique(&unique);
    EXPECT_EQ(cmd(h, "dispatch_stats"),
              "{\"id\":1,\"ok\":true,\"static_hits\":" + std::to_string(hits) +
                  ",\"miss_total\":" + std::to_string(crash_trace_unknown_seq_get()) +
                  ",\"miss_unique\":" + std::to_string(unique) +
                  ",\"segment_miss_total\":3,\"segment_miss_unique\":2}\n");

    const std::string head = "{\"id\":1,\"ok\":true,\"total\":3,\"unique\":2,";
    const std::string summary =
        head + "\"summary\":[{\"pc\":\"0x00012340\",\"home\":\"0x80012340\",\"count\":2,\"kind\":\"game\"},"
               "{\"pc\":\"0xA0000500\",\"home\":\"0xBFC00500\",\"count\":1,\"kind\":\"bios\"}]}\n\n";
    EXPECT_EQ(cmd(h, "segment_misses"), summary);
    EXPECT_EQ(cmd(h, "segment_misses", ",\"tail\":0"), summary);

    const std::string third = "{\"seq\":2,\"pc\":\"0xA0000500\",\"home\":\"0xBFC00500\",\"ra\":\"0x80011118\","
                              "\"sp\":\"0x801FFEF0\",\"frame\":9,\"kind\":\"bios\"}";
    const std::string all = cmd(h, "segment_misses", ",\"tail\":5");
    EXPECT_EQ(all.rfind(head + "\"tail\":3,\"entries\":[{\"seq\":0,\"pc\":\"0x00012340\",\"home\":\"0x80012340\","
                               "\"ra\":\"0x80011110\",\"sp\":\"0x801FFF00\",\"frame\":7,\"kind\":\"game\"},{\"seq\":1,",
                        0),
              0u)
        << all;
    EXPECT_NE(all.find("," + third + "]}\n"), std::string::npos) << all;
    const std::string last = cmd(h, "segment_misses", ",\"tail\":1");
    EXPECT_EQ(last, head + "\"tail\":1,\"entries\":[" + third + "]}\n\n");

    h.on_emulation([] { psx_segment_miss_reset(); });
    EXPECT_EQ(cmd(h, "segment_misses", ",\"tail\":4"),
              "{\"id\":1,\"ok\":true,\"total\":0,\"unique\":0,\"tail\":0,\"entries\":[]}\n\n");
    h.hold(false);
}

// Nothing is recorded into the dispatch-check table, the dispatch tail or
// the card-manager trace: their forms, with the address parsed as given.
TEST_F(DispatchCommands, UnrecordedTablesAnswerInTheirForms)
{
    const struct {
        const char* name;
        const char* args;
        const char* reply;
    } cases[] = {
        {"dispatch_check", ",\"addr\":\"0x80010000\"",
         "{\"id\":1,\"ok\":true,\"addr\":\"0x80010000\",\"found\":false,\"total\":0}\n\n"},
        {"dispatch_check", "", "{\"id\":1,\"ok\":true,\"addr\":\"0x00000000\",\"found\":true,\"total\":0}\n\n"},
        {"dispatch_tail", ",\"count\":9", "{\"id\":1,\"ok\":true,\"total\":0,\"count\":0,\"addrs\":[\n]}\n\n"},
        {"card_mgr_trace", ",\"count\":4", "{\"id\":1,\"ok\":true,\"total\":0,\"oldest\":0,\"entries\":[]}\n"},
        {"card_mgr_clear", "", "{\"id\":1,\"ok\":true}\n"},
    };
    for (const auto& c : cases)
        EXPECT_EQ(cmd(h, c.name, c.args), c.reply) << c.name << c.args;
}

// The filter is kept across requests (a missing end keeps its old value)
// and fn_stats reports it beside the server's own trace counters.
TEST_F(DispatchCommands, FunctionFilterIsKeptAndReported)
{
    using KestravinV4::dbg::g_traces;
    EXPECT_EQ(cmd(h, "fn_filter", ",\"lo\":\"80010000\",\"hi\":\"0x80020000\""),
              "{\"id\":1,\"ok\":true,\"lo\":\"0x80010000\",\"hi\":\"0x80020000\",\"active\":1}\n\n");
    EXPECT_EQ(cmd(h, "fn_disable"), "{\"id\":1,\"ok\":true,\"active\":0}\n\n");
    EXPECT_EQ(cmd(h, "fn_filter", ",\"hi\":\"0x80030000\""),
              "{\"id\":1,\"ok\":true,\"lo\":\"0x80010000\",\"hi\":\"0x80030000\",\"active\":1}\n\n");
    const std::string stats = cmd(h, "fn_stats");
    EXPECT_EQ(stats, "{\"id\":1,\"ok\":true,\"entry_total\":" + std::to_string(g_traces.fn_entry.total) +
                         ",\"exit_total\":" + std::to_string(g_traces.fn_exit.total) +
                         ",\"stack_top\":0,\"unmatched_returns\":0,\"stack_overflows\":0,\"tail_calls\":0,"
                         "\"entry_capacity\":262144,\"exit_capacity\":262144,\"filter_lo\":\"0x80010000\","
                         "\"filter_hi\":\"0x80030000\",\"active\":1,\"direct_seen\":0,\"direct_no_cpu\":0,"
                         "\"direct_filtered\":0}\n\n");
    EXPECT_EQ(cmd(h, "fn_clear"), "{\"id\":1,\"ok\":true}\n");
    cmd(h, "fn_disable");
}

// The dumps answer from the server's traces, and only once init has made
// them.
TEST_F(DispatchCommands, FunctionDumpsNeedTheServersTraces)
{
    using KestravinV4::dbg::g_traces;
    EXPECT_EQ(cmd(h, "fn_entry_dump", ",\"seq_lo\":\"0x20\",\"count\":5000"),
              "{\"id\":1,\"ok\":true,\"total\":0,\"oldest\":0,\"seq_lo\":32,\"seq_hi\":0,\"entries\":[],\"emitted\":0}\n");
    EXPECT_EQ(cmd(h, "fn_exit_dump"),
              "{\"id\":1,\"ok\":true,\"total\":0,\"oldest\":0,\"seq_lo\":0,\"seq_hi\":0,\"entries\":[],\"emitted\":0}\n");
    EXPECT_EQ(cmd(h, "fn_entry_tail", ",\"count\":0"), "{\"id\":1,\"ok\":true,\"total\":0,\"entries\":[],\"emitted\":0}\n");

    KestravinV4::dbg::TraceEntry* entries = nullptr;
    h.on_emulation([&] { std::swap(entries, g_traces.fn_entry.entries); });
    const std::string missing = "{\"id\":1,\"ok\":false,\"error\":\"not initialized\"}\n";
    EXPECT_EQ(cmd(h, "fn_entry_dump"), missing);
    EXPECT_EQ(cmd(h, "fn_entry_tail"), missing);
    h.on_emulation([&] { std::swap(entries, g_traces.fn_entry.entries); });
}

// quit ends the process with status 0 through the exit handlers start-up
// registers. The guest saves a card sector through the kernel's card calls
// while the card's file is a folder: the save's own write to disk fails and
// the card stays changed, so only the exit handlers' flush can put it on
// disk once the folder is gone.
guest::BiosMachine* s_saver = nullptr;
std::atomic<uint32_t> s_saved{0};

void poll_each_frame(uint32_t)
{
    s_saved.store(s_saver->out(1));
    debug_server_poll();
}

void quit_child(const std::filesystem::path& cards)
{
    namespace fs = std::filesystem;
    memcard_init_slots(cards.string().c_str(), nullptr);
    std::atexit(memcard_flush_all);
    guest::BiosMachine m("kernel_card_write", "kernel_card_write", "gcc");
    fs::remove(cards / "card1.mcd");
    fs::create_directory(cards / "card1.mcd");
    s_saver = &m;
    const uint16_t port = debug_test::free_port();
    debug_server_init(port);
    // The exit runs on the emulation thread (this one, at its poll); the
    // client only asks for it.
    std::thread client([&] {
        const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(120);
        while (s_saved.load() == 0 && std::chrono::steady_clock::now() < end)
            std::this_thread::sleep_for(std::chrono::milliseconds(5));
        if (s_saved.load() != 1)
            std::_Exit(4);  // the guest's save failed or never ended
        fs::remove(cards / "card1.mcd");
        debug_test::request(port, "{\"cmd\":\"quit\",\"id\":4}\n");
        std::this_thread::sleep_for(std::chrono::seconds(120));
        std::_Exit(5);  // quit did not end the run
    });
    m.run_frames(UINT32_MAX, poll_each_frame);
    std::_Exit(3);  // the guest ended on its own
}

TEST(DispatchQuit, EndsTheRunWithTheGuestsCardSaveOnDisk)
{
    namespace fs = std::filesystem;
    const fs::path cards = fs::path(KV_TEST_OUT) / "quit_cards";
    fs::remove_all(cards);
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    EXPECT_EXIT(quit_child(cards), ::testing::ExitedWithCode(0), "");
    std::ifstream f(cards / "card1.mcd", std::ios::binary);
    const std::vector<char> image((std::istreambuf_iterator<char>(f)), std::istreambuf_iterator<char>());
    ASSERT_EQ(image.size(), size_t(MEMCARD_SIZE));
    for (uint32_t i = 0; i < MEMCARD_SECTOR_BYTES; i++)
        ASSERT_EQ(uint8_t(image[0x123 * MEMCARD_SECTOR_BYTES + i]), uint8_t(i * 7 + 0x5A)) << "byte " << i;
}

}  // namespace
