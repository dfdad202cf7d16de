// Savestate requests, the turbo flag, the dirty-RAM break and the removed
// run control through real clients while the guest runs: a request is only
// queued, and the slot manager writes the slot at the guest's next safe
// point on the emulation thread.
#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <string>
#include <thread>

#include "state/savestate.h"
#include "tests/debug/server/debug_server_harness.h"
#include "tests/debug/server/debug_server_requests.h"
#include "tests/state/state_machine.h"

using debug_test::Harness;
using debug_test::cmd;
using debug_test::request;

namespace {

namespace fs = std::filesystem;

// Builds the whole refusal line, closing newline included, because the tests compare replies for
// equality. The text goes in unescaped, so it must already be valid inside a JSON string: a quote
// in it would have to arrive escaped.
std::string error(int id, const std::string& text)
{
    return "{\"id\":" + std::to_string(id) + ",\"ok\":false,\"error\":\"" + text + "\"}\n";
}

// Points the slot manager at a folder of the test's own before any request is sent. Members are
// destroyed in reverse order, so root_, whose characters are handed to savestate_configure,
// outlives the harness.
class DebugState : public ::testing::Test {
protected:
    void SetUp() override
    {
        // The test's name keeps the folders apart, and emptying the folder drops slots saved by an
        // earlier run. A leftover slot 5 would fail the check that its file does not exist yet.
        root_ = fs::path(KV_TEST_OUT) / "debug_state" / ::testing::UnitTest::GetInstance()->current_test_info()->name();
        fs::remove_all(root_);
        h_.on_emulation([&] {
            savestate_configure(root_.c_str(), state_test::bios_checksum(), state_test::k_entry, "openbios", 0);
        });
    }
    void TearDown() override
    {
        // The savestate test ends with the block set, and that state lives outside the fixture.
        // Ending on 0 lifts it for a later test in the same process.
        h_.on_emulation([] {
            savestate_set_title_blocked(1);
            savestate_set_title_blocked(0);
            savestate_take_save_failed();
        });
    }
    fs::path root_;
    Harness h_;
};

TEST_F(DebugState, SavestateRequestsAreCheckedThenQueuedAndSavedAtTheNextSafePoint)
{
    // Each args string is pasted into the request before its closing brace, hence the leading
    // comma. Slot 12 is the first past the range, while -1 gets the same answer as an absent or
    // non-numeric slot. The op must match whole and in case, so "Save" and "saveload" are both
    // refused.
    struct Case {
        const char* args;
        std::string reply;
    } cases[] = {
        {",\"slot\":12,\"op\":\"save\"", error(1, "slot 12 out of range (0..11)")},
        {",\"slot\":-1,\"op\":\"save\"", error(1, "missing slot")},
        {",\"slot\":\"x\",\"op\":\"save\"", error(1, "missing slot")},
        {",\"op\":\"save\"", error(1, "missing slot")},
        {",\"slot\":3", error(1, "missing op")},
        {",\"slot\":3,\"op\":\"Save\"", error(1, "op must be save|load")},
        {",\"slot\":3,\"op\":\"saveload\"", error(1, "op must be save|load")},
    };
    for (const Case& c : cases)
        EXPECT_EQ(cmd(h_, "savestate", c.args), c.reply) << c.args;
    // Has to come before the valid save below, which queues a request itself.
    EXPECT_EQ(savestate_pending(), 0) << "nothing refused was queued";

    char path[1024];
    ASSERT_EQ(savestate_slot_path(5, path, sizeof path), 1);
    ASSERT_FALSE(fs::exists(path));
    ASSERT_EQ(cmd(h_, "savestate", ",\"slot\":5,\"op\":\"save\""), "{\"id\":1,\"ok\":true,\"op\":\"save\",\"slot\":5}\n");
    // The ok reply only says the save was queued, so the file is awaited, for at most ten seconds.
    const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    while (!fs::exists(path) && std::chrono::steady_clock::now() < end)
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    // Stops the test here on a timeout, since fs::file_size throws for a missing file.
    ASSERT_TRUE(fs::exists(path)) << "the slot manager's poll saved it";
    EXPECT_GT(fs::file_size(path), 0u);
    const std::string status = cmd(h_, "savestate_status");
    // Matches the end of the reply, closing brace included; the fields before "pending" are not
    // compared.
    EXPECT_NE(status.find("\"pending\":0,\"last_ok\":1,\"last_op\":\"save\",\"last_slot\":5}"), std::string::npos)
        << status;

    // A title that blocks savestates refuses at the slot manager: the
    // refusal is the reply, not ok true.
    h_.on_emulation([] { savestate_set_title_blocked(1); });
    EXPECT_EQ(cmd(h_, "savestate", ",\"slot\":2,\"op\":\"load\""),
              error(1,
                    "savestate request refused (LLE run cannot load states; check slot / configuration / netplay "
                    "host)"));
}

TEST_F(DebugState, RemovedRunControlAnswersItsTextAndTheGuestKeepsRunning)
{
    struct Case {
        const char* name;
        const char* text;
    } cases[] = {
        {"pause",
         "pause is removed; query a ring buffer (fn_entry_tail, wtrace_dump, gpu_frame_dump, etc.) instead of "
         "synthesizing a snapshot"},
        {"continue", "continue is removed (pause is removed; nothing to resume)"},
        {"step",
         "step is removed; query a ring buffer over the window of interest instead of advancing N frames "
         "synchronously"},
        {"run_to_frame",
         "run_to_frame is removed; use frame_range / read_frame_ram against the live frame ring buffer instead"},
    };
    for (const Case& c : cases) {
        // Id 7 instead of the default 1 shows that the reply carries the request's own id. Every
        // command gets both arguments, so step and run_to_frame are refused even when given a
        // count or a target.
        EXPECT_EQ(cmd(h_, c.name, ",\"frames\":3,\"frame\":100", 7), error(7, c.text)) << c.name;
        const uint64_t now = h_.frames();
        const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(10);
        // Three further frames prove the guest was not stopped: with 100 read after the reply, the
        // loop waits for 103 or the deadline.
        while (h_.frames() < now + 3 && std::chrono::steady_clock::now() < end)
            std::this_thread::yield();
        EXPECT_GE(h_.frames(), now + 3) << c.name << ": the guest still runs";
    }
}

TEST_F(DebugState, TurboFlagAndDirtyBreak)
{
    // Order matters, as each accepted case changes the flag. 5 is stored as 1; -1 counts as no
    // value, so "on" decides and gives 0; "on" alone then sets 1, which the two refusals after it
    // must leave in place.
    struct Case {
        const char* args;
        const char* reply;
    } turbo[] = {
        {",\"enabled\":5", "{\"id\":1,\"ok\":true,\"enabled\":1}\n"},
        {",\"enabled\":-1,\"on\":0", "{\"id\":1,\"ok\":true,\"enabled\":0}\n"},
        {",\"on\":1", "{\"id\":1,\"ok\":true,\"enabled\":1}\n"},
        {",\"enabled\":\"no\"", "{\"id\":1,\"ok\":false,\"error\":\"missing enabled\"}\n"},
        {"", "{\"id\":1,\"ok\":false,\"error\":\"missing enabled\"}\n"},
    };
    for (const Case& c : turbo)
        EXPECT_EQ(cmd(h_, "turbo", c.args), c.reply) << c.args;
    EXPECT_EQ(cmd(h_, "turbo_state"), "{\"id\":1,\"ok\":true,\"enabled\":1}\n") << "refusals changed nothing";

    EXPECT_EQ(cmd(h_, "dirty_break_range", ",\"hi\":\"80010000\""), error(1, "missing lo"));
    EXPECT_EQ(cmd(h_, "dirty_break_range", ",\"lo\":\"80010000\""), error(1, "missing hi"));
    // Bounds are hexadecimal strings with or without 0x, and come back with it. The later checks
    // need this range armed, hence the ASSERT.
    ASSERT_EQ(cmd(h_, "dirty_break_range", ",\"lo\":\"80010000\",\"hi\":\"0x80020000\""),
              "{\"id\":1,\"ok\":true,\"active\":true,\"lo\":\"0x80010000\",\"hi\":\"0x80020000\"}\n");
    // Equal bounds make an empty range, which is refused.
    EXPECT_EQ(cmd(h_, "dirty_break_range", ",\"lo\":\"80030000\",\"hi\":\"80030000\""), error(1, "invalid range"));
    const std::string armed = cmd(h_, "dirty_break_state");
    // rfind from position 0 can only match at the start, so a result of 0 means the reply begins
    // with this text.
    EXPECT_EQ(armed.rfind("{\"id\":1,\"ok\":true,\"active\":true,\"lo\":\"0x80010000\",\"hi\":\"0x80020000\",\"hits\":0,",
                          0),
              0u)
        << "a refused range leaves the armed one: " << armed;
    EXPECT_NE(armed.find(",\"frame\":0,\"paused\":false}\n"), std::string::npos) << armed;
    EXPECT_EQ(cmd(h_, "dirty_break_clear"), "{\"id\":1,\"ok\":true}\n");
    // Clearing turns the break off but keeps the old bounds in the reply: active is false while lo
    // still reads 0x80010000.
    EXPECT_EQ(cmd(h_, "dirty_break_state").rfind("{\"id\":1,\"ok\":true,\"active\":false,\"lo\":\"0x80010000\"", 0), 0u);
}

}  // namespace
