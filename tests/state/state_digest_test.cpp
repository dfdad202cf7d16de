// The state digests against a guest program's machine: each is one CRC over
// the same bytes the savestate image stores for its devices (checked
// against a saved image's sections), registers outside the compared set
// change nothing, the GPU's presentation words are left out, the SPU row
// covers SPU RAM unless the switch is exactly "1", and the SIO part split
// refuses ends that do not fit.
#include <gtest/gtest.h>

#include <cstdlib>
#include <cstring>
#include <vector>

#include "runtime/cdrom/cdrom.h"
#include "runtime/gpu/gpu.h"
#include "runtime/sio/sio.h"
#include "runtime/spu/spu.h"
#include "state/boot_state.h"
#include "state/state_digest.h"
#include "tests/state/state_machine.h"

namespace {

using Bytes = std::vector<uint8_t>;

// Appends v low byte first, so 0x11223344 becomes 44 33 22 11, the layout expected of a digest
// that hashes other CRCs.
void le(Bytes& b, uint32_t v)
{
    for (int i = 0; i < 4; i++)
        b.push_back(uint8_t(v >> (8 * i)));
}

uint32_t crc(const Bytes& b) { return crc32_compute(b.data(), b.size()); }

// Hashing joined sections equals one CRC run on across them, which is not a CRC of their separate
// CRCs; the expected values below use both forms.
Bytes cat(std::initializer_list<Bytes> parts)
{
    Bytes out;
    for (const Bytes& p : parts)
        out.insert(out.end(), p.begin(), p.end());
    return out;
}

Bytes words(std::initializer_list<uint32_t> ws)
{
    Bytes out;
    for (uint32_t w : ws)
        le(out, w);
    return out;
}

// Every member is a uint32_t, so there is no padding and memcmp compares values alone. A member of
// another size could add padding bytes and make equal digests differ.
struct Digests {
    uint32_t core[PSX_DIGEST_CORE_PARTS];
    uint32_t av, aux, cd, spad, dma, sio[PSX_DIGEST_SIO_PARTS], master;

    bool operator==(const Digests& o) const { return std::memcmp(this, &o, sizeof *this) == 0; }
};

// Only the core and master digests are given ctx; the others read the devices' process-wide state.
// A test can therefore change registers in a copy, while a device change has to be made in the
// device itself.
Digests take(const CPUState& ctx)
{
    Digests d{};
    netplay_core_digest_parts(&ctx, d.core);
    d.av = netplay_av_digest();
    d.aux = netplay_aux_digest();
    d.cd = netplay_cdrom_digest();
    d.spad = netplay_spad_digest();
    d.dma = netplay_dma_digest();
    netplay_sio_digest_parts(d.sio);
    d.master = netplay_master_digest(&ctx);
    return d;
}

class StateDigest : public ::testing::Test {
protected:
    void SetUp() override
    {
        // The SPU switch is decided at the first SPU digest of the run; every
        // test here asks for SPU RAM to be covered by a value that is not "1".
        setenv("PSX_RB_SPU_DIG_REGS_ONLY", "11", 1);
        m = state_test::power_on();
        for (int i = 0; i < 3; i++)
            state_test::frame(*m);
    }
    std::unique_ptr<guest::Machine> m;
};

TEST_F(StateDigest, EachDigestIsOneCrcOverTheImagesBytes)
{
    const Digests d = take(m->ctx);
    state_test::Image im = state_test::parse(state_test::save(m->ctx));
    auto sec = [&](uint32_t id) { return state_test::unpacked(*im.find(id)); };

    Bytes gpu = sec(BOOT_STATE_GPU);
    ASSERT_GT(gpu.size(), 12u);
    // The last 12 bytes are expected to be hashed as zeros, not dropped, so the section keeps its
    // full length in the CRC. The size check above keeps the subtraction inside the buffer.
    std::memset(gpu.data() + gpu.size() - 12, 0, 12);
    const Bytes sio = sec(BOOT_STATE_SIO);
    // Running end offsets: part i covers the bytes from ends[i - 1], or 0 for the first part, up
    // to ends[i].
    uint32_t ends[PSX_DIGEST_SIO_PARTS];
    sio_snapshot_section_ends(ends);
    // Two stages: the register section is hashed alone, then that CRC as four bytes followed by
    // SPU RAM. The aux row hashes this result again.
    const uint32_t spu = crc(cat({words({crc(sec(BOOT_STATE_SPU))}), sec(BOOT_STATE_SPU_RAM)}));

    struct Row {
        const char* name;
        uint32_t got, want;
    } rows[] = {
        {"clk", d.core[PSX_DIGEST_CLK],
         crc(cat({sec(BOOT_STATE_CYCLES), sec(BOOT_STATE_INTERRUPTS), sec(BOOT_STATE_ICACHE)}))},
        {"tim", d.core[PSX_DIGEST_TIM], crc(sec(BOOT_STATE_TIMERS))},
        {"ram", d.core[PSX_DIGEST_RAM], crc(sec(BOOT_STATE_RAM))},
        {"dirty", d.core[PSX_DIGEST_DIRTY], crc(sec(BOOT_STATE_DIRTY_RAM))},
        {"mod", d.core[PSX_DIGEST_MOD], 0},
        {"core", d.core[PSX_DIGEST_CORE],
         crc(words({d.core[0], d.core[1], d.core[2], d.core[3], d.core[4]}))},
        {"av", d.av, crc(cat({gpu, sec(BOOT_STATE_VRAM)}))},
        {"spu", netplay_spu_digest(), spu},
        {"aux", d.aux, crc(words({spu, crc(sec(BOOT_STATE_MDEC))}))},
        {"cd", d.cd, crc(sec(BOOT_STATE_CDROM))},
        {"spad", d.spad, crc(sec(BOOT_STATE_SCRATCHPAD))},
        {"dma", d.dma, crc(sec(BOOT_STATE_DMA))},
        {"sioR", d.sio[0], crc32_compute(sio.data(), 10)},
        {"sio tail", d.sio[4], crc32_compute(sio.data() + ends[3], sio.size() - ends[3])},
        {"sio", netplay_sio_digest(), crc32_compute(sio.data(), ends[3])},
        {"master", d.master, crc(words({d.core[PSX_DIGEST_CORE], d.cd}))},
    };
    // The sioR row hard-codes a first part of 10 bytes; this ties that number to the real layout.
    EXPECT_EQ(ends[0], 10u);
    // With no output array the call still returns the snapshot's length.
    EXPECT_EQ(netplay_sio_digest_parts(nullptr), sio.size());
    for (const Row& r : rows)
        EXPECT_EQ(r.got, r.want) << r.name;
    EXPECT_NE(d.core[PSX_DIGEST_DIRTY], 0u) << "the program writes RAM";
    EXPECT_TRUE(take(m->ctx) == d) << "taking the digests changed the machine";
}

TEST_F(StateDigest, OnlyTheComparedRegistersCount)
{
    const Digests before = take(m->ctx);
    CPUState c = m->ctx;
    c.cop0[8] ^= 0x1000;  // BadVaddr
    EXPECT_TRUE(take(c) == before);

    c = m->ctx;
    c.cop0[14] += 4;  // EPC
    Digests after = take(c);
    EXPECT_NE(after.core[PSX_DIGEST_CPU], before.core[PSX_DIGEST_CPU]);
    EXPECT_NE(after.core[PSX_DIGEST_CORE], before.core[PSX_DIGEST_CORE]);
    EXPECT_NE(after.master, before.master);
    // Puts back the three values that had to change, so that one comparison of the whole struct
    // covers all the rest.
    after.core[PSX_DIGEST_CPU] = before.core[PSX_DIGEST_CPU];
    after.core[PSX_DIGEST_CORE] = before.core[PSX_DIGEST_CORE];
    after.master = before.master;
    EXPECT_TRUE(after == before) << "EPC reached a digest outside cpu and core";

    uint32_t none[PSX_DIGEST_CORE_PARTS];
    // A non-zero fill, so that the zeros checked below can only come from the call.
    std::memset(none, 0xAB, sizeof none);
    netplay_core_digest_parts(nullptr, none);
    for (uint32_t v : none)
        EXPECT_EQ(v, 0u);
    EXPECT_EQ(netplay_master_digest(nullptr), 0u);
}

TEST_F(StateDigest, GpuPresentationWordsAreLeftOut)
{
    std::vector<uint8_t> snap(gpu_snapshot_bytes());
    ASSERT_EQ(gpu_snapshot_write(snap.data()), 1);
    const uint32_t base = netplay_av_digest();

    std::vector<uint8_t> tail = snap;
    // The XOR changes each of the 12 bytes whatever it held. The altered snapshot must then load,
    // or an unchanged digest would prove nothing.
    for (size_t i = tail.size() - 12; i < tail.size(); i++)
        tail[i] ^= 0x5A;
    ASSERT_EQ(gpu_snapshot_read(tail.data(), uint32_t(tail.size())), 1);
    EXPECT_EQ(netplay_av_digest(), base);

    // One flipped VRAM bit must show; the same XOR undoes it.
    gpu_get_vram()[12345] ^= 1;
    EXPECT_NE(netplay_av_digest(), base);
    gpu_get_vram()[12345] ^= 1;
    ASSERT_EQ(gpu_snapshot_read(snap.data(), uint32_t(snap.size())), 1);
    EXPECT_EQ(netplay_av_digest(), base);
}

// SetUp's "11" begins with a 1, so a switch that looked at the first character alone would leave
// SPU RAM out and fail here.
TEST_F(StateDigest, SpuRowCoversSpuRamUnlessRegsOnly)
{
    const uint32_t spu = netplay_spu_digest(), aux = netplay_aux_digest(), regs = netplay_spu_regs_digest();
    spu_get_ram_ptr()[0x40000] ^= 0x80;
    EXPECT_NE(netplay_spu_digest(), spu);
    EXPECT_NE(netplay_aux_digest(), aux);
    EXPECT_EQ(netplay_spu_regs_digest(), regs);
    spu_get_ram_ptr()[0x40000] ^= 0x80;
    EXPECT_EQ(netplay_spu_digest(), spu);
}

TEST(StateDigestSplit, PartEndsThatDoNotFitGiveZeros)
{
    Bytes snap(20);
    // Gives 1, 8, 15 up to 134, all different, so a misplaced range feeds the CRC other bytes.
    for (size_t i = 0; i < snap.size(); i++)
        snap[i] = uint8_t(i * 7 + 1);
    auto range = [&](uint32_t a, uint32_t b) { return crc32_compute(snap.data() + a, b - a); };
    struct Case {
        const char* name;
        uint32_t ends[PSX_DIGEST_SIO_PARTS];
        // The expected return value; 0 also means that every output is zero, even for parts ahead
        // of the bad end.
        int ok;
    } cases[] = {
        {"rising", {10, 12, 15, 18, 20}, 1},
        {"an empty part", {10, 10, 15, 20, 20}, 1},
        {"a falling end", {10, 9, 15, 18, 20}, 0},
        {"total short of the snapshot", {10, 12, 15, 18, 19}, 0},
        {"total past the snapshot", {10, 12, 15, 18, 21}, 0},
    };
    for (const Case& c : cases) {
        uint32_t out[PSX_DIGEST_SIO_PARTS];
        std::memset(out, 0xAB, sizeof out);
        EXPECT_EQ(psx_digest_split_parts(snap.data(), 20, c.ends, out), c.ok) << c.name;
        // Each part begins where the last ended: the rising case gives 0..10, 10..12, 12..15,
        // 15..18 and 18..20.
        uint32_t from = 0;
        for (int i = 0; i < PSX_DIGEST_SIO_PARTS; i++) {
            EXPECT_EQ(out[i], c.ok ? range(from, c.ends[i]) : 0u) << c.name << " part " << i;
            from = c.ends[i];
        }
    }
}

}  // namespace
