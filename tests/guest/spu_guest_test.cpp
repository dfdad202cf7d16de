// The SPU as a guest program drives it, with no BIOS: two ADPCM samples
// uploaded by DMA channel 4, four voices with different envelopes and
// pitches keyed on and later partly off, and every rendered frame compared
// with a reference decoder of the formats (tests/support/spu_reference.h);
// the end and loop flags as ENDX and the event ring show them; and the SPU
// interrupt raised once at its address until the guest acknowledges it.
// Every case runs against the gcc and the tcc build of the translation, and
// interpreted.
#include <gtest/gtest.h>

#include <algorithm>
#include <memory>
#include <vector>

#include "runtime/core/psx_cyc.h"
#include "runtime/core/psx_interrupts.h"
#include "runtime/core/psx_timing.h"
#include "runtime/spu/spu.h"
#include "runtime/spu/spu_internal.h"
#include "tests/harness/guest_harness.h"
#include "tests/support/spu_reference.h"

namespace {

using guest::Machine;

enum Fn : unsigned {
    k_make_samples = 1, k_upload, k_voice_setup, k_key_on, k_key_off, k_irq_arm, k_irq_ack, k_spin, k_reverb_on
};
constexpr unsigned k_endx = 10, k_irqs = 11, k_stat = 12;
constexpr uint32_t k_sample_a = 0x1000, k_sample_b = 0x2000, k_a_bytes = 12 * 16, k_b_bytes = 8 * 16;

struct VoiceSetup {
    int v;
    uint16_t vol_l, vol_r, pitch, start, adsr_lo, adsr_hi;
};
// Linear and exponential attacks (each of the three rate bands of the
// exponential rise above 0x6000 among them), every sustain direction and
// mode, linear and exponential releases, pitches from near half speed to the
// largest step, a phase-inverted volume; voice 5 plays the one-shot sample.
const VoiceSetup k_voices[] = {
    {0, 0x2000, 0x3000, 0x1000, k_sample_b >> 3, 0x2058, 0xD40A},
    {1, 0x1800, 0x0800, 0x3FFF, k_sample_b >> 3, 0xA83C, 0x0C24},
    {2, 0x4000, 0x1000, 0x0A00, k_sample_b >> 3, 0xAC72, 0x863F},
    {5, 0x3FFF, 0x3FFF, 0x1800, k_sample_a >> 3, 0x9024, 0x5002},
};

class GuestSpu : public ::testing::TestWithParam<const char*> {
protected:
    void SetUp() override { boot(); }
    void boot()
    {
        m.reset();
        m = std::make_unique<Machine>("spu_play", GetParam());
        guest::start_devices();
        spu_set_output_gate(nullptr);
        spu_init();
        ASSERT_TRUE(m->run()) << m->error();
        call(k_make_samples);
        call(k_upload);
    }

    void call(unsigned fn, uint32_t a0 = 0, uint32_t a1 = 0, uint32_t a2 = 0, uint32_t a3 = 0)
    {
        ASSERT_TRUE(m->run_out(fn, {a0, a1, a2, a3})) << m->error();
    }

    void setup_voices()
    {
        for (const VoiceSetup& s : k_voices)
            call(k_voice_setup, s.v, uint32_t(s.vol_r) << 16 | s.vol_l, uint32_t(s.start) << 16 | s.pitch,
                 uint32_t(s.adsr_hi) << 16 | s.adsr_lo);
    }

    // Guest time moves on by whole sample periods; what was rendered is
    // appended to frames.
    void play(uint32_t n)
    {
        psx_cycle_count += uint64_t(n) * SPU_CYCLES_PER_SAMPLE;
        take();
    }
    void take()
    {
        spu_catch_up();
        const size_t at = frames.size();
        frames.resize(at + 2 * spu_output_available());
        spu_output_pop(frames.data() + at, uint32_t((frames.size() - at) / 2));
    }

    std::unique_ptr<Machine> m;
    std::vector<int16_t> frames;
};

INSTANTIATE_TEST_SUITE_P(Compilers, GuestSpu, ::testing::Values("gcc", "tcc", guest::k_interp),
                         [](const auto& info) { return std::string(info.param); });

TEST_P(GuestSpu, DmaPutsTheSamplesWhereTheTransferAddressPoints)
{
    const uint8_t* ram = spu_get_ram();
    for (uint32_t i = 0; i < k_a_bytes; i += 4)
        ASSERT_EQ(*reinterpret_cast<const uint32_t*>(ram + k_sample_a + i), m->word(m->symbol("sample_a") + i)) << i;
    for (uint32_t i = 0; i < k_b_bytes; i += 4)
        ASSERT_EQ(*reinterpret_cast<const uint32_t*>(ram + k_sample_b + i), m->word(m->symbol("sample_b") + i)) << i;
    EXPECT_EQ(ram[k_sample_b + 16 * 2 + 1], 0x04);  // loop start
    EXPECT_EQ(ram[k_sample_b + 16 * 7 + 1], 0x03);  // loop end, repeat
}

TEST_P(GuestSpu, RenderedFramesEqualTheReferenceThroughKeyOnPlayEndsAndKeyOff)
{
    setup_voices();
    call(k_key_on, 0x27);
    spu_output_flush();  // what played before the key on
    play(5000);
    call(k_key_off, 0x03);
    take();
    const size_t before_off = frames.size() / 2;
    play(3000);
    call(k_spin, 1);  // ENDX as the guest reads it

    // The reference, over its own copy of the uploaded samples.
    std::vector<uint8_t> ram(spu_get_ram(), spu_get_ram() + SPU_RAM_BYTES);
    spuref::Voice ref[4];
    for (int i = 0; i < 4; i++) {
        const VoiceSetup& s = k_voices[i];
        ref[i].ram = ram.data();
        ref[i].pitch = s.pitch;
        ref[i].adsr_lo = s.adsr_lo;
        ref[i].adsr_hi = s.adsr_hi;
        ref[i].vol_l = int16_t(s.vol_l << 1);
        ref[i].vol_r = int16_t(s.vol_r << 1);
        ref[i].key_on(s.start, 0);
    }
    ASSERT_GE(frames.size() / 2, 8000u);
    for (size_t f = 0; f < frames.size() / 2; f++) {
        if (f == before_off)
            ref[0].key_off(), ref[1].key_off();
        int64_t l = 0, r = 0;
        for (spuref::Voice& v : ref) {
            const int32_t e = v.step();
            l += (v.vol_l * e) >> 15;
            r += (v.vol_r * e) >> 15;
        }
        ASSERT_EQ(frames[2 * f], spuref::master(l, 0x7FFE)) << "frame " << f << " left";
        ASSERT_EQ(frames[2 * f + 1], spuref::master(r, 0x7FFE)) << "frame " << f << " right";
    }

    // The one-shot voice stopped at its end block; the looping ones jumped
    // back each time, and those keyed off released to silence.
    SpuDebugInfo info;
    spu_debug_info(&info);
    EXPECT_EQ(info.active_mask, (ref[2].active ? 1u << 2 : 0u) | (ref[3].active ? 1u << 5 : 0u));
    EXPECT_FALSE(ref[0].active);
    EXPECT_FALSE(ref[1].active);
    EXPECT_TRUE(ref[3].ended);
    EXPECT_GT(ref[2].env.level, 0x6000);  // deep in the slow band of its rise
    EXPECT_EQ(m->out(k_endx), 0x27u);
    std::vector<SpuEvent> ev(spu_event_total());
    ev.resize(spu_event_get(ev.data(), uint32_t(ev.size())));
    int stops[6] = {}, loops[6] = {};
    for (const SpuEvent& e : ev) {
        if (e.kind == SPU_EV_END_STOP)
            stops[e.voice]++;
        if (e.kind == SPU_EV_END_LOOP) {
            loops[e.voice]++;
            EXPECT_EQ(e.address, k_sample_b + 2 * 16u);
        }
    }
    EXPECT_EQ(stops[0] + stops[1] + stops[2], 0);
    EXPECT_EQ(stops[5], 1);
    EXPECT_EQ(loops[0], ref[0].loops);
    EXPECT_EQ(loops[1], ref[1].loops);
    EXPECT_EQ(loops[2], ref[2].loops);
    EXPECT_GT(loops[1], 10);
}

// CD audio for the CD input: a slow chirp on the left, a ramp on the right.
std::vector<int16_t> cd_frames(uint32_t first, uint32_t n)
{
    std::vector<int16_t> cd(2 * size_t(n));
    for (uint32_t i = 0; i < n; i++) {
        const uint32_t f = first + i;
        cd[2 * i] = int16_t((f * f / 64) % 16000 - 8000);
        cd[2 * i + 1] = int16_t((f * 29) % 12000 - 6000);
    }
    return cd;
}

// Four voices, the reverb and the CD input playing; saved between two
// samples in the middle of the notes, then played on with more CD audio, a
// key off and a release. Restored into a reset SPU a million cycles later,
// the same continuation renders the same frames, as many at each step.
TEST_P(GuestSpu, AStateSavedMidNoteWithReverbAndCdAudioPlaysOnBitIdentical)
{
    struct Saved {
        std::vector<uint8_t> state, ram, cd;
    };
    const auto to_checkpoint = [this]() {
        setup_voices();
        call(k_reverb_on);
        const std::vector<int16_t> cd = cd_frames(0, 6000);
        spu_cd_audio_push(cd.data(), 6000);
        call(k_key_on, 0x27);
        play(3000);
        psx_cycle_count += 700;
        take();  // what was rendered up to the moment of saving
    };
    const auto continuation = [this]() {
        std::vector<size_t> steps;
        frames.clear();
        for (int k = 0; k < 4; k++) {
            const std::vector<int16_t> cd = cd_frames(6000 + 1500 * k, 1500);
            spu_cd_audio_push(cd.data(), 1500);
            play(1300);
            steps.push_back(frames.size());
            if (k == 1)
                call(k_key_off, 0x21);
        }
        return steps;
    };

    to_checkpoint();
    const std::vector<size_t> steps = continuation();
    const std::vector<int16_t> plain = frames;

    boot();
    to_checkpoint();
    Saved s{std::vector<uint8_t>(spu_snapshot_bytes()), {}, {}};
    spu_snapshot_write(s.state.data());  // caught up first: the CD ring as it is now
    s.cd.resize(spu_cd_snapshot_bytes());
    const uint64_t behind = psx_get_cycle_count() - g_spu_state.clock;
    EXPECT_GT(behind, 0u) << "saved between two samples";
    s.ram.assign(spu_get_ram_ptr(), spu_get_ram_ptr() + spu_get_ram_bytes());
    spu_cd_snapshot_write(s.cd.data());
    spu_init();
    psx_cycle_count += 1'000'000;
    psx_cycles_resync_after_restore(&m->ctx);
    ASSERT_EQ(spu_snapshot_read(s.state.data(), s.state.size()), 1);
    std::copy(s.ram.begin(), s.ram.end(), spu_get_ram_ptr());
    ASSERT_EQ(spu_cd_snapshot_read(s.cd.data(), s.cd.size()), 1);
    EXPECT_EQ(psx_get_cycle_count() - g_spu_state.clock, behind) << "the clock as far behind as it was";
    std::vector<uint8_t> again(spu_snapshot_bytes());
    spu_snapshot_write(again.data());
    EXPECT_EQ(again, s.state) << "written right after the restore";

    EXPECT_EQ(continuation(), steps);
    ASSERT_EQ(frames.size(), plain.size());
    EXPECT_TRUE(frames == plain) << "rendered output after the restore";
    const auto loud = std::count_if(plain.begin(), plain.end(), [](int16_t v) { return v > 2000 || v < -2000; });
    EXPECT_GT(loud, 1000) << "the voices and the CD input sound";
}

TEST_P(GuestSpu, TheInterruptFiresOnceAtItsAddressUntilAcknowledged)
{
    setup_voices();
    const uint32_t unit = (k_sample_b + 4 * 16) >> 3;  // a block inside the loop
    call(k_irq_arm, unit);
    call(k_key_on, 0x02);  // the fast looping voice: a loop pass is ~42 frames
    const uint64_t start = m->cycles();
    call(k_spin, 20000);
    ASSERT_GT(m->cycles() - start, 5u * 42 * SPU_CYCLES_PER_SAMPLE);  // several passes
    EXPECT_EQ(m->out(k_irqs), 1u);
    EXPECT_EQ(m->out(k_stat) & 0x40u, 0x40u);
    call(k_spin, 20000);
    EXPECT_EQ(m->out(k_irqs), 1u);

    call(k_irq_ack);
    call(k_spin, 20000);
    EXPECT_EQ(m->out(k_irqs), 2u);

    std::vector<SpuEvent> ev(spu_event_total());
    ev.resize(spu_event_get(ev.data(), uint32_t(ev.size())));
    int irqs = 0;
    for (const SpuEvent& e : ev) {
        if (e.kind == SPU_EV_IRQ) {
            irqs++;
            EXPECT_EQ(e.address, unit * 8);
            EXPECT_EQ(e.voice, 0xFF);
        }
    }
    EXPECT_EQ(irqs, 2);
}

}  // namespace
