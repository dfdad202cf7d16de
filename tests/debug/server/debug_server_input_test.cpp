// The input commands' argument forms, refusals and what pad_status and
// input_route_status report of them, through real clients while the guest
// runs (the harness never samples pads, so the overrides stay as set).
#include <gtest/gtest.h>

#include <string>

#include "debug/debug_server_state.h"
#include "tests/debug/server/debug_server_harness.h"
#include "tests/debug/server/debug_server_requests.h"
#include "tests/debug/server/reply_member.h"

using debug_test::Harness;
using debug_test::cmd;
using debug_test::member;
using debug_test::request;

namespace {

namespace dbg = KestravinV4::dbg;

constexpr const char* k_ok = "{\"id\":1,\"ok\":true}\n";
const std::string k_bad_type = "{\"id\":1,\"ok\":false,\"error\":\"pad_type must be -1 (automatic), 0, 1, or 2\"}\n";
const std::string k_missing = "{\"id\":1,\"ok\":false,\"error\":\"missing buttons\"}\n";

// The overrides and the route live in the global g_input, so each test ends by clearing both
// through the server's own commands.
class DebugInput : public ::testing::Test {
protected:
    void TearDown() override
    {
        cmd(h, "clear_input");
        cmd(h, "input_route_clear");
    }
    Harness h;
};

TEST_F(DebugInput, ButtonWordsAreHexadecimalForSetInputAndNumbersForPress)
{
    // The rows run in order and build on each other. The same text gives different words: "100" is
    // 0x100, or 256, for set_input but 100 for press, and "BFFF" is 49151 for set_input but no
    // number at all for press.
    struct Case {
        const char* command;
        const char* args;
        std::string reply;
        const char* override_word;  // what pad_status shows after, null: unchanged
    } cases[] = {
        {"set_input", ",\"buttons\":\"BFFF\"", k_ok, "49151"},
        {"press", ",\"buttons\":\"BFFF\"", k_missing, nullptr},
        {"set_input", ",\"buttons\":\"100\"", k_ok, "256"},
        {"press", ",\"buttons\":\"100\"", k_ok, "100"},
        {"set_input", ",\"buttons\":100", k_ok, "100"},
        {"press", ",\"buttons\":100", k_ok, "100"},
        {"press", ",\"buttons\":-5", k_missing, nullptr},
        {"set_input", ",\"buttons\":\"FFFF\",\"pad_type\":3", k_bad_type, nullptr},
        {"press", ",\"buttons\":\"0xFFFF\",\"pad_type\":-2", k_bad_type, nullptr},
        {"set_input", "", k_missing, nullptr},
        {"set_input", ",\"layer\":\"Host\"", k_missing, nullptr},
    };
    // Carries the expected override from row to row, starting at -1 for none.
    std::string last = "-1";
    for (const Case& c : cases) {
        EXPECT_EQ(cmd(h, c.command, c.args), c.reply) << c.command << c.args;
        if (c.override_word)
            last = c.override_word;
        // Asked after refusals too, to show that they change nothing: the row with pad_type 3 has
        // valid buttons, yet the override stays 100.
        EXPECT_EQ(member(cmd(h, "pad_status"), "override"), last) << c.command << c.args;
    }
}

TEST_F(DebugInput, PadStatusShowsEachOverrideAndClearInputUndoesThem)
{
    ASSERT_EQ(cmd(h, "press", ",\"buttons\":\"0xFFEF\""), k_ok);
    std::string s = cmd(h, "pad_status");
    EXPECT_EQ(member(s, "override_frames"), "2") << "a press holds for two frames by default";
    EXPECT_EQ(s.substr(s.size() - 2), "\n\n") << "an empty line follows";

    // Only lx is given, so the other three axes rest at the centre, 128. The lt of 300 is clamped
    // to 255, and the press's frame count drops to 0.
    ASSERT_EQ(cmd(h, "set_input", ",\"buttons\":\"FFFE\",\"lx\":0,\"pad_type\":-1,\"lt\":300"), k_ok);
    s = cmd(h, "pad_status");
    EXPECT_EQ(debug_test::array_member(s, "override_axes"), "0,128,128,128");
    EXPECT_EQ(member(s, "override_axes_valid"), "true");
    EXPECT_EQ(member(s, "override_frames"), "0");
    EXPECT_EQ(member(s, "override_pad_type"), "-1");
    EXPECT_TRUE(dbg::g_input.trigger);
    EXPECT_EQ(dbg::g_input.lt, 255);

    // Port 2 changes only its own pair, whatever else is given.
    ASSERT_EQ(cmd(h, "set_input", ",\"buttons\":\"7FFF\",\"port\":2,\"lx\":9,\"lt\":1,\"pad_type\":1"), k_ok);
    s = cmd(h, "pad_status");
    EXPECT_EQ(member(s, "override_p2"), "32767");
    EXPECT_EQ(member(s, "override"), "65534");
    EXPECT_EQ(debug_test::array_member(s, "override_axes"), "0,128,128,128");
    EXPECT_EQ(member(s, "override_pad_type"), "-1");

    // The axes are treated differently at the two ends: rx 500 is clamped to 255, but a negative
    // ry counts as not given and stays at 128 rather than becoming 0.
    ASSERT_EQ(cmd(h, "set_input", ",\"layer\":\"host\",\"buttons\":\"0xFFFD\",\"rx\":500,\"ry\":-3,\"lt\":7"), k_ok);
    s = cmd(h, "pad_status");
    EXPECT_EQ(member(s, "host_layer"), "true");
    EXPECT_EQ(member(s, "host_buttons"), "0xFFFD");
    EXPECT_EQ(debug_test::array_member(s, "host_axes"), "128,128,255,128");
    EXPECT_EQ(member(s, "host_lt"), "7");

    // clear_input with port 2 leaves port 1 alone; without a port it clears
    // everything, the triggers too (they press the pad's L2 and R2).
    ASSERT_EQ(cmd(h, "clear_input", ",\"port\":2"), k_ok);
    s = cmd(h, "pad_status");
    EXPECT_EQ(member(s, "override_p2"), "-1");
    EXPECT_EQ(member(s, "override"), "65534");
    // Without a port the host layer goes as well, and its axes return to the centre.
    ASSERT_EQ(cmd(h, "clear_input"), k_ok);
    s = cmd(h, "pad_status");
    EXPECT_EQ(member(s, "override"), "-1");
    EXPECT_EQ(member(s, "override_axes_valid"), "false");
    EXPECT_EQ(member(s, "host_layer"), "false");
    EXPECT_EQ(debug_test::array_member(s, "host_axes"), "128,128,128,128");
    EXPECT_FALSE(dbg::g_input.trigger) << "the trigger override is released";
}

TEST_F(DebugInput, RouteStepsAreCheckedAndStartAtTheirFrame)
{
    const auto error = [](const char* text) { return std::string("{\"id\":1,\"ok\":false,\"error\":\"") + text + "\"}\n"; };
    EXPECT_EQ(cmd(h, "input_route_start"), error("input route is empty"));
    // The buttons here are out of range too, so the reply shows that frames is checked first.
    EXPECT_EQ(cmd(h, "input_route_append", ",\"frames\":0,\"buttons\":-1"), error("frames must be positive"));
    // 65536 is one more than the largest 16-bit word, 0xFFFF; leaving the buttons out gets the
    // same refusal.
    EXPECT_EQ(cmd(h, "input_route_append", ",\"frames\":2,\"buttons\":65536"),
              error("buttons must be a 16-bit pad word"));
    EXPECT_EQ(cmd(h, "input_route_append", ",\"frames\":2"), error("buttons must be a 16-bit pad word"));
    EXPECT_EQ(cmd(h, "input_route_append", ",\"frames\":3,\"buttons\":\"0xBFFF\""),
              "{\"id\":1,\"ok\":true,\"steps\":1}\n\n");
    // Fills the remaining steps directly instead of with one connection for each. The count starts
    // at 1 because the append above made the first step.
    for (uint32_t i = 1; i < dbg::k_route_steps; i++)
        dbg::g_input.route[dbg::g_input.route_count++] = {1, 0xFFFF};
    // Both arguments are valid here, so only the full route can be the reason for the refusal.
    EXPECT_EQ(cmd(h, "input_route_append", ",\"frames\":1,\"buttons\":1"), error("input route is full"));

    // The frame counter stands still once a frame under way ends (the guest
    // polls the server inside its frames, too).
    h.hold(true);
    uint64_t now;
    // Waits for the counter to settle, because the start frames below are reckoned from now.
    do {
        now = h.frames();
        cmd(h, "input_route_status");
    } while (h.frames() != now);
    // With the guest held the counter cannot reach now + 100, so the route is active but waits at
    // index 0 with all 3 frames of its first step remaining.
    const std::string later = cmd(h, "input_route_start", ",\"at_frame\":" + std::to_string(now + 100));
    EXPECT_EQ(later, "{\"id\":1,\"ok\":true,\"steps\":4096,\"start_frame\":" + std::to_string(now + 100) + "}\n\n");
    // The route is also full and frames is 0, so this shows that the active check comes before
    // both of the others.
    EXPECT_EQ(cmd(h, "input_route_append", ",\"frames\":0,\"buttons\":1"), error("input route is active"));
    EXPECT_EQ(cmd(h, "input_route_status"),
              "{\"id\":1,\"ok\":true,\"active\":true,\"steps\":4096,\"index\":0,\"remaining\":3}\n\n");
    // A frame already reached starts at once, reported as the frame it
    // started at (a frame still under way under load may have ended since).
    const std::string at_once = cmd(h, "input_route_start", ",\"at_frame\":" + std::to_string(now));
    EXPECT_EQ(member(at_once, "steps"), "4096") << at_once;
    EXPECT_GE(std::stoull(member(at_once, "start_frame")), now) << at_once;
    // An immediate start leaves route_start at 0, although the reply names the frame it began at.
    EXPECT_EQ(dbg::g_input.route_start, 0u);
    EXPECT_EQ(cmd(h, "input_route_stop"), k_ok);
    EXPECT_EQ(member(cmd(h, "input_route_status"), "active"), "false");
    // Stopping only ends the playback; the step count is checked after the clear, which empties
    // the route.
    EXPECT_EQ(cmd(h, "input_route_clear"), k_ok);
    EXPECT_EQ(member(cmd(h, "input_route_status"), "steps"), "0");
    EXPECT_EQ(cmd(h, "rewind_status"), "{\"id\":1,\"ok\":true,\"enabled\":false,\"open\":false,\"title_blocked\":false,\"snaps\":0}\n\n");
    h.hold(false);
}

}  // namespace
