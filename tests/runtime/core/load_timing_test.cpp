// Load timing: region wait states and the load-delay scoreboard on every
// load that leaves the inline RAM fast path.
#include <gtest/gtest.h>

#include <cstdlib>
#include <cstring>
#include <random>

#include "runtime/core/psx_load_timing.h"
#include "runtime/core/psx_memory.h"
#include "runtime/core/psx_mmio.h"
#include "tests/runtime/core/timing_fixture.h"

using LoadTiming = TimingTest;

TEST_F(LoadTiming, ByteLoadFromRamCostsIssuePlusEightOrPlusSixAfterALoad)
{
    g_psx_ram[0x1234] = 0xAB;
    EXPECT_EQ(psx_cyc_load_byte(&ctx, 0x80001234u, 8, 1u << 4), 0xAB);
    EXPECT_EQ(charged(), 1u + 8u);
    EXPECT_EQ(ctx.inflight_target, 8);
    EXPECT_EQ(ctx.inflight_latency, 6u);

    psx_cyc_load_byte(&ctx, 0x80001234u, 9, 1u << 4);
    EXPECT_EQ(charged(), 1u + 6u);
    EXPECT_EQ(ctx.inflight_target, 9);
}

// Inside translated code a byte load from main RAM takes its inline path:
// from any scoreboard and batch it charges, commits, leaves and reads what
// the slower path does (and past main RAM, or in KSEG2, it is that path).
TEST_F(LoadTiming, AByteLoadInlineDoesWhatTheSlowerPathDoes)
{
    std::mt19937 rng(9);
    const uint32_t bases[] = {0x00000000u, 0x80000000u, 0xA0000000u, 0x20000000u, 0xC0000000u, 0x1F800000u};
    g_psx_cyc_bb_defer = 1;
    for (int trial = 0; trial < 3000; trial++) {
        const CPUState a = random_scoreboard(rng);
        const uint32_t dest = rng() % 32, src = (rng() & rng()) & ~1u;
        const uint32_t addr = bases[rng() % 6] + rng() % 0x800u;
        g_psx_ram[addr & 0x7FFu] = static_cast<uint8_t>(rng());
        const uint32_t batch = rng() % 2 ? rng() % 50 : 0, limit = rng() % 3;
        uint64_t clock[2];
        uint32_t left[2], limits[2], value[2];
        CPUState end[2] = {a, a};
        for (int k = 0; k < 2; k++) {
            psx_cycle_count = 1000;
            g_psx_cyc_batch = batch;
            g_psx_cyc_batch_limit = limit;
            value[k] = k ? psx_cyc_load_byte_slow(&end[k], addr, dest, src) : psx_cyc_load_byte(&end[k], addr, dest, src);
            clock[k] = psx_cycle_count;
            left[k] = g_psx_cyc_batch;
            limits[k] = g_psx_cyc_batch_limit;
        }
        ASSERT_EQ(value[0], value[1]) << "trial " << trial;
        ASSERT_EQ(clock[0], clock[1]) << "trial " << trial;
        ASSERT_EQ(left[0], left[1]) << "trial " << trial;
        ASSERT_EQ(limits[0], limits[1]) << "trial " << trial;
        ASSERT_EQ(std::memcmp(&end[0], &end[1], sizeof a), 0) << "trial " << trial;
    }
    g_psx_cyc_batch = 0;
    g_psx_cyc_bb_defer = 0;
}

// KSEG2 holds no RAM: a load there whose low bits fall inside main RAM
// reads what the bus answers, not RAM, on every load path.
TEST_F(LoadTiming, KSeg2LoadsReadTheBusNotRam)
{
    const uint32_t ram_word = 0x12345678u, addr = 0xC0000100u;
    std::memcpy(g_psx_ram + 0x100u, &ram_word, 4);
    const uint32_t bus_word = psx_read_word(addr), bus_half = psx_read_half(addr), bus_byte = psx_read_byte(addr);
    ASSERT_NE(bus_word, ram_word);
    for (int inside = 0; inside < 2; inside++) {
        g_psx_cyc_bb_defer = inside;
        EXPECT_EQ(psx_cyc_load_word(&ctx, addr, 8, 0), bus_word) << "inside translated code: " << inside;
        EXPECT_EQ(psx_cyc_load_half(&ctx, addr, 9, 0), bus_half) << "inside translated code: " << inside;
        EXPECT_EQ(psx_cyc_load_byte(&ctx, addr, 10, 0), bus_byte) << "inside translated code: " << inside;
    }
    g_psx_cyc_bb_defer = 0;
    psx_cyc_batch_flush();
}

TEST_F(LoadTiming, ScratchpadLoadCostsOnlyItsIssueCycle)
{
    psx_cyc_load_byte(&ctx, 0x1F800010u, 8, 0);
    EXPECT_EQ(charged(), 1u);
    EXPECT_EQ(ctx.inflight_latency, 0u);
    EXPECT_EQ(ctx.inflight_target, 8);
}

// The delay/size registers as the console's BIOS sets them: expansion 1,
// expansion 3, BIOS ROM, expansion 2.
static void set_bus_delays()
{
    mem_ctrl[2] = 0x0013243Fu;
    mem_ctrl[3] = 0x00003022u;
    mem_ctrl[4] = 0x0013243Fu;
    mem_ctrl[7] = 0x00070777u;
}

TEST_F(LoadTiming, RegionWaitStatesBySizeAndAddress)
{
    struct {
        uint32_t addr, size, cost;  // cost without the issue cycle
        const char* what;
    } cases[] = {
        {0x1F801C00u, 4, 2 + 36 + 2, "SPU word"},
        {0x1F801C00u, 2, 2 + 16 + 2, "SPU half-word"},
        {0x1F801800u, 1, 2 + 7 + 2, "CD-ROM byte"},
        {0x1F801800u, 4, 2 + 25 + 2, "CD-ROM word"},
        // The other I/O registers answer within the load's delay slot.
        {0x1F801814u, 4, 0, "GPU status"},
        {0x1F801070u, 4, 0, "I_STAT"},
        {0x1F801078u, 4, 0, "gap after I_MASK"},
        {0x1F801100u, 2, 0, "root counter"},
        {0x1F801000u, 4, 0, "memory control"},
        {0x1F801060u, 4, 0, "RAM size register"},
        {0xFFFE0130u, 4, 0, "cache control"},
        // External-bus regions: one access per bus width; the first takes
        // the read delay and 3, each further one 1 less with auto-increment,
        // 2 more without, and 1 more for each of recovery, hold and float.
        {0xBFC00000u, 1, 2 + 6 + 2, "BIOS ROM byte (8-bit bus, delay 3, float)"},
        {0xBFC00000u, 2, 2 + 12 + 2, "BIOS ROM half-word"},
        {0xBFC00000u, 4, 2 + 24 + 2, "BIOS ROM word"},
        {0x1F000000u, 1, 2 + 6 + 2, "expansion 1 byte"},
        {0x1FA00000u, 2, 2 + 5 + 2, "expansion 3 half-word (16-bit bus, delay 2)"},
        {0x1FA00000u, 4, 2 + 9 + 2, "expansion 3 word"},
        {0x1F802000u, 1, 2 + 10 + 2, "expansion 2 byte (delay 7, no auto-increment)"},
        {0x1F802000u, 4, 2 + 55 + 2, "expansion 2 word"},
        {0x00800000u, 4, 2 + 0 + 2, "arena above RAM"},
        {0xA0000010u, 4, 2 + 4 + 2, "RAM through KSEG1"},
    };
    for (const auto& c : cases) {
        SetUp();
        set_bus_delays();
        psx_cyc_load_timing(&ctx, c.addr, c.size, 8, 0);
        EXPECT_EQ(charged(), 1u + c.cost) << c.what;
    }
}

// After a read of a register that answers at once the bus is busy for six
// cycles: a load issued within them waits out the rest and one cycle more, a
// scratchpad load does not wait, and neither does one issued six or more
// cycles after the read.
TEST_F(LoadTiming, AnIoReadMakesTheNextLoadWaitOutTheBusRecovery)
{
    struct {
        uint32_t gap;  // cycles between the two loads' issues
        uint32_t addr;
        uint32_t cost;  // the second load's, with its issue
        const char* what;
    } cases[] = {
        {4, 0x1F801100u, 1 + 3, "timer read four cycles on"},
        {5, 0x1F801100u, 1 + 2, "timer read five cycles on"},
        {6, 0x1F801100u, 1, "timer read six cycles on: the bus is free"},
        {7, 0x1F801100u, 1, "timer read seven cycles on"},
        {4, 0x1F800000u, 1, "scratchpad"},
        {4, 0x80000000u, 1 + 3 + 2 + 4, "main RAM"},
    };
    for (const auto& c : cases) {
        SetUp();
        psx_cyc_load_timing(&ctx, 0x1F801100u, 2, 8, 0);
        EXPECT_EQ(charged(), 1u) << c.what;
        psx_cpu_charge(c.gap - 1);
        charged();
        psx_cyc_load_timing(&ctx, c.addr, 4, 9, 0);
        EXPECT_EQ(charged(), c.cost) << c.what;
    }
}

// LWL and LWR make only the accesses of the bytes they keep: on the SPU's
// 16-bit bus, one each for a pair that reads a word at an odd half-word.
TEST_F(LoadTiming, UnalignedWordLoadsAreTimedByTheBytesTheyKeep)
{
    struct {
        uint32_t lanes, cost;
    } cases[] = {{2, 1 + 2 + 16 + 2}, {4, 1 + 2 + 36 + 2}};
    for (const auto& c : cases) {
        SetUp();
        psx_cyc_load_lanes(&ctx, 0x1F801DA8u, c.lanes, 8, 0);
        EXPECT_EQ(charged(), c.cost) << c.lanes;
    }
}

TEST_F(LoadTiming, SlowWordLoadsOfOtherRegionsAreTimedThroughTheBus)
{
    set_bus_delays();
    psx_cyc_load_word(&ctx, 0xBFC00000u, 8, 0);
    EXPECT_EQ(charged(), 1u + 28u);
}

TEST_F(LoadTiming, LoadIntoTheInFlightRegisterRetiresIntoCountdownZero)
{
    psx_cyc_load_timing(&ctx, 0x80000000u, 4, 8, 0);
    ctx.load_countdown[8] = 3;
    psx_cyc_load_timing(&ctx, 0x80000000u, 4, 8, 0);
    EXPECT_EQ(ctx.load_countdown[8], 3);
    EXPECT_EQ(ctx.last_retired, 0);
    EXPECT_EQ(ctx.inflight_target, 8);
}

TEST_F(LoadTiming, AnOtherTargetRetiresIntoItsOwnCountdownAndBecomesTheStallIndex)
{
    psx_cyc_load_timing(&ctx, 0x80000000u, 4, 8, 0);
    // The retire sets countdown 8 and the stall index, then the new load's
    // own stall clears them again.
    psx_cyc_load_timing(&ctx, 0x80000000u, 4, 9, 0);
    EXPECT_EQ(ctx.last_retired, 8);
    EXPECT_EQ(ctx.load_countdown[8], 0);
    EXPECT_EQ(ctx.stall_index, 0);
}

TEST_F(LoadTiming, ModelOffChargesNothingExceptLwc2)
{
    g_psx_load_delay = 0;
    ctx.load_countdown[5] = 3;
    ctx.stall_index = 5;
    CPUState before = ctx;
    psx_cyc_load_byte(&ctx, 0x80000000u, 8, 0);
    psx_cyc_load_word(&ctx, 0xBFC00000u, 8, 0);
    EXPECT_EQ(charged(), 0u);
    EXPECT_EQ(std::memcmp(ctx.load_countdown, before.load_countdown, 33), 0);
    EXPECT_EQ(ctx.stall_index, 5);
    EXPECT_EQ(ctx.inflight_target, PSX_LOAD_NONE);

    psx_cyc_lwc2_read(&ctx, 0x80000000u);
    EXPECT_EQ(charged(), 1u + 4u + 2u);
}

TEST_F(LoadTiming, Lwc2HasBaseOneAndNoIssueStep)
{
    uint32_t w = 0x11223344u;
    std::memcpy(g_psx_ram + 0x100, &w, 4);
    EXPECT_EQ(psx_cyc_lwc2_read(&ctx, 0x80000100u), w);
    EXPECT_EQ(charged(), 7u);  // no load in flight before it
    EXPECT_EQ(ctx.inflight_target, PSX_LOAD_NONE);
    ctx.last_retired = 8;
    psx_cyc_lwc2_read(&ctx, 0x80000100u);
    EXPECT_EQ(charged(), 5u);
}

TEST_F(LoadTiming, ChargeFollowsTheGuestCycleScale)
{
    g_psx_gcs_recip_q16 = 0x8000u;
    psx_cyc_readmem(&ctx, 0x100u, 4, 1, 8);  // 7 cycles at half scale
    EXPECT_EQ(charged(), 3u);
    EXPECT_EQ(g_psx_gcs_frac, 0x8000u);
}

// The switches are read once per process, so each of these runs in a fresh one.
class LoadTimingSwitches : public TimingTest {
protected:
    void SetUp() override
    {
        GTEST_FLAG_SET(death_test_style, "threadsafe");
        TimingTest::SetUp();
    }
};

TEST_F(LoadTimingSwitches, MmioWaitOffLeavesIoRegistersWithoutWaitStates)
{
    EXPECT_EXIT(
        {
            setenv("PSX_MMIO_WAIT", "0", 1);
            psx_cyc_load_timing(&ctx, 0x1F801C00u, 4, 8, 0);
            std::_Exit(charged() == 1u + 2u + 2u ? 0 : 1);
        },
        ::testing::ExitedWithCode(0), "");
}

// Read at the first load; a byte load inside translated code, whose inline
// path adds nothing, then takes the path that adds it.
TEST_F(LoadTimingSwitches, PollProofAddsToMainRamLoadsOnly)
{
    EXPECT_EXIT(
        {
            g_psx_poll_proof = -1;
            setenv("PSX_POLL_PROOF", "10", 1);
            psx_cyc_load_timing(&ctx, 0x80000000u, 4, 8, 0);
            bool ram = charged() == 1u + 8u + 10u;
            psx_cyc_load_timing(&ctx, 0x00800000u, 4, 9, 0);
            bool arena = charged() == 1u + 2u;
            std::memset(&ctx, 0, sizeof ctx);
            ctx.inflight_target = ctx.last_retired = PSX_LOAD_NONE;
            g_psx_cyc_bb_defer = 1;
            psx_cyc_load_byte(&ctx, 0x80000000u, 8, 0);
            bool byte = charged() == 1u + 8u + 10u;
            std::memset(&ctx, 0, sizeof ctx);
            ctx.inflight_target = ctx.last_retired = PSX_LOAD_NONE;
            psx_cyc_load_word(&ctx, 0x80000010u, 9, 0);
            bool word = charged() == 1u + 8u + 10u;
            std::memset(&ctx, 0, sizeof ctx);
            ctx.inflight_target = ctx.last_retired = PSX_LOAD_NONE;
            psx_cyc_load_half(&ctx, 0x80000020u, 10, 0);
            bool half = charged() == 1u + 8u + 10u;
            std::_Exit(ram && arena && byte && word && half ? 0 : 1);
        },
        ::testing::ExitedWithCode(0), "");
}

TEST_F(LoadTimingSwitches, LoadDelayReadsItsSwitchOnFirstUse)
{
    EXPECT_EXIT(
        {
            g_psx_load_delay = -1;
            setenv("PSX_LOAD_DELAY", "0", 1);
            psx_cyc_load_byte(&ctx, 0x80000000u, 8, 0);
            std::_Exit(charged() == 0 && g_psx_load_delay == 0 ? 0 : 1);
        },
        ::testing::ExitedWithCode(0), "");
}
