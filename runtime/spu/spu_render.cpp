// The SPU's rendering: the lazy sample clock that turns guest cycles into
// 44100 Hz stereo frames, and the per-frame work of the chip: volume sweeps,
// envelopes, ADPCM block decoding, Gaussian interpolation, noise, the CD
// input, the capture areas, the half-rate reverb in sound RAM and the main
// volume. Finished frames go to the output ring the host audio pump drains.
//
// Registers cannot change inside one catch-up (every access catches up
// first), so what a chunk reads once stands for the whole chunk.
#include <cstring>

#include "runtime/core/psx_timing.h"
#include "runtime/spu/spu_internal.h"

using namespace spu_reg;

// ---- state ---------------------------------------------------------------------------------
// Diagnostics, not machine state: a savestate does not carry them.
SpuRenderStats g_spu_render_stats;

namespace {

// Null means that output is never suppressed.
SpuOutputGateFn s_output_suppressed = nullptr;

// One chunk of output and its dry voice sums (for trace tap 3).
int16_t s_block[SPU_CHUNK_FRAMES][2];
int16_t s_dry_block[SPU_CHUNK_FRAMES][2];

// What the shadow mix takes of each frame of the chunk, while it is on.
SpuShadowTapFrame s_shadow_tap[SPU_CHUNK_FRAMES];
// Frames of s_shadow_tap that belong to the latest chunk; zero while the shadow mix is off.
uint32_t s_shadow_tap_frame = 0;
bool s_shadow_tap_on = false;

constexpr uint32_t k_ram_mask = SPU_RAM_BYTES - 1;
// Masking replaces a modulo, which needs a ring size that is a power of two.
constexpr uint32_t k_out_mask = SPU_OUTPUT_RING_FRAMES - 1;

inline int32_t clamp16(int32_t v) { return v < -0x8000 ? -0x8000 : v > 0x7FFF ? 0x7FFF : v; }
inline int32_t clamp_level(int32_t v) { return v < 0 ? 0 : v > 0x7FFF ? 0x7FFF : v; }
// A 32-bit product as the chip's multipliers form it (wrapping, not undefined).
inline int32_t mul32(int32_t a, int32_t b) { return int32_t(uint32_t(a) * uint32_t(b)); }

// ---- the rate rule shared by envelopes and sweeps ------------------------------------------

struct RateStep {
    // What a tick adds to the level; negative when decreasing.
    int32_t step;
    // What each sample adds to the counter, which ticks at 0x8000. Smaller is slower, and 0 never
    // ticks.
    int32_t inc;
};

// The low two bits of the rate pick a base step and the rest a shift. Fast rates enlarge the step
// and tick on every sample: rising rate 10 gives 5 << 9 = 2560. Slow rates keep the base step and
// shrink the increment: rising rate 60 gives step 7 and 0x800, a tick every 16 samples.
RateStep rate_rule(uint32_t r, bool decrease, bool exponential, int32_t level)
{
    const uint32_t s = r >> 2;
    const int32_t base = decrease ? -8 + int32_t(r & 3) : 7 - int32_t(r & 3);
    RateStep rs;
    rs.step = r < 44 ? base * (1 << (11 - s)) : base;
    rs.inc = r < 48 ? 0x8000 : 0x8000 >> (s - 11);
    // From rate 108 the shift leaves nothing, so those rates share the slowest increment, one tick
    // in 32768 samples. Only 127 stays at zero and holds the level still.
    if (rs.inc == 0 && r != 127)
        rs.inc = 1;
    if (exponential) {
        if (decrease) {
            // The step shrinks with the level, so the fall slows as it nears zero. The right shift
            // rounds downward, so level 1 with step -8 still moves by -1 instead of sticking.
            rs.step = (level * rs.step) >> 15;
        } else if (level >= 0x6000) {
            // Above 0x6000 an exponential rise runs at a quarter of its speed. Rates 40-43 split
            // this between step and increment, because their steps are too small to quarter
            // exactly: rate 40 has step 14, which halves to 7, and ticks every second sample.
            if (r < 40) {
                rs.step >>= 2;
            } else if (r < 44) {
                rs.step >>= 1;
                rs.inc = 0x4000;
            } else {
                rs.inc >>= 2;
                if (rs.inc == 0 && r != 127)
                    rs.inc = 1;
            }
        }
    }
    return rs;
}

// One tick of a rate counter: true when the level moves by the step.
inline bool rate_tick(int32_t& counter, int32_t inc)
{
    // The counter restarts from zero and any excess is dropped. With increments of at most 0x8000
    // the sum stays below 0x10000, so testing bit 15 is the same as testing for 0x8000 or more.
    counter += inc;
    if (!(counter & 0x8000))
        return false;
    counter = 0;
    return true;
}

// A volume register with bit 15 set sweeps its level once per sample.
inline void sweep_env_step(SpuSweep& sw, uint16_t v)
{
    if (!(v & 0x8000))
        return;
    const bool inverted = v & 0x1000;
    // An inverted sweep works on the magnitude and puts the sign back when storing: -0x2000 rising
    // by 0x100 becomes -0x2100. A level whose sign does not fit the mode starts from 0.
    const int32_t level = clamp_level(inverted ? -int32_t(sw.level) : sw.level);
    const RateStep rs = rate_rule(v & 0x7F, v & 0x2000, v & 0x4000, level);
    if (!rate_tick(sw.counter, rs.inc))
        return;
    const int32_t next = clamp_level(level + rs.step);
    sw.level = int16_t(inverted ? -next : next);
}

// The ADSR envelope, after the voice's sample used the old level.
void envelope_tick(SpuVoice& vc, uint16_t lo, uint16_t hi)
{
    switch (vc.env_phase) {
    case k_env_attack: {
        // Reaching the peak does not change the phase by itself. The next sample finds 0x7FFF here
        // and falls through, so decay gets its first tick in that same sample.
        if (vc.env != 0x7FFF) {
            const RateStep rs = rate_rule((lo >> 8) & 0x7F, false, lo & 0x8000, vc.env);
            if (rate_tick(vc.env_counter, rs.inc)) {
                const int32_t next = vc.env + rs.step;
                vc.env = int16_t(next > 0x7FFF ? 0x7FFF : next);
            }
            return;
        }
        vc.env_phase = k_env_decay;
    }
        [[fallthrough]];
    case k_env_decay: {
        // The four-bit decay rate is scaled to 0-60, and the fall is always exponential.
        RateStep rs = rate_rule(((lo >> 4) & 0xF) * 4, true, true, vc.env);
        if (rs.inc < 1)
            rs.inc = 1;
        if (rate_tick(vc.env_counter, rs.inc)) {
            const int32_t next = vc.env + rs.step;
            vc.env = int16_t(next < 0 ? 0 : next);
            // The sustain level is in steps of 0x800: setting 3 ends decay below 0x2000. Setting
            // 15 gives 0x8000, above any level, so the first decay tick already moves on to
            // sustain.
            if (uint32_t(uint16_t(vc.env)) < ((lo & 0xFu) + 1) * 0x800u)
                vc.env_phase = k_env_sustain;
        }
        return;
    }
    case k_env_sustain: {
        // Sustain has no exit here: the level moves toward 0 or 0x7FFF and holds there until key
        // off or an end block without the loop flag starts the release.
        const bool decrease = hi & 0x4000;
        const RateStep rs = rate_rule((hi >> 6) & 0x7F, decrease, hi & 0x8000, vc.env);
        if (rate_tick(vc.env_counter, rs.inc)) {
            const int32_t next = vc.env + rs.step;
            vc.env = int16_t(decrease ? (next < 0 ? 0 : next) : (next > 0x7FFF ? 0x7FFF : next));
        }
        return;
    }
    default: {
        const uint32_t r = (hi & 0x1Fu) * 4;
        RateStep rs = rate_rule(r, true, hi & 0x20, vc.env);
        // Needed because rate_rule exempts only rate 127 and would give 124 an increment of 1.
        if (r == 124)
            rs.inc = 0;  // the slowest release never moves
        if (rate_tick(vc.env_counter, rs.inc)) {
            const int32_t next = vc.env + rs.step;
            vc.env = int16_t(next < 0 ? 0 : next);
        }
        return;
    }
    }
}

inline void noise_step(uint16_t ctrl_v)
{
    SpuState& s = g_spu_state;
    // The timer falls by 4 to 7 a frame and the register shifts when it goes below zero.
    s.noise_timer -= 4 + ((ctrl_v >> 8) & 3);
    if (s.noise_timer >= 0)
        return;
    const uint16_t old = s.noise_lfsr;
    // The extra 1 inverts the feedback, so the all-zero register left by spu_init starts moving
    // instead of staying at zero.
    const uint16_t bit = ((old >> 15) ^ (old >> 12) ^ (old >> 11) ^ (old >> 10) ^ 1) & 1;
    s.noise_lfsr = uint16_t((old << 1) | bit);
    const int32_t period = 0x20000 >> ((ctrl_v >> 10) & 0xF);
    s.noise_timer += period;
    // The shortest period is 4 and the largest decrement 7, so one addition may not be enough:
    // from 0, -7 becomes -3 and then 1. The register still shifts only once.
    if (s.noise_timer < 0)
        s.noise_timer += period;
}

// ---- ADPCM -------------------------------------------------------------------------------

// Decodes one 16-byte block into the voice: shift and filter from byte 0
// (shifts 13-15 act as 12, filters 5-15 as 0), the flag byte, 28 samples.
void decode_block(SpuVoice& vc, const uint8_t* block)
{
    // Predictor weights in 64ths for the last two samples; the + 32 below rounds the sum before
    // its shift.
    static constexpr int32_t f0[5] = {0, 60, 115, 98, 122};
    static constexpr int32_t f1[5] = {0, 0, -52, -55, -60};
    uint32_t shift = block[0] & 0xF;
    if (shift > 12)
        shift = 12;
    uint32_t filter = block[0] >> 4;
    if (filter > 4)
        filter = 0;
    vc.flags = block[1];
    int32_t h1 = vc.adpcm_hist1, h2 = vc.adpcm_hist2;
    const int32_t k0 = f0[filter], k1 = f1[filter];
    for (int i = 0; i < 28; i++) {
        const uint8_t b = block[2 + i / 2];
        const int32_t nibble = ((i & 1) ? b >> 4 : b & 0xF);
        // Sign-extends four bits: 7 stays 7, 8 becomes -8 and 15 becomes -1.
        const int32_t n = (nibble ^ 8) - 8;
        // Clamped before it enters the history, so later predictions build on the clipped value.
        const int32_t sample = clamp16(((n * 4096) >> shift) + ((k0 * h1 + k1 * h2 + 32) >> 6));
        h2 = h1;
        h1 = sample;
        vc.decoded[i] = int16_t(sample);
    }
    vc.adpcm_hist1 = int16_t(h1);
    vc.adpcm_hist2 = int16_t(h2);
}

// Played where a block cannot be fetched: silent, and it ends the voice.
constexpr uint8_t k_silent_end[16] = {0x00, 0x01};

void fetch_block(int v, SpuVoice& vc, uint16_t* regs)
{
    SpuState& s = g_spu_state;
    const bool guest = v < SPU_VOICES;
    // These are still the flags of the block just finished; decode_block replaces them further
    // down. Acting on them only now lets an end block play all of its samples.
    if (vc.flags & 1) {
        vc.cur_addr = vc.repeat_addr & k_ram_mask;
        if (vc.flags & 2) {
            spu_event_record(SPU_EV_END_LOOP, uint8_t(v), vc.cur_addr);
        } else {
            spu_event_record(SPU_EV_END_STOP, uint8_t(v), vc.cur_addr);
            // With the envelope at zero in release, voice_frame retires the voice in this same
            // frame, though the block at the repeat address is still fetched and decoded first.
            vc.env_phase = k_env_release;
            vc.env = 0;
            vc.env_counter = 0;
        }
    }
    uint32_t w = vc.cur_addr & k_ram_mask;
    // A block needs 16 bytes, and from 0x7FFF1 on its last byte would lie past sound RAM. The
    // aligned 0x7FFF0 still fits.
    if (w >= 0x7FFF1u)
        w = 0;
    const uint8_t* block = k_silent_end;
    if (vc.bank == 0) {
        spu_irq_check(w, w + 15);
        block = &s.ram[w];
    } else if (const uint8_t* b = spu_bank_block(vc.bank, w)) {
        block = b;
    }
    // The interpolator reaches three samples back, so the old block's tail has to be saved before
    // decoding overwrites it.
    vc.prev_tail[0] = vc.decoded[25];
    vc.prev_tail[1] = vc.decoded[26];
    vc.prev_tail[2] = vc.decoded[27];
    decode_block(vc, block);
    // A loop-start block becomes the repeat address. A guest voice also shows it in its register
    // in 8-byte units, so 0x1000 reads as 0x200.
    if (vc.flags & 4) {
        vc.repeat_addr = w;
        if (guest)
            regs[loop] = uint16_t(w >> 3);
    }
    vc.sample_idx = 0;
    vc.cur_addr = (w + 16) & k_ram_mask;
    // The bit appears when the end block is fetched, before its samples have been heard.
    if (guest && (vc.flags & 1))
        s.endx_latch |= 1u << v;
}

inline int32_t gauss_sample(const SpuVoice& vc)
{
    const int32_t idx = int32_t(vc.sample_idx);
    // Negative positions reach into the previous block: -1 is its last sample, -3 the oldest one
    // kept.
    const auto at = [&vc](int32_t k) -> int32_t { return k >= 0 ? vc.decoded[k] : vc.prev_tail[3 + k]; };
    const uint32_t i = (vc.phase >> 4) & 0xFF;
    const int16_t* g = spu_gauss_table;
    // Bits 4-11 of the phase pick one weight from each quarter of the table: phase 0x800 gives i =
    // 0x80 and entries 0x7F, 0x17F, 0x180 and 0x80, for the oldest sample to the newest.
    return (g[0x0FF - i] * at(idx - 3) + g[0x1FF - i] * at(idx - 2) + g[0x100 + i] * at(idx - 1) +
            g[i] * at(idx)) >> 15;
}

// The shadow mix's view of a voice at its sample: four samples of the
// current block around it, where between them it stands, its level and
// volumes.
inline void tap_voice(const SpuVoice& vc, int16_t vl, int16_t vr, SpuShadowTapVoice& t)
{
    const uint32_t i = vc.sample_idx;
    // Unlike the interpolator, this does not look into the neighbouring blocks; at either edge the
    // nearest sample is repeated.
    t.s[0] = vc.decoded[i > 0 ? i - 1 : 0];
    t.s[1] = vc.decoded[i];
    t.s[2] = vc.decoded[i + 1 < 27 ? i + 1 : 27];
    t.s[3] = vc.decoded[i + 2 < 27 ? i + 2 : 27];
    t.t = float(vc.phase) / 4096.0f;
    t.env = vc.env;
    t.vol_l = int16_t(vl / 2);
    t.vol_r = int16_t(vr / 2);
    t.valid = 1;
}

// One voice for one frame; returns its enveloped output.
template <bool k_tap>
inline int32_t voice_frame(int v, uint16_t* regs, bool noise, int16_t vl, int16_t vr, SpuShadowTapVoice* tap)
{
    SpuVoice& vc = g_spu_state.voices[v];
    if (vc.sample_idx > 27)
        fetch_block(v, vc, regs);
    // Noise replaces only the sample. The block was still fetched and the phase still advances, so
    // end flags, loops and interrupts go on as usual.
    const int32_t src = noise ? int32_t(int16_t(g_spu_state.noise_lfsr)) : gauss_sample(vc);
    const int32_t e = clamp16((src * vc.env) >> 15);
    if (k_tap)
        tap_voice(vc, vl, vr, *tap);
    envelope_tick(vc, regs[adsr_lo], regs[adsr_hi]);
    if (vc.env_phase == k_env_release && vc.env == 0)
        vc.active = 0;
    vc.phase += regs[pitch] & 0x3FFFu;
    // A pitch of 0x1000 moves one sample a frame. The loop stops at the block's end, and any phase
    // left over is kept for later frames.
    while (vc.phase >= 4096 && vc.sample_idx < 28) {
        vc.phase -= 4096;
        vc.sample_idx++;
    }
    return e;
}

// ---- reverb ------------------------------------------------------------------------------

struct ReverbArea {
    int64_t base, size, cur;
    bool write;

    // The byte address of a register value in 8-byte units, less bias bytes,
    // wrapped into the work area.
    uint32_t addr(int32_t units, int32_t bias = 0) const
    {
        // The remainder can be negative, hence the correction below. With base and cur at 0x70000,
        // units 0 and bias 2, the offset of -2 wraps to 0x7FFFE, the last word. The size is never
        // zero, since the largest base is 0x7FFF8.
        int64_t off = (int64_t(units) * 8 + cur - base - bias) % size;
        if (off < 0)
            off += size;
        return uint32_t((base + off) & 0x7FFFE);
    }
    int32_t rd(uint32_t a) const
    {
        spu_irq_check(a, a + 1);
        return int16_t(uint16_t(g_spu_state.ram[a] | g_spu_state.ram[a + 1] << 8));
    }
    void wr(uint32_t a, int32_t v) const
    {
        // Checked before the write test, so an address the reverb would write raises the interrupt
        // even while its writes are off.
        spu_irq_check(a, a + 1);
        if (!write)
            return;
        g_spu_state.ram[a] = uint8_t(v);
        g_spu_state.ram[a + 1] = uint8_t(uint32_t(v) >> 8);
    }
};

inline int32_t rs16(uint32_t r) { return int16_t(g_spu_state.regs[r]); }
inline int32_t ru16(uint32_t r) { return g_spu_state.regs[r]; }
inline int32_t q15(int32_t a, int32_t b) { return mul32(a, b) >> 15; }

void reverb_step(int32_t in_l, int32_t in_r, bool write_enable)
{
    SpuState& s = g_spu_state;
    const int64_t base = int64_t(s.regs[reverb_mbase]) * 8;
    // The position is copied here, so every address in this step is relative to the same point;
    // rev_cur moves only at the end.
    const ReverbArea ra{base, int64_t(SPU_RAM_BYTES) - base, int64_t(s.rev_cur), write_enable};
    const int32_t viir = rs16(vIIR), vwall = rs16(vWALL);

    // Same-side and different-side reflections.
    const auto reflect = [&](uint32_t m, uint32_t d, int32_t in) {
        // The word two bytes back is the one written here by the previous step, because the
        // position advances by two. That makes each reflection a one-pole filter: it moves from p
        // toward the input plus the wall echo by the fraction vIIR.
        const int32_t p = ra.rd(ra.addr(ru16(m), 2));
        const int32_t dv = ra.rd(ra.addr(ru16(d)));
        ra.wr(ra.addr(ru16(m)), clamp16(p + q15(viir, in + q15(vwall, dv) - p)));
    };
    const int32_t lin = q15(rs16(vLIN), in_l);
    reflect(mLSAME, dLSAME, lin);
    const int32_t rin = q15(rs16(vRIN), in_r);
    reflect(mRSAME, dRSAME, rin);
    // The sides cross here: the left buffer takes its echo from the right one's delay, and the
    // other way round.
    reflect(mLDIFF, dRDIFF, lin);
    reflect(mRDIFF, dLDIFF, rin);

    // Combs.
    int32_t c[8];
    const uint32_t combs[8] = {mLCOMB1, mLCOMB2, mLCOMB3, mLCOMB4, mRCOMB1, mRCOMB2, mRCOMB3, mRCOMB4};
    for (int k = 0; k < 8; k++)
        c[k] = ra.rd(ra.addr(ru16(combs[k])));
    const int32_t v1 = rs16(vCOMB1), v2 = rs16(vCOMB2), v3 = rs16(vCOMB3), v4 = rs16(vCOMB4);
    int32_t L = q15(v2, c[1]) + q15(v1, c[0]) + q15(v3, c[2]) + q15(v4, c[3]);
    int32_t R = q15(v2, c[5]) + q15(v1, c[4]) + q15(v3, c[6]) + q15(v4, c[7]);

    // Two all-pass stages.
    const auto allpass = [&](uint32_t ml, uint32_t mr, uint32_t dreg, uint32_t vreg, int32_t& tl, int32_t& tr) {
        const int32_t vol = rs16(vreg), d = ru16(dreg);
        // Leaves the stage half done: L and R hold the value written to the buffer, tl and tr the
        // delayed one, and the caller adds the scaled L and R to finish. The delayed word is read
        // again after the write, so a zero offset yields the new value.
        L = clamp16(L - q15(vol, ra.rd(ra.addr(ru16(ml) - d))));
        ra.wr(ra.addr(ru16(ml)), L);
        tl = ra.rd(ra.addr(ru16(ml) - d));
        R = clamp16(R - q15(vol, ra.rd(ra.addr(ru16(mr) - d))));
        ra.wr(ra.addr(ru16(mr)), R);
        tr = ra.rd(ra.addr(ru16(mr) - d));
    };
    int32_t t, tr;
    allpass(mLAPF1, mRAPF1, dAPF1, vAPF1, t, tr);
    L = t + q15(L, rs16(vAPF1));
    R = tr + q15(R, rs16(vAPF1));
    int32_t u, w;
    allpass(mLAPF2, mRAPF2, dAPF2, vAPF2, u, w);
    s.rev_out_l = q15(clamp16(u + q15(rs16(vAPF2), L)), rs16(reverb_vol_l));
    s.rev_out_r = q15(clamp16(w + q15(rs16(vAPF2), R)), rs16(reverb_vol_r));

    // Passing the end of sound RAM masks to 0, which lies below any nonzero base, so the position
    // returns to the base.
    const uint32_t next = (s.rev_cur + 2) & 0x7FFFE;
    s.rev_cur = next < uint32_t(base) ? uint32_t(base) : next;
}

// Half of each pair of inputs, held for the next frame's reverb step.
inline int32_t reverb_average(int32_t in, int32_t held)
{
    const int32_t sum = in + held;
    const int32_t avg = sum < -0xFFFE ? -0x8000 : sum >> 1;
    return avg > 0x7FFF ? 0x7FFF : avg;
}

// ---- one chunk -------------------------------------------------------------------------------

struct ChunkRegs {
    uint16_t ctrl;
    int32_t cd_l, cd_r;
    uint32_t eon, non;
    int voices;  // guest voices, and the private ones while in use
};

inline void capture_write(uint32_t offset, int32_t v)
{
    // capture_pos stays below 0x400, so the four offsets address separate 1 KiB areas at the start
    // of sound RAM.
    const uint32_t a = g_spu_state.capture_pos + offset;
    spu_irq_check(a, a + 1);
    g_spu_state.ram[a] = uint8_t(v);
    g_spu_state.ram[a + 1] = uint8_t(uint32_t(v) >> 8);
}

// The flags are fixed at compile time, so a chunk without voices or without the tap pays nothing
// for them in the frame loop.
template <bool k_voices, bool k_tap>
void render_frames(const ChunkRegs& cr, uint32_t count)
{
    SpuState& s = g_spu_state;
    const bool cd_on = cr.ctrl & k_ctrl_cd, cd_reverb = cd_on && (cr.ctrl & k_ctrl_cd_reverb);
    for (uint32_t f = 0; f < count; f++) {
        // The main volume is read before its sweep steps, whereas the voices below step first and
        // are then read.
        const int32_t main_vl = spu_effective_volume(s.regs[main_l], s.sweep_main[0]);
        const int32_t main_vr = spu_effective_volume(s.regs[main_r], s.sweep_main[1]);
        sweep_env_step(s.sweep_main[0], s.regs[main_l]);
        sweep_env_step(s.sweep_main[1], s.regs[main_r]);
        SpuShadowTapFrame* tap = k_tap ? &s_shadow_tap[f] : nullptr;
        if (k_tap) {
            // The buffer is reused from chunk to chunk and an inactive voice never fills its slot,
            // so old entries have to be invalidated each frame.
            for (SpuShadowTapVoice& t : tap->voice)
                t.valid = 0;
            tap->main_l = int16_t(main_vl / 2);
            tap->main_r = int16_t(main_vr / 2);
            tap->enabled = 1;
        }

        int32_t dry_l = 0, dry_r = 0, rev_l = 0, rev_r = 0, cap1 = 0, cap3 = 0;
        if (k_voices) {
            for (int v = 0; v < cr.voices; v++) {
                uint16_t* regs = v < SPU_VOICES ? &s.regs[v * k_voice_words] : s.private_regs[v - SPU_VOICES];
                // Inactive voices sweep here too, so a later key on finds the level wherever it
                // has moved to.
                sweep_env_step(s.sweep_voice[v][0], regs[vol_l]);
                sweep_env_step(s.sweep_voice[v][1], regs[vol_r]);
            }
            for (int v = 0; v < cr.voices; v++) {
                if (!s.voices[v].active)
                    continue;
                const bool guest = v < SPU_VOICES;
                uint16_t* regs = guest ? &s.regs[v * k_voice_words] : s.private_regs[v - SPU_VOICES];
                const uint8_t mode = guest ? 0 : s.private_modes[v - SPU_VOICES];
                const bool noise = guest ? (cr.non >> v) & 1 : mode & 1;
                const int16_t vl = spu_effective_volume(regs[vol_l], s.sweep_voice[v][0]);
                const int16_t vr = spu_effective_volume(regs[vol_r], s.sweep_voice[v][1]);
                const int32_t e = voice_frame<k_tap>(v, regs, noise, vl, vr, k_tap ? &tap->voice[v] : nullptr);
                // Voices 1 and 3 are captured after their envelope but before their volume; an
                // inactive one is captured as silence.
                if (v == 1)
                    cap1 = e;
                else if (v == 3)
                    cap3 = e;
                const int32_t l = (vl * e) >> 15;
                const int32_t r = (vr * e) >> 15;
                dry_l += l;
                dry_r += r;
                if (guest ? (cr.eon >> v) & 1 : mode & 2) {
                    rev_l += l;
                    rev_r += r;
                }
            }
        }

        int32_t cdl, cdr;
        spu_cd_pop(cdl, cdr, cd_on);
        // The CD samples are captured before the CD volume is applied.
        capture_write(0x000, cdl);
        capture_write(0x400, cdr);
        capture_write(0x800, cap1);
        capture_write(0xC00, cap3);
        s.capture_pos = (s.capture_pos + 2) & 0x3FF;

        // Stepped after the voices, so every noise voice of a frame hears the same value.
        noise_step(cr.ctrl);

        const int32_t cd_mix_l = (cdl * cr.cd_l) >> 15, cd_mix_r = (cdr * cr.cd_r) >> 15;
        int32_t in_l = rev_l, in_r = rev_r;
        if (cd_reverb) {
            in_l += cd_mix_l;
            in_r += cd_mix_r;
        }
        int32_t out_rev_l, out_rev_r;
        // The reverb runs on every second frame, and the frames between are interpolated. If its
        // output goes from 100 to 200, this frame plays 150 and the next one 200.
        if (s.rev_phase) {
            const int32_t old_l = s.rev_out_l, old_r = s.rev_out_r;
            reverb_step(reverb_average(in_l, s.rev_in_hold_l), reverb_average(in_r, s.rev_in_hold_r),
                        cr.ctrl & k_ctrl_reverb);
            out_rev_l = (old_l + s.rev_out_l) >> 1;
            out_rev_r = (old_r + s.rev_out_r) >> 1;
        } else {
            s.rev_in_hold_l = in_l;
            s.rev_in_hold_r = in_r;
            out_rev_l = s.rev_out_l;
            out_rev_r = s.rev_out_r;
        }
        s.rev_phase ^= 1;

        const auto master = [](int32_t mix, int32_t vol) -> int16_t {
            const int32_t prod = clamp16(mix) * vol;
            // Only -0x8000 times -0x8000 would exceed the range, giving 0x8000 after the shift,
            // which would turn negative as 16 bits.
            return int16_t(prod > 0x3FFF7FFF ? 0x7FFF : prod >> 15);
        };
        s_block[f][0] = master(out_rev_l + dry_l + (cd_on ? cd_mix_l : 0), main_vl);
        s_block[f][1] = master(out_rev_r + dry_r + (cd_on ? cd_mix_r : 0), main_vr);
        s_dry_block[f][0] = int16_t(clamp16(dry_l));
        s_dry_block[f][1] = int16_t(clamp16(dry_r));
    }
}

void render_chunk(uint32_t count)
{
    SpuState& s = g_spu_state;
    ChunkRegs cr;
    cr.ctrl = s.regs[ctrl];
    cr.cd_l = int16_t(s.regs[cd_l]);
    cr.cd_r = int16_t(s.regs[cd_r]);
    cr.eon = s.regs[eon_lo] | uint32_t(s.regs[eon_hi]) << 16;
    cr.non = s.regs[non_lo] | uint32_t(s.regs[non_hi]) << 16;
    cr.voices = s.private_enabled ? k_all_voices : SPU_VOICES;
    bool any_active = false;
    // One look is enough for the chunk: key on happens between chunks, so inside one a voice can
    // only stop.
    for (int v = 0; v < cr.voices && !any_active; v++)
        any_active = s.voices[v].active != 0;

    const bool enabled = cr.ctrl & k_ctrl_enable;
    s_shadow_tap_on = spu_shadow_enabled() != 0;
    s_shadow_tap_frame = s_shadow_tap_on ? count : 0;
    // While disabled the chip stands still: envelopes, noise, reverb and capture do not advance
    // and no CD samples are taken.
    if (!enabled) {
        std::memset(s_block, 0, count * sizeof s_block[0]);
        for (uint32_t f = 0; f < s_shadow_tap_frame; f++)
            s_shadow_tap[f].enabled = 0;
    } else if (s_shadow_tap_on) {
        if (any_active)
            render_frames<true, true>(cr, count);
        else
            render_frames<false, true>(cr, count);
    } else if (any_active) {
        render_frames<true, false>(cr, count);
    } else {
        // Without voices the CD input, capture areas, noise and reverb tail still have to run.
        render_frames<false, false>(cr, count);
    }

    SpuRenderStats& st = g_spu_render_stats;
    int32_t chunk_peak = 0;
    for (uint32_t f = 0; f < count; f++) {
        const int32_t l = s_block[f][0] < 0 ? -int32_t(s_block[f][0]) : s_block[f][0];
        const int32_t r = s_block[f][1] < 0 ? -int32_t(s_block[f][1]) : s_block[f][1];
        const int32_t m = l > r ? l : r;
        if (m)
            st.nonzero_frames++;
        if (m > chunk_peak)
            chunk_peak = m;
    }
    st.render_frames += count;
    st.last_peak = chunk_peak;
    if (chunk_peak > st.peak)
        st.peak = chunk_peak;
    // Runs before the trace and before the frames are queued, so both get the block as this call
    // leaves it.
    if (s_shadow_tap_on)
        spu_shadow_process(&s_block[0][0], count);
    audio_trace_pcm(AUDIO_TAP_SPU_OUT, &s_block[0][0], int32_t(count));
    // A disabled chunk does not fill the dry block, which would still hold older frames.
    if (enabled)
        audio_trace_pcm(AUDIO_TAP_DRY, &s_dry_block[0][0], int32_t(count));
}

void output_append(uint32_t count)
{
    SpuOutputRing& o = g_spu_out;
    for (uint32_t f = 0; f < count; f++) {
        // A full ring gives up its oldest frame, so the newest sound is kept and the loss is
        // counted.
        if (o.out_count == SPU_OUTPUT_RING_FRAMES) {
            o.out_head = (o.out_head + 1) & k_out_mask;
            o.out_count--;
            o.out_drops++;
        }
        const uint32_t slot = (o.out_head + o.out_count) & k_out_mask;
        o.out[slot][0] = s_block[f][0];
        o.out[slot][1] = s_block[f][1];
        o.out_count++;
    }
}

}  // namespace

void spu_shadow_tap_reset(void)
{
    std::memset(s_shadow_tap, 0, sizeof s_shadow_tap);
    s_shadow_tap_frame = 0;
    s_shadow_tap_on = false;
}

extern "C" {

// Each chunk overwrites this buffer, so after a catch-up of several chunks only the last one can
// be read.
const SpuShadowTapFrame* spu_shadow_tap_buffer(void) { return s_shadow_tap; }
uint32_t spu_shadow_tap_count(void) { return s_shadow_tap_frame; }

int spu_catch_up(void)
{
    SpuState& s = g_spu_state;
    const uint64_t now = psx_get_cycle_count();
    if (!s.clock_valid) {
        // The first call after spu_init only sets the starting point: nothing has elapsed, so it
        // renders nothing.
        s.clock = now;
        s.clock_valid = 1;
    } else if (now < s.clock) {
        s.clock = now;  // the counter went back (a state load)
        return 0;
    }
    const uint64_t elapsed = now - s.clock;
    // The flag stops a nested call from starting a second render, for example if an interrupt
    // raised by a voice leads back to a register access.
    if (elapsed < SPU_CYCLES_PER_SAMPLE || s.catching_up)
        return 0;
    s.catching_up = 1;
    uint64_t n = elapsed / SPU_CYCLES_PER_SAMPLE;
    // Only whole samples are taken off, so the remainder counts toward the next call. At 768
    // cycles a sample, 2000 owed cycles give 2 frames and leave 464.
    s.clock += n * SPU_CYCLES_PER_SAMPLE;
    // Suppressed output is still rendered, since the guest can see its effects in sound RAM,
    // envelopes and interrupts; only the queueing is skipped.
    const bool push = !(s_output_suppressed && s_output_suppressed());
    while (n > 0) {
        const uint32_t chunk = n < SPU_CHUNK_FRAMES ? uint32_t(n) : SPU_CHUNK_FRAMES;
        render_chunk(chunk);
        if (push)
            output_append(chunk);
        n -= chunk;
    }
    s.catching_up = 0;
    return 1;
}

void spu_set_output_gate(SpuOutputGateFn gate) { s_output_suppressed = gate; }

uint32_t spu_output_available(void) { return g_spu_out.out_count; }

// Copies interleaved left and right samples, so dst needs room for twice the frames asked for. A
// short ring gives fewer, and the rest of dst is left untouched.
uint32_t spu_output_pop(int16_t* dst, uint32_t frames)
{
    SpuOutputRing& o = g_spu_out;
    const uint32_t n = frames < o.out_count ? frames : o.out_count;
    for (uint32_t i = 0; i < n; i++) {
        const uint32_t slot = (o.out_head + i) & k_out_mask;
        dst[2 * i] = o.out[slot][0];
        dst[2 * i + 1] = o.out[slot][1];
    }
    o.out_head = (o.out_head + n) & k_out_mask;
    o.out_count -= n;
    return n;
}

uint32_t spu_output_drop(uint32_t frames)
{
    SpuOutputRing& o = g_spu_out;
    const uint32_t n = frames < o.out_count ? frames : o.out_count;
    o.out_head = (o.out_head + n) & k_out_mask;
    o.out_count -= n;
    // Returns the frames still queued, not the number dropped.
    return o.out_count;
}

void spu_output_flush(void)
{
    // Empties the ring without clearing its samples; the overflow count is kept.
    g_spu_out.out_head = 0;
    g_spu_out.out_count = 0;
}

// Counts only frames lost to a full ring, not those removed by spu_output_drop or a flush.
uint64_t spu_output_overflow_drops(void) { return g_spu_out.out_drops; }

}  // extern "C"
