// The mod memory arenas: allocation and its refusals, the bus serving only
// their used parts, the packet keys, the savestate chunk with its exact-size
// rule and layout cookie, memory_init keeping them, and the render-pass
// journal (a page journaled once, rolled back, never a store without its
// backup, a chunk read during a pass) with the stores a pass refuses.
//
// The journal's allocations go through a __wrap_ of realloc that can fail
// once (see CMakeLists.txt).
#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include <unistd.h>

#include "render/framegen/render_pass.h"
#include "runtime/core/psx_memory.h"
#include "runtime/core/psx_mod_arenas.h"
#include "runtime/core/psx_timing.h"
#include "state/snapshot_cursor.h"

namespace {
// Cleared by the call that fails, so a test can check afterwards that it is false again and know
// that the journal really tried to grow.
bool s_fail_realloc = false;  // the next realloc fails
}

extern "C" {
void* __real_realloc(void* p, size_t size);
// The flag drops before the null return, so one call fails and the next goes through. The old
// block at p is left alone, as a real failed realloc leaves it. Any wrapped realloc uses the flag
// up, so set it right before the call under test.
void* __wrap_realloc(void* p, size_t size)
{
    if (s_fail_realloc) {
        s_fail_realloc = false;
        return nullptr;
    }
    return __real_realloc(p, size);
}
}

namespace {

class ModArenas : public ::testing::Test {
protected:
    void SetUp() override
    {
        // Zero used bytes put the next allocation back at the arena's base, which is why the tests
        // can expect fixed addresses. The bytes themselves are not cleared here.
        mod_memory_used = 0;
        mod_gpu_dma_memory_used = 0;
        psx_ram_reset_size_request();
        psx_ram_apply_size_request();
        g_psx_render_pass_active = 0;
    }
    void TearDown() override
    {
        // A test may end in the middle of a pass with pages still journaled. Rolling back here,
        // before the used counts drop, keeps the next test from starting with that journal.
        render_pass_mod_arenas_rollback();
        g_psx_render_pass_active = 0;
        mod_memory_used = 0;
        mod_gpu_dma_memory_used = 0;
    }
};

TEST_F(ModArenas, AllocationsBumpTheUsedPartAlignedAsAsked)
{
    EXPECT_EQ(psx_mod_memory_alloc(16, 0), 0x9F000000u);
    // 16 bytes are used, so an alignment of 256 rounds the start up to 0x100, and the 4 bytes end
    // at 0x104, the count checked below.
    EXPECT_EQ(psx_mod_memory_alloc(4, 256), 0x9F000100u);
    EXPECT_EQ(psx_mod_memory_alloc(4, 3), 0u) << "not a power of two";
    EXPECT_EQ(psx_mod_memory_alloc(4, 8192), 0u) << "above 4096";
    EXPECT_EQ(psx_mod_memory_alloc(0, 4), 0u);
    EXPECT_EQ(mod_memory_used, 0x104u) << "a refusal changes nothing";
    EXPECT_EQ(psx_mod_gpu_dma_memory_alloc(64, 0), 0x80800000u);
    // 4096 is the largest alignment accepted: the 64 bytes used round up to 0x1000.
    EXPECT_EQ(psx_mod_gpu_dma_memory_alloc(8, 4096), 0x80801000u);
}

TEST_F(ModArenas, TheLastByteCanBeAllocatedButNotOneMore)
{
    // A stray value beyond the used part, which the allocation covering it has to clear.
    mod_memory[5] = 0xAA;
    // Leaves exactly 8 bytes. Asking for 9 is refused without using up any of them, so the 8 still
    // fit, and then not even 1 byte does.
    ASSERT_EQ(psx_mod_memory_alloc(PSX_MOD_MEMORY_CAPACITY - 8, 0), 0x9F000000u);
    EXPECT_EQ(mod_memory[5], 0) << "allocations come zeroed";
    EXPECT_EQ(psx_mod_memory_alloc(9, 0), 0u);
    EXPECT_EQ(psx_mod_memory_alloc(8, 0), 0x9F000000u + PSX_MOD_MEMORY_CAPACITY - 8);
    EXPECT_EQ(psx_mod_memory_alloc(1, 0), 0u);
    ASSERT_EQ(psx_mod_gpu_dma_memory_alloc(PSX_MOD_GPU_DMA_CAPACITY, 0), 0x80800000u);
    EXPECT_EQ(psx_mod_gpu_dma_memory_alloc(1, 0), 0u);
}

TEST_F(ModArenas, TheBusServesOnlyTheUsedPartOfEachArena)
{
    ASSERT_EQ(psx_mod_gpu_dma_memory_alloc(64, 0), 0x80800000u);
    // Stored little-endian: 0x78 lies at offset 0, 0x56 at offset 1, and the half at offset 2
    // reads 0x1234.
    psx_write_word(0x80800000u, 0x12345678u);
    EXPECT_EQ(psx_read_word(0x80800000u), 0x12345678u);
    EXPECT_EQ(psx_read_word(0x00800000u), 0x12345678u) << "in every segment";
    EXPECT_EQ(psx_read_half(0x80800002u), 0x1234u);
    EXPECT_EQ(psx_read_byte(0x80800001u), 0x56u);
    EXPECT_EQ(psx_read_word(0x80800040u), 0u) << "past the used part";
    // 0x3E + 4 = 0x42 passes the 0x40 bytes used. The store is dropped whole, including the two
    // bytes that would have fitted.
    psx_write_word(0x8080003Eu, 0xFFFFFFFFu);
    EXPECT_EQ(mod_gpu_dma_memory[0x3E], 0) << "a word reaching past the used part is dropped";
    EXPECT_EQ(psx_read_byte(0x8080003Fu), 0u);

    EXPECT_EQ(psx_read_word(0xBF000000u), 0xFFFFFFFFu) << "expansion region 1 while nothing is used";
    ASSERT_EQ(psx_mod_memory_alloc(8, 0), 0x9F000000u);
    // Offset 6 is the upper half of the word at offset 4, hence 0xBEEF0000, read here through
    // another segment's address.
    psx_write_half(0x9F000006u, 0xBEEF);
    EXPECT_EQ(psx_read_word(0xBF000004u), 0xBEEF0000u);
    EXPECT_EQ(psx_read_word(0x9F000008u), 0xFFFFFFFFu) << "past the used part: open bus again";
    uint32_t v;
    // Bytes 4 to 7 lie inside the 8 used, so the refusal is about arenas as such and not about the
    // range.
    EXPECT_EQ(psx_peek_word(0x9F000004u, &v), 0) << "a peek never reaches an arena";
}

TEST_F(ModArenas, PacketKeysPointIntoTheUsedGpuDmaArenaOrIntoRam)
{
    // Without an allocation the address falls back to a RAM offset: the 0x800000 bit goes, and the
    // low two bits are cleared (0x3D gives 0x3C). Once 64 bytes are used, the same address keeps
    // its 0x800000.
    EXPECT_EQ(psx_gpu_packet_key(0x8080003Du), 0x3Cu) << "nothing allocated";
    ASSERT_EQ(psx_mod_gpu_dma_memory_alloc(64, 0), 0x80800000u);
    EXPECT_EQ(psx_gpu_packet_key(0x8080003Du), 0x80003Cu);
    EXPECT_EQ(psx_gpu_packet_key(0x80800040u), 0x40u) << "no 4 bytes left";
    // Resolving looks only at the low 24 bits, so a scratchpad address comes out like the arena's
    // base. The key and the contains check therefore have to tell the two apart by the full
    // address.
    EXPECT_EQ(psx_mod_gpu_dma_resolve_address(0x1F800000u), 0x800000u);
    EXPECT_EQ(psx_gpu_packet_key(0x1F800000u), 0u) << "the scratchpad is no arena window";
    EXPECT_EQ(psx_mod_gpu_dma_resolve_address(0x00800010u), 0x800010u);
    EXPECT_EQ(psx_mod_gpu_dma_resolve_address(0x00123456u), 0x123454u);
    EXPECT_EQ(psx_mod_gpu_dma_memory_contains(0x80800000u, 64), 1);
    // One byte in, 64 bytes would end at 65, past the used part. An empty range is not contained
    // either, even at the base.
    EXPECT_EQ(psx_mod_gpu_dma_memory_contains(0x80800001u, 64), 0);
    EXPECT_EQ(psx_mod_gpu_dma_memory_contains(0x80800000u, 0), 0);
    EXPECT_EQ(psx_mod_gpu_dma_memory_contains(0x1F800000u, 4), 0);
}

TEST_F(ModArenas, TheChunkFitsOnlyArenasOfTheSizesItWasWrittenWith)
{
    // With nothing allocated there is not even a header, and the cookie is 0.
    EXPECT_EQ(psx_mod_memory_snapshot_bytes(), 0u);
    EXPECT_EQ(psx_mod_memory_layout_cookie(), 0u);
    ASSERT_NE(psx_mod_memory_alloc(32, 0), 0u);
    ASSERT_NE(psx_mod_gpu_dma_memory_alloc(8, 0), 0u);
    for (uint32_t i = 0; i < 32; i++)
        mod_memory[i] = uint8_t(i + 1);
    mod_gpu_dma_memory[7] = 0x77;
    std::vector<uint8_t> chunk(psx_mod_memory_snapshot_bytes());
    // Four header words (16 bytes), then the 32 bytes of mod memory, then the 8 of the GPU DMA
    // arena. The last two header words are those used sizes.
    ASSERT_EQ(chunk.size(), 16u + 32u + 8u);
    ASSERT_EQ(psx_mod_memory_snapshot_write(chunk.data()), chunk.size());
    const uint32_t header[4] = {1, 0x800000, 32, 8};
    EXPECT_EQ(std::memcmp(chunk.data(), header, 16), 0);
    EXPECT_EQ(chunk[16 + 31], 32);
    EXPECT_EQ(chunk[16 + 32 + 7], 0x77);
    // The cookie depends on the used sizes and not on the contents. Only one size is multiplied,
    // so 32 and 8 swapped would give another value.
    EXPECT_EQ(psx_mod_memory_layout_cookie(), 8u ^ (32u * 16777619u) ^ 0x4D4F4402u);

    std::memset(mod_memory, 0, 32);
    mod_gpu_dma_memory[7] = 0;
    ASSERT_EQ(psx_mod_memory_snapshot_read(chunk.data(), uint32_t(chunk.size())), 1);
    EXPECT_EQ(mod_memory[31], 32);
    EXPECT_EQ(mod_gpu_dma_memory[7], 0x77);

    std::vector<uint8_t> bad = chunk;
    bad[0] = 2;
    EXPECT_EQ(psx_mod_memory_snapshot_read(bad.data(), uint32_t(bad.size())), 0) << "another version";
    EXPECT_EQ(psx_mod_memory_snapshot_read(chunk.data(), uint32_t(chunk.size() - 1)), 0);
    EXPECT_EQ(psx_mod_memory_snapshot_read(nullptr, uint32_t(chunk.size())), 0);
    ASSERT_NE(psx_mod_memory_alloc(16, 0), 0u);  // a run that allocated 48 bytes
    // The chunk holds 1 at this place, so even a copy that stopped partway would show. The chunk
    // says 32 bytes where 48 are now used, and both validate and read must refuse it.
    mod_memory[0] = 0xEE;
    EXPECT_EQ(psx_mod_memory_snapshot_validate(chunk.data(), uint32_t(chunk.size())), 0);
    EXPECT_EQ(psx_mod_memory_snapshot_read(chunk.data(), uint32_t(chunk.size())), 0);
    EXPECT_EQ(mod_memory[0], 0xEE) << "nothing copied";
}

TEST_F(ModArenas, MemoryInitKeepsTheArenasAndOnlyTheRamSizeChanges)
{
    // The process id keeps test processes running side by side from sharing the file.
    const std::string bios = ::testing::TempDir() + std::to_string(getpid()) + "_arena_bios.bin";
    {
        std::vector<uint8_t> rom(PSX_BIOS_ROM_SIZE, 0);
        std::FILE* f = std::fopen(bios.c_str(), "wb");
        ASSERT_NE(f, nullptr);
        std::fwrite(rom.data(), 1, rom.size(), f);
        std::fclose(f);
    }
    ASSERT_EQ(psx_mod_gpu_dma_memory_alloc(16, 0), 0x80800000u);
    psx_write_word(0x80800004u, 0xC0FFEEu);
    // Only a request: the size changes when memory_init runs. The word was stored before that, so
    // the checks below show that the contents survive too.
    psx_mod_set_main_ram_8mb(1);
    memory_init(bios.c_str());
    EXPECT_EQ(g_psx_ram_size, PSX_RAM_SIZE_8MB);
    EXPECT_EQ(mod_gpu_dma_memory_used, 16u);
    EXPECT_EQ(psx_read_word(0x80800004u), 0xC0FFEEu) << "the arena lies above the 8 MiB of RAM";
    // The last word of 8 MiB of RAM, right below the arena's first byte: neither may spill into
    // the other.
    psx_write_word(0x807FFFFCu, 5);
    EXPECT_EQ(psx_read_word(0x807FFFFCu), 5u);
    EXPECT_EQ(psx_read_word(0x80800004u), 0xC0FFEEu);
    // Puts the RAM size back for the tests that follow. The ROM file can go only after this second
    // memory_init has read it.
    psx_ram_reset_size_request();
    memory_init(bios.c_str());
    std::remove(bios.c_str());
}

TEST_F(ModArenas, ARenderPassJournalsAPageOnceAndTheRollbackPutsItBack)
{
    ASSERT_EQ(psx_mod_gpu_dma_memory_alloc(2 * PSX_MOD_ARENA_PAGE, 0), 0x80800000u);
    ASSERT_EQ(psx_mod_memory_alloc(16, 0), 0x9F000000u);
    // Written straight into the array before the pass, so the rollback has to bring back 0x11 and
    // not just zero.
    mod_gpu_dma_memory[0x10] = 0x11;
    // The counter keeps running across passes, so the checks compare against its value here.
    const uint64_t pages = g_render_pass_mod_pages;
    const uint64_t before = render_pass_mod_arenas_hash();
    g_psx_render_pass_active = 1;
    psx_write_word(0x80800010u, 0xAAAAAAAAu);
    psx_write_byte(0x80800FFFu, 0xBB);
    EXPECT_EQ(g_render_pass_mod_pages, pages + 1) << "two stores into one page";
    // 0x80801FFE lies in the second page. With the mod memory page stored next, that makes three
    // journaled pages.
    psx_write_half(0x80800FFEu + 0x1000u, 0xCCCC);
    psx_write_word(0x9F000000u, 0xDDDDDDDDu);
    EXPECT_EQ(g_render_pass_mod_pages, pages + 3);
    EXPECT_EQ(psx_read_word(0x80800010u), 0xAAAAAAAAu);
    EXPECT_NE(render_pass_mod_arenas_hash(), before);
    render_pass_mod_arenas_rollback();
    g_psx_render_pass_active = 0;
    EXPECT_EQ(mod_gpu_dma_memory[0x10], 0x11);
    EXPECT_EQ(psx_read_word(0x9F000000u), 0u);
    EXPECT_EQ(render_pass_mod_arenas_hash(), before);

    // The next pass journals the page again.
    g_psx_render_pass_active = 1;
    psx_write_word(0x80800010u, 1);
    EXPECT_EQ(g_render_pass_mod_pages, pages + 4);
}

TEST_F(ModArenas, WhenTheJournalCannotGrowTheStoreIsDroppedAndAChunkIsRefused)
{
    ASSERT_EQ(psx_mod_memory_alloc(PSX_MOD_MEMORY_CAPACITY, 0), 0x9F000000u);
    std::vector<uint8_t> chunk(psx_mod_memory_snapshot_bytes());
    psx_mod_memory_snapshot_write(chunk.data());
    // Byte 16 is the first after the header, so it lands in mod_memory[0] and shows whether the
    // chunk was copied.
    chunk[16] = 0x5A;
    g_psx_render_pass_active = 1;
    // The log's first 64 pages, then a growth that fails.
    for (uint32_t p = 0; p < 64; p++)
        psx_write_byte(0x9F000000u + p * PSX_MOD_ARENA_PAGE, 1);
    // Set only after the loop, so that no earlier growth can use it up.
    s_fail_realloc = true;
    psx_write_byte(0x9F000000u + 64 * PSX_MOD_ARENA_PAGE, 2);
    ASSERT_FALSE(s_fail_realloc) << "the 65th page grows the log";
    EXPECT_EQ(mod_memory[64 * PSX_MOD_ARENA_PAGE], 0) << "no store without its backup";
    // The chunk covers the whole arena, so reading it needs backups beyond the 64 pages already
    // held. That growth fails before anything is copied, and mod_memory[0] keeps the pass's 1
    // instead of 0x5A.
    s_fail_realloc = true;
    EXPECT_EQ(psx_mod_memory_snapshot_read(chunk.data(), uint32_t(chunk.size())), 0);
    EXPECT_EQ(mod_memory[0], 1) << "nothing copied";
    render_pass_mod_arenas_rollback();
    EXPECT_EQ(mod_memory[0], 0);
    // With room, a chunk read during a pass is journaled and rolls back.
    ASSERT_EQ(psx_mod_memory_snapshot_read(chunk.data(), uint32_t(chunk.size())), 1);
    EXPECT_EQ(mod_memory[0], 0x5A);
    render_pass_mod_arenas_rollback();
    EXPECT_EQ(mod_memory[0], 0);
}

TEST_F(ModArenas, ARenderPassStoresIntoRamAndTheScratchpadButRefusesTheDevicesItCannotRollBack)
{
    uint64_t dropped[RENDER_PASS_REFUSALS];
    // The counts run on across tests, so only the increase is compared.
    std::memcpy(dropped, g_render_pass_dropped_writes, sizeof dropped);
    g_psx_render_pass_active = 1;
    psx_write_word(0x80001000u, 0x1234u);
    psx_write_half(0x1F800010u, 0x5678u);
    // From here on each store is refused for a reason of its own. The loop at the end wants every
    // count up by exactly one, so a new reason needs its own store here, and the two accepted
    // stores above must count nowhere.
    psx_write_word(0x1F801C00u, 1);  // the SPU
    psx_write_byte(0x1F801800u, 1);  // the drive
    psx_write_word(0x1F801100u, 1);  // a root counter
    psx_write_word(0x1F801090u, 1);  // channel 1's address
    psx_write_half(0x1F801810u, 1);  // half a GP0 word
    psx_write_word(0xBFC00000u, 1);  // the ROM
    g_psx_render_pass_active = 0;
    EXPECT_EQ(psx_read_word(0x80001000u), 0x1234u);
    EXPECT_EQ(psx_read_half(0x1F800010u), 0x5678u);
    for (int r = 0; r < RENDER_PASS_REFUSALS; r++)
        EXPECT_EQ(g_render_pass_dropped_writes[r], dropped[r] + 1) << "reason " << r;
}

}  // namespace
