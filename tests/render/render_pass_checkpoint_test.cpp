// The render-pass checkpoint: its digest's mixing and what it leaves out,
// and a restore that puts back RAM, registers and host nesting levels at
// either RAM size.
#include <gtest/gtest.h>

#include "overlay/overlay_loader.h"
#include "render/framegen/render_pass_internal.h"
#include "runtime/core/psx_cyc.h"
#include "runtime/core/psx_dirty_dispatch.h"
#include "runtime/core/psx_memory.h"
#include "runtime/core/psx_mmio.h"

namespace {

// Compares state hashes around deliberate changes to the CPU context and to the emulator's global
// memory and nesting counters. The checkpoint test saves first, hashes, damages the state,
// restores and hashes again, so equal hashes stand for a complete return.
TEST(RenderPassHash, SkipsPcButSeesOneBitOfHi)
{
    CPUState ctx{};
    ctx.hi = 0x100;
    const uint64_t h = state_hash(&ctx);
    ctx.pc ^= 0x80001234u;
    EXPECT_EQ(state_hash(&ctx), h);
    ctx.hi ^= 1;
    EXPECT_NE(state_hash(&ctx), h);
}

TEST(RenderPassHash, BlocksMixAsWordsThenTailBytes)
{
    const uint8_t b[10] = {1, 2, 3, 4, 5, 6, 7, 8, 9, 10};
    uint64_t want = RENDER_PASS_HASH_BASIS;
    // The first eight bytes go in as one little-endian word, the two left over one at a time, each
    // by XOR and then multiply.
    want = (want ^ 0x0807060504030201ull) * RENDER_PASS_HASH_PRIME;
    want = (want ^ 9u) * RENDER_PASS_HASH_PRIME;
    want = (want ^ 10u) * RENDER_PASS_HASH_PRIME;
    EXPECT_EQ(render_pass_hash_bytes(RENDER_PASS_HASH_BASIS, b, sizeof b), want);
}

TEST(RenderPassCheckpoint, ARestorePutsBackWhatThePassChangedAtEitherRamSize)
{
    const uint32_t size0 = g_psx_ram_size, mask0 = g_psx_ram_mask;
    // Going back to 2 MiB after 8 MiB shows that a larger save does not spoil a smaller one. Both
    // sizes are powers of two, so size - 1 serves as the address mask.
    for (const uint32_t size : {2u << 20, 8u << 20, 2u << 20}) {
        SCOPED_TRACE(size);
        g_psx_ram_size = size;
        g_psx_ram_mask = size - 1;
        CPUState ctx{};
        ctx.gpr[4] = 0x1234;
        // Near the very end of RAM, so a copy cut short at either size would miss it.
        g_psx_ram[size - 4] = 0x5A;
        const int32_t units = g_call_unit_depth;
        ASSERT_EQ(checkpoint_save(&ctx), 1) << checkpoint_failure();
        const uint64_t h = state_hash(&ctx);  // as a pass hashes: after the save made the DMA copy
        ctx.gpr[4] = 0;
        g_psx_ram[size - 4] = 0;
        memory_get_scratchpad_ptr()[9] ^= 0xFF;
        i_mask ^= 0x4u;
        g_call_unit_depth += 2;
        dirty_ram_span_set(0x100u, 0x200u);
        EXPECT_EQ(nesting_balanced(), 0);
        char detail[192];
        // The result counts the levels that are off, here two, and the text names them.
        EXPECT_EQ(nesting_describe(g_psx_cyc_bb_defer, detail, sizeof detail), 2);
        EXPECT_STREQ(detail, "call unit +2, guest span");
        checkpoint_restore(&ctx);
        EXPECT_EQ(state_hash(&ctx), h);
        EXPECT_EQ(g_call_unit_depth, units);
        EXPECT_EQ(nesting_balanced(), 1);
        // The restore brought 0x5A back, so it is cleared again here.
        g_psx_ram[size - 4] = 0;
    }
    g_psx_ram_size = size0;
    g_psx_ram_mask = mask0;
}

}  // namespace
