// A game's SYSCALLs with codes of 4 and more reach the exception handler of
// our BIOS with EPC at the SYSCALL, and the handler's return lands right
// after it: the program goes on once per call, in order, and no host
// dispatcher is left running for any of them.
#include <gtest/gtest.h>

#include <algorithm>

#include "runtime/core/psx_bios_hle.h"
#include "runtime/core/psx_dispatch.h"
#include "runtime/core/psx_interrupts.h"
#include "tests/harness/guest_harness.h"

using guest::BiosMachine;

namespace {

// The deepest the BIOS dispatchers nested: the shortcut hook sees every
// target and handles none.
int32_t s_max_depth = 0;
int watch_depth(CPUState*, uint32_t)
{
    s_max_depth = std::max(s_max_depth, g_psx_dispatch_depth);
    return 0;
}

}  // namespace

class GuestSyscall : public ::testing::TestWithParam<const char*> {
protected:
    void TearDown() override { g_psx_bios_hle_hook = nullptr; }
};

INSTANTIATE_TEST_SUITE_P(Compilers, GuestSyscall, ::testing::Values("gcc", "tcc"),
                         [](const auto& info) { return std::string(info.param); });

TEST_P(GuestSyscall, HandlerReturnsPastEachSyscall)
{
    BiosMachine m("syscall_user", "syscall_user", GetParam());
    s_max_depth = 0;
    g_psx_bios_hle_hook = watch_depth;
    m.run();
    EXPECT_EQ(m.out(0), 0x600Du) << "the program ran to its end";
    // 600 calls of codes 4..11 in turn, each returning its code + 1.
    EXPECT_EQ(m.out(1), 75u * (5 + 6 + 7 + 8 + 9 + 10 + 11 + 12));
    EXPECT_EQ(m.out(2), m.out(3)) << "the handler saw EPC at the SYSCALL and returned past it";
    EXPECT_EQ(s_max_depth, 2) << "the program's dispatcher and its handler's, no more";
    EXPECT_EQ(g_psx_cyc_bb_defer, 0);
    EXPECT_EQ(psx_get_in_exception(), 0);
}
