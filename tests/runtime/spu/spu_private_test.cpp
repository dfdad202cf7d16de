// The mods' own sounds: the rules of bank registration, a private voice
// refused or played from its bank (and its silent end past it), a test
// plugin's voice beside a guest voice through the mod interface, a guest
// voice bound to a bank, and private voices stopped and turned down.
#include "mods/mod_runtime.h"
#include "runtime/spu/spu_internal.h"
#include "tests/runtime/spu/spu_fixture.h"
#include "tests/support/spu_reference.h"

namespace {

using Bytes = std::vector<uint8_t>;

constexpr uint32_t k_main_l = 0x180, k_main_r = 0x182, k_kon = 0x188, k_endx = 0x19C, k_irq_addr = 0x1A4,
                   k_ctrl = 0x1AA;
constexpr uint16_t k_hold_lo = 0x000F;  // the fastest attack, then held

// Blocks of varied shifts and filters; the last one ends without repeat.
Bytes blocks(int n, uint8_t seed)
{
    Bytes b(16 * size_t(n));
    uint32_t x = seed;
    for (int k = 0; k < n; k++) {
        b[16 * k] = uint8_t((k % 4) << 4 | (3 + k % 8));
        b[16 * k + 1] = k == n - 1 ? 0x01 : 0x00;
        for (int i = 2; i < 16; i++)
            b[16 * k + i] = uint8_t((x = x * 1103515245u + 12345u) >> 16);
    }
    return b;
}

// A reference voice over data followed by the silent end block.
struct RefVoice {
    Bytes data;
    spuref::Voice v;
    RefVoice(const Bytes& d, uint16_t pitch, int16_t vol_l, int16_t vol_r, uint16_t start) : data(d)
    {
        const uint8_t silent_end[16] = {0x00, 0x01};
        data.insert(data.end(), silent_end, silent_end + 16);
        v.ram = data.data();
        v.pitch = pitch;
        v.adsr_lo = k_hold_lo;
        v.vol_l = vol_l;
        v.vol_r = vol_r;
        v.key_on(start, 0);
    }
};

// A plugin of the test tree: its tone in bank 9, played on private voice 0.
struct ToneMod {
    Bytes tone = blocks(12, 0x5D);
    SpuPrivateVoiceParams params{0x2800, 0x1400, 0x0D00, 0, k_hold_lo, 0, 0, 0};
    void activate()
    {
        ASSERT_EQ(psx_mod_spu_sample_bank(9, tone.data(), uint32_t(tone.size())), 1);
        ASSERT_EQ(psx_mod_spu_private_voice_play(0, 9, &params, 0), 1);
        EXPECT_EQ(psx_mod_spu_private_voice_active(), 1u);
    }
};

class SpuPrivate : public spufix::Spu {
protected:
    void SetUp() override
    {
        Spu::SetUp();
        w(k_ctrl, 0x8000);
        w(k_main_l, 0x3FFF);
        w(k_main_r, 0x3FFF);
    }
    // Guest voice 0 on the blocks at 0x1000.
    void guest_voice(const Bytes& data)
    {
        std::copy(data.begin(), data.end(), spu_get_ram() + 0x1000);
        voice(0, 0x0, 0x3000);
        voice(0, 0x2, 0x1000);
        voice(0, 0x4, 0x1100);
        voice(0, 0x6, 0x1000 >> 3);
        voice(0, 0x8, k_hold_lo);
        voice(0, 0xA, 0);
        w(k_kon, 1);
    }
    // The guest's view of its voices: every voice register, ENDX, the
    // state of each guest voice.
    static Bytes guest_view()
    {
        Bytes b;
        for (uint32_t off = 0; off < 0x180; off += 2) {
            const uint16_t v = r(off);
            b.push_back(uint8_t(v));
            b.push_back(uint8_t(v >> 8));
        }
        b.push_back(uint8_t(r(k_endx)));
        for (int v = 0; v < SPU_VOICES; v++) {
            SpuVoiceState s;
            spu_get_voice_state(v, &s);
            const uint8_t* p = reinterpret_cast<const uint8_t*>(&s);
            b.insert(b.end(), p, p + sizeof s);
        }
        return b;
    }
    static void expect_mix(const std::vector<int16_t>& out, std::vector<RefVoice*> refs)
    {
        for (size_t f = 0; f < out.size() / 2; f++) {
            int64_t l = 0, rr = 0;
            for (RefVoice* ref : refs) {
                const int32_t e = ref->v.step();
                l += (ref->v.vol_l * e) >> 15;
                rr += (ref->v.vol_r * e) >> 15;
            }
            ASSERT_EQ(out[2 * f], spuref::master(l, 0x7FFE)) << "frame " << f;
            ASSERT_EQ(out[2 * f + 1], spuref::master(rr, 0x7FFE)) << "frame " << f;
        }
    }
};

TEST_F(SpuPrivate, ABankIsRegisteredOnceWithWholeBlocksAndNeverReplaced)
{
    const Bytes a = blocks(4, 1), b = blocks(4, 2);
    const struct {
        uint32_t index;
        const uint8_t* data;
        uint32_t length;
        int ok;
    } cases[] = {
        {0, a.data(), 64, 0},  {32, a.data(), 64, 0}, {5, nullptr, 64, 0}, {5, a.data(), 0, 0},
        {5, a.data(), 24, 0},  {5, a.data(), 64, 1},  {5, a.data(), 64, 1}, {5, b.data(), 64, 0},
        {5, a.data(), 48, 0},  {6, a.data(), 16, 1},
    };
    for (const auto& c : cases)
        EXPECT_EQ(spu_register_sample_bank(c.index, c.data, c.length), c.ok) << c.index << " " << c.length;
    Bytes big(0x80010);
    EXPECT_EQ(spu_register_sample_bank(7, big.data(), 0x80010), 0);
    EXPECT_EQ(spu_register_sample_bank(7, big.data(), 0x80000), 1);

    // Bank 5 still plays a, not b.
    const SpuPrivateVoiceParams p{0x3FFF, 0x3FFF, 0x1000, 0, k_hold_lo, 0, 0, 0};
    ASSERT_EQ(spu_private_voice_play(2, 5, &p, 0), 1);
    RefVoice ref(a, 0x1000, 0x7FFE, 0x7FFE, 0);
    expect_mix(render(200), {&ref});
}

TEST_F(SpuPrivate, APlayIsRefusedWithoutARegisteredBankAValidModeOrParameters)
{
    const Bytes a = blocks(4, 1);
    ASSERT_EQ(spu_register_sample_bank(4, a.data(), 64), 1);
    const SpuPrivateVoiceParams p{0x3FFF, 0x3FFF, 0x1000, 0, k_hold_lo, 0, 0, 0};
    EXPECT_EQ(spu_private_voice_play(0, 0, &p, 0), 0) << "bank 0 is sound RAM";
    EXPECT_EQ(spu_private_voice_play(0, 8, &p, 0), 0) << "not registered";
    EXPECT_EQ(spu_private_voice_play(0, 4, &p, 4), 0);
    EXPECT_EQ(spu_private_voice_play(0, 4, nullptr, 0), 0);
    EXPECT_EQ(spu_private_voice_play(24, 4, &p, 0), 0);
    EXPECT_EQ(spu_private_voice_active(), 0u);
    EXPECT_EQ(g_spu_state.private_enabled, 0u);
    EXPECT_EQ(spu_bind_next_voice_bank(0, 8), 0);
    EXPECT_EQ(spu_bind_next_voice_bank(24, 4), 0);
    EXPECT_EQ(spu_private_voice_volume(24, 0, 0), 0);
}

// start 2 is offset 16 of the bank; the block after the bank's last is the
// silent end block, which ends the voice.
TEST_F(SpuPrivate, APrivateVoicePlaysFromItsOffsetInTheBankAndEndsPastIt)
{
    const Bytes a = blocks(3, 7);
    Bytes unended = a;
    unended[33] = 0x00;  // the last block without its end flag: the bank's end ends the voice
    ASSERT_EQ(spu_register_sample_bank(2, unended.data(), 48), 1);
    const SpuPrivateVoiceParams p{0x3FFF, 0x2000, 0x1000, 2, k_hold_lo, 0, 0, 0};
    ASSERT_EQ(spu_private_voice_play(5, 2, &p, 0), 1);
    const std::vector<SpuEvent> ev = events();
    ASSERT_EQ(ev.size(), 1u);
    EXPECT_EQ(ev[0].kind, SPU_EV_KEYON);
    EXPECT_EQ(ev[0].voice, SPU_VOICES + 5);
    EXPECT_EQ(ev[0].address, 16u);
    EXPECT_EQ(ev[0].vol_r, 0x2000);
    RefVoice ref(unended, 0x1000, 0x7FFE, 0x4000, 2);
    expect_mix(render(120), {&ref});
    EXPECT_EQ(spu_private_voice_active(), 0u) << "two blocks, then the silent end";
    EXPECT_EQ(count_events(SPU_EV_END_STOP), 1);
    EXPECT_EQ(r(k_endx), 0) << "no ENDX bit for a private voice";
}

// The plugin's voice plays beside the guest's: the mix holds both, and
// nothing the guest sees of its own voices differs from a run without it.
TEST_F(SpuPrivate, APluginsPrivateVoiceMixesBesideTheGuestsAndLeavesTheGuestsVoicesAlone)
{
    const Bytes guest = blocks(8, 3);
    guest_voice(guest);
    render(400);
    const Bytes alone = guest_view();

    spu_init();
    SetUp();
    ToneMod mod;
    guest_voice(guest);
    mod.activate();
    RefVoice g(guest, 0x1100, 0x6000, 0x2000, 0), t(mod.tone, 0x0D00, 0x5000, 0x2800, 0);
    expect_mix(render(400), {&g, &t});
    EXPECT_EQ(guest_view(), alone);
    EXPECT_EQ(g_spu_state.key_on_count, 2u);
    EXPECT_EQ(g_spu_state.kon_latch, 1u);

    ASSERT_EQ(psx_mod_spu_private_voice_volume(0, 0x0000, 0x0000), 1);
    ASSERT_EQ(psx_mod_spu_private_voice_stop(1), 1);
    EXPECT_EQ(events().back().kind, SPU_EV_KEYOFF);
    EXPECT_EQ(events().back().voice, SPU_VOICES);
    EXPECT_EQ(g_spu_state.voices[SPU_VOICES].env_phase, 3);
    EXPECT_EQ(g_spu_state.sweep_voice[SPU_VOICES][0].level, 0);
}

// A bound bank serves the guest voice's next key on alone, without the
// interrupt check of sound RAM: the voice plays the bank's blocks at the
// offsets its start register names, one of which sound RAM would have
// raised the interrupt at.
TEST_F(SpuPrivate, AGuestVoiceBoundToABankPlaysItsNextKeyOnFromIt)
{
    Bytes a(0x1000);
    const Bytes tail = blocks(6, 9);
    a.insert(a.end(), tail.begin(), tail.end());
    ASSERT_EQ(spu_register_sample_bank(11, a.data(), uint32_t(a.size())), 1);
    ASSERT_EQ(psx_mod_spu_bind_voice_bank(0, 11), 1);
    w(k_irq_addr, 0x1010 >> 3);
    w(k_ctrl, 0x8040);
    guest_voice(blocks(6, 1));  // sound RAM holds other blocks at 0x1000
    RefVoice ref(tail, 0x1100, 0x6000, 0x2000, 0);
    expect_mix(render(300), {&ref});
    EXPECT_TRUE(spufix::g_irqs.empty());
    EXPECT_EQ(g_spu_state.voices[0].bank, 11u);
    EXPECT_EQ(g_spu_state.voices[0].next_bank, 0u) << "the binding is used up";
}

}  // namespace
