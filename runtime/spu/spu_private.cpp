// The mods' own sounds: private sample banks of ADPCM data outside sound
// RAM, guest voices bound to play their next key on from one, and 24
// private voices beside the guest's 24 that the guest cannot see. A private
// voice renders as a guest voice does, its registers and modes here, its
// blocks from its bank alone (no interrupt check, no ENDX bit, no loop
// register). A bank lives from its registration until spu_init and is
// never replaced, so a voice playing from it is never disturbed.
//
// Nothing here catches the SPU up: a voice started between two catch-ups
// begins at the start of the next rendered chunk.
#include <cstring>
#include <memory>
#include <new>

#include "runtime/spu/spu_internal.h"

using namespace spu_reg;

namespace {

struct SampleBank {
    std::unique_ptr<uint8_t[]> data;  // null: not registered
    uint32_t length;
};
SampleBank sample_banks[SPU_SAMPLE_BANKS];

bool voice_ok(uint32_t v) { return v < SPU_VOICES; }
bool registered(uint32_t bank) { return bank >= 1 && bank < SPU_SAMPLE_BANKS && sample_banks[bank].data; }

}  // namespace

const uint8_t* spu_bank_block(uint32_t bank, uint32_t w)
{
    if (!registered(bank) || sample_banks[bank].length < 16 || w > sample_banks[bank].length - 16)
        return nullptr;
    return sample_banks[bank].data.get() + w;
}

void spu_banks_free(void)
{
    for (SampleBank& b : sample_banks)
        b = SampleBank{};
}

extern "C" {

int spu_register_sample_bank(uint32_t index, const void* data, uint32_t length)
{
    if (index < 1 || index >= SPU_SAMPLE_BANKS || !data || length == 0 || length % 16 || length > SPU_RAM_BYTES)
        return 0;
    SampleBank& b = sample_banks[index];
    if (b.data)
        return b.length == length && std::memcmp(b.data.get(), data, length) == 0 ? 1 : 0;
    std::unique_ptr<uint8_t[]> copy(new (std::nothrow) uint8_t[length]);
    if (!copy)
        return 0;
    std::memcpy(copy.get(), data, length);
    b.data = std::move(copy);
    b.length = length;
    return 1;
}

int spu_bind_next_voice_bank(uint32_t voice, uint32_t bank)
{
    if (!voice_ok(voice) || bank >= SPU_SAMPLE_BANKS || (bank != 0 && !registered(bank)))
        return 0;
    g_spu_state.voices[voice].next_bank = bank;
    return 1;
}

int spu_private_voice_play(uint32_t voice, uint32_t bank, const SpuPrivateVoiceParams* params, uint32_t mode)
{
    if (!voice_ok(voice) || !registered(bank) || mode > 3 || !params)
        return 0;
    SpuState& s = g_spu_state;
    const int v = SPU_VOICES + int(voice);
    s.private_enabled = 1;
    s.private_modes[voice] = uint8_t(mode);
    uint16_t* regs = s.private_regs[voice];
    const uint16_t words[8] = {params->vol_l,   params->vol_r,   params->pitch, params->start,
                               params->adsr_lo, params->adsr_hi, params->env,   params->loop};
    std::memcpy(regs, words, sizeof words);
    SpuVoice& vc = s.voices[v];
    vc = SpuVoice{};
    vc.bank = bank;
    vc.active = 1;
    vc.cur_addr = (regs[start] & 0xFFFEu) * 8u;
    vc.repeat_addr = (regs[loop] & 0xFFFEu) * 8u;
    vc.sample_idx = 28;
    for (int side = 0; side < 2; side++)
        spu_volume_write(s.sweep_voice[v][side], regs[side == 0 ? vol_l : vol_r]);
    s.key_on_count++;
    spu_event_record(SPU_EV_KEYON, uint8_t(v), vc.cur_addr);
    return 1;
}

int spu_private_voice_stop(uint32_t mask)
{
    for (int voice = 0; voice < SPU_VOICES; voice++) {
        SpuVoice& vc = g_spu_state.voices[SPU_VOICES + voice];
        if (!(mask >> voice & 1) || !vc.active)
            continue;
        spu_event_record(SPU_EV_KEYOFF, uint8_t(SPU_VOICES + voice), vc.cur_addr);
        vc.env_phase = k_env_release;
        vc.env_counter = 0;
    }
    return 1;
}

int spu_private_voice_volume(uint32_t voice, uint16_t left, uint16_t right)
{
    if (!voice_ok(voice))
        return 0;
    SpuState& s = g_spu_state;
    s.private_regs[voice][vol_l] = left;
    s.private_regs[voice][vol_r] = right;
    spu_volume_write(s.sweep_voice[SPU_VOICES + voice][0], left);
    spu_volume_write(s.sweep_voice[SPU_VOICES + voice][1], right);
    return 1;
}

uint32_t spu_private_voice_active(void)
{
    uint32_t mask = 0;
    for (int voice = 0; voice < SPU_VOICES; voice++)
        if (g_spu_state.voices[SPU_VOICES + voice].active)
            mask |= 1u << voice;
    return mask;
}

}  // extern "C"
