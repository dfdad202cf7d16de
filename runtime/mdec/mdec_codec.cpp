// The MDEC's arithmetic, bit-exact in integers. The inverse DCT sums 16 x 16
// bit products in 32-bit lanes exactly as pairwise multiply-add does, so the
// vector and the scalar forms agree on every input, including the wrap of
// the second pass's shift by 8 (only the low 24 bits of its sums count).
#include "runtime/mdec/mdec_codec.h"

#include <cstring>

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

#include "runtime/mdec/mdec.h"

// JPEG zigzag order with row and column swapped: blocks are kept transposed.
extern "C" const uint8_t zigzag_to_linear[64] = {
    0,  8,  1,  2,  9,  16, 24, 17, 10, 3,  4,  11, 18, 25, 32, 40, 33, 26, 19, 12, 5,  6,
    13, 20, 27, 34, 41, 48, 56, 49, 42, 35, 28, 21, 14, 7,  15, 22, 29, 36, 43, 50, 57, 58,
    51, 44, 37, 30, 23, 31, 38, 45, 52, 59, 60, 53, 46, 39, 47, 54, 61, 62, 55, 63,
};

// The same word plays two parts: ahead of a block it is filler, after the DC word it ends the
// block. Both walkers below, the decoder and the completeness check, must agree on this.
static constexpr uint16_t k_end_of_block = 0xFE00;

// Two's complement in the low 10 bits; the upper six are ignored. 0x3FF gives 0x1FF - 0x200 = -1,
// and 0x200 gives -512.
static inline int32_t sign10(uint32_t v) { return static_cast<int32_t>((v & 0x3FFu) ^ 0x200u) - 0x200; }
static inline int16_t clamp8(int32_t v) { return static_cast<int16_t>(v < -128 ? -128 : v > 127 ? 127 : v); }
// x reduced to 9 bits and sign-extended.
static inline int32_t wrap9(int32_t x) { return static_cast<int32_t>((static_cast<uint32_t>(x) & 0x1FFu) ^ 0x100u) - 0x100; }

// ---- run-length blocks ----------------------------------------------------------------------

int mdec_decode_rle_block(int16_t block[64], const uint8_t quant[64], const uint16_t* in, uint32_t* pos,
                          uint32_t end)
{
    // Runs skip positions without writing them, so the zeros must be in place first. This happens
    // even when the function then returns 0.
    std::memset(block, 0, 64 * sizeof block[0]);
    uint32_t p = *pos;
    if (p >= end)
        return 0;
    // Filler before the DC word; a run of it that ends the input gives its
    // last halfword as the DC word.
    uint16_t h = in[p++];
    while (h == k_end_of_block && p < end)
        h = in[p++];
    // The DC word's top six bits scale every AC coefficient of this block; the DC value itself is
    // multiplied by quant[0] alone.
    const int32_t q_scale = h >> 10;
    const int32_t dc = sign10(h);
    int32_t v;
    if (quant[0] == 0)
        v = dc * 32;
    else
        v = dc * quant[0] * 16 + (dc == 0 ? 0 : dc < 0 ? 8 : -8);
    // With dc = 100 and quant[0] = 2 the value is 3200 - 8 = 3192; with dc = -100 it is -3192.
    // Large products, such as 511 x 255 x 16, would not fit in 16 bits without this clamp.
    block[0] = static_cast<int16_t>(v < -0x4000 ? -0x4000 : v > 0x3FFF ? 0x3FFF : v);

    uint32_t index = 0;
    while (p < end) {
        h = in[p++];
        if (h == k_end_of_block)
            break;
        // The top six bits count the zeros skipped. From index 0, 0x0805 (run 2, level 5) lands on
        // index 3, which is stored at zigzag_to_linear[3] = 2.
        index += (h >> 10) + 1u;
        // A run past the last coefficient ends the block: its halfword is consumed but nothing is
        // stored, which also keeps the two table lookups below in bounds.
        if (index > 63)
            break;
        const int32_t ac = sign10(h);
        // quant is looked up by zigzag index, while the result is stored by linear position;
        // mixing the two would pair coefficients with the wrong divisors.
        const int32_t q = quant[index] * q_scale;
        if (q != 0) {
            // floor(ac x q / 8) x 16, pulled toward zero by 8.
            v = ((ac * q) >> 3) * 16 + (ac == 0 ? 0 : ac < 0 ? 8 : -8);
            // Negative results here have the form 16n + 8, so -16376 is the lowest one kept, and
            // the next step, -16392, saturates. The other branch cannot go below -512 x 32 =
            // -0x4000 and needs no lower limit.
            if (v < -16376)
                v = -0x4000;
        } else {
            v = ac * 32;
        }
        if (v > 16382)
            v = 0x3FFF;
        block[zigzag_to_linear[index]] = static_cast<int16_t>(v);
        // A block filled to its last coefficient ends without an end word. If one follows, it
        // stays in the input and the next call skips it as filler.
        if (index == 63)
            break;
    }
    *pos = p;
    // Also reached when the input ran out in mid-block; the coefficients not received stay zero.
    return 1;
}

// Walks the halfwords as mdec_decode_rle_block does, but stores nothing. Its end conditions must
// stay in step with the decoder's, or a block could be decoded before its last parameters are in.
bool mdec_rle_block_complete(const uint16_t* in, uint32_t pos, uint32_t avail)
{
    while (pos < avail && in[pos] == k_end_of_block)
        pos++;
    // Nothing but filler so far. The decoder would take the last filler word as the DC word, which
    // is right only once the input has really ended.
    if (pos >= avail)
        return false;
    uint32_t index = 0;
    for (pos++; pos < avail;) {  // past the DC word
        const uint16_t h = in[pos++];
        if (h == k_end_of_block)
            return true;
        index += (h >> 10) + 1u;
        // Covers both of the decoder's exits, index exactly 63 and a run beyond it.
        if (index >= 63)
            return true;
    }
    return false;
}

uint32_t mdec_rle_skip_filler(const uint16_t* in, uint32_t pos, uint32_t avail)
{
    // Looking one ahead keeps the last halfword: with filler at 10, 11 and 12 and avail = 13, the
    // result is 12. The sum also avoids an underflow when avail is 0.
    while (pos + 1 < avail && in[pos] == k_end_of_block)
        pos++;
    return pos;
}

// ---- inverse DCT --------------------------------------------------------------------------------

bool mdec_block_dc_only(const int16_t block[64])
{
    // A block of all zeros passes too, and the DC-only transform handles it correctly.
    for (int i = 1; i < 64; i++)
        if (block[i] != 0)
            return false;
    return true;
}

// First pass: (sum + 0x4000) >> 15, low 16 bits.
static inline int16_t pass1_round(uint32_t sum) { return static_cast<int16_t>(static_cast<int32_t>(sum + 0x4000u) >> 15); }
// Second pass: the sum shifted by 8 in 32 bits, then (+ 0x400000) >> 23.
static inline int16_t pass2_round(uint32_t sum) { return clamp8(static_cast<int32_t>((sum << 8) + 0x400000u) >> 23); }

// Applies the same matrix twice, with a transposition between. As the coefficients come in
// transposed, pixels come out row-major. The block can be overwritten in place because pass 2
// reads only t.
void mdec_idct_block_scalar(int16_t block[64], const int16_t scale[64])
{
    int16_t t[64];
    // Pass 1 writes its result transposed: row i of the input becomes
    // column i of t.
    for (int i = 0; i < 8; i++)
        for (int k = 0; k < 8; k++) {
            // Unsigned, so that a sum beyond 32 bits wraps in a defined way, as the vector lanes
            // do.
            uint32_t sum = 0;
            for (int j = 0; j < 8; j++)
                sum += static_cast<uint32_t>(scale[k * 8 + j] * block[i * 8 + j]);
            t[k * 8 + i] = pass1_round(sum);
        }
    for (int i = 0; i < 8; i++)
        for (int k = 0; k < 8; k++) {
            uint32_t sum = 0;
            for (int j = 0; j < 8; j++)
                sum += static_cast<uint32_t>(scale[k * 8 + j] * t[i * 8 + j]);
            // The shift by 8 leaves a 9-bit result, which wraps before it is clamped: a sum of 300
            // x 32768 comes out as 300 - 512 = -212 and is stored as -128, not 127.
            block[i * 8 + k] = pass2_round(sum);
        }
}

// With all other coefficients zero, each sum of the full transform shrinks to its j = 0 product,
// so column 0 of the scale matrix is enough. The caller must have established that; the other
// coefficients are not looked at.
void mdec_idct_block_dc_only(int16_t block[64], const int16_t scale[64])
{
    // Holds column 0 of the full form's t, the rest of which would be zero. It must be complete
    // before the second loop overwrites block[0].
    int16_t t[8];
    for (int i = 0; i < 8; i++)
        t[i] = pass1_round(static_cast<uint32_t>(block[0] * scale[i * 8]));
    for (int i = 0; i < 8; i++)
        for (int k = 0; k < 8; k++)
            block[i * 8 + k] = pass2_round(static_cast<uint32_t>(t[i] * scale[k * 8]));
}

void mdec_idct_prepare(const int16_t scale[64], MdecIdctTables* t)
{
    for (int jp = 0; jp < 4; jp++)
        for (int h = 0; h < 2; h++)
            for (int kk = 0; kk < 4; kk++) {
                // Neighbouring columns sit side by side because multiply-add sums adjacent
                // products. For jp = 1, h = 1, kk = 2 this puts row 6, columns 2 and 3 (scale[50]
                // and scale[51]) at places 4 and 5.
                t->pairs[jp][h][2 * kk] = scale[(4 * h + kk) * 8 + 2 * jp];
                t->pairs[jp][h][2 * kk + 1] = scale[(4 * h + kk) * 8 + 2 * jp + 1];
            }
}

#if defined(__SSE2__)

// S x r for one row r: the sums for k = 0-3 in lo, 4-7 in hi.
static inline void row_times_scale(__m128i r, const MdecIdctTables* t, __m128i* lo, __m128i* hi)
{
    // Flattened, p[2 * jp + h] is pairs[jp][h]. These are aligned loads, so they rely on the
    // struct's alignas(16).
    const __m128i* p = reinterpret_cast<const __m128i*>(t->pairs);
    // Each shuffle repeats one pair of neighbouring coefficients in all four lanes, so one
    // multiply-add yields that pair's share of the sum for four values of k.
    const __m128i r0 = _mm_shuffle_epi32(r, 0x00), r1 = _mm_shuffle_epi32(r, 0x55);
    const __m128i r2 = _mm_shuffle_epi32(r, 0xAA), r3 = _mm_shuffle_epi32(r, 0xFF);
    *lo = _mm_add_epi32(_mm_add_epi32(_mm_madd_epi16(p[0], r0), _mm_madd_epi16(p[2], r1)),
                        _mm_add_epi32(_mm_madd_epi16(p[4], r2), _mm_madd_epi16(p[6], r3)));
    *hi = _mm_add_epi32(_mm_add_epi32(_mm_madd_epi16(p[1], r0), _mm_madd_epi16(p[3], r1)),
                        _mm_add_epi32(_mm_madd_epi16(p[5], r2), _mm_madd_epi16(p[7], r3)));
}

static inline bool is_zero(__m128i v) { return _mm_movemask_epi8(_mm_cmpeq_epi16(v, _mm_setzero_si128())) == 0xFFFF; }

// Low 16 bits of each 32-bit lane.
static inline __m128i pack_low16(__m128i lo, __m128i hi)
{
    // The pack below saturates, whereas the scalar cast truncates. Sign-extending the low half
    // first makes 40000 become -25536, as in pass1_round, instead of 32767.
    lo = _mm_srai_epi32(_mm_slli_epi32(lo, 16), 16);
    hi = _mm_srai_epi32(_mm_slli_epi32(hi, 16), 16);
    return _mm_packs_epi32(lo, hi);
}

// Interleaves 16-bit, then 32-bit, then 64-bit units. After the second step b0 holds columns 0 and
// 1 of rows 0-3, and joining it with b4 gives columns 0 and 1 whole.
static inline void transpose8x8(__m128i m[8])
{
    const __m128i a0 = _mm_unpacklo_epi16(m[0], m[1]), a1 = _mm_unpackhi_epi16(m[0], m[1]);
    const __m128i a2 = _mm_unpacklo_epi16(m[2], m[3]), a3 = _mm_unpackhi_epi16(m[2], m[3]);
    const __m128i a4 = _mm_unpacklo_epi16(m[4], m[5]), a5 = _mm_unpackhi_epi16(m[4], m[5]);
    const __m128i a6 = _mm_unpacklo_epi16(m[6], m[7]), a7 = _mm_unpackhi_epi16(m[6], m[7]);
    const __m128i b0 = _mm_unpacklo_epi32(a0, a2), b1 = _mm_unpackhi_epi32(a0, a2);
    const __m128i b2 = _mm_unpacklo_epi32(a1, a3), b3 = _mm_unpackhi_epi32(a1, a3);
    const __m128i b4 = _mm_unpacklo_epi32(a4, a6), b5 = _mm_unpackhi_epi32(a4, a6);
    const __m128i b6 = _mm_unpacklo_epi32(a5, a7), b7 = _mm_unpackhi_epi32(a5, a7);
    m[0] = _mm_unpacklo_epi64(b0, b4);
    m[1] = _mm_unpackhi_epi64(b0, b4);
    m[2] = _mm_unpacklo_epi64(b1, b5);
    m[3] = _mm_unpackhi_epi64(b1, b5);
    m[4] = _mm_unpacklo_epi64(b2, b6);
    m[5] = _mm_unpackhi_epi64(b2, b6);
    m[6] = _mm_unpacklo_epi64(b3, b7);
    m[7] = _mm_unpackhi_epi64(b3, b7);
}

// t must come from mdec_idct_prepare on the current scale table. block needs no special alignment,
// as its loads and stores are unaligned ones.
void mdec_idct_block_sse2(int16_t block[64], const MdecIdctTables* t)
{
    __m128i* b = reinterpret_cast<__m128i*>(block);
    __m128i m[8];
    const __m128i round1 = _mm_set1_epi32(0x4000), round2 = _mm_set1_epi32(0x400000);
    for (int i = 0; i < 8; i++) {
        const __m128i r = _mm_loadu_si128(b + i);
        // A shortcut with an identical result: zero sums round to zero, since 0x4000 >> 15 is 0.
        // High-frequency rows are often empty.
        if (is_zero(r)) {
            m[i] = _mm_setzero_si128();
            continue;
        }
        __m128i lo, hi;
        row_times_scale(r, t, &lo, &hi);
        m[i] = pack_low16(_mm_srai_epi32(_mm_add_epi32(lo, round1), 15), _mm_srai_epi32(_mm_add_epi32(hi, round1), 15));
    }
    // m holds pass 1 by input row; pass 2 reads it by output row.
    transpose8x8(m);
    const __m128i lo8 = _mm_set1_epi16(-128), hi8 = _mm_set1_epi16(127);
    for (int i = 0; i < 8; i++) {
        // The same holds for pass 2, where 0x400000 >> 23 is 0.
        if (is_zero(m[i])) {
            _mm_storeu_si128(b + i, _mm_setzero_si128());
            continue;
        }
        __m128i lo, hi;
        row_times_scale(m[i], t, &lo, &hi);
        lo = _mm_srai_epi32(_mm_add_epi32(_mm_slli_epi32(lo, 8), round2), 23);
        hi = _mm_srai_epi32(_mm_add_epi32(_mm_slli_epi32(hi, 8), round2), 23);
        // The lanes are within -256..255 here, so the pack cannot saturate and the 8-bit limits
        // come from the min and max alone.
        _mm_storeu_si128(b + i, _mm_min_epi16(_mm_max_epi16(_mm_packs_epi32(lo, hi), lo8), hi8));
    }
}

// R, G and B of eight pixels, each -128..127 in 16-bit lanes.
static inline void ycc8(const int16_t* y, const int16_t* cr, const int16_t* cb, __m128i* r, __m128i* g, __m128i* b)
{
    // Interleaving chroma with ones lets a single multiply-add compute factor x chroma + 128 x 1,
    // rounding included.
    const __m128i ones = _mm_set1_epi16(1);
    const __m128i yv = _mm_loadu_si128(reinterpret_cast<const __m128i*>(y));
    const __m128i crv = _mm_loadl_epi64(reinterpret_cast<const __m128i*>(cr));
    const __m128i cbv = _mm_loadl_epi64(reinterpret_cast<const __m128i*>(cb));
    const __m128i k_r = _mm_set1_epi32(359 | 128 << 16), k_b = _mm_set1_epi32(454 | 128 << 16);
    // Low half 1, high half -183: applied to (p, cr) pairs this gives p - 183 x cr. Its 128 has to
    // be added separately, since both halves are taken.
    const __m128i k_g = _mm_set1_epi32(1 | static_cast<int32_t>(static_cast<uint32_t>(-183) << 16));
    const __m128i rt = _mm_srai_epi32(_mm_madd_epi16(_mm_unpacklo_epi16(crv, ones), k_r), 8);
    const __m128i bt = _mm_srai_epi32(_mm_madd_epi16(_mm_unpacklo_epi16(cbv, ones), k_b), 8);
    // Fits 16 bits, as |88 x cb| is at most 11264 for chroma in -128..127. The mask must act on
    // this product before cr joins in, as in ycc_scalar.
    const __m128i p = _mm_and_si128(_mm_mullo_epi16(cbv, _mm_set1_epi16(-88)), _mm_set1_epi16(~0x1F));
    const __m128i gt = _mm_srai_epi32(_mm_add_epi32(_mm_madd_epi16(_mm_unpacklo_epi16(p, crv), k_g), _mm_set1_epi32(128)), 8);
    // Four chroma terms, each for two neighbouring pixels.
    __m128i rt16 = _mm_packs_epi32(rt, rt), gt16 = _mm_packs_epi32(gt, gt), bt16 = _mm_packs_epi32(bt, bt);
    // Doubles each term in place (t0 t0 t1 t1 ...), the counterpart of the scalar index i / 2.
    rt16 = _mm_unpacklo_epi16(rt16, rt16);
    gt16 = _mm_unpacklo_epi16(gt16, gt16);
    bt16 = _mm_unpacklo_epi16(bt16, bt16);
    const __m128i lo8 = _mm_set1_epi16(-128), hi8 = _mm_set1_epi16(127);
    auto finish = [&](__m128i term) {
        __m128i v = _mm_add_epi16(yv, term);
        // Sign-extends the low 9 bits, the vector form of wrap9; it has to come before the clamp.
        v = _mm_srai_epi16(_mm_slli_epi16(v, 7), 7);
        return _mm_min_epi16(_mm_max_epi16(v, lo8), hi8);
    };
    *r = finish(rt16);
    *g = finish(gt16);
    *b = finish(bt16);
}

void mdec_color_row24_sse2(const int16_t* y, const int16_t* cr, const int16_t* cb, bool is_signed, uint8_t out[24])
{
    __m128i r, g, b;
    ycc8(y, cr, cb, &r, &g, &b);
    // v + 128, top bit flipped back for signed output: v's own low byte.
    const __m128i bias = _mm_set1_epi16(is_signed ? 0 : 128);
    alignas(16) int16_t rs[8], gs[8], bs[8];
    // The aligned store depends on the alignas(16) of these arrays.
    _mm_store_si128(reinterpret_cast<__m128i*>(rs), _mm_add_epi16(r, bias));
    _mm_store_si128(reinterpret_cast<__m128i*>(gs), _mm_add_epi16(g, bias));
    _mm_store_si128(reinterpret_cast<__m128i*>(bs), _mm_add_epi16(b, bias));
    for (int i = 0; i < 8; i++) {
        out[3 * i] = static_cast<uint8_t>(rs[i]);
        out[3 * i + 1] = static_cast<uint8_t>(gs[i]);
        out[3 * i + 2] = static_cast<uint8_t>(bs[i]);
    }
}

void mdec_color_row15_sse2(const int16_t* y, const int16_t* cr, const int16_t* cb, bool is_signed, bool bit15,
                           uint8_t out[16])
{
    __m128i r, g, b;
    ycc8(y, cr, cb, &r, &g, &b);
    const __m128i bias = _mm_set1_epi16(128), mask = _mm_set1_epi16(~3), four = _mm_set1_epi16(4);
    const __m128i max31 = _mm_set1_epi16(31);
    auto comp = [&](__m128i v) {
        // Drops two low bits, then rounds to the nearest step of 8: 131 gives 16, 132 gives 17.
        // From 252 up the result is 32, which the limit of 31 keeps from spilling into the next
        // component.
        v = _mm_srli_epi16(_mm_add_epi16(_mm_and_si128(_mm_add_epi16(v, bias), mask), four), 3);
        return _mm_min_epi16(v, max31);
    };
    __m128i px = _mm_or_si128(_mm_or_si128(comp(r), _mm_slli_epi16(comp(g), 5)), _mm_slli_epi16(comp(b), 10));
    // 0x4210 is bits 4, 9 and 14, the top bit of each 5-bit component, so mid-level 16 becomes 0.
    if (is_signed)
        px = _mm_xor_si128(px, _mm_set1_epi16(0x4210));
    if (bit15)
        px = _mm_or_si128(px, _mm_set1_epi16(static_cast<int16_t>(0x8000)));
    _mm_storeu_si128(reinterpret_cast<__m128i*>(out), px);
}

#else

// Without SSE2 the vector names still exist and forward to the scalar forms. This one first undoes
// the arrangement of mdec_idct_prepare, so it needs nothing beyond the same tables.
void mdec_idct_block_sse2(int16_t block[64], const MdecIdctTables* t)
{
    int16_t scale[64];
    for (int jp = 0; jp < 4; jp++)
        for (int h = 0; h < 2; h++)
            for (int kk = 0; kk < 4; kk++) {
                scale[(4 * h + kk) * 8 + 2 * jp] = t->pairs[jp][h][2 * kk];
                scale[(4 * h + kk) * 8 + 2 * jp + 1] = t->pairs[jp][h][2 * kk + 1];
            }
    mdec_idct_block_scalar(block, scale);
}

void mdec_color_row24_sse2(const int16_t* y, const int16_t* cr, const int16_t* cb, bool is_signed, uint8_t out[24])
{
    mdec_color_row24_scalar(y, cr, cb, is_signed, out);
}

void mdec_color_row15_sse2(const int16_t* y, const int16_t* cr, const int16_t* cb, bool is_signed, bool bit15,
                           uint8_t out[16])
{
    mdec_color_row15_scalar(y, cr, cb, is_signed, bit15, out);
}

#endif

// ---- colour -----------------------------------------------------------------------------------

static void ycc_scalar(int32_t y, int32_t cr, int32_t cb, int32_t rgb[3])
{
    // Rounds down to a multiple of 32, also for negatives: cb = 10 gives -880, then -896. With y =
    // 100 and cr = 50, green is 100 + (-9918 >> 8) = 61.
    const int32_t p = (-88 * cb) & ~0x1F;
    // The sum wraps at 9 bits before the clamp, so strong overflow turns dark: y = 127 and cr =
    // 127 give 305, which wraps to -207 and ends as -128.
    rgb[0] = clamp8(wrap9(y + ((359 * cr + 128) >> 8)));
    rgb[1] = clamp8(wrap9(y + ((p - 183 * cr + 128) >> 8)));
    rgb[2] = clamp8(wrap9(y + ((454 * cb + 128) >> 8)));
}

void mdec_color_row24_scalar(const int16_t* y, const int16_t* cr, const int16_t* cb, bool is_signed, uint8_t out[24])
{
    for (int i = 0; i < 8; i++) {
        int32_t rgb[3];
        // Four chroma values serve eight pixels, each covering two neighbours.
        ycc_scalar(y[i], cr[i / 2], cb[i / 2], rgb);
        for (int c = 0; c < 3; c++)
            out[3 * i + c] = static_cast<uint8_t>((rgb[c] + 128) ^ (is_signed ? 0x80 : 0));
    }
}

void mdec_color_row15_scalar(const int16_t* y, const int16_t* cr, const int16_t* cb, bool is_signed, bool bit15,
                             uint8_t out[16])
{
    for (int i = 0; i < 8; i++) {
        int32_t rgb[3];
        ycc_scalar(y[i], cr[i / 2], cb[i / 2], rgb);
        uint32_t px = 0;
        for (int c = 0; c < 3; c++) {
            // Computed on 0..255, before any sign flip, so that rounding and the limit of 31 are
            // the same for signed and unsigned output.
            const uint32_t v = ((static_cast<uint32_t>(rgb[c] + 128) & ~3u) + 4) >> 3;
            px |= (v > 31 ? 31 : v) << (5 * c);
        }
        if (is_signed)
            px ^= 0x4210;
        if (bit15)
            px |= 0x8000;
        // Writing byte by byte, low half first, gives the little-endian layout whatever the host's
        // byte order.
        out[2 * i] = static_cast<uint8_t>(px);
        out[2 * i + 1] = static_cast<uint8_t>(px >> 8);
    }
}
