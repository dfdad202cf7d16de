// The second dispatcher on words placed in RAM: the recursion guard, the
// instruction guard's yield, transfers out of interpreted code, guest spans,
// the host-stack limit of calls into translated code, and the draw-distance
// clamp table.
#include <gtest/gtest.h>

#include <cstdlib>
#include <vector>

#include "runtime/core/psx_dirty_dispatch.h"
#include "runtime/core/psx_dirty_ram.h"
#include "runtime/core/psx_interp.h"
#include "runtime/core/psx_interp_sites.h"
#include "runtime/core/psx_interrupts.h"
#include "tests/runtime/core/core_fixture.h"

using corefix::poke;

namespace {

constexpr uint32_t k_code = 0x80100000u;   // above the overlay floor: always interpreted

class DirtyDispatch : public corefix::Machine {
protected:
    void SetUp() override
    {
        corefix::Machine::SetUp();
        // Tests place different words at the same address, so a decoded copy from the previous
        // test would run the old instructions.
        interp_flush_decoded();
        dirty_ram_reset_for_boot();
        interrupts_init();
        g_unsupported_seen = 0;
        // With the status register at 0 interrupts are disabled, so none can divert the short
        // programs below.
        ctx.cop0[PSX_COP0_SR] = 0;
    }
};

// The bytes E2 80 94 are a dash in UTF-8, and the space after them ends the last hex escape.
const char k_recursion_line[] =
    "dispatch recursion guard tripped \xE2\x80\x94 runaway self-call (see dispatch_depth + dirty_block cycle for the "
    "recursing PC)\n";

TEST_F(DirtyDispatch, RunawayRecursionStopsAtTheLimit)
{
    poke(k_code, 0x03E00008u);   // jr ra
    poke(k_code + 4, 0);
    // The block runs in a child process, so the depth of 257 does not carry over to the checks
    // below.
    EXPECT_CRASH_LINE(
        {
            g_psx_dispatch_depth = 257;
            dirty_ram_dispatch(&ctx, k_code, 0);
        },
        k_recursion_line);
    EXPECT_EQ(dirty_ram_recursion_limit(), 256);
    g_psx_dispatch_depth = 256;
    EXPECT_EQ(dirty_ram_dispatch(&ctx, k_code, 0), 1) << "at the limit it still runs";
    // The depth is a global counter, so it is put back for the tests that follow.
    g_psx_dispatch_depth = 0;
}

// The limit is read once: a fresh child reads PSX_RECURSION_LIMIT=10 as 32.
TEST_F(DirtyDispatch, TheRecursionLimitFollowsItsSwitch)
{
    poke(k_code, 0x03E00008u);   // jr ra
    poke(k_code + 4, 0);
    // The threadsafe style runs the test program again for the child, which then reads the switch
    // itself; a plain fork would inherit a limit the parent had already read.
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    EXPECT_CRASH_LINE(
        {
            setenv("PSX_RECURSION_LIMIT", "10", 1);
            g_psx_dispatch_depth = 32;
            dirty_ram_dispatch(&ctx, k_code, 0);
            g_psx_dispatch_depth = 33;
            dirty_ram_dispatch(&ctx, k_code, 0);
        },
        k_recursion_line);
    GTEST_FLAG_SET(death_test_style, "fast");
}

TEST_F(DirtyDispatch, AnEndlessLoopYieldsEveryMillionStepsAndContinuesWhereItStopped)
{
    // The offset of -1 counts from the delay slot, so the branch targets itself.
    poke(k_code, 0x1000FFFFu);   // b .
    poke(k_code + 4, 0);
    // These are running totals, so the test compares differences.
    const uint64_t yields = g_dirty_ram_guard_yields, fresh = g_dirty_ram_fresh_entries, run = g_dirty_ram_insns_run;
    ASSERT_EQ(dirty_ram_dispatch(&ctx, k_code, 0), 1);
    // A yield still returns 1 and leaves pc at the loop, so a caller can carry on by dispatching
    // ctx.pc again.
    EXPECT_EQ(ctx.pc, k_code);
    EXPECT_EQ(g_dirty_ram_guard_yields, yields + 1);
    EXPECT_STREQ(g_unsupported_reason, "instruction guard");
    EXPECT_EQ(g_dirty_ram_insns_run - run, 2u * PSX_DIRTY_INSN_GUARD) << "a branch and its slot per step";
    EXPECT_EQ(g_dirty_ram_fresh_entries, fresh + 1);
    ASSERT_EQ(dirty_ram_dispatch(&ctx, ctx.pc, 0), 1);
    EXPECT_EQ(g_dirty_ram_fresh_entries, fresh + 1) << "the second dispatch continues the first";
}

TEST_F(DirtyDispatch, AJumpIntoCleanRamEndsTheRunWithPcAtTheTarget)
{
    ctx.gpr[8] = 0x80020000u;    // below the floor, in no text: clean
    poke(k_code, 0x01000008u);   // jr t0
    poke(k_code + 4, 0x24090001u);   // addiu t1, zero, 1
    ASSERT_EQ(dirty_ram_dispatch(&ctx, k_code, 0), 1);
    EXPECT_EQ(ctx.pc, 0x80020000u);
    // The delay slot has run before control leaves the interpreter.
    EXPECT_EQ(ctx.gpr[9], 1u);
    // Nothing runs a clean address that holds no code.
    EXPECT_EQ(dirty_ram_dispatch(&ctx, 0x80020000u, 0), 0);
}

TEST_F(DirtyDispatch, ASpanRunsToItsEndAndAnInvalidOneChangesNothing)
{
    poke(k_code, 0x24020005u);       // addiu v0, zero, 5
    poke(k_code + 4, 0x24420001u);   // addiu v0, v0, 1
    poke(k_code + 8, 0x24420100u);   // addiu v0, v0, 0x100 (past the end)
    // The end address is exclusive: 5 + 1 gives 6, and the third instruction would have made it
    // 0x106.
    ASSERT_EQ(dirty_ram_run_span(&ctx, k_code, k_code + 8, 1000), 1);
    EXPECT_EQ(ctx.gpr[2], 6u);
    EXPECT_EQ(ctx.pc, k_code + 8);
    // Starts at 1 so that the zeros checked below must come from the call.
    uint32_t lo = 1, hi = 1;
    dirty_ram_span_get(&lo, &hi);
    EXPECT_EQ(lo, 0u);
    EXPECT_EQ(hi, 0u) << "no span stays active";

    ctx.gpr[2] = 0;
    // An empty span is refused before an instruction runs, and the failure record keeps the reason
    // and the start address.
    EXPECT_EQ(dirty_ram_run_span(&ctx, k_code + 8, k_code + 8, 1000), 0);
    DirtySpanFailure f;
    dirty_ram_span_last_failure(&f);
    EXPECT_EQ(f.reason, PSX_SPAN_INVALID);
    EXPECT_EQ(f.start, k_code + 8);
    EXPECT_EQ(ctx.gpr[2], 0u);
    EXPECT_EQ(dirty_ram_run_span(&ctx, k_code, k_code + 6, 1000), 0) << "an end that is no instruction";
}

// ---- calls into translated code ----------------------------------------------------------

uint32_t s_native_runs = 0;
// Clears pc, which tells a completed run apart from a bail, where pc still holds the target.
void native_fn(CPUState* ctx)
{
    s_native_runs++;
    ctx->pc = 0;
}

const GameCodeRange k_ranges[] = {{0x80011000u, 0x10u}};
const GameDispatchRow k_rows[] = {{0x80011000u, 0, 0, 1, native_fn}};
const uint16_t k_index[] = {1};
const uint32_t k_text[0x1000 / 4] = {};
// The module has 0x1000 bytes of text but a single function at its start. So 0x80011004 lies in
// the text without an entry point, and 0x80011008 can serve as a clamp site.
const PsxGameModule k_game{PSX_GAME_MODULE_ABI, k_rows, 1, k_ranges, 1, k_index, 0x80011000u, 1,
                           0x80011000u, 0x1000u, k_text, 1, 0, 0, 0};

// Enters translated code with more than kib KiB of host stack in use.
__attribute__((noinline)) int enter_deep(CPUState* ctx, uint32_t target, int kib)
{
    // Each level holds at least 1 KiB of stack; passing the buffer's address to the empty asm
    // stops the compiler from removing it.
    char pad[1024];
    __asm__ volatile("" : : "r"(pad) : "memory");
    if (kib == 0)
        return interp_enter_compiled(ctx, target);
    const int r = enter_deep(ctx, target, kib - 1);
    // Work after the call keeps the compiler from turning the recursion into a loop, which would
    // use no extra stack.
    __asm__ volatile("" : : "r"(pad) : "memory");
    return r;
}

TEST_F(DirtyDispatch, ACallIntoTranslatedCodeTooDeepOnTheHostStackBailsOut)
{
    static uint8_t image[sizeof k_text];
    psx_game_module_register(&k_game);
    dirty_ram_register_text_image(0x11000u, image, sizeof image);
    // The limit is read once: the child that sets it is a fresh process.
    // PSX_MIXED_STACK_KB below 65 is 64: 80 KiB deeper, the call bails.
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    // Both calls return 1, but the deep one does not run native_fn: the run count stays at 1, the
    // bail flag is set and pc is left at the target for the caller to continue from.
    EXPECT_EXIT(
        {
            setenv("PSX_MIXED_STACK_KB", "10", 1);
            s_native_runs = 0;
            const int shallow = interp_enter_compiled(&ctx, 0x80011000u);
            const int deep = enter_deep(&ctx, 0x80011000u, 80);
            const bool ok = shallow == 1 && deep == 1 && s_native_runs == 1 && g_psx_call_bail == 1 &&
                            ctx.pc == 0x80011000u;
            std::exit(ok ? 0 : 2);
        },
        ::testing::ExitedWithCode(0), "");
    GTEST_FLAG_SET(death_test_style, "fast");

    // The parent process kept its own counter and its own stack limit, so the count starts afresh
    // here.
    s_native_runs = 0;
    EXPECT_EQ(interp_enter_compiled(&ctx, 0x80011000u), 1);
    EXPECT_EQ(s_native_runs, 1u);
    EXPECT_EQ(interp_enter_compiled(&ctx, 0x80011004u), 0) << "no translated function there";
    psx_game_module_register(nullptr);
}

// ---- draw-distance clamp sites ---------------------------------------------------------------------

TEST_F(DirtyDispatch, AClampSiteInGameTextLimitsItsRegisterBeforeTheInstructionRuns)
{
    psx_game_module_register(&k_game);
    const uint32_t pc = 0x80011008u, addu = 0x00A43021u;   // addu a2, a1, a0
    poke(pc, addu);
    const KestravinV4::DrawDistanceClampSite site{pc, addu, 5, 1000};
    ASSERT_EQ(psx_draw_distance_set_clamp_sites(&site, 1), 1);
    ctx.gpr[4] = 1;
    ctx.gpr[5] = 5000;
    uint32_t next;
    // The clamp changes the register itself before the addition: 5000 becomes 1000, and a2 then
    // receives 1000 + 1.
    exec_one_fetched(&ctx, pc, addu, &next);
    EXPECT_EQ(ctx.gpr[5], 1000u);
    EXPECT_EQ(ctx.gpr[6], 1001u);
    // Read as unsigned, -5000 would be 4294962296 and would be cut to 1000; the signed comparison
    // leaves it alone.
    ctx.gpr[5] = static_cast<uint32_t>(-5000);
    exec_one_fetched(&ctx, pc, addu, &next);
    EXPECT_EQ(ctx.gpr[5], static_cast<uint32_t>(-5000)) << "a signed maximum";
    // Outside the game's text the site is not applied.
    const KestravinV4::DrawDistanceClampSite away{0x80100000u, addu, 5, 1000};
    psx_draw_distance_set_clamp_sites(&away, 1);
    ctx.gpr[5] = 5000;
    exec_one_fetched(&ctx, 0x80100000u, addu, &next);
    EXPECT_EQ(ctx.gpr[5], 5000u);
    // The site table and the module are global, so both are emptied for later tests.
    psx_draw_distance_set_clamp_sites(nullptr, 0);
    psx_game_module_register(nullptr);
}

TEST(DrawDistanceClamp, KeepsTheFirst256SitesSortedAndFindsThemByAddressAndWord)
{
    // Built in descending address order, so the lookups below also need the table to have been
    // sorted. Entry 255 lies at 0x80020000 + 4 * 44 and is the last one kept.
    std::vector<KestravinV4::DrawDistanceClampSite> sites;
    for (uint32_t i = 0; i < 300; i++)
        sites.push_back({0x80020000u + 4u * (299 - i), 0x00A42021u + i, 0xE5u, static_cast<int32_t>(i)});
    ::testing::internal::CaptureStderr();
    EXPECT_EQ(psx_draw_distance_set_clamp_sites(sites.data(), 300), 256);
    EXPECT_EQ(::testing::internal::GetCapturedStderr(),
              "kestravin: [[draw_distance.clamp]] lists 300 sites; keeping the first 256\n");
    EXPECT_EQ(psx_draw_distance_clamp_site_count(), 256);
    // The first 256 of the list lie at 0x80020000 + 4 * (44..299).
    const KestravinV4::DrawDistanceClampSite* s = psx_draw_distance_clamp_find(0xA0020000u + 4u * 44u, 0x00A42021u + 255u);
    ASSERT_NE(s, nullptr) << "any segment of the address";
    // The segment bits are dropped on storing and on lookup, which is why a site given at
    // 0x8002xxxx is found through 0xA002xxxx.
    EXPECT_EQ(s->address, 0x00020000u + 4u * 44u);
    EXPECT_EQ(s->reg, 5u) << "the register masked to 5 bits";
    EXPECT_EQ(s->max, 255);
    // The instruction word must match as well, so a site does not apply once other code occupies
    // its address.
    EXPECT_EQ(psx_draw_distance_clamp_find(0x80020000u + 4u * 44u, 0), nullptr) << "another word there";
    EXPECT_EQ(psx_draw_distance_clamp_find(0x80020000u + 4u * 43u, 0x00A42021u + 256u), nullptr) << "a dropped site";
    EXPECT_EQ(g_psx_draw_distance_clamp_live, 1);

    // The clamp is live when it is both requested and has sites. The calls here return 1 while
    // sites are installed, even when switching it off, and 0 once the table is empty.
    EXPECT_EQ(psx_mod_set_draw_distance_clamp(0), 1);
    EXPECT_EQ(g_psx_draw_distance_clamp_live, 0);
    EXPECT_EQ(psx_mod_draw_distance_clamp_enabled(), 0);
    EXPECT_EQ(psx_mod_set_draw_distance_clamp(1), 1);
    EXPECT_EQ(psx_draw_distance_set_clamp_sites(sites.data(), 0), 0);
    EXPECT_EQ(g_psx_draw_distance_clamp_live, 0) << "requested, but no site";
    EXPECT_EQ(psx_mod_set_draw_distance_clamp(1), 0);
}

}  // namespace
