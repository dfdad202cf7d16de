// Plugin code behind the BIOS's dispatcher, on our BIOS: a call of a native
// guest function from translated and from interpreted code, and an entry
// hook on an interrupt's custom exit that ends in the guest's return from
// the exception, a long jump past the hook's own frames: the call context
// the hook ran in must be gone when the program resumes.
#include <gtest/gtest.h>

#include "mods/mod_plugin_registry.h"
#include "mods/mod_runtime.h"
#include "mods/mod_runtime_state.h"
#include "runtime/core/psx_dispatch.h"
#include "runtime/core/psx_interrupts.h"
#include "tests/harness/guest_harness.h"
#include "tests/mods/mod_plugin_plan.h"

using namespace KestravinV4;
using kv_test::PluginPlan;

namespace {

struct Seen {
    int native_calls = 0;
    const ModResolution::Plugin* native_plugin = nullptr;
    int exits = 0;
    int exit_depth = -1;
    const ModResolution::Plugin* exit_plugin = nullptr;
    int after_calls = 0;
    ModFunctionEntryContext after{};
} g_seen;
uint32_t g_leave_exception = 0;

void native_add(CPUState* cpu, uint32_t)
{
    g_seen.native_calls++;
    g_seen.native_plugin = state().current_plugin;
    cpu->gpr[2] = cpu->gpr[4] + cpu->gpr[5];
}

// Leaves the exception through guest code, never to come back here.
void exit_through_guest(CPUState* cpu, uint32_t)
{
    g_seen.exits++;
    ModFunctionEntryContext c;
    mod_runtime_function_entry_context_save(&c);
    g_seen.exit_depth = c.depth;
    g_seen.exit_plugin = state().current_plugin;
    psx_dispatch_call(cpu, g_leave_exception, cpu->gpr[31]);
    ADD_FAILURE() << "the guest's return from the exception came back into the hook";
}

int32_t look_after(CPUState*, uint32_t)
{
    g_seen.after_calls++;
    mod_runtime_function_entry_context_save(&g_seen.after);
    return 0;
}

class GuestModCalls : public ::testing::TestWithParam<const char*> {
protected:
    void SetUp() override { g_seen = {}; }
};

INSTANTIATE_TEST_SUITE_P(Variants, GuestModCalls, ::testing::Values("gcc", guest::k_interp),
                         [](const auto& info) { return std::string(info.param); });

TEST_P(GuestModCalls, ANativeGuestFunctionAnswersACallAndTheGuestGoesOn)
{
    guest::BiosMachine m("mod_calls", "mod_calls", GetParam());
    ASSERT_TRUE(mod_register_guest_function_plugin("native", 0x8F000000, native_add));
    PluginPlan plan({"native"});
    m.run();
    EXPECT_EQ(m.out(0), 0x600Du);
    EXPECT_EQ(m.out(1), 42u);
    EXPECT_EQ(m.out(2), 1u) << "the call came back";
    EXPECT_EQ(g_seen.native_calls, 1);
    EXPECT_EQ(g_seen.native_plugin, &state().plan.plugins[0]);
    EXPECT_EQ(state().current_plugin, nullptr);
}

// Entry hooks see interpreted code only.
TEST(GuestModCallsInterp, AHookEndingInTheGuestsExceptionReturnLeavesNoCallContextBehind)
{
    guest::BiosMachine m("mod_calls", "mod_calls", guest::k_interp);
    g_seen = {};
    g_leave_exception = m.symbol("leave_exception");
    const uint32_t exit = m.symbol("custom_exit"), after = m.symbol("after_interrupts");
    ASSERT_NE(g_leave_exception, 0u);
    ASSERT_NE(exit, 0u);
    ASSERT_NE(after, 0u);
    ASSERT_TRUE(mod_register_function_entry_plugin("exit", exit, exit_through_guest));
    ASSERT_TRUE(mod_register_function_filter_plugin("probe", after, look_after));
    ASSERT_TRUE(mod_register_guest_function_plugin("native", 0x8F000000, native_add));
    PluginPlan plan({"native", "exit", "probe"});
    m.run();
    EXPECT_EQ(m.out(0), 0x600Du) << "the interrupted program went on to its end";
    EXPECT_GE(m.out(3), 3u);
    EXPECT_EQ(m.out(4), m.out(3)) << "every exit left through the hook's guest code";
    EXPECT_EQ(m.out(5), 0u) << "the stock exit never ran";
    EXPECT_EQ(m.out(6), 42u) << "the declining filter let the function run";
    EXPECT_EQ(g_seen.exits, int(m.out(3)));
    EXPECT_EQ(g_seen.exit_depth, 1);
    EXPECT_EQ(g_seen.exit_plugin, &state().plan.plugins[1]);

    // The filter after the interrupts ran at depth 1, its own, with the
    // context of no hook before it.
    ASSERT_EQ(g_seen.after_calls, 1);
    EXPECT_EQ(g_seen.after.depth, 1);
    EXPECT_EQ(g_seen.after.plugin, &state().plan.plugins[2]);
    ModFunctionEntryContext end;
    mod_runtime_function_entry_context_save(&end);
    EXPECT_EQ(end.depth, 0);
    EXPECT_EQ(end.plugin, nullptr);
    EXPECT_EQ(end.ctx, nullptr);
    EXPECT_EQ(psx_get_in_exception(), 0);
}

}  // namespace
