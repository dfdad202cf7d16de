// The translated-code contract, run as real guest code: every program is
// translated once and its translation built by gcc and by tcc; each test
// runs against both.
#include <gtest/gtest.h>

#include <cstring>
#include <iterator>
#include <string>
#include <vector>

#include "runtime/core/psx_dirty_dispatch.h"
#include "runtime/core/psx_interrupts.h"
#include "tests/harness/guest_harness.h"

using guest::Machine;

class GuestCpu : public ::testing::TestWithParam<const char*> {};

INSTANTIATE_TEST_SUITE_P(Compilers, GuestCpu, ::testing::Values("gcc", "tcc"),
                         [](const auto& info) { return std::string(info.param); });

TEST_P(GuestCpu, InstructionEdgeCases)
{
    Machine m("cpu_edges", GetParam());
    ASSERT_TRUE(m.run()) << m.error();
    EXPECT_EQ(m.out(0), 0x600Du);
    struct { unsigned idx; uint32_t want; const char* what; } cases[] = {
        {1, 0xFFFFFFFFu, "DIV 5/0 LO"},          {2, 5u, "DIV 5/0 HI"},
        {3, 1u, "DIV -5/0 LO"},                  {4, 0xFFFFFFFBu, "DIV -5/0 HI"},
        {5, 0xFFFFFFFFu, "DIVU 7/0 LO"},         {6, 7u, "DIVU 7/0 HI"},
        {7, 0x80000000u, "DIV 0x80000000/-1 LO"}, {8, 0u, "DIV 0x80000000/-1 HI"},
        {9, 0x80000000u, "ADDI 0x7FFFFFFF+1 wraps"},
        {10, 0xDD223344u, "LWL +0"}, {11, 0xCCDD3344u, "LWL +1"},
        {12, 0xBBCCDD44u, "LWL +2"}, {13, 0xAABBCCDDu, "LWL +3"},
        {14, 0xAABBCCDDu, "LWR +0"}, {15, 0x11AABBCCu, "LWR +1"},
        {16, 0x1122AABBu, "LWR +2"}, {17, 0x112233AAu, "LWR +3"},
        {18, 0x556677AAu, "SWL +0"}, {19, 0x5566AABBu, "SWL +1"},
        {20, 0x55AABBCCu, "SWL +2"}, {21, 0xAABBCCDDu, "SWL +3"},
        {22, 0xAABBCCDDu, "SWR +0"}, {23, 0xBBCCDD88u, "SWR +1"},
        {24, 0xCCDD7788u, "SWR +2"}, {25, 0xDD667788u, "SWR +3"},
        {26, 1u, "branch decided before its delay slot"},
        {27, 0x100u, "JR target read before its delay slot"},
        {28, 0u, "JAL link visible in the delay slot"},
        {29, 0xFFFFFFFFu, "MULT -3*7 HI"}, {30, 0xFFFFFFEBu, "MULT -3*7 LO"},
        {31, 0xFFFFFFFEu, "MULTU max*max HI"}, {32, 1u, "MULTU max*max LO"},
    };
    for (const auto& c : cases)
        EXPECT_EQ(m.out(c.idx), c.want) << c.what;
}

// A word outside the R3000A set raises the Reserved Instruction exception
// where it stands: EPC is the word's own address (BD clear, even in a delay
// slot), CAUSE gets ExcCode 10 with its other bits kept, the mode stack is
// pushed and execution goes on at the vector BEV selects. Nothing after the
// word runs; in a delay slot, the branch is not taken.
TEST_P(GuestCpu, AReservedWordRaisesItsExceptionInPlaceOfRunning)
{
    Machine m("cpu_reserved", GetParam());
    ASSERT_TRUE(m.run()) << m.error();
    EXPECT_EQ(m.out(0), 0x600Du);
    const struct {
        const char* name;
        uint32_t word_offset;
        uint32_t ran;
        uint32_t sr, sr_after, vector;
    } cases[] = {
        {"reserved_head", 0, 0, 0x401u, 0x404u, 0x80000080u},
        {"reserved_mid", 8, 2, 0x401u, 0x404u, 0x80000080u},
        {"reserved_slot", 8, 1, 0x401u, 0x404u, 0x80000080u},
        {"reserved_mid", 8, 2, 0x00400401u, 0x00400404u, 0xBFC00180u},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const uint32_t fn = m.symbol(c.name);
        m.ctx.pc = 0;
        m.ctx.gpr[8] = 0;
        m.ctx.gpr[31] = 0x80010000u;
        m.ctx.cop0[PSX_COP0_SR] = c.sr;
        m.ctx.cop0[PSX_COP0_CAUSE] = 0x8000037Cu;  // BD, IP bits, a stale ExcCode
        m.ctx.cop0[PSX_COP0_EPC] = 0;
        m.module.function(fn)(&m.ctx);
        EXPECT_EQ(m.ctx.pc, c.vector);
        EXPECT_EQ(m.ctx.cop0[PSX_COP0_SR], c.sr_after) << "mode stack pushed: interrupts off, kernel mode";
        EXPECT_EQ(m.ctx.cop0[PSX_COP0_EPC], fn + c.word_offset);
        EXPECT_EQ(m.ctx.cop0[PSX_COP0_CAUSE], 0x00000328u) << "ExcCode 10, BD clear, IP bits kept";
        EXPECT_EQ(m.ctx.gpr[8], c.ran) << "only what came before the word ran";
        EXPECT_EQ(m.ctx.gpr[31], 0x80010000u);
        EXPECT_EQ(g_psx_cyc_bb_defer, 0);
    }
}

// Coprocessor instructions without their usable bit raise Coprocessor
// Unusable (ExcCode 11, the coprocessor in CE; in a delay slot BD and EPC at
// the branch) and with it run, the forms with no effect doing nothing. COP0's
// own instructions need CU0 only in user mode. CU2 cleared between two GTE
// moves of one block stops the second.
TEST_P(GuestCpu, CoprocessorInstructionsNeedTheirUsableBit)
{
    Machine m("cpu_cop", GetParam());
    ASSERT_TRUE(m.run()) << m.error();
    EXPECT_EQ(m.out(0), 0x600Du);
    const struct {
        uint32_t cause;
        const char* at;
    } raised[] = {
        {0x0000002Cu, "fault_cop0_user"}, {0x0000002Cu, "fault_mtc0_user"},  {0x0000002Cu, "fault_swc0"},
        {0x1000002Cu, "fault_mfc1"},      {0x3000002Cu, "fault_lwc3"},       {0x2000002Cu, "fault_mtc2"},
        {0x2000002Cu, "fault_mfc2_after_mtc0"}, {0x9000002Cu, "fault_slot"},
    };
    ASSERT_EQ(m.out(32), std::size(raised)) << "exceptions taken";
    for (unsigned k = 0; k < std::size(raised); k++) {
        EXPECT_EQ(m.out(1 + 2 * k), raised[k].cause) << raised[k].at;
        EXPECT_EQ(m.out(2 + 2 * k), m.symbol(raised[k].at)) << raised[k].at;
    }
    EXPECT_EQ(m.out(33), 0x10000002u) << "MFC0 in user mode with CU0";
    EXPECT_EQ(m.out(34), 0x5A5Au) << "LWC0 wrote no general register";
    EXPECT_EQ(m.out(35), 0x5A5Au) << "SWC0 stored nothing";
    EXPECT_EQ(m.out(36), 0x1234u) << "MFC1 wrote nothing";
    EXPECT_EQ(m.out(37), 0x00030004u) << "the GTE move there and back";
    EXPECT_EQ(m.out(38), 1u) << "the branch did not complete";
}

// Stores to the marker words record what the clock and the batch held.
struct MarkerSnapshot {
    uint64_t count;
    uint32_t batch;
    int32_t depth;
    uint32_t pc;
    bool seen;
};
static MarkerSnapshot s_marker[4];
static CPUState* s_ctx;
static void (*s_bus_write)(uint32_t, uint32_t);

static void watching_write(uint32_t addr, uint32_t value)
{
    uint32_t phys = addr & 0x1FFFFFFFu;
    if (phys >= 0x1F0100u && phys <= 0x1F010Cu)
        s_marker[(phys - 0x1F0100u) / 4] = {psx_cycle_count, g_psx_cyc_batch, g_psx_cyc_bb_defer, s_ctx->pc, true};
    s_bus_write(addr, value);
}

// The two tests below pin how the exact form nests and leaves: every call
// leaves for the dispatcher (the fast form enters the callee itself).
struct ExactForm {
    ExactForm() { g_psx_fast_form = 0; }
    ~ExactForm() { g_psx_fast_form = 1; }
};

TEST_P(GuestCpu, FallThroughChainIsOneBatch)
{
    ExactForm exact;
    Machine m("cpu_flow", GetParam());
    std::memset(s_marker, 0, sizeof s_marker);
    s_ctx = &m.ctx;
    s_bus_write = m.ctx.write_word;
    m.ctx.write_word = watching_write;

    // Run main up to the call of chain_a, then the chain itself.
    ASSERT_TRUE(m.run()) << m.error();
    EXPECT_EQ(m.out(1), 222u);
    EXPECT_EQ(m.out(0), 222u);
    ASSERT_TRUE(s_marker[0].seen);
    ASSERT_TRUE(s_marker[2].seen && s_marker[3].seen);
    const MarkerSnapshot &before = s_marker[2], &inside = s_marker[0], &after = s_marker[3];
    // Inside chain_c, three translated functions deep, nothing of the chain
    // has reached the clock: the clock stands where main left it (its batch,
    // the jal and its slot committed), and the chain's seven instructions so
    // far are all in the batch.
    EXPECT_EQ(inside.depth, 3);
    EXPECT_EQ(inside.count, before.count + before.batch + 2);
    EXPECT_EQ(inside.batch, 7u);
    EXPECT_EQ(inside.pc, 0u) << "pc reads 0 inside a translated function";
    // Back in main, the whole chain (those seven, chain_c's jr and its slot)
    // has reached the clock in one commit; main batches afresh.
    EXPECT_EQ(after.count, inside.count + inside.batch + 2);
    EXPECT_EQ(after.batch, 2u);
    EXPECT_EQ(after.depth, 1);
    EXPECT_EQ(g_psx_cyc_bb_defer, 0);
    EXPECT_EQ(g_psx_cyc_batch, 0u);
}

TEST_P(GuestCpu, ResumeAtKnownAndUnknownAddresses)
{
    ExactForm exact;
    Machine m("cpu_flow", GetParam());
    const uint32_t resume = m.symbol("resume_point");
    PsxTranslatedFn fn = m.module.function(m.symbol("resumer"));

    // Known resume address: runs from that block only.
    m.ctx.gpr[2] = 0; m.ctx.gpr[3] = 0;
    m.ctx.gpr[29] = 0x801FFF00u;
    m.ctx.gpr[31] = 0;
    std::memset(g_psx_ram + 0x1FFF04u, 0, 4);  // saved ra reads 0
    m.ctx.pc = resume;
    fn(&m.ctx);
    EXPECT_EQ(m.ctx.gpr[3], 2u);
    EXPECT_EQ(m.ctx.gpr[2], 0u) << "the entry block must not have run";
    EXPECT_EQ(g_psx_cyc_bb_defer, 0);

    // Unknown non-zero resume address: a normal entry, which leaves at the call.
    m.ctx.gpr[2] = 0; m.ctx.gpr[3] = 0;
    m.ctx.pc = resume + 2;
    fn(&m.ctx);
    EXPECT_EQ(m.ctx.gpr[2], 1u);
    EXPECT_EQ(m.ctx.gpr[3], 0u);
    EXPECT_EQ(m.ctx.gpr[31], resume) << "the call links to the resume point";
    EXPECT_NE(m.ctx.pc, 0u);
    EXPECT_EQ(g_psx_cyc_bb_defer, 0);
}

TEST_P(GuestCpu, RegisterSectionsRoundTripAfterARun)
{
    Machine m("cpu_edges", GetParam());
    ASSERT_TRUE(m.run()) << m.error();
    uint8_t regs[PSX_CPU_SECTION_REGS_SIZE], timing[PSX_CPU_SECTION_TIMING_SIZE];
    psx_cpu_save_regs(&m.ctx, regs);
    psx_cpu_save_timing(&m.ctx, timing);
    CPUState back;
    psx_cpu_init(&back);
    ASSERT_EQ(psx_cpu_load_regs(&back, regs, sizeof regs), 0);
    ASSERT_EQ(psx_cpu_load_timing(&back, timing, sizeof timing), 0);
    EXPECT_EQ(std::memcmp(back.gpr, m.ctx.gpr, sizeof back.gpr), 0);
    EXPECT_EQ(back.hi, m.ctx.hi);
    EXPECT_EQ(back.lo, m.ctx.lo);
    EXPECT_EQ(std::memcmp(back.load_countdown, m.ctx.load_countdown, 33), 0);
    EXPECT_EQ(back.stall_index, m.ctx.stall_index);
    EXPECT_EQ(back.inflight_target, m.ctx.inflight_target);
    EXPECT_EQ(psx_cpu_load_regs(&back, regs, 520), -1);
    EXPECT_EQ(psx_cpu_load_regs(&back, regs, 528), -1);
    EXPECT_EQ(psx_cpu_load_timing(&back, timing, 47), -1);
}

// Calls one scoreboard sequence directly, with a clear scoreboard, and
// returns the cycles it cost.
static uint64_t cost_of(Machine& m, const char* name)
{
    m.ctx.gpr[4] = 0x80100000u;
    m.ctx.gpr[31] = 0;
    m.ctx.pc = 0;
    m.ctx.inflight_target = 32;
    m.ctx.stall_index = 0;
    std::memset(m.ctx.load_countdown, 0, sizeof m.ctx.load_countdown);
    uint64_t before = psx_cycle_count;
    m.module.function(m.symbol(name))(&m.ctx);
    return psx_cycle_count - before;
}

TEST_P(GuestCpu, LoadDelayScoreboardCosts)
{
    Machine m("cpu_loads", GetParam());
    struct { const char* name; uint64_t cycles; } cases[] = {
        // lw 1+8; lw 1+6; jr pays 1; the nop runs on the second load's countdown.
        {"two_loads", 17},
        // The second load retires the first into countdown 0 and costs 1+6.
        {"same_target", 17},
        // lw 1+8; the next pays 1 and retires the load (countdown 6); five and
        // jr run free; the nop pays 1.
        {"independent_run", 11},
        // lw 9; addiu 1 (retire); addu uses t0: one count, then cleared;
        // addiu, jr and nop pay 1 each.
        {"early_use", 13},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(cost_of(m, c.name), c.cycles) << c.name;
        EXPECT_EQ(g_psx_cyc_batch, 0u) << c.name;
    }
}

TEST_P(GuestCpu, Kseg1RamLoadsTakeTheFastPathWithSignAndZeroExtension)
{
    Machine m("cpu_loads", GetParam());
    const uint32_t v = 0x1234F00Du;
    std::memcpy(g_psx_ram + 0x100000, &v, 4);
    cost_of(m, "kseg1_loads");
    EXPECT_EQ(m.ctx.gpr[8], 0xFFFFF00Du);
    EXPECT_EQ(m.ctx.gpr[9], 0x0000F00Du);
    EXPECT_EQ(m.ctx.gpr[10], v);
}

// Built with jump tables: each case is entered through the dispatcher at the
// table target's resume row; the holes and out-of-range values reach the
// default.
TEST_P(GuestCpu, SwitchJumpTablesReachEveryCaseAndTheDefault)
{
    Machine m("cpu_switch", GetParam());
    ASSERT_TRUE(m.run()) << m.error();
    EXPECT_EQ(m.out(0), 0x5Cu);
    const uint32_t d0 = 0xDEFu, d3 = 0x99u;
    struct { uint32_t v, from_zero, from_three; } cases[] = {
        {0, 41, d3},          {1, 120, d3},          {2, 35, d3},
        {3, 0x72, 70},        {4, 640, 200},         {5, 296, 0xFFFFFFF6u},
        {6, 20, d3},          {7, 70, 0x5F},         {8, d0, 10240},
        {10, d0, 0x1028},     {11, d0, 5},           {12, d0, 128},
        {100, d0, d3},        {0xFFFFFFFFu, d0, d3},
    };
    const unsigned n = (unsigned)std::size(cases);
    for (unsigned k = 0; k < n; k++) {
        EXPECT_EQ(m.out(1 + k), cases[k].from_zero) << "from_zero(" << cases[k].v << ")";
        EXPECT_EQ(m.out(1 + n + k), cases[k].from_three) << "from_three(" << cases[k].v << ")";
    }
    // The switch inside a loop (guest/lib/switch_loop.h), 100 times round.
    EXPECT_EQ(m.out(1 + 2 * n), 0x92E594C5u) << "the switch inside a loop";
}

// Dispatches like Machine::run, and lists every address the module has no
// row for (the second dispatcher interprets those).
static std::vector<uint32_t> run_noting_misses(Machine& m)
{
    std::vector<uint32_t> misses;
    for (uint64_t n = 0; n < 10'000'000 && m.ctx.pc != 0; n++) {
        const GameDispatchRow* row = m.module.find(m.ctx.pc);
        if (!row) {
            misses.push_back(m.ctx.pc);
            if (!dirty_ram_dispatch(&m.ctx, m.ctx.pc, 0))
                break;
            psx_rfe_escape_check(&m.ctx);
            continue;
        }
        m.ctx.pc = row->resume;
        row->function(&m.ctx);
    }
    EXPECT_EQ(m.ctx.pc, 0u) << "the program ends";
    return misses;
}

// Functions reached only through pointer tables, handler tables, a
// structure's callback and a comparator argument, translated from the EXE
// with no seeds: whole-image discovery gives each its entry, so every
// dispatch finds its row, and nothing else becomes an entry (the jump
// table, the pointer tables, the number table and the string stay data).
// The reachable translation of the same EXE has no row for the first
// function a pointer reaches: the second dispatcher interprets it.
TEST_P(GuestCpu, CodeReachedOnlyThroughPointersIsFoundWithoutSeeds)
{
    const uint32_t want[] = {26, 14, 120, 18, 0x135, 0x6B, 4, 5, 0x97531, 0x2BC20BF7u, 197};
    for (const char* program : {"cpu_callbacks", "cpu_callbacks_reachable"}) {
        SCOPED_TRACE(program);
        Machine m(program, GetParam());
        std::vector<uint32_t> misses = run_noting_misses(m);
        EXPECT_EQ(m.out(0), 0xCBu);
        for (unsigned k = 0; k < std::size(want); k++)
            EXPECT_EQ(m.out(1 + k), want[k]) << "guest_out[" << 1 + k << "]";
        if (std::string(program) == "cpu_callbacks") {
            EXPECT_TRUE(misses.empty()) << "first miss 0x" << std::hex << misses.front();
        } else {
            ASSERT_FALSE(misses.empty());
            EXPECT_EQ(misses.front(), m.symbol("op_add")) << "reached only through s_ops";
        }
    }
    Machine m("cpu_callbacks", GetParam());
    const char* functions[] = {"_start", "memset", "memcpy", "__udivdi3", "__umoddi3", "__divdi3", "__moddi3",
                               "op_add", "op_sub", "op_mul", "op_xor", "on_start", "on_stop", "on_tick",
                               "job_double", "job_negate", "cmp_desc", "classify", "sort.constprop.0", "main"};
    for (const char* f : functions) {
        const GameDispatchRow* row = m.module.find(m.symbol(f));
        ASSERT_NE(row, nullptr) << f;
        EXPECT_EQ(row->resume, 0u) << f << " is an entry";
    }
    EXPECT_EQ(m.module.desc().function_count, std::size(functions)) << "and nothing else is";
}
