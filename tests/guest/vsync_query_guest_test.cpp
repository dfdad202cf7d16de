// The VSync-query shortcut against the compiled body it stands in for: a
// guest query laid out as the shortcut knows it, called three times in
// query mode, leaves the same registers, the same RAM (its stack words
// among it) and the same cycle count run compiled and through the shortcut;
// pointer words that hold another address make the shortcut run the body.
// The gcc and the tcc build of one translation.
#include <gtest/gtest.h>

#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "runtime/core/psx_memory.h"
#include "runtime/core/psx_timing.h"
#include "runtime/core/psx_vsync_query.h"
#include "tests/harness/guest_harness.h"
#include "tests/support/vsync_query_stat.h"

namespace {

using support::vsync_query_stat;

constexpr uint32_t k_counter = 0x8009010Cu, k_gpustat_ptr = 0x80090100u, k_timer1_ptr = 0x80090104u,
                   k_timer1_cache = 0x80090108u;

struct End {
    uint64_t cycles = 0;
    CPUState cpu{};
    std::vector<uint8_t> ram;
    uint64_t calls = 0, handled = 0, layout = 0;  // the shortcut's, in this run
};

class GuestVsyncQuery : public ::testing::TestWithParam<const char*> {
protected:
    // words 0: the pointer words as the shortcut expects them.
    End run(bool shortcut, uint32_t words = 0)
    {
        m.reset();
        m = std::make_unique<guest::Machine>("vsync_query", GetParam());
        guest::start_devices({words});
        if (shortcut)
            psx_vsync_query_hle_configure(query, k_counter, k_gpustat_ptr, k_timer1_ptr, k_timer1_cache);
        End e;
        const uint64_t calls = vsync_query_stat("calls"), handled = vsync_query_stat("handled"),
                       layout = vsync_query_stat("fallback_layout");
        // The product's chain, whose game dispatch offers the query to the shortcut.
        EXPECT_TRUE(m->run_chain());
        psx_vsync_query_hle_configure(0, 0, 0, 0, 0);
        e.calls = vsync_query_stat("calls") - calls;
        e.handled = vsync_query_stat("handled") - handled;
        e.layout = vsync_query_stat("fallback_layout") - layout;
        e.cycles = psx_get_cycle_count();
        e.cpu = m->ctx;
        e.ram.assign(g_psx_ram, g_psx_ram + g_psx_ram_size);
        return e;
    }
    static void expect_same(const End& a, const End& b)
    {
        EXPECT_EQ(a.cycles, b.cycles);
        EXPECT_EQ(0, std::memcmp(a.cpu.gpr, b.cpu.gpr, sizeof a.cpu.gpr));
        EXPECT_EQ(a.cpu.pc, b.cpu.pc);
        EXPECT_EQ(0, std::memcmp(a.cpu.load_countdown, b.cpu.load_countdown, sizeof a.cpu.load_countdown));
        EXPECT_EQ(a.cpu.stall_index, b.cpu.stall_index);
        EXPECT_EQ(a.cpu.inflight_target, b.cpu.inflight_target);
        size_t first = 0;
        while (first < a.ram.size() && a.ram[first] == b.ram[first])
            first++;
        EXPECT_EQ(first, a.ram.size()) << "RAM differs first at offset 0x" << std::hex << first;
    }
    void TearDown() override { psx_vsync_query_hle_configure(0, 0, 0, 0, 0); }

    std::unique_ptr<guest::Machine> m;
    const uint32_t query = guest::elf_symbol(guest::program_dir() + "/vsync_query.elf", "query");
};

INSTANTIATE_TEST_SUITE_P(Compilers, GuestVsyncQuery, ::testing::Values("gcc", "tcc"),
                         [](const auto& info) { return std::string(info.param); });

TEST_P(GuestVsyncQuery, TheShortcutLeavesWhatTheCompiledQueryLeaves)
{
    const End compiled = run(false), shortcut = run(true);
    EXPECT_EQ(compiled.calls, 0u) << "nothing configured, nothing asked";
    EXPECT_EQ(shortcut.calls, 3u);
    EXPECT_EQ(shortcut.handled, 3u);
    EXPECT_EQ(m->out(2), 0x5678u) << "v0: the counter";
    EXPECT_EQ(m->out(3), 0x1234u) << "v1: the cache word";
    EXPECT_EQ(m->out(4), 0x11111111u) << "s0 kept";
    EXPECT_EQ(m->out(5), 0x22222222u) << "s1 kept";
    expect_same(shortcut, compiled);
}

TEST_P(GuestVsyncQuery, PointerWordsOfAnotherLayoutRunTheBody)
{
    const End compiled = run(false, 4), shortcut = run(true, 4);
    EXPECT_EQ(shortcut.handled, 0u);
    EXPECT_EQ(shortcut.layout, 3u);
    expect_same(shortcut, compiled);
}

}  // namespace
