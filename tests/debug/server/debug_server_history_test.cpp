// The per-frame history's readers and the RAM windows the recorder copies,
// through real clients: frames recorded from the guest at the harness's
// safe point while the guest stands still between frames.
#include <gtest/gtest.h>

#include <cstring>
#include <string>

#include "debug/debug_hooks.h"
#include "debug/debug_server_state.h"
#include "runtime/core/psx_memory.h"
#include "tests/debug/server/debug_server_harness.h"
#include "tests/debug/server/debug_server_requests.h"

using debug_test::Harness;
using debug_test::cmd;
using debug_test::request;

namespace {

namespace dbg = KestravinV4::dbg;

std::string error(const char* text) { return std::string("{\"id\":1,\"ok\":false,\"error\":\"") + text + "\"}\n"; }

// Keeps the guest held during a test, so that the frame numbers in the expected replies can be
// worked out from the first recorded one.
class DebugHistory : public ::testing::Test {
protected:
    void SetUp() override
    {
        // The guest stands still; the frame counter with it.
        h.hold(true);
        uint64_t now;
        // A hold takes effect only at the loop's next pass, so a frame may still end after it is
        // asked for. The counter has settled once it reads the same before and after a request;
        // the reply itself is not used.
        do {
            now = h.frames();
            cmd(h, "history");
        } while (h.frames() != now);
        debug_server_set_cpu(h.cpu());
    }
    void TearDown() override
    {
        // The context and the snapshot windows are globals that outlive the fixture, so they are
        // reset here, before the guest runs on.
        debug_server_set_cpu(nullptr);
        dbg::g_snapshots = dbg::RamSnapshots{};
        h.hold(false);
    }
    // n frames recorded from the held guest; the first one's number.
    uint64_t record(int n)
    {
        // Read where the records are made: a frame may still end between
        // the hold being asked for and the guest standing still.
        uint64_t first = 0;
        // The batch is one task, so no guest frame falls between the records: with first at 41,
        // record(3) is expected to make 41, 42 and 43.
        h.on_emulation([&] {
            first = h.frames();
            for (int i = 0; i < n; i++)
                debug_server_record_frame();
        });
        return first;
    }
    Harness h;
};

TEST_F(DebugHistory, RangesAreCheckedAndListHeldFramesOnly)
{
    // Both ends count: 10 to 210 is 201 frames, one over the limit. A negative start is answered
    // like an absent one.
    const struct {
        const char* args;
        std::string reply;
    } refusals[] = {
        {",\"start\":10,\"end\":210", error("max 200 frames per request")},
        {",\"start\":-1,\"end\":5", error("missing start/end")},
        {",\"start\":3", error("missing start/end")},
    };
    for (const auto& c : refusals) {
        EXPECT_EQ(cmd(h, "frame_range", c.args), c.reply) << c.args;
        EXPECT_EQ(cmd(h, "frame_timeseries", c.args), c.reply) << c.args;
    }
    EXPECT_EQ(cmd(h, "frame_range", ",\"start\":20,\"end\":10"), "{\"id\":1,\"ok\":true,\"frames\":[]}\n");

    // Frames before the first record (the guest ran one before the
    // server's history began) are not held, whatever their slots hold.
    h.hold(false);
    // At least one guest frame must have ended, so that frame 0 is a past frame without a record;
    // SetUp then holds the guest again.
    while (h.frames() < 1)
        ;
    SetUp();
    const uint64_t first = record(3);
    ASSERT_GE(first, 1u);
    EXPECT_EQ(cmd(h, "get_frame", ",\"frame\":0"), error("frame record mismatch"));
    const std::string n0 = std::to_string(first), n2 = std::to_string(first + 2);
    EXPECT_EQ(cmd(h, "history"), "{\"id\":1,\"ok\":true,\"count\":" + std::to_string(first + 3) +
                                     ",\"oldest\":0,\"newest\":" + n2 + "}\n");
    // From first + 2 to first + 201 is exactly 200 frames, the longest range accepted, and only
    // its first frame has a record.
    const std::string range = cmd(h, "frame_range", ",\"start\":" + n2 + ",\"end\":" + std::to_string(first + 201));
    EXPECT_EQ(range.rfind("{\"id\":1,\"ok\":true,\"frames\":[{\"frame\":" + n2 + ",\"verify\":-1,\"sr\":\"0x", 0), 0u)
        << range;
    EXPECT_NE(range.find("{\"frame\":" + std::to_string(first + 201) + ",\"available\":false}]}"), std::string::npos)
        << "200 frames, the last not recorded";
    // The time series marks a frame without a record with a bare null, where frame_range gives an
    // object with available false.
    const std::string ts = cmd(h, "frame_timeseries", ",\"start\":" + n0 + ",\"end\":" + std::to_string(first + 3));
    EXPECT_EQ(ts.rfind("{\"id\":1,\"ok\":true,\"ts\":[{\"f\":" + n0 + ",\"v\":-1,", 0), 0u) << ts;
    EXPECT_EQ(ts.substr(ts.size() - 8), ",null]}\n") << ts;

    const std::string frame = cmd(h, "get_frame", ",\"frame\":" + n0);
    EXPECT_NE(frame.find("\"last_func\":\"(no tracking)\",\"gpr\":[\"0x00000000\","), std::string::npos) << frame;
    EXPECT_EQ(cmd(h, "get_frame", ",\"frame\":" + std::to_string(first + 3)), error("frame not in buffer"));
    EXPECT_EQ(cmd(h, "get_frame"), error("missing frame"));
    // A frame's slot is its number modulo k_history_frames, and the record carries its own number.
    // Changing that number makes the slot look like another frame's, so the lookup must refuse it.
    dbg::g_frame_history[(first + 1) % dbg::k_history_frames].frame = 7;
    EXPECT_EQ(cmd(h, "get_frame", ",\"frame\":" + std::to_string(first + 1)), error("frame record mismatch"));

    EXPECT_EQ(cmd(h, "first_failure"), "{\"id\":1,\"ok\":true,\"frame\":-1,\"message\":\"no failures found\"}\n");
    // New records carry verify -1, which the search above did not take for a failure; 0 is one,
    // reported with the record's diff_count.
    dbg::g_frame_history[(first + 2) % dbg::k_history_frames].verify = 0;
    dbg::g_frame_history[(first + 2) % dbg::k_history_frames].diff_count = 4;
    EXPECT_EQ(cmd(h, "first_failure"), "{\"id\":1,\"ok\":true,\"frame\":" + n2 + ",\"diff_count\":4}\n");
}

TEST_F(DebugHistory, RamWindowsAreReadFromTheRecordThatCopiedThem)
{
    EXPECT_EQ(cmd(h, "set_snapshot", ",\"slot\":4,\"addr\":\"80000000\""), error("invalid slot (0-3)"));
    EXPECT_EQ(cmd(h, "set_snapshot", ",\"slot\":1"), error("missing addr"));
    const uint32_t base = 0x80001000u;
    // Each byte holds its own offset, so the hex in a reply shows which address was read. The mask
    // turns 0x80001000 into offset 0x1000 of RAM.
    for (uint32_t i = 0; i < 256; i++)
        g_psx_ram[(base & 0x1FFFFFu) + i] = static_cast<uint8_t>(i);
    ASSERT_EQ(cmd(h, "set_snapshot", ",\"slot\":0,\"addr\":\"80001000\""),
              "{\"id\":1,\"ok\":true,\"slot\":0,\"addr\":\"0x80001000\"}\n");
    // Slot 1 starts 0x80 bytes after slot 0, so the two 128-byte windows touch without
    // overlapping.
    ASSERT_EQ(cmd(h, "set_snapshot", ",\"slot\":1,\"addr\":\"80001080\""),
              "{\"id\":1,\"ok\":true,\"slot\":1,\"addr\":\"0x80001080\"}\n");
    cmd(h, "set_snapshot", ",\"slot\":2,\"addr\":\"80002000\"");
    // Address 0 switches a slot off, as the active flag shows below.
    EXPECT_EQ(cmd(h, "set_snapshot", ",\"slot\":2,\"addr\":0"), "{\"id\":1,\"ok\":true,\"slot\":2,\"addr\":\"0x00000000\"}\n");
    EXPECT_EQ(cmd(h, "get_snapshots"),
              "{\"id\":1,\"ok\":true,\"snapshots\":[{\"slot\":0,\"addr\":\"0x80001000\",\"active\":1},"
              "{\"slot\":1,\"addr\":\"0x80001080\",\"active\":1},{\"slot\":2,\"addr\":\"0x00000000\",\"active\":0},"
              "{\"slot\":3,\"addr\":\"0x00000000\",\"active\":0}]}\n");

    // The windows have to be set before this record, because read_frame_ram answers from the
    // copies made with it.
    const std::string f = std::to_string(record(1));
    const auto read = [&](const std::string& args) { return cmd(h, "read_frame_ram", ",\"frame\":" + f + args); };
    // A length of 0 is raised to 1; the 500 asked for further down is cut to the window's 128.
    EXPECT_EQ(read(",\"addr\":\"80001004\",\"len\":0"),
              "{\"id\":1,\"ok\":true,\"frame\":" + f + ",\"addr\":\"0x80001004\",\"len\":1,\"hex\":\"04\"}\n");
    EXPECT_EQ(read(",\"addr\":\"80001090\",\"len\":3"),
              "{\"id\":1,\"ok\":true,\"frame\":" + f + ",\"addr\":\"0x80001090\",\"len\":3,\"hex\":\"909192\"}\n");
    const std::string whole = read(",\"addr\":\"80001000\",\"len\":500");
    EXPECT_NE(whole.find("\"len\":128,\"hex\":\"000102"), std::string::npos) << whole;
    // 0x70 + 0x20 ends at 0x90, past slot 0's end at 0x80, though slot 1 holds the rest.
    EXPECT_EQ(read(",\"addr\":\"80001070\",\"len\":32"), error("address not in any snapshot region for this frame"))
        << "a span across two windows is refused";
    EXPECT_EQ(read(""), error("missing addr"));
    EXPECT_EQ(cmd(h, "read_frame_ram", ",\"frame\":999999,\"addr\":\"80001000\""), error("frame not in buffer"));

    // A window near the top of the address space: a read whose end wraps
    // past 4 GiB must not land inside it.
    dbg::g_frame_history[std::stoull(f) % dbg::k_history_frames].snap_addr[3] = 0x10;
    // In 32 bits 0xFFFFFFF8 + 64 wraps to 0x38. The start is above 0x10 and the wrapped end is
    // below the window's end at 0x90, so comparing the two ends alone would accept it.
    EXPECT_EQ(read(",\"addr\":\"FFFFFFF8\",\"len\":64"), error("address not in any snapshot region for this frame"));
}

}  // namespace
