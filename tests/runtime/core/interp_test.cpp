// The interpreter's single step on words placed in RAM: what it refuses and
// records, where it raises the CPU's exceptions, and the pending load.
#include <gtest/gtest.h>

#include <cstring>
#include <random>

#include "runtime/core/psx_dirty_ram.h"
#include "runtime/core/psx_interp.h"
#include "tests/runtime/core/core_fixture.h"

using corefix::poke;

namespace {

class Interp : public corefix::Machine {
protected:
    void SetUp() override
    {
        corefix::Machine::SetUp();
        interp_flush_decoded();
        dirty_ram_ld_delay_discard();
        g_unsupported_seen = 0;
        ctx.cop0[PSX_COP0_SR] = 0;
    }
    // Runs the word at pc; returns the step's result.
    int step(uint32_t pc, uint32_t* next = nullptr)
    {
        uint32_t n;
        return exec_one_fetched(&ctx, pc, fetch_word(pc), next ? next : &n);
    }
};

constexpr uint32_t beq_zero(int16_t off) { return 0x10000000u | static_cast<uint16_t>(off); }
constexpr uint32_t j(uint32_t target) { return 0x08000000u | ((target >> 2) & 0x03FFFFFFu); }

TEST_F(Interp, AJumpInADelaySlotIsRefusedAndTheBranchStillCompletes)
{
    poke(0x80020000u, beq_zero(7));
    poke(0x80020004u, j(0x80030000u));
    EXPECT_EQ(step(0x80020000u), 1);
    EXPECT_EQ(ctx.pc, 0x80020020u);
    ASSERT_EQ(g_unsupported_seen, 1);
    EXPECT_EQ(g_unsupported_pc, 0x80020004u);
    EXPECT_EQ(g_unsupported_insn, j(0x80030000u));
    EXPECT_STREQ(g_unsupported_reason, "control-transfer in delay slot");
}

TEST_F(Interp, UndefinedWordsRaiseTheReservedInstructionException)
{
    // SPECIAL 0x0F and 0x3F, a REGIMM rt of 2, primary 0x27.
    for (uint32_t w : {0x0000000Fu, 0x0000003Fu, 0x04020000u, 0x9C000000u}) {
        ctx.cop0[PSX_COP0_SR] = 0x401u;
        ctx.cop0[PSX_COP0_CAUSE] = 0x80000400u;
        poke(0x80020000u, w);
        EXPECT_EQ(step(0x80020000u), 1) << std::hex << w;
        EXPECT_EQ(ctx.pc, 0x80000080u);
        EXPECT_EQ(ctx.cop0[PSX_COP0_EPC], 0x80020000u);
        EXPECT_EQ(ctx.cop0[PSX_COP0_CAUSE], 0x428u) << "code 10, BD clear, IP kept";
        EXPECT_EQ(ctx.cop0[PSX_COP0_SR], 0x404u);
        EXPECT_EQ(g_unsupported_seen, 0) << "a guest exception, no refusal";
    }
    ctx.cop0[PSX_COP0_SR] = 0x400000u;
    EXPECT_EQ(step(0x80020000u), 1);
    EXPECT_EQ(ctx.pc, 0xBFC00180u) << "with BEV set";
}

// Every coprocessor instruction needs its SR usable bit, except coprocessor
// 0's own instructions in kernel mode; its loads and stores need CU0 even
// there. An unusable one raises exception 11 with the coprocessor in CE.
TEST_F(Interp, CoprocessorInstructionsRaiseCoprocessorUnusableWithoutTheirUsableBit)
{
    constexpr uint32_t k_kernel = 0x401u, k_user = 0x403u;
    const struct {
        uint32_t word, sr;
        int unusable;  // the coprocessor named in CE, -1 for none raised
        const char* what;
    } cases[] = {
        {0x40406000u, k_kernel, -1, "CFC0 in kernel mode"},
        {0x43E00000u, k_kernel, -1, "COP0 0x1F in kernel mode"},
        {0x40406000u, k_user, 0, "CFC0 in user mode"},
        {0x40406000u, k_user | 0x10000000u, -1, "CFC0 in user mode with CU0"},
        {0xE0010000u, k_kernel, 0, "SWC0 without CU0"},
        {0xE0010000u, k_kernel | 0x10000000u, -1, "SWC0 with CU0"},
        {0x44000000u, k_kernel, 1, "COP1 without CU1"},
        {0x44000000u, k_kernel | 0x20000000u, -1, "COP1 with CU1"},
        {0x48010800u, k_kernel, 2, "MFC2 without CU2"},
        {0xE8010000u, k_kernel, 2, "SWC2 without CU2"},
        {0x48010800u, k_kernel | 0x40000000u, -1, "MFC2 with CU2"},
        {0x4BE00000u, k_kernel | 0x40000000u, -1, "an unknown GTE command with CU2"},
        {0x4C000000u, k_kernel, 3, "COP3 without CU3"},
        {0xEC010000u, k_kernel | 0x80000000u, -1, "SWC3 with CU3"},
    };
    for (const auto& c : cases) {
        ctx.cop0[PSX_COP0_SR] = c.sr;
        ctx.cop0[PSX_COP0_CAUSE] = 0x30000400u;
        ctx.pc = 0;
        poke(0x80020000u, c.word);
        uint32_t next = 0;
        const int st = step(0x80020000u, &next);
        if (c.unusable < 0) {
            EXPECT_EQ(st, 0) << c.what;
            EXPECT_EQ(ctx.cop0[PSX_COP0_CAUSE], 0x30000400u) << c.what;
            continue;
        }
        EXPECT_EQ(st, 1) << c.what;
        EXPECT_EQ(ctx.pc, 0x80000080u) << c.what;
        EXPECT_EQ(ctx.cop0[PSX_COP0_EPC], 0x80020000u) << c.what;
        EXPECT_EQ(ctx.cop0[PSX_COP0_CAUSE], 0x42Cu | uint32_t(c.unusable) << 28) << c.what;
        EXPECT_EQ(ctx.cop0[PSX_COP0_SR], (c.sr & ~0x3Fu) | ((c.sr & 0xFu) << 2)) << c.what;
    }
}

TEST_F(Interp, AMisalignedJrTargetFaultsBeforeItsDelaySlot)
{
    ctx.gpr[8] = 0x80030002u;             // t0
    poke(0x80020000u, 0x01000008u);       // jr t0
    poke(0x80020004u, 0x24090001u);       // addiu t1, zero, 1
    ctx.cop0[PSX_COP0_SR] = 0x400000u;
    EXPECT_EQ(step(0x80020000u), 1);
    EXPECT_EQ(ctx.pc, 0xBFC00180u);
    EXPECT_EQ(ctx.cop0[8], 0x80030002u);
    EXPECT_EQ(ctx.cop0[PSX_COP0_EPC], 0x80020000u);
    EXPECT_EQ((ctx.cop0[PSX_COP0_CAUSE] >> 2) & 31u, 4u);
    EXPECT_EQ(ctx.gpr[9], 0u);
}

TEST_F(Interp, KernelLoadsWaitOutTheirDelaySlotUnlessNothingChanges)
{
    poke(0x80100000u, 0x2222u);
    ctx.gpr[4] = 0x80100000u;             // a0
    poke(0x00008000u, 0x8C880000u);       // lw t0, 0(a0)
    poke(0x00008004u, 0x01004821u);       // addu t1, t0, zero
    poke(0x00008008u, 0x01005021u);       // addu t2, t0, zero
    ctx.gpr[8] = 0x1111u;
    for (uint32_t pc = 0x8000u; pc < 0x800Cu; pc += 4)
        step(pc);
    EXPECT_EQ(ctx.gpr[9], 0x1111u);
    EXPECT_EQ(ctx.gpr[10], 0x2222u);
    EXPECT_EQ(interp_ld_delay_pending(), 0);

    // The register already held the value: nothing waits.
    step(0x8000u);
    EXPECT_EQ(interp_ld_delay_pending(), 0);
    // A checkpoint keeps a waiting load and gives it back.
    ctx.gpr[8] = 0;
    step(0x8000u);
    InterpLoadDelayState saved;
    dirty_ram_ld_delay_save(&saved);
    EXPECT_EQ(saved.armed, 1u);
    EXPECT_EQ(saved.rt, 8u);
    EXPECT_EQ(saved.value, 0x2222u);
    dirty_ram_ld_delay_discard();
    dirty_ram_ld_delay_restore(&saved);
    dirty_ram_ld_delay_flush(&ctx);
    EXPECT_EQ(ctx.gpr[8], 0x2222u);
}

TEST_F(Interp, FetchesNeverLeaveRamRomOrTheScratchpad)
{
    uint32_t w = 7;
    EXPECT_EQ(interp_fetch(0x1F801070u, &w), 0) << "I/O is no code";
    EXPECT_EQ(interp_fetch(0x1F000000u, &w), 0);
    EXPECT_EQ(interp_fetch(0xC0000000u, &w), 0);
    EXPECT_EQ(interp_fetch(0xBFC7FFFCu, &w), 1) << "the last ROM word, through the bus";
    EXPECT_EQ(interp_fetch(0x1F8003FCu, &w), 1) << "the scratchpad";
    poke(0x80001000u, 0xABCDu);
    EXPECT_EQ(fetch_word(0x80201000u), 0xABCDu) << "a RAM mirror";
}

}  // namespace

namespace {

// A stretch of steps taken as one equals the steps one by one, from every
// kind of scoreboard: a load in flight, countdowns running, none.
TEST(CycSteps, AStretchChargesAndCountsDownAsItsStepsOneByOne)
{
    std::mt19937 rng(1234);
    for (int trial = 0; trial < 2000; trial++) {
        CPUState a{};
        a.inflight_target = (rng() % 3 == 0) ? static_cast<uint8_t>(rng() % 32) : PSX_LOAD_NONE;
        a.inflight_latency = rng() % 8;
        a.stall_index = static_cast<uint8_t>(rng() % 32);
        a.last_retired = static_cast<uint8_t>(rng() % 33);
        for (auto& c : a.load_countdown)
            c = (rng() % 4 == 0) ? static_cast<uint8_t>(rng() % 6) : 0;
        CPUState b = a;
        uint32_t masks[12];
        const uint32_t n = rng() % 12;
        for (uint32_t i = 0; i < n; i++)
            masks[i] = rng() & rng();
        for (int32_t defer : {1, 0}) {
            g_psx_cyc_bb_defer = defer;
            g_psx_cyc_batch = g_psx_cyc_batch_limit = 0;
            psx_cycle_count = 0;
            psx_next_service_cycle = ~0ull;
            CPUState x = a, y = b;
            for (uint32_t i = 0; i < n; i++)
                psx_cyc_step(&x, masks[i]);
            const uint64_t one_by_one = psx_cycle_count + g_psx_cyc_batch;
            g_psx_cyc_batch = g_psx_cyc_batch_limit = 0;
            psx_cycle_count = 0;
            psx_cyc_steps(&y, masks, n);
            ASSERT_EQ(psx_cycle_count + g_psx_cyc_batch, one_by_one) << "trial " << trial;
            ASSERT_EQ(std::memcmp(x.load_countdown, y.load_countdown, sizeof x.load_countdown), 0) << "trial " << trial;
            ASSERT_EQ(x.stall_index, y.stall_index);
            ASSERT_EQ(x.last_retired, y.last_retired);
            ASSERT_EQ(x.inflight_target, y.inflight_target);
        }
    }
    g_psx_cyc_bb_defer = 0;
    g_psx_cyc_batch = g_psx_cyc_batch_limit = 0;
    psx_cycle_count = 0;
}

}  // namespace

// ---- a trap that runs guest code of its own ---------------------------------------------------

extern "C" int __real_psx_syscall(CPUState* ctx, uint32_t arg);
static bool s_trap_decodes = false;

// The SYSCALL handler as guest code would have it, but one that decodes
// enough other code to reuse the interpreter's whole block arena.
extern "C" int __wrap_psx_syscall(CPUState* ctx, uint32_t arg)
{
    if (!s_trap_decodes)
        return __real_psx_syscall(ctx, arg);
    interp_flush_decoded();
    CPUState other = *ctx;
    for (uint32_t a = 0x80140000u; a < 0x80140400u; a += 4)
        corefix::poke(a, 0x24840001u);   // addiu a0, a0, 1
    corefix::poke(0x80140400u, 0x03E00008u);
    corefix::poke(0x80140404u, 0);
    InterpExit ex;
    for (uint32_t pc = 0x80140000u; pc < 0x80140400u;) {
        interp_run_block(&other, pc, 0, 1000, &ex);
        pc = ex.next;
    }
    ctx->pc = 0;
    return 0;
}

namespace {

TEST_F(Interp, CodeAfterATrapThatReusedTheBlockArenaRunsAsWritten)
{
    g_overlay_region_floor = 0x98000u;
    const uint32_t code = 0x80100000u;
    poke(code, 0x0000000Cu);        // syscall
    poke(code + 4, 0x24420001u);    // addiu v0, v0, 1
    poke(code + 8, 0x24420010u);    // addiu v0, v0, 0x10
    poke(code + 12, 0x03E00008u);   // jr ra
    poke(code + 16, 0);
    ctx.gpr[2] = 0;
    ctx.gpr[31] = 0;
    s_trap_decodes = true;
    InterpExit ex;
    int kind = interp_run_block(&ctx, code, 0, 1000, &ex);
    for (int n = 0; kind == INTERP_SEQUENTIAL && n < 10; n++)
        kind = interp_run_block(&ctx, ex.next, 0, 1000, &ex);
    s_trap_decodes = false;
    EXPECT_EQ(kind, INTERP_TRANSFER);
    EXPECT_EQ(ctx.gpr[2], 0x11u) << "the two ADDIUs after the SYSCALL, once each";
    EXPECT_EQ(ctx.pc, 0u);
}

}  // namespace
