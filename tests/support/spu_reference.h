// A reference model of the SPU's voices and reverb for tests, written from
// the public description of the formats, independent of the product's
// code: SPU-ADPCM blocks (shift and filter byte, flag byte, 28 four-bit
// samples, the four prediction filters), the Gaussian four-tap
// interpolation, the ADSR envelope with its rate rule, the volume mix and
// the reverb's reflections, combs and all-pass stages at half rate.
//
// Only the interpolation table is taken from the product (spu_gauss_table,
// itself checked against the table's known properties by the SPU tests).
#pragma once

#include <algorithm>
#include <cstdint>
#include <vector>

#include "runtime/spu/spu.h"

namespace spuref {

inline int32_t sat16(int64_t v) { return int32_t(std::clamp<int64_t>(v, -32768, 32767)); }

// One SPU-ADPCM block into 28 samples; h1, h2 are the last two outputs.
// Reserved values: shifts 13-15 behave as 12, filters 5-15 as filter 0.
inline void decode_adpcm(const uint8_t* blk, int32_t& h1, int32_t& h2, int16_t out[28])
{
    static const int32_t pos[5] = {0, 60, 115, 98, 122}, neg[5] = {0, 0, -52, -55, -60};
    int shift = blk[0] & 15;
    int filter = blk[0] >> 4;
    if (shift > 12)
        shift = 12;
    if (filter > 4)
        filter = 0;
    for (int k = 0; k < 28; k++) {
        const int nib = (blk[2 + (k >> 1)] >> ((k & 1) * 4)) & 15;
        const int32_t raw = int16_t(uint16_t(nib << 12)) >> shift;
        const int32_t s = sat16(raw + ((h1 * pos[filter] + h2 * neg[filter] + 32) >> 6));
        h2 = h1;
        h1 = s;
        out[k] = int16_t(s);
    }
}

// The envelope rate rule: a 7-bit rate gives a step and a counter
// increment; the level moves each time the counter's bit 15 comes up.
struct Rate {
    int32_t step, inc;
};
inline Rate rate_of(int rate, bool down, bool expo, int32_t level)
{
    const int sh = rate >> 2;
    int32_t step = down ? (rate & 3) - 8 : 7 - (rate & 3);
    int32_t inc = 0x8000;
    if (sh < 11)
        step *= 1 << (11 - sh);
    else if (rate >= 48)
        inc = 0x8000 >> (sh - 11);
    if (!inc && rate != 127)
        inc = 1;
    if (expo && down) {
        step = (step * level) >> 15;
    } else if (expo && level >= 0x6000) {
        if (rate < 40)
            step >>= 2;
        else if (rate < 44)
            step >>= 1, inc = 0x4000;
        else if (!(inc >>= 2) && rate != 127)
            inc = 1;
    }
    return {step, inc};
}

struct Envelope {
    enum Phase { attack, decay, sustain, release } phase = attack;
    int32_t level = 0, counter = 0;

    bool due(int32_t inc)
    {
        counter += inc;
        if (counter & 0x8000) {
            counter = 0;
            return true;
        }
        return false;
    }
    void tick(uint16_t lo, uint16_t hi)
    {
        if (phase == attack && level == 0x7FFF)
            phase = decay;
        if (phase == attack) {
            const Rate r = rate_of((lo >> 8) & 0x7F, false, lo >> 15, level);
            if (due(r.inc))
                level = std::min(level + r.step, 0x7FFF);
        } else if (phase == decay) {
            const Rate r = rate_of(((lo >> 4) & 15) * 4, true, true, level);
            if (due(r.inc)) {
                level = std::max(level + r.step, 0);
                if (level < ((lo & 15) + 1) * 0x800)
                    phase = sustain;
            }
        } else if (phase == sustain) {
            const bool down = hi & 0x4000;
            const Rate r = rate_of((hi >> 6) & 0x7F, down, hi >> 15, level);
            if (due(r.inc))
                level = std::clamp(level + r.step, 0, 0x7FFF);
        } else {
            const int rate = (hi & 31) * 4;
            Rate r = rate_of(rate, true, (hi >> 5) & 1, level);
            if (rate == 124)
                r.inc = 0;
            if (due(r.inc))
                level = std::max(level + r.step, 0);
        }
    }
};

// One voice playing from a copy of sound RAM, one output sample per call.
struct Voice {
    const uint8_t* ram = nullptr;
    uint16_t pitch = 0, adsr_lo = 0, adsr_hi = 0;
    int32_t vol_l = 0, vol_r = 0;  // effective volumes (register x 2)
    uint32_t addr = 0, repeat = 0;
    bool active = false, ended = false;  // ended: a loop-end block without repeat was left
    int loops = 0;                       // loop-end blocks with repeat left
    Envelope env;
    int16_t window[31] = {};  // three samples of the previous block, then this block's 28
    int32_t h1 = 0, h2 = 0;
    uint32_t pos = 28, frac = 0;
    uint8_t flags = 0;

    void key_on(uint16_t start_reg, uint16_t loop_reg)
    {
        Voice fresh;
        fresh.ram = ram;
        fresh.pitch = pitch;
        fresh.adsr_lo = adsr_lo;
        fresh.adsr_hi = adsr_hi;
        fresh.vol_l = vol_l;
        fresh.vol_r = vol_r;
        *this = fresh;
        addr = (start_reg & 0xFFFEu) * 8;
        repeat = (loop_reg & 0xFFFEu) * 8;
        active = true;
    }
    void key_off()
    {
        if (active)
            env.phase = Envelope::release, env.counter = 0;
    }

    void next_block()
    {
        if (flags & 1) {
            addr = repeat;
            if (flags & 2) {
                loops++;
            } else {
                ended = true;
                env.phase = Envelope::release;
                env.level = env.counter = 0;
            }
        }
        std::copy(window + 28, window + 31, window);
        decode_adpcm(ram + addr, h1, h2, window + 3);
        flags = ram[addr + 1];
        if (flags & 4)
            repeat = addr;
        addr = (addr + 16) & 0x7FFFF;
        pos = 0;
    }

    // The enveloped sample of this frame.
    int32_t step()
    {
        if (!active)
            return 0;
        if (pos >= 28)
            next_block();
        const int16_t* g = spu_gauss_table;
        const uint32_t t = (frac >> 4) & 0xFF;
        const int16_t* w = window + pos;  // w[3] is the current sample
        const int32_t interp = (g[0xFF - t] * w[0] + g[0x1FF - t] * w[1] + g[0x100 + t] * w[2] + g[t] * w[3]) >> 15;
        const int32_t out = sat16((int64_t(interp) * env.level) >> 15);
        env.tick(adsr_lo, adsr_hi);
        if (env.phase == Envelope::release && env.level == 0)
            active = false;
        frac += pitch & 0x3FFF;
        for (; frac >= 4096 && pos < 28; frac -= 4096)
            pos++;
        return out;
    }
};

// The main-volume stage: a mix clamped to 16 bits, times the volume.
inline int16_t master(int64_t mix, int32_t vol)
{
    const int64_t p = int64_t(sat16(mix)) * vol;
    return int16_t(p > 0x3FFF7FFF ? 0x7FFF : p >> 15);
}

// The reverb over its own copy of sound RAM, given the register image
// (256 words from 0x1F801C00). Inputs arrive every frame; the reverb
// computes every second frame on the average of two inputs, and the frames
// between show the average of its last two outputs.
struct Reverb {
    std::vector<uint8_t> ram = std::vector<uint8_t>(0x80000);
    const uint16_t* regs = nullptr;
    uint32_t cur = 0;
    bool odd = false;
    int32_t held_l = 0, held_r = 0, out_l = 0, out_r = 0;

    int32_t reg(uint32_t addr) const { return int16_t(regs[(addr - 0x1F801C00u) / 2]); }
    uint32_t ureg(uint32_t addr) const { return regs[(addr - 0x1F801C00u) / 2]; }
    uint32_t at(int64_t units, int64_t minus = 0) const
    {
        const int64_t base = int64_t(ureg(0x1F801DA2)) * 8, size = 0x80000 - base;
        int64_t off = (units * 8 + cur - base - minus) % size;
        return uint32_t(base + (off < 0 ? off + size : off)) & 0x7FFFE;
    }
    int32_t get(uint32_t a) const { return int16_t(ram[a] | ram[a + 1] << 8); }
    void put(uint32_t a, int32_t v, bool on)
    {
        if (on)
            ram[a] = uint8_t(v), ram[a + 1] = uint8_t(v >> 8);
    }
    static int32_t mul(int32_t a, int32_t b) { return int32_t(uint32_t(a) * uint32_t(b)) >> 15; }

    void compute(int32_t il, int32_t ir, bool on)
    {
        const int32_t iir = reg(0x1F801DC4), wall = reg(0x1F801DCE);
        const int32_t lin = mul(reg(0x1F801DFC), il), rin = mul(reg(0x1F801DFE), ir);
        // [m] = clamp([m - 2] + vIIR * (in + vWALL * [d] - [m - 2]))
        struct Ref {
            uint32_t m, d;
            int32_t in;
        };
        const Ref refs[4] = {{0x1F801DD4, 0x1F801DE0, lin}, {0x1F801DD6, 0x1F801DE2, rin},
                             {0x1F801DE4, 0x1F801DF2, lin}, {0x1F801DE6, 0x1F801DF0, rin}};
        for (const Ref& f : refs) {
            const int32_t prev = get(at(ureg(f.m), 2));
            const int32_t far = get(at(ureg(f.d)));
            put(at(ureg(f.m)), sat16(prev + mul(iir, f.in + mul(wall, far) - prev)), on);
        }
        int32_t side[2];
        for (int s = 0; s < 2; s++) {
            const uint32_t m1 = 0x1F801DD8 + 2 * s, m2 = 0x1F801DDC + 2 * s, m3 = 0x1F801DE8 + 2 * s,
                           m4 = 0x1F801DEC + 2 * s;
            side[s] = mul(reg(0x1F801DC6), get(at(ureg(m1)))) + mul(reg(0x1F801DC8), get(at(ureg(m2)))) +
                      mul(reg(0x1F801DCA), get(at(ureg(m3)))) + mul(reg(0x1F801DCC), get(at(ureg(m4))));
        }
        // Two all-pass stages: write x - v * [m - d] at m, then pass
        // [m - d] + v * x on (the second stage's result clamped).
        int32_t l = side[0], r = side[1];
        for (int stage = 0; stage < 2; stage++) {
            const int32_t v = reg(stage ? 0x1F801DD2 : 0x1F801DD0);
            const int64_t d = ureg(stage ? 0x1F801DC2 : 0x1F801DC0);
            const int64_t ml = ureg(stage ? 0x1F801DF8 : 0x1F801DF4), mr = ureg(stage ? 0x1F801DFA : 0x1F801DF6);
            l = sat16(l - mul(v, get(at(ml - d))));
            put(at(ml), l, on);
            const int32_t tl = get(at(ml - d));
            r = sat16(r - mul(v, get(at(mr - d))));
            put(at(mr), r, on);
            const int32_t tr = get(at(mr - d));
            l = tl + mul(l, v);
            r = tr + mul(r, v);
            if (stage) {
                l = sat16(l);
                r = sat16(r);
            }
        }
        out_l = mul(l, reg(0x1F801D84));
        out_r = mul(r, reg(0x1F801D86));
        const uint32_t base = ureg(0x1F801DA2) * 8;
        cur = std::max(base, (cur + 2) & 0x7FFFE);
    }

    // One frame's input; returns the reverb's output for that frame.
    void frame(int32_t il, int32_t ir, bool on, int32_t& ol, int32_t& orr)
    {
        if (odd) {
            const auto avg = [](int32_t a, int32_t b) {
                const int32_t s = a + b;
                return std::min(s < -0xFFFE ? -0x8000 : s >> 1, 0x7FFF);
            };
            const int32_t pl = out_l, pr = out_r;
            compute(avg(il, held_l), avg(ir, held_r), on);
            ol = (pl + out_l) >> 1;
            orr = (pr + out_r) >> 1;
        } else {
            held_l = il;
            held_r = ir;
            ol = out_l;
            orr = out_r;
        }
        odd = !odd;
    }
};

}  // namespace spuref
