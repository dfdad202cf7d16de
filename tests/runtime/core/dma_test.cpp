// The DMA controller against device doubles: the register file and DICR's
// interrupt rules, what each channel moves and when it completes, address
// wrapping inside RAM, the CD-ROM and MDEC transfers that move with device
// time, the ordering-table walk's cycle costs, bound and cancel, and the
// stop on an insane length.
//
// The devices' DMA ports are test doubles: the link redirects the
// controller's calls to the __wrap_ functions below (see CMakeLists.txt).
#include <gtest/gtest.h>

#include <cstring>
#include <functional>
#include <string>
#include <vector>

#include "runtime/cdrom/cdrom_ports.h"
#include "runtime/core/psx_dma.h"
#include "runtime/core/psx_dma_internal.h"
#include "runtime/core/psx_interrupts.h"
#include "runtime/core/psx_memory.h"
#include "runtime/core/psx_mmio.h"
#include "runtime/core/psx_mod_arenas.h"
#include "runtime/core/psx_timers.h"
#include "runtime/core/psx_timing.h"
#include "runtime/core/psx_translated.h"
#include "tests/runtime/core/core_fixture.h"
#include "tests/support/image_bytes.h"

namespace {

// A word GP0 received, paired with the source address announced just before it. Comparing both
// shows that the right value was sent and that the controller named the right RAM address for it.
// The equality operator is what lets EXPECT_EQ compare single words and whole vectors.
struct Gp0Word {
    uint32_t source, word;
    bool operator==(const Gp0Word& o) const { return source == o.source && word == o.word; }
};

std::vector<Gp0Word> s_gp0;
std::vector<uint64_t> s_gp0_at;  // the cycle each word of a block transfer reached GP0
uint64_t s_gpu_ready_at = 0;     // the cycle the GPU asks for the next block from
uint32_t s_gp0_source = 0;
uint32_t s_gpuread = 0;  // next GPUREAD value; counts up
std::vector<uint32_t> s_spu_in;
uint32_t s_spu_out = 0;
// The drive: words left in its sector buffer, the value of the next one.
uint32_t s_cd_left = 0, s_cd_next = 0, s_cd_sector_words = 0;
// Each pair is a start address and a length in bytes, so a transfer of 8 words to 0x10000 is
// logged as {0x10000, 32}.
std::vector<std::pair<uint32_t, uint32_t>> s_capture_before, s_capture_on;
// The MDEC: whether it takes input and has output, words it took.
bool s_mdec_in_ready = false, s_mdec_out_ready = false;
std::vector<uint32_t> s_mdec_in;
uint32_t s_mdec_out = 0;
// What the widescreen code heard of walks; the drive's LBAs.
std::vector<std::string> s_ws;
int32_t s_setloc_lba = -1;
CdromDebugSnapshot s_drive;  // what the drive's debug snapshot shows; each word read moves its position

}  // namespace

extern "C" {
// Kept until the next call and not cleared by SetUp. Both GP0 doubles stamp their words with it,
// so a source that is not updated before a word shows up as a wrong pair in s_gp0.
void __wrap_gpu_set_gp0_source(uint32_t a) { s_gp0_source = a; }
void __wrap_gpu_write_gp0(uint32_t w) { s_gp0.push_back({s_gp0_source, w}); }
// The timed way into GP0. Unlike the plain write above it also logs the cycle, so s_gp0 and
// s_gp0_at match index by index as long as a test's words all come through here.
int __wrap_gpu_dma_write_gp0(uint32_t w, uint64_t at)
{
    s_gp0.push_back({s_gp0_source, w});
    s_gp0_at.push_back(at);
    return 1;
}
// The same absolute cycle is given for each block asked about. Once the transfer has passed it,
// the request no longer delays later blocks.
uint64_t __wrap_gpu_dma_block_ready_at(void) { return s_gpu_ready_at; }
uint32_t __wrap_gpu_read_gpuread(void) { return s_gpuread++; }
uint32_t __wrap_spu_dma_write(uint32_t w)
{
    s_spu_in.push_back(w);
    return 0;
}
uint32_t __wrap_spu_dma_read(void) { return s_spu_out++; }
int __wrap_cdrom_dma_ready(void) { return s_cd_left > 0; }
// Relies on the controller asking cdrom_dma_ready first, as the count is unsigned and would wrap
// below 0. Moving slot_pos by 4 makes the drive's snapshot follow the transfer: 40 words leave it
// at 160.
uint32_t __wrap_cdrom_dma_read(void)
{
    s_cd_left--;
    s_drive.slot_pos += 4;
    return s_cd_next++;
}
uint32_t __wrap_cdrom_dma_sector_word_count(void) { return s_cd_sector_words; }
void __wrap_overlay_capture_before_dma(uint32_t a, uint32_t n) { s_capture_before.push_back({a, n}); }
void __wrap_overlay_capture_on_dma(uint32_t a, uint32_t n, const uint8_t*) { s_capture_on.push_back({a, n}); }
int __wrap_mdec_dma_write_ready(void) { return s_mdec_in_ready; }
void __wrap_mdec_dma_write_word(uint32_t w) { s_mdec_in.push_back(w); }
// Takes the whole run whatever s_mdec_in_ready says, so it is the controller's own check of the
// ready double that holds input back.
uint32_t __wrap_mdec_dma_write_words(const uint32_t* src, uint32_t n)
{
    s_mdec_in.insert(s_mdec_in.end(), src, src + n);
    return n;
}
int __wrap_mdec_dma_read_ready(void) { return s_mdec_out_ready; }
uint32_t __wrap_mdec_dma_read_word(void) { return s_mdec_out++; }
// The linker's wrap option binds a __real_ name to the function that was replaced. The begin, end
// and rank doubles log the call and pass it on, so the widescreen code's own state still follows
// the walks.
void __real_gpu_ws_begin_linked_list(void);
void __real_gpu_ws_end_linked_list(void);
void __real_gpu_ws_restore_linked_list_rank(int rank);
void __wrap_gpu_ws_begin_linked_list(void)
{
    s_ws.push_back("begin");
    __real_gpu_ws_begin_linked_list();
}
void __wrap_gpu_ws_end_linked_list(void)
{
    s_ws.push_back("end");
    __real_gpu_ws_end_linked_list();
}
// Logged but not passed on. The address is written in decimal, so a list head at 0x100 appears as
// "prepass 256".
int __wrap_gpu_ws_prepass_linked_list(uint32_t addr)
{
    s_ws.push_back("prepass " + std::to_string(addr));
    return 0;
}
void __wrap_gpu_ws_restore_linked_list_rank(int rank)
{
    s_ws.push_back("rank " + std::to_string(rank));
    __real_gpu_ws_restore_linked_list_rank(rank);
}
int32_t __wrap_cdrom_get_setloc_lba(void) { return s_setloc_lba; }
void __wrap_cdrom_debug_snapshot(CdromDebugSnapshot* out) { *out = s_drive; }
}

namespace {

using corefix::peek;
using corefix::poke;

// Channel registers lie 16 bytes apart, with MADR at +0, BCR at +4 and CHCR at +8. For channel 3
// that gives offsets 0x30, 0x34 and 0x38 from the base.
constexpr uint32_t k_madr(uint32_t ch) { return PSX_DMA_BASE + 0x10u * ch; }
constexpr uint32_t k_bcr(uint32_t ch) { return PSX_DMA_BASE + 0x10u * ch + 4u; }
constexpr uint32_t k_chcr(uint32_t ch) { return PSX_DMA_BASE + 0x10u * ch + 8u; }
constexpr uint32_t k_dma_irq = 1u << PSX_IRQ_DMA;
constexpr uint32_t k_start = PSX_DMA_CHCR_START;
constexpr uint32_t k_from_ram = PSX_DMA_CHCR_FROM_RAM;
// CHCR bits 9 and 10 select the sync mode: 1 moves blocks, 2 follows a linked list. Tests that
// pass neither constant use mode 0, where BCR is a plain word count.
constexpr uint32_t k_blocks = 1u << 9, k_list = 2u << 9;
// The ordering-table clear starts on its trigger, as programs write it.
constexpr uint32_t k_otc = PSX_DMA_CHCR_TRIGGER | PSX_DMA_CHCR_BACKWARD;

// Drives the controller through its registers as a guest program would, and moves guest time by
// hand. A test sets up RAM and the doubles, calls start(), then lets cycles pass and looks at RAM,
// the doubles' logs and the interrupt state. The doubles are file-level variables, so SetUp has to
// put them back for each test.
class Dma : public ::testing::Test {
protected:
    void SetUp() override
    {
        std::memset(g_psx_ram, 0, PSX_RAM_BUFFER_SIZE);
        psx_cycles_reset_for_boot();
        g_psx_cyc_batch = 0;
        g_psx_cyc_batch_limit = 0;
        g_psx_cyc_bb_defer = 0;
        g_psx_cyc_local_acc = nullptr;
        interrupts_init();
        timers_init();
        dma_init();
        i_stat = 0;
        i_mask = 0;
        s_gp0.clear();
        s_gp0_at.clear();
        s_gpu_ready_at = 0;
        // GPUREAD, the SPU and the MDEC count up from 0x1000, 0x2000 and 0x3000, so a word found
        // in RAM tells which device it came from and how many were read before it.
        s_gpuread = 0x1000;
        s_spu_in.clear();
        s_spu_out = 0x2000;
        s_cd_left = s_cd_next = s_cd_sector_words = 0;
        s_capture_before.clear();
        s_capture_on.clear();
        s_mdec_in_ready = s_mdec_out_ready = false;
        s_mdec_in.clear();
        s_mdec_out = 0x3000;
        s_ws.clear();
        s_setloc_lba = -1;
        s_drive = {};
    }

    // The enable bit is the top bit of a channel's four bits in DPCR, so channel 2 sets 0x800. It
    // is OR-ed into the current value to leave the priorities and the other channels as they are.
    static void enable(uint32_t ch) { dma_write(PSX_DMA_DPCR_ADDR, dma_get_dpcr() | (8u << (4u * ch))); }
    // Every channel's interrupt enabled under the master enable.
    static void enable_irqs() { dma_write(PSX_DMA_DICR_ADDR, 0x00FF0000u); }
    // CHCR has to be written last: its start bit launches the transfer, which takes its address
    // and length from MADR and BCR at that moment. The channel is enabled first because a start
    // written while it is disabled does not run.
    static void start(uint32_t ch, uint32_t madr, uint32_t bcr, uint32_t chcr)
    {
        enable(ch);
        dma_write(k_madr(ch), madr);
        dma_write(k_bcr(ch), bcr);
        dma_write(k_chcr(ch), chcr | k_start);
    }
    static bool busy(uint32_t ch) { return dma_read(k_chcr(ch)) & k_start; }
    // Guest time passes: the devices are stepped to the new cycle.
    static void run_cycles(uint64_t n)
    {
        // The counter jumps by n in one go and the devices then catch up, so a transfer has to
        // account for the whole span in a single service call, not just for one cycle.
        psx_cycle_count += n;
        psx_devices_service_to_now();
    }
    // Cycles until ch completes, stepping one cycle at a time (bounded).
    static uint64_t cycles_until_done(uint32_t ch, uint64_t limit = 100000)
    {
        uint64_t n = 0;
        // An idle channel gives 0 and a stuck one gives the limit, so a transfer that never ends
        // fails the caller's comparison instead of hanging the test.
        while (busy(ch) && n < limit) {
            run_cycles(1);
            n++;
        }
        return n;
    }
};

// ---- registers and DICR ---------------------------------------------------------------

TEST_F(Dma, InitPutsEveryFieldOfTheControllerBack)
{
    // Transfers waiting for the MDEC and the drive, and a delayed completion.
    enable_irqs();
    // Neither double is ready after SetUp, so the MDEC and CD-ROM channels stay waiting. The SPU
    // words leave at once and only the completion is outstanding, which is why an interrupt can be
    // predicted before dma_init and 0xFFFFFFFF, meaning none is due, comes back after it.
    start(PSX_DMA_MDEC_IN, 0x1000u, 16, k_from_ram);
    start(PSX_DMA_CDROM, 0x2000u, 16, 0);
    start(PSX_DMA_SPU, 0x3000u, 4, k_from_ram);
    ASSERT_NE(dma_cycles_to_irq(k_dma_irq), 0xFFFFFFFFu);
    dma_init();
    EXPECT_EQ(dma_cycles_to_internal_event(), 0xFFFFFFFFu);
    EXPECT_EQ(dma_cycles_to_irq(k_dma_irq), 0xFFFFFFFFu);
    EXPECT_EQ(dma_get_dpcr(), PSX_DMA_DPCR_RESET);
    EXPECT_EQ(dma_read(k_chcr(PSX_DMA_OTC)), PSX_DMA_CHCR_BACKWARD);
    EXPECT_TRUE(corefix::reset_overwrites_every_byte(g_dma_state, dma_init));
}

TEST_F(Dma, DicrRaisesOnceWhileAFlagIsPendingAndWritingOneAcknowledges)
{
    s_cd_left = 1000;
    // Bit 23 is the master enable and bit 19 the enable of channel 3 (16 + 3). Completion adds
    // that channel's flag at bit 27 (24 + 3) and the computed master flag at bit 31, giving
    // 0x88880000.
    dma_write(PSX_DMA_DICR_ADDR, 0x00880000u);
    EXPECT_EQ(i_stat & k_dma_irq, 0u) << "enables alone raise nothing";
    start(PSX_DMA_CDROM, 0x100, 4, 0);
    run_cycles(4);
    EXPECT_FALSE(busy(PSX_DMA_CDROM));
    EXPECT_EQ(dma_get_dicr(), 0x88880000u);
    EXPECT_EQ(i_stat & k_dma_irq, k_dma_irq);

    // Only the interrupt controller's bit is cleared here; the flag in DICR stays pending. The
    // second completion therefore makes no 0 to 1 change of the master flag, and it is that change
    // that raises the interrupt.
    i_stat = 0;
    start(PSX_DMA_CDROM, 0x200, 4, 0);
    run_cycles(4);
    EXPECT_FALSE(busy(PSX_DMA_CDROM));
    EXPECT_EQ(i_stat & k_dma_irq, 0u) << "the master flag was already on";

    // Bit 27 is written as 1 to clear the flag, and the enables are written again in the same word
    // because a DICR write replaces them. The next write leaves them out and so ends at 0.
    dma_write(PSX_DMA_DICR_ADDR, 0x08880000u);
    EXPECT_EQ(dma_get_dicr(), 0x00880000u) << "flag acknowledged, enables kept";
    dma_write(PSX_DMA_DICR_ADDR, 0x08000000u);
    EXPECT_EQ(dma_get_dicr(), 0u) << "a full write also clears the enables";
}

TEST_F(Dma, DicrForceBitRaisesAndSetsTheMasterFlag)
{
    // The force bit needs no enable and no channel flag: DICR is otherwise 0 here, and the master
    // flag still comes on.
    dma_write(PSX_DMA_DICR_ADDR, PSX_DMA_DICR_FORCE);
    EXPECT_EQ(i_stat & k_dma_irq, k_dma_irq);
    EXPECT_EQ(dma_read(PSX_DMA_DICR_ADDR), 0x80008000u);
    // Bits 7-14 and 31 are not stored; flags cannot be set by a write.
    dma_write(PSX_DMA_DICR_ADDR, 0xFFFF7F80u);
    // Bits 16 to 23 are what remains of the value. Its bit 15 is clear, so the force ends and the
    // computed bit 31 goes off with it.
    EXPECT_EQ(dma_read(PSX_DMA_DICR_ADDR), 0x00FF0000u);
}

TEST_F(Dma, RegisterFileStoresLanesAndCountsOpenBus)
{
    // The mask picks byte lanes, so only bits 8 to 15 of the value land and the rest of MADR keeps
    // its 0 from reset.
    dma_write_masked(k_madr(4), 0x12345678u, 0x0000FF00u);
    EXPECT_EQ(dma_read(k_madr(4)), 0x00005600u);
    dma_write(k_bcr(0), 0xAABBCCDDu);
    EXPECT_EQ(dma_read(k_bcr(0)), 0xAABBCCDDu);
    dma_write(PSX_DMA_BASE + 0x6Cu, 0xFFFFFFFFu);  // fourth register: nothing there
    EXPECT_EQ(dma_read(PSX_DMA_BASE + 0x6Cu), 0u);
    EXPECT_EQ(dma_read(PSX_DMA_DPCR_ADDR), PSX_DMA_DPCR_RESET);

    // The counters are sampled after the access to the channel's empty fourth register, so this
    // test fixes only that it reads 0. Counted below are an address past DICR, a read one byte
    // into BCR and a write past DICR.
    const uint64_t r = g_io_openbus_reads, w = g_io_openbus_writes;
    EXPECT_EQ(dma_read(0x1F8010F8u), 0u);
    EXPECT_EQ(dma_read(k_bcr(1) + 1u), 0u);
    dma_write(0x1F8010FCu, 1);
    EXPECT_EQ(g_io_openbus_reads, r + 2);
    EXPECT_EQ(g_io_openbus_writes, w + 1);
}

TEST_F(Dma, AStartBitWrittenWhileDisabledWaitsForTheNextChcrWrite)
{
    dma_write(k_madr(6), 0x100);
    dma_write(k_bcr(6), 2);
    dma_write(k_chcr(6), k_otc | k_start);
    EXPECT_TRUE(busy(6)) << "channel 6 is disabled at reset";
    enable(6);
    EXPECT_TRUE(busy(6)) << "enabling does not start it";
    EXPECT_EQ(peek(0x100), 0u);
    // Writing CHCR again is what makes the controller look at the start bit with the channel
    // enabled. Two words are then cleared: 0x100 links to 0xFC, and 0xFC gets the terminator.
    dma_write(k_chcr(6), k_otc | k_start);
    EXPECT_FALSE(busy(6));
    EXPECT_EQ(peek(0x100), 0xFCu);
}

// ---- transfers that move at once -----------------------------------------------------------

TEST_F(Dma, OrderingTableClearLinksDownwardsAndEndsInTheTerminator)
{
    enable_irqs();
    // Four words downwards from the last word of RAM. Each entry holds the address 4 below its
    // own, without the segment bits of the 0x80 base, and the fourth holds 0xFFFFFF in place of a
    // link.
    start(PSX_DMA_OTC, 0x801FFFFCu, 4, k_otc);
    EXPECT_FALSE(busy(PSX_DMA_OTC)) << "completes at once";
    EXPECT_EQ(peek(0x1FFFFC), 0x1FFFF8u);
    EXPECT_EQ(peek(0x1FFFF8), 0x1FFFF4u);
    EXPECT_EQ(peek(0x1FFFF4), 0x1FFFF0u);
    EXPECT_EQ(peek(0x1FFFF0), 0xFFFFFFu);
    EXPECT_EQ(dma_read(k_madr(PSX_DMA_OTC)), 0x801FFFFCu) << "MADR keeps its value";
    EXPECT_EQ(i_stat & k_dma_irq, k_dma_irq);

    // With a length of 1 the first entry is also the last, so it gets the terminator and the word
    // below it must stay untouched.
    start(PSX_DMA_OTC, 0x1000, 1, k_otc);
    EXPECT_EQ(peek(0x1000), 0xFFFFFFu);
    EXPECT_EQ(peek(0xFFC), 0u);
}

TEST_F(Dma, OrderingTableClearKeepsOnlyItsOwnControlBitsAndWaitsForItsTrigger)
{
    EXPECT_EQ(dma_read(k_chcr(PSX_DMA_OTC)), PSX_DMA_CHCR_BACKWARD) << "at reset";
    // This value and 0x8E88F8FC below are exact complements apart from bit 24, so between them
    // each bit except the start bit is tried as a 1. Bit 1 is clear in the second one and still
    // reads back as 1, which shows that it is fixed.
    dma_write(k_chcr(PSX_DMA_OTC), 0x70770703u);  // start bit clear: nothing runs
    EXPECT_EQ(dma_read(k_chcr(PSX_DMA_OTC)), 0x50000002u) << "bits 28 and 30 kept, the step reads backwards";
    dma_write(k_chcr(PSX_DMA_OTC), 0x8E88F8FCu);
    EXPECT_EQ(dma_read(k_chcr(PSX_DMA_OTC)), 0x00000002u) << "direction, sync mode and chopping are not stored";

    poke(0x100, 0x11111111u);
    start(PSX_DMA_OTC, 0x100, 1, 0);
    EXPECT_TRUE(busy(PSX_DMA_OTC)) << "no trigger: it waits";
    EXPECT_EQ(peek(0x100), 0x11111111u);
    start(PSX_DMA_OTC, 0x100, 1, PSX_DMA_CHCR_TRIGGER | (1u << 8) | (7u << 16));  // chopping asked for
    EXPECT_FALSE(busy(PSX_DMA_OTC)) << "runs at once, unchopped";
    EXPECT_EQ(dma_read(k_chcr(PSX_DMA_OTC)), 0x00000002u);
    EXPECT_EQ(peek(0x100), 0xFFFFFFu);
}

TEST_F(Dma, GpuBlockTransferSendsEveryWordAndCompletesAWordACycleOneMoreEverySixteenAndTenABlockLater)
{
    for (uint32_t i = 0; i < 256; i++)
        poke(0x4000 + 4 * i, 0xE1000000u + i);
    enable_irqs();
    // BCR holds 16 blocks in its upper half and 16 words a block in its lower half. The time is
    // 256 word cycles, 15 extra ones (none follows the last group of 16) and 16 times 10 for the
    // blocks: 431.
    start(PSX_DMA_GPU, 0x4000, 0x00100010u, k_blocks | k_from_ram);
    ASSERT_EQ(s_gp0.size(), 256u) << "all words go to GP0 at the start";
    EXPECT_EQ(s_gp0.front(), (Gp0Word{0x4000, 0xE1000000u}));
    EXPECT_EQ(s_gp0.back(), (Gp0Word{0x43FC, 0xE10000FFu}));
    EXPECT_EQ(dma_read(k_madr(PSX_DMA_GPU)), 0x4400u);
    // The device loop next runs at this cycle. If the start left it later than the completion, the
    // interrupt would arrive late.
    EXPECT_LE(psx_next_service_cycle, psx_cycle_count + 431) << "the deadline is brought in";
    run_cycles(430);  // 256 words, 15 more between every 16 of them, and 16 blocks
    EXPECT_TRUE(busy(PSX_DMA_GPU));
    EXPECT_EQ(i_stat & k_dma_irq, 0u);
    run_cycles(1);
    EXPECT_FALSE(busy(PSX_DMA_GPU));
    EXPECT_EQ(i_stat & k_dma_irq, k_dma_irq);

    s_gp0.clear();
    // A block count of 0 is taken as no blocks. The block size differs: there 0 counts as 0x10000
    // words, as the insane-length test below relies on.
    start(PSX_DMA_GPU, 0x4000, 0x00000010u, k_blocks | k_from_ram);
    EXPECT_TRUE(s_gp0.empty()) << "no blocks: nothing is sent";
    EXPECT_FALSE(busy(PSX_DMA_GPU)) << "and the channel completes at once";
}

TEST_F(Dma, AChoppedGpuTransferLetsTheCpuInBetweenItsWindows)
{
    // A DMA window is 2 to the power of bits 16-18 words, and the CPU's window is 2 to the power
    // of bits 20-22 cycles plus six. No gap follows the last window: 64 words in windows of 8 make
    // 8 windows and 7 gaps of 38 cycles, so 67 + 266 = 333.
    struct Case {
        uint32_t chcr, cycles;
    };
    // A word a cycle and one more after every 16 (67 for 64 words).
    const Case cases[] = {
        {0, 67},                              // no chopping
        {0x100u, 67 + 63 * 7},                // windows of 1 word, 1 CPU cycle and six between
        {0x100u | 3u << 16 | 5u << 20, 67 + 7 * 38},  // 8 words, 32 cycles
        {0x100u | 7u << 16 | 7u << 20, 67},  // one window of 128 holds it all
    };
    for (const Case& c : cases) {
        start(PSX_DMA_GPU, 0x4000, 64, c.chcr | k_from_ram);
        EXPECT_EQ(cycles_until_done(PSX_DMA_GPU), c.cycles) << std::hex << c.chcr;
    }
}

TEST_F(Dma, AGpuBlockBeginsOnlyOnceTheGpuAsksForIt)
{
    // Three blocks of 17 words; the GPU asks for the second block late.
    run_cycles(1000);
    // The start comes at cycle 1000, so the GPU holds the transfer up for its first 100 cycles.
    // The words are handed over during the start itself, each with the later cycle it is due at.
    s_gpu_ready_at = 1100;
    start(PSX_DMA_GPU, 0x4000, 0x00030011u, k_blocks | k_from_ram);
    ASSERT_EQ(s_gp0_at.size(), 51u);
    // The first block waits for the request too; after 16 words one cycle more.
    EXPECT_EQ(s_gp0_at[0], 1100u);
    EXPECT_EQ(s_gp0_at[15], 1115u);
    // Words 0 to 15 take cycles 1100 to 1115. The extra cycle after the sixteenth pushes word 16
    // to 1117.
    EXPECT_EQ(s_gp0_at[16], 1117u);
    // Ten cycles between blocks, or until the request: the wrapped GPU asks
    // from 1100 on, so the blocks follow ten cycles apart.
    EXPECT_EQ(s_gp0_at[17], 1117u + 1 + 10);
    // The count of sixteen runs on across block borders. Word 32 lies inside the second block,
    // which began at 1128, so that block carries the extra cycle and the third begins at 1156.
    EXPECT_EQ(s_gp0_at[34], 1128u + 16 + 1 + 10 + 1) << "after 32 words one more";
    // Completion comes one cycle for the last word and ten for its block after word 50 went out.
    // The 1000 is taken off because the helper counts from the start and the log holds absolute
    // cycles.
    EXPECT_EQ(cycles_until_done(PSX_DMA_GPU), s_gp0_at[50] + 1 + 10 - 1000);

    s_gp0_at.clear();
    s_gpu_ready_at = 0;
    start(PSX_DMA_GPU, 0x4000, 48, 1u << 8 | 2u << 16 | 3u << 20 | k_from_ram);  // chopped
    ASSERT_EQ(s_gp0_at.size(), 48u);
    const uint64_t t0 = s_gp0_at[0];
    EXPECT_EQ(s_gp0_at[3] - t0, 3u) << "a window of four words, a word a cycle";
    EXPECT_EQ(s_gp0_at[4] - t0, 4u + 8 + 6) << "then the CPU's eight cycles and six";
    // Four windows of four words, each with its gap of 14 cycles, put word 16 at 72. The
    // sixteen-word cycle adds one to that, so chopping and the extra cycle add up.
    EXPECT_EQ(s_gp0_at[16] - t0, 4 * 18 + 1u) << "and one more after 16 words";
}

TEST_F(Dma, GpuReadBackMovesOnlyInBlockMode)
{
    // Two blocks of two words. The words are in RAM as soon as the start returns, and only the
    // completion is delayed: 4 word cycles and 2 times 10 for the blocks make 24.
    start(PSX_DMA_GPU, 0x5000, 0x00020002u, k_blocks);
    EXPECT_EQ(peek(0x5000), 0x1000u);
    EXPECT_EQ(peek(0x500C), 0x1003u);
    EXPECT_EQ(cycles_until_done(PSX_DMA_GPU), 24u);

    start(PSX_DMA_GPU, 0x6000, 4, 0);
    EXPECT_EQ(peek(0x6000), 0u) << "sync mode 0 towards RAM moves nothing";
    EXPECT_FALSE(busy(PSX_DMA_GPU));
}

TEST_F(Dma, SpuTransferCostsFortyEightCyclesAWord)
{
    for (uint32_t i = 0; i < 16; i++)
        poke(0x8000 + 4 * i, i + 1);
    // One block of 16 words. The SPU has them all at the start, and the 768 cycles (16 times 48)
    // pass before the channel reports completion. The transfer towards RAM below follows the same
    // rule, 2 times 48 being 96.
    start(PSX_DMA_SPU, 0x8000, 0x00010010u, k_blocks | k_from_ram);
    ASSERT_EQ(s_spu_in.size(), 16u);
    EXPECT_EQ(s_spu_in[15], 16u);
    EXPECT_EQ(cycles_until_done(PSX_DMA_SPU), 768u);

    start(PSX_DMA_SPU, 0x9000, 0x00010002u, k_blocks);
    EXPECT_EQ(peek(0x9000), 0x2000u);
    EXPECT_EQ(peek(0x9004), 0x2001u);
    EXPECT_EQ(cycles_until_done(PSX_DMA_SPU), 96u);
}

TEST_F(Dma, PioWritesZerosAndCompletesAtOnce)
{
    // RAM starts out as zeros, so it is filled first; otherwise the zeros the channel writes could
    // not be told from no write at all.
    poke(0xA000, 0xFFFFFFFFu);
    poke(0xA004, 0xFFFFFFFFu);
    start(PSX_DMA_PIO, 0xA000, 2, 0);
    EXPECT_EQ(peek(0xA000), 0u);
    EXPECT_EQ(peek(0xA004), 0u);
    EXPECT_EQ(dma_read(k_madr(PSX_DMA_PIO)), 0xA008u);
    EXPECT_FALSE(busy(PSX_DMA_PIO));
}

TEST_F(Dma, AddressesStayInsideRamWhateverTheBaseAndLength)
{
    // Forwards off the end of 2 MiB wraps to 0; a base above RAM mirrors.
    poke(0x1FFFF8, 1);
    poke(0x1FFFFC, 2);
    poke(0x000000, 3);
    // The base is reduced to 0x1FFFF8 inside 2 MiB, and the third word then comes from address 0.
    // Both the reported sources and the final MADR, 4, are wrapped addresses.
    start(PSX_DMA_GPU, 0x00FFFFF8u, 3, k_from_ram);
    ASSERT_EQ(s_gp0.size(), 3u);
    EXPECT_EQ(s_gp0[0], (Gp0Word{0x1FFFF8, 1}));
    EXPECT_EQ(s_gp0[2], (Gp0Word{0x000000, 3}));
    EXPECT_EQ(dma_read(k_madr(PSX_DMA_GPU)), 4u);

    // Backwards below 0 wraps to the top; the whole of RAM in one clear.
    start(PSX_DMA_OTC, 0x4, 0, k_otc);  // BCR 0 counts as 0x10000 words
    EXPECT_EQ(peek(0x4), 0x000000u);
    // The stored link and the address written next are cut differently: the link keeps 24 bits and
    // reads 0xFFFFFC, while the next entry itself goes to 0x1FFFFC in RAM.
    EXPECT_EQ(peek(0x0), 0xFFFFFCu) << "the word below 0 is -4 in 24 bits";
    EXPECT_EQ(peek(0x1FFFFC), 0x1FFFF8u);
    // The last entry lies 0xFFFF words, or 0x3FFFC bytes, below 4. That is 0x3FFF8 below 0, and
    // 0x200000 - 0x3FFF8 = 0x1C0008.
    EXPECT_EQ(peek(0x1C0008), 0xFFFFFFu) << "0x10000 words down from 4, wrapped";
}

TEST_F(Dma, AnInsaneBlockLengthStopsTheProcess)
{
    // The registers are written one by one instead of through start(), so that the crash check
    // holds nothing but the CHCR write that must stop the process.
    enable(PSX_DMA_GPU);
    dma_write(k_madr(PSX_DMA_GPU), 0x1000);
    dma_write(k_bcr(PSX_DMA_GPU), 0x00090000u);  // 9 blocks of 0x10000 words
    EXPECT_CRASH_LINE(dma_write(k_chcr(PSX_DMA_GPU), k_blocks | k_from_ram | k_start),
                      "DMA ch2 insane transfer length 0x90000 words (MADR=0x00001000 BCR=0x00090000 "
                      "CHCR=0x01000201)\n");
}

// ---- transfers that move with device time ----------------------------------------------------

TEST_F(Dma, CdromTransferTakesItsLengthFromTheDriveAndMovesAWordACycle)
{
    // BCR is 0 in this start, so the length comes from the drive's sector word count: 8 words,
    // although 100 are there to be read.
    s_cd_sector_words = 8;
    s_cd_left = 100;
    s_cd_next = 0x500;
    enable_irqs();
    start(PSX_DMA_CDROM, 0x10000, 0, 0);
    EXPECT_EQ(dma_cdrom_transfer_active(), 1);
    run_cycles(5);
    EXPECT_EQ(peek(0x10010), 0x504u);
    EXPECT_EQ(peek(0x10014), 0u) << "five cycles, five words";
    run_cycles(3);
    EXPECT_FALSE(busy(PSX_DMA_CDROM));
    EXPECT_EQ(peek(0x1001C), 0x507u);
    EXPECT_EQ(peek(0x10020), 0u);
    EXPECT_EQ(dma_read(k_madr(PSX_DMA_CDROM)), 0x10020u);
    EXPECT_EQ(i_stat & k_dma_irq, k_dma_irq);
    // The capture is told once per transfer with the whole range, not once per word: 8 words are
    // 32 bytes.
    ASSERT_EQ(s_capture_before.size(), 1u);
    EXPECT_EQ(s_capture_before[0], std::make_pair(0x10000u, 32u));
    ASSERT_EQ(s_capture_on.size(), 1u);
    EXPECT_EQ(s_capture_on[0], std::make_pair(0x10000u, 32u));
}

TEST_F(Dma, CdromTransferWaitsForTheDriveAndIsCancelledWithoutAnInterrupt)
{
    enable_irqs();
    start(PSX_DMA_CDROM, 0x10000, 8, 0);
    run_cycles(100);
    EXPECT_TRUE(busy(PSX_DMA_CDROM)) << "no data yet: nothing moves";
    // Three words arrive for a transfer of eight. They are moved, and the channel then waits again
    // with five to go.
    s_cd_left = 3;
    run_cycles(10);
    EXPECT_TRUE(busy(PSX_DMA_CDROM));
    // A CHCR write without the start bit cancels the transfer. Data offered afterwards must not
    // reach the fourth word at 0x1000C, and neither the interrupt nor the capture after a transfer
    // may follow, as both belong to completion.
    dma_write(k_chcr(PSX_DMA_CDROM), 0);
    EXPECT_EQ(dma_cdrom_transfer_active(), 0);
    s_cd_left = 100;
    run_cycles(100);
    EXPECT_EQ(i_stat & k_dma_irq, 0u);
    EXPECT_EQ(peek(0x1000C), 0u);
    EXPECT_TRUE(s_capture_on.empty());

    // From RAM the drive cannot take data: the request is dropped.
    start(PSX_DMA_CDROM, 0x10000, 8, k_from_ram);
    // The start bit falls as it would at a completion, so the missing interrupt is what tells a
    // dropped request from a finished one.
    EXPECT_FALSE(busy(PSX_DMA_CDROM));
    EXPECT_EQ(dma_cdrom_transfer_active(), 0);
    EXPECT_EQ(i_stat & k_dma_irq, 0u);
}

TEST_F(Dma, CdromTransferIntoTheStackWindowIsNotOfferedToTheCapture)
{
    s_cd_left = 100;
    start(PSX_DMA_CDROM, 0x1C0000, 4, 0);
    run_cycles(4);
    EXPECT_FALSE(busy(PSX_DMA_CDROM));
    EXPECT_TRUE(s_capture_before.empty());
    EXPECT_TRUE(s_capture_on.empty());
}

TEST_F(Dma, MdecOutCostsFourteenCyclesAWordAndMdecInOne)
{
    s_mdec_out_ready = true;
    start(PSX_DMA_MDEC_OUT, 0x20000, 0x00010002u, k_blocks);
    EXPECT_EQ(cycles_until_done(PSX_DMA_MDEC_OUT), 28u);
    EXPECT_EQ(peek(0x20004), 0x3001u);

    for (uint32_t i = 0; i < 8; i++)
        poke(0x30000 + 4 * i, 0x100 + i);
    start(PSX_DMA_MDEC_IN, 0x30000, 8, k_from_ram);
    // The cycles spent waiting earn no credit. Once the MDEC is ready, the eight words still take
    // eight cycles.
    run_cycles(50);
    EXPECT_TRUE(busy(PSX_DMA_MDEC_IN)) << "the MDEC takes nothing yet";
    s_mdec_in_ready = true;
    EXPECT_EQ(cycles_until_done(PSX_DMA_MDEC_IN), 8u);
    EXPECT_EQ(s_mdec_in, (std::vector<uint32_t>{0x100, 0x101, 0x102, 0x103, 0x104, 0x105, 0x106, 0x107}));
}

// The output request is looked at once a block: a begun block moves whole
// (words past the MDEC's output read as its empty port), the next waits.
TEST_F(Dma, MdecOutMovesABlockWholeOnceItHasBegun)
{
    s_mdec_out_ready = true;
    start(PSX_DMA_MDEC_OUT, 0x20000, 0x00020004u, k_blocks);
    // Two of the first block's four words have moved when the request is taken away. Another 28
    // cycles finish that block, and the 100 after them would be enough for the second one if it
    // did not wait.
    run_cycles(2 * 14);
    EXPECT_EQ(peek(0x20004), 0x3001u);
    s_mdec_out_ready = false;
    run_cycles(2 * 14 + 100);
    EXPECT_EQ(peek(0x2000C), 0x3003u) << "the first block ended without the request";
    EXPECT_EQ(peek(0x20010), 0u) << "the second block waits for it";
    EXPECT_TRUE(busy(PSX_DMA_MDEC_OUT));
    s_mdec_out_ready = true;
    // The second block takes its full 56 cycles from the moment the request returns; the time
    // spent waiting is not counted towards it.
    EXPECT_EQ(cycles_until_done(PSX_DMA_MDEC_OUT), 4u * 14u);
    EXPECT_EQ(peek(0x2001C), 0x3007u);
}

// ---- the ordering-table walk ------------------------------------------------------------------

class DmaWalk : public Dma {
protected:
    // A walk started by the guest: the CPU is held until it ends; returns
    // the cycles the hold charged.
    static uint64_t walk(uint32_t head)
    {
        const uint64_t before = psx_cycle_count;
        // BCR is 0 because the length of a walk comes from the list's own headers. The register
        // writes take no guest time, so the difference returned is the hold alone.
        start(PSX_DMA_GPU, head, 0, k_list | k_from_ram);
        return psx_cycle_count - before;
    }
    static GpuHoldRecord last_hold()
    {
        GpuHoldStats st;
        const GpuHoldRecord* ring = nullptr;
        dma_debug_get_gpu_hold(&st, &ring);
        // Record n sits at n modulo the ring size, so the newest is holds - 1. At least one hold
        // must have been made, since the unsigned count would wrap at 0.
        return ring[(st.holds - 1) % PSX_GPU_HOLD_RING];
    }
};

TEST_F(DmaWalk, AnEmptyListCompletesOneCycleAfterTheStart)
{
    enable_irqs();
    // A header carries its word count in the top byte and the next node's address in the low 24
    // bits. This one has no words and the end marker 0xFFFFFF, so the single cycle is the
    // header's, and MADR finishes on the marker.
    poke(0x100, 0x00FFFFFFu);
    EXPECT_EQ(walk(0x100), 1u);
    EXPECT_FALSE(busy(PSX_DMA_GPU));
    EXPECT_EQ(dma_read(k_madr(PSX_DMA_GPU)), 0xFFFFFFu);
    EXPECT_EQ(i_stat & k_dma_irq, k_dma_irq);
    EXPECT_TRUE(s_gp0.empty());
}

TEST_F(DmaWalk, EachNodeCostsItsWordsPlusOneAndItsWordsReachGp0InOrder)
{
    // 0x100: 3 words -> 0x200: empty -> 0x300: 2 words, end.
    poke(0x100, 0x03000200u);
    poke(0x104, 0xA);
    poke(0x108, 0xB);
    poke(0x10C, 0xC);
    poke(0x200, 0x00000300u);
    poke(0x300, 0x02FFFFFFu);
    poke(0x304, 0xD);
    poke(0x308, 0xE);
    // Each node costs one cycle for its header and one for each word: 3 + 1, 0 + 1 and 2 + 1 make
    // 8. The segment bits of the 0x80000100 head have no effect on the sources reported below.
    EXPECT_EQ(walk(0x80000100u), 4u + 1u + 3u);
    EXPECT_EQ(s_gp0, (std::vector<Gp0Word>{{0x104, 0xA}, {0x108, 0xB}, {0x10C, 0xC}, {0x304, 0xD}, {0x308, 0xE}}));
    const GpuHoldRecord h = last_hold();
    EXPECT_EQ(h.cycles, 8u);
    EXPECT_EQ(h.steps, 8u) << "three headers and five words";
    EXPECT_EQ(h.still_active, 0u);
    GpuOtStats st;
    dma_debug_get_gpu_ot_stats(&st);
    EXPECT_EQ(st.walks_started, 1u);
    EXPECT_EQ(st.walks_completed, 1u);
    EXPECT_EQ(st.last_nodes, 3u);
    EXPECT_EQ(st.last_cycles, 8u);
}

TEST_F(DmaWalk, ASingleThreeWordNodeCompletesFourCyclesAfterTheStart)
{
    poke(0x100, 0x03FFFFFFu);
    EXPECT_EQ(walk(0x100), 4u);
    EXPECT_EQ(s_gp0.size(), 3u);
}

TEST_F(DmaWalk, ASelfReferencingListStopsAtTheNodeLimit)
{
    enable_irqs();
    // An empty node that links to itself would never end by its own marker. The node limit ends
    // it, and the channel still completes in the normal way, with its start bit cleared and its
    // interrupt raised.
    poke(0x400, 0x00000400u);
    EXPECT_EQ(walk(0x400), static_cast<uint64_t>(PSX_DMA_GPU_LL_NODE_LIMIT) + 1u);
    EXPECT_FALSE(busy(PSX_DMA_GPU));
    EXPECT_EQ(dma_read(k_madr(PSX_DMA_GPU)), 0x400u) << "MADR stays at the node";
    EXPECT_EQ(i_stat & k_dma_irq, k_dma_irq);
    GpuOtStats st;
    dma_debug_get_gpu_ot_stats(&st);
    EXPECT_EQ(st.last_nodes, PSX_DMA_GPU_LL_NODE_LIMIT);
}

TEST_F(DmaWalk, AListPointingOutsideRamWrapsIntoIt)
{
    // The next address 0x7FF000 mirrors to 0x1FF000 in 2 MiB.
    poke(0x100, 0x017FF000u);
    poke(0x104, 0x1);
    poke(0x1FF000, 0x01FFFFFFu);
    poke(0x1FF004, 0x2);
    EXPECT_EQ(walk(0x100), 4u);
    // The source of the second word is the wrapped RAM address 0x1FF004, not the 0x7FF004 the link
    // stands for.
    EXPECT_EQ(s_gp0, (std::vector<Gp0Word>{{0x104, 1}, {0x1FF004, 2}}));
}

TEST_F(DmaWalk, ClearingTheStartBitCancelsTheWalkWithoutAnInterrupt)
{
    // Time frozen (as when the start comes from inside a span): no CPU hold,
    // the walk waits for the device loop.
    enable_irqs();
    poke(0x100, 0x04FFFFFFu);
    g_psx_guest_time_frozen = 1;
    start(PSX_DMA_GPU, 0x100, 0, k_list | k_from_ram);
    g_psx_guest_time_frozen = 0;
    EXPECT_EQ(dma_gpu_linked_list_active(), 1);
    // The first cycle reads the header and the second sends the first of the node's four words.
    // This is why the cancel record below shows one node and two steps.
    run_cycles(2);
    EXPECT_EQ(s_gp0.size(), 1u);
    dma_write(k_chcr(PSX_DMA_GPU), k_list | k_from_ram);
    EXPECT_EQ(dma_gpu_linked_list_active(), 0);
    run_cycles(10);
    EXPECT_EQ(s_gp0.size(), 1u);
    EXPECT_EQ(i_stat & k_dma_irq, 0u);
    GpuOtStats st;
    dma_debug_get_gpu_ot_stats(&st);
    EXPECT_EQ(st.walks_cancelled, 1u);
    EXPECT_EQ(st.cancels[0].nodes, 1u);
    EXPECT_EQ(st.cancels[0].steps, 2u);
}

TEST_F(DmaWalk, DuringARenderPassTheWholeListIsSentBeforeTheStartReturns)
{
    poke(0x100, 0x02000200u);
    poke(0x200, 0x01FFFFFFu);
    // The flag is global and SetUp does not clear it, so it is lowered again right after the
    // start, before a check can fail.
    g_psx_render_pass_active = 1;
    const uint64_t before = psx_cycle_count;
    start(PSX_DMA_GPU, 0x100, 0, k_list | k_from_ram);
    g_psx_render_pass_active = 0;
    EXPECT_EQ(psx_cycle_count, before) << "no guest time passes";
    EXPECT_FALSE(busy(PSX_DMA_GPU));
    EXPECT_EQ(s_gp0.size(), 3u);
}

// The engine on its own: one cycle per call.
struct EngineLog {
    std::vector<std::pair<char, uint32_t>> events;
};
// The callbacks below replace the controller's own. They note what the engine does as letter and
// value pairs: H a header read, B a node begun, W a word sent, C the end with its aborted flag.
uint32_t engine_read(void*, uint32_t addr) { return peek(addr); }
int engine_begin(void* c, uint32_t addr, uint32_t)
{
    static_cast<EngineLog*>(c)->events.push_back({'B', addr});
    return 1;
}
void engine_header(void* c, uint32_t addr, uint32_t) { static_cast<EngineLog*>(c)->events.push_back({'H', addr}); }
void engine_emit(void* c, uint32_t, uint32_t w) { static_cast<EngineLog*>(c)->events.push_back({'W', w}); }
void engine_done(void* c, int aborted) { static_cast<EngineLog*>(c)->events.push_back({'C', static_cast<uint32_t>(aborted)}); }

TEST_F(DmaWalk, OneCycleAtATimeAHeaderAndItsBeginShareACall)
{
    poke(0x100, 0x02FFFFFFu);
    poke(0x104, 7);
    poke(0x108, 8);
    // The members are filled by position, and the header and emit callbacks have the same
    // signature. Swapping those two would compile and show up only as wrong letters in the log.
    const DmaLinkedListOps ops = {nullptr, engine_read, engine_header, engine_begin, engine_emit, engine_done};
    EngineLog log;
    DmaLinkedListWalk w;
    dma_gpu_ll_start(&w, 0x100, 16);
    std::vector<std::vector<std::pair<char, uint32_t>>> per_call;
    for (int i = 0; i < 4; i++) {
        log.events.clear();
        // While the walk is active the next event is one cycle away. Before the fourth call it has
        // ended, 0xFFFFFFFF says that nothing is due, and the call must add no events.
        EXPECT_EQ(dma_gpu_ll_cycles_to_event(&w), i < 3 ? 1u : 0xFFFFFFFFu);
        dma_gpu_ll_advance(&w, 1, &ops, &log);
        per_call.push_back(log.events);
    }
    using E = std::vector<std::pair<char, uint32_t>>;
    EXPECT_EQ(per_call[0], (E{{'H', 0x100}, {'B', 0x100}}));
    EXPECT_EQ(per_call[1], (E{{'W', 7}}));
    // The last word and the end come in the same call, so a node of two words takes three cycles:
    // its header and the two words.
    EXPECT_EQ(per_call[2], (E{{'W', 8}, {'C', 0}}));
    EXPECT_TRUE(per_call[3].empty());
    EXPECT_EQ(w.active, 0u);
}

TEST_F(DmaWalk, APacketInTheGpuDmaArenaIsWalkedAsIfItLayInRam)
{
    const uint32_t at = psx_mod_gpu_dma_memory_alloc(12, 4);
    ASSERT_NE(at, 0u);
    // A link has room for 24 address bits, so the packet is reached by the low part of its arena
    // address. The sources GP0 reports are in the same shortened form.
    const uint32_t key = at & 0xFFFFFFu;
    psx_write_word(at, 0x02FFFFFFu);
    psx_write_word(at + 4, 0xE1000123u);
    psx_write_word(at + 8, 0xE2000456u);
    poke(0x100, key);  // an empty node leading into the arena
    EXPECT_EQ(walk(0x100), 1u + 1u + 2u);
    EXPECT_EQ(s_gp0, (std::vector<Gp0Word>{{key + 4, 0xE1000123u}, {key + 8, 0xE2000456u}}));
    // SetUp does not reset the arena, so its space is given back by hand.
    mod_gpu_dma_memory_used = 0;
}

// ---- the snapshot ------------------------------------------------------------------------------

using Image = std::vector<uint8_t>;

Image dma_image()
{
    Image b(PSX_DMA_SNAPSHOT_BYTES);
    EXPECT_EQ(dma_snapshot_write(b.data()), 1);
    return b;
}

using image_bytes::le;
using image_bytes::put_le;

// Every field of the image a value of its own.
void fill_dma_state()
{
    // Distinct values make a field written to the wrong place visible. They also stay within what
    // the reader accepts: walk state 3, word index 2 of 5, and a CD-ROM start on the last word of
    // RAM.
    DmaState& s = g_dma_state;
    for (uint32_t ch = 0; ch < PSX_DMA_CHANNELS; ch++)
        s.channels[ch] = {0x100u * ch + 1, 0x100u * ch + 2, 0x100u * ch + 3};
    s.dpcr = 0x12345678u;
    s.dicr = 0x00AB0042u;
    s.mdec_async[1] = {1, 1, 40, 30, 13, 0};
    s.cdrom_async = {1, 0, 512, 500, 7, 0x1FFFFCu};
    s.gpu_linked_list = {1, 3, 1, 0, 0x100, 0x200, 0x300, 5, 2, 1, 7, 0x40000, 9, -1};
    s.delayed[6] = {1, 12, 0x01020304u};
}

TEST_F(Dma, TheImageIs253PackedBytesInTheControllersOrderAndComesBackWhole)
{
    // The sum is 7 channels of 12 bytes, DPCR and DICR with 8, two MDEC transfers and the CD-ROM
    // one of 18 each, 44 for the walk and 7 delayed completions of 9. The walk therefore starts at
    // 146 and the last completion at 244.
    EXPECT_EQ(dma_snapshot_bytes(), 253u);
    fill_dma_state();
    const Image b = dma_image();
    struct Field {
        size_t at;
        int width;
        uint32_t value;
    };
    for (const Field& f : std::vector<Field>{
             {0, 4, 1}, {76, 4, 0x602}, {80, 4, 0x603}, {84, 4, 0x12345678}, {88, 4, 0x00AB0042}, {110, 1, 1},
             {111, 1, 1}, {112, 4, 40}, {116, 4, 30}, {120, 4, 13}, {128, 1, 1}, {130, 4, 512}, {138, 4, 7},
             {142, 4, 0x1FFFFC}, {146, 1, 1}, {147, 1, 3}, {148, 1, 1}, {150, 4, 0x100}, {158, 4, 0x300},
             {162, 4, 5}, {166, 4, 2}, {178, 4, 0x40000}, {186, 4, 0xFFFFFFFF}, {244, 1, 1}, {245, 4, 12},
             {249, 4, 0x01020304}}) {
        SCOPED_TRACE(f.at);
        EXPECT_EQ(le(b, f.at, f.width), f.value);
    }
    // The state is wiped between writing and reading, so whatever matches afterwards must have
    // come from the image.
    dma_init();
    ASSERT_EQ(dma_snapshot_read(b.data(), int(b.size())), 1);
    EXPECT_EQ(dma_image(), b);
    EXPECT_EQ(g_dma_state.gpu_linked_list.empty_nodes, -1);
}

TEST_F(Dma, ImagesOfAnotherSizeOrAWalkOrTransferTheControllerCannotHoldChangeNothing)
{
    fill_dma_state();
    const Image good = dma_image();
    dma_init();
    start(PSX_DMA_SPU, 0x3000u, 4, k_from_ram);  // a delayed completion the refusals must leave
    const Image before = dma_image();
    struct Case {
        const char* what;
        std::function<void(Image&)> spoil;
        // The size passed to the reader is separate from the buffer's own. The 252-byte case only
        // states a smaller size, while the 254-byte case also adds a byte so that the size it
        // states is really there.
        int size = PSX_DMA_SNAPSHOT_BYTES;
    };
    const std::vector<Case> cases = {
        {"252 bytes", [](Image&) {}, 252},
        {"254 bytes", [](Image& b) { b.push_back(0); }, 254},
        {"a walk state of 4", [](Image& b) { b[147] = 4; }},
        {"a word index past the node", [](Image& b) { put_le(b, 166, 4, 6); }},
        {"a CD-ROM start between words", [](Image& b) { put_le(b, 142, 4, 0x1002); }},
        {"a CD-ROM start past RAM", [](Image& b) { put_le(b, 142, 4, 0x200000); }},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        Image b = good;
        c.spoil(b);
        EXPECT_EQ(dma_snapshot_validate(b.data(), c.size), 0);
        EXPECT_EQ(dma_snapshot_read(b.data(), c.size), 0);
        // A refusal must come before any field is stored. The pending SPU completion makes the
        // state differ from a fresh one, so a reset on refusal would be noticed as well.
        EXPECT_EQ(dma_image(), before);
    }
    EXPECT_EQ(dma_snapshot_read(nullptr, PSX_DMA_SNAPSHOT_BYTES), 0);
    Image edge = good;
    // An index equal to the node's five words is still valid; 6, used above, is the first one
    // refused.
    put_le(edge, 166, 4, 5);  // the index at the node's end
    EXPECT_EQ(dma_snapshot_validate(edge.data(), PSX_DMA_SNAPSHOT_BYTES), 1);
}

TEST_F(DmaWalk, ARestoredWalkTellsTheWidescreenCodeTheOldOneEndedAndTheNewOneBeganAtItsRank)
{
    fill_dma_state();
    const Image b = dma_image();
    dma_init();
    poke(0x100, 0x04FFFFFFu);
    g_psx_guest_time_frozen = 1;
    start(PSX_DMA_GPU, 0x100, 0, k_list | k_from_ram);  // a walk under way, no CPU hold
    g_psx_guest_time_frozen = 0;
    // The walk just started has logged its own calls. They are dropped so that the list below
    // holds only what the restore says: the old walk's end, then the new one's begin, its head
    // 0x100 and its rank.
    s_ws.clear();
    ASSERT_EQ(dma_snapshot_read(b.data(), int(b.size())), 1);
    EXPECT_EQ(s_ws, (std::vector<std::string>{"end", "begin", "prepass 256", "rank -1"}));
    s_ws.clear();
    g_dma_state.gpu_linked_list = {};
    const Image idle = dma_image();
    ASSERT_EQ(dma_snapshot_read(idle.data(), int(idle.size())), 1);
    EXPECT_TRUE(s_ws.empty()) << "no walk before, none after";
}

// ---- diagnostics -------------------------------------------------------------------------------

TEST_F(Dma, TheTraceRecordsEveryDicrWriteStartAndCompletion)
{
    g_debug_last_store_pc = 0x80012345u;
    enable_irqs();
    enable(PSX_DMA_PIO);
    start(PSX_DMA_PIO, 0x1000, 4, k_from_ram | PSX_DMA_CHCR_TRIGGER);
    const DmaTraceRecord* ring = nullptr;
    // Three records are the DICR write, the start and the completion. The writes to DPCR, MADR and
    // BCR made on the way are not traced.
    ASSERT_EQ(dma_debug_get_trace(&ring), 3u);
    const DmaTraceRecord& w = ring[0];
    EXPECT_EQ(w.kind, uint32_t('W'));
    EXPECT_EQ(w.channel, -1);
    EXPECT_EQ(w.reg, PSX_DMA_DICR_ADDR);
    EXPECT_EQ(w.value, 0x00FF0000u);
    EXPECT_EQ(w.mask, 0xFFFFFFFFu);
    EXPECT_EQ(w.dicr_after, 0x00FF0000u);
    EXPECT_EQ(w.pc, 0x80012345u);
    const DmaTraceRecord& st = ring[1];
    EXPECT_EQ(st.seq, 1u);
    EXPECT_EQ(st.kind, uint32_t('S'));
    EXPECT_EQ(st.channel, 5);
    EXPECT_EQ(st.words, 4u);
    EXPECT_EQ(st.madr, 0x1000u);
    EXPECT_EQ(st.chcr, k_start | k_from_ram) << "bit 28 cleared";
    const DmaTraceRecord& c = ring[2];
    EXPECT_EQ(c.kind, uint32_t('C'));
    EXPECT_EQ(c.chcr, k_from_ram) << "bits 24 and 28 cleared";
    EXPECT_EQ(c.dicr_before, 0x00FF0000u);
    // The flag of channel 5 is bit 29, so the register reads 0xA0FF0000 once bit 31 is added.
    EXPECT_EQ(c.dicr_after, 0x80FF0000u | (1u << (24 + PSX_DMA_PIO))) << "bit 31 computed";
    EXPECT_EQ(c.i_stat_before & k_dma_irq, 0u);
    EXPECT_EQ(c.i_stat_after & k_dma_irq, k_dma_irq);

    // With the three records already there, ring size - 2 more make one over the ring size. The
    // newest has the ring size as its number and overwrites slot 0.
    for (uint32_t i = 0; i < PSX_DMA_TRACE_RING - 2; i++)
        dma_write(PSX_DMA_DICR_ADDR, 0x00FF0000u);
    ASSERT_EQ(dma_debug_get_trace(&ring), uint64_t(PSX_DMA_TRACE_RING) + 1);
    EXPECT_EQ(ring[0].seq, uint64_t(PSX_DMA_TRACE_RING)) << "record s at s mod the ring";
    dma_debug_clear_trace();
    EXPECT_EQ(dma_debug_get_trace(nullptr), 0u);
    g_debug_last_store_pc = 0;
}

TEST_F(Dma, TheCdromHistoryKeepsEachTransfersFirstAndLastSixteenWordsAndHowItEnded)
{
    // The log's total carries over from other tests, so the entries made here are counted from
    // this value.
    const uint32_t logged = cd_dma_log_get_total();
    s_cd_left = 1000;
    s_cd_next = 0x100;
    s_setloc_lba = 1200;
    s_drive.last_sector_lba = 1234;
    s_drive.last_sector_size = 2340;
    s_drive.last_sector_mode = 0x02;
    s_drive.mode_reg = 0xA0;
    // 160 bytes are exactly the 40 words of the first transfer. At 4 bytes a word its end position
    // meets the buffer size, which the history reports as nothing left.
    s_drive.slot_size = 160;  // the transfer reads the buffer out
    start(PSX_DMA_CDROM, 0x10000, 40, 0);
    run_cycles(40);
    s_drive.slot_size = 0;  // no buffer: the last sector's size, and the mode register
    s_drive.slot_pos = 0;
    s_drive.last_sector_mode = 0;
    start(PSX_DMA_CDROM, 0x20000, 40, 0);
    run_cycles(3);
    dma_write(k_chcr(PSX_DMA_CDROM), 0);  // cancelled after three words
    const DmaCdromHistoryRecord* ring = nullptr;
    ASSERT_EQ(dma_debug_get_cdrom_history(&ring), 2u);
    const DmaCdromHistoryRecord& a = ring[0];
    EXPECT_EQ(a.seq, 0u);
    EXPECT_EQ(a.start_addr, 0x10000u);
    EXPECT_EQ(a.final_addr, 0x10000u + 40 * 4);
    EXPECT_EQ(a.requested_words, 40u);
    EXPECT_EQ(a.moved_words, 40u);
    EXPECT_EQ(a.bcr, 40u);
    EXPECT_EQ(a.lba, 1234);
    EXPECT_EQ(a.sector_size, 160);
    EXPECT_EQ(a.mode, 0x02);
    EXPECT_EQ(a.sector_read_pos_start, 0);
    EXPECT_EQ(a.sector_read_pos_end, 160);
    EXPECT_EQ(a.sector_available_start, 1u);
    EXPECT_EQ(a.sector_available_end, 0u) << "read out";
    EXPECT_EQ(a.completed, 1u);
    ASSERT_EQ(a.first_count, 16u);
    ASSERT_EQ(a.last_count, 16u);
    EXPECT_EQ(a.first_words[0], 0x100u);
    EXPECT_EQ(a.first_words[15], 0x10Fu);
    // Of 40 words numbered from 0x100, the last sixteen are 24 to 39, so 0x118 comes first and
    // 0x127 last.
    EXPECT_EQ(a.last_words[0], 0x100u + 24) << "oldest first";
    EXPECT_EQ(a.last_words[15], 0x100u + 39);
    const DmaCdromHistoryRecord& b = ring[1];
    EXPECT_EQ(b.seq, 1u);
    EXPECT_EQ(b.moved_words, 3u);
    EXPECT_EQ(b.first_count, 3u);
    // With no buffer held and no sector mode known, the record falls back on the last sector's
    // size and on the drive's mode register.
    EXPECT_EQ(b.sector_size, 2340);
    EXPECT_EQ(b.mode, 0xA0);
    EXPECT_EQ(b.sector_read_pos_end, 12);
    EXPECT_EQ(b.sector_available_start, 0u) << "no buffer";
    EXPECT_EQ(b.completed, 0u);

    // The log: the completed transfer under the last Setloc, then a host
    // write with its own LBA; entries past the window read as LBA -1.
    ASSERT_EQ(cd_dma_log_get_total(), logged + 1);
    int32_t lba = 0;
    uint32_t addr = 0, len = 0;
    cd_dma_log_get_entry(logged, &lba, &addr, &len);
    // The log takes the Setloc target 1200, while the history above shows 1234, the sector last
    // read. The total grew by one for two transfers, so the cancelled one was not logged.
    EXPECT_EQ(lba, 1200);
    EXPECT_EQ(addr, 0x10000u);
    EXPECT_EQ(len, 160u);
    const uint32_t words[2] = {1, 2};
    ASSERT_EQ(dma_host_cdrom_write(0x30000, words, 8, 77), 1);
    cd_dma_log_get_entry(logged + 1, &lba, &addr, &len);
    EXPECT_EQ(lba, 77);
    EXPECT_EQ(len, 8u);
    cd_dma_log_get_entry(logged + 2, &lba, &addr, &len);
    EXPECT_EQ(lba, -1);
    dma_debug_clear_cdrom_history();
    EXPECT_EQ(dma_debug_get_cdrom_history(nullptr), 0u);
}

TEST_F(Dma, TheStateShowsEachChannelsRegistersAndProgress)
{
    s_cd_left = 1000;
    start(PSX_DMA_CDROM, 0x10000, 40, 0);
    run_cycles(10);
    start(PSX_DMA_SPU, 0x3000u, 4, k_from_ram);
    DmaDebugState st;
    dma_debug_get_state(&st);
    EXPECT_EQ(st.dpcr, dma_get_dpcr());
    const DmaDebugChannel& cd = st.channels[PSX_DMA_CDROM];
    // MADR moves on with the transfer: after ten of 40 words it stands 40 bytes further, and
    // progress gives the 30 words still to come.
    EXPECT_EQ(cd.madr, 0x10000u + 10 * 4);
    EXPECT_EQ(cd.busy, 1u);
    EXPECT_EQ(cd.progress, 30u);
    const DmaDebugChannel& spu = st.channels[PSX_DMA_SPU];
    EXPECT_EQ(spu.busy, 1u);
    EXPECT_EQ(spu.progress, 4u);
    // The SPU's words have already been sent, so its progress describes the wait for completion: 4
    // words at 48 cycles each, 192 in all.
    EXPECT_EQ(spu.progress_cycles, 4u * PSX_DMA_SPU_CYCLES_PER_WORD);
    EXPECT_EQ(st.channels[PSX_DMA_PIO].busy, 0u);
}

}  // namespace
