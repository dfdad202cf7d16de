// DMA channel 2's walk of a long ordering-table chain as a guest program
// times it with a root counter: every node costs a cycle for its header and
// one for each of its words, and the CPU stands still for the whole walk
// while the device loop drives it, past more than one longest deadline span.
// Translated by gcc and tcc, and interpreted.
#include <gtest/gtest.h>

#include "runtime/core/psx_dma.h"
#include "runtime/core/psx_timing.h"
#include "runtime/gpu/gpu.h"
#include "tests/harness/guest_harness.h"

using guest::Machine;

namespace {

class GuestDma : public ::testing::TestWithParam<const char*> {};

INSTANTIATE_TEST_SUITE_P(Variants, GuestDma, ::testing::Values("gcc", "tcc", guest::k_interp),
                         [](const auto& info) { return std::string(info.param); });

TEST_P(GuestDma, ALongChainCostsEachNodeItsWordsAndOneWhileTheCpuIsHeld)
{
    constexpr uint32_t k_nodes = 8192, k_walk = k_nodes * 3;
    static_assert(k_walk > PSX_DEADLINE_MAX);
    Machine m("dma_chain", GetParam());
    guest::start_devices();
    gpu_init();
    ASSERT_TRUE(m.run()) << m.error();

    GpuHoldStats st;
    const GpuHoldRecord* ring = nullptr;
    dma_debug_get_gpu_hold(&st, &ring);
    ASSERT_EQ(st.holds, 1u);
    EXPECT_EQ(ring[0].cycles, k_walk);
    EXPECT_EQ(ring[0].steps, k_walk) << "a header and two words a node";
    EXPECT_EQ(ring[0].still_active, 0u);
    EXPECT_EQ(m.out(1), k_walk + 2u) << "the walk and a cycle each of the start's store and the counter's load";
    EXPECT_EQ(m.out(2) & PSX_DMA_CHCR_START, 0u) << "the walk ended before the CPU went on";
    EXPECT_EQ(m.out(3), 0xFFFFFFu) << "MADR at the terminator";
}

}  // namespace
