// How long the GPU draws, as a guest program that times it with a root
// counter and GPUSTAT's ready bit sees it, translated by gcc and by tcc and
// interpreted: the GPU spends its time on the pixels it writes, so a
// primitive the drawing area cuts in half takes half as long, and one it
// does not reach only its set-up.
#include <gtest/gtest.h>

#include <memory>
#include <string>

#include "runtime/core/psx_interrupts.h"
#include "runtime/core/psx_timers.h"
#include "runtime/core/psx_timing.h"
#include "runtime/gpu/gpu.h"
#include "tests/harness/guest_harness.h"

namespace {

using guest::Machine;

class GuestGpuTime : public ::testing::TestWithParam<const char*> {};

INSTANTIATE_TEST_SUITE_P(Ways, GuestGpuTime, ::testing::Values("gcc", "tcc", guest::k_interp),
                         [](const auto& info) { return std::string(info.param); });

TEST_P(GuestGpuTime, APrimitiveCutByTheDrawingAreaTakesTheTimeOfThePixelsItDraws)
{
    Machine m("gpu_time", GetParam());
    psx_cycles_reset_for_boot();
    interrupts_init();
    timers_init();
    gpu_init();
    ASSERT_TRUE(m.run()) << m.error();
    // 64 x 64 pixels at a GPU cycle each, the GPU's clock 11/7 the CPU's:
    // about 2600 CPU cycles, and the program's own stores and polls.
    struct Case {
        const char* what;
        unsigned whole, half, none;
    };
    for (Case c : {Case{"flat quad", 1, 2, 3}, Case{"flat rectangle", 4, 5, 6}}) {
        SCOPED_TRACE(c.what);
        const double whole = m.out(c.whole), half = m.out(c.half), none = m.out(c.none);
        EXPECT_GT(whole, 2600);
        EXPECT_LT(whole, 2800);
        EXPECT_NEAR(half / whole, 0.5, 0.03) << half << " of " << whole;
        EXPECT_LT(none, 100) << "nothing drawn";
    }
}

}  // namespace
