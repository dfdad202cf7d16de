// The GTE's fixed-point steps that its command files share: the FLAG bits,
// the 44-bit adder of MAC1-3, MAC0's 32-bit check, IR saturation, the
// reciprocal-table division and the stages of one perspective projection.
// Internal to the GTE (the commands and the enhanced projection); everything
// is inlined where it is used.
#pragma once

#include <cstdint>

#include "runtime/core/gte.h"

// The hot steps are inlined into the commands.
#define GTE_HOT inline __attribute__((always_inline))

namespace Kestravin::GTE::detail {

// The reciprocal seed table of the perspective division, built by the
// compiler. Each entry is kept with the 0x101 the division adds to it.
struct DivTable {
    uint16_t u[257];
};
constexpr DivTable build_div_table()
{
    DivTable t{};
    for (int i = 0; i < 256; i++) {
        int v = (0x40000 / (i + 0x100) + 1) / 2 - 0x101;
        t.u[i] = (uint16_t)((v > 0 ? v : 0) + 0x101);
    }
    t.u[256] = t.u[255];
    return t;
}
inline constexpr DivTable k_gte_div_table = build_div_table();

// FLAG bits.
constexpr uint32_t k_mac_pos[4] = {1u << 16, 1u << 30, 1u << 29, 1u << 28};
constexpr uint32_t k_mac_neg[4] = {1u << 15, 1u << 27, 1u << 26, 1u << 25};
constexpr uint32_t k_ir_sat[4] = {1u << 12, 1u << 24, 1u << 23, 1u << 22};
constexpr uint32_t k_color_sat[3] = {1u << 21, 1u << 20, 1u << 19};
constexpr uint32_t k_sz_otz_sat = 1u << 18;
constexpr uint32_t k_div_overflow = 1u << 17;
constexpr uint32_t k_sx_sat = 1u << 14;
constexpr uint32_t k_sy_sat = 1u << 13;

struct Fields {
    int shift;  // sf: 12 or 0
    bool lm;    // IR lower bound 0 instead of -0x8000
};

inline Fields fields(uint32_t cmd)
{
    return {(cmd & (1u << 19)) ? 12 : 0, (cmd & (1u << 10)) != 0};
}

// MAC1-3 accumulate in a 44-bit adder: every partial sum is checked and
// wraps to 44 bits before the next term is added.
inline int64_t acc44(GTEState& s, int n, int64_t sum)
{
    // In range (the usual case) one comparison decides: no flag, no wrap.
    if (__builtin_expect((uint64_t)sum + 0x80000000000ull > 0xFFFFFFFFFFFull, 0)) {
        s.FLAG |= sum > 0 ? k_mac_pos[n] : k_mac_neg[n];
        return (int64_t)((uint64_t)sum << 20) >> 20;
    }
    return sum;
}

inline int64_t sum44(GTEState& s, int n, int64_t t, int64_t a, int64_t b, int64_t c)
{
    int64_t v = acc44(s, n, t);
    v = acc44(s, n, v + a);
    v = acc44(s, n, v + b);
    return acc44(s, n, v + c);
}

// MAC0 is checked against 32 bits and stored truncated.
inline int64_t mac0_check(uint32_t& flag, int64_t v)
{
    if (__builtin_expect(v != (int32_t)v, 0))
        flag |= v > 0 ? k_mac_pos[0] : k_mac_neg[0];
    return v;
}

inline int64_t mac0_check(GTEState& s, int64_t v)
{
    return mac0_check(s.FLAG, v);
}

inline int16_t sat_ir(GTEState& s, int n, int64_t v, bool lm)
{
    int64_t lo = lm ? 0 : -0x8000;
    if (v < lo) {
        s.FLAG |= k_ir_sat[n];
        return (int16_t)lo;
    }
    if (v > 0x7FFF) {
        s.FLAG |= k_ir_sat[n];
        return 0x7FFF;
    }
    return (int16_t)v;
}

inline int32_t& mac(GTEState& s, int n)
{
    return n == 1 ? s.MAC1 : n == 2 ? s.MAC2 : s.MAC3;
}

inline int16_t& ir(GTEState& s, int n)
{
    return n == 1 ? s.IR1 : n == 2 ? s.IR2 : s.IR3;
}

// MAC n = value >> sf, IR n = MAC n saturated.
inline void set_mac_ir(GTEState& s, int n, int64_t value, const Fields& f)
{
    int32_t v = (int32_t)(value >> f.shift);
    mac(s, n) = v;
    ir(s, n) = sat_ir(s, n, v, f.lm);
}

inline void finish(GTEState& s)
{
    if (s.FLAG & GTE_FLAG_SUMMARY)
        s.FLAG |= GTE_FLAG_ERROR;
}

inline void begin(GTEState& s)
{
    s.FLAG = 0;
}

inline int64_t mul(int32_t a, int32_t b)
{
    return (int64_t)a * b;
}

// Unsigned Newton-Raphson: a table seed refined once, never a host divide,
// so results match the console bit for bit.
GTE_HOT uint32_t gte_divide_i(uint32_t& flag, uint32_t h, uint32_t sz3)
{
    if (!(h < sz3 * 2)) {
        flag |= k_div_overflow;
        return 0x1FFFF;
    }
    int z = __builtin_clz(sz3) ^ 16;  // sz3 is 16 bits and not 0: clz - 16
    uint64_t n = (uint64_t)h << z;
    uint64_t d = (uint64_t)sz3 << z;
    uint64_t u = k_gte_div_table.u[(d - 0x7FC0) >> 7];
    d = (0x2000080u - d * u) >> 8;
    d = (0x80u + d * u) >> 8;
    uint64_t q = (n * d + 0x8000u) >> 16;
    // With h below twice sz3 (both 16 bits) q is at most 0x20000, so the
    // clamp to 0x1FFFF is one subtraction.
    return (uint32_t)(q - (q >> 17));
}

// ---- one vertex of a projection, stage by stage --------------------------------

// From the three camera sums: MAC1-3 and IR1-3, the SZ FIFO's push and the
// new SZ3.
GTE_HOT void project_depth(GTEState& s, const int64_t sum[3], const Fields& f)
{
    set_mac_ir(s, 1, sum[0], f);
    set_mac_ir(s, 2, sum[1], f);
    // IR3 saturates like the others, but its flag follows the unshifted
    // depth (sum >> 12) whatever sf is.
    int32_t m3 = (int32_t)(sum[2] >> f.shift);
    s.MAC3 = m3;
    int32_t lo = f.lm ? 0 : -0x8000;
    s.IR3 = (int16_t)(m3 < lo ? lo : m3 > 0x7FFF ? 0x7FFF : m3);
    int64_t z = sum[2] >> 12;
    if (z < -0x8000 || z > 0x7FFF)
        s.FLAG |= k_ir_sat[3];

    s.SZ0 = s.SZ1;
    s.SZ1 = s.SZ2;
    s.SZ2 = s.SZ3;
    if (z < 0) {
        s.SZ3 = 0;
        s.FLAG |= k_sz_otz_sat;
    } else if (z > 0xFFFF) {
        s.SZ3 = 0xFFFF;
        s.FLAG |= k_sz_otz_sat;
    } else {
        s.SZ3 = (uint16_t)z;
    }
}

// From the screen numerators (16.16): their MAC0 checks, SX and SY clamped
// with their flags, and the SXY FIFO's push.
GTE_HOT void project_screen_store(GTEState& s, int64_t x, int64_t y)
{
    x = mac0_check(s, x) >> 16;
    y = mac0_check(s, y) >> 16;
    int32_t sx = (int32_t)x, sy = (int32_t)y;
    if (x < -0x400 || x > 0x3FF) {
        sx = x < 0 ? -0x400 : 0x3FF;
        s.FLAG |= k_sx_sat;
    }
    if (y < -0x400 || y > 0x3FF) {
        sy = y < 0 ? -0x400 : 0x3FF;
        s.FLAG |= k_sy_sat;
    }
    s.SXY0 = s.SXY1;
    s.SXY1 = s.SXY2;
    s.SXY2 = s.SXYP = ((uint32_t)(uint16_t)sy << 16) | (uint16_t)sx;
}

// The last vertex's depth cue from its division's result.
GTE_HOT void project_depth_cue(GTEState& s, int64_t q)
{
    int64_t m0 = mac0_check(s, (int64_t)s.DQB + s.DQA * q);
    s.MAC0 = (int32_t)m0;
    int64_t i0 = m0 >> 12;
    if (i0 < 0 || i0 > 0x1000) {
        s.IR0 = i0 < 0 ? 0 : 0x1000;
        s.FLAG |= k_ir_sat[0];
    } else {
        s.IR0 = (int16_t)i0;
    }
}

// MVMVA's fourth matrix (mx = 3 selects none): the mix of registers the
// console reads.
inline void mvmva_garbage_matrix(const GTEState& s, int16_t m[3][3])
{
    const int16_t r16 = (int16_t)((s.RGBC & 0xFFu) << 4);
    m[0][0] = (int16_t)-r16;
    m[0][1] = r16;
    m[0][2] = s.IR0;
    m[1][0] = m[1][1] = m[1][2] = s.RT[0][2];
    m[2][0] = m[2][1] = m[2][2] = s.RT[1][1];
}

}  // namespace Kestravin::GTE::detail
