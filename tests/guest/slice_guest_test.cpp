// Precise slices as a guest program sees them: root counter 2's interrupt
// falls due in the middle of a block of 400 instructions that count up v0.
// Sliced, the block runs interpreted from its head and the interrupt is
// taken at the instruction it fell due after, with v0 saying how far the
// block had got; unsliced it is taken where the block ends. Either way the
// block then runs to its end. The gcc and the tcc build of one translation.
#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "runtime/core/psx_dirty_dispatch.h"
#include "runtime/core/psx_interp.h"
#include "runtime/core/psx_interrupts.h"
#include "runtime/core/psx_slice.h"
#include "runtime/core/psx_translated.h"
#include "tests/harness/guest_harness.h"

namespace {

class GuestSlice : public ::testing::TestWithParam<const char*> {
protected:
    void run(int slice)
    {
        m.reset();
        m = std::make_unique<guest::Machine>("irq_slice", GetParam());
        guest::start_devices();
        g_psx_precise_slice = slice;
        const uint64_t fired = g_slice_fired;
        ASSERT_TRUE(m->run()) << m->error();
        g_psx_precise_slice = 0;
        slices = g_slice_fired - fired;
        EXPECT_EQ(g_precise_mode, 0);
        EXPECT_EQ(psx_get_in_exception(), 0);
        ASSERT_EQ(g_irqctx_seq, 1u) << "one delivery";
        rec = g_irqctx_ring[0];
    }
    void TearDown() override { g_psx_precise_slice = 0; }

    std::unique_ptr<guest::Machine> m;
    IrqContextRecord rec{};
    uint64_t slices = 0;
    const uint32_t block = guest::elf_symbol(guest::program_dir() + "/irq_slice.elf", "block");
};

INSTANTIATE_TEST_SUITE_P(Compilers, GuestSlice, ::testing::Values("gcc", "tcc"),
                         [](const auto& info) { return std::string(info.param); });

TEST_P(GuestSlice, SlicedTheInterruptIsTakenInsideTheBlockAtTheInstructionItFellDueAfter)
{
    run(1);
    EXPECT_GE(slices, 1u);
    EXPECT_EQ(m->out(2), 1u) << "handler entries";
    EXPECT_EQ(m->out(3), 400u) << "the block ran to its end after the handler";
    ASSERT_GT(rec.real_epc, block);
    ASSERT_LT(rec.real_epc, block + 400 * 4);
    EXPECT_EQ(rec.v0_saved, (rec.real_epc - block) / 4) << "v0 counts the instructions run before the resume address";
    EXPECT_EQ(rec.pump_site, static_cast<uint32_t>(PSX_PUMP_SLICE));
    EXPECT_EQ(g_slice_last_committed, rec.real_epc);
    EXPECT_EQ(g_slice_exit_reason, 1u) << "left at an address the dispatcher enters";
    EXPECT_EQ(g_slice_exit_dispatchable, 1u);
}

TEST_P(GuestSlice, UnslicedTheSameInterruptIsTakenWhereTheBlockEnds)
{
    run(0);
    EXPECT_EQ(slices, 0u);
    EXPECT_EQ(m->out(2), 1u);
    EXPECT_EQ(m->out(3), 400u);
    EXPECT_EQ(rec.v0_saved, 400u) << "the whole block ran first";
    EXPECT_TRUE(rec.real_epc < block || rec.real_epc >= block + 400 * 4) << std::hex << rec.real_epc;
}

TEST_P(GuestSlice, UnslicedTheInterruptComesLaterByAtLeastTheRestOfTheBlock)
{
    run(0);
    const IrqContextRecord late = rec;
    run(1);
    ASSERT_LE(rec.cycle, late.cycle);
    EXPECT_GE(late.cycle - rec.cycle, 400u - rec.v0_saved) << "a cycle at least for each instruction left";
}

}  // namespace
