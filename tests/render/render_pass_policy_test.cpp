// What a render pass may touch: the store classes, the read rule, the VRAM
// policy and its undo journal.
#include <gtest/gtest.h>

#include <cstring>
#include <vector>

#include "render/framegen/render_pass.h"
#include "runtime/core/psx_timing.h"

namespace {

// Holds the last write that reached the fake device bus and how many have. The Store tests send
// writes through render_pass_store_to into a small RAM and scratchpad, with record standing in for
// the bus, so a refused write shows as an unchanged count. The Vram tests put rectangles to the
// policy and save into the journal when told to, so each answer depends on the writes before it.
// The read test switches a global pass flag on and off itself.
struct Written {
    uint32_t addr = 0, value = 0, size = 0;
    int n = 0;
};
Written g_written;
// Adds one to the old count while replacing the rest, so n counts calls since SetUp.
void record(uint32_t addr, uint32_t value, uint32_t size) { g_written = {addr, value, size, g_written.n + 1}; }

struct Store : ::testing::Test {
    std::vector<uint8_t> ram = std::vector<uint8_t>(2u << 20);
    uint8_t scratch[1024] = {};
    // Takes ram.data() and scratch while it is being initialised, so it must stay declared after
    // both of them.
    RenderPassStoreTarget t{ram.data(), 2u << 20, scratch, 1024, 0, record};
    void SetUp() override { g_written = {}; }
};

TEST_F(Store, EveryDeviceWriteTakesItsClassAndOnlyTheDrawingRegistersGoThrough)
{
    // A want of -1 means the write is let through. Width matters as much as address: the word
    // 0x04000002 to 0x1F801814 passes, the same value as a halfword does not. Of the DMA
    // registers, 0x1F8010A4, 0x1F8010E8 and 0x1F8010F0 pass, while those of other channels are
    // refused.
    const struct {
        uint32_t addr, value, size;
        int want;
    } cases[] = {
        {0x1F801104u, 0, 4, RENDER_PASS_REFUSED_TIMERS},
        {0x1F801C00u, 0, 2, RENDER_PASS_REFUSED_SPU},
        {0x1F801800u, 0, 1, RENDER_PASS_REFUSED_CDROM},
        {0x1F801090u, 0, 4, RENDER_PASS_REFUSED_DMA},
        {0x1F8010C8u, 0, 4, RENDER_PASS_REFUSED_DMA},
        {0x1F801814u, 0x05000000u, 4, RENDER_PASS_REFUSED_GPU_PORT},  // display start
        {0x1F801810u, 0x02000000u, 2, RENDER_PASS_REFUSED_GPU_PORT},  // a halfword to GP0
        {0x1F801814u, 0x04000002u, 2, RENDER_PASS_REFUSED_GPU_PORT},
        {0x1F801040u, 0, 1, RENDER_PASS_REFUSED_UNMAPPED},            // SIO
        {0x1F802023u, 'x', 1, RENDER_PASS_REFUSED_UNMAPPED},          // the guest's text port
        {0xBFC00000u, 0, 4, RENDER_PASS_REFUSED_UNMAPPED},            // ROM
        {0xC0000000u, 0, 4, RENDER_PASS_REFUSED_UNMAPPED},            // KSEG2
        {0x00900000u, 0, 4, RENDER_PASS_REFUSED_UNMAPPED},            // past the RAM mirrors
        {0x1F8010A4u, 0x10u, 4, -1},
        {0x1F8010E8u, 0x11000002u, 4, -1},
        {0x1F8010F0u, 0x0765u, 4, -1},
        {0x1F801074u, 0x1u, 2, -1},
        {0x1F801814u, 0x04000002u, 4, -1},
        {0x1F801814u, 0x10000007u, 4, -1},
        {0x1F801810u, 0x02000000u, 4, -1},
    };
    int passed = 0;
    for (const auto& c : cases) {
        SCOPED_TRACE(testing::Message() << std::hex << c.addr << " " << c.value << " size " << c.size);
        EXPECT_EQ(render_pass_store_to(&t, c.addr, c.value, c.size), c.want);
        // render_pass_mmio_class takes a physical address and is asked only about the device
        // range, so ROM, KSEG2 and the address past RAM are left to the store function alone.
        if ((c.addr & 0x1FFFFFFFu) >= 0x1F801000u && c.addr < 0xC0000000u && (c.addr & 0x1FFFFFFFu) < 0x1F804000u) {
            EXPECT_EQ(render_pass_mmio_class(c.addr & 0x1FFFFFFFu, c.value, c.size), c.want);
        }
        if (c.want < 0) {
            passed++;
            EXPECT_EQ(g_written.addr, c.addr & 0x1FFFFFFFu);
            EXPECT_EQ(g_written.value, c.value);
        }
        // Compared after every case, so a refused write that leaks through fails at its own
        // address.
        EXPECT_EQ(g_written.n, passed) << "only allowed writes reach the bus";
    }
}

TEST_F(Store, RamStoresMirrorAndTheScratchpadAndIsolatedCacheKeepTheirOwn)
{
    // 0x80200004 is 2 MiB past the start of RAM plus 4, so it wraps to offset 4. The word is
    // stored low byte first: D4 at 4, A1 at 7.
    EXPECT_EQ(render_pass_store_to(&t, 0x80200004u, 0xA1B2C3D4u, 4), -1);
    EXPECT_EQ(ram[4], 0xD4u);
    EXPECT_EQ(ram[7], 0xA1u);
    EXPECT_EQ(render_pass_store_to(&t, 0x1F8003FFu, 0x77u, 1), -1);
    EXPECT_EQ(scratch[1023], 0x77u);
    EXPECT_EQ(render_pass_store_to(&t, 0x1F800400u, 1, 4), RENDER_PASS_REFUSED_UNMAPPED) << "past the scratchpad";
    t.disabled = 1;
    // The store counts as allowed, though RAM keeps its old byte. The flag stays set for the cache
    // control address below, which is refused all the same.
    EXPECT_EQ(render_pass_store_to(&t, 0x80000010u, 0xFFu, 1), -1);
    EXPECT_EQ(ram[0x10], 0u) << "an isolated cache takes the store";
    EXPECT_EQ(render_pass_store_to(&t, 0xFFFE0130u, 0, 4), RENDER_PASS_REFUSED_UNMAPPED);
    EXPECT_EQ(g_written.n, 0);
}

TEST(RenderPassReads, OnlyDevicesWhoseReadsConsumeDataAreRefusedAndOnlyInAPass)
{
    // The same address is refused once the flag is set, so this call must come first.
    EXPECT_EQ(render_pass_mmio_read_allowed(0x1F801800u, 1), 1) << "outside a pass";
    g_psx_render_pass_active = 1;
    // The CD-ROM range ends at its fourth byte: 0x1F801803 is refused and 0x1F801804 is not.
    // Timers, interrupt, DMA and GPU registers may be read.
    const struct {
        uint32_t addr;
        int allowed;
    } cases[] = {{0x1F801800u, 0}, {0x1F801803u, 0}, {0x1F801040u, 0}, {0x1F80105Eu, 0}, {0x1F801820u, 0},
                 {0x1F801824u, 0}, {0x1F801C00u, 0}, {0x1F801FFEu, 0}, {0x1F801814u, 1}, {0x1F801810u, 1},
                 {0x1F801070u, 1}, {0x1F801100u, 1}, {0x1F8010F0u, 1}, {0x1F801804u, 1}};
    for (const auto& c : cases) {
        EXPECT_EQ(render_pass_mmio_read_allowed(c.addr, 2), c.allowed) << std::hex << c.addr;
    }
    // The flag is global and must be cleared for the tests that follow; the loop uses EXPECT, so a
    // failed case still gets here.
    g_psx_render_pass_active = 0;
}

// ---- VRAM ------------------------------------------------------------------

struct Vram : ::testing::Test {
    RenderPassJournal j{};
    std::vector<uint16_t> vram = std::vector<uint16_t>(1024 * 512);
    // Rollback keeps the pixel buffers, so they have to be freed here.
    void TearDown() override { render_pass_journal_free(&j); }
    // Asks about a write with the pass rectangle fixed at 0, 0, 64, 64. The policy rewrites r to
    // the clipped or widened area, and that area, not the caller's, is what gets saved, so the
    // next call sees it as covered.
    int policy(int32_t x, int32_t y, int32_t w, int32_t h, int32_t may = 1, int32_t* out = nullptr)
    {
        int32_t r[4] = {x, y, w, h};
        const int v = render_pass_vram_policy(&j, 0, 0, 64, 64, 1024, 512, may, &r[0], &r[1], &r[2], &r[3]);
        if (out)
            std::memcpy(out, r, sizeof r);
        if (v == RENDER_PASS_VRAM_JOURNAL) {
            // ASSERT_GE would not compile here, since it returns without a value and this method
            // returns an int.
            EXPECT_GE(render_pass_journal_add(&j, vram.data(), 1024, r[0], r[1], r[2], r[3]), 0);
        }
        return v;
    }
};

TEST_F(Vram, WritesInsideThePassOrAnEntryNeedNothingAndOthersAreJournalled)
{
    int32_t r[4];
    EXPECT_EQ(policy(8, 8, 16, 16), RENDER_PASS_VRAM_ALLOW);
    // x runs from -10 to 10 and is cut to 0 to 10, which leaves a width of 10.
    EXPECT_EQ(policy(-10, 0, 20, 20, 1, r), RENDER_PASS_VRAM_ALLOW) << "clipped into the pass rectangle";
    EXPECT_EQ(r[0], 0);
    EXPECT_EQ(r[2], 10);
    EXPECT_EQ(policy(0, 0, 0, 5), RENDER_PASS_VRAM_ALLOW);
    EXPECT_EQ(policy(1020, 0, 10, 10, 1, r), RENDER_PASS_VRAM_JOURNAL);
    EXPECT_EQ(r[2], 4) << "cut at the VRAM's edge";
    // 48 + 32 = 80 is past the pass's edge at 64. The entry this adds covers 48 to 80 both ways,
    // and so the write at 60 to 68 that follows.
    EXPECT_EQ(policy(48, 48, 32, 32), RENDER_PASS_VRAM_JOURNAL) << "starts inside, ends outside";
    EXPECT_EQ(policy(60, 60, 8, 8), RENDER_PASS_VRAM_ALLOW) << "inside the first entry";
    EXPECT_EQ(j.count, 2);
    EXPECT_EQ(policy(200, 0, 8, 8, 0), RENDER_PASS_VRAM_REFUSE) << "no journal allowed";
}

TEST_F(Vram, TheSixtyFourthEntrySavesAllOfVramAndTheNextWriteIsCovered)
{
    // Each 4-pixel square starts 8 after the last and lies below the pass rectangle, so no entry
    // covers another and each adds one.
    for (int i = 0; i < 63; i++)
        ASSERT_EQ(policy(100 + i * 8, 100, 4, 4), RENDER_PASS_VRAM_JOURNAL) << i;
    int32_t r[4];
    // The last slot is spent on the whole VRAM instead of the 2x2 asked for, because no later
    // write could be given an entry of its own.
    EXPECT_EQ(policy(0, 400, 2, 2, 1, r), RENDER_PASS_VRAM_JOURNAL);
    EXPECT_EQ(r[0], 0);
    EXPECT_EQ(r[1], 0);
    EXPECT_EQ(r[2], 1024);
    EXPECT_EQ(r[3], 512);
    EXPECT_EQ(j.count, 64);
    EXPECT_EQ(policy(900, 300, 8, 8), RENDER_PASS_VRAM_ALLOW) << "the whole VRAM is saved";
    EXPECT_EQ(render_pass_journal_add(&j, vram.data(), 1024, 0, 0, 1, 1), -1) << "full";

    // A journal of 64 entries none of which covers the write refuses it.
    RenderPassJournal full{};
    // Only the count is set; the entries are empty rectangles, so they cover nothing.
    full.count = 64;
    int32_t x = 900, y = 300, w = 8, h = 8;
    EXPECT_EQ(render_pass_vram_policy(&full, 0, 0, 64, 64, 1024, 512, 1, &x, &y, &w, &h), RENDER_PASS_VRAM_REFUSE);
}

TEST_F(Vram, RollbackRunsNewestFirstSoOverlapsGetThePixelsFromBeforeThePass)
{
    vram[100 * 1024 + 100] = 0x1111;
    ASSERT_EQ(render_pass_journal_add(&j, vram.data(), 1024, 96, 96, 8, 8), 0);
    vram[100 * 1024 + 100] = 0x2222;  // the pass draws
    ASSERT_EQ(render_pass_journal_add(&j, vram.data(), 1024, 100, 100, 4, 4), 1);
    vram[100 * 1024 + 100] = 0x3333;
    vram[103 * 1024 + 103] = 0x4444;
    // Entry 1 saved 0x2222 and entry 0 saved 0x1111. Undone newest first, the pixel goes to 0x2222
    // and then 0x1111; the other way round it would end at 0x2222, the pass's own drawing.
    render_pass_journal_rollback(&j, vram.data(), 1024);
    EXPECT_EQ(vram[100 * 1024 + 100], 0x1111u);
    EXPECT_EQ(vram[103 * 1024 + 103], 0u);
    EXPECT_EQ(j.count, 0);
    EXPECT_NE(j.pixels[0], nullptr) << "buffers stay for the next pass";
}

}  // namespace
