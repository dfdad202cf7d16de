// A mod plan's executable writes on a booted disc: the program prints what
// a function of its text returns, and a plan patches that function's
// constant at the entry point. With guards that match the EXE the patched
// code runs, translated or interpreted; with one wrong guard byte the plan
// is refused whole and the stock code runs.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <filesystem>
#include <string>
#include <vector>

#include "mods/mod_runtime.h"
#include "mods/mod_runtime_state.h"
#include "tests/harness/guest_harness.h"
#include "tests/mods/mod_plan_writes.h"
#include "tests/support/scratch_dir.h"

namespace {

using Bytes = std::vector<uint8_t>;
using KestravinV4::ModPatchTarget;
using KestravinV4::ModResolution;

constexpr uint32_t k_stock_li = 0x24025A17u;  // li v0, 0x5A17

struct Case {
    const char* variant;
    bool guards_match;
};

class ModPatchRun : public ::testing::TestWithParam<Case> {};

TEST_P(ModPatchRun, ThePlanPatchesTheCodeThatRunsOrNothing)
{
    const Case c = GetParam();
    const std::string exe_path = guest::program_dir() + "/mod_value.exe";
    const guest::Exe exe = guest::load_exe_file(exe_path);
    guest::BiosMachine m("", "mod_value", c.variant);

    // The instruction loading the constant, inside the function.
    const uint32_t fn = m.symbol("shown_value");
    ASSERT_NE(fn, 0u);
    uint32_t li = 0;
    for (uint32_t a = fn; a < fn + 16 && !li; a += 4) {
        uint32_t word = 0;
        std::memcpy(&word, exe.text.data() + (a - exe.load), 4);
        if (word == k_stock_li)
            li = a;
    }
    ASSERT_NE(li, 0u) << "no li v0, 0x5A17 in shown_value";

    kv_test::ScratchDir dir{"mod_patch_run_", KV_TEST_OUT};
    std::string error;
    ASSERT_TRUE(KestravinV4::mod_runtime_initialize(dir / "mods", "MODV-00001", exe.entry, exe_path, &error))
        << error;
    // The constant's low half; then a second write whose third guard byte
    // is wrong when the case says so.
    Bytes next(4);
    std::memcpy(next.data(), exe.text.data() + (li + 4 - exe.load), 4);
    Bytes guard = next;
    if (!c.guards_match)
        guard[2] ^= 0x40;
    const ModResolution plan = kv_test::valid_plan_of(
        "ab12", {kv_test::plan_write(ModPatchTarget::main_exe, li, {0x17, 0x5A}, {0xAD, 0x0B}),
                 kv_test::plan_write(ModPatchTarget::main_exe, li + 4, guard, next)});
    ASSERT_TRUE(KestravinV4::install_plan(plan, false, false, &error)) << error;

    testing::internal::CaptureStdout();
    testing::internal::CaptureStderr();
    ASSERT_TRUE(m.insert_disc(guest::program_dir() + "/mod_value.cue"));
    m.run_frames(600);
    const std::string out = testing::internal::GetCapturedStdout();
    const std::string err = testing::internal::GetCapturedStderr();
    const std::vector<std::string> tty = guest::tty_lines();
    const bool printed_patched = std::find(tty.begin(), tty.end(), "value 00000bad") != tty.end();
    const bool printed_stock = std::find(tty.begin(), tty.end(), "value 00005a17") != tty.end();
    if (c.guards_match) {
        EXPECT_NE(out.find("kestravin: applied mod plan ab12\n"), std::string::npos) << out;
        EXPECT_TRUE(printed_patched && !printed_stock) << ::testing::PrintToString(tty);
    } else {
        char line[160];
        std::snprintf(line, sizeof line,
                      "kestravin: mod plan ab12 rejected at 0x%08X (expected-byte guard failed; booting "
                      "unmodified)\n",
                      li + 6);
        EXPECT_NE(err.find(line), std::string::npos) << err;
        EXPECT_EQ(out.find("applied mod plan"), std::string::npos) << out;
        EXPECT_TRUE(printed_stock && !printed_patched) << ::testing::PrintToString(tty);
    }
}

INSTANTIATE_TEST_SUITE_P(Runs, ModPatchRun,
                         ::testing::Values(Case{"gcc", true}, Case{"gcc", false}, Case{guest::k_interp, true}),
                         [](const auto& info) {
                             return std::string(info.param.variant) + (info.param.guards_match ? "_applied" : "_refused");
                         });

}  // namespace
