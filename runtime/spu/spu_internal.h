// The SPU's state and the steps its files share: the register file, key on
// and off, transfers and the interrupt check (spu_ports.cpp), the rendering
// loop with envelopes, sweeps, noise, ADPCM, interpolation, reverb and the
// output ring (spu_render.cpp), the CD audio ring (spu_cd_input.cpp) and the
// event ring and debug view (spu_diag.cpp). Not for other subsystems: they
// call spu.h.
#pragma once

#include <cstdint>

#include "runtime/spu/spu.h"

// ---- register indices (word offsets from 0x1F801C00) -------------------------------
namespace spu_reg {
constexpr uint32_t k_voice_words = 8;  // per voice: vol_l vol_r pitch start adsr_lo adsr_hi env loop
enum : uint32_t { vol_l = 0, vol_r = 1, pitch = 2, start = 3, adsr_lo = 4, adsr_hi = 5, env = 6, loop = 7 };
constexpr uint32_t main_l = 0xC0, main_r = 0xC1, reverb_vol_l = 0xC2, reverb_vol_r = 0xC3;
constexpr uint32_t kon_lo = 0xC4, kon_hi = 0xC5, koff_lo = 0xC6, koff_hi = 0xC7;
constexpr uint32_t pmon_lo = 0xC8, non_lo = 0xCA, non_hi = 0xCB, eon_lo = 0xCC, eon_hi = 0xCD;
constexpr uint32_t endx_lo = 0xCE, endx_hi = 0xCF;
constexpr uint32_t reverb_mbase = 0xD1, irq_addr = 0xD2, transfer_addr = 0xD3, transfer_fifo = 0xD4;
constexpr uint32_t ctrl = 0xD5, transfer_ctrl = 0xD6, stat = 0xD7, cd_l = 0xD8, cd_r = 0xD9;
constexpr uint32_t cur_main_l = 0xDC, cur_main_r = 0xDD;
// Reverb: displacements, volumes and work-area addresses, in register order.
constexpr uint32_t dAPF1 = 0xE0, dAPF2 = 0xE1, vIIR = 0xE2, vCOMB1 = 0xE3, vCOMB2 = 0xE4, vCOMB3 = 0xE5,
                   vCOMB4 = 0xE6, vWALL = 0xE7, vAPF1 = 0xE8, vAPF2 = 0xE9, mLSAME = 0xEA, mRSAME = 0xEB,
                   mLCOMB1 = 0xEC, mRCOMB1 = 0xED, mLCOMB2 = 0xEE, mRCOMB2 = 0xEF, dLSAME = 0xF0, dRSAME = 0xF1,
                   mLDIFF = 0xF2, mRDIFF = 0xF3, mLCOMB3 = 0xF4, mRCOMB3 = 0xF5, mLCOMB4 = 0xF6, mRCOMB4 = 0xF7,
                   dLDIFF = 0xF8, dRDIFF = 0xF9, mLAPF1 = 0xFA, mRAPF1 = 0xFB, mLAPF2 = 0xFC, mRAPF2 = 0xFD,
                   vLIN = 0xFE, vRIN = 0xFF;
}  // namespace spu_reg

// ctrl bits the model uses.
constexpr uint16_t k_ctrl_enable = 0x8000, k_ctrl_reverb = 0x0080, k_ctrl_irq = 0x0040, k_ctrl_cd_reverb = 0x0004,
                   k_ctrl_cd = 0x0001;

enum : uint8_t { k_env_attack = 0, k_env_decay = 1, k_env_sustain = 2, k_env_release = 3 };

// Guest voices 0-23, then the private voices 24-47.
constexpr int k_all_voices = 48;

struct SpuSweep {
    int16_t level;
    int32_t counter;
};

// Key on clears everything from next_bank on; keep the order.
struct SpuVoice {
    int32_t active;
    uint32_t cur_addr;     // byte address of the next ADPCM block
    uint32_t repeat_addr;  // where a loop-end block jumps
    uint32_t bank;         // 0 sound RAM, 1-31 a private bank
    uint32_t next_bank;
    int16_t decoded[28];
    int16_t prev_tail[3];  // samples 25-27 of the previous block
    uint32_t sample_idx;   // 28: fetch before the next sample
    uint32_t phase;        // pitch counter: bits 12+ whole samples, 4-11 interpolation
    int16_t adpcm_hist1, adpcm_hist2;
    uint8_t flags;         // of the block playing: 1 loop end, 2 repeat, 4 loop start
    int16_t env;
    int32_t env_counter;
    uint8_t env_phase;
};

// The machine state: everything a savestate's SPU and sound-RAM sections
// hold, and the sample clock.
struct SpuState {
    // ---- registers, voices and latches
    uint16_t regs[256];
    SpuVoice voices[k_all_voices];
    SpuSweep sweep_voice[k_all_voices][2];
    SpuSweep sweep_main[2];
    uint16_t private_regs[SPU_VOICES][8];
    uint8_t private_modes[SPU_VOICES];
    uint32_t private_enabled;  // private voices are started only by the mod service
    uint32_t kon_latch, koff_latch, endx_latch;
    uint32_t transfer_addr;    // byte address, below the end of sound RAM
    uint8_t irq_flag;
    uint32_t capture_pos;      // 0-0x3FE in the capture areas
    uint16_t noise_lfsr;
    int32_t noise_timer;
    uint32_t key_on_count;

    // ---- reverb
    uint32_t rev_cur;
    uint8_t rev_phase;
    int32_t rev_in_hold_l, rev_in_hold_r, rev_out_l, rev_out_r;

    // ---- clock
    uint64_t clock;
    uint8_t clock_valid, catching_up;

    // ---- sound RAM
    alignas(16) uint8_t ram[SPU_RAM_BYTES];
};

// Rendered frames on their way to the host audio pump: emptied by spu_init
// and by a state load, never saved.
struct SpuOutputRing {
    int16_t out[SPU_OUTPUT_RING_FRAMES][2];
    uint32_t out_head, out_count;
    uint64_t out_drops;  // frames lost to overflow since power on
};

// Decoded CD audio from the CD-ROM controller, waiting for the mixer: a
// savestate section of its own, emptied by spu_cd_audio_reset too. The
// counters are diagnostics the section leaves as they are.
struct SpuCdRing {
    int16_t cd_ring[SPU_CD_RING_FRAMES][2];
    uint32_t cd_read_pos, cd_write_pos, cd_frame_count;
    uint64_t cd_push_frames, cd_overflow_frames, cd_underflow_frames;
};

// Hidden, so that position-independent code addresses them directly, as a
// file's own static would be.
extern SpuState g_spu_state __attribute__((visibility("hidden")));
extern SpuOutputRing g_spu_out __attribute__((visibility("hidden")));
extern SpuCdRing g_spu_cd __attribute__((visibility("hidden")));

// Outside the three: the rendering statistics of the debug view
// (spu_render.cpp), the event ring (spu_diag.cpp) and the audio trace
// (audio_trace.cpp), diagnostics a savestate does not carry; the output
// gate start-up installs; the chunk being rendered; the private sample
// banks, which mods register and a savestate does not carry either
// (spu_private.cpp); the shadow mix with its tap and verifier
// (spu_shadow.cpp).

inline uint16_t& spu_voice_reg(int v, uint32_t r) { return g_spu_state.regs[v * spu_reg::k_voice_words + r]; }

// The value a volume register gives: the sweep level while it sweeps (bit
// 15), else the register x 2 as a 16-bit value (bit 14 acts as the sign).
inline int16_t spu_effective_volume(uint16_t reg, const SpuSweep& sw)
{
    return (reg & 0x8000) ? sw.level : static_cast<int16_t>(static_cast<uint16_t>(reg << 1));
}

// A volume register written: its level unless it sweeps, and the sweep's
// counter from zero.
inline void spu_volume_write(SpuSweep& sw, uint16_t value)
{
    if (!(value & 0x8000))
        sw.level = static_cast<int16_t>(static_cast<uint16_t>(value << 1));
    sw.counter = 0;
}

// ---- interrupt check (spu_ports.cpp) ----------------------------------------------
void spu_irq_check_range(uint32_t a, uint32_t b);
// Every sound-RAM access of [a, b] goes through this.
inline void spu_irq_check(uint32_t a, uint32_t b)
{
    if ((g_spu_state.regs[spu_reg::ctrl] & k_ctrl_irq) && !g_spu_state.irq_flag)
        spu_irq_check_range(a, b);
}

// ---- rendering (spu_render.cpp) -------------------------------------------------------
// The statistics of the debug view, zeroed by spu_init.
struct SpuRenderStats {
    uint64_t render_frames, nonzero_frames;
    int32_t last_peak, peak;
};
extern SpuRenderStats g_spu_render_stats;

// ---- CD audio ring (spu_cd_input.cpp) ---------------------------------------------------
// The next CD frame for the mixer, taken whether or not CD audio is on;
// (0, 0) from an empty ring, counted as an underflow while CD audio is on
// and anything was ever pushed.
inline void spu_cd_pop(int32_t& l, int32_t& r, bool cd_enabled)
{
    SpuCdRing& cd = g_spu_cd;
    if (cd.cd_frame_count == 0) {
        l = r = 0;
        if (cd_enabled && cd.cd_push_frames)
            cd.cd_underflow_frames++;
        return;
    }
    l = cd.cd_ring[cd.cd_read_pos][0];
    r = cd.cd_ring[cd.cd_read_pos][1];
    cd.cd_read_pos = cd.cd_read_pos + 1 == SPU_CD_RING_FRAMES ? 0 : cd.cd_read_pos + 1;
    cd.cd_frame_count--;
}

// ---- diagnostic rings ----------------------------------------------------------------------
// Copies the newest min(n, total, ring) entries of a ring of ring_size
// (a power of two) that has seen total entries, oldest first.
template <typename T>
uint32_t spu_ring_copy_newest(const T* ring, uint32_t ring_size, uint64_t total, T* dst, uint32_t n)
{
    if (!dst)
        return 0;
    uint64_t count = n < total ? n : total;
    if (count > ring_size)
        count = ring_size;
    const uint64_t first = total - count;
    for (uint64_t i = 0; i < count; i++)
        dst[i] = ring[(first + i) & (ring_size - 1)];
    return uint32_t(count);
}

// ---- private sample banks (spu_private.cpp) -----------------------------------------------
// The 16-byte block at offset w of bank 1-31, or null when the bank is not
// registered or the block passes its end.
const uint8_t* spu_bank_block(uint32_t bank, uint32_t w);
// Frees every bank (spu_init).
void spu_banks_free(void);

// ---- shadow mix (spu_shadow.cpp, its tap in spu_render.cpp) -------------------------------
// Empties the tap (spu_init).
void spu_shadow_tap_reset(void);
// One frame for the verifier: the exact and the shadow sample of each side,
// in -1..1.
void shadow_verifier_judge(float canon_l, float canon_r, float shadow_l, float shadow_r);
// A chunk's exact frames and its shadow samples through the verifier; the
// frames become the shadow's while it is active.
void spu_shadow_verify_chunk(int16_t* frames, const float* shadow, uint32_t count);

// ---- events (spu_diag.cpp) ---------------------------------------------------------------
// Records an event; for a voice event the register fields come from the
// voice's registers.
void spu_event_record(uint8_t kind, uint8_t voice, uint32_t address);
