// The memory map as the guest and host code see it through the bus: RAM and
// its mirrors, open-bus values, the scratchpad, the BIOS ROM, cache isolation,
// accesses at the very end of each buffer, and the BIOS file checks.
#include <gtest/gtest.h>

#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include <unistd.h>

#include "runtime/core/psx_bios_registry.h"
#include "runtime/core/psx_dirty_ram.h"
#include "runtime/core/psx_dma.h"
#include "runtime/core/psx_fntrace.h"
#include "runtime/core/psx_load_timing.h"
#include "runtime/core/psx_memory.h"
#include "runtime/core/psx_mmio.h"
#include "runtime/core/psx_translated.h"

namespace {

// Test processes run in parallel: every file name carries the process id.
std::string temp_path(const std::string& name)
{
    return ::testing::TempDir() + std::to_string(getpid()) + "_" + name;
}

// Byte i holds i * 7 + (i >> 9), cut to eight bits. The product alone repeats every 256 bytes; the
// shifted term makes neighbouring 512-byte blocks differ, so byte 0 is 0 and byte 512 is 1.
std::string write_file(const std::string& name, size_t size)
{
    std::string path = temp_path(name);
    std::vector<uint8_t> bytes(size);
    for (size_t i = 0; i < size; i++)
        bytes[i] = static_cast<uint8_t>(i * 7 + (i >> 9));
    std::FILE* f = std::fopen(path.c_str(), "wb");
    std::fwrite(bytes.data(), 1, bytes.size(), f);
    std::fclose(f);
    return path;
}

// Computes the little-endian word that write_file put at off, without reading the file. For off 0
// the bytes are 0x00, 0x07, 0x0E and 0x15, which gives 0x150E0700. The formula must stay the same
// as the one in write_file.
uint32_t pattern_word(size_t off)
{
    uint32_t v = 0;
    for (int i = 0; i < 4; i++)
        v |= static_cast<uint32_t>(static_cast<uint8_t>((off + i) * 7 + ((off + i) >> 9))) << (8 * i);
    return v;
}

// The size the way start-up and a plugin choose it: a request, applied.
void use_ram_size(uint32_t size)
{
    // The first call only records the request; the size in effect changes with the second.
    psx_mod_set_main_ram_8mb(size == PSX_RAM_SIZE_8MB);
    psx_ram_apply_size_request();
}

// A machine with a loaded ROM pattern, 2 MiB of RAM, the cache not isolated
// and no DMA or host store in progress.
class Bus : public ::testing::Test {
protected:
    // The ROM file is written once per suite, not per test, and the suites built on this fixture
    // inherit that. Each test still loads it afresh through memory_init.
    static void SetUpTestSuite() { s_bios = write_file("bus_bios_512k.bin", PSX_BIOS_ROM_SIZE); }
    static void TearDownTestSuite() { std::remove(s_bios.c_str()); }

    void SetUp() override
    {
        use_ram_size(PSX_RAM_SIZE_2MB);
        memory_init(s_bios.c_str());
        // The bus reads the status register through a pointer to this member, so a test changes
        // the cache isolation by assigning to sr.
        sr = 0;
        memory_set_sr_ptr(&sr);
        // memory_init leaves this register alone, so a value from an earlier test would survive
        // without this line.
        cache_ctrl = 0;
        g_dma_exec_depth = 0;
        g_host_store_depth = 0;
    }

    void TearDown() override
    {
        // sr dies with the fixture, so the bus must let go of its address here.
        memory_set_sr_ptr(nullptr);
        // Withdrawing the request is not enough, because the size in effect only follows when the
        // request is applied.
        psx_ram_reset_size_request();
        psx_ram_apply_size_request();
    }

    uint32_t sr = 0;
    static std::string s_bios;
};
std::string Bus::s_bios;

TEST_F(Bus, TwoMegabyteRamMirrorsThroughTheWindowAndAllSegments)
{
    psx_write_word(0x80000010u, 0xCAFEF00Du);
    // With 2 MiB the offset is the address modulo 0x200000: 0x00600010 and 0x80400010 both come
    // down to 0x10, whichever segment they are in.
    for (uint32_t a : {0x00200010u, 0xA0600010u, 0x80000010u, 0x00000010u, 0x80400010u})
        EXPECT_EQ(psx_read_word(a), 0xCAFEF00Du) << std::hex << a;
    // The bytes in memory are 0D F0 FE CA, so the half-word at offset 0x12 is the upper half,
    // 0xCAFE, and the byte at 0x11 is 0xF0.
    EXPECT_EQ(psx_read_half(0x00600012u), 0xCAFEu);
    EXPECT_EQ(psx_read_byte(0xA0200011u), 0xF0u);
    EXPECT_EQ(memory_get_ram_bytes(), PSX_RAM_SIZE_2MB);
}

TEST_F(Bus, EightMegabyteRamHasNoMirrorBelowItsEnd)
{
    use_ram_size(PSX_RAM_SIZE_8MB);
    psx_write_word(0x80000010u, 0x11111111u);
    // With 2 MiB this store would land on the word written just before; here both values must
    // survive.
    psx_write_word(0x80200010u, 0x22222222u);
    EXPECT_EQ(psx_read_word(0x00000010u), 0x11111111u);
    EXPECT_EQ(psx_read_word(0x00200010u), 0x22222222u);
    // The last word of the 8 MiB is mapped and still zero from memory_init.
    EXPECT_EQ(psx_read_word(0xA07FFFFCu), 0u);
}

TEST_F(Bus, UnmappedRegionsReadTheirOpenBusValueAndDropStores)
{
    struct Case { uint32_t addr; uint32_t word; uint16_t half; uint8_t byte; const char* what; };
    const Case cases[] = {
        {0xBF000000u, 0xFFFFFFFFu, 0xFFFFu, 0xFFu, "expansion region 1"},
        {0x1F7FFFFCu, 0xFFFFFFFFu, 0xFFFFu, 0xFFu, "end of expansion region 1"},
        {0x1F800400u, 0u, 0u, 0u, "just past the scratchpad"},
        {0x00800000u, 0u, 0u, 0u, "above the 8 MiB RAM window"},
        {0x1FC80000u, 0u, 0u, 0u, "just past the BIOS ROM"},
        {0x1E000000u, 0u, 0u, 0u, "nothing mapped"},
    };
    // Each width is checked separately, since the all-ones value has to fit the access size. The
    // read after the store shows that nothing was kept.
    for (const Case& c : cases) {
        EXPECT_EQ(psx_read_word(c.addr), c.word) << c.what;
        EXPECT_EQ(psx_read_half(c.addr), c.half) << c.what;
        EXPECT_EQ(psx_read_byte(c.addr), c.byte) << c.what;
        psx_write_word(c.addr, 0x12345678u);
        EXPECT_EQ(psx_read_word(c.addr), c.word) << c.what << " after a store";
    }
    // The store past the scratchpad did not wrap into it.
    EXPECT_EQ(psx_read_word(0x1F800000u), 0u);
    // The neighbour on the other side, the last scratchpad word, must be untouched as well.
    EXPECT_EQ(psx_read_word(0x1F8003FCu), 0u);
}

TEST_F(Bus, CacheControlIsAWordRegisterAndTheRestOfKseg2IsCounted)
{
    psx_write_word(PSX_CACHE_CTRL_ADDR, 0x1E988u);
    EXPECT_EQ(cache_ctrl, 0x1E988u);
    // The counters are never reset here, so the checks work on differences from these values. The
    // word read that follows must not raise the count, as the register does answer words.
    uint64_t reads = g_kseg2_ignored_reads, writes = g_kseg2_ignored_writes;
    EXPECT_EQ(psx_read_word(PSX_CACHE_CTRL_ADDR), 0x1E988u);
    EXPECT_EQ(g_kseg2_ignored_reads, reads);
    EXPECT_EQ(psx_read_half(PSX_CACHE_CTRL_ADDR), 0u);
    EXPECT_EQ(psx_read_byte(PSX_CACHE_CTRL_ADDR), 0u);
    // The half-word and the byte read are counted as ignored even though they use the register's
    // own address.
    EXPECT_EQ(g_kseg2_ignored_reads, reads + 2);
    psx_write_half(PSX_CACHE_CTRL_ADDR, 0);
    psx_write_word(0xC0000000u, 1);
    // The two ignored stores are the half-word to the register and the word to 0xC0000000; the
    // register keeps its value through both.
    EXPECT_EQ(g_kseg2_ignored_writes, writes + 2);
    EXPECT_EQ(cache_ctrl, 0x1E988u);
}

TEST_F(Bus, ScratchpadIsLittleEndianAndSeparateFromRam)
{
    psx_write_word(0x1F800000u, 0x44332211u);
    // 0x9F8003FC is the scratchpad's last word seen through the cached segment. The half-word
    // fills bytes 0 and 1 and the byte store fills byte 3; byte 2 is still zero, hence 0x5A00BEEF.
    psx_write_half(0x9F8003FCu, 0xBEEF);
    psx_write_byte(0x1F8003FFu, 0x5A);
    EXPECT_EQ(psx_read_byte(0x1F800001u), 0x22u);
    EXPECT_EQ(psx_read_half(0x1F800002u), 0x4433u);
    EXPECT_EQ(psx_read_word(0x1F8003FCu), 0x5A00BEEFu);
    EXPECT_EQ(memory_get_scratchpad_ptr()[0], 0x11u);
    // The scratchpad store at offset 0 must not show up at offset 0 of RAM.
    EXPECT_EQ(psx_read_word(0x80000000u), 0u);
}

TEST_F(Bus, BiosRomIsReadOnlyAndStoresToItCountNothing)
{
    EXPECT_EQ(psx_read_word(0xBFC00000u), pattern_word(0));
    EXPECT_EQ(psx_read_word(0x9FC7FFFCu), pattern_word(PSX_BIOS_ROM_SIZE - 4));
    // Offset 0x102 is the upper half of the word at 0x100, hence the shift by 16.
    EXPECT_EQ(psx_read_half(0x1FC00102u), pattern_word(0x100) >> 16);
    // A store to ROM is dropped without being taken for an ignored KSEG2 store or an open-bus one,
    // so both counters must stand still.
    uint64_t k2 = g_kseg2_ignored_writes, ob = g_io_openbus_writes;
    psx_write_word(0xBFC00000u, 0u);
    psx_write_byte(0xBFC00001u, 0u);
    EXPECT_EQ(psx_read_word(0xBFC00000u), pattern_word(0));
    EXPECT_EQ(g_kseg2_ignored_writes, k2);
    EXPECT_EQ(g_io_openbus_writes, ob);
}

TEST_F(Bus, IsolatedCacheKeepsCpuStoresOutOfMemory)
{
    psx_write_word(0x80000400u, 0xAAAAAAAAu);
    // Bit 16 of the status register isolates the cache. Loads still read RAM in this state, which
    // lets the test check the result without clearing the bit.
    sr = 0x10000u;
    psx_write_word(0x80000400u, 0x11223344u);
    EXPECT_EQ(psx_read_word(0x80000400u), 0xAAAAAAAAu) << "guest store reached RAM";
    EXPECT_EQ(psx_read_word(0x1F800000u), 0u) << "cache_ctrl 0: no data-cache write";

    psx_host_write_word(0x80000400u, 0x55667788u);
    EXPECT_EQ(psx_read_word(0x80000400u), 0x55667788u) << "host store must bypass isolation";
    // The host store raises this depth while it runs and has to bring it back, or later guest
    // stores would bypass the isolation too.
    EXPECT_EQ(g_host_store_depth, 0);

    // A non-zero depth marks the store as coming from DMA. It goes back to 0 at once so that it
    // covers this single store.
    g_dma_exec_depth = 1;
    psx_write_word(0x80000404u, 0x99u);
    g_dma_exec_depth = 0;
    EXPECT_EQ(psx_read_word(0x80000404u), 0x99u) << "DMA store must bypass isolation";
}

TEST_F(Bus, IsolatedStoresWriteTheScratchpadOnlyWhenTheDataCacheIsSelected)
{
    sr = 0x10000u;
    cache_ctrl = 0x80u;
    // The scratchpad offset is the address modulo 1024, so 0x80000400 goes to offset 0, low byte
    // first.
    psx_write_word(0x80000400u, 0x11223344u);
    EXPECT_EQ(std::memcmp(memory_get_scratchpad_ptr(), "\x44\x33\x22\x11", 4), 0);
    EXPECT_EQ(memory_get_ram_ptr()[0x400], 0u);

    // The data-cache write wraps inside the scratchpad.
    psx_write_word(0x800003FEu, 0xDDCCBBAAu);
    const uint8_t* sp = memory_get_scratchpad_ptr();
    EXPECT_EQ(sp[0x3FE], 0xAAu);
    EXPECT_EQ(sp[0x3FF], 0xBBu);
    EXPECT_EQ(sp[0x000], 0xCCu);
    EXPECT_EQ(sp[0x001], 0xDDu);

    // The stores above left bytes behind; they are cleared so that a non-zero byte in the loop
    // below can only come from the next two stores.
    std::memset(memory_get_scratchpad_ptr(), 0, PSX_SCRATCHPAD_SIZE);
    // 0x81 differs from the 0x80 above in bit 0 alone, and with it set an isolated store reaches
    // neither the scratchpad nor RAM.
    cache_ctrl = 0x81u;
    psx_write_word(0x80000400u, 0x11223344u);
    psx_write_byte(0x80000008u, 0x77u);
    for (uint32_t i = 0; i < PSX_SCRATCHPAD_SIZE; i++)
        ASSERT_EQ(sp[i], 0u) << i;
    EXPECT_EQ(memory_get_ram_ptr()[0x400], 0u);
}

// A misaligned access at a buffer's end reads zeros and stores nothing past
// it; the bytes before the end behave as usual.
TEST_F(Bus, MisalignedAccessesAtBufferEndsStayInsideTheBuffers)
{
    // With 8 MiB active, the last guest RAM address, 0x807FFFFF, has no mirror above it to
    // continue into.
    use_ram_size(PSX_RAM_SIZE_8MB);
    uint8_t* ram = memory_get_ram_ptr();
    uint8_t* sp = memory_get_scratchpad_ptr();
    // The pairs are written through the host pointers, because these tests need known bytes right
    // at the end. A word read at 0x7FFFFE then takes 0x11 and 0x22 and fills up with zeros to
    // 0x00002211.
    ram[0x7FFFFE] = 0x11;
    ram[0x7FFFFF] = 0x22;
    sp[0x3FE] = 0x33;
    sp[0x3FF] = 0x44;
    // The ROM cannot be written, so its expected values are cut from its last word: two bytes
    // before the end leave the upper 16 bits, one byte leaves the upper 8.
    uint32_t rom_tail = pattern_word(PSX_BIOS_ROM_SIZE - 4);

    struct Case { uint32_t addr; uint32_t word; uint16_t half; };
    const Case cases[] = {
        {0x807FFFFEu, 0x00002211u, 0x2211u},
        {0x807FFFFFu, 0x00000022u, 0x0022u},
        {0x1F8003FEu, 0x00004433u, 0x4433u},
        {0x1F8003FFu, 0x00000044u, 0x0044u},
        {0xBFC7FFFEu, rom_tail >> 16, static_cast<uint16_t>(rom_tail >> 16)},
        {0xBFC7FFFFu, rom_tail >> 24, static_cast<uint16_t>(rom_tail >> 24)},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(psx_read_word(c.addr), c.word) << std::hex << c.addr;
        EXPECT_EQ(psx_read_half(c.addr), c.half) << std::hex << c.addr;
    }

    // Three bytes fit, A1 to A3, and A4 is dropped. The read of word 0 at the end shows that it
    // did not wrap to the start of RAM.
    psx_write_word(0x807FFFFDu, 0xA4A3A2A1u);
    EXPECT_EQ(ram[0x7FFFFD], 0xA1u);
    EXPECT_EQ(ram[0x7FFFFF], 0xA3u);
    psx_write_half(0x9F8003FFu, 0xB2B1);
    EXPECT_EQ(sp[0x3FF], 0xB1u);
    EXPECT_EQ(sp[0x000], 0u) << "a bounded store must not wrap";
    EXPECT_EQ(psx_read_word(0x00000000u), 0u);
}

// Translated code reads RAM words and half-words without the bus; both must
// give the same value for every address, misaligned ones and the last bytes
// of the window (which the fast path hands to the bus) included.
TEST_F(Bus, InlineRamFastPathAndBusAgree)
{
    // Three areas get distinct bytes: the start of RAM, 32 bytes on either side of the 2 MiB
    // boundary, and the end of the buffer. Host pointers are used so that the bytes above 2 MiB
    // are filled while only 2 MiB are active.
    for (uint32_t i = 0; i < 64; i++) {
        memory_get_ram_ptr()[i] = static_cast<uint8_t>(0x40 + i);
        memory_get_ram_ptr()[PSX_RAM_SIZE_2MB - 32 + i] = static_cast<uint8_t>(0x80 + i);
        memory_get_ram_ptr()[PSX_RAM_BUFFER_SIZE - 64 + i] = static_cast<uint8_t>(0xC0 + i);
    }
    // A non-zero byte, so that the scratchpad load in the list compares more than zeros.
    memory_get_scratchpad_ptr()[0] = 0x5C;
    // The last entries are not RAM at all. The inline load has to give the bus's value for the
    // scratchpad, the ROM, expansion region 1 and an unmapped address as well.
    const uint32_t addrs[] = {0x80000000u, 0x80000001u, 0x80000002u, 0x00000003u, 0xA0200004u,
                              0x801FFFFCu, 0x801FFFFDu, 0x801FFFFEu, 0x801FFFFFu, 0x807FFFFCu,
                              0x807FFFFDu, 0x807FFFFEu, 0x807FFFFFu, 0x1F800000u, 0xBFC00000u,
                              0xBF000000u, 0x00800000u};
    CPUState ctx;
    std::memset(&ctx, 0, sizeof ctx);
    // The comparison starts with no load in flight, whatever number the constant has.
    ctx.inflight_target = PSX_LOAD_NONE;
    int saved_delay = g_psx_load_delay;
    // This is a global, so it is saved here and put back after the loop for the tests that follow.
    g_psx_load_delay = 0;
    for (uint32_t size : {PSX_RAM_SIZE_2MB, PSX_RAM_SIZE_8MB}) {
        // The buffer is kept when the size changes, so the bytes filled in above serve both
        // passes.
        use_ram_size(size);
        for (uint32_t a : addrs) {
            EXPECT_EQ(psx_cyc_load_word(&ctx, a, 8, 0), psx_read_word(a)) << std::hex << size << " " << a;
            EXPECT_EQ(psx_cyc_load_half(&ctx, a, 8, 0), psx_read_half(a)) << std::hex << size << " " << a;
        }
    }
    g_psx_load_delay = saved_delay;
}

// Stores the SCPH-1001 BIOS's relocated code and a few game routines make
// into low kernel words after the game has started are dropped.
class BusGuards : public Bus {
protected:
    void SetUp() override
    {
        // The base set-up comes first because it clears memory and registers; the guard state is
        // laid on top, and TearDown takes it off again before the base one runs.
        Bus::SetUp();
        saved_crc = psx_bios_image.crc32;
        fntrace_restore_game_started(1);
    }
    void TearDown() override
    {
        fntrace_restore_game_started(0);
        psx_bios_image.crc32 = saved_crc;
        g_debug_last_store_pc = 0;
        Bus::TearDown();
    }
    // Makes the RAM word at ram_off the one the BIOS ROM holds at rom_off.
    static void relocate(uint32_t ram_off, uint32_t rom_off)
    {
        // The guards for relocated code compare the RAM word at the storing PC with its ROM
        // source, so a copy made here counts as intact until a test alters it.
        uint32_t w = pattern_word(rom_off);
        std::memcpy(memory_get_ram_ptr() + ram_off, &w, 4);
    }
    // Whether a guest word store from pc reached RAM.
    static bool stored(uint32_t pc, uint32_t addr, uint32_t value)
    {
        // The marker goes in while the recorded PC is 0, so it is not guarded. It must differ from
        // value: a dropped store then reads back as 0xEEEEEEEE and the function returns false.
        psx_write_word(addr, 0xEEEEEEEEu);
        // Taken after the marker store, so that exactly one store is counted from here on.
        uint64_t n = g_guest_store_count;
        g_debug_last_store_pc = pc;
        psx_write_word(addr, value);
        // Cleared at once, otherwise later stores of the test would be judged as coming from the
        // same PC.
        g_debug_last_store_pc = 0;
        EXPECT_EQ(g_guest_store_count, n + 1) << "a guarded store still counts";
        return psx_read_word(addr) == value;
    }
    uint32_t saved_crc = 0;
};

TEST_F(BusGuards, KnownClearsOfWordZeroAreDroppedOnlyAfterGameStart)
{
    EXPECT_FALSE(stored(0x80012434u, 0x80000000u, 0));
    EXPECT_FALSE(stored(0xBFC0D634u, 0xA0200000u, 0)) << "a mirror of word 0";
    // Each passing case changes one condition of the first one: the PC, the address, or the
    // game-started flag. The guard needs all of them together.
    EXPECT_TRUE(stored(0x80012438u, 0x80000000u, 0)) << "another PC";
    EXPECT_TRUE(stored(0x80012434u, 0x80000004u, 0)) << "another word";
    fntrace_restore_game_started(0);
    EXPECT_TRUE(stored(0x80012434u, 0x80000000u, 0)) << "before game start";
}

TEST_F(BusGuards, RelocatedBiosStoresAreDroppedWhileTheCopyIsIntact)
{
    // The guard applies to this checksum only; the last check swaps it for another one and the
    // store goes through.
    psx_bios_image.crc32 = 0x37157331u;
    relocate(0x56EB4u, 0x3EEB4u);
    EXPECT_FALSE(stored(0x80056EB4u, 0x80000000u, 0));
    // A second relocated routine, whose copy lies 0xFB00 below its ROM offset. Its stores are
    // dropped at offset 8 but not at offset 16.
    relocate(0xF00u, 0x10A00u);
    EXPECT_FALSE(stored(0x00000F00u, 0x80000008u, 0));
    EXPECT_TRUE(stored(0x00000F00u, 0x80000010u, 0)) << "past word 15";

    // One flipped bit in the copied word is enough to make the guard let the store through.
    memory_get_ram_ptr()[0x56EB4u] ^= 1;
    EXPECT_TRUE(stored(0x80056EB4u, 0x80000000u, 0)) << "the code there changed";
    // The copy is repaired first, so that the checksum is the only thing that differs in the last
    // check.
    relocate(0x56EB4u, 0x3EEB4u);
    psx_bios_image.crc32 = 0x12345678u;
    EXPECT_TRUE(stored(0x80056EB4u, 0x80000000u, 0)) << "another BIOS";
}

TEST_F(BusGuards, CardEventStatusIsKeptWhenProtectionIsOn)
{
    // The variable belongs to the whole process, so it is removed again at the end of the test.
    setenv("PSX_VELK_CARD_EVCB_PROTECT", "1", 1);
    psx_bios_image.crc32 = 0x37157331u;
    relocate(0x1CE4u, 0x117E4u);
    const uint32_t evcb = 0x80008000u;  // class, status, event spec, mode
    // Fills the words at 0, 8 and 12 and leaves the status at offset 4 alone, so a status set
    // earlier survives a second call.
    auto make = [&](uint32_t cls, uint32_t ev_spec) {
        psx_write_word(evcb, cls);
        psx_write_word(evcb + 8, ev_spec);
        psx_write_word(evcb + 12, 0x2000u);
    };
    make(0xF0000011u, 0x100u);
    // Stored with the recorded PC at 0, so the guard does not apply and the status really becomes
    // 0x4000.
    psx_write_word(evcb + 4, 0x4000u);
    g_debug_last_store_pc = 0x00001CE4u;
    psx_write_word(evcb + 4, 0x2000u);
    g_debug_last_store_pc = 0;
    EXPECT_EQ(psx_read_word(evcb + 4), 0x4000u) << "a card event keeps its status";
    // Only the class changes, from 0xF0000011 to 0xF0000010. The status is still 0x4000 at this
    // point, so reading 0x2000 afterwards proves that the store landed.
    make(0xF0000010u, 0x100u);
    g_debug_last_store_pc = 0x00001CE4u;
    psx_write_word(evcb + 4, 0x2000u);
    g_debug_last_store_pc = 0;
    EXPECT_EQ(psx_read_word(evcb + 4), 0x2000u) << "another event class";
    unsetenv("PSX_VELK_CARD_EVCB_PROTECT");
}

TEST_F(Bus, PeekReadsOnlyAlignedMemoryWords)
{
    psx_write_word(0x80000100u, 0x01020304u);
    psx_write_word(0x1F800010u, 0x0A0B0C0Du);
    uint32_t v = 0;
    EXPECT_EQ(psx_peek_word(0x80000100u, &v), 1);
    EXPECT_EQ(v, 0x01020304u);
    EXPECT_EQ(psx_peek_word(0x1F800010u, &v), 1);
    EXPECT_EQ(v, 0x0A0B0C0Du);
    EXPECT_EQ(psx_peek_word(0xBFC00000u, &v), 1);
    EXPECT_EQ(v, pattern_word(0));
    // The output pointer may be null, which turns the call into a plain test of whether the
    // address can be peeked.
    EXPECT_EQ(psx_peek_word(0xBFC00000u, nullptr), 1);
    // A refused peek must leave the output alone, and this value shows it. The list holds a
    // misaligned address, an I/O register, cache control, the end of the scratchpad, expansion
    // region 1 and an unmapped address.
    v = 0xDEADu;
    for (uint32_t a : {0x80000002u, 0x1F801070u, 0xFFFE0130u, 0x1F800400u, 0x1F000000u, 0x00800000u})
        EXPECT_EQ(psx_peek_word(a, &v), 0) << std::hex << a;
    EXPECT_EQ(v, 0xDEADu);
}

TEST_F(Bus, WordStoresToTheWatchedWordAreRecorded)
{
    uint64_t seq = g_d44_seq;
    // This first store is recorded too; it gives the second one a known old value.
    psx_write_word(0x80079D44u, 0x1234u);
    g_debug_last_store_pc = 0x80012340u;
    psx_write_word(0x80279D44u, 0x5678u);  // a mirror of the same word
    psx_write_half(0x80079D44u, 0x1);       // half-word stores are not watched
    ASSERT_EQ(g_d44_seq, seq + 2);
    // The first store took number seq, so the second is seq + 1. Masking with the size minus one
    // picks the slot, which works because the ring size is a power of two.
    const D44WatchEntry& e = g_d44_ring[(seq + 1) & (PSX_D44_RING_SIZE - 1)];
    EXPECT_EQ(e.seq, seq + 1);
    EXPECT_EQ(e.old_value, 0x1234u);
    EXPECT_EQ(e.new_value, 0x5678u);
    EXPECT_EQ(e.store_pc, 0x80012340u);
    // All ones stands for a store made outside DMA.
    EXPECT_EQ(e.dma_channel, 0xFFFFFFFFu);
    g_debug_last_store_pc = 0;
}

TEST_F(Bus, InitClearsMemoryAndRegistersButKeepsCacheControl)
{
    psx_write_word(0x80001000u, 1);
    psx_write_word(0x1F800000u, 2);
    // The registers are set directly, not through the bus, so the test depends on memory_init
    // alone.
    i_stat = 5;
    i_mask = 6;
    ram_size_reg = 7;
    mem_ctrl[3] = 8;
    cache_ctrl = 0x804u;
    memory_init(s_bios.c_str());
    EXPECT_EQ(psx_read_word(0x80001000u), 0u);
    EXPECT_EQ(psx_read_word(0x1F800000u), 0u);
    // The OR is zero only if all four registers are.
    EXPECT_EQ(i_stat | i_mask | ram_size_reg | mem_ctrl[3], 0u);
    EXPECT_EQ(cache_ctrl, 0x804u);

    // The checksum is the sum of the ROM's little-endian words, wrapping at 32 bits.
    uint32_t sum = 0;
    for (uint32_t i = 0; i < PSX_BIOS_ROM_SIZE; i += 4)
        sum += pattern_word(i);
    EXPECT_EQ(memory_get_bios_checksum(), sum);
}

TEST_F(Bus, InitAppliesTheRamSizeRequestedBeforeIt)
{
    // Any non-zero flag is meant to work, so the test passes 7 instead of 1.
    EXPECT_EQ(psx_mod_set_main_ram_8mb(7), 1);
    EXPECT_EQ(memory_get_ram_bytes(), PSX_RAM_SIZE_2MB) << "a request waits for memory_init";
    memory_init(s_bios.c_str());
    EXPECT_EQ(memory_get_ram_bytes(), PSX_RAM_SIZE_8MB);
    // The mask is the size minus one: 0x7FFFFF for 8 MiB and 0x1FFFFF for 2 MiB.
    EXPECT_EQ(g_psx_ram_mask, 0x7FFFFFu);
    EXPECT_EQ(psx_ram_8mb_active(), 1);
    // One bitmap word covers 128 KiB, which makes 64 words for 8 MiB and 16 for 2 MiB.
    EXPECT_EQ(dirty_ram_get_bitmap_word_count(), 64u) << "the trackers are reset for the size in effect";
    psx_write_word(0x80000010u, 1);
    EXPECT_EQ(psx_read_word(0x80200010u), 0u);

    // With the request withdrawn, the next memory_init falls back to 2 MiB rather than keeping the
    // size in effect.
    psx_ram_reset_size_request();
    memory_init(s_bios.c_str());
    EXPECT_EQ(memory_get_ram_bytes(), PSX_RAM_SIZE_2MB);
    EXPECT_EQ(g_psx_ram_mask, 0x1FFFFFu);
    EXPECT_EQ(psx_ram_8mb_active(), 0);
    EXPECT_EQ(dirty_ram_get_bitmap_word_count(), 16u);
    psx_mod_set_main_ram_8mb(0);
    memory_init(s_bios.c_str());
    EXPECT_EQ(memory_get_ram_bytes(), PSX_RAM_SIZE_2MB) << "a cleared flag asks for nothing";
}

TEST_F(Bus, LowBootScratchClearTouchesSixteenBytes)
{
    // Five words are filled, one more than gets cleared, so the checks can look at both sides of
    // the 16-byte limit.
    for (uint32_t a = 0; a < 20; a += 4)
        psx_write_word(a, 0xFFFFFFFFu);
    memory_clear_low_boot_scratch();
    EXPECT_EQ(psx_read_word(0x0Cu), 0u);
    EXPECT_EQ(psx_read_word(0x10u), 0xFFFFFFFFu);
}

TEST_F(Bus, SrReadsThroughTheGivenPointer)
{
    // SetUp handed over the address of sr, not its value, so the assignment is visible without
    // another call. With a null pointer the register reads as 0.
    sr = 0x10401u;
    EXPECT_EQ(memory_get_sr(), 0x10401u);
    memory_set_sr_ptr(nullptr);
    EXPECT_EQ(memory_get_sr(), 0u);
}

using BusDeathTest = Bus;

TEST_F(BusDeathTest, ShortOrMissingBiosFileStopsWithStatusOne)
{
    // One byte short is the closest size that must be refused. EXPECT_EXIT runs memory_init in a
    // child process, so its exit does not end the test, and the anchored pattern requires the
    // message to be the only output on stderr.
    std::string shortfile = write_file("bus_bios_short.bin", PSX_BIOS_ROM_SIZE - 1);
    EXPECT_EXIT(memory_init(shortfile.c_str()), ::testing::ExitedWithCode(1),
                "^FATAL: BIOS file .*bus_bios_short\\.bin is 524287 bytes \\(expected 524288\\)\n$");
    std::remove(shortfile.c_str());
    std::string missing = temp_path("no_such_bios.bin");
    EXPECT_EXIT(memory_init(missing.c_str()), ::testing::ExitedWithCode(1),
                "^FATAL: cannot open BIOS file: .*no_such_bios\\.bin\n$");
}

TEST_F(Bus, LongerBiosFileGivesItsFirstHalf)
{
    std::string big = write_file("bus_bios_1m.bin", 2 * PSX_BIOS_ROM_SIZE);
    memory_init(big.c_str());
    // The file is removed before the reads, so memory_init must have copied the ROM and not go
    // back to the file. A file of twice the size is accepted; the two reads check the first and
    // last word of the 512 KiB window.
    std::remove(big.c_str());
    EXPECT_EQ(psx_read_word(0xBFC00000u), pattern_word(0));
    EXPECT_EQ(psx_read_word(0xBFC7FFFCu), pattern_word(PSX_BIOS_ROM_SIZE - 4));
}

}  // namespace
