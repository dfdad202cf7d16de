// The event ring through its writers: the JSON file of the events still
// held (empty, wrapped), the buffer dump's 600-byte stop, and the names of
// kinds and modes with the native-overlay and interpreter fields, and what
// the vblank service and the interrupt check note.
#include <gtest/gtest.h>

#include <cstring>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "debug/debug_hooks.h"
#include "overlay/overlay_internal.h"
#include "runtime/core/psx_dirty_dispatch.h"
#include "runtime/core/psx_interrupts.h"
#include "runtime/core/psx_mmio.h"

namespace {

std::string out_path(const char* name) { return std::string(KV_TEST_OUT) + "/" + name; }

std::string slurp(const std::string& path)
{
    std::ifstream f(path);
    std::stringstream s;
    s << f.rdbuf();
    return s.str();
}

std::vector<std::string> lines_of(const std::string& text)
{
    std::vector<std::string> out;
    std::istringstream in(text);
    for (std::string l; std::getline(in, l);)
        out.push_back(l);
    return out;
}

TEST(EventRing, EmptyRingWritesAnEmptyArray)
{
    event_ring_clear();
    const std::string path = out_path("event_ring_empty.json");
    EXPECT_EQ(event_ring_dump_file(path.c_str()), 0);
    EXPECT_EQ(slurp(path), "[]\n");
    EXPECT_EQ(event_ring_dump_file("/nonexistent-dir/event_ring.json"), -1);
}

TEST(EventRing, WrappedFileHoldsOnlyTheEventsStillInTheRing)
{
    event_ring_clear();
    for (uint32_t i = 0; i < 70000; i++)
        event_ring_record_aux(9, 16, i);
    const std::string path = out_path("event_ring_wrapped.json");
    ASSERT_EQ(event_ring_dump_file(path.c_str()), 65536);
    const auto lines = lines_of(slurp(path));
    ASSERT_EQ(lines.size(), 65536u);
    EXPECT_EQ(lines.front().rfind("[{\"seq\":4464,", 0), 0u) << lines.front();
    EXPECT_NE(lines.front().find("\"aux\":\"0x00001170\"}"), std::string::npos);  // 4464
    EXPECT_EQ(lines.back().rfind("{\"seq\":69999,", 0), 0u) << lines.back();
    EXPECT_EQ(lines.back().substr(lines.back().size() - 2), "}]");
    event_ring_clear();
}

TEST(EventRing, FieldsNamesAndModes)
{
    event_ring_clear();
    event_ring_record(0, 3);                                 // kind 0, translated code
    g_dirty_interp_active = 1;
    event_ring_record_aux(5, 2, 0x01000401u);                // interpreter
    kv_overlay::g_native_inprogress.store(0x80012340u);
    event_ring_record_aux(6, 2, 7);                          // native overlay wins over the interpreter
    kv_overlay::g_native_inprogress.store(0);
    g_dirty_interp_active = 0;

    char buf[4096];
    const size_t len = event_ring_dump_json(buf, sizeof buf, 0);
    ASSERT_EQ(len, std::strlen(buf));
    const std::string s(buf);
    EXPECT_EQ(s.rfind("{\"total\":3,\"events\":[{\"seq\":0,", 0), 0u) << s;
    EXPECT_EQ(s.substr(s.size() - 2), "]}");
    for (const char* want : {"\"kind\":\"NONE\",\"mode\":\"STATIC\"", "\"kind\":\"DMA_KICK\",\"mode\":\"INTERP\"",
                             "\"kind\":\"DMA_DONE\",\"mode\":\"NATIVE_OVERLAY\"", "\"ovl\":\"0x80012340\"",
                             "\"detail\":3,", "\"aux\":\"0x01000401\""})
        EXPECT_NE(s.find(want), std::string::npos) << want;
    EXPECT_STREQ(event_ring_kind_name(10), "DEQ");
    EXPECT_STREQ(event_ring_kind_name(11), "NONE");
    EXPECT_STREQ(event_ring_mode_name(0), "UNKNOWN");
    event_ring_clear();
}

TEST(EventRing, BufferDumpStopsWith600BytesLeftAndStillCloses)
{
    event_ring_clear();
    for (int i = 0; i < 100; i++)
        event_ring_record(1, 0);
    char buf[1500];
    const size_t len = event_ring_dump_json(buf, sizeof buf, 100);
    const std::string s(buf, len);
    EXPECT_EQ(s.substr(s.size() - 2), "]}");
    // Events start at the newest 100 and are added while more than 600
    // bytes are left: a few fit, the rest are cut.
    EXPECT_NE(s.find("\"seq\":0,"), std::string::npos);
    EXPECT_EQ(s.find("\"seq\":5,"), std::string::npos);
    EXPECT_LT(len, sizeof buf);
    // The newest n only.
    char big[8192];
    const std::string tail(big, event_ring_dump_json(big, sizeof big, 2));
    EXPECT_EQ(tail.find("\"seq\":97,"), std::string::npos);
    EXPECT_NE(tail.find("\"seq\":98,"), std::string::npos);
    EXPECT_NE(tail.find("\"seq\":99,"), std::string::npos);
    // A buffer too small for the header stays terminated within its size.
    char tiny[8];
    EXPECT_EQ(event_ring_dump_json(tiny, sizeof tiny, 1), 7u);
    EXPECT_EQ(event_ring_dump_json(nullptr, 0, 1), 0u);
    event_ring_clear();
}

// Kind and detail of each event held, oldest first.
std::vector<std::pair<uint16_t, uint8_t>> kinds()
{
    const EventRingRecord* ring = nullptr;
    const uint64_t n = event_ring_get(&ring);
    std::vector<std::pair<uint16_t, uint8_t>> out;
    for (uint64_t i = 0; i < n && i < EVENT_RING_RECORDS; i++)
        out.push_back({ring[i].kind, ring[i].detail});
    return out;
}

TEST(EventRing, TheVblankAndTheInterruptCheckNoteWhatTheyDo)
{
    interrupts_init();
    event_ring_clear();
    interrupts_set_cycles_since_vblank(interrupts_cycles_to_vblank() + interrupts_get_cycles_since_vblank());
    interrupts_service_scheduled_events();
    using K = std::vector<std::pair<uint16_t, uint8_t>>;
    EXPECT_EQ(kinds(), (K{{10, 16}, {3, 0}, {9, 16}})) << "DEQ and ENQ of the vblank around its raise";

    // Pending but held by SR, twice: I_STAT's change and the reason once.
    CPUState ctx{};
    i_mask = 1;
    event_ring_clear();
    psx_check_interrupts(&ctx);
    psx_check_interrupts(&ctx);
    EXPECT_EQ(kinds(), (K{{4, 0}, {2, 3}}));
    // Nothing pending any more: a new reason; I_STAT unchanged.
    i_mask = 0;
    psx_check_interrupts(&ctx);
    EXPECT_EQ(kinds(), (K{{4, 0}, {2, 3}, {2, 4}}));
    interrupts_init();
    event_ring_clear();
}

}  // namespace
