// Savestate requests on a frame loop that waits for its vblanks as games do,
// with interrupts on and nothing pending, where translated code makes no
// interrupt check at its block ends unless a poller asks for one: a save and
// then a load of it, each asked for at a vblank, are served before the next.
#include <gtest/gtest.h>

#include <filesystem>
#include <string>

#include "frontend/startup.h"
#include "runtime/core/psx_fntrace.h"
#include "runtime/core/psx_interrupts.h"
#include "runtime/core/psx_memory.h"
#include "runtime/core/psx_translated.h"
#include "state/savestate.h"
#include "tests/harness/guest_harness.h"

namespace {

namespace fs = std::filesystem;

constexpr uint32_t k_save_at = 300, k_load_at = 400, k_frames = 500;

struct Served {
    uint32_t saved = 0, loaded = 0;  // the frame each was seen done at
};
Served s_served;

void each_frame(uint32_t frame)
{
    if (frame == k_save_at) {
        ASSERT_EQ(savestate_request_save(0), 1);
    }
    if (frame > k_save_at && !s_served.saved && !savestate_pending() && savestate_last_save_pc())
        s_served.saved = frame;
    if (frame == k_load_at) {
        ASSERT_EQ(savestate_request_load(0), 1);
    }
    if (frame > k_load_at && !s_served.loaded && savestate_take_load_completed())
        s_served.loaded = frame;
}

TEST(PollTurn, ASaveAndALoadOnAnIdleFrameLoopAreServedWithinTheFrame)
{
    const fs::path root = fs::path(KV_TEST_OUT) / "poll_turn";
    fs::remove_all(root);
    g_headless = 1;
    const guest::Exe exe = guest::load_exe_file(guest::program_dir() + "/selfcheck_frames.exe");
    guest::BiosMachine m("", "selfcheck_frames", "gcc");
    ASSERT_TRUE(m.insert_disc(guest::program_dir() + "/selfcheck_idle.cue"));
    fntrace_set_game_range(exe.entry, 0);
    savestate_configure(root.c_str(), memory_get_bios_checksum(), exe.entry, "openbios", 0);
    testing::internal::CaptureStderr();
    const bool ended = m.run_frames(k_frames, each_frame);
    const std::string err = testing::internal::GetCapturedStderr();
    g_headless = 0;
    EXPECT_FALSE(ended);
    PsxIrqStats irq;
    psx_irq_get_stats(&irq);
    EXPECT_GT(irq.vblanks_delivered, k_frames / 2) << "the frames wait with interrupts on";
    EXPECT_EQ(s_served.saved, k_save_at + 1) << err;
    EXPECT_EQ(s_served.loaded, k_load_at + 1) << err;
    EXPECT_NE(err.find("savestate: SAVED slot 0 @ pc="), std::string::npos) << err;
    EXPECT_NE(err.find("savestate: LOADED slot 0 -> resuming pc="), std::string::npos) << err;
    EXPECT_EQ(g_psx_irq_busy & 4u, 0u) << "nothing asks for the checks once both are served";
}

}  // namespace
