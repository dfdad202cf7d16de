// The interrupt controller and exception delivery through the stand-in BIOS:
// the R3000 entry a handler sees, its return by RFE, by the sentinel and by a
// state restore, nesting, the cooldowns, the vblank clock, the section 4
// snapshot, and the thread switch a handler can cause.
//
// Handlers are host functions in the stand-in BIOS's table; they return the
// way the BIOS's translation does: pop the mode stack, mark the RFE, jump to
// EPC.
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "runtime/core/psx_bios_registry.h"
#include "runtime/core/psx_interrupts.h"
#include "runtime/core/psx_lockstep.h"
#include "runtime/core/psx_interrupts_internal.h"
#include "runtime/core/psx_mmio.h"
#include "runtime/core/psx_scheduler.h"
#include "runtime/core/psx_timers.h"
#include "runtime/gpu/gpu.h"
#include "tests/runtime/core/bios_double.h"
#include "tests/runtime/core/core_fixture.h"

using corefix::peek;
using corefix::poke;

namespace {

// This initializer runs while the program loads, so the three environment variables are gone and
// the scheduler default is fixed at 1 before a test body starts. A developer's shell settings can
// then not change the results.
[[maybe_unused]] const bool s_mode_set = [] {
    unsetenv("PSX_HLE_SCHEDULER");
    unsetenv("PSX_DEFER_SWITCH");
    unsetenv("PSX_SAME_THREAD_RESTORE");
    psx_hle_scheduler_set_default(1);
    return true;
}();

// kHandler is where the stub poked at 0x80000080 leads: lui gives 0x80000000 and addiu adds
// 0x2000. kSecond is the pc that the state restore test moves to.
constexpr uint32_t kHandler = 0x80002000u, kSecond = 0x80003000u;
constexpr uint32_t kT0 = 8, kK0 = 26, kSp = 29;
// Bit 0 lets interrupts in and bit 10 unmasks IP2, the controller's line. Entering an exception
// shifts the low bits left by two, so a handler sees 0x404.
constexpr uint32_t kSrOn = 0x401u;
// A write here acknowledges: a 0 bit clears its line and a 1 bit keeps it, which is why the
// handlers write the complement of what they acknowledge.
constexpr uint32_t kIStat = 0x1F801070u;

// The state at handler entry, copied before the handler changes a register or acknowledges a line,
// so that the tests can check what delivery set up.
struct Seen {
    uint32_t sr, cause, epc, k0;
    int in_exception;
    int32_t reason;
};
std::vector<Seen> s_seen;
// Zero means that the handler does not write the register at all and its line stays pending.
uint32_t s_ack = 0;                         // I_STAT bits the handler acknowledges
// Runs after the acknowledge and before the return, so a hook finds the lines in s_ack already
// cleared.
void (*s_inside)(CPUState*) = nullptr;      // what else the handler does

// Pops the mode stack as an RFE does: the low six bits move down by two, so 0x404 becomes 0x401
// while the bits above them stay. The escape is marked before pc takes the EPC, and the tests then
// find exit reason 1 in the delivery's record.
void rfe_to_epc(CPUState* ctx)
{
    uint32_t& sr = ctx->cop0[PSX_COP0_SR];
    sr = (sr & ~0x3Fu) | ((sr >> 2) & 0xFu);
    psx_rfe_mark_escape();
    ctx->pc = ctx->cop0[PSX_COP0_EPC];
}

// The common handler. It records first, then spoils t0 on purpose: a test that finds 0x8888 in t0
// afterwards knows that the delivery put the registers back.
void handler(CPUState* ctx)
{
    s_seen.push_back({ctx->cop0[PSX_COP0_SR], ctx->cop0[PSX_COP0_CAUSE], ctx->cop0[PSX_COP0_EPC], ctx->gpr[kK0],
                      psx_get_in_exception(), g_exc_escape_reason});
    ctx->gpr[kT0] = 0xDEADu;
    if (s_ack)
        ctx->write_word(kIStat, ~s_ack);
    if (s_inside)
        s_inside(ctx);
    rfe_to_epc(ctx);
}

// Adds the line to those already enabled, so a test can raise several lines in turn without
// masking an earlier one.
void raise_enabled(uint32_t line)
{
    interrupt_write_mask_masked(i_mask | (1u << line), 0xFFFFFFFFu, 32);
    psx_irq_raise(line, 0);
}

uint64_t total_checks() { return psx_interrupt_total_checks(); }

class Interrupts : public corefix::Machine {
protected:
    void SetUp() override
    {
        corefix::Machine::SetUp();
        psx_cycles_reset_for_boot();
        // With the service deadline at its largest value, no device event falls due by itself. A
        // test that wants the real deadline must recompute it.
        psx_next_service_cycle = ~0ull;  // time moves only by hand here
        psx_video_timing_set_pal(0);
        interrupts_init();
        timers_init();
        // Record numbers restart here, so record(0) is the first delivery of each test.
        g_irqctx_seq = 0;
        s_seen.clear();
        s_ack = 0;
        s_inside = nullptr;
        // The kernel's jump stub: lui k0, 0x8000 / addiu k0, k0, 0x2000 / jr k0 / nop.
        poke(0x80000080u, 0x3C1A8000u);
        poke(0x80000084u, 0x275A2000u);
        poke(0x80000088u, 0x03400008u);
        // The table is keyed by physical address. The same handler also stands at 0x1FC00180, the
        // exception vector used while BEV is set.
        biosdouble::install({{kHandler & 0x1FFFFFFFu, handler}, {0x1FC00180u, handler}});
        ctx.cop0[PSX_COP0_SR] = kSrOn;
        // Together with t0 below, k0 gets a value that neither the stub nor the handler produces,
        // so a register that was not put back shows up at once.
        ctx.gpr[kK0] = 0x1111u;
        ctx.gpr[kT0] = 0x8888u;
    }
    // These globals outlive the fixture: the BIOS double and the callback are dropped so that the
    // next test cannot reach them. The check on the exception flag catches a delivery that entered
    // a handler without unwinding.
    void TearDown() override
    {
        corefix::Machine::TearDown();
        EXPECT_EQ(psx_get_in_exception(), 0);
        psx_bios_active = nullptr;
        gpu_set_vblank_callback(nullptr);
    }
    // The ring reuses its slots, so a sequence number finds its record only until
    // PSX_IRQCTX_RING_SIZE later deliveries have been made.
    const IrqContextRecord& record(uint64_t seq) { return g_irqctx_ring[seq % PSX_IRQCTX_RING_SIZE]; }
};

TEST_F(Interrupts, RaisingMirrorsIntoCauseOnlyWhileTheLineIsEnabled)
{
    psx_irq_raise(PSX_IRQ_CDROM, 0);
    EXPECT_EQ(i_stat, 1u << PSX_IRQ_CDROM);
    EXPECT_EQ(ctx.cop0[PSX_COP0_CAUSE] & 0x400u, 0u);
    // The line is already pending, so enabling it must update CAUSE without a second raise.
    interrupt_write_mask_masked(1u << PSX_IRQ_CDROM, 0xFFFFFFFFu, 32);
    EXPECT_EQ(ctx.cop0[PSX_COP0_CAUSE] & 0x400u, 0x400u);
    // Sets the two software interrupt bits, which the controller does not own. Clearing IP2 has to
    // leave exactly these, 0x300.
    ctx.cop0[PSX_COP0_CAUSE] |= 0x300u;
    ctx.write_word(kIStat, 0);
    EXPECT_EQ(ctx.cop0[PSX_COP0_CAUSE], 0x300u) << "IP2 cleared, other bits kept";
}

TEST_F(Interrupts, DeliveryEntersTheStubsHandlerAndRfeResumesWithTheRegistersPutBack)
{
    raise_enabled(PSX_IRQ_VBLANK);
    s_ack = 1;
    // 0x7C fills the whole ExcCode field, so the handler sees code 0 only if delivery writes the
    // field instead of just adding bits to CAUSE.
    ctx.cop0[PSX_COP0_CAUSE] = 0x7Cu;  // a stale ExcCode
    psx_check_interrupts_at(&ctx, 0x80012000u);
    ASSERT_EQ(s_seen.size(), 1u);
    EXPECT_EQ(s_seen[0].sr, 0x404u) << "mode stack pushed";
    EXPECT_EQ(s_seen[0].cause, 0x400u) << "ExcCode 0, IP2 pending";
    EXPECT_EQ(s_seen[0].epc, 0x80012000u);
    // The double calls the handler directly and the stub's instructions do not run, so delivery
    // itself has to supply the k0 they would have left.
    EXPECT_EQ(s_seen[0].k0, kHandler) << "k0 as the skipped stub would leave it";
    EXPECT_EQ(s_seen[0].in_exception, 1);
    EXPECT_EQ(ctx.cop0[PSX_COP0_SR], kSrOn);
    EXPECT_EQ(ctx.gpr[kT0], 0x8888u);
    EXPECT_EQ(ctx.gpr[kK0], 0x1111u);
    EXPECT_EQ(i_stat, 0u);
    EXPECT_EQ(ctx.cop0[PSX_COP0_CAUSE] & 0x400u, 0u);
    EXPECT_EQ(g_psx_dispatch_depth, 0);
    const IrqContextRecord& r = record(0);
    EXPECT_EQ(g_irqctx_seq, 1u);
    EXPECT_EQ(r.take_pc, 0x80012000u);
    EXPECT_EQ(r.real_epc, 0x80012000u);
    EXPECT_EQ(r.vblank, 1u);
    EXPECT_EQ(r.exit_reason, 1u);
    EXPECT_EQ(r.restored, 1u);
}

// Both vectors lead to the same host function, so k0 tells the paths apart: the RAM path sets it
// to kHandler, the ROM path leaves 0x1111. SR goes from 0x400401 to 0x400404, with BEV kept.
TEST_F(Interrupts, WithBevSetTheHandlerStartsAtTheRomVectorAndNoRegisterIsSet)
{
    raise_enabled(PSX_IRQ_VBLANK);
    s_ack = 1;
    ctx.cop0[PSX_COP0_SR] = 0x400000u | kSrOn;
    psx_check_interrupts_at(&ctx, 0x80012000u);
    ASSERT_EQ(s_seen.size(), 1u);
    EXPECT_EQ(s_seen[0].k0, 0x1111u);
    EXPECT_EQ(s_seen[0].sr, 0x400404u);
}

// The RAM limit is tested on both sides: 0xA01FFFFC is physical 0x1FFFFC, the last word of 2 MiB,
// and 0x80200000 is physical 0x200000, the first address beyond it.
TEST_F(Interrupts, EpcIsTheResumePcWhenTheDispatcherCanResumeThereElseTheSentinel)
{
    const struct {
        uint32_t resume, epc;
        const char* what;
    } cases[] = {
        {0x80012000u, 0x80012000u, "RAM"},
        {0xA01FFFFCu, 0xA01FFFFCu, "last word of 2 MiB RAM through KSEG1"},
        {0x80200000u, PSX_EXC_RETURN_SENTINEL, "past the RAM in effect"},
        {0xBFC01000u, 0xBFC01000u, "BIOS ROM"},
        {0x80012002u, PSX_EXC_RETURN_SENTINEL, "misaligned"},
        {0x1F000000u, PSX_EXC_RETURN_SENTINEL, "expansion region"},
    };
    s_ack = 1;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        s_seen.clear();
        // A marker in the sentinel's word shows whether delivery touched it. It must read 0 after
        // a delivery that used the sentinel and keep the marker after one that resumed at a real
        // pc.
        poke(PSX_EXC_RETURN_SENTINEL, 0x12345678u);
        ctx.gpr[kT0] = 0x8888u;
        psx_cycle_count += 0x1000;  // past any cooldown
        raise_enabled(PSX_IRQ_VBLANK);
        psx_check_interrupts_at(&ctx, c.resume);
        ASSERT_EQ(s_seen.size(), 1u);
        EXPECT_EQ(s_seen[0].epc, c.epc);
        const bool sentinel = c.epc == PSX_EXC_RETURN_SENTINEL;
        EXPECT_EQ(s_seen[0].reason, sentinel ? 3 : 0);
        EXPECT_EQ(peek(PSX_EXC_RETURN_SENTINEL), sentinel ? 0u : 0x12345678u);
        // The sentinel's dispatch is the return; its registers always come back.
        EXPECT_EQ(ctx.gpr[kT0], 0x8888u);
        EXPECT_EQ(ctx.cop0[PSX_COP0_SR], kSrOn);
    }
}

TEST_F(Interrupts, NothingIsDeliveredWhileSrMasksTheController)
{
    raise_enabled(PSX_IRQ_VBLANK);
    // The three values are the enable bit without the IP2 mask, the mask without the enable bit,
    // and neither. Each alone has to hold the pending line back.
    for (uint32_t sr : {0x001u, 0x400u, 0x000u}) {
        ctx.cop0[PSX_COP0_SR] = sr;
        uint64_t path[6];
        psx_interrupt_check_path_diag(path);
        // The counter is read before the check because it grows over the three rounds; only the
        // difference of one matters.
        const uint64_t fast_sr = path[1];
        psx_check_interrupts_at(&ctx, 0x80012000u);
        psx_interrupt_check_path_diag(path);
        EXPECT_EQ(path[1], fast_sr + 1) << "SR " << sr;
        EXPECT_EQ(path[3], 0u) << "no counted check";
        EXPECT_EQ(psx_interrupt_delivery_needed(&ctx), 0);
    }
    EXPECT_TRUE(s_seen.empty());
    // The counterpart: the same pending line needs delivery as soon as both bits are set, so it
    // was SR that held it back.
    ctx.cop0[PSX_COP0_SR] = kSrOn;
    EXPECT_EQ(psx_interrupt_delivery_needed(&ctx), 1);
}

void ack_only_the_port(CPUState* ctx) { ctx->write_word(kIStat, ~(1u << PSX_IRQ_SIO0)); }

// Each case delivers at cycle 0x10000 and probes the cooldown's edge: nothing may be delivered at
// 0x10000 + cooldown - 1, and a second delivery must come at 0x10000 + cooldown. In the third case
// the vblank stays pending behind the acknowledged pad port and is delivered again in the same
// cycle.
TEST_F(Interrupts, TheCooldownAfterAHandlerDependsOnWhatItAcknowledged)
{
    const struct {
        const char* what;
        uint32_t ack;
        void (*inside)(CPUState*);
        uint32_t raise_after;  // lines raised again once the handler returned
        uint32_t cooldown;
    } cases[] = {
        {"nothing acknowledged", 0, nullptr, 0, PSX_IRQ_COOLDOWN_UNACKED},
        {"the line acknowledged and raised again", 1, nullptr, 1u << PSX_IRQ_VBLANK, PSX_IRQ_COOLDOWN_NORMAL},
        {"only the pad port acknowledged", 0, ack_only_the_port, 0, 0},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        // Drops the cooldown of the previous case, which would otherwise reach into this one
        // because the cycle count is set back to the same start.
        interrupts_init();
        s_seen.clear();
        s_ack = c.ack;
        s_inside = c.inside;
        psx_cycle_count = 0x10000;
        raise_enabled(PSX_IRQ_VBLANK);
        raise_enabled(PSX_IRQ_SIO0);
        // Only the third case keeps the pad port pending next to the vblank; the others start with
        // the vblank alone.
        if (c.inside == nullptr)
            ctx.write_word(kIStat, ~(1u << PSX_IRQ_SIO0));
        psx_check_interrupts_at(&ctx, 0x80012000u);
        ASSERT_EQ(s_seen.size(), 1u);
        s_ack = 0xFFFFFFFFu;
        s_inside = nullptr;
        // This writes the register directly and bypasses the raise, so CAUSE has to be refreshed
        // by the next call before a check can see the line.
        i_stat |= c.raise_after;
        psx_irq_refresh_cause_ip2();
        // With no cooldown there is no earlier cycle to test: one less would lie before the first
        // delivery.
        if (c.cooldown != 0) {
            psx_cycle_count = 0x10000 + c.cooldown - 1;
            psx_check_interrupts_at(&ctx, 0x80012000u);
            EXPECT_EQ(s_seen.size(), 1u) << "one cycle early";
        }
        psx_cycle_count = 0x10000 + c.cooldown;
        psx_check_interrupts_at(&ctx, 0x80012000u);
        EXPECT_EQ(s_seen.size(), 2u);
    }
}

// ---- nesting ------------------------------------------------------------------------

std::vector<std::string> s_events;
int s_depth = 0;

// Runs at both levels and raises a new line at each. SR goes 0x404 on entry, 0x405 when interrupts
// are let in, 0x414 in the inner handler, and back to 0x405 after the inner pop. The outer level
// clears bit 0 again, so its own pop ends at 0x401.
void nesting_handler(CPUState* ctx)
{
    const int depth = ++s_depth;
    s_events.push_back("in " + std::to_string(depth));
    uint32_t& sr = ctx->cop0[PSX_COP0_SR];
    // A re-entrant handler keeps its EPC before it lets interrupts in.
    const uint32_t epc = ctx->cop0[PSX_COP0_EPC];
    if (depth == 1) {
        ctx->write_word(kIStat, ~1u);
        raise_enabled(PSX_IRQ_TIMER0);
        sr |= 1u;  // the handler lets interrupts in again
        psx_check_interrupts_at(ctx, kHandler + 0x40);
        s_events.push_back(std::string("back in 1, in exception ") + std::to_string(psx_get_in_exception()));
        sr &= ~1u;
    } else {
        ctx->write_word(kIStat, ~(1u << PSX_IRQ_TIMER0));
        raise_enabled(PSX_IRQ_TIMER1);
        sr |= 1u;
        psx_check_interrupts_at(ctx, kHandler + 0x80);
        s_events.push_back("third level refused");
        sr &= ~1u;
        // Acknowledges the line whose delivery was refused, so that it is not still pending when
        // the outer handler goes on.
        ctx->write_word(kIStat, ~(1u << PSX_IRQ_TIMER1));
    }
    s_events.push_back("out " + std::to_string(depth));
    s_depth--;
    // The nested delivery put its own resume address, kHandler + 0x40, in the EPC. Without this
    // line the outer return would jump back into the handler.
    ctx->cop0[PSX_COP0_EPC] = epc;
    rfe_to_epc(ctx);
}

TEST_F(Interrupts, AnInterruptInsideAHandlerNestsOneLevelAndEachRfeUnwindsItsOwn)
{
    biosdouble::install({{kHandler & 0x1FFFFFFFu, nesting_handler}});
    s_events.clear();
    s_depth = 0;
    raise_enabled(PSX_IRQ_VBLANK);
    psx_check_interrupts_at(&ctx, 0x80012000u);
    const std::vector<std::string> want = {"in 1", "in 2", "third level refused", "out 2",
                                           "back in 1, in exception 1", "out 1"};
    EXPECT_EQ(s_events, want);
    EXPECT_EQ(ctx.cop0[PSX_COP0_SR], kSrOn);
    EXPECT_EQ(ctx.gpr[kK0], 0x1111u);
    uint64_t d[6];
    psx_get_freeze_diag(d);
    // Two entries for the two levels and one block for the third: a refused nesting is counted
    // apart and makes no entry.
    EXPECT_EQ(d[4], 2u) << "exception entries";
    EXPECT_EQ(d[5], 1u) << "re-entry blocks";
    EXPECT_EQ(record(1).real_epc, kHandler + 0x40) << "the inner EPC is in the outer handler";
    EXPECT_LE(record(0).cycle, record(1).cycle);

    // The outermost jump buffer is intact: the next delivery returns too.
    biosdouble::install({{kHandler & 0x1FFFFFFFu, handler}});
    s_ack = 1;
    psx_cycle_count += 0x10000;
    raise_enabled(PSX_IRQ_VBLANK);
    psx_check_interrupts_at(&ctx, 0x80012000u);
    EXPECT_EQ(s_seen.size(), 1u);
}

// ---- state restore inside a handler --------------------------------------------------

void restore_elsewhere(CPUState* ctx)
{
    g_psx_cyc_bb_defer++;  // the restore leaves from inside a translated function
    // The restored pc runs the same handler function, so the hook must be gone before the escape
    // or the second run would restore again. Setting s_ack lets that second run clear the vblank
    // the first left pending.
    s_inside = nullptr;
    s_ack = 1;
    ctx->pc = kSecond;
    psx_restore_state_escape();
}

TEST_F(Interrupts, AStateRestoreInsideAHandlerDispatchesTheNewPcFromTheSameFrame)
{
    biosdouble::install({{kHandler & 0x1FFFFFFFu, handler}, {kSecond & 0x1FFFFFFFu, handler}});
    s_inside = restore_elsewhere;
    raise_enabled(PSX_IRQ_VBLANK);
    // The depth starts at 1 and the hook raises it to 2 without lowering it, as a function that is
    // left midway would. The delivery must bring it back to 1.
    g_psx_cyc_bb_defer = 1;
    psx_check_interrupts_at(&ctx, 0x80012000u);
    EXPECT_EQ(g_psx_cyc_bb_defer, 1) << "the abandoned function's depth is taken back";
    g_psx_cyc_bb_defer = 0;
    ASSERT_EQ(s_seen.size(), 2u) << "the first handler, then the restored pc";
    EXPECT_EQ(s_seen[1].in_exception, 1);
    EXPECT_EQ(record(0).redirects, 1u);
    EXPECT_EQ(record(0).exit_reason, 1u) << "the restored code returned by RFE";
    EXPECT_EQ(i_stat, 0u);
    EXPECT_EQ(ctx.cop0[PSX_COP0_SR], kSrOn);
}

// ---- the vblank clock ----------------------------------------------------------------

std::vector<uint32_t> s_callback_istat;
void vblank_callback() { s_callback_istat.push_back(i_stat); }

// For each standard the clock is stopped one cycle short of the frame and then moved by one. The
// last advance, 2 * frame + 5, crosses two more vblanks in one call: three in all, with 5 cycles
// left over.
TEST_F(Interrupts, TheVblankIsRaisedOncePerFrameOfTheStandardBeforeTheHostCallback)
{
    gpu_set_vblank_callback(vblank_callback);
    for (uint32_t pal : {0u, 1u}) {
        SCOPED_TRACE(pal ? "PAL" : "NTSC");
        psx_video_timing_set_pal(static_cast<int>(pal));
        interrupts_init();
        s_callback_istat.clear();
        const uint32_t frame = pal ? PSX_PAL_VBLANK_CYCLES : PSX_NTSC_VBLANK_CYCLES;
        interrupts_advance_cycles(frame - 1);
        EXPECT_EQ(i_stat, 0u);
        EXPECT_EQ(interrupts_cycles_to_vblank(), 1u);
        interrupts_advance_cycles(1);
        EXPECT_EQ(i_stat, 1u);
        ASSERT_EQ(s_callback_istat.size(), 1u);
        EXPECT_EQ(s_callback_istat[0], 1u) << "the line was pending when the callback ran";
        interrupts_advance_cycles(2 * frame + 5);
        EXPECT_EQ(s_callback_istat.size(), 3u);
        EXPECT_EQ(interrupts_get_cycles_since_vblank(), 5u);
        PsxIrqStats st;
        psx_irq_get_stats(&st);
        EXPECT_EQ(st.vblanks_raised, 3u);
    }
    psx_video_timing_set_pal(0);
}

// A whole frame is advanced, so a vblank falls due inside the handler wherever the clock stood
// when it started.
void run_past_a_frame(CPUState*)
{
    interrupts_advance_cycles(PSX_NTSC_VBLANK_CYCLES);
    s_events.push_back(i_stat & 1u ? "raised inside" : "held");
}

TEST_F(Interrupts, AVblankDueInsideAHandlerIsRaisedAfterItReturns)
{
    s_events.clear();
    s_inside = run_past_a_frame;
    s_ack = 1u << PSX_IRQ_CDROM;
    raise_enabled(PSX_IRQ_CDROM);
    psx_check_interrupts_at(&ctx, 0x80012000u);
    EXPECT_EQ(s_events, std::vector<std::string>{"held"});
    // An overdue vblank reads as 0 cycles away; the unsigned distance must not wrap to a huge
    // number.
    EXPECT_EQ(interrupts_cycles_to_vblank(), 0u) << "overdue";
    interrupts_service_scheduled_events();
    EXPECT_EQ(i_stat, 1u);
}

// Device steps are counted where the service loop steps the first device
// (the link wraps sio_advance; see CMakeLists.txt).
uint64_t s_device_steps = 0;
constexpr uint32_t k_handler_span = 200000;

// Charges in blocks of 1000 and so rounds up: a request for 1500 advances 2000.
void charge_like_translated_code(uint32_t cycles)
{
    for (uint32_t done = 0; done < cycles; done += 1000)
        psx_advance_cycles_slow(1000);
}

void run_a_long_handler(CPUState*) { charge_like_translated_code(k_handler_span); }

TEST_F(Interrupts, AHandlerRunningPastAVblankCostsNoMoreDeviceStepsThanTheSameSpanOutside)
{
    // SetUp put the deadline out of reach. This brings back the real one, without which the
    // baseline would count no regular device steps.
    psx_devices_recompute_deadline();
    s_device_steps = 0;
    charge_like_translated_code(k_handler_span);
    const uint64_t outside = s_device_steps;
    // The span is 200 charges, so fewer than 40 steps means that the devices are stepped at their
    // deadlines and not at every charge.
    EXPECT_LT(outside, 40u);

    // The handler starts 1000 cycles before the vblank and runs past it.
    charge_like_translated_code(PSX_NTSC_VBLANK_CYCLES - k_handler_span - 1000);
    // Rounding up overshoots by less than 1000 cycles, and the 1000 held back absorbs that, so the
    // vblank is still ahead when the handler starts.
    ASSERT_EQ(i_stat, 0u);
    s_inside = run_a_long_handler;
    s_ack = 1u << PSX_IRQ_CDROM;
    raise_enabled(PSX_IRQ_CDROM);
    s_device_steps = 0;
    psx_check_interrupts_at(&ctx, 0x80012000u);
    ASSERT_EQ(s_seen.size(), 1u);
    EXPECT_EQ(i_stat, 0u) << "held while the handler ran";
    EXPECT_LE(s_device_steps, outside + 4) << "the overdue vblank must not make the devices step cycle by cycle";

    // Once the handler is out, the next charge raises it.
    psx_advance_cycles_slow(1);
    EXPECT_EQ(i_stat, 1u);
}

// ---- savestate section 4 ---------------------------------------------------------------

TEST_F(Interrupts, InitPutsEveryFieldBackAndARestoreKeepsOnlyTheVblankClock)
{
    EXPECT_TRUE(corefix::reset_overwrites_every_byte(g_interrupts_state, interrupts_init));
    EXPECT_EQ(psx_last_irq_check_cycle(), ~0ull);
    EXPECT_EQ(psx_get_in_exception(), 0);

    // A restore brings the vblank clock; everything else is as at power-on.
    interrupts_init();
    InterruptsState power_on;
    std::memcpy(static_cast<void*>(&power_on), &g_interrupts_state, sizeof power_on);
    // Fills every field with a pattern, so one that the resync forgets to reset differs from the
    // power-on copy. Only the vblank clock then gets a value of its own, which has to survive.
    std::memset(static_cast<void*>(&g_interrupts_state), 0x5A, sizeof g_interrupts_state);
    g_interrupts_state.cycles_since_vblank = 1234u;
    interrupts_resync_after_restore();
    EXPECT_EQ(interrupts_get_cycles_since_vblank(), 1234u);
    // The clock is the one field meant to differ, so it is made equal before the comparison.
    g_interrupts_state.cycles_since_vblank = power_on.cycles_since_vblank;
    // memcmp also compares padding bytes, whose contents mean nothing, so they are cleared in both
    // copies.
    __builtin_clear_padding(&power_on);
    __builtin_clear_padding(&g_interrupts_state);
    EXPECT_EQ(std::memcmp(&power_on, &g_interrupts_state, sizeof power_on), 0);
}

TEST_F(Interrupts, SnapshotsOfTwelveAndEightBytesAreReadAndOtherSizesRefused)
{
    i_stat = 0x5u;
    i_mask = 0x4u;
    interrupts_set_cycles_since_vblank(1234);
    uint8_t buf[PSX_IRQ_SECTION_SIZE];
    ASSERT_EQ(interrupts_snapshot_save(buf), 12u);
    // All three values are changed after the save, so the checks below pass only if the load
    // really brings them back.
    i_stat = i_mask = 0;
    interrupts_set_cycles_since_vblank(99);
    ASSERT_EQ(interrupts_snapshot_load(buf, 12), 0);
    EXPECT_EQ(i_stat, 0x5u);
    EXPECT_EQ(i_mask, 0x4u);
    EXPECT_EQ(interrupts_get_cycles_since_vblank(), 1234u);
    EXPECT_EQ(ctx.cop0[PSX_COP0_CAUSE] & 0x400u, 0x400u) << "IP2 follows the restored registers";

    // The eight-byte form holds I_STAT and I_MASK as little-endian words, here 1 and 3, and no
    // clock. The clock then reads 0 instead of keeping the 1234 loaded before.
    const uint8_t old_form[8] = {1, 0, 0, 0, 3, 0, 0, 0};
    ASSERT_EQ(interrupts_snapshot_load(old_form, 8), 0);
    EXPECT_EQ(i_stat, 1u);
    EXPECT_EQ(i_mask, 3u);
    EXPECT_EQ(interrupts_get_cycles_since_vblank(), 0u);

    for (uint32_t size : {0u, 4u, 10u, 11u, 13u, 16u})
        EXPECT_EQ(interrupts_snapshot_load(buf, size), -1) << size << " bytes";
    EXPECT_EQ(i_stat, 1u) << "a refused section changes nothing";
    EXPECT_EQ(interrupts_get_cycles_since_vblank(), 0u);
}

// ---- the check's bookkeeping -------------------------------------------------------------

TEST_F(Interrupts, ADispatchEntryCheckIsSkippedAtTheCycleAndPcOfTheLastCountedCheck)
{
    raise_enabled(PSX_IRQ_VBLANK);
    s_ack = 0;  // the cooldown keeps every later check from delivering
    psx_check_interrupts_at(&ctx, 0x80012000u);
    const uint64_t n = total_checks();
    psx_check_interrupts_at(&ctx, 0x80012000u);
    EXPECT_EQ(total_checks(), n + 1);
    EXPECT_EQ(psx_interrupts_checked_at_current_cycle(0xA0012000u), 1) << "any segment of the same address";
    psx_check_interrupts_dispatch_entry(&ctx, 0x00012000u);
    EXPECT_EQ(total_checks(), n + 1);
    psx_check_interrupts_dispatch_entry(&ctx, 0x80012004u);
    EXPECT_EQ(total_checks(), n + 2);
    psx_cycle_count++;
    psx_check_interrupts_dispatch_entry(&ctx, 0x80012004u);
    EXPECT_EQ(total_checks(), n + 3);
    EXPECT_EQ(s_seen.size(), 1u);
    EXPECT_EQ(psx_last_irq_check_pc(), 0x80012004u);
}

// A counted check suppresses lockstep recording until it ends: at the
// delivery's exit, or at once when it delivers nothing (checks held off by
// the cooldown leave no suppression behind that would stop every later
// recording).
TEST_F(Interrupts, CountedChecksSuppressLockstepRecordingOnlyUntilTheyEnd)
{
    raise_enabled(PSX_IRQ_VBLANK);
    s_ack = 0;
    // The first pass delivers. The other two come one and two cycles later, inside the cooldown,
    // and so cover the counted checks that end without a delivery.
    for (int i = 0; i < 3; i++) {
        psx_check_interrupts_at(&ctx, 0x80012000u);
        psx_cycle_count++;
    }
    EXPECT_EQ(s_seen.size(), 1u);
    EXPECT_EQ(g_ls_suppress_record, 0);
}

// The CD-ROM delivery is the newer record, so the log has to look past it to find the vblank at
// sequence 0. A null system name is printed as a question mark.
TEST_F(Interrupts, TheLastDeliveredVblankIsLoggedWithTheSystemsOwnLine)
{
    s_ack = 0xFFFFFFFFu;
    raise_enabled(PSX_IRQ_VBLANK);
    psx_check_interrupts_at(&ctx, 0x80012000u);
    psx_cycle_count += 0x1000;
    raise_enabled(PSX_IRQ_CDROM);
    psx_check_interrupts_at(&ctx, 0x80012010u);
    ::testing::internal::CaptureStderr();
    interrupts_log_last_vblank_irqctx(nullptr);
    EXPECT_EQ(::testing::internal::GetCapturedStderr(),
              "kestravin: rb irqctx ? vb seq=0 cyc=0 restored=1 same_thr=1 reason=1 exit_pc=80012000 "
              "epc=80012000 v0_exit=00000000 v0_saved=00000000 v1_exit=00000000 v1_saved=00000000\n");
}

// A host call in progress rules a snapshot out by itself. Otherwise the answer depends on the site
// and on the recorded pc, compared by physical address.
TEST_F(Interrupts, ResumeContextsAreSafeForSnapshotsOnlyAtARecordedSafeSite)
{
    const struct {
        uint32_t site, recorded, pc;
        int32_t host_calls;
        int safe;
        const char* what;
    } cases[] = {
        {0, 0, 0, 0, 1, "no site recorded"},
        {0, 0, 0, 1, 0, "inside a host call"},
        {1, 0x80012000u, 0x80012000u, 0, 1, "site 1 at its own pc"},
        {1, 0x80012000u, 0xA0012000u, 0, 1, "the same physical pc"},
        {1, 0x80012000u, 0x80012004u, 0, 0, "another pc"},
        {5, 0x80012000u, 0x80012000u, 0, 0, "site 5"},
        {7, 0x80012000u, 0x80012000u, 0, 0, "no such site"},
        {2, 0, 0x80012000u, 0, 0, "no resume pc recorded"},
    };
    for (const auto& c : cases) {
        g_cosim_dirty_pump_site = c.site;
        g_dirty_safe_resume_pc = c.recorded;
        psx_snapshot_host_call_restore(c.host_calls);
        EXPECT_EQ(psx_irq_resume_context_snapshot_safe_at(c.pc), c.safe) << c.what;
    }
    // These are globals that later tests share, so they go back to the state with no site
    // recorded.
    g_cosim_dirty_pump_site = 0;
    g_dirty_safe_resume_pc = 0;
    psx_snapshot_host_call_reset();
}

// ---- a thread switch made by a handler -----------------------------------------------------

constexpr uint32_t kPcb = 0x3800u, kTable = 0x4000u, kA = kTable, kB = kTable + PSX_TCB_BYTES;
constexpr uint32_t kAEntry = 0xBFC01000u, kBEntry = 0xBFC02000u;
uint32_t s_a_resume = 0;

// Only the kernel's current-thread pointer changes here. The handler then returns as usual, and
// the runtime has to notice the change by itself.
void switch_to_b(CPUState* ctx) { psx_sched_set_current_tcb(ctx, kB); }

// The events show how far the thread gets: a switch at the handler's exit leaves it after "A", a
// deferred one after "A continued". "A ran on" would mean that the second check missed the switch.
void thread_a(CPUState* ctx)
{
    s_events.push_back("A");
    raise_enabled(PSX_IRQ_VBLANK);
    ctx->cop0[PSX_COP0_SR] = kSrOn;
    psx_check_interrupts_at(ctx, s_a_resume);
    s_events.push_back("A continued");
    // Its next block end.
    psx_check_interrupts_at(ctx, s_a_resume);
    s_events.push_back("A ran on");
    ctx->pc = 0;
}

void thread_b(CPUState* ctx)
{
    s_events.push_back("B");
    ctx->pc = 0;
}

TEST_F(Interrupts, AHandlerThatMakesAnotherThreadCurrentSwitchesNowOrAtTheNextCheck)
{
    const struct {
        uint32_t resume;
        std::vector<std::string> events;
        const char* what;
    } cases[] = {
        {0x80001000u, {"A", "B"}, "kernel-area resume PC: at the exit"},
        {0x80012000u, {"A", "A continued", "B"}, "an outer dispatcher is live: deferred"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        interrupts_init();
        // Moves well past the cooldown of the previous case's delivery.
        psx_cycle_count += 0x10000;
        s_events.clear();
        s_seen.clear();
        s_a_resume = c.resume;
        s_ack = 1;
        s_inside = switch_to_b;
        poke(PSX_KERNEL_PCB_PTR, kPcb);
        poke(PSX_KERNEL_TCB_TABLE, kTable);
        poke(PSX_KERNEL_TCB_SIZE, 4 * PSX_TCB_BYTES);
        // The first word of the process block points at the current thread, so the scheduler
        // starts with A.
        poke(kPcb, kA);
        poke(kA + PSX_TCB_STATUS, PSX_TCB_IN_USE);
        poke(kA + PSX_TCB_EPC, kAEntry);
        poke(kB + PSX_TCB_STATUS, PSX_TCB_IN_USE);
        poke(kB + PSX_TCB_EPC, kBEntry);
        poke(kB + PSX_TCB_GPR + 4 * kSp, 0x801FF000u);
        // The saved SR has the form it has inside an exception: popping 0x404 gives 0x401, with
        // interrupts on.
        poke(kB + PSX_TCB_SR, 0x404u);
        biosdouble::install({{kHandler & 0x1FFFFFFFu, handler},
                             {kAEntry & 0x1FFFFFFFu, thread_a},
                             {kBEntry & 0x1FFFFFFFu, thread_b}});
        psx_scheduler_run(&ctx);
        EXPECT_EQ(s_events, c.events);
        EXPECT_EQ(s_seen.size(), 1u);
        EXPECT_EQ(psx_sched_current_tcb(&ctx), kB);
        if (c.resume == 0x80012000u) {
            EXPECT_EQ(peek(kA + PSX_TCB_EPC), c.resume) << "A resumes where its check was";
        }
    }
}

}  // namespace

extern "C" void __real_sio_advance(uint32_t cycles);
// Counts the call and passes it on, so the serial port still advances as usual while the test
// counts the service loop's steps.
extern "C" void __wrap_sio_advance(uint32_t cycles)
{
    s_device_steps++;
    __real_sio_advance(cycles);
}
