// The precision tracker's shadow store: how addresses find their word's
// shadow, invalidation by generation and its wrap, suppression, the writes
// that bypass the CPU hooks, and a store that cannot be allocated.
#include <sys/resource.h>

#include <cstdio>
#include <cstdlib>

#include "tests/enhance/pgxp_test.h"
#include "runtime/core/psx_dma.h"

using namespace pgxptest;

namespace {

constexpr uint32_t k_sw = 0x2B, k_lw = 0x23;

// A precise packed XY stored through a KSEG0 address by SW from t0.
void store_precise(uint32_t address)
{
    seed(8, pack(10, 20), fix(10.5), fix(20.25));
    psx_pgxp_store(nullptr, itype(k_sw, 4, 8, 0), address, pack(10, 20));
}

TEST_F(Tracking, AWordShadowIsFoundThroughEverySegmentAndRamMirror)
{
    store_precise(0x80012340u);
    for (uint32_t alias : {0x00012340u, 0x80012340u, 0xA0012340u, 0x80212340u, 0x80612342u}) {
        const Shadow s = word(alias);
        EXPECT_TRUE(s.found && s.current) << std::hex << alias;
        EXPECT_EQ(s.x, fix(10.5)) << std::hex << alias;
        EXPECT_EQ(s.y, fix(20.25)) << std::hex << alias;
    }
    // With 8 MiB in effect the word 2 MiB higher is a word of its own.
    g_psx_ram_mask = PSX_RAM_SIZE_8MB - 1u;
    EXPECT_FALSE(word(0x80212340u).current);
    EXPECT_TRUE(word(0x80012340u).current);
}

TEST_F(Tracking, ScratchpadAndModMemoriesHaveShadowsAndIoHasNone)
{
    for (uint32_t a : {0x1F800010u, 0x9F8003FCu, 0x00800000u, 0x80FFFFFCu, 0x1F000000u, 0x1F0FFFFCu}) {
        store_precise(a);
        EXPECT_TRUE(word(a).current) << std::hex << a;
    }
    EXPECT_NE(word(0x1F800010u).x, 0);
    for (uint32_t a : {0x1F801040u, 0x1F100000u, 0xBFC00000u, 0x1F7FFFFCu})
        EXPECT_FALSE(word(a).found) << std::hex << a;
}

TEST_F(Tracking, InvalidationMakesEveryShadowStaleWithItsBytesUnchanged)
{
    store_precise(0x80001000u);
    const Shadow before = word(0x80001000u);
    pgxp_invalidate_all();
    const Shadow after = word(0x80001000u);
    EXPECT_FALSE(after.current);
    EXPECT_EQ(after.x, before.x);
    EXPECT_FALSE(reg(8).current);
    // A load then finds nothing precise.
    psx_pgxp_load(nullptr, itype(k_lw, 4, 9, 0), 0x80001000u, pack(10, 20));
    EXPECT_TRUE(reg(9).current);
    EXPECT_EQ(reg(9).flags, 0u);
}

TEST_F(Tracking, TheGenerationWrapClearsEveryShadowAndRestartsAtOne)
{
    pgxp_test_set_generation(0xFFFFFFFFu);
    store_precise(0x80001000u);
    ASSERT_TRUE(word(0x80001000u).current);
    pgxp_invalidate_all();
    EXPECT_EQ(pgxp_test_generation(), 1u);
    for (const Shadow& s : {word(0x80001000u), reg(8), shadow(2, 14)}) {
        EXPECT_FALSE(s.current);
        EXPECT_EQ(s.value, 0u);
        EXPECT_EQ(s.x, 0);
        EXPECT_EQ(s.flags, 0u);
    }
}

TEST_F(Tracking, InvalidationWhileSuppressedHappensOnceAtTheLastEnd)
{
    store_precise(0x80001000u);
    const uint32_t gen = pgxp_test_generation();
    EXPECT_EQ(pgxp_suppress_begin(), 0);
    pgxp_suppress_begin();
    pgxp_invalidate_all();
    pgxp_invalidate_all();
    EXPECT_EQ(pgxp_suppress_end(), 0);
    EXPECT_EQ(pgxp_test_generation(), gen);
    EXPECT_TRUE(word(0x80001000u).current);
    // Suppressed hooks leave shadows alone.
    psx_pgxp_store(nullptr, itype(k_sw, 4, 0, 0), 0x80001000u, 0);
    EXPECT_EQ(word(0x80001000u).x, fix(10.5));
    EXPECT_EQ(pgxp_suppress_end(), 1);
    EXPECT_EQ(pgxp_test_generation(), gen + 1);
    EXPECT_FALSE(word(0x80001000u).current);
    // An unmatched end changes nothing.
    EXPECT_EQ(pgxp_suppress_end(), 0);
    EXPECT_EQ(pgxp_test_suppress_depth(), 0);
    EXPECT_EQ(pgxp_test_active(), 1);
}

// Host code and DMA reach memory past the CPU hooks; a CPU store through
// the same bus callback is followed by its hook and keeps the shadow.
TEST_F(Tracking, HostDmaAndRawWritesDropTheWordShadow)
{
    struct Case {
        const char* what;
        void (*write)(uint32_t address);
        bool dropped;
    } cases[] = {
        {"host word", [](uint32_t a) { psx_host_write_word(a, 1); }, true},
        {"host half", [](uint32_t a) { psx_host_write_half(a + 2, 1); }, true},
        {"host byte", [](uint32_t a) { psx_host_write_byte(a + 3, 1); }, true},
        {"raw word", [](uint32_t a) { psx_write_word_raw(a, 1); }, true},
        {"raw half", [](uint32_t a) { psx_write_half_raw(a, 1); }, true},
        {"raw byte", [](uint32_t a) { psx_write_byte_raw(a + 1, 1); }, true},
        {"DMA word", [](uint32_t a) {
             g_dma_exec_depth++;
             psx_write_word(a, 1);
             g_dma_exec_depth--;
         }, true},
        {"CPU word", [](uint32_t a) { psx_write_word(a, 1); }, false},
    };
    for (const Case& c : cases) {
        store_precise(0x80002000u);
        c.write(0xA0202000u);  // another alias of the same word
        EXPECT_EQ(word(0x80002000u).current, c.dropped ? 0 : 1) << c.what;
    }
}

// The shadow store cannot be had: tracking stays off and the hooks do
// nothing. Run in a process of its own, its address space capped below the
// store; exits 0 when all held.
[[noreturn]] void enable_under_a_cap()
{
    unsigned long pages = 0;
    if (std::FILE* f = std::fopen("/proc/self/statm", "r")) {
        if (std::fscanf(f, "%lu", &pages) != 1)
            pages = 0;
        std::fclose(f);
    }
    const rlim_t cap = static_cast<rlim_t>(pages) * 4096u + (64u << 20);
    const rlimit lim = {cap, cap};
    setrlimit(RLIMIT_AS, &lim);
    const int active = pgxp_set_enabled(1);
    psx_pgxp_alu(nullptr, itype(0x0F, 0, 8, 0x1234), 0x12340000u, 0, 0);
    const bool quiet = !pgxp_enabled() && !pgxp_active() && !reg(8).current;
    std::exit(active == 0 && quiet ? 0 : 1);
}

TEST(PgxpAllocation, AStoreThatCannotBeAllocatedLeavesTrackingOff)
{
#if defined(__SANITIZE_ADDRESS__)
    GTEST_SKIP() << "the sanitizer's allocator does not run under an address-space cap";
#endif
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    EXPECT_EXIT(enable_under_a_cap(), ::testing::ExitedWithCode(0), "");
    GTEST_FLAG_SET(death_test_style, "fast");
}

}  // namespace
