// The root counters through their register file and the device pair the
// service loop uses: counting from each clock source, target and wrap
// events in the pulse, toggle, repeat and one-shot modes, the distance to
// the next event, and the snapshot.
#include <gtest/gtest.h>

#include <utility>
#include <vector>

#include "runtime/core/psx_interrupts.h"
#include "runtime/core/psx_mmio.h"
#include "runtime/core/psx_timers.h"
#include "runtime/core/psx_timers_internal.h"
#include "runtime/core/psx_timing.h"
#include "runtime/gpu/gpu.h"
#include "tests/runtime/core/core_fixture.h"

namespace {

constexpr uint32_t kBase = 0x1F801100u;
uint32_t count_reg(uint32_t n) { return kBase + 0x10u * n; }
uint32_t mode_reg(uint32_t n) { return kBase + 0x10u * n + 4; }
uint32_t target_reg(uint32_t n) { return kBase + 0x10u * n + 8; }

class RootCounters : public ::testing::Test {
protected:
    void SetUp() override
    {
        psx_cycle_count = 0;
        psx_next_service_cycle = ~0ull;
        psx_in_device_service = 0;
        psx_video_timing_set_pal(0);
        interrupts_set_cycles_since_vblank(0);
        timers_init();
        i_stat = 0;
        i_mask = 0;
        for (int i = 0; i < 3; i++)
            fired_before[i] = g_timer_irq_fired[i];
    }
    void TearDown() override { psx_video_timing_set_pal(0); }

    static void set(uint32_t n, uint32_t mode, uint32_t target)
    {
        timers_write(target_reg(n), target);
        timers_write(mode_reg(n), mode);
    }
    static uint32_t count(uint32_t n) { return timers_read(count_reg(n)); }
    // The mode without reading it (a read clears the reached bits).
    static uint32_t mode(uint32_t n)
    {
        uint32_t m = 0;
        timers_get_debug(n, nullptr, nullptr, &m, nullptr);
        return m;
    }
    // Events counted since SetUp (the counts are diagnostics kept across init).
    uint64_t fired(uint32_t n) const { return g_timer_irq_fired[n] - fired_before[n]; }
    uint64_t fired_before[3] = {};

    static bool raised(uint32_t n)
    {
        const bool r = (i_stat >> (4 + n)) & 1u;
        i_stat = 0;
        return r;
    }
};

// A counter that resets at its target stands on the target for a tick and is
// 0 from the next; on the CPU clock it stays 0 for two, so it turns in
// target + 2 cycles (the console's counter 2 with target 10 spends twice as
// long on 0 as on any of 1 to 10).
TEST_F(RootCounters, PulseRepeatAtTheTargetRaisesEveryTargetAndTwoCycles)
{
    set(0, 0x0058, 100);
    timers_advance(99);
    EXPECT_FALSE(raised(0));
    EXPECT_EQ(count(0), 99u);
    timers_advance(1);
    EXPECT_TRUE(raised(0));
    EXPECT_EQ(count(0), 100u) << "the target is seen";
    EXPECT_EQ(mode(0) & (PSX_TMR_REACHED_TGT | PSX_TMR_IRQ_IDLE), PSX_TMR_REACHED_TGT | PSX_TMR_IRQ_IDLE)
        << "reached, and the pulse left the line idle";
    for (uint32_t want : {0u, 0u, 1u}) {
        timers_advance(1);
        EXPECT_EQ(count(0), want) << "the restart";
    }
    EXPECT_EQ(timers_cycles_to_irq(1u << PSX_IRQ_TIMER0), 99u);
    timers_advance(98);
    EXPECT_FALSE(raised(0));
    timers_advance(1);
    EXPECT_TRUE(raised(0));
    EXPECT_EQ(timers_cycles_to_irq(1u << PSX_IRQ_TIMER0), 102u);
    EXPECT_EQ(timers_read(mode_reg(0)) & PSX_TMR_REACHED_TGT, PSX_TMR_REACHED_TGT);
    EXPECT_EQ(timers_read(mode_reg(0)) & PSX_TMR_REACHED_TGT, 0u) << "reading the mode cleared it";
    EXPECT_EQ(fired(0), 2u);
}

TEST_F(RootCounters, AResetAtTheTargetTurnsInTargetAndOneTicksOffTheCpuClock)
{
    struct {
        uint32_t mode, tick, turn;  // cycles a tick, cycles a turn
        const char* what;
    } cases[] = {
        {0x0058, 1, 12, "CPU clock"},
        {0x0258, 8, 11 * 8, "CPU clock / 8"},
    };
    for (const auto& c : cases) {
        SetUp();
        set(2, c.mode, 10);
        timers_advance(10 * c.tick);
        EXPECT_TRUE(raised(2)) << c.what;
        EXPECT_EQ(timers_cycles_to_irq(1u << PSX_IRQ_TIMER2), c.turn) << c.what;
        timers_advance(c.turn - 1);
        EXPECT_FALSE(raised(2)) << c.what;
        timers_advance(1);
        EXPECT_TRUE(raised(2)) << c.what;
    }
}

TEST_F(RootCounters, OneShotFallsSilentAfterItsFirstEventUntilTheModeIsWritten)
{
    set(0, 0x0018, 100);
    timers_advance(100);
    EXPECT_TRUE(raised(0));
    EXPECT_EQ(mode(0) & 0x70u, 0u) << "bits 4-6 cleared";
    timers_advance(1000);
    EXPECT_FALSE(raised(0));
    EXPECT_EQ(fired(0), 1u);
    EXPECT_EQ(timers_cycles_to_irq(0xFFFFFFFFu), 0xFFFFFFFFu);
    set(0, 0x0018, 100);
    timers_advance(100);
    EXPECT_TRUE(raised(0));
}

TEST_F(RootCounters, ToggleModeRaisesOnEveryOtherEvent)
{
    set(0, 0x00D8, 100);
    const struct {
        bool raises;
        uint32_t idle;
    } events[] = {{true, 0}, {false, PSX_TMR_IRQ_IDLE}, {true, 0}, {false, PSX_TMR_IRQ_IDLE}};
    uint32_t turn = 100;
    for (const auto& e : events) {
        timers_advance(turn);
        turn = 102;
        EXPECT_EQ(raised(0), e.raises);
        EXPECT_EQ(mode(0) & PSX_TMR_IRQ_IDLE, e.idle);
    }
    EXPECT_EQ(fired(0), 4u) << "every event counts, raised or not";
}

TEST_F(RootCounters, TargetZeroMakesTheWrapReachTheTargetToo)
{
    set(1, 0x0070, 0);
    timers_advance(0x10000);
    EXPECT_EQ(mode(1) & (PSX_TMR_REACHED_TGT | PSX_TMR_REACHED_WRAP), PSX_TMR_REACHED_TGT | PSX_TMR_REACHED_WRAP);
    EXPECT_EQ(fired(1), 2u);
    EXPECT_TRUE(raised(1));
}

TEST_F(RootCounters, WrapEventsWithoutATargetEvent)
{
    set(2, 0x0060, 0x8000);
    timers_advance(0x8000);
    EXPECT_FALSE(raised(2)) << "the target only sets its flag";
    EXPECT_EQ(mode(2) & PSX_TMR_REACHED_TGT, PSX_TMR_REACHED_TGT);
    timers_advance(0x8000);
    EXPECT_TRUE(raised(2));
    EXPECT_EQ(count(2), 0u);
    EXPECT_EQ(mode(2) & PSX_TMR_REACHED_WRAP, PSX_TMR_REACHED_WRAP);
}

TEST_F(RootCounters, SlowClocksTickOncePerTheirDivisorOfCpuCycles)
{
    const struct {
        uint32_t counter, mode, pal, divisor;
        const char* what;
    } cases[] = {
        {2, PSX_TMR_CLOCK_DIV8, 0, 8, "counter 2 on the CPU clock / 8"},
        {2, PSX_TMR_CLOCK_SRC, 0, 1, "bit 8 means nothing to counter 2"},
        {0, PSX_TMR_CLOCK_DIV8, 0, 1, "bit 9 means nothing to counter 0"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        psx_video_timing_set_pal(static_cast<int>(c.pal));
        set(c.counter, c.mode, 0);
        timers_advance(c.divisor - 1);
        EXPECT_EQ(count(c.counter), 0u);
        timers_advance(1);
        EXPECT_EQ(count(c.counter), 1u);
        // In pieces that do not divide it, the same span gives the same ticks.
        for (uint32_t left = 15 * c.divisor; left != 0;) {
            const uint32_t step = left < 7 ? left : 7;
            timers_advance(step);
            left -= step;
        }
        EXPECT_EQ(count(c.counter), 1u + 15u);
    }
}

// Counter 1 on the horizontal blank ticks where the beam's lines begin their
// blanks (after 2560 GPU clocks of a line), and the frame's lines share its
// cycles exactly: every frame brings as many ticks as it has lines, however
// the span is cut.
TEST_F(RootCounters, CounterOneOnTheHorizontalBlankTicksAtTheBeamsBlanks)
{
    const struct {
        int pal;
        uint32_t lines;
    } cases[] = {{0, PSX_NTSC_LINES}, {1, PSX_PAL_LINES}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.pal ? "PAL" : "NTSC");
        psx_video_timing_set_pal(c.pal);
        const uint32_t frame = g_psx_vblank_cycles;
        interrupts_set_cycles_since_vblank(0);
        set(1, PSX_TMR_CLOCK_SRC, 0);
        auto run = [&](uint32_t cycles, uint32_t piece) {
            while (cycles != 0) {
                const uint32_t n = cycles < piece ? cycles : piece;
                timers_advance(n);
                interrupts_set_cycles_since_vblank((interrupts_get_cycles_since_vblank() + n) % frame);
                cycles -= n;
            }
        };
        run(1628, 1628);
        EXPECT_EQ(count(1), 0u);
        run(1, 1);
        EXPECT_EQ(count(1), 1u) << "the first line's blank";
        run(frame - 1629, 7);
        EXPECT_EQ(count(1), c.lines) << "one frame";
        run(29 * frame, 100003);
        EXPECT_EQ(count(1), 30 * c.lines) << "thirty frames";
    }
}

// A dot lasts 10, 8, 7, 5 or 4 GPU clocks as GP1 0x08 sets the width, and
// 11 GPU clocks last 7 CPU cycles.
TEST_F(RootCounters, TheDotClockFollowsTheDisplaysHorizontalResolution)
{
    const struct {
        uint32_t gp1_08, gpu_clocks;
        const char* what;
    } cases[] = {
        {0x00, 10, "256 pixels"}, {0x01, 8, "320 pixels"}, {0x40, 7, "368 pixels"},
        {0x02, 5, "512 pixels"},  {0x03, 4, "640 pixels"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        gpu_write_gp1(0x08000000u | c.gp1_08);
        set(0, PSX_TMR_CLOCK_SRC, 0);
        interrupts_set_cycles_since_vblank(0);
        timers_advance(70 * c.gpu_clocks - 1);
        EXPECT_EQ(count(0), 109u);
        interrupts_set_cycles_since_vblank(70 * c.gpu_clocks - 1);
        timers_advance(1);
        EXPECT_EQ(count(0), 110u);
    }
    gpu_write_gp1(0x08000000u);
}

// The dot divider starts again with every line: an NTSC line of 2146.3 cycles
// (3372.9 GPU clocks) holds 421 whole dots at 320 pixels, and a frame 263 x 421
// of them, not the 110880 that 11/56 of its cycles would give.
TEST_F(RootCounters, TheDotClockCountsWholeDotsEachLine)
{
    gpu_write_gp1(0x08000001u);
    set(0, PSX_TMR_CLOCK_SRC, 0);
    timers_advance(2147);
    EXPECT_EQ(count(0), 421u);
    interrupts_set_cycles_since_vblank(2147);
    timers_advance(564480 - 2147);
    EXPECT_EQ(count(0), (263u * 421u) & 0xFFFFu);
    gpu_write_gp1(0x08000000u);
}

// Synchronisation against the beam: NTSC lines share the frame's 564480
// cycles (2146.3 each) and end with a horizontal blank from their 1629th
// cycle (the first line's covers cycles 1629-2146); the frame begins with a
// vertical blank of 23 lines at the vblank interrupt.
TEST_F(RootCounters, SynchronisedCountersFollowTheBlanks)
{
    constexpr uint32_t line = 2146, hblank = 517;
    constexpr uint32_t vblank = (23 * PSX_NTSC_VBLANK_CYCLES + PSX_NTSC_LINES - 1) / PSX_NTSC_LINES;
    const struct {
        uint32_t counter, mode;
        std::vector<std::pair<uint32_t, uint32_t>> steps;  // cycles, then the count
        const char* what;
    } cases[] = {
        {0, 0x0001, {{line, line - hblank}, {line, 2 * (line - hblank)}}, "0: pauses in the horizontal blank"},
        {0, 0x0003, {{line - hblank - 1, line - hblank - 1}, {line, line - 1}}, "1: restarts where it begins"},
        {0, 0x0005, {{line - 1, hblank - 1}, {1, hblank}, {1, 0}, {1000, 0}, {line, 0}}, "2: counts only inside, from 0"},
        {0, 0x0007, {{1000, 0}, {line - 1000, hblank}, {1000, hblank + 1000}}, "3: waits for one, then runs free"},
        {1, 0x0001, {{vblank + 100, 100}}, "counter 1, 0: pauses in the vertical blank"},
        {1, 0x0005, {{vblank - 1, vblank - 1}, {101, 0}}, "counter 1, 2: counts only inside it"},
        {2, 0x0001, {{100, 0}}, "counter 2, 0: stopped"},
        {2, 0x0003, {{100, 100}}, "counter 2, 1: free"},
        {2, 0x0005, {{100, 100}}, "counter 2, 2: free"},
        {2, 0x0007, {{100, 0}}, "counter 2, 3: stopped"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        interrupts_set_cycles_since_vblank(0);
        set(c.counter, c.mode, 0);
        for (const auto& [cycles, want] : c.steps) {
            timers_advance(cycles);
            interrupts_set_cycles_since_vblank(interrupts_get_cycles_since_vblank() + cycles);
            EXPECT_EQ(count(c.counter), want) << "after " << cycles;
        }
    }
}

TEST_F(RootCounters, TheClockRemainderSurvivesACountWriteButNotAModeWrite)
{
    set(2, PSX_TMR_CLOCK_DIV8, 0);
    timers_advance(7);
    timers_write(count_reg(2), 40);
    timers_advance(1);
    EXPECT_EQ(count(2), 41u);
    timers_advance(7);
    timers_write(mode_reg(2), PSX_TMR_CLOCK_DIV8);
    EXPECT_EQ(count(2), 0u);
    timers_advance(1);
    EXPECT_EQ(count(2), 0u);
}

TEST_F(RootCounters, TheNextEventIsTheNearerOfTargetAndWrapInCpuCycles)
{
    const struct {
        uint32_t counter, mode, target, advance, mask, cycles;
        const char* what;
    } cases[] = {
        {0, 0x0118, 5, 3, 0x10, 29, "dot clock at 256 pixels: 5 dots of 70/11 cycles less the 3 counted"},
        {2, 0x0018, 100, 0, 0x40, 100, "to the target"},
        {2, 0x0018, 100, 0, 0x20, 0xFFFFFFFFu, "its line masked"},
        {2, 0x0008, 100, 0, 0x40, 0xFFFFFFFFu, "no event enabled"},
        {2, 0x0020, 100, 0, 0x40, 0x10000, "to the wrap"},
        {2, 0x0070, 0x100, 0xF000, 0x40, 0x1000, "both: the wrap is nearer"},
        {2, 0x0050, 100, 100, 0x40, 0x10000, "standing on the target: a full turn"},
        {1, 0x0110, 2, 0, 0x20, 3776, "scanlines: the second line's blank, 564480 / 263 + 1629 cycles in"},
        {2, 0x0210, 0xFFFF, 0, 0x40, 0xFFFFu * 8, "divided clock"},
    };
    for (const auto& c : cases) {
        timers_init();
        set(c.counter, c.mode, c.target);
        interrupts_set_cycles_since_vblank(0);
        timers_advance(c.advance);
        interrupts_set_cycles_since_vblank(c.advance);
        EXPECT_EQ(timers_cycles_to_irq(c.mask), c.cycles) << c.what;
    }
}

TEST_F(RootCounters, TheRegisterFileDecodesCountModeAndTargetOnly)
{
    timers_write(target_reg(1), 0x12345u);
    timers_write(mode_reg(1), 0xFFFFu);
    EXPECT_EQ(timers_read(target_reg(1)), 0x2345u);
    EXPECT_EQ(timers_read(mode_reg(1)), 0x07FFu) << "bits 0-9 kept, bit 10 set by the write";
    timers_write(count_reg(1), 0xABCDEu);
    EXPECT_EQ(count(1), 0xBCDEu);
    timers_write(kBase + 0x1C, 5);
    EXPECT_EQ(timers_read(kBase + 0x1C), 0u);
    EXPECT_EQ(timers_read(kBase + 0x30), 0u) << "past the third counter";
    timers_write(kBase + 0x30, 5);
    EXPECT_EQ(timers_read(0x1F8010FCu), 0u);
}

TEST_F(RootCounters, AModeWriteBringsTheServiceDeadlineToTheNewEvent)
{
    psx_cycle_count = 5000;
    psx_devices_service_to_now();
    const uint64_t before = psx_next_service_cycle;
    ASSERT_GT(before, 5000u + 300);
    set(2, 0x0058, 300);
    EXPECT_EQ(psx_next_service_cycle, 5000u + 300);
}

TEST_F(RootCounters, InitPutsEveryFieldOfTheCountersBack)
{
    // A counter standing on its target with a reset there, one synchronised
    // and released, one on a slow clock with a remainder.
    set(0, PSX_TMR_SYNC_ENABLE | (3u << 1) | PSX_TMR_RESET_AT_TGT, 5);
    set(1, PSX_TMR_RESET_AT_TGT | PSX_TMR_IRQ_AT_TGT | PSX_TMR_IRQ_TOGGLE, 3);
    set(2, PSX_TMR_CLOCK_DIV8, 0);
    timers_advance(g_psx_vblank_cycles + 3);
    timers_init();
    for (uint32_t n = 0; n < 3; n++) {
        EXPECT_EQ(count(n), 0u);
        EXPECT_EQ(mode(n), 0u);
        EXPECT_EQ(timers_read(target_reg(n)), 0u);
    }
    EXPECT_TRUE(corefix::reset_overwrites_every_byte(g_timers_state, timers_init));
}

TEST_F(RootCounters, ASnapshotRestoresAllFiveArraysVerbatim)
{
    set(0, 0x0158, 77);
    set(2, 0x02D8, 9);
    timers_advance(75);
    uint16_t counts[3], targets[3];
    uint32_t modes[3], toggles[3], rem[3];
    timers_get_snapshot(counts, modes, targets, toggles, rem);
    EXPECT_EQ(rem[2], 3u);
    EXPECT_EQ(toggles[2], 1u);
    timers_init();
    timers_set_snapshot(counts, modes, targets, toggles, rem);
    uint16_t c2[3], t2[3];
    uint32_t m2[3], g2[3], r2[3];
    timers_get_snapshot(c2, m2, t2, g2, r2);
    for (int i = 0; i < 3; i++) {
        EXPECT_EQ(c2[i], counts[i]);
        EXPECT_EQ(m2[i], modes[i]);
        EXPECT_EQ(t2[i], targets[i]);
        EXPECT_EQ(g2[i], toggles[i]);
        EXPECT_EQ(r2[i], rem[i]);
    }
}

}  // namespace
