// A reference MDEC decoder and a stream encoder for the tests, written from
// the console's documented movie format and independent of the product's
// code: run-length halfwords (a DC word with the quantiser scale, then
// run/level words, 0xFE00 ending a block) in JPEG zigzag order, coefficients
// dequantised, the two-pass fixed-point inverse DCT (columns, then rows) with
// the decoder's roundings, and YCbCr to RGB with its integer factors.
#pragma once

#include <algorithm>
#include <cstdint>
#include <random>
#include <vector>

namespace mdecref {

using Halfwords = std::vector<uint16_t>;
using Bytes = std::vector<uint8_t>;

// Zigzag index -> natural position (row * 8 + column), built by walking the
// anti-diagonals the JPEG way.
inline std::vector<int> zigzag_natural()
{
    std::vector<int> z;
    for (int s = 0; s < 15; s++) {
        std::vector<int> diag;
        for (int r = 0; r < 8; r++) {
            const int c = s - r;
            if (c >= 0 && c < 8)
                diag.push_back(r * 8 + c);
        }
        // Even diagonals run up and to the right (row falling), odd ones down.
        if (s % 2 == 0)
            std::reverse(diag.begin(), diag.end());
        z.insert(z.end(), diag.begin(), diag.end());
    }
    return z;
}

// The scale table games upload: row u is the cosine basis of frequency u
// over the eight positions, scaled by 2^14 * sqrt(2) (row 0 by 2^14).
inline Halfwords standard_scale()
{
    static const int16_t c[8][8] = {
        {23170, 23170, 23170, 23170, 23170, 23170, 23170, 23170},
        {32138, 27245, 18204, 6392, -6393, -18205, -27246, -32139},
        {30273, 12539, -12540, -30274, -30274, -12540, 12539, 30273},
        {27245, -6393, -32139, -18205, 18204, 32138, 6392, -27246},
        {23170, -23171, -23171, 23170, 23170, -23171, -23171, 23170},
        {18204, -32139, 6392, 27245, -27246, -6393, 32138, -18205},
        {12539, -30274, 30273, -12540, -12540, 30273, -30274, 12539},
        {6392, -18205, 27245, -32139, 32138, -27246, 18204, -6393},
    };
    Halfwords h;
    for (auto& row : c)
        for (int16_t v : row)
            h.push_back(static_cast<uint16_t>(v));
    return h;
}

struct Tables {
    uint8_t luma[64], chroma[64];  // zigzag order
    Halfwords scale;               // 64 values as uploaded, row = frequency
};

inline int sign10(uint16_t h) { return (h & 0x200) ? int(h & 0x3FF) - 0x400 : int(h & 0x3FF); }
inline int clamp(int v, int lo, int hi) { return v < lo ? lo : v > hi ? hi : v; }

// One block: natural-order coefficients. Returns false when no input is left.
inline bool rle_block(const Halfwords& in, size_t& pos, const uint8_t* quant, int coef[64])
{
    static const std::vector<int> zz = zigzag_natural();
    std::fill(coef, coef + 64, 0);
    if (pos >= in.size())
        return false;
    uint16_t h = in[pos++];
    while (h == 0xFE00 && pos < in.size())
        h = in[pos++];
    const int qs = h >> 10, dc = sign10(h);
    int v = quant[0] == 0 ? dc * 32 : dc * quant[0] * 16 + (dc > 0 ? -8 : dc < 0 ? 8 : 0);
    coef[0] = clamp(v, -0x4000, 0x3FFF);
    int k = 0;
    while (pos < in.size()) {
        h = in[pos++];
        if (h == 0xFE00)
            break;
        k += (h >> 10) + 1;
        if (k > 63)
            break;
        const int ac = sign10(h), q = quant[k] * qs;
        if (q == 0) {
            v = ac * 32;
        } else {
            const int p = ac * q;
            const int floor8 = p >= 0 ? p / 8 : -((-p + 7) / 8);
            v = floor8 * 16 + (ac > 0 ? -8 : ac < 0 ? 8 : 0);
            if (v < -16376)
                v = -0x4000;
        }
        coef[zz[k]] = std::min(v, 0x3FFF);
        if (k == 63)
            break;
    }
    return true;
}

// Columns first, then rows: pass one rounds to 16 bits, pass two keeps the
// low 24 bits of its sums before the final shift.
inline void idct(const int coef[64], const Halfwords& scale, int out[64])
{
    auto c = [&](int spatial, int freq) { return int(int16_t(scale[freq * 8 + spatial])) >> 3; };
    int t[64];
    for (int u = 0; u < 8; u++)
        for (int y = 0; y < 8; y++) {
            int64_t s = 0;
            for (int v = 0; v < 8; v++)
                s += int64_t(c(y, v)) * coef[v * 8 + u];
            t[y * 8 + u] = int16_t(int32_t(uint32_t(s) + 0x4000u) >> 15);
        }
    for (int y = 0; y < 8; y++)
        for (int x = 0; x < 8; x++) {
            int64_t s = 0;
            for (int u = 0; u < 8; u++)
                s += int64_t(c(x, u)) * t[y * 8 + u];
            const int32_t shifted = int32_t((uint32_t(s) << 8) + 0x400000u);
            out[y * 8 + x] = clamp(shifted >> 23, -128, 127);
        }
}

inline int wrap9(int x) { return ((x & 0x1FF) ^ 0x100) - 0x100; }

inline void ycbcr(int y, int cr, int cb, int rgb[3])
{
    const int p = (-88 * cb) & ~31;
    rgb[0] = clamp(wrap9(y + ((359 * cr + 128) >> 8)), -128, 127);
    rgb[1] = clamp(wrap9(y + ((p - 183 * cr + 128) >> 8)), -128, 127);
    rgb[2] = clamp(wrap9(y + ((454 * cb + 128) >> 8)), -128, 127);
}

enum Depth { k_4bit = 0, k_8bit = 1, k_24bit = 2, k_15bit = 3 };

// The bytes a decode command's parameters produce.
inline Bytes decode(const Halfwords& in, const Tables& t, Depth depth, bool is_signed, bool bit15)
{
    Bytes out;
    size_t pos = 0;
    int blk[6][64], coef[64];
    while (pos < in.size()) {
        if (depth == k_4bit || depth == k_8bit) {
            if (!rle_block(in, pos, t.luma, coef))
                break;
            idct(coef, t.scale, blk[0]);
            if (depth == k_8bit) {
                for (int v : blk[0])
                    out.push_back(uint8_t(is_signed ? v : v + 128));
                continue;
            }
            // 4-bit: rounded, two a byte, the first pixel low.
            for (int i = 0; i < 64; i += 2) {
                int n[2];
                for (int k = 0; k < 2; k++)
                    n[k] = std::min(15, (blk[0][i + k] + 128 + 8) / 16) ^ (is_signed ? 8 : 0);
                out.push_back(uint8_t(n[0] | n[1] << 4));
            }
            continue;
        }
        bool whole = true;
        for (int b = 0; b < 6 && whole; b++) {
            whole = rle_block(in, pos, b < 2 ? t.chroma : t.luma, coef);
            if (whole)
                idct(coef, t.scale, blk[b]);
        }
        if (!whole)
            break;
        for (int r = 0; r < 16; r++)
            for (int x = 0; x < 16; x++) {
                const int yb = 2 + (r >= 8 ? 2 : 0) + (x >= 8 ? 1 : 0);
                const int y = blk[yb][(r % 8) * 8 + x % 8], ci = (r / 2) * 8 + x / 2;
                int rgb[3];
                ycbcr(y, blk[0][ci], blk[1][ci], rgb);
                if (depth == k_24bit) {
                    for (int v : rgb)
                        out.push_back(uint8_t((v + 128) ^ (is_signed ? 0x80 : 0)));
                } else {
                    int px = 0;
                    for (int k = 0; k < 3; k++)
                        px |= std::min(31, (((rgb[k] + 128) & ~3) + 4) >> 3) << (5 * k);
                    px ^= is_signed ? 0x4210 : 0;
                    px |= bit15 ? 0x8000 : 0;
                    out.push_back(uint8_t(px));
                    out.push_back(uint8_t(px >> 8));
                }
            }
    }
    return out;
}

// The order the data port gives colour output in: each macroblock as its
// four 8x8 blocks Y1, Y2, Y3, Y4 one after the other, each row by row (DMA
// channel 1 gives the sixteen rows of sixteen pixels that decode() makes).
inline Bytes port_order(const Bytes& rows, Depth depth)
{
    if (depth != k_24bit && depth != k_15bit)
        return rows;
    const size_t px = depth == k_24bit ? 3 : 2, mb = 256 * px;
    Bytes out;
    for (size_t base = 0; base + mb <= rows.size(); base += mb)
        for (int block = 0; block < 4; block++)
            for (int r = 0; r < 8; r++) {
                const size_t at = base + ((block / 2 * 8 + r) * 16 + block % 2 * 8) * px;
                out.insert(out.end(), rows.begin() + long(at), rows.begin() + long(at + 8 * px));
            }
    return out;
}

// Random blocks of the kinds movies hold: sparse, dense, DC only, runs that
// reach index 63 without an end word, filler between blocks, levels large
// enough to clamp, and quantiser scales of 0.
inline void encode_block(std::mt19937& rng, Halfwords& out)
{
    auto pick = [&](int n) { return int(rng() % unsigned(n)); };
    const int qs = pick(8) == 0 ? 0 : 1 + pick(63);
    const int kind = pick(6);
    if (pick(4) == 0)
        out.push_back(0xFE00);  // filler before the DC word
    out.push_back(uint16_t(qs << 10 | (pick(1024) & 0x3FF)));
    int k = 0;
    const int pairs = kind == 0 ? 0 : kind == 1 ? 40 : 1 + pick(12);
    for (int i = 0; i < pairs; i++) {
        const int run = kind == 1 ? pick(2) : pick(kind == 5 ? 64 : 6);
        if (k + run + 1 > 63 && kind != 5)
            break;
        k += run + 1;
        const int level = pick(3) == 0 ? 512 - pick(1024) : pick(32) - 16;
        out.push_back(uint16_t(run << 10 | (level & 0x3FF)));
        if (k >= 63)
            return;  // reached index 63 (or past it): no end word
    }
    out.push_back(0xFE00);
}

// Tables with some zero entries, as damaged or odd streams may carry.
inline Tables random_tables(std::mt19937& rng)
{
    Tables t;
    for (int i = 0; i < 64; i++) {
        t.luma[i] = uint8_t(rng() % 7 == 0 ? 0 : 1 + rng() % 255);
        t.chroma[i] = uint8_t(rng() % 7 == 0 ? 0 : 1 + rng() % 255);
    }
    t.scale = standard_scale();
    return t;
}

}  // namespace mdecref
