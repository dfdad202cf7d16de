// The device service loop and the guest clock as six test devices see them:
// the spans each device is advanced by, in the fixed order, the deadline
// that follows, frozen and uncharged spans, the lockstep cycle replay and
// the clock's resets.
//
// The devices are test doubles: the link redirects the loop's calls to the
// __wrap_ functions below (see CMakeLists.txt).
#include <gtest/gtest.h>

#include <cstdlib>
#include <string>
#include <vector>

#include "runtime/core/psx_cycle_scale.h"
#include "runtime/core/psx_mmio.h"
#include "runtime/core/psx_timing.h"

namespace {

// The devices report this distance when they have nothing pending; the deadline then falls back to
// its cap of 0x4000 cycles.
constexpr uint32_t k_none = 0xFFFFFFFFu;

// A device with one pending event `next` cycles away; after it fires the next
// one is `period` cycles later (k_none: nothing more).
struct TestDevice {
    explicit TestDevice(char t) : tag(t) {}
    char tag;
    uint32_t next = k_none;
    // Copied into next when an event fires, so the default makes an event fire once.
    uint32_t period = k_none;
    uint32_t last_mask = 0;
    std::vector<uint64_t> fired;  // psx_cycle_count when each event came due
};

TestDevice s_sio('S'), s_cdrom('C'), s_dma('D'), s_timers('T'), s_vblank('I'), s_spu('P');
TestDevice* const s_devices[] = {&s_sio, &s_cdrom, &s_dma, &s_timers, &s_vblank, &s_spu};
// One entry per call, in call order: a tag with its span such as "S39", a bare "P" for the SPU,
// whose service takes no span, and "E" for the scheduled events.
std::vector<std::string> s_log;
uint64_t s_spu_seen = 0;       // the SPU clock catches up to psx_cycle_count itself
bool s_reenter_service = false;  // devices try to service from inside their step

// Fires at most one event per call and drops any surplus: with next at 10, a step of 12 fires and
// the following period still starts whole. Periods therefore stay exact only if the loop ends a
// step on the event.
void step(TestDevice& d, uint32_t k)
{
    if (d.next == k_none)
        return;
    if (k >= d.next) {
        d.fired.push_back(psx_cycle_count);
        d.next = d.period;
    } else {
        d.next -= k;
    }
}

// Logs before stepping, so the log shows the order in which the loop called the devices. With
// s_reenter_service set it calls back into the service loop, which must refuse the nested call.
void advance(TestDevice& d, uint32_t k)
{
    s_log.push_back(std::string(1, d.tag) + std::to_string(k));
    step(d, k);
    if (s_reenter_service)
        psx_devices_service_to_now();
}

// Keeps the mask for the test to inspect; it does not filter the answer.
uint32_t query(TestDevice& d, uint32_t mask)
{
    d.last_mask = mask;
    return d.next;
}

// The spans one device was advanced by.
std::vector<uint32_t> spans(char tag)
{
    std::vector<uint32_t> out;
    for (const std::string& e : s_log)
        if (e[0] == tag && e.size() > 1)
            out.push_back(static_cast<uint32_t>(std::stoul(e.substr(1))));
    return out;
}

// The log of one advance of every device by k, in the fixed order.
std::vector<std::string> group(uint32_t k)
{
    std::string n = std::to_string(k);
    return {"S" + n, "C" + n, "D" + n, "T" + n, "I" + n, "P"};
}

}  // namespace

extern "C" {
// C linkage keeps these names unmangled; the linker's wrap option looks for exactly __wrap_
// followed by the wrapped symbol.
void __wrap_sio_advance(uint32_t k) { advance(s_sio, k); }
uint32_t __wrap_sio_cycles_to_irq(uint32_t m) { return query(s_sio, m); }
void __wrap_cdrom_advance(uint32_t k) { advance(s_cdrom, k); }
uint32_t __wrap_cdrom_cycles_to_irq(uint32_t m) { return query(s_cdrom, m); }
void __wrap_dma_advance(uint32_t k) { advance(s_dma, k); }
// This query and the vblank and SPU ones take no mask, so 0 is recorded for them.
uint32_t __wrap_dma_cycles_to_internal_event(void) { return query(s_dma, 0); }
void __wrap_timers_advance(uint32_t k) { advance(s_timers, k); }
uint32_t __wrap_timers_cycles_to_irq(uint32_t m) { return query(s_timers, m); }
void __wrap_interrupts_advance_cycles(uint32_t k) { advance(s_vblank, k); }
uint32_t __wrap_interrupts_cycles_to_vblank(void) { return query(s_vblank, 0); }
void __wrap_interrupts_service_scheduled_events(void) { s_log.push_back("E"); }
uint32_t __wrap_psx_spu_sample_event_cycles_to_next(void) { return query(s_spu, 0); }
void __wrap_psx_spu_sample_event_service(void)
{
    s_log.push_back("P");
    // The span is the distance from the last cycle seen, so s_spu_seen has to go back to 0
    // together with the clock; otherwise the unsigned subtraction would wrap.
    step(s_spu, static_cast<uint32_t>(psx_cycle_count - s_spu_seen));
    s_spu_seen = psx_cycle_count;
}
}

namespace {

// A freshly booted clock: cycle 0, devices synchronised, nothing pending.
class Deadlines : public ::testing::Test {
protected:
    void SetUp() override
    {
        for (TestDevice* d : s_devices) {
            // The tag is carried over the reset because it identifies the device in the log.
            char tag = d->tag;
            *d = TestDevice(tag);
        }
        s_spu_seen = 0;
        s_reenter_service = false;
        g_event_step_conservative = 0;
        g_ls_replay_active = 0;
        psx_cycle_sample_period = 0;
        psx_cycle_sample_hook = nullptr;
        g_psx_gcs_recip_q16 = PSX_GCS_UNITY;
        g_psx_gcs_frac = 0;
        psx_cycles_reset_for_boot();
        // Cleared last, so nothing logged by the steps above reaches the test.
        s_log.clear();
    }

    void TearDown() override
    {
        g_event_step_conservative = 0;
        g_ls_replay_active = 0;
        psx_cycle_sample_period = 0;
        psx_cycle_sample_hook = nullptr;
        psx_guest_cycle_scale_set_gated(0);
        psx_guest_cycle_scale_set(1);
    }

    // Moves the counter to `to` and services, as a charge reaching it would.
    static void service_at(uint64_t to)
    {
        psx_cycle_count = to;
        psx_devices_service_to_now();
    }
};

TEST_F(Deadlines, DeadlineIsTheNearestEventCappedAt16384)
{
    // The deadline is at least one cycle ahead, so a distance of 0 gives 1; 0x4001 and no event at
    // all both give 0x4000.
    struct { uint32_t distance; uint32_t want; } cases[] = {
        {k_none, 0x4000u}, {1, 1}, {0, 1}, {300, 300}, {0x3FFF, 0x3FFF}, {0x4000, 0x4000}, {0x4001, 0x4000},
    };
    // A counter other than 0 shows that the stored deadline is absolute: a distance of 300 gives
    // 1077.
    psx_cycle_count = 777;
    for (TestDevice* d : s_devices) {
        for (const auto& c : cases) {
            d->next = c.distance;
            EXPECT_EQ(psx_devices_recompute_deadline(), c.want) << d->tag << " " << c.distance;
            EXPECT_EQ(psx_next_service_cycle, 777u + c.want) << d->tag << " " << c.distance;
        }
        // Retires this device's event, or its last distance would compete with those of the next
        // device.
        d->next = k_none;
    }
    EXPECT_TRUE(s_log.empty()) << "recomputing advances nothing";
    // The loop asks with all mask bits set.
    EXPECT_EQ(s_timers.last_mask, 0xFFFFFFFFu);
    EXPECT_EQ(s_cdrom.last_mask, 0xFFFFFFFFu);
    EXPECT_EQ(s_sio.last_mask, 0xFFFFFFFFu);
}

TEST_F(Deadlines, AnEventInsideTheSpanGetsAStepOfItsOwn)
{
    // A span of 10 with the event exactly at its end: 9, then 1, every device
    // in the fixed order, the scheduled events serviced between steps.
    s_timers.next = 10;
    service_at(10);
    // The expected log has "E" once before the first step and once after the last; none stands
    // between the 9-cycle and the 1-cycle step.
    std::vector<std::string> want = {"E"};
    for (uint32_t k : {9u, 1u})
        for (const std::string& e : group(k))
            want.push_back(e);
    want.push_back("E");
    EXPECT_EQ(s_log, want);
    EXPECT_EQ(s_timers.fired, (std::vector<uint64_t>{10}));
    EXPECT_EQ(psx_next_service_cycle, 10u + 0x4000u);
}

TEST_F(Deadlines, SpansFollowTheEventsTheDevicesReport)
{
    struct Case {
        const char* what;
        uint64_t span;
        uint32_t timer, cdrom, timer_period;
        std::vector<uint32_t> steps;
        uint64_t deadline;
    };
    // Each event splits the span into the cycles before it and one cycle of its own: events at 30
    // and 70 of 100 give 29, 1, 39, 1 and the remaining 30. An event already due takes the first
    // cycle, so 5 becomes 1 and 4. The periodic timer fires for the fourth time at 100 exactly,
    // which puts the deadline at 125.
    const Case cases[] = {
        {"event at 40 of 100", 100, 40, k_none, k_none, {39, 1, 60}, 100 + 0x4000},
        {"event past the span", 10, 50, k_none, k_none, {10}, 10 + 40},
        {"two devices", 100, 30, 70, k_none, {29, 1, 39, 1, 30}, 100 + 0x4000},
        {"periodic event", 100, 25, k_none, 25, {24, 1, 24, 1, 24, 1, 24, 1}, 100 + 25},
        {"due at once", 5, 0, k_none, k_none, {1, 4}, 5 + 0x4000},
    };
    for (const Case& c : cases) {
        // Runs the set-up again by hand because c.span is an absolute cycle: each case has to
        // start from cycle 0.
        SetUp();
        s_timers.next = c.timer;
        s_timers.period = c.timer_period;
        s_cdrom.next = c.cdrom;
        service_at(c.span);
        EXPECT_EQ(spans('T'), c.steps) << c.what;
        EXPECT_EQ(spans('S'), c.steps) << c.what << ": every device takes every step";
        EXPECT_EQ(psx_next_service_cycle, c.deadline) << c.what;
        EXPECT_EQ(psx_cycle_count, c.span) << c.what;
    }
}

TEST_F(Deadlines, ServiceWhenAlreadySynchronisedOnlyRecomputesTheDeadline)
{
    service_at(500);
    s_log.clear();
    // The event is planted behind the loop's back; the next call finds no elapsed cycles and just
    // moves the deadline to 500 + 77.
    s_timers.next = 77;
    psx_devices_service_to_now();
    EXPECT_TRUE(s_log.empty()) << "no advance and no scheduled-event service";
    EXPECT_EQ(psx_next_service_cycle, 577u);
}

TEST_F(Deadlines, TheChargePathServicesExactlyAtTheDeadline)
{
    s_timers.next = 25;
    s_timers.period = 100;
    // Planting an event does not move the deadline, which is 0 after boot. Without this call the
    // charge of 24 would already run the devices.
    psx_devices_service_to_now();
    ASSERT_EQ(psx_next_service_cycle, 25u);
    psx_advance_cycles(24);
    EXPECT_TRUE(s_log.empty());
    psx_advance_cycles(1);
    EXPECT_EQ(spans('T'), (std::vector<uint32_t>{24, 1}));
    EXPECT_EQ(s_timers.fired, (std::vector<uint64_t>{25}));
    EXPECT_EQ(psx_next_service_cycle, 125u);
}

TEST_F(Deadlines, DevicesNeverFallMoreThan16384CyclesBehind)
{
    for (int i = 0; i < 50000; i++)
        psx_advance_cycles(1);
    // The boot deadline is 0, so the very first charge services a span of 1. The next deadlines
    // are 16385, 32769 and 49153; the last 847 charges do not reach 65537.
    std::vector<uint32_t> want = {1, 16384, 16384, 16384};
    EXPECT_EQ(spans('T'), want);
    EXPECT_EQ(psx_next_service_cycle, 49153u + 16384u);
}

TEST_F(Deadlines, NestedServiceFromADeviceIsRefused)
{
    // Each device now calls the service loop from inside its step, yet the spans come out as they
    // would without it.
    s_reenter_service = true;
    s_timers.next = 40;
    service_at(100);
    EXPECT_EQ(spans('T'), (std::vector<uint32_t>{39, 1, 60}));
}

TEST_F(Deadlines, TheSampleHookReceivesTheElapsedPeriods)
{
    // Static because a lambda passed as a plain function pointer cannot capture; cleared below so
    // that a repeated run starts empty.
    static std::vector<std::pair<uint64_t, uint32_t>> calls;
    calls.clear();
    psx_cycle_sample_period = 1000;
    psx_cycle_sample_hook = [](uint64_t c, uint32_t k) { calls.push_back({c, k}); };
    service_at(4000);
    EXPECT_TRUE(calls.empty()) << "the first service only arms the hook";
    EXPECT_EQ(psx_next_service_cycle, 5000u) << "the deadline honours the next sample";
    // Sample points 5000, 6000 and 7000 have passed, hence one call with 3. The next point stays
    // at 8000 instead of moving to 8300, so 7999 reports nothing and 8000 reports 1.
    service_at(7300);
    service_at(7999);
    service_at(8000);
    EXPECT_EQ(calls, (std::vector<std::pair<uint64_t, uint32_t>>{{7300, 3}, {8000, 1}}));
}

TEST_F(Deadlines, FrozenTimeCountsChargesButDevicesStandStill)
{
    s_timers.next = 50;
    psx_devices_service_to_now();
    CycleFreezeState save;
    ASSERT_EQ(psx_cycle_freeze_begin(&save, 0, nullptr), 1);
    EXPECT_EQ(g_psx_render_pass_active, 1);
    psx_advance_cycles(100000);
    EXPECT_EQ(psx_cycle_count, 100000u);
    // Neither a read of the interrupt status register nor a direct service call may move the
    // devices during the freeze.
    mmio_read32(0x1F801070u);
    psx_devices_service_to_now();
    EXPECT_EQ(spans('T'), std::vector<uint32_t>{}) << "no device advanced while frozen";
    // The deadline moves on from the frozen count; left at 50, it would already have passed and
    // each further charge would reach the service path.
    EXPECT_EQ(psx_next_service_cycle, 100000u + 0x4000u);

    psx_cycle_freeze_end(&save);
    EXPECT_EQ(g_psx_render_pass_active, 0);
    EXPECT_EQ(psx_cycle_count, 0u) << "the pass's cycles are discarded";
    EXPECT_EQ(psx_next_service_cycle, 50u);
    // The saved deadline of 50 is back, so the timer event still comes due after 50 real cycles,
    // whatever the pass counted.
    psx_advance_cycles(50);
    EXPECT_EQ(spans('T'), (std::vector<uint32_t>{49, 1}));
}

TEST_F(Deadlines, ARenderPassOverrunCallsItsCallbackOnce)
{
    static std::vector<uint64_t> overruns;
    overruns.clear();
    CycleFreezeState save;
    ASSERT_EQ(psx_cycle_freeze_begin(&save, 1000, [](uint64_t limit) { overruns.push_back(limit); }), 1);
    psx_advance_cycles(1000);
    psx_devices_mmio_sync();
    EXPECT_TRUE(overruns.empty()) << "exactly at the budget is within it";
    // Cycle 1001 is the first beyond the budget. The first sync reports it; the second sync and a
    // charge that runs past the deadline add no further call.
    psx_advance_cycles(1);
    psx_devices_mmio_sync();
    psx_devices_mmio_sync();
    psx_advance_cycles(0x8000);
    // The callback is given the budget, not the number of cycles counted.
    EXPECT_EQ(overruns, (std::vector<uint64_t>{1000}));
    EXPECT_EQ(g_psx_guest_time_frozen, 1) << "a render pass never thaws";
    psx_cycle_freeze_end(&save);
}

TEST_F(Deadlines, AnUnchargedSpanOverItsBudgetBecomesChargedTime)
{
    CycleFreezeState save;
    // Moves the deadline from 0 to 0x4000, so the charge of 1001 below stays short of it and the
    // overrun is first noticed at the sync.
    psx_devices_service_to_now();
    ASSERT_EQ(psx_cycle_uncharged_begin(&save, 1000), 1);
    EXPECT_EQ(g_psx_render_pass_active, 0);
    psx_advance_cycles(1001);
    EXPECT_EQ(psx_cycle_uncharged_counted(), 1001u);
    psx_devices_mmio_sync();
    EXPECT_EQ(g_psx_guest_time_frozen, 0) << "thawed at the frozen-time pass";
    // A deadline of 0 makes the next charge service the devices, which is how they receive the
    // 1001 cycles held back plus the new one.
    EXPECT_EQ(psx_next_service_cycle, 0u);
    psx_advance_cycles(1);
    EXPECT_EQ(spans('T'), (std::vector<uint32_t>{1002})) << "devices catch up over the whole span";
    // Returns 0 because the span has already turned into charged time; the counter is then left at
    // 1002 instead of being put back.
    EXPECT_EQ(psx_cycle_uncharged_end(&save), 0);
    EXPECT_EQ(psx_cycle_count, 1002u);
}

TEST_F(Deadlines, AnUnchargedSpanWithinItsBudgetIsDiscarded)
{
    CycleFreezeState save;
    service_at(300);
    s_log.clear();
    ASSERT_EQ(psx_cycle_uncharged_begin(&save, 1000), 1);
    // A count equal to the budget is still within it, so the end returns 1 and the counter goes
    // back to 300.
    psx_advance_cycles(1000);
    psx_devices_mmio_sync();
    EXPECT_EQ(psx_cycle_uncharged_end(&save), 1);
    EXPECT_EQ(psx_cycle_count, 300u);
    EXPECT_EQ(psx_cycle_uncharged_counted(), 0u);
    EXPECT_TRUE(spans('T').empty()) << "devices never saw the span";
}

TEST_F(Deadlines, SpansDoNotNestAndNullRecordsAreRefused)
{
    CycleFreezeState a, b;
    EXPECT_EQ(psx_cycle_freeze_begin(nullptr, 0, nullptr), 0);
    EXPECT_EQ(psx_cycle_uncharged_begin(nullptr, 0), 0);
    // With a budget of 0 the span is still open after 10 cycles, and its end discards them.
    ASSERT_EQ(psx_cycle_uncharged_begin(&a, 0), 1);
    psx_advance_cycles(10);
    // The refusal covers both kinds of span: a freeze cannot begin inside an uncharged one, and
    // span a can still be ended with its own record.
    EXPECT_EQ(psx_cycle_freeze_begin(&b, 0, nullptr), 0);
    EXPECT_EQ(g_psx_render_pass_active, 0);
    EXPECT_EQ(psx_cycle_uncharged_counted(), 10u) << "the refused begin changed nothing";
    EXPECT_EQ(psx_cycle_uncharged_end(&a), 1);
    EXPECT_EQ(psx_cycle_uncharged_end(nullptr), 0);
}

TEST_F(Deadlines, SpanEndsPutTheBatchAndTheScaleBack)
{
    uint32_t acc = 3;
    psx_guest_cycle_scale_set_gated(1);
    psx_guest_cycle_scale_gate_open(1);
    psx_guest_cycle_scale_set(2);
    // Set after the scale, since a change of scale clears the remainder.
    g_psx_gcs_frac = 0x8000u;
    g_psx_cyc_batch = 5;
    g_psx_cyc_local_acc = &acc;
    g_psx_cyc_bb_defer = 2;
    uint64_t before = psx_get_cycle_count();

    CycleFreezeState save;
    ASSERT_EQ(psx_cycle_freeze_begin(&save, 0, nullptr), 1);
    // Pending cycles are set aside at the start, so those of the pass do not mix with the guest's.
    EXPECT_EQ(g_psx_cyc_batch, 0u);
    EXPECT_EQ(g_psx_cyc_local_acc, nullptr);
    EXPECT_EQ(g_psx_cyc_bb_defer, 2) << "the nesting count is kept";
    psx_guest_cycle_scale_gate_open(0);
    EXPECT_EQ(psx_guest_cycle_scale(), 1u);
    // Overwrites the accumulator to show that the end writes the saved 3 back through the pointer.
    // The variable must therefore outlive the span.
    acc = 0;

    psx_cycle_freeze_end(&save);
    EXPECT_EQ(g_psx_cyc_batch, 5u);
    EXPECT_EQ(g_psx_cyc_local_acc, &acc);
    EXPECT_EQ(acc, 3u);
    EXPECT_EQ(psx_get_cycle_count(), before);
    EXPECT_EQ(psx_guest_cycle_scale(), 2u) << "the gate is reopened";
    EXPECT_EQ(g_psx_gcs_frac, 0x8000u);
    // The global points at a local of this test and has to be detached before the function
    // returns.
    g_psx_cyc_local_acc = nullptr;
    g_psx_cyc_batch = 0;
    g_psx_cyc_bb_defer = 0;
}

TEST_F(Deadlines, LockstepReplayChargesTouchOnlyTheReplayClock)
{
    psx_cycle_count = 1000;
    EXPECT_EQ(psx_cycle_replay_begin(5000), 0) << "only during a lockstep replay";
    g_ls_replay_active = 1;
    // A lockstep replay is active but has no clock of its own yet, so the charge is dropped.
    psx_advance_cycles(10);
    EXPECT_EQ(psx_cycle_count, 1000u) << "dropped outside a cycle replay";
    ASSERT_EQ(psx_cycle_replay_begin(5000), 1);
    EXPECT_EQ(psx_cycle_replay_begin(6000), 0);
    // During the replay psx_cycle_count itself carries the replay clock, 5000 + 7; the end returns
    // that value and puts 1000 back.
    psx_advance_cycles(7);
    EXPECT_EQ(psx_cycle_count, 5007u);
    EXPECT_EQ(psx_cycle_replay_end(), 5007u);
    EXPECT_EQ(psx_cycle_count, 1000u);
    EXPECT_TRUE(s_log.empty());
}

TEST_F(Deadlines, ConservativeSteppingAdvancesOneCycleAtATime)
{
    g_event_step_conservative = 1;
    psx_advance_cycles(3);
    // Here "E" follows each single cycle, besides the one before the first step.
    std::vector<std::string> want = {"E"};
    for (int i = 0; i < 3; i++) {
        for (const std::string& e : group(1))
            want.push_back(e);
        want.push_back("E");
    }
    EXPECT_EQ(s_log, want);
    // The deadline stays at 0, so each charge enters the service path.
    EXPECT_EQ(psx_next_service_cycle, 0u);
    s_log.clear();
    psx_devices_service_to_now();
    EXPECT_TRUE(s_log.empty()) << "the steps left the devices synchronised";
}

TEST_F(Deadlines, ConservativeSwitchIsReadOnceAndNeverCleared)
{
    setenv("PSX_EVENT_STEP_CONSERVATIVE", "0", 1);
    psx_event_step_conservative_env_init();
    EXPECT_EQ(g_event_step_conservative, 0);
    // A leading 1 is enough to switch stepping on; the later "0" shows that the init call sets the
    // flag but does not clear it.
    setenv("PSX_EVENT_STEP_CONSERVATIVE", "1yes", 1);
    psx_event_step_conservative_env_init();
    EXPECT_EQ(g_event_step_conservative, 1);
    setenv("PSX_EVENT_STEP_CONSERVATIVE", "0", 1);
    psx_event_step_conservative_env_init();
    EXPECT_EQ(g_event_step_conservative, 1);
    unsetenv("PSX_EVENT_STEP_CONSERVATIVE");
}

TEST_F(Deadlines, CycleCountIncludesWhatIsStillBatched)
{
    uint32_t acc = 11;
    psx_cycle_count = 100;
    g_psx_cyc_batch = 7;
    // The guest sees the counter plus the batch, 100 + 7, and with an accumulator attached its 11
    // as well, so a reader must not use psx_cycle_count alone while cycles are pending.
    EXPECT_EQ(psx_get_cycle_count(), 107u);
    g_psx_cyc_local_acc = &acc;
    EXPECT_EQ(psx_get_cycle_count(), 118u);
    g_psx_cyc_local_acc = nullptr;
    g_psx_cyc_batch = 0;
}

TEST_F(Deadlines, ResyncAfterRestoreStartsTheDevicesFromTheRestoredCycle)
{
    CPUState ctx{};
    ctx.muldiv_ready = 1;
    ctx.load_countdown[5] = 9;
    ctx.stall_index = 5;
    ctx.inflight_latency = 4;
    g_psx_cyc_batch = 9;
    psx_cycle_count = 1000000;  // what the savestate held
    // Says that no CPU timing came with the state, so the pipeline fields planted above must be
    // replaced: ready times become the restored cycle, and countdowns and stalls are cleared.
    g_boot_state_cpu_timing_restored = 0;
    psx_cycles_resync_after_restore(&ctx);
    // The batched cycles belonged to the run that the restore replaced.
    EXPECT_EQ(g_psx_cyc_batch, 0u);
    EXPECT_EQ(psx_next_service_cycle, 0u);
    EXPECT_EQ(ctx.muldiv_ready, 1000000u);
    EXPECT_EQ(ctx.gte_ready, 1000000u);
    EXPECT_EQ(ctx.load_countdown[5], 0u);
    EXPECT_EQ(ctx.stall_index, 0u);
    EXPECT_EQ(ctx.last_retired, PSX_LOAD_NONE);
    EXPECT_EQ(ctx.inflight_target, PSX_LOAD_NONE);
    EXPECT_EQ(ctx.inflight_latency, 0u);
    psx_advance_cycles(5);
    // The devices count as synchronised at cycle 1000000; a sync point left at 0 would hand them
    // 1000005 cycles.
    EXPECT_EQ(spans('T'), (std::vector<uint32_t>{5}));

    ctx.stall_index = 3;
    g_boot_state_cpu_timing_restored = 1;
    psx_cycles_resync_after_restore(&ctx);
    EXPECT_EQ(ctx.stall_index, 3u) << "a restored timing section is kept";
    // The flag is used up by one resync, so a later restore without a timing section gets the
    // default treatment again.
    EXPECT_EQ(g_boot_state_cpu_timing_restored, 0);
}

TEST_F(Deadlines, BootResetPutsTheClockAtZero)
{
    service_at(123456);
    g_psx_cyc_batch = 4;
    g_psx_cycle_fast_limit = 99;
    psx_cycles_reset_for_boot();
    EXPECT_EQ(psx_cycle_count, 0u);
    EXPECT_EQ(psx_next_service_cycle, 0u);
    EXPECT_EQ(g_psx_cyc_batch, 0u);
    EXPECT_EQ(g_psx_cycle_fast_limit, 0u);
    s_log.clear();
    psx_advance_cycles(3);
    // A span of 3 shows that the devices' sync point went back to 0 along with the counter, and
    // that the zero deadline let the first charge through to them.
    EXPECT_EQ(spans('T'), (std::vector<uint32_t>{3}));
}

}  // namespace
