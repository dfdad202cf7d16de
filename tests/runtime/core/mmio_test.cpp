// The I/O register decode: which device function every access reaches, at
// which address and with which value or lane mask; the registers held by the
// decoder itself; open-bus counting; and the device sync before each access.
//
// The device ports are test doubles: the link redirects the decoder's calls
// to the __wrap_ functions below (see CMakeLists.txt), which record them.
#include <gtest/gtest.h>

#include <cstring>
#include <ostream>
#include <string>
#include <vector>

#include "runtime/core/psx_interrupts.h"
#include "runtime/core/psx_memory.h"
#include "runtime/core/psx_mmio.h"
#include "runtime/core/psx_timing.h"
#include "runtime/core/psx_translated.h"

namespace {

// Sends loads and stores into the I/O decoder and compares the device calls that come out, with
// their order and arguments, against expected lists. The __wrap_ doubles log each call through rec
// into s_calls, and the reading ones answer s_answer, so both the route and the lane shift become
// visible. The log, the interrupt registers and the clock are global; the fixture resets them
// before each test, and a test that checks several accesses one by one clears the log in between.
// Unused arguments default to 0, so an expected call lists just those it needs.
struct PortCall {
    std::string fn;
    uint32_t a = 0, b = 0, c = 0;
    bool operator==(const PortCall& o) const { return fn == o.fn && a == o.a && b == o.b && c == o.c; }
};

// googletest finds this by argument-dependent lookup, so it has to stay in PortCall's namespace.
// Without it a failed comparison would show raw bytes instead of the call.
void PrintTo(const PortCall& p, std::ostream* os)
{
    *os << p.fn << std::hex << "(0x" << p.a << ", 0x" << p.b << ", 0x" << p.c << ")";
}

std::vector<PortCall> s_calls;
// The four bytes differ, so a wrong lane shows in the value read: byte 0 is 0xBB, byte 3 is 0x88,
// the upper half 0x8899.
uint32_t s_answer = 0x8899AABBu;  // every device register reads this
bool s_tick_raises_sio = false;    // sio_tick(0) finds a due acknowledge

// Logs the call and returns s_answer, which lets a reading double be a single return; the writing
// doubles drop the result.
uint32_t rec(const char* fn, uint32_t a = 0, uint32_t b = 0, uint32_t c = 0)
{
    s_calls.push_back({fn, a, b, c});
    return s_answer;
}

}  // namespace

extern "C" {
// C linkage keeps these symbol names unmangled, which the linker's redirection needs to find them.
uint32_t __wrap_sio_read(uint32_t a) { return rec("sio_read", a); }
void __wrap_sio_write(uint32_t a, uint32_t v) { rec("sio_write", a, v); }
void __wrap_sio_tick(uint32_t n)
{
    rec("sio_tick", n);
    // Sets bit 7 of I_STAT during the call, so a decoder that sampled the register before ticking
    // would return it without the bit.
    if (s_tick_raises_sio)
        i_stat |= 0x80u;
}
void __wrap_sio_card_handoff_on_imask(uint32_t o, uint32_t n) { rec("sio_card_handoff_on_imask", o, n); }
uint32_t __wrap_dma_read(uint32_t a) { return rec("dma_read", a); }
void __wrap_dma_write(uint32_t a, uint32_t v) { rec("dma_write", a, v); }
// No test expects this call, so a narrow DMA write routed here instead of to dma_write fails the
// table below.
void __wrap_dma_write_masked(uint32_t a, uint32_t v, uint32_t m) { rec("dma_write_masked", a, v, m); }
uint32_t __wrap_timers_read(uint32_t a) { return rec("timers_read", a); }
void __wrap_timers_write(uint32_t a, uint32_t v) { rec("timers_write", a, v); }
uint32_t __wrap_cdrom_read(uint32_t a) { return rec("cdrom_read", a); }
void __wrap_cdrom_write(uint32_t a, uint32_t v) { rec("cdrom_write", a, v); }
uint32_t __wrap_gpu_read_gpuread(void) { return rec("gpu_read_gpuread"); }
uint32_t __wrap_gpu_read_gpustat(void) { return rec("gpu_read_gpustat"); }
void __wrap_gpu_set_gp0_source(uint32_t a) { rec("gpu_set_gp0_source", a); }
void __wrap_gpu_write_gp0(uint32_t v) { rec("gpu_write_gp0", v); }
void __wrap_gpu_write_gp1(uint32_t v) { rec("gpu_write_gp1", v); }
uint32_t __wrap_mdec_read(uint32_t a) { return rec("mdec_read", a); }
void __wrap_mdec_write(uint32_t a, uint32_t v) { rec("mdec_write", a, v); }
uint32_t __wrap_spu_read(uint32_t a) { return rec("spu_read", a); }
void __wrap_spu_write(uint32_t a, uint32_t v) { rec("spu_write", a, v); }
}

namespace {

// Picks the decoder entry for one table row. Any op but 'r' writes and returns 0, and any width
// but 32 or 16 counts as 8.
uint32_t access(char op, int width, uint32_t addr, uint32_t value)
{
    if (op == 'r')
        return width == 32 ? mmio_read32(addr) : width == 16 ? mmio_read16(addr) : mmio_read8(addr);
    if (width == 32)
        mmio_write32(addr, value);
    else if (width == 16)
        mmio_write16(addr, value);
    else
        mmio_write8(addr, value);
    return 0;
}

class Mmio : public ::testing::Test {
protected:
    void SetUp() override
    {
        s_calls.clear();
        s_tick_raises_sio = false;
        i_stat = 0;
        i_mask = 0;
        ram_size_reg = 0;
        for (uint32_t& w : mem_ctrl)
            w = 0;
        g_shadow_mmio_watch = 0;
        // Puts the cycle clock back to its boot state, so the device sync in front of an access
        // does not depend on the tests run before.
        psx_cycles_reset_for_boot();
    }
    // Some tests register a local variable as the cause word; dropping the pointer here keeps
    // later interrupt updates from writing to a dead stack slot.
    void TearDown() override { psx_irq_set_cause_ptr(nullptr); }
};

struct Case {
    char op;  // 'r' or 'w'
    int width;
    uint32_t addr;
    uint32_t value;  // written, or the value a read must return
    // The exact calls in order; an empty list demands that no device is reached.
    std::vector<PortCall> calls;
    int openbus;  // open-bus accesses counted
};

TEST_F(Mmio, EveryAccessReachesItsDeviceAtTheRightWidthAndLane)
{
    // Narrow writes differ by device. DMA and the counters get the whole register shifted to its
    // lane: byte 1 with 0x1234567F gives 0x34567F00, the top byte falling off. SIO gets the
    // register unshifted. CD-ROM and SPU get it cut to the store's width: 0x1FF becomes 0xFF,
    // 0x1C000 becomes 0xC000. MDEC merges into the word it reads: 0xABCD in the upper half of
    // 0x8899AABB gives 0xABCDAABB.
    const uint32_t A = s_answer;
    const Case cases[] = {
        // SIO: bytes read the low byte of the word; 0x1F801050-5F byte reads
        // are open; narrow writes hand it the store's whole register.
        {'r', 32, 0x1F801040u, A, {{"sio_read", 0x1F801040u}}, 0},
        {'r', 16, 0x1F801044u, A & 0xFFFF, {{"sio_read", 0x1F801044u}}, 0},
        {'r', 8, 0x1F801041u, A & 0xFF, {{"sio_read", 0x1F801040u}}, 0},
        {'r', 8, 0x1F801050u, 0, {}, 1},
        {'w', 32, 0x1F801048u, 0xDEADBEEFu, {{"sio_write", 0x1F801048u, 0xDEADBEEFu}}, 0},
        {'w', 16, 0x1F80104Au, 0x12345u, {{"sio_write", 0x1F80104Au, 0x12345u}}, 0},
        {'w', 8, 0x1F801043u, 0x1ABu, {{"sio_write", 0x1F801040u, 0x1ABu}}, 0},
        // DMA: narrow reads shift the word; narrow writes are the word write
        // of the store's register shifted to its lane.
        {'r', 32, 0x1F8010F0u, A, {{"dma_read", 0x1F8010F0u}}, 0},
        {'r', 16, 0x1F801082u, A >> 16, {{"dma_read", 0x1F801080u}}, 0},
        {'r', 8, 0x1F801083u, A >> 24, {{"dma_read", 0x1F801080u}}, 0},
        {'w', 32, 0x1F8010F4u, 0x00FF0000u, {{"dma_write", 0x1F8010F4u, 0x00FF0000u}}, 0},
        {'w', 16, 0x1F801086u, 0x1234BEEFu, {{"dma_write", 0x1F801084u, 0xBEEF0000u}}, 0},
        {'w', 16, 0x1F801084u, 0x1234BEEFu, {{"dma_write", 0x1F801084u, 0x1234BEEFu}}, 0},
        {'w', 8, 0x1F801089u, 0x1234567Fu, {{"dma_write", 0x1F801088u, 0x34567F00u}}, 0},
        // Root counters: no byte reads; narrow writes as DMA's (nothing is read).
        {'r', 32, 0x1F801100u, A, {{"timers_read", 0x1F801100u}}, 0},
        {'r', 16, 0x1F801104u, A & 0xFFFF, {{"timers_read", 0x1F801104u}}, 0},
        {'r', 8, 0x1F801100u, 0, {}, 1},
        {'w', 16, 0x1F801108u, 0x11234u, {{"timers_write", 0x1F801108u, 0x11234u}}, 0},
        {'w', 16, 0x1F80110Au, 0x11234u, {{"timers_write", 0x1F801108u, 0x12340000u}}, 0},
        {'w', 8, 0x1F801109u, 0x1256u, {{"timers_write", 0x1F801108u, 0x125600u}}, 0},
        // CD-ROM: bytes and words only.
        {'r', 32, 0x1F801800u, A, {{"cdrom_read", 0x1F801800u}}, 0},
        {'r', 8, 0x1F801803u, A & 0xFF, {{"cdrom_read", 0x1F801803u}}, 0},
        {'r', 16, 0x1F801800u, 0, {}, 1},
        {'w', 16, 0x1F801800u, 0x1u, {}, 1},
        {'w', 8, 0x1F801801u, 0x1FFu, {{"cdrom_write", 0x1F801801u, 0xFFu}}, 0},
        {'w', 32, 0x1F801802u, 0x12u, {{"cdrom_write", 0x1F801802u, 0x12u}}, 0},
        // GPU: words at the two ports only; a GP0 word is announced first.
        {'w', 32, 0x1F801810u, 0xE1000000u, {{"gpu_set_gp0_source", 0x1F801810u}, {"gpu_write_gp0", 0xE1000000u}}, 0},
        {'w', 32, 0x1F801814u, 0x03000001u, {{"gpu_write_gp1", 0x03000001u}}, 0},
        {'r', 32, 0x1F801810u, A, {{"gpu_read_gpuread"}}, 0},
        {'r', 32, 0x1F801814u, A, {{"gpu_read_gpustat"}}, 0},
        {'r', 16, 0x1F801814u, 0, {}, 1},
        {'w', 8, 0x1F801810u, 0x1u, {}, 1},
        {'r', 32, 0x1F801818u, 0, {}, 1},
        // MDEC: words at its two ports; narrow writes merge into the register read.
        {'r', 32, 0x1F801824u, A, {{"mdec_read", 0x1F801824u}}, 0},
        {'r', 32, 0x1F801822u, 0, {}, 1},
        {'r', 16, 0x1F801822u, A >> 16, {{"mdec_read", 0x1F801820u}}, 0},
        {'r', 8, 0x1F801825u, (A >> 8) & 0xFF, {{"mdec_read", 0x1F801824u}}, 0},
        {'w', 32, 0x1F801820u, 0x30000010u, {{"mdec_write", 0x1F801820u, 0x30000010u}}, 0},
        {'w', 16, 0x1F801826u, 0xABCDu, {{"mdec_read", 0x1F801824u}, {"mdec_write", 0x1F801824u, 0xABCDAABBu}}, 0},
        {'w', 8, 0x1F801821u, 0x11u, {{"mdec_read", 0x1F801820u}, {"mdec_write", 0x1F801820u, 0x889911BBu}}, 0},
        // SPU: no byte accesses.
        {'r', 32, 0x1F801C00u, A, {{"spu_read", 0x1F801C00u}}, 0},
        {'r', 16, 0x1F801C02u, A & 0xFFFF, {{"spu_read", 0x1F801C02u}}, 0},
        {'r', 8, 0x1F801C00u, 0, {}, 1},
        {'w', 32, 0x1F801D80u, 0x3FFF3FFFu, {{"spu_write", 0x1F801D80u, 0x3FFF3FFFu}}, 0},
        {'w', 16, 0x1F801DAAu, 0x1C000u, {{"spu_write", 0x1F801DAAu, 0xC000u}}, 0},
        {'w', 8, 0x1F801C00u, 0x1u, {}, 1},
        // Expansion region 2: reads are all ones, uncounted; word and byte
        // writes are silent, half-word writes count.
        {'r', 32, 0x1F802040u, 0xFFFFFFFFu, {}, 0},
        {'r', 16, 0x1F802041u, 0xFFFFu, {}, 0},
        {'r', 8, 0x1F802023u, 0xFFu, {}, 0},
        {'w', 32, 0x1F802000u, 0x1u, {}, 0},
        {'w', 16, 0x1F802000u, 0x1u, {}, 1},
        {'w', 8, 0x1F802FFFu, 0x1u, {}, 0},
        // Holes between registers and past expansion region 2.
        {'r', 32, 0x1F801064u, 0, {}, 1},
        {'r', 32, 0x1F80103Du, 0, {}, 1},
        {'r', 32, 0x1F801130u, 0, {}, 1},
        {'w', 32, 0x1F803000u, 0x1u, {}, 1},
    };
    for (const Case& c : cases) {
        s_calls.clear();
        // The open-bus counters are running totals that the fixture does not reset, so the
        // differences are compared.
        uint64_t ob_r = g_io_openbus_reads, ob_w = g_io_openbus_writes;
        uint32_t got = access(c.op, c.width, c.addr, c.value);
        // The address appears in decimal in a failure message: 0x1F801800 reads 528488448.
        std::string what = std::string(1, c.op) + std::to_string(c.width) + " " + std::to_string(c.addr);
        EXPECT_EQ(s_calls, c.calls) << what;
        // For a write, value is the input and access returns 0, so there is no result to compare.
        if (c.op == 'r') {
            EXPECT_EQ(got, c.value) << what;
        }
        // The two differences are added, so one expected number serves reads and writes alike.
        EXPECT_EQ((g_io_openbus_reads - ob_r) + (g_io_openbus_writes - ob_w), static_cast<uint64_t>(c.openbus)) << what;
    }
}

TEST_F(Mmio, IStatAcknowledgesTheZeroBitsOfTheStoresRegisterOnTheBus)
{
    uint32_t cause = 0;
    psx_irq_set_cause_ptr(&cause);
    i_mask = 0x009u;

    i_stat = 0x009u;
    uint64_t acks = g_vblank_ack_count;
    mmio_write32(0x1F801070u, 0xFFFFFFFEu);
    EXPECT_EQ(i_stat, 0x008u);
    EXPECT_EQ(g_vblank_ack_count, acks + 1);
    // Bit 10 of the cause word is the CPU's view of the interrupt controller: set while I_STAT and
    // I_MASK share a bit.
    EXPECT_NE(cause & 0x400u, 0u) << "line 3 is still pending and enabled";

    // A narrow store writes the whole register as it stands on the bus:
    // shifted to the store's lane, with zeros below it.
    struct { int width; uint32_t addr, reg, left; } cases[] = {
        {8, 0x1F801070u, 0xFFFFFFF7u, 0x7F7u},  // bits 8-10 come from the register's second byte
        {8, 0x1F801070u, 0x000000FFu, 0x0FFu},
        {8, 0x1F801071u, 0xFFFFFFFFu, 0x700u},  // the lane below is 0
        {16, 0x1F801070u, 0xFFFFFBFFu, 0x3FFu},
        {16, 0x1F801072u, 0x0000FFFFu, 0u},
    };
    for (const auto& c : cases) {
        // All eleven lines are pending before each store, so what is left is 0x7FF ANDed with the
        // shifted register. For the byte at +1, 0xFFFFFFFF shifted by 8 ends in 0xFF00, which
        // leaves 0x700.
        i_stat = 0x7FFu;
        if (c.width == 8)
            mmio_write8(c.addr, c.reg);
        else
            mmio_write16(c.addr, c.reg);
        EXPECT_EQ(i_stat, c.left) << c.width << " " << std::hex << c.addr << " " << c.reg;
    }

    mmio_write32(0x1F801070u, 0u);
    EXPECT_EQ(i_stat, 0u);
    // With no line pending, the request bit in the cause word must be clear as well.
    EXPECT_EQ(cause & 0x400u, 0u);
}

TEST_F(Mmio, IMaskWritesTakeTheStoresRegisterOnTheBusAndAreTraced)
{
    i_mask = 0x005u;
    // The trace ring and its counters carry over between tests, so the checks are relative to
    // where they stand now. idx is the slot the next entry will take.
    int32_t idx = 0, count = 0;
    memory_get_imask_trace(&idx, &count);
    uint32_t sets = memory_get_imask_bit7_set_count();
    // The trace takes the store's pc from this global, so it has to be set before the write.
    g_debug_last_store_pc = 0x80001234u;

    mmio_write16(0x1F801074u, 0x0080u);
    EXPECT_EQ(i_mask, 0x080u) << "the other bits of the written half become 0";
    int32_t idx2 = 0, count2 = 0;
    const ImaskTraceEntry* ring = memory_get_imask_trace(&idx2, &count2);
    EXPECT_EQ(count2, count + 1);
    // The index wraps at the ring size while the count goes on growing.
    EXPECT_EQ(idx2, static_cast<int32_t>((idx + 1) % PSX_IMASK_TRACE_SIZE));
    const ImaskTraceEntry& e = ring[idx];
    EXPECT_EQ(e.old_mask, 0x005u);
    EXPECT_EQ(e.new_mask, 0x080u);
    EXPECT_EQ(e.store_pc, 0x80001234u);
    EXPECT_EQ(e.width, 16u);
    // Bit 7 goes from 0 in 0x005 to 1 in 0x080, so this entry is marked as setting it and adds one
    // to the set counter.
    EXPECT_EQ(e.bit7_set, 1u);
    EXPECT_EQ(e.bit7_clear, 0u);
    EXPECT_EQ(memory_get_imask_bit7_set_count(), sets + 1);
    ASSERT_FALSE(s_calls.empty());
    // The handoff receives the old mask and the new one. It is compared with the last call logged,
    // so calls made before it do not matter.
    EXPECT_EQ(s_calls.back(), (PortCall{"sio_card_handoff_on_imask", 0x005u, 0x080u}));

    // 0x07 shifted to byte 1 is 0x700; bit 7, set by the store before, is gone because the mask is
    // replaced and not merged.
    mmio_write8(0x1F801075u, 0x07u);
    EXPECT_EQ(i_mask, 0x700u) << "the lane below the byte is 0";
    EXPECT_EQ(ring[(idx + 1) % PSX_IMASK_TRACE_SIZE].width, 8u);
    // No shift at byte 0: 0x12345678 cut to the eleven mask bits is 0x678.
    mmio_write8(0x1F801074u, 0x12345678u);
    EXPECT_EQ(i_mask, 0x678u) << "the register's upper bytes come along";

    // The register keeps eleven bits, so 0xFFFF is stored as 0x7FF. The narrow reads below then
    // return its lanes: 0x07 in byte 1, 0 in the upper half.
    mmio_write32(0x1F801074u, 0xFFFFu);
    EXPECT_EQ(i_mask, 0x7FFu);
    EXPECT_EQ(mmio_read16(0x1F801074u), 0x7FFu);
    EXPECT_EQ(mmio_read8(0x1F801075u), 0x07u);
    EXPECT_EQ(mmio_read16(0x1F801076u), 0u);
    // SetUp does not reset this global, so the test puts it back itself.
    g_debug_last_store_pc = 0;
}

uint32_t s_half_seen = 0;
// Stands in for the context's half-word store callback and keeps the value it was given.
void seen_half(uint32_t, uint16_t v) { s_half_seen = v; }

TEST_F(Mmio, TheCpusNarrowStoresHandTheBusTheirWholeRegister)
{
    CPUState ctx;
    psx_cpu_init(&ctx);
    psx_sb(&ctx, 0x1F801074u, 0x12345678u);
    EXPECT_EQ(i_mask, 0x678u);
    // Shifted to the upper half the register becomes 0x56780000, which has none of the eleven mask
    // bits.
    psx_sh(&ctx, 0xBF801076u, 0x12345678u);
    EXPECT_EQ(i_mask, 0u) << "the upper half's store leaves zeros below it";

    // Memory takes the low bytes alone.
    std::memset(g_psx_ram + 0x1000u, 0xFF, 4);
    // The half-word puts 0x34 and 0x12 into bytes 0 and 1, the byte store puts 0x34 into byte 3,
    // and byte 2 keeps its 0xFF. Read as a little-endian word that is 0x34FF1234.
    psx_sh(&ctx, 0x80001000u, 0xABCD1234u);
    psx_sb(&ctx, 0x80001003u, 0xABCD1234u);
    uint32_t w;
    std::memcpy(&w, g_psx_ram + 0x1000u, 4);
    EXPECT_EQ(w, 0x34FF1234u);

    // A callback of the context's own gets the value of the store's width.
    ctx.write_half = seen_half;
    psx_sh(&ctx, 0x1F801074u, 0x12345678u);
    EXPECT_EQ(s_half_seen, 0x5678u);
    // Had the store gone on to the decoder, the mask would now be 0x678.
    EXPECT_EQ(i_mask, 0u);
}

TEST_F(Mmio, IStatReadsLetADueSioInterruptShowFirst)
{
    i_stat = 0x001u;
    s_tick_raises_sio = true;
    // Bit 0 was pending and the tick adds bit 7 before the register is sampled, which gives 0x081.
    EXPECT_EQ(mmio_read32(0x1F801070u), 0x081u);
    EXPECT_EQ(s_calls, (std::vector<PortCall>{{"sio_tick", 0}}));
    s_calls.clear();
    // Byte 3 of I_STAT reads 0 but still ticks the SIO; together with the half-word read below
    // that makes two calls.
    EXPECT_EQ(mmio_read8(0x1F801073u), 0u);
    EXPECT_EQ(mmio_read16(0x1F801070u), 0x081u);
    EXPECT_EQ(s_calls.size(), 2u);
    s_calls.clear();
    EXPECT_EQ(mmio_read16(0x1F801073u), 0u) << "no I_STAT half-word at +3";
    EXPECT_TRUE(s_calls.empty());
}

TEST_F(Mmio, MemoryControlAndRamSizeAreStoredAndReturned)
{
    // Offset 0x10 is word 4 of mem_ctrl, the element checked below.
    mmio_write32(0x1F801010u, 0x12345678u);
    // Unlike I_STAT and I_MASK, these registers merge a narrow store: 0xAB replaces byte 1 alone,
    // turning 0x12345678 into 0x1234AB78.
    mmio_write8(0x1F801011u, 0xABu);
    EXPECT_EQ(mmio_read32(0x1F801010u), 0x1234AB78u);
    mmio_write16(0x1F801012u, 0xCDEFu);
    EXPECT_EQ(mem_ctrl[4], 0xCDEFAB78u);
    EXPECT_EQ(mmio_read16(0x1F801012u), 0xCDEFu);
    EXPECT_EQ(mmio_read8(0x1F801013u), 0xCDu);

    uint32_t ram = g_psx_ram_size;
    mmio_write32(0x1F801060u, 0x00000B88u);
    // The same merge: 0x0C in byte 1 makes 0x0B88 into 0x0C88, then the upper half-word takes 1.
    mmio_write8(0x1F801061u, 0x0Cu);
    mmio_write16(0x1F801062u, 0x1u);
    EXPECT_EQ(mmio_read32(0x1F801060u), 0x00010C88u);
    EXPECT_EQ(mmio_read16(0x1F801062u), 0x1u);
    EXPECT_EQ(g_psx_ram_size, ram) << "RAM_SIZE does not resize RAM";
    EXPECT_TRUE(s_calls.empty());
}

TEST_F(Mmio, EveryAccessBringsTheDevicesUpToNowFirst)
{
    // Cycles still batched are committed and the devices serviced.
    psx_cycle_count = 500;
    g_psx_cyc_batch = 7;
    // With the deadline out of reach, a new value in it shows that the devices were serviced. It
    // is set from the clock after the 7 batched cycles are added, hence 507.
    psx_next_service_cycle = ~0ull;
    mmio_read32(0x1F801070u);
    EXPECT_EQ(g_psx_cyc_batch, 0u);
    EXPECT_EQ(psx_cycle_count, 507u);
    EXPECT_EQ(psx_next_service_cycle, 507u + PSX_DEADLINE_MAX);

    // Even with the deadline far away, the access services the devices.
    psx_cycle_count = 1000;
    psx_next_service_cycle = ~0ull;
    mmio_write32(0x1F801060u, 0);
    EXPECT_EQ(psx_next_service_cycle, 1000u + PSX_DEADLINE_MAX);
}

TEST_F(Mmio, AccessesAreCountedAndAddTheShadowWatch)
{
    uint64_t n = g_mmio_access_count, hits = g_shadow_mmio_hits;
    // Each decoded access adds the watch value to the hit counter, so two accesses at -2 lower it
    // by 4. The counter is unsigned, and both sides of the comparison wrap alike if it starts
    // below 4.
    g_shadow_mmio_watch = -2;
    mmio_read8(0x1F801050u);   // open bus still counts as decoded
    mmio_write16(0x1F801C00u, 0);
    EXPECT_EQ(g_mmio_access_count, n + 2);
    EXPECT_EQ(g_shadow_mmio_hits, hits - 4);
    g_shadow_mmio_watch = 0;
}

TEST_F(Mmio, RenderPassesMayNotReadConsumingDevices)
{
    CycleFreezeState save;
    // From here until psx_cycle_freeze_end the decoder treats accesses as made by a render pass.
    ASSERT_EQ(psx_cycle_freeze_begin(&save, 0, nullptr), 1);
    uint64_t n = g_mmio_access_count;
    // SPU, SIO, CD-ROM and MDEC reads are refused with 0, and the empty call log shows that no
    // device, not even the SIO tick, was reached.
    EXPECT_EQ(mmio_read16(0x1F801C00u), 0u);
    EXPECT_EQ(mmio_read8(0x1F801040u), 0u);
    EXPECT_EQ(mmio_read32(0x1F801800u), 0u);
    EXPECT_EQ(mmio_read32(0x1F801824u), 0u);
    EXPECT_EQ(g_mmio_access_count, n) << "refused reads count nothing";
    EXPECT_TRUE(s_calls.empty());

    // I_STAT and the root counters stay readable in a pass and are counted as usual.
    i_stat = 0x4u;
    EXPECT_EQ(mmio_read32(0x1F801070u), 0x4u);
    EXPECT_EQ(mmio_read32(0x1F801100u), s_answer);
    EXPECT_EQ(s_calls, (std::vector<PortCall>{{"timers_read", 0x1F801100u}})) << "no sio_tick inside a pass";
    EXPECT_EQ(g_mmio_access_count, n + 2);
    // The freeze is global state; left on, it would make device reads in later tests return 0.
    psx_cycle_freeze_end(&save);
}

TEST_F(Mmio, RenderPassStoresUseTheWidthTheyWereMadeWith)
{
    // 1, 2 and 4 select the byte, half-word and word write; 3 is handled as a byte, so just 0x78
    // arrives.
    struct { uint32_t size; uint32_t want; } cases[] = {{1, 0x78u}, {2, 0x5678u}, {4, 0x12345678u}, {3, 0x78u}};
    for (const auto& c : cases) {
        // Narrow writes merge into the register, so a value left by the previous case would show
        // in the upper bytes.
        ram_size_reg = 0;
        render_pass_mmio_write(0x1F801060u, 0x12345678u, c.size);
        EXPECT_EQ(ram_size_reg, c.want) << c.size;
    }
}

TEST_F(Mmio, TheBusHandsTheIoAreaToTheDecoderInEverySegment)
{
    i_stat = 0x7FFu;
    psx_write_byte(0xBF801071u, 0xFFu);
    EXPECT_EQ(i_stat, 0x700u);
    i_mask = 0x123u;
    // The same area through KSEG0; the accesses below use the physical address and KSEG1.
    EXPECT_EQ(psx_read_half(0x9F801074u), 0x123u);
    psx_write_word(0x1F801810u, 0x02000000u);
    EXPECT_EQ(psx_read_word(0xBF801814u), s_answer);
    EXPECT_EQ(s_calls, (std::vector<PortCall>{{"gpu_set_gp0_source", 0x1F801810u},
                                              {"gpu_write_gp0", 0x02000000u},
                                              {"gpu_read_gpustat"}}));
    uint64_t ob = g_io_openbus_reads;
    // This address lies past the I/O area, so the bus answers 0 itself and the decoder's open-bus
    // counter stays put.
    EXPECT_EQ(psx_read_word(0x1F804000u), 0u);
    EXPECT_EQ(g_io_openbus_reads, ob) << "outside the I/O area nothing is decoded";
}

}  // namespace
