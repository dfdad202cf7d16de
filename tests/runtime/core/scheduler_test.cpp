// The scheduler loop and ChangeThread over TCBs in guest RAM. Built twice:
// once with the HLE scheduler and once with the fiber scheduler (the mode is
// decided once per process), from the same cases.
#include <csetjmp>
#include <cstdlib>
#include <vector>

#include "runtime/core/psx_scheduler.h"
#include "runtime/core/psx_traps.h"
#include "tests/runtime/core/bios_double.h"
#include "tests/runtime/core/core_fixture.h"

#ifndef KV_FIBER_SCHEDULER
#define KV_FIBER_SCHEDULER 0
#endif
#if KV_FIBER_SCHEDULER
#define KV_SUITE FiberScheduler
#else
#define KV_SUITE HleScheduler
#endif

using corefix::g_ctx;
using corefix::peek;
using corefix::poke;

namespace {

// The mode is fixed before the first test asks for it.
[[maybe_unused]] const bool s_mode_set = [] {
    unsetenv("PSX_HLE_SCHEDULER");
    psx_hle_scheduler_set_default(KV_FIBER_SCHEDULER ? 0 : 1);
    return true;
}();

// Guest kernel layout of the tests: a control block and a table of four TCBs.
constexpr uint32_t kPcb = 0x1000u, kTable = 0x2000u;
constexpr uint32_t kA = kTable, kB = kTable + 192, kFree = kTable + 2 * 192;
constexpr uint32_t kMisaligned = kTable + 0x10, kOutside = kTable + 4 * 192;

// Thread code (ROM addresses of the stand-in BIOS).
constexpr uint32_t kAEntry = 0xBFC01000u, kAAfter = 0xBFC01100u, kAFallback = 0xBFC01200u;
constexpr uint32_t kBEntry = 0xBFC02000u, kOwnPc = 0xBFC03000u;
constexpr uint32_t kS0 = 16, kK0 = 26, kRa = 31;

enum Event : uint32_t { A_ENTRY = 1, A_CONTINUED, A_AFTER, A_FALLBACK, B_RAN, OWN_PC };
struct Seen {
    uint32_t event, s0, value;
    bool operator==(const Seen&) const = default;
};
std::vector<Seen> s_seen;
uint32_t s_target = 0;
int s_result = -1;

void tcb_set(uint32_t tcb, uint32_t status, uint32_t resume_pc, uint32_t s0)
{
    poke(tcb + PSX_TCB_STATUS, status);
    poke(tcb + PSX_TCB_EPC, resume_pc);
    poke(tcb + PSX_TCB_GPR + 4 * kS0, s0);
}

// Thread A: ChangeThread(s_target) the way the BIOS module calls it (pc at
// the SYSCALL, leave the function on a non-zero result).
void a_entry(CPUState* ctx)
{
    s_seen.push_back({A_ENTRY, ctx->gpr[kS0], 0});
    ctx->gpr[4] = 3;
    ctx->gpr[5] = s_target;
    ctx->gpr[kRa] = kAAfter;
    ctx->pc = kAEntry + 0x40;
    s_result = psx_syscall(ctx, ctx->gpr[2]);
    if (s_result != 0)
        return;
    s_seen.push_back({A_CONTINUED, ctx->gpr[kS0], ctx->pc});
    ctx->pc = 0;
}

template <Event E>
void note_and_end(CPUState* ctx)
{
    s_seen.push_back({E, ctx->gpr[kS0], ctx->gpr[kK0]});
    ctx->pc = 0;
}

class KV_SUITE : public corefix::Machine {
protected:
    void SetUp() override
    {
        corefix::Machine::SetUp();
        s_seen.clear();
        s_result = -1;
        g_sched_return_tcb = 0;
        biosdouble::install({{kAEntry & 0x1FFFFFFFu, a_entry},
                             {kAAfter & 0x1FFFFFFFu, note_and_end<A_AFTER>},
                             {kAFallback & 0x1FFFFFFFu, note_and_end<A_FALLBACK>},
                             {kBEntry & 0x1FFFFFFFu, note_and_end<B_RAN>},
                             {kOwnPc & 0x1FFFFFFFu, note_and_end<OWN_PC>}});
        poke(PSX_KERNEL_PCB_PTR, kPcb);
        poke(PSX_KERNEL_TCB_TABLE, kTable);
        poke(PSX_KERNEL_TCB_SIZE, 4 * 192);
        poke(kPcb, kA);
        tcb_set(kA, PSX_TCB_IN_USE, kAEntry, 0xA0A0u);
        tcb_set(kB, PSX_TCB_IN_USE, kBEntry, 0xB0B0u);
        tcb_set(kFree, PSX_TCB_FREE, kBEntry, 0xF0F0u);
    }
};

#if KV_FIBER_SCHEDULER
TEST_F(KV_SUITE, AFiberThatCannotBeCreatedStops)
{
    // The stack size is read once per process: the child is a fresh one.
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    EXPECT_CRASH_LINE(
        {
            setenv("PSX_FIBER_STACK_KB", "1000000000000", 1);
            s_target = kB;
            psx_scheduler_run(g_ctx);
        },
        "psx_fiber_create failed for BIOS thread\n");
    GTEST_FLAG_SET(death_test_style, "fast");
}
#endif

TEST_F(KV_SUITE, ChangeThreadToAnotherValidTcbResumesThatThread)
{
    s_target = kB;
    psx_scheduler_run(&ctx);
    // B ran from its own TCB; A was saved resuming at its ra and got control back.
    ASSERT_GE(s_seen.size(), 3u);
    EXPECT_EQ(s_seen[0], (Seen{A_ENTRY, 0xA0A0u, 0}));
    EXPECT_EQ(s_seen[1], (Seen{B_RAN, 0xB0B0u, kBEntry}));
#if KV_FIBER_SCHEDULER
    // The switch back returns into A's SYSCALL, which answers 0.
    EXPECT_EQ(s_seen[2], (Seen{A_CONTINUED, 0xA0A0u, 0}));
    EXPECT_EQ(s_result, 0);
    EXPECT_EQ(g_pc0_reason, 2u);
#else
    // The loop posts A back and re-enters it at its saved resume PC.
    EXPECT_EQ(s_seen[2], (Seen{A_AFTER, 0xA0A0u, kAAfter}));
#endif
    EXPECT_EQ(s_seen.size(), 3u);
    EXPECT_EQ(peek(kA + PSX_TCB_EPC), kAAfter);
    EXPECT_EQ(peek(kA + PSX_TCB_GPR + 4 * kS0), 0xA0A0u);
    EXPECT_EQ(peek(kPcb), kA);
    EXPECT_EQ(g_in_scheduler_run, 0);
    EXPECT_EQ(g_sched_escape.reason, static_cast<uint32_t>(PSX_SCHED_ENDED));
}

TEST_F(KV_SUITE, ChangeThreadToTheRunningTcbReturnsZeroAndChangesNothing)
{
    s_target = kA;
    psx_scheduler_run(&ctx);
    EXPECT_EQ(s_result, 0);
    EXPECT_EQ(s_seen, (std::vector<Seen>{{A_ENTRY, 0xA0A0u, 0}, {A_CONTINUED, 0xA0A0u, 0}}));
    EXPECT_EQ(peek(kA + PSX_TCB_EPC), kAEntry) << "nothing was saved";
}

TEST_F(KV_SUITE, ChangeThreadToAnInvalidOrFreeTcbTakesTheFallback)
{
    for (uint32_t target : {kMisaligned, kOutside, kFree, 0u}) {
        s_seen.clear();
        s_target = target;
        // A runs from its TCB; meanwhile the kernel's saved state for it says
        // "resume at the fallback target", which the refused switch reloads.
        tcb_set(kA, PSX_TCB_IN_USE, kAEntry, 0xA0A0u);
        psx_sched_set_current_tcb(&ctx, kA);
        const uint32_t pc = psx_restore_context_from_tcb(&ctx, kA);
        tcb_set(kA, PSX_TCB_IN_USE, kAFallback, 0x5A5Au);
        poke(kA + PSX_TCB_SR, 0x0000040Cu);
        poke(kA + PSX_TCB_GPR + 4 * kK0, 0x12345678u);
        psx_dispatch(&ctx, pc);
        EXPECT_EQ(s_result, 1) << std::hex << target;
        Seen want{A_FALLBACK, 0x5A5Au, 0x12345678u};
#if KV_FIBER_SCHEDULER
        // The fiber scheduler saves the caller before it looks at the target:
        // a refused switch to a valid but free TCB resumes A at its ra.
        if (target == kFree)
            want = {A_AFTER, 0xA0A0u, 0x12345678u};
#endif
        EXPECT_EQ(s_seen, (std::vector<Seen>{{A_ENTRY, 0xA0A0u, 0}, want}))
            << std::hex << target << ": the current thread resumes from its TCB, k0 included";
        EXPECT_EQ(peek(kPcb), kA);
    }
    EXPECT_EQ(ctx.cop0[PSX_COP0_SR], 0x403u) << "the stored SR with its mode stack popped";
}

TEST_F(KV_SUITE, ALoopWhoseCurrentTcbIsInvalidRunsTheContextsOwnPc)
{
    poke(kPcb, kMisaligned);
    ctx.pc = kOwnPc;
    psx_scheduler_run(&ctx);
    ASSERT_EQ(s_seen.size(), 1u);
    EXPECT_EQ(s_seen[0].event, static_cast<uint32_t>(OWN_PC));
}

TEST_F(KV_SUITE, ASavestateResumeAndTheLobbyRequestUnwindToTheLoop)
{
    biosdouble::install({{kAEntry & 0x1FFFFFFFu, [](CPUState*) { psx_scheduler_resume_at(kOwnPc); }},
                         {kOwnPc & 0x1FFFFFFFu, [](CPUState* c) {
                              s_seen.push_back({OWN_PC, 0, static_cast<uint32_t>(g_psx_dispatch_depth)});
                              c->pc = 0;
                          }}});
    psx_scheduler_run(&ctx);
    EXPECT_EQ(s_seen, (std::vector<Seen>{{OWN_PC, 0, 1}}));
    EXPECT_EQ(psx_scheduler_top_level_resume_active(), 1);
    psx_scheduler_top_level_resume_clear();

    biosdouble::install({{kAEntry & 0x1FFFFFFFu, [](CPUState*) { psx_request_return_to_lobby(); }}});
    psx_scheduler_run(&ctx);
    EXPECT_EQ(g_sched_escape.reason, static_cast<uint32_t>(PSX_SCHED_LOBBY));
    EXPECT_EQ(psx_return_to_lobby_requested(), 1);
    psx_clear_return_to_lobby();
    EXPECT_EQ(g_in_scheduler_run, 0);
}

#if !KV_FIBER_SCHEDULER
TEST_F(KV_SUITE, CyclesBatchedWhenASwitchUnwindsAreLost)
{
    s_target = kB;
    biosdouble::install({{kAEntry & 0x1FFFFFFFu,
                          [](CPUState* c) {
                              g_psx_cyc_bb_defer++;  // inside a translated function
                              psx_cyc_charge(1000);
                              a_entry(c);
                          }},
                         {kAAfter & 0x1FFFFFFFu, note_and_end<A_AFTER>},
                         {kBEntry & 0x1FFFFFFFu, note_and_end<B_RAN>}});
    psx_scheduler_run(&ctx);
    EXPECT_EQ(s_seen.size(), 3u);
    EXPECT_LT(psx_get_cycle_count(), 1000u);
    EXPECT_EQ(g_psx_cyc_bb_defer, 0);
    EXPECT_EQ(g_psx_cyc_batch, 0u);
}
#else
TEST_F(KV_SUITE, AFinishedThreadGetsAFreshFiberOnTheNextSwitch)
{
    s_target = kB;
    psx_scheduler_run(&ctx);
    HostThreadRecord* b = psx_find_host_thread(kB);
    ASSERT_NE(b, nullptr);
    EXPECT_EQ(b->finished, 1u);
    const uint32_t runs = static_cast<uint32_t>(s_seen.size());

    // B's TCB was not changed by its run: switching to it runs it again.
    tcb_set(kA, PSX_TCB_IN_USE, kAEntry, 0xA0A0u);
    psx_scheduler_run(&ctx);
    ASSERT_EQ(s_seen.size(), 2u * runs);
    EXPECT_EQ(s_seen[runs + 1], (Seen{B_RAN, 0xB0B0u, kBEntry}));
    EXPECT_EQ(psx_find_host_thread(kB)->finished, 1u);
}

// B's first run leaves its fiber by a jump to the loop (a savestate resume or
// the lobby request) with A made current again; its second run is noted.
enum class Jump { Resume, Lobby };
Jump s_jump = Jump::Resume;
int s_b_runs = 0;

void b_jumps_to_the_loop_once(CPUState* ctx)
{
    if (s_b_runs++ > 0)
        return note_and_end<B_RAN>(ctx);
    psx_sched_set_current_tcb(ctx, kA);
    if (s_jump == Jump::Resume)
        psx_scheduler_resume_at(kAEntry);
    psx_request_return_to_lobby();
}

TEST_F(KV_SUITE, ASwitchAfterAJumpFromAGuestFiberToTheLoopRunsTheTarget)
{
    for (Jump jump : {Jump::Resume, Jump::Lobby}) {
        SCOPED_TRACE(jump == Jump::Resume ? "savestate resume" : "lobby request");
        s_seen.clear();
        s_jump = jump;
        s_b_runs = 0;
        s_target = kB;
        tcb_set(kA, PSX_TCB_IN_USE, kAEntry, 0xA0A0u);
        tcb_set(kB, PSX_TCB_IN_USE, kBEntry, 0xB0B0u);
        poke(kPcb, kA);
        biosdouble::install({{kAEntry & 0x1FFFFFFFu, a_entry},
                             {kAAfter & 0x1FFFFFFFu, note_and_end<A_AFTER>},
                             {kBEntry & 0x1FFFFFFFu, b_jumps_to_the_loop_once}});
        psx_scheduler_run(&ctx);
        if (jump == Jump::Lobby) {
            // The loop has ended; the next run starts A from its entry again.
            EXPECT_EQ(g_sched_escape.reason, static_cast<uint32_t>(PSX_SCHED_LOBBY));
            psx_clear_return_to_lobby();
            tcb_set(kA, PSX_TCB_IN_USE, kAEntry, 0xA0A0u);
            psx_scheduler_run(&ctx);
        }
        psx_scheduler_top_level_resume_clear();
        // The loop's own fiber made the second switch: B got a fresh fiber
        // and ran, then handed control back to A.
        ASSERT_EQ(s_seen.size(), 4u);
        EXPECT_EQ(s_seen[0].event, static_cast<uint32_t>(A_ENTRY));
        EXPECT_EQ(s_seen[1].event, static_cast<uint32_t>(A_ENTRY));
        EXPECT_EQ(s_seen[2], (Seen{B_RAN, 0xB0B0u, kBEntry}));
        EXPECT_EQ(s_seen[3].event, static_cast<uint32_t>(A_CONTINUED));
        EXPECT_EQ(s_b_runs, 2);
        EXPECT_EQ(psx_find_host_thread(kA)->fiber, psx_fiber_current());
        EXPECT_EQ(psx_find_host_thread(kB)->finished, 1u);
        EXPECT_EQ(g_sched_escape.reason, static_cast<uint32_t>(PSX_SCHED_ENDED));
    }
}
#endif

// ---- fatal paths ----------------------------------------------------------------------------

TEST_F(KV_SUITE, FatalPathsWriteTheirLine)
{
    EXPECT_CRASH_LINE(
        {
            poke(kA + PSX_TCB_EPC, 0);
            psx_scheduler_run(g_ctx);
        },
        "scheduler: TCB 0x00002000 has non-dispatchable resume PC 0x00000000\n");
    EXPECT_CRASH_LINE(
        {
            poke(kA + PSX_TCB_EPC, 0x80000048u);
            psx_scheduler_run(g_ctx);
        },
        "fatal: exception sentinel 0x80000048 persisted in TCB 0x00002000 resume PC (restore_context_from_tcb)\n");
    EXPECT_CRASH_LINE(psx_save_context_to_tcb(g_ctx, kB, 0x80000048u),
                      "fatal: exception sentinel 0x80000048 persisted in TCB 0x000020C0 resume PC "
                      "(save_context_to_tcb)\n");
    EXPECT_CRASH_LINE(psx_scheduler_resume_at(0), "savestate restore: non-dispatchable resume PC 0x00000000\n");
    EXPECT_CRASH_LINE(psx_scheduler_resume_at(0x80000048u),
                      "savestate restore: non-dispatchable resume PC 0x80000048\n");
    EXPECT_CRASH_LINE(
        {
            biosdouble::install({{kAEntry & 0x1FFFFFFFu, [](CPUState*) {
                                      g_sched_escape.reason = PSX_SCHED_FATAL;
                                      longjmp(g_scheduler_jmpbuf, 1);
                                  }}});
            psx_scheduler_run(g_ctx);
        },
        "scheduler: structured FATAL escape\n");
    EXPECT_CRASH_LINE(
        {
            for (uint32_t i = 0; i <= PSX_HOST_THREADS; i++)
                psx_alloc_host_thread();
        },
        "BIOS thread fiber table full\n");
#if !KV_FIBER_SCHEDULER
    // A jump with no loop to catch it would land in a dead frame.
    EXPECT_CRASH_LINE(
        {
            s_target = kB;
            psx_dispatch(g_ctx, kAEntry);
        },
        "scheduler: thread switch outside the scheduler loop\n");
#endif
}

#if KV_FIBER_SCHEDULER
TEST_F(KV_SUITE, FiberFatalPathsWriteTheirLine)
{
    EXPECT_CRASH_LINE(
        {
            s_target = kB;
            psx_scheduler_run(g_ctx);
            // B's fiber ended and handed control back; resuming it bypasses
            // the recreation a switch would do.
            psx_fiber_switch(psx_find_host_thread(kB)->fiber);
        },
        "BIOS thread fiber returned with no scheduler target\n");
    // The target's context is loaded before its fiber starts.
    EXPECT_CRASH_LINE(
        {
            poke(kB + PSX_TCB_EPC, 0x80000048u);
            s_target = kB;
            psx_scheduler_run(g_ctx);
        },
        "fatal: exception sentinel 0x80000048 persisted in TCB 0x000020C0 resume PC (restore_context_from_tcb)\n");
}
#endif

// ---- host clock ------------------------------------------------------------------------------

#if !KV_FIBER_SCHEDULER
TEST(HostClock, SleepsAtLeastTheirTimeAndTheClockNeverGoesBack)
{
    const uint64_t t0 = psx_host_mono_ms();
    psx_host_sleep_micros(0);
    psx_host_sleep_ms(0);
    psx_host_sleep_micros(2500);
    const uint64_t t1 = psx_host_mono_ms();
    psx_host_sleep_ms(3);
    const uint64_t t2 = psx_host_mono_ms();
    EXPECT_GE(t1 - t0, 2u);
    EXPECT_GE(t2 - t1, 3u);
}
#endif

}  // namespace
