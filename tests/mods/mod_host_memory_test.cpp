// Plugin code on guest memory: stores, code words and allocations through
// the bus and the arenas; in own-view netplay a host-output plugin's entry
// hook runs on a copy of the CPU whose reads peek and whose stores, like
// the plugin's own, go nowhere, and the guest function still runs.
#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "runtime/core/psx_dirty_ram.h"
#include "runtime/core/psx_memory.h"
#include "runtime/core/psx_mod_arenas.h"
#include "tests/mods/mod_plugin_plan.h"

using namespace KestravinV4;
using namespace kv_test;

namespace {

// Plugin calls run against one known guest word, either straight from a test or from callbacks
// reached through activation and function entry, and the outcome is read back over the plain bus,
// so a dropped store shows as the old value surviving. Hooks have no return value to report with,
// so they leave what they saw in g_seen for the test to check afterwards. Activation callbacks run
// inside commit_plugins, which means netplay_view and the starting memory must be set before the
// commit.
constexpr uint32_t k_word = 0x80010000u;
// Four different bytes, so a wrong offset cannot pass: in little-endian order offsets 0 to 3 hold
// D4, C3, B2, A1.
constexpr uint32_t k_stock = 0xA1B2C3D4u;

// Restores the arenas' used sizes: they live for the process.
struct ArenaMark {
    // Read at construction, so a mark must be declared before the first allocation it is to undo.
    uint32_t mod = mod_memory_used, dma = mod_gpu_dma_memory_used;
    ~ArenaMark()
    {
        mod_memory_used = mod;
        mod_gpu_dma_memory_used = dma;
    }
};

class HostMemory : public ::testing::Test {
protected:
    void SetUp() override
    {
        drop_plugins();
        psx_write_word(k_word, k_stock);
    }
    void TearDown() override
    {
        drop_plugins();
        psx_write_word(k_word, 0);
    }
};

TEST_F(HostMemory, StoresAndAllocationsGoThroughTheBusOutsideOwnView)
{
    // 0x1EE is cut to EE and replaces C3, giving A1B2EED4; the half store then replaces the upper
    // A1B2 with 5566.
    psx_mod_write_byte(k_word + 1, 0x1EE);  // the low byte only
    psx_mod_write_half(k_word + 2, 0x5566);
    EXPECT_EQ(psx_mod_read_word(k_word), 0x5566EED4u);
    EXPECT_EQ(psx_mod_read_half(k_word + 2), 0x5566u);
    EXPECT_EQ(psx_mod_read_byte(k_word + 1), 0xEEu);
    psx_mod_write_word(k_word, 7);
    EXPECT_EQ(psx_read_word(k_word), 7u);
    EXPECT_EQ(psx_mod_host_output_scope(), 0);

    ArenaMark mark;
    const uint32_t a = psx_mod_alloc_guest_memory(64, 16);
    const uint32_t g = psx_mod_alloc_gpu_dma_memory(64, 16);
    // The masks check the window: 1 MiB from 0x9F000000 for plugin memory, 8 MiB from 0x80800000
    // for GPU DMA memory.
    EXPECT_EQ(a & 0xFFF00000u, 0x9F000000u);
    EXPECT_EQ(g & 0xFF800000u, 0x80800000u);
    EXPECT_EQ(a % 16, 0u);
    // Offset 60 is the last whole word of the 64 bytes asked for.
    psx_mod_write_word(a + 60, 0x12345678u);
    EXPECT_EQ(psx_mod_read_word(a + 60), 0x12345678u);
    EXPECT_EQ(psx_mod_alloc_guest_memory(64, 3), 0u) << "not a power of two";
}

TEST_F(HostMemory, ACodeWordIsRecordedAsRewrittenCodeUnderTheRamWordItReached)
{
    ASSERT_EQ(g_psx_ram_size, PSX_RAM_SIZE_2MB);
    dirty_ram_reset_for_boot();
    constexpr uint32_t page = 0x104000u >> PSX_DIRTY_PAGE_SHIFT;
    // One bit per page, 32 pages to a bitmap word: page / 32 picks the word, page % 32 the bit.
    const auto page_marked = [] { return (dirty_ram_bitmap[page / 32] >> (page % 32)) & 1u; };
    ASSERT_EQ(page_marked(), 0u);
    const uint32_t gen = g_dirty_ram_code_gen;
    // KSEG1, third mirror of 2 MiB: the word at RAM offset 0x104000.
    psx_mod_write_code_word(0xA0504000u, 0x24020001u);
    // Physical 0x504000 less two mirrors of 0x200000 is 0x104000, so the lowest mirror must show
    // the word.
    EXPECT_EQ(psx_read_word(0x80104000u), 0x24020001u);
    EXPECT_EQ(page_marked(), 1u);
    EXPECT_NE(g_dirty_ram_code_gen, gen);
    psx_write_word(0x80104000u, 0);
    dirty_ram_reset_for_boot();
}

// Filled in by the hooks below.
struct Seen {
    int calls = 0;
    // Starting values differ from what the test expects, here and below, so a hook that never ran
    // cannot pass the checks for 0.
    int scope = -1, finish = -1;
    uint32_t byte3 = 0, half2 = 0, mmio = 1, via_cpu = 0;
    uint32_t alloc = 1, dma_alloc = 1;
    CPUState* cpu = nullptr;
} g_seen;

// Tries both routes to memory, the plugin calls and the CPU's own function pointers, then changes
// registers, allocates and asks to finish the function. The stored values 1 to 7 differ, which
// helps tell which route leaked if the word changes.
void host_output_hook(CPUState* cpu, uint32_t)
{
    g_seen.calls++;
    g_seen.cpu = cpu;
    g_seen.scope = psx_mod_host_output_scope();
    g_seen.byte3 = psx_mod_read_byte(k_word + 3);
    g_seen.half2 = psx_mod_read_half(k_word + 2);
    g_seen.mmio = psx_mod_read_word(0x1F801070u);  // I_STAT: no peek there
    g_seen.via_cpu = cpu->read_byte(k_word + 1);
    psx_mod_write_word(k_word, 1);
    psx_mod_write_code_word(k_word, 2);
    psx_mod_write_half(k_word, 3);
    psx_mod_write_byte(k_word, 4);
    cpu->write_word(k_word, 5);
    cpu->write_half(k_word, 6);
    cpu->write_byte(k_word, 7);
    cpu->gpr[2] = 0xBAD;
    cpu->pc = 0;
    g_seen.alloc = psx_mod_alloc_guest_memory(16, 4);
    g_seen.dma_alloc = psx_mod_alloc_gpu_dma_memory(16, 4);
    g_seen.finish = psx_mod_finish_function(cpu);
}
// Adds 100, so the count tells who ran: 1 is the host-output hook alone, 101 both.
void other_hook(CPUState*, uint32_t) { g_seen.calls += 100; }

TEST_F(HostMemory, AHostOutputHookInOwnViewLooksButChangesNothing)
{
    ASSERT_TRUE(mod_register_function_entry_plugin("view", 0x80012340, host_output_hook));
    ASSERT_TRUE(mod_register_function_entry_plugin("plain", 0x80012340, other_hook));
    commit_plugins({plan_plugin("plain"), plan_plugin("view", true)});
    state().netplay_view = true;
    g_seen = {};

    CPUState cpu{};
    cpu.read_word = psx_read_word;
    cpu.write_word = psx_write_word;
    cpu.read_half = psx_read_half;
    cpu.write_half = psx_write_half;
    cpu.read_byte = psx_read_byte;
    cpu.write_byte = psx_write_byte;
    cpu.pc = 0x80012340;
    cpu.gpr[31] = 0x80010100;
    const ArenaMark mark;
    // Registered at 0x80012340 but entered at 0xA0012340: the same code through another segment
    // must still find the hook.
    EXPECT_EQ(psx_mod_function_entry(&cpu, 0xA0012340), 0) << "the guest function still runs";

    EXPECT_EQ(g_seen.calls, 1) << "only the host-output plugin's hook";
    EXPECT_NE(g_seen.cpu, &cpu) << "on a copy";
    EXPECT_EQ(g_seen.scope, 1);
    EXPECT_EQ(g_seen.byte3, 0xA1u);
    EXPECT_EQ(g_seen.half2, 0xA1B2u);
    EXPECT_EQ(g_seen.mmio, 0u);
    EXPECT_EQ(g_seen.via_cpu, 0xC3u);
    EXPECT_EQ(g_seen.alloc, 0u);
    EXPECT_EQ(g_seen.dma_alloc, 0u);
    EXPECT_EQ(mod_memory_used, mark.mod);
    EXPECT_EQ(g_seen.finish, 0);
    EXPECT_EQ(psx_read_word(k_word), k_stock);
    EXPECT_EQ(cpu.pc, 0x80012340u);
    EXPECT_EQ(cpu.gpr[2], 0u);
    EXPECT_EQ(psx_mod_host_output_scope(), 0);
    EXPECT_EQ(state().current_plugin, nullptr);
    EXPECT_EQ(state().current_cpu, nullptr);
}

void store_one() { psx_mod_write_word(k_word, 1); }
// Uses the neighbouring word, so neither plugin's store can hide the other's.
void store_two() { psx_mod_write_word(k_word + 4, 2); }

TEST_F(HostMemory, InOwnViewAHostOutputPluginsStoresAreDroppedAndAnotherPluginsKept)
{
    ASSERT_TRUE(mod_register_activation_plugin("view", store_one));
    ASSERT_TRUE(mod_register_activation_plugin("plain", store_two));
    state().netplay_view = true;
    // The fixture sets and clears k_word alone, so this test looks after the next word itself.
    psx_write_word(k_word + 4, 0);
    commit_plugins({plan_plugin("view", true), plan_plugin("plain")});
    EXPECT_EQ(psx_read_word(k_word), k_stock);
    EXPECT_EQ(psx_read_word(k_word + 4), 2u);

    // The same plugin outside own view stores as any other.
    state().netplay_view = false;
    commit_plugins({plan_plugin("view", true)});
    EXPECT_EQ(psx_read_word(k_word), 1u);
    psx_write_word(k_word + 4, 0);
}

}  // namespace
