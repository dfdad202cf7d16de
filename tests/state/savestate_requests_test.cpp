// Save and load requests served by the poll at the interrupt check: the
// refusals and their texts, a save at the first address a load can resume
// at (or its failure after 2 s), a failed load that leaves the machine as it
// was, and a good one that resumes the scheduler at the loaded address.
#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <thread>
#include <vector>

#include "runtime/core/psx_interrupts.h"
#include "runtime/core/psx_memory.h"
#include "runtime/core/psx_timing.h"
#include "runtime/gpu/gpu.h"
#include "state/boot_state.h"
#include "state/savestate.h"
#include "tests/state/state_machine.h"

namespace {

namespace fs = std::filesystem;

constexpr uint32_t k_resume = 0x80010000u;

class SavestateRequests : public ::testing::Test {
protected:
    void SetUp() override
    {
        root_ = fs::path(KV_TEST_OUT) / "slot_requests" / ::testing::UnitTest::GetInstance()->current_test_info()->name();
        fs::remove_all(root_);
        savestate_configure(root_.c_str(), state_test::bios_checksum(), state_test::k_entry, "openbios", 0);
        m_ = state_test::power_on();
        psx_irq_clear_resume_latches();
        m_->ctx.gpr[31] = 0;
    }
    // Nothing stays queued for the next test's frames (the death test's
    // requests were served in its child only).
    void TearDown() override
    {
        savestate_set_title_blocked(1);
        savestate_set_title_blocked(0);
        savestate_take_save_failed();
        savestate_take_load_failed();
    }

    std::string slot(int s)
    {
        char p[1024];
        savestate_slot_path(s, p, sizeof p);
        return p;
    }
    std::string poll(uint32_t hint)
    {
        testing::internal::CaptureStderr();
        savestate_poll(&m_->ctx, hint);
        return testing::internal::GetCapturedStderr();
    }
    // RAM, VRAM and the clock: what a failed load must leave as it was.
    struct Machine {
        std::vector<uint8_t> ram, vram;
        uint64_t cycles;
        uint32_t pc;
        bool operator==(const Machine&) const = default;
    };
    Machine now()
    {
        const auto* v = reinterpret_cast<const uint8_t*>(gpu_get_vram());
        return {{g_psx_ram, g_psx_ram + g_psx_ram_size}, {v, v + 1024 * 512 * 2}, m_->cycles(), m_->ctx.pc};
    }

    fs::path root_;
    std::unique_ptr<guest::Machine> m_;
};

TEST_F(SavestateRequests, RefusalsNameTheirReasonAndATitleBlockCancelsQueuedWork)
{
    testing::internal::CaptureStderr();
    EXPECT_EQ(savestate_request_save(12), 0);
    EXPECT_EQ(savestate_request_load(-1), 0);
    EXPECT_EQ(testing::internal::GetCapturedStderr(), "") << "a bad slot is refused silently";
    EXPECT_EQ(savestate_pending(), 0);

    ASSERT_EQ(savestate_request_save(3), 1);
    ASSERT_EQ(savestate_request_load(4), 1);
    EXPECT_EQ(savestate_pending(), 1);
    char json[160];
    ASSERT_EQ(savestate_status_json(json, sizeof json), 1);
    EXPECT_NE(std::string(json).find("\"pending\":1,\"last_ok\":0,\"last_op\":\"load\",\"last_slot\":4"),
              std::string::npos)
        << json;
    savestate_set_title_blocked(1);
    EXPECT_EQ(savestate_pending(), 0);
    EXPECT_EQ(savestate_take_save_failed(), 1);
    EXPECT_EQ(savestate_take_save_failed(), 0) << "taken once";
    EXPECT_EQ(savestate_take_load_failed(), 1);

    testing::internal::CaptureStderr();
    EXPECT_EQ(savestate_request_save(0), 0);
    const uint8_t byte = 0;
    EXPECT_EQ(savestate_request_load_blob_protocol(&byte, 1), 0);
    EXPECT_EQ(testing::internal::GetCapturedStderr(),
              "savestate: Save states are unavailable in this game mode\n"
              "savestate: Save states are unavailable in this game mode\n");
    savestate_set_title_blocked(0);
    EXPECT_EQ(savestate_request_load_blob_protocol(&byte, 0), 0) << "empty";
    EXPECT_EQ(savestate_pending(), 0);
}

TEST_F(SavestateRequests, ASaveWaitsForAnAddressALoadCanResumeAtAndFailsAfterTwoSeconds)
{
    m_->ctx.pc = 0x80000080u;  // in the exception vector: not a resume point
    ASSERT_EQ(savestate_request_save(1), 1);
    ASSERT_EQ(savestate_request_load(2), 1);
    std::string err = poll(0);
    EXPECT_EQ(err.rfind("savestate: deferring slot 1 — no safe resume PC (hint=0x00000000 cpu=0x80000080", 0), 0u)
        << err;
    EXPECT_EQ(poll(0), "") << "said once";
    EXPECT_EQ(savestate_pending(), 1) << "the load waits behind it";
    EXPECT_FALSE(fs::exists(slot(1)));

    // At a usable pc with no hint: the pc is the fallback.
    m_->ctx.pc = k_resume;
    savestate_request_load(-1);  // refused: the load stays queued
    ASSERT_EQ(savestate_request_load_protocol(2), 1);
    // Slot 2 is missing, so the load fails and the machine goes on.
    err = poll(0);
    EXPECT_EQ(err.rfind("savestate: slot 1 resume_pc was 0 — using fallback pc=0x80010000\n"
                        "savestate: SAVED slot 1 @ pc=0x80010000 -> " + slot(1) + "\n",
                        0),
              0u)
        << err;
    EXPECT_NE(err.find("savestate: LOAD FAILED slot 2 " + slot(2) + "\n"), std::string::npos) << err;
    EXPECT_TRUE(fs::exists(slot(1)));
    EXPECT_EQ(fs::file_size(slot(1) + ".thumb"), 49164u);
    EXPECT_EQ(savestate_last_save_pc(), k_resume);
    EXPECT_EQ(savestate_take_load_failed(), 1);
    EXPECT_EQ(savestate_pending(), 0);

    m_->ctx.pc = 0xBFC00180u;
    ASSERT_EQ(savestate_request_save(3), 1);
    poll(0);
    std::this_thread::sleep_for(std::chrono::milliseconds(2050));
    err = poll(0);
    EXPECT_EQ(err.rfind("savestate: SAVE FAILED slot 3 — no safe resume PC (hint=0x00000000 cpu=0xBFC00180", 0), 0u)
        << err;
    EXPECT_EQ(savestate_pending(), 0);
    EXPECT_EQ(savestate_take_save_failed(), 1);
    EXPECT_EQ(savestate_last_save_pc(), 0u);
    EXPECT_FALSE(fs::exists(slot(3)));
}

TEST_F(SavestateRequests, AFailedLoadLeavesTheMachineAsItWas)
{
    // Slot 0: whole, but resuming nowhere; slot 1: cut in half. Both taken
    // a frame earlier, so a load that stuck would show.
    CPUState nowhere = m_->ctx;
    nowhere.pc = 0;
    ASSERT_EQ(boot_state_save(&nowhere, state_test::bios_checksum(), state_test::k_entry, slot(0).c_str()), 1);
    ASSERT_EQ(boot_state_save(&m_->ctx, state_test::bios_checksum(), state_test::k_entry, slot(1).c_str()), 1);
    fs::resize_file(slot(1), fs::file_size(slot(1)) / 2);
    state_test::frame(*m_);
    m_->ctx.pc = k_resume;

    struct Case {
        int slot;
        std::string line;
    } cases[] = {
        {0, "savestate: LOAD FAILED slot 0 — resume pc=0x00000000 (null/undispatchable)\n"},
        {1, "savestate: LOAD FAILED slot 1 " + slot(1) + "\n"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.slot);
        const Machine before = now();
        ASSERT_EQ(savestate_request_load(c.slot), 1);
        const std::string err = poll(k_resume);
        EXPECT_NE(err.find(c.line), std::string::npos) << err;
        EXPECT_TRUE(now() == before);
        EXPECT_EQ(savestate_take_load_failed(), 1);
        EXPECT_EQ(savestate_take_load_completed(), 0);
    }
    state_test::frame(*m_);  // and it runs on
}

TEST_F(SavestateRequests, AGoodLoadResumesTheSchedulerAtTheLoadedAddress)
{
    m_->ctx.pc = k_resume;
    ASSERT_EQ(boot_state_save(&m_->ctx, state_test::bios_checksum(), state_test::k_entry, slot(0).c_str()), 1);
    m_->ctx.pc = k_resume + 4;
    // A save and a load queued together: the save is written first. The
    // resume leaves for the scheduler loop, which this test does not run.
    ASSERT_EQ(savestate_request_save(2), 1);
    ASSERT_EQ(savestate_request_load(0), 1);
    // The crash report goes beside the slots.
    EXPECT_DEATH((fs::current_path(root_), savestate_poll(&m_->ctx, k_resume + 4)),
                 "SAVED slot 2 @ pc=0x80010004 .*LOADED slot 0 -> resuming pc=0x80010000 ");
}

}  // namespace
