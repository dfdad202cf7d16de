// The fast form of translated code (direct entries between game functions,
// block-end checks skipped where they would find nothing) against the exact
// form it replaces (every call, return and jump through the dispatcher,
// every check made, every block's steps one by one): the benchmark's
// kernels, a program of blocks that leave main RAM mid-block, one of calls
// of small functions made in place and the demo's first 300 frames, each
// run both ways from power-on, end on the same cycle with the same
// registers and the same RAM.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <string>
#include <vector>

#include "runtime/core/psx_dirty_ram.h"
#include "runtime/core/psx_interrupts.h"
#include "runtime/core/psx_memory.h"
#include "runtime/core/psx_timing.h"
#include "tests/harness/disc_run.h"
#include "tests/harness/guest_harness.h"

namespace {

struct End {
    uint64_t cycles = 0;
    CPUState cpu{};
    std::vector<uint8_t> ram;
};

// The registers a run leaves (the callbacks are host pointers, not state).
void expect_same_registers(const CPUState& fast, const CPUState& exact)
{
    EXPECT_EQ(0, std::memcmp(fast.gpr, exact.gpr, sizeof fast.gpr));
    EXPECT_EQ(fast.pc, exact.pc);
    EXPECT_EQ(fast.hi, exact.hi);
    EXPECT_EQ(fast.lo, exact.lo);
    EXPECT_EQ(0, std::memcmp(fast.cop0, exact.cop0, sizeof fast.cop0));
    EXPECT_EQ(0, std::memcmp(fast.gte_data, exact.gte_data, sizeof fast.gte_data));
    EXPECT_EQ(0, std::memcmp(fast.gte_ctrl, exact.gte_ctrl, sizeof fast.gte_ctrl));
    EXPECT_EQ(fast.muldiv_ready, exact.muldiv_ready);
    EXPECT_EQ(fast.gte_ready, exact.gte_ready);
    EXPECT_EQ(0, std::memcmp(fast.load_countdown, exact.load_countdown, sizeof fast.load_countdown));
    EXPECT_EQ(fast.stall_index, exact.stall_index);
    EXPECT_EQ(fast.last_retired, exact.last_retired);
    EXPECT_EQ(fast.inflight_target, exact.inflight_target);
    EXPECT_EQ(fast.inflight_latency, exact.inflight_latency);
}

void expect_same_ram(const std::vector<uint8_t>& fast, const std::vector<uint8_t>& exact)
{
    ASSERT_EQ(fast.size(), exact.size());
    size_t first = 0;
    while (first < fast.size() && fast[first] == exact[first])
        first++;
    EXPECT_EQ(first, fast.size()) << "RAM differs first at offset 0x" << std::hex << first;
}

struct FormGuard {
    explicit FormGuard(int fast) { g_psx_fast_form = fast; }
    ~FormGuard() { g_psx_fast_form = 1; }
};

End end_of(const guest::BiosMachine& m)
{
    End e;
    e.cycles = psx_get_cycle_count();
    e.cpu = m.ctx;
    e.ram.assign(g_psx_ram, g_psx_ram + g_psx_ram_size);
    return e;
}

// The benchmark program with kernel `kernel` chosen (0 the mix, 1 calls, 2
// the switch in a loop).
End run_bench(const char* variant, uint32_t kernel, int fast)
{
    FormGuard form(fast);
    guest::BiosMachine m("bench_cpu", "bench_cpu", variant);
    std::memcpy(g_psx_ram + ((0x801F0000u + 8) & g_psx_ram_mask), &kernel, 4);
    m.run();
    return end_of(m);
}

struct BenchCase {
    const char* variant;
    uint32_t kernel;
};

class FastFormBench : public ::testing::TestWithParam<BenchCase> {};

INSTANTIATE_TEST_SUITE_P(Kernels, FastFormBench,
                         ::testing::Values(BenchCase{"gcc", 0}, BenchCase{"gcc", 1}, BenchCase{"gcc", 2},
                                           BenchCase{"tcc", 0}),
                         [](const auto& info) {
                             return std::string(info.param.variant) + "_kernel" + std::to_string(info.param.kernel);
                         });

}  // namespace

TEST_P(FastFormBench, EndsOnTheSameCycleWithTheSameState)
{
    const BenchCase& c = GetParam();
    const End exact = run_bench(c.variant, c.kernel, 0);
    const End fast = run_bench(c.variant, c.kernel, 1);
    EXPECT_GT(exact.cycles, 1000000u) << "the kernel ran";
    EXPECT_EQ(fast.cycles, exact.cycles);
    expect_same_registers(fast.cpu, exact.cpu);
    expect_same_ram(fast.ram, exact.ram);
}

// tcc compiles the helpers translated code calls as forms of its own; the
// gcc build, which makes them inline from the functions, is the reference.
// Each kernel, in each form, ends on the same cycle with the same state.
class TccBuild : public ::testing::TestWithParam<BenchCase> {};

INSTANTIATE_TEST_SUITE_P(Kernels, TccBuild,
                         ::testing::Values(BenchCase{"exact", 0}, BenchCase{"exact", 1}, BenchCase{"exact", 2},
                                           BenchCase{"fast", 0}, BenchCase{"fast", 1}, BenchCase{"fast", 2}),
                         [](const auto& info) {
                             return std::string(info.param.variant) + "_kernel" + std::to_string(info.param.kernel);
                         });

TEST_P(TccBuild, EndsOnTheSameCycleWithTheSameStateAsTheGccBuild)
{
    const BenchCase& c = GetParam();
    const int fast = std::string(c.variant) == "fast";
    const End gcc = run_bench("gcc", c.kernel, fast);
    const End tcc = run_bench("tcc", c.kernel, fast);
    EXPECT_GT(gcc.cycles, 1000000u) << "the kernel ran";
    EXPECT_EQ(tcc.cycles, gcc.cycles);
    expect_same_registers(tcc.cpu, gcc.cpu);
    expect_same_ram(tcc.ram, gcc.ram);
}

// One call site whose target stores patch, put back, patch with another
// word, put back, and patch and put back before any call, each round's
// stores followed by one to a data word beside the target, the call made
// three times a round: in the fast form the site has judged its call direct
// before the patch, and must then leave it to the dispatcher, which
// interprets the patched words, and take it back once they are the image
// again; as the exact form does, to the cycle, and the tcc build as the gcc
// build does.
TEST(FastFormPatch, ACallWhoseTargetIsPatchedRunsTheWordsRamHolds)
{
    uint64_t gcc_interpreted = 0;
    for (const char* variant : {"gcc", "tcc"}) {
        End ends[2];
        uint64_t interpreted[2];
        for (int fast : {0, 1}) {
            FormGuard form(fast);
            const uint64_t before = g_dirty_ram_insns_run;
            guest::BiosMachine m("cpu_patch", "cpu_patch", variant);
            m.run();
            interpreted[fast] = g_dirty_ram_insns_run - before;
            EXPECT_EQ(m.out(0), 0x600Du) << variant << " fast " << fast;
            EXPECT_EQ(m.out(1), 3u * (1u + 100u + 1u + 200u + 1u + 1u)) << variant << " fast " << fast;
            EXPECT_EQ(m.out(2), 3u * (1u + 100u + 1u + 200u + 1u)) << variant << " fast " << fast;
            ends[fast] = end_of(m);
        }
        EXPECT_GE(interpreted[1], 18u) << variant << ": the patched calls were interpreted";
        EXPECT_EQ(interpreted[1], interpreted[0]) << variant;
        if (gcc_interpreted == 0)
            gcc_interpreted = interpreted[1];
        EXPECT_EQ(interpreted[1], gcc_interpreted) << variant << ": as many interpreted as in the gcc build";
        EXPECT_EQ(ends[1].cycles, ends[0].cycles) << variant;
        expect_same_registers(ends[1].cpu, ends[0].cpu);
        expect_same_ram(ends[1].ram, ends[0].ram);
    }
}

// Runs a guest program on our BIOS under gcc and tcc, each in both forms:
// every run answers 0x600D and ends on the exact gcc run's cycle with its
// state and its guest_out[1..n-1], which it returns.
static std::vector<uint32_t> expect_every_build_and_form_alike(const char* program, uint32_t n)
{
    End exact;
    std::vector<uint32_t> out;
    for (const char* variant : {"gcc", "tcc"}) {
        for (int fast : {0, 1}) {
            FormGuard form(fast);
            guest::BiosMachine m(program, program, variant);
            m.run();
            EXPECT_EQ(m.out(0), 0x600Du) << variant << " fast " << fast;
            const End e = end_of(m);
            if (exact.ram.empty()) {
                exact = e;
                for (uint32_t k = 0; k < n; k++)
                    out.push_back(m.out(k));
                continue;
            }
            for (uint32_t k = 1; k < n; k++)
                EXPECT_EQ(m.out(k), out[k]) << variant << " fast " << fast << " guest_out " << k;
            EXPECT_EQ(e.cycles, exact.cycles) << variant << " fast " << fast;
            expect_same_registers(e.cpu, exact.cpu);
            expect_same_ram(e.ram, exact.ram);
        }
    }
    return out;
}

// Blocks whose static form leaves for the exact form mid-block (scratchpad
// stores and loads, root counter reads whose values are the cycle they are
// made on) and blocks entered with a load in flight: gcc and tcc, each in
// both forms, end on the exact gcc form's cycle with its state and values.
TEST(FastFormQuiet, BlocksThatLeaveMainRamMidBlockEndAsTheExactFormDoes)
{
    expect_every_build_and_form_alike("cpu_quiet", 2);
}

// Copies of small functions run in place of their calls: one that moves
// its return address, a call whose delay slot moves it, one whose load is
// in flight as it returns, jumps into another function from a copy and from
// a body, with a root counter's interrupts landing inside them and around
// them. gcc and tcc, each in both forms, end on the exact gcc form's cycle
// with its state, values and interrupts.
TEST(FastFormCalls, SmallFunctionsRunInPlaceReturnAndAreInterruptedAsTheExactFormDoes)
{
    const std::vector<uint32_t> out = expect_every_build_and_form_alike("cpu_leafcall", 3);
    ASSERT_EQ(out.size(), 3u);
    EXPECT_GT(out[2], 100u) << "the counter interrupted";
}

// A loop's head, entered from other static forms past its tests, whose
// cache lines a called function and a block of the loop's own function
// evict between two rounds: gcc and tcc, each in both forms, pay its refills
// where the exact gcc form pays them and end on its cycle with its state.
TEST(FastFormChain, AHeadWhoseCacheLinesAreEvictedBetweenRoundsRefillsAsTheExactFormDoes)
{
    expect_every_build_and_form_alike("cpu_tags", 2);
}

// Loads from one base register, whose static form tests their addresses
// once, over bases in and across every region main RAM borders, with 2 and
// with 8 MiB of RAM: gcc and tcc, each in both forms, read what the exact
// gcc form reads and end on its cycle with its state.
TEST(FastFormLoads, LoadsFromOneBaseReadWhatTheExactFormReads)
{
    for (int big : {0, 1}) {
        SCOPED_TRACE(big ? "8 MiB" : "2 MiB");
        psx_mod_set_main_ram_8mb(big);
        expect_every_build_and_form_alike("cpu_pairs", 2);
        EXPECT_EQ(g_psx_ram_size, big ? PSX_RAM_SIZE_8MB : PSX_RAM_SIZE_2MB);
        psx_ram_reset_size_request();
    }
}

TEST(FastFormDemo, ThreeHundredFramesEndOnTheSameCycleWithTheSameState)
{
    const std::string disc = guest::program_dir() + "/demo.cue";
    guest::DiscRun exact, fast;
    {
        FormGuard form(0);
        exact = guest::run_disc(disc, "demo", "gcc", 300);
    }
    fast = guest::run_disc(disc, "demo", "gcc", 300);
    EXPECT_EQ(fast.frames, exact.frames);
    EXPECT_EQ(fast.cycles, exact.cycles);
    EXPECT_EQ(fast.frame.hash, exact.frame.hash);
    EXPECT_EQ(fast.tty, exact.tty);
    expect_same_registers(fast.cpu, exact.cpu);
    expect_same_ram(fast.ram, exact.ram);
}

// Program `name` (guest_out[1]: the handler leaves the line pending) run by
// gcc and tcc, each in both forms: every run ends on the exact gcc form's
// cycle with its state, its checksum and handler entries, and enters the
// handler at the same cycles and pcs.
static void expect_interrupts_taken_alike(const char* name, uint32_t min_acknowledged, uint32_t min_pending)
{
    for (uint32_t leave_pending : {0u, 1u}) {
        End exact;
        std::vector<IrqContextRecord> taken;
        uint32_t entries = 0, sum = 0;
        for (const char* variant : {"gcc", "tcc"}) {
            for (int fast : {0, 1}) {
                SCOPED_TRACE(std::string(name) + " " + variant + (fast ? " fast" : " exact") +
                             (leave_pending ? ", left pending" : ", acknowledged"));
                FormGuard form(fast);
                guest::Machine m(name, variant);
                guest::start_devices({leave_pending});
                ASSERT_TRUE(m.run_chain());
                End e;
                e.cycles = m.cycles();
                e.cpu = m.ctx;
                e.ram.assign(g_psx_ram, g_psx_ram + g_psx_ram_size);
                std::vector<IrqContextRecord> d(g_irqctx_ring, g_irqctx_ring + std::min<uint64_t>(g_irqctx_seq, PSX_IRQCTX_RING_SIZE));
                if (exact.ram.empty()) {
                    exact = e;
                    taken = d;
                    entries = m.out(2);
                    sum = m.out(3);
                    EXPECT_GT(entries, leave_pending ? min_pending : min_acknowledged);
                    EXPECT_EQ(d.size(), entries);
                    continue;
                }
                EXPECT_EQ(m.out(2), entries);
                EXPECT_EQ(m.out(3), sum);
                EXPECT_EQ(e.cycles, exact.cycles);
                ASSERT_EQ(d.size(), taken.size());
                for (size_t k = 0; k < d.size(); k++) {
                    EXPECT_EQ(d[k].cycle, taken[k].cycle) << "entry " << k;
                    EXPECT_EQ(d[k].take_pc, taken[k].take_pc) << "entry " << k;
                }
                expect_same_registers(e.cpu, exact.cpu);
                expect_same_ram(e.ram, exact.ram);
            }
        }
    }
}

// A root counter's interrupt falls due at the end of a static block that
// another static form ran into, where the interrupt test is skipped unless
// the commit serviced the devices; its handler acknowledges it, or leaves it
// pending, so that every later block end must make the check again.
TEST(FastFormChain, AnInterruptDueInsideAChainOfStaticBlocksIsTakenWhereTheExactFormTakesIt)
{
    expect_interrupts_taken_alike("cpu_chain", 50, 20);
}

// The same at the ends of table jumps and their cases: cases of one
// instruction and of several, entered quiet and with the jump's delay-slot
// load in flight, and a patched table entry that leads outside the cases
// the jump was proven to reach.
TEST(FastFormChain, TableJumpsEnterTheirCasesAndAreInterruptedAsTheExactFormDoes)
{
    expect_interrupts_taken_alike("cpu_table", 50, 20);
}

// A table jump's end that leaves part of the state it stores to the static
// forms of its cases, entered with its delay slot's load in flight, and each
// case left before its own end stores it: at a load that leaves main RAM,
// at a call, at a cache line evicted since the last round, with the
// interrupt falling due at the ends of the chain.
TEST(FastFormChain, CasesLeftBeforeTheirEndStoreTheStateTheJumpLeftThemAsTheExactFormHasIt)
{
    expect_interrupts_taken_alike("cpu_defer", 50, 20);
}

// A table jump's case patched by a store of the loop's static forms while
// the case is out of the cache, the jump having entered its cases past its
// tests in the rounds before: the case then runs the word RAM holds, as in
// the exact form.
TEST(FastFormChain, ATableJumpsCasePatchedBetweenItsEntriesRunsTheWordRamHolds)
{
    const uint64_t before = g_dirty_ram_insns_run;
    expect_interrupts_taken_alike("cpu_jpatch", 50, 20);
    EXPECT_GT(g_dirty_ram_insns_run, before) << "the patched case was interpreted";
}

// Static forms that leave the registers they write to the next form, which
// writes them before any way out of its own, unstored: that form left at a
// load outside RAM, entered with its words evicted, the head's other way a
// call, and the interrupt falling due at the chain's ends.
TEST(FastFormChain, RegistersLeftToTheNextFormAreInMemoryOnEveryWayOutOfIt)
{
    expect_interrupts_taken_alike("cpu_regs", 50, 20);
}

// Blocks that run into the next block's static form leave their cycles in
// the batch for the first commit after them: a branch's end, a byte load
// before a branch, a multiply; each block is also entered from a branch with
// the batch empty.
TEST(FastFormChain, CyclesOfBlocksThatRunIntoTheNextAreCommittedWhereTheExactFormCommitsThem)
{
    expect_interrupts_taken_alike("cpu_linear", 50, 20);
}

// Static blocks that keep the clock between them in the body's locals: a
// loop head that calls a small function run in place and goes on at its
// return, an I/O store that sets the root counter close to its target so
// that the deadline moves earlier and falls due in the blocks that run on
// after it, and a byte load's commit that may service the devices before
// its block's end.
TEST(FastFormChain, BlocksThatKeepTheClockBetweenThemCommitAndTakeInterruptsAsTheExactFormDoes)
{
    expect_interrupts_taken_alike("cpu_clock", 50, 20);
}
