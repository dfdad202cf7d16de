// The precision tracker's CPU hooks: the shadows follow the guest's own data
// movement. Translated code, the interpreter and native overlay code call
// them right after the instruction's effect (a store after the memory
// write), at thousands of sites, so each begins with the one flag test and
// costs nothing else while tracking is off.
//
// Two levels: moves, loads, stores, bitwise operations, LUI and additions
// of zero are always tracked; arithmetic that changes a value (non-zero
// additions, shifts by 16, HI/LO moves) and every scalar shadow only in CPU
// mode. Anything outside the rules leaves a known-imprecise shadow, which
// consumers read as "use the integer", so precision degrades to the
// console's behaviour and never breaks it. r0 never gets a shadow.
#include <cmath>

#include "enhance/pgxp_shadow.h"
#include "runtime/core/psx_translated.h"

using namespace pgxp;

namespace {

// ---- instruction fields -------------------------------------------------------------------
inline uint32_t op_of(uint32_t w) { return w >> 26; }
inline uint32_t rs_of(uint32_t w) { return (w >> 21) & 31u; }
inline uint32_t rt_of(uint32_t w) { return (w >> 16) & 31u; }
inline uint32_t rd_of(uint32_t w) { return (w >> 11) & 31u; }
inline uint32_t sa_of(uint32_t w) { return (w >> 6) & 31u; }
inline uint32_t funct_of(uint32_t w) { return w & 63u; }
inline int32_t simm_of(uint32_t w) { return static_cast<int16_t>(w & 0xFFFFu); }

// True when bits 15 to 31 are all equal, so the value is a sign-extended halfword: 0xFFFF8000
// passes, 0x00008000 does not.
inline bool is_sext16(uint32_t v) { return v == static_cast<uint32_t>(static_cast<int32_t>(static_cast<int16_t>(v))); }

// 16.16 of an integer half (wrapping as the packed halves do).
inline int32_t fix(int32_t n) { return static_cast<int32_t>(static_cast<uint32_t>(n) << 16); }
inline int32_t lo_half(uint32_t v) { return static_cast<int16_t>(v & 0xFFFFu); }
inline int32_t hi_half(uint32_t v) { return static_cast<int16_t>(v >> 16); }
// The sum is formed in unsigned arithmetic because signed overflow is undefined in C++, while here
// it has to wrap.
inline int32_t add_wrap(int32_t a, int32_t b)
{
    return static_cast<int32_t>(static_cast<uint32_t>(a) + static_cast<uint32_t>(b));
}
inline int32_t sub_wrap(int32_t a, int32_t b)
{
    return static_cast<int32_t>(static_cast<uint32_t>(a) - static_cast<uint32_t>(b));
}

// Whether a shadow's halves still hold the integer's.
inline bool low_matches(const PGXPValue& s, uint32_t n) { return static_cast<int16_t>(s.value) == static_cast<int16_t>(n); }
// The XOR clears every equal bit, so anything below 0x10000 means the top 16 bits agree, whatever
// the low half holds.
inline bool high_matches(const PGXPValue& s, uint32_t n) { return (s.value ^ n) < 0x10000u; }

// A stored z of 0 counts as no depth even with the flag set.
inline bool carries_z(const PGXPValue& s) { return current(s) && (s.flags & PGXP_Z) && s.z != 0; }
// Current with both halves precise and the value it was made for.
inline bool complete(const PGXPValue& s, uint32_t n)
{
    // Stricter than low_matches and high_matches: the whole word must be unchanged, which is what
    // passing depth on requires.
    return current(s) && (s.flags & (PGXP_X | PGXP_Y)) == (PGXP_X | PGXP_Y) && s.value == n;
}

// Only the generation is cleared. The old value and integer stay behind, so readers must test
// current() before using them.
inline void drop(PGXPScalar& s) { s.generation = 0; }
inline void set_scalar(PGXPScalar& s, double value, uint32_t integer)
{
    s.value = value;
    // The integer is kept beside the precise value so a later reader can reject the scalar if the
    // register no longer holds that integer.
    s.integer = integer;
    s.generation = s_gen;
}

// A copy of src validated against n when current, else known-imprecise.
inline void copy_or_imprecise(PGXPValue& dst, const PGXPValue& src, uint32_t n)
{
    if (current(src)) {
        dst = src;
        validate(dst, n);
    } else {
        set_imprecise(dst, n);
    }
}

// The precise scalar of register r holding v: its scalar shadow, or the
// precise x of a 16-bit value whose high half is exactly the extension.
bool gpr_scalar(uint32_t r, uint32_t v, double* out)
{
    // Callers rely on r0 failing here and put the integer zero in its place.
    if (r == 0)
        return false;
    const PGXPScalar& s = s_gpr_s[r];
    if (current(s) && s.integer == v) {
        *out = s.value;
        return true;
    }
    const PGXPValue& p = s_gpr[r];
    // x holds the low half as a signed number, so a zero-extended value with bit 15 set needs
    // 65536 added back. For v = 0x8000, x stands for -32768 and the result is 32768; for v =
    // 0xFFFF8000 it stays -32768.
    const bool zext = v <= 0xFFFFu;
    // The packed shadow can stand in for a scalar only if the high half is pure extension. A y
    // with a fraction, or one differing from v's high half, means the word holds two separate
    // coordinates.
    if (!current(p) || p.value != v || (p.flags & (PGXP_X | PGXP_Y)) != (PGXP_X | PGXP_Y) || (!zext && !is_sext16(v)) ||
        p.y != static_cast<int32_t>(v & 0xFFFF0000u))
        return false;
    *out = p.x / 65536.0 + (zext && (v & 0x8000u) ? 65536.0 : 0.0);
    return true;
}

// Depth goes with a derived value from a that has one, unless b has one too.
void keep_depth(PGXPValue& dst, const PGXPValue& a, const PGXPValue& b)
{
    // When both operands carry depth neither is chosen, since nothing tells which one the result
    // belongs to. A result with only one precise half gets none either.
    if ((dst.flags & (PGXP_X | PGXP_Y)) == (PGXP_X | PGXP_Y) && carries_z(a) && !carries_z(b)) {
        dst.z = a.z;
        dst.flags |= PGXP_Z;
    }
}

// Carries the precise half of S (holding s) into dst for the result r: only
// while S's precise value still lies where its integer half says and the
// operation left the half's low 11 bits (the GPU's coordinate) alone.
bool carry_field(PGXPValue& dst, const PGXPValue& S, uint32_t s, uint32_t r, int half)
{
    const uint16_t precise = half ? PGXP_Y : PGXP_X, off = half ? PGXP_Y_OFF : PGXP_X_OFF;
    // The half must still match the integer it was made for; the other half may have changed
    // without spoiling this one.
    if (!current(S) || !(S.flags & precise) || !(half ? high_matches(S, s) : low_matches(S, s)))
        return false;
    const int32_t h = half ? hi_half(s) : lo_half(s);
    const int32_t P = half ? S.y : S.x;
    // Distance between the precise half and its integer in 16.16, where 65536 is one unit. It is
    // taken in 64 bits because the difference of two 32-bit values can overflow.
    const int64_t d = static_cast<int64_t>(P) - static_cast<int64_t>(h) * 65536;
    if (S.flags & off) {
        // A half marked as off its integer may lie more than -1 and less than +2 units away, the
        // same window psx_pgxp_store accepts when it sets the flag from a scalar.
        if (d < -0xFFFF || d > 0x1FFFF)
            return false;
    } else {
        // e is the low 11 bits sign-extended. With s_preserve_projection on, a half inside that
        // range whose bits 11 and 12 repeat the sign may drift by just under 4 units down or 5 up.
        // So h = 100 gets the wide window, but h = 0x0FFF (e = -1, bit 12 clear) must pass the
        // exact test, where the floor of P equals h.
        const int32_t e = static_cast<int32_t>(static_cast<uint32_t>(h) << 21) >> 21;
        const uint32_t sign = e < 0 ? 1u : 0u;
        const uint32_t b11 = (static_cast<uint32_t>(h) >> 11) & 1u, b12 = (static_cast<uint32_t>(h) >> 12) & 1u;
        if (s_preserve_projection && e >= -1023 && e <= 1022 && b11 == sign && b12 == sign) {
            if (d < -0x3FFFF || d > 0x4FFFF)
                return false;
        } else if ((P >> 16) != h) {
            return false;
        }
    }
    const uint32_t shift = half ? 16u : 0u;
    // If the operation changed any of these bits the fraction no longer belongs to the new number,
    // so the half is refused.
    if (((r >> shift) & 0x7FFu) != ((s >> shift) & 0x7FFu))
        return false;
    // Only whole units are added, so the fraction survives a change in the upper bits. Masking
    // 0xFFFF to 0x07FF moves h from -1 to 2047, and a precise -0.5 becomes 2047.5.
    const int32_t moved = add_wrap(P, fix((half ? hi_half(r) : lo_half(r)) - h));
    if (half)
        dst.y = moved;
    else
        dst.x = moved;
    dst.flags |= precise;
    // The shift by whole units keeps the distance from the integer, so the off flag stays true for
    // the new half.
    dst.flags |= S.flags & off;
    return true;
}

// AND, OR, XOR, NOR and their immediate forms: each half is carried from an
// operand that holds it (the depth carrier first), or is exactly 0.
void alu_bitwise(PGXPValue& dst, PGXPValue A, uint32_t a, const PGXPValue* Bp, uint32_t b, uint32_t r)
{
    PGXPValue B = Bp ? *Bp : PGXPValue{};
    bool has_b = Bp != nullptr;
    // This may overwrite the shadow of a source register when the instruction reads and writes the
    // same one, which is why the operands arrive as copies.
    set_imprecise(dst, r);
    // After the swap A is the operand with depth, if just one has it. A is tried first for each
    // half, so both halves tend to come from the same operand and its depth can be kept.
    if (has_b && !carries_z(A) && carries_z(B)) {
        const PGXPValue t = A;
        A = B;
        B = t;
        const uint32_t u = a;
        a = b;
        b = u;
    }
    int from_lo = 0, from_hi = 0;  // 1 from A, 2 from B
    if (carry_field(dst, A, a, r, 0))
        from_lo = 1;
    else if (has_b && carry_field(dst, B, b, r, 0))
        from_lo = 2;
    else if ((r & 0xFFFFu) == 0) {
        // A half cleared by the operation is exactly zero and counts as precise, but from_lo stays
        // 0, so such a result gets no depth below.
        dst.x = 0;
        dst.flags |= PGXP_X;
    }
    if (carry_field(dst, A, a, r, 1))
        from_hi = 1;
    else if (has_b && carry_field(dst, B, b, r, 1))
        from_hi = 2;
    else if (r <= 0xFFFFu) {
        dst.y = 0;
        dst.flags |= PGXP_Y;
    }
    // Depth describes one point, so both halves must come from the same operand. A word packed
    // from the x of one register and the y of another gets none.
    if (from_lo != 0 && from_lo == from_hi) {
        const PGXPValue& src = from_lo == 1 ? A : B;
        const bool other_z = from_lo == 1 ? has_b && carries_z(B) : carries_z(A);
        if (carries_z(src) && !other_z) {
            dst.z = src.z;
            dst.flags |= PGXP_Z;
        }
    }
}

// The off-integer bits a derived value inherits from one operand.
uint16_t derived_bits(const PGXPValue& s, uint32_t n)
{
    if (!current(s))
        return 0;
    uint16_t bits = 0;
    // These tests are the same as in x_of and y_of, so the off flag is inherited exactly when that
    // operand's precise half was used in the sum.
    if ((s.flags & PGXP_X) && (s.flags & PGXP_X_OFF) && low_matches(s, n))
        bits |= PGXP_X_OFF;
    if ((s.flags & PGXP_Y) && (s.flags & PGXP_Y_OFF) && high_matches(s, n))
        bits |= PGXP_Y_OFF;
    return bits;
}

// An operand's halves in 16.16: precise where its shadow holds them, else
// exactly the integer's.
int32_t x_of(const PGXPValue& s, uint32_t n)
{
    return current(s) && (s.flags & PGXP_X) && low_matches(s, n) ? s.x : fix(lo_half(n));
}
int32_t y_of(const PGXPValue& s, uint32_t n)
{
    return current(s) && (s.flags & PGXP_Y) && high_matches(s, n) ? s.y : static_cast<int32_t>(n & 0xFFFF0000u);
}
bool has_matching_half(const PGXPValue& s, uint32_t n)
{
    // Without this test, arithmetic on two plain integers would yield a shadow claiming precision
    // that no operand had.
    return current(s) && (((s.flags & PGXP_X) && low_matches(s, n)) || ((s.flags & PGXP_Y) && high_matches(s, n)));
}

// ---- ALU, immediate forms -----------------------------------------------------------------------

void alu_immediate(uint32_t w, uint32_t result, uint32_t a)
{
    const uint32_t rt = rt_of(w), rs = rs_of(w), op = op_of(w);
    if (rt == 0)
        return;
    // Copied because rt may be the same register as rs, and d is written before S is last needed.
    const PGXPValue S = s_gpr[rs];
    PGXPValue& d = s_gpr[rt];
    PGXPScalar& ds = s_gpr_s[rt];
    switch (op) {
    case 0x08:  // ADDI
    case 0x09: {  // ADDIU
        const int32_t k = simm_of(w);
        double sv;
        // Worked out before d and ds are touched, since gpr_scalar reads the same arrays. The
        // 64-bit sum must equal the signed result: 0x7FFFFFFF + 1 wraps to a negative integer, so
        // no scalar is made.
        const bool scalar = s_cpu_mode && rs != 0 && gpr_scalar(rs, a, &sv) &&
                            static_cast<int64_t>(static_cast<int32_t>(a)) + k ==
                                static_cast<int64_t>(static_cast<int32_t>(result));
        if (k == 0) {
            copy_or_imprecise(d, S, result);
        } else if (!s_cpu_mode) {
            set_imprecise(d, result);
        } else {
            // The halves are tracked separately, so a carry or borrow between them cannot be
            // followed. With a = 0x0001FFFF and k = 1, low is 0x10000 and the result becomes
            // imprecise; a low half of 5 with k = -6 gives -1 and is refused too.
            const int32_t low = static_cast<int32_t>(a & 0xFFFFu) + k;
            if (result != a + static_cast<uint32_t>(k) || low < 0 || low > 0xFFFF || !has_matching_half(S, a)) {
                set_imprecise(d, result);
            } else {
                const bool px = (S.flags & PGXP_X) && low_matches(S, a);
                const bool py = (S.flags & PGXP_Y) && high_matches(S, a);
                PGXPValue v{};
                // A half without a precise shadow is filled from the integer, which is exact, so
                // both flags are set as long as one operand half was really precise.
                v.x = add_wrap(px ? S.x : fix(lo_half(a)), fix(k));
                v.y = py ? S.y : static_cast<int32_t>(a & 0xFFFF0000u);
                v.flags = PGXP_X | PGXP_Y;
                if (px && (S.flags & PGXP_X_OFF))
                    v.flags |= PGXP_X_OFF;
                if (py && (S.flags & PGXP_Y_OFF))
                    v.flags |= PGXP_Y_OFF;
                // Both halves and the whole word must be intact, because depth belongs to the pair
                // and not to one coordinate.
                if (S.value == a && (S.flags & (PGXP_X | PGXP_Y | PGXP_Z)) == (PGXP_X | PGXP_Y | PGXP_Z)) {
                    v.z = S.z;
                    v.flags |= PGXP_Z;
                }
                v.value = result;
                v.generation = s_gen;
                d = v;
            }
        }
        if (scalar)
            set_scalar(ds, sv + k, result);
        else
            drop(ds);
        return;
    }
    case 0x0C:  // ANDI
    case 0x0D:  // ORI
    case 0x0E: {  // XORI
        const uint32_t imm = w & 0xFFFFu;
        alu_bitwise(d, S, a, nullptr, imm, result);
        // A constant built by LUI then ORI: the low half is exactly the immediate.
        if (op == 0x0D && (a & 0xFFFFu) == 0 && !(d.flags & PGXP_X)) {
            // carry_field refuses the low half when the immediate changes its low 11 bits, so it
            // is filled in here. fix wraps, so 0x8000 becomes -32768 as a signed half.
            d.x = fix(static_cast<int32_t>(imm));
            d.flags |= PGXP_X;
        }
        drop(ds);
        return;
    }
    case 0x0F:  // LUI
        set_imprecise(d, result);
        // Both halves of LUI are known exactly, so they are marked precise though there is no
        // fraction. A following ORI can then carry the high half through alu_bitwise.
        d.y = static_cast<int32_t>(result & 0xFFFF0000u);
        d.flags = PGXP_X | PGXP_Y;
        drop(ds);
        return;
    default:  // SLTI, SLTIU
        set_imprecise(d, result);
        drop(ds);
        return;
    }
}

// ---- ALU, register forms ------------------------------------------------------------------------

void alu_shift(uint32_t w, uint32_t result, uint32_t a, uint32_t b)
{
    const uint32_t rd = rd_of(w), rt = rt_of(w), f = funct_of(w);
    if (rd == 0)
        return;
    // T is copied because set_imprecise below overwrites it when rd equals rt. For shifts a is the
    // value of rt, and b gives the amount in the variable forms.
    const PGXPValue T = s_gpr[rt];
    PGXPValue& d = s_gpr[rd];
    set_imprecise(d, result);
    // The immediate forms take the amount from the instruction, the variable forms from the low
    // five bits of b.
    const uint32_t k = f < 4 ? sa_of(w) : (b & 31u);
    const bool left = f == 0x00 || f == 0x04;
    // Only a shift by exactly 16 moves one packed half onto the other, so it is the one amount for
    // which the halves can be followed.
    if (s_cpu_mode && k == 16 && current(T)) {
        if (!left) {
            if ((T.flags & PGXP_Y) && high_matches(T, a)) {
                // The high half becomes the low one, so its off flag changes from Y to X as well.
                d.x = T.y;
                d.flags = PGXP_X | PGXP_Y | ((T.flags & PGXP_Y_OFF) ? PGXP_X_OFF : 0);
            } else {
                d.flags = PGXP_Y;
            }
            // The upper half is zero or sign fill. Taking it from the result serves logical and
            // arithmetic shifts alike.
            d.y = static_cast<int32_t>(result & 0xFFFF0000u);
        } else {
            if ((T.flags & PGXP_X) && low_matches(T, a)) {
                d.y = T.x;
                d.flags = PGXP_X | PGXP_Y | ((T.flags & PGXP_X_OFF) ? PGXP_Y_OFF : 0);
            } else {
                d.flags = PGXP_X;
            }
            // A left shift by 16 clears the low half, so zero is exact even when the old low half
            // was not precise.
            d.x = 0;
        }
    }
    PGXPScalar& ds = s_gpr_s[rd];
    double sv;
    if (s_cpu_mode && rt != 0 && gpr_scalar(rt, a, &sv)) {
        const int64_t sa64 = static_cast<int32_t>(a);
        // The product is checked in 64 bits, so a shift that pushes out significant bits gives no
        // scalar.
        if (left && (sa64 * (int64_t{1} << k)) == static_cast<int32_t>(result)) {
            set_scalar(ds, std::ldexp(sv, static_cast<int>(k)), result);
            return;
        }
        const bool arith = f == 0x03 || f == 0x07;
        // A logical shift of a negative number treats it as a large unsigned one, which the signed
        // scalar cannot follow. Otherwise the scalar keeps what the integer drops: 5 >> 1 is 2,
        // while the scalar is 2.5.
        if (!left && (arith || sa64 >= 0)) {
            set_scalar(ds, std::ldexp(sv, -static_cast<int>(k)), result);
            return;
        }
    }
    drop(ds);
}

void alu_hilo(uint32_t w, uint32_t result, uint32_t a)
{
    const uint32_t f = funct_of(w);
    if (f == 0x10 || f == 0x12) {  // MFHI, MFLO
        // HI and LO have their own slots in the same shadow arrays as the general registers, at
        // k_hi and k_lo.
        const uint32_t rd = rd_of(w), src = f == 0x10 ? k_hi : k_lo;
        if (rd == 0)
            return;
        if (s_cpu_mode)
            copy_or_imprecise(s_gpr[rd], s_gpr[src], result);
        else
            set_imprecise(s_gpr[rd], result);
        const PGXPScalar& ss = s_gpr_s[src];
        // The scalar is copied only if it was made for the integer now read, so one left from an
        // earlier HI or LO value is not revived.
        if (s_cpu_mode && current(ss) && ss.integer == result)
            set_scalar(s_gpr_s[rd], ss.value, result);
        else
            drop(s_gpr_s[rd]);
        return;
    }
    // MTHI, MTLO
    const uint32_t rs = rs_of(w), dst = f == 0x11 ? k_hi : k_lo;
    double sv;
    if (s_cpu_mode && rs != 0)
        copy_or_imprecise(s_gpr[dst], s_gpr[rs], a);
    else
        set_imprecise(s_gpr[dst], a);
    if (s_cpu_mode && rs != 0 && gpr_scalar(rs, a, &sv))
        set_scalar(s_gpr_s[dst], sv, a);
    else
        drop(s_gpr_s[dst]);
}

void alu_add_sub(uint32_t w, uint32_t result, uint32_t a, uint32_t b)
{
    const uint32_t rd = rd_of(w), rs = rs_of(w), rt = rt_of(w);
    if (rd == 0)
        return;
    const bool sub = funct_of(w) >= 0x22;
    const PGXPValue S = s_gpr[rs], T = s_gpr[rt];
    PGXPValue& d = s_gpr[rd];
    // Subtracting r0 is still a move, but subtracting from r0 negates, so the rs == 0 case below
    // applies to addition only.
    if (rt == 0) {
        copy_or_imprecise(d, S, result);
    } else if (!sub && rs == 0) {
        copy_or_imprecise(d, T, result);
    } else if (!s_cpu_mode) {
        set_imprecise(d, result);
    } else {
        // In unsigned arithmetic a carry and a borrow both land at 0x10000 or above: 0xFFFF + 1
        // gives 0x10000 and 5 - 6 gives 0xFFFFFFFF. Either would disturb the high half, so the
        // result is imprecise.
        const uint32_t low = sub ? (a & 0xFFFFu) - (b & 0xFFFFu) : (a & 0xFFFFu) + (b & 0xFFFFu);
        const uint32_t full = sub ? a - b : a + b;
        if (low >= 0x10000u || (low & 0xFFFFu) != (result & 0xFFFFu) || full != result ||
            !(has_matching_half(S, a) || has_matching_half(T, b))) {
            set_imprecise(d, result);
        } else {
            PGXPValue v{};
            const int32_t xs = x_of(S, a), xt = x_of(T, b), ys = y_of(S, a), yt = y_of(T, b);
            v.x = sub ? sub_wrap(xs, xt) : add_wrap(xs, xt);
            v.y = sub ? sub_wrap(ys, yt) : add_wrap(ys, yt);
            v.flags = PGXP_X | PGXP_Y | derived_bits(S, a) | derived_bits(T, b);
            v.value = result;
            v.generation = s_gen;
            // A difference may take depth only from its first operand, a sum from either, and
            // keep_depth refuses when the other one has depth too.
            if (complete(S, a))
                keep_depth(v, S, T);
            else if (!sub && complete(T, b))
                keep_depth(v, T, S);
            d = v;
        }
    }
    PGXPScalar& ds = s_gpr_s[rd];
    if (s_cpu_mode) {
        double sa, sb;
        const bool ha = gpr_scalar(rs, a, &sa), hb = gpr_scalar(rt, b, &sb);
        const int64_t ia = rs == 0 ? 0 : static_cast<int32_t>(a), ib = rt == 0 ? 0 : static_cast<int32_t>(b);
        // An operand with no scalar counts as its plain integer, which is exact. At least one must
        // be precise, or the scalar would add nothing.
        if (!ha)
            sa = static_cast<double>(ia);
        if (!hb)
            sb = static_cast<double>(ib);
        // As in ADDI, the sum is compared in 64 bits so that a wrapped result gets no scalar.
        if ((ha || hb) && (sub ? ia - ib : ia + ib) == static_cast<int32_t>(result)) {
            set_scalar(ds, sub ? sa - sb : sa + sb, result);
            return;
        }
    }
    drop(ds);
}

void alu_logic(uint32_t w, uint32_t result, uint32_t a, uint32_t b)
{
    const uint32_t rd = rd_of(w), rs = rs_of(w), rt = rt_of(w);
    if (rd == 0)
        return;
    const PGXPValue S = s_gpr[rs], T = s_gpr[rt];
    PGXPValue& d = s_gpr[rd];
    PGXPScalar& ds = s_gpr_s[rd];
    // OR with r0 is the assembler's move.
    if (funct_of(w) == 0x25 && (rs == 0 || rt == 0)) {
        // With r0 on one side the result equals the other register, so its shadow and scalar are
        // looked up with the result as the expected value.
        const uint32_t other = rs == 0 ? rt : rs;
        copy_or_imprecise(d, rs == 0 ? T : S, result);
        double sv;
        if (s_cpu_mode && gpr_scalar(other, result, &sv))
            set_scalar(ds, sv, result);
        else
            drop(ds);
        return;
    }
    // The operation is not passed on: carry_field compares the result's bits with each operand's,
    // so AND, XOR and NOR need no separate cases.
    alu_bitwise(d, S, a, &T, b, result);
    drop(ds);
}

}  // namespace

extern "C" {

// ---- the hooks ------------------------------------------------------------------------------------

void psx_pgxp_load(const CPUState*, uint32_t insn, uint32_t addr, uint32_t value)
{
    if (!g_pgxp_active)
        return;
    const uint32_t rt = rt_of(insn), op = op_of(insn);
    if (rt == 0)
        return;
    // Shadow memory supplies only packed values here, so a scalar from the register's earlier
    // contents must not survive the load.
    drop(s_gpr_s[rt]);
    PGXPValue& d = s_gpr[rt];
    // On this little-endian machine LWL at byte offset 3 and LWR at offset 0 fetch the whole word,
    // so they are treated as LW. The other offsets merge bytes and end as imprecise.
    const bool full = op == 0x23 || (op == 0x22 && (addr & 3u) == 3u) || (op == 0x26 && (addr & 3u) == 0);
    if (full) {
        PGXPValue* w = ptr_w(addr);
        if (w && current(*w)) {
            // The memory shadow itself is validated before the copy, so the register and the word
            // agree on which halves are still good.
            validate(*w, value);
            d = *w;
        } else {
            set_imprecise(d, value);
        }
        return;
    }
    if (op == 0x21 || op == 0x25) {  // LH, LHU
        PGXPValue v{};
        // The value is already extended, so its high half is exact fill and y is precise even if
        // no precise x is found.
        v.y = static_cast<int32_t>(value & 0xFFFF0000u);
        v.flags = PGXP_Y;
        v.value = value;
        v.generation = s_gen;
        const int h = (addr >> 1) & 1;
        const PGXPValue* w = ptr(addr);
        // The half in shadow memory must still equal the 16 bits just read; otherwise guest memory
        // changed without the shadow following.
        if (w && current(*w) && (w->flags & (h ? PGXP_Y : PGXP_X)) &&
            ((w->value >> (16 * h)) & 0xFFFFu) == (value & 0xFFFFu)) {
            // The loaded half always lands in the low half of the register, so y and its off flag
            // become x and the X flag when the address selects the upper halfword.
            v.x = h ? w->y : w->x;
            v.flags = PGXP_X | PGXP_Y | ((w->flags & (h ? PGXP_Y_OFF : PGXP_X_OFF)) ? PGXP_X_OFF : 0);
        }
        d = v;
        return;
    }
    set_imprecise(d, value);
}

void psx_pgxp_store(const CPUState*, uint32_t insn, uint32_t addr, uint32_t value)
{
    if (!g_pgxp_active)
        return;
    PGXPValue* w = ptr_w(addr);
    if (!w)
        return;
    const uint32_t rt = rt_of(insn), op = op_of(insn);
    // Callers may hand over the whole register of a narrow store.
    if (op == 0x2B || (op == 0x2A && (addr & 3u) == 3u) || (op == 0x2E && (addr & 3u) == 0)) {
        PGXPValue& src = s_gpr[rt];
        if (rt != 0 && current(src)) {
            validate(src, value);
            *w = src;
        } else {
            set_imprecise(*w, value);
        }
        // A scalar that fits a signed halfword replaces the packed shadow just written, because it
        // holds the result of CPU-mode arithmetic.
        const PGXPScalar& sc = s_gpr_s[rt];
        if (s_cpu_mode && rt != 0 && current(sc) && sc.integer == value && is_sext16(value)) {
            const double diff = sc.value - static_cast<int32_t>(value);
            // Guards against a scalar that has drifted from its integer. The window runs past +1
            // because truncation and rounding can leave the integer more than one unit behind.
            if (diff > -1.0 && diff < 2.0) {
                PGXPValue v{};
                // Conversion to 16.16: integer 2 with scalar 2.5 gives 163840. With scalar 3.25
                // the floor is 3 and not 2, so the off flag is set to let carry_field use its
                // wider window.
                v.x = static_cast<int32_t>(std::floor(sc.value * 65536.0));
                v.y = static_cast<int32_t>(value & 0xFFFF0000u);
                v.flags = PGXP_X | PGXP_Y;
                if (std::floor(sc.value) != static_cast<double>(static_cast<int32_t>(value)))
                    v.flags |= PGXP_X_OFF;
                v.value = value;
                v.generation = s_gen;
                *w = v;
            }
        }
        // Opcode 43 is SW, so a whole-word SWL or SWR is reported as a plain word store. The call
        // comes last so that it sees the final shadow.
        note_store(addr, value, 43, static_cast<uint8_t>(rt), &src, *w);
        return;
    }
    if (op == 0x29) {  // SH
        const uint32_t half = value & 0xFFFFu;
        const int h = (addr >> 1) & 1;
        const uint32_t shift = 16u * static_cast<uint32_t>(h);
        if (!current(*w)) {
            set_imprecise(*w, half << shift);
        }
        // Only the stored half is replaced, so two SH instructions can build up a word with both
        // halves precise.
        w->value = (w->value & ~(0xFFFFu << shift)) | (half << shift);
        const uint16_t precise = h ? PGXP_Y : PGXP_X, off = h ? PGXP_Y_OFF : PGXP_X_OFF;
        // Depth and the PROJ flag go with the word as a whole, so changing one half removes them
        // while the other half keeps its precision.
        w->flags &= static_cast<uint16_t>(~(precise | off | PGXP_Z | PGXP_PROJ));
        w->z = 0;
        const PGXPScalar& sc = s_gpr_s[rt];
        const PGXPValue& src = s_gpr[rt];
        const int32_t sh = static_cast<int16_t>(half);
        bool done = false;
        // Only the low 16 bits are compared, as the register may hold more. A scalar of 98304 for
        // 0x18000 passes that test but is then refused, since the stored half reads as -32768.
        if (s_cpu_mode && rt != 0 && current(sc) && (sc.integer & 0xFFFFu) == half) {
            const double diff = sc.value - sh;
            if (diff > -1.0 && diff < 2.0) {
                const int32_t p = static_cast<int32_t>(std::floor(sc.value * 65536.0));
                (h ? w->y : w->x) = p;
                w->flags |= precise;
                if (std::floor(sc.value) != static_cast<double>(sh))
                    w->flags |= off;
                done = true;
            }
        }
        // Used when no scalar was accepted. The register's x is written to whichever half the
        // address selects.
        if (!done && rt != 0 && current(src) && (src.flags & PGXP_X) && low_matches(src, half)) {
            (h ? w->y : w->x) = src.x;
            w->flags |= precise;
            if (src.flags & PGXP_X_OFF)
                w->flags |= off;
        }
        note_store(addr, half, 41, static_cast<uint8_t>(rt), &src, *w);
        return;
    }
    if (op == 0x28) {  // SB
        // One byte says nothing about the rest of the word, so a stale shadow is left stale.
        if (!current(*w))
            return;
        const uint32_t shift = 8u * (addr & 3u);
        w->value = (w->value & ~(0xFFu << shift)) | ((value & 0xFFu) << shift);
        // Address bit 1 picks the half that contains the byte. That half loses its precision and
        // the other keeps it.
        const bool high = (addr & 2u) != 0;
        w->flags &= static_cast<uint16_t>(~((high ? PGXP_Y | PGXP_Y_OFF : PGXP_X | PGXP_X_OFF) | PGXP_Z | PGXP_PROJ));
        w->z = 0;
        return;
    }
    // A partial SWL or SWR.
    w->generation = 0;
}

void psx_pgxp_alu(const CPUState*, uint32_t insn, uint32_t result, uint32_t a, uint32_t b)
{
    if (!g_pgxp_active)
        return;
    const uint32_t op = op_of(insn);
    if (op == 0) {
        const uint32_t f = funct_of(insn);
        if (f <= 0x07)
            alu_shift(insn, result, a, b);
        else if (f >= 0x10 && f <= 0x13)
            alu_hilo(insn, result, a);
        else if (f >= 0x20 && f <= 0x23)
            alu_add_sub(insn, result, a, b);
        else if (f >= 0x24 && f <= 0x27)
            alu_logic(insn, result, a, b);
        else if (const uint32_t rd = rd_of(insn); rd != 0) {
            // SLT, SLTU and any other function that writes rd end here; the old shadow must go
            // even though nothing precise replaces it.
            set_imprecise(s_gpr[rd], result);
            drop(s_gpr_s[rd]);
        }
        return;
    }
    if (op >= 0x08 && op <= 0x0F) {
        alu_immediate(insn, result, a);
        return;
    }
    // MFC0 and whatever else writes rt: nothing precise comes from there.
    if (const uint32_t rt = rt_of(insn); rt != 0) {
        set_imprecise(s_gpr[rt], result);
        drop(s_gpr_s[rt]);
    }
}

void psx_pgxp_muldiv(const CPUState*, uint32_t insn, uint32_t hi, uint32_t lo, uint32_t rs, uint32_t rt)
{
    if (!g_pgxp_active)
        return;
    // HI and LO are invalidated first, so each early return below leaves them consistent with the
    // new integers.
    set_imprecise(s_gpr[k_hi], hi);
    set_imprecise(s_gpr[k_lo], lo);
    drop(s_gpr_s[k_hi]);
    drop(s_gpr_s[k_lo]);
    if (!s_cpu_mode)
        return;
    const uint32_t f = funct_of(insn);
    const bool is_unsigned = f == 0x19 || f == 0x1B;
    // The scalars are signed, so an unsigned operation is followed only when both operands read
    // the same either way.
    if (is_unsigned && ((rs | rt) & 0x80000000u))
        return;
    double A, B;
    const bool pa = gpr_scalar(rs_of(insn), rs, &A);
    if (!pa)
        A = static_cast<int32_t>(rs);
    const bool pb = gpr_scalar(rt_of(insn), rt, &B);
    if (!pb) {
        if (!pa)
            return;
        B = rt_of(insn) == 0 ? 0.0 : static_cast<double>(static_cast<int32_t>(rt));
    }
    if (f == 0x18 || f == 0x19) {
        const int64_t p = static_cast<int64_t>(static_cast<int32_t>(rs)) * static_cast<int32_t>(rt);
        // The product must fit in LO as a signed word. 0x10000 * 0x10000 leaves 0 in LO, and a
        // scalar of 4294967296 would not match it.
        if (p == static_cast<int32_t>(lo))
            set_scalar(s_gpr_s[k_lo], A * B, lo);
    } else if (rt != 0 && B != 0.0 && !(rs == 0x80000000u && rt == 0xFFFFFFFFu)) {
        // The scalar keeps the fraction that the integer quotient loses: 7 / 2 leaves 3 in LO with
        // a scalar of 3.5. HI, the remainder, gets no scalar.
        set_scalar(s_gpr_s[k_lo], A / B, lo);
    }
}

void psx_pgxp_cop2(const CPUState*, uint32_t insn, uint32_t value, uint32_t addr)
{
    if (!g_pgxp_active)
        return;
    const uint32_t op = op_of(insn), rt = rt_of(insn), rd = rd_of(insn);
    // SXYP reads as SXY2 and each write of one shows through the other.
    auto mirror = [](uint32_t r) {
        if (r == 15)
            s_gte[14] = s_gte[15];
        else if (r == 14)
            s_gte[15] = s_gte[14];
    };
    if (op == 0x32) {  // LWC2
        // The word is only read here; copy_or_imprecise validates the register's copy and leaves
        // the memory shadow as it was.
        const PGXPValue* w = ptr(addr);
        if (w)
            copy_or_imprecise(s_gte[rt], *w, value);
        else
            set_imprecise(s_gte[rt], value);
        drop(s_gte_s[rt]);
        mirror(rt);
        return;
    }
    if (op == 0x3A) {  // SWC2
        PGXPValue* w = ptr_w(addr);
        if (!w)
            return;
        copy_or_imprecise(*w, s_gte[rt], value);
        note_store(addr, value, 58, static_cast<uint8_t>(rt), &s_gte[rt], *w);
        return;
    }
    if (op != 0x12)
        return;
    switch (rs_of(insn)) {
    case 0x00:  // MFC2
    case 0x02: {  // CFC2
        if (rt == 0)
            return;
        const bool data = rs_of(insn) == 0;
        // Control registers are shadowed by CTC2 only in CPU mode, so outside it a read has
        // nothing to take over.
        if (!data && !s_cpu_mode) {
            set_imprecise(s_gpr[rt], value);
            drop(s_gpr_s[rt]);
            return;
        }
        copy_or_imprecise(s_gpr[rt], data ? s_gte[rd] : s_gtc[rd], value);
        const PGXPScalar& ss = data ? s_gte_s[rd] : s_gtc_s[rd];
        if (s_cpu_mode && current(ss) && ss.integer == value)
            set_scalar(s_gpr_s[rt], ss.value, value);
        else
            drop(s_gpr_s[rt]);
        return;
    }
    case 0x04: {  // MTC2
        if (rt != 0)
            copy_or_imprecise(s_gte[rd], s_gpr[rt], value);
        else
            set_imprecise(s_gte[rd], value);
        drop(s_gte_s[rd]);
        const PGXPScalar& ss = s_gpr_s[rt];
        // Scalars are kept only for data registers 8 to 15 and for values that are a sign-extended
        // halfword; in other cases the drop above stands.
        if (s_cpu_mode && rd >= 8 && rd <= 15 && is_sext16(value) && rt != 0 && current(ss) && ss.integer == value)
            s_gte_s[rd] = ss;
        mirror(rd);
        return;
    }
    case 0x06: {  // CTC2
        const PGXPScalar& ss = s_gpr_s[rt];
        if (s_cpu_mode && rt != 0)
            copy_or_imprecise(s_gtc[rd], s_gpr[rt], value);
        else
            set_imprecise(s_gtc[rd], value);
        if (s_cpu_mode && rt != 0 && current(ss) && ss.integer == value)
            s_gtc_s[rd] = ss;
        else
            drop(s_gtc_s[rd]);
        return;
    }
    default:
        return;
    }
}

// The entries are matched by position, so their order must follow the fields of PgxpHookTable.
const PgxpHookTable pgxp_hooks_table = {psx_pgxp_load, psx_pgxp_store, psx_pgxp_alu, psx_pgxp_muldiv, psx_pgxp_cop2};

}  // extern "C"
