// Plugin code behind the BIOS's dispatcher, on our BIOS: a call of a native
// guest function from translated and from interpreted code, and an entry
// hook on an interrupt's custom exit that ends in the guest's return from
// the exception, a long jump past the hook's own frames: the call context
// the hook ran in must be gone when the program resumes.
#include <gtest/gtest.h>

#include <cstring>

#include "mods/mod_host_calls.h"
#include "mods/mod_plugin_registry.h"
#include "mods/mod_runtime.h"
#include "mods/mod_runtime_state.h"
#include "runtime/core/psx_dispatch.h"
#include "runtime/core/psx_interrupts.h"
#include "runtime/core/psx_timing.h"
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
bool g_exit_uncharged = false;

// What the native function at 0x8F000004 saw of its guest calls.
struct Calls {
    uint32_t clobber_result = 0;
    bool registers_kept = false;
    uint32_t spin_result = 0;
    uint64_t cycles_spent = ~0ull, counted = 0;
    int32_t thawed = -1;
    uint64_t thawed_cycles_spent = 0, thawed_counted = 0;
    int32_t thawed_flag = -1;
    bool timing_kept = false;
} g_calls;
uint32_t g_clobber = 0, g_spin_work = 0;

void native_calls(CPUState* cpu, uint32_t)
{
    CPUState before;
    std::memcpy(&before, cpu, sizeof before);
    g_calls.clobber_result = psx_mod_call_guest(cpu, g_clobber, cpu->gpr[31], 1, 2, 3, 4);
    g_calls.registers_kept = std::memcmp(before.gpr, cpu->gpr, sizeof before.gpr) == 0 && before.hi == cpu->hi &&
                             before.lo == cpu->lo && before.pc == cpu->pc;

    // Uncharged within its limit: the clock and the pipeline timing as
    // before the call.
    const uint64_t t0 = psx_get_cycle_count();
    cpu->muldiv_ready = 0;
    g_calls.spin_result =
        psx_mod_call_guest_uncharged_counted(cpu, g_spin_work, cpu->gpr[31], 200, 3, 0, 0, 10'000'000,
                                             &g_calls.thawed, &g_calls.counted);
    g_calls.cycles_spent = psx_get_cycle_count() - t0;
    g_calls.timing_kept = cpu->muldiv_ready == 0;

    // Past its limit the span thaws: the time it took is the guest's.
    const uint64_t t1 = psx_get_cycle_count();
    psx_mod_call_guest_uncharged_counted(cpu, g_spin_work, cpu->gpr[31], 20000, 3, 0, 0, 1000,
                                         &g_calls.thawed_flag, &g_calls.thawed_counted);
    g_calls.thawed_cycles_spent = psx_get_cycle_count() - t1;
    cpu->gpr[2] = g_calls.clobber_result;
}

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
    if (g_exit_uncharged) {
        int32_t thawed = 0;
        psx_mod_call_guest_uncharged(cpu, g_leave_exception, cpu->gpr[31], 0, 0, 0, 0, 1u << 30, &thawed);
    } else {
        psx_dispatch_call(cpu, g_leave_exception, cpu->gpr[31]);
    }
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
    g_clobber = m.symbol("clobber");
    g_spin_work = m.symbol("spin_work");
    ASSERT_NE(g_clobber, 0u);
    ASSERT_NE(g_spin_work, 0u);
    g_calls = {};
    ASSERT_TRUE(mod_register_guest_function_plugin("native", 0x8F000000, native_add));
    ASSERT_TRUE(mod_register_guest_function_plugin("calls", 0x8F000004, native_calls));
    PluginPlan plan({"native", "calls"});
    m.run();
    EXPECT_EQ(m.out(0), 0x600Du);
    EXPECT_EQ(m.out(1), 42u);
    EXPECT_EQ(m.out(2), 1u) << "the call came back";
    EXPECT_EQ(g_seen.native_calls, 1);
    EXPECT_EQ(g_seen.native_plugin, &state().plan.plugins[0]);
    EXPECT_EQ(state().current_plugin, nullptr);

    // Guest calls from plugin code: the result, the memory the guest wrote
    // and the caller's registers back as they were.
    EXPECT_EQ(m.out(7), 10u);
    EXPECT_EQ(m.out(8), 1234u);
    EXPECT_TRUE(g_calls.registers_kept) << "s0, t0, hi and lo the guest changed are the caller's again";
    EXPECT_EQ(g_calls.thawed, 0);
    EXPECT_EQ(g_calls.cycles_spent, 0u) << "an uncharged call takes no guest time";
    EXPECT_GT(g_calls.counted, 200u) << "but counts what it consumed";
    EXPECT_TRUE(g_calls.timing_kept);
    EXPECT_EQ(g_calls.thawed_flag, 1);
    EXPECT_GT(g_calls.thawed_counted, 1000u);
    EXPECT_GE(g_calls.thawed_cycles_spent, g_calls.thawed_counted) << "a thawed call's time is charged";
    EXPECT_EQ(psx_snapshot_host_call_depth(), 0);
    EXPECT_EQ(g_psx_guest_time_frozen, 0);
}

// Entry hooks see interpreted code only. The hook leaves through a plain
// dispatch, or through an uncharged guest call that never returns to it.
class GuestModCallsInterp : public ::testing::TestWithParam<bool> {};
INSTANTIATE_TEST_SUITE_P(Exits, GuestModCallsInterp, ::testing::Bool(),
                         [](const auto& info) { return std::string(info.param ? "Uncharged" : "Dispatch"); });

TEST_P(GuestModCallsInterp, AHookEndingInTheGuestsExceptionReturnLeavesNoCallContextBehind)
{
    guest::BiosMachine m("mod_calls", "mod_calls", guest::k_interp);
    g_seen = {};
    g_exit_uncharged = GetParam();
    g_leave_exception = m.symbol("leave_exception");
    const uint32_t exit = m.symbol("custom_exit"), after = m.symbol("after_interrupts");
    ASSERT_NE(g_leave_exception, 0u);
    ASSERT_NE(exit, 0u);
    ASSERT_NE(after, 0u);
    ASSERT_TRUE(mod_register_function_entry_plugin("exit", exit, exit_through_guest));
    ASSERT_TRUE(mod_register_function_filter_plugin("probe", after, look_after));
    ASSERT_TRUE(mod_register_guest_function_plugin("native", 0x8F000000, native_add));
    g_clobber = m.symbol("clobber");
    g_spin_work = m.symbol("spin_work");
    ASSERT_TRUE(mod_register_guest_function_plugin("calls", 0x8F000004, native_calls));
    PluginPlan plan({"native", "exit", "probe", "calls"});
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
    // The jump out of the host call left neither its depth nor frozen time
    // behind: the later vblanks came (out(3) above) and savestates may go.
    EXPECT_EQ(psx_snapshot_host_call_depth(), 0);
    EXPECT_EQ(g_psx_guest_time_frozen, 0);
    EXPECT_EQ(psx_cycle_uncharged_active(), 0);
}

}  // namespace
