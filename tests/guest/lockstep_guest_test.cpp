// Function-level lockstep checks of a translated function against its words
// in RAM: a translation made with a patch that changes one instruction
// diverges, the same program translated as it is checks clean. Nothing in
// the product starts the recording (translated code does not call
// ls_at_leader), so the test calls it at the function's entry itself.
#include <gtest/gtest.h>

#include <cstring>
#include <string>

#include "runtime/core/psx_dirty_dispatch.h"
#include "runtime/core/psx_lockstep.h"
#include "tests/harness/guest_harness.h"

using guest::Machine;

namespace {

constexpr uint32_t k_target = 0x80010000u;   // ls_target, first in the text
constexpr uint32_t k_ret = 0x80010100u;      // where its caller waits (never run)

class Lockstep : public ::testing::TestWithParam<const char*> {
protected:
    void SetUp() override { ls_reset(); }
    void TearDown() override
    {
        // Nothing is left recording or replaying.
        EXPECT_EQ(g_ls_mode, 0);
        EXPECT_EQ(g_ls_replay_active, 0);
        ls_reset();
    }
};

// One armed entry of ls_target, recorded from its first block leader.
void check_at_leader(Machine& m)
{
    m.ctx.gpr[31] = k_ret;
    m.ctx.gpr[7] = 0;
    ASSERT_EQ(ls_func_enter(k_target, 1), 1);
    ls_at_leader(k_target, &m.ctx);
    EXPECT_EQ(g_ls_mode, 1);
    m.ctx.pc = 0;
    m.module.function(k_target)(&m.ctx);
    const uint64_t cycles = m.cycles();
    ls_func_exit(k_target, &m.ctx, 1);
    EXPECT_EQ(m.cycles(), cycles) << "the replay charges no guest time";
}

TEST_P(Lockstep, PatchedTranslationDivergesInTheRegisterThePatchChanged)
{
    Machine m("lockstep_patched", GetParam());
    ASSERT_TRUE(m.run()) << m.error();
    ls_func_set_window(0, 0xFFFFFFFFu);
    check_at_leader(m);
    EXPECT_EQ(m.ctx.gpr[7], 6u) << "the native code is the patched one";

    LsFuncDivergence d{};
    LsTraceEntry trace[LS_DIV_TRACE];
    int32_t n = 0;
    ls_get_func_divergence(&d, trace, &n);
    EXPECT_EQ(d.found, 1u);
    EXPECT_EQ(d.kind, static_cast<uint32_t>(LSF_GPR));
    EXPECT_EQ(d.reg, 7u);
    EXPECT_EQ(d.pc, k_ret);
    EXPECT_EQ(d.entry, k_target);
    EXPECT_EQ(d.interp_value, 5u);
    EXPECT_EQ(d.native_value, 6u);
    EXPECT_EQ(d.segments_checked, 1u);
    // Two word loads, a word store, a half-word store, a byte load and a
    // byte store, all replayed.
    ASSERT_EQ(n, 6);
    EXPECT_EQ(d.trace_ops, 6u);
    EXPECT_EQ(d.replay_ops, 6u);
    EXPECT_EQ(trace[0].kind, 0);
    EXPECT_EQ(trace[2].kind, 1);
    EXPECT_EQ(trace[2].size, 4);
    EXPECT_EQ(trace[2].value, 0x1234u + 0x4321u);
    EXPECT_EQ(trace[5].size, 1);

    char json[1024];
    const int32_t len = ls_get_func_json(json, sizeof json);
    EXPECT_EQ(len, static_cast<int32_t>(std::strlen(json)));
    const std::string s(json);
    EXPECT_EQ(s.rfind("{\"found\":1,\"kind\":\"gpr\",", 0), 0u) << s;
    EXPECT_NE(s.find("\"pc\":\"0x80010100\""), std::string::npos) << s;
    EXPECT_NE(s.find("\"reg\":7,"), std::string::npos) << s;
    EXPECT_NE(s.find("\"trace\":[\"R4:"), std::string::npos) << s;
    EXPECT_EQ(s.substr(s.size() - 2), "]}");
    // Disarmed once something diverged.
    EXPECT_EQ(g_ls_func_armed, 0);
}

TEST_P(Lockstep, TranslationAsItIsChecksClean)
{
    Machine m("lockstep_fn", GetParam());
    ASSERT_TRUE(m.run()) << m.error();
    ls_func_set_window(0, 0xFFFFFFFFu);
    check_at_leader(m);
    EXPECT_EQ(m.ctx.gpr[7], 5u);
    LsFuncDivergence d{};
    ls_get_func_divergence(&d, nullptr, nullptr);
    EXPECT_EQ(d.found, 0u);
    EXPECT_EQ(d.segments_checked, 1u);
    EXPECT_EQ(g_ls_func_armed, 1);
}

// The product's own path, the second dispatcher running the function
// natively, never records: the entry ends counted as unhandled.
TEST_P(Lockstep, DispatchedEntryWithoutALeaderEndsUnhandled)
{
    Machine m("lockstep_patched", GetParam());
    ASSERT_TRUE(m.run()) << m.error();
    ls_func_set_window(0, 0xFFFFFFFFu);
    m.ctx.gpr[31] = k_ret;
    ASSERT_EQ(dirty_ram_dispatch(&m.ctx, k_target, 0), 1);
    EXPECT_EQ(m.ctx.pc, k_ret);
    LsFuncDivergence d{};
    ls_get_func_divergence(&d, nullptr, nullptr);
    EXPECT_EQ(d.found, 0u);
    EXPECT_EQ(d.skipped_unhandled, 1u);
    EXPECT_EQ(d.segments_checked, 0u);
}

INSTANTIATE_TEST_SUITE_P(Variants, Lockstep, ::testing::Values("gcc", "tcc"),
                         [](const auto& info) { return std::string(info.param); });

}  // namespace
