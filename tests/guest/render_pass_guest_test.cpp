// Render passes through the whole machine: a plugin's callback runs spans of
// a guest program (interpreted) inside the transaction, the renderer's half
// played by render_pass_gl_double.cpp. Verification is on for the whole
// process and the watchdog lowered (both are read once, at the first pass).
#include <gtest/gtest.h>

#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "overlay/overlay_loader.h"
#include "render/framegen/render_pass.h"
#include "runtime/core/psx_dma.h"
#include "runtime/core/psx_memory.h"
#include "runtime/core/psx_timing.h"
#include "runtime/gpu/gpu.h"
#include "tests/guest/render_pass_gl_double.h"
#include "tests/harness/guest_harness.h"

namespace {

using guest::Machine;

// The initializer runs during static initialization, ahead of any test body, so both variables are
// in place before a pass can read them. The last argument of 1 replaces values inherited from the
// shell.
const bool k_env = [] {
    setenv("PSX_RENDER_PASS_VERIFY", "1", 1);
    setenv("PSX_RENDER_PASS_WATCHDOG", "20000", 1);
    return true;
}();

// One record carries the orders into run_spans and the observations back out. The -1 in ran and
// again means no span call was made, which the tests tell apart from 0, a span that was refused or
// cut short.
struct Spans {
    uint32_t start = 0, end = 0, out = 0;
    int32_t keep = 1;        // the callback's answer when its span ran
    int32_t ran = -1;        // the first span's result
    int32_t again = -1;      // a second span's result, when asked for
    bool run_twice = false;
    bool unbalance = false;  // leave a call unit and a DMA transfer open first
    bool leak = false;       // the renderer refuses a VRAM write meanwhile
    uint16_t pixel = 0;      // VRAM at (20, 20) after the span
    uint32_t out1 = 0, out3 = 0;  // guest_out[1] and [3] after the span
    uint64_t cycles_in = 0;  // guest time charged inside the span
};

// Reads guest RAM straight from the host array, so looking at a word goes through no guest load
// and charges no guest time. The mask turns a guest address into an offset into that array.
uint32_t ram_word(uint32_t addr)
{
    uint32_t v;
    std::memcpy(&v, g_psx_ram + (addr & g_psx_ram_mask), 4);
    return v;
}

// Observations have to be taken here, inside the callback: by the time pass() returns, RAM, VRAM
// and the cycle counter have been rolled back. With keep set the span's own result is the answer,
// so a failed span also fails the callback; with keep at 0 a good span is thrown away.
int32_t run_spans(CPUState* ctx, void* user, uint32_t)
{
    auto* s = static_cast<Spans*>(user);
    // Nothing here lowers these two counters again. The pass's restore has to do it, or they would
    // stay raised for whatever runs next in the process.
    if (s->unbalance) {
        g_call_unit_depth++;
        g_dma_exec_depth++;
    }
    // The double's leak query returns this count, so raising it while the pass is open looks like
    // a refused VRAM write, even though the span itself still returns 1.
    if (s->leak)
        g_rp_gl.leaks++;
    const uint64_t c0 = psx_cycle_count;
    s->ran = psx_mod_run_guest_span(ctx, s->start, s->end);
    s->cycles_in = psx_cycle_count - c0;
    if (s->run_twice)
        s->again = psx_mod_run_guest_span(ctx, s->start, s->end);
    s->pixel = gpu_vram_peek(20, 20);
    s->out1 = ram_word(s->out + 4);
    s->out3 = ram_word(s->out + 12);
    return s->keep ? s->ran : 0;
}

class GuestRenderPass : public ::testing::Test {
protected:
    GuestRenderPass() : m("render_pass", guest::k_interp) {}
    // The program first runs to its end, because the tests then call single spans of its loaded
    // code. The session and the double are reset after that, so counters start from zero and a
    // fault or leak from an earlier test cannot carry over.
    void SetUp() override
    {
        ASSERT_TRUE(m.run()) << m.error();
        ASSERT_EQ(m.out(0), 0x600Du);
        render_pass_reset_session();
        g_rp_gl = RenderPassGlDouble{};
        out = m.symbol("guest_out");
        ASSERT_NE(out, 0u);
    }
    Spans spans(const char* from, const char* to)
    {
        Spans s;
        s.start = m.symbol(from);
        s.end = m.symbol(to);
        s.out = out;
        return s;
    }
    // An alpha of 32768 is 32768 / 65536 = 0.5. The 64 by 64 rectangle at the origin holds the
    // probed pixel (20, 20), so the double's end puts that pixel back.
    int32_t pass(Spans* s, uint32_t alpha = 32768)
    {
        const RenderPassRequest rq = {sizeof(RenderPassRequest), alpha, 0, 0, 64, 64};
        return psx_mod_render_pass(&m.ctx, &rq, run_spans, s);
    }
    RenderPassStats stats()
    {
        RenderPassStats st;
        render_pass_get_stats(&st);
        return st;
    }

    Machine m;
    uint32_t out = 0;
};

TEST_F(GuestRenderPass, ASpanThatWritesRamAndDrawsLeavesTheMachineAsItWas)
{
    const std::vector<uint8_t> ram(g_psx_ram, g_psx_ram + g_psx_ram_size);
    const std::vector<uint8_t> scratch(memory_get_scratchpad_ptr(), memory_get_scratchpad_ptr() + 1024);
    const std::vector<uint16_t> vram(gpu_get_vram(), gpu_get_vram() + 1024 * 512);
    const CPUState before = m.ctx;
    const uint64_t cycle = psx_cycle_count;
    Spans s = spans("draw_span", "draw_end");

    // Verification reports a mismatch on stderr, so the text is captured and searched as well as
    // the counters.
    testing::internal::CaptureStderr();
    EXPECT_EQ(pass(&s), 1);
    const std::string err = testing::internal::GetCapturedStderr();

    EXPECT_EQ(s.ran, 1);
    EXPECT_EQ(s.out1, 0x1234u);
    EXPECT_EQ(s.pixel, 0x001Fu) << "the fill drew inside the pass";
    EXPECT_GT(s.cycles_in, 0u) << "charges count inside the pass";
    EXPECT_EQ(err.find("RENDER PASS VERIFY mismatch"), std::string::npos) << err;
    EXPECT_EQ(std::memcmp(ram.data(), g_psx_ram, ram.size()), 0) << "RAM";
    // The same word read 0x1234 inside the callback, so a zero here shows that the store happened
    // and was undone, not that the span did nothing.
    EXPECT_EQ(ram_word(out + 4), 0u);
    EXPECT_EQ(std::memcmp(scratch.data(), memory_get_scratchpad_ptr(), scratch.size()), 0) << "scratchpad";
    EXPECT_EQ(std::memcmp(vram.data(), gpu_get_vram(), vram.size() * 2), 0) << "VRAM";
    EXPECT_EQ(std::memcmp(&before, &m.ctx, sizeof before), 0) << "the CPU context, pc included";
    EXPECT_EQ(psx_cycle_count, cycle) << "guest time stood still";
    EXPECT_EQ(g_psx_render_pass_active, 0);

    const RenderPassStats st = stats();
    EXPECT_EQ(st.passes, 1u);
    EXPECT_EQ(st.spans, 1u);
    EXPECT_EQ(st.verify_checks, 1u);
    EXPECT_EQ(st.verify_mismatch, 0u);
    EXPECT_EQ(st.aborted, 0u);
    EXPECT_GT(st.guest_cycles_last, 0u);
    // A dropped timer store is counted but is no fault: the pass still commits and aborted stays
    // 0.
    EXPECT_EQ(st.dropped[RENDER_PASS_REFUSED_TIMERS], 1u) << "the timer store was dropped";
    EXPECT_EQ(g_rp_gl.last_alpha, 32768u);
    EXPECT_EQ(g_rp_gl.last_commit, 1);
}

TEST_F(GuestRenderPass, BadArgumentsAreRefusedBeforeTheRenderer)
{
    // Each case spoils one argument. Alpha must lie strictly between 0 and 65536, so both ends are
    // refused.
    Spans s = spans("draw_span", "draw_end");
    const struct {
        const char* what;
        RenderPassRequest rq;
        RenderPassDrawFn fn;
    } cases[] = {
        {"alpha 0", {16, 0, 0, 0, 64, 64}, run_spans},
        {"alpha 65536", {16, 65536, 0, 0, 64, 64}, run_spans},
        {"a short record", {12, 100, 0, 0, 64, 64}, run_spans},
        {"no width", {16, 100, 0, 0, 0, 64}, run_spans},
        {"no callback", {16, 100, 0, 0, 64, 64}, nullptr},
    };
    // Every refusal adds one to both the refusal count and the attempt number. EXPECT_EQ evaluates
    // its arguments once, so n rises by one per case and the later check of attempt sees the
    // raised value.
    uint64_t n = 0;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        EXPECT_EQ(psx_mod_render_pass(&m.ctx, &c.rq, c.fn, &s), 0);
        const RenderPassStats st = stats();
        EXPECT_EQ(st.argument_refused, ++n);
        ASSERT_NE(st.last_failure.reason, nullptr);
        EXPECT_STREQ(st.last_failure.reason, "arguments");
        EXPECT_EQ(st.last_failure.attempt, n);
        EXPECT_EQ(st.last_failure.struct_size, c.rq.struct_size);
        // The short record does hold an alpha of 100, yet the failure report shows 0.
        if (c.rq.struct_size < 16) {
            EXPECT_EQ(st.last_failure.alpha_q16, 0u) << "nothing past a short record's size is read";
        }
    }
    EXPECT_EQ(psx_mod_render_pass(&m.ctx, nullptr, run_spans, &s), 0);
    // No begin reached the double and ran is still -1, so neither the renderer nor the callback
    // was entered.
    EXPECT_EQ(g_rp_gl.begins, 0);
    EXPECT_EQ(s.ran, -1);
}

TEST_F(GuestRenderPass, ALocalViewNeedsNetplayAndAShortOneIsAnArgumentError)
{
    Spans s = spans("draw_span", "draw_end");
    const RenderPassRequest rq = {16, 12345, 0, 0, 64, 64};
    EXPECT_EQ(psx_mod_render_local_view_status(), RENDER_PASS_MODE);
    EXPECT_EQ(psx_mod_render_local_view(&m.ctx, &rq, run_spans, &s), 0);
    EXPECT_STREQ(stats().last_failure.reason, "status");
    EXPECT_EQ(stats().last_failure.status, static_cast<uint32_t>(RENDER_PASS_MODE));
    // The mode would still refuse this call, yet the reason given is the arguments, so the record
    // size is judged before the status. Both refusals count as local attempts.
    const RenderPassRequest shortrq = {8, 0, 0, 0, 64, 64};
    EXPECT_EQ(psx_mod_render_local_view(&m.ctx, &shortrq, run_spans, &s), 0);
    EXPECT_STREQ(stats().last_failure.reason, "arguments");
    EXPECT_EQ(stats().local_attempts, 2u);
    EXPECT_EQ(s.ran, -1);
}

TEST_F(GuestRenderPass, ACdRomReadEndsTheSpanAtOnceAndIsAFault)
{
    // Plants 0xDEAD, low byte first, in guest_out[3], which the span would overwrite after its CD
    // read. It must come before the RAM snapshot, since the rollback is compared with that
    // snapshot.
    std::memcpy(g_psx_ram + ((out + 12) & g_psx_ram_mask), "\xAD\xDE\x00\x00", 4);
    const std::vector<uint8_t> ram(g_psx_ram, g_psx_ram + g_psx_ram_size);
    Spans s = spans("cd_span", "cd_end");
    s.run_twice = true;

    testing::internal::CaptureStderr();
    EXPECT_EQ(pass(&s), 0);
    const std::string err = testing::internal::GetCapturedStderr();

    EXPECT_EQ(s.ran, 0);
    EXPECT_EQ(s.again, 0) << "no span runs once the pass has faulted";
    EXPECT_EQ(s.out3, 0xDEADu) << "the store after the read never ran";
    EXPECT_NE(err.find("kestravin: render pass device read=0x1F801800 pc="), std::string::npos) << err;
    EXPECT_NE(err.find("kestravin: render pass rolled back (read from an uncheckpointed device"), std::string::npos)
        << err;
    EXPECT_EQ(err.find("RENDER PASS VERIFY mismatch"), std::string::npos) << err;
    EXPECT_EQ(std::memcmp(ram.data(), g_psx_ram, ram.size()), 0);
    const RenderPassStats st = stats();
    EXPECT_EQ(st.device_reads, 1u);
    EXPECT_EQ(st.last_device_read, 0x1F801800u);
    EXPECT_EQ(st.last_device_read_width, 2u);
    EXPECT_STREQ(st.last_failure.reason, "device_read");
    EXPECT_EQ(st.aborted, 1u);
    // Both span calls count as failures, but there is one device read and one abort: the second
    // call was refused before it could reach the device.
    EXPECT_EQ(st.span_failures, 2u);
    // The renderer's end still runs after a fault, with commit 0, so the rectangle is put back and
    // no image is kept.
    EXPECT_EQ(g_rp_gl.last_commit, 0);
}

TEST_F(GuestRenderPass, AGpuStatusReadIsAllowed)
{
    Spans s = spans("gpustat_span", "gpustat_end");
    EXPECT_EQ(pass(&s), 1);
    EXPECT_EQ(s.ran, 1);
    EXPECT_EQ(stats().device_reads, 0u);
}

TEST_F(GuestRenderPass, AnAbortNamesTheNestingLevelsLeftOpenAndTheRestorePutsThemBack)
{
    // The depths are process globals, so the test compares with the values found here instead of
    // assuming zero.
    const int32_t units = g_call_unit_depth, dma = g_dma_exec_depth;
    Spans s = spans("cd_span", "cd_end");
    s.unbalance = true;
    testing::internal::CaptureStderr();
    EXPECT_EQ(pass(&s), 0);
    const std::string err = testing::internal::GetCapturedStderr();
    const RenderPassStats st = stats();
    // The callback's two levels, and the exits of the interpreter frames the
    // jump abandoned.
    const char* detail = "cycle deferral +1, call unit +1, DMA depth +1, interpreter flag, exec phase 1->0, guest span";
    EXPECT_STREQ(st.last_abort_detail, detail);
    // Several levels were put back, but the count goes up once for the whole pass.
    EXPECT_EQ(st.nesting_repairs, 1u);
    EXPECT_NE(err.find(std::string("(read from an uncheckpointed device; restored skipped exits: ") + detail + ")"),
              std::string::npos)
        << err;
    EXPECT_EQ(g_call_unit_depth, units);
    EXPECT_EQ(g_dma_exec_depth, dma);
}

TEST_F(GuestRenderPass, AnEndlessLoopEndsAtTheWatchdog)
{
    const uint64_t cycle = psx_cycle_count;
    Spans s = spans("loop_span", "loop_end");
    testing::internal::CaptureStderr();
    EXPECT_EQ(pass(&s), 0);
    const std::string err = testing::internal::GetCapturedStderr();
    EXPECT_EQ(s.ran, 0);
    EXPECT_NE(err.find("kestravin: render pass watchdog pc="), std::string::npos) << err;
    EXPECT_NE(err.find("kestravin: render pass rolled back (guest-cycle watchdog"), std::string::npos) << err;
    EXPECT_EQ(err.find("RENDER PASS VERIFY mismatch"), std::string::npos) << err;
    const RenderPassStats st = stats();
    EXPECT_EQ(st.watchdog, 1u);
    EXPECT_EQ(st.watchdog_fired, 0) << "cleared at the end of the pass";
    // The charge is kept in the statistics although the cycle counter itself was rolled back. It
    // may pass the limit of 20000, hence the lower bound.
    EXPECT_GE(st.guest_cycles_last, 20000u);
    EXPECT_EQ(psx_cycle_count, cycle);
}

TEST_F(GuestRenderPass, EightFaultsEndPassesForTheSessionButADiscardIsNone)
{
    Spans d = spans("draw_span", "draw_end");
    // The span succeeds and only the callback declines, which is counted as discarded and not as
    // aborted.
    d.keep = 0;
    EXPECT_EQ(pass(&d), 0);
    EXPECT_EQ(stats().discarded, 1u);
    EXPECT_EQ(stats().aborted, 0u);

    Spans s = spans("cd_span", "cd_end");
    testing::internal::CaptureStderr();
    for (int i = 0; i < 7; i++)
        EXPECT_EQ(pass(&s), 0);
    Spans leak = spans("draw_span", "draw_end");  // the eighth: a VRAM write refused
    leak.leak = true;
    EXPECT_EQ(pass(&leak), 0);
    const std::string err = testing::internal::GetCapturedStderr();
    // Seven faults came before this one. Had the discard counted too, passes would have been
    // disabled after the seventh CD read and this span would have stayed at -1.
    EXPECT_EQ(leak.ran, 1);
    EXPECT_NE(err.find("kestravin: render passes disabled for this session after 8 faults"), std::string::npos)
        << err;
    const RenderPassStats st = stats();
    EXPECT_EQ(st.disabled, 1);
    EXPECT_EQ(st.vram_leaks, 1u);
    EXPECT_EQ(psx_mod_render_pass_status(), RENDER_PASS_DISABLED);

    Spans late = spans("draw_span", "draw_end");
    EXPECT_EQ(pass(&late), 0);
    EXPECT_EQ(late.ran, -1);
    EXPECT_STREQ(stats().last_failure.reason, "status");
    // Disabling lasts until the session is reset, which makes the status ready again.
    render_pass_reset_session();
    EXPECT_EQ(psx_mod_render_pass_status(), RENDER_PASS_READY);
}

// Records six answers, expected as 1, 0, 0, 0, 0, 1: a plain pose is accepted, four spoiled ones
// are refused, and a bare view offset is accepted.
int32_t set_views(CPUState*, void* user, uint32_t)
{
    auto* got = static_cast<std::vector<int32_t>*>(user);
    GteRenderPose p{};
    p.size = 76;
    // With 4096 standing for 1.0 this is the identity rotation. The 4097 tried next is one step
    // beyond that and is refused.
    p.rotation[0] = p.rotation[4] = p.rotation[8] = 4096;
    p.view_offset[2] = 65536;
    got->push_back(psx_mod_render_view(&p));
    p.rotation[1] = 4097;
    got->push_back(psx_mod_render_view(&p));
    // Put back to 0 so that the next refusal comes from the projection and not from the rotation.
    p.rotation[1] = 0;
    p.project_override = 1;  // a projection needs both scales
    p.project_scale_x = 1;
    got->push_back(psx_mod_render_view(&p));
    p.project_scale_y = 1;
    // Both scales are present now, so what is refused is the divisor, one more than 16 bits can
    // hold.
    p.project_divisor = 0x10000;
    got->push_back(psx_mod_render_view(&p));
    p.size = 72;
    p.project_divisor = 0;
    got->push_back(psx_mod_render_view(&p));
    got->push_back(psx_mod_render_view_offset(5, 6, 7));
    return 1;
}

TEST_F(GuestRenderPass, APassMayMoveTheCameraOnlyWithACheckedPoseAndTheRestoreTakesItBack)
{
    std::vector<int32_t> got;
    const RenderPassRequest rq = {sizeof(RenderPassRequest), 100, 0, 0, 64, 64};
    EXPECT_EQ(psx_mod_render_pass(&m.ctx, &rq, set_views, &got), 1);
    EXPECT_EQ(got, (std::vector<int32_t>{1, 0, 0, 0, 0, 1}));
    GteRenderPose after{};
    gte_render_pose_get(&after);
    EXPECT_EQ(after.size, 0u);
    // Starting at 1 makes the check fail if the getter writes nothing. The OR is zero only when
    // all three are, so the offset 5, 6, 7 set in the pass is gone.
    int32_t x = 1, y = 1, z = 1;
    gte_render_view_get(&x, &y, &z);
    EXPECT_EQ(x | y | z, 0);
}

TEST_F(GuestRenderPass, SpansAndViewsAreRefusedOutsideAPass)
{
    EXPECT_EQ(psx_mod_run_guest_span(&m.ctx, m.symbol("draw_span"), m.symbol("draw_end")), 0);
    // The draw span stores 0x1234 here when it runs, so the zero shows that no guest code was
    // executed.
    EXPECT_EQ(ram_word(out + 4), 0u);
    EXPECT_EQ(psx_mod_render_view_offset(1, 2, 3), 0);
}

}  // namespace
