// The SPU's savestate payloads: the state's four lengths, its clock made
// relative, the private voices carried and cleared, the per-part digests,
// the values a payload must not hold; the CD audio ring's payload and its
// refusals.
#include <algorithm>

#include "runtime/cdrom/cdrom.h"
#include "runtime/spu/spu_internal.h"
#include "tests/runtime/spu/spu_fixture.h"

namespace {

using Bytes = std::vector<uint8_t>;

constexpr uint32_t k_main_l = 0x180, k_main_r = 0x182, k_kon = 0x188, k_ctrl = 0x1AA;

// Offsets of the stored format.
constexpr size_t k_voices = 512, k_voice_bytes = 114, k_bank = 12, k_next_bank = 16, k_sample_idx = 82,
                 k_env_counter = 97, k_env_phase = 101, k_sweep_counter = 104, k_transfer_addr = 3248,
                 k_noise_timer = 3271, k_hold_l = 3280, k_out_r = 3292, k_capture_pos = 3296, k_main_counter = 3302,
                 k_private = 3312, k_private_bytes = 131, k_private_mode = 16, k_clock = 3312;

// Stores v little-endian, lowest byte first, the way the payload's 32-bit fields are laid out, so
// a test can patch one field of a saved state.
void put32(Bytes& b, size_t at, uint32_t v)
{
    for (int i = 0; i < 4; i++)
        b[at + i] = uint8_t(v >> (8 * i));
}

// Each test starts with three guest voices in the middle of playing, so the saved positions,
// envelopes and decoder history come from a running SPU and not from its reset values.
class SpuSnapshot : public spufix::Spu {
protected:
    void SetUp() override
    {
        Spu::SetUp();
        w(k_ctrl, 0x8000);
        w(k_main_l, 0x3FFF);
        w(k_main_r, 0x3FFF);
        // 64 blocks of 28 samples give 1792 samples. The fastest voice, at pitch 0x1200, uses
        // 1.125 of them per frame, so even the 750 frames of the longest run stay short of the end
        // block. The fill byte differs from block to block, so a wrong position is audible in the
        // output.
        for (uint32_t a = 0x1000; a < 0x1400; a += 16)
            block(a, uint8_t(0x14 + (a >> 4) % 3), a == 0x13F0 ? 0x03 : 0x00, uint8_t(a >> 3));
        for (int v = 0; v < 3; v++) {
            voice(v, 0x0, 0x2000 + 0x800 * v);
            voice(v, 0x2, 0x1800);
            voice(v, 0x4, 0x0C00 + 0x300 * v);
            // The start register counts in units of 8 bytes.
            voice(v, 0x6, 0x1000 >> 3);
            voice(v, 0x8, 0x00FF);
            voice(v, 0xA, 0x0000);
        }
        w(k_kon, 0x7);
        // Whole sample periods only, so the cycles left over since the last sample are zero in a
        // snapshot taken right after.
        render(300);
    }
    static Bytes snapshot()
    {
        // The size depends on whether private voices are in use, so it is asked for at each call,
        // and the writer must report the same number.
        Bytes b(spu_snapshot_bytes());
        EXPECT_EQ(spu_snapshot_write(b.data()), b.size());
        return b;
    }
    // Can be called again in the same test: registering the same bytes under the same index
    // succeeds, while other bytes would be refused.
    static void register_bank()
    {
        static const uint8_t bank[64] = {0x12, 0x00, 0x7F, 0x31, 0x42, 0x05, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0x70,
                                         0x12, 0x03, 0x11, 0x22, 0x33, 0x44, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0x10};
        ASSERT_EQ(spu_register_sample_bank(3, bank, sizeof bank), 1);
    }
    static void private_voice(uint32_t v)
    {
        register_bank();
        const SpuPrivateVoiceParams p = {0x3000, 0x2000, 0x1000, 0, 0x00FF, 0, 0, 0};
        // A failed ASSERT in a helper leaves only the helper; the test that called it goes on.
        ASSERT_EQ(spu_private_voice_play(v, 3, &p, 0), 1);
    }
};

TEST_F(SpuSnapshot, FourLengthsAreTakenAndTheyTellWhetherPrivateVoicesAreIn)
{
    // The short state is 3312 bytes. Private voices add 24 records of 131 bytes, 3144 in all,
    // which makes 6456. Either form may be followed by a 4-byte clock field, giving 3316 and 6460.
    for (size_t n : {size_t(3312), size_t(3316), size_t(6456), size_t(6460)})
        EXPECT_EQ(spu_snapshot_len_ok(n), 1) << n;
    for (size_t n : {size_t(0), size_t(3311), size_t(3315), size_t(3317), size_t(6459), size_t(6461)})
        EXPECT_EQ(spu_snapshot_len_ok(n), 0) << n;
    EXPECT_EQ(spu_snapshot_bytes(), SPU_SNAPSHOT_BYTES);
    EXPECT_EQ(spu_snapshot_write(nullptr), SPU_SNAPSHOT_BYTES) << "counted";
    private_voice(4);
    EXPECT_EQ(spu_snapshot_bytes(), SPU_SNAPSHOT_PRIVATE_BYTES);
    const Bytes b = snapshot();
    // The buffer holds 6460 bytes, so 6461 has to be refused by its length alone, before anything
    // is read.
    for (size_t n : {size_t(0), size_t(3315), size_t(6461)})
        EXPECT_EQ(spu_snapshot_read(b.data(), n), 0) << n;
    EXPECT_EQ(spu_snapshot_read(nullptr, 6460), 0);
    EXPECT_EQ(snapshot(), b);
}

// A state saved with private voices loads with them; a later state without
// them stops and clears every one.
TEST_F(SpuSnapshot, PrivateVoicesComeBackWithTheirStateAndGoWithAShortOne)
{
    const Bytes plain = snapshot();
    private_voice(4);
    // Moves the private voice on from its key on, so that its progress has to be restored too.
    render(50);
    const Bytes with = snapshot();
    ASSERT_EQ(with.size(), 6460u);
    // Sound RAM is not part of this payload, so the test carries it across the restart itself.
    const Bytes ram(spu_get_ram(), spu_get_ram() + SPU_RAM_BYTES);
    const std::vector<int16_t> after = render(400);

    spu_init();
    register_bank();  // a mod registers its banks again at every start
    std::copy(ram.begin(), ram.end(), spu_get_ram_ptr());
    ASSERT_EQ(spu_snapshot_read(with.data(), with.size()), 1);
    EXPECT_EQ(spu_private_voice_active(), 1u << 4);
    EXPECT_EQ(g_spu_state.private_regs[4][0], 0x3000);
    // Equal samples need every voice's position, decoder history and envelope back. The cycle
    // counter is 400 frames further on than at the save, which the relative clock has to absorb.
    EXPECT_EQ(render(400), after);

    ASSERT_EQ(spu_snapshot_read(plain.data(), plain.size()), 1);
    EXPECT_EQ(spu_private_voice_active(), 0u);
    EXPECT_EQ(g_spu_state.private_enabled, 0u);
    EXPECT_EQ(g_spu_state.private_regs[4][0], 0);
    EXPECT_EQ(g_spu_state.voices[SPU_VOICES + 4].cur_addr, 0u);
    EXPECT_EQ(spu_snapshot_bytes(), SPU_SNAPSHOT_BYTES);
}

// The stored cycles since the last sample set the clock that far behind
// the restoring moment: with 700 stored, the next sample is due 68 cycles
// later; without the field the clock starts at the moment itself.
TEST_F(SpuSnapshot, TheClockIsRebuiltAsFarBehindTheRestoreAsItWasBehindTheSave)
{
    Bytes b = snapshot();
    put32(b, k_clock, 700);
    // 1,000,003 is 1302 samples of 768 cycles and 67 cycles over, so the restore falls off the old
    // sample grid.
    psx_cycle_count += 1'000'003;
    ASSERT_EQ(spu_snapshot_read(b.data(), b.size()), 1);
    EXPECT_EQ(spu_output_available(), 0u) << "the output ring is emptied";
    EXPECT_EQ(g_spu_state.clock, psx_cycle_count - 700);
    // 700 + 67 = 767, one cycle short of a sample; the next cycle completes it.
    psx_cycle_count += 67;
    spu_catch_up();
    EXPECT_EQ(spu_output_available(), 0u);
    psx_cycle_count += 1;
    spu_catch_up();
    EXPECT_EQ(spu_output_available(), 1u);

    // 773 is one whole sample and 5 cycles; only the 5 are kept.
    put32(b, k_clock, 768 + 5);
    ASSERT_EQ(spu_snapshot_read(b.data(), b.size()), 1);
    EXPECT_EQ(g_spu_state.clock, psx_cycle_count - 5) << "a remainder below one sample";
    // The same buffer passed at the length without the clock field, so the stored value must not
    // be looked at.
    ASSERT_EQ(spu_snapshot_read(b.data(), 3312), 1);
    EXPECT_EQ(g_spu_state.clock, psx_cycle_count);
    // The counter may also be lower than it was at the save: 300 - 5 = 295.
    psx_cycle_count = 300;
    ASSERT_EQ(spu_snapshot_read(b.data(), b.size()), 1);
    EXPECT_EQ(g_spu_state.clock, 295u);
}

TEST_F(SpuSnapshot, EachPartHasADigestOfItsOwn)
{
    uint32_t d[3];
    spu_snapshot_part_digests(d);
    const Bytes b = snapshot();
    EXPECT_EQ(d[0], crc32_compute(b.data(), 512));
    EXPECT_EQ(d[1], crc32_compute(b.data() + 512, 3248 - 512));
    EXPECT_EQ(d[2], crc32_compute(b.data() + 3248, b.size() - 3248));
    // The cycle counter stands still here, so the write can change only the register part, not the
    // voices or the stored clock.
    w(0x1C0, 0x1234);  // a reverb register
    uint32_t e[3];
    spu_snapshot_part_digests(e);
    EXPECT_NE(e[0], d[0]);
    EXPECT_EQ(e[1], d[1]);
    EXPECT_EQ(e[2], d[2]);
}

// Values the rendering loop indexes with, addresses into sound RAM, and
// counters and accumulators it goes on from: a payload holding one the SPU
// could not hold is refused whole. Their bounds themselves are taken.
TEST_F(SpuSnapshot, APayloadWithValuesTheSpuCannotHoldIsRefusedWhole)
{
    private_voice(1);
    const Bytes before = snapshot();
    // Voice 1 and private voice 1, not the first of each, so the record size counts as well. A
    // private record is 16 bytes of registers, the mode byte, then a voice record, hence the 17
    // below.
    const size_t v1 = k_voices + k_voice_bytes, p1 = k_private + k_private_bytes;
    // Most bounds come as a pair, the last value taken and one beyond it. Sample index 28 is one
    // past a block's 28 samples and still valid; 0xFFFF8000 is -32768, the lowest 16-bit sample.
    const struct {
        size_t at, width;
        uint32_t value;
        int accepted;
    } cases[] = {
        {k_capture_pos, 4, 0x3FF, 0},       {k_capture_pos, 4, 0x3FE, 1},
        {k_transfer_addr, 4, 0x80000, 0},   {k_transfer_addr, 4, 0x7FFFF, 1},
        {v1 + k_sample_idx, 4, 29, 0},      {v1 + k_sample_idx, 4, 28, 1},
        {v1 + k_env_phase, 1, 4, 0},        {v1 + k_env_phase, 1, 3, 1},
        {v1 + k_bank, 4, 32, 0},            {v1 + k_next_bank, 4, 32, 0},
        {v1 + k_next_bank, 4, 31, 1},       {p1 + 17 + k_bank, 4, 32, 0},
        {p1 + 17 + k_sample_idx, 4, 29, 0}, {p1 + k_private_mode, 1, 4, 0},
        {p1 + k_private_mode, 1, 3, 1},
        // Rate counters and the reverb's accumulators as the SPU leaves them.
        {v1 + k_env_counter, 4, 0x10000, 0}, {v1 + k_env_counter, 4, 0xFFFF, 1},
        {v1 + k_sweep_counter, 4, ~0u, 0},  {k_main_counter, 4, 0x7FFFFFFF, 0},
        {k_noise_timer, 4, 0x80000000u, 0}, {k_noise_timer, 4, 0x20000, 1},
        {k_hold_l, 4, 0x7FFFFFFF, 0},       {k_out_r, 4, 0x8001, 0},
        {k_out_r, 4, 0x8000, 1},            {k_out_r, 4, 0xFFFF8000u, 1},
    };
    for (const auto& c : cases) {
        Bytes b = before;
        if (c.width == 4)
            put32(b, c.at, c.value);
        else
            b[c.at] = uint8_t(c.value);
        EXPECT_EQ(spu_snapshot_read(b.data(), b.size()), c.accepted) << c.at << " " << c.value;
        if (!c.accepted) {
            // Saving again shows that none of the fields ahead of the bad one were applied.
            EXPECT_EQ(snapshot(), before) << c.at << " " << c.value;
        }
        // An accepted case has changed the live state, so the starting state is put back before
        // the next comparison.
        ASSERT_EQ(spu_snapshot_read(before.data(), before.size()), 1);
    }
}

TEST_F(SpuSnapshot, TheCdRingComesBackOldestFirstAndAFullOneWithItsWritePositionAtZero)
{
    std::vector<int16_t> frames(2 * 1000);
    // Products above 32767 wrap, but as 31 is odd all 2000 values stay distinct, so each one
    // identifies its place.
    for (size_t i = 0; i < frames.size(); i++)
        frames[i] = int16_t(i * 31);
    spu_cd_audio_push(frames.data(), 1000);
    // Bit 0 of the control register lets CD audio into the mix, which then takes one ring frame
    // per output frame.
    w(k_ctrl, 0x8001);
    render(250);  // the mixer took the oldest 250
    Bytes b(spu_cd_snapshot_bytes());
    ASSERT_EQ(b.size(), 4u + 4 * 750);
    EXPECT_EQ(spu_cd_snapshot_write(b.data()), b.size());
    spu_cd_audio_reset();
    ASSERT_EQ(spu_cd_snapshot_read(b.data(), b.size()), 1);
    const SpuCdRing& cd = g_spu_cd;
    EXPECT_EQ(cd.cd_read_pos, 0u);
    EXPECT_EQ(cd.cd_write_pos, 750u);
    EXPECT_EQ(cd.cd_frame_count, 750u);
    // Frame 250 is the oldest one left, and its left sample is at 2 * 250 = 500. The last, frame
    // 999, has its right sample at 1999.
    EXPECT_EQ(cd.cd_ring[0][0], frames[500]);
    EXPECT_EQ(cd.cd_ring[749][1], frames[1999]);

    Bytes full(4 + 4 * size_t(SPU_CD_RING_FRAMES));
    put32(full, 0, SPU_CD_RING_FRAMES);
    ASSERT_EQ(spu_cd_snapshot_read(full.data(), full.size()), 1);
    // In a full ring the write position wraps round to the read position, so only the frame count
    // tells it from an empty one.
    EXPECT_EQ(cd.cd_write_pos, 0u);
    EXPECT_EQ(cd.cd_frame_count, SPU_CD_RING_FRAMES);

    // The length agrees with the count here, so it is the count itself that must be refused.
    Bytes over(4 + 4 * size_t(SPU_CD_RING_FRAMES + 1));
    put32(over, 0, SPU_CD_RING_FRAMES + 1);
    EXPECT_EQ(spu_cd_snapshot_read(over.data(), over.size()), 0);
    EXPECT_EQ(spu_cd_snapshot_read(b.data(), b.size() - 1), 0);
    EXPECT_EQ(spu_cd_snapshot_read(b.data(), 3), 0);
    EXPECT_EQ(cd.cd_frame_count, SPU_CD_RING_FRAMES) << "refused: nothing changed";
}

}  // namespace
