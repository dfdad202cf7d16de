// The inline cycle helpers: batching inside and outside translated code,
// commits at the deadline, overflow, scaling and the step's countdowns.
// Device service is counted through a link-time double (see CMakeLists.txt).
#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <random>

#include "runtime/core/psx_stall.h"
#include "runtime/core/psx_translated.h"
#include "tests/runtime/core/timing_fixture.h"

static int s_services;
static uint64_t s_service_at[8];

extern "C" void __wrap_psx_devices_service_to_now(void)
{
    if (s_services < 8)
        s_service_at[s_services] = psx_cycle_count;
    s_services++;
}

class CycHelpers : public TimingTest {
protected:
    void SetUp() override
    {
        TimingTest::SetUp();
        s_services = 0;
    }
};

TEST_F(CycHelpers, InsideTranslatedCodeChargesStayInTheBatchUntilTheFlush)
{
    g_psx_cyc_bb_defer = 1;
    psx_next_service_cycle = 1500;
    for (int i = 0; i < 1000; i++)
        psx_cyc_charge(1);
    EXPECT_EQ(psx_cycle_count, 1000u);
    EXPECT_EQ(g_psx_cyc_batch, 1000u);
    EXPECT_EQ(s_services, 0);
    psx_cyc_batch_flush();
    EXPECT_EQ(psx_cycle_count, 2000u);
    EXPECT_EQ(g_psx_cyc_batch, 0u);
    EXPECT_EQ(s_services, 1) << "the flush services the devices when the deadline is due";
}

TEST_F(CycHelpers, OutsideTranslatedCodeTheBatchIsBoundByTheDeadline)
{
    psx_next_service_cycle = 1010;
    psx_cyc_charge(1);
    EXPECT_EQ(g_psx_cyc_batch_limit, 10u);
    for (int i = 0; i < 8; i++)
        psx_cyc_charge(1);
    EXPECT_EQ(g_psx_cyc_batch, 9u);
    EXPECT_EQ(psx_cycle_count, 1000u);
    psx_cyc_charge(1);
    EXPECT_EQ(psx_cycle_count, 1010u) << "the tenth charge commits all ten";
    EXPECT_EQ(g_psx_cyc_batch, 0u);
    EXPECT_EQ(s_services, 1);
}

TEST_F(CycHelpers, BatchLimitByDistanceToTheDeadline)
{
    struct { uint64_t next; uint32_t limit; } cases[] = {
        {1100, 64},   // far away: 64 at most
        {1010, 10},   // near: the distance
        {0, 1},       // no deadline: every charge commits
        {900, 1},     // already passed
    };
    for (const auto& c : cases) {
        psx_cycle_count = 1000;
        g_psx_cyc_batch = 0;
        g_psx_cyc_batch_limit = 0;
        psx_next_service_cycle = c.next;
        s_services = 0;
        psx_cyc_charge(1);
        EXPECT_EQ(g_psx_cyc_batch_limit, c.limit) << c.next;
        if (c.limit == 1) {
            EXPECT_EQ(psx_cycle_count, 1001u) << c.next;
            EXPECT_EQ(s_services, 1) << c.next;
        }
    }
}

TEST_F(CycHelpers, HalfScaleCommitsEveryOtherCycle)
{
    g_psx_gcs_recip_q16 = 0x8000u;
    uint64_t seen[3];
    for (auto& s : seen) {
        uint64_t before = psx_cycle_count;
        psx_cyc_charge(1);
        s = psx_cycle_count - before;
    }
    EXPECT_EQ(seen[0], 0u);
    EXPECT_EQ(seen[1], 1u);
    EXPECT_EQ(seen[2], 0u);
    EXPECT_EQ(g_psx_gcs_frac, 0x8000u);
}

TEST_F(CycHelpers, ABatchThatWouldOverflowIsCommittedBeforeTheCharge)
{
    g_psx_cyc_bb_defer = 1;
    psx_next_service_cycle = 1;  // due at once
    g_psx_cyc_batch = 0xFFFFFFF0u;
    psx_cyc_charge(0x20);
    EXPECT_EQ(g_psx_cyc_batch, 0u);
    EXPECT_EQ(psx_cycle_count, 1000ull + 0xFFFFFFF0ull + 0x20ull) << "no cycle is lost";
    ASSERT_EQ(s_services, 2) << "the folded batch is tested against the deadline, then the charge";
    EXPECT_EQ(s_service_at[0], 1000ull + 0xFFFFFFF0ull);
}

// Inside translated code a GTE move's or read's wait adds to the batch; the
// batch is flushed, and the devices serviced, exactly where a deadline falls
// before the wait's end, as a flush and a charged wait would.
TEST_F(CycHelpers, GteWaitsWhileBatchedServiceTheDevicesWhereAFlushWould)
{
    struct {
        uint64_t ready, next;
        bool read;
        int services;
        uint64_t service_at, clock;
        uint32_t latency;
    } cases[] = {
        {990, ~0ull, false, 0, 0, 1000, 0},   // idle: the batch stays
        {1030, ~0ull, false, 0, 0, 1000, 0},  // busy: the wait joins it
        {1030, ~0ull, true, 0, 0, 1000, 20},
        {1030, 1031, true, 0, 0, 1000, 20},
        {990, 1010, false, 1, 1010, 1010, 0},  // due at the batch's end
        {990, 1005, true, 1, 1010, 1010, 0},   // due inside the batch
        {1030, 1020, true, 1, 1030, 1030, 20},  // due inside the wait
        {1030, 1030, false, 1, 1030, 1030, 0},  // due at its end
    };
    for (const auto& c : cases) {
        psx_cycle_count = 1000;
        g_psx_cyc_batch = 10;
        g_psx_cyc_bb_defer = 1;
        psx_next_service_cycle = c.next;
        ctx.gte_ready = c.ready;
        s_services = 0;
        if (c.read)
            psx_gte_read(&ctx, 9);
        else
            psx_gte_stall(&ctx);
        EXPECT_EQ(psx_cycle_count + g_psx_cyc_batch, std::max<uint64_t>(c.ready, 1010)) << c.ready << " " << c.next;
        EXPECT_EQ(psx_cycle_count, c.clock) << c.ready << " " << c.next;
        ASSERT_EQ(s_services, c.services) << c.ready << " " << c.next;
        if (c.services) {
            EXPECT_EQ(s_service_at[0], c.service_at) << c.ready << " " << c.next;
        }
        if (c.read) {
            EXPECT_EQ(ctx.inflight_latency, c.latency) << c.ready << " " << c.next;
        }
    }
}

TEST_F(CycHelpers, DuringDeviceServiceAChargeOnlyCounts)
{
    g_psx_cyc_bb_defer = 1;
    psx_in_device_service = 1;
    psx_next_service_cycle = 1;
    psx_cyc_charge(5);
    EXPECT_EQ(psx_cycle_count, 1005u);
    EXPECT_EQ(g_psx_cyc_batch, 0u);
    EXPECT_EQ(s_services, 0);
    psx_in_device_service = 0;
}

TEST_F(CycHelpers, LocalAccumulatorTakesChargesAndCommitsWhenItWouldPassItsBound)
{
    uint32_t acc = 0x0FFFFFE0u;
    g_psx_cyc_local_acc = &acc;
    psx_cyc_charge(0x10);
    EXPECT_EQ(acc, 0x0FFFFFF0u) << "up to 0x0FFFFFFF stays in the accumulator";
    EXPECT_EQ(psx_cycle_count, 1000u);
    psx_cyc_charge(0x10);  // would pass 0x0FFFFFFF: the old value is committed first
    EXPECT_EQ(psx_cycle_count, 1000u + 0x0FFFFFF0u);
    EXPECT_EQ(acc, 0x10u);
    EXPECT_EQ(g_psx_cyc_local_acc, &acc) << "attached again after the commit";
    psx_cyc_batch_flush();
    EXPECT_EQ(acc, 0u);
    EXPECT_EQ(psx_cycle_count, 1000u + 0x10000000u);
    g_psx_cyc_local_acc = nullptr;
}

TEST_F(CycHelpers, StepSpendsTheRunningCountdownBeforeCharging)
{
    g_psx_cyc_bb_defer = 1;
    ctx.stall_index = 9;
    ctx.load_countdown[9] = 3;
    psx_cyc_step(&ctx, 0);
    EXPECT_EQ(charged(), 0u);
    EXPECT_EQ(ctx.load_countdown[9], 2u);
    // A step that names the register still consumes one count, then clears it.
    psx_cyc_step(&ctx, 1u << 9);
    EXPECT_EQ(charged(), 0u);
    EXPECT_EQ(ctx.load_countdown[9], 0u);
    psx_cyc_step(&ctx, 0);
    EXPECT_EQ(charged(), 1u);
    EXPECT_EQ(ctx.last_retired, 32u) << "nothing was in flight";
}

TEST_F(CycHelpers, ExitSequenceFlushesOnlyAtTheOutermostFunction)
{
    g_psx_cyc_bb_defer = 2;
    psx_next_service_cycle = ~0ull;
    psx_cyc_charge(7);
    psx_cyc_bb_defer_cleanup();
    EXPECT_EQ(g_psx_cyc_bb_defer, 1);
    EXPECT_EQ(g_psx_cyc_batch, 7u);
    psx_cyc_bb_defer_cleanup();
    EXPECT_EQ(g_psx_cyc_bb_defer, 0);
    EXPECT_EQ(g_psx_cyc_batch, 0u);
    EXPECT_EQ(psx_cycle_count, 1007u);
    psx_cyc_charge(3);  // outside: batched under the limit
    psx_cyc_bb_defer_cleanup();
    EXPECT_EQ(g_psx_cyc_bb_defer, 0) << "a depth at 0 flushes without going negative";
    EXPECT_EQ(g_psx_cyc_batch, 0u);
}

// A run's form (run, on a copy of a) against its n steps one by one: it
// takes the run (returns 1), charges what they charge and leaves the
// scoreboard as they leave it. Charges batched, the batch left empty.
template <class Run>
::testing::AssertionResult run_matches_steps(const CPUState& a, const uint32_t* masks, uint32_t n, Run run)
{
    CPUState x = a, y = a;
    g_psx_cyc_batch = 0;
    for (uint32_t i = 0; i < n; i++)
        psx_cyc_step(&x, masks[i]);
    const uint32_t one_by_one = g_psx_cyc_batch;
    g_psx_cyc_batch = 0;
    const int taken = run(&y);
    const uint32_t together = g_psx_cyc_batch;
    g_psx_cyc_batch = 0;
    if (taken != 1)
        return ::testing::AssertionFailure() << "the run was not taken";
    if (together != one_by_one)
        return ::testing::AssertionFailure() << "charged " << together << ", the steps " << one_by_one;
    if (std::memcmp(x.load_countdown, y.load_countdown, sizeof x.load_countdown) != 0 || x.stall_index != y.stall_index ||
        x.last_retired != y.last_retired || x.inflight_target != y.inflight_target)
        return ::testing::AssertionFailure() << "the scoreboard differs";
    return ::testing::AssertionSuccess();
}

// A run after a load, in its short form where the load is the only thing in
// flight and in the general one otherwise, leaves the clock and the
// scoreboard as its steps made one by one; lim and use are the translator's
// facts about the run.
TEST_F(CycHelpers, ARunAfterALoadChargesAndCountsDownAsItsStepsOneByOne)
{
    std::mt19937 rng(77);
    g_psx_cyc_bb_defer = 1;
    psx_next_service_cycle = ~0ull;
    for (int trial = 0; trial < 4000; trial++) {
        const uint32_t d = 1 + rng() % 31;
        CPUState a{};
        a.inflight_target = static_cast<uint8_t>(d);
        a.inflight_latency = rng() % 9;
        a.last_retired = static_cast<uint8_t>(rng() % 33);
        if (trial % 2) {
            // Something else running too: the general path.
            a.stall_index = static_cast<uint8_t>(rng() % 32);
            for (auto& c : a.load_countdown)
                c = (rng() % 4 == 0) ? static_cast<uint8_t>(rng() % 6) : 0;
            if (trial % 4 == 1)
                a.inflight_target = static_cast<uint8_t>(rng() % 33);
        } else {
            a.load_countdown[d] = static_cast<uint8_t>(rng() % 6);
        }
        uint32_t masks[10], n = 2 + rng() % 9, lim = n - 1, use = 0;
        for (uint32_t i = 0; i < n; i++)
            masks[i] = (rng() % 3 == 0 ? 1u << d : 0u) | ((rng() & rng() & rng()) & ~1u);
        for (uint32_t i = 1; i < n; i++)
            if ((masks[i] >> d) & 1u) {
                lim = i;
                use = 1;
                break;
            }
        ASSERT_TRUE(run_matches_steps(a, masks, n, [&](CPUState* y) { return psx_tc_run_load(y, masks, n, d, lim, use); }))
            << "trial " << trial;
    }
    g_psx_cyc_batch = 0;
}

// A straight run in any scoreboard state - quiet, one countdown running at
// the stall index (its register used by a later step or not), anything -
// leaves the clock and the scoreboard as its steps made one by one; used is
// the translator's union of the masks.
TEST_F(CycHelpers, AStraightRunChargesAndCountsDownAsItsStepsOneByOne)
{
    std::mt19937 rng(91);
    g_psx_cyc_bb_defer = 1;
    psx_next_service_cycle = ~0ull;
    for (int trial = 0; trial < 6000; trial++) {
        CPUState a{};
        a.inflight_target = PSX_LOAD_NONE;
        a.inflight_latency = rng() % 9;
        a.last_retired = static_cast<uint8_t>(rng() % 33);
        a.stall_index = static_cast<uint8_t>(rng() % 32);
        switch (trial % 3) {
        case 0: break;
        case 1: a.load_countdown[a.stall_index] = static_cast<uint8_t>(rng() % 12); break;
        default:
            for (auto& c : a.load_countdown)
                c = (rng() % 4 == 0) ? static_cast<uint8_t>(rng() % 6) : 0;
            if (rng() % 2)
                a.inflight_target = static_cast<uint8_t>(rng() % 33);
            break;
        }
        uint32_t masks[10], n = 2 + rng() % 9, used = 0;
        for (uint32_t i = 0; i < n; i++) {
            masks[i] = (rng() % 5 == 0 ? 1u << a.stall_index : 0u) | ((rng() & rng() & rng()) & ~1u);
            masks[i] &= ~1u;
            used |= masks[i];
        }
        ASSERT_TRUE(run_matches_steps(a, masks, n, [&](CPUState* y) { return psx_tc_run(y, masks, n, used); }))
            << "trial " << trial;
    }
    g_psx_cyc_batch = 0;
}

// A RAM load's timing charges its issue cycle and latency as one sum while
// charges are batched and as two charges outside translated code: the same
// cycles and scoreboard either way, from any state.
TEST_F(CycHelpers, ARamLoadCostsTheSameBatchedOrNot)
{
    std::mt19937 rng(5);
    psx_next_service_cycle = ~0ull;
    for (int trial = 0; trial < 4000; trial++) {
        const CPUState a = random_scoreboard(rng);
        const uint32_t dest = rng() % 32, src = (rng() & rng()) & ~1u;
        CPUState x = a, y = a;
        uint64_t before = now();
        g_psx_cyc_bb_defer = 1;
        psx_cyc_load_fast_timing(&x, dest, src);
        const uint64_t batched = now() - before;
        psx_cyc_batch_flush();
        before = now();
        g_psx_cyc_bb_defer = 0;
        psx_cyc_load_fast_timing(&y, dest, src);
        ASSERT_EQ(now() - before, batched) << "trial " << trial;
        ASSERT_EQ(std::memcmp(&x, &y, sizeof x), 0) << "trial " << trial;
    }
}

// The modes the fast paths test. Each old name is its field; each field away
// from its quiet value ends the quiet state psx_tc_modes_quiet reports, and
// closes exactly the fast paths whose helpers test it: a batched charge, the
// flush's commit, the RAM loads' inline read (words, half-words and bytes
// alike) and a straight run.
TEST_F(CycHelpers, EachModeAwayFromItsQuietValueClosesTheFastPathsThatTestIt)
{
    uint32_t acc = 0;
    g_psx_cyc_bb_defer = 1;
    g_psx_fast_form = 1;
    g_pgxp_active = 0;
    g_psx_precise_slice = 0;
    const PsxModes quiet = g_psx_modes;
    const uint32_t masks[3] = {0x4u, 0x8u, 0x10u};
    struct Case {
        const char* name;
        const void* alias;
        const void* field;
        void (*away)(uint32_t* acc);
        bool charge, flush, load, run;
    } cases[] = {
        {"local accumulator", &g_psx_cyc_local_acc, &g_psx_modes.local_acc,
         [](uint32_t* a) { g_psx_cyc_local_acc = a; }, true, true, false, true},
        {"slow mode", &g_event_step_conservative, &g_psx_modes.event_step_conservative,
         [](uint32_t*) { g_event_step_conservative = 1; }, true, true, false, true},
        {"lockstep replay", &g_ls_replay_active, &g_psx_modes.ls_replay_active,
         [](uint32_t*) { g_ls_replay_active = 1; }, true, true, false, true},
        {"device service", &psx_in_device_service, &g_psx_modes.in_device_service,
         [](uint32_t*) { psx_in_device_service = 1; }, true, false, false, true},
        {"half scale", &g_psx_gcs_recip_q16, &g_psx_modes.gcs_recip_q16,
         [](uint32_t*) { g_psx_gcs_recip_q16 = 0x8000u; }, true, false, false, true},
        {"double scale", &g_psx_gcs_recip_q16, &g_psx_modes.gcs_recip_q16,
         [](uint32_t*) { g_psx_gcs_recip_q16 = 0x20000u; }, true, false, false, true},
        {"lockstep", &g_ls_mode, &g_psx_modes.ls_mode, [](uint32_t*) { g_ls_mode = 1; }, false, false, true, false},
        {"data-shard recording", &g_ds_recording, &g_psx_modes.ds_recording,
         [](uint32_t*) { g_ds_recording = 1; }, false, false, true, false},
        {"bus recovery", &g_psx_bus_recovering, &g_psx_modes.bus_recovering,
         [](uint32_t*) { g_psx_bus_recovering = 1; }, false, false, true, false},
        {"load delay unread", &g_psx_load_delay, &g_psx_modes.load_delay,
         [](uint32_t*) { g_psx_load_delay = -1; }, false, false, true, false},
        {"load delay off", &g_psx_load_delay, &g_psx_modes.load_delay,
         [](uint32_t*) { g_psx_load_delay = 0; }, false, false, true, false},
        {"exact form", &g_psx_fast_form, &g_psx_modes.fast_form, [](uint32_t*) { g_psx_fast_form = 0; }, false,
         false, false, true},
        {"precision geometry", &g_pgxp_active, &g_psx_modes.pgxp_active, [](uint32_t*) { g_pgxp_active = 1; },
         false, false, false, false},
        {"precise slices", &g_psx_precise_slice, &g_psx_modes.precise_slice,
         [](uint32_t*) { g_psx_precise_slice = 1; }, false, false, false, false},
        {"poll proof", &g_psx_poll_proof, &g_psx_modes.poll_proof, [](uint32_t*) { g_psx_poll_proof = 10; }, false,
         false, true, false},
        {"poll proof unread", &g_psx_poll_proof, &g_psx_modes.poll_proof, [](uint32_t*) { g_psx_poll_proof = -1; },
         false, false, true, false},
    };
    ASSERT_EQ(psx_tc_modes_quiet(), 1);
    ASSERT_EQ(psx_cyc_charge_is_batched(), 1);
    ASSERT_EQ(psx_modes_flush_quiet(), 1);
    ASSERT_EQ(psx_modes_load_quiet(), 1);
    for (const Case& c : cases) {
        EXPECT_EQ(c.alias, c.field) << c.name << ": the old name is the field";
        c.away(&acc);
        EXPECT_EQ(psx_tc_modes_quiet(), 0) << c.name;
        EXPECT_EQ(psx_cyc_charge_is_batched(), !c.charge) << c.name;
        EXPECT_EQ(psx_modes_flush_quiet(), !c.flush) << c.name;
        EXPECT_EQ(psx_modes_load_quiet(), !c.load) << c.name;
        CPUState x = ctx;
        EXPECT_EQ(psx_tc_run(&x, masks, 3, 0x1Cu), !c.run) << c.name;
        g_psx_modes = quiet;
        g_psx_cyc_batch = 0;
        ASSERT_EQ(psx_tc_modes_quiet(), 1) << "after " << c.name;
    }
    g_psx_cyc_bb_defer = 0;
    EXPECT_EQ(psx_tc_modes_quiet(), 1) << "the depth is not a mode";
    EXPECT_EQ(psx_cyc_charge_is_batched(), 0) << "but outside translated code charges are not batched";
}
