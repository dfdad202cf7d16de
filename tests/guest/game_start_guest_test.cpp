// Game start on the whole machine: the demo's disc booted through our BIOS,
// with its text image registered from power-on and its entry watched as
// start-up watches it, starts the game once, at the dispatch of its entry,
// with each start action once and in order. The start actions are __wrap_
// functions that log their calls and call the product's own.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "runtime/core/psx_fntrace.h"
#include "tests/harness/disc_run.h"
#include "tests/harness/guest_harness.h"

namespace {
std::vector<std::string> g_actions;
uint32_t g_started_at = 0;  // the dispatch the start came with
}  // namespace

extern "C" {
void __real_dirty_ram_clear_image_baseline(void);
void __real_memory_clear_low_boot_scratch(void);
void __real_cdrom_notify_game_started(void);
void __wrap_dirty_ram_clear_image_baseline(void)
{
    g_actions.push_back("baseline");
    g_started_at = g_disp_tail[(g_disp_tail_seq - 1) % PSX_DISP_TAIL_SIZE].addr;
    __real_dirty_ram_clear_image_baseline();
}
void __wrap_memory_clear_low_boot_scratch(void)
{
    g_actions.push_back("scratch");
    __real_memory_clear_low_boot_scratch();
}
void __wrap_cdrom_notify_game_started(void)
{
    g_actions.push_back("cdrom");
    __real_cdrom_notify_game_started();
}
}

TEST(GameStart, TheDemoStartsOnceAtItsEntry)
{
    const guest::Exe exe = guest::load_exe_file(guest::program_dir() + "/demo.exe");
    fntrace_set_game_range(exe.entry, 0);
    const guest::DiscRun r = guest::run_disc(guest::program_dir() + "/demo.cue", "demo", "gcc", 90);
    EXPECT_EQ(r.frames, 90u);
    EXPECT_EQ(fntrace_is_game_started(), 1);
    EXPECT_EQ(g_actions, (std::vector<std::string>{"baseline", "scratch", "cdrom"}));
    EXPECT_EQ(g_started_at & 0x1FFFFFFFu, exe.entry & 0x1FFFFFFFu) << std::hex << g_started_at;
    bool demo_ran = false;
    for (const std::string& l : r.tty)
        demo_ran |= l.rfind("demo: frame 0,", 0) == 0;
    EXPECT_TRUE(demo_ran) << "the game ran past its start";
}
