// The memory map run as guest code: RAM mirrors in 2 and 8 MiB, open-bus
// values, the scratchpad, the cache control register and isolated-cache
// stores, each checked against both builds (gcc and tcc) of the same
// translation; narrow stores to the I/O registers and expansion region 2
// also untranslated, through the interpreter.
#include <gtest/gtest.h>

#include "runtime/core/psx_memory.h"
#include "tests/harness/guest_harness.h"

using guest::Machine;

// Both fixtures are parameterised only by the variant name handed to Machine with the guest
// program's name. A test runs the program to completion, requires 0x600D in out slot 0, and only
// then compares the other slots with the values expected of the bus. RAM size and the status
// register live outside the Machine object, so the tests also check or restore them after a run.
class GuestMemory : public ::testing::TestWithParam<const char*> {};

// The lambda turns the parameter into the test's suffix, so each variant name must be unique and
// hold only letters, digits or underscores.
INSTANTIATE_TEST_SUITE_P(Compilers, GuestMemory, ::testing::Values("gcc", "tcc"),
                         [](const auto& info) { return std::string(info.param); });

TEST_P(GuestMemory, MemoryMapAsTheGuestSeesIt)
{
    Machine m("memory_map", GetParam());
    ASSERT_TRUE(m.run()) << m.error();
    ASSERT_EQ(m.out(0), 0x600Du);
    // idx is the out slot itself here. Where a store must not land, the row expects the earlier
    // contents, such as 0xAAAAAAAA in slot 17.
    struct { unsigned idx; uint32_t want; const char* what; } cases[] = {
        {1, 0xCAFEF00Du, "RAM mirror at +2 MiB (KUSEG)"},
        {2, 0xCAFEF00Du, "RAM mirror at +4 MiB (KSEG1)"},
        {3, 0xCAFEF00Du, "RAM mirror at +6 MiB (KSEG0)"},
        {4, 0x600DBEEFu, "store through a mirror"},
        {5, 0xFFFFFFFFu, "expansion region 1 word"},
        {6, 0xFFFFu, "expansion region 1 half-word"},
        {7, 0xFFu, "expansion region 1 byte"},
        {8, 0u, "past the scratchpad"},
        {9, 0u, "past the BIOS ROM"},
        {10, 0u, "above the RAM window"},
        {11, 0u, "cache control half-word"},
        {12, 0x1E988u, "cache control word"},
        {13, 0x11223344u, "scratchpad word"},
        {14, 0x55u, "scratchpad last byte"},
        {15, 0u, "RAM under the scratchpad's offset"},
        {16, 0x11223344u, "scratchpad through KSEG0"},
        {17, 0xAAAAAAAAu, "isolated store leaves RAM"},
        {18, 0u, "isolated store with the data cache leaves RAM"},
        {19, 0x5A5A5A5Au, "isolated store with the data cache reaches the scratchpad"},
        {20, 0u, "isolated store with the instruction cache leaves the scratchpad"},
        {21, 0u, "isolated store with the instruction cache leaves RAM"},
    };
    for (const auto& c : cases)
        EXPECT_EQ(m.out(c.idx), c.want) << c.what;
    // Bit 16 of the status register isolates the cache. Left set, it would keep later stores from
    // reaching RAM.
    EXPECT_EQ(memory_get_sr() & 0x10000u, 0u) << "the program left the cache isolated";
}

// The size is set the way start-up and a plugin set it before boot: a
// request that the bus applies.
TEST_P(GuestMemory, RamMirrorsFollowTheSizeInEffect)
{
    struct Want {
        bool eight;
        uint32_t banks[4], half, byte, top;
    };
    // At 2 MiB the four banks are one memory, so the last value stored, 0x44440000, reads back
    // from each. At 8 MiB each keeps its own, and the store to the window's last word no longer
    // shows at the top of the first 2 MiB.
    const Want sizes[] = {
        {false, {0x44440000u, 0x44440000u, 0x44440000u, 0x44440000u}, 0x4444u, 0x44u, 0x5555AAAAu},
        {true, {0x11110000u, 0x22220000u, 0x33330000u, 0x44440000u}, 0x2222u, 0x33u, 0u},
    };
    for (const Want& w : sizes) {
        SCOPED_TRACE(w.eight ? "8 MiB" : "2 MiB");
        psx_mod_set_main_ram_8mb(w.eight);
        psx_ram_apply_size_request();
        EXPECT_EQ(psx_ram_8mb_active(), w.eight ? 1 : 0);
        EXPECT_EQ(memory_get_ram_bytes(), w.eight ? 0x800000u : 0x200000u);
        Machine m("ram_size", GetParam());
        const bool ran = m.run();
        // The default size comes back before any ASSERT, which would return early and leave this
        // size to later tests.
        psx_ram_reset_size_request();
        psx_ram_apply_size_request();
        ASSERT_TRUE(ran) << m.error();
        ASSERT_EQ(m.out(0), 0x600Du);
        for (unsigned b = 0; b < 4; b++)
            EXPECT_EQ(m.out(1 + b), w.banks[b]) << "bank " << b;
        EXPECT_EQ(m.out(5), w.half) << "half-word of bank 1";
        EXPECT_EQ(m.out(6), w.byte) << "byte of bank 2";
        EXPECT_EQ(m.out(7), w.top) << "top of the first 2 MiB after a store to the window's last word";
    }
    EXPECT_EQ(psx_ram_8mb_active(), 0);
}

class GuestIoBus : public ::testing::TestWithParam<const char*> {};

INSTANTIATE_TEST_SUITE_P(Variants, GuestIoBus, ::testing::Values("gcc", "tcc", guest::k_interp),
                         [](const auto& info) { return std::string(info.param); });

// The stores' register is 0x12345678 throughout.
TEST_P(GuestIoBus, NarrowStoresWriteTheWholeRegisterOnTheBusAndExpansionTwoReadsAllOnes)
{
    Machine m("io_bus", GetParam());
    ASSERT_TRUE(m.run()) << m.error();
    ASSERT_EQ(m.out(0), 0x600Du);
    // The bus sees the register shifted to the byte address: 0x12345678 stored at +3 gives
    // 0x78000000, and at +0 I_MASK keeps the low 11 bits, 0x678. For I_STAT the shift puts a zero
    // in bit 3, which acknowledges that line.
    struct { unsigned idx; uint32_t want; const char* what; } cases[] = {
        {0, 0x678u, "I_MASK after a byte store"},
        {1, 0u, "I_MASK after a store to its upper half"},
        {2, 0u, "I_STAT line 3 after a byte of ones at +1"},
        {3, 0u, "I_STAT line 3 after a half-word of ones at +2"},
        {4, 8u, "I_STAT line 3 after a byte of ones at +0"},
        {5, 0x56780000u, "DMA BCR after a half-word store at +2"},
        {6, 0x12345678u, "DMA BCR after a byte store at +0"},
        {7, 0x78000000u, "DMA BCR after a byte store at +3"},
        {8, 0x5678u, "root counter target after a byte store"},
        {9, 0u, "root counter target after a store to its word's upper half"},
        {10, 0x5678u, "SIO mode after a byte store"},
        {11, 0xFFFFFFFFu, "expansion region 2 word"},
        {12, 0xFFFFu, "expansion region 2 half-word"},
        {13, 0xFFu, "the TTY port read"},
        {14, 0xFFu, "expansion region 2 last byte"},
    };
    // Here idx counts from 0: the small function's results fill slots 1 to 15, the big one's 21 to
    // 35.
    for (const auto& c : cases) {
        EXPECT_EQ(m.out(1 + c.idx), c.want) << c.what << " (the small function)";
        EXPECT_EQ(m.out(21 + c.idx), c.want) << c.what << " (the big one, whose translated stores are out of line)";
    }
}
