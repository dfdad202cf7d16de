// Plugin hooks through the whole machine, the program interpreted (the
// entry hooks are the second dispatcher's): a hooked routine that is taken
// over is never run and the caller goes on at its return address, under
// either segment alias; an instruction hook runs only over the word it
// expects; a game's netplay filter runs offline only under the probe.
#include <gtest/gtest.h>

#include <cstdlib>
#include <cstring>

#include "mods/mod_plugin_registry.h"
#include "mods/mod_runtime.h"
#include "mods/mod_runtime_state.h"
#include "tests/harness/guest_harness.h"
#include "tests/mods/mod_plugin_plan.h"

using namespace KestravinV4;
using kv_test::PluginPlan;

namespace {

int g_entries = 0;
int g_insn_hits = 0;

void take_routine(CPUState* cpu, uint32_t)
{
    g_entries++;
    psx_mod_finish_function(cpu);
}
bool g_game_filter_armed = false;
int g_game_filter_takes = 0;
// Game netplay hooks stay for the process: this one claims nothing unless armed.
int32_t game_takes_routine(CPUState*, uint32_t)
{
    if (!g_game_filter_armed)
        return 0;
    g_game_filter_takes++;
    return 1;
}
void bump_v1(CPUState* cpu, uint32_t)
{
    g_insn_hits++;
    cpu->gpr[3] = 9;  // the addiu then writes its own 5
}

TEST(GuestModHooks, ATakenRoutineIsSkippedUnderBothAliases)
{
    guest::Machine m("mod_hooks", guest::k_interp);
    ASSERT_TRUE(mod_register_function_entry_plugin("take", 0x80012340, take_routine));
    PluginPlan plan({"take"});
    ASSERT_TRUE(m.run()) << m.error();
    EXPECT_EQ(m.out(0), 0x600Du);
    EXPECT_EQ(m.out(1), 2u) << "every call came back";
    EXPECT_EQ(m.out(2), 0u) << "the routine never ran";
    EXPECT_EQ(g_entries, 2) << "one hook call per alias";
    EXPECT_EQ(psx_mod_function_entry_active(), 0);
}

TEST(GuestModHooks, WithoutTheHookTheRoutineRunsAndAStaleInstructionHookNever)
{
    guest::Machine m("mod_hooks", guest::k_interp);
    const uint32_t insn = m.symbol("hooked_insn");
    ASSERT_NE(insn, 0u);
    const uint32_t word = m.word(insn);
    ASSERT_TRUE(mod_register_instruction_plugin("fresh", insn & 0x1FFFFFFF, word, bump_v1));
    ASSERT_TRUE(mod_register_instruction_plugin("stale", insn & 0x1FFFFFFF, word + 1, bump_v1));
    PluginPlan plan({"stale", "fresh"});
    g_insn_hits = 0;
    ASSERT_TRUE(m.run()) << m.error();
    EXPECT_EQ(m.out(1), 2u);
    EXPECT_EQ(m.out(2), 2u) << "both calls ran the routine";
    EXPECT_EQ(g_insn_hits, 1) << "the fresh hook alone";
    EXPECT_EQ(m.out(4), 5u);
}

// Run three ways (tests/guest/CMakeLists.txt): without the probe variable,
// with it "1", and with it "true"; KV_EXPECT_GAME_HOOKS=1 marks the run in
// which the game's hooks may run without netplay.
TEST(GuestModHooks, AGameNetplayFilterRunsOfflineOnlyUnderTheOfflineProbe)
{
    const char* expect = std::getenv("KV_EXPECT_GAME_HOOKS");
    const bool runs = expect && std::strcmp(expect, "1") == 0;
    guest::Machine m("mod_hooks", guest::k_interp);
    ASSERT_EQ(psx_game_register_netplay_function_filter(0x80012340, game_takes_routine), 1);
    g_game_filter_armed = true;
    g_game_filter_takes = 0;
    const bool ran = m.run();
    g_game_filter_armed = false;
    ASSERT_TRUE(ran) << m.error();
    EXPECT_EQ(m.out(1), 2u) << "every call came back";
    EXPECT_EQ(m.out(2), runs ? 0u : 2u) << "times the routine ran";
    EXPECT_EQ(g_game_filter_takes, runs ? 2 : 0);
}

}  // namespace
