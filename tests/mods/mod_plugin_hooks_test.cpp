// Plugins at work: activation fills the hook tables from the registry in
// plan order, the dispatcher's entry points find hooks under any segment
// alias, take a function over only when a hook claims it, and leave the
// call context as they found it; instruction hooks run only over the word
// they expect. The plan is set straight into the runtime's record.
#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "mods/launch_timing.h"
#include "mods/mod_plugin_registry.h"
#include "mods/mod_runtime.h"
#include "mods/mod_runtime_state.h"
#include "runtime/core/psx_memory.h"
#include "tests/mods/mod_plugin_plan.h"

using namespace KestravinV4;
using namespace kv_test;

namespace {

// Hooks are plain functions without a user pointer, so they report through these globals. SetUp
// empties only the list; the other three keep the values of the last recorded call, even from an
// earlier test, and mean something only after a hook has run.
std::vector<std::string> g_calls;
uint32_t g_seen_address = 0;
const ModResolution::Plugin* g_seen_plugin = nullptr;
int g_seen_active = -1;

// Takes the plugin and the active flag while the hook is still running, because the runtime clears
// both when the call ends.
void record(const char* what, uint32_t address)
{
    g_calls.push_back(what);
    g_seen_address = address;
    g_seen_plugin = state().current_plugin;
    g_seen_active = psx_mod_function_entry_active();
}

void entry_a(CPUState*, uint32_t a) { record("a", a); }
// An entry hook returns nothing and claims the function through this call, which answers 1 only
// while a function-entry hook is running.
void entry_b_finishes(CPUState* cpu, uint32_t a)
{
    record("b", a);
    EXPECT_EQ(psx_mod_finish_function(cpu), 1);
}
void entry_c(CPUState*, uint32_t a) { record("c", a); }
// A filter needs no such call: its return value decides, 0 to decline and 1 to claim.
int32_t filter_zero(CPUState*, uint32_t a)
{
    record("filter0", a);
    return 0;
}
int32_t filter_take(CPUState*, uint32_t a)
{
    record("filter1", a);
    return 1;
}
// Register 2 holds a MIPS function's return value, so the test can see that the result reaches the
// caller.
void guest_fn(CPUState* cpu, uint32_t a)
{
    record("guest", a);
    cpu->gpr[2] = 0x1234;
    // Guest functions cannot claim anything: the flag is not consulted.
    psx_mod_finish_function(cpu);
}
void activation_cb() { record("activate", 0); }
void vblank_cb() { record("vblank", 0); }
void insn_hook(CPUState* cpu, uint32_t pc)
{
    record("insn", pc);
    cpu->gpr[0] = 0xDEAD;  // a careless hook; r0 is mended after it
    // Claiming belongs to function entries; from an instruction hook it is refused.
    EXPECT_EQ(psx_mod_finish_function(cpu), 0);
}
// Breaks the rule that an instruction hook leaves the PC alone, for the death test below.
void insn_moves_pc(CPUState* cpu, uint32_t) { cpu->pc += 4; }

class PluginHooks : public ::testing::Test {
protected:
    void SetUp() override
    {
        mod_clear_plugins_for_tests();
        g_calls.clear();
        RuntimeMods& s = state();
        // Stands in for a real start of the runtime: the record is filled in by hand with an
        // empty, good plan, to which each test adds its plugins.
        s.initialized = true;
        s.plan = ModResolution{};
        s.plan.ok = true;
        s.netplay_view = false;
        std::memset(&cpu, 0, sizeof cpu);
        // Register 31 is the return address. A function that is claimed, or that runs natively,
        // must leave the PC here.
        cpu.gpr[31] = 0x80010100;
        cpu.pc = 0x80012340;
    }
    void TearDown() override { drop_plugins(); }
    // Appends the ids in plan order and activates. Activation builds the hook tables from the
    // registry, so a test has to register its hooks before it calls this.
    void commit(std::vector<std::string> ids)
    {
        for (const std::string& id : ids)
            state().plan.plugins.push_back(plan_plugin(id));
        mod_runtime_activate_plugins();
    }
    CPUState cpu{};
};

TEST_F(PluginHooks, TheFirstHookToClaimAFunctionSkipsItAndTheRestUnderEveryAlias)
{
    // Plan order decides, not registration order or the alias registered.
    ASSERT_TRUE(mod_register_function_entry_plugin("second", 0x80012340, entry_c));
    ASSERT_TRUE(mod_register_function_entry_plugin("first", 0x00012340, entry_a));
    ASSERT_TRUE(mod_register_function_entry_plugin("first", 0x80020000, entry_c));
    ASSERT_TRUE(mod_register_function_entry_plugin("claims", 0xA0012340, entry_b_finishes));
    commit({"first", "claims", "second"});
    // "first" has hooks at two addresses, "claims" and "second" have one each.
    EXPECT_EQ(g_psx_mod_function_entry_hooks, 4u);

    // The three addresses are one physical word, 0x12340, seen through different segments. Each of
    // them must find hooks that were registered under any of the others.
    for (uint32_t alias : {0x80012340u, 0x00012340u, 0xA0012340u}) {
        SCOPED_TRACE(alias);
        g_calls.clear();
        cpu.pc = alias;
        EXPECT_EQ(psx_mod_function_entry(&cpu, alias), 1);
        // "claims" comes second in the plan and takes the function, so "second", although
        // registered first, does not run.
        EXPECT_EQ(g_calls, (std::vector<std::string>{"a", "b"}));
        // Hooks get the address as it was called, not a normalized one.
        EXPECT_EQ(g_seen_address, alias);
        EXPECT_EQ(g_seen_active, 1);
        EXPECT_EQ(cpu.pc, 0x80010100u);
    }
    EXPECT_EQ(g_seen_plugin, &state().plan.plugins[1]);
    // The context must be back to empty after the calls, or a later claim outside a hook would be
    // accepted.
    ModFunctionEntryContext after;
    mod_runtime_function_entry_context_save(&after);
    EXPECT_EQ(after.depth, 0);
    EXPECT_EQ(after.plugin, nullptr);
    EXPECT_EQ(after.ctx, nullptr);
    EXPECT_EQ(psx_mod_function_entry_active(), 0);

    // Nothing at a neighbouring word, and no claim outside a hook.
    g_calls.clear();
    cpu.pc = 0x80012344;
    EXPECT_EQ(psx_mod_function_entry(&cpu, 0x80012344), 0);
    EXPECT_TRUE(g_calls.empty());
    EXPECT_EQ(cpu.pc, 0x80012344u);
    EXPECT_EQ(psx_mod_finish_function(&cpu), 0);
}

TEST_F(PluginHooks, FiltersThatDeclineLetTheNextRunAndTheFunctionRunsWhenAllDecline)
{
    ASSERT_TRUE(mod_register_function_filter_plugin("f1", 0x80030000, filter_zero));
    ASSERT_TRUE(mod_register_function_entry_plugin("f2", 0x80030000, entry_a));
    ASSERT_TRUE(mod_register_function_filter_plugin("f3", 0x80040000, filter_zero));
    ASSERT_TRUE(mod_register_function_filter_plugin("f4", 0x80040000, filter_take));
    commit({"f1", "f2", "f3", "f4"});

    cpu.pc = 0x80030000;
    // One filter declines and the entry hook does not claim, so the result is 0 and the PC stays
    // for the function itself to run.
    EXPECT_EQ(psx_mod_function_entry(&cpu, 0x80030000), 0);
    EXPECT_EQ(g_calls, (std::vector<std::string>{"filter0", "a"}));
    EXPECT_EQ(cpu.pc, 0x80030000u);

    g_calls.clear();
    // The PC still holds 0x80030000 here. Hooks are looked up by the address passed in, and the
    // return goes to register 31.
    EXPECT_EQ(psx_mod_function_entry(&cpu, 0x80040000), 1);
    EXPECT_EQ(g_calls, (std::vector<std::string>{"filter0", "filter1"}));
    EXPECT_EQ(cpu.pc, 0x80010100u);
}

TEST_F(PluginHooks, AGuestFunctionRunsForItsSyntheticAddressAndReturnsToRa)
{
    ASSERT_TRUE(mod_register_guest_function_plugin("native", 0x8F000000, guest_fn));
    commit({"native"});
    ASSERT_EQ(g_psx_mod_guest_functions, 1u);

    // Only the exact address matches, not the word after it.
    EXPECT_EQ(psx_mod_dispatch_guest_function(&cpu, 0x8F000004), 0);
    EXPECT_EQ(psx_mod_dispatch_guest_function(nullptr, 0x8F000000), 0);
    // Masked to 29 bits this would also give 0x0F000000, the registered function, so the segment
    // has to be checked before the mask is applied.
    EXPECT_EQ(psx_mod_dispatch_guest_function(&cpu, 0xCF000000), 0);  // KSEG2 is no alias
    EXPECT_TRUE(g_calls.empty());

    // The same function through the uncached alias: 0xAF000000 and 0x8F000000 both reduce to
    // 0x0F000000.
    EXPECT_EQ(psx_mod_dispatch_guest_function(&cpu, 0xAF000000), 1);
    EXPECT_EQ(g_calls, (std::vector<std::string>{"guest"}));
    EXPECT_EQ(g_seen_plugin, &state().plan.plugins[0]);
    EXPECT_EQ(cpu.gpr[2], 0x1234u);
    EXPECT_EQ(cpu.pc, 0x80010100u);
    EXPECT_EQ(state().current_plugin, nullptr);
    EXPECT_EQ(state().current_cpu, nullptr);
}

TEST_F(PluginHooks, InstructionHooksRunOnlyOverTheWordTheyExpect)
{
    constexpr uint32_t pc = 0x80018000, word = 0x24420001, stale = 0x24420002;
    // The hook compares its expected word with memory as well, so the instruction must really be
    // there.
    psx_write_word(pc, word);
    ASSERT_TRUE(mod_register_instruction_plugin("fresh", pc & 0x1FFFFFFF, word, insn_hook));
    ASSERT_TRUE(mod_register_instruction_plugin("stale", pc & 0x1FFFFFFF, stale, insn_hook));
    // Both hooks are installed, as the count of 2 shows; the word is compared when the instruction
    // is reached. "stale" is first in the plan, so the one that runs is plugins[1].
    commit({"stale", "fresh"});
    ASSERT_EQ(g_psx_mod_instruction_hooks, 2u);

    cpu.pc = pc;
    psx_mod_instruction(&cpu, pc, word);
    EXPECT_EQ(g_calls, (std::vector<std::string>{"insn"}));
    EXPECT_EQ(g_seen_plugin, &state().plan.plugins[1]);
    EXPECT_EQ(cpu.gpr[0], 0u);

    // The game overwrote its code: the word decoded no longer matches RAM.
    g_calls.clear();
    // Writes 0x24420006, which neither hook expects, while the call below still passes the old
    // word.
    psx_write_word(pc, stale + 4);
    psx_mod_instruction(&cpu, pc, word);
    EXPECT_TRUE(g_calls.empty());
    // Guest memory is not part of the fixture, so the word is put back by hand.
    psx_write_word(pc, 0);
}

TEST_F(PluginHooks, AnInstructionHookThatMovesThePcStopsTheProcess)
{
    constexpr uint32_t pc = 0x80018010, word = 0x00851021;
    psx_write_word(pc, word);
    ASSERT_TRUE(mod_register_instruction_plugin("mover", pc & 0x1FFFFFFF, word, insn_moves_pc));
    commit({"mover"});
    cpu.pc = pc;
    // The statement runs in a child process, so the abort does not end the test program; the text
    // is matched against what the child prints to stderr.
    EXPECT_DEATH(psx_mod_instruction(&cpu, pc, word), "changed the PC");
}

TEST_F(PluginHooks, ActivationRunsCallbacksInPlanOrderAndVblanksSkipOwnView)
{
    ASSERT_TRUE(mod_register_activation_plugin("act", activation_cb));
    ASSERT_TRUE(mod_register_vblank_plugin("act", vblank_cb));
    ASSERT_TRUE(mod_register_vblank_plugin("vb", vblank_cb));
    bool activating_seen = false;
    state().plan.plugins.push_back(plan_plugin("act"));
    state().plan.plugins.push_back(plan_plugin("vb"));
    // Longer than a timing record's label, which keeps 63 characters and marks the record as
    // truncated.
    state().plan.plugins[0].package = std::string(70, 'p');
    // A leftover from an earlier activation, which the new one must clear.
    state().disc_extents.push_back({});
    mod_runtime_activate_plugins();
    activating_seen = state().activating;
    // The flag is set only while activation runs and must be down again afterwards.
    EXPECT_FALSE(activating_seen);
    EXPECT_TRUE(state().disc_extents.empty());
    EXPECT_EQ(g_calls, (std::vector<std::string>{"activate"}));
    EXPECT_EQ(g_seen_plugin, &state().plan.plugins[0]);

    // The newest records: the callbacks' stages, then the activation's.
    HostLaunchTimingEntry entries[256];
    const uint32_t n = host_launch_timing_snapshot(entries, 256, nullptr, nullptr);
    ASSERT_GE(n, 3u);
    // The record for the whole activation is written when it ends, so it comes last, after those
    // of the callbacks inside it.
    const HostLaunchTimingRecord& outer = entries[n - 1].record;
    const HostLaunchTimingRecord& first = entries[n - 3].record;
    EXPECT_EQ(outer.stage, uint32_t(k_launch_stage_plugin_activation));
    EXPECT_EQ(outer.ok, 1u);
    EXPECT_EQ(first.stage, uint32_t(k_launch_stage_plugin_callback));
    EXPECT_EQ(std::string(first.package), std::string(63, 'p'));
    EXPECT_NE(first.labels_truncated, 0u);

    g_calls.clear();
    const uint64_t vblanks = g_mod_vblanks;
    mod_runtime_on_vblank();
    EXPECT_EQ(g_calls, (std::vector<std::string>{"vblank", "vblank"}));
    EXPECT_EQ(state().current_plugin, nullptr);
    // In the netplay view the callbacks are skipped, but the vblank is still counted: two calls
    // raise the counter by 2 while the list keeps its two entries.
    state().netplay_view = true;
    mod_runtime_on_vblank();
    EXPECT_EQ(g_calls.size(), 2u);
    EXPECT_EQ(g_mod_vblanks, vblanks + 2);
}

TEST_F(PluginHooks, WithoutACommittedPlanActivationLeavesOnlyTheGamesNetplayHooks)
{
    ASSERT_TRUE(mod_register_function_entry_plugin("x", 0x80050000, entry_a));
    ASSERT_TRUE(mod_register_guest_function_plugin("x", 0x8F000100, guest_fn));
    state().plan.plugins.push_back(plan_plugin("x"));
    // The plugin is listed in the plan, but a plan that is not good must install none of its
    // hooks.
    state().plan.ok = false;
    // Hooks of the game's own netplay code survive activation and may already be counted, so the
    // test compares with this value and not with zero.
    const uint32_t before = g_psx_mod_function_entry_hooks;
    mod_runtime_activate_plugins();
    EXPECT_EQ(g_psx_mod_guest_functions, 0u);
    EXPECT_EQ(g_psx_mod_instruction_hooks, 0u);
    EXPECT_EQ(g_psx_mod_function_entry_hooks, before);
}

TEST_F(PluginHooks, GameNetplayHooksAreKeptOnceAndNeverRunWithoutNetplay)
{
    EXPECT_EQ(psx_game_register_netplay_function_entry(0x80060000, nullptr), 0);
    EXPECT_EQ(psx_game_register_netplay_function_entry(0, entry_a), 0);
    EXPECT_EQ(psx_game_register_netplay_function_filter(0x80060000, nullptr), 0);
    const uint32_t before = g_psx_mod_function_entry_hooks;
    EXPECT_EQ(psx_game_register_netplay_function_entry(0x80060000, entry_a), 1);
    // The same word and callback through another alias: accepted with 1 but not stored again, so
    // three successful calls add only two hooks.
    EXPECT_EQ(psx_game_register_netplay_function_entry(0xA0060000, entry_a), 1);
    EXPECT_EQ(psx_game_register_netplay_function_filter(0x80060000, filter_take), 1);
    EXPECT_EQ(g_psx_mod_function_entry_hooks, before + 2);
    // Plugin activation keeps counting them.
    commit({});
    EXPECT_EQ(g_psx_mod_function_entry_hooks, before + 2);

    cpu.pc = 0x80060000;
    // The filter registered here would claim the function if it ran. A result of 0 and an unmoved
    // PC show that it was not asked.
    EXPECT_EQ(psx_mod_function_entry(&cpu, 0x80060000), 0);
    EXPECT_TRUE(g_calls.empty());
    EXPECT_EQ(cpu.pc, 0x80060000u);
}

TEST(PluginHookContext, SaveAndRestoreCarryTheWholeCallContext)
{
    CPUState cpu{};
    ModResolution::Plugin p;
    // A nested call, depth 2, that has already been claimed. The active query still answers 1: it
    // is a yes or no, not the depth.
    const ModFunctionEntryContext in{2, &p, &cpu, 1};
    mod_runtime_function_entry_context_restore(&in);
    EXPECT_EQ(psx_mod_function_entry_active(), 1);
    EXPECT_EQ(psx_mod_finish_function(&cpu), 1);
    ModFunctionEntryContext out{};
    mod_runtime_function_entry_context_save(&out);
    EXPECT_EQ(out.depth, 2);
    EXPECT_EQ(out.plugin, &p);
    EXPECT_EQ(out.ctx, &cpu);
    EXPECT_EQ(out.finished, 1);
    // Null restores the empty context. It also removes the pointers to p and cpu, which are about
    // to go out of scope.
    mod_runtime_function_entry_context_restore(nullptr);
    mod_runtime_function_entry_context_save(&out);
    EXPECT_EQ(out.depth, 0);
    EXPECT_EQ(out.plugin, nullptr);
    EXPECT_EQ(psx_mod_function_entry_active(), 0);
}

}  // namespace
