// Our BIOS boots from the reset vector through the built-in back end and a
// guest program calls it: the A0/B0/C0 calls through their vectors, the
// critical sections, and ChangeThread in every case the kernel knows. The
// same program runs under the HLE scheduler and, in a second test
// executable, under the fiber scheduler (KV_EXPECT_HLE says which).
#include <gtest/gtest.h>

#include <iterator>

#include "runtime/core/psx_bios_registry.h"
#include "runtime/core/psx_memory.h"
#include "runtime/core/psx_scheduler.h"
#include "tests/harness/guest_harness.h"

using guest::BiosMachine;

class GuestBios : public ::testing::TestWithParam<const char*> {};

INSTANTIATE_TEST_SUITE_P(Compilers, GuestBios, ::testing::Values("gcc", "tcc", guest::k_interp),
                         [](const auto& info) { return std::string(info.param); });

TEST_P(GuestBios, BootsAndServesTheProgramsCalls)
{
    ASSERT_EQ(psx_hle_scheduler_enabled(), KV_EXPECT_HLE);
    BiosMachine m("bios_calls", "bios_calls", GetParam());
    ASSERT_EQ(psx_bios_active, psx_bios_bundled());
    m.run();

    EXPECT_EQ(m.out(0), 0x600Du) << "the program ran to its end";
    struct { unsigned idx; uint32_t want; const char* what; } cases[] = {
        {1, 9u, "A0 strlen"},
        {2, 0xFFFFFFFFu, "A0 strcmp abc < abd"},
        {3, 1u, "A0 memcpy returns its destination"},
        {4, 0x007A7978u, "A0 memcpy copied"},
        {5, 0x5A5A5A5Au, "A0 memset filled"},
        {6, 'Q', "A0 toupper"},
        {7, 1u, "A0 strcpy"},
        {8, 0u, "an A0 function the BIOS lacks, called twice"},
        {9, 0u, "an A0 number past the table"},
        {10, 0u, "a C0 function the BIOS lacks"},
        {11, 0u, "the shell runs the program with interrupts off"},
        {12, 1u, "exit critical section turned them on"},
        {13, 0xFF000001u, "OpenThread takes the first free TCB"},
        {14, 1u, "ChangeThread to the thread returns once it switched back"},
        {15, 1u, "the thread ran"},
        {16, 1u, "second switch"},
        {17, 2u, "the thread resumed where it switched away, registers intact"},
        {18, 1u, "the thread ran on its own stack"},
        {19, 1u, "ChangeThread to the running thread"},
        {20, 2u, "... ran nothing"},
        {21, 1u, "ChangeThread to a handle with no TCB"},
        {22, 2u, "... took the fallback: the caller runs on, the thread did not run"},
        {23, 0xFF000002u, "a second thread"},
        {24, 1u, "CloseThread"},
        {25, 1u, "ChangeThread to the free TCB"},
        {26, 2u, "... took the fallback"},
        {27, 0x600DF00Du, "the caller's saved registers survived every fallback"},
        {28, 1u, "the thread's chain ended and the caller ran on"},
        {29, 2u, "the thread left its loop without another switch"},
    };
    for (const auto& c : cases)
        EXPECT_EQ(m.out(c.idx), c.want) << c.what;
    EXPECT_EQ(m.out(40), 0u) << "a free TCB never ran";
    // Each unknown call is reported once on the TTY and counted every time.
    const std::vector<std::string> want_tty = {"kernel: unknown call A0:BF", "kernel: unknown call A0:100",
                                               "kernel: unknown call C0:7F"};
    EXPECT_EQ(guest::tty_lines(), want_tty);
    EXPECT_EQ(m.word(guest::bios_symbol("k_unknown_calls")), 4u);
    EXPECT_EQ(m.word(guest::bios_symbol("k_unknown_last")), 0xC000007Fu);
    EXPECT_EQ(g_psx_cyc_bb_defer, 0);

    // Only the two threads that ran were ever saved or restored: the refused
    // switches touched no other TCB.
    const uint32_t main_tcb = m.word(PSX_KERNEL_TCB_TABLE), thread_tcb = main_tcb + PSX_TCB_BYTES;
    ASSERT_GT(g_thread_ctx_ring_seq, 0u);
    for (uint64_t i = 0; i < g_thread_ctx_ring_seq && i < PSX_SCHED_RING_SIZE; i++)
        EXPECT_TRUE(g_thread_ctx_ring[i].tcb == main_tcb || g_thread_ctx_ring[i].tcb == thread_tcb)
            << std::hex << g_thread_ctx_ring[i].tcb;
    if (KV_EXPECT_HLE) {
        // Three switches there and back; the last way back is the loop's,
        // when the thread's chain ended.
        const uint32_t want[] = {thread_tcb, main_tcb, thread_tcb, main_tcb, thread_tcb, main_tcb};
        ASSERT_EQ(g_sched_escape_seq, std::size(want));
        for (size_t i = 0; i < std::size(want); i++)
            EXPECT_EQ(g_sched_escape_ring[i].to_tcb, want[i]) << "switch " << i;
    }
}

// The boot itself, seen in the kernel words the runtime and programs read.
TEST_P(GuestBios, InstallsTheKernelWords)
{
    BiosMachine m("bios_calls", "bios_calls", GetParam());
    m.run();
    const PsxBiosImage& img = *psx_bios_bundled()->image;
    // Exception vector: a jump through k0 into the kernel copy.
    const uint32_t w0 = m.word(0x80u), w1 = m.word(0x84u);
    EXPECT_EQ(w0 & 0xFFFF0000u, 0x3C1A0000u);
    EXPECT_EQ(w1 & 0xFFFF0000u, 0x275A0000u);
    EXPECT_EQ(m.word(0x88u), 0x03400008u);
    const uint32_t handler = (w0 << 16) + static_cast<uint32_t>(static_cast<int16_t>(w1 & 0xFFFFu));
    EXPECT_GE(handler, img.kbless_ram_lo);
    EXPECT_LT(handler, img.kbless_ram_hi);
    // The three call vectors jump through t0, in the first form.
    for (uint32_t v : {0xA0u, 0xB0u, 0xC0u}) {
        EXPECT_EQ(m.word(v) & 0xFFFF0000u, 0x3C080000u) << std::hex << v;
        EXPECT_EQ(m.word(v + 4) & 0xFFFF0000u, 0x25080000u) << std::hex << v;
        EXPECT_EQ(m.word(v + 8), 0x01000008u) << std::hex << v;
        EXPECT_EQ(m.word(v + 12), 0u) << std::hex << v;
    }
    // Thread control: the table holds 192-byte TCBs, the first one current.
    const uint32_t pcb = m.word(PSX_KERNEL_PCB_PTR), table = m.word(PSX_KERNEL_TCB_TABLE);
    const uint32_t size = m.word(PSX_KERNEL_TCB_SIZE);
    EXPECT_NE(pcb, 0u);
    EXPECT_EQ(m.word(pcb), table);
    EXPECT_EQ(size % PSX_TCB_BYTES, 0u);
    EXPECT_GE(size / PSX_TCB_BYTES, 2u);
    EXPECT_EQ(m.word(table), PSX_TCB_IN_USE);
    // The kernel's code in RAM is the ROM's bytes (its data is the kernel's
    // to change).
    ASSERT_GT(psx_bios_kernel_body_count, 0u);
    for (uint32_t b = 0; b < psx_bios_kernel_body_count; b++)
        for (uint32_t a = psx_bios_kernel_bodies[b].start; a < psx_bios_kernel_bodies[b].end; a += 4)
            ASSERT_EQ(m.word(a), psx_guest_read_word(0xBFC00000u + img.kbless_rom_off + (a - img.kbless_ram_lo)))
                << std::hex << a;
    // The exception handler sits where the console's does: programs reading
    // through a null pointer see its address bytes at 0x5.
    EXPECT_EQ(handler, 0xC80u);
    EXPECT_EQ(m.word(0x0u), m.word(0x80u));
    EXPECT_EQ(m.word(0x4u) >> 8 & 0xFFu, 0x0Cu);
}
