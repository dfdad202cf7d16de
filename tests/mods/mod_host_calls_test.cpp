// Plugin code writing into the machine: host stores into main RAM in the
// widths the bus sees, uploads into SPU RAM through the transfer port (and
// never past its end), pictures fed to GP0 as the game's library feeds
// them, and texture banks with the packet memory whose triangles name them.
// The bus and GPU calls are seen on their way through __wrap_ functions
// that call the product's own.
#include <gtest/gtest.h>

#include <cstring>
#include <limits>
#include <vector>

#include "mods/mod_host_calls.h"
#include "mods/mod_runtime.h"
#include "mods/mod_texture_banks.h"
#include "runtime/core/psx_memory.h"
#include "runtime/core/psx_mod_arenas.h"
#include "runtime/gpu/gpu.h"
#include "runtime/gpu/gpu_renderer.h"
#include "runtime/spu/spu.h"

namespace {

// Checks how host calls reach main RAM, SPU RAM, the GPU and the texture bank registry, by result
// and, for RAM stores and GPU words, by the exact sequence of calls made. The wrappers append to
// g_calls while a Logging object lives and then forward, so the machine's state changes as usual.
// A GP0 word is recorded with the source address last announced, so that address has to be set
// before the word is written. Most refusal cases also check that no call, memory byte or port
// register changed, which means validation must finish before the first write.
struct Call {
    char kind;  // 'b' host byte store, 'w' host word store, '0' GP0, '1' GP1
    // For GP0, addr is the source address in force when the word was written, not a destination.
    // For GP1 it is 0.
    uint32_t addr, value;
    bool operator==(const Call&) const = default;
};
// Lets a failed comparison print readable calls. It has to stay in the namespace of Call to be
// found, and it ends with std::dec because std::hex would otherwise stick to the stream.
std::ostream& operator<<(std::ostream& o, const Call& c)
{
    return o << c.kind << " " << std::hex << c.addr << "=" << c.value << std::dec;
}
bool g_logging = false;
std::vector<Call> g_calls;
// Followed even while logging is off, so the first word logged already has the right source.
uint32_t g_gp0_source = 0;

}  // namespace

extern "C" {
// With the linker's wrap option, calls to a wrapped symbol go to __wrap_ and __real_ names the
// original definition. C linkage keeps the names free of mangling so that they match.
void __real_psx_host_write_byte(uint32_t addr, uint32_t value);
void __real_psx_host_write_word(uint32_t addr, uint32_t value);
void __real_gpu_write_gp0(uint32_t word);
void __real_gpu_write_gp1(uint32_t word);
void __real_gpu_set_gp0_source(uint32_t addr);
void __wrap_psx_host_write_byte(uint32_t addr, uint32_t value)
{
    if (g_logging)
        g_calls.push_back({'b', addr, value});
    __real_psx_host_write_byte(addr, value);
}
void __wrap_psx_host_write_word(uint32_t addr, uint32_t value)
{
    if (g_logging)
        g_calls.push_back({'w', addr, value});
    __real_psx_host_write_word(addr, value);
}
void __wrap_gpu_set_gp0_source(uint32_t addr)
{
    g_gp0_source = addr;
    __real_gpu_set_gp0_source(addr);
}
void __wrap_gpu_write_gp0(uint32_t word)
{
    if (g_logging)
        g_calls.push_back({'0', g_gp0_source, word});
    __real_gpu_write_gp0(word);
}
void __wrap_gpu_write_gp1(uint32_t word)
{
    if (g_logging)
        g_calls.push_back({'1', 0, word});
    __real_gpu_write_gp1(word);
}
}

namespace {

// Records calls for the length of a scope. The list is cleared on entry and kept on exit. Scopes
// must not be nested: an inner one would clear the outer one's calls and switch logging off when
// it ends.
struct Logging {
    Logging()
    {
        g_calls.clear();
        g_logging = true;
    }
    ~Logging() { g_logging = false; }
};

const uint8_t k_bytes[8] = {0x11, 0x22, 0x33, 0x44, 0x55, 0x66, 0x77, 0x88};

TEST(HostWriteRam, LeadingBytesThenWordsThenTrailingBytesAllInsideRam)
{
    psx_ram_apply_size_request();
    // Cleared beforehand so that the zero expected at 0x1009, just behind the last byte written,
    // proves that the write did not run over.
    std::memset(g_psx_ram + 0x1000, 0, 16);
    {
        Logging log;
        // Address 0x1002 is two bytes short of a word boundary, so 11 and 22 go as bytes, 33 44 55
        // 66 as one little-endian word, and 77 is left over as a byte at 0x1008.
        ASSERT_EQ(psx_mod_host_write_ram(0x80001002u, k_bytes, 7), 1);
        EXPECT_EQ(g_calls, (std::vector<Call>{{'b', 0x80001002u, 0x11},
                                             {'b', 0x80001003u, 0x22},
                                             {'w', 0x80001004u, 0x66554433u},
                                             {'b', 0x80001008u, 0x77}}));
    }
    EXPECT_EQ(std::memcmp(g_psx_ram + 0x1002, k_bytes, 7), 0);
    EXPECT_EQ(g_psx_ram[0x1009], 0);

    const uint32_t end = g_psx_ram_size;
    // Addresses are built from the RAM size in force, at both sides of its end. The segments at
    // 0x00000000, 0x80000000 and 0xA0000000 reach the same RAM. A null pointer is accepted only
    // with length 0. With length 0xFFFFFFFF, address plus length would wrap to just below the
    // start, so the bound cannot be tested by a 32-bit sum.
    struct Case {
        uint32_t addr;
        const uint8_t* data;
        uint32_t length;
        int result;
    } cases[] = {
        {0x80000000u + end - 6, k_bytes, 7, 0},  // one byte past the end
        {0x80000000u + end - 7, k_bytes, 7, 1},
        {0xA0000000u + end - 1, k_bytes, 1, 1},
        {0x00000000u + end, k_bytes, 0, 0},  // an empty range still starts in RAM
        {0xC0001000u, k_bytes, 1, 0},
        {0x1F800000u, k_bytes, 4, 0},        // the scratchpad is no main RAM
        {0x80001000u, nullptr, 1, 0},
        {0x80001000u, nullptr, 0, 1},
        {0x80001000u, k_bytes, 0xFFFFFFFFu, 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(testing::Message() << std::hex << c.addr << " +" << c.length);
        Logging log;
        EXPECT_EQ(psx_mod_host_write_ram(c.addr, c.data, c.length), c.result);
        if (!c.result) {
            EXPECT_TRUE(g_calls.empty()) << "a refused range writes nothing";
        }
    }
}

TEST(HostWriteRam, ADmaWriteTakesUnalignedSourceBytesIntoAlignedRam)
{
    uint8_t source[9];
    // The data begins one byte into the array, so the source cannot be assumed to be word aligned.
    // The destination must be: 0x80002002 is refused below.
    std::memcpy(source + 1, k_bytes, 8);
    std::memset(g_psx_ram + 0x2000, 0, 8);
    EXPECT_EQ(psx_mod_dma_write_ram(0x80002000u, source + 1, 8, -1), 1);
    EXPECT_EQ(std::memcmp(g_psx_ram + 0x2000, k_bytes, 8), 0);
    EXPECT_EQ(psx_mod_dma_write_ram(0x80002002u, k_bytes, 4, -1), 0);
    EXPECT_EQ(psx_mod_dma_write_ram(0x80002000u, nullptr, 4, -1), 0);
}

class SpuUpload : public ::testing::Test {
protected:
    void SetUp() override
    {
        spu_init();
        // 64 distinct non-zero bytes, 0xA0 to 0xDF, so that a shifted or missing transfer shows up
        // in the comparison.
        for (uint32_t i = 0; i < 64; i++)
            g_psx_ram[0x3000 + i] = uint8_t(0xA0 + i);
    }
    // Bits 4 and 5 of the SPU control register: 0 is stop, 2 is DMA write.
    static uint16_t transfer_mode() { return (spu_ctrl_read() >> 4) & 3u; }
};

TEST_F(SpuUpload, WordsGoThroughTheTransferPortToTheAddressAskedFor)
{
    ASSERT_EQ(psx_mod_spu_upload(0x1008, 0x80003000u, 64, 0), 1);
    // 0x1008 / 8 = 0x201. The register cannot express a finer address, which is why uploads must
    // start on a multiple of 8.
    EXPECT_EQ(spu_read(0x1F801DA6u), 0x201u) << "the address in 8-byte units";
    EXPECT_EQ(transfer_mode(), 2u) << "left in DMA-write mode";
    EXPECT_EQ(std::memcmp(spu_get_ram() + 0x1008, g_psx_ram + 0x3000, 64), 0);

    ASSERT_EQ(psx_mod_spu_upload(0x2000, 0x80003000u, 8, 1), 1);
    EXPECT_EQ(transfer_mode(), 0u) << "stopped after";
    EXPECT_EQ(std::memcmp(spu_get_ram() + 0x2000, g_psx_ram + 0x3000, 8), 0);
}

TEST_F(SpuUpload, AnUploadThatWouldWrapOrLeaveItsRangeIsRefusedWithNothingWritten)
{
    // The last 8-byte unit of the 512 KiB: 0x7FFF8. Sixteen bytes from here are refused, while the
    // 8 bytes at the end of the test just fit.
    const uint32_t last = 0x80000 - 8;
    struct Case {
        uint32_t spu, guest, length;
    } cases[] = {
        {0x1004, 0x80003000u, 16},   // not a multiple of 8
        {0x80000, 0x80003000u, 0},   // past SPU RAM
        {last, 0x80003000u, 16},     // would run past the end and wrap to 0
        {0, 0x80003000u, 0x80004},   // longer than SPU RAM
        {0x1000, 0x80003002u, 16},   // guest address not word aligned
        {0x1000, 0x80003000u, 6},    // not whole words
        {0x1000, 0x80000000u + g_psx_ram_size - 8, 16},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(testing::Message() << std::hex << c.spu << " " << c.guest << " +" << c.length);
        // The whole of SPU RAM is compared, so a write that wrapped to address 0 or landed
        // anywhere else would be noticed.
        std::vector<uint8_t> before(spu_get_ram(), spu_get_ram() + spu_get_ram_bytes());
        const uint32_t address = spu_read(0x1F801DA6u);
        EXPECT_EQ(psx_mod_spu_upload(c.spu, c.guest, c.length, 1), 0);
        EXPECT_EQ(std::memcmp(before.data(), spu_get_ram(), before.size()), 0);
        EXPECT_EQ(spu_read(0x1F801DA6u), address) << "the port was never touched";
    }
    EXPECT_EQ(psx_mod_spu_upload(last, 0x80003000u, 8, 1), 1) << "the last 8 bytes";
    EXPECT_EQ(std::memcmp(spu_get_ram() + last, g_psx_ram + 0x3000, 8), 0);
}

TEST(PsyqLoadImage, TheLibrarysSequenceWithDmaPointedAtGp0OnlyAfterLargeImages)
{
    gr_set_backend(GR_BACKEND_SOFTWARE);
    gpu_init();
    // Word i holds the value i, so the words logged below show both their order and their source
    // address.
    for (uint32_t i = 0; i < 80; i++)
        std::memcpy(g_psx_ram + 0x4000 + 4 * i, &i, 4);
    // The two sizes lie on both sides of the 30-pixel bound used below: 25 pixels without a
    // closing GP1 command, 36 with it.
    for (uint32_t side : {5u, 6u}) {
        SCOPED_TRACE(side);
        Logging log;
        ASSERT_EQ(psx_mod_psyq_load_image(16, 32, side, side, 0x80004000u), 1);
        // Two 16-bit pixels to a word, rounded up: 25 pixels take 13 words, the last with an
        // unused upper half, and 36 take 18.
        const uint32_t words = (side * side + 1) / 2;
        // DMA off, cache clear, then the copy-to-VRAM command with its position and size. These
        // words carry the GP0 port as their source, while the pixel words carry the RAM address
        // they were read from.
        std::vector<Call> expected = {{'1', 0, 0x04000000u},
                                      {'0', GPU_GP0_PORT_ADDR, 0x01000000u},
                                      {'0', GPU_GP0_PORT_ADDR, 0xA0000000u},
                                      {'0', GPU_GP0_PORT_ADDR, 16u | 32u << 16},
                                      {'0', GPU_GP0_PORT_ADDR, side | side << 16}};
        for (uint32_t i = 0; i < words; i++)
            expected.push_back({'0', 0x80004000u + 4 * i, i});
        // GP1 command 04 with value 2 points DMA at GP0, the state left behind after the larger
        // image.
        if (side * side > 30)
            expected.push_back({'1', 0, 0x04000002u});
        EXPECT_EQ(g_calls, expected);
        EXPECT_EQ(words, side == 5 ? 13u : 18u);
        // Pixel k is the low or high half of word k / 2, which holds k / 2.
        for (uint32_t k : {2u, side * side - 2, side * side - 1}) {
            // Odd pixels are upper halves, which are 0 for such small values. For side 5, pixel 24
            // is the low half of word 12 and lies at column 16 + 4, row 32 + 4.
            const uint16_t want = k % 2 ? 0 : uint16_t(k / 2);
            EXPECT_EQ(gpu_get_vram()[(32 + k / side) * GPU_VRAM_WIDTH + 16 + k % side], want) << "pixel " << k;
        }
    }
    // Starts with an empty list, so the check after the refusals covers those calls alone.
    Logging log;
    const uint32_t end = 0x80000000u + g_psx_ram_size;
    EXPECT_EQ(psx_mod_psyq_load_image(1024, 0, 1, 1, 0x80004000u), 0);
    EXPECT_EQ(psx_mod_psyq_load_image(0, 512, 1, 1, 0x80004000u), 0);
    EXPECT_EQ(psx_mod_psyq_load_image(0, 0, 0, 1, 0x80004000u), 0);
    EXPECT_EQ(psx_mod_psyq_load_image(0, 0, 1025, 1, 0x80004000u), 0);
    EXPECT_EQ(psx_mod_psyq_load_image(0, 0, 1, 513, 0x80004000u), 0);
    EXPECT_EQ(psx_mod_psyq_load_image(0, 0, 2, 2, 0x80004002u), 0);
    // 4 x 2 pixels are 4 words or 16 bytes, but only 12 are left before the end of RAM. The 3 x 2
    // image below needs exactly 12.
    EXPECT_EQ(psx_mod_psyq_load_image(0, 0, 4, 2, end - 12), 0) << "four words, three in RAM";
    EXPECT_TRUE(g_calls.empty());
    EXPECT_EQ(psx_mod_psyq_load_image(0, 0, 3, 2, end - 12), 1) << "three words, all in RAM";
}

TEST(TextureBanks, ABankIsDefinedOnceAndOnlyTheSameBytesDefineItAgain)
{
    std::vector<uint16_t> pixels(16 * 8, 0x7C1F), other = pixels;
    other[5] = 1;
    EXPECT_EQ(psx_mod_define_texture_bank(7, 16, 8, pixels.data()), 1);
    // Only the low 16 bits name the bank, so 0x10007 is bank 7 and the lookup key 0xABCD0007 finds
    // it as well. For the same reason 0x10000 below is bank 0, which cannot be defined.
    EXPECT_EQ(psx_mod_define_texture_bank(0x10007, 16, 8, pixels.data()), 1) << "the same bank, the same bytes";
    EXPECT_EQ(psx_mod_define_texture_bank(7, 16, 8, other.data()), 0);
    // The same bytes and the same pixel count, but another shape: the dimensions are part of the
    // definition.
    EXPECT_EQ(psx_mod_define_texture_bank(7, 8, 16, pixels.data()), 0);
    int32_t w = -1, h = -1;
    const uint16_t* p = mod_texture_bank_pixels(0xABCD0007ull, &w, &h);
    ASSERT_NE(p, nullptr);
    EXPECT_EQ(w, 16);
    EXPECT_EQ(h, 8);
    EXPECT_EQ(p[5], 0x7C1F) << "the first definition stands";

    // Large enough for every size tried below, so each refusal comes from the limits of 1024 by
    // 512 and not from a short buffer.
    std::vector<uint16_t> big(1024 * 1024);
    EXPECT_EQ(psx_mod_define_texture_bank(8, 16, 1024, big.data()), 0) << "taller than VRAM";
    EXPECT_EQ(psx_mod_define_texture_bank(8, 1025, 1, big.data()), 0);
    EXPECT_EQ(psx_mod_define_texture_bank(0x10000, 1, 1, big.data()), 0) << "bank 0";
    EXPECT_EQ(psx_mod_define_texture_bank(8, 1, 1, nullptr), 0);
    EXPECT_EQ(psx_mod_define_texture_bank(8, 1024, 512, big.data()), 1);
    EXPECT_EQ(mod_texture_bank_pixels(0, &w, &h), nullptr);
    EXPECT_EQ(w, 0);
}

int g_resolves = 0;
// Defines bank 20 and no other, so bank 21 stays missing even after being offered. The lookup from
// inside would call this function again without end if the registry did not guard against it;
// g_resolves would show any second entry.
void resolve_bank(uint64_t key, int32_t* w, int32_t* h)
{
    g_resolves++;
    mod_texture_bank_pixels(key, w, h);  // looking again from inside does not recurse
    const uint16_t px[4] = {1, 2, 3, 4};
    if ((key & 0xFFFF) == 20)
        psx_mod_define_texture_bank(uint32_t(key), 2, 2, px);
}

TEST(TextureBanks, AMissingBankIsOfferedToTheResolverOnceAtATime)
{
    psx_mod_set_texture_bank_resolver(resolve_bank);
    int32_t w = -1, h = -1;
    g_resolves = 0;
    // The lookup must search again after the resolver returns, since the bank comes into being
    // during this very call.
    const uint16_t* p = mod_texture_bank_pixels(20, &w, &h);
    ASSERT_NE(p, nullptr);
    EXPECT_EQ(p[3], 4);
    EXPECT_EQ(w, 2);
    EXPECT_EQ(g_resolves, 1);
    mod_texture_bank_pixels(20, &w, &h);
    EXPECT_EQ(g_resolves, 1) << "a defined bank needs no resolver";
    EXPECT_EQ(mod_texture_bank_pixels(21, &w, &h), nullptr);
    EXPECT_EQ(g_resolves, 2);
    EXPECT_EQ(w, 0);
    mod_texture_banks_reset_session();
    EXPECT_EQ(mod_texture_bank_pixels(22, &w, &h), nullptr);
    EXPECT_EQ(g_resolves, 2) << "start-up cleared the resolver";
}

TEST(TextureBanks, BatchingNeedsABankTheSwitchNoMaskCheckAndABlendingOfTheBatch)
{
    // Returns the switch as 0 or 1, not the number passed in. The arguments checked below are the
    // bank, the mask check and the blending mode; of the modes tried with the switch on, 0 and 3
    // can be batched and 2 cannot.
    EXPECT_EQ(psx_mod_set_texture_bank_batching(5), 1);
    EXPECT_EQ(mod_texture_bank_batchable(1, 0, 0), 1);
    EXPECT_EQ(mod_texture_bank_batchable(1, 0, 3), 1);
    EXPECT_EQ(mod_texture_bank_batchable(1, 0, 2), 0);
    EXPECT_EQ(mod_texture_bank_batchable(1, 1, 0), 0);
    EXPECT_EQ(mod_texture_bank_batchable(0, 0, 0), 0);
    EXPECT_EQ(psx_mod_set_texture_bank_batching(0), 0);
    EXPECT_EQ(mod_texture_bank_batchable(1, 0, 0), 0);
}

TEST(TextureBanks, OnlyTrianglesInPacketMemoryCarryABankAndItsPreciseForm)
{
    // Packet memory is taken from shared GPU DMA memory. The amount used is put back at the end so
    // that this test's regions do not use it up for others.
    const uint32_t dma_used = mod_gpu_dma_memory_used;
    EXPECT_EQ(psx_mod_alloc_texture_packet_memory(39, 4), 0u);
    const uint32_t region = psx_mod_alloc_texture_packet_memory(80, 16);
    ASSERT_NE(region, 0u);
    // A shaded, textured triangle of nine words. The top bytes of the second and third colour
    // words, which GP0 does not use, hold 0x12 and 0x34 and give bank 0x3412.
    uint32_t packet[9] = {0x34000000u, 0, 0, 0x12000000u, 0, 0, 0x34000000u, 0, 0};
    EXPECT_EQ(mod_texture_packet_bank(region, packet, 9), 0x3412u);
    EXPECT_EQ(mod_texture_packet_bank(region & 0x1FFFFFFFu, packet, 9), 0x3412u) << "any segment alias";
    // The nine words have to lie wholly inside the region: 80 - 44 leaves exactly 36 bytes, 80 -
    // 48 only 32.
    EXPECT_EQ(mod_texture_packet_bank(region + 44, packet, 9), 0x3412u) << "36 bytes to the end";
    EXPECT_EQ(mod_texture_packet_bank(region + 48, packet, 9), 0u);
    EXPECT_EQ(mod_texture_packet_bank(region, packet, 8), 0u);
    EXPECT_EQ(mod_texture_packet_bank(0x80010000u, packet, 9), 0u) << "the game's own packets";
    packet[0] = 0x30000000u;
    EXPECT_EQ(mod_texture_packet_bank(region, packet, 9), 0u) << "not textured";

    // The precise form behind the 36 bytes.
    const float values[9] = {0.5f, 1.0f, 0.25f, -2048.0f, 2048.0f, 1.5f, 0, 3, 4};
    // A marker word at offset 36, then nine floats from offset 40 to 76: three weights followed by
    // three pairs of positions. They are stored as raw bits through the guest's own word writes.
    psx_write_word(region + 36, 0x48545031u);
    for (int i = 0; i < 9; i++) {
        uint32_t w;
        std::memcpy(&w, &values[i], 4);
        psx_write_word(region + 40 + 4 * i, w);
    }
    float weights[3], positions[6];
    ASSERT_EQ(mod_texture_packet_precision(region, weights, positions), 1);
    EXPECT_EQ(weights[1], 1.0f);
    EXPECT_EQ(positions[0], -2048.0f);
    EXPECT_EQ(positions[5], 4.0f);
    // Eight bytes further on only 72 of the needed 76 remain.
    EXPECT_EQ(mod_texture_packet_precision(region + 8, weights, positions), 0) << "76 bytes must fit";
    // Weights must lie above 0 and not above 1; exactly 1 was accepted before. Not-a-number fails
    // every ordered comparison, so a check written as a test for bad ranges would let it pass.
    // Offset 44 is the second weight.
    const float bad[] = {0.0f, 1.01f, std::numeric_limits<float>::quiet_NaN()};
    for (float b : bad) {
        uint32_t w;
        std::memcpy(&w, &b, 4);
        psx_write_word(region + 44, w);
        EXPECT_EQ(mod_texture_packet_precision(region, weights, positions), 0) << b;
    }
    mod_gpu_dma_memory_used = dma_used;
}

}  // namespace
