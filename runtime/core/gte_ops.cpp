// GTE command arithmetic on a GTEState: the console's fixed-point
// rules, its FLAG bits and the reciprocal-table perspective division.
#include <cstdint>

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

#include "runtime/core/gte_fixed.h"

namespace Kestravin::GTE {
using namespace detail;
namespace {

inline uint32_t color_byte(GTEState& s, int i, int32_t v)
{
    v >>= 4;
    if (v < 0) {
        s.FLAG |= k_color_sat[i];
        return 0;
    }
    if (v > 0xFF) {
        s.FLAG |= k_color_sat[i];
        return 0xFF;
    }
    return (uint32_t)v;
}

// The colour FIFO takes MAC1-3 / 16 with the CODE byte of RGBC.
inline void push_color(GTEState& s)
{
    uint32_t c = color_byte(s, 0, s.MAC1) | (color_byte(s, 1, s.MAC2) << 8) |
                 (color_byte(s, 2, s.MAC3) << 16) | (s.RGBC & 0xFF000000u);
    s.RGB0 = s.RGB1;
    s.RGB1 = s.RGB2;
    s.RGB2 = c;
}

// Matrix times vector plus translation << 12, row by row through the adder.
// Unchecked: the caller knows no partial sum can leave 44 bits (see
// fits_unchecked), so the adder's checks would find nothing.
template <bool Checked = true>
inline __attribute__((always_inline)) void mat_vec(GTEState& s, const int16_t m[3][3], const int32_t t[3],
                                                   int32_t x, int32_t y, int32_t z, int64_t out[3])
{
    if (!Checked) {
        #pragma GCC unroll 3
        for (int r = 0; r < 3; r++)
            out[r] = ((int64_t)t[r] << 12) + mul(m[r][0], x) + mul(m[r][1], y) + mul(m[r][2], z);
        return;
    }
    out[0] = sum44(s, 1, (int64_t)t[0] << 12, mul(m[0][0], x), mul(m[0][1], y), mul(m[0][2], z));
    out[1] = sum44(s, 2, (int64_t)t[1] << 12, mul(m[1][0], x), mul(m[1][1], y), mul(m[1][2], z));
    out[2] = sum44(s, 3, (int64_t)t[2] << 12, mul(m[2][0], x), mul(m[2][1], y), mul(m[2][2], z));
}

// A product of two 16-bit values is at most 2^30 in size, so with |t| below
// 2^30 every partial sum of t << 12 and three of them stays inside 44 bits.
inline bool fits_unchecked(int32_t a, int32_t b, int32_t c)
{
    return (((uint32_t)a + 0x40000000u) | ((uint32_t)b + 0x40000000u) | ((uint32_t)c + 0x40000000u)) < 0x80000000u;
}

inline uint32_t color_r(uint32_t rgb) { return rgb & 0xFFu; }
inline uint32_t color_g(uint32_t rgb) { return (rgb >> 8) & 0xFFu; }
inline uint32_t color_b(uint32_t rgb) { return (rgb >> 16) & 0xFFu; }

void depth_cue_rgb_shift16(GTEState& s, uint32_t rgb, uint32_t cmd)
{
    depth_cue_from_mac(s, (int64_t)color_r(rgb) << 16, (int64_t)color_g(rgb) << 16,
                       (int64_t)color_b(rgb) << 16, cmd);
}

// (R*IR1, G*IR2, B*IR3) << 4: the surface colour times the light.
void color_times_ir(GTEState& s, int64_t out[3])
{
    out[0] = mul((int32_t)color_r(s.RGBC), s.IR1) << 4;
    out[1] = mul((int32_t)color_g(s.RGBC), s.IR2) << 4;
    out[2] = mul((int32_t)color_b(s.RGBC), s.IR3) << 4;
}

}  // namespace

uint8_t gte_div_table_entry(uint32_t i)
{
    return i < 257 ? (uint8_t)(k_gte_div_table.u[i] - 0x101u) : 0;
}

uint32_t gte_divide(GTEState& s, uint32_t h, uint32_t sz3) { return gte_divide_i(s.FLAG, h, sz3); }

static GTE_HOT void gte_store_mac_ir_i(GTEState& s, int n, int64_t value, uint32_t cmd)
{
    set_mac_ir(s, n, acc44(s, n, value), fields(cmd));
}

// Three products of 16-bit values sum to at most 3 * 2^30 in size: the
// adder never flags or wraps them.
static GTE_HOT void light_transform_i(GTEState& s, const Vec3& v, uint32_t cmd)
{
    Fields f = fields(cmd);
    #pragma GCC unroll 3
    for (int r = 0; r < 3; r++)
        set_mac_ir(s, r + 1, mul(s.L[r][0], v.x) + mul(s.L[r][1], v.y) + mul(s.L[r][2], v.z), f);
}

template <bool Checked = true>
static GTE_HOT void light_color_i(GTEState& s, uint32_t cmd)
{
    Fields f = fields(cmd);
    const int32_t bk[3] = {s.RBK, s.GBK, s.BBK};
    int64_t m[3];
    mat_vec<Checked>(s, s.LC, bk, s.IR1, s.IR2, s.IR3, m);
    #pragma GCC unroll 3
    for (int n = 1; n <= 3; n++)
        set_mac_ir(s, n, m[n - 1], f);
}

static GTE_HOT void color_output_i(GTEState& s, uint32_t cmd)
{
    Fields f = fields(cmd);
    int64_t m[3];
    color_times_ir(s, m);
    #pragma GCC unroll 3
    for (int n = 1; n <= 3; n++)
        set_mac_ir(s, n, m[n - 1], f);
    push_color(s);
}

// Interpolates (a, b, c) towards the far colour by IR0. The first stage goes
// through the 44-bit adder and saturates IR without lm. Unchecked: FC is
// below 2^30 in size and every caller's input below 2^28, so the adder's
// checks would find nothing.
template <bool Checked = true>
static GTE_HOT void depth_cue_from_mac_i(GTEState& s, int64_t a, int64_t b, int64_t c, uint32_t cmd)
{
    Fields f = fields(cmd);
    const int64_t in[3] = {a, b, c};
    const int32_t fc[3] = {s.RFC, s.GFC, s.BFC};
    #pragma GCC unroll 3
    for (int n = 1; n <= 3; n++) {
        int64_t t = (int64_t)fc[n - 1] << 12;
        if (Checked)
            t = acc44(s, n, acc44(s, n, t) - in[n - 1]);
        else
            t -= in[n - 1];
        ir(s, n) = sat_ir(s, n, (int32_t)(t >> f.shift), false);
    }
    #pragma GCC unroll 3
    for (int n = 1; n <= 3; n++)
        set_mac_ir(s, n, in[n - 1] + mul(ir(s, n), s.IR0), f);
}

namespace {
// One projection through the checked adder (project_unchecked below is the
// usual form).
inline __attribute__((always_inline)) void rtps_vertex(GTEState& s, const Vec3& v, bool last, uint32_t cmd)
{
    Fields f = fields(cmd);
    const int32_t tr[3] = {s.TRX, s.TRY, s.TRZ};
    int64_t sum[3];
    mat_vec(s, s.RT, tr, v.x, v.y, v.z, sum);
    project_depth(s, sum, f);
    int64_t q = gte_divide_i(s.FLAG, s.H, s.SZ3);
    project_screen_store(s, (int64_t)s.OFX + s.IR1 * q, (int64_t)s.OFY + s.IR2 * q);
    if (last)
        project_depth_cue(s, q);
}

}  // namespace

void gte_rtps_internal(GTEState& s, const Vec3& v, bool last, uint32_t cmd)
{
    rtps_vertex(s, v, last, cmd);
}

namespace {
// The projection of N vertices (1 or 3) when TR is below 2^30 in size, so
// no partial sum can leave 44 bits: each vertex computed in locals, the
// FIFOs, the last vertex's MAC and IR and FLAG written once at the end.
template <int N>
GTE_HOT void project_unchecked(GTEState& s, uint32_t cmd)
{
    const Fields f = fields(cmd);
    const int32_t lo = f.lm ? 0 : -0x8000;
    const int32_t tr[3] = {s.TRX, s.TRY, s.TRZ};
    uint32_t flag = 0;
    uint16_t sz[N];
    uint32_t sxy[N];
    int32_t mac[3] = {0, 0, 0};
    int32_t irv[3] = {0, 0, 0};
    int64_t q = 0;
    #pragma GCC unroll 3
    for (int i = 0; i < N; i++) {
        const Vec3& v = s.V[i];
        int64_t sum[3];
        mat_vec<false>(s, s.RT, tr, v.x, v.y, v.z, sum);
        #pragma GCC unroll 2
        for (int r = 0; r < 2; r++) {
            const int32_t m = (int32_t)(sum[r] >> f.shift);
            mac[r] = m;
            if (m < lo) {
                irv[r] = lo;
                flag |= k_ir_sat[r + 1];
            } else if (m > 0x7FFF) {
                irv[r] = 0x7FFF;
                flag |= k_ir_sat[r + 1];
            } else {
                irv[r] = m;
            }
        }
        // IR3 saturates like the others, but its flag follows the unshifted
        // depth (sum >> 12) whatever sf is.
        const int32_t m3 = (int32_t)(sum[2] >> f.shift);
        mac[2] = m3;
        irv[2] = m3 < lo ? lo : m3 > 0x7FFF ? 0x7FFF : m3;
        const int64_t z = sum[2] >> 12;
        if (z < -0x8000 || z > 0x7FFF)
            flag |= k_ir_sat[3];
        uint32_t zs;
        if (z < 0) {
            zs = 0;
            flag |= k_sz_otz_sat;
        } else if (z > 0xFFFF) {
            zs = 0xFFFF;
            flag |= k_sz_otz_sat;
        } else {
            zs = (uint32_t)z;
        }
        sz[i] = (uint16_t)zs;

        q = gte_divide_i(flag, s.H, zs);
        const int64_t x = mac0_check(flag, (int64_t)s.OFX + irv[0] * q) >> 16;
        const int64_t y = mac0_check(flag, (int64_t)s.OFY + irv[1] * q) >> 16;
        int32_t sx = (int32_t)x, sy = (int32_t)y;
        // One test for the usual case, both on the screen.
        if (__builtin_expect(((uint64_t)(x + 0x400) | (uint64_t)(y + 0x400)) > 0x7FF, 0)) {
            if (x < -0x400 || x > 0x3FF) {
                sx = x < 0 ? -0x400 : 0x3FF;
                flag |= k_sx_sat;
            }
            if (y < -0x400 || y > 0x3FF) {
                sy = y < 0 ? -0x400 : 0x3FF;
                flag |= k_sy_sat;
            }
        }
        sxy[i] = ((uint32_t)(uint16_t)sy << 16) | (uint16_t)sx;
    }

    const int64_t m0 = mac0_check(flag, (int64_t)s.DQB + s.DQA * q);
    s.MAC0 = (int32_t)m0;
    const int64_t i0 = m0 >> 12;
    if (i0 < 0 || i0 > 0x1000) {
        s.IR0 = i0 < 0 ? 0 : 0x1000;
        flag |= k_ir_sat[0];
    } else {
        s.IR0 = (int16_t)i0;
    }
    s.MAC1 = mac[0];
    s.MAC2 = mac[1];
    s.MAC3 = mac[2];
    s.IR1 = (int16_t)irv[0];
    s.IR2 = (int16_t)irv[1];
    s.IR3 = (int16_t)irv[2];
    if constexpr (N == 3) {
        s.SZ0 = s.SZ3;
        s.SZ1 = sz[0];
        s.SZ2 = sz[1];
        s.SXY0 = sxy[0];
        s.SXY1 = sxy[1];
    } else {
        s.SZ0 = s.SZ1;
        s.SZ1 = s.SZ2;
        s.SZ2 = s.SZ3;
        s.SXY0 = s.SXY1;
        s.SXY1 = s.SXY2;
    }
    s.SZ3 = sz[N - 1];
    s.SXY2 = s.SXYP = sxy[N - 1];
    s.FLAG = flag & GTE_FLAG_SUMMARY ? flag | GTE_FLAG_ERROR : flag;
}
}  // namespace

namespace {
// IRGB and ORGB from IR1-IR3 (16-bit values): each as 5 bits, IR >> 7
// clamped to 0..31.
inline uint32_t irgb_of_ir(int32_t r, int32_t g, int32_t b)
{
#if defined(__SSE2__)
    __m128i v = _mm_insert_epi16(_mm_insert_epi16(_mm_cvtsi32_si128(r), g, 1), b, 2);
    v = _mm_min_epi16(_mm_max_epi16(_mm_srai_epi16(v, 7), _mm_setzero_si128()), _mm_set1_epi16(31));
    // (r + 32 g, 1024 b) in the low two lanes.
    v = _mm_madd_epi16(v, _mm_setr_epi16(1, 32, 1024, 0, 0, 0, 0, 0));
    return (uint32_t)_mm_cvtsi128_si32(_mm_add_epi32(v, _mm_shuffle_epi32(v, 1)));
#else
    const int32_t c[3] = {r >> 7, g >> 7, b >> 7};
    uint32_t out = 0;
    for (int i = 0; i < 3; i++)
        out |= (uint32_t)(c[i] < 0 ? 0 : c[i] > 31 ? 31 : c[i]) << (5 * i);
    return out;
#endif
}

// The words a projection writes, in canonical form: IR0-IR3 sign-extended,
// SZ0-SZ3 zero-extended, SXYP = SXY2, and the IRGB/ORGB view of IR1-IR3.
void projection_words_canonical(GTEState& s)
{
    uint32_t* const w = reinterpret_cast<uint32_t*>(&s);
    w[8] = (uint32_t)(int32_t)s.IR0;
    w[9] = (uint32_t)(int32_t)s.IR1;
    w[10] = (uint32_t)(int32_t)s.IR2;
    w[11] = (uint32_t)(int32_t)s.IR3;
    w[15] = w[14];
    for (int i = 16; i < 20; i++)
        w[i] &= 0xFFFFu;
    w[28] = w[29] = irgb_of_ir(s.IR1, s.IR2, s.IR3);
}
}  // namespace

// The usual projection: sf set and TR below 2^30 in size. MAC n is then
// TR n + (products >> 12), which fits 32 bits, and MAC3 is the depth.
namespace {
// IR n inside its limits: (uint32_t)MAC n - lo <= span.
template <bool LM>
constexpr uint32_t k_ir_lo = LM ? 0u : 0xFFFF8000u;
template <bool LM>
constexpr uint32_t k_ir_span = 0x7FFFu - k_ir_lo<LM>;

// One vertex's screen word, from IR1, IR2 and the division's result.
GTE_HOT uint32_t project_screen_of(uint32_t& flag, const GTEState& s, int32_t ir1, int32_t ir2, int64_t q)
{
    const int64_t x = (int64_t)s.OFX + ir1 * q;
    const int64_t y = (int64_t)s.OFY + ir2 * q;
    // Both on the screen (x >> 16 and y >> 16 within -0x400..0x3FF), the
    // usual case, also means both fit MAC0's 32 bits.
    if (__builtin_expect(((uint64_t)(x + 0x4000000) | (uint64_t)(y + 0x4000000)) < 0x8000000, 1))
        return ((uint32_t)x >> 16) | ((uint32_t)y & 0xFFFF0000u);
    mac0_check(flag, x);
    mac0_check(flag, y);
    const int64_t sx = x >> 16, sy = y >> 16;
    if (sx < -0x400 || sx > 0x3FF)
        flag |= k_sx_sat;
    if (sy < -0x400 || sy > 0x3FF)
        flag |= k_sy_sat;
    return (uint32_t)(uint16_t)(sx < -0x400 ? -0x400 : sx > 0x3FF ? 0x3FF : sx) |
           ((uint32_t)(sy < -0x400 ? -0x400 : sy > 0x3FF ? 0x3FF : sy) << 16);
}

// The same with the division, from IR1, IR2 and the depth.
GTE_HOT uint32_t project_screen(uint32_t& flag, const GTEState& s, int32_t ir1, int32_t ir2, uint32_t zs,
                                int64_t& q)
{
    q = gte_divide_i(flag, s.H, zs);
    return project_screen_of(flag, s, ir1, ir2, q);
}

// After the last vertex: the depth cue from its division, the last MAC and
// IR values, IRGB/ORGB and FLAG, and the words read that have a canonical
// form of their own (RT33, DQA).
GTE_HOT void project_close(GTEState& s, uint32_t flag, int64_t q, int32_t mac1, int32_t mac2, int32_t mac3,
                           int32_t ir1, int32_t ir2, int32_t ir3)
{
    uint32_t* const w = reinterpret_cast<uint32_t*>(&s);
    const int32_t dqa = s.DQA;
    w[32 + 27] = (uint32_t)dqa;
    w[32 + 4] = (uint32_t)(int32_t)s.RT[2][2];
    const int64_t m0 = mac0_check(flag, (int64_t)s.DQB + dqa * q);
    const int64_t i0 = m0 >> 12;
    int32_t ir0 = (int32_t)i0;
    if (i0 < 0 || i0 > 0x1000) {
        ir0 = i0 < 0 ? 0 : 0x1000;
        flag |= k_ir_sat[0];
    }
    w[8] = (uint32_t)ir0;
    w[9] = (uint32_t)ir1;
    w[10] = (uint32_t)ir2;
    w[11] = (uint32_t)ir3;
    w[24] = (uint32_t)m0;
    w[25] = (uint32_t)mac1;
    w[26] = (uint32_t)mac2;
    w[27] = (uint32_t)mac3;
    w[28] = w[29] = irgb_of_ir(ir1, ir2, ir3);
    s.FLAG = flag & GTE_FLAG_SUMMARY ? flag | GTE_FLAG_ERROR : flag;
}

// Vertex by vertex, the products in scalar registers. Each vertex's screen
// word and depth go to their FIFO words at once, so the matrix is read
// again from the file instead of being held in spilled registers (the
// command reads no word it writes). Every word it writes is in canonical
// form.
template <int N, bool LM>
GTE_HOT void project_usual_scalar(GTEState& s)
{
    uint32_t* const w = reinterpret_cast<uint32_t*>(&s);
    constexpr uint32_t lo = k_ir_lo<LM>, span = k_ir_span<LM>;
    uint32_t flag = 0;
    int32_t mac1 = 0, mac2 = 0, mac3 = 0, ir1 = 0, ir2 = 0, ir3 = 0;
    int64_t q = 0;
    uint32_t sxy = 0;
    const uint32_t old_sz[3] = {s.SZ1, s.SZ2, s.SZ3};
    const uint32_t old_sxy[2] = {s.SXY1, s.SXY2};
    #pragma GCC unroll 3
    for (int i = 0; i < N; i++) {
        const int64_t vx = s.V[i].x, vy = s.V[i].y, vz = s.V[i].z;
        w[1 + 2 * i] = (uint32_t)vz;
        mac1 = (int32_t)((s.RT[0][0] * vx + s.RT[0][1] * vy + s.RT[0][2] * vz) >> 12) + s.TRX;
        mac2 = (int32_t)((s.RT[1][0] * vx + s.RT[1][1] * vy + s.RT[1][2] * vz) >> 12) + s.TRY;
        mac3 = (int32_t)((s.RT[2][0] * vx + s.RT[2][1] * vy + s.RT[2][2] * vz) >> 12) + s.TRZ;
        uint32_t zs;
        // The usual case in one test: IR1 and IR2 inside their limits and
        // the depth inside both IR3's and SZ3's, so nothing saturates.
        // With lm the depth's limits are IR3's (both 0..0x7FFF).
        const bool usual = LM ? ((uint32_t)mac1 | (uint32_t)mac2 | (uint32_t)mac3) <= 0x7FFFu
                              : (((uint32_t)mac1 - lo) | ((uint32_t)mac2 - lo)) <= span && (uint32_t)mac3 <= 0x7FFFu;
        if (__builtin_expect(usual, 1)) {
            ir1 = mac1;
            ir2 = mac2;
            ir3 = mac3;
            zs = (uint32_t)mac3;
        } else {
            const int32_t l = (int32_t)lo;
            ir1 = mac1 < l ? l : mac1 > 0x7FFF ? 0x7FFF : mac1;
            ir2 = mac2 < l ? l : mac2 > 0x7FFF ? 0x7FFF : mac2;
            ir3 = mac3 < l ? l : mac3 > 0x7FFF ? 0x7FFF : mac3;
            if (ir1 != mac1)
                flag |= k_ir_sat[1];
            if (ir2 != mac2)
                flag |= k_ir_sat[2];
            // IR3's flag follows the depth, which sf does not shift.
            if (mac3 < -0x8000 || mac3 > 0x7FFF)
                flag |= k_ir_sat[3];
            zs = mac3 < 0 ? 0u : mac3 > 0xFFFF ? 0xFFFFu : (uint32_t)mac3;
            if (zs != (uint32_t)mac3)
                flag |= k_sz_otz_sat;
        }
        sxy = project_screen(flag, s, ir1, ir2, zs, q);
        // The FIFOs: SZ0-SZ3 are words 16-19, SXY0-SXY2 and SXYP 12-15.
        if constexpr (N == 3) {
            if (i == 0)
                w[16] = old_sz[2];
            w[17 + i] = zs;
            w[12 + i] = sxy;
        } else {
            w[16] = old_sz[0];
            w[17] = old_sz[1];
            w[18] = old_sz[2];
            w[19] = zs;
            w[12] = old_sxy[0];
            w[13] = old_sxy[1];
            w[14] = sxy;
        }
        // The next vertex reads the matrix from the file again: keeping it
        // in registers across a vertex only spills it.
        asm volatile("" ::: "memory");
    }
    w[15] = sxy;
    project_close(s, flag, q, mac1, mac2, mac3, ir1, ir2, ir3);
}

#if defined(__SSE2__)
// The three vertices' products at once, lane i of each vector for vertex i;
// false, having written nothing, when a vertex would saturate or the
// matrix has a row the lanes cannot take. A row's first two products are
// one pmaddwd of the vertices' (VX, VY) words with the row's pair: their
// sum fits 32 bits unless all four are -0x8000 (2^31), so a row whose pair
// is (-0x8000, -0x8000) goes to the scalar form. The third product is a
// second pmaddwd, and the 44-bit sum >> 12 comes from the two parts as
// (p >> 12) + ((t + (p & 0xFFF)) >> 12), where t + 0xFFF still fits.
template <bool LM>
GTE_HOT bool project3_lanes(GTEState& s)
{
    uint32_t* const w = reinterpret_cast<uint32_t*>(&s);
    const uint32_t* const c = w + 32;
    const __m128 a = _mm_castsi128_ps(_mm_loadu_si128(reinterpret_cast<const __m128i*>(w)));
    const __m128 b = _mm_castsi128_ps(_mm_loadu_si128(reinterpret_cast<const __m128i*>(w + 4)));
    const __m128i vxy = _mm_castps_si128(_mm_shuffle_ps(a, b, _MM_SHUFFLE(2, 0, 2, 0)));
    // VZ in the low halves; the high halves meet zeros.
    const __m128i vz = _mm_castps_si128(_mm_shuffle_ps(a, b, _MM_SHUFFLE(3, 1, 3, 1)));
    uint32_t rt21_22;
    __builtin_memcpy(&rt21_22, reinterpret_cast<const char*>(c) + 6, 4);
    const __m128i pairs = _mm_unpacklo_epi64(_mm_unpacklo_epi32(_mm_cvtsi32_si128((int)c[0]), _mm_cvtsi32_si128((int)rt21_22)),
                                             _mm_cvtsi32_si128((int)c[3]));
    const __m128i tr = _mm_loadu_si128(reinterpret_cast<const __m128i*>(c + 5));
    const __m128i low12 = _mm_set1_epi32(0xFFF);
    const auto row = [&](__m128i pair, uint32_t third, __m128i t) {
        const __m128i p = _mm_madd_epi16(vxy, pair);
        const __m128i u = _mm_madd_epi16(vz, _mm_set1_epi32((int)third));
        return _mm_add_epi32(_mm_add_epi32(_mm_srai_epi32(p, 12), t),
                             _mm_srai_epi32(_mm_add_epi32(u, _mm_and_si128(p, low12)), 12));
    };
    const __m128i mac1 = row(_mm_shuffle_epi32(pairs, 0x00), c[1] & 0xFFFFu, _mm_shuffle_epi32(tr, 0x00));
    const __m128i mac2 = row(_mm_shuffle_epi32(pairs, 0x55), c[2] >> 16, _mm_shuffle_epi32(tr, 0x55));
    const __m128i mac3 = row(_mm_shuffle_epi32(pairs, 0xAA), c[4] & 0xFFFFu, _mm_shuffle_epi32(tr, 0xAA));
    // Lanes 0-2 zero when nothing saturates (as in the scalar form's test).
    __m128i bad = _mm_cmpeq_epi32(pairs, _mm_set1_epi32((int)0x80008000u));
    if (LM) {
        bad = _mm_or_si128(bad, _mm_srli_epi32(_mm_or_si128(_mm_or_si128(mac1, mac2), mac3), 15));
    } else {
        const __m128i half = _mm_set1_epi32(0x8000);
        bad = _mm_or_si128(bad, _mm_srli_epi32(_mm_or_si128(_mm_add_epi32(mac1, half), _mm_add_epi32(mac2, half)), 16));
        bad = _mm_or_si128(bad, _mm_srli_epi32(mac3, 15));
    }
    // And no division overflows: H < 2 * SZ3 (then SZ3 is at least 1).
    bad = _mm_or_si128(bad, _mm_cmpgt_epi32(_mm_set1_epi32((int)s.H + 1), _mm_add_epi32(mac3, mac3)));
    if (__builtin_expect((_mm_movemask_ps(_mm_castsi128_ps(_mm_cmpeq_epi32(bad, _mm_setzero_si128()))) & 7) != 7, 0))
        return false;

    // The three divisions, step for step as gte_divide_i. The depth's
    // float form gives the normalizing shift z: its mantissa under the
    // exponent of 2^15 is SZ3 << z, and 2^z times H is H << z (all exact).
    const __m128i fz = _mm_castps_si128(_mm_cvtepi32_ps(mac3));
    const __m128i expo = _mm_and_si128(fz, _mm_set1_epi32(0x7F800000));
    const __m128i d = _mm_cvttps_epi32(
        _mm_castsi128_ps(_mm_or_si128(_mm_and_si128(fz, _mm_set1_epi32(0x007FFFFF)), _mm_set1_epi32(0x47000000))));
    const __m128 pow2z = _mm_castsi128_ps(_mm_sub_epi32(_mm_set1_epi32((int)0x86800000u), expo));
    const __m128i n = _mm_cvttps_epi32(_mm_mul_ps(_mm_cvtepi32_ps(_mm_set1_epi32((int)s.H)), pow2z));
    const __m128i idx = _mm_srli_epi32(_mm_sub_epi32(d, _mm_set1_epi32(0x7FC0)), 7);
    const uint16_t* const table = k_gte_div_table.u;
    __m128i u = _mm_cvtsi32_si128(table[_mm_extract_epi16(idx, 0)]);
    u = _mm_insert_epi16(u, table[_mm_extract_epi16(idx, 2)], 2);
    u = _mm_insert_epi16(u, table[_mm_extract_epi16(idx, 4)], 4);
    // d * u and d1 * u in the signed multiply-add: d as d - 0x10000 and d1
    // as d1 - 0x10000 (-255..188), the 0x10000 * u added back.
    const __m128i u_hi = _mm_slli_epi32(u, 16);
    const __m128i du = _mm_add_epi32(_mm_madd_epi16(d, u), u_hi);
    const __m128i d1 = _mm_srli_epi32(_mm_sub_epi32(_mm_set1_epi32(0x2000080), du), 8);
    const __m128i d1u = _mm_add_epi32(_mm_madd_epi16(_mm_sub_epi32(d1, _mm_set1_epi32(0x10000)), u), u_hi);
    const __m128i d2 = _mm_srli_epi32(_mm_add_epi32(d1u, _mm_set1_epi32(0x80)), 8);
    // n * d2 needs 35 bits: two lanes at a time.
    const __m128i round = _mm_set1_epi64x(0x8000);
    const __m128i q02 = _mm_srli_epi64(_mm_add_epi64(_mm_mul_epu32(n, d2), round), 16);
    const __m128i q13 = _mm_srli_epi64(_mm_add_epi64(_mm_mul_epu32(_mm_srli_epi64(n, 32), _mm_srli_epi64(d2, 32)), round), 16);
    __m128i qv = _mm_or_si128(q02, _mm_slli_epi64(q13, 32));
    qv = _mm_sub_epi32(qv, _mm_srli_epi32(qv, 17));

    alignas(16) int32_t m[4][4];
    _mm_store_si128(reinterpret_cast<__m128i*>(m[0]), mac1);
    _mm_store_si128(reinterpret_cast<__m128i*>(m[1]), mac2);
    _mm_store_si128(reinterpret_cast<__m128i*>(m[2]), mac3);
    _mm_store_si128(reinterpret_cast<__m128i*>(m[3]), qv);
    uint32_t flag = 0;
    uint32_t sxy = 0;
    w[16] = s.SZ3;
    #pragma GCC unroll 3
    for (int i = 0; i < 3; i++) {
        w[1 + 2 * i] = (uint32_t)(int32_t)s.V[i].z;
        sxy = project_screen_of(flag, s, m[0][i], m[1][i], m[3][i]);
        w[17 + i] = (uint32_t)m[2][i];
        w[12 + i] = sxy;
    }
    w[15] = sxy;
    project_close(s, flag, m[3][2], m[0][2], m[1][2], m[2][2], m[0][2], m[1][2], m[2][2]);
    return true;
}

template <bool LM>
__attribute__((noinline, optimize("no-tree-slp-vectorize"))) void project3_scalar(GTEState& s)
{
    project_usual_scalar<3, LM>(s);
}
#endif
}  // namespace

template <int N, bool LM>
__attribute__((noinline, optimize("no-tree-slp-vectorize"))) void gte_project_usual(GTEState& s)
{
#if defined(__SSE2__)
    if constexpr (N == 3) {
        if (__builtin_expect(!project3_lanes<LM>(s), 0))
            project3_scalar<LM>(s);
        return;
    }
#endif
    project_usual_scalar<N, LM>(s);
}
template void gte_project_usual<1, false>(GTEState&);
template void gte_project_usual<1, true>(GTEState&);
template void gte_project_usual<3, false>(GTEState&);
template void gte_project_usual<3, true>(GTEState&);

// The other projections: sf clear, or TR large enough for the adder to
// flag. They leave every word they write in canonical form, as the usual
// one does.
template <int N>
__attribute__((noinline)) void gte_project_general(GTEState& s, uint32_t cmd)
{
    if (fits_unchecked(s.TRX, s.TRY, s.TRZ)) {
        project_unchecked<N>(s, cmd);
    } else {
        begin(s);
        for (int i = 0; i < N; i++)
            rtps_vertex(s, s.V[i], i == N - 1, cmd);
        finish(s);
    }
    projection_words_canonical(s);
}
template void gte_project_general<1>(GTEState&, uint32_t);
template void gte_project_general<3>(GTEState&, uint32_t);

void gte_rtps(GTEState& s, uint32_t cmd) { gte_project<1>(s, cmd); }
void gte_rtpt(GTEState& s, uint32_t cmd) { gte_project<3>(s, cmd); }

void gte_nclip(GTEState& s, uint32_t)
{
    begin(s);
    int64_t x0 = (int16_t)s.SXY0, y0 = (int16_t)(s.SXY0 >> 16);
    int64_t x1 = (int16_t)s.SXY1, y1 = (int16_t)(s.SXY1 >> 16);
    int64_t x2 = (int16_t)s.SXY2, y2 = (int16_t)(s.SXY2 >> 16);
    s.MAC0 = (int32_t)mac0_check(s, x0 * (y1 - y2) + x1 * (y2 - y0) + x2 * (y0 - y1));
    finish(s);
}

static void average_z(GTEState& s, int32_t zsf, int64_t sum)
{
    int64_t m0 = mac0_check(s, (int64_t)zsf * sum);
    s.MAC0 = (int32_t)m0;
    int64_t otz = m0 >> 12;
    if (otz < 0 || otz > 0xFFFF) {
        s.OTZ = otz < 0 ? 0 : 0xFFFF;
        s.FLAG |= k_sz_otz_sat;
    } else {
        s.OTZ = (uint16_t)otz;
    }
}

void gte_avsz3(GTEState& s, uint32_t)
{
    begin(s);
    average_z(s, s.ZSF3, (int64_t)s.SZ1 + s.SZ2 + s.SZ3);
    finish(s);
}

void gte_avsz4(GTEState& s, uint32_t)
{
    begin(s);
    average_z(s, s.ZSF4, (int64_t)s.SZ0 + s.SZ1 + s.SZ2 + s.SZ3);
    finish(s);
}

namespace {
enum class Light { ncs, nccs, ncds };

// One vertex of the normal-colour commands: the light, its colour, then the
// command's own output stage.
template <Light K, bool Checked = true>
GTE_HOT void light_vertex(GTEState& s, const Vec3& v, uint32_t cmd)
{
    light_transform_i(s, v, cmd);
    light_color_i<Checked>(s, cmd);
    if constexpr (K == Light::ncs) {
        // The light colour itself is the output: MAC / 16 into the FIFO.
        push_color(s);
    } else if constexpr (K == Light::nccs) {
        color_output_i(s, cmd);
    } else {
        int64_t m[3];
        color_times_ir(s, m);
        depth_cue_from_mac_i<Checked>(s, m[0], m[1], m[2], cmd);
        push_color(s);
    }
}

// BK and FC below 2^30 in size: no partial sum of the colour stages can
// leave 44 bits (see fits_unchecked).
template <Light K, int N>
void light_command(GTEState& s, uint32_t cmd)
{
    begin(s);
    if (fits_unchecked(s.RBK, s.GBK, s.BBK) && fits_unchecked(s.RFC, s.GFC, s.BFC)) {
        #pragma GCC unroll 3
        for (int i = 0; i < N; i++)
            light_vertex<K, false>(s, s.V[i], cmd);
    } else {
        for (int i = 0; i < N; i++)
            light_vertex<K>(s, s.V[i], cmd);
    }
    finish(s);
}
}  // namespace

void gte_ncs(GTEState& s, uint32_t cmd) { light_command<Light::ncs, 1>(s, cmd); }
void gte_nct(GTEState& s, uint32_t cmd) { light_command<Light::ncs, 3>(s, cmd); }
void gte_nccs(GTEState& s, uint32_t cmd) { light_command<Light::nccs, 1>(s, cmd); }
void gte_ncct(GTEState& s, uint32_t cmd) { light_command<Light::nccs, 3>(s, cmd); }
void gte_ncds(GTEState& s, uint32_t cmd) { light_command<Light::ncds, 1>(s, cmd); }
void gte_ncdt(GTEState& s, uint32_t cmd) { light_command<Light::ncds, 3>(s, cmd); }

void gte_cc(GTEState& s, uint32_t cmd)
{
    begin(s);
    light_color_i(s, cmd);
    color_output_i(s, cmd);
    finish(s);
}

void gte_cdp(GTEState& s, uint32_t cmd)
{
    begin(s);
    light_color_i(s, cmd);
    int64_t m[3];
    color_times_ir(s, m);
    depth_cue_from_mac_i(s, m[0], m[1], m[2], cmd);
    push_color(s);
    finish(s);
}

void gte_dpcs(GTEState& s, uint32_t cmd)
{
    begin(s);
    depth_cue_rgb_shift16(s, s.RGBC, cmd);
    push_color(s);
    finish(s);
}

void gte_dpct(GTEState& s, uint32_t cmd)
{
    begin(s);
    for (int i = 0; i < 3; i++) {
        depth_cue_rgb_shift16(s, s.RGB0, cmd);
        push_color(s);
    }
    finish(s);
}

void gte_dpcl(GTEState& s, uint32_t cmd)
{
    begin(s);
    int64_t m[3];
    color_times_ir(s, m);
    depth_cue_from_mac_i(s, m[0], m[1], m[2], cmd);
    push_color(s);
    finish(s);
}

void gte_intpl(GTEState& s, uint32_t cmd)
{
    begin(s);
    depth_cue_from_mac_i(s, (int64_t)s.IR1 << 12, (int64_t)s.IR2 << 12, (int64_t)s.IR3 << 12, cmd);
    push_color(s);
    finish(s);
}

void gte_mvmva(GTEState& s, uint32_t cmd)
{
    begin(s);
    Fields f = fields(cmd);
    uint32_t mx = (cmd >> 17) & 3u, vi = (cmd >> 15) & 3u, cv = (cmd >> 13) & 3u;

    int16_t garbage[3][3];
    const int16_t(*m)[3];
    switch (mx) {
    case 0: m = s.RT; break;
    case 1: m = s.L; break;
    case 2: m = s.LC; break;
    default:
        mvmva_garbage_matrix(s, garbage);
        m = garbage;
        break;
    }

    int32_t x, y, z;
    if (vi == 3) {
        x = s.IR1;
        y = s.IR2;
        z = s.IR3;
    } else {
        x = s.V[vi].x;
        y = s.V[vi].y;
        z = s.V[vi].z;
    }

    const int32_t tr[3] = {s.TRX, s.TRY, s.TRZ};
    const int32_t bk[3] = {s.RBK, s.GBK, s.BBK};
    const int32_t fc[3] = {s.RFC, s.GFC, s.BFC};
    const int32_t zero[3] = {0, 0, 0};
    const int32_t* t = cv == 0 ? tr : cv == 1 ? bk : cv == 2 ? fc : zero;

    int64_t sum[3];
    if (cv == 2) {
        // The far-colour form loses its first column: FC and M11*Vx only
        // leave their flags, the result is the other two columns.
        for (int r = 0; r < 3; r++) {
            int64_t lost = acc44(s, r + 1, (int64_t)t[r] << 12);
            lost = acc44(s, r + 1, lost + mul(m[r][0], x));
            int64_t shifted = lost >> f.shift;
            if (shifted < -0x8000 || shifted > 0x7FFF)
                s.FLAG |= k_ir_sat[r + 1];
            int64_t v = acc44(s, r + 1, mul(m[r][1], y));
            sum[r] = acc44(s, r + 1, v + mul(m[r][2], z));
        }
    } else {
        mat_vec(s, m, t, x, y, z, sum);
    }
    #pragma GCC unroll 3
    for (int n = 1; n <= 3; n++)
        set_mac_ir(s, n, sum[n - 1], f);
    finish(s);
}

void gte_op(GTEState& s, uint32_t cmd)
{
    begin(s);
    Fields f = fields(cmd);
    int32_t d1 = s.RT[0][0], d2 = s.RT[1][1], d3 = s.RT[2][2];
    int64_t m1 = mul(s.IR3, d2) - mul(s.IR2, d3);
    int64_t m2 = mul(s.IR1, d3) - mul(s.IR3, d1);
    int64_t m3 = mul(s.IR2, d1) - mul(s.IR1, d2);
    set_mac_ir(s, 1, m1, f);
    set_mac_ir(s, 2, m2, f);
    set_mac_ir(s, 3, m3, f);
    finish(s);
}

void gte_sqr(GTEState& s, uint32_t cmd)
{
    begin(s);
    Fields f = fields(cmd);
    int64_t m1 = mul(s.IR1, s.IR1), m2 = mul(s.IR2, s.IR2), m3 = mul(s.IR3, s.IR3);
    set_mac_ir(s, 1, m1, f);
    set_mac_ir(s, 2, m2, f);
    set_mac_ir(s, 3, m3, f);
    finish(s);
}

void gte_gpf(GTEState& s, uint32_t cmd)
{
    begin(s);
    Fields f = fields(cmd);
    int64_t m1 = mul(s.IR1, s.IR0), m2 = mul(s.IR2, s.IR0), m3 = mul(s.IR3, s.IR0);
    set_mac_ir(s, 1, m1, f);
    set_mac_ir(s, 2, m2, f);
    set_mac_ir(s, 3, m3, f);
    push_color(s);
    finish(s);
}

void gte_gpl(GTEState& s, uint32_t cmd)
{
    begin(s);
    Fields f = fields(cmd);
    int64_t m1 = ((int64_t)s.MAC1 << f.shift) + mul(s.IR1, s.IR0);
    int64_t m2 = ((int64_t)s.MAC2 << f.shift) + mul(s.IR2, s.IR0);
    int64_t m3 = ((int64_t)s.MAC3 << f.shift) + mul(s.IR3, s.IR0);
    set_mac_ir(s, 1, m1, f);
    set_mac_ir(s, 2, m2, f);
    set_mac_ir(s, 3, m3, f);
    push_color(s);
    finish(s);
}

// The shared steps for other users; the commands above inline them.
void gte_store_mac_ir(GTEState& s, int n, int64_t value, uint32_t cmd) { gte_store_mac_ir_i(s, n, value, cmd); }
void light_transform(GTEState& s, const Vec3& v, uint32_t cmd) { light_transform_i(s, v, cmd); }
void light_color(GTEState& s, uint32_t cmd) { light_color_i(s, cmd); }
void color_output(GTEState& s, uint32_t cmd) { color_output_i(s, cmd); }
void depth_cue_from_mac(GTEState& s, int64_t a, int64_t b, int64_t c, uint32_t cmd) { depth_cue_from_mac_i(s, a, b, c, cmd); }
void gte_ncs_internal(GTEState& s, const Vec3& v, uint32_t cmd) { light_vertex<Light::ncs>(s, v, cmd); }
void gte_nccs_internal(GTEState& s, const Vec3& v, uint32_t cmd) { light_vertex<Light::nccs>(s, v, cmd); }
void gte_ncds_internal(GTEState& s, const Vec3& v, uint32_t cmd) { light_vertex<Light::ncds>(s, v, cmd); }

}  // namespace Kestravin::GTE
