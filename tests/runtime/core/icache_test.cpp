// Instruction-cache model: refill costs, uncached fetches, eviction, the
// guest's isolated-cache maintenance, the lockstep shadow and section 16.
#include <gtest/gtest.h>

#include <cstdlib>
#include <vector>

#include "runtime/core/psx_icache.h"
#include "tests/runtime/core/timing_fixture.h"

// Checks the instruction-cache model by the cycles each fetch charges and by the tag words in
// g_psx_icache_tv. A tag word equal to the fetch address is a hit and costs nothing; bit 1 set
// marks the word invalid, and a reset leaves 1, which no aligned address matches. Tests prime the
// tags with fetches or direct writes, then fetch again to see what survived. Tags, the active
// switch and the lockstep shadow are global, so the order of calls within a test matters.
class ICache : public TimingTest {
protected:
    void SetUp() override
    {
        TimingTest::SetUp();
        psx_icache_reset();
        // Set after the reset, which takes the switch from PSX_ICACHE and could turn the model
        // off.
        g_psx_icache_active = 1;
    }
    uint64_t fetch(uint32_t pc)
    {
        // Drops cycles charged earlier, so the result is this fetch's cost alone.
        charged();
        psx_icache_fetch(&ctx, pc);
        return charged();
    }
};

// A refill costs 7 less the word's place in its line: word 2 (0x8) costs 5, word 3 (0x1C) costs 4.
TEST_F(ICache, RefillCostsBySetWordAndOnlyTheRestOfTheLineBecomesValid)
{
    EXPECT_EQ(fetch(0x80010008u), 5u);
    EXPECT_EQ(fetch(0x8001000Cu), 0u);
    EXPECT_EQ(fetch(0x80010000u), 7u);  // words before the first fetch stayed invalid
    EXPECT_EQ(fetch(0x80010004u), 0u);
    EXPECT_EQ(fetch(0x8001001Cu), 4u);
}

TEST_F(ICache, RepeatedFetchesOfALineAreFree)
{
    EXPECT_EQ(fetch(0x80020000u), 7u);
    for (int i = 0; i < 10; i++)
        EXPECT_EQ(fetch(0x80020000u + 4 * (i & 3)), 0u);
}

TEST_F(ICache, Kseg1FetchesAlwaysCostFourAndLeaveTheTagsAlone)
{
    std::vector<uint32_t> before(g_psx_icache_tv, g_psx_icache_tv + PSX_ICACHE_WORDS);
    EXPECT_EQ(fetch(0xBFC00100u), 4u);
    EXPECT_EQ(fetch(0xBFC00100u), 4u);
    EXPECT_EQ(std::vector<uint32_t>(g_psx_icache_tv, g_psx_icache_tv + PSX_ICACHE_WORDS), before);
}

TEST_F(ICache, SameIndexEvicts)
{
    fetch(0x80010000u);
    // 0x1000 apart, the two addresses share a line, so each refill throws the other out.
    EXPECT_EQ(fetch(0x80011000u), 7u);
    EXPECT_EQ(fetch(0x80010000u), 7u);
    EXPECT_EQ(fetch(0x00010000u), 7u);  // KUSEG and KSEG0 tags differ
}

TEST_F(ICache, MissEndsThePendingOverlapEvenWhenScaledToNothing)
{
    ctx.stall_index = 6;
    ctx.load_countdown[6] = 4;
    // Scales the refill by 1/16: 7 * 0x1000 is below 0x10000, so no whole cycle is charged.
    g_psx_gcs_recip_q16 = 0x1000u;
    EXPECT_EQ(fetch(0x80030000u), 0u);
    EXPECT_EQ(ctx.load_countdown[6], 0);
    EXPECT_EQ(ctx.stall_index, 0);
}

TEST_F(ICache, MissCommitsTheBatchAtOnce)
{
    g_psx_cyc_bb_defer = 1;
    psx_cyc_charge(3);
    // The 3 cycles are still in the batch here, so the miss has to add them along with its own 7.
    uint64_t before = psx_cycle_count;
    psx_icache_fetch(&ctx, 0x80040000u);
    EXPECT_EQ(psx_cycle_count, before + 3 + 7);
    EXPECT_EQ(g_psx_cyc_batch, 0u);
}

TEST_F(ICache, IsolatedStoresInvalidateOrWriteTagsInTestModesOnly)
{
    for (uint32_t w = 0; w < 4; w++)
        g_psx_icache_tv[w] = 4 * w;
    psx_icache_isc_store(0x800, 0, 0);  // no test bit
    EXPECT_EQ(fetch(0x0u), 0u);
    psx_icache_isc_store(0x004, 0, 0);  // instruction cache disabled
    EXPECT_EQ(fetch(0x0u), 0u);

    psx_icache_isc_store(0x804, 0, 0);  // tag test, no valid bits
    for (uint32_t w = 0; w < 4; w++)
        EXPECT_EQ(g_psx_icache_tv[w], 4 * w + 2);
    psx_icache_isc_store(0x804, 0, 0xF);
    for (uint32_t w = 0; w < 4; w++)
        EXPECT_EQ(g_psx_icache_tv[w], 4 * w);

    // The valid bits 0xF are ignored in this mode, and address 0x8 clears words 0 and 1 too.
    psx_icache_isc_store(0x801, 0x8, 0xF);  // other test bit: whole line invalid
    for (uint32_t w = 0; w < 4; w++)
        EXPECT_EQ(g_psx_icache_tv[w], 4 * w + 2);

    // Lane 1 moves the 5 out of bits 0 to 3, so no word becomes valid. The aligned store below
    // keeps binary 0101: words 0 and 2 valid, 1 and 3 not.
    psx_icache_isc_store(0x804, 0x80010011u, 0x5 << 0);  // value shifted by the byte lane
    EXPECT_EQ(g_psx_icache_tv[4], 0x80010010u + 2);
    EXPECT_EQ(g_psx_icache_tv[5], 0x80010014u + 2);
    EXPECT_EQ(g_psx_icache_tv[6], 0x80010018u + 2);
    EXPECT_EQ(g_psx_icache_tv[7], 0x8001001Cu + 2);
    psx_icache_isc_store(0x804, 0x80010010u, 0x5);
    EXPECT_EQ(g_psx_icache_tv[4], 0x80010010u);
    EXPECT_EQ(g_psx_icache_tv[5], 0x80010014u + 2);
    EXPECT_EQ(g_psx_icache_tv[6], 0x80010018u);
}

TEST_F(ICache, ModelOffMakesFetchesFreeAndStoresInert)
{
    g_psx_icache_active = 0;
    EXPECT_EQ(fetch(0x80010000u), 0u);
    EXPECT_EQ(fetch(0xBFC00000u), 0u);
    psx_icache_isc_store(0x804, 0, 0xF);
    // Still the reset value; an active store would have written 0.
    EXPECT_EQ(g_psx_icache_tv[0], 1u);
}

TEST_F(ICache, ReplayRunsOnTheRecordedTagsAndRestoresTheLiveOnes)
{
    fetch(0x80010000u);
    ASSERT_EQ(psx_icache_shadow_record_begin(), 1);
    // Refused while a recording is already held.
    EXPECT_EQ(psx_icache_shadow_record_begin(), 0);
    fetch(0x80011000u);  // evicts during the recording

    g_ls_replay_active = 1;
    // This address shares the line of 0x80011000, so the free fetch of that one at the end also
    // shows that no refill happened here.
    EXPECT_EQ(fetch(0x80050000u), 0u);  // replay without the shadow swapped in
    ASSERT_EQ(psx_icache_shadow_replay_begin(), 1);
    EXPECT_EQ(fetch(0x80010000u), 0u);  // the recording's starting tags
    psx_icache_shadow_replay_end();
    g_ls_replay_active = 0;
    EXPECT_EQ(fetch(0x80011000u), 0u);  // the live tags are back
    // A recording can be replayed only once.
    EXPECT_EQ(psx_icache_shadow_replay_begin(), 0);
}

TEST_F(ICache, AbortDuringReplayRestoresTheLiveTags)
{
    fetch(0x80011000u);
    ASSERT_EQ(psx_icache_shadow_record_begin(), 1);
    fetch(0x80010000u);
    ASSERT_EQ(psx_icache_shadow_replay_begin(), 1);
    // Refills the swapped-in tags; left in place, they would make the next fetch of 0x80010000 a
    // miss.
    fetch(0x80012000u);
    psx_icache_shadow_abort();
    EXPECT_EQ(fetch(0x80010000u), 0u);
    EXPECT_EQ(psx_icache_shadow_record_begin(), 1);
    // Drops the recording just opened, so it does not carry over into another test.
    psx_icache_shadow_abort();
}

TEST_F(ICache, Section16RoundTripsAndRefusesOtherSizes)
{
    fetch(0x80010004u);
    uint8_t buf[PSX_ICACHE_SECTION_SIZE];
    EXPECT_EQ(psx_icache_save_tags(buf), PSX_ICACHE_SECTION_SIZE);
    EXPECT_EQ(buf[0], 0x02);  // word 0 of the line: 0x80010000 | 2, little-endian
    EXPECT_EQ(buf[3], 0x80);
    EXPECT_EQ(buf[4], 0x04);

    // Clears the tags, so the free fetch at the end can only come from the loaded section.
    psx_icache_reset();
    EXPECT_EQ(psx_icache_load_tags(buf, PSX_ICACHE_SECTION_SIZE - 4), -1);
    EXPECT_EQ(g_psx_icache_tv[1], 1u);
    EXPECT_EQ(psx_icache_load_tags(buf, PSX_ICACHE_SECTION_SIZE), 0);
    EXPECT_EQ(fetch(0x80010008u), 0u);
}

TEST(ICacheSwitch, ZeroTurnsTheModelOffAtReset)
{
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    // Runs in a child process, so the changed environment and switch do not reach the other tests;
    // exit code 0 reports that both checks held.
    EXPECT_EXIT(
        {
            setenv("PSX_ICACHE", "0", 1);
            psx_icache_reset();
            std::_Exit(g_psx_icache_active == 0 && psx_icache_enabled() == 0 ? 0 : 1);
        },
        ::testing::ExitedWithCode(0), "");
}
