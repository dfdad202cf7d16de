// CPU traps: the SYSCALL codes, the fatal traps and their crash lines, the
// trampolines the unknown-address stop emulates, and the call-bail ledger.
#include <cstdlib>
#include <string>
#include <vector>

#include "runtime/core/psx_dirty_dispatch.h"
#include "runtime/core/psx_scheduler.h"
#include "runtime/core/psx_traps.h"
#include "tests/runtime/core/bios_double.h"
#include "tests/runtime/core/core_fixture.h"

using corefix::g_ctx;
using corefix::poke;

namespace {

// Calls the CPU trap entry points directly on a guest context and checks what each leaves in the
// registers, COP0 and the PC, or, where the trap ends the process, the exact text it prints. Guest
// code is never run as such: instruction words are written to guest memory with poke, and
// exception handlers are host functions that copy COP0 into file statics for the test to compare.
// The fatal cases reach the context through g_ctx inside the crash macros, while the others use
// the fixture's ctx.
constexpr uint32_t kT1 = 9, kT2 = 10, kV0 = 2, kV1 = 3, kA0 = 4, kS0 = 16;

class Traps : public corefix::Machine {};

TEST_F(Traps, CriticalSectionsToggleIecAndReportTheOldState)
{
    // SR bit 0 is the current interrupt enable. Code 1 clears it, 0x401 to 0x400, and returns 1
    // because it was set; the repeated call finds it clear and returns 0. Code 2 sets it again.
    // Bit 10 must survive all three calls.
    ctx.cop0[PSX_COP0_SR] = 0x401u;
    ctx.gpr[kA0] = 1;
    EXPECT_EQ(psx_syscall(&ctx, 0), 0);
    EXPECT_EQ(ctx.cop0[PSX_COP0_SR], 0x400u);
    EXPECT_EQ(ctx.gpr[kV0], 1u);
    EXPECT_EQ(ctx.pc, 0u);
    EXPECT_EQ(psx_syscall(&ctx, 0), 0);
    EXPECT_EQ(ctx.gpr[kV0], 0u) << "already inside";
    ctx.gpr[kA0] = 2;
    EXPECT_EQ(psx_syscall(&ctx, 0), 0);
    EXPECT_EQ(ctx.cop0[PSX_COP0_SR], 0x401u);
}

// Handlers are plain functions with no way to capture, so what they saw goes through these
// statics.
uint32_t s_handler_epc = 0, s_handler_cause = 0, s_handler_sr = 0, s_handler_at = 0;
// Each instantiation records its own vector address, which tells the test which of the two vectors
// was taken.
template <uint32_t At>
void handler(CPUState* ctx)
{
    s_handler_at = At;
    s_handler_epc = ctx->cop0[PSX_COP0_EPC];
    s_handler_cause = ctx->cop0[PSX_COP0_CAUSE];
    s_handler_sr = ctx->cop0[PSX_COP0_SR];
    ctx->pc = ctx->cop0[PSX_COP0_EPC] + 4;  // a handler's return past the SYSCALL
}

TEST_F(Traps, OtherSyscallsRaiseTheExceptionThroughTheVector)
{
    // The table is keyed by physical address, the handlers by virtual: 0x80000080 and 0xBFC00180
    // masked with 0x1FFFFFFF give the two keys.
    biosdouble::install({{0x00000080u, handler<0x80000080u>}, {0x1FC00180u, handler<0xBFC00180u>}});
    poke(0x80000080u, 0x3C1A0000u);  // any handler code
    // The second value adds bit 22 (BEV), which moves the vector from RAM to the ROM one. Both
    // have 0x05 in the low six bits, so the same mode stack is pushed.
    for (uint32_t sr : {0x00000405u, 0x00400405u}) {
        ctx.cop0[PSX_COP0_SR] = sr;
        // All five ExcCode bits (0x7C) start set, so the new code has to replace the old one and
        // not be ORed in: 8 << 2 is 0x20, and with bit 10 kept the result is 0x420.
        ctx.cop0[PSX_COP0_CAUSE] = 0x0000047Cu;
        ctx.gpr[kA0] = 4;
        ctx.pc = 0xBFC01234u;
        // Cleared on each pass, so a pass in which no handler runs shows 0 and not the previous
        // vector.
        s_handler_at = 0;
        EXPECT_EQ(psx_syscall(&ctx, 0), 0) << "back past the SYSCALL: the caller's block goes on";
        EXPECT_EQ(ctx.pc, 0u);
        EXPECT_EQ(s_handler_at, (sr & 0x400000u) ? 0xBFC00180u : 0x80000080u);
        EXPECT_EQ(s_handler_epc, 0xBFC01234u);
        EXPECT_EQ(s_handler_cause, 0x00000420u) << "ExcCode 8, other bits kept";
        // The three enable/mode pairs move up by one pair: 0x05 << 2 = 0x14, with interrupts off
        // and kernel mode in the lowest pair.
        EXPECT_EQ(s_handler_sr, (sr & ~0x3Fu) | 0x14u) << "mode stack pushed";
    }
}

// ---- fatal traps ------------------------------------------------------------------------------

TEST_F(Traps, FatalTrapsWriteTheirLine)
{
    ctx.pc = 0xBFC01234u;
    EXPECT_CRASH_LINE(
        {
            g_ctx->gpr[kA0] = 4;
            psx_syscall(g_ctx, 0);
        },
        "SYSCALL 4 with no handler @ PC=0xBFC01234\n");
    // The break trap prints the PC it is passed, not ctx.pc; the overflow trap takes no PC and
    // prints ctx.pc.
    EXPECT_CRASH_LINE(psx_break(g_ctx, 0x12345u, 0x80012348u), "BREAK @ PC=0x80012348, code=0x12345\n");
    EXPECT_CRASH_LINE(psx_arith_overflow(g_ctx), "OVERFLOW @ PC=0xBFC01234\n");
}

TEST_F(Traps, AnAddressErrorReportsTheRegistersAndTheCallbackTable)
{
    for (uint32_t i = 0; i < 11; i++)
        poke(0x800DFEE0u + 4 * i, 0x80040000u + i);
    // This word comes straight after the table: eleven words from 0x800DFEE0 end at 0x800DFF08.
    // The report prints it as the mask.
    poke(0x800DFF0Cu, 0xABCD);
    ctx.gpr[31] = 0x80011111u;
    // Most registers here hold their own number, so a report that reads the wrong one shows it: t9
    // is register 25 and prints 0x19.
    ctx.gpr[kV0] = 2;
    ctx.gpr[kA0] = 4;
    ctx.gpr[25] = 25;
    ctx.gpr[kS0] = 16;
    ctx.gpr[17] = 17;
    ctx.gpr[18] = 18;
    std::string want =
        "ADEL: addr=0x80012347 PC=0xBFC05555 ra=0x80011111 v0=0x00000002 a0=0x00000004 t9=0x00000019 (hit #1)\n"
        "  Callback table at 0x800DFEE0:";
    for (int i = 0; i < 11; i++) {
        char part[32];
        std::snprintf(part, sizeof part, " [%d]=0x%08X", i, 0x80040000u + i);
        want += part;
    }
    want += "\n  Mask=0x0000ABCD s0=0x00000010 s1=0x00000011 s2=0x00000012\n";
    EXPECT_CRASH_LINE(psx_unaligned_access(g_ctx, 0x80012347u, 0xBFC05555u), want);
}

TEST_F(Traps, AMisalignedTargetNeverReachesThePatternsAndStopsWithTheReport)
{
    // The target's words would be a valid jr: misalignment is tested first.
    poke(0x80012344u, 0x03E00008u);
    // Gives the scan for the misaligned value one hit, while the aligned form 0x80012344 is stored
    // nowhere and must be reported as not found.
    poke(0x80000100u, 0x80012346u);
    ctx.pc = 0x1111u;
    ctx.gpr[31] = 0x3131u;
    ctx.cop0[PSX_COP0_SR] = 0x401u;
    const std::string want =
        "DISPATCH FATAL: misaligned target 0x80012346\n"
        "  aligned form: 0x80012344\n"
        "  physical:     0x00012346\n"
        "  cpu->pc:      0x00001111\n"
        "  $ra:          0x00003131\n"
        "  $t9:          0x00000000\n"
        "  $v0:          0x00000000\n"
        "  $a0:          0x00000000\n"
        "  $a1:          0x00000000\n"
        "  $a2:          0x00000000\n"
        "  $a3:          0x00000000\n"
        "  COP0_EPC:     0x00000000\n"
        "  COP0_SR:      0x00000401\n"
        "  COP0_Cause:   0x00000000\n"
        "\n  dispatch_tail (last 0 of 0):\n"
        "\n  RAM scan for 0x80012346:\n"
        "    RAM[0x80000100] = 0x80012346\n"
        "\n  RAM scan for 0x80012344:\n"
        "    (not found in live PSX RAM)\n"
        "\n";
    EXPECT_CRASH_LINE(psx_unknown_dispatch(g_ctx, 0x80012346u, 0x12346u), want);
}

// ---- the unknown-address stop ---------------------------------------------------------------

struct Pattern {
    const char* what;
    // At most eight words; the test pads the rest of its eight-word window.
    std::vector<uint32_t> words;
    uint32_t want_pc;
};

TEST_F(Traps, TrampolinePatternsAreFollowed)
{
    constexpr uint32_t at = 0x80020000u;
    // The index for the jump table cases: 2 << 2 = 8 is added to the base 0x80030000, so the
    // target is loaded from 0x80030008.
    ctx.gpr[kA0] = 2;
    ctx.gpr[kT2] = 0x12345678u;
    poke(0x80030008u, 0xBFC0AAA0u);  // jump table entry 2
    // The words are real MIPS encodings. The j keeps the top four bits of its own address: 0x12345
    // << 2 = 0x48D14 gives 0x80048D14. The addiu sign-extends its half: 0xBFC10000 - 0x10 =
    // 0xBFC0FFF0, where an ori would give 0xBFC1FFF0. The stub loads 0xB0 into t2 itself, so the
    // 0x12345678 set above must not be used.
    const Pattern cases[] = {
        {"jr t2", {0x01400008u}, 0x12345678u},
        {"A0/B0/C0 call stub", {0x240A00B0u, 0x01400008u, 0x2409003Du}, 0xB0u},
        {"j", {0x08012345u}, 0x80048D14u},
        {"lui/ori/jr", {0x3C02BFC0u, 0x34421234u, 0x00400008u}, 0xBFC01234u},
        {"lui/addiu/jr, negative low half", {0x3C02BFC1u, 0x2442FFF0u, 0x00400008u}, 0xBFC0FFF0u},
        {"jump table with a nop",
         {0x3C028003u, 0x24420000u, 0x00041880u, 0x00431021u, 0x8C420000u, 0x00000000u, 0x00400008u},
         0xBFC0AAA0u},
        {"jump table", {0x3C028003u, 0x24420000u, 0x00041880u, 0x00431021u, 0x8C420000u, 0x00400008u},
         0xBFC0AAA0u},
    };
    for (const Pattern& p : cases) {
        // Padding with 0xFFFFFFFF wipes what a longer earlier case left behind, so each match
        // rests on its own words.
        for (size_t i = 0; i < 8; i++)
            poke(at + 4 * static_cast<uint32_t>(i), i < p.words.size() ? p.words[i] : 0xFFFFFFFFu);
        ctx.gpr[kT1] = 0;
        ctx.pc = 0;
        psx_unknown_dispatch(&ctx, at, at & 0x1FFFFFFFu);
        EXPECT_EQ(ctx.pc, p.want_pc) << p.what;
        // The stub's word after the jr is addiu t1, zero, 0x3D. It sits in the delay slot, so it
        // must take effect although the jump is already decided.
        EXPECT_EQ(ctx.gpr[kT1], std::string(p.what) == "A0/B0/C0 call stub" ? 0x3Du : 0u) << p.what;
        EXPECT_EQ(ctx.gpr[kV0], 0u) << p.what << ": only the stub's delay slot writes a register";
        EXPECT_EQ(ctx.gpr[kV1], 0u) << p.what;
    }
}

TEST_F(Traps, TheSentinelZeroAndTheQuietKeyEndOrResumeWithoutAReport)
{
    ctx.pc = 0x1234u;
    psx_unknown_dispatch(&ctx, 0, 0);
    EXPECT_EQ(ctx.pc, 0u);
    // The same reason that a survived unknown dispatch leaves, as the last check of the fail-fast
    // test shows.
    EXPECT_EQ(g_pc0_reason, 4u);

    ctx.pc = 0x1234u;
    psx_unknown_dispatch(&ctx, 0x80000E10u, 0xE10u);
    EXPECT_EQ(ctx.pc, 0u);

    // Outside a handler the sentinel resumes where the interpreter saw RFE.
    g_async_rfe_resume_pc = 0x80012000u;
    // The counter is compared with its value before the call, so earlier resumes do not matter.
    const uint64_t fired = g_async_rfe_fire_count;
    psx_unknown_dispatch(&ctx, 0x80000048u, 0x48u);
    EXPECT_EQ(ctx.pc, 0x80012000u);
    EXPECT_EQ(g_async_rfe_fire_count, fired + 1);
    g_async_rfe_resume_pc = 0;
}

TEST_F(Traps, AnUnrecognisedTargetFailsFastByDefault)
{
    // This word matches none of the trampoline patterns, so the dispatch has nothing to follow.
    poke(0x80020000u, 0xFFFFFFFFu);
    ctx.gpr[31] = 0x80011110u;
    ctx.gpr[kA0] = 0xA0;
    ctx.gpr[5] = 0xA1;
    EXPECT_CRASH_LINE(psx_unknown_dispatch(g_ctx, 0x80020000u, 0x20000u),
                      "FAIL-FAST unknown dispatch: addr=0x80020000 phys=0x00020000 ra=0x80011110 a0=0x000000A0 "
                      "a1=0x000000A1 \xE2\x80\x94 see psx_last_run_report.json\n(recompiler discovery gap: if addr "
                      "is BIOS ROM, seed it \xE2\x80\x94 recompiler/seeds/ \xE2\x80\x94 and regen; "
                      "PSX_FAIL_FAST_UNKNOWN_DISPATCH=0 to survive-and-log instead)\n\n");
    {
        // The report the line points to, written before the halt: its reason
        // is the stop's.
        GTEST_FLAG_SET(death_test_style, "threadsafe");
        // The child moves into this directory before the dispatch, so the report, written under a
        // relative name, lands here and the parent can read it once the child has exited.
        corefix::TempDir d(__LINE__);
        EXPECT_EXIT(
            {
                std::filesystem::current_path(d.path);
                psx_unknown_dispatch(g_ctx, 0x80020000u, 0x20000u);
            },
            ::testing::ExitedWithCode(1), "");
        std::ifstream f(d.path / "psx_last_run_report.json", std::ios::binary);
        const std::string report((std::istreambuf_iterator<char>(f)), std::istreambuf_iterator<char>());
        EXPECT_EQ(report.rfind("{\n  \"reason\": \"fail_fast_unknown_dispatch\",\n", 0), 0u) << report.substr(0, 200);
        // The size test keeps substr from throwing on an empty or one-byte report, where size - 2
        // would wrap around.
        EXPECT_EQ(report.substr(report.size() < 2 ? 0 : report.size() - 2), "}\n");
    }
    // Any value but one starting with 0 keeps it on. The switch is read once
    // per process: each child is a fresh one.
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    corefix::TempDir dir(__LINE__);
    // The exit(0) is reached only if the dispatch returns, and then fails the expected code of 1.
    EXPECT_EXIT(
        {
            std::filesystem::current_path(dir.path);
            setenv("PSX_FAIL_FAST_UNKNOWN_DISPATCH", "1", 1);
            psx_unknown_dispatch(g_ctx, 0x80020000u, 0x20000u);
            std::exit(0);
        },
        ::testing::ExitedWithCode(1), "");
    // With the switch off the dispatch must return. Code 2 marks a wrong pc or reason and stays
    // distinct from the 1 of a halt.
    EXPECT_EXIT(
        {
            setenv("PSX_FAIL_FAST_UNKNOWN_DISPATCH", "0", 1);
            psx_unknown_dispatch(g_ctx, 0x80020000u, 0x20000u);
            std::exit(g_ctx->pc == 0 && g_pc0_reason == 4 ? 0 : 2);
        },
        ::testing::ExitedWithCode(0), "");
    GTEST_FLAG_SET(death_test_style, "fast");
}

// ---- the bail ledger -----------------------------------------------------------------------

TEST_F(Traps, TheBailLedgerCountsPerSiteAndAFullProbeWindowFallsBackToTheHomeSlot)
{
    uint32_t ra, pc, site_sp, guest_sp, unique;
    uint64_t count;
    psx_bail_ledger_top(&ra, &pc, &site_sp, &guest_sp, &count, &unique);
    // The counts below are absolute, so the ledger has to start empty.
    EXPECT_EQ(count, 0u);
    EXPECT_EQ(unique, 0u);

    // 433 is odd, so site addresses 1024 apart share one home slot.
    for (uint32_t k = 0; k < 16; k++)
        psx_bail_record(0x100u + 1024u * k, 0x801FF000u, 0, 0x801FE000u);
    psx_bail_ledger_top(&ra, nullptr, nullptr, nullptr, &count, &unique);
    EXPECT_EQ(unique, 16u);
    EXPECT_EQ(count, 1u);

    // All sixteen slots of the probe window are taken, so this key is not stored: its count goes
    // to the home slot's entry, which rises from 1 to 2 under the address 0x100.
    psx_bail_record(0x100u + 1024u * 16, 0x801FF000u, 0, 0x801FE000u);
    psx_bail_ledger_top(&ra, &pc, &site_sp, &guest_sp, &count, &unique);
    EXPECT_EQ(unique, 16u) << "the seventeenth key found no slot";
    EXPECT_EQ(count, 2u);
    EXPECT_EQ(ra, 0x100u) << "the home slot took its count";

    // This key does find a slot of its own, and its 3 passes the home slot's 2, so it becomes the
    // top entry.
    for (int i = 0; i < 3; i++)
        psx_bail_record(0x800u, 0x801FF000u, 0x80012340u, 0x801FE000u);
    psx_bail_ledger_top(&ra, &pc, nullptr, nullptr, &count, &unique);
    EXPECT_EQ(ra, 0x800u);
    EXPECT_EQ(pc, 0x80012340u);
    EXPECT_EQ(count, 3u);
    EXPECT_EQ(unique, 17u);
    EXPECT_EQ(g_bail_first_site_ra, 0x100u) << "the first bail is latched once";
}

}  // namespace
