// Every guest program, once translated and once untranslated through the
// interpreter: the same registers, scoreboard, memory, interrupt deliveries
// and cycle count at the end of the run (and after every sequence a test
// calls on its own). One table, both ways; the translation also with its
// exact forms alone (the fast form off), where every block that has a static
// form runs its words through psx_tc_exact.
#include <gtest/gtest.h>

#include <cstring>
#include <initializer_list>
#include <memory>
#include <string>
#include <vector>

#include "runtime/core/psx_dirty_dispatch.h"
#include "runtime/core/psx_interp.h"
#include "runtime/core/psx_interrupts.h"
#include "runtime/core/psx_memory.h"
#include "runtime/core/psx_timers.h"
#include "runtime/core/psx_timing.h"
#include "runtime/gpu/gpu.h"
#include "tests/harness/guest_harness.h"

using guest::Machine;

namespace {

constexpr uint32_t k_guest_out = 0x801F0000u;

// A sequence called on its own after main, by the address main published in
// guest_out[out] or by its symbol.
struct Call {
    const char* symbol;
    unsigned out;
    uint32_t a0, a1;
};

struct Case {
    const char* program;
    bool devices;                   // a boot with vblank, timers and interrupts running
    bool gpu;                       // and the GPU reset and drawing
    std::vector<uint32_t> inputs;   // guest_out[1..]
    std::vector<Call> calls;
};

struct Outcome {
    CPUState ctx{};
    uint64_t cycles = 0;
    std::vector<uint8_t> ram;
    std::vector<uint16_t> vram;
    std::vector<uint64_t> delivery_cycles;
    std::vector<uint64_t> call_cycles;
};

Outcome run(const Case& c, const char* variant)
{
    Outcome o;
    Machine m(c.program, variant);
    if (c.devices)
        guest::start_devices({});
    if (c.gpu)
        gpu_init();
    uint32_t a = k_guest_out + 4;
    for (uint32_t v : c.inputs) {
        std::memcpy(g_psx_ram + (a & g_psx_ram_mask), &v, 4);
        a += 4;
    }
    EXPECT_TRUE(m.run()) << variant << ": " << m.error();
    for (const Call& k : c.calls) {
        CPUState& x = m.ctx;
        x.gpr[4] = k.a0;
        x.gpr[5] = k.a1;
        const uint64_t before = m.cycles();
        m.call(k.symbol ? m.symbol(k.symbol) : m.out(k.out));
        o.call_cycles.push_back(m.cycles() - before);
        psx_cycle_count += 1000;   // let any unit still busy finish
    }
    o.ctx = m.ctx;
    o.cycles = m.cycles();
    o.ram.assign(g_psx_ram, g_psx_ram + PSX_RAM_SIZE_2MB);
    if (c.gpu)
        o.vram.assign(gpu_get_vram(), gpu_get_vram() + 1024 * 512);
    for (uint64_t s = 0; s < g_irqctx_seq && s < PSX_IRQCTX_RING_SIZE; s++)
        o.delivery_cycles.push_back(g_irqctx_ring[s].cycle);
    return o;
}

std::string first_ram_difference(const std::vector<uint8_t>& a, const std::vector<uint8_t>& b)
{
    for (size_t i = 0; i < a.size(); i++)
        if (a[i] != b[i]) {
            char buf[96];
            std::snprintf(buf, sizeof buf, "RAM 0x%06zX: translated 0x%02X, interpreted 0x%02X", i, a[i], b[i]);
            return buf;
        }
    return "";
}

const Case k_cases[] = {
    {"cpu_edges", false, false, {}, {}},
    {"cpu_exact", false, false, {}, {}},
    {"cpu_flow", false, false, {}, {}},
    {"cpu_switch", false, false, {}, {}},
    {"memory_map", false, false, {}, {}},
    {"hello", false, false, {}, {}},
    {"cpu_loads", false, false, {},
     {{"two_loads", 0, 0x80100000u, 0}, {"same_target", 0, 0x80100000u, 0}, {"independent_run", 0, 0x80100000u, 0},
      {"early_use", 0, 0x80100000u, 0}, {"kseg1_loads", 0, 0x80100000u, 0}}},
    {"cpu_timing", false, false, {},
     {{nullptr, 1, 0, 0}, {nullptr, 1, 0, 0}, {nullptr, 3, 0, 0}, {nullptr, 2, 0, 0}, {nullptr, 3, 0, 0},
      {nullptr, 4, 0x7FF, 3}, {nullptr, 4, 0x100000, 3}, {nullptr, 4, 0xFFFFFFFFu, 3}, {nullptr, 5, 0xFFFFFFFFu, 3},
      {nullptr, 6, 100, 7}, {nullptr, 7, 100, 7}, {nullptr, 8, 100, 7}, {nullptr, 9, 0, 0}, {nullptr, 10, 0, 0},
      {nullptr, 11, 0, 0}, {nullptr, 12, 0, 0}}},
    {"irq_vblank", true, false, {0}, {}},
    {"irq_vblank", true, false, {1}, {}},
    {"irq_noack", true, false, {}, {}},
    {"irq_nest", true, false, {}, {}},
    // counter, mode, target, interrupts wanted, cycle budget, PAL
    {"irq_timers", true, false, {2, 0x0058, 1000, 8, 400000, 0}, {}},
    {"irq_timers", true, false, {1, 0x0158, 4, 6, 400000, 1}, {}},
    {"irq_timers", true, false, {0, 0x0020, 0x1234, 4, 100000, 0}, {}},
    {"cpu_reserved", false, false, {}, {}},
    {"cpu_cop", false, false, {}, {}},
    {"ram_size", false, false, {}, {}},
    // The ordering-table and upload scenarios main publishes, then the
    // scenes drawn by the CPU port and by DMA, and the cube for four frames.
    {"gpu_dma", true, true, {},
     {{nullptr, 1, 0, 0}, {nullptr, 2, 0x01000201u, 0x00030003u}, {nullptr, 3, 0, 0}, {nullptr, 5, 0xE10007FFu, 0},
      {nullptr, 4, 0x10000000u, 0}}},
    {"gpu_draw", true, true, {}, {{nullptr, 1, 0, 0}, {nullptr, 2, 0, 0}}},
    {"gpu_cube", true, true, {4}, {}},
};

class BothWays : public ::testing::TestWithParam<Case> {};

INSTANTIATE_TEST_SUITE_P(Programs, BothWays, ::testing::ValuesIn(k_cases), [](const auto& info) {
    return std::string(info.param.program) + "_" + std::to_string(info.index);
});

// The translated run t against the interpreted one i.
void expect_equal(const Outcome& t, const Outcome& i)
{
    for (unsigned r = 1; r < 32; r++)
        EXPECT_EQ(i.ctx.gpr[r], t.ctx.gpr[r]) << "r" << r;
    EXPECT_EQ(i.ctx.hi, t.ctx.hi);
    EXPECT_EQ(i.ctx.lo, t.ctx.lo);
    for (unsigned r = 0; r < 32; r++)
        EXPECT_EQ(i.ctx.cop0[r], t.ctx.cop0[r]) << "cop0 " << r;
    EXPECT_EQ(std::memcmp(i.ctx.gte_data, t.ctx.gte_data, sizeof t.ctx.gte_data), 0);
    EXPECT_EQ(std::memcmp(i.ctx.gte_ctrl, t.ctx.gte_ctrl, sizeof t.ctx.gte_ctrl), 0);
    EXPECT_EQ(std::memcmp(i.ctx.load_countdown, t.ctx.load_countdown, sizeof t.ctx.load_countdown), 0);
    EXPECT_EQ(i.ctx.stall_index, t.ctx.stall_index);
    EXPECT_EQ(i.ctx.last_retired, t.ctx.last_retired);
    EXPECT_EQ(i.ctx.inflight_target, t.ctx.inflight_target);
    EXPECT_EQ(i.ctx.muldiv_ready, t.ctx.muldiv_ready);
    EXPECT_EQ(i.ctx.gte_ready, t.ctx.gte_ready);
    EXPECT_EQ(i.cycles, t.cycles);
    EXPECT_EQ(i.call_cycles, t.call_cycles);
    EXPECT_EQ(i.delivery_cycles, t.delivery_cycles);
    EXPECT_EQ(first_ram_difference(t.ram, i.ram), "");
    EXPECT_TRUE(i.vram == t.vram) << "VRAM differs";
}

Outcome interpreted(const Case& c)
{
    const uint64_t before = g_dirty_ram_insns_run;
    Outcome i = run(c, guest::k_interp);
    psx_video_timing_set_pal(0);
    EXPECT_GT(g_dirty_ram_insns_run, before) << "the run was interpreted";
    return i;
}

struct ExactForm {
    ExactForm() { g_psx_fast_form = 0; }
    ~ExactForm() { g_psx_fast_form = 1; }
};

TEST_P(BothWays, InterpretedRunEqualsTranslatedRun)
{
    const Outcome t = run(GetParam(), "gcc");
    expect_equal(t, interpreted(GetParam()));
}

TEST_P(BothWays, InterpretedRunEqualsTheExactFormsRun)
{
    Outcome t;
    {
        ExactForm exact;
        t = run(GetParam(), "gcc");
    }
    expect_equal(t, interpreted(GetParam()));
}

// Programs that run on our BIOS from its reset vector, their own code
// translated or interpreted (the kernel is the built-in module both ways):
// the same registers, cycle count, RAM and console text at the end.
struct BiosOutcome {
    CPUState ctx{};
    uint64_t cycles = 0;
    std::vector<uint8_t> ram;
    std::vector<std::string> tty;
};

BiosOutcome run_on_bios(const char* program, const char* variant)
{
    BiosOutcome o;
    guest::BiosMachine m(program, program, variant);
    m.run();
    EXPECT_EQ(psx_get_in_exception(), 0) << variant;
    o.ctx = m.ctx;
    o.cycles = psx_cycle_count + g_psx_cyc_batch;
    o.ram.assign(g_psx_ram, g_psx_ram + PSX_RAM_SIZE_2MB);
    o.tty = guest::tty_lines();
    return o;
}

class BothWaysOnBios : public ::testing::TestWithParam<const char*> {};

INSTANTIATE_TEST_SUITE_P(Programs, BothWaysOnBios,
                         ::testing::Values("syscall_user", "kernel_print", "kernel_lib", "kernel_heap", "kernel_events",
                                           "kernel_threads", "kernel_chains"),
                         [](const auto& info) { return std::string(info.param); });

TEST_P(BothWaysOnBios, InterpretedRunEqualsTranslatedRun)
{
    const BiosOutcome t = run_on_bios(GetParam(), "gcc");
    const uint64_t interpreted_before = g_dirty_ram_insns_run;
    const BiosOutcome i = run_on_bios(GetParam(), guest::k_interp);
    EXPECT_GT(g_dirty_ram_insns_run, interpreted_before) << "the second run was interpreted";
    for (unsigned r = 1; r < 32; r++)
        EXPECT_EQ(i.ctx.gpr[r], t.ctx.gpr[r]) << "r" << r;
    EXPECT_EQ(i.ctx.hi, t.ctx.hi);
    EXPECT_EQ(i.ctx.lo, t.ctx.lo);
    EXPECT_EQ(i.cycles, t.cycles);
    EXPECT_EQ(i.tty, t.tty);
    EXPECT_EQ(first_ram_difference(t.ram, i.ram), "");
}

}  // namespace

namespace {

// What only the interpreter does: the guest's exceptions (the game's
// translated code raises none but the reserved instruction and coprocessor
// unusable) and the load delay slot's value in kernel RAM.
TEST(GuestInterp, ExceptionsAndLoadDelaysAsTheCpuHasThem)
{
    Machine m("interp_edges", guest::k_interp);
    psx_video_timing_set_pal(0);
    interrupts_init();
    ASSERT_TRUE(m.run()) << m.error();
    ASSERT_EQ(m.out(0), 0x600Du);
    struct { unsigned idx; uint32_t want; const char* what; } cases[] = {
        {1, 0x10u, "LW: address error on load"},      {2, m.symbol("fault_lw"), "LW: EPC"},
        {3, 0x80100001u, "LW: BadVAddr"},              {4, 0x5A5Au, "LW: destination untouched"},
        {5, 0x14u, "SH: address error on store"},     {6, m.symbol("fault_sh"), "SH: EPC"},
        {7, 0x80100003u, "SH: BadVAddr"},
        {8, 0x10u, "JR: address error on fetch"},     {9, m.symbol("fault_jr"), "JR: EPC is the JR"},
        {10, 0x80020002u, "JR: BadVAddr is the target"}, {11, 0u, "JR: the delay slot did not run"},
        {12, 0x80000010u, "slot: BD and address error"}, {13, m.symbol("fault_slot"), "slot: EPC is the branch"},
        {14, 0x80100002u, "slot: BadVAddr"},           {15, 1u, "slot: the branch did not complete"},
        {16, 0x28u, "reserved instruction"},           {17, m.symbol("fault_ri"), "reserved: EPC"},
        {18, 0x1000000Cu, "reserved: the mode stack pushed"},
        {19, 0x80000000u, "ADD wraps"},                {20, 5u, "... and raises nothing"},
        {21, 1u, "the software interrupt came before the next instruction"},
        {22, 0u, "its handler cleared it"},
        {23, 0x1111u, "kernel RAM: the load's delay slot sees the old value"},
        {24, 0x2222u, "kernel RAM: the next instruction the new one"},
        {25, 0x55662222u, "kernel RAM: LWL merges into the loaded value"},
        {26, 0x2222u, "game RAM: the loaded value at once"},
        {27, 0x2222u, "game RAM: and after"},
        {28, 5u, "exceptions taken"},
    };
    for (const auto& c : cases)
        EXPECT_EQ(m.out(c.idx), c.want) << c.what;
}

}  // namespace

namespace {

// Code written above the overlay floor runs interpreted; its call into
// translated game code runs natively and the interpreted code goes on with
// the callee's v0.
TEST(GuestInterp, InterpretedCodeCallsTranslatedCodeAndGoesOnWithItsResult)
{
    Machine m("interp_calls", "gcc");
    const uint64_t interpreted = g_dirty_ram_insns_run;
    ASSERT_TRUE(m.run()) << m.error();
    EXPECT_EQ(m.out(0), 0x600Du);
    EXPECT_EQ(m.out(1), 7u * 3u + 1u + 5u);
    EXPECT_EQ(g_dirty_ram_insns_run - interpreted, 9u) << "the copy's nine words, and none of the callee's";
    EXPECT_EQ(g_mixed_depth, 0);
}

}  // namespace

namespace {

// A program that waits in a loop for vblanks, untranslated: the loop never
// leaves interpreted code, yields every million steps, and every vblank is
// still delivered to its handler.
TEST(GuestInterp, AnInterpretedWaitLoopYieldsWhileVblanksGoOn)
{
    Machine m("irq_vblank", guest::k_interp);
    guest::start_devices({0});
    const uint64_t yields = g_dirty_ram_guard_yields;
    ASSERT_TRUE(m.run()) << m.error();
    psx_video_timing_set_pal(0);
    EXPECT_EQ(m.out(2), 30u) << "handler entries";
    EXPECT_EQ(m.out(3), 30u);
    EXPECT_GT(g_dirty_ram_guard_yields, yields);
}

}  // namespace
